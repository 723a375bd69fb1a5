// Execution model: thread identity, per-block shared memory, block barriers, trap, printf, seeds.
#include "engine_test_support.h"

#include <cfenv>
#include <cstdio>
#include <xmmintrin.h>

using namespace engine_test;
using kestrune_emu::KernelFault;

namespace {

TS_DYNAMIC_SHARED_ARRAY(uint8_t, test_dynamic_smem, 1024);

void identity_kernel(uint32_t* out) {
  const uint32_t block = blockIdx.x + gridDim.x * (blockIdx.y + gridDim.y * blockIdx.z);
  const uint32_t thread = threadIdx.x + blockDim.x * (threadIdx.y + blockDim.y * threadIdx.z);
  out[block * blockDim.x * blockDim.y * blockDim.z + thread] = (block << 16) | thread;
}

TEST(Execution, EveryThreadSeesItsOwnIdentity) {
  const Shape shape{dim3{3, 2, 2}, dim3{8, 4, 2}};
  const uint32_t blocks = 12, threads = 64;
  DeviceBuffer<uint32_t> out(blocks * threads, 0xFFFFFFFFu);
  expect_no_fault(run<identity_kernel>(shape, out.get()));
  for (uint32_t b = 0; b < blocks; ++b)
    for (uint32_t t = 0; t < threads; ++t) ASSERT_EQ(out[b * threads + t], (b << 16) | t);
}

// Thread 0 writes the block's flag between two barriers; every thread reads it after the second.
void static_flag_kernel(uint32_t* out) {
  TS_STATIC_SHARED(uint32_t, flag);
  __syncthreads();
  if (threadIdx.x == 0) flag = blockIdx.x * 7 + 1;
  __syncthreads();
  out[blockIdx.x * blockDim.x + threadIdx.x] = flag;
}

TEST(Execution, StaticSharedVariableIsOnePerBlock) {
  DeviceBuffer<uint32_t> out(8 * 64);
  expect_no_fault(run<static_flag_kernel>(Shape{dim3{8}, dim3{64}}, out.get()));
  for (uint32_t b = 0; b < 8; ++b)
    for (uint32_t t = 0; t < 64; ++t) ASSERT_EQ(out[b * 64 + t], b * 7 + 1);
}

// Window layout: the dynamic base is the reported static size, rank 0's window is 2^32-aligned, and a shared
// address is the low 32 bits of the generic pointer.
void window_kernel(uint64_t* out) {
  uint8_t* dyn = test_dynamic_smem;
  TS_STATIC_SHARED(uint16_t, marker);
  if (threadIdx.x != 0) return;
  out[0] = kestrune_emu::ptx::cvta_to_shared(dyn);
  out[1] = reinterpret_cast<uintptr_t>(dyn) >> 32;
  out[2] = kestrune_emu::ptx::cvta_to_shared(&marker);
  out[3] = reinterpret_cast<uintptr_t>(kestrune_emu::ptx::shared_to_generic(static_cast<uint32_t>(out[0]))) ==
           reinterpret_cast<uintptr_t>(dyn);
  out[4] = kestrune_emu::ptx::cvta_to_shared(reinterpret_cast<void*>(uintptr_t{0x01000400}));  // widened value
}

TEST(Execution, SharedWindowAddressesAreLow32Bits) {
  DeviceBuffer<uint64_t> out(5);
  expect_no_fault(run<window_kernel>(Shape{dim3{1}, dim3{32}, 4096}, out.get()));
  EXPECT_EQ(out[0], kestrune_emu::static_shared_bytes());
  EXPECT_EQ(out[0] % 1024, 0u);
  EXPECT_GE(out[0], 2048u);  // this binary places static shared variables after the reserved 1024 bytes
  EXPECT_NE(out[1], 0u);
  EXPECT_GE(out[2], 1024u);
  EXPECT_LT(out[2], out[0]);
  EXPECT_EQ(out[3], 1u);
  EXPECT_EQ(out[4], 0x01000400u);
}

void poison_kernel(uint64_t* out) {
  const uint64_t* dyn = reinterpret_cast<const uint64_t*>(static_cast<uint8_t*>(test_dynamic_smem));
  if (threadIdx.x == 0) out[blockIdx.x] = dyn[0] ^ dyn[1];
}

TEST_F(EngineTest, DynamicSharedMemoryStartsPoisonedBySeed) {
  DeviceBuffer<uint64_t> first(2), second(2);
  kestrune_emu::engine_options().poison_seed = 11;
  expect_no_fault(run<poison_kernel>(Shape{dim3{2}, dim3{32}, 1024}, first.get()));
  kestrune_emu::engine_options().poison_seed = 12;
  expect_no_fault(run<poison_kernel>(Shape{dim3{2}, dim3{32}, 1024}, second.get()));
  EXPECT_NE(first[0], second[0]);
  EXPECT_NE(first[0], first[1]);  // blocks differ too
}

void barrier_or_kernel(int* out, int hot_thread) {
  const int any = __syncthreads_or(static_cast<int>(threadIdx.x) == hot_thread);
  const int count = __syncthreads_count(threadIdx.x % 3 == 0);
  out[threadIdx.x] = any * 1000 + count;
}

TEST(Execution, SyncthreadsOrAndCountReachEveryThread) {
  DeviceBuffer<int> out(96);
  expect_no_fault(run<barrier_or_kernel>(Shape{dim3{1}, dim3{96}}, out.get(), 95));
  for (int t = 0; t < 96; ++t) ASSERT_EQ(out[t], 1000 + 32);
  expect_no_fault(run<barrier_or_kernel>(Shape{dim3{1}, dim3{96}}, out.get(), -1));
  for (int t = 0; t < 96; ++t) ASSERT_EQ(out[t], 32);
}

// Threads that exited do not hold up a block barrier.
void early_exit_kernel(int* out) {
  if (threadIdx.x >= 64) return;
  __syncthreads();
  out[threadIdx.x] = 1;
}

TEST(Execution, BlockBarrierWaitsOnlyForLiveThreads) {
  DeviceBuffer<int> out(64);
  expect_no_fault(run<early_exit_kernel>(Shape{dim3{1}, dim3{128}}, out.get()));
  for (int t = 0; t < 64; ++t) ASSERT_EQ(out[t], 1);
}

// Thread 0 prints, all threads meet, all trap: the launch fails and nothing runs past the trap.
void trap_kernel(int* after_trap) {
  if (threadIdx.x == 0 && blockIdx.x == 0) printf("[test] about to trap %d\n", 7);
  __syncthreads();
  if (blockIdx.x == 0) kestrune_emu::ptx::trap();
  __syncthreads();
  after_trap[blockIdx.x * blockDim.x + threadIdx.x] = 1;
}

TEST_F(EngineTest, TrapEndsTheLaunchAndNothingRunsPastIt) {
  kestrune_emu::engine_options().worker_threads = 1;
  DeviceBuffer<int> after(64 * 4);
  const auto fault = run<trap_kernel>(Shape{dim3{4}, dim3{64}}, after.get());
  expect_fault(fault, cudaErrorLaunchFailure, {"trap", "kernel: test_kernel", "execution_test.cpp"});
  EXPECT_EQ(kestrune_emu::take_device_output(), "[test] about to trap 7\n") << "what ran before the trap printed";
  for (int t = 0; t < 64; ++t) ASSERT_EQ(after[t], 0);
  // The engine keeps no state from the failed launch: the next launch runs normally.
  DeviceBuffer<uint32_t> out(32);
  expect_no_fault(run<identity_kernel>(Shape{dim3{1}, dim3{32}}, out.get()));
}

// Every block faults; later blocks fault sooner, so the first fault in time is rarely the lowest block's.
void every_block_faults_kernel() {
  for (uint32_t spin = 0; spin < 64 * (gridDim.x - blockIdx.x); ++spin) __nanosleep(0);
  if (threadIdx.x == 5) kestrune_emu::ptx::trap();
}

TEST_F(EngineTest, TheLowestFaultingBlockIsReportedWhateverTheWorkers) {
  for (const unsigned workers : {1u, 4u, 16u}) {
    kestrune_emu::engine_options().worker_threads = workers;
    for (uint64_t seed = 1; seed <= 3; ++seed) {
      kestrune_emu::engine_options().schedule_seed = seed;
      const auto fault = run<every_block_faults_kernel>(Shape{dim3{32}, dim3{32}});
      expect_fault(fault, cudaErrorLaunchFailure, {"block (0, 0, 0), thread (5, 0, 0)"});
    }
  }
}

void printf_kernel() {
  if (threadIdx.x == 0)
    printf("[topk_select] NaN detected. Calling `trap;` which will result in \"unspecified launch failure\"\n");
}

TEST(Execution, DevicePrintfFillsTheDeviceBufferByteExactNotStdout) {
  testing::internal::CaptureStdout();
  expect_no_fault(run<printf_kernel>(Shape{dim3{3}, dim3{64}}));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  const std::string line =
      "[topk_select] NaN detected. Calling `trap;` which will result in \"unspecified launch failure\"\n";
  EXPECT_EQ(line.size(), 94u);
  EXPECT_EQ(kestrune_emu::take_device_output(), line + line + line);
  EXPECT_EQ(kestrune_emu::take_device_output(), "");
}

TEST(Execution, FlushToZeroAtLaunchIsReportedNotFixed) {
  const unsigned saved = _mm_getcsr();
  _mm_setcsr(saved | (1u << 15) | (1u << 6));
  DeviceBuffer<uint32_t> out(32, 5);
  const auto fault = run<identity_kernel>(Shape{dim3{1}, dim3{32}}, out.get());
  const unsigned during = _mm_getcsr();
  _mm_setcsr(saved);
  expect_fault(fault, cudaErrorLaunchFailure, {"flush-to-zero", "denormals-are-zero", "kernel: test_kernel"});
  EXPECT_EQ(during & (1u << 15), 1u << 15);  // the caller's environment is left as it was
  EXPECT_EQ(out[0], 5u);                      // and no kernel ran
}

// Subnormal additions are exact integer additions only without FTZ/DAZ; kernels rely on it.
void subnormal_kernel(uint32_t* out) {
  float p = __uint_as_float(threadIdx.x * 1000u);
  for (int i = 0; i < 1000; ++i) p = __fadd_rn(p, __uint_as_float(8u));
  out[threadIdx.x] = __float_as_uint(p);
}

TEST(Execution, SubnormalAdditionsStayExactInKernels) {
  DeviceBuffer<uint32_t> out(32);
  expect_no_fault(run<subnormal_kernel>(Shape{dim3{1}, dim3{32}}, out.get()));
  for (uint32_t t = 0; t < 32; ++t) ASSERT_EQ(out[t], t * 1000u + 8000u);
}

// A schedule-sensitive kernel whose result must not depend on any seed: a block prefix sum through shared
// memory with barriers, and a warp ballot.
void prefix_kernel(uint32_t* out, const uint32_t* in) {
  uint32_t* s = reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(test_dynamic_smem));
  const uint32_t t = threadIdx.x;
  kestrune_emu::ptx::st_shared_b32(smem_addr(s + t), in[t]);
  for (uint32_t d = 1; d < blockDim.x; d *= 2) {
    __syncthreads();
    const uint32_t add = t >= d ? kestrune_emu::ptx::ld_shared_b32(smem_addr(s + t - d)) : 0;
    __syncthreads();
    kestrune_emu::ptx::st_shared_b32(smem_addr(s + t), kestrune_emu::ptx::ld_shared_b32(smem_addr(s + t)) + add);
  }
  __syncthreads();
  out[t] = kestrune_emu::ptx::ld_shared_b32(smem_addr(s + t)) ^ (__ballot_sync(0xFFFFFFFFu, in[t] & 1) << 1);
}

