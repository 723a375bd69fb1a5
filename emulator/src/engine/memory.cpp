// Checked shared and global memory: bounds, alignment, live barrier objects, bytes owned by in-flight async
// copies, and races between ordering points (per 2-byte granule of the window).
#include <algorithm>
#include <cstring>
#include <sstream>

#include "engine_internal.h"

namespace kestrune_emu::detail {
namespace {

constexpr uint16_t kRemoteThread = 0xFFFD;  // an access from another block of the cluster
constexpr const char* kUnwaitedDelivery =
    "shared memory an asynchronous copy delivered, not ordered after a wait on the barrier phase that counted the "
    "copy";

struct Accessor {
  uint16_t tid;            // kRemoteThread for a thread of another block
  uint32_t warp_epoch;
  uint32_t epoch;
  uint32_t cluster_epoch;  // a remote thread: the block epoch that the last cluster barrier it passed began
  CallSite site;
};

// A thread's access to the shared memory of block `b` (its own, or a cluster peer's).
Accessor accessor_of(const Fiber& f, const Block& b, const CallSite& site) {
  if (f.block != &b) {
    // cluster_passed counts the cluster barriers the thread has passed. Entry cluster_passed - 1
    // of the target's cluster_barrier_epochs is the block epoch of the last of them, or 0 if none
    // was passed.
    const uint32_t passed = f.cluster_passed == 0 ? 0 : b.cluster_barrier_epochs[f.cluster_passed - 1];
    return Accessor{kRemoteThread, 0, b.epoch, passed, site};
  }
  return Accessor{static_cast<uint16_t>(f.tid), b.warps[f.warp].epoch, b.epoch, 0, site};
}

// Whether an earlier access happens before a. An empty record is always ordered. A remote accessor
// is ordered only after accesses from epochs before its last cluster barrier. The same thread or
// an earlier block epoch is ordered. Otherwise, only a single earlier thread of the same warp
// whose warp epoch has since changed is ordered. Warp epochs compare in 16 bits, as the cells
// store them.
bool ordered(uint16_t prev_tid, uint32_t prev_epoch, uint16_t prev_warp_epoch, const Accessor& a) {
  if (prev_tid == kNoThread) return true;
  if (a.tid == kRemoteThread) return prev_epoch < a.cluster_epoch;
  if (prev_tid == a.tid || prev_epoch != a.epoch) return true;
  return prev_tid != kManyThreads && prev_tid / kWarpSize == a.tid / kWarpSize &&
         prev_warp_epoch != static_cast<uint16_t>(a.warp_epoch);
}

// Whether the accessing thread waited through the phase that counted `op`, or is ordered after a thread that did.
bool delivery_ordered(const AsyncOp& op, const Accessor& a) {
  const BarrierLog& log = *op.log;
  // A phase that has not completed offers no wait to be ordered after. A local thread is ordered
  // if it waited past the phase itself, if a block barrier followed the first wait through the
  // phase, or if its warp's epoch advanced past that warp's first wait.
  if (op.phase >= log.completed()) return false;
  const uint32_t first = log.first_wait[op.phase].epoch;
  if (a.tid == kRemoteThread) return first < a.cluster_epoch;
  return log.waited[a.tid] > op.phase || first < a.epoch ||
         log.warp_epochs[size_t{op.phase} * log.warps + a.tid / kWarpSize] < a.warp_epoch;
}

// Splits the linear index with the block extent. With extent (32, 4, 1), tid 70 becomes (6, 2, 0).
std::string thread_name(uint32_t tid) {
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
    default: return "atomic update";
  }
}

// w_barrier marks accesses by mbarrier operations: an atomic one is an arrival or wait, and a
// write is an init.
const char* writer_name(const RaceCell& c) {
  if (c.w_barrier) return c.w_atomic ? "mbarrier arrival or wait" : "mbarrier.init";
  return c.w_atomic ? "atomic update" : "write";
}

// `this_access` conflicts with the earlier access `other` of the cell at `addr`.
[[noreturn]] void race(const Accessor& a, const std::string& this_access, const char* object, uint32_t addr,
                       const char* other, uint16_t other_tid, const char* other_file, uint32_t other_line) {
  std::ostringstream state;
  state << "shared offset " << addr << ": " << other << " by " << thread_name(other_tid) << " at "
        << describe_site(CallSite{other_file, other_line})
        << (a.tid == kRemoteThread
                ? ", with no cluster barrier between the two"
                : ", with no block barrier (or full-warp collective for threads of one warp) between the two");
  fail(cudaErrorLaunchFailure,
       "race on " + std::string(object) + ": this " + this_access + " conflicts with an earlier access of another thread",
       a.site, state.str());
}

// `access` is "read of", "asynchronous copy into", ...
[[noreturn]] void unwaited_delivery(const Block& b, const std::string& access, uint32_t addr, const AsyncOp& op,
                                    const Accessor& a) {
  const BarrierLog& log = *op.log;
  std::ostringstream state;
  state << "shared offset " << addr << " was written by " << describe_op(op) << ", counted by the mbarrier at shared "
        << "offset " << log.address << " of block (" << b.idx.x << ", " << b.idx.y << ", " << b.idx.z
        << ") initialised at " << describe_site(log.init_site) << "; ";
  if (a.tid != kRemoteThread) state << "this thread has waited through " << log.waited[a.tid] << " of its phases; ";
  // first_wait has entries only for completed phases, so a pending phase reports that nobody has
  // waited.
  const BarrierLog::FirstWait* first = op.phase < log.completed() ? &log.first_wait[op.phase] : nullptr;
  if (first != nullptr && first->tid != kNever)
    state << "phase " << op.phase << " was first waited through by " << thread_name(first->tid) << " at "
          << describe_site(first->site) << ", and no "
          << (a.tid == kRemoteThread ? "cluster barrier" : "block barrier, cluster barrier or full-warp collective")
          << " since orders that wait before this access";
  else
    state << "no thread has waited through phase " << op.phase;
  fail(cudaErrorLaunchFailure, access + " " + kUnwaitedDelivery, a.site, state.str());
}

// w_op holds the 1-based op id.
const AsyncOp& writer_op(const Block& b, const RaceCell& c) { return *b.cluster->ops[c.w_op - 1]; }

// `operation` names an mbarrier operation on the barrier's own bytes, null for a plain access.
void check_race(Block& b, const Accessor& a, uint32_t addr, uint32_t bytes, Access access, const char* operation) {
  const char* object = operation ? "an mbarrier" : "shared memory";
  const std::string this_access = operation ? operation : access_name(access);
  // Checks every granule the access spans, from addr / kGranuleBytes up to the granule of its last
  // byte.
  for (uint32_t g = addr / kGranuleBytes; g <= (addr + bytes - 1) / kGranuleBytes; ++g) {
    RaceCell& c = b.race[g];
    const uint32_t at = g * kGranuleBytes;
    // A granule last written by an async copy must be ordered after a wait on that copy's phase,
    // whatever the kind of access.
    if (c.w_tid == kAsyncWriter && !delivery_ordered(writer_op(b, c), a))
      unwaited_delivery(b, this_access + " of", at, writer_op(b, c), a);
    const bool writer_ordered = c.w_tid == kAsyncWriter || ordered(c.w_tid, c.w_epoch, c.w_warp_epoch, a);
    // w_many_atomic within the same epoch means several unordered threads updated the cell
    // atomically since the last block barrier. A plain access then races even if the latest atomic
    // is ordered.
    const bool many_atomics_now = c.w_many_atomic && c.w_epoch == a.epoch;
    const bool reader_ordered = ordered(c.r_tid, c.r_epoch, c.r_warp_epoch, a);
    const auto writer_race = [&] { race(a, this_access, object, at, writer_name(c), c.w_tid, c.w_file, c.w_line); };
    const auto reader_race = [&] { race(a, this_access, object, at, "read", c.r_tid, c.r_file, c.r_line); };
    switch (access) {
      case Access::read:
        if (!writer_ordered || (many_atomics_now && c.w_tid != kNoThread)) writer_race();
        // A read becomes the recorded reader if it is the first or is ordered after the previous
        // reader. Unordered reads from different threads collapse to kManyThreads, which ordered()
        // never treats as belonging to one warp.
        if (c.r_tid == kNoThread || reader_ordered) {
          c.r_tid = a.tid;
          c.r_file = a.site.file;
          c.r_line = a.site.line;
        } else if (c.r_tid != a.tid) {
          c.r_tid = kManyThreads;
        }
        c.r_epoch = a.epoch;
        c.r_warp_epoch = static_cast<uint16_t>(a.warp_epoch);
        break;
      case Access::write:
        if (!writer_ordered || many_atomics_now) writer_race();
        if (!reader_ordered) reader_race();
        c.w_atomic = 0;
        c.w_many_atomic = 0;
        break;
      case Access::atomic:
        // Atomics do not race with each other: an unordered earlier writer is a race only if it
        // was a plain write. Concurrent atomics are remembered in w_many_atomic for later plain
        // accesses.
        if (!writer_ordered && !c.w_atomic) writer_race();
        if (!reader_ordered) reader_race();
        c.w_many_atomic = (!writer_ordered && c.w_tid != a.tid) || many_atomics_now;
        c.w_atomic = 1;
        break;
    }
    // Each write or atomic becomes the granule's writer and clears the reader. Readers not ordered
    // before it have already been reported.
    if (access != Access::read) {
      c.w_tid = a.tid;
      c.w_epoch = a.epoch;
      c.w_warp_epoch = static_cast<uint16_t>(a.warp_epoch);
      c.w_file = a.site.file;
      c.w_line = a.site.line;
      c.w_op = 0;
      c.w_barrier = operation != nullptr;
      c.r_tid = kNoThread;
    }
  }
}

// Linear search for a barrier whose 8 bytes intersect the range from addr to addr + bytes.
const MBarrier* barrier_overlapping(const Block& b, uint32_t addr, uint32_t bytes, uint32_t* where) {
  for (const auto& [at, barrier] : b.mbarriers)
    if (at < addr + bytes && addr < at + 8) {
      *where = at;
      return &barrier;
    }
  return nullptr;
}

// A cell holds either the live-barrier mark or a 1-based op id, and the report describes that
// owner.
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

// The allocation is the static range after the reserved bytes plus the dynamic range. Bytes
// between static_end and dyn_base fall outside both. end is 64-bit, so offset + bytes cannot wrap.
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

// Calls maybe_preempt first. It then requires the address's rank bits to match the executing
// block, the offset to lie in the allocation and be a multiple of the width, and no claimed or
// barrier granule in range. When race checking is on, the race check runs last. Returns the window
// pointer for the caller's memcpy.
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
  if (b.race != nullptr) check_race(b, accessor_of(f, b, site), offset, bytes, access, nullptr);
  return b.window + offset;
}

