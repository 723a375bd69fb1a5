// Emulated-build stand-in for <cutlass/cutlass.h>: the function qualifiers and the warp index, with device
// semantics. The stock header's host branch returns warp 0 for every thread.
#pragma once

#include <kestrune_emu/platform.h>

#include <cute/arch/util.hpp>

#define CUTLASS_HOST_DEVICE inline
#define CUTLASS_DEVICE inline

namespace cutlass {

static const int NumThreadsPerWarp = kestrune_emu::shadow::kThreadsPerWarp;

// Warp-uniform by construction: every lane takes lane 0's value, so this is a full-warp collective.
CUTLASS_DEVICE int canonical_warp_idx_sync(kestrune_emu::CallSite site = kestrune_emu::CallSite::here()) {
  return __shfl_sync(kestrune_emu::shadow::kFullWarpMask, static_cast<int>(threadIdx.x) / NumThreadsPerWarp, 0,
                     NumThreadsPerWarp, site);
}

}  // namespace cutlass
