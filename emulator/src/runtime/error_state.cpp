// Error codes and texts, the per-thread last error and the context's sticky error.
#include "runtime_internal.h"

#include <atomic>
#include <cstdio>

namespace kestrune_emu::runtime {
namespace {

// Pairs each code with its name and message; both lookups search the same table.
struct ErrorText {
  cudaError_t code;
  const char* name;
  const char* text;
};

// Texts as libcudart 13 prints them.
constexpr ErrorText kErrorTexts[] = {
    {cudaSuccess, "cudaSuccess", "no error"},
    {cudaErrorInvalidValue, "cudaErrorInvalidValue", "invalid argument"},
    {cudaErrorMemoryAllocation, "cudaErrorMemoryAllocation", "out of memory"},
    {cudaErrorInvalidConfiguration, "cudaErrorInvalidConfiguration", "invalid configuration argument"},
    {cudaErrorInvalidMemcpyDirection, "cudaErrorInvalidMemcpyDirection", "invalid copy direction for memcpy"},
    {cudaErrorInsufficientDriver, "cudaErrorInsufficientDriver",
     "CUDA driver version is insufficient for CUDA runtime version"},
    {cudaErrorInvalidDeviceFunction, "cudaErrorInvalidDeviceFunction", "invalid device function"},
    {cudaErrorNoDevice, "cudaErrorNoDevice", "no CUDA-capable device is detected"},
    {cudaErrorInvalidDevice, "cudaErrorInvalidDevice", "invalid device ordinal"},
    {cudaErrorInvalidResourceHandle, "cudaErrorInvalidResourceHandle", "invalid resource handle"},
    {cudaErrorSymbolNotFound, "cudaErrorSymbolNotFound", "named symbol not found"},
    {cudaErrorIllegalAddress, "cudaErrorIllegalAddress", "an illegal memory access was encountered"},
    {cudaErrorLaunchOutOfResources, "cudaErrorLaunchOutOfResources", "too many resources requested for launch"},
    {cudaErrorIllegalInstruction, "cudaErrorIllegalInstruction", "an illegal instruction was encountered"},
    {cudaErrorMisalignedAddress, "cudaErrorMisalignedAddress", "misaligned address"},
    {cudaErrorLaunchFailure, "cudaErrorLaunchFailure", "unspecified launch failure"},
    {cudaErrorCooperativeLaunchTooLarge, "cudaErrorCooperativeLaunchTooLarge", "too many blocks in cooperative launch"},
    {cudaErrorNotSupported, "cudaErrorNotSupported", "operation not supported"},
    {cudaErrorInvalidClusterSize, "cudaErrorInvalidClusterSize",
     "a kernel launch error has occurred due to cluster misconfiguration"},
};

// Returned for an unknown code by both cudaGetErrorString and cudaGetErrorName.
constexpr const char* kUnrecognizedError = "unrecognized error code";

// Linear scan; the first entry with the code wins, and nullptr means the code is not listed.
const ErrorText* find_error_text(cudaError_t code) {
  for (const ErrorText& entry : kErrorTexts) {
    if (entry.code == code) return &entry;
  }
  return nullptr;
}

// A reset invalidates every thread's last error at once by moving to a new epoch.
std::atomic<uint64_t> g_error_epoch{0};

// A stored error counts only while its epoch equals the global one; an older epoch reads as
// success.
struct LastError {
  cudaError_t error = cudaSuccess;
  uint64_t epoch = 0;
};
// Each thread keeps its own copy, so reading clears only the calling thread's error.
thread_local LastError t_last_error;

// Holds the first kernel fault until clear_error_state. surfaced records whether the API has
// reported it yet; the sticky error and its report appear only after that.
struct ContextFault {
  std::mutex mutex;
  std::optional<KernelFault> fault;
  bool surfaced = false;
};

ContextFault& context_fault() {
  static ContextFault state;
  return state;
}

}  // namespace

// Stamped with the current epoch so that a later clear_error_state hides it.
void record_last_error(cudaError_t error) { t_last_error = {error, g_error_epoch.load()}; }

cudaError_t peek_last_error() {
  return t_last_error.epoch == g_error_epoch.load() ? t_last_error.error : cudaSuccess;
}

cudaError_t take_last_error() {
  const cudaError_t error = peek_last_error();
  // The epoch is kept; the thread now reads success until its next error.
  t_last_error.error = cudaSuccess;
  return error;
}

cudaError_t sticky_error() {
  ContextFault& state = context_fault();
  std::lock_guard lock(state.mutex);
  // A raised but unsurfaced fault reads as success here, so until then callers still see the
  // thread's own last error.
  return state.fault && state.surfaced ? state.fault->error : cudaSuccess;
}

void raise_fault(KernelFault fault) {
  ContextFault& state = context_fault();
  std::lock_guard lock(state.mutex);
  if (state.fault) return;  // the first fault kills the context; later work never runs
  // The report goes to stderr once, with a newline added only when missing; an empty report prints
  // a bare newline.
  const bool ends_line = !fault.report.empty() && fault.report.back() == '\n';
  std::fprintf(stderr, "%s%s", fault.report.c_str(), ends_line ? "" : "\n");
  state.fault = std::move(fault);
}

bool fault_raised() {
  ContextFault& state = context_fault();
  std::lock_guard lock(state.mutex);
  // True from the moment a fault is raised, whether or not it has been surfaced.
  return state.fault.has_value();
}

cudaError_t surface_fault() {
  ContextFault& state = context_fault();
  std::lock_guard lock(state.mutex);
  if (!state.fault) return cudaSuccess;
  // From here on sticky_error and surfaced_fault_report return this fault until the next clear.
  state.surfaced = true;
  return state.fault->error;
}

std::optional<std::string> surfaced_fault_report() {
  ContextFault& state = context_fault();
  std::lock_guard lock(state.mutex);
  if (!state.fault || !state.surfaced) return std::nullopt;
  return state.fault->report;
}

void clear_error_state() {
  ContextFault& state = context_fault();
  std::lock_guard lock(state.mutex);
  state.fault.reset();
  state.surfaced = false;
  // Bumping the epoch clears every thread's last error at once without touching other threads'
  // storage.
  ++g_error_epoch;
}

cudaError_t finish_call(CallRecord record, cudaError_t status) {
  // A success never overwrites the stored error, so an error survives later successful calls until
  // it is read.
  if (status != cudaSuccess) record_last_error(status);
  record.status = status;
  log_call(std::move(record));
  return status;
}

}  // namespace kestrune_emu::runtime

