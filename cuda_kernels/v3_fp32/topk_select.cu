// float32 rows, one thread block per row: the kernel with its row plan, four-level radix selection, streaming
// filter and merges, and its launcher.
#include "cuda_kernels/v3_fp32/topk_select.h"

#include <cuda_runtime.h>

#include <cstdint>
#include <type_traits>

#include "cuda_kernels/common_parts.cuh"
#include "cuda_kernels/kernel_base.cuh"
#include "tesselon/common/common.h"
#include "tesselon/common/platform.cuh"
#include "tesselon/host/host.cuh"

namespace topk_select_fp32 {

TS_DYNAMIC_SHARED_ARRAY(uint8_t, wksp_buf, 1024);

template <typename Config>
struct TopkSelectKernelFP32 {
  using Base = topk_select_common::TopkSelectKernelBase<Config>;
  using Epilogue = typename Base::Epilogue;
  using TmaParams = typename Base::TmaParams;
  using SharedMemoryPlanBase = typename Base::SharedMemoryPlanBase;
  static_assert(std::is_same_v<typename Config::T, float>, "float32 rows");

  static constexpr uint32_t MAX_TOPK = Config::MAX_TOPK;
  static constexpr uint32_t NUM_THREADS = Config::NUM_THREADS;
  static constexpr uint32_t TARGET_OCCUPANCY = Config::TARGET_OCCUPANCY;
  static constexpr uint32_t CLUSTER_SIZE = Config::CLUSTER_SIZE;
  static constexpr uint32_t smem_size = Base::smem_size;

  static constexpr uint32_t B = Config::B;
  static constexpr uint32_t SEG_SIZE = Config::SEG_SIZE;
  static constexpr uint32_t SEG_SHIFT = Base::SEG_SHIFT;
  static constexpr uint32_t NUM_WARPS = Base::NUM_WARPS;
  static constexpr uint32_t SLOTS_PER_ROUND = Base::SLOTS_PER_ROUND;
  static constexpr uint32_t NUM_RESIDENT_ROUNDS = Base::NUM_RESIDENT_ROUNDS;
  static constexpr uint32_t NUM_PRODUCER_WARPS = Base::NUM_PRODUCER_WARPS;
  static constexpr uint32_t ENTRY_BYTES = Base::ENTRY_BYTES;
  static constexpr uint32_t PADDING_BITS = Base::PADDING_BITS;
  static constexpr uint32_t WINDOW_ELEMENTS = Base::RESIDENT_WINDOW_ELEMENTS;
  static constexpr uint32_t TAIL_PART_LEN = Base::TAIL_PART_LEN;
  static constexpr uint32_t TAIL_SEGS_GRANULE = 8;
  static constexpr uint32_t SAMPLE_ORDINALS = (WINDOW_ELEMENTS - TAIL_PART_LEN) / SEG_SIZE;
  // `rounded_len` = len + 511 from here on: the row is longer than the resident window.
  static constexpr uint32_t LONG_ROW_ROUNDED_LEN = WINDOW_ELEMENTS + SEG_SIZE;
  static constexpr uint32_t UNIT_VALUES = 4;  // one 16-byte unit
  static constexpr uint32_t UNITS_PER_ROUND = B / UNIT_VALUES;
  static constexpr uint32_t ROUND_UNITS_PER_THREAD = UNITS_PER_ROUND / NUM_THREADS;
  static constexpr uint32_t ROUND_VALUES_PER_THREAD = 16;
  static constexpr uint32_t WINDOW_VALUES_PER_THREAD = WINDOW_ELEMENTS / NUM_THREADS;
  static constexpr uint32_t LANE_VALUES = 16;
  static constexpr uint32_t MERGE_TRIGGER = Config::B2;
  static constexpr uint32_t MERGE_PAIRS = tesselon::ceil_div(MAX_TOPK + B + Config::B2, 2 * NUM_THREADS) | 1u;
  static constexpr uint32_t BYTE_BINS = 256;
  static constexpr uint32_t OUTSIDE_BIN = 256;
  static constexpr uint32_t BYTE_BIN_CLEAR_THREADS = BYTE_BINS * sizeof(uint32_t) / 16;
  static constexpr uint32_t LAST_LEVEL = 4;
  static constexpr uint32_t NEGATIVE_BUCKET_LIMIT = 128;  // level-1 bins below it hold negative values

