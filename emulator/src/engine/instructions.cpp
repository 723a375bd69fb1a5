// Stand-ins for single instructions: shared and global accesses, address conversions, trap, mapa, prmt.
#include <cstdio>
#include <cstring>

#include "engine_internal.h"
#include <kestrune_emu/ptx.h>

namespace kestrune_emu::detail {
namespace {

// Reads a T from the executing block's shared window. shared_access runs the bounds, alignment,
// copy-ownership and race checks for sizeof(T) bytes before the memcpy. The memcpy avoids reading
// through the returned char pointer as a T.
template <class T>
T load_shared(uint32_t addr, const CallSite& site) {
  Fiber& f = current_fiber(site);
  T value;
  std::memcpy(&value, shared_access(f, addr, sizeof(T), Access::read, site), sizeof(T));
  return value;
}

// Uses the same check path as load_shared, but the access is recorded as a write, so race tracking
// makes this thread the writer of every granule the value covers.
template <class T>
void store_shared(uint32_t addr, T value, const CallSite& site) {
  Fiber& f = current_fiber(site);
  std::memcpy(shared_access(f, addr, sizeof(T), Access::write, site), &value, sizeof(T));
}

// Read-modify-write of a 32-bit shared word, checked once as a single atomic access. It returns
// the value from before the addition. The sum wraps modulo 2^32: an old value of 0xFFFFFFFF plus 2
// stores 1 and returns 0xFFFFFFFF.
uint32_t add_shared(uint32_t addr, uint32_t value, const CallSite& site) {
  Fiber& f = current_fiber(site);
  char* p = shared_access(f, addr, 4, Access::atomic, site);
  uint32_t old;
  std::memcpy(&old, p, 4);
  const uint32_t sum = old + value;
  std::memcpy(p, &sum, 4);
  return old;
}

// A pointer counts as the block's own when its upper 32 bits equal those of the window base.
// Callers then pass its low 32 bits on as the shared address.
bool in_own_window(const Fiber& f, const void* p) {
  return (reinterpret_cast<uintptr_t>(p) >> 32) == (reinterpret_cast<uintptr_t>(f.block->window) >> 32);
}

// A pointer whose upper 32 bits are zero is taken as a 32-bit shared address widened to pointer
// size.
bool is_widened_shared_address(const void* p) { return (reinterpret_cast<uintptr_t>(p) >> 32) == 0; }

// Alignment is required to equal the width, so a 16-byte store needs 16-byte alignment. The range
// must lie inside one registered allocation of the launch. Only after the copy is the width added
// to the launch's written-byte counter.
void store_global(void* p, const void* src, size_t bytes, const CallSite& site) {
  current_fiber(site);
  check_global(p, bytes, bytes, site, "store");
  std::memcpy(p, src, bytes);
  worker().launch->global_bytes_written.fetch_add(bytes, std::memory_order_relaxed);
}

// Like store_global, but the caller chooses the alignment and no bytes are counted.
void load_global_aligned(const void* p, void* dst, size_t bytes, size_t alignment, const CallSite& site) {
  current_fiber(site);
  check_global(p, bytes, alignment, site, "load");
  std::memcpy(dst, p, bytes);
}

// The generic st_global and ld_global accept only 1, 2, 4 or 8 bytes. Wider accesses use the b128
// and b256 entry points.
void check_width(size_t bytes, const CallSite& site) {
  if (bytes != 1 && bytes != 2 && bytes != 4 && bytes != 8)
    fail(cudaErrorLaunchFailure, "global access of an unsupported width", site, std::to_string(bytes) + " bytes");
}

}  // namespace
}  // namespace kestrune_emu::detail

namespace kestrune_emu::device {

using namespace kestrune_emu::detail;

// A pointer inside the block's window goes to the checked shared add, using its low 32 bits. Any
// other pointer is a global atomic: it is checked for 4 bytes at 4-byte alignment, counted as 4
// written bytes, and done with a relaxed host atomic that returns the old value.
uint32_t atomic_add_u32(void* address, uint32_t value, CallSite site) {
  Fiber& f = current_fiber(site);
  if (in_own_window(f, address)) return add_shared(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(address)), value, site);
  check_global(address, 4, 4, site, "atomic");
  worker().launch->global_bytes_written.fetch_add(4, std::memory_order_relaxed);
  return __atomic_fetch_add(static_cast<uint32_t*>(address), value, __ATOMIC_RELAXED);
}

void load_global(const void* p, void* dst, size_t bytes, CallSite site) {
  // The alignment becomes the largest power of two up to 16 that divides bytes. For example, 12
  // bytes gives 4, 24 gives 8, 48 gives 16, and an odd size gives 1.
  size_t alignment = 1;
  while (alignment < 16 && bytes % (alignment * 2) == 0) alignment *= 2;
  load_global_aligned(p, dst, bytes, alignment, site);
}

void trap(CallSite site) {
  current_fiber(site);
  fail(cudaErrorLaunchFailure, "trap: the kernel aborted the launch", site, {});
}

}  // namespace kestrune_emu::device

namespace kestrune_emu::ptx {

using namespace kestrune_emu::detail;

// Accepts a pointer inside the executing block's window, or one already holding a zero-extended
// 32-bit value, and returns its low 32 bits. Any other pointer is reported as an illegal address,
// with the pointer printed.
uint32_t cvta_to_shared(const void* generic, Site site) {
  Fiber& f = current_fiber(site);
  if (in_own_window(f, generic) || is_widened_shared_address(generic))
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(generic));
  char text[32];
  std::snprintf(text, sizeof text, "%p", generic);
  fail(cudaErrorIllegalAddress, "cvta.to.shared of a pointer outside the block's shared window", site, text);
}

