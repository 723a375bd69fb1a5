/*
 * Exposes topk and the input and output row-stride alignment requirements, as a pair of byte
 * counts, to Python as module kestrune_cuda.
 */
#include <torch/csrc/utils/pybind.h>

#include "api/topk.h"
#include "structs/topk_select_args.h"

std::pair<unsigned int, unsigned int> get_alignment_requirement() {
  return {INPUT_STRIDE_ALIGNMENT_REQUIREMENT, OUTPUT_STRIDE_ALIGNMENT_REQUIREMENT};
}

PYBIND11_MODULE(kestrune_cuda, m) {
  m.def("topk", &topk);
  m.def("get_alignment_requirement", &get_alignment_requirement);
}
