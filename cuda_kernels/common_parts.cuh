// The vector access, row length and NaN marker of the selection core: what every kernel family and every stage
// of the core stands on. The stages live beside it: plan_offsets.cuh, epilogue.cuh, kernel_base.cuh (workspace
// plan, TMA rounds, pivot search, output staging) and bf16_selection.cuh (the bfloat16 census, selection and
// merges).
#pragma once

#include <cuda_runtime.h>

#include <cute/arch/util.hpp>

#include <cstdint>
#include <cstring>

#include "cuda_kernels/bit_utils.cuh"
#include "cuda_kernels/utils.cuh"
#include "structs/topk_select_args.h"
#include "structs/topk_select_config.h"
#include "tesselon/common/platform.cuh"
#include "tesselon/device/cuda/sm80/helpers.cuh"
#include "tesselon/device/cuda/sm80/intrinsics.cuh"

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

}  // namespace topk_select_common
