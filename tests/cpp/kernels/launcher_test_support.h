// What the launcher tests of every family share: running a launcher while capturing what it prints, the form of
// a failed launcher assertion, and the names of the runtime calls it made.
#pragma once

#include <gtest/gtest.h>

#include <kestrune_emu/runtime_control.h>

#include <cstdio>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "tesselon/common/common.h"
#include "tests/cpp/kernels/bf16_kernel_runner.h"
#include "tests/cpp/kernels/built_configuration.h"

namespace launcher_tests {

struct Failure {
  std::string what;          // the exception's message
  std::string error_output;  // standard error during the call
  std::string output;        // standard output during the call
};

// Runs `launch`; its exception, if any, with what it printed.
template <typename Launch>
std::optional<Failure> failure_of_launch(Launch&& launch) {
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  std::optional<Failure> failure;
  try {
    launch();
  } catch (const tesselon::TSException& exception) {
    failure = Failure{exception.what(), "", ""};
  }
  std::fflush(stdout);
  const std::string output = testing::internal::GetCapturedStdout();
  const std::string error_output = testing::internal::GetCapturedStderr();
  if (failure) {
    failure->output = output;
    failure->error_output = error_output;
  }
  return failure;
}

// The exception of `Config`'s launcher for `args`, if any, with what it printed.
template <typename Config>
std::optional<Failure> failure_of(const TopkSelectArgs& args) {
  kernel_tests::skip_unless_built<Config>();  // before the capture, which a skip would leave open
  return failure_of_launch([&] { kernel_tests::run_launcher<Config>(args); });
}

// "Assertion error (FILE:LINE): Assertion `CONDITION` failed (FILE:LINE)DETAIL", printed without the prefix after
// `printed_before`.
inline void expect_launcher_assertion(const std::optional<Failure>& failure, const std::string& condition,
                                      const std::string& detail, const std::string& file,
                                      const std::string& printed_before = "") {
  ASSERT_TRUE(failure.has_value()) << "expected the check `" << condition << "` to fail";
  const std::regex form("Assertion error \\((.*):([0-9]+)\\): (Assertion `(.*)` failed \\((.*):([0-9]+)\\)([^]*))");
  std::smatch fields;
  ASSERT_TRUE(std::regex_match(failure->what, fields, form)) << failure->what;
  EXPECT_EQ(fields[1], file);
  EXPECT_EQ(fields[4], condition);
  EXPECT_EQ(fields[5], file);
  EXPECT_EQ(fields[2], fields[6]) << "one line, twice";
  EXPECT_EQ(fields[7], detail);
  EXPECT_EQ(failure->error_output, printed_before + fields[3].str() + "\n");
}

using Calls = std::vector<std::string>;

inline Calls runtime_calls() {
  Calls names;
  for (const auto& call : kestrune_emu::call_log()) names.push_back(call.function);
  return names;
}

// Device memory for ROWS rows of COLUMNS input elements and 32 output slots per row, and a request over it with
// topk 8 that passes every launcher check.
template <typename Element, uint32_t ROWS, uint32_t COLUMNS>
class LauncherTest : public testing::Test {
 protected:
  static constexpr uint64_t OUTPUT_STRIDE = 32;
  static constexpr uint32_t TOPK = 8;

  void SetUp() override {
    kestrune_emu::reset();
    const bf16_kernels::Request request = bf16_kernels::make_request(ROWS, COLUMNS, TOPK);
    input.emplace(ROWS * request.input_stride * sizeof(Element));
    index.emplace(ROWS * OUTPUT_STRIDE * sizeof(int64_t));
    value.emplace(ROWS * OUTPUT_STRIDE * sizeof(Element));
    kestrune_emu::clear_log();
  }
  void TearDown() override { kestrune_emu::reset(); }

  template <typename Config>
  TopkSelectArgs valid_args() {
    TopkSelectArgs args = bf16_kernels::make_args<Config>(bf16_kernels::make_request(ROWS, COLUMNS, TOPK));
    args.input = input->get();
    args.output_index = index->get();
    args.stride_output_index_batch = OUTPUT_STRIDE;
    args.output_value = value->get();
    args.stride_output_value_batch = OUTPUT_STRIDE;
    return args;
  }

  static Calls calls() { return runtime_calls(); }

  std::optional<bf16_kernels::DeviceBuffer> input, index, value;
};

}  // namespace launcher_tests
