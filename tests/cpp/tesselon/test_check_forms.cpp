// Check forms: the diagnostic line on standard error and the exception's message.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "tesselon/common/common.h"

namespace {

// Holds what a failed check printed to standard error and the message of the exception it threw.
struct CheckOutcome {
  std::string standard_error;
  std::string message;
};

// Stderr capture starts before the check runs so the diagnostic line is caught. The capture must
// also be ended on the no-throw path, or later output would stay captured.
template <typename Check>
CheckOutcome run_failing_check(Check check) {
  testing::internal::CaptureStderr();
  try {
    check();
  } catch (const tesselon::TSException& exception) {
    return {testing::internal::GetCapturedStderr(), exception.what()};
  }
  testing::internal::GetCapturedStderr();
  ADD_FAILURE() << "the check did not throw";
  return {};
}

// Builds a "file:line" string from this file's own `__FILE__`, which the checks also expand inside
// this file.
std::string location(int line) { return std::string(__FILE__) + ":" + std::to_string(line); }

TEST(CheckForms, SourceFileIsNamedRelativeToTheRepository) {
  // This pins that `__FILE__` is repository-relative, which location() relies on.
  EXPECT_EQ(std::string_view(__FILE__), "tests/cpp/tesselon/test_check_forms.cpp");
}

TEST(CheckForms, FailedAssertionPrintsOneLineAndCarriesTheLocationTwice) {
  int line = 0;
  // The line number is taken on the same source line as the check, so it equals the line the macro
  // reports.
  const CheckOutcome outcome = run_failing_check([&] { line = __LINE__; TS_ASSERT(1 + 1 == 3); });
  const std::string text = "Assertion `1 + 1 == 3` failed (" + location(line) + ")";
  EXPECT_EQ(outcome.standard_error, text + "\n");
  // The message wraps the stderr text in its own prefix, so the location appears twice.
  EXPECT_EQ(outcome.message, "Assertion error (" + location(line) + "): " + text);
}

TEST(CheckForms, DetailFollowsTheFirstTextDirectly) {
  int line = 0;
  // The detail is formatted printf-style and follows the closing parenthesis directly, so it must
  // bring its own ": " separator.
  const CheckOutcome outcome = run_failing_check([&] { line = __LINE__; TS_ASSERT(false, ": limit %d of %s", 7, "rows"); });
  const std::string text = "Assertion `false` failed (" + location(line) + "): limit 7 of rows";
  EXPECT_EQ(outcome.standard_error, text + "\n");
  EXPECT_EQ(outcome.message, "Assertion error (" + location(line) + "): " + text);
}

TEST(CheckForms, DetailEndingInNewlineLeavesAnEmptyLineAndIsNotTrimmed) {
  const CheckOutcome outcome =
      run_failing_check([] { TS_ASSERT(false, ": topk is too large. Maximum allowed: %d\n", 1024); });
  // The detail's newline is kept: stderr ends with two newlines and the message with one.
  EXPECT_TRUE(outcome.standard_error.ends_with("Maximum allowed: 1024\n\n"));
  EXPECT_TRUE(outcome.message.ends_with("Maximum allowed: 1024\n"));
}

TEST(CheckForms, DetailLongerThanTheRoomIsCutAtThe1023rdCharacter) {
  const std::string long_detail(2000, 'd');
  const CheckOutcome outcome = run_failing_check([&] { TS_ASSERT(false, ": %s", long_detail.c_str()); });
  // 1023 characters of text plus the trailing newline.
  ASSERT_EQ(outcome.standard_error.size(), 1023u + 1u);
  // From offset 1018 come the last five characters of the cut text, then the newline.
  EXPECT_EQ(outcome.standard_error.substr(1018), "ddddd\n");
  EXPECT_GT(outcome.message.size(), 1023u) << "the prefix comes on top of the buffer";
}

// The stringized condition alone is longer than 1023 characters, so none of the detail fits.
TEST(CheckForms, FirstTextOfMoreThan1023CharactersLeavesNoRoomForTheDetail) {
  const CheckOutcome outcome =
      run_failing_check([] { TS_ASSERT(std::string_view(
                                             "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
                                             "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
                                             "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
                                             "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
                                             "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
                                             "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
                                             "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
                                             "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
                                             "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
                                             "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
                                             "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx").empty(), ": never %d", 1); });
  ASSERT_EQ(outcome.standard_error.size(), 1023u + 1u);
  // The stringized condition shows the spacing the preprocessor gives it.
  EXPECT_TRUE(outcome.standard_error.starts_with("Assertion `std::string_view( \"xxx"));
  EXPECT_EQ(outcome.standard_error.find("never"), std::string::npos);
  EXPECT_TRUE(outcome.message.starts_with("Assertion error (" + std::string(__FILE__) + ":"));
}

TEST(CheckForms, PassingChecksPrintAndThrowNothing) {
  testing::internal::CaptureStderr();
  TS_ASSERT(2 > 1);
  TS_ASSERT(2 > 1, ": never %d", 1);
  // TS_CUDA_CHECK with cudaSuccess also writes nothing.
  TS_CUDA_CHECK(cudaSuccess);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(CheckForms, FailedCudaStatusNamesTheRuntimeTextAndEvaluatesTheCallOnce) {
  int calls = 0;
  int line = 0;
  // The counter proves that the macro evaluates its argument once, even though the status is used
  // again for the text.
  const auto failing_call = [&] { ++calls; return cudaErrorInvalidValue; };
  const CheckOutcome outcome = run_failing_check([&] { line = __LINE__; TS_CUDA_CHECK(failing_call()); });
  EXPECT_EQ(calls, 1);
  // "invalid argument" is the runtime's error string for cudaErrorInvalidValue.
  const std::string text = "CUDA error (" + location(line) + "): invalid argument";
  EXPECT_EQ(outcome.standard_error, text + "\n");
  EXPECT_EQ(outcome.message, "CUDA error (" + location(line) + "): " + text);
}

TEST(TSException, NullKindOrFileStopsTheMessageThere) {
  char text[1024] = "body";
  // A null kind gives an empty message, and a null file stops the message after "Assertion error
  // (".
  EXPECT_EQ(std::string(tesselon::TSException(nullptr, "file.cu", 3, text).what()), "");
  EXPECT_EQ(std::string(tesselon::TSException("Assertion", nullptr, 3, text).what()), "Assertion error (");
  EXPECT_EQ(std::string(tesselon::TSException("CUDA", "f.cu", 12, text).what()), "CUDA error (f.cu:12): body");
}

TEST(TSException, IsAStandardException) {
  char text[1024] = "t";
  // The exception can be caught and read through a std::exception reference.
  const std::exception& base = tesselon::TSException("Assertion", "a.cu", 1, text);
  EXPECT_STREQ(base.what(), "Assertion error (a.cu:1): t");
}

}  // namespace
