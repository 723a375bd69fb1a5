// The core shared by all families: constants, the control block and the shared-memory plan, then the steps
// (input tensor map, workspace initialisation, segment permutation and swizzle, TMA rounds, histogram pivot
// search and block prefix, NaN action, output staging with the index sort).
#pragma once

#include <cuda.h>
#include <cuda_runtime.h>

#include <cute/arch/cluster_sm90.hpp>
#include <cute/arch/copy_sm90_tma.hpp>
#include <cute/arch/util.hpp>
#include <cutlass/arch/barrier.h>
#include <cutlass/cutlass.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "cuda_kernels/common_parts.cuh"
#include "cuda_kernels/epilogue.cuh"
#include "cuda_kernels/plan_offsets.cuh"
#include "structs/topk_select_args.h"
#include "tesselon/common/platform.cuh"
#include "tesselon/device/cuda/sm90/intrinsics.cuh"
#include "tesselon/host/host.cuh"

namespace topk_select_common {

// Its plan on one screen: constants, the control block, the shared-memory plan with what each region holds in
// which phase, the ring position; then the steps in the order a row meets them.
template <typename Config>
struct TopkSelectKernelBase {
  using T = typename Config::T;
  using IdxT = typename Config::IdxT;

  // ---- constants ------------------------------------------------------------------------------------------

  static constexpr uint32_t MAX_TOPK = Config::MAX_TOPK;
  static constexpr uint32_t NUM_THREADS = Config::NUM_THREADS;
  static constexpr uint32_t TARGET_OCCUPANCY = Config::TARGET_OCCUPANCY;
  static constexpr uint32_t B = Config::B;
  static constexpr uint32_t B2 = Config::B2;
  static constexpr uint32_t NUM_TMA_STAGES = Config::NUM_TMA_STAGES;
  static constexpr uint32_t SEG_SIZE = Config::SEG_SIZE;

  static constexpr uint32_t NUM_WARPS = NUM_THREADS / WARP_LANES;
  static constexpr uint32_t NUM_PRODUCER_WARPS = 4;  // warps 0-3 issue the copies; each barrier counts 4 arrivals
  static constexpr uint32_t ELEMENT_BYTES = sizeof(T);
  static constexpr uint32_t SEG_BYTES = SEG_SIZE * ELEMENT_BYTES;
  static constexpr uint32_t SEG_SHIFT = 9;
  static constexpr uint32_t ROUND_BYTES = B * ELEMENT_BYTES;
  static constexpr uint32_t SLOTS_PER_ROUND = B / SEG_SIZE;
  static constexpr uint32_t RESIDENT_WINDOW_BYTES = 32768;
  static constexpr uint32_t RESIDENT_WINDOW_ELEMENTS = RESIDENT_WINDOW_BYTES / ELEMENT_BYTES;
  static constexpr uint32_t NUM_RESIDENT_ROUNDS = RESIDENT_WINDOW_BYTES / ROUND_BYTES;
  static constexpr uint32_t TAIL_PART_LEN = 4096;
  static constexpr uint32_t TAIL_PART_SLOTS = TAIL_PART_LEN / SEG_SIZE;
  static constexpr uint32_t ENTRY_BYTES = 8;
  static constexpr uint32_t CANDIDATE_CAPACITY = B + B2;
  // 256 byte bins and the outside bin 256, rounded up to 1040 bytes: both histograms clear in whole 16-byte stores.
  static constexpr uint32_t HISTOGRAM_BINS = 260;
  static constexpr uint32_t HISTOGRAM_CLEAR_THREADS = 2 * HISTOGRAM_BINS * sizeof(uint32_t) / 16;
  // The largest use (the cluster family's exchange block ends 2368 bytes in), rounded up to whole KiB so that
  // `smem_size` is whole KiB too.
  static constexpr uint32_t CONTROL_BLOCK_BYTES = 3072;
  static constexpr uint32_t PADDING_BITS = ELEMENT_BYTES == 2 ? 0x7FFFu : 0x7FFFFFFFu;  // a NaN with the largest key
  static constexpr uint64_t PLACEHOLDER_ENTRY = uint64_t{PADDING_BITS} << 32;
  static constexpr uint32_t SEG_PERM_MULTIPLIER = 3042569077u;  // a prime above 2^31: coprime with every n
  // Shifts the whole visiting order; any offset keeps the permutation a bijection of [0, n).
  static constexpr uint32_t SEG_PERM_OFFSET = 572924454u;
  // The input is read once: its lines are the first the L2 gives up.
  static constexpr uint64_t TMA_CACHE_HINT_EVICT_FIRST = static_cast<uint64_t>(cute::TMA::CacheHintSm90::EVICT_FIRST);
  static constexpr uint32_t BARRIER_WAIT_PHASE_OF_RESIDENT_ROUND = 0;  // each resident round lands once per row

