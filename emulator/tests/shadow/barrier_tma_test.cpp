// cutlass::arch::ClusterTransactionBarrier phases fed by cute::SM90_TMA_LOAD_3D copies, the way the kernels'
// producer warps use them, and the stand-ins' call sites reaching the engine's reports.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <cuda.h>
#include <cudaTypedefs.h>
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <cute/arch/cluster_sm90.hpp>
#include <cute/arch/copy_sm90_tma.hpp>
#include <cutlass/arch/barrier.h>
#include <cutlass/cutlass.h>

#include <kestrune_emu/shared_seams.h>

#include "run_kernel.h"

namespace kestrune_emu::shadow_test {
namespace {

// A [rows][lines][64] tensor of u16; the box is 8 lines of one row (1024 bytes), as a bf16 segment.
constexpr uint32_t kLineElements = 64;
constexpr uint32_t kLineBytes = kLineElements * sizeof(uint16_t);
constexpr uint32_t kBoxLines = 8;
constexpr uint32_t kBoxBytes = kBoxLines * kLineBytes;
constexpr uint32_t kLines = 28;  // the last segment of a row is cut after 4 lines and fills with zeros
constexpr uint32_t kRows = 2;
constexpr int32_t kRow = 1;

constexpr int kProducerWarps = 2;
constexpr int kPhases = 2;  // phase p loads segments 2p and 2p + 1: all four segments of the row
constexpr unsigned kThreads = 128;
constexpr uint32_t kSlotOffset = 1024;  // slots are 1024-aligned, as the 128-byte swizzle requires
constexpr size_t kSharedBytes = kSlotOffset + kProducerWarps * kBoxBytes;
constexpr uint32_t kLandedBytes = kPhases * kProducerWarps * kBoxBytes;
constexpr uint64_t kEvictFirst = static_cast<uint64_t>(cute::TMA::CacheHintSm90::EVICT_FIRST);

TS_DYNAMIC_SHARED_ARRAY(uint8_t, dynamic_shared, kDynamicSharedAlignment);

uint16_t element_value(uint32_t row, uint32_t line, uint32_t i) {
  return static_cast<uint16_t>(((row * kLines + line) * kLineElements + i) * 40503u >> 3);
}

class TensorMapFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    data_.resize(size_t{kRows} * kLines * kLineElements);
    for (uint32_t row = 0; row < kRows; ++row)
      for (uint32_t line = 0; line < kLines; ++line)
        for (uint32_t i = 0; i < kLineElements; ++i)
          data_[(size_t{row} * kLines + line) * kLineElements + i] = element_value(row, line, i);
    register_device_allocation(data_.data(), data_.size() * sizeof(uint16_t));

    void* encoder = nullptr;
    cudaDriverEntryPointQueryResult query{};
    ASSERT_EQ(cudaGetDriverEntryPointByVersion("cuTensorMapEncodeTiled", &encoder, 12000, cudaEnableDefault, &query),
              cudaSuccess);
    ASSERT_EQ(query, cudaDriverEntryPointSuccess);
    const cuuint64_t dims[3] = {kLineElements, kLines, kRows};
    const cuuint64_t strides[2] = {kLineBytes, cuuint64_t{kLines} * kLineBytes};
    const cuuint32_t box[3] = {kLineElements, kBoxLines, 1};
    const cuuint32_t element_strides[3] = {1, 1, 1};
    ASSERT_EQ(reinterpret_cast<PFN_cuTensorMapEncodeTiled_v12000>(encoder)(
                  &map_, CU_TENSOR_MAP_DATA_TYPE_UINT16, 3, data_.data(), dims, strides, box, element_strides,
                  CU_TENSOR_MAP_INTERLEAVE_NONE, CU_TENSOR_MAP_SWIZZLE_128B, CU_TENSOR_MAP_L2_PROMOTION_L2_256B,
                  CU_TENSOR_MAP_FLOAT_OOB_FILL_NONE),
              CUDA_SUCCESS);
  }
  void TearDown() override { unregister_device_allocation(data_.data()); }

  std::vector<uint16_t> data_;
  CUtensorMap map_{};
};

