// One function per GPU instruction that kernels and the shadow CUTLASS/CuTe/CUB headers issue as inline
// instruction text. Shared-memory operands are 32-bit window addresses as on the GPU: the address of offset o in
// the window of cluster rank r is (r << 24) | o, for .shared::cta (the executing block's own rank) and
// .shared::cluster alike; a launch without clusters has rank 0 only.
// Every function checks its operands and ends the launch with a report when the GPU would misbehave.
#pragma once

#include <cstddef>
#include <cstdint>

#include <kestrune_emu/call_site.h>

// Part of the shared library's interface, whatever the default visibility.
#pragma GCC visibility push(default)

namespace kestrune_emu::ptx {

using Site = ::kestrune_emu::CallSite;

// cvta.to.shared (cute::cast_smem_ptr_to_uint): the low 32 bits of a pointer into the own window; a widened
// 32-bit shared address passes through unchanged.
uint32_t cvta_to_shared(const void* generic, Site site = Site::here());
// The generic pointer of an address of the own block (a .shared::cta address or the own rank's cluster address).
void* shared_to_generic(uint32_t addr, Site site = Site::here());

unsigned __int128 ld_shared_b128(uint32_t addr, Site site = Site::here());
uint64_t ld_shared_b64(uint32_t addr, Site site = Site::here());
uint32_t ld_shared_b32(uint32_t addr, Site site = Site::here());
uint16_t ld_shared_b16(uint32_t addr, Site site = Site::here());
void st_shared_b128(uint32_t addr, unsigned __int128 value, Site site = Site::here());
void st_shared_b64(uint32_t addr, uint64_t value, Site site = Site::here());
void st_shared_b32(uint32_t addr, uint32_t value, Site site = Site::here());
void st_shared_b16(uint32_t addr, uint16_t value, Site site = Site::here());
void red_shared_add_u32(uint32_t addr, uint32_t value, Site site = Site::here());
uint32_t atom_shared_add_u32(uint32_t addr, uint32_t value, Site site = Site::here());  // returns the old value

[[noreturn]] void trap(Site site = Site::here());

void barrier_cluster_arrive_relaxed(Site site = Site::here());
void barrier_cluster_wait_acquire(Site site = Site::here());
uint32_t cluster_ctarank(Site site = Site::here());   // linear index in the cluster, x fastest
uint32_t cluster_nctarank(Site site = Site::here());
uint32_t mapa_shared_cluster(uint32_t addr, uint32_t rank, Site site = Site::here());
// getctarank.shared::cluster: the cluster rank of the block that holds a .shared::cluster address.
uint32_t getctarank_shared_cluster(uint32_t addr, Site site = Site::here());

// st.async.weak.shared::cluster.mbarrier::complete_tx::bytes: dst and mbar are .shared::cluster addresses of
// one block; the bytes land later and complete 16 (or 4) transaction bytes on mbar.
void st_async_v2_b64(uint32_t dst, uint64_t w0, uint64_t w1, uint32_t mbar, Site site = Site::here());
void st_async_b32(uint32_t dst, uint32_t value, uint32_t mbar, Site site = Site::here());

void mbarrier_init(uint32_t addr, uint32_t count, Site site = Site::here());
void mbarrier_arrive(uint32_t addr, Site site = Site::here());
void mbarrier_arrive_expect_tx(uint32_t addr, uint32_t tx_bytes, Site site = Site::here());
// Blocks until the phase changes or returns at once; true iff the phase of that parity has completed.
bool mbarrier_try_wait_parity(uint32_t addr, uint32_t parity, uint32_t suspend_hint_ns, Site site = Site::here());
void fence_mbarrier_init_release_cluster(Site site = Site::here());

bool elect_sync(uint32_t mask, Site site = Site::here());   // the same lane of mask every time

// cp.async.bulk.tensor.3d.shared::cluster.global.mbarrier::complete_tx::bytes.L2::cache_hint
void cp_async_bulk_tensor_3d(uint32_t smem_dst, const void* tensor_map, int32_t c0, int32_t c1, int32_t c2,
                             uint32_t mbar, uint64_t cache_hint, Site site = Site::here());

// prmt.b32 generic mode: selector nibble n picks byte (n & 7) of {b, a}; bit 3 replicates that byte's sign.
uint32_t prmt(uint32_t a, uint32_t b, uint32_t selector);
// shfl.sync.up/down.b32 d|p, v, delta, c, mask with c = (segment mask << 8) | clamp, as in the instruction.
uint32_t shfl_up_pred(uint32_t v, uint32_t delta, uint32_t c, uint32_t mask, bool& in_range, Site site = Site::here());
uint32_t shfl_down_pred(uint32_t v, uint32_t delta, uint32_t c, uint32_t mask, bool& in_range,
                        Site site = Site::here());
uint32_t lanemask_lt(Site site = Site::here());

// Global vector accesses; alignment = size, bounds against the registered allocations.
void st_global_b256(void* p, const void* src32, Site site = Site::here());
void st_global_b128(void* p, const void* src16, Site site = Site::here());
void st_global(void* p, const void* src, size_t bytes, Site site = Site::here());  // 8, 4, 2 or 1 bytes
void ld_global_nc_b256(const void* p, void* dst32, Site site = Site::here());
void ld_global_nc_b128(const void* p, void* dst16, Site site = Site::here());
void ld_global(const void* p, void* dst, size_t bytes, Site site = Site::here());  // 8, 4, 2 or 1 bytes

}  // namespace kestrune_emu::ptx

#pragma GCC visibility pop
