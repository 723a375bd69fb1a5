// Shared fixture of the runtime tests: every test starts and ends on a fresh emulated device.
#pragma once

#include <gtest/gtest.h>

#include <cuda_runtime.h>

#include <string>
#include <vector>

#include <kestrune_emu/launch_seams.h>
#include <kestrune_emu/runtime_control.h>

namespace kestrune_emu::testing {

class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }
};

inline std::vector<std::string> logged_functions() {
  std::vector<std::string> functions;
  for (const CallRecord& call : call_log()) functions.push_back(call.function);
  return functions;
}

// A device buffer of `count` values of T.
template <typename T>
T* device_buffer(size_t count) {
  void* pointer = nullptr;
  EXPECT_EQ(cudaMalloc(&pointer, count * sizeof(T)), cudaSuccess);
  return static_cast<T*>(pointer);
}

template <typename T>
T read_device(const T* pointer) {
  T value;
  EXPECT_EQ(cudaMemcpy(&value, pointer, sizeof(T), cudaMemcpyDeviceToHost), cudaSuccess);
  return value;
}

}  // namespace kestrune_emu::testing