// Converts a shared::cluster address to a pointer into the executing block's own window, built
// from the resolved offset. An address whose rank bits name another block is rejected.
void* shared_to_generic(uint32_t addr, Site site) {
  Fiber& f = current_fiber(site);
  const SharedTarget t = resolve_cluster_address(f, addr, "shared address conversion", site);
  if (t.block != f.block)
    fail(cudaErrorLaunchFailure, "generic access to another block's shared memory", site,
         "address " + std::to_string(addr) + " lies in cluster rank " + std::to_string(t.block->rank) +
             "; other blocks are reached only by st.async");
  return f.block->window + t.offset;
}

// These fixed-width wrappers instantiate load_shared and store_shared. The width also sets the
// alignment shared_access requires, so ld_shared_b128 needs a 16-byte aligned address.
unsigned __int128 ld_shared_b128(uint32_t addr, Site site) { return load_shared<unsigned __int128>(addr, site); }
uint64_t ld_shared_b64(uint32_t addr, Site site) { return load_shared<uint64_t>(addr, site); }
uint32_t ld_shared_b32(uint32_t addr, Site site) { return load_shared<uint32_t>(addr, site); }
uint16_t ld_shared_b16(uint32_t addr, Site site) { return load_shared<uint16_t>(addr, site); }
void st_shared_b128(uint32_t addr, unsigned __int128 value, Site site) { store_shared(addr, value, site); }
void st_shared_b64(uint32_t addr, uint64_t value, Site site) { store_shared(addr, value, site); }
void st_shared_b32(uint32_t addr, uint32_t value, Site site) { store_shared(addr, value, site); }
void st_shared_b16(uint32_t addr, uint16_t value, Site site) { store_shared(addr, value, site); }
// red uses the same checked add as atom but drops the old value that atom returns.
void red_shared_add_u32(uint32_t addr, uint32_t value, Site site) { add_shared(addr, value, site); }
uint32_t atom_shared_add_u32(uint32_t addr, uint32_t value, Site site) { return add_shared(addr, value, site); }

void trap(Site site) { device::trap(site); }

// Puts rank above kClusterRankShift and keeps the offset that addr resolves to. For example, rank
// 1 with offset 0x400 gives (1 << kClusterRankShift) | 0x400. The offset must be below dyn_end of
// the block that addr itself names, not of the rank target.
uint32_t mapa_shared_cluster(uint32_t addr, uint32_t rank, Site site) {
  Fiber& f = current_fiber(site);
  const Cluster& c = *f.block->cluster;
  if (rank >= c.blocks.size())
    fail(cudaErrorLaunchFailure, "mapa to a rank outside the cluster", site,
         "rank " + std::to_string(rank) + ", the cluster has " + std::to_string(c.blocks.size()) + " blocks");
  const SharedTarget t = resolve_cluster_address(f, addr, "mapa", site);
  if (t.offset >= t.block->dyn_end)
    fail(cudaErrorLaunchFailure, "mapa of an address outside the block's window", site,
         "offset " + std::to_string(t.offset) + "; " + describe_window(*t.block));
  return (rank << kClusterRankShift) | t.offset;
}

// Returns the rank encoded in addr, after resolve_cluster_address has checked that it names an
// existing block.
uint32_t getctarank_shared_cluster(uint32_t addr, Site site) {
  Fiber& f = current_fiber(site);
  return resolve_cluster_address(f, addr, "getctarank", site).block->rank;
}

// Treats b:a as eight bytes, with a holding bytes 0-3 and b holding bytes 4-7. Selector nibble n
// sets result byte n: its low three bits pick the source byte, and bit 3 replaces that byte with
// its sign fill (0xFF or 0x00). Only the low 16 selector bits are read. With a = 0x44332211 and b
// = 0x88776655, selector 0x3210 returns a unchanged. Selector 0x000C gives 0x11111100, because
// byte 4 (0x55) has a clear top bit.
uint32_t prmt(uint32_t a, uint32_t b, uint32_t selector) {
  const uint64_t bytes = (static_cast<uint64_t>(b) << 32) | a;
  uint32_t result = 0;
  for (unsigned n = 0; n < 4; ++n) {
    const uint32_t nibble = (selector >> (4 * n)) & 0xF;
    uint32_t byte = static_cast<uint32_t>(bytes >> (8 * (nibble & 7))) & 0xFF;
    if (nibble & 8) byte = (byte & 0x80) ? 0xFF : 0x00;
    result |= byte << (8 * n);
  }
  return result;
}

// Sets a bit for every lane below the current one: lane 5 gives 0x1F and lane 0 gives 0.
uint32_t lanemask_lt(Site site) { return (1u << current_fiber(site).lane) - 1; }

// The b256 and b128 stores use their width as both the size and the required alignment.
void st_global_b256(void* p, const void* src32, Site site) { store_global(p, src32, 32, site); }
void st_global_b128(void* p, const void* src16, Site site) { store_global(p, src16, 16, site); }
void st_global(void* p, const void* src, size_t bytes, Site site) {
  check_width(bytes, site);
  store_global(p, src, bytes, site);
}
// The .nc loads require alignment equal to their width. The non-coherent form behaves here exactly
// like a plain checked load.
void ld_global_nc_b256(const void* p, void* dst32, Site site) { load_global_aligned(p, dst32, 32, 32, site); }
void ld_global_nc_b128(const void* p, void* dst16, Site site) { load_global_aligned(p, dst16, 16, 16, site); }
void ld_global(const void* p, void* dst, size_t bytes, Site site) {
  check_width(bytes, site);
  load_global_aligned(p, dst, bytes, bytes, site);
}

}  // namespace kestrune_emu::ptx
