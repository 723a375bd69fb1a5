// Aborts the running kernel launch.
#pragma once

#include "tesselon/common/platform.cuh"

namespace tesselon {

__device__ __forceinline__ void trap() {
#if defined(KESTRUNE_EMULATED)
  kestrune_emu::ptx::trap();
#else
  asm volatile("trap;");
#endif
}

}  // namespace tesselon
