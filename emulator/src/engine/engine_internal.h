// State of a running grid, shared by the engine's translation units. One worker thread runs one cluster at a
// time; every block of that cluster and all their fibers live on that worker, so cluster state needs no locks.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/context/detail/fcontext.hpp>

#include <kestrune_emu/call_site.h>
#include <kestrune_emu/device_intrinsics.h>
#include <kestrune_emu/engine.h>

namespace kestrune_emu::detail {

namespace fctx = boost::context::detail;

inline constexpr unsigned kWarpSize = 32;
inline constexpr uint32_t kFullMask = 0xFFFFFFFFu;
inline constexpr uint32_t kReservedWindowBytes = 1024;
inline constexpr unsigned kClusterRankShift = 24;
inline constexpr uint32_t kCtaAddressLimit = 1u << kClusterRankShift;
inline constexpr uint32_t kGranuleBytes = 2;     // the smallest ptx shared access
inline constexpr int64_t kTxLimit = (1 << 20) - 1;
inline constexpr uint32_t kMaxArrivalCount = (1u << 20) - 1;
inline constexpr uint32_t kLiveBarrierCell = 0x80000000u;
inline constexpr uint16_t kNoThread = 0xFFFF;
inline constexpr uint16_t kManyThreads = 0xFFFE;
inline constexpr uint16_t kAsyncWriter = 0xFFFC;  // the last writer of the bytes was an asynchronous copy
inline constexpr uint32_t kNever = 0xFFFFFFFFu;
inline constexpr uint32_t kNoCluster = 0xFFFFFFFFu;

struct Fiber;
struct Block;
struct Cluster;
struct Launch;

// Thrown once the launch has its fault; unwinds a fiber to its entry (or the scheduler loop to its end).
struct LaunchAborted {};

class Rng {
 public:
  explicit Rng(uint64_t seed = 1) : state_(seed) {}
  uint64_t next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  uint64_t below(uint64_t n) { return next() % n; }

 private:
  uint64_t state_;
};

enum class WaitKind : uint8_t { none, block_barrier, warp_collective, mbarrier, cluster_barrier };

struct WaitInfo {
  WaitKind kind = WaitKind::none;
  CallSite site{nullptr, 0};
  uint32_t address = 0;  // mbarrier
  uint32_t parity = 0;
  uint32_t phase = 0;    // mbarrier phase when the wait began
};

struct Fiber {
  fctx::fcontext_t context = nullptr;
  char* stack_top = nullptr;
  size_t stack_bytes = 0;
  Block* block = nullptr;
  uint3 thread_idx{};
  uint32_t tid = 0, warp = 0, lane = 0;
  bool started = false, exited = false, blocked = false;
  WaitInfo wait;
  device::WarpResult warp_result{};
  int barrier_result = 0;
  bool cluster_arrived = false;
  uint64_t cluster_arrive_generation = 0;
  uint64_t cluster_passed = 0;  // cluster barriers this thread has waited through
};

struct WarpCollective {
  bool active = false;
  device::WarpOp op{};
  uint32_t mask = 0, arrived = 0;
  CallSite site{nullptr, 0};
  uint64_t values[kWarpSize]{};
  uint32_t args[kWarpSize]{};
  uint32_t widths[kWarpSize]{};
};

struct Warp {
  uint32_t epoch = 0;     // ordering points of this warp (full-warp collectives)
  uint32_t lanes = 0;     // lanes that exist
  uint32_t exited = 0;
  WarpCollective collective;
};

struct BlockBarrier {
  bool active = false;
  device::BlockBarrierOp op{};
  CallSite site{nullptr, 0};
  unsigned arrived = 0;
  int count = 0;
  std::vector<Fiber*> waiters;
};

struct AsyncOp;

// Who has waited through which phases of one barrier (from one initialisation on): the bytes its asynchronous
// copies delivered are ordered only before threads that waited through the copy's phase, or that a block
// barrier, cluster barrier or full-warp collective orders after such a thread.
struct BarrierLog {
  struct FirstWait {
    uint32_t epoch = kNever;  // block epoch of the first wait through the phase
    uint32_t tid = kNever;
    CallSite site{nullptr, 0};
  };
  uint32_t address = 0;
  CallSite init_site{nullptr, 0};
  uint32_t warps = 0;
  std::vector<uint32_t> waited;       // per thread of the block: the phases it has waited through
  std::vector<FirstWait> first_wait;  // per completed phase
  std::vector<uint32_t> warp_epochs;  // per completed phase and warp: warp epoch of that warp's first wait

