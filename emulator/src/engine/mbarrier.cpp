// Transaction barriers (mbarrier) and the asynchronous copy engine (TMA tiled loads, st.async). Every async
// operation is tagged with the barrier phase current at issue; its bytes stay owned by it until that phase
// completes, so any access before the consumer's wait is reported.
#include <algorithm>
#include <cstring>
#include <sstream>

#include "engine_internal.h"
#include <kestrune_emu/ptx.h>
#include <kestrune_emu/tensor_map_layout.h>

namespace kestrune_emu::detail {
namespace {

constexpr uint64_t kBarrierSentinel = 0x6B6D626172726965ull;  // written into a live barrier's 8 bytes
constexpr uint32_t kTmaAlignment = 128;
constexpr uint32_t kSwizzle128Alignment = 1024;
constexpr uint32_t kSwizzle128Span = 128;
constexpr uint32_t kSwizzleUnit = 16;

// XORing with the barrier's offset makes the expected value differ per offset, so sentinel bytes
// copied to another offset do not pass there.
uint64_t sentinel_for(uint32_t addr) { return kBarrierSentinel ^ addr; }

// Writes the sentinel over the barrier's 8 window bytes. check_sentinel then detects any plain
// store that changed them while the barrier is live.
void write_sentinel(Block& b, uint32_t addr) {
  const uint64_t s = sentinel_for(addr);
  std::memcpy(b.window + addr, &s, 8);
}

// Runs on every barrier_at lookup and on each delivery. A mismatch means the 8 bytes were altered
// by something other than an mbarrier operation.
void check_sentinel(Block& b, uint32_t addr, const MBarrier& barrier, const CallSite& site) {
  uint64_t s;
  std::memcpy(&s, b.window + addr, 8);
  if (s != sentinel_for(addr))
    fail(cudaErrorLaunchFailure, "an mbarrier object was overwritten by a plain (generic) store", site,
         describe_barrier(b, addr, barrier));
}

// Ends the current phase. Every copy counted on it must have landed, and its destination granules
// are released so plain accesses may touch them. The phase then advances. The log gains one
// first-wait entry and one row of warp epochs set to kNever. Arrivals reset to the init count, tx
// resets to zero, and every waiter is made ready, so a resumed try_wait sees the advanced phase.
void complete_phase(Block& b, uint32_t addr, MBarrier& barrier) {
  for (AsyncOp* op : barrier.phase_ops) {
    if (!op->delivered)
      fail_for_op(*op, "barrier phase completed while an asynchronous copy counted on it is still in flight: "
                       "the phase expected fewer transaction bytes than its copies bring",
                  describe_barrier(b, addr, barrier));
    release_async_bytes(b, *op);
  }
  barrier.phase_ops.clear();
  ++barrier.phase;
  BarrierLog& log = *barrier.log;
  log.first_wait.emplace_back();
  log.warp_epochs.resize(log.warp_epochs.size() + log.warps, kNever);
  barrier.pending = barrier.expected;
  barrier.tx = 0;
  for (Fiber* f : barrier.waiters) make_ready(*f);
  barrier.waiters.clear();
}

// tx is signed: expect_tx adds bytes and deliveries subtract them. It can therefore go negative
// when copies land before the arrival that announces them. Both directions are bounded by
// kTxLimit.
void check_tx_range(Block& b, uint32_t addr, const MBarrier& barrier, const CallSite& site) {
  if (barrier.tx > kTxLimit || barrier.tx < -kTxLimit)
    fail(cudaErrorLaunchFailure, "mbarrier transaction count out of range", site, describe_barrier(b, addr, barrier));
}

// A phase completes only when every expected arrival has happened and the transaction count is
// exactly zero, whichever of the two comes last.
void complete_if_done(Block& b, uint32_t addr, MBarrier& barrier) {
  if (barrier.pending == 0 && barrier.tx == 0) complete_phase(b, addr, barrier);
}

// A thread other than the initialising one may use a barrier only after a block barrier ordered the init.
void check_init_ordered(const Fiber& f, const MBarrier& barrier, Block& b, uint32_t addr, const CallSite& site) {
  // An unchanged block epoch means no block barrier has been passed since the init. The
  // initialising thread itself is exempt.
  if (f.tid != barrier.init_tid && b.epoch == barrier.init_epoch)
    fail(cudaErrorLaunchFailure, "mbarrier used before its initialisation is ordered by a block barrier", site,
         describe_barrier(b, addr, barrier));
}

// Barrier operations other than remote completion act only on the executing block's barriers. This
// resolves the cluster address, rejects other ranks, and returns the window offset.
uint32_t own_barrier_address(Fiber& f, uint32_t addr, const char* operation, const CallSite& site) {
  const SharedTarget t = resolve_cluster_address(f, addr, operation, site);
  if (t.block != f.block)
    fail(cudaErrorLaunchFailure, std::string(operation) + " on a barrier of another block", site,
         "barrier address " + std::to_string(addr) + " lies in cluster rank " + std::to_string(t.block->rank));
  return t.offset;
}

// The op is owned by the cluster, and its id is its 1-based position in c.ops. The cells and race
// tables store that id, with 0 meaning none, and index back with ops[id - 1]. The op captures the
// barrier's current phase and log, so later checks know which phase counted it.
AsyncOp& new_op(Cluster& c, Fiber& issuer, AsyncKind kind, Block& dst_block, uint32_t dst, uint32_t bytes,
                uint32_t barrier_addr, const MBarrier& barrier, const CallSite& site) {
  c.ops.push_back(std::make_unique<AsyncOp>());
  AsyncOp& op = *c.ops.back();
  op.id = static_cast<uint32_t>(c.ops.size());
  op.kind = kind;
  op.dst_block = &dst_block;
  op.dst = dst;
  op.bytes = bytes;
  op.barrier = barrier_addr;
  op.phase = barrier.phase;
  op.log = barrier.log;
  op.issuer_block = issuer.block->idx;
  op.issuer_thread = issuer.thread_idx;
  op.site = site;
  return op;
}

// The destination granules are claimed first, so an overlapping or racing issue is reported at
// once. The op is then counted in the barrier's phase and in the destination's in-flight total.
// With the early schedule the copy lands immediately; otherwise it waits in the cluster's
// in-flight list.
void enqueue(Cluster& c, Fiber& issuer, AsyncOp& op, MBarrier& barrier) {
  claim_async_bytes(issuer, *op.dst_block, op);
  barrier.phase_ops.push_back(&op);
  ++op.dst_block->inflight_into;
  if (c.launch->options.completion == CompletionSchedule::early)
    deliver(op);
  else
    c.in_flight.push_back(&op);
}

// Each initialisation gets a new log owned by the cluster. An op issued earlier keeps pointing at
// its own log after a re-init. waited holds, per thread, the number of phases it has waited
// through, and warps sets the width of each per-phase row of warp_epochs.
BarrierLog* new_log(Block& b, uint32_t addr, const CallSite& site) {
  Cluster& c = *b.cluster;
  c.barrier_logs.push_back(std::make_unique<BarrierLog>());
  BarrierLog& log = *c.barrier_logs.back();
  log.address = addr;
  log.init_site = site;
  log.warps = static_cast<uint32_t>(b.warps.size());
  log.waited.assign(b.threads.size(), 0);
  return &log;
}

// Remote store that completes on a barrier. It requires a cluster of at least two blocks, the
// destination and the barrier in the same block, a destination aligned to the store's size, a
// target block that has not exited, destination bytes inside its allocation, and a barrier whose
// init was fenced.
void st_async(uint32_t dst, const void* bytes, uint32_t size, uint32_t mbar, const CallSite& site) {
  Fiber& f = current_fiber(site);
  Cluster& c = *f.block->cluster;
  if (c.blocks.size() < 2)
    fail(cudaErrorLaunchFailure, "st.async outside a cluster of more than one block", site, {});
  const SharedTarget d = resolve_cluster_address(f, dst, "st.async destination", site);
  const SharedTarget m = resolve_cluster_address(f, mbar, "st.async barrier", site);
  if (d.block != m.block)
    fail(cudaErrorLaunchFailure, "st.async destination and barrier lie in different blocks (dst CTA != mbar CTA)",
         site,
         "destination in cluster rank " + std::to_string(d.block->rank) + ", barrier in cluster rank " +
             std::to_string(m.block->rank) + "; map the barrier into the destination's block");
  if (d.offset % size != 0)
    fail(cudaErrorMisalignedAddress, "misaligned st.async destination", site, "offset " + std::to_string(d.offset));
  Block& target = *d.block;
  if (target.exited)
    fail(cudaErrorLaunchFailure, "st.async into a block that has exited", site,
         "destination cluster rank " + std::to_string(target.rank));
  if (!in_window_allocation(target, d.offset, size))
    fail(cudaErrorIllegalAddress, "st.async destination outside the block's allocation", site,
         "offset " + std::to_string(d.offset) + "; " + describe_window(target));
  MBarrier& barrier = barrier_at(target, m.offset, "st.async complete_tx", site);
  if (!barrier.fenced)
    fail(cudaErrorLaunchFailure, "st.async completes on a barrier whose initialisation was not fenced", site,
         describe_barrier(target, m.offset, barrier));
  // A remote issuer must have passed a cluster barrier after the fence: cluster_passed has to
  // exceed the cluster generation recorded by fence_mbarrier_init_release_cluster. A local issuer
  // is exempt from this check.
  if (&target != f.block && f.cluster_passed <= barrier.fence_cluster_generation)
    fail(cudaErrorLaunchFailure,
         "remote st.async not ordered after the barrier's initialisation (fence.mbarrier_init, then a cluster "
         "barrier)",
         site, describe_barrier(target, m.offset, barrier));
  AsyncOp& op = new_op(c, f, AsyncKind::st_async, target, d.offset, size, m.offset, barrier, site);
  // The bytes are copied when the store is issued, so the caller's buffer may change right after
  // this returns.
  op.payload.assign(static_cast<const uint8_t*>(bytes), static_cast<const uint8_t*>(bytes) + size);
  enqueue(c, f, op, barrier);
}

[[noreturn]] void tma_unsupported(const std::string& what, const CallSite& site) {
  fail(cudaErrorLaunchFailure, "TMA copy with a tensor map the emulator does not model: " + what, site, {});
}

}  // namespace

// in_flight counts this phase's ops that have not landed, and landed is the rest. Parity is the
// low bit of phase, the value try_wait_parity compares against.
std::string describe_barrier(const Block& b, uint32_t addr, const MBarrier& barrier) {
  unsigned in_flight = 0;
  for (const AsyncOp* op : barrier.phase_ops) in_flight += !op->delivered;
  std::ostringstream out;
  out << "mbarrier at shared offset " << addr << " of block (" << b.idx.x << ", " << b.idx.y << ", " << b.idx.z
      << "): phase " << barrier.phase << " (parity " << (barrier.phase & 1) << "), pending arrivals "
      << barrier.pending << " of " << barrier.expected << ", tx " << barrier.tx << ", async copies in flight "
      << in_flight << ", landed " << barrier.phase_ops.size() - in_flight << ", waiters " << barrier.waiters.size()
      << (barrier.fenced ? "" : ", init not fenced") << ", initialised at " << describe_site(barrier.init_site);
  return out.str();
}

// Bits from kClusterRankShift up name the block rank, and the bits below kCtaAddressLimit give the
// offset. Only the rank is checked here; callers check the offset against the block's allocation.
SharedTarget resolve_cluster_address(Fiber& f, uint32_t addr, const char* what, const CallSite& site) {
  Cluster& c = *f.block->cluster;
  const uint32_t rank = addr >> kClusterRankShift;
  if (rank >= c.blocks.size())
    fail(cudaErrorIllegalAddress, std::string(what) + ": .shared::cluster address names a rank outside the cluster",
         site, "address " + std::to_string(addr) + " names rank " + std::to_string(rank) + ", the cluster has " +
                   std::to_string(c.blocks.size()) + " blocks");
  return SharedTarget{&c.blocks[rank], addr & (kCtaAddressLimit - 1)};
}

// Barriers are keyed by window offset. An offset that was never initialised is reported, and the
// sentinel is verified on every lookup.
MBarrier& barrier_at(Block& b, uint32_t addr, const char* operation, const CallSite& site) {
  auto it = b.mbarriers.find(addr);
  if (it == b.mbarriers.end())
    fail(cudaErrorLaunchFailure, std::string(operation) + " on an uninitialised mbarrier", site,
         "shared offset " + std::to_string(addr) + " of block rank " + std::to_string(b.rank) + " holds no barrier");
  check_sentinel(b, addr, it->second, site);
  return it->second;
}

// Lands an op's payload. With 128-byte swizzle, each 16-byte unit goes to the address with bits
// 4-6 XORed by bits 7-9. For example, the unit at 0x090 (bits 7-9 equal to 1) goes to 0x090 ^ 0x10
// = 0x080. The op's bytes are then subtracted from tx, which may complete the phase. Its
// destination cells stay claimed until that completion.
void deliver(AsyncOp& op) {
  Block& b = *op.dst_block;
  if (op.swizzle_128b) {
    for (uint32_t u = 0; u < op.bytes; u += kSwizzleUnit) {
      const uint32_t a = op.dst + u;
      const uint32_t s = a ^ (((a >> 7) & 7) << 4);
      std::memcpy(b.window + s, op.payload.data() + u, kSwizzleUnit);
    }
  } else {
    std::memcpy(b.window + op.dst, op.payload.data(), op.bytes);
  }
  // Swapping with an empty vector frees the payload's capacity, which clear alone would keep.
  std::vector<uint8_t>().swap(op.payload);
  op.delivered = true;
  --b.inflight_into;
  MBarrier& barrier = b.mbarriers.at(op.barrier);
  check_sentinel(b, op.barrier, barrier, op.site);
  // A copy that lands after its barrier has moved to another phase is reported.
  if (barrier.phase != op.phase)
    fail_for_op(op, "asynchronous copy completes into a later barrier phase than the one it was issued in",
                describe_barrier(b, op.barrier, barrier));
  barrier.tx -= op.bytes;
  if (barrier.tx < -kTxLimit)
    fail_for_op(op, "mbarrier transaction count out of range", describe_barrier(b, op.barrier, barrier));
  complete_if_done(b, op.barrier, barrier);
}

// Runs when a wait sees a completed phase. For each phase from this thread's last recorded count
// up to the current phase, it records the first thread to wait through it (with block epoch and
// site) and, per warp, the first warp epoch. For example, waited at 2 and phase 4 records phases 2
// and 3. delivery_ordered later reads these records.
void record_wait(Fiber& f, MBarrier& barrier, const CallSite& site) {
  BarrierLog& log = *barrier.log;
  const Block& b = *f.block;
  const uint32_t warp_epoch = b.warps[f.warp].epoch;
  for (uint32_t phase = log.waited[f.tid]; phase < barrier.phase; ++phase) {
    BarrierLog::FirstWait& first = log.first_wait[phase];
    if (first.tid == kNever) first = BarrierLog::FirstWait{b.epoch, f.tid, site};
    uint32_t& warp_first = log.warp_epochs[size_t{phase} * log.warps + f.warp];
    if (warp_first == kNever) warp_first = warp_epoch;
  }
  log.waited[f.tid] = barrier.phase;
}

// Runs when a block exits. Any op in the cluster's in-flight list that still targets the block is
// reported. Every barrier must also be back at its full arrival count, with zero tx and no counted
// ops.
void check_block_quiescent(Block& b) {
  if (b.inflight_into != 0) {
    for (AsyncOp* op : b.cluster->in_flight)
      if (op->dst_block == &b)
        fail_for_op(*op, "block exited with asynchronous copies still in flight into its shared memory",
                    std::to_string(b.inflight_into) + " copies outstanding");
  }
  for (auto& [addr, barrier] : b.mbarriers)
    if (barrier.pending != barrier.expected || barrier.tx != 0 || !barrier.phase_ops.empty())
      fail_at(nullptr, cudaErrorLaunchFailure,
              "block exited with a barrier that is not quiescent (arrivals or transaction bytes left in its phase)",
              {nullptr, 0}, describe_barrier(b, addr, barrier));
}

}  // namespace kestrune_emu::detail

