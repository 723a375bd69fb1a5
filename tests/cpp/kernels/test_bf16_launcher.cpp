// The bfloat16 single-block launcher: its nine checks in order with their exact texts, and the launch it makes.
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

// Source path named by every launcher assertion and CUDA error text of this family.
constexpr const char* FAMILY_SOURCE = "cuda_kernels/v3/instantiations/../topk_select.cu";

// file and printed_before default to this family's launcher; the tensor-map test overrides them
// because that failure comes from a host header after its own printed text.
void expect_assertion(const std::optional<Failure>& failure, const std::string& condition, const std::string& detail,
                      const std::string& file = FAMILY_SOURCE, const std::string& printed_before = "") {
  launcher_tests::expect_launcher_assertion(failure, condition, detail, file, printed_before);
}

// Four rows per request, so a valid launch has grid.x of 4.
class Bf16Launcher : public launcher_tests::LauncherTest<uint16_t, 4, 1024> {};


// All three flags start wrong and are restored one at a time; each run reports the next flag, so
// the checks go sorted_value, sorted_index, return_value. Another configuration gives the same
// return_value text, and no runtime call is made.
TEST_F(Bf16Launcher, EachFlagMustMatchTheConfigurationInOrder) {
  using Config = N4<int, false, true>;
  {
    TopkSelectArgs args = valid_args<Config>();
    args.sorted_value = !Config::sorted_value;
    args.sorted_index = !Config::sorted_index;
    args.return_value = !Config::return_value;
    expect_assertion(failure_of<Config>(args), "args.sorted_value == Config::sorted_value", ": Dispatch failure");
    args.sorted_value = Config::sorted_value;
    expect_assertion(failure_of<Config>(args), "args.sorted_index == Config::sorted_index", ": Dispatch failure");
    args.sorted_index = Config::sorted_index;
    expect_assertion(failure_of<Config>(args), "args.return_value == Config::return_value", ": Dispatch failure");
  }
  using Other = N1<long, true, false>;
  TopkSelectArgs args = valid_args<Other>();
  args.return_value = true;
  expect_assertion(failure_of<Other>(args), "args.return_value == Config::return_value", ": Dispatch failure");
  EXPECT_TRUE(calls().empty()) << "nothing is set or launched";
}

// Vocabulary, topk, budget and stride are all wrong too, yet the flag mismatch is reported, so the
// flag checks come before every one of them.
TEST_F(Bf16Launcher, FlagMismatchFailsBeforeEveryLaterCheck) {
  using Config = N5<long, true, true>;
  TopkSelectArgs args = valid_args<Config>();
  args.return_value = false;
  args.vocab_size = MAX_VOCAB_SIZE;
  args.topk = Config::MAX_TOPK + 1;
  args.shared_memory_size_per_sm = 0;
  args.stride_input_batch = 8196;
  expect_assertion(failure_of<Config>(args), "args.return_value == Config::return_value", ": Dispatch failure");
}

// vocab_size equal to MAX_VOCAB_SIZE is refused even with an oversized topk; at MAX_VOCAB_SIZE - 1
// the topk check fires, so the bound is strict and checked first.
TEST_F(Bf16Launcher, VocabSizeMustStayBelowTheLimit) {
  using Config = N3<int, true, false>;
  TopkSelectArgs args = valid_args<Config>();
  args.topk = Config::MAX_TOPK + 1;
  args.vocab_size = MAX_VOCAB_SIZE;
  expect_assertion(failure_of<Config>(args), "args.vocab_size < MAX_VOCAB_SIZE", ": `vocab_size` is too big");
  args.vocab_size = MAX_VOCAB_SIZE - 1;
  expect_assertion(failure_of<Config>(args), "args.topk <= Kernel::MAX_TOPK",
                   ": topk is too large. Maximum allowed: 1024\n");
}

// The limit follows the configuration: 4096 for N5 and 512 for N2, where 512 passes and 513 fails.
// The printed detail ends in its own newline, which the assertion's newline turns into an empty
// line.
TEST_F(Bf16Launcher, TopkUpToMaxTopkOfTheConfiguration) {
  TopkSelectArgs args = valid_args<N5<int, false, false>>();
  args.topk = 4097;
  const auto failure = failure_of<N5<int, false, false>>(args);
  expect_assertion(failure, "args.topk <= Kernel::MAX_TOPK", ": topk is too large. Maximum allowed: 4096\n");
  ASSERT_TRUE(failure);
  EXPECT_TRUE(failure->error_output.ends_with("4096\n\n")) << "the detail's own newline leaves an empty line";
  args.topk = 512;
  EXPECT_FALSE((failure_of<N2<int, false, false>>(args))) << "topk = MAX_TOPK passes";
  args.topk = 513;
  expect_assertion(failure_of<N2<int, false, false>>(args), "args.topk <= Kernel::MAX_TOPK",
                   ": topk is too large. Maximum allowed: 512\n");
}

// 219135 bytes refuse the two configurations that need two blocks of 109568 bytes, and no other.
template <typename Config>
void expect_budget_verdict(TopkSelectArgs args, bool refused) {
  args.shared_memory_size_per_sm = 219135;
  args.stride_input_batch = 8196;  // fails the next check when the budget passes
  // Both outcomes are assertions, so a passing budget never reaches a launch.
  const std::optional<Failure> failure = failure_of<Config>(args);
  if (refused) {
    expect_assertion(failure, "smem_size * Kernel::TARGET_OCCUPANCY <= args.shared_memory_size_per_sm", "");
  } else {
    expect_assertion(failure, "args.stride_input_batch % 8 == 0", ": stride_input_batch must be 16B-aligned");
  }
}

