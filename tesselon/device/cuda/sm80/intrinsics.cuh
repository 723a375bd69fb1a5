// Aborts the running kernel launch.
#pragma once

#include "tesselon/common/platform.cuh"

namespace tesselon {

__device__ __forceinline__ void trap(TS_CALL_SITE_SOLE_PARAMETER) {
#if defined(KESTRUNE_EMULATED)
  kestrune_emu::ptx::trap(TS_CALL_SITE);
#else
  asm volatile("trap;");
#endif
}

}  // namespace tesselon
