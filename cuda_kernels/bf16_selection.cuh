// The bfloat16 selection of both bfloat16 families: the two-level radix census, emission, the resident window,
// the streaming filter and the merges, driven by `scan_segs`.
#pragma once

#include <cuda_bf16.h>
#include <cuda_runtime.h>

#include <cute/arch/util.hpp>

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "cuda_kernels/common_parts.cuh"
#include "cuda_kernels/kernel_base.cuh"
#include "tesselon/common/platform.cuh"

namespace topk_select_common {

template <typename Config>
struct TopkSelectKernelBF16Base : TopkSelectKernelBase<Config> {
  using Base = TopkSelectKernelBase<Config>;
  using T = typename Base::T;
  using SharedMemoryPlanBase = typename Base::SharedMemoryPlanBase;
  using TmaParams = typename Base::TmaParams;
  static_assert(std::is_same_v<T, __nv_bfloat16>, "bfloat16 rows");

  static constexpr uint32_t MAX_TOPK = Base::MAX_TOPK;
  static constexpr uint32_t NUM_THREADS = Base::NUM_THREADS;
  static constexpr uint32_t NUM_WARPS = Base::NUM_WARPS;
  static constexpr uint32_t B = Base::B;
  static constexpr uint32_t SEG_SIZE = Base::SEG_SIZE;
  static constexpr uint32_t SLOTS_PER_ROUND = Base::SLOTS_PER_ROUND;
  static constexpr uint32_t ENTRY_BYTES = Base::ENTRY_BYTES;
  static constexpr uint32_t NUM_RESIDENT_ROUNDS = Base::NUM_RESIDENT_ROUNDS;
  static constexpr uint32_t WINDOW_SLOTS = Base::RESIDENT_WINDOW_ELEMENTS / SEG_SIZE;
  static constexpr uint32_t UNIT_VALUES = 8;  // one 16-byte unit
  static constexpr uint32_t UNIT_WORDS = UNIT_VALUES / 2;
  static constexpr uint32_t WINDOW_REGS = Base::RESIDENT_WINDOW_ELEMENTS / (2 * NUM_THREADS);
  static constexpr uint32_t ROUND_HISTOGRAM_REGS = 2 * UNIT_WORDS;
  static constexpr uint32_t MERGE_REGS = tesselon::ceil_div(MAX_TOPK + B + Base::B2, 2 * NUM_THREADS) | 1u;
  static constexpr uint32_t SHORT_MERGE_TRIGGER = 4096;
  static constexpr uint32_t LONG_MERGE_TRIGGER = 1024;
  static constexpr uint32_t SHORT_STREAM_ROUNDS = 16;  // more streamed rounds than this merge more often
  static constexpr uint16_t PADDING_VALUE = Base::PADDING_BITS;
  static_assert(B / UNIT_VALUES == 2 * NUM_THREADS, "a round is two 16-byte units per thread");
  static_assert(SHORT_MERGE_TRIGGER <= Base::B2 + 1, "the candidate list must not overflow");

  struct CensusCounts {
    uint32_t num_gt;
    uint32_t num_eq;
    uint32_t num_nan;
  };

  struct PivotAndQuota {
    __nv_bfloat162 pivot;
    uint32_t out_slot;
    uint32_t tie_allowance;
    uint32_t num_nan;
  };

  static __device__ __forceinline__ uint32_t word_bits(const __nv_bfloat162& word) {
    uint32_t bits;
    memcpy(&bits, &word, sizeof(bits));
    return bits;
  }

  static __device__ __forceinline__ __nv_bfloat162 as_word(uint32_t bits) {
    __nv_bfloat162 word;
    memcpy(static_cast<void*>(&word), &bits, sizeof(word));
    return word;
  }

  static __device__ __forceinline__ uint32_t key_pair_of(uint32_t word) {
    uint32_t key_pair;
    distort_x2(reinterpret_cast<unsigned short*>(&key_pair), reinterpret_cast<const unsigned short*>(&word));
    return key_pair;
  }

