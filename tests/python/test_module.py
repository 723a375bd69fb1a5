"""The module as Python sees it, in both builds."""
import kestrune_cuda


def test_alignment_requirement_is_input_then_output_row_stride_in_bytes():
    assert kestrune_cuda.get_alignment_requirement() == (1024, 32)


def test_module_defines_only_its_two_functions():
    public = {name for name in dir(kestrune_cuda) if not name.startswith("__")}
    assert public == {"topk", "get_alignment_requirement"}
