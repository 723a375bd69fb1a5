// Runs a configuration's launcher in a kernel test; in a build of a subset of the configurations a test of one
// left out ends as skipped and names it.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "cuda_kernels/topk_select_launchers.h"
#include "structs/topk_select_config_name.h"

namespace kernel_tests {

// Reports a skip, then leaves the test by gtest's exception for an already reported result, so that a helper
// deep in a test can end it.
[[noreturn]] inline void end_test_as_skipped(const std::string& reason) {
  [&] { GTEST_SKIP() << reason; }();
  throw testing::AssertionException(
      testing::TestPartResult(testing::TestPartResult::kSkip, __FILE__, __LINE__, reason.c_str()));
}

template <typename Config>
void skip_unless_built() {
  if constexpr (!kestrune_build::is_configuration_built<Config>) {
    end_test_as_skipped(kestrune_build::not_built_message<Config>());
  }
}

template <typename Config>
void run_launcher(const TopkSelectArgs& args) {
  skip_unless_built<Config>();
  if constexpr (kestrune_build::is_configuration_built<Config>) run_family_launcher<Config>(args);
}

}  // namespace kernel_tests