  // ---- radix pivot search -----------------------------------------------------------------------------------

  template <uint32_t REGS, uint32_t WIDTH>
  static __device__ __forceinline__ void histogram_radix_msb(uint32_t* hist, __nv_bfloat162 (&regs)[REGS],
                                                             uint32_t count) {
    const uint32_t hist_address = cute::cast_smem_ptr_to_uint(hist);
#pragma unroll
    for (uint32_t group = 0; group < REGS; group += WIDTH) {
      if (group < count) {
#pragma unroll
        for (uint32_t j = 0; j < WIDTH; ++j) {
          const uint32_t key_pair = key_pair_of(word_bits(regs[group + j]));
          red_shared_add_u32(hist_address + 4 * ((key_pair >> 8) & 0xFFu), 1);
          red_shared_add_u32(hist_address + 4 * (key_pair >> 24), 1);
        }
      }
    }
  }

  // Low key bytes of the values whose high key byte is `msb_bin`; every other value lands in bin 256.
  template <bool IS_CLUSTER, uint32_t REGS, uint32_t WIDTH>
  static __device__ __forceinline__ void histogram_radix_lsb_for_pivot_msb(uint32_t* hist, uint32_t msb_bin,
                                                                           __nv_bfloat162 (&regs)[REGS],
                                                                           uint32_t count) {
    constexpr uint32_t OUTSIDE_BIN = 256;
    constexpr uint32_t LOW_BYTES = 0x00FF00FFu;
    const bool negative = msb_bin < 128;
    const uint32_t raw_high_byte = negative ? 255 - msb_bin : msb_bin - 128;
    // Patterns 0x0000-0x00FF are +0 and positive subnormals: a bfloat16 equality is byte equality here.
    const __nv_bfloat162 wanted_high_bytes = as_word(raw_high_byte | (raw_high_byte << 16));
    const uint32_t key_low_mask = negative ? LOW_BYTES : 0u;
    const uint32_t hist_address = cute::cast_smem_ptr_to_uint(hist);
#pragma unroll
    for (uint32_t group = 0; group < REGS; group += WIDTH) {
      if (group < count) {
#pragma unroll
        for (uint32_t j = 0; j < WIDTH; ++j) {
          const uint32_t word = word_bits(regs[group + j]);
          const uint32_t in_bin = __heq2_mask(as_word((word >> 8) & LOW_BYTES), wanted_high_bytes);
          const uint32_t key_low = (word ^ key_low_mask) & LOW_BYTES;
          red_shared_add_u32(hist_address + 4 * ((in_bin & 0xFFFFu) ? (key_low & 0xFFu) : OUTSIDE_BIN), 1);
          red_shared_add_u32(hist_address + 4 * ((in_bin >> 16) ? (key_low >> 16) : OUTSIDE_BIN), 1);
        }
      }
    }
  }

  // Values above, equal to (+0 equals -0) and NaN, counted in packed bfloat16 accumulators.
  template <uint32_t REGS, uint32_t WIDTH>
  static __device__ __forceinline__ CensusCounts get_census_counts(__nv_bfloat162 (&regs)[REGS], uint32_t count,
                                                                   uint32_t pivot) {
    const __nv_bfloat162 pivot_word = as_word(pivot);
    const __nv_bfloat162 zero = __float2bfloat162_rn(0.0f);
    __nv_bfloat162 greater = zero, equal = zero, nan = zero;
#pragma unroll
    for (uint32_t group = 0; group < REGS; group += WIDTH) {
      if (group < count) {
#pragma unroll
        for (uint32_t j = 0; j < WIDTH; ++j) {
          const __nv_bfloat162 word = regs[group + j];
          greater = __hadd2(greater, __hgt2(word, pivot_word));
          equal = __hadd2(equal, __heq2(word, pivot_word));
          nan = __hadd2(nan, __hneu2(word, word));
        }
      }
    }
    const auto total = [](const __nv_bfloat162& halves) {
      return __float2uint_rz(__bfloat162float(__hadd(__low2bfloat16(halves), __high2bfloat16(halves))));
    };
    return {total(greater), total(equal), total(nan)};
  }

