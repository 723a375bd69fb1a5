// The device selection core every kernel family stands on: workspace plan, TMA rounds with the segment
// permutation, radix pivot search, emission, streaming filter and merges, NaN action, output staging with the
// index sort, and the output epilogue with its value sort.
#pragma once

#include <cuda.h>
#include <cuda_bf16.h>
#include <cuda_runtime.h>

#include <cub/block/block_radix_sort.cuh>
#include <cute/arch/cluster_sm90.hpp>
#include <cute/arch/copy_sm90_tma.hpp>
#include <cute/arch/util.hpp>
#include <cutlass/arch/barrier.h>
#include <cutlass/cutlass.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <type_traits>
#include <vector>

#include "cuda_kernels/bit_utils.cuh"
#include "cuda_kernels/utils.cuh"
#include "structs/topk_select_args.h"
#include "structs/topk_select_config.h"
#include "tesselon/common/platform.cuh"
#include "tesselon/device/cuda/sm80/helpers.cuh"
#include "tesselon/device/cuda/sm80/intrinsics.cuh"
#include "tesselon/host/host.cuh"

namespace topk_select_common {

// Index written at position 0 of a row whose selection met a NaN (when not aborting).
constexpr uint32_t NAN_MARKER_INDEX = 1061109567;  // 0x3F3F3F3F

// ---- vector access at one fixed width -----------------------------------------------------------------------

template <uint32_t N, typename T>
__device__ __forceinline__ void ld_shared(T* dst, const T* src TS_CALL_SITE_PARAMETER) {
  constexpr uint32_t BYTES = N * sizeof(T);
  static_assert(BYTES == 4 || BYTES == 8 || BYTES == 16, "one shared load of 4, 8 or 16 bytes");
  if constexpr (BYTES == 16) {
    const __int128 value = tesselon::ld_shared(src TS_CALL_SITE_ARGUMENT);
    memcpy(static_cast<void*>(dst), &value, BYTES);
  } else if constexpr (BYTES == 8) {
    const uint64_t value = ld_shared_b64(cute::cast_smem_ptr_to_uint(src) TS_CALL_SITE_ARGUMENT);
    memcpy(static_cast<void*>(dst), &value, BYTES);
  } else {
    const uint32_t value = ld_shared_b32(cute::cast_smem_ptr_to_uint(src) TS_CALL_SITE_ARGUMENT);
    memcpy(static_cast<void*>(dst), &value, BYTES);
  }
}

template <uint32_t N, typename T>
__device__ __forceinline__ void ld_shared_with_loop(T* dst, const T* src TS_CALL_SITE_PARAMETER) {
  constexpr uint32_t BYTES = N * sizeof(T);
  constexpr uint32_t PER_LOAD = 16 / sizeof(T);
  static_assert(BYTES % 4 == 0, "whole 32-bit words");
  if constexpr (BYTES > 16) {
    ld_shared<PER_LOAD>(dst, src TS_CALL_SITE_ARGUMENT);
    ld_shared_with_loop<N - PER_LOAD>(dst + PER_LOAD, src + PER_LOAD TS_CALL_SITE_ARGUMENT);
  } else {
    ld_shared<N>(dst, src TS_CALL_SITE_ARGUMENT);
  }
}

// Widths 32 and 16 skip L1 (32 also leaves L2 first); 8, 4 and 2 are plain stores. Two bytes only serve
// groups cut by `topk`, written element by element.
template <uint32_t N, typename T>
__device__ __forceinline__ void st_global(T* dst, const T* src TS_CALL_SITE_PARAMETER) {
  constexpr uint32_t BYTES = N * sizeof(T);
  if constexpr (BYTES == 32) {
    uint64_t words[4];
    memcpy(words, src, BYTES);
    st_global_b256(dst, words TS_CALL_SITE_ARGUMENT);
  } else if constexpr (BYTES == 16) {
    uint64_t words[2];
    memcpy(words, src, BYTES);
    st_global_b128(dst, words TS_CALL_SITE_ARGUMENT);
  } else if constexpr (BYTES == 8) {
    uint64_t word;
    memcpy(&word, src, BYTES);
    st_global_b64(dst, word TS_CALL_SITE_ARGUMENT);
  } else if constexpr (BYTES == 4) {
    uint32_t word;
    memcpy(&word, src, BYTES);
    st_global_b32(dst, word TS_CALL_SITE_ARGUMENT);
  } else {
    static_assert(BYTES == 2, "one global store of 32, 16, 8, 4 or 2 bytes");
    uint16_t word;
    memcpy(&word, src, BYTES);
    st_global_b16(dst, word TS_CALL_SITE_ARGUMENT);
  }
}

// The first `valid` elements of a group: one store when the group is whole, else one store per element.
template <uint32_t N, typename T>
__device__ __forceinline__ void st_global_group(T* dst, const T (&group)[N], uint32_t valid TS_CALL_SITE_PARAMETER) {
  if (valid >= N) {
    st_global<N>(dst, group TS_CALL_SITE_ARGUMENT);
    return;
  }
#pragma unroll
  for (uint32_t j = 0; j < N; ++j) {
    if (j < valid) st_global<1>(dst + j, group + j TS_CALL_SITE_ARGUMENT);
  }
}

// ---- row length ---------------------------------------------------------------------------------------------

// The row's `end` element, clamped to [0, vocab_size] so that no row reaches past its storage.
__device__ __forceinline__ uint32_t get_row_length(const TopkSelectArgs& args, uint32_t row) {
  if (args.end_ptr == nullptr) return args.vocab_size;
  const int32_t end = __ldg(args.end_ptr + row);
  return end < 0 ? 0u : min_of(static_cast<uint32_t>(end), args.vocab_size);
}

// ---- workspace layout, checked against the documented offsets ---------------------------------------------

struct PlanOffsets {
  uint32_t max_topk, num_threads, b, num_tma_stages, element_bytes;
  uint32_t candidate_area, tma_ring, control_block, warp_counters, pivot_pair, histogram_1, histogram_2, smem_size;
};

constexpr PlanOffsets DOCUMENTED_PLAN_OFFSETS[] = {
    {1024, 256, 4096, 3, 2, 16384, 81920, 106496, 106496 + 56, 106584, 106592, 107632, 109568},
    {1024, 512, 8192, 5, 2, 16384, 114688, 196608, 196608 + 56, 196728, 196736, 197776, 199680},
    {4096, 512, 8192, 3, 2, 65536, 163840, 212992, 212992 + 40, 213096, 213104, 214144, 216064},
    {512, 256, 4096, 4, 2, 8192, 73728, 106496, 106496 + 64, 106592, 106608, 107648, 109568},
    {512, 512, 8192, 5, 2, 8192, 106496, 188416, 188416 + 56, 188536, 188544, 189584, 191488},
    {1024, 256, 4096, 16, 2, 16384, 81920, 212992, 212992 + 160, 213184, 213200, 214240, 216064},
    {1024, 512, 8192, 3, 4, 16384, 114688, 212992, 212992 + 32, 213088, 213104, 214144, 216064},
    {4096, 256, 4096, 3, 4, 65536, 131072, 180224, 180224 + 40, 180296, 180304, 181344, 183296},
    {512, 512, 8192, 3, 4, 8192, 106496, 204800, 204800 + 32, 204896, 204912, 205952, 207872},
};

constexpr bool plan_matches_documented_offsets(const PlanOffsets& plan) {
  for (const PlanOffsets& documented : DOCUMENTED_PLAN_OFFSETS) {
    if (documented.max_topk == plan.max_topk && documented.num_threads == plan.num_threads &&
        documented.b == plan.b && documented.num_tma_stages == plan.num_tma_stages &&
        documented.element_bytes == plan.element_bytes) {
      return documented.candidate_area == plan.candidate_area && documented.tma_ring == plan.tma_ring &&
             documented.control_block == plan.control_block && documented.warp_counters == plan.warp_counters &&
             documented.pivot_pair == plan.pivot_pair && documented.histogram_1 == plan.histogram_1 &&
             documented.histogram_2 == plan.histogram_2 && documented.smem_size == plan.smem_size;
    }
  }
  return false;
}

// ---- output epilogue ----------------------------------------------------------------------------------------

template <typename Config, bool SORTED_VALUE = Config::sorted_value>
struct ValueSortTraits {
  using TempStorage = uint8_t;  // a placeholder: nothing is sorted
};

template <typename Config>
struct ValueSortTraits<Config, true> {
  static constexpr int ITEMS_PER_THREAD = Config::MAX_TOPK / Config::NUM_THREADS;
  using BlockSort = cub::BlockRadixSort<unsigned int, Config::NUM_THREADS, ITEMS_PER_THREAD, unsigned int, 4, true,
                                        cub::BLOCK_SCAN_WARP_SCANS, cudaSharedMemBankSizeFourByte, 1, 1>;
  using TempStorage = typename BlockSort::TempStorage;
};

template <typename Config, uint32_t MAX_TOPK, uint32_t NUM_THREADS, uint32_t TARGET_OCCUPANCY>
struct EpilogueRunner {
  using T = typename Config::T;
  using IdxT = typename Config::IdxT;
  using ValueBits = std::conditional_t<sizeof(T) == 2, unsigned short, unsigned int>;
  using SortTempStorage = typename ValueSortTraits<Config>::TempStorage;
  static_assert(sizeof(IdxT) == 4 || sizeof(IdxT) == 8, "32- or 64-bit indices");

