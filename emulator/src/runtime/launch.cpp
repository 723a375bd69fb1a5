// Launch validation, parameter capture, streams and the queue of launched work.
#include "runtime_internal.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstddef>
#include <cstring>
#include <deque>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <new>
#include <sstream>
#include <string_view>
#include <vector>

namespace kestrune_emu::runtime {
namespace {

// Clusters of more blocks than this are refused unless the kernel's non-portable cluster attribute
// is set (see check_cluster_size).
constexpr unsigned kPortableClusterBlocks = 8;
constexpr unsigned kMaxClusterBlocks = 16;  // the device's non-portable maximum

// ---- streams

struct StreamObject {};

// The streams made by cudaStreamCreate. Each handle is the address of its own heap StreamObject,
// which the map owns, so a handle stays distinct from every other live one until it is erased.
struct Streams {
  std::mutex mutex;
  std::map<cudaStream_t, std::unique_ptr<StreamObject>> created;
};

Streams& streams() {
  // A function-local static is built on first use, and that first use is thread-safe.
  static Streams state;
  return state;
}

// ---- captured parameters

struct AlignedDelete {
  // The aligned operator delete[] must be given the alignment that was used to allocate, so the
  // deleter carries it.
  std::align_val_t alignment;
  void operator()(std::byte* bytes) const { ::operator delete[](bytes, alignment); }
};

// The argument bytes of one launch, each at its parameter's alignment.
struct CapturedParams {
  // The alignment of 1 goes only with the null pointer; capture replaces the pointer and the
  // deleter together.
  std::unique_ptr<std::byte[], AlignedDelete> bytes{nullptr, AlignedDelete{std::align_val_t{1}}};
  // One pointer per parameter, in parameter order, each into bytes. The buffer is on the heap, so
  // moving a CapturedParams leaves these pointers valid.
  std::vector<void*> pointers;
};

// Rounds up to a multiple of a nonzero alignment, e.g. value 5, alignment 4: (5 + 3) / 4 * 4 = 8.
size_t align_up(size_t value, size_t alignment) { return (value + alignment - 1) / alignment * alignment; }

// Copies every argument into one buffer laid out like a struct, so the run sees the values as they
// were at launch even if the caller changes its arguments afterwards. For sizes {4, 8} with
// alignments {4, 8}: the offsets are 0 and 8, the total is 16, and the buffer takes the larger of
// max_align_t's alignment and 8.
CapturedParams capture(const KernelEntry& kernel, void* const* args) {
  std::vector<size_t> offsets;
  size_t total = 0;
  // Starting from max_align_t's alignment makes the buffer at least that aligned, even with no
  // parameters.
  size_t alignment = alignof(std::max_align_t);
  for (size_t i = 0; i < kernel.param_sizes.size(); ++i) {
    total = align_up(total, kernel.param_aligns[i]);
    offsets.push_back(total);
    total += kernel.param_sizes[i];
    alignment = std::max(alignment, kernel.param_aligns[i]);
  }
  CapturedParams captured;
  // A kernel without parameters still gets a one-byte block, so bytes is never null after capture.
  captured.bytes = {static_cast<std::byte*>(::operator new[](std::max<size_t>(total, 1), std::align_val_t{alignment})),
                    AlignedDelete{std::align_val_t{alignment}}};
  for (size_t i = 0; i < offsets.size(); ++i) {
    std::byte* destination = captured.bytes.get() + offsets[i];
    // args must hold one pointer per parameter, each to at least that parameter's size in bytes.
    std::memcpy(destination, args[i], kernel.param_sizes[i]);
    captured.pointers.push_back(destination);
  }
  return captured;
}

// ---- what a launch uses

struct LaunchUse {
  // The memory that a launch reads or writes, declared through use_in_next_launch.
  StridedView view;
  // Keeps the memory alive until the launch has run or been dropped.
  std::shared_ptr<const void> owner;
  // The contents_hash taken when the launch was accepted, compared again before the queued work
  // runs.
  size_t contents_at_launch = 0;
};

// Contiguous runs of innermost elements, hashed one by one, so that only the view's own bytes are read.
size_t contents_hash(const StridedView& view) {
  const size_t rank = view.sizes.size();
  for (const int64_t size : view.sizes)
    if (size == 0) return 0;
  const bool contiguous_rows = rank > 0 && view.strides[rank - 1] == 1;
  const size_t run_bytes = (contiguous_rows ? view.sizes[rank - 1] : 1) * view.element_bytes;
  const size_t outer_rank = contiguous_rows ? rank - 1 : rank;
  std::vector<int64_t> index(outer_rank, 0);
  const char* base = static_cast<const char*>(view.data);
  size_t hash = 0;
  while (true) {
    int64_t element = 0;
    for (size_t d = 0; d < outer_rank; ++d) element += index[d] * view.strides[d];
    const std::string_view run(base + element * static_cast<int64_t>(view.element_bytes), run_bytes);
    // Multiplying before each xor makes the result depend on the order of the runs, not only on
    // their contents.
    hash = (hash * 0x100000001B3ull) ^ std::hash<std::string_view>{}(run);
    size_t d = outer_rank;
    // Carries from the last outer index to the first. When every index wraps, d reaches 0 and all
    // runs have been hashed. With rank 0 there is one run of a single element.
    for (; d > 0; --d) {
      if (++index[d - 1] < view.sizes[d - 1]) break;
      index[d - 1] = 0;
    }
    if (d == 0) return hash;
  }
}

// Text for the changed-memory report.
std::string describe_view(const StridedView& view) {
  std::ostringstream out;
  auto list = [&](const std::vector<int64_t>& values) {
    out << "[";
    for (size_t i = 0; i < values.size(); ++i) out << (i ? ", " : "") << values[i];
    out << "]";
  };
  out << view.element_bytes << "-byte elements at " << view.data << ", sizes ";
  list(view.sizes);
  out << ", strides ";
  list(view.strides);
  return out.str();
}

// Views are equal only when pointer, element size, sizes and strides all match. Two different
// shapes over the same bytes count as different views.
bool same_view(const StridedView& a, const StridedView& b) {
  return a.data == b.data && a.element_bytes == b.element_bytes && a.sizes == b.sizes && a.strides == b.strides;
}

// Per thread, so the uses one thread declares attach only to that thread's next accepted launch.
thread_local std::vector<LaunchUse> t_next_launch_uses;

// The uses handed over since the thread's previous accepted launch, with their contents now.
std::vector<LaunchUse> take_next_launch_uses() {
  // Emptying the thread's list gives each use to exactly one launch. This is called only after a
  // launch has passed every check, so a refused launch leaves the uses for the next one.
  std::vector<LaunchUse> uses = std::exchange(t_next_launch_uses, {});
  for (LaunchUse& use : uses) use.contents_at_launch = contents_hash(use.view);
  return uses;
}

// ---- the queue

struct QueuedLaunch {
  // The id from log_launch, used to update the logged launch state when it runs, faults or is
  // dropped.
  uint64_t id;
  GridLaunch grid;
  CapturedParams params;
  std::vector<LaunchUse> uses;
  // Only the first changed use found is kept.
  std::optional<KernelFault> changed_use;  // found when the queued work starts to run
};

struct Queue {
  std::mutex mutex;
  std::deque<QueuedLaunch> launches;  // in launch order, which keeps every stream's order
  std::mutex execution;               // one grid runs at a time
  // Atomic because it is read and set without a lock.
  std::atomic<bool> eager{false};
};

Queue& queue() {
  static Queue state;
  return state;
}

// Holds the queue lock only for the pop, so other threads can queue launches while a grid runs.
// Launches queued during a run are popped by the same loop.
std::optional<QueuedLaunch> pop_queued() {
  Queue& state = queue();
  std::lock_guard lock(state.mutex);
  if (state.launches.empty()) return std::nullopt;
  QueuedLaunch next = std::move(state.launches.front());
  state.launches.pop_front();
  return next;
}

// The counters are read right after run_grid, under the execution lock, so they belong to this
// grid. Red zones are checked only when the grid itself did not fault, so the grid's own fault is
// the one reported. The launch is logged before raise_fault poisons the context, after which
// run_queued drops the rest.
void run_one(QueuedLaunch& queued) {
  std::optional<KernelFault> fault = run_grid(queued.grid);
  const GridCounters counters = last_grid_counters();
  if (!fault) fault = check_red_zones();
  update_launch(queued.id, fault ? LaunchState::faulted : LaunchState::completed, counters,
                fault ? fault->report : std::string());
  if (fault) raise_fault(std::move(*fault));
}

// Before the first kernel runs: the CUTLASS/CuTe stand-ins in use must be ours, with device semantics.
void require_shadow_facilities() {
  // Runs the self-test once per process, whatever the number of threads; a failed test aborts the
  // process.
  static std::once_flag checked;
  std::call_once(checked, [] {
    std::string why;
    if (shadow_selftest(why)) return;
    std::fprintf(stderr, "kestrune_emu: the platform's CUTLASS/CuTe stand-ins failed their self-test: %s\n",
                 why.c_str());
    std::abort();
  });
}

KernelFault changed_use_fault(const QueuedLaunch& queued, const LaunchUse& use) {
  return KernelFault{cudaErrorLaunchFailure,
                     "kestrune_emu: memory that a queued launch uses changed between the launch and its run\n"
                     "  kernel: " + queued.grid.kernel->name + "\n  memory: " + describe_view(use.view) +
                         "\n  on a GPU the launch runs on the contents at its launch: synchronise before writing "
                         "what queued work uses"};
}

// No kernel has run since the queued launches were made, so whatever changed their memory was the host. A view
// that several of them use is read once.
void find_changed_uses() {
  // The queue lock is held throughout, so no launch is added or popped. That keeps the view
  // pointers stored in contents_now valid.
  std::lock_guard lock(queue().mutex);
  std::vector<std::pair<const StridedView*, size_t>> contents_now;
  // A linear cache keyed by same_view: three queued launches using one view cost one hash and
  // three comparisons.
  const auto hash_now = [&](const StridedView& view) {
    for (const auto& [seen, hash] : contents_now)
      if (same_view(*seen, view)) return hash;
    return contents_now.emplace_back(&view, contents_hash(view)).second;
  };
  for (QueuedLaunch& queued : queue().launches)
    for (const LaunchUse& use : queued.uses)
      if (!queued.changed_use && hash_now(use.view) != use.contents_at_launch)
        queued.changed_use = changed_use_fault(queued, use);
}

// Runs the queued work in order. Once the context has faulted the rest never runs, as on the GPU. The owners
// of used memory go after the execution lock, as releasing one may wait for the interpreter's lock.
void run_queued() {
  require_shadow_facilities();
  // Declared before the lock: by reverse destruction order, the owners collected here are released
  // only after the execution lock is.
  std::vector<LaunchUse> released;
  std::lock_guard execution(queue().execution);
  // Runs before any popped launch does, while every change to the queued memory can only have come
  // from the host.
  find_changed_uses();
  while (std::optional<QueuedLaunch> queued = pop_queued()) {
    // A fault raised by an earlier launch, in this loop or before it, marks every remaining launch
    // dropped without running it.
    if (fault_raised()) {
      update_launch(queued->id, LaunchState::dropped, {}, {});
    } else if (queued->changed_use) {
      // The launch is logged as faulted with the report, and raising the fault drops the launches
      // after it.
      update_launch(queued->id, LaunchState::faulted, {}, queued->changed_use->report);
      raise_fault(std::move(*queued->changed_use));
    } else {
      run_one(*queued);
    }
    // Every branch hands its uses to released, so their owners outlive the lock.
    std::move(queued->uses.begin(), queued->uses.end(), std::back_inserter(released));
  }
}

// Marks every queued launch dropped without running or checking it. The calling thread's pending
// uses are discarded too, so they attach to no later launch.
void drop_queued_work() {
  std::vector<LaunchUse> released = std::exchange(t_next_launch_uses, {});
  std::lock_guard execution(queue().execution);
  while (std::optional<QueuedLaunch> queued = pop_queued()) {
    update_launch(queued->id, LaunchState::dropped, {}, {});
    std::move(queued->uses.begin(), queued->uses.end(), std::back_inserter(released));
  }
}

// ---- validation

struct LaunchRequest {
  // Callers fill this by aggregate initialization in field order: function, path, grid, block,
  // dynamic shared bytes, stream, args, cluster.
  const void* func;
  LaunchPath path;
  dim3 grid, block;
  size_t dynamic_smem;
  cudaStream_t stream;
  void** args;
  std::optional<dim3> cluster;  // the cluster attribute of an extended launch
};

// Computed in 64 bits; a zero in any dimension gives 0.
uint64_t volume(dim3 d) { return uint64_t{d.x} * d.y * d.z; }

// The order of the checks decides which status is returned when several fail. For example, a block
// of 2048 threads on a device whose maxThreadsPerBlock is 1024 gives
// cudaErrorInvalidConfiguration. If the device allows it but the kernel's max_threads_per_block is
// smaller, the result is cudaErrorLaunchOutOfResources instead.
cudaError_t check_shape(const KernelEntry& kernel, const LaunchRequest& request, const cudaDeviceProp& p) {
  const dim3 g = request.grid, b = request.block;
  if (volume(g) == 0 || volume(b) == 0) return cudaErrorInvalidConfiguration;
  if (b.x > unsigned(p.maxThreadsDim[0]) || b.y > unsigned(p.maxThreadsDim[1]) || b.z > unsigned(p.maxThreadsDim[2]))
    return cudaErrorInvalidConfiguration;
  if (volume(b) > uint64_t(p.maxThreadsPerBlock)) return cudaErrorInvalidConfiguration;
  if (g.x > unsigned(p.maxGridSize[0]) || g.y > unsigned(p.maxGridSize[1]) || g.z > unsigned(p.maxGridSize[2]))
    return cudaErrorInvalidConfiguration;
  if (volume(b) > kernel.max_threads_per_block) return cudaErrorLaunchOutOfResources;
  // Dynamic shared memory above the kernel's limit gives cudaErrorInvalidValue, not a
  // configuration error.
  if (request.dynamic_smem > dynamic_shared_limit(kernel_attributes(kernel), p)) return cudaErrorInvalidValue;
  return cudaSuccess;
}

// The cluster shape alone, as the occupancy query also checks it.
cudaError_t check_cluster_size(const KernelEntry& kernel, dim3 cluster, const cudaDeviceProp& p) {
  const uint64_t blocks = volume(cluster);
  if (blocks == 0) return cudaErrorInvalidClusterSize;
  if (blocks > 1 && !p.clusterLaunch) return cudaErrorNotSupported;
  const bool non_portable_allowed = kernel_attributes(kernel).non_portable_cluster_size_allowed != 0;
  if (blocks > kPortableClusterBlocks && !non_portable_allowed) return cudaErrorInvalidClusterSize;
  if (blocks > kMaxClusterBlocks || blocks > kernel.max_cluster_blocks) return cudaErrorInvalidClusterSize;
  return cudaSuccess;
}

// A cluster that fits in no GPC cannot run at all (the real driver's status for this is unverified).
cudaError_t check_cluster(const KernelEntry& kernel, const LaunchRequest& request, const cudaDeviceProp& p) {
  const dim3 grid = request.grid, cluster = *request.cluster;
  // A zero-volume cluster skips the divisibility test, which avoids a modulo by zero, and is
  // refused by check_cluster_size. Grid (6, 4, 1) with cluster (2, 2, 1) passes; grid (5, 4, 1)
  // does not.
  if (volume(cluster) != 0 && (grid.x % cluster.x != 0 || grid.y % cluster.y != 0 || grid.z % cluster.z != 0))
    return cudaErrorInvalidClusterSize;
  if (const cudaError_t size = check_cluster_size(kernel, cluster, p); size != cudaSuccess) return size;
  // Single-block clusters skip the occupancy query.
  const bool fits = volume(cluster) == 1 || max_active_clusters(kernel, static_cast<unsigned>(volume(request.block)),
                                                                request.dynamic_smem, volume(cluster), p) > 0;
  return fits ? cudaSuccess : cudaErrorInvalidClusterSize;
}

// Every block of a cooperative grid must be resident at once.
cudaError_t check_co_residency(const KernelEntry& kernel, const LaunchRequest& request, const cudaDeviceProp& p) {
  if (!p.cooperativeLaunch) return cudaErrorNotSupported;
  const int per_multiprocessor = active_blocks_per_multiprocessor(
      kernel, static_cast<unsigned>(volume(request.block)), request.dynamic_smem, p);
  const uint64_t resident = uint64_t(p.multiProcessorCount) * uint64_t(per_multiprocessor);
  return volume(request.grid) > resident ? cudaErrorCooperativeLaunchTooLarge : cudaSuccess;
}

// The properties are read once for every check. The cluster is checked only when an attribute gave
// one, and co-residency only on the cooperative path.
cudaError_t check_launch(const KernelEntry& kernel, const LaunchRequest& request) {
  const cudaDeviceProp properties = current_properties();
  if (const cudaError_t shape = check_shape(kernel, request, properties); shape != cudaSuccess) return shape;
  if (request.cluster) {
    const cudaError_t cluster = check_cluster(kernel, request, properties);
    if (cluster != cudaSuccess) return cluster;
  }
  if (request.path == LaunchPath::cooperative) return check_co_residency(kernel, request, properties);
  return cudaSuccess;
}

LaunchRecord describe(const LaunchRequest& request) {
  LaunchRecord record;
  record.kernel = request.func;
  record.path = request.path;
  record.grid = request.grid;
  record.block = request.block;
  // A launch without a cluster attribute is recorded, and later run, as clusters of one block.
  record.cluster = request.cluster.value_or(dim3(1, 1, 1));
  record.dynamic_smem = request.dynamic_smem;
  record.stream = request.stream;
  return record;
}

// Validates, captures and queues; in eager mode also runs the queue. Like the driver, it first writes out what
// earlier kernels printed.
cudaError_t launch(CallRecord& call, const LaunchRequest& request) {
  write_device_output();
  // launch_call_record always sets call.launch, so value() finds it.
  LaunchRecord& record = call.launch.value();
  const KernelEntry* kernel = find_kernel(request.func);
  if (!kernel) return cudaErrorInvalidDeviceFunction;
  const KernelAttributes attributes = kernel_attributes(*kernel);
  // The kernel's name and attributes go into the record before any refusal, so the log of a
  // refused launch still names its kernel.
  record.kernel_name = kernel->name;
  record.max_dynamic_shared_size = attributes.max_dynamic_shared_size;
  record.non_portable_cluster_size_allowed = attributes.non_portable_cluster_size_allowed;
  // An armed injection fires after the kernel lookup but before the stream and shape checks, so it
  // replaces their result.
  if (const auto injected = launch_injection().fire()) return static_cast<cudaError_t>(*injected);
  if (!valid_stream(request.stream)) return cudaErrorInvalidResourceHandle;
  if (const cudaError_t refused = check_launch(*kernel, request); refused != cudaSuccess) return refused;
  // Null args are accepted only for a kernel without parameters, for which capture reads nothing.
  if (!request.args && !kernel->param_sizes.empty()) return cudaErrorInvalidValue;

  QueuedLaunch queued{0, GridLaunch{kernel, request.grid, request.block, record.cluster, request.dynamic_smem, {}},
                      capture(*kernel, request.args)};
  // These pointers lead into the params buffer on the heap, so they stay valid when queued is
  // moved into the deque.
  queued.grid.params = queued.params.pointers;
  queued.uses = take_next_launch_uses();
  // The id comes from the log before the launch is queued, so run_queued can always update it.
  queued.id = record.id = log_launch(record);
  {
    std::lock_guard lock(queue().mutex);
    queue().launches.push_back(std::move(queued));
  }
  // In eager mode the launching thread runs the whole queue, including launches queued by other
  // threads.
  if (eager_mode()) run_queued();
  return cudaSuccess;
}

// The call is described from the request before validation, so refused launches are logged with
// their shape.
CallRecord launch_call_record(const char* function, const LaunchRequest& request,
                              const std::vector<cudaLaunchAttribute>& attributes) {
  CallRecord call{.function = function, .kernel = request.func};
  call.launch = describe(request);
  call.launch->attributes = attributes;
  return call;
}

cudaError_t launch_call(const char* function, const LaunchRequest& request) {
  return runtime_call(launch_call_record(function, request, {}),
                      [&](CallRecord& record) { return launch(record, request); });
}

// The attributes of an extended launch: a cluster shape and programmatic stream serialization, which needs no
// effect because no kernel waits on its predecessor.
cudaError_t read_launch_attributes(const cudaLaunchConfig_t& config, std::optional<dim3>& cluster) {
  if (config.numAttrs > 0 && !config.attrs) return cudaErrorInvalidValue;
  for (unsigned i = 0; i < config.numAttrs; ++i) {
    const cudaLaunchAttribute& attribute = config.attrs[i];
    switch (attribute.id) {
      case cudaLaunchAttributeIgnore:
      case cudaLaunchAttributeProgrammaticStreamSerialization: break;
      case cudaLaunchAttributeClusterDimension:
        cluster = dim3(attribute.val.clusterDim.x, attribute.val.clusterDim.y, attribute.val.clusterDim.z);
        break;
      default: return cudaErrorNotSupported;
    }
  }
  return cudaSuccess;
}

}  // namespace

bool valid_stream(cudaStream_t stream) {
  // The null, legacy and per-thread default handles are always valid. Any other handle is valid
  // only while it is in created, so a destroyed stream is refused.
  if (stream == nullptr || stream == cudaStreamLegacy || stream == cudaStreamPerThread) return true;
  Streams& state = streams();
  std::lock_guard lock(state.mutex);
  return state.created.count(stream) != 0;
}

// The driver's printf flush: through C stdio, so the text sits in stdout's buffer until the process flushes it.
void write_device_output() {
  const std::string text = take_device_output();
  if (!text.empty()) std::fwrite(text.data(), 1, text.size(), stdout);
}

// Runs everything queued, then returns a raised fault as the call's status.
cudaError_t complete_queued_work() {
  run_queued();
  return surface_fault();
}

cudaError_t synchronize_all() {
  const cudaError_t status = complete_queued_work();
  // Written after the queue has run, so the output includes the kernels just run, even when the
  // status is a fault.
  write_device_output();
  return status;
}

void destroy_context() {
  // Queued work is dropped first, so no queued launch runs against memory that the steps below
  // free.
  drop_queued_work();
  write_device_output();
  free_all_allocations();
  Streams& state = streams();
  {
    std::lock_guard lock(state.mutex);
    state.created.clear();
  }
  clear_error_state();
  reset_kernel_attributes();
}

// Takes effect at the next launch; work already queued waits for a synchronising call.
void set_eager_mode(bool eager) { queue().eager = eager; }
bool eager_mode() { return queue().eager; }

}  // namespace kestrune_emu::runtime