  uint32_t completed() const { return static_cast<uint32_t>(first_wait.size()); }
};

struct MBarrier {
  uint32_t expected = 0, pending = 0, phase = 0;
  int64_t tx = 0;
  bool fenced = false;
  uint32_t init_epoch = 0, init_tid = 0;
  uint64_t fence_cluster_generation = 0;
  CallSite init_site{nullptr, 0};
  BarrierLog* log = nullptr;
  std::vector<Fiber*> waiters;
  std::vector<AsyncOp*> phase_ops;  // async operations tagged with the current phase
};

enum class AsyncKind : uint8_t { tma, st_async };

struct AsyncOp {
  uint32_t id = 0;
  AsyncKind kind{};
  Block* dst_block = nullptr;
  uint32_t dst = 0, bytes = 0;        // destination offset and size (also the transaction bytes)
  bool swizzle_128b = false;
  uint32_t barrier = 0;               // offset in dst_block
  uint32_t phase = 0;                 // barrier phase at issue
  const BarrierLog* log = nullptr;    // of that barrier
  bool delivered = false;
  std::vector<uint8_t> payload;
  // the issuer, for reports
  uint3 issuer_block{}, issuer_thread{};
  CallSite site{nullptr, 0};
};

// Per 2-byte granule of a window, only with race checking: last writer and readers since the last ordering
// point. Two accesses are ordered when one thread made both, a block barrier lies between them, or a
// full-warp collective does and both threads are in that warp. Bytes an asynchronous copy wrote (w_tid
// kAsyncWriter, w_op the copy) are ordered before the threads that waited through its barrier phase. The
// 8 bytes of an mbarrier take its operations as accesses: init writes, arrivals and waits are atomic.
struct RaceCell {
  const char* w_file;
  const char* r_file;
  uint32_t w_line, r_line;
  uint32_t w_epoch, r_epoch;
  uint32_t w_op;
  uint16_t w_tid, r_tid;
  uint16_t w_warp_epoch, r_warp_epoch;
  uint8_t w_atomic, w_many_atomic, w_barrier;
};

struct Block {
  Cluster* cluster = nullptr;
  uint3 idx{};
  uint32_t rank = 0;
  char* window = nullptr;
  uint32_t static_end = 0, dyn_base = 0, dyn_end = 0;
  std::vector<Fiber*> threads;
  unsigned live = 0;
  bool exited = false;
  uint32_t epoch = 0;  // completed block barriers (and cluster barriers)
  std::vector<uint32_t> cluster_barrier_epochs;  // per completed cluster barrier: the epoch it began
  std::vector<Warp> warps;
  BlockBarrier barrier;
  std::unordered_map<uint32_t, MBarrier> mbarriers;
  uint32_t* cells = nullptr;       // per granule: kLiveBarrierCell, an in-flight async op id, or 0
  RaceCell* race = nullptr;        // per granule, or null without race checking
  unsigned inflight_into = 0;      // async operations not yet delivered into this block
};

struct Cluster {
  Launch* launch = nullptr;
  uint32_t index = 0;
  std::vector<Block> blocks;
  std::vector<Fiber> fibers;
  std::vector<Fiber*> ready;
  unsigned live = 0;
  unsigned cluster_arrived = 0;
  uint64_t cluster_generation = 0;
  std::vector<Fiber*> cluster_waiters;
  std::vector<std::unique_ptr<AsyncOp>> ops;  // op id = index + 1
  std::vector<AsyncOp*> in_flight;               // in issue order
  std::vector<std::unique_ptr<BarrierLog>> barrier_logs;
  Rng schedule_rng, completion_rng;
};

struct AddressRange {
  uintptr_t begin, end;
};

struct Launch {
  const GridLaunch* grid = nullptr;
  EngineOptions options;
  dim3 cluster_dim{1, 1, 1};
  dim3 clusters{1, 1, 1};           // clusters per grid dimension
  unsigned cluster_blocks = 1, block_threads = 0;
  uint32_t static_end = 0, dyn_base = 0;
  std::vector<AddressRange> allocations;  // merged, sorted
  // The lowest cluster that has faulted: it and every later cluster stop, earlier ones run on, so the fault
  // reported is that of the lowest faulting cluster (the first in its seeded schedule), whatever the workers do.
  std::atomic<uint32_t> faulted_cluster{kNoCluster};
  std::mutex fault_mutex;
  std::optional<KernelFault> fault;
  std::atomic<uint64_t> tma_bytes{0}, global_bytes_written{0};
  std::mutex warning_mutex;
  std::set<std::string> warnings;
};

struct Worker {
  fctx::fcontext_t scheduler = nullptr;
  Fiber* current = nullptr;
  Cluster* cluster = nullptr;
  Launch* launch = nullptr;
  unsigned yield_countdown = 1;
};

Worker& worker();
Fiber& current_fiber(const CallSite& site);
// Whether the calling host thread is running a CUDA thread's code.
bool in_kernel();
// Whether the worker's cluster is to stop: it, or a cluster before it, has faulted.
bool cluster_aborted(const Worker& w);

// ---- faults (fault.cpp) ----
std::string describe_site(const CallSite& site);
std::string describe_thread(const Fiber& fiber);
// Records the launch's first fault and throws LaunchAborted. `culprit` names kernel, block and thread.
[[noreturn]] void fail(cudaError_t error, const std::string& what, const CallSite& site, const std::string& state = {});
[[noreturn]] void fail_at(const Fiber* culprit, cudaError_t error, const std::string& what, const CallSite& site,
                          const std::string& state);
[[noreturn]] void fail_for_op(const AsyncOp& op, const std::string& what, const std::string& state);
std::string describe_op(const AsyncOp& op);
void record_fault(Launch& launch, cudaError_t error, std::string report);
void warn_once(const std::string& text);

// ---- scheduling (scheduler.cpp) ----
void suspend(Fiber& fiber);             // back to the scheduler; throws LaunchAborted when resumed after a fault
void make_ready(Fiber& fiber);
void maybe_preempt(Fiber& fiber);        // seeded random yield points between synchronisation points
void on_thread_exit(Fiber& fiber);

// ---- memory (memory.cpp) ----
enum class Access : uint8_t { read, write, atomic };
char* shared_access(Fiber& fiber, uint32_t addr, uint32_t bytes, Access access, const CallSite& site);
bool in_window_allocation(const Block& block, uint32_t offset, uint32_t bytes);
std::string describe_window(const Block& block);
void check_global(const void* p, size_t bytes, size_t alignment, const CallSite& site, const char* what);
bool global_range_registered(const Launch& launch, uintptr_t begin, size_t bytes);
void mark_live_barrier(Block& block, uint32_t addr);
// An async write is about to own these bytes: checks overlaps and unordered accesses, then marks them.
void claim_async_bytes(Fiber& issuer, Block& block, AsyncOp& op);
void release_async_bytes(Block& block, const AsyncOp& op);
// An mbarrier operation as an access of the barrier's bytes (init: Access::write; arrive, wait: Access::atomic).
void check_barrier_access(Fiber& fiber, Block& block, uint32_t addr, Access access, const char* operation,
                          const CallSite& site);
void reset_block_memory(Block& block, uint64_t poison_seed, bool race_checking);
uint32_t block_window_bytes(const Launch& launch);

// ---- barriers and async engine (mbarrier.cpp) ----
MBarrier& barrier_at(Block& block, uint32_t addr, const char* operation, const CallSite& site);
void deliver(AsyncOp& op);
void record_wait(Fiber& fiber, MBarrier& barrier, const CallSite& site);  // the thread saw the barrier's phases complete
void check_block_quiescent(Block& block);
std::string describe_barrier(const Block& block, uint32_t addr, const MBarrier& barrier);

// ---- collectives (collectives.cpp) ----
void cluster_barrier_check_complete(Cluster& cluster);
void block_barrier_check_complete(Block& block);
void warp_check_exited_lane(Block& block, Fiber& fiber);
std::string describe_wait(const Fiber& fiber);

// Shared address helpers.
struct SharedTarget {
  Block* block;
  uint32_t offset;
};
// Resolves a .shared::cluster address (own-CTA addresses name the executing block).
SharedTarget resolve_cluster_address(Fiber& fiber, uint32_t addr, const char* what, const CallSite& site);

}  // namespace kestrune_emu::detail
