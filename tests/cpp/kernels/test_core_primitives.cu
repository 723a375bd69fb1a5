// Building blocks of the selection core, each through a small kernel or a direct call: order-preserving keys,
// warp scans, the segment permutation and swizzle, the input tensor map, and the value sort of the float32
// value-sorted configurations (which no bfloat16 kernel contains).
#include <gtest/gtest.h>

#include <kestrune_emu/runtime_control.h>
#include <kestrune_emu/tensor_map_layout.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "cuda_kernels/common_parts.cuh"
#include "cuda_kernels/kernel_base.cuh"
#include "tests/cpp/kernels/bf16_kernel_runner.h"

namespace {

using namespace topk_select_common;
using bf16_kernels::DeviceBuffer;

using Bf16Core = TopkSelectKernelBase<bf16_kernels::N4<int, false, false>>;
using Fp32Core = TopkSelectKernelBase<TopkSelectConfig<float, int, false, false, false, 1024, 512, 1, 8192, 4096, 3, 512, 1>>;

class CorePrimitives : public testing::Test {
 protected:
  void SetUp() override { kestrune_emu::reset(); }
  void TearDown() override { kestrune_emu::reset(); }
};

// ---- keys ----------------------------------------------------------------------------------------------------

uint32_t keys_of_pair(uint32_t word) {
  uint32_t keys;
  distort_x2(reinterpret_cast<unsigned short*>(&keys), reinterpret_cast<const unsigned short*>(&word));
  return keys;
}

TEST_F(CorePrimitives, Bf16KeysAreAnOrderPreservingBijection) {
  std::vector<bool> seen(65536, false);
  for (uint32_t bits = 0; bits < 65536; ++bits) {
    const uint32_t key = keys_of_pair(bits | (bits << 16));
    ASSERT_EQ(key >> 16, key & 0xFFFFu) << "both halves keyed alike";
    ASSERT_FALSE(seen[key & 0xFFFFu]) << bits;
    seen[key & 0xFFFFu] = true;
    ASSERT_EQ(un_distort(static_cast<unsigned short>(key)), bits);
  }
  const uint16_t ascending[] = {0xFFFF, 0xFF80, 0xBF80, 0x8000, 0x0000, 0x3F80, 0x7F80, 0x7FC0, 0x7FFF};
  for (size_t i = 1; i < std::size(ascending); ++i) {
    EXPECT_LT(keys_of_pair(ascending[i - 1]) & 0xFFFFu, keys_of_pair(ascending[i]) & 0xFFFFu) << i;
  }
  EXPECT_EQ(keys_of_pair(0x80003F80u), 0x7FFFBF80u);
  EXPECT_EQ(keys_of_pair(0x7FFFu) & 0xFFFFu, 0xFFFFu) << "padding is the largest key";
}

TEST_F(CorePrimitives, Fp32KeysAreAnOrderPreservingBijection) {
  const uint32_t ascending[] = {0xFFFFFFFF, 0xFF800000, 0xBF800000, 0x80000000, 0x00000000,
                                0x3F800000, 0x7F800000, 0x7FC00000, 0x7FFFFFFF};
  for (size_t i = 1; i < std::size(ascending); ++i) {
    EXPECT_LT(distort(ascending[i - 1]), distort(ascending[i])) << i;
  }
  EXPECT_EQ(distort(0xFFFFFFFFu), 0u);
  EXPECT_EQ(distort(0x7FFFFFFFu), 0xFFFFFFFFu);
  std::mt19937 random(3);
  for (int i = 0; i < 1000000; ++i) {
    const uint32_t bits = static_cast<uint32_t>(random());
    ASSERT_EQ(un_distort(distort(bits)), bits);
  }
  for (uint32_t bits = 0; bits < 65536; ++bits) {  // near every sign and exponent boundary
    for (const uint32_t high : {0x00000000u, 0x7F7F0000u, 0x7F800000u, 0x80000000u, 0xFF800000u}) {
      ASSERT_EQ(un_distort(distort(high | bits)), high | bits);
    }
  }
}

// ---- warp scans ------------------------------------------------------------------------------------------------

__global__ void warp_scans(const uint32_t* in, uint32_t* out) {
  const uint32_t lane = threadIdx.x;
  const uint32_t value = in[lane];
  out[lane] = warp_level_inclusive_prefix_sum(value);
  out[32 + lane] = warp_level_exclusive_prefix_sum(value);
  out[64 + lane] = warp_level_inclusive_suffix_sum(value);
  out[96 + lane] = warp_level_exclusive_suffix_sum(value);
}

TEST_F(CorePrimitives, WarpScansSumTheRightLanes) {
  TS_REGISTER_KERNEL(warp_scans, 32, 1, 1);
  std::mt19937 random(5);
  for (const bool ones : {true, false}) {
    std::vector<uint32_t> values(32, 1);
    if (!ones) for (uint32_t& value : values) value = random() % 100000;
    DeviceBuffer in(32 * sizeof(uint32_t)), out(128 * sizeof(uint32_t));
    in.upload(values);
    TS_TRIPLE_CHEVRON_LAUNCH(warp_scans, dim3(1), dim3(32), 0, nullptr, static_cast<const uint32_t*>(in.get()),
                             static_cast<uint32_t*>(out.get()));
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    const std::vector<uint32_t> sums = out.download<uint32_t>();
    for (uint32_t lane = 0; lane < 32; ++lane) {
      const uint32_t below = std::accumulate(values.begin(), values.begin() + lane, 0u);
      const uint32_t above = std::accumulate(values.begin() + lane + 1, values.end(), 0u);
      EXPECT_EQ(sums[lane], below + values[lane]) << lane;
      EXPECT_EQ(sums[32 + lane], below) << lane;
      EXPECT_EQ(sums[64 + lane], above + values[lane]) << lane;
      EXPECT_EQ(sums[96 + lane], above) << lane;
    }
  }
}

// ---- fault reports -------------------------------------------------------------------------------------------

TS_DYNAMIC_SHARED_ARRAY(uint8_t, race_smem, 1024);

// Two warps touch one word with no barrier between: the report names the lines here, not the wrappers'.
constexpr unsigned kWriteLine = __LINE__ + 4;
constexpr unsigned kReadLine = __LINE__ + 5;
__global__ void unordered_wrapper_accesses() {
  uint8_t* smem = race_smem;
  if (threadIdx.x == 0) tesselon::st_shared(smem, 0);
  uint32_t word;
  if (threadIdx.x == 32) ld_shared<1>(&word, reinterpret_cast<const uint32_t*>(smem));
}

TEST_F(CorePrimitives, RaceReportsNameTheLinesThatCalledTheWrappers) {
  TS_REGISTER_KERNEL(unordered_wrapper_accesses, 64, 1, 1);
  TS_TRIPLE_CHEVRON_LAUNCH(unordered_wrapper_accesses, dim3(1), dim3(64), 1024, nullptr);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaErrorLaunchFailure);
  const std::string report = kestrune_emu::sticky_fault_report().value();
  EXPECT_NE(report.find("race on shared memory"), std::string::npos) << report;
  for (const unsigned line : {kWriteLine, kReadLine})
    EXPECT_NE(report.find("test_core_primitives.cu:" + std::to_string(line)), std::string::npos) << report;
  for (const char* wrapper_file : {"common_parts.cuh", "utils.cuh", "helpers.cuh"})
    EXPECT_EQ(report.find(wrapper_file), std::string::npos) << report;
}