  static_assert(ROUND_UNITS_PER_THREAD * UNIT_VALUES == ROUND_VALUES_PER_THREAD, "16 values per thread per round");
  static_assert(NUM_WARPS == SLOTS_PER_ROUND && SLOTS_PER_ROUND * SEG_SIZE == B, "one warp per segment of a round");
  static_assert(MERGE_TRIGGER + B - 1 < Base::CANDIDATE_CAPACITY, "the candidate list must not overflow");

  // One entry {index, value bits}; the pointer advances on the floating-point pipe (exact below 2^23).
  static __device__ __forceinline__ void append_pair_at(uint32_t& out_address, uint32_t index, uint32_t value) {
    topk_select_common::st_shared_b64(out_address, uint64_t{index} | (uint64_t{value} << 32));
    out_address = topk_select_common::add_on_float_pipe(out_address, ENTRY_BYTES);
  }

  static __device__ __forceinline__ void topk_select_kernel_devfunc(const TopkSelectArgs& args,
                                                                    const TmaParams& tma_params) {
    using topk_select_common::max_of;
    using topk_select_common::min_of;
    using topk_select_common::ld_shared_b32;
    using topk_select_common::ld_shared_b64;
    using topk_select_common::red_shared_add_u32;
    using topk_select_common::FULL_WARP_MASK;

    TS_STATIC_SHARED(bool, should_select_whole_bucket_shared);

    const uint32_t row = blockIdx.x;
    const uint32_t tid = threadIdx.x;
    const uint32_t len = topk_select_common::get_row_length(args, row);
    const uint32_t warp = cutlass::canonical_warp_idx_sync();
    const uint32_t lane = tid % topk_select_common::WARP_LANES;
    const uint32_t topk = args.topk;
    uint8_t* const buf = wksp_buf;
    SharedMemoryPlanBase& plan = *reinterpret_cast<SharedMemoryPlanBase*>(buf);
    auto& sort_storage = Epilogue::sort_temp_storage(plan.candidate_area);

    if (len <= topk) {
      const typename Base::StagedOutput staging = Base::trivial_path_staging(plan);
      Epilogue::template topk_select_epilogue</*IS_TRIVIAL_PATH=*/true>(staging.values, staging.indices, args, row,
                                                                        len, tid, sort_storage);
      return;
    }

    Base::init_shared_memory(plan, tid);

    // Row plan: a short row is read whole into the resident window; a long row is `num_body_segs` body segments,
    // visited in permuted order, behind 1 to 8 tail segments that open the window.
    const uint32_t rounded_len = len + SEG_SIZE - 1;
    const uint32_t num_segs = rounded_len >> SEG_SHIFT;
    const uint32_t num_body_segs =
        rounded_len < LONG_ROW_ROUNDED_LEN ? 0u : (num_segs - 1) & ~(TAIL_SEGS_GRANULE - 1);
    const uint32_t tail_start = SEG_SIZE * num_body_segs;
    const uint32_t first_part_len = num_body_segs == 0 ? rounded_len & ~(SEG_SIZE - 1) : TAIL_PART_LEN;
    const uint32_t tail_len = len - tail_start;
    const uint32_t row_total = tail_start + first_part_len;
    const uint32_t rounds = tesselon::ceil_div(row_total, uint32_t{B});
    const uint32_t resident_rounds = min_of(rounds, NUM_RESIDENT_ROUNDS);
    const uint32_t streamed_rounds = rounds - resident_rounds;
    const uint32_t n = max_of(num_body_segs, 1u);
    const uint32_t m = Base::SEG_PERM_MULTIPLIER % n;
    const uint32_t window_len = first_part_len + SEG_SIZE * min_of(num_body_segs, SAMPLE_ORDINALS);
    const uint32_t window_padding = first_part_len - tail_len;

    // TMA prologue: the resident rounds and the first two ring rounds, before anyone waits.
    const bool elected = cute::elect_one_sync();
    uint32_t producer_state = Base::get_permuted_seg_idx(warp, m, n);
    const uint32_t producer_step = (NUM_PRODUCER_WARPS * m) % n;
    const auto issue_fp32_round = [&]<bool IS_RESIDENT_ROUND, bool IS_FIRST_ROUND>(
                                      std::bool_constant<IS_RESIDENT_ROUND>, std::bool_constant<IS_FIRST_ROUND>,
                                      uint32_t round) {
      Base::template issue_tma_loads_for_round<IS_RESIDENT_ROUND, IS_FIRST_ROUND>(
          plan, tma_params.input_tensor_map, round, row, num_body_segs, tail_len, warp,
          /*perm_state=*/producer_state, /*step=*/producer_step, n);
    };
    if (elected) {
      issue_fp32_round(/*resident=*/std::true_type{}, /*first=*/std::true_type{}, /*round=*/0);
      if (resident_rounds > 1) issue_fp32_round(/*resident=*/std::true_type{}, /*first=*/std::false_type{}, 1);
      for (uint32_t round = 0; round < min_of(streamed_rounds, Config::NUM_TMA_STAGES - 1); ++round) {
        issue_fp32_round(/*resident=*/std::false_type{}, /*first=*/std::false_type{}, round);
      }
    }

    // Thread slices: whole 16-byte units of the window, ascending with the thread index.
    const uint32_t window_units = window_len / UNIT_VALUES;
    const uint32_t units_per_thread = window_units / NUM_THREADS;
    const uint32_t extra_units = window_units % NUM_THREADS;
    const uint32_t first_unit = units_per_thread * tid + min_of(tid, extra_units);
    const uint32_t start = UNIT_VALUES * first_unit;
    const uint32_t own_values = UNIT_VALUES * (units_per_thread + (tid < extra_units ? 1u : 0u));
    float* const window = reinterpret_cast<float*>(plan.candidate_area);
    const uint32_t window_address = cute::cast_smem_ptr_to_uint(window);
    if (num_body_segs != 0) {
      Base::fill_padded_tail_segments(window, tail_len);
      __syncthreads();
    }

    uint32_t* const histogram_1 = plan.control.reconstruct_histograms[0];
    uint32_t* const histogram_2 = plan.control.reconstruct_histograms[1];
    const uint32_t pivot_pair_address = cute::cast_smem_ptr_to_uint(plan.control.pivot_pair);

    const auto count_top_byte = [&](uint32_t x) {
      red_shared_add_u32(cute::cast_smem_ptr_to_uint(histogram_1) + 4 * (topk_select_common::distort(x) >> 24), 1);
    };
    const auto count_top_bytes_of = [&](const uint32_t(&values)[ROUND_VALUES_PER_THREAD], uint32_t count) {
#pragma unroll
      for (uint32_t j = 0; j < ROUND_VALUES_PER_THREAD; ++j) {
        if (j < count) count_top_byte(values[j]);
      }
    };
    const auto window_unit = [&](uint32_t unit) -> const uint32_t* {
      return reinterpret_cast<const uint32_t*>(window) + UNIT_VALUES * Base::sw_b128(unit);
    };

    // Resident rounds: pad the partial segment once its round has landed, then count the round's top bytes.
    const bool has_partial_segment = len % SEG_SIZE != 0;
    for (uint32_t round = 0; round < resident_rounds; ++round) {
      Base::wait_resident_round(plan, round);
      if (has_partial_segment && tail_len / B == round) {
        const uint32_t padding_end = tesselon::ceil(tail_len, uint32_t{SEG_SIZE});
        for (uint32_t p = tail_len + tid; p < padding_end; p += NUM_THREADS) {
          topk_select_common::st_shared_b32(window_address + sizeof(float) * Base::sw_elem(p), PADDING_BITS);
        }
        __syncthreads();
      }
      uint32_t values[ROUND_VALUES_PER_THREAD];
      uint32_t count = 0;
#pragma unroll
      for (uint32_t j = 0; j < ROUND_UNITS_PER_THREAD; ++j) {
        const uint32_t unit = round * UNITS_PER_ROUND + tid + j * NUM_THREADS;
        if (unit < window_units) {
          topk_select_common::ld_shared<UNIT_VALUES>(values + UNIT_VALUES * j, window_unit(unit));
          count = UNIT_VALUES * (j + 1);
        }
      }
      count_top_bytes_of(values, count);
    }

    uint32_t slice[WINDOW_VALUES_PER_THREAD];
#pragma unroll
    for (uint32_t u = 0; u < WINDOW_VALUES_PER_THREAD / UNIT_VALUES; ++u) {
      if (UNIT_VALUES * u < own_values) {
        topk_select_common::ld_shared<UNIT_VALUES>(slice + UNIT_VALUES * u, window_unit(first_unit + u));
      }
    }
    __syncthreads();

    // ---- four-level radix selection ------------------------------------------------------------------------

    const auto search_level = [&](uint32_t target, const uint32_t* histogram) {
      if (warp == 0) {
        const bool whole_bucket =
            Base::template find_pivot_in_histogram</*CHECK_WHOLE_BUCKET=*/true>(plan, histogram, target, lane);
        if (tid == 0) should_select_whole_bucket_shared = whole_bucket;
      }
    };

    struct PivotAndQuota {
      uint32_t pivot;
      uint32_t out_slot;
      uint32_t tie_allowance;
    };
    bool has_nan = false;

    // The (topk + num_fill)-th largest of the input: fill values hold the largest key and are never taken.
    const auto select_four_levels = [&](uint32_t num_fill, auto&& visit, uint32_t own_fill) -> PivotAndQuota {
      search_level(topk + num_fill, histogram_1);
      __syncthreads();
      const uint64_t top_choice = ld_shared_b64(pivot_pair_address);
      const uint32_t top_bin = static_cast<uint32_t>(top_choice);
      uint32_t remaining = static_cast<uint32_t>(top_choice >> 32);
      const bool negative = top_bin < NEGATIVE_BUCKET_LIMIT;
      const uint32_t key_byte_mask = negative ? 0xFFu : 0u;
      uint32_t prefix = top_bin ^ (negative ? 0xFFu : 0x80u);
      uint32_t shift = 24;
      if (!should_select_whole_bucket_shared) {
#pragma unroll
        for (uint32_t level = 2; level <= LAST_LEVEL; ++level) {
          uint32_t* const counted = level == 3 ? histogram_1 : histogram_2;
          uint32_t* const next = level == 3 ? histogram_2 : histogram_1;
          const uint32_t counted_address = cute::cast_smem_ptr_to_uint(counted);
          visit([&](uint32_t x) {
            const bool in_bucket = (x >> (40 - 8 * level)) == prefix;
            const uint32_t bin = in_bucket ? ((x >> (32 - 8 * level)) & 0xFFu) ^ key_byte_mask : OUTSIDE_BIN;
            red_shared_add_u32(counted_address + 4 * bin, 1);
          });
          if (tid < BYTE_BIN_CLEAR_THREADS) tesselon::st_shared(next + 4 * tid, 0);
          __syncthreads();
          search_level(remaining, counted);
          __syncthreads();
          const uint64_t choice = ld_shared_b64(pivot_pair_address);
          remaining = static_cast<uint32_t>(choice >> 32);
          prefix = (prefix << 8) | (static_cast<uint32_t>(choice) ^ key_byte_mask);
          shift -= 8;
          if (level < LAST_LEVEL && should_select_whole_bucket_shared) break;
        }
      }
      const uint32_t pivot = (prefix << shift) | (negative ? (1u << shift) - 1 : 0u);

      const float pivot_value = __uint_as_float(pivot);
      float num_gt = 0.0f, num_eq = 0.0f, num_nan = 0.0f;
      visit([&](uint32_t x) {
        const float value = __uint_as_float(x);
        num_gt = __fadd_rn(num_gt, value > pivot_value ? 1.0f : 0.0f);
        num_eq = __fadd_rn(num_eq, value == pivot_value ? 1.0f : 0.0f);
        num_nan = __fadd_rn(num_nan, value != value ? 1.0f : 0.0f);
      });
      if (__float2uint_rz(num_nan) != own_fill) has_nan = true;
      const typename Base::SlotAndAllowance slot = Base::compute_equal_quota_and_prefix(
          __float2uint_rz(num_gt), __float2uint_rz(num_eq), topk, warp, lane, /*scratch=*/histogram_1);
      return {pivot, slot.out_slot, slot.tie_allowance};
    };

    // Greater always, equal while the allowance lasts, NaN never.
    const auto is_selected = [](uint32_t x, uint32_t pivot, uint32_t& allowance) {
      const float value = __uint_as_float(x);
      const float pivot_value = __uint_as_float(pivot);
      const bool tie = value == pivot_value && allowance > 0;
      if (tie) --allowance;
      return value > pivot_value || tie;
    };

    // ---- resident selection and emission into survivor buffer 0 ----------------------------------------

    const auto visit_slice = [&](auto&& fn) {
#pragma unroll
      for (uint32_t j = 0; j < WINDOW_VALUES_PER_THREAD; ++j) {
        if (j < own_values) fn(slice[j]);
      }
    };
    const uint32_t padding_from = max_of(start, tail_len);
    const uint32_t own_padding = max_of(min_of(start + own_values, first_part_len), padding_from) - padding_from;
    const PivotAndQuota window_choice =
        select_four_levels(/*num_fill=*/window_padding, /*visit=*/visit_slice, /*own_fill=*/own_padding);
    uint32_t pivot = window_choice.pivot;
    {
      uint32_t out_address =
          cute::cast_smem_ptr_to_uint(plan.survivors[0]) + ENTRY_BYTES * window_choice.out_slot;
      uint32_t allowance = window_choice.tie_allowance;
      uint32_t segment =
          Base::get_permuted_seg_idx((max_of(start, first_part_len) - first_part_len) >> SEG_SHIFT, m, n);
#pragma unroll
      for (uint32_t u = 0; u < WINDOW_VALUES_PER_THREAD / UNIT_VALUES; ++u) {
        if (UNIT_VALUES * u < own_values) {
          const uint32_t p = start + UNIT_VALUES * u;
          const bool in_first_part = p < first_part_len;
          const uint32_t index_base =
              in_first_part ? tail_start + p : segment * SEG_SIZE + (p & (SEG_SIZE - UNIT_VALUES));
#pragma unroll
          for (uint32_t j = 0; j < UNIT_VALUES; ++j) {
            const uint32_t x = slice[UNIT_VALUES * u + j];
            if (is_selected(x, pivot, allowance)) {
              append_pair_at(out_address, topk_select_common::add_on_float_pipe(index_base, j), x);
            }
          }
          if (!in_first_part && (p & (SEG_SIZE - 1)) == SEG_SIZE - UNIT_VALUES) {
            Base::advance_perm_state(segment, m, n);
          }
        }
      }
    }
    __syncthreads();

    // ---- streamed rounds and merges ------------------------------------------------------------------------

    uint32_t selection = 0;
    uint32_t num_cand = 0;

    // Survivors of the current buffer, then the candidates (and an odd placeholder), into the other buffer.
    const auto merge_fp32_candidates = [&] {
      Base::clear_reconstruct_histograms(plan, tid);
      const uint32_t candidates_address = cute::cast_smem_ptr_to_uint(plan.candidate_area);
      if ((num_cand & 1u) != 0 && warp == 0 && lane == 0) {
        topk_select_common::st_shared_b64(candidates_address + ENTRY_BYTES * num_cand, Base::PLACEHOLDER_ENTRY);
      }
      __syncthreads();

      const uint32_t even_count = (num_cand + 1) & ~1u;
      const uint32_t pairs = (num_cand + MAX_TOPK + 1) >> 1;
      const uint32_t pairs_per_thread = tesselon::ceil_div(pairs, uint32_t{NUM_THREADS}) | 1u;
      const uint32_t first_pair = pairs_per_thread * tid;
      const uint32_t own_pairs = pairs > first_pair ? min_of(pairs_per_thread, pairs - first_pair) : 0u;
      const uint32_t* const survivors = reinterpret_cast<const uint32_t*>(plan.survivors[selection]);
      const uint32_t* const candidate_words = reinterpret_cast<const uint32_t*>(plan.candidate_area);
      // Pair p: survivor slots 2p and 2p + 1, or two candidates, as {index, value, index, value}.
      const auto load_pair = [&](uint32_t j, uint32_t(&pair)[4]) {
        const uint32_t p = first_pair + j;
        topk_select_common::ld_shared<4>(pair, p < MAX_TOPK / 2 ? survivors + 4 * p
                                                                 : candidate_words + 4 * (p - MAX_TOPK / 2));
      };
      const auto visit_pairs = [&](auto&& fn) {
#pragma unroll
        for (uint32_t j = 0; j < MERGE_PAIRS; ++j) {
          if (j < own_pairs) {
            uint32_t pair[4];
            load_pair(j, pair);
            fn(pair[1]);
            fn(pair[3]);
          }
        }
      };
      visit_pairs(count_top_byte);
      __syncthreads();

      const uint32_t lo = 2 * first_pair;
      const uint32_t hi = lo + 2 * own_pairs;
      const uint32_t own_fill = Base::count_overlap_range(lo, hi, topk, MAX_TOPK) +
                                Base::count_overlap_range(lo, hi, MAX_TOPK + num_cand, MAX_TOPK + even_count);
      const PivotAndQuota choice = select_four_levels(/*num_fill=*/MAX_TOPK - topk + (even_count - num_cand),
                                                      /*visit=*/visit_pairs, own_fill);
      pivot = choice.pivot;
      selection = 1 - selection;
      num_cand = 0;

      uint32_t out_address =
          cute::cast_smem_ptr_to_uint(plan.survivors[selection]) + ENTRY_BYTES * choice.out_slot;
      uint32_t allowance = choice.tie_allowance;
#pragma unroll
      for (uint32_t j = 0; j < MERGE_PAIRS; ++j) {
        if (j < own_pairs) {
          uint32_t pair[4];
          load_pair(j, pair);
          if (is_selected(pair[1], pivot, allowance)) append_pair_at(out_address, pair[0], pair[1]);
          if (is_selected(pair[3], pivot, allowance)) append_pair_at(out_address, pair[2], pair[3]);
        }
      }
    };

    if (streamed_rounds > 0) {
      const uint32_t stream_step = ((SLOTS_PER_ROUND % n) * m) % n;
      uint32_t stream_segment = Base::get_permuted_seg_idx(SAMPLE_ORDINALS + warp, m, n);
      const uint32_t warp_counters_address = cute::cast_smem_ptr_to_uint(plan.control.warp_counters);
      typename Base::RingState ring;
      for (uint32_t i = 0; i < streamed_rounds; ++i) {
        // The refilled stage was last read in round i - 1, which the barrier ending that round released.
        if (elected && i + Config::NUM_TMA_STAGES - 1 < streamed_rounds) {
          issue_fp32_round(/*resident=*/std::false_type{}, /*first=*/std::false_type{},
                           /*round=*/i + Config::NUM_TMA_STAGES - 1);
        }
        const bool active = SAMPLE_ORDINALS + i * SLOTS_PER_ROUND + warp < num_body_segs;
        const uint32_t slot_address = cute::cast_smem_ptr_to_uint(plan.tma_ring[ring.stage]) + warp * Base::SEG_BYTES;
        uint32_t kept = 0;
        if (active) {
          Base::wait_ring_stage(plan, ring);
          float values[LANE_VALUES];
          Base::template load_swizzled_slice<4>(values, reinterpret_cast<const float*>(plan.tma_ring[ring.stage]),
                                                warp, lane);
          const float pivot_value = __uint_as_float(pivot);
#pragma unroll
          for (uint32_t j = 0; j < LANE_VALUES; ++j) {
            // Greater or unordered: a NaN is kept, a value equal to the pivot is not.
            kept |= (values[j] <= pivot_value ? 0u : 1u) << j;
          }
        }
        const uint32_t kept_count = __popc(kept);
        const uint32_t warp_total = __reduce_add_sync(FULL_WARP_MASK, kept_count);
        if (lane == 0) topk_select_common::st_shared_b32(warp_counters_address + 4 * warp, warp_total);
        __syncthreads();
        const uint32_t warp_count = lane < NUM_WARPS ? ld_shared_b32(warp_counters_address + 4 * lane) : 0u;
        const uint32_t round_total = __reduce_add_sync(FULL_WARP_MASK, warp_count);
        const uint32_t earlier_warps = __reduce_add_sync(FULL_WARP_MASK, lane < warp ? warp_count : 0u);
        uint32_t position = num_cand + earlier_warps + warp_level_exclusive_prefix_sum(kept_count);
        const uint32_t first_index = stream_segment * SEG_SIZE + LANE_VALUES * lane;
        const uint32_t candidates_address = cute::cast_smem_ptr_to_uint(plan.candidate_area);
        for (uint32_t rest = kept; rest != 0; rest &= rest - 1) {
          const uint32_t j = __ffs(static_cast<int>(rest)) - 1;
          const uint32_t x = ld_shared_b32(slot_address + sizeof(float) * Base::sw_elem(LANE_VALUES * lane + j));
          topk_select_common::st_shared_b64(candidates_address + ENTRY_BYTES * position,
                                            uint64_t{first_index + j} | (uint64_t{x} << 32));
          ++position;
        }
        Base::advance_perm_state(stream_segment, stream_step, n);
        num_cand += round_total;
        __syncthreads();
        ++ring;
        if (num_cand >= MERGE_TRIGGER) merge_fp32_candidates();
      }
      if (num_cand != 0) merge_fp32_candidates();
    }

    if (__syncthreads_or(has_nan)) {
      Base::take_action_when_have_nan(args, row);
      return;
    }
    Base::template stage_output_and_epilogue<Config::sorted_index>(plan, sort_storage, args, row, len, num_segs,
                                                                  selection, tid);
  }
};

template <typename Kernel>
__global__ void __launch_bounds__(Kernel::NUM_THREADS, Kernel::TARGET_OCCUPANCY, Kernel::CLUSTER_SIZE)
    topk_kernel(const __grid_constant__ TopkSelectArgs args,
                const __grid_constant__ typename Kernel::TmaParams tma_params) {
  Kernel::topk_select_kernel_devfunc(args, tma_params);
}

template <typename Config>
void run_topk_select_kernel(const TopkSelectArgs& args) {
  using Kernel = TopkSelectKernelFP32<Config>;
  TS_REGISTER_KERNEL(topk_kernel<Kernel>, Kernel::NUM_THREADS, Kernel::TARGET_OCCUPANCY, Kernel::CLUSTER_SIZE);
  constexpr uint64_t smem_size = Kernel::smem_size;

  TS_ASSERT(args.sorted_value == Config::sorted_value, ": Dispatch failure");
  TS_ASSERT(args.sorted_index == Config::sorted_index, ": Dispatch failure");
  TS_ASSERT(args.return_value == Config::return_value, ": Dispatch failure");
  TS_ASSERT(args.vocab_size < MAX_VOCAB_SIZE, ": `vocab_size` is too big");
  TS_ASSERT(args.topk <= Kernel::MAX_TOPK, ": topk is too large. Maximum allowed: %d\n",
            static_cast<int>(Kernel::MAX_TOPK));
  TS_ASSERT(smem_size * Kernel::TARGET_OCCUPANCY <= args.shared_memory_size_per_sm);
  TS_CUDA_CHECK(cudaFuncSetAttribute(reinterpret_cast<const void*>(topk_kernel<Kernel>),
                                     cudaFuncAttributeMaxDynamicSharedMemorySize, static_cast<int>(smem_size)));
  TS_ASSERT(args.stride_input_batch % 4 == 0, ": stride_input_batch must be 16B-aligned");

  const typename Kernel::TmaParams tma_params = Kernel::Base::make_topk_tensor_map(args);

  tesselon::KernelLaunchConfig launch_config;
  launch_config.grid = dim3(args.batch_size, 1, 1);
  launch_config.block = dim3(Kernel::NUM_THREADS, 1, 1);
  launch_config.smem_size = smem_size;
  launch_config.stream = args.stream;
  launch_config.cluster = dim3(1, 1, 1);
  launch_config.enable_pdl = false;
  launch_config.cooperative = false;
  tesselon::launch_kernel(launch_config, topk_kernel<Kernel>, args, tma_params);
}

}  // namespace topk_select_fp32