  // The value sort's storage overlays the start of the candidate-list area, which is free at both call points.
  static __device__ __forceinline__ SortTempStorage& sort_temp_storage(uint8_t* candidate_area) {
    return *reinterpret_cast<SortTempStorage*>(candidate_area);
  }

  template <bool IS_TRIVIAL_PATH, typename SortStorage>
  static __device__ __forceinline__ void topk_select_epilogue(const T* staged_values, const uint32_t* staged_indices,
                                                              const TopkSelectArgs& args, uint32_t row, uint32_t len,
                                                              uint32_t tid, SortStorage& sort_storage) {
    if constexpr (Config::sorted_value) {
      if constexpr (IS_TRIVIAL_PATH) {
        value_sorted_trivial_path(reinterpret_cast<uint32_t*>(const_cast<T*>(staged_values)),
                                  const_cast<uint32_t*>(staged_indices), args, row, len, tid, sort_storage);
      } else {
        value_sorted_final_output(staged_values, staged_indices, args, row, tid, sort_storage);
      }
    } else if constexpr (IS_TRIVIAL_PATH) {
      trivial_path(args, row, len, tid);
    } else {
      final_output(staged_values, staged_indices, args, row, tid);
    }
  }

 private:
  static __device__ __forceinline__ int32_t row_index_offset(const TopkSelectArgs& args, uint32_t row) {
    return args.output_idx_offset == nullptr ? 0 : __ldg(args.output_idx_offset + row);
  }

  // int32: 32-bit two's-complement sum; int64: the exact sum of the zero-extended position and the offset.
  static __device__ __forceinline__ IdxT output_index(uint32_t position, int32_t offset) {
    if constexpr (sizeof(IdxT) == 4) {
      return static_cast<IdxT>(position + static_cast<uint32_t>(offset));
    } else {
      return static_cast<IdxT>(position) + static_cast<IdxT>(offset);
    }
  }

  static __device__ __forceinline__ ValueBits value_fill_bits(float fill) {
    if constexpr (sizeof(T) == 2) {
      return __bfloat16_as_ushort(__float2bfloat16_rn(fill));
    } else {
      return __float_as_uint(fill);
    }
  }

  static __device__ __forceinline__ IdxT* index_row(const TopkSelectArgs& args, uint32_t row) {
    return static_cast<IdxT*>(args.output_index) + uint64_t{row} * args.stride_output_index_batch;
  }

  static __device__ __forceinline__ ValueBits* value_row(const TopkSelectArgs& args, uint32_t row) {
    return static_cast<ValueBits*>(args.output_value) + uint64_t{row} * args.stride_output_value_batch;
  }

