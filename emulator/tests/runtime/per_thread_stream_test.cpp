// Code built for per-thread default streams calls the runtime's _ptsz and _ptds entry points.
#define CUDA_API_PER_THREAD_DEFAULT_STREAM 1

#include "runtime_test.h"

namespace kestrune_emu::testing {
namespace {

using PerThreadDefaultStream = RuntimeTest;

// With the macro defined before the runtime header, each call below binds to its renamed entry
// point. The log must still record the plain names, one entry per call in order, starting with the
// cudaMalloc made inside device_buffer.
TEST_F(PerThreadDefaultStream, RenamedEntryPointsAreTheRuntimes) {
  int word = 1;
  int* device_word = device_buffer<int>(1);
  EXPECT_EQ(cudaMemset(device_word, 0, sizeof(int)), cudaSuccess);
  EXPECT_EQ(cudaMemcpy(&word, device_word, sizeof(int), cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_EQ(word, 0);
  EXPECT_EQ(cudaStreamSynchronize(cudaStreamPerThread), cudaSuccess);
  EXPECT_EQ(cudaStreamQuery(nullptr), cudaSuccess);
  void* encoder = nullptr;
  cudaDriverEntryPointQueryResult query{};
  EXPECT_EQ(cudaGetDriverEntryPointByVersion("cuTensorMapEncodeTiled", &encoder, 12000, 0, &query), cudaSuccess);
  EXPECT_NE(encoder, nullptr);
  cudaLaunchConfig_t config{};
  config.gridDim = config.blockDim = dim3(1);
  // &word is a host int and no registered kernel, so all three launch functions refuse it with
  // cudaErrorInvalidDeviceFunction while still logging the call.
  EXPECT_EQ(cudaLaunchKernelExC(&config, &word, nullptr), cudaErrorInvalidDeviceFunction);
  EXPECT_EQ(cudaLaunchCooperativeKernel(static_cast<const void*>(&word), dim3(1), dim3(1), nullptr, 0, nullptr),
            cudaErrorInvalidDeviceFunction);
  EXPECT_EQ(cudaLaunchKernel(static_cast<const void*>(&word), dim3(1), dim3(1), nullptr, 0, nullptr),
            cudaErrorInvalidDeviceFunction);

  EXPECT_EQ(logged_functions(),
            (std::vector<std::string>{"cudaMalloc", "cudaMemset", "cudaMemcpy", "cudaStreamSynchronize",
                                      "cudaStreamQuery", "cudaGetDriverEntryPointByVersion", "cudaLaunchKernelExC",
                                      "cudaLaunchCooperativeKernel", "cudaLaunchKernel"}));
}

}  // namespace
}  // namespace kestrune_emu::testing