// ---- segment permutation and swizzle -------------------------------------------------------------------------

TEST_F(CorePrimitives, SegmentPermutationVisitsEveryBodySegmentOnce) {
  EXPECT_EQ(Bf16Core::SEG_PERM_MULTIPLIER % 32, 21u);
  const uint32_t n32[] = {6, 27, 16, 5, 26, 15, 4, 25, 14, 3};
  const uint32_t n40[] = {14, 11, 8, 5, 2, 39, 36, 33, 30, 27};
  for (uint32_t k = 0; k < 10; ++k) {
    EXPECT_EQ(Bf16Core::get_permuted_seg_idx(k, Bf16Core::SEG_PERM_MULTIPLIER % 32, 32), n32[k]);
    EXPECT_EQ(Bf16Core::get_permuted_seg_idx(k, Bf16Core::SEG_PERM_MULTIPLIER % 40, 40), n40[k]);
  }
  for (uint32_t n = 1; n <= 16376; ++n) {
    const uint32_t m = Bf16Core::SEG_PERM_MULTIPLIER % n;
    std::vector<bool> seen(n, false);
    for (uint32_t k = 0; k < n; ++k) {
      const uint32_t segment = Bf16Core::get_permuted_seg_idx(k, m, n);
      ASSERT_LT(segment, n);
      ASSERT_FALSE(seen[segment]) << "n " << n << ", ordinal " << k;
      seen[segment] = true;
    }
    // A walker four ordinals per step, as a producer warp, stays on the permutation.
    for (const uint32_t start : {0u, 3u}) {
      uint32_t state = Bf16Core::get_permuted_seg_idx(start, m, n);
      const uint32_t step = (4 * m) % n;
      for (uint32_t advances = 1; advances <= 12; ++advances) {
        Bf16Core::advance_perm_state(state, step, n);
        ASSERT_EQ(state, Bf16Core::get_permuted_seg_idx(start + 4 * advances, m, n)) << "n " << n;
      }
    }
  }
}