  static __device__ __forceinline__ const ValueBits* input_row(const TopkSelectArgs& args, uint32_t row) {
    return static_cast<const ValueBits*>(args.input) + uint64_t{row} * args.stride_input_batch;
  }

  // Row of at most `topk` elements: its own column indices, the fills after them, values straight from global.
  static __device__ __forceinline__ void trivial_path(const TopkSelectArgs& args, uint32_t row, uint32_t len,
                                                      uint32_t tid) {
    const int32_t offset = row_index_offset(args, row);
    const uint32_t topk = args.topk;
    constexpr uint32_t INDEX_GROUP = 32 / sizeof(IdxT);
    IdxT* const out_index = index_row(args, row);
    const IdxT index_fill = static_cast<IdxT>(args.idx_oob_fill_value);
    for (uint32_t first = tid * INDEX_GROUP; first < topk; first += NUM_THREADS * INDEX_GROUP) {
      IdxT group[INDEX_GROUP];
#pragma unroll
      for (uint32_t j = 0; j < INDEX_GROUP; ++j) {
        const uint32_t position = first + j;
        group[j] = position < len ? output_index(position, offset) : index_fill;
      }
      st_global_group(out_index + first, group, topk - first);
    }
    if constexpr (Config::return_value) {
      constexpr uint32_t VALUE_GROUP = 32 / sizeof(ValueBits);
      const ValueBits* const in = input_row(args, row);
      ValueBits* const out_value = value_row(args, row);
      const ValueBits value_fill = value_fill_bits(args.value_oob_fill_value);
      for (uint32_t first = tid * VALUE_GROUP; first < topk; first += NUM_THREADS * VALUE_GROUP) {
        ValueBits group[VALUE_GROUP];
        if (first + VALUE_GROUP <= len) {
          uint64_t words[4];
          ld_global_nc_b256(in + first, words);
          memcpy(group, words, sizeof(group));
        } else {
#pragma unroll
          for (uint32_t j = 0; j < VALUE_GROUP; ++j) {
            group[j] = first + j < len ? __ldg(in + first + j) : value_fill;
          }
        }
        st_global_group(out_value + first, group, topk - first);
      }
    }
  }

  // Row longer than `topk`: the staged selection, offsets added.
  static __device__ __forceinline__ void final_output(const T* staged_values, const uint32_t* staged_indices,
                                                      const TopkSelectArgs& args, uint32_t row, uint32_t tid) {
    const int32_t offset = row_index_offset(args, row);
    const uint32_t topk = args.topk;
    constexpr uint32_t INDEX_GROUP = 4;
    IdxT* const out_index = index_row(args, row);
    for (uint32_t first = tid * INDEX_GROUP; first < topk; first += NUM_THREADS * INDEX_GROUP) {
      uint32_t staged[INDEX_GROUP];
      ld_shared<INDEX_GROUP>(staged, staged_indices + first);
      IdxT group[INDEX_GROUP];
#pragma unroll
      for (uint32_t j = 0; j < INDEX_GROUP; ++j) group[j] = output_index(staged[j], offset);
      st_global_group(out_index + first, group, topk - first);
    }
    if constexpr (Config::return_value) {
      constexpr uint32_t VALUE_GROUP = 16 / sizeof(ValueBits);
      const ValueBits* const staged_bits = reinterpret_cast<const ValueBits*>(staged_values);
      ValueBits* const out_value = value_row(args, row);
      for (uint32_t first = tid * VALUE_GROUP; first < topk; first += NUM_THREADS * VALUE_GROUP) {
        ValueBits group[VALUE_GROUP];
        ld_shared<VALUE_GROUP>(group, staged_bits + first);
        st_global_group(out_value + first, group, topk - first);
      }
    }
  }

  // ---- value-sorted output (float32 only) --------------------------------------------------------------------

  static constexpr uint32_t SORT_ITEMS = MAX_TOPK / NUM_THREADS;
  static constexpr uint32_t FILLER_KEY = 0;

  // A thread's sorted positions [SORT_ITEMS * tid, ...): values first, then indices; 32-byte chunks when they
  // exceed one store.
  template <typename U>
  static __device__ __forceinline__ void store_sorted_run(U* dst, const U (&run)[SORT_ITEMS], uint32_t valid) {
    constexpr uint32_t CHUNK = min_of(SORT_ITEMS, static_cast<uint32_t>(32 / sizeof(U)));
#pragma unroll
    for (uint32_t first = 0; first < SORT_ITEMS; first += CHUNK) {
      if (first < valid) {
        U chunk[CHUNK];
#pragma unroll
        for (uint32_t j = 0; j < CHUNK; ++j) chunk[j] = run[first + j];
        st_global_group(dst + first, chunk, valid - first);
      }
    }
  }

  template <typename SortStorage>
  static __device__ __forceinline__ void sort_and_store(uint32_t (&keys)[SORT_ITEMS],
                                                        uint32_t (&payloads)[SORT_ITEMS], const TopkSelectArgs& args,
                                                        uint32_t row, uint32_t len, int32_t offset, uint32_t tid,
                                                        SortStorage& sort_storage) {
    static_assert(sizeof(T) == 4, "the value sort serves float32 rows");
    __syncthreads();
    typename ValueSortTraits<Config>::BlockSort(sort_storage).SortDescending(keys, payloads, 0, 32);
    const uint32_t first = SORT_ITEMS * tid;
    const uint32_t topk = args.topk;
    if (first >= topk) return;
    const ValueBits value_fill = value_fill_bits(args.value_oob_fill_value);
    ValueBits values[SORT_ITEMS];
    IdxT indices[SORT_ITEMS];
#pragma unroll
    for (uint32_t j = 0; j < SORT_ITEMS; ++j) {
      const bool real = first + j < len;
      values[j] = real ? un_distort(keys[j]) : value_fill;
      // A filler's payload is `idx_oob_fill_value` - offset, so the 32-bit sum restores the fill exactly.
      indices[j] = real ? output_index(payloads[j], offset)
                        : static_cast<IdxT>(static_cast<int32_t>(payloads[j] + static_cast<uint32_t>(offset)));
    }
    store_sorted_run(value_row(args, row) + first, values, topk - first);
    store_sorted_run(index_row(args, row) + first, indices, topk - first);
  }

