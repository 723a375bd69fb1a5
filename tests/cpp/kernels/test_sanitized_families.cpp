// A few configurations of each family, instantiated here rather than linked from all 78 units, so that the
// sanitized build (AddressSanitizer, UBSan) runs the whole device code of every family in reasonable time.
#include <gtest/gtest.h>

#include <kestrune_emu/runtime_control.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "cuda_kernels/v3/topk_select.cu"
#include "cuda_kernels/v3_cluster/topk_select.cu"
#include "cuda_kernels/v3_fp32/topk_select.cu"

namespace {

// Each input row starts on this boundary: a vocab_size of 60000 gets a stride of 60416, and 40001
// gets 40448.
constexpr uint32_t INPUT_ROW_ALIGNMENT_ELEMENTS = 512;  // 1024 bytes of bfloat16; a multiple of float32's 256
constexpr uint32_t OUTPUT_ROW_ELEMENTS_MULTIPLE = 16;   // 32 bytes of the narrowest output element

// Rounds up to the next multiple: round_up(100, 16) is 112, round_up(300, 16) is 304, and
// round_up(0, 16) is 0.
uint32_t round_up(uint32_t value, uint32_t multiple) { return (value + multiple - 1) / multiple * multiple; }

// A bfloat16 is the upper half of a float32, so putting its bits in the high 16 bits gives the
// exact value; memcpy reinterprets the bits without pointer aliasing.
float value_of(uint16_t bfloat16_bits) {
  const uint32_t word = uint32_t{bfloat16_bits} << 16;
  float value;
  std::memcpy(&value, &word, sizeof(value));
  return value;
}
// The pass-through overload lets float rows and bfloat16 rows share the same checking code.
float value_of(float value) { return value; }

// Bits is either float or the raw 16-bit bfloat16 pattern; bfloat16 keeps the upper half of the
// float's bits.
template <typename Bits>
Bits element_from(float value) {
  if constexpr (std::is_same_v<Bits, float>) {
    return value;
  } else {
    uint32_t word;
    std::memcpy(&word, &value, sizeof(word));
    return static_cast<uint16_t>(word >> 16);  // truncated; the checks read the stored bits back
  }
}

template <typename T>
T* device_copy(const std::vector<T>& host) {
  // Errors from the emulated runtime are recorded as test failures; the pointer is returned either
  // way.
  void* device = nullptr;
  EXPECT_EQ(cudaMalloc(&device, host.size() * sizeof(T)), cudaSuccess);
  EXPECT_EQ(cudaMemcpy(device, host.data(), host.size() * sizeof(T), cudaMemcpyHostToDevice), cudaSuccess);
  return static_cast<T*>(device);
}

template <typename T>
std::vector<T> host_copy(const T* device, size_t count) {
  std::vector<T> host(count);
  EXPECT_EQ(cudaMemcpy(host.data(), device, count * sizeof(T), cudaMemcpyDeviceToHost), cudaSuccess);
  return host;
}

// Rows of many values with heavy ties; `lengths` are the rows' `end` values.
template <typename Config, typename Bits, typename Launch>
void check_configuration(Launch launch, uint32_t vocab_size, uint32_t topk, const std::vector<int32_t>& lengths) {
  using IdxT = typename Config::IdxT;
  const uint32_t batch = static_cast<uint32_t>(lengths.size());
  const uint32_t input_stride = round_up(vocab_size, INPUT_ROW_ALIGNMENT_ELEMENTS);
  const uint32_t output_stride = round_up(topk, OUTPUT_ROW_ELEMENTS_MULTIPLE);
  // Seeding with topk makes each configuration's data repeatable but different from the other
  // configurations.
  std::mt19937 random(topk);
  // Only 801 distinct quarter-steps are spread over rows of up to 600000 values, so many values
  // tie.
  std::uniform_int_distribution<int> quarter_steps(-400, 400);
  std::vector<Bits> input(size_t{batch} * input_stride);
  for (Bits& element : input) element = element_from<Bits>(0.25f * static_cast<float>(quarter_steps(random)));

  TopkSelectArgs args{};
  args.batch_size = batch;
  args.vocab_size = vocab_size;
  args.topk = topk;
  args.input = device_copy(input);
  // Output buffers start zero-filled; every slot read later must have been written by the kernel.
  args.output_index = device_copy(std::vector<IdxT>(size_t{batch} * output_stride));
  // The value buffer and its stride exist only when the configuration returns values; otherwise
  // the pointer is null and the stride is 0.
  args.output_value = Config::return_value ? device_copy(std::vector<Bits>(size_t{batch} * output_stride)) : nullptr;
  args.end_ptr = device_copy(lengths);
  args.stride_input_batch = input_stride;
  args.stride_output_index_batch = output_stride;
  args.stride_output_value_batch = Config::return_value ? output_stride : 0;
  args.sorted_value = Config::sorted_value;
  args.sorted_index = Config::sorted_index;
  args.return_value = Config::return_value;
  // Slots past a row's clamped length must hold this fill, as checked below.
  args.idx_oob_fill_value = -1;
  // The budget handed to the launcher is the device's opt-in shared memory per block.
  args.shared_memory_size_per_sm = kestrune_emu::device_properties().sharedMemPerBlockOptin;
  launch(args);
  // If synchronization fails, the emulator's sticky fault report is printed with the assertion.
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess) << kestrune_emu::sticky_fault_report().value_or("");