TEST_F(CorePrimitives, SwizzleIsAnInvolutionThatKeepsUnitsWhole) {
  for (uint32_t e = 0; e < 16384; ++e) {
    ASSERT_EQ(Bf16Core::sw_elem(Bf16Core::sw_elem(e)), e);
    ASSERT_EQ(Bf16Core::sw_elem(e) / 512, e / 512) << "stays in its 1024-byte block";
    ASSERT_EQ(Bf16Core::sw_elem(e) % 8, e % 8) << "a 16-byte unit is never split";
    ASSERT_EQ(Bf16Core::sw_elem(e) / 8, Bf16Core::sw_b128(e / 8));
    ASSERT_EQ(Fp32Core::sw_elem(Fp32Core::sw_elem(e)), e);
    ASSERT_EQ(Fp32Core::sw_elem(e) / 4, Fp32Core::sw_b128(e / 4));
  }
}

// ---- input tensor map --------------------------------------------------------------------------------------

kestrune_emu::EncodedTensorMap encoded(const CUtensorMap& map) {
  kestrune_emu::EncodedTensorMap layout;
  std::memcpy(&layout, &map, sizeof(layout));
  return layout;
}

TEST_F(CorePrimitives, TensorMapBoxIsOneSegment) {
  DeviceBuffer input(3 * 8388608 * sizeof(uint16_t));
  for (const auto& [vocab, lines] : {std::pair{1000u, 16u}, {600u, 10u}, {8388607u, 131072u}}) {
    TopkSelectArgs args{};
    args.input = input.get();
    args.vocab_size = vocab;
    args.batch_size = 3;
    args.stride_input_batch = 8388608;
    const auto map = encoded(Bf16Core::make_topk_tensor_map(args).input_tensor_map);
    ASSERT_EQ(map.magic, kestrune_emu::kTensorMapMagic);
    EXPECT_EQ(map.rank, 3);
    EXPECT_EQ(map.dtype, CU_TENSOR_MAP_DATA_TYPE_BFLOAT16);
    EXPECT_EQ(map.dims[0], 64u);
    EXPECT_EQ(map.dims[1], lines) << vocab;
    EXPECT_EQ(map.dims[2], 3u);
    EXPECT_EQ(map.strides[1], 128u);
    EXPECT_EQ(map.strides[2], 8388608u * 2);
    EXPECT_EQ(map.box[0], 64);
    EXPECT_EQ(map.box[1], 8);
    EXPECT_EQ(map.box[2], 1);
    EXPECT_EQ(map.swizzle, CU_TENSOR_MAP_SWIZZLE_128B);
    EXPECT_EQ(map.l2promo, CU_TENSOR_MAP_L2_PROMOTION_L2_256B);
    EXPECT_EQ(map.interleave, CU_TENSOR_MAP_INTERLEAVE_NONE);
    EXPECT_EQ(map.oob_fill, CU_TENSOR_MAP_FLOAT_OOB_FILL_NONE);
  }
  TopkSelectArgs args{};
  args.input = input.get();
  args.vocab_size = 100;
  args.batch_size = 2;
  args.stride_input_batch = 1024;
  const auto map = encoded(Fp32Core::make_topk_tensor_map(args).input_tensor_map);
  EXPECT_EQ(map.dtype, CU_TENSOR_MAP_DATA_TYPE_FLOAT32);
  EXPECT_EQ(map.dims[0], 32u);
  EXPECT_EQ(map.dims[1], 4u);
  EXPECT_EQ(map.box[1], 16);
  EXPECT_EQ(map.strides[2], 4096u);
}

