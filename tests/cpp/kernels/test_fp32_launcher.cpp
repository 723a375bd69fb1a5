// The float32 single-block launcher: its checks in order with their exact texts (all three flags, a 16-byte
// stride of floats, the float32 tensor map) and the launch it makes per size tuple.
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

using launcher_tests::Failure;
using launcher_tests::failure_of;


// Default file name for every launcher assertion in this test; only the float32 tensor-map refusal
// reports a different file, `tesselon/host/host.cuh`.
constexpr const char* FAMILY_SOURCE = "cuda_kernels/v3_fp32/instantiations/../topk_select.cu";

// Only MAX_TOPK, NUM_THREADS and B vary between the float32 tuples below; the value type and the
// remaining arguments stay fixed.
template <typename IdxT, bool SORTED_VALUE, bool SORTED_INDEX, bool RETURN_VALUE, unsigned MAX_TOPK,
          unsigned NUM_THREADS, unsigned B>
using Fp32Config = TopkSelectConfig<float, IdxT, SORTED_VALUE, SORTED_INDEX, RETURN_VALUE, MAX_TOPK, NUM_THREADS, 1,
                                    B, 4096, 3, 512, 1>;
// F2, F3 and F1 allow topk up to 1024, 4096 and 512, with 512, 256 and 512 threads; the launch
// test checks that block.x equals that thread count.
template <typename IdxT, bool SV, bool SI, bool RV>
using F2 = Fp32Config<IdxT, SV, SI, RV, 1024, 512, 8192>;
template <typename IdxT, bool SV, bool SI, bool RV>
using F3 = Fp32Config<IdxT, SV, SI, RV, 4096, 256, 4096>;
template <typename IdxT, bool SV, bool SI, bool RV>
using F1 = Fp32Config<IdxT, SV, SI, RV, 512, 512, 8192>;

// Forwards to the shared helper with the family source as the default file and no expected prior
// output; the zero-row test overrides both.
void expect_assertion(const std::optional<Failure>& failure, const std::string& condition, const std::string& detail,
                      const std::string& file = FAMILY_SOURCE, const std::string& printed_before = "") {
  launcher_tests::expect_launcher_assertion(failure, condition, detail, file, printed_before);
}

// Supplies valid_args and calls(). The launch checks below expect grid.x of 4 for these valid
// arguments, one block per row.
class Fp32Launcher : public launcher_tests::LauncherTest<float, 4, 1024> {};

TEST_F(Fp32Launcher, AllThreeFlagsMustMatchInOrder) {
  using Config = F3<int, true, false, true>;
  TopkSelectArgs args = valid_args<Config>();
  // All three flags are wrong at once, yet only the first one checked, sorted_value, is reported.
  args.sorted_value = false;
  args.sorted_index = true;
  args.return_value = false;
  expect_assertion(failure_of<Config>(args), "args.sorted_value == Config::sorted_value", ": Dispatch failure");
  // Making sorted_value right exposes sorted_index, and making that right exposes return_value,
  // which proves the order of the checks.
  args.sorted_value = true;
  expect_assertion(failure_of<Config>(args), "args.sorted_index == Config::sorted_index", ": Dispatch failure");
  args.sorted_index = false;
  expect_assertion(failure_of<Config>(args), "args.return_value == Config::return_value", ": Dispatch failure");
  using Unsorted = F1<long, false, true, false>;
  TopkSelectArgs unsorted = valid_args<Unsorted>();
  unsorted.sorted_value = true;
  // This vocab_size would fail its own check, but the flag mismatch is still what gets reported,
  // so the flag checks run before the vocab_size check.
  unsorted.vocab_size = MAX_VOCAB_SIZE;
  expect_assertion(failure_of<Unsorted>(unsorted), "args.sorted_value == Config::sorted_value",
                   ": Dispatch failure");
  // Four refused calls must leave no attribute set and no kernel launched.
  EXPECT_TRUE(calls().empty()) << "nothing is set or launched";
}

TEST_F(Fp32Launcher, VocabSizeThenTopkLimit) {
  using Config = F2<int, false, false, true>;
  TopkSelectArgs args = valid_args<Config>();
  // topk 1025 is over F2's 1024, but vocab_size is at the limit and is checked first, so the vocab
  // message wins.
  args.topk = 1025;
  args.vocab_size = MAX_VOCAB_SIZE;
  expect_assertion(failure_of<Config>(args), "args.vocab_size < MAX_VOCAB_SIZE", ": `vocab_size` is too big");
  // MAX_VOCAB_SIZE - 1 passes the strict `<` check, so the topk check is reached next; its detail
  // ends in a newline that must be matched.
  args.vocab_size = MAX_VOCAB_SIZE - 1;
  expect_assertion(failure_of<Config>(args), "args.topk <= Kernel::MAX_TOPK",
                   ": topk is too large. Maximum allowed: 1024\n");
  TopkSelectArgs wide = valid_args<F3<long, false, true, true>>();
  wide.topk = 4097;
  expect_assertion(failure_of<F3<long, false, true, true>>(wide), "args.topk <= Kernel::MAX_TOPK",
                   ": topk is too large. Maximum allowed: 4096\n");
  // The limit is inclusive: 4097 fails and 4096 passes for the F3 tuple.
  wide.topk = 4096;
  EXPECT_FALSE((failure_of<F3<long, false, true, true>>(wide))) << "topk = MAX_TOPK passes";
}

