// Cluster barrier halves, mbarrier phase waits and 16- and 4-byte asynchronous stores into a peer block's shared
// memory.
#pragma once

#include <cute/arch/util.hpp>
#include <cutlass/arch/barrier.h>

#include <cstdint>
#include <cstring>

#include "tesselon/common/platform.cuh"

namespace tesselon {

__device__ __forceinline__ void barrier_cluster_arrive_relaxed(TS_CALL_SITE_SOLE_PARAMETER) {
#if defined(KESTRUNE_EMULATED)
  kestrune_emu::ptx::barrier_cluster_arrive_relaxed(TS_CALL_SITE);
#else
  asm volatile("barrier.cluster.arrive.relaxed;" ::: "memory");
#endif
}

__device__ __forceinline__ void barrier_cluster_wait_acquire(TS_CALL_SITE_SOLE_PARAMETER) {
#if defined(KESTRUNE_EMULATED)
  kestrune_emu::ptx::barrier_cluster_wait_acquire(TS_CALL_SITE);
#else
  asm volatile("barrier.cluster.wait.acquire;" ::: "memory");
#endif
}

// A wait for an mbarrier phase that no memory access moves above: CUTLASS's wait has no memory clobber, so the
// compiler could otherwise hoist a plain read of the data the phase delivers.
__device__ __forceinline__ void mbarrier_wait(const uint64_t* barrier, uint32_t phase TS_CALL_SITE_PARAMETER) {
  cutlass::arch::ClusterBarrier::wait(barrier, phase TS_CALL_SITE_ARGUMENT);
  asm volatile("" ::: "memory");
}

// The same wait on a barrier object; its only member is the mbarrier word.
__device__ __forceinline__ void mbarrier_wait(const cutlass::arch::ClusterBarrier& barrier,
                                              uint32_t phase TS_CALL_SITE_PARAMETER) {
  mbarrier_wait(reinterpret_cast<const uint64_t*>(&barrier), phase TS_CALL_SITE_ARGUMENT);
}

namespace detail {

// The instruction needs its barrier in the block that receives the data: the same offset, mapped to that rank.
__device__ __forceinline__ uint32_t barrier_in_block_of(uint32_t cluster_address,
                                                        uint32_t local_barrier TS_CALL_SITE_PARAMETER) {
#if defined(KESTRUNE_EMULATED)
  return kestrune_emu::ptx::mapa_shared_cluster(
      local_barrier, kestrune_emu::ptx::getctarank_shared_cluster(cluster_address TS_CALL_SITE_ARGUMENT)
      TS_CALL_SITE_ARGUMENT);
#else
  uint32_t rank;
  asm volatile("getctarank.shared::cluster.u32 %0, %1;" : "=r"(rank) : "r"(cluster_address));
  uint32_t mapped;
  asm volatile("mapa.shared::cluster.u32 %0, %1, %2;" : "=r"(mapped) : "r"(local_barrier), "r"(rank));
  return mapped;
#endif
}

}  // namespace detail

template <typename T>
[[maybe_unused]] __device__ __forceinline__ static void st_async(void* dst, const T& value,
                                                                 cutlass::arch::ClusterTransactionBarrier& bar
                                                                     TS_CALL_SITE_PARAMETER) {
  static_assert(sizeof(T) == 16, "st_async moves 16 bytes");
  const uint32_t destination = cute::cast_smem_ptr_to_uint(dst);
  const uint32_t barrier =
      detail::barrier_in_block_of(destination, cute::cast_smem_ptr_to_uint(&bar) TS_CALL_SITE_ARGUMENT);
  uint64_t words[2];
  std::memcpy(words, &value, sizeof(words));
#if defined(KESTRUNE_EMULATED)
  kestrune_emu::ptx::st_async_v2_b64(destination, words[0], words[1], barrier TS_CALL_SITE_ARGUMENT);
#else
  asm volatile("st.async.weak.shared::cluster.mbarrier::complete_tx::bytes.v2.s64 [%0], {%1, %2}, [%3];" ::"r"(
                   destination),
               "l"(words[0]), "l"(words[1]), "r"(barrier)
               : "memory");
#endif
}

// The 4-byte form, for a destination already in the cluster's 32-bit shared window.
[[maybe_unused]] __device__ __forceinline__ static void st_async_b32(uint32_t destination, uint32_t value,
                                                                     cutlass::arch::ClusterTransactionBarrier& bar
                                                                         TS_CALL_SITE_PARAMETER) {
  const uint32_t barrier =
      detail::barrier_in_block_of(destination, cute::cast_smem_ptr_to_uint(&bar) TS_CALL_SITE_ARGUMENT);
#if defined(KESTRUNE_EMULATED)
  kestrune_emu::ptx::st_async_b32(destination, value, barrier TS_CALL_SITE_ARGUMENT);
#else
  asm volatile("st.async.weak.shared::cluster.mbarrier::complete_tx::bytes.b32 [%0], %1, [%2];" ::"r"(destination),
               "r"(value), "r"(barrier)
               : "memory");
#endif
}

}  // namespace tesselon