// ---- workspace initialisation ---------------------------------------------------------------------------

TS_DYNAMIC_SHARED_ARRAY(uint8_t, init_workspace, 1024);

// Scribbles over the survivor buffers and histograms, initialises, and copies both back out.
template <typename Config>
__global__ void initialised_workspace(uint64_t* survivors, uint32_t* histograms) {
  using Core = TopkSelectKernelBase<Config>;
  uint8_t* const buf = init_workspace;
  auto& plan = *reinterpret_cast<typename Core::SharedMemoryPlanBase*>(buf);
  const uint32_t tid = threadIdx.x;
  for (uint32_t i = tid; i < 2 * Config::MAX_TOPK; i += Config::NUM_THREADS) {
    st_shared_b64(cute::cast_smem_ptr_to_uint(plan.survivors[0]) + 8 * i, ~0ull);
  }
  for (uint32_t i = tid; i < 2 * Core::HISTOGRAM_BINS; i += Config::NUM_THREADS) {
    st_shared_b32(cute::cast_smem_ptr_to_uint(plan.control.reconstruct_histograms[0]) + 4 * i, ~0u);
  }
  __syncthreads();
  Core::init_shared_memory(plan, tid);
  for (uint32_t i = tid; i < 2 * Config::MAX_TOPK; i += Config::NUM_THREADS) {
    survivors[i] = ld_shared_b64(cute::cast_smem_ptr_to_uint(plan.survivors[0]) + 8 * i);
  }
  for (uint32_t i = tid; i < 2 * Core::HISTOGRAM_BINS; i += Config::NUM_THREADS) {
    histograms[i] = ld_shared_b32(cute::cast_smem_ptr_to_uint(plan.control.reconstruct_histograms[0]) + 4 * i);
  }
}

template <typename Config>
void expect_initialised_workspace() {
  using Core = TopkSelectKernelBase<Config>;
  TS_REGISTER_KERNEL(initialised_workspace<Config>, Config::NUM_THREADS, 1, 1);
  DeviceBuffer survivors(2 * Config::MAX_TOPK * 8), histograms(2 * Core::HISTOGRAM_BINS * 4);
  tesselon::KernelLaunchConfig launch;
  launch.block = dim3(Config::NUM_THREADS);
  launch.smem_size = Core::smem_size;
  tesselon::launch_kernel(launch, initialised_workspace<Config>, static_cast<uint64_t*>(survivors.get()),
                          static_cast<uint32_t*>(histograms.get()));
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  for (const uint64_t entry : survivors.download<uint64_t>()) ASSERT_EQ(entry, 0x00007FFF00000000ull);
  for (const uint32_t count : histograms.download<uint32_t>()) ASSERT_EQ(count, 0u);
}

TEST_F(CorePrimitives, InitialisationLeavesPlaceholdersAndEmptyHistograms) {
  expect_initialised_workspace<bf16_kernels::N1<int, false, false>>();  // one slot per thread
  expect_initialised_workspace<bf16_kernels::N5<int, false, false>>();  // eight per thread
  expect_initialised_workspace<bf16_kernels::N4<int, false, false>>();
}

// ---- value sort ---------------------------------------------------------------------------------------------

TS_DYNAMIC_SHARED_ARRAY(uint8_t, value_sort_workspace, 1024);

