// The one emulated device: its properties, attributes and the occupancy model.
#include "runtime_internal.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

namespace kestrune_emu::runtime {
namespace {

// Only ordinal 0 exists; each device check below accepts ordinals from 0 up to but not including
// this count.
constexpr int kDeviceCount = 1;
// Each warp's register need is rounded up to a multiple of this before dividing the
// multiprocessor's registers.
constexpr int kRegisterAllocationUnit = 256;  // registers are allocated per warp in units of this many
constexpr int kGpcCount = 8;

// Starts from a value-initialized struct, so every field not set below is zero; strncpy copies at
// most size - 1 chars, so the last byte of name stays a zero terminator.
cudaDeviceProp sm100_properties() {
  cudaDeviceProp p{};
  std::strncpy(p.name, "kestrune emulated sm_100", sizeof(p.name) - 1);
  p.totalGlobalMem = size_t{180} << 30;
  p.sharedMemPerBlock = 48 * 1024;
  p.regsPerBlock = 65536;
  p.warpSize = 32;
  p.memPitch = 2147483647;
  p.maxThreadsPerBlock = 1024;
  p.maxThreadsDim[0] = 1024;
  p.maxThreadsDim[1] = 1024;
  p.maxThreadsDim[2] = 64;
  p.maxGridSize[0] = 2147483647;
  p.maxGridSize[1] = 65535;
  p.maxGridSize[2] = 65535;
  p.totalConstMem = 65536;
  p.major = 10;
  p.minor = 0;
  p.textureAlignment = 512;
  p.texturePitchAlignment = 32;
  p.multiProcessorCount = 148;
  p.concurrentKernels = 1;
  p.asyncEngineCount = 4;
  p.unifiedAddressing = 1;
  p.l2CacheSize = 126 * 1024 * 1024;
  p.maxThreadsPerMultiProcessor = 2048;
  p.streamPrioritiesSupported = 1;
  p.globalL1CacheSupported = 1;
  p.localL1CacheSupported = 1;
  p.sharedMemPerMultiprocessor = 233472;
  p.regsPerMultiprocessor = 65536;
  p.managedMemory = 1;
  p.computePreemptionSupported = 1;
  p.cooperativeLaunch = 1;
  p.sharedMemPerBlockOptin = 232448;
  p.maxBlocksPerMultiProcessor = 32;
  p.reservedSharedMemPerBlock = 1024;
  p.clusterLaunch = 1;
  return p;
}

// The part's multiprocessors spread as evenly as the floorplan allows over its GPCs.
std::vector<int> sm100_gpc_multiprocessors() {
  // Reads the built-in count, not the current properties, so changing multiProcessorCount through
  // set_device_properties leaves the split unchanged.
  const int multiprocessors = sm100_properties().multiProcessorCount;
  std::vector<int> gpcs(kGpcCount, multiprocessors / kGpcCount);
  // The remainder goes one each to the first GPCs. Example: 148 over 8 gives 18 each with 4 left,
  // so the first four get 19: 4 × 19 + 4 × 18 = 148.
  for (int i = 0; i < multiprocessors % kGpcCount; ++i) ++gpcs[i];
  return gpcs;
}

// The mutex guards both fields; they are set independently and nothing keeps the split's sum equal
// to multiProcessorCount.
struct Device {
  std::mutex mutex;
  cudaDeviceProp properties = sm100_properties();
  std::vector<int> gpc_multiprocessors = sm100_gpc_multiprocessors();
};

Device& device() {
  static Device state;
  return state;
}

// Example: round_up(8160, 256) = 32 × 256 = 8192. granule must be nonzero.
size_t round_up(size_t value, size_t granule) { return (value + granule - 1) / granule * granule; }

// The properties behind each device attribute the runtime answers.
std::optional<int> device_attribute(cudaDeviceAttr attribute, const cudaDeviceProp& p) {
  // Attributes missing from this switch give nullopt, which cudaDeviceGetAttribute reports as
  // cudaErrorNotSupported; size_t fields are narrowed to int.
  switch (attribute) {
    case cudaDevAttrMaxThreadsPerBlock: return p.maxThreadsPerBlock;
    case cudaDevAttrMaxBlockDimX: return p.maxThreadsDim[0];
    case cudaDevAttrMaxBlockDimY: return p.maxThreadsDim[1];
    case cudaDevAttrMaxBlockDimZ: return p.maxThreadsDim[2];
    case cudaDevAttrMaxGridDimX: return p.maxGridSize[0];
    case cudaDevAttrMaxGridDimY: return p.maxGridSize[1];
    case cudaDevAttrMaxGridDimZ: return p.maxGridSize[2];
    case cudaDevAttrMaxSharedMemoryPerBlock: return static_cast<int>(p.sharedMemPerBlock);
    case cudaDevAttrTotalConstantMemory: return static_cast<int>(p.totalConstMem);
    case cudaDevAttrWarpSize: return p.warpSize;
    case cudaDevAttrMaxRegistersPerBlock: return p.regsPerBlock;
    case cudaDevAttrMultiProcessorCount: return p.multiProcessorCount;
    case cudaDevAttrL2CacheSize: return p.l2CacheSize;
    case cudaDevAttrMaxThreadsPerMultiProcessor: return p.maxThreadsPerMultiProcessor;
    case cudaDevAttrComputeCapabilityMajor: return p.major;
    case cudaDevAttrComputeCapabilityMinor: return p.minor;
    case cudaDevAttrMaxSharedMemoryPerMultiprocessor: return static_cast<int>(p.sharedMemPerMultiprocessor);
    case cudaDevAttrMaxRegistersPerMultiprocessor: return p.regsPerMultiprocessor;
    case cudaDevAttrCooperativeLaunch: return p.cooperativeLaunch;
    case cudaDevAttrMaxSharedMemoryPerBlockOptin: return static_cast<int>(p.sharedMemPerBlockOptin);
    case cudaDevAttrMaxBlocksPerMultiprocessor: return p.maxBlocksPerMultiProcessor;
    case cudaDevAttrReservedSharedMemoryPerBlock: return static_cast<int>(p.reservedSharedMemPerBlock);
    case cudaDevAttrClusterLaunch: return p.clusterLaunch;
    default: return std::nullopt;
  }
}

}  // namespace

cudaDeviceProp current_properties() {
  Device& state = device();
  std::lock_guard lock(state.mutex);
  // A copy taken under the lock, so a later change does not alter what the caller holds.
  return state.properties;
}

void reset_device() {
  // Goes through the public setters, each locking on its own, so the properties and the split are
  // restored in two separate steps.
  set_device_properties(sm100_properties());
  set_gpc_multiprocessors(sm100_gpc_multiprocessors());
}

size_t dynamic_shared_limit(const KernelAttributes& attributes, const cudaDeviceProp& properties) {
  // Subtracting the clamped static size never wraps: static memory at or above the opt-in ceiling
  // leaves zero. The kernel's own attribute then narrows it further; with no static memory and the
  // attribute unset this is min(49152, 232448) = 49152.
  const size_t optin = properties.sharedMemPerBlockOptin - std::min(properties.sharedMemPerBlockOptin,
                                                                    static_shared_bytes());
  return std::min(static_cast<size_t>(attributes.max_dynamic_shared_size), optin);
}

int active_blocks_per_multiprocessor(const KernelEntry& kernel, unsigned block_threads, size_t dynamic_smem,
                                     const cudaDeviceProp& p) {
  // Returns 0, not an error, for an empty block, a block above the kernel's max_threads_per_block,
  // or dynamic memory over the kernel's limit.
  if (block_threads == 0 || block_threads > kernel.max_threads_per_block) return 0;
  if (dynamic_smem > dynamic_shared_limit(kernel_attributes(kernel), p)) return 0;
  const size_t warp_size = static_cast<size_t>(p.warpSize);
  // A partial warp counts as a whole one: 33 threads take 2 warps.
  const size_t warps = round_up(block_threads, warp_size) / warp_size;
  const size_t by_threads = static_cast<size_t>(p.maxThreadsPerMultiProcessor) / (warps * warp_size);
  // Every block also pays the reserved shared memory on top of its static and dynamic use.
  const size_t shared_per_block = static_shared_bytes() + dynamic_smem + p.reservedSharedMemPerBlock;
  const size_t by_shared = p.sharedMemPerMultiprocessor / shared_per_block;
  const size_t registers_per_warp =
      round_up(static_cast<size_t>(registers_per_thread(kernel, p)) * warp_size, kRegisterAllocationUnit);
  const size_t by_registers = static_cast<size_t>(p.regsPerMultiprocessor) / (registers_per_warp * warps);
  // The smallest of the thread, shared memory, register and block-count limits. Example: 256
  // threads, kernel bounds 256 and min 1 block, no shared memory: 8 warps, threads allow 8, shared
  // 233472 / 1024 = 228, registers 255 × 32 = 8160 rounded to 8192 per warp allow 65536 / 65536 =
  // 1, so 1.
  return static_cast<int>(std::min({by_threads, by_shared, by_registers,
                                    static_cast<size_t>(p.maxBlocksPerMultiProcessor)}));
}

int max_active_clusters(const KernelEntry& kernel, unsigned block_threads, size_t dynamic_smem, uint64_t cluster_blocks,
                        const cudaDeviceProp& p) {
  // Clusters are counted per GPC with the division floored there, so spare block slots in one GPC
  // never join those of another. cluster_blocks divides, so it must be nonzero.
  const uint64_t per_multiprocessor = active_blocks_per_multiprocessor(kernel, block_threads, dynamic_smem, p);
  uint64_t clusters = 0;
  for (const int multiprocessors : gpc_multiprocessors()) {
    // Example: one block per multiprocessor and clusters of 2 give 9 from a GPC of 19 and 9 from
    // one of 18; the split above gives 8 × 9 = 72.
    clusters += uint64_t(multiprocessors) * per_multiprocessor / cluster_blocks;
  }
  return static_cast<int>(clusters);
}

}  // namespace kestrune_emu::runtime

