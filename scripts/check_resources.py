#!/usr/bin/env python3
"""Prints every kernel's registers, spills, stack frame and static shared memory from the real build's ptxas
reports, against the budget of its configuration, and checks its machine code (see machine_code.py) against
what the configuration implies; exits non-zero when one kernel fails."""
import argparse
import concurrent.futures
import os
import pathlib
import re
import subprocess
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))  # its sibling module, also when loaded by path
import machine_code  # noqa: E402

REGISTER_FILE = 65536            # 32-bit registers per multiprocessor
REGISTER_GRANULE = 8             # registers per thread are allocated in steps of 8 (256 per warp)
MAX_REGISTERS_PER_THREAD = 255
SHARED_MEMORY_PER_SM = 233472    # bytes usable by blocks on one multiprocessor
RESERVED_SHARED_PER_BLOCK = 1024
# Static shared memory a family's kernel may declare (alignment padding of the workspace, plus one flag in fp32).
STATIC_SHARED_BUDGET = {"topk_select_bf16_normal": 1024, "topk_select_bf16_cluster": 1024, "topk_select_fp32": 2048}
ELEMENT_BYTES = {"__nv_bfloat16": 2, "float": 4}
INDEX_BYTES = {"int": 4, "long": 8}
NUM_PRODUCER_WARPS = 4           # warps whose elected lanes issue a round's tile copies
WIDEST_STORE = 32                # bytes of one st.global.v4.b64
SELECTION_INDEX_GROUP = 4        # indices a thread writes together from the staged selection
SELECTION_VALUE_BYTES = 16       # bytes of values a thread writes together from the staged selection
ALLOWED_CALLS = {"vprintf"}      # the NaN action's message

ENTRY = re.compile(r"Compiling entry function '(?P<name>[^']+)' for '(?P<arch>sm_\w+)'")
FRAME = re.compile(r"(?P<stack>\d+) bytes stack frame, (?P<spill_stores>\d+) bytes spill stores, "
                   r"(?P<spill_loads>\d+) bytes spill loads")
USAGE = re.compile(r"Used (?P<registers>\d+) registers(?:.*?, (?P<smem>\d+) bytes smem)?")
SIZE_KEYS = ("MAX_TOPK", "NUM_THREADS", "TARGET_OCCUPANCY", "B", "B2", "NUM_TMA_STAGES", "SEG_SIZE", "CLUSTER_SIZE")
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
    value_type, index_type = args[0], args[1]
    numbers = [int(arg) for arg in args[5:]]
    config = dict(zip(SIZE_KEYS, numbers))
    config["family"] = match["family"]
    config["element_bytes"] = ELEMENT_BYTES[value_type]
    config["index_bytes"] = INDEX_BYTES[index_type]
    config.update(zip(("sorted_value", "sorted_index", "return_value"), (arg == "true" for arg in args[2:5])))
    return config


def configuration_label(config):
    """Family, size tuple, flags and index type: what tells one configuration from the other 77."""
    sizes = ",".join(str(config[key]) for key in SIZE_KEYS)
    flags = " ".join(f"{short}{int(config[flag])}" for short, flag in
                     (("sv", "sorted_value"), ("si", "sorted_index"), ("rv", "return_value")))
    family = config["family"].removeprefix("topk_select_")
    return f"{family} ({sizes}) {flags} int{8 * config['index_bytes']}"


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


def expected_round(config):
    """Tile copies and armed transaction bytes of one producer warp in one streamed round."""
    copies = config["B"] // config["SEG_SIZE"] // NUM_PRODUCER_WARPS
    return copies, copies * config["SEG_SIZE"] * config["element_bytes"]


def expected_store_widths(config):
    """Widths of the selection path's output stores: a whole group's, and one element's for a group cut by
    `topk` (the NaN marker too). The value sort writes each thread's run of MAX_TOPK / NUM_THREADS items."""
    value_bytes = config["element_bytes"]
    index_bytes = config["index_bytes"]
    if config["sorted_value"]:
        items = config["MAX_TOPK"] // config["NUM_THREADS"]
        index_group = min(items * index_bytes, WIDEST_STORE)
        value_group = min(items * value_bytes, WIDEST_STORE)
    else:
        index_group = SELECTION_INDEX_GROUP * index_bytes
        value_group = SELECTION_VALUE_BYTES
    widths = {"output_index": sorted({index_group, index_bytes}), "output_value": [], "other": []}
    if config["return_value"]:
        widths["output_value"] = sorted({value_group, value_bytes})
    return widths


