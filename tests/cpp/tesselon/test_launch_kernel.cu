// The four launch paths and seven checks of launch_kernel, observed through the emulated runtime's call log.
#include <gtest/gtest.h>

#include <kestrune_emu/runtime_control.h>

#include <string>
#include <vector>

#include "tesselon/device/cuda/sm80/intrinsics.cuh"
#include "tesselon/host/host.cuh"

namespace {

struct alignas(128) WideRecord {
  int words[32];
};

__global__ void copy_arguments(int* out, WideRecord record) {
  if (threadIdx.x == 0) out[blockIdx.x + gridDim.x * blockIdx.y] = record.words[0] + record.words[31];
}

__global__ void trapping_kernel(int*, WideRecord) { tesselon::trap(); }

[[maybe_unused]] void register_kernels() {
  TS_REGISTER_KERNEL(copy_arguments, 256, 1, 16);
  TS_REGISTER_KERNEL(trapping_kernel, 256, 1, 1);
}

constexpr const char* HOST_HEADER = "tesselon/host/host.cuh";

class LaunchKernel : public testing::Test {
 protected:
  void SetUp() override { kestrune_emu::reset(); }
  void TearDown() override { kestrune_emu::reset(); }

  tesselon::KernelLaunchConfig config(dim3 grid, dim3 cluster = dim3(1, 1, 1), bool pdl = false,
                                      bool cooperative = false) const {
    tesselon::KernelLaunchConfig cfg;
    cfg.grid = grid;
    cfg.block = dim3(64, 1, 1);
    cfg.smem_size = 4096;
    cfg.stream = nullptr;
    cfg.cluster = cluster;
    cfg.enable_pdl = pdl;
    cfg.cooperative = cooperative;
    return cfg;
  }

  void launch(const tesselon::KernelLaunchConfig& cfg) {
    WideRecord record{};
    record.words[0] = 40;
    record.words[31] = 2;
    tesselon::launch_kernel(cfg, copy_arguments, out.data(), record);
  }

  std::string failure_of(const tesselon::KernelLaunchConfig& cfg) {
    testing::internal::CaptureStderr();
    try {
      launch(cfg);
    } catch (const tesselon::TSException& exception) {
      testing::internal::GetCapturedStderr();
      return exception.what();
    }
    testing::internal::GetCapturedStderr();
    return "";
  }

  static std::vector<std::string> functions() {
    std::vector<std::string> names;
    for (const auto& call : kestrune_emu::call_log()) names.push_back(call.function + attribute_suffix(call));
    return names;
  }

  static std::string attribute_suffix(const kestrune_emu::CallRecord& call) {
    if (call.function != "cudaFuncSetAttribute") return "";
    return "(" + std::to_string(call.attribute) + "=" + std::to_string(call.value) + ")";
  }