  // Exact two-level selection of the `topk`-th largest real value; `num_fill` fill values sit above every real one.
  template <bool IS_CLUSTER, uint32_t REGS, uint32_t WIDTH>
  static __device__ __forceinline__ PivotAndQuota compute_pivot_and_quota(uint32_t topk, uint32_t num_fill,
                                                                          __nv_bfloat162 (&regs)[REGS],
                                                                          uint32_t count, uint32_t warp,
                                                                          uint32_t lane, SharedMemoryPlanBase& plan) {
    uint32_t* const hist_msb = plan.control.reconstruct_histograms[0];
    uint32_t* const hist_lsb = plan.control.reconstruct_histograms[1];
    const uint32_t pivot_pair_address = cute::cast_smem_ptr_to_uint(plan.control.pivot_pair);
    if (warp == 0) {
      Base::template find_pivot_in_histogram</*CHECK_WHOLE_BUCKET=*/false>(plan, hist_msb, /*target=*/topk + num_fill,
                                                                           lane);
    }
    __syncthreads();
    const uint64_t msb_choice = ld_shared_b64(pivot_pair_address);
    const uint32_t msb_bin = static_cast<uint32_t>(msb_choice);
    const uint32_t remaining = static_cast<uint32_t>(msb_choice >> 32);
    histogram_radix_lsb_for_pivot_msb<IS_CLUSTER, REGS, WIDTH>(hist_lsb, msb_bin, regs, count);
    __syncthreads();
    if (warp == 0) {
      Base::template find_pivot_in_histogram</*CHECK_WHOLE_BUCKET=*/false>(plan, hist_lsb, /*target=*/remaining, lane);
    }
    __syncthreads();
    const uint32_t lsb_bin = ld_shared_b32(pivot_pair_address);
    const uint32_t pivot_bits = un_distort(static_cast<unsigned short>((msb_bin << 8) | lsb_bin));
    const uint32_t pivot = pivot_bits | (pivot_bits << 16);
    const CensusCounts census = get_census_counts<REGS, WIDTH>(regs, count, pivot);
    const typename Base::SlotAndAllowance slot =
        Base::compute_equal_quota_and_prefix(census.num_gt, census.num_eq, topk, warp, lane,
                                             /*scratch=*/hist_msb);
    return {as_word(pivot), slot.out_slot, slot.tie_allowance, census.num_nan};
  }

  // ---- emission -----------------------------------------------------------------------------------------------

  template <bool IS_CLUSTER>
  static __device__ __forceinline__ uint32_t advance_write_pointer(uint32_t out_address) {
    if constexpr (IS_CLUSTER) {
      return out_address + ENTRY_BYTES;
    } else {
      return add_on_float_pipe(out_address, ENTRY_BYTES);
    }
  }

  // Per half: greater always, equal while the allowance lasts, NaN never.
  static __device__ __forceinline__ void select_halves(uint32_t word, const __nv_bfloat162& pivot,
                                                       uint32_t& allowance, bool& take_low, bool& take_high) {
    const uint32_t greater = __hgt2_mask(as_word(word), pivot);
    const uint32_t equal = __heq2_mask(as_word(word), pivot);
    const bool tie_low = (equal & 0xFFFFu) != 0 && allowance != 0;
    allowance -= tie_low ? 1 : 0;
    const bool tie_high = (equal >> 16) != 0 && allowance != 0;
    allowance -= tie_high ? 1 : 0;
    take_low = (greater & 0xFFFFu) != 0 || tie_low;
    take_high = (greater >> 16) != 0 || tie_high;
  }

