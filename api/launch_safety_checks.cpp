#include "api/launch_safety_checks.h"

#include <ATen/MemoryOverlap.h>
#include <c10/util/Exception.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <vector>

#include "api/platform.h"

namespace kestrune_api {
namespace {

// The kernels store full output groups, and in the value-returning configurations load input groups, with
// 32-byte vector accesses; the row-stride rules keep every row start aligned once the base address is.
constexpr uintptr_t VECTOR_ACCESS_ALIGNMENT_BYTES = 32;
// The driver encodes no tensor map of a less aligned global address.
constexpr uintptr_t TENSOR_MAP_ADDRESS_ALIGNMENT_BYTES = 16;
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

void check_aligned(const char* name, const at::Tensor& tensor, uintptr_t alignment_bytes) {
  const auto address = reinterpret_cast<uintptr_t>(tensor.const_data_ptr());
  TORCH_CHECK(address % alignment_bytes == 0, name, ".data_ptr() must be a multiple of ", alignment_bytes, " Bytes");
}

// The outputs the kernel writes: `output_value` only when values are returned.
std::vector<TensorRef> written_outputs(const TopkTensors& tensors, bool return_value) {
  std::vector<TensorRef> outputs{tensors.output_index};
  if (return_value) outputs.emplace_back(*tensors.output_value);
  return outputs;
}

// The messages of the framework's own overlap checks, for the layouts it gives up on.
constexpr const char* INTERNAL_OVERLAP_MESSAGE =
    "unsupported operation: more than one element of the written-to tensor refers to a single memory location. "
    "Please clone() the tensor before performing the operation.";
constexpr const char* OVERLAP_MESSAGE =
    "unsupported operation: some elements of the input tensor and the written-to tensor refer to a single memory "
    "location. Please clone() the tensor before performing the operation.";

// A tensor of this call as equally spaced byte ranges, rows first: every tensor here is one- or two-dimensional
// with a contiguous last dimension. Padded rows are not dense, and the framework's overlap checks give up on them.
struct RowRanges {
  int64_t first_byte, row_stride_bytes, rows, row_bytes;
};

RowRanges row_ranges(const at::Tensor& tensor) {
  const int64_t element_bytes = static_cast<int64_t>(tensor.element_size());
  const auto first_byte = static_cast<int64_t>(reinterpret_cast<intptr_t>(tensor.const_data_ptr()));
  if (tensor.dim() == 1) return {first_byte, 0, 1, tensor.size(0) * element_bytes};
  RowRanges ranges{first_byte, tensor.stride(0) * element_bytes, tensor.size(0), tensor.size(1) * element_bytes};
  if (ranges.row_stride_bytes < 0) {  // the same ranges, walked from the last row
    ranges.first_byte += (ranges.rows - 1) * ranges.row_stride_bytes;
    ranges.row_stride_bytes = -ranges.row_stride_bytes;
  }
  if (ranges.row_stride_bytes == 0) ranges.rows = std::min<int64_t>(ranges.rows, 1);
  return ranges;
}

int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Whether some row of `a` shares a byte with some row of `b`: one pass over the rows of `a`, each meeting the rows
// of `b` whose start falls in an interval.
bool rows_intersect(const RowRanges& a, const RowRanges& b) {
  if (a.rows == 0 || b.rows == 0 || a.row_bytes == 0 || b.row_bytes == 0) return false;
  for (int64_t i = 0; i < a.rows; ++i) {
    const int64_t start = a.first_byte + i * a.row_stride_bytes - b.first_byte;  // relative to b's first row
    if (b.rows == 1 || b.row_stride_bytes == 0) {
      if (start < b.row_bytes && start + a.row_bytes > 0) return true;
      continue;
    }
    // Row j of b meets this row when j * stride lies strictly between start - b.row_bytes and start + row_bytes.
    const int64_t lowest = floor_div(start - b.row_bytes, b.row_stride_bytes) + 1;
    const int64_t highest = floor_div(start + a.row_bytes - 1, b.row_stride_bytes);
    if (std::max<int64_t>(lowest, 0) <= std::min<int64_t>(highest, b.rows - 1)) return true;
  }
  return false;
}

bool share_storage(const at::Tensor& a, const at::Tensor& b) {
  return a.has_storage() && b.has_storage() && a.storage().is_alias_of(b.storage());
}

void check_no_internal_overlap(const at::Tensor& output) {
  if (at::has_internal_overlap(output) != at::MemOverlap::TooHard) return at::assert_no_internal_overlap(output);
  const RowRanges rows = row_ranges(output);
  TORCH_CHECK(rows.rows <= 1 || rows.row_stride_bytes >= rows.row_bytes, INTERNAL_OVERLAP_MESSAGE);
}

void check_no_overlap(const at::Tensor& output, const at::Tensor& other) {
  if (at::get_overlap_status(output, other) != at::MemOverlapStatus::TooHard) {
    return at::assert_no_overlap(output, other);
  }
  TORCH_CHECK(!share_storage(output, other) || !rows_intersect(row_ranges(output), row_ranges(other)),
              OVERLAP_MESSAGE);
}

// Rows of one output must not share elements, nor may an output share elements with anything else of the call.
void check_no_overlap(const TopkTensors& tensors, bool return_value) {
  const std::vector<TensorRef> outputs = written_outputs(tensors, return_value);
  std::vector<TensorRef> read_tensors;
  if (tensors.end) read_tensors.emplace_back(*tensors.end);
  if (tensors.output_idx_offset) read_tensors.emplace_back(*tensors.output_idx_offset);
  read_tensors.emplace_back(tensors.input);
  for (const at::Tensor& output : outputs) check_no_internal_overlap(output);
  if (return_value) check_no_overlap(tensors.output_index, *tensors.output_value);
  for (const at::Tensor& output : outputs) {
    for (const at::Tensor& read : read_tensors) check_no_overlap(output, read);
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
  const int64_t held = static_cast<int64_t>(input.storage().nbytes()) -
                       input.storage_offset() * static_cast<int64_t>(input.element_size());
  TORCH_CHECK(needed <= held, "input storage must hold ", needed,
              " bytes from the first element, since rows are read in whole ", TENSOR_MAP_LINE_BYTES,
              "-byte lines, but it holds ", held);
}

}  // namespace

void check_launch_safety(const TopkTensors& tensors, int topk, bool return_value, c10::DeviceIndex device) {
  check_on_current_device(tensors, device);
  // Every launcher builds the input's tensor map; the value-returning kernels also read the input directly.
  check_aligned("input", tensors.input,
                return_value ? VECTOR_ACCESS_ALIGNMENT_BYTES : TENSOR_MAP_ADDRESS_ALIGNMENT_BYTES);
  if (return_value) check_aligned("output_value", *tensors.output_value, VECTOR_ACCESS_ALIGNMENT_BYTES);
  check_aligned("output_index", tensors.output_index, VECTOR_ACCESS_ALIGNMENT_BYTES);
  check_no_overlap(tensors, return_value);
  check_input_storage(tensors.input, topk);
}

}  // namespace kestrune_api