namespace kestrune_emu {

// A view equal, by same_view, to one already pending is ignored, and its owner is released at once
// while the first owner is kept.
void use_in_next_launch(StridedView view, std::shared_ptr<const void> owner) {
  using runtime::LaunchUse, runtime::t_next_launch_uses;
  const auto already_used = [&](const LaunchUse& use) { return runtime::same_view(use.view, view); };
  if (std::none_of(t_next_launch_uses.begin(), t_next_launch_uses.end(), already_used))
    t_next_launch_uses.push_back(LaunchUse{std::move(view), std::move(owner)});
}

void plain_launch(const void* kernel, dim3 grid, dim3 block, size_t dynamic_smem, cudaStream_t stream,
                  void** args) {
  // The log names this launch "<<<>>>". A plain launch carries no cluster.
  runtime::launch_call("<<<>>>", {kernel, LaunchPath::plain, grid, block, dynamic_smem, stream, args, {}});
}

}  // namespace kestrune_emu

using namespace kestrune_emu;
using namespace kestrune_emu::runtime;

extern "C" cudaError_t cudaLaunchKernel(const void* func, dim3 gridDim, dim3 blockDim, void** args, size_t sharedMem,
                                        cudaStream_t stream) {
  // The parameter order differs from LaunchRequest: args comes before sharedMem here.
  return launch_call("cudaLaunchKernel", {func, LaunchPath::plain, gridDim, blockDim, sharedMem, stream, args, {}});
}

