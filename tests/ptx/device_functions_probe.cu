// Every device function of the support library in one kernel, compiled to PTX by the instruction-form test.
#include "tesselon/device/cuda/sm80/helpers.cuh"
#include "tesselon/device/cuda/sm80/intrinsics.cuh"
#include "tesselon/device/cuda/sm90/intrinsics.cuh"
#include "tesselon/host/host.cuh"

extern __shared__ __align__(1024) uint8_t probe_shared[];

__global__ void device_functions_probe(uint32_t* out, uint32_t value) {
  uint8_t* shared = probe_shared;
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
  if (value == 0) tesselon::trap();
}
