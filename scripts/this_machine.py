"""Which build runs on this machine: the real one only on a GPU it has kernels for, a Blackwell data-centre GPU of
compute capability 10.0 (sm_100a) or 10.3 (sm_103a); the emulated one everywhere else. Run as a script it prints
"cuda" or "emulated", and on any other GPU says on standard error why that GPU is not used."""
import sys

import torch

KERNEL_TARGETS = {(10, 0): "sm_100a", (10, 3): "sm_103a"}


def why_the_real_build_cannot_run():
    """None when the current device is a GPU with kernels in the real build; otherwise the reason."""
    if not torch.cuda.is_available():
        return "no GPU"
    major, minor = torch.cuda.get_device_capability()
    if (major, minor) in KERNEL_TARGETS:
        return None
    targets = " and ".join(f"{target} ({a}.{b})" for (a, b), target in KERNEL_TARGETS.items())
    return (f"the GPU is {torch.cuda.get_device_name()} of compute capability {major}.{minor}: the real build has "
            f"kernel images for {targets} only")


def main():
    reason = why_the_real_build_cannot_run()
    if reason is None:
        print("cuda")
        return
    if torch.cuda.is_available():
        print(f"{reason}; using the emulated build", file=sys.stderr)
    print("emulated")


if __name__ == "__main__":
    main()
