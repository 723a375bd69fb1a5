// A kernel named like a configuration of the float32 family, for the machine-code check's own tests: float
// arithmetic, a compare and a 32-bit integer division; with WITH_LOCAL_ARRAY also a dynamically indexed array,
// with WITH_CALL also a call of a function that is not inlined.
#include "structs/topk_select_config.h"

namespace topk_select_fp32 {

template <typename Config>
struct Probe {};

#if defined(WITH_CALL)
__device__ __noinline__ float not_inlined(float x) { return x * x + 1.0f; }
#endif

template <typename Kernel>
__global__ void topk_kernel(float* out, const float* in, unsigned n) {
  const unsigned i = threadIdx.x;
  const float sum = in[i] + in[i + 1];
  const float product = in[i + 2] * in[i + 3];
  out[i] = sum > product ? sum : product;
  out[i + blockDim.x] = static_cast<float>(i / n);
#if defined(WITH_CALL)
  out[i] += not_inlined(in[i + 4]);
#endif
#if defined(WITH_LOCAL_ARRAY)
  float scratch[64];
  for (unsigned j = 0; j < 64; ++j) scratch[j] = in[j * n];
  out[i] += scratch[(i * n) & 63];
#endif
}

template __global__ void
topk_kernel<Probe<TopkSelectConfig<float, int, false, false, false, 512, 512, 1, 8192, 4096, 3, 512, 1>>>(
    float*, const float*, unsigned);

}  // namespace topk_select_fp32
