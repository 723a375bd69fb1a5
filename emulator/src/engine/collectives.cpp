// Warp collectives, block barriers and the cluster barrier: rendezvous of fibers with the GPU's semantics,
// checked for the same operation, mask and call site in every participant.
#include <cstring>
#include <sstream>

#include "engine_internal.h"
#include <kestrune_emu/ptx.h>

namespace kestrune_emu::detail {
namespace {

using device::BlockBarrierOp;
using device::WarpOp;

// Names each operation by the CUDA intrinsic or PTX instruction a kernel calls, for fault reports;
// the signed and unsigned min and max variants share one name. The fallback return covers a value
// outside the listed enumerators.
const char* warp_op_name(WarpOp op) {
  switch (op) {
    case WarpOp::sync: return "__syncwarp";
    case WarpOp::shfl_idx: return "__shfl_sync";
    case WarpOp::shfl_up: return "__shfl_up_sync";
    case WarpOp::shfl_down: return "__shfl_down_sync";
    case WarpOp::shfl_xor: return "__shfl_xor_sync";
    case WarpOp::shfl_up_pred: return "shfl.sync.up";
    case WarpOp::shfl_down_pred: return "shfl.sync.down";
    case WarpOp::ballot: return "__ballot_sync";
    case WarpOp::any: return "__any_sync";
    case WarpOp::all: return "__all_sync";
    case WarpOp::reduce_add: return "__reduce_add_sync";
    case WarpOp::reduce_or: return "__reduce_or_sync";
    case WarpOp::reduce_and: return "__reduce_and_sync";
    case WarpOp::reduce_xor: return "__reduce_xor_sync";
    case WarpOp::reduce_min_u:
    case WarpOp::reduce_min_s: return "__reduce_min_sync";
    case WarpOp::reduce_max_u:
    case WarpOp::reduce_max_s: return "__reduce_max_sync";
    case WarpOp::elect: return "elect.sync";
  }
  return "collective";
}

const char* barrier_op_name(BlockBarrierOp op) {
  switch (op) {
    case BlockBarrierOp::sync: return "__syncthreads";
    case BlockBarrierOp::red_or: return "__syncthreads_or";
    case BlockBarrierOp::red_and: return "__syncthreads_and";
    case BlockBarrierOp::red_popc: return "__syncthreads_count";
  }
  return "barrier";
}

// Call sites match when their lines are equal and their file pointers are identical or both
// non-null with equal text, so two separate copies of the same file name still match; a null file
// matches only another null.
bool same_site(const CallSite& a, const CallSite& b) {
  return a.line == b.line && (a.file == b.file || (a.file && b.file && std::strcmp(a.file, b.file) == 0));
}

// Formats as 0x and eight hex digits, e.g. 5 becomes 0x00000005, which fits the 16-byte buffer.
std::string hex(uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", v);
  return text;
}

// Accepts 1, 2, 4, 8, 16 and 32: w & (w - 1) clears the lowest set bit and is zero only for a
// single bit, so 24 & 23 = 16 is rejected.
bool is_power_of_two_width(uint32_t w) { return w >= 1 && w <= kWarpSize && (w & (w - 1)) == 0; }

// Source lane of a CUDA-style shuffle; returns lane itself where CUDA returns the caller's own value.
uint32_t shuffle_source(WarpOp op, uint32_t lane, uint32_t arg, uint32_t width) {
  // The width splits the warp into segments: base is the first lane of the caller's segment and
  // in_segment its offset in it, e.g. width 8 and lane 13 give base 8 and in_segment 5.
  const uint32_t base = lane & ~(width - 1);
  const uint32_t in_segment = lane & (width - 1);
  switch (op) {
    // The index wraps inside the segment: lane 13, width 8, arg 10 reads lane 8 + (10 & 7) = 10.
    case WarpOp::shfl_idx: return base + (arg & (width - 1));
    // Reading before the segment start keeps the caller's own value: in_segment 5 with arg 6
    // returns lane itself.
    case WarpOp::shfl_up: return in_segment < arg ? lane : lane - arg;
    // Reading past the segment end keeps the caller's own value: in_segment 5 + arg 3 = 8 reaches
    // width 8, so lane itself.
    case WarpOp::shfl_down: return in_segment + arg >= width ? lane : lane + arg;
    default: {  // xor: lanes of later segments are out of reach
      // The xor operand is cut to five bits; only a source at or beyond the end of the caller's
      // segment is replaced by the caller's own lane.
      const uint32_t src = lane ^ (arg & (kWarpSize - 1));
      return src >= base + width ? lane : src;
    }
  }
}

// shfl.sync.up/down with the instruction's c operand: c[4:0] clamp, c[12:8] segment mask.
uint32_t ptx_shuffle_source(WarpOp op, uint32_t lane, uint32_t b, uint32_t c, bool& in_range) {
  // max_lane takes the segmask bits from the caller's lane and the other bits from clamp. With c =
  // 0x1F (clamp 31, segmask 0), shfl.sync.down by 3 from lane 30 gives j = 33 > 31, so it is out
  // of range, the caller keeps its own value and in_range is false.
  const uint32_t clamp = c & 0x1F, segmask = (c >> 8) & 0x1F;
  const int32_t max_lane = static_cast<int32_t>((lane & segmask) | (clamp & ~segmask));
  // j is signed so an up shift below lane 0 stays negative: lane 1 minus 3 is -2, which is below
  // any max_lane and so out of range.
  const int32_t j = op == WarpOp::shfl_up_pred ? static_cast<int32_t>(lane) - static_cast<int32_t>(b & 0x1F)
                                               : static_cast<int32_t>(lane + (b & 0x1F));
  in_range = op == WarpOp::shfl_up_pred ? j >= max_lane : j <= max_lane;
  return in_range ? static_cast<uint32_t>(j) : lane;
}

uint32_t elected_lane(uint32_t mask) {
  // Walks upward from the launch option's preferred lane, wrapping modulo 32, to the first lane in
  // the mask: preferred 30 with mask 0x3 skips 30 and 31 and returns 0. The final 0 is reached
  // only for an empty mask, which warp_collective rules out because the caller's own bit must be
  // set.
  const uint32_t preferred = worker().launch->options.elected_lane;
  for (uint32_t k = 0; k < kWarpSize; ++k) {
    const uint32_t lane = (preferred + k) % kWarpSize;
    if (mask & (1u << lane)) return lane;
  }
  return 0;
}

// Runs once, in the lane whose arrival completes the mask: one pass over the participants computes
// every fold on the low 32 bits of their values, a second pass hands each lane its result.
void complete_warp_collective(Block& b, unsigned warp_index) {
  Warp& w = b.warps[warp_index];
  WarpCollective& col = w.collective;
  const uint32_t mask = col.mask;
  Fiber** lanes = &b.threads[warp_index * kWarpSize];
  uint64_t fold = 0;
  bool any = false, all = true;
  uint32_t ballot = 0;
  // Each accumulator starts at the identity of its fold, so the first participant's value sets it.
  uint64_t reduce_and = ~0ull, reduce_min_u = ~0ull, reduce_max_u = 0;
  int64_t reduce_min_s = INT64_MAX, reduce_max_s = INT64_MIN;
  for (uint32_t i = 0; i < kWarpSize; ++i) {
    if (!(mask & (1u << i))) continue;
    const uint32_t v32 = static_cast<uint32_t>(col.values[i]);
    // The sum is kept in 64 bits and truncated when it is handed out, so the result wraps modulo
    // 2^32.
    fold = col.op == WarpOp::reduce_add ? fold + v32 : col.op == WarpOp::reduce_xor ? fold ^ v32 : fold | v32;
    any |= v32 != 0;
    all &= v32 != 0;
    if (v32 != 0) ballot |= 1u << i;
    reduce_and &= v32;
    reduce_min_u = std::min<uint64_t>(reduce_min_u, v32);
    reduce_max_u = std::max<uint64_t>(reduce_max_u, v32);
    // The signed folds read the low 32 bits as int32, so 0xFFFFFFFF counts as -1 and is smaller
    // than 0.
    reduce_min_s = std::min<int64_t>(reduce_min_s, static_cast<int32_t>(v32));
    reduce_max_s = std::max<int64_t>(reduce_max_s, static_cast<int32_t>(v32));
  }
  // The lane is chosen once, so every participant reports the same elected lane.
  const uint32_t chosen = col.op == WarpOp::elect ? elected_lane(mask) : 0;
  for (uint32_t i = 0; i < kWarpSize; ++i) {
    if (!(mask & (1u << i))) continue;
    device::WarpResult r{0, false};
    switch (col.op) {
      case WarpOp::sync: break;
      case WarpOp::shfl_idx:
      case WarpOp::shfl_up:
      case WarpOp::shfl_down:
      case WarpOp::shfl_xor:
      case WarpOp::shfl_up_pred:
      case WarpOp::shfl_down_pred: {
        uint32_t src;
        if (col.op == WarpOp::shfl_up_pred || col.op == WarpOp::shfl_down_pred) {
          // For the PTX forms widths[i] carries the instruction's c operand, not a width.
          src = ptx_shuffle_source(col.op, i, col.args[i], col.widths[i], r.predicate);
        } else {
          // Each lane supplies its own width, so each lane's width is checked on its own.
          if (!is_power_of_two_width(col.widths[i]))
            fail_at(lanes[i], cudaErrorLaunchFailure, "shuffle width is not a power of two in [1, 32]", col.site,
                    "width " + std::to_string(col.widths[i]));
          src = shuffle_source(col.op, i, col.args[i], col.widths[i]);
        }
        // A lane that falls back to itself is always in the mask, so only a read of a
        // non-participant faults: mask 0x0000FFFF with shfl_idx arg 20 and width 32 reads lane 20
        // and fails.
        if (!(mask & (1u << src)))
          fail_at(lanes[i], cudaErrorLaunchFailure, "shuffle reads a lane that does not take part", col.site,
                  "source lane " + std::to_string(src) + ", mask " + hex(mask));
        r.value = col.values[src];
        break;
      }
      case WarpOp::ballot: r.value = ballot; break;
      case WarpOp::any: r.value = any; break;
      case WarpOp::all: r.value = all; break;
      case WarpOp::reduce_add:
      case WarpOp::reduce_or:
      case WarpOp::reduce_xor: r.value = static_cast<uint32_t>(fold); break;
      case WarpOp::reduce_and: r.value = static_cast<uint32_t>(reduce_and); break;
      case WarpOp::reduce_min_u: r.value = reduce_min_u; break;
      case WarpOp::reduce_max_u: r.value = reduce_max_u; break;
      case WarpOp::reduce_min_s: r.value = static_cast<uint32_t>(reduce_min_s); break;
      case WarpOp::reduce_max_s: r.value = static_cast<uint32_t>(reduce_max_s); break;
      case WarpOp::elect:
        r.value = chosen;
        r.predicate = i == chosen;
        break;
    }
    // The completing lane gets its result here too and reads it when warp_collective returns.
    lanes[i]->warp_result = r;
  }
  // Clearing active lets the warp's next collective start afresh with a new op, mask and site.
  col.active = false;
  // The warp epoch advances only when every existing lane either took part or has exited, that is
  // for a full-warp collective, the warp's ordering point.
  if ((mask | w.exited) == w.lanes) ++w.epoch;
  // The completing lane is running, not blocked, so only the lanes that suspended are woken.
  for (uint32_t i = 0; i < kWarpSize; ++i)
    if ((mask & (1u << i)) && lanes[i]->blocked) make_ready(*lanes[i]);
}

int release_block_barrier(Block& b) {
  BlockBarrier& bar = b.barrier;
  // If fewer threads are live than the block has, the barrier completes without the exited ones;
  // warn_once prints each distinct warning only once.
  if (b.live < b.threads.size())
    warn_once("kernel " + worker().launch->grid->kernel->name + ": block barrier " + barrier_op_name(bar.op) + " at " +
              describe_site(bar.site) + " completed with some threads of the block exited");
  int result = 0;
  switch (bar.op) {
    case BlockBarrierOp::sync: break;
    // With 5 threads arrived and 3 nonzero predicates: red_or gives 1, red_and gives 0 and
    // red_popc gives 3.
    case BlockBarrierOp::red_or: result = bar.count > 0; break;
    case BlockBarrierOp::red_and: result = bar.count == static_cast<int>(bar.arrived); break;
    case BlockBarrierOp::red_popc: result = bar.count; break;
  }
  // Advancing the block epoch marks the ordering point that race checking compares accesses
  // against.
  ++b.epoch;
  // The releasing thread never joins waiters; it gets the result as its return value instead.
  for (Fiber* f : bar.waiters) {
    f->barrier_result = result;
    make_ready(*f);
  }
  // The reset lets the block's next barrier open with a new op and site.
  bar.waiters.clear();
  bar.active = false;
  bar.arrived = 0;
  bar.count = 0;
  return result;
}

void release_cluster_barrier(Cluster& c) {
  // A new generation tells a waiting thread the barrier completed; each block's epoch advances and
  // is recorded as the point where this cluster barrier began.
  ++c.cluster_generation;
  c.cluster_arrived = 0;
  for (Block& b : c.blocks) b.cluster_barrier_epochs.push_back(++b.epoch);
  for (Fiber* f : c.cluster_waiters) make_ready(*f);
  c.cluster_waiters.clear();
}

std::string describe_collective(const WarpCollective& col) {
  return std::string(warp_op_name(col.op)) + " mask " + hex(col.mask) + " at " + describe_site(col.site) +
         ", lanes present " + hex(col.arrived);
}

}  // namespace

// A thread that exits while an active collective names it in the mask but has not yet arrived is a
// fault, because the collective could then never complete.
void warp_check_exited_lane(Block& b, Fiber& f) {
  const WarpCollective& col = b.warps[f.warp].collective;
  const uint32_t bit = 1u << f.lane;
  if (col.active && (col.mask & bit) && !(col.arrived & bit))
    fail_at(&f, cudaErrorLaunchFailure, "thread exited while its warp waits for it in a collective", {nullptr, 0},
            describe_collective(col));
}

void block_barrier_check_complete(Block& b) {
  // Tested with >= rather than ==, so the barrier still releases when the live count falls to or
  // below the arrivals already made.
  if (b.barrier.active && b.barrier.arrived >= b.live) release_block_barrier(b);
}

void cluster_barrier_check_complete(Cluster& c) {
  // The zero-arrival guard keeps an empty barrier from releasing when live reaches 0.
  if (c.cluster_arrived == 0 || c.cluster_arrived < c.live) return;
  if (c.live < c.fibers.size())
    warn_once("kernel " + worker().launch->grid->kernel->name +
              ": cluster barrier completed with some threads of the cluster exited");
  release_cluster_barrier(c);
}

std::string describe_wait(const Fiber& f) {
  const Block& b = *f.block;
  switch (f.wait.kind) {
    case WaitKind::block_barrier:
      return std::string(barrier_op_name(b.barrier.op)) + " at " + describe_site(f.wait.site) + " (" +
             std::to_string(b.barrier.arrived) + " of " + std::to_string(b.live) + " live threads arrived)";
    case WaitKind::warp_collective:
      return "warp collective " + describe_collective(b.warps[f.warp].collective);
    case WaitKind::mbarrier: {
      auto it = b.mbarriers.find(f.wait.address);
      std::string what = "mbarrier wait parity " + std::to_string(f.wait.parity) + " at " + describe_site(f.wait.site);
      // The barrier's own state is appended only while it is still in the block's map.
      if (it != b.mbarriers.end()) what += "; " + describe_barrier(b, f.wait.address, it->second);
      return what;
    }
    case WaitKind::cluster_barrier:
      return "barrier.cluster.wait at " + describe_site(f.wait.site) + " (" +
             std::to_string(b.cluster->cluster_arrived) + " of " + std::to_string(b.cluster->live) +
             " live cluster threads arrived)";
    case WaitKind::none: break;
  }
  return "runnable";
}

}  // namespace kestrune_emu::detail