// upper_bound needs the allocations sorted by begin. It finds the first range starting after
// begin, and the one before it is the candidate. The last test rejects a begin + bytes that wraps.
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
  // Alignment is checked before registration, so a pointer that is both misaligned and
  // unregistered is reported as misaligned.
  if (at % alignment != 0)
    fail(cudaErrorMisalignedAddress, std::string("misaligned global ") + what, site,
         range() + ", needs " + std::to_string(alignment) + "-byte alignment");
  if (!global_range_registered(*worker().launch, at, bytes))
    fail(cudaErrorIllegalAddress, std::string("global ") + what + " outside every registered allocation", site,
         range());
}

void mark_live_barrier(Block& b, uint32_t addr) {
  // Marks the granules of the barrier's 8 bytes, so plain accesses and copy destinations that
  // overlap them are reported.
  for (uint32_t g = addr / kGranuleBytes; g < (addr + 8) / kGranuleBytes; ++g) b.cells[g] = kLiveBarrierCell;
}

// First rejects destinations over claimed or barrier granules. With race checking, the copy is
// then treated as a write by the issuer: an earlier async writer needs a wait, and other writers
// and readers must be ordered. Each granule then records the op as its writer, and the cells hold
// the op id until release_async_bytes.
void claim_async_bytes(Fiber& issuer, Block& b, AsyncOp& op) {
  const CallSite& site = op.site;
  for (uint32_t g = op.dst / kGranuleBytes; g < (op.dst + op.bytes) / kGranuleBytes; ++g)
    if (b.cells[g] != 0) cell_conflict(b, b.cells[g], op.dst, op.bytes, "an asynchronous copy's destination", site);
  if (b.race != nullptr) {
    const Accessor a = accessor_of(issuer, b, site);
    const std::string this_access = "asynchronous copy";
    for (uint32_t g = op.dst / kGranuleBytes; g < (op.dst + op.bytes) / kGranuleBytes; ++g) {
      RaceCell& c = b.race[g];
      const uint32_t at = g * kGranuleBytes;
      if (c.w_tid == kAsyncWriter) {
        if (!delivery_ordered(writer_op(b, c), a))
          unwaited_delivery(b, this_access + " into", at, writer_op(b, c), a);
      } else if (!ordered(c.w_tid, c.w_epoch, c.w_warp_epoch, a)) {
        race(a, this_access, "shared memory", at, writer_name(c), c.w_tid, c.w_file, c.w_line);
      }
      if (!ordered(c.r_tid, c.r_epoch, c.r_warp_epoch, a))
        race(a, this_access, "shared memory", at, "read", c.r_tid, c.r_file, c.r_line);
      c.w_tid = kAsyncWriter;
      c.w_op = op.id;
      c.w_file = site.file;
      c.w_line = site.line;
      c.w_atomic = c.w_many_atomic = c.w_barrier = 0;
      c.r_tid = kNoThread;
    }
  }
  for (uint32_t g = op.dst / kGranuleBytes; g < (op.dst + op.bytes) / kGranuleBytes; ++g) b.cells[g] = op.id;
}

