// Order-preserving integer keys of floating-point bit patterns: unsigned key order is the value order, with
// -0 directly below +0, sign-set NaNs below -inf and sign-clear NaNs above +inf.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>
#include <cstring>

#include "tesselon/common/platform.cuh"

namespace topk_select_common {

// prmt.b32 in its default mode: result byte n is byte (selector nibble n & 7) of {b, a}; nibble bit 3 replicates
// that byte's sign bit over the whole result byte.
__device__ __forceinline__ uint32_t prmt(uint32_t a, uint32_t b, uint32_t selector) {
#if defined(KESTRUNE_EMULATED)
  return kestrune_emu::ptx::prmt(a, b, selector);
#else
  uint32_t result;
  asm("prmt.b32 %0, %1, %2, %3;" : "=r"(result) : "r"(a), "r"(b), "r"(selector));
  return result;
#endif
}

template <typename U>
__device__ __forceinline__ U distort(const U& bits);

template <>
__device__ __forceinline__ unsigned int distort<unsigned int>(const unsigned int& bits) {
  const uint32_t sign_fill = static_cast<uint32_t>(static_cast<int32_t>(bits) >> 31);
  return bits ^ (sign_fill | 0x80000000u);
}

template <typename U>
__device__ __forceinline__ void distort_x2(U* keys, const U* pair);

// Both halves of a packed pair in one pass: the mask repeats the sign of byte 1 over bytes 0-1 and the sign
// of byte 3 over bytes 2-3.
template <>
__device__ __forceinline__ void distort_x2<unsigned short>(unsigned short* keys, const unsigned short* pair) {
  constexpr uint32_t SIGN_OF_EACH_HALF = 0xBB99;
  uint32_t word;
  memcpy(&word, pair, sizeof(word));
  const uint32_t mask = prmt(word, 0, SIGN_OF_EACH_HALF) | 0x80008000u;
  const uint32_t key_pair = word ^ mask;
  memcpy(keys, &key_pair, sizeof(key_pair));
}

template <typename U>
__device__ __forceinline__ U un_distort(const U& key);

template <>
__device__ __forceinline__ unsigned short un_distort<unsigned short>(const unsigned short& key) {
  return static_cast<unsigned short>(key ^ ((key & 0x8000u) ? 0x8000u : 0xFFFFu));
}

template <>
__device__ __forceinline__ unsigned int un_distort<unsigned int>(const unsigned int& key) {
  const uint32_t sign_fill = static_cast<uint32_t>(static_cast<int32_t>(key) >> 31);
  return key ^ (~sign_fill | 0x80000000u);
}

}  // namespace topk_select_common
