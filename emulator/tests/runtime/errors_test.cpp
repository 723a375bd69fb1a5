// Error texts, the per-thread last error and the sticky error of a faulted kernel.
#include <kestrune_emu/engine.h>
#include <kestrune_emu/ptx.h>

#include <memory>
#include <thread>

#include "runtime_test.h"

namespace kestrune_emu::testing {
namespace {

// ptx::trap makes every run of this kernel fault, which the tests below see as
// cudaErrorLaunchFailure.
void trap_kernel(int) { ptx::trap(); }
void store_kernel(int* out, int value) { *out = value; }

// Registers the kernel, then launches one block of one thread on the default stream; whether it
// runs now or is queued depends on set_eager.
void launch_trap() {
  TS_REGISTER_KERNEL(trap_kernel, 1, 1, 1);
  TS_TRIPLE_CHEVRON_LAUNCH(trap_kernel, dim3(1), dim3(1), 0, nullptr, 0);
}

void launch_store(int* out, int value) {
  TS_REGISTER_KERNEL(store_kernel, 1, 1, 1);
  TS_TRIPLE_CHEVRON_LAUNCH(store_kernel, dim3(1), dim3(1), 0, nullptr, out, value);
}

// One row of the expected table: a code with its name and description.
struct ErrorCase {
  cudaError_t code;
  const char* name;
  const char* text;
};

// libcudart 13's texts, measured without a GPU.
const ErrorCase kMeasuredTexts[] = {
    {cudaSuccess, "cudaSuccess", "no error"},
    {cudaErrorInvalidValue, "cudaErrorInvalidValue", "invalid argument"},
    {cudaErrorMemoryAllocation, "cudaErrorMemoryAllocation", "out of memory"},
    {cudaErrorInvalidConfiguration, "cudaErrorInvalidConfiguration", "invalid configuration argument"},
    {cudaErrorInsufficientDriver, "cudaErrorInsufficientDriver",
     "CUDA driver version is insufficient for CUDA runtime version"},
    {cudaErrorInvalidDeviceFunction, "cudaErrorInvalidDeviceFunction", "invalid device function"},
    {cudaErrorNoDevice, "cudaErrorNoDevice", "no CUDA-capable device is detected"},
    {cudaErrorInvalidResourceHandle, "cudaErrorInvalidResourceHandle", "invalid resource handle"},
    {cudaErrorSymbolNotFound, "cudaErrorSymbolNotFound", "named symbol not found"},
    {cudaErrorIllegalAddress, "cudaErrorIllegalAddress", "an illegal memory access was encountered"},
    {cudaErrorLaunchOutOfResources, "cudaErrorLaunchOutOfResources", "too many resources requested for launch"},
    {cudaErrorIllegalInstruction, "cudaErrorIllegalInstruction", "an illegal instruction was encountered"},
    {cudaErrorMisalignedAddress, "cudaErrorMisalignedAddress", "misaligned address"},
    {cudaErrorLaunchFailure, "cudaErrorLaunchFailure", "unspecified launch failure"},
    {cudaErrorCooperativeLaunchTooLarge, "cudaErrorCooperativeLaunchTooLarge", "too many blocks in cooperative launch"},
    {cudaErrorNotSupported, "cudaErrorNotSupported", "operation not supported"},
    {cudaErrorInvalidClusterSize, "cudaErrorInvalidClusterSize",
     "a kernel launch error has occurred due to cluster misconfiguration"},
};

// An out-of-range code falls back to a fixed text rather than failing.
TEST(ErrorTexts, MatchTheRealRuntime) {
  for (const ErrorCase& expected : kMeasuredTexts) {
    EXPECT_STREQ(cudaGetErrorString(expected.code), expected.text) << expected.name;
    EXPECT_STREQ(cudaGetErrorName(expected.code), expected.name);
  }
  EXPECT_STREQ(cudaGetErrorString(static_cast<cudaError_t>(12345)), "unrecognized error code");
}

using LastError = RuntimeTest;

// Peeking leaves the pending error in place; the first read returns it and clears it, so the
// second read sees cudaSuccess.
TEST_F(LastError, IsClearedByReadingButNotByPeeking) {
  EXPECT_EQ(cudaSetDevice(3), cudaErrorInvalidDevice);
  EXPECT_EQ(cudaPeekAtLastError(), cudaErrorInvalidDevice);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidDevice);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

// cudaGetDevice succeeds but does not overwrite the error still pending from cudaSetDevice.
TEST_F(LastError, SuccessfulCallsLeaveAPendingErrorInPlace) {
  EXPECT_EQ(cudaSetDevice(3), cudaErrorInvalidDevice);
  int device = -1;
  EXPECT_EQ(cudaGetDevice(&device), cudaSuccess);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidDevice);
}

// The other thread starts with no pending error of its own, and its read does not clear the
// caller's.
TEST_F(LastError, BelongsToTheCallingThread) {
  EXPECT_EQ(cudaSetDevice(3), cudaErrorInvalidDevice);
  cudaError_t seen_by_other_thread = cudaErrorUnknown;
  std::thread other([&] { seen_by_other_thread = cudaGetLastError(); });
  other.join();
  EXPECT_EQ(seen_by_other_thread, cudaSuccess);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidDevice);
}