void release_async_bytes(Block& b, const AsyncOp& op) {
  // Called when the phase that counted the op completes. The race cells keep the op as writer, so
  // later accesses still need a wait on that phase.
  for (uint32_t g = op.dst / kGranuleBytes; g < (op.dst + op.bytes) / kGranuleBytes; ++g) b.cells[g] = 0;
}

// Fills the window with 8-byte words from a generator seeded with poison_seed, so uninitialised
// shared memory reads back as the same data for a given seed. Race cells are reset to hold no
// recorded thread.
void reset_block_memory(Block& b, uint64_t poison_seed, bool race_checking) {
  const uint32_t bytes = block_window_bytes(*worker().launch);
  Rng rng(poison_seed);
  for (uint32_t at = 0; at + 8 <= bytes; at += 8) {
    const uint64_t word = rng.next();
    std::memcpy(b.window + at, &word, 8);
  }
  if (race_checking) {
    const RaceCell empty{nullptr, nullptr, 0, 0, 0, 0, 0, kNoThread, kNoThread, 0, 0, 0, 0, 0};
    std::fill(b.race, b.race + bytes / kGranuleBytes, empty);
  }
}

void check_barrier_access(Fiber& f, Block& b, uint32_t addr, Access access, const char* operation,
                          const CallSite& site) {
  // Barrier operations race-check the barrier's 8 bytes under the operation's name. Unlike
  // shared_access, they do not hit the live-barrier cell check.
  if (b.race != nullptr) check_race(b, accessor_of(f, b, site), addr, 8, access, operation);
}

}  // namespace kestrune_emu::detail
