// Start-up proof that the emulated build uses the shadow CUTLASS/CuTe facilities (emulator/shadow) and not the
// stock headers' host branches, which compile just as well but elect every lane, report warp 0, convert every
// shared pointer to 0 and make barriers do nothing.
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>

#include <kestrune_emu/platform.h>

#include <cute/arch/cluster_sm90.hpp>
#include <cute/arch/util.hpp>
#include <cutlass/arch/barrier.h>
#include <cutlass/cutlass.h>

#include <kestrune_emu/engine.h>
#include <kestrune_emu/launch_seams.h>
#include <kestrune_emu/shared_seams.h>

namespace kestrune_emu {
namespace {

// Launches one block of kWarps warps in which each thread records the CUTLASS warp index, the CuTe
// elect result, the converted address of the dynamic shared area, and whether a transaction
// barrier's phase 0 reads complete. shadow_selftest runs that kernel through run_grid and then
// checks the records. It returns false with a message for a kernel fault or for the first broken
// expectation that first_violation finds, and true otherwise.
constexpr unsigned kWarps = 2;
constexpr unsigned kThreads = kWarps * shadow::kThreadsPerWarp;
constexpr size_t kDynamicSharedBytes = 1024;

struct ThreadObservation {
  int warp_idx;
  uint32_t elected;
  uint32_t dynamic_shared_address;
  bool phase_completed;
};

struct Observations {
  ThreadObservation thread[kThreads];
};

// The barrier lives in the first bytes of this area.
TS_DYNAMIC_SHARED_ARRAY(uint8_t, selftest_shared, kDynamicSharedAlignment);

void selftest_kernel(Observations* observations) {
  uint8_t* shared = selftest_shared;
  auto& barrier = *reinterpret_cast<cutlass::arch::ClusterTransactionBarrier*>(shared);
  ThreadObservation& mine = observations->thread[threadIdx.x];
  mine.warp_idx = cutlass::canonical_warp_idx_sync();
  mine.elected = cute::elect_one_sync();
  mine.dynamic_shared_address = cute::cast_smem_ptr_to_uint(shared);
  // Exactly one thread leads only if both the warp index and the election are right.
  const bool leader = mine.warp_idx == 0 && mine.elected != 0;
  if (leader) {
    // Only the leader initialises, with an arrival count of 1, and fences so the initialisation is
    // visible before other threads use the barrier.
    barrier.init(1);
    cutlass::arch::fence_barrier_init();
  }
  // Keeps every thread from arriving or waiting before the barrier is initialised.
  __syncthreads();
  // The leader's single arrival with zero expected bytes completes phase 0 and releases every
  // thread's wait.
  if (leader) barrier.arrive_and_expect_tx(0);
  barrier.wait(0);
  // Once the wait has returned, phase 0 must read as complete.
  mine.phase_completed = barrier.try_wait(0);
}

// Checks election per warp across all warps first, then each thread's warp index, shared address
// and barrier phase; only the first failure is reported.
std::optional<std::string> first_violation(const Observations& observations) {
  std::ostringstream out;
  for (unsigned warp = 0; warp < kWarps; ++warp) {
    unsigned elected = 0;
    for (unsigned lane = 0; lane < shadow::kThreadsPerWarp; ++lane)
      elected += observations.thread[warp * shadow::kThreadsPerWarp + lane].elected != 0;
    // Electing every lane or no lane both fail here.
    if (elected != 1) {
      out << "cute::elect_one_sync elected " << elected << " lanes of warp " << warp << ", not exactly one";
      return out.str();
    }
  }
  for (unsigned t = 0; t < kThreads; ++t) {
    const ThreadObservation& seen = observations.thread[t];
    if (seen.warp_idx != static_cast<int>(t / shadow::kThreadsPerWarp)) {
      out << "cutlass::canonical_warp_idx_sync gave " << seen.warp_idx << " to thread " << t;
      return out.str();
    }
    // A zero address or one off the dynamic-shared alignment both fail.
    if (seen.dynamic_shared_address == 0 || seen.dynamic_shared_address % kDynamicSharedAlignment != 0) {
      out << "cute::cast_smem_ptr_to_uint of the dynamic shared area gave " << seen.dynamic_shared_address
          << " to thread " << t << ", not a non-zero multiple of " << kDynamicSharedAlignment;
      return out.str();
    }
    if (!seen.phase_completed) {
      out << "cutlass::arch::ClusterTransactionBarrier: thread " << t << " saw phase 0 incomplete after its wait";
      return out.str();
    }
  }
  return std::nullopt;
}

}  // namespace

bool shadow_selftest(std::string& why) {
  // Built on the first call and reused by later calls.
  static const KernelEntry kernel = detail::make_kernel_entry<&selftest_kernel>(kThreads, 1, 1);
  Observations observations{};
  // The launch's argument list holds this pointer's address, which supplies the kernel's one
  // parameter.
  Observations* parameter = &observations;
  const GridLaunch launch{&kernel, dim3(1), dim3(kThreads), dim3(1, 1, 1), kDynamicSharedBytes, {&parameter}};
  // A fault ends the test before the observations are read.
  if (const std::optional<KernelFault> fault = run_grid(launch)) {
    why = "the shadow self-test kernel faulted: " + fault->report;
    return false;
  }
  if (std::optional<std::string> violation = first_violation(observations)) {
    why = *violation;
    return false;
  }
  return true;
}

}  // namespace kestrune_emu