namespace kestrune_emu {

// The built-in values, unaffected by set_device_properties.
cudaDeviceProp default_device_properties() { return runtime::sm100_properties(); }

cudaDeviceProp device_properties() { return runtime::current_properties(); }

void set_device_properties(const cudaDeviceProp& properties) {
  runtime::Device& state = runtime::device();
  std::lock_guard lock(state.mutex);
  // Replaces the whole struct; the GPC split and the kernels' stored attributes are left as they
  // are.
  state.properties = properties;
}

std::vector<int> gpc_multiprocessors() {
  runtime::Device& state = runtime::device();
  std::lock_guard lock(state.mutex);
  return state.gpc_multiprocessors;
}

void set_gpc_multiprocessors(std::vector<int> multiprocessors) {
  runtime::Device& state = runtime::device();
  std::lock_guard lock(state.mutex);
  // Any split is accepted and used as-is by max_active_clusters.
  state.gpc_multiprocessors = std::move(multiprocessors);
}

}  // namespace kestrune_emu

using namespace kestrune_emu;
using namespace kestrune_emu::runtime;

extern "C" cudaError_t cudaGetDeviceCount(int* count) {
  return runtime_call({.function = "cudaGetDeviceCount"}, [&](CallRecord&) {
    if (!count) return cudaErrorInvalidValue;
    *count = kDeviceCount;
    return cudaSuccess;
  });
}

