// Emulated-build stand-in for <cute/arch/copy_sm90_tma.hpp>: the three-dimensional TMA load. The stock
// header's host branch asserts, prints and copies nothing.
#pragma once

#include <cstdint>

#include <kestrune_emu/platform.h>

#include <cute/arch/util.hpp>

namespace cute {

namespace TMA {
// L2 cache policies of the TMA's cache-hint operand.
enum class CacheHintSm90 : uint64_t {
  EVICT_FIRST = 0x12F0000000000000,
};
}  // namespace TMA

struct SM90_TMA_LOAD_3D {
  // cp.async.bulk.tensor.3d.shared::cluster.global.mbarrier::complete_tx::bytes.L2::cache_hint: the box at
  // {crd0, crd1, crd2} of the tensor map lands in shared memory later and completes its bytes on the barrier.
  static void copy(void const* desc_ptr, uint64_t* mbar_ptr, uint64_t cache_hint, void* smem_ptr,
                   int32_t const& crd0, int32_t const& crd1, int32_t const& crd2,
                   kestrune_emu::CallSite site = kestrune_emu::CallSite::here()) {
    kestrune_emu::ptx::cp_async_bulk_tensor_3d(cast_smem_ptr_to_uint(smem_ptr, site), desc_ptr, crd0, crd1, crd2,
                                               cast_smem_ptr_to_uint(mbar_ptr, site), cache_hint, site);
  }
};

}  // namespace cute
