// Host side of the support library: integer round-up, TMA tensor-map encoding and the one kernel launch path.
#pragma once

#include <cuda.h>
#include <cudaTypedefs.h>
#include <cuda_runtime.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <tuple>
#include <utility>
#include <vector>

#include "tesselon/common/common.h"
#include "tesselon/common/platform.cuh"

namespace tesselon {

template <typename T>
__host__ __device__ __forceinline__ constexpr T ceil_div(const T& value, const T& divisor) {
  return (value + divisor - 1) / divisor;
}

template <typename T>
__host__ __device__ __forceinline__ constexpr T ceil(const T& value, const T& granule) {
  return (value + granule - 1) / granule * granule;
}

namespace detail {

inline constexpr unsigned int TENSOR_MAP_ENCODER_VERSION = 12000;  // the entry point as of CUDA 12.0

template <typename Entry>
[[maybe_unused]] static void print_list(const char* label, const std::vector<Entry>& entries, const char* entry_format) {
  std::printf("%s", label);
  for (const Entry& entry : entries) std::printf(entry_format, entry);
  std::printf("\n");
}

[[maybe_unused]] static void print_tensor_map_dump(int dim, const std::vector<uint64_t>& global_dims, const std::vector<uint64_t>& strides,
                                  const std::vector<uint32_t>& box_size, const std::vector<uint32_t>& element_strides,
                                  const void* global_ptr, CUtensorMapDataType data_type, CUtensorMapSwizzle swizzle_mode,
                                  CUtensorMapL2promotion l2_promotion, CUtensorMapInterleave interleave_mode,
                                  CUtensorMapFloatOOBfill oob_fill) {
  std::fprintf(stderr, "Failed to create tensormap\n");
  std::fprintf(stderr, "Dim: %d\n", dim);
  print_list("size: ", global_dims, "%lu ");
  print_list("strides: ", strides, "%lu ");
  print_list("box_size: ", box_size, "%u ");
  print_list("element_strides: ", element_strides, "%u ");
  std::printf("global ptr: 0x%lx\n", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(global_ptr)));
  std::printf("data_type: %d\n", static_cast<int>(data_type));
  std::printf("swizzle_mode: %d\n", static_cast<int>(swizzle_mode));
  std::printf("l2_promotion: %d\n", static_cast<int>(l2_promotion));
  std::printf("interleave_mode: %d\n", static_cast<int>(interleave_mode));
  std::printf("oob_fill: %d\n", static_cast<int>(oob_fill));
}

// `element_strides` is the effective list: an empty request has already become `dim` ones.
[[maybe_unused]] static void check_tensor_map_list_lengths(int dim, const std::vector<uint64_t>& strides,
                                                           const std::vector<uint32_t>& box_size,
                                                           const std::vector<uint32_t>& element_strides) {
  TS_ASSERT(strides.size() == (uint32_t)dim-1 && box_size.size() == (uint32_t)dim && element_strides.size() == (uint32_t)dim);
}

}  // namespace detail

// Encodes a tiled TMA descriptor through the driver's entry point, looked up afresh on every call.
[[maybe_unused]] static CUtensorMap make_tensor_map(const std::vector<uint64_t>& global_dims, const std::vector<uint64_t>& strides,
                                   const std::vector<uint32_t>& box_size, void* global_ptr,
                                   CUtensorMapDataType data_type, CUtensorMapSwizzle swizzle_mode,
                                   CUtensorMapL2promotion l2_promotion, CUtensorMapInterleave interleave_mode,
                                   CUtensorMapFloatOOBfill oob_fill, const std::vector<uint32_t>& element_strides = {}) {
  const int dim = static_cast<int>(global_dims.size());
  TS_ASSERT(dim >= 1);
  const std::vector<uint32_t> effective_element_strides =
      element_strides.empty() ? std::vector<uint32_t>(dim, 1) : element_strides;
  detail::check_tensor_map_list_lengths(dim, strides, box_size, effective_element_strides);

  PFN_cuTensorMapEncodeTiled_v12000 encode = nullptr;
  cudaDriverEntryPointQueryResult query_result;
  TS_CUDA_CHECK(cudaGetDriverEntryPointByVersion("cuTensorMapEncodeTiled", reinterpret_cast<void**>(&encode),
                                                 detail::TENSOR_MAP_ENCODER_VERSION, cudaEnableDefault, &query_result));
  if (query_result != cudaDriverEntryPointSuccess) {
    TS_ASSERT(false, ": Failed to load `cuTensorMapEncodeTiled`. cuda_status = %d", static_cast<int>(query_result));
  }

  CUtensorMap tensor_map;
  const CUresult result = encode(&tensor_map, data_type, static_cast<cuuint32_t>(dim), global_ptr, global_dims.data(),
                                 strides.data(), box_size.data(), effective_element_strides.data(), interleave_mode,
                                 swizzle_mode, l2_promotion, oob_fill);
  if (result != CUDA_SUCCESS) {
    detail::print_tensor_map_dump(dim, global_dims, strides, box_size, effective_element_strides, global_ptr, data_type,
                                  swizzle_mode, l2_promotion, interleave_mode, oob_fill);
    TS_ASSERT(false);
  }
  return tensor_map;
}