  std::vector<int> out = std::vector<int>(256, 0);
};

using Calls = std::vector<std::string>;

TEST_F(LaunchKernel, PlainLaunchWithoutClusterOrFlags) {
  launch(config(dim3(3)));
  EXPECT_EQ(functions(), (Calls{"cudaFuncSetAttribute(8=4096)", "<<<>>>", "cudaGetLastError"}));
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(out[0] + out[1] + out[2], 3 * 42) << "the arguments reach the kernel by value";
}

TEST_F(LaunchKernel, ZeroSharedMemorySetsNoAttribute) {
  auto cfg = config(dim3(1));
  cfg.smem_size = 0;
  launch(cfg);
  EXPECT_EQ(functions(), (Calls{"<<<>>>", "cudaGetLastError"}));
}

TEST_F(LaunchKernel, ProgrammaticSerializationAloneTakesTheExtendedLaunchWithOneAttribute) {
  launch(config(dim3(2), dim3(1, 1, 1), true));
  EXPECT_EQ(functions(), (Calls{"cudaFuncSetAttribute(8=4096)", "cudaLaunchKernelExC", "cudaGetLastError"}));
  const auto launch = kestrune_emu::last_launch();
  ASSERT_TRUE(launch);
  ASSERT_EQ(launch->attributes.size(), 1u);
  EXPECT_EQ(launch->attributes[0].id, cudaLaunchAttributeProgrammaticStreamSerialization);
  EXPECT_EQ(launch->attributes[0].val.programmaticStreamSerializationAllowed, 1);
}

TEST_F(LaunchKernel, CooperativeWithoutClusterIgnoresProgrammaticSerialization) {
  launch(config(dim3(2), dim3(1, 1, 1), true, true));
  EXPECT_EQ(functions(), (Calls{"cudaFuncSetAttribute(8=4096)", "cudaLaunchCooperativeKernel", "cudaGetLastError"}));
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(out[1], 42);
}

TEST_F(LaunchKernel, ClusterLaunchPassesClusterDimensionThenSerializationEvenWhenZero) {
  for (const dim3 cluster : {dim3(1, 2, 1), dim3(1, 1, 2), dim3(2, 2, 2), dim3(8, 1, 1)}) {
    kestrune_emu::clear_log();
    launch(config(dim3(8, 2, 2), cluster));
    EXPECT_EQ(functions(), (Calls{"cudaFuncSetAttribute(8=4096)", "cudaLaunchKernelExC", "cudaGetLastError"}));
    const auto launch = kestrune_emu::last_launch();
    ASSERT_TRUE(launch);
    ASSERT_EQ(launch->attributes.size(), 2u);
    EXPECT_EQ(launch->attributes[0].id, cudaLaunchAttributeClusterDimension);
    EXPECT_EQ(launch->attributes[0].val.clusterDim.x, cluster.x);
    EXPECT_EQ(launch->attributes[0].val.clusterDim.z, cluster.z);
    EXPECT_EQ(launch->attributes[1].id, cudaLaunchAttributeProgrammaticStreamSerialization);
    EXPECT_EQ(launch->attributes[1].val.programmaticStreamSerializationAllowed, 0);
  }
}

TEST_F(LaunchKernel, ClustersOfMoreThanEightBlocksAllowNonPortableSizeFirst) {
  for (const dim3 cluster : {dim3(16, 1, 1), dim3(3, 3, 1)}) {
    kestrune_emu::clear_log();
    launch(config(dim3(48, 3, 1), cluster));
    EXPECT_EQ(functions(), (Calls{"cudaFuncSetAttribute(8=4096)", "cudaFuncSetAttribute(14=1)", "cudaLaunchKernelExC",
                                  "cudaGetLastError"}));
  }
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
}

TEST_F(LaunchKernel, GridNotDivisibleByClusterFailsBeforeAnyLaunch) {
  const std::string message = failure_of(config(dim3(24, 1, 1), dim3(16, 1, 1)));
  EXPECT_TRUE(message.starts_with("Assertion error (" + std::string(HOST_HEADER) + ":")) << message;
  EXPECT_NE(message.find("Assertion `cfg.grid.x % cfg.cluster.x == 0 && cfg.grid.y % cfg.cluster.y == 0 && "
                         "cfg.grid.z % cfg.cluster.z == 0` failed ("),
            std::string::npos);
  EXPECT_EQ(functions(), (Calls{"cudaFuncSetAttribute(8=4096)"}));
}

TEST_F(LaunchKernel, ClusterWithCooperativeFailsBeforeTheDivisibilityTest) {
  const std::string message = failure_of(config(dim3(24, 1, 1), dim3(16, 1, 1), false, true));
  EXPECT_TRUE(message.ends_with("): cluster and cooperative launch are mutually exclusive")) << message;
  EXPECT_NE(message.find("Assertion `false` failed ("), std::string::npos);
  EXPECT_EQ(functions(), (Calls{"cudaFuncSetAttribute(8=4096)"}));
}

TEST_F(LaunchKernel, ZeroClusterComponentIsRefusedBeforeDividing) {
  const std::string message = failure_of(config(dim3(4, 1, 1), dim3(0, 1, 1)));
  EXPECT_NE(message.find("Assertion `cfg.cluster.x >= 1 && cfg.cluster.y >= 1 && cfg.cluster.z >= 1` failed"),
            std::string::npos)
      << message;
  EXPECT_EQ(functions(), (Calls{"cudaFuncSetAttribute(8=4096)"}));
}

TEST_F(LaunchKernel, RefusedPlainLaunchIsReportedByTheLastErrorCheck) {
  auto cfg = config(dim3(1));
  cfg.block = dim3(512, 1, 1);  // the kernel allows 256 threads
  const std::string message = failure_of(cfg);
  EXPECT_TRUE(message.starts_with("CUDA error (" + std::string(HOST_HEADER) + ":")) << message;
  EXPECT_TRUE(message.ends_with("): too many resources requested for launch")) << message;
}

TEST_F(LaunchKernel, FailedAttributeCallStopsBeforeTheLaunchAndTakesItsLastError) {
  kestrune_emu::inject_attribute_failure(cudaFuncAttributeMaxDynamicSharedMemorySize, cudaErrorInvalidValue);
  const std::string message = failure_of(config(dim3(1)));
  EXPECT_TRUE(message.ends_with("): invalid argument")) << message;
  EXPECT_EQ(functions(), (Calls{"cudaFuncSetAttribute(8=4096)", "cudaGetLastError"}));
  EXPECT_EQ(cudaPeekAtLastError(), cudaSuccess) << "a reported failure must not be reported again by the next check";
  launch(config(dim3(1)));
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(out[0], 42);
}

TEST_F(LaunchKernel, FailedCheckLeavesAStickyErrorSticky) {
  tesselon::launch_kernel(config(dim3(1)), trapping_kernel, out.data(), WideRecord{});
  ASSERT_EQ(cudaDeviceSynchronize(), cudaErrorLaunchFailure);
  const std::string message = failure_of(config(dim3(1)));
  EXPECT_TRUE(message.ends_with("): unspecified launch failure")) << message;
  EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchFailure);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorLaunchFailure);
}

TEST_F(LaunchKernel, PendingEarlierErrorIsReportedAfterTheKernelWasQueued) {
  cudaFuncSetAttribute(reinterpret_cast<const void*>(copy_arguments), cudaFuncAttributeMaxDynamicSharedMemorySize,
                       -1);
  const std::string message = failure_of(config(dim3(1)));
  EXPECT_TRUE(message.ends_with("): invalid argument")) << message;
  ASSERT_TRUE(kestrune_emu::last_launch());
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(out[0], 42);
}

TEST_F(LaunchKernel, KernelFaultSurfacesAtTheNextSynchronisationNotAtTheLaunch) {
  tesselon::KernelLaunchConfig cfg = config(dim3(2));
  tesselon::launch_kernel(cfg, trapping_kernel, out.data(), WideRecord{});
  EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorLaunchFailure);
  EXPECT_STREQ(cudaGetErrorString(cudaErrorLaunchFailure), "unspecified launch failure");
  EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorLaunchFailure) << "sticky";
}

}  // namespace