TEST_F(EngineTest, ResultsAreIdenticalUnderEverySeed) {
  std::vector<uint32_t> values(256);
  for (uint32_t i = 0; i < 256; ++i) values[i] = (i * 2654435761u) >> 20;
  DeviceBuffer<uint32_t> in(values);
  std::vector<uint32_t> reference;
  for (uint64_t seed = 1; seed <= 4; ++seed) {
    auto& o = kestrune_emu::engine_options();
    o.schedule_seed = seed;
    o.completion_seed = seed * 3;
    o.poison_seed = seed * 5;
    o.elected_lane = static_cast<unsigned>(seed * 7 % 32);
    DeviceBuffer<uint32_t> out(256);
    expect_no_fault(run<prefix_kernel>(Shape{dim3{1}, dim3{256}, 1024}, out.get(), static_cast<const uint32_t*>(in.get())));
    if (reference.empty()) reference = out.host();
    ASSERT_EQ(out.host(), reference) << "seed " << seed;
  }
  uint32_t sum = 0;
  for (uint32_t i = 0; i < 256; ++i) {
    sum += values[i];
    uint32_t ballot = 0;
    for (uint32_t l = 0; l < 32; ++l) ballot |= (values[i / 32 * 32 + l] & 1) << l;
    ASSERT_EQ(reference[i], sum ^ (ballot << 1)) << i;
  }
}

}  // namespace
