// Force-included (g++ -include) ahead of every translation unit of the emulated build. It makes CUDA kernel
// source compile as host C++ against the CPU stand-in for the GPU: thread identity, device intrinsics and
// the inline-instruction stand-ins (kestrune_emu::ptx). The build seams of tesselon/common/platform.cuh come
// from <kestrune_emu/seams.h>.
#pragma once

// Kernels form element indices and shared-memory write pointers by float additions of subnormal patterns and
// test for NaN: any of these modes corrupts results silently.
#if defined(__FAST_MATH__) || __FINITE_MATH_ONLY__
#error "the emulated build must not be compiled with fast math or finite-math-only"
#endif
#if defined(__x86_64__) && !defined(__SSE2_MATH__)
#error "the emulated build needs SSE floating point (NaN payloads and subnormals must pass unchanged)"
#endif

#include <cuda_runtime.h>

// The toolkit's host path leaves these kernel annotations undefined; the launch bounds reach the platform
// through the kernel registration instead.
#ifndef __launch_bounds__
#define __launch_bounds__(...)
#endif
#ifndef __cluster_dims__
#define __cluster_dims__(...)
#endif

#include <kestrune_emu/call_site.h>
#include <kestrune_emu/device_intrinsics.h>
#include <kestrune_emu/ptx.h>

// Part of the shared library's interface, whatever the default visibility.
#pragma GCC visibility push(default)

namespace kestrune_emu {

// Identity of the running CUDA thread (valid only inside a kernel).
uint3 current_thread_idx();
uint3 current_block_idx();
dim3 current_block_dim();
dim3 current_grid_dim();

}  // namespace kestrune_emu

// CUDA's built-in identity variables as real variables, not macros, so that headers using the names for
// parameters (cusparse.h: blockDim) still compile. The scheduler stores the running fiber's values on its
// worker thread before every switch into it; they are not const, so a value read before a synchronisation
// point is never reused after it. Never include <device_launch_parameters.h> (its const declarations clash).
extern thread_local uint3 threadIdx, blockIdx;
extern thread_local dim3 blockDim, gridDim;
inline constexpr int warpSize = 32;

#pragma GCC visibility pop
