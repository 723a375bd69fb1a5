#include <torch/csrc/utils/pybind.h>

#include "api/topk.h"
#include "structs/topk_select_args.h"

#include <stdexcept>

std::pair<unsigned int, unsigned int> get_alignment_requirement() {
  return {INPUT_STRIDE_ALIGNMENT_REQUIREMENT, OUTPUT_STRIDE_ALIGNMENT_REQUIREMENT};
}

// Interim body until the argument checks and the dispatch land.
void topk(at::Tensor&, int, std::optional<at::Tensor>&, std::optional<at::Tensor>&, bool, bool,
          std::optional<at::Tensor>&, at::Tensor&, std::optional<at::Tensor>&, int, float, bool, bool) {
  throw std::runtime_error("kestrune_cuda.topk: no kernel family is built yet");
}

PYBIND11_MODULE(kestrune_cuda, m) {
  m.def("topk", &topk);
  m.def("get_alignment_requirement", &get_alignment_requirement);
}
