#!/usr/bin/env python3
"""Writes (or, with --check, verifies) one translation unit per kernel configuration.

The table below is the authoritative list of the 78 configurations, in translation-unit order.
"""
import argparse
import itertools
import pathlib
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent

# (MAX_TOPK, NUM_THREADS, TARGET_OCCUPANCY, B, NUM_TMA_STAGES); B2 = 4096 and SEG_SIZE = 512 everywhere.
BF16_NORMAL_TUPLES = {"N4": (1024, 256, 2, 4096, 3), "N3": (1024, 512, 1, 8192, 5), "N5": (4096, 512, 1, 8192, 3),
                      "N2": (512, 256, 2, 4096, 4), "N1": (512, 512, 1, 8192, 5)}
BF16_CLUSTER_TUPLES = {"C": (1024, 256, 1, 4096, 16)}
FP32_TUPLES = {"F2": (1024, 512, 1, 8192, 3), "F3": (4096, 256, 1, 4096, 3), "F1": (512, 512, 1, 8192, 3)}
B2, SEG_SIZE = 4096, 512
INDEX_TYPES = (("int", "i32"), ("long", "i64"))
BF16_FLAGS = [(False, si, rv) for si in (False, True) for rv in (False, True)]
FP32_FLAGS = [(False, False, False), (False, False, True), (False, True, False), (False, True, True), (True, False, True)]


# The host functions of a family, one instance per configuration: (return type, name).
LAUNCHER = ("void", "run_topk_select_kernel")
CLUSTER_QUERY = ("bool", "cluster_schedulable")


class Family:
    def __init__(self, directory, namespace, value_tag, value_type, tuples, flag_sets, cluster_size,
                 host_functions=(LAUNCHER,)):
        self.directory, self.namespace = directory, namespace
        self.value_tag, self.value_type = value_tag, value_type
        self.tuples, self.flag_sets, self.cluster_size = tuples, flag_sets, cluster_size
        self.host_functions = host_functions


FAMILIES = (
    Family("cuda_kernels/v3", "topk_select_bf16_normal", "bf16", "__nv_bfloat16", BF16_NORMAL_TUPLES, BF16_FLAGS, 1),
    Family("cuda_kernels/v3_cluster", "topk_select_bf16_cluster", "bf16", "__nv_bfloat16", BF16_CLUSTER_TUPLES,
           BF16_FLAGS, 16, (LAUNCHER, CLUSTER_QUERY)),
    Family("cuda_kernels/v3_fp32", "topk_select_fp32", "fp32", "float", FP32_TUPLES, FP32_FLAGS, 1),
)


def configurations(family):
    """Index type slowest, then the flag set, size tuple fastest."""
    for (index_type, index_tag), flags, (label, sizes) in itertools.product(
            INDEX_TYPES, family.flag_sets, family.tuples.items()):
        yield index_type, index_tag, flags, label, sizes


def unit_name(family, index_tag, flags, sizes):
    max_topk, threads, occupancy, b, stages = sizes
    sv, si, rv = (int(flag) for flag in flags)
    name = (f"value_{family.value_tag}_outidx_{index_tag}_sv{sv}_si{si}_rv{rv}_maxtopk_{max_topk}"
            f"_numthreads_{threads}_occupancy_{occupancy}_b_{b}_b2_{B2}_tma_{stages}")
    if family.cluster_size != 1:
        name += f"_cluster_{family.cluster_size}"
    return name + ".cu"


def unit_text(family, index_type, flags, sizes):
    max_topk, threads, occupancy, b, stages = sizes
    flag_text = ", ".join("true" if flag else "false" for flag in flags)
    config = (f"TopkSelectConfig<{family.value_type}, {index_type}, {flag_text}, {max_topk}, {threads}, {occupancy}, "
              f"{b}, {B2}, {stages}, {SEG_SIZE}, {family.cluster_size}>")
    instances = "".join(f"template {result} {family.namespace}::{name}<{config}>(const TopkSelectArgs& args);\n"
                        for result, name in family.host_functions)
    return ("// One kernel configuration, written by scripts/generate_instantiations.py.\n"
            '#include "../topk_select.cu"\n\n' + instances)


def expected_units():
    units = {}
    for family in FAMILIES:
        for index_type, index_tag, flags, _, sizes in configurations(family):
            path = ROOT / family.directory / "instantiations" / unit_name(family, index_tag, flags, sizes)
            units[path] = unit_text(family, index_type, flags, sizes)
    return units


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--check", action="store_true", help="fail when the tree differs from the table")
    args = parser.parse_args()
    units = expected_units()
    present = {path for family in FAMILIES for path in (ROOT / family.directory / "instantiations").glob("*.cu")}
    stale = sorted(present - units.keys())
    wrong = sorted(path for path, text in units.items() if not path.exists() or path.read_text() != text)
    if args.check:
        for path in stale + wrong:
            print(f"out of date: {path.relative_to(ROOT)}", file=sys.stderr)
        return 1 if stale or wrong else 0
    for path in stale:
        path.unlink()
    for path in wrong:
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(units[path])
    return 0


if __name__ == "__main__":
    sys.exit(main())
