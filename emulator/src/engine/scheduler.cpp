// Grid execution: worker threads take whole clusters; each cluster's threads run as fibers on that worker,
// in a seeded random order, switching only at synchronisation points (and at seeded preemption points), while
// the cluster's asynchronous copies land at scheduler points in a seeded random order.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cfenv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <numeric>
#include <sstream>
#include <thread>
#include <utility>

#if defined(__x86_64__)
#include <xmmintrin.h>
#endif
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif

#include "engine_internal.h"
#include <kestrune_emu/platform.h>
#include <kestrune_emu/shared_seams.h>

// run_grid validates a launch, takes a copy of the engine options and the static shared layout,
// and shuffles the cluster indices with the schedule seed. It then starts worker threads that
// claim clusters from that order through a shared atomic counter. Each worker borrows pooled
// WorkerResources, and run_cluster makes every thread of a cluster a fiber on its own mapped
// stack. It then repeatedly either lands an in-flight copy or resumes a randomly chosen ready
// fiber until no fiber is live. A fiber returns control through suspend, or through leave_fiber
// once it exits. A fault recorded in the launch aborts its cluster and every cluster of higher
// index, and the started fibers of an aborted cluster are unwound before the worker moves on.
thread_local uint3 threadIdx, blockIdx;
thread_local dim3 blockDim, gridDim;

namespace kestrune_emu {
namespace detail {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kFiberStackBytes = 1u << 20;
#else
constexpr size_t kFiberStackBytes = 256u << 10;
#endif
// Each fiber stack with its guard page costs two memory mappings; stay well inside the kernel's map limit.
constexpr unsigned kMaxFibersInFlight = 16384;
// Each window region starts on a multiple of this, so subtracting the region base leaves only the
// low 32 bits, which hold the GPU-style shared address.
constexpr uint64_t kWindowAlignment = 1ull << 32;
constexpr unsigned kPreemptionSpacing = 64;  // mean accesses between seeded yields is half of this
// Stack tops a multiple of the stack size apart all map to the same cache sets; shifting each by a different
// number of cache lines keeps the hot top frames of many fibers in cache together.
constexpr size_t kStackColours = 61, kCacheLine = 64;

// Queried once and cached; used for guard pages and for rounding window commits.
size_t page_bytes() {
  static const size_t bytes = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return bytes;
}
// Rounds up to a multiple of to, for example round_up(10, 8) is 16 and round_up(16, 8) stays 16;
// to must be nonzero.
size_t round_up(size_t v, size_t to) { return (v + to - 1) / to * to; }

[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "kestrune_emu: fatal: %s\n", what);
  std::abort();
}

// ---- global state -------------------------------------------------------------------------------------

std::mutex g_registry_mutex;
// bytes is the largest size registered for one base address, and references counts the
// registrations still open for that base.
struct Registration {
  size_t bytes;
  unsigned references;
};
std::map<uintptr_t, Registration>& registry() {
  static std::map<uintptr_t, Registration> map;
  return map;
}

std::mutex g_static_mutex;
uint32_t g_static_bytes = 0;  // bytes of static shared variables, placed from kReservedWindowBytes on
// Counts grids between their start and their end in run_grid; reserve_static_shared refuses to
// place variables while it is nonzero, because each launch takes a copy of the static layout.
std::atomic<int> g_running_grids{0};

std::mutex g_counters_mutex;
// Copied out by value under g_counters_mutex after every worker of a grid has joined.
GridCounters g_last_counters;

}  // namespace

// ---- worker resources: fiber stacks and shared windows, reused across launches ----------------------------
// The window of cluster rank r starts at (r << 24) past a 2^32 boundary, so the low 32 bits of a pointer into it
// are the block's shared address, (rank << 24) | offset, as on the GPU.

struct WorkerResources {
  // Stack i serves fiber i of whichever cluster the worker runs, so the vector grows to the
  // largest cluster seen and its mappings are kept for later launches.
  std::vector<char*> stacks;  // usable bottom of each stack (its guard page lies below)
  std::vector<char*> windows;
  // committed[slot] is the number of bytes at the start of that window that are already readable
  // and writable; it only grows.
  std::vector<size_t> committed;
  // cells and race are per-slot scratch vectors that setup_cluster reassigns for every cluster, so
  // only their capacity carries over.
  std::vector<std::vector<uint32_t>> cells;
  std::vector<std::vector<RaceCell>> race;

