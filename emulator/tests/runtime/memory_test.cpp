// Device allocations and the synchronising copies.
#include <cstdint>

#include "runtime_test.h"

namespace kestrune_emu::testing {
namespace {

using Memory = RuntimeTest;

// Both allocations must start on a 256-byte boundary. Seven bytes travel host to device, device to
// device, then back to the host unchanged.
TEST_F(Memory, AllocationsAreAlignedAndCopiesRoundTrip) {
  const std::vector<uint8_t> host = {1, 2, 3, 4, 5, 6, 7};
  void* first = nullptr;
  void* second = nullptr;
  ASSERT_EQ(cudaMalloc(&first, host.size()), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&second, host.size()), cudaSuccess);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(first) % 256, 0u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(second) % 256, 0u);
  ASSERT_EQ(cudaMemcpy(first, host.data(), host.size(), cudaMemcpyHostToDevice), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(second, first, host.size(), cudaMemcpyDeviceToDevice), cudaSuccess);
  std::vector<uint8_t> back(host.size());
  ASSERT_EQ(cudaMemcpy(back.data(), second, back.size(), cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_EQ(back, host);
  EXPECT_EQ(cudaFree(first), cudaSuccess);
  EXPECT_EQ(cudaFree(second), cudaSuccess);
}

// pointer starts at its own address, so the test can see a zero-byte cudaMalloc write nullptr. One
// byte over totalGlobalMem is refused. Freeing a host address is refused, while freeing nullptr
// succeeds. 7 is not a cudaMemcpyKind.
TEST_F(Memory, RefusesWhatTheRuntimeRefuses) {
  void* pointer = &pointer;
  EXPECT_EQ(cudaMalloc(&pointer, 0), cudaSuccess);
  EXPECT_EQ(pointer, nullptr);
  EXPECT_EQ(cudaMalloc(&pointer, device_properties().totalGlobalMem + 1), cudaErrorMemoryAllocation);
  int not_allocated = 0;
  EXPECT_EQ(cudaFree(&not_allocated), cudaErrorInvalidValue);
  EXPECT_EQ(cudaFree(nullptr), cudaSuccess);
  EXPECT_EQ(cudaMemcpy(&not_allocated, &not_allocated, 4, static_cast<cudaMemcpyKind>(7)),
            cudaErrorInvalidMemcpyDirection);
}

// cudaMemset fills bytes, not words, so each 0xAB byte gives 0xABABABAB. The last word is checked
// to cover the full length.
TEST_F(Memory, MemsetFillsBytes) {
  uint32_t* words = device_buffer<uint32_t>(3);
  ASSERT_EQ(cudaMemset(words, 0xAB, 3 * sizeof(uint32_t)), cudaSuccess);
  EXPECT_EQ(read_device(words + 2), 0xABABABABu);
}

}  // namespace
}  // namespace kestrune_emu::testing
