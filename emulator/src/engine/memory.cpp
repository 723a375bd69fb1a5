// Checked shared and global memory: bounds, alignment, live barrier objects, bytes owned by in-flight async
// copies, and races between ordering points (per 2-byte granule of the window).
#include <algorithm>
#include <cstring>
#include <sstream>

#include "engine_internal.h"

namespace kestrune_emu::detail {
namespace {

constexpr uint16_t kRemoteThread = 0xFFFD;  // an access from another block of the cluster

struct Accessor {
  uint16_t tid;
  uint16_t warp_epoch;
  uint32_t epoch;
  CallSite site;
};

Accessor accessor_of(const Fiber& f, const CallSite& site) {
  const Block& b = *f.block;
  return Accessor{static_cast<uint16_t>(f.tid), static_cast<uint16_t>(b.warps[f.warp].epoch), b.epoch, site};
}

bool ordered(uint16_t prev_tid, uint32_t prev_epoch, uint16_t prev_warp_epoch, const Accessor& a) {
  if (prev_tid == kNoThread || prev_tid == a.tid || prev_epoch != a.epoch) return true;
  return prev_tid != kManyThreads && a.tid != kRemoteThread && prev_tid / kWarpSize == a.tid / kWarpSize &&
         prev_warp_epoch != a.warp_epoch;
}

std::string thread_name(uint16_t tid) {
  if (tid == kManyThreads) return "several threads";
  const dim3 extent = worker().launch->grid->block;
  std::ostringstream out;
  out << "thread (" << tid % extent.x << ", " << (tid / extent.x) % extent.y << ", " << tid / (extent.x * extent.y)
      << ")";
  return out.str();
}

const char* access_name(Access a) {
  switch (a) {
    case Access::read: return "read";
    case Access::write: return "write";
    default: return "atomic";
  }
}

[[noreturn]] void race(Access access, uint32_t addr, const char* other, uint16_t other_tid,
                       const char* other_file, uint32_t other_line, const CallSite& site) {
  std::ostringstream state;
  state << "shared offset " << addr << ": " << other << " by " << thread_name(other_tid) << " at "
        << describe_site(CallSite{other_file, other_line})
        << ", with no block barrier (or full-warp collective for threads of one warp) between the two";
  fail(cudaErrorLaunchFailure, std::string("race on shared memory: this ") + access_name(access) +
                                   " conflicts with an earlier access of another thread",
       site, state.str());
}

void check_race(Fiber& f, Block& b, uint32_t addr, uint32_t bytes, Access access, const CallSite& site) {
  const Accessor a = accessor_of(f, site);
  for (uint32_t g = addr / kGranuleBytes; g <= (addr + bytes - 1) / kGranuleBytes; ++g) {
    RaceCell& c = b.race[g];
    const uint32_t at = g * kGranuleBytes;
    const bool writer_ordered = ordered(c.w_tid, c.w_epoch, c.w_warp_epoch, a);
    const bool many_atomics_now = c.w_many_atomic && c.w_epoch == a.epoch;
    const bool reader_ordered = ordered(c.r_tid, c.r_epoch, c.r_warp_epoch, a);
    switch (access) {
      case Access::read:
        if (!writer_ordered || (many_atomics_now && c.w_tid != kNoThread))
          race(access, at, c.w_atomic ? "atomic update" : "write", c.w_tid, c.w_file, c.w_line, site);
        if (c.r_tid == kNoThread || reader_ordered) {
          c.r_tid = a.tid;
          c.r_file = site.file;
          c.r_line = site.line;
        } else if (c.r_tid != a.tid) {
          c.r_tid = kManyThreads;
        }
        c.r_epoch = a.epoch;
        c.r_warp_epoch = a.warp_epoch;
        break;
      case Access::write:
        if (!writer_ordered || many_atomics_now)
          race(access, at, c.w_atomic ? "atomic update" : "write", c.w_tid, c.w_file, c.w_line, site);
        if (!reader_ordered) race(access, at, "read", c.r_tid, c.r_file, c.r_line, site);
        c.w_atomic = 0;
        c.w_many_atomic = 0;
        break;
      case Access::atomic:
        if (!writer_ordered && !c.w_atomic)
          race(access, at, "write", c.w_tid, c.w_file, c.w_line, site);
        if (!reader_ordered) race(access, at, "read", c.r_tid, c.r_file, c.r_line, site);
        c.w_many_atomic = (!writer_ordered && c.w_tid != a.tid) || many_atomics_now;
        c.w_atomic = 1;
        break;
    }
    if (access != Access::read) {
      c.w_tid = a.tid;
      c.w_epoch = a.epoch;
      c.w_warp_epoch = a.warp_epoch;
      c.w_file = site.file;
      c.w_line = site.line;
      c.r_tid = kNoThread;
    }
  }
}

const MBarrier* barrier_overlapping(const Block& b, uint32_t addr, uint32_t bytes, uint32_t* where) {
  for (const auto& [at, barrier] : b.mbarriers)
    if (at < addr + bytes && addr < at + 8) {
      *where = at;
      return &barrier;
    }
  return nullptr;
}

[[noreturn]] void cell_conflict(Block& b, uint32_t cell, uint32_t addr, uint32_t bytes, const char* what,
                                const CallSite& site) {
  if (cell & kLiveBarrierCell) {
    uint32_t at = 0;
    const MBarrier* barrier = barrier_overlapping(b, addr, bytes, &at);
    fail(cudaErrorLaunchFailure, std::string(what) + " overlaps a live mbarrier object", site,
         "bytes [" + std::to_string(addr) + ", " + std::to_string(addr + bytes) + "); " +
             (barrier ? describe_barrier(b, at, *barrier) : std::string("barrier")));
  }
  const AsyncOp& op = *b.cluster->ops[cell - 1];
  std::ostringstream state;
  state << "bytes [" << addr << ", " << addr + bytes << ") belong to " << (op.kind == AsyncKind::tma ? "TMA copy" : "st.async")
        << " #" << op.id << " (" << op.bytes << " bytes at offset " << op.dst << ", issued at "
        << describe_site(op.site) << ", " << (op.delivered ? "landed" : "in flight")
        << ") whose barrier phase has not completed: wait on barrier at offset " << op.barrier << " (phase "
        << op.phase << ") first";
  fail(cudaErrorLaunchFailure, std::string(what) + " touches bytes of an asynchronous copy that is not yet complete",
       site, state.str());
}

}  // namespace

bool in_window_allocation(const Block& b, uint32_t offset, uint32_t bytes) {
  const uint64_t end = uint64_t{offset} + bytes;
  return (offset >= kReservedWindowBytes && end <= b.static_end) || (offset >= b.dyn_base && end <= b.dyn_end);
}

std::string describe_window(const Block& b) {
  std::ostringstream out;
  out << "the block's shared memory is static [" << kReservedWindowBytes << ", " << b.static_end << ") and dynamic ["
      << b.dyn_base << ", " << b.dyn_end << ")";
  return out.str();
}

char* shared_access(Fiber& f, uint32_t addr, uint32_t bytes, Access access, const CallSite& site) {
  maybe_preempt(f);
  Block& b = *f.block;
  auto range = [&] { return "access of " + std::to_string(bytes) + " bytes at shared address " + std::to_string(addr); };
  if (addr >> kClusterRankShift != b.rank)
    fail(cudaErrorIllegalAddress, "shared-memory access to another block's window", site,
         range() + " (cluster rank " + std::to_string(addr >> kClusterRankShift) + ", the executing block is rank " +
             std::to_string(b.rank) + "); these accesses address the executing block's own window");
  const uint32_t offset = addr & (kCtaAddressLimit - 1);
  if (!in_window_allocation(b, offset, bytes))
    fail(cudaErrorIllegalAddress, "shared-memory access outside the block's allocation", site,
         range() + "; " + describe_window(b));
  if (offset % bytes != 0) fail(cudaErrorMisalignedAddress, "misaligned shared-memory access", site, range());
  for (uint32_t g = offset / kGranuleBytes; g <= (offset + bytes - 1) / kGranuleBytes; ++g)
    if (b.cells[g] != 0) cell_conflict(b, b.cells[g], offset, bytes, "shared-memory access", site);
  if (b.race != nullptr) check_race(f, b, offset, bytes, access, site);
  return b.window + offset;
}

bool global_range_registered(const Launch& launch, uintptr_t begin, size_t bytes) {
  const auto& ranges = launch.allocations;
  auto it = std::upper_bound(ranges.begin(), ranges.end(), begin,
                             [](uintptr_t p, const AddressRange& r) { return p < r.begin; });
  if (it == ranges.begin()) return false;
  --it;
  return begin >= it->begin && begin + bytes <= it->end && begin + bytes >= begin;
}

void check_global(const void* p, size_t bytes, size_t alignment, const CallSite& site, const char* what) {
  const uintptr_t at = reinterpret_cast<uintptr_t>(p);
  auto range = [&] {
    std::ostringstream out;
    out << bytes << " bytes at " << p;
    return out.str();
  };
  if (at % alignment != 0)
    fail(cudaErrorMisalignedAddress, std::string("misaligned global ") + what, site,
         range() + ", needs " + std::to_string(alignment) + "-byte alignment");
  if (!global_range_registered(*worker().launch, at, bytes))
    fail(cudaErrorIllegalAddress, std::string("global ") + what + " outside every registered allocation", site,
         range());
}

void mark_live_barrier(Block& b, uint32_t addr) {
  for (uint32_t g = addr / kGranuleBytes; g < (addr + 8) / kGranuleBytes; ++g) b.cells[g] = kLiveBarrierCell;
}

void claim_async_bytes(Fiber& issuer, Block& b, AsyncOp& op) {
  const CallSite& site = op.site;
  for (uint32_t g = op.dst / kGranuleBytes; g < (op.dst + op.bytes) / kGranuleBytes; ++g)
    if (b.cells[g] != 0) cell_conflict(b, b.cells[g], op.dst, op.bytes, "an asynchronous copy's destination", site);
  if (b.race != nullptr) {
    Accessor a = accessor_of(issuer, site);
    if (issuer.block != &b) a = Accessor{kRemoteThread, 0, b.epoch, site};
    for (uint32_t g = op.dst / kGranuleBytes; g < (op.dst + op.bytes) / kGranuleBytes; ++g) {
      RaceCell& c = b.race[g];
      const uint32_t at = g * kGranuleBytes;
      if (!ordered(c.w_tid, c.w_epoch, c.w_warp_epoch, a))
        race(Access::write, at, "write", c.w_tid, c.w_file, c.w_line, site);
      if (!ordered(c.r_tid, c.r_epoch, c.r_warp_epoch, a))
        race(Access::write, at, "read", c.r_tid, c.r_file, c.r_line, site);
      c.w_tid = c.r_tid = kNoThread;
    }
  }
  for (uint32_t g = op.dst / kGranuleBytes; g < (op.dst + op.bytes) / kGranuleBytes; ++g) b.cells[g] = op.id;
}

void release_async_bytes(Block& b, const AsyncOp& op) {
  for (uint32_t g = op.dst / kGranuleBytes; g < (op.dst + op.bytes) / kGranuleBytes; ++g) b.cells[g] = 0;
}

void reset_block_memory(Block& b, uint64_t poison_seed, bool race_checking) {
  const uint32_t bytes = block_window_bytes(*worker().launch);
  Rng rng(poison_seed);
  for (uint32_t at = 0; at + 8 <= bytes; at += 8) {
    const uint64_t word = rng.next();
    std::memcpy(b.window + at, &word, 8);
  }
  if (race_checking) {
    const RaceCell empty{nullptr, nullptr, 0, 0, 0, 0, kNoThread, kNoThread, 0, 0, 0, 0};
    std::fill(b.race, b.race + bytes / kGranuleBytes, empty);
  }
}

}  // namespace kestrune_emu::detail
