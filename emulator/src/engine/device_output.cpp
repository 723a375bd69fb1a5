// Device printf. A kernel's printf formats into the device's output buffer, not the host's stdout: on a GPU the
// driver writes that buffer to the host's standard output only at a launch or a synchronising call.
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>

#include "engine_internal.h"

namespace kestrune_emu {
namespace {

struct DeviceOutput {
  std::mutex mutex;
  std::string text;
};

DeviceOutput& device_output() {
  static DeviceOutput state;
  return state;
}

int append_formatted(const char* format, va_list args) {
  va_list measuring;
  va_copy(measuring, args);
  const int length = std::vsnprintf(nullptr, 0, format, measuring);
  va_end(measuring);
  if (length <= 0) return length;
  std::string formatted(static_cast<size_t>(length) + 1, '\0');
  std::vsnprintf(formatted.data(), formatted.size(), format, args);
  formatted.pop_back();
  DeviceOutput& state = device_output();
  std::lock_guard lock(state.mutex);
  state.text += formatted;
  return length;
}

}  // namespace

std::string take_device_output() {
  DeviceOutput& state = device_output();
  std::lock_guard lock(state.mutex);
  return std::exchange(state.text, {});
}

}  // namespace kestrune_emu

// Every module and test of the emulated build links with --wrap=printf (see emulator/CMakeLists.txt), so that the
// printf of kernel source lands here; host code's printf passes straight through.
extern "C" int __wrap_printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int result = kestrune_emu::detail::in_kernel() ? kestrune_emu::append_formatted(format, args)
                                                       : std::vprintf(format, args);
  va_end(args);
  return result;
}