// The budget is the tuple's workspace exactly; the stride check behind it tells that the budget passed.
template <typename Config>
void expect_budget_boundary(TopkSelectArgs args, uint64_t smem_size) {
  // A stride of 8194 floats fails the next check in line, so seeing that check's message proves
  // the budget check passed.
  args.stride_input_batch = 8194;
  // One byte below the given size must fail and the exact size must pass, which pins the required
  // budget to that number.
  args.shared_memory_size_per_sm = smem_size - 1;
  expect_assertion(failure_of<Config>(args),
                   "smem_size * Kernel::TARGET_OCCUPANCY <= args.shared_memory_size_per_sm", "");
  args.shared_memory_size_per_sm = smem_size;
  expect_assertion(failure_of<Config>(args), "args.stride_input_batch % 4 == 0",
                   ": stride_input_batch must be 16B-aligned");
}

// These budgets equal the dynamic shared memory the launch test expects for F2, F3 and F1. The
// same value holds for F3 and F1 with int or long indices and with any flags.
TEST_F(Fp32Launcher, SharedMemoryBudgetIsTheWorkspaceOfTheTuple) {
  expect_budget_boundary<F2<int, false, false, false>>(valid_args<F2<int, false, false, false>>(), 216064);
  expect_budget_boundary<F3<int, true, false, true>>(valid_args<F3<int, true, false, true>>(), 183296);
  expect_budget_boundary<F1<long, false, true, true>>(valid_args<F1<long, false, true, true>>(), 207872);
}

TEST_F(Fp32Launcher, InputRowStrideMustBeSixteenBytesOfFloats) {
  using Config = F1<int, false, false, true>;
  TopkSelectArgs args = valid_args<Config>();
  // 8194 floats are 32776 bytes, which is not a multiple of 16.
  args.stride_input_batch = 8194;
  expect_assertion(failure_of<Config>(args), "args.stride_input_batch % 4 == 0",
                   ": stride_input_batch must be 16B-aligned");
  args.stride_input_batch = 8196;  // not a multiple of 8 elements: the bfloat16 check would refuse it
  EXPECT_FALSE((failure_of<Config>(args)));
}

// A zero batch passes every launcher check and is refused only when the driver encodes the float32
// tensor map.
TEST_F(Fp32Launcher, ZeroRowsFailAtTheFloat32TensorMap) {
  TopkSelectArgs args = valid_args<F2<int, false, false, false>>();
  args.batch_size = 0;
  const auto failure = failure_of<F2<int, false, false, false>>(args);
  expect_assertion(failure, "false", "", "tesselon/host/host.cuh", "Failed to create tensormap\nDim: 3\n");
  ASSERT_TRUE(failure);
  // Only the start of the dump is fixed here; the third size is the zero batch.
  EXPECT_TRUE(failure->output.starts_with("size: 32 32 0 \nstrides: 128 4096 \nbox_size: 32 16 1 \n"))
      << failure->output;
}

template <typename Config>
void expect_launch(const TopkSelectArgs& args, uint32_t threads, uint32_t smem_size) {
  // Clears the log so that the comparison sees only this launch's calls.
  kestrune_emu::clear_log();
  ASSERT_FALSE(failure_of<Config>(args).has_value());
  // The order is: shared-memory attribute, encoder lookup, encode, attribute again, launch, then
  // the error check.
  const std::vector<std::string> expected_calls = {"cudaFuncSetAttribute", "cudaGetDriverEntryPointByVersion",
                                                   "cuTensorMapEncodeTiled", "cudaFuncSetAttribute", "<<<>>>",
                                                   "cudaGetLastError"};
  std::vector<std::string> names;
  for (const auto& call : kestrune_emu::call_log()) {
    names.push_back(call.function);
    // Both attribute calls must raise the maximum dynamic shared memory to exactly the workspace
    // of the tuple.
    if (call.function == "cudaFuncSetAttribute") {
      EXPECT_EQ(call.attribute, cudaFuncAttributeMaxDynamicSharedMemorySize);
      EXPECT_EQ(call.value, smem_size);
    }
  }
  EXPECT_EQ(names, expected_calls);
  const auto launch = kestrune_emu::last_launch();
  ASSERT_TRUE(launch);
  EXPECT_EQ(launch->grid.x, 4u);
  EXPECT_EQ(launch->grid.y * launch->grid.z, 1u);
  EXPECT_EQ(launch->block.x, threads);
  EXPECT_EQ(launch->dynamic_smem, smem_size);
  // A cluster size of 1 in every dimension means this family launches plain single blocks.
  EXPECT_EQ(launch->cluster.x * launch->cluster.y * launch->cluster.z, 1u);
  EXPECT_EQ(kestrune_emu::kernel_family(launch->kernel_name), "topk_select_fp32");
  // Synchronizing lets a fault in the emulated kernel surface as an error status.
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
}

TEST_F(Fp32Launcher, LaunchesOneBlockPerRowWithTheWorkspaceOfTheTuple) {
  expect_launch<F2<int, false, false, true>>(valid_args<F2<int, false, false, true>>(), 512, 216064);
  expect_launch<F3<long, true, false, true>>(valid_args<F3<long, true, false, true>>(), 256, 183296);
  expect_launch<F1<int, false, true, false>>(valid_args<F1<int, false, true, false>>(), 512, 207872);
}

}  // namespace