  static_assert(SEG_SIZE == 512 && (1u << SEG_SHIFT) == SEG_SIZE, "one segment is 512 elements");
  static_assert(NUM_WARPS == SLOTS_PER_ROUND, "one warp per segment slot of a round");
  static_assert(B2 == 4096, "the candidate list holds B + 4096 entries");
  static_assert(RESIDENT_WINDOW_BYTES % ROUND_BYTES == 0, "the resident window is whole rounds");
  static_assert(NUM_THREADS >= HISTOGRAM_CLEAR_THREADS, "one 16-byte histogram store per thread");

  struct alignas(128) TmaParams {
    CUtensorMap input_tensor_map;
  };

  // ---- control block ----------------------------------------------------------------------------------------

  struct ControlBlock {
    uint64_t ring_barriers[NUM_TMA_STAGES];
    uint64_t resident_barriers[NUM_RESIDENT_ROUNDS];
    uint32_t warp_counters[NUM_WARPS];
    alignas(8) uint32_t pivot_pair[2];  // chosen bin, remaining target
    alignas(16) uint32_t reconstruct_histograms[2][HISTOGRAM_BINS];
  };
  static_assert(sizeof(ControlBlock) <= CONTROL_BLOCK_BYTES, "the control block fits its 3072 bytes");

  // ---- shared-memory plan -----------------------------------------------------------------------------------
  //
  // What each region holds, phase by phase (a row no longer than `topk` only runs the epilogue):
  //
  //   region          resident window          streamed rounds, merges       output
  //   survivors[0]    placeholders, then the   the selection and the next    the selection, or the staged
  //   survivors[1]    window's selection in 0  merge's output, alternately   values and indices (the other)
  //   candidate_area  the resident rounds      the candidate list            index-sort counters, value-sort
  //                                                                          storage; cluster: gathered values
  //   tma_ring        the first ring rounds    one streamed round per stage  cluster: gathered entries
  //   control         barriers, warp counters, pivot pair, histograms; the cluster exchange block behind them
  //
  // Value-sorted trivial path: value words in survivors[0], slots in survivors[1], the sort's storage in the
  // candidate area.
  struct SharedMemoryPlanBase {
    uint64_t survivors[2][MAX_TOPK];
    // The resident window first, the candidate list once the window has been selected.
    uint8_t candidate_area[ENTRY_BYTES * CANDIDATE_CAPACITY];
    uint8_t tma_ring[NUM_TMA_STAGES][ROUND_BYTES];
    ControlBlock control;
    uint8_t control_block_rest[CONTROL_BLOCK_BYTES - sizeof(ControlBlock)];
  };