  template <bool IS_CLUSTER>
  static __device__ __forceinline__ void append_selected_pairs_from_registers(uint32_t& out_address,
                                                                              uint32_t& allowance,
                                                                              const __nv_bfloat162& pivot,
                                                                              uint32_t index_lo, uint32_t index_hi,
                                                                              uint32_t word) {
    bool take_low, take_high;
    select_halves(word, pivot, allowance, take_low, take_high);
    if (take_low) {
      st_shared_b64(out_address, uint64_t{index_lo} | (uint64_t{word} << 32));
      out_address = advance_write_pointer<IS_CLUSTER>(out_address);
    }
    if (take_high) {
      st_shared_b64(out_address, uint64_t{index_hi} | (uint64_t{word >> 16} << 32));
      out_address = advance_write_pointer<IS_CLUSTER>(out_address);
    }
  }

  template <bool IS_CLUSTER>
  static __device__ __forceinline__ void copy_selected_pairs_to_survivor(uint32_t& out_address, uint32_t& allowance,
                                                                         const __nv_bfloat162& pivot, uint32_t word,
                                                                         const uint32_t* src) {
    uint32_t pair[4];
    ld_shared<4>(pair, src);
    bool take_first, take_second;
    select_halves(word, pivot, allowance, take_first, take_second);
    if (take_first) {
      st_shared_b64(out_address, uint64_t{pair[0]} | (uint64_t{pair[1]} << 32));
      out_address = advance_write_pointer<IS_CLUSTER>(out_address);
    }
    if (take_second) {
      st_shared_b64(out_address, uint64_t{pair[2]} | (uint64_t{pair[3]} << 32));
      out_address = advance_write_pointer<IS_CLUSTER>(out_address);
    }
  }

  // ---- segment scan -------------------------------------------------------------------------------------------

  // State a row's selection carries from the resident window through every merge.
  struct ScanState {
    uint32_t selection;
    uint32_t num_cand;
    __nv_bfloat162 pivot;
    bool has_nan;
  };

  // Survivors [current buffer ; candidate list ; odd placeholder] -> the `topk` largest, into the other buffer.
  template <bool IS_CLUSTER>
  static __device__ __forceinline__ void merge_candidates(SharedMemoryPlanBase& plan, ScanState& state,
                                                          uint32_t topk, uint32_t tid, uint32_t warp,
                                                          uint32_t lane) {
    Base::clear_reconstruct_histograms(plan, tid);
    const uint32_t num_cand = state.num_cand;
    const uint32_t candidates_address = cute::cast_smem_ptr_to_uint(plan.candidate_area);
    const uint32_t even_count = tesselon::ceil(num_cand, 2u);
    if ((num_cand & 1u) != 0 && warp == 0 && lane == 0) {
      st_shared_b64(candidates_address + ENTRY_BYTES * num_cand, Base::PLACEHOLDER_ENTRY);
    }
    __syncthreads();

    const uint32_t source_buf = state.selection;
    const auto pair_address = [&](uint32_t pair) -> const uint32_t* {
      return pair < MAX_TOPK / 2
                 ? reinterpret_cast<const uint32_t*>(plan.survivors[source_buf]) + 4 * pair
                 : reinterpret_cast<const uint32_t*>(plan.candidate_area) + 4 * (pair - MAX_TOPK / 2);
    };
    const uint32_t pairs = (num_cand + MAX_TOPK + 1) / 2;
    const uint32_t pairs_per_thread = tesselon::ceil_div(pairs, uint32_t{NUM_THREADS}) | 1u;
    const uint32_t first_pair = pairs_per_thread * tid;
    const uint32_t own_pairs = pairs > first_pair ? min_of(pairs_per_thread, pairs - first_pair) : 0u;
    __nv_bfloat162 regs[MERGE_REGS];
#pragma unroll
    for (uint32_t j = 0; j < MERGE_REGS; ++j) {
      if (j < own_pairs) {
        uint32_t pair[4];
        ld_shared<4>(pair, pair_address(first_pair + j));
        regs[j] = as_word(__byte_perm(pair[1], pair[3], 0x5410));
      }
    }
    histogram_radix_msb<MERGE_REGS, /*WIDTH=*/1>(plan.control.reconstruct_histograms[0], regs, /*count=*/own_pairs);
    __syncthreads();

    const uint32_t input_len = MAX_TOPK + even_count;
    const uint32_t num_fill = (MAX_TOPK - topk) + (even_count - num_cand);
    const PivotAndQuota choice = compute_pivot_and_quota<IS_CLUSTER, MERGE_REGS, /*WIDTH=*/1>(
        topk, num_fill, regs, /*count=*/own_pairs, warp, lane, plan);
    const uint32_t lo = 2 * first_pair;
    const uint32_t hi = lo + 2 * own_pairs;
    const uint32_t own_fill = Base::count_overlap_range(lo, hi, MAX_TOPK + num_cand, input_len) +
                              Base::count_overlap_range(lo, hi, topk, MAX_TOPK);
    state.has_nan = state.has_nan || choice.num_nan != own_fill;
    state.selection = 1 - source_buf;
    state.num_cand = 0;
    state.pivot = choice.pivot;

    uint32_t out_address = cute::cast_smem_ptr_to_uint(plan.survivors[state.selection]) + ENTRY_BYTES * choice.out_slot;
    uint32_t allowance = choice.tie_allowance;
#pragma unroll
    for (uint32_t j = 0; j < MERGE_REGS; ++j) {
      if (j < own_pairs) {
        copy_selected_pairs_to_survivor<IS_CLUSTER>(out_address, allowance, choice.pivot, word_bits(regs[j]),
                                                    pair_address(first_pair + j));
      }
    }
  }