// One row per block through the epilogue of a value-sorted configuration: rows of at most `topk` take the
// trivial path; longer rows hand `topk` staged entries (given in `staged`, survivor order) to the final output.
template <typename Config>
__global__ void value_sorted_epilogue(const TopkSelectArgs args, const uint64_t* staged) {
  using Core = TopkSelectKernelBase<Config>;
  using Epilogue = typename Core::Epilogue;
  const uint32_t row = blockIdx.x;
  const uint32_t tid = threadIdx.x;
  const uint32_t len = get_row_length(args, row);
  uint8_t* const buf = value_sort_workspace;
  auto& plan = *reinterpret_cast<typename Core::SharedMemoryPlanBase*>(buf);
  auto& sort_storage = Epilogue::sort_temp_storage(plan.candidate_area);
  if (len <= args.topk) {
    const typename Core::StagedOutput staging = Core::trivial_path_staging(plan);
    Epilogue::template topk_select_epilogue<true>(staging.values, staging.indices, args, row, len, tid, sort_storage);
    return;
  }
  for (uint32_t i = tid; i < Config::MAX_TOPK; i += Config::NUM_THREADS) {
    const uint64_t entry = i < args.topk ? staged[uint64_t{row} * Config::MAX_TOPK + i] : Core::PLACEHOLDER_ENTRY;
    st_shared_b64(cute::cast_smem_ptr_to_uint(&plan.survivors[0][i]), entry);
  }
  __syncthreads();
  Core::template stage_output_and_epilogue<false>(plan, sort_storage, args, row, len, 0, 0, tid);
}

uint32_t float_bits(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof(bits));
  return bits;
}

uint32_t key_of(uint32_t bits) { return bits ^ ((bits >> 31) ? 0xFFFFFFFFu : 0x80000000u); }

template <typename Config>
void check_value_sort(uint32_t topk, const std::vector<int32_t>& lengths, uint32_t seed) {
  using IdxT = typename Config::IdxT;
  constexpr uint32_t MT = Config::MAX_TOPK;
  const uint32_t rows = static_cast<uint32_t>(lengths.size());
  const uint32_t vocab = 3 * MT;
  const uint64_t stride = (vocab + 255) / 256 * 256;
  std::mt19937 random(seed);
  const float palette[] = {1.5f, -0.0f, 0.0f, -2.0f, INFINITY, -INFINITY, 1e-40f, 7.0f};
  const uint32_t nan_patterns[] = {0x7FC00001u, 0xFFFFFFFFu, 0xFF800001u};
  std::vector<uint32_t> input(rows * stride);
  for (uint32_t& bits : input) {
    const uint32_t pick = random() % 20;
    bits = pick < 8    ? float_bits(palette[pick])
           : pick < 10 ? nan_patterns[random() % 3]
                       : float_bits(static_cast<float>(random() % 1000) / 8.0f - 60.0f);
  }
  // Staged entries of the longer rows: `topk` distinct positions in an arbitrary survivor order, no NaN.
  std::vector<uint64_t> staged(rows * MT, 0);
  for (uint32_t row = 0; row < rows; ++row) {
    std::vector<uint32_t> positions(vocab);
    std::iota(positions.begin(), positions.end(), 0);
    std::shuffle(positions.begin(), positions.end(), random);
    for (uint32_t i = 0; i < topk; ++i) {
      uint32_t& bits = input[row * stride + positions[i]];
      if ((bits & 0x7F800000u) == 0x7F800000u && (bits & 0x7FFFFFu) != 0) bits = float_bits(3.0f);
      staged[row * MT + i] = positions[i] | (uint64_t{bits} << 32);
    }
  }
  std::vector<int32_t> offsets(rows);
  for (uint32_t row = 0; row < rows; ++row) offsets[row] = row % 2 ? 2147483000 : -17;
  const int32_t index_fill = -3;
  const float value_fill = -1.25f;

  DeviceBuffer in(input.size() * 4), staged_buffer(staged.size() * 8), end(rows * 4), offset(rows * 4);
  in.upload(input);
  staged_buffer.upload(staged);
  end.upload(lengths);
  offset.upload(offsets);
  const uint64_t out_stride = bf16_kernels::output_stride(topk, 4);  // 8 elements: 32 bytes of either width
  DeviceBuffer out_index(rows * out_stride * sizeof(IdxT)), out_value(rows * out_stride * 4);
  out_index.fill(bf16_kernels::SENTINEL_BYTE);
  out_value.fill(bf16_kernels::SENTINEL_BYTE);
  TopkSelectArgs args{};
  args.batch_size = rows;
  args.vocab_size = vocab;
  args.topk = topk;
  args.input = in.get();
  args.output_index = out_index.get();
  args.output_value = out_value.get();
  args.end_ptr = static_cast<int32_t*>(end.get());
  args.output_idx_offset = static_cast<int32_t*>(offset.get());
  args.stride_input_batch = stride;
  args.stride_output_index_batch = out_stride;
  args.stride_output_value_batch = out_stride;
  args.sorted_value = true;
  args.return_value = true;
  args.idx_oob_fill_value = index_fill;
  args.value_oob_fill_value = value_fill;

  TS_REGISTER_KERNEL(value_sorted_epilogue<Config>, Config::NUM_THREADS, 1, 1);
  tesselon::KernelLaunchConfig launch;
  launch.grid = dim3(rows);
  launch.block = dim3(Config::NUM_THREADS);
  launch.smem_size = TopkSelectKernelBase<Config>::smem_size;
  tesselon::launch_kernel(launch, value_sorted_epilogue<Config>, args, static_cast<const uint64_t*>(staged_buffer.get()));
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  const std::vector<IdxT> indices = out_index.download<IdxT>();
  const std::vector<uint32_t> values = out_value.download<uint32_t>();

  for (uint32_t row = 0; row < rows; ++row) {
    const uint32_t len = static_cast<uint32_t>(std::clamp<int32_t>(lengths[row], 0, vocab));
    // The real entries in the order the sort receives them; a stable descending sort by key is the expectation.
    struct Item {
      uint32_t bits;
      uint32_t column;
    };
    std::vector<Item> items;
    if (len <= topk) {
      for (uint32_t q = 0; q < len; ++q) items.push_back({input[row * stride + q], q});
    } else {
      for (uint32_t i = 0; i < topk; ++i) {
        const uint64_t entry = staged[row * MT + i];
        items.push_back({static_cast<uint32_t>(entry >> 32), static_cast<uint32_t>(entry)});
      }
    }
    std::stable_sort(items.begin(), items.end(),
                     [](const Item& a, const Item& b) { return key_of(a.bits) > key_of(b.bits); });
    for (uint32_t q = 0; q < out_stride; ++q) {
      SCOPED_TRACE("row " + std::to_string(row) + ", position " + std::to_string(q) + ", len " + std::to_string(len));
      const IdxT index = indices[row * out_stride + q];
      const uint32_t value = values[row * out_stride + q];
      if (q >= topk) {
        IdxT sentinel;
        std::memset(&sentinel, bf16_kernels::SENTINEL_BYTE, sizeof(sentinel));
        ASSERT_EQ(index, sentinel);
        ASSERT_EQ(value, 0x5A5A5A5Au);
      } else if (q < items.size()) {
        const uint32_t column = items[q].column;
        const IdxT want = sizeof(IdxT) == 4 ? static_cast<IdxT>(column + static_cast<uint32_t>(offsets[row]))
                                            : static_cast<IdxT>(int64_t{column} + offsets[row]);
        ASSERT_EQ(index, want);
        ASSERT_EQ(value, items[q].bits) << "bit for bit, NaN payloads included";
      } else {
        ASSERT_EQ(index, static_cast<IdxT>(index_fill));
        ASSERT_EQ(value, float_bits(value_fill));
      }
    }
  }
}