namespace kestrune_emu::ptx {

using namespace kestrune_emu::detail;

// The checks run in order: own block, 8-byte alignment, inside the allocation, then an arrival
// count in range. An existing barrier may be re-initialised only while it is quiescent. A fresh
// barrier must not cover granules that a copy still claims.
void mbarrier_init(uint32_t addr, uint32_t count, Site site) {
  Fiber& f = current_fiber(site);
  Block& b = *f.block;
  const uint32_t offset = own_barrier_address(f, addr, "mbarrier.init", site);
  if (offset % 8 != 0) fail(cudaErrorMisalignedAddress, "misaligned mbarrier", site, "offset " + std::to_string(offset));
  if (!in_window_allocation(b, offset, 8))
    fail(cudaErrorIllegalAddress, "mbarrier outside the block's allocation", site,
         "offset " + std::to_string(offset) + "; " + describe_window(b));
  if (count < 1 || count > kMaxArrivalCount)
    fail(cudaErrorLaunchFailure, "mbarrier.init with an arrival count outside [1, 2^20 - 1]", site,
         "count " + std::to_string(count));
  auto it = b.mbarriers.find(offset);
  if (it != b.mbarriers.end()) {
    const MBarrier& old = it->second;
    if (old.pending != old.expected || old.tx != 0 || !old.phase_ops.empty() || !old.waiters.empty())
      fail(cudaErrorLaunchFailure, "mbarrier re-initialised while live", site, describe_barrier(b, offset, old));
  } else {
    // A nonzero cell marks a copy's claim. The loop covers the granules of the barrier's 8 bytes.
    for (uint32_t g = offset / kGranuleBytes; g < (offset + 8) / kGranuleBytes; ++g)
      if (b.cells[g] != 0)
        fail(cudaErrorLaunchFailure, "mbarrier.init over bytes of an asynchronous copy in flight", site,
             "offset " + std::to_string(offset));
  }
  // The race check runs before the state is reset, so an unordered earlier access to these bytes
  // is reported against the init.
  check_barrier_access(f, b, offset, Access::write, "mbarrier.init", site);
  MBarrier& barrier = b.mbarriers[offset];
  // Resetting to a default MBarrier clears the phase, tx, fence state and lists, so a re-init
  // starts fresh.
  barrier = MBarrier{};
  barrier.expected = barrier.pending = count;
  barrier.init_epoch = b.epoch;
  barrier.init_tid = f.tid;
  barrier.init_site = site;
  barrier.log = new_log(b, offset, site);
  write_sentinel(b, offset);
  mark_live_barrier(b, offset);
}

// Fences only the barriers this thread initialised. Each records the current cluster generation,
// which remote st.async compares against. A barrier that is already fenced keeps its first
// generation.
void fence_mbarrier_init_release_cluster(Site site) {
  Fiber& f = current_fiber(site);
  Block& b = *f.block;
  for (auto& [addr, barrier] : b.mbarriers)
    if (barrier.init_tid == f.tid && !barrier.fenced) {
      barrier.fenced = true;
      barrier.fence_cluster_generation = b.cluster->cluster_generation;
    }
}

// Shared by arrive and arrive.expect_tx. tx_bytes is added before the arrival is consumed, so the
// phase completes only when the copies have already balanced it. For example, with count 1, a
// 256-byte copy that has already landed leaves tx at -256. An expect_tx of 256 then brings tx to 0
// and pending to 0, and the phase completes.
static void arrive(uint32_t addr, uint32_t tx_bytes, const char* operation, const CallSite& site) {
  Fiber& f = current_fiber(site);
  Block& b = *f.block;
  const uint32_t offset = own_barrier_address(f, addr, operation, site);
  MBarrier& barrier = barrier_at(b, offset, operation, site);
  check_init_ordered(f, barrier, b, offset, site);
  check_barrier_access(f, b, offset, Access::atomic, operation, site);
  if (barrier.pending == 0)
    fail(cudaErrorLaunchFailure, std::string(operation) + ": more arrivals than the barrier expects in this phase",
         site, describe_barrier(b, offset, barrier));
  barrier.tx += tx_bytes;
  check_tx_range(b, offset, barrier, site);
  --barrier.pending;
  complete_if_done(b, offset, barrier);
}

void mbarrier_arrive(uint32_t addr, Site site) { arrive(addr, 0, "mbarrier.arrive", site); }

void mbarrier_arrive_expect_tx(uint32_t addr, uint32_t tx_bytes, Site site) {
  arrive(addr, tx_bytes, "mbarrier.arrive.expect_tx", site);
}

// Returns true at once when the barrier's parity differs from parity, meaning the phase with that
// parity has completed. Otherwise the fiber is suspended among the waiters until complete_phase
// readies it. The suspend hint is ignored.
bool mbarrier_try_wait_parity(uint32_t addr, uint32_t parity, uint32_t suspend_hint_ns, Site site) {
  (void)suspend_hint_ns;
  Fiber& f = current_fiber(site);
  Block& b = *f.block;
  const uint32_t offset = own_barrier_address(f, addr, "mbarrier.try_wait.parity", site);
  MBarrier& barrier = barrier_at(b, offset, "mbarrier.try_wait.parity", site);
  check_init_ordered(f, barrier, b, offset, site);
  check_barrier_access(f, b, offset, Access::atomic, "mbarrier.try_wait.parity", site);
  // Only the low bit of the caller's parity is used.
  parity &= 1;
  if ((barrier.phase & 1) != parity) {
    record_wait(f, barrier, site);
    return true;
  }
  const uint32_t waited_phase = barrier.phase;
  f.wait = WaitInfo{WaitKind::mbarrier, site, offset, parity, waited_phase};
  barrier.waiters.push_back(&f);
  suspend(f);
  // Two completed phases flip the parity back, which would hide the completion this thread waited
  // for.
  if (barrier.phase - waited_phase >= 2)
    fail(cudaErrorLaunchFailure,
         "mbarrier wait missed a phase: the barrier completed two phases while this thread waited for one", site,
         "waited for parity " + std::to_string(parity) + " in phase " + std::to_string(waited_phase) + "; " +
             describe_barrier(b, offset, barrier));
  const bool completed = (barrier.phase & 1) != parity;
  if (completed) record_wait(f, barrier, site);
  return completed;
}

// w0 fills the first 8 bytes and w1 the next 8, in host byte order. The 16-byte store then needs a
// 16-byte aligned destination.
void st_async_v2_b64(uint32_t dst, uint64_t w0, uint64_t w1, uint32_t mbar, Site site) {
  uint8_t bytes[16];
  std::memcpy(bytes, &w0, 8);
  std::memcpy(bytes + 8, &w1, 8);
  st_async(dst, bytes, 16, mbar, site);
}

void st_async_b32(uint32_t dst, uint32_t value, uint32_t mbar, Site site) { st_async(dst, &value, 4, mbar, site); }

// Emulates a 3-D tiled load into the issuing block. It validates the map, the destination and the
// barrier, gathers the box into a zero-filled payload row by row, and enqueues the payload like
// st.async.
void cp_async_bulk_tensor_3d(uint32_t smem_dst, const void* tensor_map, int32_t c0, int32_t c1, int32_t c2,
                             uint32_t mbar, uint64_t cache_hint, Site site) {
  (void)cache_hint;  // performance only
  Fiber& f = current_fiber(site);
  Block& b = *f.block;
  Cluster& c = *b.cluster;
  if (reinterpret_cast<uintptr_t>(tensor_map) % alignof(CUtensorMap) != 0)
    fail(cudaErrorMisalignedAddress, "TMA tensor map operand not 64-byte aligned", site, {});
  // The map is copied out as raw bytes. A map without the expected magic value is rejected as not
  // encoded.
  EncodedTensorMap map;
  std::memcpy(&map, tensor_map, sizeof map);
  if (map.magic != kTensorMapMagic)
    fail(cudaErrorIllegalInstruction, "TMA tensor map operand is not an encoded tensor map", site, {});
  if (map.rank != 3)
    fail(cudaErrorLaunchFailure, "3-D TMA copy with a tensor map of rank " + std::to_string(map.rank), site, {});
  const uint32_t esize = tensor_map_element_bytes(map.dtype);
  if (esize == 0) tma_unsupported("data type " + std::to_string(map.dtype), site);
  if (map.interleave != CU_TENSOR_MAP_INTERLEAVE_NONE) tma_unsupported("interleaved layout", site);
  for (unsigned d = 0; d < 3; ++d)
    if (map.element_strides[d] != 1) tma_unsupported("element strides other than 1", site);
  const bool swizzle = map.swizzle == CU_TENSOR_MAP_SWIZZLE_128B;
  if (!swizzle && map.swizzle != CU_TENSOR_MAP_SWIZZLE_NONE) tma_unsupported("swizzle mode " + std::to_string(map.swizzle), site);

  const SharedTarget d = resolve_cluster_address(f, smem_dst, "TMA destination", site);
  if (d.block != &b)
    fail(cudaErrorLaunchFailure, "TMA destination not in the issuing block", site,
         "destination in cluster rank " + std::to_string(d.block->rank));
  // The swizzle in deliver spans address bits 4-9, which is 8 rows of 128 bytes. A swizzled
  // destination therefore needs 1024-byte alignment; an unswizzled one needs 128.
  const uint32_t alignment = swizzle ? kSwizzle128Alignment : kTmaAlignment;
  if (d.offset % alignment != 0)
    fail(cudaErrorMisalignedAddress, "misaligned TMA destination", site,
         "offset " + std::to_string(d.offset) + ", needs " + std::to_string(alignment) + "-byte alignment");
  // For example, a box of {64, 32, 1} with 2-byte elements gives 128-byte rows and 4096 bytes in
  // total. Rows must be whole 16-byte units, and swizzled rows at most 128 bytes.
  const uint32_t row_bytes = uint32_t{map.box[0]} * esize;
  const uint32_t bytes = row_bytes * map.box[1] * map.box[2];
  if (row_bytes % kSwizzleUnit != 0 || (swizzle && row_bytes > kSwizzle128Span))
    tma_unsupported("inner box of " + std::to_string(row_bytes) + " bytes", site);
  if (!in_window_allocation(b, d.offset, bytes))
    fail(cudaErrorIllegalAddress, "TMA destination outside the block's allocation", site,
         std::to_string(bytes) + " bytes at offset " + std::to_string(d.offset) + "; " + describe_window(b));
  const SharedTarget m = resolve_cluster_address(f, mbar, "TMA barrier", site);
  if (m.block != d.block)
    fail(cudaErrorLaunchFailure, "TMA barrier not in the destination's block", site,
         "barrier in cluster rank " + std::to_string(m.block->rank));
  MBarrier& barrier = barrier_at(b, m.offset, "TMA complete_tx", site);
  if (!barrier.fenced)
    fail(cudaErrorLaunchFailure, "TMA completes on a barrier whose initialisation was not fenced", site,
         describe_barrier(b, m.offset, barrier));
  check_init_ordered(f, barrier, b, m.offset, site);

  AsyncOp& op = new_op(c, f, AsyncKind::tma, b, d.offset, bytes, m.offset, barrier, site);
  op.swizzle_128b = swizzle;
  op.payload.assign(bytes, 0);
  const Launch& launch = *c.launch;
  const int64_t origin[3] = {c0, c1, c2};
  // Coordinates outside dims are skipped and stay zero in the payload: whole z or y slices are
  // skipped, and x is clipped to the range from max(c0, 0) up to min(c0 + box0, dims0). For
  // example, c0 = -3, box0 = 8 and dims0 = 100 copy x 0..4 to box column 3.
  for (uint32_t z = 0; z < map.box[2]; ++z) {
    const int64_t gz = origin[2] + z;
    if (gz < 0 || gz >= static_cast<int64_t>(map.dims[2])) continue;
    for (uint32_t y = 0; y < map.box[1]; ++y) {
      const int64_t gy = origin[1] + y;
      if (gy < 0 || gy >= static_cast<int64_t>(map.dims[1])) continue;
      const int64_t x_begin = std::max<int64_t>(origin[0], 0);
      const int64_t x_end = std::min<int64_t>(origin[0] + map.box[0], static_cast<int64_t>(map.dims[0]));
      if (x_begin >= x_end) continue;
      // Elements along dimension 0 are contiguous, while strides[1] and strides[2] are byte
      // strides. Each clipped run must lie inside one registered allocation before it is copied.
      const uintptr_t src = map.global_address + uint64_t(x_begin) * esize + uint64_t(gy) * map.strides[1] +
                            uint64_t(gz) * map.strides[2];
      const size_t run = size_t(x_end - x_begin) * esize;
      if (!global_range_registered(launch, src, run)) {
        std::ostringstream state;
        state << run << " bytes at 0x" << std::hex << src << std::dec << " for elements (" << x_begin << ".."
              << x_end - 1 << ", " << gy << ", " << gz << ") of a tensor map with dims {" << map.dims[0] << ", "
              << map.dims[1] << ", " << map.dims[2] << "}";
        fail(cudaErrorIllegalAddress, "TMA fetch outside every registered allocation", site, state.str());
      }
      // Offset into the payload, where rows are packed row_bytes apart. The x shift places a run
      // clipped by a negative c0.
      const size_t box_at = (size_t(z) * map.box[1] + y) * row_bytes + size_t(x_begin - origin[0]) * esize;
      std::memcpy(op.payload.data() + box_at, reinterpret_cast<const void*>(src), run);
    }
  }
  // The full box size is counted, including the zero-filled parts.
  c.launch->tma_bytes.fetch_add(bytes, std::memory_order_relaxed);
  enqueue(c, f, op, barrier);
}

}  // namespace kestrune_emu::ptx