struct KernelLaunchConfig {
  dim3 grid = dim3(1, 1, 1);
  dim3 block = dim3(1, 1, 1);
  uint64_t smem_size = 0;  // 0 leaves the kernel's dynamic shared-memory limit alone
  cudaStream_t stream = nullptr;
  dim3 cluster = dim3(1, 1, 1);
  bool enable_pdl = false;
  bool cooperative = false;
};

namespace detail {

inline constexpr uint32_t PORTABLE_CLUSTER_SIZE = 8;

template <typename... Params, typename... Args>
void launch_extended(const KernelLaunchConfig& cfg, void (*kernel)(Params...), cudaLaunchAttribute* attributes,
                     unsigned int num_attributes, Args&&... kernel_args) {
  cudaLaunchConfig_t launch_config = {};
  launch_config.gridDim = cfg.grid;
  launch_config.blockDim = cfg.block;
  launch_config.dynamicSmemBytes = cfg.smem_size;
  launch_config.stream = cfg.stream;
  launch_config.attrs = attributes;
  launch_config.numAttrs = num_attributes;
  std::tuple<std::decay_t<Params>...> parameter_copies(std::forward<Args>(kernel_args)...);
  std::apply(
      [&](auto&... copies) {
        void* argument_pointers[] = {static_cast<void*>(std::addressof(copies))...};
        TS_CUDA_CHECK(cudaLaunchKernelExC(&launch_config, reinterpret_cast<const void*>(kernel), argument_pointers));
      },
      parameter_copies);
}

}  // namespace detail

// Queues `kernel` on cfg.stream and checks the launch; never waits for the kernel.
template <typename... Params, typename... Args>
void launch_kernel(const KernelLaunchConfig& cfg, void (*kernel)(Params...), Args&&... kernel_args) {
  static_assert(sizeof...(Params) == sizeof...(Args), "one argument per kernel parameter");
  if (cfg.smem_size != 0) {
    TS_CUDA_CHECK(cudaFuncSetAttribute(reinterpret_cast<const void*>(kernel), cudaFuncAttributeMaxDynamicSharedMemorySize,
                                       static_cast<int>(cfg.smem_size)));
  }
  const bool has_cluster = !(cfg.cluster.x == 1 && cfg.cluster.y == 1 && cfg.cluster.z == 1);
  if (has_cluster && cfg.cooperative) {
    TS_ASSERT(false, ": cluster and cooperative launch are mutually exclusive");
  }
  if (!has_cluster && cfg.cooperative) {
    void* argument_pointers[] = {const_cast<void*>(static_cast<const void*>(std::addressof(kernel_args)))...};
    TS_CUDA_CHECK(cudaLaunchCooperativeKernel(reinterpret_cast<const void*>(kernel), cfg.grid, cfg.block,
                                              argument_pointers, cfg.smem_size, cfg.stream));
  } else if (!has_cluster && !cfg.enable_pdl) {
    TS_TRIPLE_CHEVRON_LAUNCH(kernel, cfg.grid, cfg.block, cfg.smem_size, cfg.stream,
                             std::forward<Args>(kernel_args)...);
  } else if (!has_cluster) {
    cudaLaunchAttribute attributes[1];
    attributes[0].id = cudaLaunchAttributeProgrammaticStreamSerialization;
    attributes[0].val.programmaticStreamSerializationAllowed = 1;
    detail::launch_extended(cfg, kernel, attributes, 1, std::forward<Args>(kernel_args)...);
  } else {
    // A zero component would divide by zero below.
    TS_ASSERT(cfg.cluster.x >= 1 && cfg.cluster.y >= 1 && cfg.cluster.z >= 1);
    TS_ASSERT(cfg.grid.x % cfg.cluster.x == 0 && cfg.grid.y % cfg.cluster.y == 0 && cfg.grid.z % cfg.cluster.z == 0);
    if (cfg.cluster.x * cfg.cluster.y * cfg.cluster.z > detail::PORTABLE_CLUSTER_SIZE) {
      TS_CUDA_CHECK(cudaFuncSetAttribute(reinterpret_cast<const void*>(kernel), cudaFuncAttributeNonPortableClusterSizeAllowed, 1));
    }
    cudaLaunchAttribute attributes[2];
    attributes[0].id = cudaLaunchAttributeClusterDimension;
    attributes[0].val.clusterDim.x = cfg.cluster.x;
    attributes[0].val.clusterDim.y = cfg.cluster.y;
    attributes[0].val.clusterDim.z = cfg.cluster.z;
    attributes[1].id = cudaLaunchAttributeProgrammaticStreamSerialization;
    attributes[1].val.programmaticStreamSerializationAllowed = cfg.enable_pdl ? 1 : 0;
    detail::launch_extended(cfg, kernel, attributes, 2, std::forward<Args>(kernel_args)...);
  }
  TS_CUDA_CHECK(cudaGetLastError());
}

}  // namespace tesselon