// Warps 0 and 1 each load one segment per phase into their slot; warp 0 issues its copy before arriving and
// warp 1 after, so the transaction count goes negative within a phase. Every thread waits, copies the landed
// slots out and the block barrier frees the slots for the next phase.
void tma_phases_kernel(const CUtensorMap map, uint8_t* landed) {
  uint8_t* shared = dynamic_shared;
  auto& barrier = *reinterpret_cast<cutlass::arch::ClusterTransactionBarrier*>(shared);
  const int warp = cutlass::canonical_warp_idx_sync();
  const bool elected = cute::elect_one_sync() != 0;
  if (warp == 0 && elected) {
    barrier.init(kProducerWarps);
    cutlass::arch::fence_barrier_init();
  }
  __syncthreads();
  for (int phase = 0; phase < kPhases; ++phase) {
    if (warp < kProducerWarps && elected) {
      void* slot = shared + kSlotOffset + warp * kBoxBytes;
      auto* mbar = reinterpret_cast<uint64_t*>(&barrier);
      const int32_t line = static_cast<int32_t>(kBoxLines) * (kProducerWarps * phase + warp), zero = 0;
      if (warp == 0) {
        cute::SM90_TMA_LOAD_3D::copy(&map, mbar, kEvictFirst, slot, zero, line, kRow);
        barrier.arrive_and_expect_tx(kBoxBytes);
      } else {
        barrier.arrive_and_expect_tx(kBoxBytes);
        cute::SM90_TMA_LOAD_3D::copy(&map, mbar, kEvictFirst, slot, zero, line, kRow);
      }
    }
    barrier.wait(phase & 1);
    for (uint32_t b = threadIdx.x; b < kProducerWarps * kBoxBytes; b += kThreads)
      landed[phase * kProducerWarps * kBoxBytes + b] = shared[kSlotOffset + b];
    __syncthreads();
  }
}

// Where element e of a box lands in a 1024-aligned slot under the 128-byte swizzle.
uint32_t swizzled_offset(uint32_t e) {
  const uint32_t b = e * sizeof(uint16_t);
  return b ^ (((b >> 7) & 7) << 4);
}

TEST_F(TensorMapFixture, BarrierPhasesCompleteOnTheirCopiesBytes) {
  std::vector<uint8_t> landed(kLandedBytes);
  const auto fault = run_kernel<&tma_phases_kernel>(Shape{.block = dim3(kThreads), .dynamic_smem = kSharedBytes},
                                                    map_, landed.data());
  ASSERT_FALSE(fault) << fault->report;
  for (uint32_t segment = 0; segment < kPhases * kProducerWarps; ++segment)
    for (uint32_t e = 0; e < kBoxBytes / sizeof(uint16_t); ++e) {
      const uint32_t line = kBoxLines * segment + e / kLineElements;
      const uint16_t expected = line < kLines ? element_value(kRow, line, e % kLineElements) : 0;
      uint16_t got;
      std::memcpy(&got, &landed[segment * kBoxBytes + swizzled_offset(e)], sizeof got);
      ASSERT_EQ(got, expected) << "segment " << segment << " element " << e;
    }
}

// ---- misuse, each reported at the kernel's own call -----------------------------------------------------

// Two copies on a phase that expects the bytes of one. Either copy may be the one still in flight when the
// phase completes, so both are issued from the marked line.
void tma_under_expected_kernel(const CUtensorMap map) {
  uint8_t* shared = dynamic_shared;
  auto& barrier = *reinterpret_cast<cutlass::arch::ClusterTransactionBarrier*>(shared);
  const bool elected = cute::elect_one_sync() != 0;
  if (elected) {
    barrier.init(1);
    cutlass::arch::fence_barrier_init();
  }
  __syncthreads();
  if (elected) {
    auto* mbar = reinterpret_cast<uint64_t*>(&barrier);
    const int32_t zero = 0;
    KESTRUNE_AT_MARKED_LINE(for (int32_t s = 0; s < kProducerWarps; ++s) cute::SM90_TMA_LOAD_3D::copy(
                                &map, mbar, kEvictFirst, shared + kSlotOffset + s * kBoxBytes, zero,
                                s * static_cast<int32_t>(kBoxLines), kRow));
    barrier.arrive_and_expect_tx(kBoxBytes);
  }
  barrier.wait(0);
}

