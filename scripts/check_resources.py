#!/usr/bin/env python3
"""Prints every kernel's registers, spills, stack frame and static shared memory from the real build's ptxas
reports, against the budget of its configuration; exits non-zero when one is over."""
import argparse
import pathlib
import re
import subprocess
import sys

REGISTER_FILE = 65536            # 32-bit registers per multiprocessor
REGISTER_GRANULE = 8             # registers per thread are allocated in steps of 8 (256 per warp)
MAX_REGISTERS_PER_THREAD = 255
SHARED_MEMORY_PER_SM = 233472    # bytes usable by blocks on one multiprocessor
RESERVED_SHARED_PER_BLOCK = 1024
# Static shared memory a family's kernel may declare (alignment padding of the workspace, plus one flag in fp32).
STATIC_SHARED_BUDGET = {"topk_select_bf16_normal": 1024, "topk_select_bf16_cluster": 1024, "topk_select_fp32": 2048}
ELEMENT_BYTES = {"__nv_bfloat16": 2, "float": 4}

ENTRY = re.compile(r"Compiling entry function '(?P<name>[^']+)' for '(?P<arch>sm_\w+)'")
FRAME = re.compile(r"(?P<stack>\d+) bytes stack frame, (?P<spill_stores>\d+) bytes spill stores, "
                   r"(?P<spill_loads>\d+) bytes spill loads")
USAGE = re.compile(r"Used (?P<registers>\d+) registers(?:.*?, (?P<smem>\d+) bytes smem)?")
CONFIG = re.compile(r"(?P<family>topk_select_\w+)::topk_kernel<.*?TopkSelectConfig<(?P<args>[^<>]*)>")


def demangle(names):
    result = subprocess.run(["c++filt"], input="\n".join(names), capture_output=True, text=True, check=True)
    return dict(zip(names, result.stdout.splitlines()))


def parse_reports(text):
    """Yields one dict per (kernel, architecture) from concatenated ptxas -v output."""
    kernel = None
    for line in text.splitlines():
        if match := ENTRY.search(line):
            kernel = {"name": match["name"], "arch": match["arch"], "stack": 0, "spill_stores": 0,
                      "spill_loads": 0, "registers": 0, "smem": 0}
        elif kernel and (match := FRAME.search(line)):
            kernel.update({key: int(value) for key, value in match.groupdict().items()})
        elif kernel and (match := USAGE.search(line)):
            kernel["registers"] = int(match["registers"])
            kernel["smem"] = int(match["smem"] or 0)
            yield kernel
            kernel = None


def configuration_of(readable_name):
    match = CONFIG.search(readable_name)
    if not match:
        return None
    args = [arg.strip().rstrip("u") for arg in match["args"].split(",")]
    value_type = args[0]
    numbers = [int(arg) for arg in args[5:]]
    keys = ("MAX_TOPK", "NUM_THREADS", "TARGET_OCCUPANCY", "B", "B2", "NUM_TMA_STAGES", "SEG_SIZE", "CLUSTER_SIZE")
    config = dict(zip(keys, numbers))
    config["family"] = match["family"]
    config["element_bytes"] = ELEMENT_BYTES[value_type]
    return config


def dynamic_shared_bytes(config):
    return (16 * config["MAX_TOPK"] + 8 * (config["B"] + config["B2"])
            + config["NUM_TMA_STAGES"] * config["B"] * config["element_bytes"] + 3072)


def register_budget(config):
    per_thread = REGISTER_FILE // (config["NUM_THREADS"] * config["TARGET_OCCUPANCY"])
    return min(MAX_REGISTERS_PER_THREAD, per_thread // REGISTER_GRANULE * REGISTER_GRANULE)


def problems_of(kernel, config):
    problems = []
    if config is None:
        return ["not a kernel configuration of this system"]
    if kernel["registers"] > register_budget(config):
        problems.append(f"registers {kernel['registers']} > {register_budget(config)}")
    if kernel["spill_stores"] or kernel["spill_loads"]:
        problems.append("register spills")
    if kernel["stack"]:
        problems.append(f"stack frame {kernel['stack']} bytes")
    if kernel["smem"] > STATIC_SHARED_BUDGET[config["family"]]:
        problems.append(f"static shared {kernel['smem']} > {STATIC_SHARED_BUDGET[config['family']]}")
    per_block = dynamic_shared_bytes(config) + kernel["smem"] + RESERVED_SHARED_PER_BLOCK
    if per_block * config["TARGET_OCCUPANCY"] > SHARED_MEMORY_PER_SM:
        problems.append(f"shared {per_block} x {config['TARGET_OCCUPANCY']} blocks > {SHARED_MEMORY_PER_SM}")
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("build_dir", type=pathlib.Path)
    args = parser.parse_args()
    logs = sorted(args.build_dir.rglob("*.resources.log"))
    kernels = [kernel for log in logs for kernel in parse_reports(log.read_text())]
    readable = demangle(sorted({kernel["name"] for kernel in kernels})) if kernels else {}
    failures = 0
    print(f"{'kernel':<100} {'arch':<8} {'regs':>5} {'budget':>6} {'spill':>6} {'stack':>6} {'smem':>6}  verdict")
    for kernel in kernels:
        name = readable[kernel["name"]]
        config = configuration_of(name)
        problems = problems_of(kernel, config)
        failures += bool(problems)
        budget = register_budget(config) if config else "-"
        spills = kernel["spill_stores"] + kernel["spill_loads"]
        print(f"{name[:100]:<100} {kernel['arch']:<8} {kernel['registers']:>5} {budget:>6} {spills:>6} "
              f"{kernel['stack']:>6} {kernel['smem']:>6}  {'; '.join(problems) or 'ok'}")
    print(f"{len(kernels)} kernel builds checked, {failures} over budget")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
