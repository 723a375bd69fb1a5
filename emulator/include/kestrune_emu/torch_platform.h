// The emulated build's answers to the API's platform questions (api/platform.h). Device memory is host memory
// here: a CPU tensor counts as a tensor on the emulated CUDA device 0, and its storage becomes device memory
// that the engine bounds-checks kernel accesses against, alive until the launch that uses it has run.
#pragma once

#include <ATen/core/Tensor.h>
#include <c10/core/Device.h>
#include <c10/core/Storage.h>
#include <c10/util/Exception.h>
#include <cuda_runtime_api.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include <kestrune_emu/engine.h>

namespace kestrune_emu::torch_platform {

inline constexpr c10::DeviceIndex kEmulatedDevice = 0;

namespace detail {

// Storages registered with the engine as device allocations, each as long as it lives. A storage that has died
// or moved its data is unregistered before anything new is registered, so a reused address never keeps the
// range of an earlier, larger allocation.
class StorageRegistry {
 public:
  void add(const c10::Storage& storage) {
    std::lock_guard lock(mutex_);
    release_dead_storages();
    const void* base = storage.data();
    const size_t bytes = storage.nbytes();
    const auto found = entries_.find(storage.unsafeGetStorageImpl());
    if (found != entries_.end()) {
      if (found->second.base == base && found->second.bytes == bytes) return;
      unregister_device_allocation(found->second.base);
      entries_.erase(found);
    }
    if (base == nullptr) return;
    register_device_allocation(base, bytes);
    entries_.emplace(storage.unsafeGetStorageImpl(), Entry{storage.getWeakStorageImpl(), base, bytes});
  }

 private:
  struct Entry {
    c10::weak_intrusive_ptr<c10::StorageImpl> storage;
    const void* base;
    size_t bytes;
  };

  void release_dead_storages() {
    std::erase_if(entries_, [](const auto& entry) {
      if (!entry.second.storage.expired()) return false;
      unregister_device_allocation(entry.second.base);
      return true;
    });
  }

  std::mutex mutex_;
  std::unordered_map<const c10::StorageImpl*, Entry> entries_;
};

inline StorageRegistry& storage_registry() {
  static StorageRegistry registry;
  return registry;
}

}  // namespace detail

// A tensor asked about is one the call's launch uses: that launch keeps its storage alive and watches its
// elements until it has run.
inline c10::Device tensor_device(const at::Tensor& tensor) {
  if (!tensor.is_cpu()) return tensor.device();
  if (tensor.has_storage()) {
    detail::storage_registry().add(tensor.storage());
    StridedView view{tensor.data_ptr(), static_cast<size_t>(tensor.element_size()), tensor.sizes().vec(),
                     tensor.strides().vec()};
    use_in_next_launch(std::move(view), std::make_shared<const c10::Storage>(tensor.storage()));
  }
  return c10::Device(c10::DeviceType::CUDA, kEmulatedDevice);
}

inline c10::DeviceIndex current_device() {
  int device = 0;
  const cudaError_t status = cudaGetDevice(&device);
  TORCH_CHECK(status == cudaSuccess, "CUDA error: ", cudaGetErrorString(status));
  return static_cast<c10::DeviceIndex>(device);
}

// Read afresh on every call, so that tests can change them between calls; null when the runtime refuses.
inline cudaDeviceProp* device_properties(c10::DeviceIndex device) {
  thread_local cudaDeviceProp properties;
  return cudaGetDeviceProperties(&properties, device) == cudaSuccess ? &properties : nullptr;
}

// The framework's default stream of a device is the runtime's legacy default stream, handle 0.
inline cudaStream_t current_stream() { return nullptr; }

}  // namespace kestrune_emu::torch_platform
