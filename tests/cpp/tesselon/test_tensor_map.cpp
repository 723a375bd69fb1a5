// Tensor-map encoding through the driver's entry point, against the emulated runtime and driver.
#include <gtest/gtest.h>

#include <kestrune_emu/runtime_control.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tesselon/host/host.cuh"

namespace {

// The file that make_tensor_map's own checks report.
constexpr const char* HOST_HEADER = "tesselon/host/host.cuh";

// The default is a valid rank-3 description: two strides, three box sizes, and an empty
// element-stride list that the dump later shows as a 1 for each dimension.
struct Encoding {
  std::vector<uint64_t> global_dims{64, 16, 4};
  std::vector<uint64_t> strides{128, 2048};
  std::vector<uint32_t> box_size{64, 8, 1};
  std::vector<uint32_t> element_strides{};
  // A fixed address so the dump's pointer line can be compared exactly.
  void* global_ptr = reinterpret_cast<void*>(uintptr_t{0x7f0000001000});

  CUtensorMap encode() const {
    return tesselon::make_tensor_map(global_dims, strides, box_size, global_ptr, CU_TENSOR_MAP_DATA_TYPE_BFLOAT16,
                                     CU_TENSOR_MAP_SWIZZLE_128B, CU_TENSOR_MAP_L2_PROMOTION_L2_256B,
                                     CU_TENSOR_MAP_INTERLEAVE_NONE, CU_TENSOR_MAP_FLOAT_OOB_FILL_NONE, element_strides);
  }
};

struct Outcome {
  std::string standard_output, standard_error, message;
  bool threw = false;
};

// Captures both streams and catches only TSException; the captures are ended on both paths before
// returning.
Outcome run(const Encoding& encoding) {
  Outcome outcome;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  try {
    encoding.encode();
  } catch (const tesselon::TSException& exception) {
    outcome.threw = true;
    outcome.message = exception.what();
  }
  outcome.standard_error = testing::internal::GetCapturedStderr();
  outcome.standard_output = testing::internal::GetCapturedStdout();
  return outcome;
}

// Counts the emulator's logged calls with the given function name.
size_t calls_named(const std::string& function) {
  const auto log = kestrune_emu::call_log();
  return std::count_if(log.begin(), log.end(), [&](const auto& call) { return call.function == function; });
}

class TensorMap : public testing::Test {
 protected:
  void SetUp() override { kestrune_emu::reset(); }
  void TearDown() override { kestrune_emu::reset(); }
};

TEST_F(TensorMap, EncodesAndLooksTheEncoderUpOnEveryCall) {
  const Encoding encoding;
  EXPECT_FALSE(run(encoding).threw);
  EXPECT_FALSE(run(encoding).threw);
  // The encoder is looked up again on each call; two encodes give two lookups.
  EXPECT_EQ(calls_named("cudaGetDriverEntryPointByVersion"), 2u);
  EXPECT_EQ(calls_named("cuTensorMapEncodeTiled"), 2u);
  const auto lookup = kestrune_emu::call_log().front();
  EXPECT_EQ(lookup.symbol, "cuTensorMapEncodeTiled");
  // The first logged call is the lookup; it names the symbol and passes a version value pinned at
  // 12000.
  EXPECT_EQ(lookup.value, 12000);
}

// The rank check runs first: one stderr line, no dump, and an empty call log.
TEST_F(TensorMap, EmptyDimsFailBeforeAnyLookup) {
  Encoding encoding;
  encoding.global_dims.clear();
  const Outcome outcome = run(encoding);
  ASSERT_TRUE(outcome.threw);
  EXPECT_TRUE(outcome.standard_error.starts_with("Assertion `dim >= 1` failed (" + std::string(HOST_HEADER) + ":"));
  EXPECT_EQ(std::count(outcome.standard_error.begin(), outcome.standard_error.end(), '\n'), 1);
  EXPECT_EQ(outcome.standard_output, "");
  EXPECT_TRUE(kestrune_emu::call_log().empty());
}

// One combined assertion covers all three list lengths, so each mismatch reports the same
// condition, before any lookup.
TEST_F(TensorMap, ListLengthsMustMatchTheRank) {
  const std::string condition =
      "Assertion `strides.size() == (uint32_t)dim-1 && box_size.size() == (uint32_t)dim && "
      "element_strides.size() == (uint32_t)dim` failed (";
  Encoding strides_too_long, box_too_short, element_strides_wrong;
  strides_too_long.strides = {128, 2048, 4096};
  box_too_short.box_size = {64, 8};
  element_strides_wrong.element_strides = {1, 1};
  for (const Encoding& encoding : {strides_too_long, box_too_short, element_strides_wrong}) {
    const Outcome outcome = run(encoding);
    ASSERT_TRUE(outcome.threw);
    EXPECT_TRUE(outcome.standard_error.starts_with(condition)) << outcome.standard_error;
  }
  EXPECT_EQ(calls_named("cudaGetDriverEntryPointByVersion"), 0u);
}

// With rank 1 the stride list is empty, and that passes the length check.
TEST_F(TensorMap, RankOneNeedsNoStrides) {
  Encoding encoding;
  encoding.global_dims = {64};
  encoding.strides = {};
  encoding.box_size = {64};
  EXPECT_FALSE(run(encoding).threw);
}

// A failed lookup status goes through TS_CUDA_CHECK, so the runtime's text for the status is
// printed and the encoder is never called.
TEST_F(TensorMap, FailedLookupIsACudaCheck) {
  kestrune_emu::inject_entry_point_status(cudaErrorInsufficientDriver);
  const Outcome outcome = run(Encoding{});
  ASSERT_TRUE(outcome.threw);
  EXPECT_TRUE(outcome.standard_error.starts_with("CUDA error (" + std::string(HOST_HEADER) + ":"));
  EXPECT_TRUE(outcome.standard_error.ends_with("): CUDA driver version is insufficient for CUDA runtime version\n"));
  EXPECT_EQ(calls_named("cuTensorMapEncodeTiled"), 0u);
}

// The lookup call succeeds, but its query result reports a missing or too-old entry point; this is
// printed as an assertion with the numeric result and no dump.
TEST_F(TensorMap, MissingEntryPointNamesTheQueryResultAndPrintsNoDump) {
  for (const auto query : {cudaDriverEntryPointSymbolNotFound, cudaDriverEntryPointVersionNotSufficent}) {
    kestrune_emu::inject_entry_point_query(query);
    const Outcome outcome = run(Encoding{});
    ASSERT_TRUE(outcome.threw);
    EXPECT_TRUE(outcome.standard_error.ends_with(
        "): Failed to load `cuTensorMapEncodeTiled`. cuda_status = " + std::to_string(int(query)) + "\n"));
    EXPECT_TRUE(outcome.standard_error.starts_with("Assertion `false` failed ("));
    EXPECT_EQ(outcome.standard_output, "");
  }
  EXPECT_EQ(calls_named("cuTensorMapEncodeTiled"), 0u);
}

TEST_F(TensorMap, RefusedDescriptionPrintsTheDumpThenAsserts) {
  Encoding encoding;
  // The encoder refuses a zero dimension; the dump goes to stdout, and the two header lines plus
  // the assertion go to stderr.
  encoding.global_dims = {64, 16, 0};  // an empty batch
  const Outcome outcome = run(encoding);
  ASSERT_TRUE(outcome.threw);
  EXPECT_EQ(outcome.standard_output,
            "size: 64 16 0 \n"
            "strides: 128 2048 \n"
            "box_size: 64 8 1 \n"
            "element_strides: 1 1 1 \n"
            "global ptr: 0x7f0000001000\n"
            "data_type: 9\n"
            "swizzle_mode: 3\n"
            "l2_promotion: 3\n"
            "interleave_mode: 0\n"
            "oob_fill: 0\n");
  EXPECT_TRUE(outcome.standard_error.starts_with("Failed to create tensormap\nDim: 3\nAssertion `false` failed ("));
  EXPECT_EQ(std::count(outcome.standard_error.begin(), outcome.standard_error.end(), '\n'), 3);
  // The message has no cuda_status, which sets a refused description apart from a failed lookup.
  EXPECT_EQ(outcome.message.find("cuda_status"), std::string::npos);
}

TEST_F(TensorMap, RankOneDumpShowsAnEmptyStrideList) {
  // An injected encoder failure yields the dump even for a valid rank-1 description.
  kestrune_emu::inject_encoder_failure(CUDA_ERROR_INVALID_VALUE);
  Encoding encoding;
  encoding.global_dims = {64};
  encoding.strides = {};
  encoding.box_size = {64};
  const Outcome outcome = run(encoding);
  ASSERT_TRUE(outcome.threw);
  EXPECT_NE(outcome.standard_output.find("\nstrides: \nbox_size: 64 \nelement_strides: 1 \n"), std::string::npos);
}

}  // namespace