  static constexpr uint32_t smem_size = sizeof(SharedMemoryPlanBase);
  static_assert(smem_size == 16 * MAX_TOPK + 8 * (B + B2) + NUM_TMA_STAGES * B * ELEMENT_BYTES + 3072);
  // Every segment slot starts on a 1024-byte boundary: the 128-byte swizzle repeats every 1024 bytes.
  static_assert(offsetof(SharedMemoryPlanBase, candidate_area) % 1024 == 0 &&
                offsetof(SharedMemoryPlanBase, tma_ring) % 1024 == 0 && SEG_BYTES % 1024 == 0);
  static_assert(plan_matches_documented_offsets(PlanOffsets{
                    MAX_TOPK, NUM_THREADS, B, NUM_TMA_STAGES, ELEMENT_BYTES,
                    offsetof(SharedMemoryPlanBase, candidate_area), offsetof(SharedMemoryPlanBase, tma_ring),
                    offsetof(SharedMemoryPlanBase, control),
                    offsetof(SharedMemoryPlanBase, control) + offsetof(ControlBlock, warp_counters),
                    offsetof(SharedMemoryPlanBase, control) + offsetof(ControlBlock, pivot_pair),
                    offsetof(SharedMemoryPlanBase, control) + offsetof(ControlBlock, reconstruct_histograms),
                    offsetof(SharedMemoryPlanBase, control) + offsetof(ControlBlock, reconstruct_histograms) +
                        HISTOGRAM_BINS * sizeof(uint32_t),
                    smem_size}),
                "workspace plan differs from the documented offsets");

  // Where the next streamed round lands: its ring stage and the parity of that stage's barrier phase.
  struct RingState {
    uint32_t stage = 0;
    uint32_t parity = 0;

    __device__ __forceinline__ RingState& operator++() {
      if (++stage == NUM_TMA_STAGES) {
        stage = 0;
        parity ^= 1;
      }
      return *this;
    }
  };

  // ---- host: input tensor map ----------------------------------------------------------------------------

  static TmaParams make_topk_tensor_map(const TopkSelectArgs& args) {
    constexpr uint32_t LINE_BYTES = 128;
    constexpr uint32_t ELEMENTS_PER_LINE = LINE_BYTES / ELEMENT_BYTES;
    constexpr uint32_t LINES_PER_SEG = SEG_BYTES / LINE_BYTES;
    const std::vector<uint32_t> box_size = {ELEMENTS_PER_LINE, LINES_PER_SEG, 1};
    std::vector<uint64_t> strides = {ELEMENTS_PER_LINE, args.stride_input_batch};
    for (uint64_t& stride : strides) stride *= ELEMENT_BYTES;
    const std::vector<uint64_t> global_dims = {
        ELEMENTS_PER_LINE, (uint64_t{args.vocab_size} + ELEMENTS_PER_LINE - 1) / ELEMENTS_PER_LINE, args.batch_size};
    constexpr CUtensorMapDataType DATA_TYPE =
        ELEMENT_BYTES == 2 ? CU_TENSOR_MAP_DATA_TYPE_BFLOAT16 : CU_TENSOR_MAP_DATA_TYPE_FLOAT32;
    TmaParams params;
    params.input_tensor_map = tesselon::make_tensor_map(
        global_dims, strides, box_size, args.input, DATA_TYPE, CU_TENSOR_MAP_SWIZZLE_128B,
        CU_TENSOR_MAP_L2_PROMOTION_L2_256B, CU_TENSOR_MAP_INTERLEAVE_NONE, CU_TENSOR_MAP_FLOAT_OOB_FILL_NONE);
    return params;
  }

  // ---- workspace initialisation -------------------------------------------------------------------------

  static __device__ __forceinline__ void clear_reconstruct_histograms(SharedMemoryPlanBase& plan, uint32_t tid) {
    if (tid < HISTOGRAM_CLEAR_THREADS) {
      tesselon::st_shared(reinterpret_cast<uint8_t*>(plan.control.reconstruct_histograms) + 16 * tid, 0);
    }
  }