  // Selects the `topk` largest values of one share of a row into a survivor buffer; returns that buffer.
  template <bool IS_CLUSTER, typename RoundPredicate>
  static __device__ __forceinline__ uint32_t scan_segs(const TmaParams& tma_params, SharedMemoryPlanBase& plan,
                                                       uint32_t row, uint32_t topk, uint32_t num_body_segs,
                                                       uint32_t first_part_len, uint32_t tail_len,
                                                       uint32_t tail_start, uint32_t body_start,
                                                       uint32_t share_body_segs, uint32_t tid, uint32_t warp,
                                                       uint32_t lane, uint32_t& num_valid, bool& has_nan,
                                                       RoundPredicate&& pred) {
    // Round schedule.
    const uint32_t share_len = first_part_len + SEG_SIZE * share_body_segs;
    const uint32_t rounds = tesselon::ceil_div(share_len, uint32_t{B});
    const uint32_t resident_rounds = min_of(rounds, NUM_RESIDENT_ROUNDS);
    const uint32_t streamed_rounds = rounds - resident_rounds;
    const uint32_t n = max_of(num_body_segs, 1u);
    const uint32_t m = Base::SEG_PERM_MULTIPLIER % n;
    const uint32_t window_len =
        first_part_len + SEG_SIZE * min_of(share_body_segs, WINDOW_SLOTS - first_part_len / SEG_SIZE);
    const uint32_t window_padding = first_part_len - tail_len;
    const uint32_t trigger = streamed_rounds > SHORT_STREAM_ROUNDS ? LONG_MERGE_TRIGGER : SHORT_MERGE_TRIGGER;
    num_valid = min_of(topk, window_len - window_padding);

    ScanState state{0, 0, __float2bfloat162_rn(0.0f), false};
    const bool elected = cute::elect_one_sync();
    uint32_t producer_state = Base::get_permuted_seg_idx(body_start + warp, m, n);
    const uint32_t producer_step = (Base::NUM_PRODUCER_WARPS * m) % n;
    const auto issue_round = [&](auto is_resident, auto is_first, uint32_t round) {
      Base::template issue_tma_loads_for_round<decltype(is_resident)::value, decltype(is_first)::value>(
          plan, tma_params.input_tensor_map, round, row, num_body_segs, tail_len, warp,
          /*perm_state=*/producer_state, /*step=*/producer_step, n);
    };
    using Resident = std::true_type;
    using Streamed = std::false_type;
    using First = std::true_type;
    using NotFirst = std::false_type;

    if (share_len != 0) {
      // Prologue: every resident round and the first ring rounds, before anyone waits.
      if (elected) {
        if (first_part_len != 0) {
          issue_round(Resident{}, First{}, 0);
        } else {
          issue_round(Resident{}, NotFirst{}, 0);
        }
        for (uint32_t round = 1; round < resident_rounds; ++round) issue_round(Resident{}, NotFirst{}, round);
        const uint32_t prologue_ring_rounds = min_of(streamed_rounds, Base::NUM_TMA_STAGES - 1);
        for (uint32_t round = 0; round < prologue_ring_rounds; ++round) issue_round(Streamed{}, NotFirst{}, round);
      }
      T* const window = reinterpret_cast<T*>(plan.candidate_area);
      if (num_body_segs != 0 && first_part_len != 0) {
        Base::fill_padded_tail_segments(window, tail_len);
        __syncthreads();
      }
      scan_resident_rounds(plan, resident_rounds, window_len, tail_len, tid);
      select_resident_window<IS_CLUSTER>(plan, state, num_valid, window_len, first_part_len, tail_len, tail_start,
                                         body_start, m, n, tid, warp, lane);
    } else {
      __syncthreads();  // an empty share still meets the barrier that ends the resident selection
    }

    if (streamed_rounds != 0) {
      const uint32_t stream_step = ((SLOTS_PER_ROUND % n) * m) % n;
      uint32_t stream_segment = Base::get_permuted_seg_idx(
          body_start + resident_rounds * SLOTS_PER_ROUND - first_part_len / SEG_SIZE + warp, m, n);
      typename Base::RingState ring;
      for (uint32_t i = 0; i < streamed_rounds; ++i) {
        // The refilled stage was last read in round i - 1, which the barrier ending that round released.
        if (elected && i + Base::NUM_TMA_STAGES - 1 < streamed_rounds) {
          issue_round(Streamed{}, NotFirst{}, i + Base::NUM_TMA_STAGES - 1);
        }
        filter_streamed_round(plan, state, ring, /*slot_in_share=*/pred(i), /*segment=*/stream_segment, warp, lane);
        Base::advance_perm_state(stream_segment, stream_step, n);
        ++ring;
        if (state.num_cand >= trigger && i + 1 < streamed_rounds) {
          merge_candidates<IS_CLUSTER>(plan, state, topk, tid, warp, lane);
        }
      }
      if (state.num_cand != 0) merge_candidates<IS_CLUSTER>(plan, state, topk, tid, warp, lane);
    }
    has_nan = state.has_nan;
    return state.selection;
  }