def machine_code_problems(facts, config):
    if facts is None:
        return ["no machine code found for this kernel"]
    problems = []
    if facts["local_memory"]:
        problems.append(f"local memory: {facts['local_memory'][0]}")
    if set(facts["calls"]) - ALLOWED_CALLS:
        problems.append(f"calls {', '.join(sorted(set(facts['calls']) - ALLOWED_CALLS))}")
    if facts["flush_to_zero"]:
        problems.append(f"flush-to-zero: {facts['flush_to_zero'][0]}")
    if not facts["selection_path_found"]:
        problems.append("no barrier initialisation: the selection path is not found")
    if bool(facts["input_loads_in_trivial_path"]) != config["return_value"]:
        problems.append(f"trivial path: {facts['input_loads_in_trivial_path']} global loads of the input, "
                        f"expected {'some' if config['return_value'] else 'none'}")
    if facts["input_loads_in_selection"]:
        problems.append(f"input read by a global load after the TMA start: {facts['input_loads_in_selection'][0]}")
    copies, armed = expected_round(config)
    if facts["round_copies"] != copies or facts["round_bytes"] != [armed]:
        problems.append(f"streamed round: {facts['round_copies']} copies arming {facts['round_bytes']} bytes, "
                        f"expected {copies} and {armed}")
    expected_widths = expected_store_widths(config)
    for output, widths in facts["store_widths"].items():
        if widths != expected_widths[output]:
            problems.append(f"{output} stores of {widths} bytes, expected {expected_widths[output]}")
    return problems


def analyse_objects(objects, jobs):
    """{(mangled name, architecture): machine-code facts} of every kernel in the given object files."""
    facts = {}
    with concurrent.futures.ProcessPoolExecutor(max_workers=jobs) as pool:
        for result in pool.map(machine_code.analyse_object, [obj for obj in objects if obj.exists()]):
            facts.update(result)
    return facts


def widths_text(widths):
    return "/".join(str(width) for width in reversed(widths)) or "-"


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("build_dir", type=pathlib.Path)
    parser.add_argument("--reports-only", action="store_true", help="read the ptxas reports, not the machine code")
    parser.add_argument("--jobs", type=int, default=int(os.environ.get("KESTRUNE_JOBS", os.cpu_count())))
    args = parser.parse_args()
    logs = sorted(args.build_dir.rglob("*.resources.log"))
    kernels = [kernel for log in logs for kernel in parse_reports(log.read_text())]
    readable = demangle(sorted({kernel["name"] for kernel in kernels})) if kernels else {}
    objects = [log.with_name(log.name.removesuffix(".resources.log")) for log in logs]
    facts = {} if args.reports_only else analyse_objects(objects, args.jobs)
    failures = 0
    print(f"{'configuration':<66} {'arch':<8} {'regs':>4} {'budget':>6} {'spill':>5} {'stack':>5} {'smem':>5} "
          f"{'instr':>6} {'round':>5} {'tma':>3} {'bytes':>6} {'index':>7} {'value':>7}  verdict")
    for kernel in kernels:
        name = readable[kernel["name"]]
        config = configuration_of(name)
        problems = problems_of(kernel, config)
        facts_of_kernel = facts.get((kernel["name"], kernel["arch"]))
        if config and not args.reports_only:
            problems += machine_code_problems(facts_of_kernel, config)
        failures += bool(problems)
        budget = register_budget(config) if config else "-"
        spills = kernel["spill_stores"] + kernel["spill_loads"]
        code = facts_of_kernel or {}
        armed = code.get("round_bytes") or []
        stores = code.get("store_widths", {})
        print(f"{configuration_label(config) if config else name[:66]:<66} {kernel['arch']:<8} "
              f"{kernel['registers']:>4} {budget:>6} {spills:>5} {kernel['stack']:>5} {kernel['smem']:>5} "
              f"{code.get('instructions', '-'):>6} {code.get('round_instructions') or '-':>5} "
              f"{code.get('round_copies') or '-':>3} {'/'.join(hex(b) for b in armed if b) or '-':>6} "
              f"{widths_text(stores.get('output_index', [])):>7} {widths_text(stores.get('output_value', [])):>7}  "
              f"{'; '.join(problems) or 'ok'}")
    checked = "ptxas reports only" if args.reports_only else f"machine code of {len(facts)}"
    print(f"{len(kernels)} kernel builds checked ({checked}), {failures} failing")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
