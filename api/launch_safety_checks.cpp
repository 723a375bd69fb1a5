#include "api/launch_safety_checks.h"

#include <ATen/MemoryOverlap.h>
#include <c10/util/Exception.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "api/platform.h"

namespace kestrune_api {
namespace {

// The kernels store full output groups, and in the value-returning configurations load input groups, with
// 32-byte vector accesses; the row-stride rules keep every row start aligned once the base address is.
constexpr uintptr_t VECTOR_ACCESS_ALIGNMENT_BYTES = 32;
// The input's tensor map fetches whole 128-byte lines of a row.
constexpr int64_t TENSOR_MAP_LINE_BYTES = 128;

using TensorRef = std::reference_wrapper<const at::Tensor>;

void check_on_current_device(const char* name, const at::Tensor& tensor, c10::DeviceIndex device) {
  TORCH_CHECK(platform::tensor_device(tensor).index() == device, name, " must be on the current CUDA device");
}

void check_on_current_device(const TopkTensors& tensors, c10::DeviceIndex device) {
  check_on_current_device("input", tensors.input, device);
  if (tensors.end) check_on_current_device("end", *tensors.end, device);
  if (tensors.output_value) check_on_current_device("output_value", *tensors.output_value, device);
  check_on_current_device("output_index", tensors.output_index, device);
  if (tensors.output_idx_offset) check_on_current_device("output_idx_offset", *tensors.output_idx_offset, device);
}

void check_vector_aligned(const char* name, const at::Tensor& tensor) {
  const auto address = reinterpret_cast<uintptr_t>(tensor.const_data_ptr());
  TORCH_CHECK(address % VECTOR_ACCESS_ALIGNMENT_BYTES == 0, name, ".data_ptr() must be a multiple of ",
              VECTOR_ACCESS_ALIGNMENT_BYTES, " Bytes");
}

// The outputs the kernel writes: `output_value` only when values are returned.
std::vector<TensorRef> written_outputs(const TopkTensors& tensors, bool return_value) {
  std::vector<TensorRef> outputs{tensors.output_index};
  if (return_value) outputs.emplace_back(*tensors.output_value);
  return outputs;
}

// Rows of one output must not share elements, nor may an output share elements with anything else of the call.
void check_no_overlap(const TopkTensors& tensors, bool return_value) {
  const std::vector<TensorRef> outputs = written_outputs(tensors, return_value);
  std::vector<TensorRef> read_tensors;
  if (tensors.end) read_tensors.emplace_back(*tensors.end);
  if (tensors.output_idx_offset) read_tensors.emplace_back(*tensors.output_idx_offset);
  read_tensors.emplace_back(tensors.input);
  for (const at::Tensor& output : outputs) at::assert_no_internal_overlap(output);
  if (return_value) at::assert_no_overlap(tensors.output_index, *tensors.output_value);
  for (const at::Tensor& output : outputs) {
    for (const at::Tensor& read : read_tensors) at::assert_no_overlap(output, read);
  }
}

// Bytes from the input's first element to the end of the last row's last 128-byte line.
int64_t tensor_map_extent_bytes(const at::Tensor& input) {
  const int64_t line_elements = TENSOR_MAP_LINE_BYTES / static_cast<int64_t>(input.element_size());
  const int64_t lines_per_row = (input.size(1) + line_elements - 1) / line_elements;
  const int64_t row_stride_bytes = input.stride(0) * static_cast<int64_t>(input.element_size());
  return (input.size(0) - 1) * row_stride_bytes + lines_per_row * TENSOR_MAP_LINE_BYTES;
}

void check_input_storage(const at::Tensor& input, int topk) {
  // Only rows longer than topk are fetched through the map, and no row is longer than the input's width.
  if (input.size(0) == 0 || input.size(1) <= topk || !input.has_storage()) return;
  const int64_t needed = tensor_map_extent_bytes(input);
  const int64_t held =
      static_cast<int64_t>(input.storage().nbytes()) - input.storage_offset() * static_cast<int64_t>(input.element_size());
  TORCH_CHECK(needed <= held, "input storage must hold ", needed,
              " bytes from the first element, since rows are read in whole ", TENSOR_MAP_LINE_BYTES,
              "-byte lines, but it holds ", held);
}

}  // namespace

void check_launch_safety(const TopkTensors& tensors, int topk, bool return_value, c10::DeviceIndex device) {
  check_on_current_device(tensors, device);
  if (return_value) {
    check_vector_aligned("input", tensors.input);
    check_vector_aligned("output_value", *tensors.output_value);
  }
  check_vector_aligned("output_index", tensors.output_index);
  check_no_overlap(tensors, return_value);
  check_input_storage(tensors.input, topk);
}

}  // namespace kestrune_api