extern "C" cudaError_t cudaLaunchCooperativeKernel(const void* func, dim3 gridDim, dim3 blockDim, void** args,
                                                   size_t sharedMem, cudaStream_t stream) {
  return launch_call("cudaLaunchCooperativeKernel",
                     {func, LaunchPath::cooperative, gridDim, blockDim, sharedMem, stream, args, {}});
}

extern "C" cudaError_t cudaLaunchKernelExC(const cudaLaunchConfig_t* config, const void* func, void** args) {
  // Without a config there is nothing to describe, so the call is logged with only its function
  // and kernel.
  if (!config) {
    return runtime_call({.function = "cudaLaunchKernelExC", .kernel = func},
                        [](CallRecord&) { return cudaErrorInvalidValue; });
  }
  LaunchRequest request{func,   LaunchPath::extended, config->gridDim, config->blockDim, config->dynamicSmemBytes,
                        config->stream, args, {}};
  // Read outside runtime_call but returned inside it, so a sticky error takes precedence and the
  // call is still logged with its attributes.
  const cudaError_t readable = read_launch_attributes(*config, request.cluster);
  std::vector<cudaLaunchAttribute> attributes;
  // Copied only when attrs is non-null. A null attrs with a nonzero count has already made
  // readable cudaErrorInvalidValue.
  if (config->attrs) attributes.assign(config->attrs, config->attrs + config->numAttrs);
  return runtime_call(launch_call_record("cudaLaunchKernelExC", request, attributes), [&](CallRecord& record) {
    return readable != cudaSuccess ? readable : launch(record, request);
  });
}