  template <typename Lambda>
  static __device__ __forceinline__ void init_shared_memory(SharedMemoryPlanBase& plan, uint32_t tid,
                                                            Lambda&& lambda) {
    const uint32_t survivors_0_address = cute::cast_smem_ptr_to_uint(plan.survivors[0]);
    const uint32_t survivors_1_address = cute::cast_smem_ptr_to_uint(plan.survivors[1]);
    for (uint32_t i = tid; i < MAX_TOPK; i += NUM_THREADS) {
      st_shared_b64(survivors_0_address + ENTRY_BYTES * i, PLACEHOLDER_ENTRY);
      st_shared_b64(survivors_1_address + ENTRY_BYTES * i, PLACEHOLDER_ENTRY);
    }
    clear_reconstruct_histograms(plan, tid);
    if (cutlass::canonical_warp_idx_sync() == 0 && cute::elect_one_sync()) {
      for (uint32_t stage = 0; stage < NUM_TMA_STAGES; ++stage) {
        cutlass::arch::ClusterBarrier::init(&plan.control.ring_barriers[stage], NUM_PRODUCER_WARPS);
      }
      for (uint32_t round = 0; round < NUM_RESIDENT_ROUNDS; ++round) {
        cutlass::arch::ClusterBarrier::init(&plan.control.resident_barriers[round], NUM_PRODUCER_WARPS);
      }
      lambda();
      cutlass::arch::fence_barrier_init();
    }
    __syncthreads();
  }

  static __device__ __forceinline__ void init_shared_memory(SharedMemoryPlanBase& plan, uint32_t tid) {
    init_shared_memory(plan, tid, [] {});
  }

  // ---- segment permutation ------------------------------------------------------------------------------

  static __device__ __forceinline__ uint32_t get_permuted_seg_idx(uint32_t ordinal, uint32_t m, uint32_t n) {
    return ((ordinal % n) * m + SEG_PERM_OFFSET) % n;
  }

  static __device__ __forceinline__ void advance_perm_state(uint32_t& state, uint32_t step, uint32_t n) {
    state += step;
    if (state >= n) state -= n;
  }

  // ---- 128-byte swizzle of a segment slot -----------------------------------------------------------------

  static __device__ __forceinline__ uint32_t sw_msk(uint32_t e) {
    return ELEMENT_BYTES == 2 ? (e >> 3) & 56u : (e >> 3) & 28u;
  }

  static __device__ __forceinline__ uint32_t sw_elem(uint32_t e) { return e ^ sw_msk(e); }

  static __device__ __forceinline__ uint32_t sw_b128(uint32_t u) { return u ^ ((u >> 3) & 7u); }

  // Elements 16 * lane ... 16 * lane + 15 of segment slot `slot` of a round, in element order.
  template <uint32_t N>
  static __device__ __forceinline__ void load_swizzled_slice(T* dst, const T* round_buffer, uint32_t slot,
                                                             uint32_t lane) {
    constexpr uint32_t UNIT_ELEMENTS = 16 / ELEMENT_BYTES;
    static_assert(N * UNIT_ELEMENTS == 16, "16 elements per lane");
    const T* const slot_base = round_buffer + slot * SEG_SIZE;
    const uint32_t first_unit = N * lane;
    const uint32_t line = (first_unit >> 3) & 7u;
#pragma unroll
    for (uint32_t j = 0; j < N; ++j) {
      ld_shared<UNIT_ELEMENTS>(dst + j * UNIT_ELEMENTS, slot_base + ((first_unit + j) ^ line) * UNIT_ELEMENTS);
    }
  }

  // Whole tail slots the TMA does not write in a long row's first round; whole slots of one repeated value
  // need no swizzle.
  static __device__ __forceinline__ void fill_padded_tail_segments(T* window, uint32_t tail_len) {
    constexpr uint32_t UNIT_ELEMENTS = 16 / ELEMENT_BYTES;
    constexpr uint64_t PADDING_HALF =
        ELEMENT_BYTES == 2 ? 0x7FFF7FFF7FFF7FFFull : 0x7FFFFFFF7FFFFFFFull;
    const __int128 padding = static_cast<__int128>((static_cast<unsigned __int128>(PADDING_HALF) << 64) | PADDING_HALF);
    for (uint32_t p = tesselon::ceil(tail_len, uint32_t{SEG_SIZE}) + threadIdx.x * UNIT_ELEMENTS; p < TAIL_PART_LEN;
         p += NUM_THREADS * UNIT_ELEMENTS) {
      tesselon::st_shared(window + p, padding);
    }
  }