 private:
  static __device__ __forceinline__ const T* unit_in_window(const SharedMemoryPlanBase& plan, uint32_t unit) {
    return reinterpret_cast<const T*>(plan.candidate_area) + UNIT_VALUES * Base::sw_b128(unit);
  }

  // Waits for each resident round, pads its partial tail segment, then adds its keys to the high-byte
  // histogram while the later rounds are still in transfer.
  static __device__ __forceinline__ void scan_resident_rounds(SharedMemoryPlanBase& plan, uint32_t resident_rounds,
                                                              uint32_t window_len, uint32_t tail_len,
                                                              uint32_t tid) {
    const uint32_t window_address = cute::cast_smem_ptr_to_uint(plan.candidate_area);
    const uint32_t window_units = window_len / UNIT_VALUES;
    const bool has_partial_segment = tail_len % SEG_SIZE != 0;
    for (uint32_t round = 0; round < resident_rounds; ++round) {
      Base::wait_resident_round(plan, round);
      if (has_partial_segment && round == tail_len / B) {
        const uint32_t padding_end = tesselon::ceil(tail_len, uint32_t{SEG_SIZE});
        for (uint32_t p = tail_len + tid; p < padding_end; p += NUM_THREADS) {
          st_shared_b16(window_address + sizeof(T) * Base::sw_elem(p), PADDING_VALUE);
        }
        __syncthreads();
      }
      __nv_bfloat162 words[ROUND_HISTOGRAM_REGS];
      const uint32_t unit = round * (B / UNIT_VALUES) + tid;
      uint32_t count = 0;
      if (unit < window_units) {
        ld_shared<UNIT_VALUES>(reinterpret_cast<T*>(words), unit_in_window(plan, unit));
        count = UNIT_WORDS;
      }
      if (unit + NUM_THREADS < window_units) {
        ld_shared<UNIT_VALUES>(reinterpret_cast<T*>(words + UNIT_WORDS), unit_in_window(plan, unit + NUM_THREADS));
        count = 2 * UNIT_WORDS;
      }
      histogram_radix_msb<ROUND_HISTOGRAM_REGS, UNIT_WORDS>(plan.control.reconstruct_histograms[0], words, count);
    }
  }

