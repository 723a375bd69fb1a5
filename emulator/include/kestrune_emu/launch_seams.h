// The emulated build's kernel registration and plain launch (the seams TS_REGISTER_KERNEL and
// TS_TRIPLE_CHEVRON_LAUNCH of tesselon/common/platform.cuh). They stand in for the toolchain's
// __cudaRegisterFunction at load and for the <<<...>>> launch sequence.
#pragma once

#include <cuda_runtime.h>

#include <array>
#include <cstddef>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include <kestrune_emu/engine.h>

namespace kestrune_emu {

// Adds a kernel to the registry keyed by its host address. Registering one handle again is harmless when the
// description agrees (several shared objects may carry the same registration); a disagreement aborts.
bool register_kernel(KernelEntry entry);

// The readable kernel name from the __PRETTY_FUNCTION__ text of a function template over `auto Kernel`.
std::string kernel_name_from_signature(const char* pretty_function);

// The plain launch: validates, captures the parameter bytes and queues the kernel on `stream`. Like the
// toolchain's launch sequence it returns nothing: a refusal is only recorded as the calling thread's last error.
void plain_launch(const void* kernel, dim3 grid, dim3 block, size_t dynamic_smem, cudaStream_t stream,
                  void** args);

namespace detail {

template <auto Kernel, typename Signature = decltype(Kernel)>
struct KernelTrampoline;

template <auto Kernel, typename... Params>
struct KernelTrampoline<Kernel, void (*)(Params...)> {
  static_assert((std::is_trivially_copyable_v<Params> && ...), "kernel parameters are passed as bytes");

  static void invoke(void* const* params) { invoke_in_order(params, std::index_sequence_for<Params...>{}); }

  static KernelEntry describe(std::string name, unsigned max_threads, unsigned min_blocks_per_sm,
                              unsigned max_cluster_blocks) {
    return KernelEntry{reinterpret_cast<const void*>(Kernel), std::move(name), {sizeof(Params)...},
                       {alignof(Params)...}, &invoke, max_threads, min_blocks_per_sm, max_cluster_blocks};
  }

  template <size_t... I>
  static void invoke_in_order(void* const* params, std::index_sequence<I...>) {
    Kernel(*static_cast<const Params*>(params[I])...);
  }
};

template <auto Kernel>
KernelEntry make_kernel_entry(unsigned max_threads, unsigned min_blocks_per_sm, unsigned max_cluster_blocks) {
  return KernelTrampoline<Kernel>::describe(kernel_name_from_signature(__PRETTY_FUNCTION__), max_threads,
                                            min_blocks_per_sm, max_cluster_blocks);
}

// Its dynamic initialiser runs when the shared object that instantiates it loads, like the toolchain's
// registration of every kernel of a module.
template <auto Kernel, unsigned MaxThreads, unsigned MinBlocksPerSm, unsigned MaxClusterBlocks>
inline const bool kernel_registration =
    register_kernel(make_kernel_entry<Kernel>(MaxThreads, MinBlocksPerSm, MaxClusterBlocks));

// A call's implicit conversion of one argument to its parameter type.
template <typename Param, typename Arg>
Param convert_argument(Arg&& arg) {
  return std::forward<Arg>(arg);
}

}  // namespace detail

template <typename... Params, typename... Args>
void triple_chevron_launch(void (*kernel)(Params...), dim3 grid, dim3 block, size_t dynamic_smem,
                           cudaStream_t stream, Args&&... args) {
  static_assert(sizeof...(Params) == sizeof...(Args), "one argument per kernel parameter");
  std::tuple<Params...> by_value{detail::convert_argument<Params>(std::forward<Args>(args))...};
  std::apply(
      [&](Params&... values) {
        std::array<void*, sizeof...(Params)> pointers{static_cast<void*>(&values)...};
        plain_launch(reinterpret_cast<const void*>(kernel), grid, block, dynamic_smem, stream, pointers.data());
      },
      by_value);
}

}  // namespace kestrune_emu

// The toolkit declares its kernel-pointer overloads of these only for nvcc.
template <typename Kernel>
cudaError_t cudaFuncSetAttribute(Kernel* kernel, cudaFuncAttribute attribute, int value) {
  return ::cudaFuncSetAttribute(reinterpret_cast<const void*>(kernel), attribute, value);
}

template <typename Kernel>
cudaError_t cudaFuncGetAttributes(cudaFuncAttributes* attributes, Kernel* kernel) {
  return ::cudaFuncGetAttributes(attributes, reinterpret_cast<const void*>(kernel));
}

#define TS_REGISTER_KERNEL(kernel, max_threads, min_blocks_per_sm, max_cluster_blocks)                    \
  static_cast<void>(::kestrune_emu::detail::kernel_registration<(kernel), (max_threads), (min_blocks_per_sm), \
                                                                 (max_cluster_blocks)>)

#define TS_TRIPLE_CHEVRON_LAUNCH(kernel, grid, block, smem, stream, ...) \
  ::kestrune_emu::triple_chevron_launch((kernel), (grid), (block), (smem), (stream) __VA_OPT__(, ) __VA_ARGS__)
