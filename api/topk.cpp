// torch ships fmt's headers but not its compiled library.
#define FMT_HEADER_ONLY
#include <fmt/format.h>

#include "api/topk.h"

#include <c10/util/Exception.h>

#include <cstdint>
#include <vector>

#include "api/dispatch.h"
#include "api/launch_safety_checks.h"
#include "api/platform.h"
#include "structs/topk_select_args.h"
#include "tesselon/supplemental/torch_tensors.h"

// Validates every argument, then packs the tensors into a TopkSelectArgs record and hands it to
// the dispatch rule, which launches one compiled configuration on the current stream; any failed
// check raises before anything is launched.
void topk(at::Tensor& input, int topk, std::optional<at::Tensor>& begin, std::optional<at::Tensor>& end,
          bool sorted_value, bool sorted_index, std::optional<at::Tensor>& output_value, at::Tensor& output_index,
          std::optional<at::Tensor>& output_idx_offset, int idx_oob_fill_value, float value_oob_fill_value,
          bool return_value, bool abort_when_nan_found) {
  using tesselon::_check_optional_tensor;
  using tesselon::get_optional_tensor_ptr;
  namespace platform = kestrune_api::platform;

  const int batch_size = static_cast<int>(input.size(0));
  const int vocab_size = static_cast<int>(input.size(1));
  const c10::ScalarType value_t = input.scalar_type();
  const c10::ScalarType output_index_t = output_index.scalar_type();

  TORCH_CHECK(topk > 0, "topk must > 0");
  // The float32 dispatch relies on these three checks: with sorted_value set, it instantiates only
  // configurations that return values and leave indices unsorted.
  if (sorted_value) {
    TORCH_CHECK(return_value, "`return_value` must be enabled when `sorted_value` is True");
    TORCH_CHECK(!sorted_index, "`sorted_value` and `sorted_index` cannot be used at the same time");
    TORCH_CHECK(value_t != at::kBFloat16, "`sorted_value` is only supported for float32 input");
  }
  // Since begin must be absent, begin_ptr in the record below comes from an empty optional.
  TORCH_CHECK(!begin.has_value(), "`begin` is not supported currently");
  // check_launch_safety dereferences output_value whenever return_value is set, so its presence
  // must be settled first.
  if (return_value) {
    TORCH_CHECK(output_value.has_value(), "`output_value` must not be `None` when `return_value` is True");
  }

  // Going through platform::tensor_device lets the emulated build answer for its CPU tensors.
  const auto on_cuda = [](const at::Tensor& tensor) { return platform::tensor_device(tensor).is_cuda(); };
  TORCH_CHECK(_check_optional_tensor(input, on_cuda), "input must be on CUDA");
  TORCH_CHECK(_check_optional_tensor(end, on_cuda), "end must be on CUDA");
  TORCH_CHECK(_check_optional_tensor(output_value, on_cuda), "output_value must be on CUDA");
  TORCH_CHECK(_check_optional_tensor(output_index, on_cuda), "output_index must be on CUDA");
  TORCH_CHECK(_check_optional_tensor(output_idx_offset, on_cuda), "output_idx_offset must be on CUDA");

  // Each predicate compares the full size list, so rank must match too: with batch_size 4 and topk
  // 8, output_index must be exactly (4, 8).
  const auto has_sizes = [](std::vector<int64_t> expected) {
    return [expected = std::move(expected)](const at::Tensor& tensor) { return tensor.sizes().equals(expected); };
  };
  const auto rows_of_vocab = has_sizes({batch_size, vocab_size});
  const auto rows_of_topk = has_sizes({batch_size, topk});
  const auto one_per_row = has_sizes({batch_size});
  TORCH_CHECK(_check_optional_tensor(input, rows_of_vocab), "input must have shape (batch_size, vocab_size)");
  TORCH_CHECK(_check_optional_tensor(end, one_per_row), "end must have shape (batch_size)");
  TORCH_CHECK(_check_optional_tensor(output_value, rows_of_topk), "output_value must have shape (batch_size, topk)");
  TORCH_CHECK(_check_optional_tensor(output_index, rows_of_topk), "output_index must have shape (batch_size, topk)");
  TORCH_CHECK(_check_optional_tensor(output_idx_offset, one_per_row), "output_idx_offset must have shape (batch_size)");

  // end and output_idx_offset are read through int pointers in the record, hence int32;
  // output_value must match the input's dtype.
  const auto is_int32 = [](const at::Tensor& tensor) { return tensor.scalar_type() == at::kInt; };
  const auto has_value_t = [value_t](const at::Tensor& tensor) { return tensor.scalar_type() == value_t; };
  TORCH_CHECK(_check_optional_tensor(end, is_int32), "end must have dtype at::kInt");
  TORCH_CHECK(_check_optional_tensor(output_value, has_value_t), "output_value must have dtype value_t");
  TORCH_CHECK(_check_optional_tensor(output_idx_offset, is_int32), "output_idx_offset must have dtype at::kInt");

  // A last dimension of size 1 is accepted with any stride, since it is never stepped over.
  const auto last_dim_contiguous = [](const at::Tensor& tensor) {
    return tensor.size(-1) == 1 || tensor.stride(-1) == 1;
  };
  const auto contiguous = [](const at::Tensor& tensor) { return tensor.is_contiguous(); };
  TORCH_CHECK(_check_optional_tensor(input, last_dim_contiguous), "input must have contiguous last dimension");
  TORCH_CHECK(_check_optional_tensor(end, contiguous), "end must be contiguous");
  TORCH_CHECK(_check_optional_tensor(output_value, last_dim_contiguous),
              "output_value must have contiguous last dimension");
  TORCH_CHECK(_check_optional_tensor(output_index, last_dim_contiguous),
              "output_index must have contiguous last dimension");
  TORCH_CHECK(_check_optional_tensor(output_idx_offset, contiguous), "output_idx_offset must be contiguous");

  // The stride is in elements and the requirement in bytes: a bfloat16 input of stride(0) 1000
  // spans 2000 bytes per row, and the message also gives the requirement in elements.
  const auto check_dim0_stride = [](const char* tensor_name, at::Tensor& tensor, uint32_t alignment_requirement_bytes) {
    const int64_t cur_stride = tensor.stride(0);
    const uint64_t itemsize = tensor.element_size();
    TORCH_CHECK(
        static_cast<uint64_t>(cur_stride) * itemsize % alignment_requirement_bytes == 0,
        fmt::format("{}.stride(0) (currently {} numbers) must be a multiple of {} Bytes ({} numbers)", tensor_name,
                    cur_stride, alignment_requirement_bytes, alignment_requirement_bytes / itemsize));
  };
  check_dim0_stride("input", input, INPUT_STRIDE_ALIGNMENT_REQUIREMENT);
  check_dim0_stride("output_index", output_index, OUTPUT_STRIDE_ALIGNMENT_REQUIREMENT);
  // Checked whenever output_value is given, even if return_value is off.
  if (output_value.has_value()) check_dim0_stride("value", *output_value, OUTPUT_STRIDE_ALIGNMENT_REQUIREMENT);

  // check_launch_safety requires every tensor to be on this device, and its properties and stream
  // are the ones used for the launch.
  const c10::DeviceIndex device = platform::current_device();
  kestrune_api::check_launch_safety({input, end, output_value, output_index, output_idx_offset}, topk, return_value,
                                    device);

  const cudaDeviceProp* device_prop = platform::device_properties(device);
  TORCH_CHECK(device_prop != nullptr);

  // Strides are stored in elements, as the tensors report them; an absent output_value gets a
  // stride of 0.
  const TopkSelectArgs args{
      .batch_size = static_cast<uint32_t>(batch_size),
      .vocab_size = static_cast<uint32_t>(vocab_size),
      .topk = static_cast<uint32_t>(topk),
      .input = input.mutable_data_ptr(),
      .output_value = get_optional_tensor_ptr<void>(output_value),
      .output_index = output_index.mutable_data_ptr(),
      .begin_ptr = get_optional_tensor_ptr<int>(begin),
      .end_ptr = get_optional_tensor_ptr<int>(end),
      .output_idx_offset = get_optional_tensor_ptr<int>(output_idx_offset),
      .stride_input_batch = static_cast<uint64_t>(input.stride(0)),
      .stride_output_value_batch = output_value.has_value() ? static_cast<uint64_t>(output_value->stride(0)) : 0,
      .stride_output_index_batch = static_cast<uint64_t>(output_index.stride(0)),
      .sorted_value = sorted_value,
      .sorted_index = sorted_index,
      .return_value = return_value,
      .idx_oob_fill_value = idx_oob_fill_value,
      .value_oob_fill_value = value_oob_fill_value,
      .abort_when_nan_found = abort_when_nan_found,
      .shared_memory_size_per_sm = device_prop->sharedMemPerBlockOptin,
      .stream = platform::current_stream(),
  };
  // num_waves is batch rows per multiprocessor, rounded up: 132 multiprocessors give 1 wave for
  // 132 rows and 2 for 200; the bfloat16 rule picks its 512-thread tuples only at exactly one
  // wave, so an empty batch (0 waves) takes the other branch.
  const uint32_t num_sm = device_prop->multiProcessorCount;
  const uint32_t num_waves = (args.batch_size + num_sm - 1) / num_sm;
  // Here the input dtype, the row-length limit, topk at most 4096 and the index dtype are checked.
  kestrune_api::dispatch_topk_select(args, value_t, output_index_t, num_waves);
}
