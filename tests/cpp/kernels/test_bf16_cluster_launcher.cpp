// The bfloat16 cluster launcher: where its checks differ from the single-block launcher's, and the cluster launch
// it makes.
#include <gtest/gtest.h>

#include <kestrune_emu/runtime_control.h>

#include <cstdint>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "tesselon/common/common.h"
#include "tests/cpp/kernels/bf16_kernel_runner.h"
#include "tests/cpp/kernels/launcher_test_support.h"

namespace {

using launcher_tests::Calls;
using launcher_tests::Failure;
using launcher_tests::failure_of;

using namespace bf16_kernels;

// Source path named by every launcher assertion and CUDA error text in this family.
constexpr const char* FAMILY_SOURCE = "cuda_kernels/v3_cluster/instantiations/../topk_select.cu";
// Dynamic shared memory per block: the launch passes it and sets it as the attribute, and the
// budget check refuses one byte less.
constexpr uint64_t WORKSPACE_BYTES = 216064;
// Blocks per row; each row's blocks form one cluster, so grid.x and cluster.x both equal it.
constexpr uint32_t CLUSTER_SIZE = 16;

// Fixes every argument but the index type and the two named flags.
template <typename IdxT, bool SORTED_INDEX, bool RETURN_VALUE>
using Cluster = TopkSelectConfig<__nv_bfloat16, IdxT, false, SORTED_INDEX, RETURN_VALUE, 1024, 256, 1, 4096, 4096,
                                 16, 512, 16>;

void expect_assertion(const std::optional<Failure>& failure, const std::string& condition, const std::string& detail) {
  launcher_tests::expect_launcher_assertion(failure, condition, detail, FAMILY_SOURCE);
}

// Two rows of 8 elements: both take the trivial path.
class Bf16ClusterLauncher : public launcher_tests::LauncherTest<uint16_t, 2, 8> {};


// topk 1025 is one past the limit; flipping return_value then yields the dispatch failure instead,
// so the flag check comes first. No runtime call is logged, so both refusals happen before any
// attribute is set.
TEST_F(Bf16ClusterLauncher, TopkIsBoundedByTheClusterMaximum) {
  using Config = Cluster<long, true, false>;
  TopkSelectArgs args = valid_args<Config>();
  args.topk = 1025;
  const auto failure = failure_of<Config>(args);
  expect_assertion(failure, "args.topk <= Kernel::MAX_TOPK", ": topk is too large. Maximum allowed: 1024\n");
  args.return_value = true;
  expect_assertion(failure_of<Config>(args), "args.return_value == Config::return_value", ": Dispatch failure");
  EXPECT_TRUE(calls().empty());
}

// A passing budget falls to the stride check rather than launching, so both verdicts are
// assertions with known texts.
template <typename Config>
void expect_budget_verdict(TopkSelectArgs args, uint64_t budget, bool refused) {
  args.shared_memory_size_per_sm = budget;
  args.stride_input_batch = 8196;  // fails the check after the attributes when the budget passes
  const std::optional<Failure> failure = failure_of<Config>(args);
  if (refused) {
    expect_assertion(failure, "smem_size * Kernel::TARGET_OCCUPANCY <= args.shared_memory_size_per_sm", "");
  } else {
    expect_assertion(failure, "args.stride_input_batch % 8 == 0", ": stride_input_batch must be 16B-aligned");
  }
}

// One byte under the workspace is refused for two flag sets and the exact workspace passes, so
// smem_size * TARGET_OCCUPANCY equals WORKSPACE_BYTES.
TEST_F(Bf16ClusterLauncher, BudgetIsOneWorkspace) {
  expect_budget_verdict<Cluster<int, false, false>>(valid_args<Cluster<int, false, false>>(), WORKSPACE_BYTES - 1,
                                                    true);
  expect_budget_verdict<Cluster<long, true, true>>(valid_args<Cluster<long, true, true>>(), WORKSPACE_BYTES - 1,
                                                   true);
  // Leaves only the passing run's calls: both attributes are set before the stride check stops it.
  kestrune_emu::clear_log();
  expect_budget_verdict<Cluster<int, true, false>>(valid_args<Cluster<int, true, false>>(), WORKSPACE_BYTES, false);
  EXPECT_EQ(calls(), (Calls{"cudaFuncSetAttribute", "cudaFuncSetAttribute"})) << "both attributes come first";
}

// A refused cluster-size attribute stops the launch after both attribute calls, with no tensor
// map: the text nests two CUDA error prefixes at one line, and the logged cudaGetLastError
// consumes the reported error.
TEST_F(Bf16ClusterLauncher, RefusedClusterAttributeStopsBeforeTheTensorMap) {
  kestrune_emu::inject_attribute_failure(cudaFuncAttributeNonPortableClusterSizeAllowed, cudaErrorInvalidValue);
  const auto failure = failure_of<Cluster<int, false, true>>(valid_args<Cluster<int, false, true>>());
  ASSERT_TRUE(failure);
  const std::regex form("CUDA error \\((.*):([0-9]+)\\): CUDA error \\((.*):([0-9]+)\\): invalid argument");
  std::smatch fields;
  ASSERT_TRUE(std::regex_match(failure->what, fields, form)) << failure->what;
  EXPECT_EQ(fields[1], FAMILY_SOURCE);
  EXPECT_EQ(fields[2], fields[4]);
  EXPECT_EQ(calls(), (Calls{"cudaFuncSetAttribute", "cudaFuncSetAttribute", "cudaGetLastError"}))
      << "the check takes the refusal it reports";
}

// A valid launch sets both attributes, encodes the tensor map, sets them again and launches with
// cudaLaunchKernelExC: CLUSTER_SIZE blocks of 256 threads per row for the fixture's two rows.
TEST_F(Bf16ClusterLauncher, LaunchesSixteenBlocksPerRowAsOneCluster) {
  using Config = Cluster<long, false, true>;
  ASSERT_FALSE(failure_of<Config>(valid_args<Config>()).has_value());
  EXPECT_EQ(calls(), (Calls{"cudaFuncSetAttribute", "cudaFuncSetAttribute", "cudaGetDriverEntryPointByVersion",
                            "cuTensorMapEncodeTiled", "cudaFuncSetAttribute", "cudaFuncSetAttribute",
                            "cudaLaunchKernelExC", "cudaGetLastError"}));
  // Attribute calls as (attribute, value) pairs, in call order.
  std::vector<std::pair<int, long long>> attributes;
  for (const auto& call : kestrune_emu::call_log()) {
    if (call.function == "cudaFuncSetAttribute") attributes.emplace_back(call.attribute, call.value);
  }
  const std::pair<int, long long> workspace{cudaFuncAttributeMaxDynamicSharedMemorySize, WORKSPACE_BYTES};
  const std::pair<int, long long> non_portable{cudaFuncAttributeNonPortableClusterSizeAllowed, 1};
  EXPECT_EQ(attributes, (std::vector{workspace, non_portable, workspace, non_portable}));
  const auto launch = kestrune_emu::last_launch();
  ASSERT_TRUE(launch);
  EXPECT_EQ(launch->grid.x, CLUSTER_SIZE);
  EXPECT_EQ(launch->grid.y, 2u);
  EXPECT_EQ(launch->grid.z, 1u);
  EXPECT_EQ(launch->block.x, 256u);
  EXPECT_EQ(launch->cluster.x, CLUSTER_SIZE);
  EXPECT_EQ(launch->cluster.y * launch->cluster.z, 1u);
  EXPECT_EQ(launch->dynamic_smem, WORKSPACE_BYTES);
  EXPECT_EQ(kestrune_emu::kernel_family(launch->kernel_name), "topk_select_bf16_cluster");
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
}

}  // namespace