template <typename IdxT, unsigned MAX_TOPK, unsigned NUM_THREADS, unsigned B>
using Fp32ValueSorted = TopkSelectConfig<float, IdxT, true, false, true, MAX_TOPK, NUM_THREADS, 1, B, 4096, 3, 512, 1>;

// Lengths from 0 up past `topk` (the final output); `topk` cut at odd places of the store pieces.
TEST_F(CorePrimitives, ValueSortIsStableDescendingOverBothPaths) {
  const std::vector<int32_t> lengths = {0, 1, 5, 63, 64, 200, 511, 512, 513, 1500, 3000, -4, 1 << 30};
  check_value_sort<Fp32ValueSorted<int, 512, 512, 8192>>(512, lengths, 1);
  check_value_sort<Fp32ValueSorted<long, 512, 512, 8192>>(333, lengths, 2);
  check_value_sort<Fp32ValueSorted<int, 1024, 512, 8192>>(1023, lengths, 3);
  check_value_sort<Fp32ValueSorted<long, 1024, 512, 8192>>(1024, lengths, 4);
  check_value_sort<Fp32ValueSorted<int, 4096, 256, 4096>>(4091, lengths, 5);
  check_value_sort<Fp32ValueSorted<long, 4096, 256, 4096>>(100, lengths, 6);
}

}  // namespace
