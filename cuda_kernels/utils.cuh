// Single-instruction wrappers of the selection core (shared and global accesses at fixed widths, predicated
// shuffles, lane masks) and the warp-level scans built on them.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

#include "tesselon/common/platform.cuh"

namespace topk_select_common {

constexpr uint32_t WARP_LANES = 32;
constexpr uint32_t FULL_WARP_MASK = 0xFFFFFFFFu;

// ---- shared memory, through 32-bit shared-window addresses ----------------------------------------------

__device__ __forceinline__ uint64_t ld_shared_b64(uint32_t address TS_CALL_SITE_PARAMETER) {
#if defined(KESTRUNE_EMULATED)
  return kestrune_emu::ptx::ld_shared_b64(address TS_CALL_SITE_ARGUMENT);
#else
  uint64_t value;
  asm volatile("ld.shared.b64 %0, [%1];" : "=l"(value) : "r"(address) : "memory");
  return value;
#endif
}

__device__ __forceinline__ uint32_t ld_shared_b32(uint32_t address TS_CALL_SITE_PARAMETER) {
#if defined(KESTRUNE_EMULATED)
  return kestrune_emu::ptx::ld_shared_b32(address TS_CALL_SITE_ARGUMENT);
#else
  uint32_t value;
  asm volatile("ld.shared.b32 %0, [%1];" : "=r"(value) : "r"(address) : "memory");
  return value;
#endif
}

__device__ __forceinline__ uint16_t ld_shared_b16(uint32_t address TS_CALL_SITE_PARAMETER) {
#if defined(KESTRUNE_EMULATED)
  return kestrune_emu::ptx::ld_shared_b16(address TS_CALL_SITE_ARGUMENT);
#else
  uint16_t value;
  asm volatile("ld.shared.b16 %0, [%1];" : "=h"(value) : "r"(address) : "memory");
  return value;
#endif
}

__device__ __forceinline__ void st_shared_b64(uint32_t address, uint64_t value TS_CALL_SITE_PARAMETER) {
#if defined(KESTRUNE_EMULATED)
  kestrune_emu::ptx::st_shared_b64(address, value TS_CALL_SITE_ARGUMENT);
#else
  asm volatile("st.shared.b64 [%0], %1;" ::"r"(address), "l"(value) : "memory");
#endif
}

__device__ __forceinline__ void st_shared_b32(uint32_t address, uint32_t value TS_CALL_SITE_PARAMETER) {
#if defined(KESTRUNE_EMULATED)
  kestrune_emu::ptx::st_shared_b32(address, value TS_CALL_SITE_ARGUMENT);
#else
  asm volatile("st.shared.b32 [%0], %1;" ::"r"(address), "r"(value) : "memory");
#endif
}

__device__ __forceinline__ void st_shared_b16(uint32_t address, uint16_t value TS_CALL_SITE_PARAMETER) {
#if defined(KESTRUNE_EMULATED)
  kestrune_emu::ptx::st_shared_b16(address, value TS_CALL_SITE_ARGUMENT);
#else
  asm volatile("st.shared.b16 [%0], %1;" ::"r"(address), "h"(value) : "memory");
#endif
}

// Atomic add without a result.
__device__ __forceinline__ void red_shared_add_u32(uint32_t address, uint32_t value TS_CALL_SITE_PARAMETER) {
#if defined(KESTRUNE_EMULATED)
  kestrune_emu::ptx::red_shared_add_u32(address, value TS_CALL_SITE_ARGUMENT);
#else
  asm volatile("red.shared.add.u32 [%0], %1;" ::"r"(address), "r"(value) : "memory");
#endif
}

// ---- global memory ----------------------------------------------------------------------------------------

// Output lines are never read back: no L1 allocation, and first out of L2.
__device__ __forceinline__ void st_global_b256(void* address, const uint64_t (&words)[4] TS_CALL_SITE_PARAMETER) {
#if defined(KESTRUNE_EMULATED)
  kestrune_emu::ptx::st_global_b256(address, words TS_CALL_SITE_ARGUMENT);
#else
  asm volatile("st.global.L1::no_allocate.L2::evict_first.v4.b64 [%0], {%1, %2, %3, %4};" ::"l"(address),
               "l"(words[0]), "l"(words[1]), "l"(words[2]), "l"(words[3])
               : "memory");
#endif
}

__device__ __forceinline__ void st_global_b128(void* address, const uint64_t (&words)[2] TS_CALL_SITE_PARAMETER) {
#if defined(KESTRUNE_EMULATED)
  kestrune_emu::ptx::st_global_b128(address, words TS_CALL_SITE_ARGUMENT);
#else
  asm volatile("st.global.L1::no_allocate.v2.b64 [%0], {%1, %2};" ::"l"(address), "l"(words[0]), "l"(words[1])
               : "memory");
#endif
}

__device__ __forceinline__ void st_global_b64(void* address, uint64_t value TS_CALL_SITE_PARAMETER) {
#if defined(KESTRUNE_EMULATED)
  kestrune_emu::ptx::st_global(address, &value, sizeof(value) TS_CALL_SITE_ARGUMENT);
#else
  asm volatile("st.global.b64 [%0], %1;" ::"l"(address), "l"(value) : "memory");
#endif
}

__device__ __forceinline__ void st_global_b32(void* address, uint32_t value TS_CALL_SITE_PARAMETER) {
#if defined(KESTRUNE_EMULATED)
  kestrune_emu::ptx::st_global(address, &value, sizeof(value) TS_CALL_SITE_ARGUMENT);
#else
  asm volatile("st.global.b32 [%0], %1;" ::"l"(address), "r"(value) : "memory");
#endif
}

__device__ __forceinline__ void st_global_b16(void* address, uint16_t value TS_CALL_SITE_PARAMETER) {
#if defined(KESTRUNE_EMULATED)
  kestrune_emu::ptx::st_global(address, &value, sizeof(value) TS_CALL_SITE_ARGUMENT);
#else
  asm volatile("st.global.b16 [%0], %1;" ::"l"(address), "h"(value) : "memory");
#endif
}

// Input rows are read once: non-coherent path, no L1 allocation, kept in L2, with a 256-byte L2 prefetch.
__device__ __forceinline__ void ld_global_nc_b256(const void* address, uint64_t (&words)[4] TS_CALL_SITE_PARAMETER) {
#if defined(KESTRUNE_EMULATED)
  kestrune_emu::ptx::ld_global_nc_b256(address, words TS_CALL_SITE_ARGUMENT);
#else
  asm volatile("ld.global.nc.L1::no_allocate.L2::evict_last.L2::256B.v4.b64 {%0, %1, %2, %3}, [%4];"
               : "=l"(words[0]), "=l"(words[1]), "=l"(words[2]), "=l"(words[3])
               : "l"(address));
#endif
}

__device__ __forceinline__ void ld_global_nc_b128(const void* address, uint64_t (&words)[2] TS_CALL_SITE_PARAMETER) {
#if defined(KESTRUNE_EMULATED)
  kestrune_emu::ptx::ld_global_nc_b128(address, words TS_CALL_SITE_ARGUMENT);
#else
  asm volatile("ld.global.nc.L1::no_allocate.L2::256B.v2.b64 {%0, %1}, [%2];"
               : "=l"(words[0]), "=l"(words[1])
               : "l"(address));
#endif
}

// ---- warp ---------------------------------------------------------------------------------------------------

// shfl.sync.up with its in-range predicate: a lane below `delta` keeps no value from another lane.
__device__ __forceinline__ uint32_t shfl_up_pred(uint32_t value, uint32_t delta,
                                                bool& in_range TS_CALL_SITE_PARAMETER) {
  constexpr uint32_t NO_CLAMP = 0;
#if defined(KESTRUNE_EMULATED)
  return kestrune_emu::ptx::shfl_up_pred(value, delta, NO_CLAMP, FULL_WARP_MASK, in_range TS_CALL_SITE_ARGUMENT);
#else
  uint32_t result, valid;
  asm volatile(
      "{\n .reg .pred p;\n shfl.sync.up.b32 %0|p, %2, %3, %4, %5;\n selp.u32 %1, 1, 0, p;\n}"
      : "=r"(result), "=r"(valid)
      : "r"(value), "r"(delta), "r"(NO_CLAMP), "r"(FULL_WARP_MASK));
  in_range = valid != 0;
  return result;
#endif
}

__device__ __forceinline__ uint32_t shfl_down_pred(uint32_t value, uint32_t delta,
                                                  bool& in_range TS_CALL_SITE_PARAMETER) {
  constexpr uint32_t CLAMP_AT_LAST_LANE = 0x1F;
#if defined(KESTRUNE_EMULATED)
  return kestrune_emu::ptx::shfl_down_pred(value, delta, CLAMP_AT_LAST_LANE, FULL_WARP_MASK,
                                           in_range TS_CALL_SITE_ARGUMENT);
#else
  uint32_t result, valid;
  asm volatile(
      "{\n .reg .pred p;\n shfl.sync.down.b32 %0|p, %2, %3, %4, %5;\n selp.u32 %1, 1, 0, p;\n}"
      : "=r"(result), "=r"(valid)
      : "r"(value), "r"(delta), "r"(CLAMP_AT_LAST_LANE), "r"(FULL_WARP_MASK));
  in_range = valid != 0;
  return result;
#endif
}

__device__ __forceinline__ uint32_t lanemask_lt(TS_CALL_SITE_SOLE_PARAMETER) {
#if defined(KESTRUNE_EMULATED)
  return kestrune_emu::ptx::lanemask_lt(TS_CALL_SITE);
#else
  uint32_t mask;
  asm("mov.u32 %0, %%lanemask_lt;" : "=r"(mask));
  return mask;
#endif
}

// ---- ordering of two values (host and device) -------------------------------------------------------------

template <typename T>
__host__ __device__ __forceinline__ constexpr T min_of(T a, T b) {
  return b < a ? b : a;
}

template <typename T>
__host__ __device__ __forceinline__ constexpr T max_of(T a, T b) {
  return a < b ? b : a;
}

// ---- integer addition on the floating-point pipe ------------------------------------------------------------

// Exact for sums below 2^23: the operands and the result are subnormal or have the smallest normal exponent,
// which share one spacing. Needs subnormals kept on input and output (no flush-to-zero).
__device__ __forceinline__ uint32_t add_on_float_pipe(uint32_t a, uint32_t b) {
  return __float_as_uint(__fadd_rn(__uint_as_float(a), __uint_as_float(b)));
}

}  // namespace topk_select_common

// ---- warp scans of 32-bit counts (all 32 lanes call together; sums wrap modulo 2^32) ------------------------

template <typename T>
__device__ __forceinline__ T warp_level_inclusive_prefix_sum(T value) {
#pragma unroll
  for (uint32_t distance = 1; distance < topk_select_common::WARP_LANES; distance *= 2) {
    bool in_range;
    const T below = topk_select_common::shfl_up_pred(value, distance, in_range);
    if (in_range) value += below;
  }
  return value;
}

template <typename T>
__device__ __forceinline__ T warp_level_exclusive_prefix_sum(T value) {
  return warp_level_inclusive_prefix_sum(value) - value;
}

template <typename T>
__device__ __forceinline__ T warp_level_inclusive_suffix_sum(T value) {
#pragma unroll
  for (uint32_t distance = 1; distance < topk_select_common::WARP_LANES; distance *= 2) {
    bool in_range;
    const T above = topk_select_common::shfl_down_pred(value, distance, in_range);
    if (in_range) value += above;
  }
  return value;
}

template <typename T>
__device__ __forceinline__ T warp_level_exclusive_suffix_sum(T value) {
  return warp_level_inclusive_suffix_sum(value) - value;
}
