// The device functions on tiny kernels: 16-byte shared access, trap, the split cluster barrier and the
// asynchronous 16- and 4-byte stores.
#include <gtest/gtest.h>

#include <cute/arch/cluster_sm90.hpp>
#include <cute/arch/util.hpp>
#include <cutlass/arch/barrier.h>
#include <kestrune_emu/runtime_control.h>

#include <cstring>
#include <vector>

#include "tesselon/device/cuda/sm80/helpers.cuh"
#include "tesselon/device/cuda/sm80/intrinsics.cuh"
#include "tesselon/device/cuda/sm90/intrinsics.cuh"
#include "tesselon/host/host.cuh"

namespace {

TS_DYNAMIC_SHARED_ARRAY(uint8_t, test_smem, 1024);

constexpr uint32_t NAN_PATTERN_WORD = 0x7FFF7FFF;

// Thread t stores words {4t, 4t+1, 4t+2, 4t+3} at 16t, then reads them back as 32-bit words and through ld_shared
// of a neighbour's slot.
__global__ void shared_round_trip(uint32_t* out) {
  uint8_t* smem = test_smem;
  const uint32_t t = threadIdx.x;
  const unsigned __int128 value = (static_cast<unsigned __int128>(4 * t + 3) << 96) |
                                  (static_cast<unsigned __int128>(4 * t + 2) << 64) |
                                  (static_cast<unsigned __int128>(4 * t + 1) << 32) | (4 * t);
  tesselon::st_shared(smem + 16 * t, static_cast<__int128>(value));
  __syncthreads();
  const uint32_t* words = reinterpret_cast<const uint32_t*>(smem);
  for (int j = 0; j < 4; ++j) out[4 * t + j] = words[4 * t + j];
  const uint32_t neighbour = t ^ 1;
  const unsigned __int128 loaded = static_cast<unsigned __int128>(tesselon::ld_shared(smem + 16 * neighbour));
  for (int j = 0; j < 4; ++j) out[128 + 4 * t + j] = static_cast<uint32_t>(loaded >> (32 * j));
  __syncthreads();
  const unsigned __int128 padding = (static_cast<unsigned __int128>(0x7FFF7FFF7FFF7FFFull) << 64) | 0x7FFF7FFF7FFF7FFFull;
  tesselon::st_shared(smem + 16 * t, static_cast<__int128>(padding));
  const unsigned __int128 back = static_cast<unsigned __int128>(tesselon::ld_shared(smem + 16 * t));
  out[256 + t] = back == padding ? NAN_PATTERN_WORD : 0;
}

__global__ void trap_after_barrier(uint32_t* out) {
  __syncthreads();
  tesselon::trap();
  out[threadIdx.x] = 1;  // never reached
}

// Rank 1 sends into rank 0's slots with `send`; rank 0 waits for exactly `BYTES` on its transaction barrier.
template <uint32_t BYTES, typename Send>
__device__ void push_into_rank_0(uint32_t* out, Send&& send) {
  uint8_t* smem = test_smem;
  auto* barrier = reinterpret_cast<cutlass::arch::ClusterTransactionBarrier*>(smem);
  uint8_t* slots = smem + 64;
  const uint32_t rank = blockIdx.x;
  if (threadIdx.x == 0) {
    barrier->init(1);
    cutlass::arch::fence_barrier_init();
  }
  __syncthreads();
  tesselon::barrier_cluster_arrive_relaxed();
  tesselon::barrier_cluster_wait_acquire();
  if (rank == 1 && threadIdx.x == 0) send(cute::set_block_rank(cute::cast_smem_ptr_to_uint(slots), 0), *barrier);
  if (rank == 0 && threadIdx.x == 0) {
    barrier->arrive_and_expect_tx(BYTES);
    barrier->wait(0);
    std::memcpy(out, slots, BYTES);
  }
}

// One uint4 and one ulonglong2.
__global__ void cluster_push(uint32_t* out) {
  push_into_rank_0<32>(out, [](uint32_t remote, cutlass::arch::ClusterTransactionBarrier& barrier) {
    void* remote_slots = reinterpret_cast<void*>(static_cast<uintptr_t>(remote));
    tesselon::st_async(remote_slots, make_uint4(0x11111111, 0x22222222, 0x33333333, 0x44444444), barrier);
    tesselon::st_async(static_cast<uint8_t*>(remote_slots) + 16,
                       ulonglong2{0x5555555566666666ull, 0x7777777788888888ull}, barrier);
  });
}

// One 32-bit word.
__global__ void cluster_push_word(uint32_t* out) {
  push_into_rank_0<4>(out, [](uint32_t remote, cutlass::arch::ClusterTransactionBarrier& barrier) {
    tesselon::st_async_b32(remote, 0x9ABCDEF0u, barrier);
  });
}

[[maybe_unused]] void register_kernels() {
  TS_REGISTER_KERNEL(shared_round_trip, 32, 1, 1);
  TS_REGISTER_KERNEL(trap_after_barrier, 32, 1, 1);
  TS_REGISTER_KERNEL(cluster_push, 32, 1, 2);
  TS_REGISTER_KERNEL(cluster_push_word, 32, 1, 2);
}

class DeviceFunctions : public testing::Test {
 protected:
  void SetUp() override { kestrune_emu::reset(); }
  void TearDown() override { kestrune_emu::reset(); }

