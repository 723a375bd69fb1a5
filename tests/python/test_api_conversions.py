"""What the binding layer accepts for `topk`: thirteen positional arguments of fixed types, nothing else."""
import pytest
import torch

import kestrune_cuda
from api_request import make_request

HOST = torch.device("cpu")
INCOMPATIBLE = "incompatible function arguments"


def refused_request():
    """Converts cleanly and then fails the first argument check, so reaching that check proves the conversion."""
    return make_request(HOST).replace(topk=0)


def assert_converted(arguments):
    with pytest.raises(RuntimeError, match="^topk must > 0$"):
        kestrune_cuda.topk(*arguments)


def assert_not_converted(*arguments, **keywords):
    with pytest.raises(TypeError, match=INCOMPATIBLE):
        kestrune_cuda.topk(*arguments, **keywords)


@pytest.mark.parametrize("count", [12, 14])
def test_wrong_argument_count(count):
    arguments = refused_request().arguments()
    assert_not_converted(*(arguments + (False,))[:count])


def test_any_keyword_argument():
    arguments = refused_request().arguments()
    assert_not_converted(*arguments[:-1], abort_when_nan_found=arguments[-1])


@pytest.mark.parametrize("field, value", [
    ("topk", 8.0), ("topk", 2 ** 31), ("topk", -2 ** 31 - 1), ("idx_oob_fill_value", 2 ** 31),
    ("idx_oob_fill_value", 1.0), ("input", None), ("output_index", None), ("input", [[1.0]]),
    ("end", torch.zeros(4, dtype=torch.int32).numpy()), ("value_oob_fill_value", "0"),
])
def test_unconvertible_argument(field, value):
    assert_not_converted(*refused_request().replace(**{field: value}).arguments())


@pytest.mark.parametrize("field", ["begin", "end", "output_value", "output_idx_offset"])
def test_none_accepted_for_optional_tensors(field):
    assert_converted(refused_request().replace(**{field: None}).arguments())


@pytest.mark.parametrize("value", [0, -(2 ** 31), 2 ** 31 - 1])
def test_integer_accepted_for_the_value_fill_and_bounds_for_ints(value):
    assert_converted(refused_request().replace(value_oob_fill_value=value, idx_oob_fill_value=value).arguments())


def test_generated_signatures_carry_no_names_defaults_or_docstrings():
    tensor, optional, integer, number = "torch.Tensor", "torch.Tensor | None", \
        "typing.SupportsInt | typing.SupportsIndex", "typing.SupportsFloat | typing.SupportsIndex"
    types = [tensor, integer, optional, optional, "bool", "bool", optional, tensor, optional, integer, number, "bool",
             "bool"]
    parameters = ", ".join(f"arg{position}: {annotation}" for position, annotation in enumerate(types))
    assert kestrune_cuda.topk.__doc__ == f"topk({parameters}) -> None\n"
    assert kestrune_cuda.get_alignment_requirement.__doc__ == "get_alignment_requirement() -> tuple[int, int]\n"


def test_alignment_query_takes_no_arguments():
    with pytest.raises(TypeError, match=INCOMPATIBLE):
        kestrune_cuda.get_alignment_requirement(0)