  // ---- TMA rounds -------------------------------------------------------------------------------------------

  // One producer warp's share of a round, issued by its elected lane: copies of its slots (w, w + 4, ...) and
  // one arrival that expects their bytes. Body segments come from the walker `perm_state`.
  template <bool IS_RESIDENT_ROUND, bool IS_FIRST_ROUND>
  static __device__ __forceinline__ void issue_tma_loads_for_round(SharedMemoryPlanBase& plan,
                                                                   const CUtensorMap& tensor_map, uint32_t round,
                                                                   uint32_t row, uint32_t num_body_segs,
                                                                   uint32_t tail_len, uint32_t warp,
                                                                   uint32_t& perm_state, uint32_t step, uint32_t n) {
    if (warp >= NUM_PRODUCER_WARPS) return;
    uint64_t* barrier;
    uint8_t* round_buffer;
    if constexpr (IS_RESIDENT_ROUND) {
      barrier = &plan.control.resident_barriers[round];
      round_buffer = plan.candidate_area + round * ROUND_BYTES;
    } else {
      const uint32_t stage = round % NUM_TMA_STAGES;
      barrier = &plan.control.ring_barriers[stage];
      round_buffer = plan.tma_ring[stage];
    }
    const auto copy_segment = [&](uint32_t segment, uint32_t slot) {
      cute::SM90_TMA_LOAD_3D::copy(&tensor_map, barrier, TMA_CACHE_HINT_EVICT_FIRST, round_buffer + slot * SEG_BYTES,
                                   0, static_cast<int32_t>(SEG_BYTES / 128 * segment), static_cast<int32_t>(row));
    };
    const auto copy_body_slots_from = [&](uint32_t first_slot) {
#pragma unroll
      for (uint32_t slot = first_slot; slot < SLOTS_PER_ROUND; slot += NUM_PRODUCER_WARPS) {
        copy_segment(perm_state, slot);
        advance_perm_state(perm_state, step, n);
      }
    };
    constexpr uint32_t OWN_SLOTS = SLOTS_PER_ROUND / NUM_PRODUCER_WARPS;
    constexpr uint32_t OWN_BODY_SLOTS_IN_FIRST_ROUND = (SLOTS_PER_ROUND - TAIL_PART_SLOTS) / NUM_PRODUCER_WARPS;
    if (IS_RESIDENT_ROUND && num_body_segs == 0) {
      const uint32_t num_segs = tesselon::ceil_div(tail_len, uint32_t{SEG_SIZE});
      uint32_t copies = 0;
#pragma unroll
      for (uint32_t slot = warp; slot < SLOTS_PER_ROUND; slot += NUM_PRODUCER_WARPS) {
        const uint32_t segment = round * SLOTS_PER_ROUND + slot;
        if (segment < num_segs) {
          copy_segment(segment, slot);
          ++copies;
        }
      }
      cutlass::arch::ClusterTransactionBarrier::arrive_and_expect_tx(barrier, copies * SEG_BYTES);
    } else if (IS_FIRST_ROUND) {
      const uint32_t num_tail_segs = tesselon::ceil_div(tail_len, uint32_t{SEG_SIZE});
      uint32_t copies = 0;
#pragma unroll
      for (uint32_t slot = warp; slot < TAIL_PART_SLOTS; slot += NUM_PRODUCER_WARPS) {
        if (slot < num_tail_segs) {
          copy_segment(num_body_segs + slot, slot);
          ++copies;
        }
      }
      cutlass::arch::ClusterTransactionBarrier::arrive_and_expect_tx(
          barrier, (copies + OWN_BODY_SLOTS_IN_FIRST_ROUND) * SEG_BYTES);
      copy_body_slots_from(warp + TAIL_PART_SLOTS);
    } else {
      cutlass::arch::ClusterTransactionBarrier::arrive_and_expect_tx(barrier, OWN_SLOTS * SEG_BYTES);
      copy_body_slots_from(warp);
    }
  }