// Both threads leave a pending error before reset(), and afterwards this thread reads cudaSuccess.
TEST_F(LastError, ResetClearsEveryThreadsError) {
  std::thread other([] { EXPECT_EQ(cudaSetDevice(3), cudaErrorInvalidDevice); });
  other.join();
  EXPECT_EQ(cudaSetDevice(3), cudaErrorInvalidDevice);
  reset();
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

// The parameter selects eager execution (true) or deferred execution (false).
class StickyFault : public RuntimeTest, public ::testing::WithParamInterface<bool> {};

// The launching call never sees the fault; the next synchronising call does, and every call after it.
TEST_P(StickyFault, SurfacesAtTheNextSynchronisationAndStays) {
  set_eager(GetParam());
  int* out = device_buffer<int>(1);
  launch_trap();
  // The launch itself reports success even in eager mode, where the trap has already run.
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  void* unused = nullptr;
  EXPECT_EQ(cudaMalloc(&unused, 16), cudaSuccess);  // not synchronising, so the fault is not visible yet

  // Once surfaced, the fault is sticky: reading it does not clear it, and later calls, including
  // cudaMalloc and a fresh launch, keep failing with it.
  EXPECT_EQ(cudaStreamSynchronize(nullptr), cudaErrorLaunchFailure);
  EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchFailure);
  EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchFailure);
  EXPECT_EQ(cudaMalloc(&unused, 16), cudaErrorLaunchFailure);
  launch_store(out, 1);
  EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchFailure);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorLaunchFailure);
  ASSERT_TRUE(sticky_fault_report().has_value());

  // cudaDeviceReset clears the sticky fault, after which reads and synchronisation succeed again.
  EXPECT_EQ(cudaDeviceReset(), cudaSuccess);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
}

TEST_P(StickyFault, WorkQueuedBehindTheFaultNeverRuns) {
  set_eager(GetParam());
  int* out = device_buffer<int>(1);
  ASSERT_EQ(cudaMemset(out, 0, sizeof(int)), cudaSuccess);
  launch_trap();
  launch_store(out, 7);
  const std::vector<LaunchRecord> before = launches();
  ASSERT_EQ(before.size(), 2u);
  // In eager mode the trap faults during the launch; in deferred mode it is still waiting in the
  // queue.
  EXPECT_EQ(before[0].state, GetParam() ? LaunchState::faulted : LaunchState::queued);

  EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorLaunchFailure);
  const std::vector<LaunchRecord> after = launches();
  EXPECT_EQ(after[0].state, LaunchState::faulted);
  // The store queued behind the fault is dropped rather than run, so out keeps the 0 written by
  // the memset.
  EXPECT_EQ(after[1].state, LaunchState::dropped);
  EXPECT_EQ(*out, 0);
}

// The name generator gives the two instances readable suffixes instead of numeric ones.
INSTANTIATE_TEST_SUITE_P(DeferredAndEager, StickyFault, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "eager" : "deferred"; });

using Execution = RuntimeTest;