TEST_F(TensorMapFixture, TooFewExpectedBytesAreReportedAtTheCopy) {
  g_marked_line.store(0);
  const auto fault = run_kernel<&tma_under_expected_kernel>(Shape{.block = dim3(32), .dynamic_smem = kSharedBytes},
                                                            map_);
  ASSERT_TRUE(fault);
  EXPECT_EQ(fault->error, cudaErrorLaunchFailure) << fault->report;
  EXPECT_NE(fault->report.find("expected fewer transaction bytes"), std::string::npos) << fault->report;
  EXPECT_NE(fault->report.find(call_site_text(__FILE__, g_marked_line.load())), std::string::npos)
      << fault->report;
}

// Through the raw address: a misaligned barrier object would already be undefined behaviour in C++.
void init_misaligned_kernel() {
  uint8_t* shared = dynamic_shared;
  const auto* barrier = reinterpret_cast<const uint64_t*>(shared + sizeof(uint32_t));
  if (cute::elect_one_sync()) KESTRUNE_AT_MARKED_LINE(cutlass::arch::ClusterBarrier::init(barrier, 1));
}

void arrive_uninitialised_kernel() {
  uint8_t* shared = dynamic_shared;
  auto& barrier = *reinterpret_cast<cutlass::arch::ClusterTransactionBarrier*>(shared);
  if (cute::elect_one_sync()) KESTRUNE_AT_MARKED_LINE(barrier.arrive_and_expect_tx(kBoxBytes));
}

void wait_uninitialised_kernel() {
  uint8_t* shared = dynamic_shared;
  auto& barrier = *reinterpret_cast<cutlass::arch::ClusterBarrier*>(shared);
  KESTRUNE_AT_MARKED_LINE(barrier.wait(0));
}

// The TMA needs a tensor map made by the encoder; any other 128 bytes are an illegal instruction.
void tma_without_tensor_map_kernel() {
  uint8_t* shared = dynamic_shared;
  auto& barrier = *reinterpret_cast<cutlass::arch::ClusterTransactionBarrier*>(shared);
  const CUtensorMap not_a_map{};
  const int32_t zero = 0;
  if (cute::elect_one_sync()) {
    barrier.init(1);
    cutlass::arch::fence_barrier_init();
  }
  __syncthreads();
  if (cute::elect_one_sync())
    KESTRUNE_AT_MARKED_LINE(cute::SM90_TMA_LOAD_3D::copy(&not_a_map, reinterpret_cast<uint64_t*>(&barrier),
                                                         kEvictFirst, shared + kSlotOffset, zero, zero, zero));
}

template <auto Kernel>
std::optional<KernelFault> run_one_warp() {
  return run_kernel<Kernel>(Shape{.block = dim3(32), .dynamic_smem = kSharedBytes});
}

class BarrierFaultTest : public ::testing::TestWithParam<MisuseCase> {};

TEST_P(BarrierFaultTest, IsReportedAtTheCallSite) { expect_reported_at_marked_line(GetParam(), __FILE__); }

INSTANTIATE_TEST_SUITE_P(
    Misuse, BarrierFaultTest,
    ::testing::Values(
        MisuseCase{"init_misaligned", &run_one_warp<&init_misaligned_kernel>, cudaErrorMisalignedAddress,
                         "misaligned mbarrier"},
        MisuseCase{"arrive_uninitialised", &run_one_warp<&arrive_uninitialised_kernel>,
                         cudaErrorLaunchFailure, "uninitialised mbarrier"},
        MisuseCase{"wait_uninitialised", &run_one_warp<&wait_uninitialised_kernel>, cudaErrorLaunchFailure,
                         "uninitialised mbarrier"},
        MisuseCase{"tma_without_tensor_map", &run_one_warp<&tma_without_tensor_map_kernel>,
                         cudaErrorIllegalInstruction, "not an encoded tensor map"}),
    misuse_case_name);

}  // namespace
}  // namespace kestrune_emu::shadow_test
