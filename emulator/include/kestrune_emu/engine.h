// The execution engine: runs a grid of CUDA threads as fibers and reports the first fault. The runtime part
// (launch calls, kernel registry, allocations) drives it through this header only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <cuda_runtime_api.h>
#include <vector_types.h>

// Part of the shared library's interface, whatever the default visibility.
#pragma GCC visibility push(default)

namespace kestrune_emu {

struct KernelEntry {
  const void* handle;                   // the kernel function's address (the host entry)
  std::string name;                     // readable kernel name for reports
  std::vector<size_t> param_sizes, param_aligns;
  void (*invoke)(void* const* params);  // calls the kernel, params converted to its by-value parameters
  unsigned max_threads_per_block, min_blocks_per_sm, max_cluster_blocks;
};

struct GridLaunch {
  const KernelEntry* kernel;
  dim3 grid, block, cluster;            // cluster (0,0,0) or (1,1,1): no cluster
  size_t dynamic_smem;
  std::vector<void*> params;            // captured parameter bytes, owned by the caller, alive during run_grid
};

// error: cudaErrorLaunchFailure (trap, every strictness check, deadlock), cudaErrorIllegalAddress (out of an
// allocation), cudaErrorMisalignedAddress, cudaErrorIllegalInstruction (not an emulator tensor map).
struct KernelFault {
  cudaError_t error;
  std::string report;                   // full text: what, kernel, block, thread, call site, state
};

// Blocking; runs every block to completion, or until the first fault ends the launch.
std::optional<KernelFault> run_grid(const GridLaunch& launch);

// What kernels have printed since the last call, in the order their printf calls completed: the device's output
// buffer, which the runtime writes to the host's standard output at launches and synchronising calls.
std::string take_device_output();

// Static shared bytes every kernel reports: the offset of the dynamic area in a block's window.
size_t static_shared_bytes();

// Global memory registry (tensor storages, test buffers): ptx global accesses, __ldg and TMA fetches are
// checked against the union of the registered ranges. Registering a base again counts a reference; the
// range then covers the larger size.
void register_device_allocation(const void* base, size_t bytes);
void unregister_device_allocation(const void* base);

// A strided view of device memory: element (i0, i1, ...) lies at data + element_bytes * sum(i_d * strides[d]).
struct StridedView {
  const void* data;
  size_t element_bytes;
  std::vector<int64_t> sizes, strides;  // strides in elements
};

// A view the calling thread's next accepted launch uses, with the owner of its memory. Until that launch has run
// the owner stays alive, as the stream-ordered caching allocator keeps a freed block for the work queued on its
// stream; and a change of the view's contents between the launch and its run is reported as a fault, since on
// a GPU queued work runs on the contents of the launch while here it runs later.
void use_in_next_launch(StridedView view, std::shared_ptr<const void> owner);

// When the asynchronous copies in flight land: at seeded random scheduler points, only once no thread can run
// (oldest first), or at once when issued.
enum class CompletionSchedule : uint8_t { random, late, early };

struct EngineOptions {
  uint64_t schedule_seed = 1, completion_seed = 1, poison_seed = 1;
  CompletionSchedule completion = CompletionSchedule::random;
  unsigned elected_lane = 0;
  unsigned worker_threads = 0;          // 0 = hardware concurrency
  bool check_races = true;
};
EngineOptions& engine_options();
// The defaults, with the completion schedule named by KESTRUNE_EMU_COMPLETION ("random", "late" or "early") when
// it is set, so that a whole test run can take another schedule.
EngineOptions default_engine_options();
std::optional<CompletionSchedule> completion_schedule_named(const std::string& name);
const char* completion_schedule_name(CompletionSchedule schedule);

// Counters of the most recent run_grid (any host thread).
struct GridCounters {
  uint64_t tma_bytes = 0;               // box bytes of every TMA copy issued
  uint64_t global_bytes_written = 0;    // bytes stored through the ptx global stores and global atomics
};
GridCounters last_grid_counters();

// Runs a tiny kernel through the shadow CUTLASS/CuTe headers: exactly one lane elected, a non-zero 1024-aligned
// shared address of the dynamic area, canonical warp indices, a completing transaction barrier.
bool shadow_selftest(std::string& why);

}  // namespace kestrune_emu

#pragma GCC visibility pop