  const std::vector<IdxT> index = host_copy(static_cast<const IdxT*>(args.output_index), size_t{batch} * output_stride);
  const std::vector<Bits> value =
      Config::return_value ? host_copy(static_cast<const Bits*>(args.output_value), size_t{batch} * output_stride)
                           : std::vector<Bits>();
  for (uint32_t row = 0; row < batch; ++row) {
    SCOPED_TRACE("row " + std::to_string(row));
    // Lengths are clamped to [0, vocab_size]; a length of 0 leaves no picks, so every one of the
    // row's topk slots must be -1.
    const uint32_t len = std::clamp<int64_t>(lengths[row], 0, vocab_size);
    const Bits* row_input = input.data() + size_t{row} * input_stride;
    // The expected values are the row's first len values, decoded and sorted in descending order.
    std::vector<float> expected(row_input, row_input + len);
    std::transform(row_input, row_input + len, expected.begin(), [](Bits bits) { return value_of(bits); });
    std::sort(expected.begin(), expected.end(), std::greater<>());
    std::vector<float> selected;
    std::vector<IdxT> positions;
    // Only min(topk, len) slots hold picks; with len 7 and topk 2000 there are 7 picks and 1993
    // fill slots.
    for (uint32_t q = 0; q < std::min(topk, len); ++q) {
      const IdxT position = index[size_t{row} * output_stride + q];
      ASSERT_GE(position, 0);
      ASSERT_LT(position, static_cast<IdxT>(len));
      positions.push_back(position);
      selected.push_back(value_of(row_input[position]));
      // A returned value must equal the input at its own index, not merely some top value.
      if (Config::return_value) EXPECT_EQ(value_of(value[size_t{row} * output_stride + q]), selected.back());
    }
    for (uint32_t q = len; q < topk; ++q) EXPECT_EQ(index[size_t{row} * output_stride + q], IdxT{-1});
    // The ordering checks apply only when the configuration asks for that order.
    if (Config::sorted_index) EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end()));
    if (Config::sorted_value) EXPECT_TRUE(std::is_sorted(selected.begin(), selected.end(), std::greater<>()));
    std::sort(positions.begin(), positions.end());
    EXPECT_EQ(std::adjacent_find(positions.begin(), positions.end()), positions.end()) << "an index repeats";
    // Ties allow different indices, so only the multiset of picked values is compared with the top
    // values.
    std::sort(selected.begin(), selected.end(), std::greater<>());
    expected.resize(selected.size());
    EXPECT_EQ(selected, expected);
  }
}

class SanitizedFamilies : public testing::Test {
 protected:
  // Resetting before and after keeps one test's logs and injected faults out of the next.
  void SetUp() override { kestrune_emu::reset(); }
  void TearDown() override { kestrune_emu::reset(); }
};

using Bf16N4 = TopkSelectConfig<__nv_bfloat16, int, false, false, true, 1024, 256, 2, 4096, 4096, 3, 512, 1>;
using Bf16N3 = TopkSelectConfig<__nv_bfloat16, long, false, true, false, 1024, 512, 1, 8192, 4096, 5, 512, 1>;
using Bf16Cluster = TopkSelectConfig<__nv_bfloat16, int, false, true, true, 1024, 256, 1, 4096, 4096, 16, 512, 16>;
using Fp32F3 = TopkSelectConfig<float, long, true, false, true, 4096, 256, 1, 4096, 4096, 3, 512, 1>;
using Fp32F1 = TopkSelectConfig<float, int, false, false, false, 512, 512, 1, 8192, 4096, 3, 512, 1>;

TEST_F(SanitizedFamilies, Bf16SingleBlock) {
  // These lengths cover an empty row, rows shorter than topk, and one row as long as the vocab.
  const std::vector<int32_t> lengths = {0, 40, 5000, 16385, 60000};
  check_configuration<Bf16N4, uint16_t>(topk_select_bf16_normal::run_topk_select_kernel<Bf16N4>, 60000, 100,
                                        lengths);
  check_configuration<Bf16N3, uint16_t>(topk_select_bf16_normal::run_topk_select_kernel<Bf16N3>, 60000, 700,
                                        lengths);
}

TEST_F(SanitizedFamilies, Bf16Cluster) {
  // A single row of 600000 values for the cluster family; its stride is 600064.
  check_configuration<Bf16Cluster, uint16_t>(topk_select_bf16_cluster::run_topk_select_kernel<Bf16Cluster>, 600000,
                                             300, {600000});
}

TEST_F(SanitizedFamilies, Fp32) {
  // A row of 7 is shorter than both topk values, and 40001 fills the whole vocab.
  const std::vector<int32_t> lengths = {7, 8193, 40001};
  check_configuration<Fp32F3, float>(topk_select_fp32::run_topk_select_kernel<Fp32F3>, 40001, 2000, lengths);
  check_configuration<Fp32F1, float>(topk_select_fp32::run_topk_select_kernel<Fp32F1>, 40001, 300, lengths);
}

}  // namespace
