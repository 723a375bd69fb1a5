// The kernel registry and the function attributes the runtime keeps per kernel.
#include "runtime_internal.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>

namespace kestrune_emu::runtime {
namespace {

constexpr int kDefaultDynamicSharedBytes = 48 * 1024;  // without opting in, as on the GPU

// One record per handle: the registered entry plus the attributes cudaFuncSetAttribute can change.
// An unset size is worked out on each read, so it follows static_shared_bytes.
struct RegisteredKernel {
  KernelEntry entry;
  std::optional<int> max_dynamic_shared_size;  // unset: the default
  int non_portable_cluster_size_allowed = 0;
};

// The mutex guards the map and the attribute fields of every entry; the entry itself is not
// changed after registration.
struct Registry {
  std::mutex mutex;
  std::map<const void*, std::unique_ptr<RegisteredKernel>> kernels;  // entries never move
};

Registry& registry() {
  static Registry state;
  return state;
}

// Compares only the launch-relevant fields; name and handle are not compared.
bool same_description(const KernelEntry& a, const KernelEntry& b) {
  return a.param_sizes == b.param_sizes && a.param_aligns == b.param_aligns &&
         a.max_threads_per_block == b.max_threads_per_block && a.min_blocks_per_sm == b.min_blocks_per_sm &&
         a.max_cluster_blocks == b.max_cluster_blocks;
}

// The raw pointer is used after the lock is released; it stays valid because each record is
// heap-allocated and none is removed here.
RegisteredKernel* find_registered(const void* handle) {
  Registry& state = registry();
  std::lock_guard lock(state.mutex);
  const auto found = state.kernels.find(handle);
  return found == state.kernels.end() ? nullptr : found->second.get();
}

int default_max_dynamic_shared_size() {
  // Example: with 1024 static bytes the default is 49152 - 1024 = 48128.
  return kDefaultDynamicSharedBytes - static_cast<int>(static_shared_bytes());
}

cudaError_t set_max_dynamic_shared_size(RegisteredKernel& kernel, int value) {
  // Worked in long long so static memory above the opt-in ceiling gives a negative limit that
  // rejects every value instead of wrapping. Example: with no static memory 232448 is accepted and
  // 232449 rejected.
  const long long limit = static_cast<long long>(current_properties().sharedMemPerBlockOptin) -
                          static_cast<long long>(static_shared_bytes());
  if (value < 0 || value > limit) return cudaErrorInvalidValue;
  kernel.max_dynamic_shared_size = value;
  return cudaSuccess;
}

cudaError_t set_non_portable_cluster_size_allowed(RegisteredKernel& kernel, int value) {
  // Only 0 and 1 are accepted; anything else leaves the stored value unchanged.
  if (value != 0 && value != 1) return cudaErrorInvalidValue;
  kernel.non_portable_cluster_size_allowed = value;
  return cudaSuccess;
}

cudaError_t set_attribute(RegisteredKernel& kernel, cudaFuncAttribute attribute, int value) {
  // The registry lock is held for the write while set_max_dynamic_shared_size takes the device
  // lock, so here the registry lock is taken first.
  std::lock_guard lock(registry().mutex);
  switch (attribute) {
    case cudaFuncAttributeMaxDynamicSharedMemorySize: return set_max_dynamic_shared_size(kernel, value);
    case cudaFuncAttributeNonPortableClusterSizeAllowed: return set_non_portable_cluster_size_allowed(kernel, value);
    // A known attribute with no handler gives cudaErrorNotSupported; a value outside the enum's
    // range gives cudaErrorInvalidValue.
    default: return attribute >= 0 && attribute < cudaFuncAttributeMax ? cudaErrorNotSupported : cudaErrorInvalidValue;
  }
}

}  // namespace

const KernelEntry* find_kernel(const void* handle) {
  RegisteredKernel* kernel = find_registered(handle);
  return kernel ? &kernel->entry : nullptr;
}

KernelAttributes kernel_attributes(const KernelEntry& entry) {
  RegisteredKernel* kernel = find_registered(entry.handle);
  std::lock_guard lock(registry().mutex);
  // The default is worked out at each read, so it tracks the current static shared size.
  return {kernel->max_dynamic_shared_size.value_or(default_max_dynamic_shared_size()),
          kernel->non_portable_cluster_size_allowed};
}

void reset_kernel_attributes() {
  Registry& state = registry();
  // Registrations stay; only the attributes go back to their defaults.
  std::lock_guard lock(state.mutex);
  for (auto& [handle, kernel] : state.kernels) {
    kernel->max_dynamic_shared_size.reset();
    kernel->non_portable_cluster_size_allowed = 0;
  }
}

// The kernels are built for their launch bounds, so the compiler may give each thread this many registers.
int registers_per_thread(const KernelEntry& kernel, const cudaDeviceProp& properties) {
  constexpr int kMaxRegistersPerThread = 255;
  // A min_blocks_per_sm of 0 is treated as 1. Example: 1024 threads and 1 block give 65536 / 1024
  // = 64; 128 threads and 2 blocks give 256, capped to 255.
  const unsigned blocks = std::max(kernel.min_blocks_per_sm, 1u);
  return std::min<int>(kMaxRegistersPerThread, properties.regsPerMultiprocessor /
                                                   static_cast<int>(kernel.max_threads_per_block * blocks));
}

}  // namespace kestrune_emu::runtime