namespace kestrune_emu::device {

using namespace kestrune_emu::detail;

// The first arriving lane opens the warp's collective and fixes its op, mask and site; later lanes
// must match all three. Each lane stores its value, argument and width, and the lane whose arrival
// makes arrived equal to mask computes every result, while the other lanes suspend until it wakes
// them.
WarpResult warp_collective(WarpOp op, uint32_t mask, uint64_t value, uint32_t arg, uint32_t width, CallSite site) {
  Fiber& f = current_fiber(site);
  Block& b = *f.block;
  Warp& w = b.warps[f.warp];
  const uint32_t bit = 1u << f.lane;
  auto call = [&] { return std::string(warp_op_name(op)) + " mask " + hex(mask); };
  if (!(mask & bit)) fail(cudaErrorLaunchFailure, "warp collective whose mask excludes the calling lane", site, call());
  // The mask may name only lanes that exist and have not exited, since any others could never
  // arrive.
  if (mask & ~w.lanes)
    fail(cudaErrorLaunchFailure, "warp collective whose mask names lanes that do not exist", site,
         call() + ", lanes of this warp " + hex(w.lanes));
  if (mask & w.exited)
    fail(cudaErrorLaunchFailure, "warp collective whose mask names exited lanes", site,
         call() + ", exited lanes " + hex(w.exited));
  WarpCollective& col = w.collective;
  if (!col.active) {
    col.active = true;
    col.op = op;
    col.mask = mask;
    col.site = site;
    col.arrived = 0;
  } else if (col.op != op || col.mask != mask || !same_site(col.site, site)) {
    fail(cudaErrorLaunchFailure, "warp collective divergence: lanes of one warp call different collectives", site,
         "this lane calls " + call() + "; waiting: " + describe_collective(col));
  }
  col.values[f.lane] = value;
  col.args[f.lane] = arg;
  col.widths[f.lane] = width;
  col.arrived |= bit;
  // Equality is reachable because the mask was checked above to hold only existing, unexited
  // lanes.
  if (col.arrived == mask) {
    complete_warp_collective(b, f.warp);
  } else {
    f.wait = WaitInfo{WaitKind::warp_collective, site};
    suspend(f);
  }
  // After resuming, warp_result holds what complete_warp_collective wrote for this lane.
  return f.warp_result;
}

// Unlike warp collectives, no mask is involved: the barrier waits for every live thread of the
// block, and the thread whose arrival makes arrived equal to live releases it and returns the
// result directly.
int block_barrier(BlockBarrierOp op, int predicate, CallSite site) {
  Fiber& f = current_fiber(site);
  Block& b = *f.block;
  BlockBarrier& bar = b.barrier;
  if (!bar.active) {
    bar.active = true;
    bar.op = op;
    bar.site = site;
  } else if (bar.op != op || !same_site(bar.site, site)) {
    fail(cudaErrorLaunchFailure, "block barrier divergence: threads of one block wait at different barriers", site,
         std::string("this thread calls ") + barrier_op_name(op) + "; " + std::to_string(bar.arrived) +
             " threads wait in " + barrier_op_name(bar.op) + " at " + describe_site(bar.site));
  }
  ++bar.arrived;
  // count counts nonzero predicates only, e.g. predicates 7, 0 and -1 add 2.
  bar.count += predicate != 0;
  if (bar.arrived == b.live) return release_block_barrier(b);
  f.wait = WaitInfo{WaitKind::block_barrier, site};
  bar.waiters.push_back(&f);
  suspend(f);
  return f.barrier_result;
}

uint32_t active_lanes() {
  const Fiber& f = current_fiber(CallSite::here());
  const Warp& w = f.block->warps[f.warp];
  // Lanes that exist minus those that exited: lanes 0xFFFFFFFF with exited 0x1 gives 0xFFFFFFFE.
  return w.lanes & ~w.exited;
}

void yield_thread() {
  Fiber& f = current_fiber(CallSite::here());
  // Marked ready before suspending, so the scheduler can pick this thread again.
  make_ready(f);
  suspend(f);
}

}  // namespace kestrune_emu::device