// The cluster shape must be given as a launch attribute: no kernel here declares a required one.
extern "C" cudaError_t cudaOccupancyMaxActiveClusters(int* numClusters, const void* func,
                                                      const cudaLaunchConfig_t* launchConfig) {
  return runtime_call({.function = "cudaOccupancyMaxActiveClusters", .kernel = func}, [&](CallRecord& record) {
    // numClusters is written only on success.
    if (!numClusters || !launchConfig || volume(launchConfig->blockDim) == 0) return cudaErrorInvalidValue;
    const KernelEntry* kernel = find_kernel(func);
    if (!kernel) return cudaErrorInvalidDeviceFunction;
    std::optional<dim3> cluster;
    if (const cudaError_t readable = read_launch_attributes(*launchConfig, cluster); readable != cudaSuccess)
      return readable;
    // A config without a cluster attribute is refused, since no default shape applies.
    if (!cluster) return cudaErrorInvalidClusterSize;
    const cudaDeviceProp properties = current_properties();
    if (const cudaError_t size = check_cluster_size(*kernel, *cluster, properties); size != cudaSuccess) return size;
    *numClusters = max_active_clusters(*kernel, static_cast<unsigned>(volume(launchConfig->blockDim)),
                                       launchConfig->dynamicSmemBytes, volume(*cluster), properties);
    record.value = *numClusters;
    return cudaSuccess;
  });
}

