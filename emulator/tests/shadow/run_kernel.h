// Runs one tiny kernel on the engine, its arguments captured as the runtime captures a launch's parameters.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <kestrune_emu/engine.h>
#include <kestrune_emu/launch_seams.h>

namespace kestrune_emu::shadow_test {

inline constexpr unsigned kMaxThreadsPerBlock = 1024;
inline constexpr unsigned kMaxClusterBlocks = 16;

struct Shape {
  dim3 grid{1, 1, 1};
  dim3 block{32, 1, 1};
  size_t dynamic_smem = 0;
  dim3 cluster{1, 1, 1};
};

template <auto Kernel, typename... Params, typename... Args>
std::optional<KernelFault> run_with_parameters(void (*)(Params...), const Shape& shape, Args&&... args) {
  static const KernelEntry entry = detail::make_kernel_entry<Kernel>(kMaxThreadsPerBlock, 1, kMaxClusterBlocks);
  std::tuple<Params...> values{std::forward<Args>(args)...};
  return std::apply(
      [&](Params&... value) {
        return run_grid(GridLaunch{&entry, shape.grid, shape.block, shape.cluster, shape.dynamic_smem,
                                   std::vector<void*>{static_cast<void*>(&value)...}});
      },
      values);
}

template <auto Kernel, typename... Args>
std::optional<KernelFault> run_kernel(const Shape& shape, Args&&... args) {
  return run_with_parameters<Kernel>(Kernel, shape, std::forward<Args>(args)...);
}

// The line of the device call a kernel is about to make, so that a test can expect the engine's report to
// name it.
inline std::atomic<unsigned> g_marked_line{0};

#define KESTRUNE_AT_MARKED_LINE(statement)                      \
  do {                                                          \
    ::kestrune_emu::shadow_test::g_marked_line.store(__LINE__); \
    statement;                                                  \
  } while (0)

// How a fault report names a call written on `line` of `file`.
inline std::string call_site_text(const char* file, unsigned line) {
  return std::string(file) + ":" + std::to_string(line);
}

// A seeded misuse: the kernel that commits it, the error it must end the launch with and a phrase of the report.
struct MisuseCase {
  const char* name;
  std::optional<KernelFault> (*run)();
  cudaError_t error;
  const char* what;
};

inline std::string misuse_case_name(const ::testing::TestParamInfo<MisuseCase>& info) { return info.param.name; }

// The case's fault, reported with its error, its phrase and the line the kernel marked in `file`.
inline void expect_reported_at_marked_line(const MisuseCase& c, const char* file) {
  g_marked_line.store(0);
  const std::optional<KernelFault> fault = c.run();
  ASSERT_TRUE(fault) << "no fault reported";
  EXPECT_EQ(fault->error, c.error) << fault->report;
  EXPECT_NE(fault->report.find(c.what), std::string::npos) << fault->report;
  EXPECT_NE(fault->report.find(call_site_text(file, g_marked_line.load())), std::string::npos) << fault->report;
}

}  // namespace kestrune_emu::shadow_test