namespace kestrune_emu::ptx {

using namespace kestrune_emu::detail;

void barrier_cluster_arrive_relaxed(Site site) {
  Fiber& f = current_fiber(site);
  Cluster& c = *f.block->cluster;
  // Each arrive must be followed by a wait before the next arrive.
  if (f.cluster_arrived)
    fail(cudaErrorLaunchFailure, "barrier.cluster.arrive twice without a wait between", site, {});
  f.cluster_arrived = true;
  ++c.cluster_arrived;
  // The generation at arrival lets the matching wait tell whether the barrier has completed since.
  f.cluster_arrive_generation = c.cluster_generation;
  cluster_barrier_check_complete(c);
}

void barrier_cluster_wait_acquire(Site site) {
  Fiber& f = current_fiber(site);
  Cluster& c = *f.block->cluster;
  if (!f.cluster_arrived)
    fail(cudaErrorLaunchFailure, "barrier.cluster.wait without a prior barrier.cluster.arrive", site, {});
  // Arriving at generation 4 and having the last arriver release it to 5 means the wait sees 5 and
  // passes at once; if the generation is still 4, the thread suspends until released.
  if (c.cluster_generation == f.cluster_arrive_generation) {
    f.wait = WaitInfo{WaitKind::cluster_barrier, site};
    c.cluster_waiters.push_back(&f);
    suspend(f);
  }
  f.cluster_arrived = false;
  // Records the generation this thread has waited through.
  f.cluster_passed = c.cluster_generation;
}

uint32_t cluster_ctarank(Site site) { return current_fiber(site).block->rank; }

uint32_t cluster_nctarank(Site site) {
  return static_cast<uint32_t>(current_fiber(site).block->cluster->blocks.size());
}

bool elect_sync(uint32_t mask, Site site) {
  // The width passed has no effect on elect; the predicate is true only in the chosen lane.
  return device::warp_collective(device::WarpOp::elect, mask, 0, 0, kWarpSize, site).predicate;
}

uint32_t shfl_up_pred(uint32_t v, uint32_t delta, uint32_t c, uint32_t mask, bool& in_range, Site site) {
  // The c operand travels in the width slot, where complete_warp_collective hands it to
  // ptx_shuffle_source.
  const auto r = device::warp_collective(device::WarpOp::shfl_up_pred, mask, v, delta, c, site);
  in_range = r.predicate;
  return static_cast<uint32_t>(r.value);
}

uint32_t shfl_down_pred(uint32_t v, uint32_t delta, uint32_t c, uint32_t mask, bool& in_range, Site site) {
  const auto r = device::warp_collective(device::WarpOp::shfl_down_pred, mask, v, delta, c, site);
  in_range = r.predicate;
  return static_cast<uint32_t>(r.value);
}

}  // namespace kestrune_emu::ptx
