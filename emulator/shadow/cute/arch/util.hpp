// Emulated-build stand-in for <cute/arch/util.hpp>: the generic-to-shared address conversion. The stock
// header's host branch prints an error and returns 0.
#pragma once

#include <cstdint>

#include <kestrune_emu/platform.h>

namespace kestrune_emu::shadow {
inline constexpr int kThreadsPerWarp = 32;
// The member mask of a collective that the whole warp must join.
inline constexpr uint32_t kFullWarpMask = 0xffffffffu;
}  // namespace kestrune_emu::shadow

namespace cute {

// cvta.to.shared: the 32-bit shared address. A widened 32-bit shared address comes back unchanged, as on the GPU.
inline uint32_t cast_smem_ptr_to_uint(void const* const ptr,
                                      kestrune_emu::CallSite site = kestrune_emu::CallSite::here()) {
  return kestrune_emu::ptx::cvta_to_shared(ptr, site);
}

}  // namespace cute