  static __device__ __forceinline__ void wait_resident_round(SharedMemoryPlanBase& plan, uint32_t round) {
    tesselon::mbarrier_wait(&plan.control.resident_barriers[round], BARRIER_WAIT_PHASE_OF_RESIDENT_ROUND);
  }

  static __device__ __forceinline__ void wait_ring_stage(SharedMemoryPlanBase& plan, const RingState& ring) {
    tesselon::mbarrier_wait(&plan.control.ring_barriers[ring.stage], ring.parity);
  }

  // ---- histogram pivot search and block prefix --------------------------------------------------------------

  // Warp 0: the bin holding the key of rank `target` (1 = largest) and the rank left inside it, as the pivot
  // pair. With CHECK_WHOLE_BUCKET it also tells, in every lane, whether that rank takes the whole bin.
  template <bool CHECK_WHOLE_BUCKET>
  static __device__ __forceinline__ bool find_pivot_in_histogram(SharedMemoryPlanBase& plan, const uint32_t* hist,
                                                                 uint32_t target, uint32_t lane) {
    constexpr uint32_t BINS_PER_LANE = 8;
    uint32_t bins[BINS_PER_LANE];
    ld_shared<4>(bins, hist + BINS_PER_LANE * lane);
    ld_shared<4>(bins + 4, hist + BINS_PER_LANE * lane + 4);
    uint32_t running[BINS_PER_LANE];
    uint32_t lane_total = 0;
#pragma unroll
    for (uint32_t j = 0; j < BINS_PER_LANE; ++j) {
      lane_total += bins[j];
      running[j] = lane_total;
    }
    const uint32_t at_or_above = warp_level_inclusive_suffix_sum(lane_total);  // keys in bins >= 8 * lane
    const uint32_t above_lane = at_or_above - lane_total;                     // keys in bins >= 8 * lane + 8
    bool whole_bucket = false;
    if (above_lane < target && target <= at_or_above) {
      uint32_t m = 0;
#pragma unroll
      for (uint32_t j = 1; j < BINS_PER_LANE; ++j) m += (at_or_above - running[j - 1] >= target) ? 1 : 0;
      uint32_t above_bin = 0, at_or_above_bin = at_or_above;
#pragma unroll
      for (uint32_t j = 0; j < BINS_PER_LANE; ++j) {
        if (j == m) above_bin = at_or_above - running[j];
        if (j + 1 == m) at_or_above_bin = at_or_above - running[j];
      }
      const uint32_t bin = BINS_PER_LANE * lane + m;
      st_shared_b64(cute::cast_smem_ptr_to_uint(plan.control.pivot_pair),
                    uint64_t{bin} | (uint64_t{target - above_bin} << 32));
      whole_bucket = target == at_or_above_bin;
    }
    if constexpr (CHECK_WHOLE_BUCKET) {
      return __reduce_or_sync(FULL_WARP_MASK, whole_bucket ? 1u : 0u) != 0;
    } else {
      return false;
    }
  }

  struct SlotAndAllowance {
    uint32_t out_slot;
    uint32_t tie_allowance;
  };

  // Block-wide prefix of the packed census (greater << 16 | equal): each thread's first output slot and how
  // many of its values equal to the pivot it may take; equal values are granted in thread order.
  static __device__ __forceinline__ SlotAndAllowance compute_equal_quota_and_prefix(uint32_t num_gt,
                                                                                   uint32_t num_eq, uint32_t topk,
                                                                                   uint32_t warp, uint32_t lane,
                                                                                   uint32_t* scratch) {
    const uint32_t packed = (num_gt << 16) | num_eq;
    const uint32_t warp_total = __reduce_add_sync(FULL_WARP_MASK, packed);
    const uint32_t scratch_address = cute::cast_smem_ptr_to_uint(scratch);
    if (lane == 0) st_shared_b32(scratch_address + 4 * warp, warp_total);
    __syncthreads();
    const uint32_t within_warp = warp_level_exclusive_prefix_sum(packed);
    const uint32_t warp_sum = lane < NUM_WARPS ? ld_shared_b32(scratch_address + 4 * lane) : 0u;
    const uint32_t earlier_warps = __reduce_add_sync(FULL_WARP_MASK, lane < warp ? warp_sum : 0u);
    const uint32_t block_total = __reduce_add_sync(FULL_WARP_MASK, warp_sum);
    const uint32_t before = earlier_warps + within_warp;
    const uint32_t gt_before = before >> 16;
    const uint32_t eq_before = before & 0xFFFFu;
    const uint32_t quota = topk - (block_total >> 16);
    return {gt_before + min_of(eq_before, quota), max_of(quota, eq_before) - eq_before};
  }