  // Exact selection over the window held in registers, emitted into survivor buffer 0 in window order.
  template <bool IS_CLUSTER>
  static __device__ __forceinline__ void select_resident_window(SharedMemoryPlanBase& plan, ScanState& state,
                                                                uint32_t num_valid, uint32_t window_len,
                                                                uint32_t first_part_len, uint32_t tail_len,
                                                                uint32_t tail_start,
                                                                uint32_t body_start, uint32_t m, uint32_t n,
                                                                uint32_t tid, uint32_t warp, uint32_t lane) {
    const uint32_t window_units = window_len / UNIT_VALUES;
    const uint32_t units_per_thread = window_units / NUM_THREADS;
    const uint32_t extra_units = window_units % NUM_THREADS;
    const uint32_t first_unit = units_per_thread * tid + min_of(tid, extra_units);
    const uint32_t own_units = units_per_thread + (tid < extra_units ? 1 : 0);
    const uint32_t start = UNIT_VALUES * first_unit;
    const uint32_t end = start + UNIT_VALUES * own_units;
    constexpr uint32_t MAX_OWN_UNITS = WINDOW_REGS / UNIT_WORDS;
    __nv_bfloat162 regs[WINDOW_REGS];
#pragma unroll
    for (uint32_t u = 0; u < MAX_OWN_UNITS; ++u) {
      if (u < own_units) {
        ld_shared<UNIT_VALUES>(reinterpret_cast<T*>(regs + UNIT_WORDS * u), unit_in_window(plan, first_unit + u));
      }
    }
    __syncthreads();
    const PivotAndQuota choice = compute_pivot_and_quota<IS_CLUSTER, WINDOW_REGS, /*WIDTH=*/UNIT_WORDS>(
        /*topk=*/num_valid, /*num_fill=*/first_part_len - tail_len, regs, /*count=*/UNIT_WORDS * own_units, warp, lane,
        plan);
    const uint32_t padding_from = max_of(start, tail_len);
    const uint32_t own_padding = max_of(min_of(end, first_part_len), padding_from) - padding_from;
    state.has_nan = choice.num_nan != own_padding;
    state.pivot = choice.pivot;

    if (own_units != 0) {
      uint32_t out_address = cute::cast_smem_ptr_to_uint(plan.survivors[0]) + ENTRY_BYTES * choice.out_slot;
      uint32_t allowance = choice.tie_allowance;
      uint32_t segment =
          Base::get_permuted_seg_idx(body_start + (max_of(start, first_part_len) - first_part_len) / SEG_SIZE, m, n);
#pragma unroll
      for (uint32_t u = 0; u < MAX_OWN_UNITS; ++u) {
        if (u < own_units) {
          const uint32_t p = start + UNIT_VALUES * u;
          const bool in_first_part = p < first_part_len;
          const uint32_t first_index = in_first_part ? tail_start + p : segment * SEG_SIZE + p % SEG_SIZE;
#pragma unroll
          for (uint32_t j = 0; j < UNIT_WORDS; ++j) {
            append_selected_pairs_from_registers<IS_CLUSTER>(out_address, allowance, choice.pivot,
                                                             add_on_float_pipe(first_index, 2 * j),
                                                             add_on_float_pipe(first_index, 2 * j + 1),
                                                             word_bits(regs[UNIT_WORDS * u + j]));
          }
          if (!in_first_part && p % SEG_SIZE == SEG_SIZE - UNIT_VALUES) Base::advance_perm_state(segment, m, n);
        }
      }
    }
    __syncthreads();
  }

