// Error texts, the per-thread last error and the sticky error of a faulted kernel.
#include <kestrune_emu/ptx.h>

#include <thread>

#include "runtime_test.h"

namespace kestrune_emu::testing {
namespace {

void trap_kernel(int) { ptx::trap(); }
void store_kernel(int* out, int value) { *out = value; }

void launch_trap() {
  TS_REGISTER_KERNEL(trap_kernel, 1, 1, 1);
  TS_TRIPLE_CHEVRON_LAUNCH(trap_kernel, dim3(1), dim3(1), 0, nullptr, 0);
}

void launch_store(int* out, int value) {
  TS_REGISTER_KERNEL(store_kernel, 1, 1, 1);
  TS_TRIPLE_CHEVRON_LAUNCH(store_kernel, dim3(1), dim3(1), 0, nullptr, out, value);
}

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

TEST(ErrorTexts, MatchTheRealRuntime) {
  for (const ErrorCase& expected : kMeasuredTexts) {
    EXPECT_STREQ(cudaGetErrorString(expected.code), expected.text) << expected.name;
    EXPECT_STREQ(cudaGetErrorName(expected.code), expected.name);
  }
  EXPECT_STREQ(cudaGetErrorString(static_cast<cudaError_t>(12345)), "unrecognized error code");
}

using LastError = RuntimeTest;

TEST_F(LastError, IsClearedByReadingButNotByPeeking) {
  EXPECT_EQ(cudaSetDevice(3), cudaErrorInvalidDevice);
  EXPECT_EQ(cudaPeekAtLastError(), cudaErrorInvalidDevice);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidDevice);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

TEST_F(LastError, SuccessfulCallsLeaveAPendingErrorInPlace) {
  EXPECT_EQ(cudaSetDevice(3), cudaErrorInvalidDevice);
  int device = -1;
  EXPECT_EQ(cudaGetDevice(&device), cudaSuccess);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidDevice);
}

TEST_F(LastError, BelongsToTheCallingThread) {
  EXPECT_EQ(cudaSetDevice(3), cudaErrorInvalidDevice);
  cudaError_t seen_by_other_thread = cudaErrorUnknown;
  std::thread other([&] { seen_by_other_thread = cudaGetLastError(); });
  other.join();
  EXPECT_EQ(seen_by_other_thread, cudaSuccess);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidDevice);
}

TEST_F(LastError, ResetClearsEveryThreadsError) {
  std::thread other([] { EXPECT_EQ(cudaSetDevice(3), cudaErrorInvalidDevice); });
  other.join();
  EXPECT_EQ(cudaSetDevice(3), cudaErrorInvalidDevice);
  reset();
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

class StickyFault : public RuntimeTest, public ::testing::WithParamInterface<bool> {};

// The launching call never sees the fault; the next synchronising call does, and every call after it.
TEST_P(StickyFault, SurfacesAtTheNextSynchronisationAndStays) {
  set_eager(GetParam());
  int* out = device_buffer<int>(1);
  launch_trap();
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  void* unused = nullptr;
  EXPECT_EQ(cudaMalloc(&unused, 16), cudaSuccess);  // not synchronising, so the fault is not visible yet

  EXPECT_EQ(cudaStreamSynchronize(nullptr), cudaErrorLaunchFailure);
  EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchFailure);
  EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchFailure);
  EXPECT_EQ(cudaMalloc(&unused, 16), cudaErrorLaunchFailure);
  launch_store(out, 1);
  EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchFailure);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorLaunchFailure);
  ASSERT_TRUE(sticky_fault_report().has_value());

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
  EXPECT_EQ(before[0].state, GetParam() ? LaunchState::faulted : LaunchState::queued);

  EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorLaunchFailure);
  const std::vector<LaunchRecord> after = launches();
  EXPECT_EQ(after[0].state, LaunchState::faulted);
  EXPECT_EQ(after[1].state, LaunchState::dropped);
  EXPECT_EQ(*out, 0);
}

INSTANTIATE_TEST_SUITE_P(DeferredAndEager, StickyFault, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "eager" : "deferred"; });

using Execution = RuntimeTest;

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

TEST_F(Execution, AStoreOutsideAnAllocationIsAnIllegalAddress) {
  int* out = device_buffer<int>(4);
  launch_store(out + 4, 1);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorIllegalAddress);
  EXPECT_NE(sticky_fault_report()->find("outside the allocation"), std::string::npos);
}

}  // namespace
}  // namespace kestrune_emu::testing