// cudaStreamQuery counts as a synchronising call: it runs the queued store before returning.
TEST_F(Execution, DeferredWorkRunsAtTheNextSynchronisingCall) {
  int* out = device_buffer<int>(1);
  ASSERT_EQ(cudaMemset(out, 0, sizeof(int)), cudaSuccess);
  launch_store(out, 5);
  EXPECT_EQ(*out, 0);
  EXPECT_EQ(last_launch()->state, LaunchState::queued);
  EXPECT_EQ(cudaStreamQuery(nullptr), cudaSuccess);
  EXPECT_EQ(*out, 5);
  EXPECT_EQ(last_launch()->state, LaunchState::completed);
}

TEST_F(Execution, EagerWorkRunsInsideTheLaunch) {
  set_eager(true);
  int* out = device_buffer<int>(1);
  launch_store(out, 5);
  EXPECT_EQ(*out, 5);
}

// out + 4 is one element past a four-int buffer; the launch still reports success and the fault
// appears at synchronisation, together with a report text.
TEST_F(Execution, AStoreOutsideAnAllocationIsAnIllegalAddress) {
  int* out = device_buffer<int>(4);
  launch_store(out + 4, 1);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorIllegalAddress);
  EXPECT_NE(sticky_fault_report()->find("outside the allocation"), std::string::npos);
}

// ---- what a queued launch uses

StridedView whole(const int* buffer, int64_t count) { return StridedView{buffer, sizeof(int), {count}, {1}}; }

// The owner counts its release, as a tensor's storage would free its memory.
std::shared_ptr<const void> counted_owner(int& releases) {
  // The shared_ptr points at the counter, and its deleter increments that counter instead of
  // freeing it, so each final release of the owner adds one.
  return std::shared_ptr<int>(&releases, [](int* count) { ++*count; });
}

// use_in_next_launch attaches the view and owner to the following launch, which holds the owner
// until it has run and then releases it once.
TEST_F(Execution, AQueuedLaunchKeepsWhatItUsesUntilItHasRun) {
  int* out = device_buffer<int>(1);
  int releases = 0;
  use_in_next_launch(whole(out, 1), counted_owner(releases));
  launch_store(out, 5);
  EXPECT_EQ(releases, 0);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(releases, 1);
  EXPECT_EQ(*out, 5);
}

// The view starts at used, with 4-byte elements, sizes [2, 2] and strides [4, 1], so it covers
// elements 0, 1, 4 and 5.
TEST_F(Execution, AHostWriteBetweenTheLaunchAndItsRunIsReported) {
  int* used = device_buffer<int>(8);
  int* out = device_buffer<int>(1);
  ASSERT_EQ(cudaMemset(used, 0, 8 * sizeof(int)), cudaSuccess);
  launch_store(out, 1);
  int releases = 0;
  use_in_next_launch(StridedView{used, sizeof(int), {2, 2}, {4, 1}}, counted_owner(releases));
  launch_store(out, 2);
  launch_store(out, 3);
  used[2] = 9;  // outside the view: not a change of what the launch uses
  // Element 5 is row 1, column 1 of the view (1 * 4 + 1 = 5). This write makes the second launch
  // fault and the third be dropped, so out keeps 1 from the first launch. The owner is still
  // released once.
  used[5] = 9;
  ASSERT_EQ(cudaDeviceSynchronize(), cudaErrorLaunchFailure);
  EXPECT_EQ(*out, 1);
  EXPECT_EQ(releases, 1);
  const std::vector<LaunchRecord> outcome = launches();
  EXPECT_EQ(outcome[0].state, LaunchState::completed);
  EXPECT_EQ(outcome[1].state, LaunchState::faulted);
  EXPECT_EQ(outcome[2].state, LaunchState::dropped);
  for (const char* phrase : {"memory that a queued launch uses changed between the launch and its run",
                             "store_kernel", "sizes [2, 2], strides [4, 1]"})
    EXPECT_NE(sticky_fault_report()->find(phrase), std::string::npos) << phrase << "\n" << *sticky_fault_report();
}

// The first queued store changes used before the second launch runs, but that write comes from
// earlier queued work, so it is not reported. A null owner is also accepted.
TEST_F(Execution, WritesOfEarlierQueuedWorkAreNoHostWrites) {
  int* used = device_buffer<int>(1);
  ASSERT_EQ(cudaMemset(used, 0, sizeof(int)), cudaSuccess);
  launch_store(used, 4);
  use_in_next_launch(whole(used, 1), nullptr);
  launch_store(used, 6);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(*used, 6);
}

}  // namespace
}  // namespace kestrune_emu::testing
