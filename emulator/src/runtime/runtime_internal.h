// Shared state of the emulated CUDA runtime, between its translation units. Each of them includes this header
// first.
#pragma once

// The runtime defines the CUDA runtime's own entry points, so it sees their plain names; the per-thread
// default-stream forms (_ptsz, _ptds) are defined beside them.
#undef CUDA_API_PER_THREAD_DEFAULT_STREAM
// Everything the runtime defines is part of the shared library's interface, whatever the default visibility.
#pragma GCC visibility push(default)

#include <cuda.h>
#include <cuda_runtime.h>

#include <mutex>
#include <optional>
#include <utility>

#include <kestrune_emu/engine.h>
#include <kestrune_emu/runtime_control.h>

namespace kestrune_emu::runtime {

// ---- error state (error_state.cpp)

void record_last_error(cudaError_t error);  // the calling thread's
cudaError_t take_last_error();
cudaError_t peek_last_error();
cudaError_t sticky_error();                 // the context's error once a fault has surfaced, else cudaSuccess
void raise_fault(KernelFault fault);        // the context is poisoned; the fault surfaces at the next sync
bool fault_raised();
cudaError_t surface_fault();                // at a synchronising call
void clear_error_state();                   // the context and every thread's last error

// Logs the call and records a failure as the calling thread's last error.
cudaError_t finish_call(CallRecord record, cudaError_t status);

// The frame of almost every runtime call: a sticky error refuses it, else `body` decides the status.
template <typename Body>
cudaError_t runtime_call(CallRecord record, Body&& body) {
  const cudaError_t sticky = sticky_error();
  if (sticky != cudaSuccess) return finish_call(std::move(record), sticky);
  const cudaError_t status = body(record);
  return finish_call(std::move(record), status);
}

// ---- logs (control.cpp)

void log_call(CallRecord record);
uint64_t log_launch(LaunchRecord record);  // returns its id
void update_launch(uint64_t id, LaunchState state, const GridCounters& counters, const std::string& fault_report);
void reset_logs();

// ---- injections (control.cpp)

class InjectionSlot {
 public:
  void arm(int status, unsigned skip);
  std::optional<int> fire();  // the status when this call is the one to fail
  void disarm();

 private:
  std::mutex mutex_;
  std::optional<int> status_;
  unsigned skip_ = 0;
};

InjectionSlot& entry_point_status_injection();
InjectionSlot& entry_point_query_injection();
InjectionSlot& encoder_injection();
InjectionSlot& attribute_injection(cudaFuncAttribute attribute);
InjectionSlot& launch_injection();
void disarm_injections();

// ---- kernels (kernels.cpp)

struct KernelAttributes {
  int max_dynamic_shared_size;
  int non_portable_cluster_size_allowed;
};

const KernelEntry* find_kernel(const void* handle);
KernelAttributes kernel_attributes(const KernelEntry& kernel);
void reset_kernel_attributes();
int registers_per_thread(const KernelEntry& kernel, const cudaDeviceProp& properties);  // the model's assumption

// ---- device (device.cpp)

cudaDeviceProp current_properties();
// The dynamic shared memory a launch may ask for: the kernel's attribute 8, within the opt-in maximum.
size_t dynamic_shared_limit(const KernelAttributes& attributes, const cudaDeviceProp& properties);
int active_blocks_per_multiprocessor(const KernelEntry& kernel, unsigned block_threads, size_t dynamic_smem,
                                     const cudaDeviceProp& properties);
// Clusters of `cluster_blocks` blocks that can be resident at once, each within one GPC.
int max_active_clusters(const KernelEntry& kernel, unsigned block_threads, size_t dynamic_smem, uint64_t cluster_blocks,
                        const cudaDeviceProp& properties);
void reset_device();

// ---- streams and queued work (launch.cpp)

bool valid_stream(cudaStream_t stream);
// Runs every queued launch, writes what the kernels printed to stdout (unflushed), then surfaces a raised fault.
cudaError_t synchronize_all();
cudaError_t complete_queued_work();  // the same, but what the kernels printed stays in the device's buffer
void write_device_output();
// Queued work, allocations, created streams, function attributes and every error go, as in cudaDeviceReset.
void destroy_context();
void set_eager_mode(bool eager);
bool eager_mode();

// ---- memory (memory.cpp)

// A report when a kernel overwrote the red zone around an emulator allocation.
std::optional<KernelFault> check_red_zones();
void free_all_allocations();

// ---- tensor maps (tensor_map.cpp)

void reset_tensor_map_options();

}  // namespace kestrune_emu::runtime
