// Emulated-build stand-in for <cute/arch/cluster_sm90.hpp>: lane election and the cluster rank and address
// mapping. The stock header's host branches elect every lane, report rank 0 and map no address.
#pragma once

#include <cstdint>

#include <kestrune_emu/platform.h>

#include <cute/arch/util.hpp>

namespace cute {

// elect.sync over the full warp: 1 in exactly one lane, the same lane on every call; 0 in the others.
inline uint32_t elect_one_sync(kestrune_emu::CallSite site = kestrune_emu::CallSite::here()) {
  return kestrune_emu::ptx::elect_sync(kestrune_emu::shadow::kFullWarpMask, site) ? 1u : 0u;
}

// %cluster_ctarank.
inline uint32_t block_rank_in_cluster(kestrune_emu::CallSite site = kestrune_emu::CallSite::here()) {
  return kestrune_emu::ptx::cluster_ctarank(site);
}

// mapa.shared::cluster: the cluster address of the same offset in the block of that rank.
inline uint32_t set_block_rank(uint32_t smem_addr, uint32_t rank,
                               kestrune_emu::CallSite site = kestrune_emu::CallSite::here()) {
  return kestrune_emu::ptx::mapa_shared_cluster(smem_addr, rank, site);
}

}  // namespace cute