  static __device__ __forceinline__ uint32_t count_overlap_range(uint32_t lo1, uint32_t hi1, uint32_t lo2,
                                                                 uint32_t hi2) {
    const int32_t overlap = static_cast<int32_t>(min_of(hi1, hi2) - max_of(lo1, lo2));
    return static_cast<uint32_t>(max_of(overlap, 0));
  }

  // ---- NaN action ---------------------------------------------------------------------------------------------

  static __device__ __forceinline__ void take_action_when_have_nan(const TopkSelectArgs& args, uint32_t row) {
    if (args.abort_when_nan_found) {
      if (threadIdx.x == 0) {
        printf("[topk_select] NaN detected. Calling `trap;` which will result in \"unspecified launch failure\"\n");
      }
      __syncthreads();
      tesselon::trap();
    }
    if (threadIdx.x == 0) {
      const IdxT marker = static_cast<IdxT>(NAN_MARKER_INDEX);
      st_global<1>(static_cast<IdxT*>(args.output_index) + uint64_t{row} * args.stride_output_index_batch, &marker);
    }
  }

  // ---- output staging and index sort ---------------------------------------------------------------------

  using Epilogue = EpilogueRunner<Config, MAX_TOPK, NUM_THREADS, TARGET_OCCUPANCY>;

  struct StagedOutput {
    T* values;
    uint32_t* indices;
  };

  // Packed from the start of a survivor buffer: MAX_TOPK values, then MAX_TOPK u32 indices.
  static __device__ __forceinline__ StagedOutput staged_output_in(SharedMemoryPlanBase& plan, uint32_t buffer) {
    T* const values = reinterpret_cast<T*>(plan.survivors[buffer]);
    return {values, reinterpret_cast<uint32_t*>(values + MAX_TOPK)};
  }

  // The value sort's trivial path stages value words at the workspace start and slots in the second buffer.
  static __device__ __forceinline__ StagedOutput trivial_path_staging(SharedMemoryPlanBase& plan) {
    return {reinterpret_cast<T*>(plan.survivors[0]), reinterpret_cast<uint32_t*>(plan.survivors[1])};
  }

  static __device__ __forceinline__ void stage_entry(const StagedOutput& staged, uint32_t slot, uint64_t entry) {
    const uint32_t value_address = cute::cast_smem_ptr_to_uint(staged.values + slot);
    if constexpr (ELEMENT_BYTES == 2) {
      st_shared_b16(value_address, static_cast<uint16_t>(entry >> 32));
    } else {
      st_shared_b32(value_address, static_cast<uint32_t>(entry >> 32));
    }
    st_shared_b32(cute::cast_smem_ptr_to_uint(staged.indices + slot), static_cast<uint32_t>(entry));
  }

