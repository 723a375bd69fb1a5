// The Python-facing top-k entry: argument checks, the argument record and the dispatch to one configuration.
#pragma once

#include <ATen/core/Tensor.h>

#include <optional>
#include <utility>

void topk(at::Tensor& input, int topk, std::optional<at::Tensor>& begin, std::optional<at::Tensor>& end,
          bool sorted_value, bool sorted_index, std::optional<at::Tensor>& output_value, at::Tensor& output_index,
          std::optional<at::Tensor>& output_idx_offset, int idx_oob_fill_value, float value_oob_fill_value,
          bool return_value, bool abort_when_nan_found);

std::pair<unsigned int, unsigned int> get_alignment_requirement();