extern "C" cudaError_t cudaGetDevice(int* device) {
  return runtime_call({.function = "cudaGetDevice"}, [&](CallRecord&) {
    if (!device) return cudaErrorInvalidValue;
    *device = 0;
    return cudaSuccess;
  });
}

extern "C" cudaError_t cudaSetDevice(int device) {
  return runtime_call({.function = "cudaSetDevice", .value = device}, [&](CallRecord&) {
    // Only ordinal 0 passes; nothing is stored, as there is a single device.
    return device >= 0 && device < kDeviceCount ? cudaSuccess : cudaErrorInvalidDevice;
  });
}

extern "C" cudaError_t cudaGetDeviceProperties(cudaDeviceProp* prop, int device) {
  return runtime_call({.function = "cudaGetDeviceProperties", .value = device}, [&](CallRecord&) {
    if (!prop) return cudaErrorInvalidValue;
    if (device < 0 || device >= kDeviceCount) return cudaErrorInvalidDevice;
    *prop = current_properties();
    return cudaSuccess;
  });
}

extern "C" cudaError_t cudaDeviceGetAttribute(int* value, cudaDeviceAttr attr, int device) {
  return runtime_call({.function = "cudaDeviceGetAttribute", .attribute = attr}, [&](CallRecord& record) {
    if (!value) return cudaErrorInvalidValue;
    if (device < 0 || device >= kDeviceCount) return cudaErrorInvalidDevice;
    const std::optional<int> answer = device_attribute(attr, current_properties());
    if (!answer) return cudaErrorNotSupported;
    *value = *answer;
    // The answer is logged only on success; failed queries log no value.
    record.value = *answer;
    return cudaSuccess;
  });
}

extern "C" cudaError_t cudaOccupancyMaxActiveBlocksPerMultiprocessor(int* numBlocks, const void* func, int blockSize,
                                                                     size_t dynamicSMemSize) {
  return runtime_call({.function = "cudaOccupancyMaxActiveBlocksPerMultiprocessor", .kernel = func},
                      [&](CallRecord& record) {
                        // Non-positive block sizes are rejected here; sizes above the kernel's
                        // limit still succeed, reporting 0 blocks.
                        if (!numBlocks || blockSize <= 0) return cudaErrorInvalidValue;
                        const KernelEntry* kernel = find_kernel(func);
                        if (!kernel) return cudaErrorInvalidDeviceFunction;
                        *numBlocks = active_blocks_per_multiprocessor(*kernel, static_cast<unsigned>(blockSize),
                                                                      dynamicSMemSize, current_properties());
                        record.value = *numBlocks;
                        return cudaSuccess;
                      });
}
