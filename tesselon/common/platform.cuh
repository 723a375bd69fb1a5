// The few places where kernel source depends on the compilation target. A real build defines them with CUDA
// keywords; the emulated build gets them from the platform layer, which is force-included ahead of every
// translation unit (see emulator/include/kestrune_emu/platform.h).
#pragma once

#if defined(KESTRUNE_EMULATED)
#include <kestrune_emu/seams.h>
#else
#include <cuda_runtime.h>

// Namespace-scope dynamic shared array. Code converts it to a pointer before use (`uint8_t* p = name;`).
#define TS_DYNAMIC_SHARED_ARRAY(type, name, alignment) extern __shared__ __align__(alignment) type name[]

// Block-scope static shared variable, one per block.
#define TS_STATIC_SHARED(type, name) __shared__ type name

// The toolchain registers kernels and their launch bounds itself.
#define TS_REGISTER_KERNEL(kernel, max_threads, min_blocks_per_sm, max_cluster_blocks) ((void)0)

// The triple-chevron launch: pushes the call configuration, then calls the kernel's host entry.
#define TS_TRIPLE_CHEVRON_LAUNCH(kernel, grid, block, smem, stream, ...) \
  (kernel)<<<(grid), (block), (smem), (stream)>>>(__VA_ARGS__)

// The call site that a single-instruction wrapper passes on to the emulated build; nothing here.
#define TS_CALL_SITE_SOLE_PARAMETER
#define TS_CALL_SITE_PARAMETER
#define TS_CALL_SITE_ARGUMENT
#endif