  // One streamed round: warp w filters slot w (when the predicate holds) and the kept elements are appended to
  // the candidate list in warp, lane and element order.
  static __device__ __forceinline__ void filter_streamed_round(SharedMemoryPlanBase& plan, ScanState& state,
                                                               const typename Base::RingState& ring,
                                                               bool slot_in_share,
                                                               uint32_t segment, uint32_t warp, uint32_t lane) {
    constexpr uint32_t LANE_VALUES = 16;
    const uint32_t slot_address = cute::cast_smem_ptr_to_uint(plan.tma_ring[ring.stage]) + warp * Base::SEG_BYTES;
    const auto value_address = [&](uint32_t j) {
      return slot_address + sizeof(T) * Base::sw_elem(LANE_VALUES * lane + j);
    };
    uint32_t kept = 0;
    uint16_t next_value = 0;
    if (slot_in_share) {
      Base::wait_ring_stage(plan, ring);
      T slice[LANE_VALUES];
      Base::template load_swizzled_slice<2>(slice, reinterpret_cast<const T*>(plan.tma_ring[ring.stage]), warp, lane);
#pragma unroll
      for (uint32_t j = 0; j < LANE_VALUES; j += 2) {
        uint32_t word;
        memcpy(&word, slice + j, sizeof(word));
        // Greater or unordered: a NaN is kept, a value equal to the pivot is not.
        const uint32_t above = __hgtu2_mask(as_word(word), state.pivot);
        kept |= ((above & 1u) | ((above >> 15) & 2u)) << j;
      }
      if (kept != 0) next_value = ld_shared_b16(value_address(__ffs(static_cast<int>(kept)) - 1));
    }
    const uint32_t kept_count = __popc(kept);
    const uint32_t warp_total = __reduce_add_sync(FULL_WARP_MASK, kept_count);
    const uint32_t warp_counters_address = cute::cast_smem_ptr_to_uint(plan.control.warp_counters);
    if (lane == 0) st_shared_b32(warp_counters_address + 4 * warp, warp_total);
    __syncthreads();
    const uint32_t warp_count = lane < NUM_WARPS ? ld_shared_b32(warp_counters_address + 4 * lane) : 0u;
    const uint32_t round_total = __reduce_add_sync(FULL_WARP_MASK, warp_count);
    const uint32_t warp_prefix = __reduce_add_sync(FULL_WARP_MASK, lane < warp ? warp_count : 0u);
    if (warp_total != 0) {
      const uint32_t lanes_below = lanemask_lt();
      uint32_t lane_prefix = 0;
#pragma unroll
      for (uint32_t bit = 0; bit < 5; ++bit) {
        const uint32_t lanes_with_bit = __ballot_sync(FULL_WARP_MASK, (kept_count >> bit) & 1u);
        lane_prefix += static_cast<uint32_t>(__popc(lanes_with_bit & lanes_below)) << bit;
      }
      const uint32_t first_index = segment * SEG_SIZE + LANE_VALUES * lane;
      uint32_t entry_address = cute::cast_smem_ptr_to_uint(plan.candidate_area) +
                               ENTRY_BYTES * (state.num_cand + warp_prefix + lane_prefix);
      for (uint32_t rest = kept; rest != 0;) {
        const uint32_t j = __ffs(static_cast<int>(rest)) - 1;
        rest &= rest - 1;
        const uint16_t value = next_value;
        if (rest != 0) next_value = ld_shared_b16(value_address(__ffs(static_cast<int>(rest)) - 1));
        st_shared_b64(entry_address, uint64_t{first_index + j} | (uint64_t{value} << 32));
        entry_address += ENTRY_BYTES;
      }
    }
    state.num_cand += round_total;
    __syncthreads();
  }
};

}  // namespace topk_select_common
