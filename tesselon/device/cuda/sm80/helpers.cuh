// 16-byte shared-memory access as one untyped instruction.
#pragma once

#include <cute/arch/util.hpp>

#include "tesselon/common/platform.cuh"

namespace tesselon {

__device__ __forceinline__ void st_shared(void* address, __int128 value TS_CALL_SITE_PARAMETER) {
  const uint32_t shared_address = cute::cast_smem_ptr_to_uint(address);
#if defined(KESTRUNE_EMULATED)
  kestrune_emu::ptx::st_shared_b128(shared_address, static_cast<unsigned __int128>(value) TS_CALL_SITE_ARGUMENT);
#else
  asm volatile("st.shared.b128 [%0], %1;" ::"r"(shared_address), "q"(value) : "memory");
#endif
}

__device__ __forceinline__ __int128 ld_shared(const void* address TS_CALL_SITE_PARAMETER) {
  const uint32_t shared_address = cute::cast_smem_ptr_to_uint(address);
#if defined(KESTRUNE_EMULATED)
  return static_cast<__int128>(kestrune_emu::ptx::ld_shared_b128(shared_address TS_CALL_SITE_ARGUMENT));
#else
  __int128 value;
  asm volatile("ld.shared.b128 %0, [%1];" : "=q"(value) : "r"(shared_address) : "memory");
  return value;
#endif
}

}  // namespace tesselon
