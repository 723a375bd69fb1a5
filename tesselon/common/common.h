// Error path of the support library: one diagnostic line on standard error, then a thrown TSException.
#pragma once

#include <cuda_runtime.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <exception>
#include <sstream>
#include <string>
#include <utility>

namespace tesselon {

class TSException : public std::exception {
 public:
  // `kind` and `file` are C strings; a null one leaves the stream failed, so nothing from it on is written.
  template <typename... Text>
  TSException(const char* kind, const char* file, int line, Text&&... text) {
    std::ostringstream stream;
    stream << kind << " error (" << file << ":" << line << "): ";
    (stream << ... << std::forward<Text>(text));
    message = std::move(stream).str();
  }
  ~TSException() override = default;
  const char* what() const noexcept override { return message.c_str(); }

  std::string message;
};

namespace detail {

inline constexpr std::size_t CHECK_BUFFER_SIZE = 1024;

// The detail goes right behind the first text, which snprintf may already have cut at the buffer's end.
inline void append_check_detail(char (&)[CHECK_BUFFER_SIZE], int) {}

template <typename... DetailArgs>
inline void append_check_detail(char (&buffer)[CHECK_BUFFER_SIZE], int first_text_length, const char* detail_format,
                                DetailArgs... detail_args) {
  const std::size_t written = std::min<std::size_t>(static_cast<std::size_t>(first_text_length), CHECK_BUFFER_SIZE - 1);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-security"
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  std::snprintf(buffer + written, CHECK_BUFFER_SIZE - written, detail_format, detail_args...);
#pragma GCC diagnostic pop
}

}  // namespace detail
}  // namespace tesselon

// TS_ASSERT(condition) or TS_ASSERT(condition, ": detail format", detail args...)
#define TS_ASSERT(condition, ...)                                                                              \
  do {                                                                                                         \
    if (!(condition)) {                                                                                        \
      char ts_check_buffer[::tesselon::detail::CHECK_BUFFER_SIZE];                                            \
      const int ts_first_text_length = std::snprintf(ts_check_buffer, sizeof(ts_check_buffer),                \
                                                     "Assertion `%s` failed (%s:%d)", #condition, __FILE__,  \
                                                     __LINE__);                                               \
      ::tesselon::detail::append_check_detail(ts_check_buffer, ts_first_text_length __VA_OPT__(, ) __VA_ARGS__); \
      std::fprintf(stderr, "%s\n", ts_check_buffer);                                                           \
      throw ::tesselon::TSException("Assertion", __FILE__, __LINE__, ts_check_buffer);                        \
    }                                                                                                          \
  } while (0)

#define TS_CUDA_CHECK(call)                                                                                    \
  do {                                                                                                         \
    const cudaError_t ts_status = (call);                                                                      \
    if (ts_status != cudaSuccess) {                                                                            \
      /* The failure is reported here: leave no stale last error for the thread's next, unrelated check. A   */ \
      /* sticky error survives the read.                                                                    */ \
      (void)cudaGetLastError();                                                                                \
      const char* ts_error_text = cudaGetErrorString(ts_status);                                               \
      char ts_check_buffer[::tesselon::detail::CHECK_BUFFER_SIZE];                                            \
      std::snprintf(ts_check_buffer, sizeof(ts_check_buffer), "CUDA error (%s:%d): %s", __FILE__, __LINE__,   \
                    ts_error_text);                                                                            \
      std::fprintf(stderr, "%s\n", ts_check_buffer);                                                           \
      throw ::tesselon::TSException("CUDA", __FILE__, __LINE__, ts_check_buffer);                             \
    }                                                                                                          \
  } while (0)
