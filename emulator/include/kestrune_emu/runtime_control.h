// Test control of the emulated CUDA runtime: the log of runtime calls and launches, device properties, fault
// injection and the execution mode. Product code never includes this header.
#pragma once

#include <cuda.h>
#include <cuda_runtime.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune_emu {

enum class LaunchPath { plain, cooperative, extended };
enum class LaunchState { queued, completed, faulted, dropped };  // dropped: the context had faulted before it ran

struct LaunchRecord {
  uint64_t id = 0;
  const void* kernel = nullptr;  // the host handle
  std::string kernel_name;
  LaunchPath path = LaunchPath::plain;
  dim3 grid, block, cluster;     // cluster (1, 1, 1) without a cluster attribute
  size_t dynamic_smem = 0;
  cudaStream_t stream = nullptr;
  std::vector<cudaLaunchAttribute> attributes;  // as passed to cudaLaunchKernelExC
  int max_dynamic_shared_size = 0;              // the kernel's function attributes 8 and 14 at the launch
  int non_portable_cluster_size_allowed = 0;
  LaunchState state = LaunchState::queued;
  uint64_t tma_bytes = 0;                       // engine counters, once the launch has run
  uint64_t global_bytes_written = 0;
  std::string fault_report;                     // the engine's report when state is faulted
};

// One runtime or driver call. Every call that returns a status is logged, refused ones included.
struct CallRecord {
  std::string function;          // the runtime's name; "<<<>>>" for the plain launch
  int status = 0;                // cudaError_t, or CUresult for cuTensorMapEncodeTiled
  const void* kernel = nullptr;  // the function handle of calls that take one
  int attribute = -1;            // function or device attribute of attribute calls
  long long value = 0;           // the attribute value set or read; the version of an entry-point lookup
  std::string symbol = {};       // the symbol of an entry-point lookup
  std::optional<LaunchRecord> launch = {};  // launch calls: the launch as requested
};

// Back to the state of a fresh process: queued work dropped, sticky and last errors cleared (every thread),
// allocations freed, kernel attributes, device properties, injections, mode, engine options and logs at defaults.
// Kernel registrations and registered tensor ranges stay.
void reset();

// The logs keep a window of the most recent entries; the counts cover everything since the last clear.
inline constexpr size_t kCallLogWindow = 1024;
inline constexpr size_t kLaunchLogWindow = 256;

struct LogCounts {
  uint64_t calls = 0, launches = 0;        // logged calls, accepted launches
  uint64_t completed = 0, faulted = 0, dropped = 0;
};

std::vector<CallRecord> call_log();    // the most recent kCallLogWindow calls, oldest first
std::vector<LaunchRecord> launches();  // the most recent kLaunchLogWindow accepted launches, with their outcome
std::optional<LaunchRecord> last_launch();
LogCounts log_counts();
void clear_log();

cudaDeviceProp default_device_properties();  // an sm_100 part
cudaDeviceProp device_properties();
void set_device_properties(const cudaDeviceProp& properties);
// The multiprocessors of each GPC that the context's clusters may use, the blocks of one cluster being resident
// in one GPC. Default: the sm_100 part's multiprocessors in 8 GPCs (4 x 19, 4 x 18). A MIG slice, an MPS limit or
// a green context leaves fewer, down to none in which a large cluster fits. Kept apart from multiProcessorCount.
std::vector<int> gpc_multiprocessors();
void set_gpc_multiprocessors(std::vector<int> multiprocessors);

// Eager mode runs each launch inside the launching call; a fault still surfaces only at the next synchronising
// call. Deferred (the default) runs queued work at the next synchronising call.
void set_eager(bool eager);
bool eager();

// The engine's report of the fault that made the context's error sticky.
std::optional<std::string> sticky_fault_report();

// Fault injection. Each injection fires once, on the matching call that follows `skip` matching calls.
void inject_entry_point_status(cudaError_t status, unsigned skip = 0);  // the lookup fails; the query stays unwritten
void inject_entry_point_query(cudaDriverEntryPointQueryResult query, unsigned skip = 0);  // success, this query
void inject_encoder_failure(CUresult status, unsigned skip = 0);
void inject_attribute_failure(cudaFuncAttribute attribute, cudaError_t status, unsigned skip = 0);
void inject_launch_failure(cudaError_t status, unsigned skip = 0);  // any launch path

// Whether the encoder accepts a global stride of 0 (what the real driver does is unverified). Default: accepted.
void set_zero_stride_accepted(bool accepted);

// The kernel family: the namespace of the kernel function template in a kernel name, empty without one.
std::string kernel_family(std::string_view kernel_name);
// The arguments of the first instance of template `template_name` inside a kernel name, as spelt there.
std::optional<std::vector<std::string>> template_arguments(std::string_view kernel_name,
                                                           std::string_view template_name);

}  // namespace kestrune_emu