namespace kestrune_emu {

std::optional<std::string> sticky_fault_report() { return runtime::surfaced_fault_report(); }

}  // namespace kestrune_emu

using namespace kestrune_emu;
using namespace kestrune_emu::runtime;

extern "C" const char* cudaGetErrorString(cudaError_t error) {
  const ErrorText* entry = find_error_text(error);
  return entry ? entry->text : kUnrecognizedError;
}

extern "C" const char* cudaGetErrorName(cudaError_t error) {
  const ErrorText* entry = find_error_text(error);
  return entry ? entry->name : kUnrecognizedError;
}

// A sticky error is never cleared by reading it.
extern "C" cudaError_t cudaGetLastError() {
  const cudaError_t sticky = sticky_error();
  // When a sticky error is returned take_last_error is not called, so the thread's own error is
  // still there once the sticky one is cleared.
  const cudaError_t status = sticky != cudaSuccess ? sticky : take_last_error();
  log_call({.function = "cudaGetLastError", .status = status});
  return status;
}

extern "C" cudaError_t cudaPeekAtLastError() {
  const cudaError_t sticky = sticky_error();
  // As cudaGetLastError, but the thread's error is left in place.
  const cudaError_t status = sticky != cudaSuccess ? sticky : peek_last_error();
  log_call({.function = "cudaPeekAtLastError", .status = status});
  return status;
}