  // Stages the row's value words and slot numbers in the workspace, then sorts (key, slot) descending.
  template <typename SortStorage>
  static __device__ __forceinline__ void value_sorted_trivial_path(uint32_t* value_words, uint32_t* slots,
                                                                   const TopkSelectArgs& args, uint32_t row,
                                                                   uint32_t len, uint32_t tid,
                                                                   SortStorage& sort_storage) {
    const int32_t offset = row_index_offset(args, row);
    const uint32_t topk = args.topk;
    constexpr uint32_t HALF = NUM_THREADS / 2;
    constexpr uint32_t QUAD = 4;
    if (tid < HALF) {
      const uint32_t filler_slot = static_cast<uint32_t>(args.idx_oob_fill_value) - static_cast<uint32_t>(offset);
      for (uint32_t i = tid; i < topk; i += HALF) {
        st_shared_b32(cute::cast_smem_ptr_to_uint(slots + i), i < len ? i : filler_slot);
      }
    } else {
      const ValueBits* const in = input_row(args, row);
      for (uint32_t p = QUAD * (tid - HALF); p < len; p += QUAD * HALF) {
        uint64_t words[2] = {0, 0};
        if (p + QUAD <= len) {
          ld_global_nc_b128(in + p, words);
        } else {
          uint32_t quad[QUAD] = {0, 0, 0, 0};
#pragma unroll
          for (uint32_t j = 0; j < QUAD; ++j) {
            if (p + j < len) quad[j] = __ldg(in + p + j);
          }
          memcpy(words, quad, sizeof(words));
        }
        __int128 quad_bits;
        memcpy(&quad_bits, words, sizeof(quad_bits));
        tesselon::st_shared(value_words + p, quad_bits);
      }
    }
    __syncthreads();
    uint32_t keys[SORT_ITEMS];
    uint32_t payloads[SORT_ITEMS];
    ld_shared_with_loop<SORT_ITEMS>(keys, value_words + SORT_ITEMS * tid);
    ld_shared_with_loop<SORT_ITEMS>(payloads, slots + SORT_ITEMS * tid);
#pragma unroll
    for (uint32_t j = 0; j < SORT_ITEMS; ++j) {
      keys[j] = SORT_ITEMS * tid + j < len ? distort(keys[j]) : FILLER_KEY;
    }
    sort_and_store(keys, payloads, args, row, len, offset, tid, sort_storage);
  }

  template <typename SortStorage>
  static __device__ __forceinline__ void value_sorted_final_output(const T* staged_values,
                                                                   const uint32_t* staged_indices,
                                                                   const TopkSelectArgs& args, uint32_t row,
                                                                   uint32_t tid, SortStorage& sort_storage) {
    const int32_t offset = row_index_offset(args, row);
    const uint32_t topk = args.topk;
    uint32_t keys[SORT_ITEMS];
    uint32_t payloads[SORT_ITEMS];
    ld_shared_with_loop<SORT_ITEMS>(keys, reinterpret_cast<const uint32_t*>(staged_values) + SORT_ITEMS * tid);
    ld_shared_with_loop<SORT_ITEMS>(payloads, staged_indices + SORT_ITEMS * tid);
#pragma unroll
    for (uint32_t j = 0; j < SORT_ITEMS; ++j) {
      // Placeholders past `topk` carry the largest key; they must sort last.
      keys[j] = (topk < MAX_TOPK && SORT_ITEMS * tid + j >= topk) ? FILLER_KEY : distort(keys[j]);
    }
    // Every position below `topk` is real: len > topk.
    sort_and_store(keys, payloads, args, row, topk, offset, tid, sort_storage);
  }
};

// ---- the core shared by all families ------------------------------------------------------------------------

template <typename Config>
struct TopkSelectKernelBase {
  using T = typename Config::T;
  using IdxT = typename Config::IdxT;

  static constexpr uint32_t MAX_TOPK = Config::MAX_TOPK;
  static constexpr uint32_t NUM_THREADS = Config::NUM_THREADS;
  static constexpr uint32_t TARGET_OCCUPANCY = Config::TARGET_OCCUPANCY;
  static constexpr uint32_t B = Config::B;
  static constexpr uint32_t B2 = Config::B2;
  static constexpr uint32_t NUM_TMA_STAGES = Config::NUM_TMA_STAGES;
  static constexpr uint32_t SEG_SIZE = Config::SEG_SIZE;

  static constexpr uint32_t NUM_WARPS = NUM_THREADS / WARP_LANES;
  static constexpr uint32_t NUM_PRODUCER_WARPS = 4;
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
  static constexpr uint32_t HISTOGRAM_BINS = 260;
  static constexpr uint32_t HISTOGRAM_CLEAR_THREADS = 2 * HISTOGRAM_BINS * sizeof(uint32_t) / 16;
  static constexpr uint32_t CONTROL_BLOCK_BYTES = 3072;
  static constexpr uint32_t PADDING_BITS = ELEMENT_BYTES == 2 ? 0x7FFFu : 0x7FFFFFFFu;
  static constexpr uint64_t PLACEHOLDER_ENTRY = uint64_t{PADDING_BITS} << 32;
  static constexpr uint32_t SEG_PERM_MULTIPLIER = 3042569077u;  // a prime above 2^31
  static constexpr uint32_t SEG_PERM_OFFSET = 572924454u;
  static constexpr uint64_t TMA_CACHE_HINT_EVICT_FIRST = 0x12F0000000000000ull;
  static constexpr uint32_t BARRIER_WAIT_PHASE_OF_RESIDENT_ROUND = 0;

  static_assert(SEG_SIZE == 512 && (1u << SEG_SHIFT) == SEG_SIZE, "one segment is 512 elements");
  static_assert(NUM_WARPS == SLOTS_PER_ROUND, "one warp per segment slot of a round");
  static_assert(B2 == 4096, "the candidate list holds B + 4096 entries");
  static_assert(RESIDENT_WINDOW_BYTES % ROUND_BYTES == 0, "the resident window is whole rounds");
  static_assert(NUM_THREADS >= HISTOGRAM_CLEAR_THREADS, "one 16-byte histogram store per thread");

