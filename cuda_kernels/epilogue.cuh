// The output epilogue: the trivial path of rows no longer than `topk`, the final output of the staged
// selection, and the value sort of the float32 value-sorted configurations.
#pragma once

#include <cuda_bf16.h>
#include <cuda_runtime.h>

#include <cub/block/block_radix_sort.cuh>

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "cuda_kernels/common_parts.cuh"
#include "structs/topk_select_args.h"

namespace topk_select_common {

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

}  // namespace topk_select_common