namespace kestrune_emu {

using namespace runtime;

bool register_kernel(KernelEntry entry) {
  Registry& state = registry();
  std::lock_guard lock(state.mutex);
  // The first registration of a handle wins: an identical repeat keeps the stored entry, name
  // included, while a differing one aborts. Every path that returns gives true.
  auto [position, inserted] = state.kernels.try_emplace(entry.handle);
  if (inserted) {
    position->second = std::make_unique<RegisteredKernel>(RegisteredKernel{std::move(entry), std::nullopt, 0});
  } else if (!same_description(position->second->entry, entry)) {
    std::fprintf(stderr, "kestrune_emu: kernel %s registered twice with different launch bounds or parameters\n",
                 entry.name.c_str());
    std::abort();
  }
  return true;
}

std::string kernel_name_from_signature(const char* pretty_function) {
  const std::string_view text(pretty_function);
  constexpr std::string_view kMarker = "Kernel = ";
  const size_t start = text.find(kMarker);
  if (start == std::string_view::npos) return std::string(text);
  const size_t begin = start + kMarker.size();
  // Takes the text from just after "Kernel = " up to the last ']'. Example: "void f() [with Kernel
  // = ns::k<int>]" gives "ns::k<int>"; text without the marker is returned whole.
  return std::string(text.substr(begin, text.rfind(']') - begin));
}

}  // namespace kestrune_emu

using namespace kestrune_emu;
using namespace kestrune_emu::runtime;

extern "C" cudaError_t cudaFuncSetAttribute(const void* func, cudaFuncAttribute attr, int value) {
  return runtime_call({.function = "cudaFuncSetAttribute", .kernel = func, .attribute = attr, .value = value},
                      [&](CallRecord&) {
                        RegisteredKernel* kernel = find_registered(func);
                        // The kernel is checked before the injection fires, so armed failures and
                        // their skip counts are used up only by calls naming a registered kernel.
                        if (!kernel) return cudaErrorInvalidDeviceFunction;
                        if (const auto injected = attribute_injection(attr).fire()) {
                          // An injected status comes back even for a valid value, and nothing is
                          // stored.
                          return static_cast<cudaError_t>(*injected);
                        }
                        return set_attribute(*kernel, attr, value);
                      });
}

extern "C" cudaError_t cudaFuncGetAttributes(cudaFuncAttributes* attr, const void* func) {
  return runtime_call({.function = "cudaFuncGetAttributes", .kernel = func}, [&](CallRecord&) {
    if (!attr) return cudaErrorInvalidValue;
    const KernelEntry* kernel = find_kernel(func);
    if (!kernel) return cudaErrorInvalidDeviceFunction;
    const KernelAttributes attributes = kernel_attributes(*kernel);
    *attr = cudaFuncAttributes{};
    attr->sharedSizeBytes = static_shared_bytes();
    attr->maxThreadsPerBlock = static_cast<int>(kernel->max_threads_per_block);
    // The same register estimate the occupancy model uses.
    attr->numRegs = registers_per_thread(*kernel, current_properties());
    attr->ptxVersion = 100;
    attr->binaryVersion = 100;
    // Reports the default when the size was never set.
    attr->maxDynamicSharedSizeBytes = attributes.max_dynamic_shared_size;
    attr->preferredShmemCarveout = -1;
    attr->nonPortableClusterSizeAllowed = attributes.non_portable_cluster_size_allowed;
    return cudaSuccess;
  });
}