  // Counting sort over the row's segments: each segment's entries form one ascending run of the selection.
  static __device__ __forceinline__ void sort_staged_by_index(SharedMemoryPlanBase& plan, uint32_t selection,
                                                              const StagedOutput& staged, uint32_t topk,
                                                              uint32_t num_segs, uint32_t tid) {
    const uint32_t entries_address = cute::cast_smem_ptr_to_uint(plan.survivors[selection]);
    const uint32_t counters_address = cute::cast_smem_ptr_to_uint(plan.candidate_area);
    const auto segment_of = [&](uint32_t slot) {
      return static_cast<uint32_t>(ld_shared_b64(entries_address + ENTRY_BYTES * slot)) >> SEG_SHIFT;
    };
    for (uint32_t s = tid; s < num_segs; s += NUM_THREADS) st_shared_b32(counters_address + 4 * s, 0);
    __syncthreads();
    for (uint32_t i = tid; i < topk; i += NUM_THREADS) red_shared_add_u32(counters_address + 4 * segment_of(i), 1);
    __syncthreads();

    const uint32_t warp = tid / WARP_LANES;
    const uint32_t lane = tid % WARP_LANES;
    const uint32_t chunk = tesselon::ceil_div(num_segs, uint32_t{NUM_THREADS});
    const uint32_t lo = min_of(tid * chunk, num_segs);
    const uint32_t hi = min_of(lo + chunk, num_segs);
    uint32_t own_sum = 0;
    for (uint32_t s = lo; s < hi; ++s) own_sum += ld_shared_b32(counters_address + 4 * s);
    const uint32_t warp_counters_address = cute::cast_smem_ptr_to_uint(plan.control.warp_counters);
    const uint32_t warp_total = __reduce_add_sync(FULL_WARP_MASK, own_sum);
    if (lane == 0) st_shared_b32(warp_counters_address + 4 * warp, warp_total);
    __syncthreads();
    const uint32_t earlier_warp = lane < warp ? ld_shared_b32(warp_counters_address + 4 * lane) : 0u;
    uint32_t prefix = __reduce_add_sync(FULL_WARP_MASK, earlier_warp) + warp_level_exclusive_prefix_sum(own_sum);
    for (uint32_t s = lo; s < hi; ++s) {
      const uint32_t count = ld_shared_b32(counters_address + 4 * s);
      st_shared_b32(counters_address + 4 * s, prefix);
      prefix += count;
    }
    __syncthreads();

    // The first slot of each run turns its segment's prefix into "destination minus slot".
    for (uint32_t i = tid + 1; i < topk; i += NUM_THREADS) {
      const uint32_t segment = segment_of(i);
      if (segment != segment_of(i - 1)) {
        const uint32_t counter_address = counters_address + 4 * segment;
        st_shared_b32(counter_address, ld_shared_b32(counter_address) - i);
      }
    }
    __syncthreads();

    for (uint32_t i = tid; i < MAX_TOPK; i += NUM_THREADS) {
      const uint64_t entry = ld_shared_b64(entries_address + ENTRY_BYTES * i);
      const uint32_t destination =
          i >= topk ? i
                    : (ld_shared_b32(counters_address + 4 * (static_cast<uint32_t>(entry) >> SEG_SHIFT)) + i) &
                          (MAX_TOPK - 1);
      stage_entry(staged, destination, entry);
    }
    __syncthreads();
  }

  template <bool SORTED_INDEX, typename SortStorage>
  static __device__ __forceinline__ void stage_output_and_epilogue(SharedMemoryPlanBase& plan,
                                                                   SortStorage& sort_storage,
                                                                   const TopkSelectArgs& args, uint32_t row,
                                                                   uint32_t len, uint32_t num_segs,
                                                                   uint32_t selection, uint32_t tid) {
    const StagedOutput staged = staged_output_in(plan, 1 - selection);
    if (SORTED_INDEX && len > RESIDENT_WINDOW_ELEMENTS) {
      sort_staged_by_index(plan, selection, staged, args.topk, num_segs, tid);
    } else {
      const uint32_t entries_address = cute::cast_smem_ptr_to_uint(plan.survivors[selection]);
      for (uint32_t i = tid; i < MAX_TOPK; i += NUM_THREADS) {
        stage_entry(staged, i, ld_shared_b64(entries_address + ENTRY_BYTES * i));
      }
      __syncthreads();
    }
    Epilogue::template topk_select_epilogue</*IS_TRIVIAL_PATH=*/false>(staged.values, staged.indices, args, row, len,
                                                                      tid, sort_storage);
  }
};

}  // namespace topk_select_common