// Only N4 and N2 are refused at 219135 bytes; N4 succeeds outright at 219136, twice 109568, so the
// comparison is less-or-equal.
TEST_F(Bf16Launcher, SharedMemoryBudgetCountsEveryTargetBlock) {
  expect_budget_verdict<N4<int, false, false>>(valid_args<N4<int, false, false>>(), true);
  expect_budget_verdict<N2<long, true, true>>(valid_args<N2<long, true, true>>(), true);
  expect_budget_verdict<N3<int, false, false>>(valid_args<N3<int, false, false>>(), false);
  expect_budget_verdict<N5<int, false, false>>(valid_args<N5<int, false, false>>(), false);
  expect_budget_verdict<N1<int, false, false>>(valid_args<N1<int, false, false>>(), false);
  TopkSelectArgs args = valid_args<N4<int, false, false>>();
  args.shared_memory_size_per_sm = 219136;
  EXPECT_FALSE((failure_of<N4<int, false, false>>(args)));
}

// Refusing the shared-memory attribute ends the launch at the first call: the text nests two CUDA
// error prefixes, both from this family's source at the same line, and cudaGetLastError shows the
// check consumes the error it reports.
TEST_F(Bf16Launcher, RefusedAttributeReportsTheRuntimeText) {
  kestrune_emu::inject_attribute_failure(cudaFuncAttributeMaxDynamicSharedMemorySize, cudaErrorInvalidValue);
  TopkSelectArgs args = valid_args<N4<int, true, true>>();
  args.stride_input_batch = 8196;  // the stride check comes after the attribute
  const auto failure = failure_of<N4<int, true, true>>(args);
  ASSERT_TRUE(failure);
  const std::regex form("CUDA error \\((.*):([0-9]+)\\): CUDA error \\((.*):([0-9]+)\\): invalid argument");
  std::smatch fields;
  ASSERT_TRUE(std::regex_match(failure->what, fields, form)) << failure->what;
  EXPECT_EQ(fields[1], FAMILY_SOURCE);
  EXPECT_EQ(fields[3], FAMILY_SOURCE);
  EXPECT_EQ(fields[2], fields[4]);
  EXPECT_EQ(calls(), (Calls{"cudaFuncSetAttribute", "cudaGetLastError"}))
      << "no tensor map, no launch; the check takes the refusal it reports";
}

// The stride is counted in elements: 8196 leaves a remainder of 4 and is refused, while 8200
// divides by 8 and the launch succeeds.
TEST_F(Bf16Launcher, InputRowStrideMustBeSixteenBytes) {
  TopkSelectArgs args = valid_args<N3<long, false, true>>();
  args.stride_input_batch = 8196;
  expect_assertion(failure_of<N3<long, false, true>>(args), "args.stride_input_batch % 8 == 0",
                   ": stride_input_batch must be 16B-aligned");
  args.stride_input_batch = 8200;
  EXPECT_FALSE((failure_of<N3<long, false, true>>(args)));
}

// With no rows the tensor map cannot be encoded: the host header asserts on false after printing
// the failure and dimension count, and the dump's third size is the zero row count.
TEST_F(Bf16Launcher, ZeroRowsFailAtTheTensorMapWithItsDump) {
  TopkSelectArgs args = valid_args<N4<int, false, false>>();
  args.batch_size = 0;
  const auto failure = failure_of<N4<int, false, false>>(args);
  expect_assertion(failure, "false", "", "tesselon/host/host.cuh", "Failed to create tensormap\nDim: 3\n");
  ASSERT_TRUE(failure);
  EXPECT_TRUE(failure->output.starts_with("size: 64 16 0 \nstrides: 128 2048 \nbox_size: 64 8 1 \n"))
      << failure->output;
}

// A valid launch sets the shared-memory attribute, encodes the tensor map, sets the attribute
// again and uses a plain triple-chevron launch, not a cluster launch.
TEST_F(Bf16Launcher, LaunchesOneBlockPerRowWithTheWorkspace) {
  using Config = N3<int, false, true>;
  TopkSelectArgs args = valid_args<Config>();
  ASSERT_FALSE(failure_of<Config>(args).has_value());
  EXPECT_EQ(calls(), (Calls{"cudaFuncSetAttribute", "cudaGetDriverEntryPointByVersion", "cuTensorMapEncodeTiled",
                            "cudaFuncSetAttribute", "<<<>>>", "cudaGetLastError"}));
  // Both attribute calls set the maximum dynamic shared memory to the workspace the launch then
  // passes, 199680 bytes.
  for (const auto& call : kestrune_emu::call_log()) {
    if (call.function == "cudaFuncSetAttribute") {
      EXPECT_EQ(call.attribute, cudaFuncAttributeMaxDynamicSharedMemorySize);
      EXPECT_EQ(call.value, 199680);
    }
  }
  const auto launch = kestrune_emu::last_launch();
  ASSERT_TRUE(launch);
  // One block of 512 threads per row, no clustering.
  EXPECT_EQ(launch->grid.x, 4u);
  EXPECT_EQ(launch->grid.y * launch->grid.z, 1u);
  EXPECT_EQ(launch->block.x, 512u);
  EXPECT_EQ(launch->dynamic_smem, 199680u);
  EXPECT_EQ(launch->cluster.x * launch->cluster.y * launch->cluster.z, 1u);
  EXPECT_EQ(kestrune_emu::kernel_family(launch->kernel_name), "topk_select_bf16_normal");
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
}

}  // namespace