extern "C" cudaError_t cudaDeviceSynchronize() {
  return runtime_call({.function = "cudaDeviceSynchronize"}, [](CallRecord&) { return synchronize_all(); });
}

extern "C" cudaError_t cudaStreamSynchronize(cudaStream_t stream) {
  // Any valid stream runs all queued work, since there is one queue in launch order.
  return runtime_call({.function = "cudaStreamSynchronize"}, [&](CallRecord&) {
    return valid_stream(stream) ? synchronize_all() : cudaErrorInvalidResourceHandle;
  });
}

// Work is complete once the query has run it. Not a synchronising call: what the work printed stays on the device.
extern "C" cudaError_t cudaStreamQuery(cudaStream_t stream) {
  return runtime_call({.function = "cudaStreamQuery"}, [&](CallRecord&) {
    // A raised fault is returned as the query's status.
    return valid_stream(stream) ? complete_queued_work() : cudaErrorInvalidResourceHandle;
  });
}

extern "C" cudaError_t cudaStreamCreate(cudaStream_t* pStream) {
  // The handle is the address of the new StreamObject; the map owns it until the stream is
  // destroyed or the device is reset.
  return runtime_call({.function = "cudaStreamCreate"}, [&](CallRecord&) {
    if (!pStream) return cudaErrorInvalidValue;
    auto object = std::make_unique<StreamObject>();
    *pStream = reinterpret_cast<cudaStream_t>(object.get());
    Streams& state = streams();
    std::lock_guard lock(state.mutex);
    state.created.emplace(*pStream, std::move(object));
    return cudaSuccess;
  });
}

