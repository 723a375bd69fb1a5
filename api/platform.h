// Where the API meets the platform: the device a tensor lives on, the calling thread's current device, that
// device's properties and its current stream. The emulated build answers all four from its CPU stand-in.
#pragma once

#include <ATen/core/Tensor.h>
#include <c10/core/Device.h>
#include <cuda_runtime_api.h>

#if defined(KESTRUNE_EMULATED)
#include <kestrune_emu/torch_platform.h>
#else
#include <ATen/cuda/CUDAContext.h>
#include <c10/cuda/CUDAFunctions.h>
#include <c10/cuda/CUDAStream.h>
#endif

namespace kestrune_api::platform {

#if defined(KESTRUNE_EMULATED)

inline c10::Device tensor_device(const at::Tensor& tensor) {
  return kestrune_emu::torch_platform::tensor_device(tensor);
}
inline c10::DeviceIndex current_device() { return kestrune_emu::torch_platform::current_device(); }
inline cudaDeviceProp* device_properties(c10::DeviceIndex device) {
  return kestrune_emu::torch_platform::device_properties(device);
}
inline cudaStream_t current_stream() { return kestrune_emu::torch_platform::current_stream(); }

#else

inline c10::Device tensor_device(const at::Tensor& tensor) { return tensor.device(); }
inline c10::DeviceIndex current_device() { return c10::cuda::current_device(); }
inline cudaDeviceProp* device_properties(c10::DeviceIndex device) { return at::cuda::getDeviceProperties(device); }
inline cudaStream_t current_stream() { return c10::cuda::getCurrentCUDAStream(-1).stream(); }

#endif

}  // namespace kestrune_api::platform
