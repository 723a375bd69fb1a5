// Refusals of requests that pass the argument checks but would make the kernel use another device's memory,
// fault on a misaligned vector access, have the input's tensor map refused, mix the results of different rows or
// read past the input's storage.
#pragma once

#include <ATen/core/Tensor.h>
#include <c10/core/Device.h>

#include <optional>

namespace kestrune_api {

// The tensors of one checked topk call.
struct TopkTensors {
  const at::Tensor& input;
  const std::optional<at::Tensor>& end;
  const std::optional<at::Tensor>& output_value;
  const at::Tensor& output_index;
  const std::optional<at::Tensor>& output_idx_offset;
};

// `device` is the calling thread's current device; `return_value` whether the kernel writes `output_value` and
// reads `input` directly.
void check_launch_safety(const TopkTensors& tensors, int topk, bool return_value, c10::DeviceIndex device);

}  // namespace kestrune_api