// Work queued on the stream still runs.
extern "C" cudaError_t cudaStreamDestroy(cudaStream_t stream) {
  return runtime_call({.function = "cudaStreamDestroy"}, [&](CallRecord&) {
    Streams& state = streams();
    std::lock_guard lock(state.mutex);
    // Erasing frees the StreamObject. The default handles are never in the map, so destroying one,
    // or destroying a stream twice, gives cudaErrorInvalidResourceHandle.
    return state.created.erase(stream) != 0 ? cudaSuccess : cudaErrorInvalidResourceHandle;
  });
}

extern "C" cudaError_t cudaDeviceReset() {
  // Not wrapped in runtime_call, so it works even when a sticky error refuses every other call; it
  // clears that error and logs success.
  destroy_context();
  return finish_call({.function = "cudaDeviceReset"}, cudaSuccess);
}

// The per-thread default-stream forms: every stream here keeps launch order, so they behave alike.
extern "C" cudaError_t cudaLaunchKernel_ptsz(const void* func, dim3 gridDim, dim3 blockDim, void** args,
                                             size_t sharedMem, cudaStream_t stream) {
  return cudaLaunchKernel(func, gridDim, blockDim, args, sharedMem, stream);
}

extern "C" cudaError_t cudaLaunchCooperativeKernel_ptsz(const void* func, dim3 gridDim, dim3 blockDim, void** args,
                                                        size_t sharedMem, cudaStream_t stream) {
  return cudaLaunchCooperativeKernel(func, gridDim, blockDim, args, sharedMem, stream);
}

extern "C" cudaError_t cudaLaunchKernelExC_ptsz(const cudaLaunchConfig_t* config, const void* func, void** args) {
  return cudaLaunchKernelExC(config, func, args);
}

extern "C" cudaError_t cudaStreamSynchronize_ptsz(cudaStream_t stream) { return cudaStreamSynchronize(stream); }

extern "C" cudaError_t cudaStreamQuery_ptsz(cudaStream_t stream) { return cudaStreamQuery(stream); }