  // Maps stacks lazily up to index i, each with one PROT_NONE page below the usable part so that
  // an overflow faults instead of running into a neighbouring mapping.
  char* stack(size_t i) {
    while (stacks.size() <= i) {
      const size_t guard = page_bytes();
      void* m = mmap(nullptr, kFiberStackBytes + guard, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
      if (m == MAP_FAILED) fatal("cannot map a fiber stack");
      if (mprotect(m, guard, PROT_NONE) != 0) fatal("cannot protect a fiber stack guard page");
      stacks.push_back(static_cast<char*>(m) + guard);
    }
    return stacks[i];
  }

  // Reserves 2 * 2^32 bytes with no access and trims them to the one region that starts on a 2^32
  // boundary. For example, if mmap returns an address 0x1000 past a boundary, the head up to the
  // next boundary and the tail past one full region are unmapped. The slot's window then sits at
  // slot << kClusterRankShift inside its own region.
  char* window(size_t slot, size_t bytes) {
    while (windows.size() <= slot) {
      void* m = mmap(nullptr, 2 * kWindowAlignment, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
      if (m == MAP_FAILED) fatal("cannot reserve a shared-memory window");
      const uintptr_t begin = reinterpret_cast<uintptr_t>(m);
      const uintptr_t aligned = (begin + kWindowAlignment - 1) & ~(kWindowAlignment - 1);
      if (aligned > begin) munmap(m, aligned - begin);
      const uintptr_t end = begin + 2 * kWindowAlignment;
      if (end > aligned + kWindowAlignment) munmap(reinterpret_cast<void*>(aligned + kWindowAlignment), end - aligned - kWindowAlignment);
      windows.push_back(reinterpret_cast<char*>(aligned + (uint64_t{windows.size()} << kClusterRankShift)));
      committed.push_back(0);
      cells.emplace_back();
      race.emplace_back();
    }
    // The commit covers the page-rounded byte count from the window start. A later cluster that
    // needs more extends the commit, and one that needs less keeps the larger commit.
    const size_t needed = round_up(bytes, page_bytes());
    if (committed[slot] < needed) {
      if (mprotect(windows[slot], needed, PROT_READ | PROT_WRITE) != 0) fatal("cannot commit a shared-memory window");
      committed[slot] = needed;
    }
    return windows[slot];
  }
};

namespace {

std::mutex g_pool_mutex;
std::vector<std::unique_ptr<WorkerResources>>& resource_pool() {
  static std::vector<std::unique_ptr<WorkerResources>> pool;
  return pool;
}
// Takes the most recently released resources when any exist, so stacks and windows mapped by one
// launch are reused by the next.
std::unique_ptr<WorkerResources> acquire_resources() {
  std::lock_guard<std::mutex> lock(g_pool_mutex);
  auto& pool = resource_pool();
  if (pool.empty()) return std::make_unique<WorkerResources>();
  auto r = std::move(pool.back());
  pool.pop_back();
  return r;
}
void release_resources(std::unique_ptr<WorkerResources> r) {
  std::lock_guard<std::mutex> lock(g_pool_mutex);
  resource_pool().push_back(std::move(r));
}

thread_local Worker* t_worker __attribute__((tls_model("initial-exec"))) = nullptr;

// ---- fiber switching ---------------------------------------------------------------------------------------

#if defined(__SANITIZE_ADDRESS__)
thread_local const void* t_scheduler_stack_bottom = nullptr;
thread_local size_t t_scheduler_stack_size = 0;
#endif

// Publishes the fiber as current and loads its threadIdx and blockIdx into the thread-locals that
// kernel code reads. It then jumps into the fiber, passing &f, which fiber_entry reads on first
// entry. When control comes back, the fiber's new suspension context is saved so the next resume
// continues from there.
void enter_fiber(Worker& w, Fiber& f) {
  w.current = &f;
  threadIdx = f.thread_idx;
  blockIdx = f.block->idx;
#if defined(__SANITIZE_ADDRESS__)
  void* fake = nullptr;
  // The fake stack handle saved here lets AddressSanitizer restore the scheduler's stack state
  // when the fiber jumps back.
  __sanitizer_start_switch_fiber(&fake, f.stack_top - f.stack_bytes, f.stack_bytes);
#endif
  const fctx::transfer_t back = fctx::jump_fcontext(f.context, &f);
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_finish_switch_fiber(fake, nullptr, nullptr);
#endif
  f.context = back.fctx;
  w.current = nullptr;
}

// Jumps back to the scheduler context and, on a later resume, stores the scheduler's new context.
// A dying fiber passes nullptr to AddressSanitizer so that its fake stack is released, since it
// will never come back.
void leave_fiber(Worker& w, bool dying) {
#if defined(__SANITIZE_ADDRESS__)
  void* fake = nullptr;
  __sanitizer_start_switch_fiber(dying ? nullptr : &fake, t_scheduler_stack_bottom, t_scheduler_stack_size);
#else
  (void)dying;
#endif
  const fctx::transfer_t back = fctx::jump_fcontext(w.scheduler, nullptr);
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_finish_switch_fiber(fake, &t_scheduler_stack_bottom, &t_scheduler_stack_size);
#endif
  w.scheduler = back.fctx;
}

void fiber_entry(fctx::transfer_t from) {
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_finish_switch_fiber(nullptr, &t_scheduler_stack_bottom, &t_scheduler_stack_size);
#endif
  Worker& w = *t_worker;
  w.scheduler = from.fctx;
  Fiber& f = *static_cast<Fiber*>(from.data);
  const GridLaunch& grid = *w.launch->grid;
  try {
    // A fiber first resumed after its cluster was aborted skips the kernel and exits at once.
    if (!cluster_aborted(w)) grid.kernel->invoke(grid.params.data());
  } catch (const LaunchAborted&) {
  } catch (const std::exception& e) {
    // Other exceptions are turned into a launch failure. fail_at is wrapped in its own try because
    // the handlers catch a LaunchAborted thrown from it, and none may leave the fiber stack.
    try {
      fail_at(&f, cudaErrorLaunchFailure, std::string("a C++ exception left the kernel: ") + e.what(), {nullptr, 0}, {});
    } catch (const LaunchAborted&) {
    }
  } catch (...) {
    try {
      fail_at(&f, cudaErrorLaunchFailure, "a C++ exception left the kernel", {nullptr, 0}, {});
    } catch (const LaunchAborted&) {
    }
  }
  f.exited = true;
  leave_fiber(w, true);
  // No path resumes a fiber after it has set exited, so getting here means the scheduler state is
  // broken.
  fatal("an exited fiber was resumed");
}

// ---- cluster execution ---------------------------------------------------------------------------------------

uint3 unflatten(uint32_t linear, const dim3& extent) {
  // x varies fastest. For example, linear 13 in extent (4, 2, 2) gives x 1, y (13 / 4) % 2 = 1 and
  // z 13 / 8 = 1.
  return uint3{linear % extent.x, (linear / extent.x) % extent.y, linear / (extent.x * extent.y)};
}

std::string thread_range(uint32_t first, uint32_t last) {
  // Produces "thread 5" for a single thread, or "threads 0-31" for a run.
  return first == last ? "thread " + std::to_string(first) : "threads " + std::to_string(first) + "-" + std::to_string(last);
}

// Every waiting thread, consecutive threads of one block with the same wait merged into one line.
std::string deadlock_dump(Cluster& c) {
  std::ostringstream out;
  for (Block& b : c.blocks) {
    if (b.exited) continue;
    out << "block (" << b.idx.x << ", " << b.idx.y << ", " << b.idx.z << ") rank " << b.rank << ", " << b.live
        << " live threads:\n";
    std::string previous;
    uint32_t first = 0, last = 0;
    bool open = false;
    // Prints the pending run, if there is one, before a new wait text or a gap in thread ids
    // starts the next run. For example, threads 0 to 31 waiting on the same barrier and then
    // thread 32 on another give two lines.
    auto flush = [&] {
      if (open) out << "    " << thread_range(first, last) << ": " << previous << "\n";
    };
    for (Fiber* f : b.threads) {
      if (f->exited) continue;
      std::string what = describe_wait(*f);
      if (open && what == previous && f->tid == last + 1) {
        last = f->tid;
        continue;
      }
      flush();
      previous = std::move(what);
      first = last = f->tid;
      open = true;
    }
    flush();
    // Only barriers still holding arrivals, transaction bytes or waiters are listed; idle barriers
    // are omitted.
    for (auto& [addr, barrier] : b.mbarriers)
      if (barrier.pending != barrier.expected || barrier.tx != 0 || !barrier.waiters.empty())
        out << "    " << describe_barrier(b, addr, barrier) << "\n";
  }
  return out.str();
}

// A started fiber is resumed once more. While the cluster counts as aborted, its pending suspend
// throws LaunchAborted, which unwinds the kernel's frames back to fiber_entry before control
// returns. A fiber that never started has nothing on its stack and is only marked exited.
void unwind_all(Cluster& c) {
  Worker& w = worker();
  for (Fiber& f : c.fibers) {
    if (f.exited) continue;
    if (f.started) enter_fiber(w, f);
    f.exited = true;
  }
}

// Whether a scheduler point lands a copy now: at random ones, or (late) only once nothing else can happen.
bool delivery_due(Cluster& c) {
  // With completion late, a copy lands only when no fiber is ready. Any other schedule, early
  // included in this function, lands one when no fiber is ready or otherwise with chance 1 in 4
  // per scheduler point.
  if (c.in_flight.empty()) return false;
  if (c.launch->options.completion == CompletionSchedule::late) return c.ready.empty();
  return c.ready.empty() || c.completion_rng.below(4) == 0;
}

void deliver_one(Cluster& c) {
  const bool late = c.launch->options.completion == CompletionSchedule::late;
  // Late always takes the front entry, and the other schedules take a random one. Erasing from the
  // vector keeps the order of the remaining entries.
  const size_t pick = late ? 0 : c.completion_rng.below(c.in_flight.size());
  AsyncOp* op = c.in_flight[pick];
  c.in_flight.erase(c.in_flight.begin() + static_cast<std::ptrdiff_t>(pick));
  deliver(*op);
}

void resume(Worker& w, Fiber& f) {
  // started is set before the first jump, so unwind_all knows this fiber has frames to unwind.
  // On-exit bookkeeping runs on the scheduler stack after the fiber has left for good.
  f.started = true;
  enter_fiber(w, f);
  if (f.exited) on_thread_exit(f);
}

void setup_cluster(Cluster& c, Launch& launch, WorkerResources& resources, uint32_t index) {
  const GridLaunch& grid = *launch.grid;
  c.launch = &launch;
  c.index = index;
  // Each cluster's generators are seeded from the launch seed and the cluster index alone, so its
  // schedule does not depend on which worker runs it or when.
  c.schedule_rng = Rng(launch.options.schedule_seed * 0x100000001B3ull + index);
  c.completion_rng = Rng(launch.options.completion_seed * 0xC2B2AE3D27D4EB4Full + index);
  const uint3 cluster_pos = unflatten(index, launch.clusters);
  const uint32_t window_bytes = block_window_bytes(launch);
  const unsigned threads = launch.block_threads;
  c.blocks.resize(launch.cluster_blocks);
  c.fibers.resize(size_t{launch.cluster_blocks} * threads);
  for (uint32_t r = 0; r < launch.cluster_blocks; ++r) {
    Block& b = c.blocks[r];
    const uint3 local = unflatten(r, launch.cluster_dim);
    b.cluster = &c;
    b.rank = r;
    // The block's grid index is its cluster's position times the cluster extent plus its place in
    // the cluster. For example, cluster x 3 with cluster_dim.x 2 and local x 1 gives blockIdx.x 7.
    b.idx = uint3{cluster_pos.x * launch.cluster_dim.x + local.x, cluster_pos.y * launch.cluster_dim.y + local.y,
                  cluster_pos.z * launch.cluster_dim.z + local.z};
    b.window = resources.window(r, window_bytes);
    b.static_end = launch.static_end;
    b.dyn_base = launch.dyn_base;
    b.dyn_end = launch.dyn_base + static_cast<uint32_t>(grid.dynamic_smem);
    // One cell per granule of the window, zeroed for each cluster. Race cells are set up only when
    // race checking is on, and b.race is left unassigned otherwise.
    resources.cells[r].assign(window_bytes / kGranuleBytes, 0);
    b.cells = resources.cells[r].data();
    if (launch.options.check_races) {
      resources.race[r].resize(window_bytes / kGranuleBytes);
      b.race = resources.race[r].data();
    }
    // Uses the block's linear index in the whole grid so that its poison pattern does not depend
    // on cluster layout or on scheduling.
    const uint64_t block_linear = b.idx.x + uint64_t{grid.grid.x} * (b.idx.y + uint64_t{grid.grid.y} * b.idx.z);
    reset_block_memory(b, launch.options.poison_seed * 0x9E3779B97F4A7C15ull + block_linear, launch.options.check_races);
    b.live = threads;
    // The last warp of a partial block gets a mask of its real lanes only. For example, 40 threads
    // give two warps, and the second has 8 lanes and mask 0xFF.
    b.warps.assign((threads + kWarpSize - 1) / kWarpSize, Warp{});
    for (unsigned wi = 0; wi < b.warps.size(); ++wi) {
      const unsigned lanes = std::min(kWarpSize, threads - wi * kWarpSize);
      b.warps[wi].lanes = lanes == kWarpSize ? kFullMask : (1u << lanes) - 1;
    }
    b.threads.resize(threads);
    for (unsigned t = 0; t < threads; ++t) {
      const size_t i = size_t{r} * threads + t;
      Fiber& f = c.fibers[i];
      f.block = &b;
      f.tid = t;
      f.warp = t / kWarpSize;
      f.lane = t % kWarpSize;
      f.thread_idx = unflatten(t, grid.block);
      // Colours cycle through 61 offsets of up to 60 cache lines. For example, fiber 62 gets
      // colour 1, so its stack top sits 64 bytes below the mapping top and its usable size shrinks
      // by the same 64 bytes.
      const size_t colour = (i % kStackColours) * kCacheLine;
      f.stack_top = resources.stack(i) + kFiberStackBytes - colour;
      f.stack_bytes = kFiberStackBytes - colour;
#if defined(__SANITIZE_ADDRESS__)
      // A reused stack still carries the poisoned frames of the fiber that last ran on it.
      __asan_unpoison_memory_region(f.stack_top - f.stack_bytes, f.stack_bytes);
#endif
      // Every fiber gets a fresh context on each setup, so a reused stack starts again from
      // fiber_entry.
      f.context = fctx::make_fcontext(f.stack_top, f.stack_bytes, fiber_entry);
      b.threads[t] = &f;
    }
  }
  c.live = launch.cluster_blocks * threads;
  c.ready.reserve(c.fibers.size());
  for (Fiber& f : c.fibers) c.ready.push_back(&f);
  // Fisher–Yates shuffle with the schedule generator, so the first resume order is a seeded
  // permutation of all fibers.
  for (size_t i = c.ready.size(); i > 1; --i) std::swap(c.ready[i - 1], c.ready[c.schedule_rng.below(i)]);
}

void run_cluster(Worker& w, Launch& launch, WorkerResources& resources, uint32_t index) {
  Cluster c;
  setup_cluster(c, launch, resources, index);
  w.cluster = &c;
  // The countdown starts between 1 and kPreemptionSpacing and is re-armed with the same range by
  // maybe_preempt.
  w.yield_countdown = 1 + static_cast<unsigned>(c.schedule_rng.below(kPreemptionSpacing));
  try {
    while (c.live > 0) {
      if (cluster_aborted(w)) throw LaunchAborted{};
      // Delivery comes before the ready check, so a cluster whose fibers all wait on copies lands
      // one instead of reporting a deadlock.
      if (delivery_due(c)) {
        deliver_one(c);
        continue;
      }
      // Getting here with no ready fiber means nothing is in flight either, since delivery_due
      // returns true in that case. fail_at is given the per-block dump of waits.
      if (c.ready.empty())
        fail_at(nullptr, cudaErrorLaunchFailure,
                "deadlock: every live thread is blocked and no asynchronous copy is in flight", {nullptr, 0},
                deadlock_dump(c));
      const size_t pick = c.schedule_rng.below(c.ready.size());
      Fiber* f = c.ready[pick];
      // Removes the pick by moving the last entry into its place, which is constant time but
      // changes the order the remaining entries are kept in.
      c.ready[pick] = c.ready.back();
      c.ready.pop_back();
      resume(w, *f);
    }
  } catch (const LaunchAborted&) {
    // The Cluster lives on this frame, so every fiber must have left its stack before the frame is
    // destroyed.
    unwind_all(c);
  }
  w.cluster = nullptr;
}

// ---- floating-point environment -----------------------------------------------------------------------------

#if defined(__x86_64__)
constexpr unsigned kMxcsrFlushToZero = 1u << 15;
constexpr unsigned kMxcsrDenormalsAreZero = 1u << 6;
constexpr unsigned kMxcsrRoundingMask = 3u << 13;
#endif

std::optional<std::string> fp_environment_problem() {
  std::string problems;
#if defined(__x86_64__)
  const unsigned csr = _mm_getcsr();
  // These MXCSR bits change SSE results on subnormals and rounding, and the C floating-point
  // environment is checked separately below.
  if (csr & kMxcsrFlushToZero) problems += " flush-to-zero (MXCSR bit 15) is set;";
  if (csr & kMxcsrDenormalsAreZero) problems += " denormals-are-zero (MXCSR bit 6) is set;";
  if (csr & kMxcsrRoundingMask) problems += " the SSE rounding mode is not round-to-nearest;";
#endif
  if (std::fegetround() != FE_TONEAREST) problems += " the rounding mode is not round-to-nearest;";
  if (problems.empty()) return std::nullopt;
  return problems;
}

// The registry is ordered by base address, so one pass merges overlapping or touching ranges. For
// example, [0,100), [50,200) and [200,300) become [0,300).
std::vector<AddressRange> registered_ranges() {
  std::lock_guard<std::mutex> lock(g_registry_mutex);
  std::vector<AddressRange> merged;
  for (const auto& [base, reg] : registry()) {
    const AddressRange r{base, base + reg.bytes};
    if (!merged.empty() && r.begin <= merged.back().end)
      merged.back().end = std::max(merged.back().end, r.end);
    else
      merged.push_back(r);
  }
  return merged;
}

std::optional<KernelFault> invalid(const std::string& what) {
  return KernelFault{cudaErrorInvalidConfiguration, "kestrune_emu: " + what};
}

std::optional<KernelFault> validate(const GridLaunch& grid) {
  if (grid.kernel == nullptr || grid.kernel->invoke == nullptr) return invalid("launch without a kernel");
  const dim3& b = grid.block;
  if (b.x == 0 || b.y == 0 || b.z == 0 || grid.grid.x == 0 || grid.grid.y == 0 || grid.grid.z == 0)
    return invalid("launch with a zero grid or block extent");
  // The product is formed in 64 bits so that large extents cannot wrap past the 1024 check.
  if (uint64_t{b.x} * b.y * b.z > 1024) return invalid("more than 1024 threads per block");
  const dim3& c = grid.cluster;
  // An all-zero cluster means no clustering. Otherwise every extent must be nonzero and must
  // divide the grid, and the rank count must fit above kClusterRankShift in a 32-bit address.
  if (c.x != 0 || c.y != 0 || c.z != 0) {
    if (c.x == 0 || c.y == 0 || c.z == 0 || grid.grid.x % c.x || grid.grid.y % c.y || grid.grid.z % c.z)
      return invalid("cluster dimensions do not divide the grid");
    if (uint64_t{c.x} * c.y * c.z > (1u << (32 - kClusterRankShift)))
      return invalid("cluster too large for the shared address encoding");
  }
  return std::nullopt;
}

}  // namespace

// Valid only on a worker thread during run_grid; elsewhere t_worker is null.
Worker& worker() { return *t_worker; }

bool in_kernel() { return t_worker != nullptr && t_worker->current != nullptr; }

bool cluster_aborted(const Worker& w) {
  // faulted_cluster holds a cluster index, and this cluster counts as aborted once that index is
  // at or below its own, so clusters of lower index run to completion.
  return w.launch->faulted_cluster.load(std::memory_order_relaxed) <= w.cluster->index;
}

Fiber& current_fiber(const CallSite& site) {
  Worker* w = t_worker;
  if (w == nullptr || w->current == nullptr) {
    // Prints the call site and aborts rather than returning, since there is no fiber to act on.
    std::fprintf(stderr, "kestrune_emu: fatal: a device operation ran outside a kernel (%s)\n", describe_site(site).c_str());
    std::abort();
  }
  return *w->current;
}

// Marks the fiber blocked while it is away. On return it throws LaunchAborted only when no
// exception is already unwinding, since a second throw during unwinding would terminate the
// process.
void suspend(Fiber& fiber) {
  Worker& w = *t_worker;
  fiber.blocked = true;
  leave_fiber(w, false);
  fiber.blocked = false;
  if (cluster_aborted(w) && std::uncaught_exceptions() == 0) throw LaunchAborted{};
}

void make_ready(Fiber& fiber) {
  // Clears the recorded wait so that deadlock_dump and describe_wait no longer report it, and
  // queues the fiber for a random pick.
  fiber.wait = WaitInfo{};
  fiber.block->cluster->ready.push_back(&fiber);
}

void maybe_preempt(Fiber& fiber) {
  Worker& w = *t_worker;
  // Most calls only count down. When the count reaches zero, the fiber requeues itself and
  // suspends, so the scheduler picks a random ready fiber, possibly this one again.
  if (--w.yield_countdown != 0) return;
  Cluster& c = *fiber.block->cluster;
  w.yield_countdown = 1 + static_cast<unsigned>(c.schedule_rng.below(kPreemptionSpacing));
  make_ready(fiber);
  suspend(fiber);
}

void on_thread_exit(Fiber& f) {
  Block& b = *f.block;
  Cluster& c = *b.cluster;
  --b.live;
  --c.live;
  // The exit is recorded in the warp and the barriers are re-checked, so peers waiting for this
  // thread are released rather than left waiting.
  b.warps[f.warp].exited |= 1u << f.lane;
  warp_check_exited_lane(b, f);
  block_barrier_check_complete(b);
  // An arrival counted in an earlier cluster barrier generation has already been consumed, so only
  // one from the current generation is withdrawn.
  if (f.cluster_arrived && f.cluster_arrive_generation == c.cluster_generation) --c.cluster_arrived;
  f.cluster_arrived = false;
  cluster_barrier_check_complete(c);
  if (b.live == 0) {
    check_block_quiescent(b);
    b.exited = true;
  }
}

uint32_t block_window_bytes(const Launch& launch) {
  // Covers static and dynamic shared memory, rounded to a whole multiple of eight granules.
  return static_cast<uint32_t>(round_up(launch.dyn_base + launch.grid->dynamic_smem, kGranuleBytes * 8));
}

}  // namespace detail

using namespace detail;

namespace {
constexpr const char* kCompletionVariable = "KESTRUNE_EMU_COMPLETION";
constexpr std::pair<CompletionSchedule, const char*> kCompletionNames[] = {
    {CompletionSchedule::random, "random"}, {CompletionSchedule::late, "late"}, {CompletionSchedule::early, "early"}};
}  // namespace

// Returns nullopt for any name not in kCompletionNames; matching is exact and case-sensitive.
std::optional<CompletionSchedule> completion_schedule_named(const std::string& name) {
  for (const auto& [schedule, text] : kCompletionNames)
    if (name == text) return schedule;
  return std::nullopt;
}

const char* completion_schedule_name(CompletionSchedule schedule) {
  for (const auto& [known, text] : kCompletionNames)
    if (known == schedule) return text;
  return "unknown";
}

EngineOptions default_engine_options() {
  EngineOptions options;
  // An unset or empty variable keeps the default schedule, and an unknown name aborts the process.
  if (const char* name = std::getenv(kCompletionVariable); name != nullptr && *name != '\0') {
    const std::optional<CompletionSchedule> schedule = completion_schedule_named(name);
    if (!schedule) {
      std::fprintf(stderr, "kestrune_emu: fatal: %s=%s names no completion schedule (random, late or early)\n",
                   kCompletionVariable, name);
      std::abort();
    }
    options.completion = *schedule;
  }
  return options;
}

EngineOptions& engine_options() {
  // Initialised once on first use, so the environment variable is read only then; later changes go
  // through the returned reference.
  static EngineOptions options = default_engine_options();
  return options;
}

GridCounters last_grid_counters() {
  std::lock_guard<std::mutex> lock(g_counters_mutex);
  return g_last_counters;
}

void register_device_allocation(const void* base, size_t bytes) {
  std::lock_guard<std::mutex> lock(g_registry_mutex);
  // Registering the same base again keeps the larger size and adds a reference instead of adding a
  // second entry.
  auto [it, inserted] = registry().try_emplace(reinterpret_cast<uintptr_t>(base), Registration{bytes, 1});
  if (!inserted) {
    it->second.bytes = std::max(it->second.bytes, bytes);
    ++it->second.references;
  }
}

void unregister_device_allocation(const void* base) {
  std::lock_guard<std::mutex> lock(g_registry_mutex);
  auto it = registry().find(reinterpret_cast<uintptr_t>(base));
  // An unknown base is ignored, and the entry disappears only when its last reference is dropped.
  if (it != registry().end() && --it->second.references == 0) registry().erase(it);
}

uint32_t reserve_static_shared(size_t bytes, size_t alignment) {
  std::lock_guard<std::mutex> lock(g_static_mutex);
  if (g_running_grids.load() != 0) fatal("a static shared variable was placed while a grid runs");
  // Places the variable after the bytes already used, aligned. For example, with 10 bytes used and
  // alignment 8, the offset is kReservedWindowBytes plus 10, rounded up to a multiple of 8.
  const uint32_t offset = static_cast<uint32_t>(round_up(kReservedWindowBytes + g_static_bytes, alignment));
  g_static_bytes = offset + static_cast<uint32_t>(bytes) - kReservedWindowBytes;
  return offset;
}

size_t static_shared_bytes() {
  std::lock_guard<std::mutex> lock(g_static_mutex);
  return round_up(kReservedWindowBytes + g_static_bytes, kDynamicSharedAlignment);
}

uint3 current_thread_idx() { return current_fiber(CallSite::here()).thread_idx; }
uint3 current_block_idx() { return current_fiber(CallSite::here()).block->idx; }
dim3 current_block_dim() {
  // Called only for its check that a kernel is running; the dimension comes from the launch.
  current_fiber(CallSite::here());
  return t_worker->launch->grid->block;
}
dim3 current_grid_dim() {
  current_fiber(CallSite::here());
  return t_worker->launch->grid->grid;
}
char* current_shared_window() { return current_fiber(CallSite::here()).block->window; }
char* current_dynamic_shared() {
  Block& b = *current_fiber(CallSite::here()).block;
  return b.window + b.dyn_base;
}

std::optional<KernelFault> run_grid(const GridLaunch& grid) {
  if (auto bad = validate(grid)) return bad;
  if (auto problem = fp_environment_problem())
    return KernelFault{cudaErrorLaunchFailure,
                       "kestrune_emu: the floating-point environment of the launching thread is not the default:" +
                           *problem + "\n  kernel: " + grid.kernel->name +
                           "\n  kernels form indices by adding subnormal patterns and must see subnormals; restore "
                           "the default environment (e.g. torch.set_flush_denormal(False))"};
  Launch launch;
  launch.grid = &grid;
  // The options are copied, so a change made during the launch does not affect it; the elected
  // lane is reduced to a valid lane number.
  launch.options = engine_options();
  launch.options.elected_lane %= kWarpSize;
  const bool clustered = grid.cluster.x != 0 || grid.cluster.y != 0 || grid.cluster.z != 0;
  // Without clusters each block forms a one-block cluster, so the same cluster path runs every
  // launch.
  launch.cluster_dim = clustered ? grid.cluster : dim3{1, 1, 1};
  launch.clusters = dim3{grid.grid.x / launch.cluster_dim.x, grid.grid.y / launch.cluster_dim.y,
                         grid.grid.z / launch.cluster_dim.z};
  launch.cluster_blocks = launch.cluster_dim.x * launch.cluster_dim.y * launch.cluster_dim.z;
  launch.block_threads = grid.block.x * grid.block.y * grid.block.z;
  launch.allocations = registered_ranges();
  {
    std::lock_guard<std::mutex> lock(g_static_mutex);
    // The count is raised under the same mutex that reserve_static_shared holds, so no placement
    // can slip in between this check and the copy of the static layout.
    ++g_running_grids;
    launch.static_end = kReservedWindowBytes + g_static_bytes;
    launch.dyn_base = static_cast<uint32_t>(round_up(launch.static_end, kDynamicSharedAlignment));
  }
  if (launch.dyn_base + grid.dynamic_smem >= kCtaAddressLimit) {
    // This is the only early return after the count was raised, and it lowers the count again.
    --g_running_grids;
    return invalid("dynamic shared memory beyond the 24-bit block window");
  }

  const uint64_t cluster_count = uint64_t{launch.clusters.x} * launch.clusters.y * launch.clusters.z;
  std::vector<uint32_t> order(cluster_count);
  std::iota(order.begin(), order.end(), 0u);
  // Uses the schedule seed with a separate constant, so the cluster order differs from the fiber
  // order within clusters.
  Rng order_rng(launch.options.schedule_seed ^ 0xD6E8FEB86659FD93ull);
  for (size_t i = order.size(); i > 1; --i) std::swap(order[i - 1], order[order_rng.below(i)]);

  const unsigned hardware = std::max(1u, std::thread::hardware_concurrency());
  const unsigned fibers_per_cluster = launch.cluster_blocks * launch.block_threads;
  unsigned workers = launch.options.worker_threads ? launch.options.worker_threads : hardware;
  workers = std::min<uint64_t>(workers, cluster_count);
  // Caps fibers in flight across workers. For example, 2048 fibers per cluster allow 16384 / 2048
  // = 8 workers, and at least one worker always runs.
  workers = std::max(1u, std::min(workers, kMaxFibersInFlight / std::max(1u, fibers_per_cluster)));

#if defined(__x86_64__)
  const unsigned caller_csr = _mm_getcsr();
#endif
  std::atomic<size_t> next{0};
  auto work = [&] {
#if defined(__x86_64__)
    // New threads do not take over the caller's MXCSR, so each worker copies the state that
    // fp_environment_problem has just checked.
    _mm_setcsr(caller_csr);
#endif
    std::unique_ptr<WorkerResources> resources = acquire_resources();
    Worker w;
    w.launch = &launch;
    t_worker = &w;
    blockDim = grid.block;
    gridDim = grid.grid;
    // Workers claim positions in the shuffled order one at a time. A cluster at or after the
    // faulted index is skipped without being set up.
    for (size_t i; (i = next.fetch_add(1)) < order.size();)
      if (order[i] < launch.faulted_cluster.load()) run_cluster(w, launch, *resources, order[i]);
    t_worker = nullptr;
    release_resources(std::move(resources));
  };
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < workers; ++i) threads.emplace_back(work);
  for (auto& t : threads) t.join();
  --g_running_grids;
  {
    std::lock_guard<std::mutex> lock(g_counters_mutex);
    // Published only after all workers have joined, so the counters are final for this grid.
    g_last_counters = GridCounters{launch.tma_bytes.load(), launch.global_bytes_written.load()};
  }
  return launch.fault;
}

}  // namespace kestrune_emu