  struct alignas(128) TmaParams {
    CUtensorMap input_tensor_map;
  };

  struct ControlBlock {
    uint64_t ring_barriers[NUM_TMA_STAGES];
    uint64_t resident_barriers[NUM_RESIDENT_ROUNDS];
    uint32_t warp_counters[NUM_WARPS];
    alignas(8) uint32_t pivot_pair[2];  // chosen bin, remaining target
    alignas(16) uint32_t reconstruct_histograms[2][HISTOGRAM_BINS];
  };
  static_assert(sizeof(ControlBlock) <= CONTROL_BLOCK_BYTES, "the control block fits its 3072 bytes");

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
    const uint32_t survivors_0 = cute::cast_smem_ptr_to_uint(plan.survivors[0]);
    const uint32_t survivors_1 = cute::cast_smem_ptr_to_uint(plan.survivors[1]);
    for (uint32_t i = tid; i < MAX_TOPK; i += NUM_THREADS) {
      st_shared_b64(survivors_0 + ENTRY_BYTES * i, PLACEHOLDER_ENTRY);
      st_shared_b64(survivors_1 + ENTRY_BYTES * i, PLACEHOLDER_ENTRY);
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

  static __device__ __forceinline__ uint32_t get_permuted_seg_idx(uint32_t k, uint32_t m, uint32_t n) {
    return ((k % n) * m + SEG_PERM_OFFSET) % n;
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
    cutlass::arch::ClusterBarrier::wait(&plan.control.resident_barriers[round],
                                        BARRIER_WAIT_PHASE_OF_RESIDENT_ROUND);
  }

  static __device__ __forceinline__ void wait_ring_stage(SharedMemoryPlanBase& plan, uint32_t stage,
                                                         uint32_t parity) {
    cutlass::arch::ClusterBarrier::wait(&plan.control.ring_barriers[stage], parity);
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
                                                                                   uint32_t num_eq, uint32_t k,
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
    const uint32_t quota = k - (block_total >> 16);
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
    const uint32_t entries = cute::cast_smem_ptr_to_uint(plan.survivors[selection]);
    const uint32_t counters = cute::cast_smem_ptr_to_uint(plan.candidate_area);
    const auto segment_of = [&](uint32_t slot) {
      return static_cast<uint32_t>(ld_shared_b64(entries + ENTRY_BYTES * slot)) >> SEG_SHIFT;
    };
    for (uint32_t s = tid; s < num_segs; s += NUM_THREADS) st_shared_b32(counters + 4 * s, 0);
    __syncthreads();
    for (uint32_t i = tid; i < topk; i += NUM_THREADS) red_shared_add_u32(counters + 4 * segment_of(i), 1);
    __syncthreads();

    const uint32_t warp = tid / WARP_LANES;
    const uint32_t lane = tid % WARP_LANES;
    const uint32_t chunk = tesselon::ceil_div(num_segs, uint32_t{NUM_THREADS});
    const uint32_t lo = min_of(tid * chunk, num_segs);
    const uint32_t hi = min_of(lo + chunk, num_segs);
    uint32_t own_sum = 0;
    for (uint32_t s = lo; s < hi; ++s) own_sum += ld_shared_b32(counters + 4 * s);
    const uint32_t warp_counters = cute::cast_smem_ptr_to_uint(plan.control.warp_counters);
    const uint32_t warp_total = __reduce_add_sync(FULL_WARP_MASK, own_sum);
    if (lane == 0) st_shared_b32(warp_counters + 4 * warp, warp_total);
    __syncthreads();
    const uint32_t earlier_warp = lane < warp ? ld_shared_b32(warp_counters + 4 * lane) : 0u;
    uint32_t prefix = __reduce_add_sync(FULL_WARP_MASK, earlier_warp) + warp_level_exclusive_prefix_sum(own_sum);
    for (uint32_t s = lo; s < hi; ++s) {
      const uint32_t count = ld_shared_b32(counters + 4 * s);
      st_shared_b32(counters + 4 * s, prefix);
      prefix += count;
    }
    __syncthreads();

    // The first slot of each run turns its segment's prefix into "destination minus slot".
    for (uint32_t i = tid + 1; i < topk; i += NUM_THREADS) {
      const uint32_t segment = segment_of(i);
      if (segment != segment_of(i - 1)) {
        const uint32_t counter = counters + 4 * segment;
        st_shared_b32(counter, ld_shared_b32(counter) - i);
      }
    }
    __syncthreads();

    for (uint32_t i = tid; i < MAX_TOPK; i += NUM_THREADS) {
      const uint64_t entry = ld_shared_b64(entries + ENTRY_BYTES * i);
      const uint32_t destination =
          i >= topk ? i
                    : (ld_shared_b32(counters + 4 * (static_cast<uint32_t>(entry) >> SEG_SHIFT)) + i) &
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
      const uint32_t entries = cute::cast_smem_ptr_to_uint(plan.survivors[selection]);
      for (uint32_t i = tid; i < MAX_TOPK; i += NUM_THREADS) {
        stage_entry(staged, i, ld_shared_b64(entries + ENTRY_BYTES * i));
      }
      __syncthreads();
    }
    Epilogue::template topk_select_epilogue<false>(staged.values, staged.indices, args, row, len, tid, sort_storage);
  }
};

// ---- bfloat16 selection -------------------------------------------------------------------------------------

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
    const uint32_t base = cute::cast_smem_ptr_to_uint(hist);
#pragma unroll
    for (uint32_t group = 0; group < REGS; group += WIDTH) {
      if (group < count) {
#pragma unroll
        for (uint32_t j = 0; j < WIDTH; ++j) {
          const uint32_t key_pair = key_pair_of(word_bits(regs[group + j]));
          red_shared_add_u32(base + 4 * ((key_pair >> 8) & 0xFFu), 1);
          red_shared_add_u32(base + 4 * (key_pair >> 24), 1);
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
    const uint32_t base = cute::cast_smem_ptr_to_uint(hist);
#pragma unroll
    for (uint32_t group = 0; group < REGS; group += WIDTH) {
      if (group < count) {
#pragma unroll
        for (uint32_t j = 0; j < WIDTH; ++j) {
          const uint32_t word = word_bits(regs[group + j]);
          const uint32_t in_bin = __heq2_mask(as_word((word >> 8) & LOW_BYTES), wanted_high_bytes);
          const uint32_t key_low = (word ^ key_low_mask) & LOW_BYTES;
          red_shared_add_u32(base + 4 * ((in_bin & 0xFFFFu) ? (key_low & 0xFFu) : OUTSIDE_BIN), 1);
          red_shared_add_u32(base + 4 * ((in_bin >> 16) ? (key_low >> 16) : OUTSIDE_BIN), 1);
        }
      }
    }
  }

  // Values above, equal to (+0 equals -0) and NaN, counted in packed bfloat16 accumulators.
  template <uint32_t REGS, uint32_t WIDTH>
  static __device__ __forceinline__ CensusCounts get_census_counts(__nv_bfloat162 (&regs)[REGS], uint32_t count,
                                                                   uint32_t pivot) {
    const __nv_bfloat162 pivot_pair = as_word(pivot);
    const __nv_bfloat162 zero = __float2bfloat162_rn(0.0f);
    __nv_bfloat162 greater = zero, equal = zero, nan = zero;
#pragma unroll
    for (uint32_t group = 0; group < REGS; group += WIDTH) {
      if (group < count) {
#pragma unroll
        for (uint32_t j = 0; j < WIDTH; ++j) {
          const __nv_bfloat162 word = regs[group + j];
          greater = __hadd2(greater, __hgt2(word, pivot_pair));
          equal = __hadd2(equal, __heq2(word, pivot_pair));
          nan = __hadd2(nan, __hneu2(word, word));
        }
      }
    }
    const auto total = [](const __nv_bfloat162& halves) {
      return __float2uint_rz(__bfloat162float(__hadd(__low2bfloat16(halves), __high2bfloat16(halves))));
    };
    return {total(greater), total(equal), total(nan)};
  }

  // Exact two-level selection of the k-th largest real value; `num_fill` fill values sit above every real one.
  template <bool IS_CLUSTER, uint32_t REGS, uint32_t WIDTH>
  static __device__ __forceinline__ PivotAndQuota compute_pivot_and_quota(uint32_t k, uint32_t num_fill,
                                                                          __nv_bfloat162 (&regs)[REGS],
                                                                          uint32_t count, uint32_t warp,
                                                                          uint32_t lane, SharedMemoryPlanBase& plan) {
    uint32_t* const hist_msb = plan.control.reconstruct_histograms[0];
    uint32_t* const hist_lsb = plan.control.reconstruct_histograms[1];
    const uint32_t pivot_pair = cute::cast_smem_ptr_to_uint(plan.control.pivot_pair);
    if (warp == 0) Base::template find_pivot_in_histogram<false>(plan, hist_msb, k + num_fill, lane);
    __syncthreads();
    const uint64_t msb_choice = ld_shared_b64(pivot_pair);
    const uint32_t msb_bin = static_cast<uint32_t>(msb_choice);
    const uint32_t remaining = static_cast<uint32_t>(msb_choice >> 32);
    histogram_radix_lsb_for_pivot_msb<IS_CLUSTER, REGS, WIDTH>(hist_lsb, msb_bin, regs, count);
    __syncthreads();
    if (warp == 0) Base::template find_pivot_in_histogram<false>(plan, hist_lsb, remaining, lane);
    __syncthreads();
    const uint32_t lsb_bin = ld_shared_b32(pivot_pair);
    const uint32_t pivot_bits = un_distort(static_cast<unsigned short>((msb_bin << 8) | lsb_bin));
    const uint32_t pivot = pivot_bits | (pivot_bits << 16);
    const CensusCounts census = get_census_counts<REGS, WIDTH>(regs, count, pivot);
    const typename Base::SlotAndAllowance slot =
        Base::compute_equal_quota_and_prefix(census.num_gt, census.num_eq, k, warp, lane, hist_msb);
    return {as_word(pivot), slot.out_slot, slot.tie_allowance, census.num_nan};
  }

  // ---- emission -----------------------------------------------------------------------------------------------

  template <bool IS_CLUSTER>
  static __device__ __forceinline__ uint32_t advance_write_pointer(uint32_t ptr) {
    if constexpr (IS_CLUSTER) {
      return ptr + ENTRY_BYTES;
    } else {
      return add_on_float_pipe(ptr, ENTRY_BYTES);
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
  static __device__ __forceinline__ void append_selected_pairs_from_registers(uint32_t& ptr, uint32_t& allowance,
                                                                              const __nv_bfloat162& pivot,
                                                                              uint32_t index_lo, uint32_t index_hi,
                                                                              uint32_t word) {
    bool take_low, take_high;
    select_halves(word, pivot, allowance, take_low, take_high);
    if (take_low) {
      st_shared_b64(ptr, uint64_t{index_lo} | (uint64_t{word} << 32));
      ptr = advance_write_pointer<IS_CLUSTER>(ptr);
    }
    if (take_high) {
      st_shared_b64(ptr, uint64_t{index_hi} | (uint64_t{word >> 16} << 32));
      ptr = advance_write_pointer<IS_CLUSTER>(ptr);
    }
  }

  template <bool IS_CLUSTER>
  static __device__ __forceinline__ void copy_selected_pairs_to_survivor(uint32_t& ptr, uint32_t& allowance,
                                                                         const __nv_bfloat162& pivot, uint32_t word,
                                                                         const uint32_t* src) {
    uint32_t pair[4];
    ld_shared<4>(pair, src);
    bool take_first, take_second;
    select_halves(word, pivot, allowance, take_first, take_second);
    if (take_first) {
      st_shared_b64(ptr, uint64_t{pair[0]} | (uint64_t{pair[1]} << 32));
      ptr = advance_write_pointer<IS_CLUSTER>(ptr);
    }
    if (take_second) {
      st_shared_b64(ptr, uint64_t{pair[2]} | (uint64_t{pair[3]} << 32));
      ptr = advance_write_pointer<IS_CLUSTER>(ptr);
    }
  }

  // ---- segment scan -------------------------------------------------------------------------------------------

  // State a row's selection carries from the resident window through every merge.
  struct ScanState {
    uint32_t cur_buf;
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
    const uint32_t candidates = cute::cast_smem_ptr_to_uint(plan.candidate_area);
    const uint32_t even_count = tesselon::ceil(num_cand, 2u);
    if ((num_cand & 1u) != 0 && warp == 0 && lane == 0) {
      st_shared_b64(candidates + ENTRY_BYTES * num_cand, Base::PLACEHOLDER_ENTRY);
    }
    __syncthreads();

    const uint32_t source_buf = state.cur_buf;
    const auto pair_address = [&](uint32_t pair) -> const uint32_t* {
      return pair < MAX_TOPK / 2
                 ? reinterpret_cast<const uint32_t*>(plan.survivors[source_buf]) + 4 * pair
                 : reinterpret_cast<const uint32_t*>(plan.candidate_area) + 4 * (pair - MAX_TOPK / 2);
    };
    const uint32_t pairs = (num_cand + MAX_TOPK + 1) / 2;
    const uint32_t per = tesselon::ceil_div(pairs, uint32_t{NUM_THREADS}) | 1u;
    const uint32_t first_pair = per * tid;
    const uint32_t own_pairs = pairs > first_pair ? min_of(per, pairs - first_pair) : 0u;
    __nv_bfloat162 regs[MERGE_REGS];
#pragma unroll
    for (uint32_t j = 0; j < MERGE_REGS; ++j) {
      if (j < own_pairs) {
        uint32_t pair[4];
        ld_shared<4>(pair, pair_address(first_pair + j));
        regs[j] = as_word(__byte_perm(pair[1], pair[3], 0x5410));
      }
    }
    histogram_radix_msb<MERGE_REGS, 1>(plan.control.reconstruct_histograms[0], regs, own_pairs);
    __syncthreads();

    const uint32_t input_len = MAX_TOPK + even_count;
    const uint32_t num_fill = (MAX_TOPK - topk) + (even_count - num_cand);
    const PivotAndQuota selection =
        compute_pivot_and_quota<IS_CLUSTER, MERGE_REGS, 1>(topk, num_fill, regs, own_pairs, warp, lane, plan);
    const uint32_t lo = 2 * first_pair;
    const uint32_t hi = lo + 2 * own_pairs;
    const uint32_t own_fill = Base::count_overlap_range(lo, hi, MAX_TOPK + num_cand, input_len) +
                              Base::count_overlap_range(lo, hi, topk, MAX_TOPK);
    state.has_nan = state.has_nan || selection.num_nan != own_fill;
    state.cur_buf = 1 - source_buf;
    state.num_cand = 0;
    state.pivot = selection.pivot;

    uint32_t ptr = cute::cast_smem_ptr_to_uint(plan.survivors[state.cur_buf]) + ENTRY_BYTES * selection.out_slot;
    uint32_t allowance = selection.tie_allowance;
#pragma unroll
    for (uint32_t j = 0; j < MERGE_REGS; ++j) {
      if (j < own_pairs) {
        copy_selected_pairs_to_survivor<IS_CLUSTER>(ptr, allowance, selection.pivot, word_bits(regs[j]),
                                                    pair_address(first_pair + j));
      }
    }
  }

  // Selects the `topk` largest values of one share of a row into a survivor buffer; returns that buffer.
  template <bool IS_CLUSTER, typename RoundPredicate>
  static __device__ __forceinline__ uint32_t scan_segs(const TmaParams& tma_params, SharedMemoryPlanBase& plan,
                                                       uint32_t row_idx, uint32_t topk, uint32_t num_body_segs,
                                                       uint32_t first_part_len, uint32_t tail_len,
                                                       uint32_t tail_start, uint32_t body_start,
                                                       uint32_t share_body_segs, uint32_t tid, uint32_t warp,
                                                       uint32_t lane, uint32_t& num_valid, bool& has_nan,
                                                       RoundPredicate&& pred) {
    // Round schedule.
    const uint32_t F = first_part_len;
    const uint32_t share_len = F + SEG_SIZE * share_body_segs;
    const uint32_t rounds = tesselon::ceil_div(share_len, uint32_t{B});
    const uint32_t resident_rounds = min_of(rounds, NUM_RESIDENT_ROUNDS);
    const uint32_t streamed_rounds = rounds - resident_rounds;
    const uint32_t n = max_of(num_body_segs, 1u);
    const uint32_t m = Base::SEG_PERM_MULTIPLIER % n;
    const uint32_t window_len = F + SEG_SIZE * min_of(share_body_segs, WINDOW_SLOTS - F / SEG_SIZE);
    const uint32_t window_padding = F - tail_len;
    const uint32_t trigger = streamed_rounds > SHORT_STREAM_ROUNDS ? LONG_MERGE_TRIGGER : SHORT_MERGE_TRIGGER;
    num_valid = min_of(topk, window_len - window_padding);

    ScanState state{0, 0, __float2bfloat162_rn(0.0f), false};
    const bool elected = cute::elect_one_sync();
    uint32_t producer_state = Base::get_permuted_seg_idx(body_start + warp, m, n);
    const uint32_t producer_step = (Base::NUM_PRODUCER_WARPS * m) % n;
    const auto issue_round = [&](auto is_resident, auto is_first, uint32_t round) {
      Base::template issue_tma_loads_for_round<decltype(is_resident)::value, decltype(is_first)::value>(
          plan, tma_params.input_tensor_map, round, row_idx, num_body_segs, tail_len, warp, producer_state,
          producer_step, n);
    };
    using Resident = std::true_type;
    using Streamed = std::false_type;
    using First = std::true_type;
    using NotFirst = std::false_type;

    if (share_len != 0) {
      // Prologue: every resident round and the first ring rounds, before anyone waits.
      if (elected) {
        if (F != 0) {
          issue_round(Resident{}, First{}, 0);
        } else {
          issue_round(Resident{}, NotFirst{}, 0);
        }
        for (uint32_t round = 1; round < resident_rounds; ++round) issue_round(Resident{}, NotFirst{}, round);
        const uint32_t prologue_ring_rounds = min_of(streamed_rounds, Base::NUM_TMA_STAGES - 1);
        for (uint32_t round = 0; round < prologue_ring_rounds; ++round) issue_round(Streamed{}, NotFirst{}, round);
      }
      T* const window = reinterpret_cast<T*>(plan.candidate_area);
      if (num_body_segs != 0 && F != 0) {
        Base::fill_padded_tail_segments(window, tail_len);
        __syncthreads();
      }
      scan_resident_rounds(plan, resident_rounds, window_len, tail_len, tid);
      select_resident_window<IS_CLUSTER>(plan, state, num_valid, window_len, F, tail_len, tail_start, body_start,
                                         m, n, tid, warp, lane);
    } else {
      __syncthreads();  // an empty share still meets the barrier that ends the resident selection
    }

    if (streamed_rounds != 0) {
      const uint32_t stream_step = ((SLOTS_PER_ROUND % n) * m) % n;
      uint32_t stream_segment = Base::get_permuted_seg_idx(
          body_start + resident_rounds * SLOTS_PER_ROUND - F / SEG_SIZE + warp, m, n);
      uint32_t stage = 0;
      uint32_t parity = 0;
      for (uint32_t i = 0; i < streamed_rounds; ++i) {
        // The refilled stage was last read in round i - 1, which the barrier ending that round released.
        if (elected && i + Base::NUM_TMA_STAGES - 1 < streamed_rounds) {
          issue_round(Streamed{}, NotFirst{}, i + Base::NUM_TMA_STAGES - 1);
        }
        filter_streamed_round(plan, state, stage, parity, pred(i), stream_segment, warp, lane);
        Base::advance_perm_state(stream_segment, stream_step, n);
        if (++stage == Base::NUM_TMA_STAGES) {
          stage = 0;
          parity ^= 1;
        }
        if (state.num_cand >= trigger && i + 1 < streamed_rounds) {
          merge_candidates<IS_CLUSTER>(plan, state, topk, tid, warp, lane);
        }
      }
      if (state.num_cand != 0) merge_candidates<IS_CLUSTER>(plan, state, topk, tid, warp, lane);
    }
    has_nan = state.has_nan;
    return state.cur_buf;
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
    const uint32_t window = cute::cast_smem_ptr_to_uint(plan.candidate_area);
    const uint32_t window_units = window_len / UNIT_VALUES;
    const bool has_partial_segment = tail_len % SEG_SIZE != 0;
    for (uint32_t round = 0; round < resident_rounds; ++round) {
      Base::wait_resident_round(plan, round);
      if (has_partial_segment && round == tail_len / B) {
        const uint32_t padding_end = tesselon::ceil(tail_len, uint32_t{SEG_SIZE});
        for (uint32_t p = tail_len + tid; p < padding_end; p += NUM_THREADS) {
          st_shared_b16(window + sizeof(T) * Base::sw_elem(p), PADDING_VALUE);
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
                                                                uint32_t num_valid, uint32_t window_len, uint32_t F,
                                                                uint32_t tail_len, uint32_t tail_start,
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
    const PivotAndQuota selection = compute_pivot_and_quota<IS_CLUSTER, WINDOW_REGS, UNIT_WORDS>(
        num_valid, F - tail_len, regs, UNIT_WORDS * own_units, warp, lane, plan);
    const uint32_t padding_from = max_of(start, tail_len);
    const uint32_t own_padding = max_of(min_of(end, F), padding_from) - padding_from;
    state.has_nan = selection.num_nan != own_padding;
    state.pivot = selection.pivot;

    if (own_units != 0) {
      uint32_t ptr = cute::cast_smem_ptr_to_uint(plan.survivors[0]) + ENTRY_BYTES * selection.out_slot;
      uint32_t allowance = selection.tie_allowance;
      uint32_t segment = Base::get_permuted_seg_idx(body_start + (max_of(start, F) - F) / SEG_SIZE, m, n);
#pragma unroll
      for (uint32_t u = 0; u < MAX_OWN_UNITS; ++u) {
        if (u < own_units) {
          const uint32_t p = start + UNIT_VALUES * u;
          const bool in_first_part = p < F;
          const uint32_t first_index = in_first_part ? tail_start + p : segment * SEG_SIZE + p % SEG_SIZE;
#pragma unroll
          for (uint32_t j = 0; j < UNIT_WORDS; ++j) {
            append_selected_pairs_from_registers<IS_CLUSTER>(ptr, allowance, selection.pivot,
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
                                                               uint32_t stage, uint32_t parity, bool slot_in_share,
                                                               uint32_t segment, uint32_t warp, uint32_t lane) {
    constexpr uint32_t LANE_VALUES = 16;
    const uint32_t slot_address = cute::cast_smem_ptr_to_uint(plan.tma_ring[stage]) + warp * Base::SEG_BYTES;
    const auto value_address = [&](uint32_t j) {
      return slot_address + sizeof(T) * Base::sw_elem(LANE_VALUES * lane + j);
    };
    uint32_t kept = 0;
    uint16_t next_value = 0;
    if (slot_in_share) {
      Base::wait_ring_stage(plan, stage, parity);
      T slice[LANE_VALUES];
      Base::template load_swizzled_slice<2>(slice, reinterpret_cast<const T*>(plan.tma_ring[stage]), warp, lane);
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
    const uint32_t warp_counters = cute::cast_smem_ptr_to_uint(plan.control.warp_counters);
    if (lane == 0) st_shared_b32(warp_counters + 4 * warp, warp_total);
    __syncthreads();
    const uint32_t warp_count = lane < NUM_WARPS ? ld_shared_b32(warp_counters + 4 * lane) : 0u;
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
