// Every device function of the support library and every instruction wrapper of the kernels in one kernel,
// compiled to PTX by the instruction-form test.
#include "cuda_kernels/bit_utils.cuh"
#include "cuda_kernels/utils.cuh"
#include "tesselon/device/cuda/sm80/helpers.cuh"
#include "tesselon/device/cuda/sm80/intrinsics.cuh"
#include "tesselon/device/cuda/sm90/intrinsics.cuh"
#include "tesselon/host/host.cuh"

extern __shared__ __align__(1024) uint8_t probe_shared[];

__device__ void support_library_functions(uint8_t* shared, uint32_t* out, uint32_t value) {
  tesselon::st_shared(shared + 16 * threadIdx.x, static_cast<__int128>(value));
  __syncthreads();
  out[threadIdx.x] = static_cast<uint32_t>(tesselon::ld_shared(shared + 16 * (threadIdx.x ^ 1))) +
                     tesselon::ceil_div(value, 512u) + tesselon::ceil(value, 512u);
  auto& barrier = *reinterpret_cast<cutlass::arch::ClusterTransactionBarrier*>(shared + 4096);
  tesselon::barrier_cluster_arrive_relaxed();
  tesselon::barrier_cluster_wait_acquire();
  const uint32_t leader_slot = cute::set_block_rank(cute::cast_smem_ptr_to_uint(shared + 2048), 0);
  tesselon::st_async(reinterpret_cast<void*>(static_cast<uintptr_t>(leader_slot)), make_uint4(value, 1, 2, 3),
                     barrier);
  tesselon::st_async(reinterpret_cast<void*>(static_cast<uintptr_t>(leader_slot + 16)), ulonglong2{value, 5},
                     barrier);
  tesselon::st_async_b32(leader_slot + 32, value, barrier);
  tesselon::mbarrier_wait(barrier, value & 1);
  tesselon::mbarrier_wait(reinterpret_cast<const uint64_t*>(shared + 4104), value & 1);
  if (value == 0) tesselon::trap();
}

// Each wrapper once, on values the compiler cannot fold, its result kept.
__device__ void kernel_wrappers(uint8_t* shared, uint32_t* out, const uint32_t* in, uint32_t value) {
  namespace common = topk_select_common;
  const uint32_t slot = cute::cast_smem_ptr_to_uint(shared + 8192 + 8 * threadIdx.x);
  common::st_shared_b64(slot, uint64_t{value} << 7);
  common::st_shared_b32(slot + 2048, value);
  common::st_shared_b16(slot + 4096, static_cast<uint16_t>(value));
  common::red_shared_add_u32(slot + 6144, value);
  const uint64_t wide = common::ld_shared_b64(slot ^ 8);
  const uint32_t word = common::ld_shared_b32((slot + 2048) ^ 8);
  const uint16_t half = common::ld_shared_b16((slot + 4096) ^ 8);
  uint64_t loaded[4];
  common::ld_global_nc_b256(in + 8 * threadIdx.x, loaded);
  uint64_t pair[2];
  common::ld_global_nc_b128(in + 4 * threadIdx.x + 4096, pair);
  bool up_in_range, down_in_range;
  const uint32_t up = common::shfl_up_pred(word, value & 31, up_in_range);
  const uint32_t down = common::shfl_down_pred(word, value & 31, down_in_range);
  const uint32_t summed = common::add_on_float_pipe(up, down);
  const uint32_t permuted = common::prmt(summed, value, word);
  const uint64_t stored[4] = {loaded[0] + wide, loaded[1], loaded[2], loaded[3]};
  common::st_global_b256(out + 8 * threadIdx.x + 8192, stored);
  const uint64_t stored_pair[2] = {pair[0], pair[1] + permuted};
  common::st_global_b128(out + 4 * threadIdx.x + 16384, stored_pair);
  common::st_global_b64(out + 2 * threadIdx.x + 20480, wide ^ common::lanemask_lt());
  common::st_global_b32(out + threadIdx.x + 24576, (up_in_range ? 1u : 0u) | (down_in_range ? 2u : 0u));
  common::st_global_b16(out + threadIdx.x + 28672, half);
}

__global__ void device_functions_probe(uint32_t* out, const uint32_t* in, uint32_t value) {
  support_library_functions(probe_shared, out, value);
  kernel_wrappers(probe_shared, out, in, value);
}