  template <typename Kernel>
  cudaError_t run(Kernel kernel, dim3 grid, dim3 cluster = dim3(1, 1, 1)) {
    tesselon::KernelLaunchConfig cfg;
    cfg.grid = grid;
    cfg.block = dim3(32, 1, 1);
    cfg.smem_size = 1024;
    cfg.cluster = cluster;
    tesselon::launch_kernel(cfg, kernel, out.data());
    return cudaDeviceSynchronize();
  }

  std::vector<uint32_t> out = std::vector<uint32_t>(512, 0);
};

TEST_F(DeviceFunctions, SharedStoreKeepsTheLowWordAtTheLowestAddress) {
  ASSERT_EQ(run(shared_round_trip, dim3(1)), cudaSuccess);
  for (uint32_t t = 0; t < 32; ++t) {
    for (uint32_t j = 0; j < 4; ++j) {
      EXPECT_EQ(out[4 * t + j], 4 * t + j);
      EXPECT_EQ(out[128 + 4 * t + j], 4 * (t ^ 1) + j);
    }
    EXPECT_EQ(out[256 + t], NAN_PATTERN_WORD) << "NaN patterns pass bit for bit";
  }
}

TEST_F(DeviceFunctions, TrapEndsTheLaunchWithUnspecifiedLaunchFailure) {
  EXPECT_EQ(run(trap_after_barrier, dim3(2)), cudaErrorLaunchFailure);
  for (uint32_t t = 0; t < 32; ++t) EXPECT_EQ(out[t], 0u) << "no thread continues past the trap";
}

TEST_F(DeviceFunctions, AsyncStoresLandInByteOrderAndCompleteSixteenBytesEach) {
  ASSERT_EQ(run(cluster_push, dim3(2), dim3(2, 1, 1)), cudaSuccess);
  EXPECT_EQ(std::vector<uint32_t>(out.begin(), out.begin() + 8),
            (std::vector<uint32_t>{0x11111111, 0x22222222, 0x33333333, 0x44444444, 0x66666666, 0x55555555,
                                   0x88888888, 0x77777777}));
}

TEST_F(DeviceFunctions, WordAsyncStoreLandsItsWordAndCompletesFourBytes) {
  ASSERT_EQ(run(cluster_push_word, dim3(2), dim3(2, 1, 1)), cudaSuccess);
  EXPECT_EQ(out[0], 0x9ABCDEF0u);
  EXPECT_EQ(out[1], 0u) << "nothing past the word";
}

}  // namespace
