// The CuTe/CUTLASS thread and address facilities with device semantics (where the stock headers' host
// branches silently differ), and the start-up self-test that proves these are the ones in use.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <cute/arch/cluster_sm90.hpp>
#include <cute/arch/util.hpp>
#include <cutlass/arch/barrier.h>
#include <cutlass/cutlass.h>

#include <kestrune_emu/shared_seams.h>

#include "run_kernel.h"

namespace kestrune_emu::shadow_test {
namespace {

constexpr unsigned kWarpThreads = 32;
constexpr size_t kSharedBytes = 2048;

TS_DYNAMIC_SHARED_ARRAY(uint8_t, dynamic_shared, kDynamicSharedAlignment);

// Sets the engine's elected lane to the parameter for one test and restores the saved options
// afterwards, so later tests see the previous value.
class ElectedLane : public ::testing::TestWithParam<unsigned> {
 protected:
  void SetUp() override {
    saved_ = engine_options();
    engine_options().elected_lane = GetParam();
  }
  void TearDown() override { engine_options() = saved_; }

  EngineOptions saved_;
};

constexpr unsigned kElectWarps = 3;
constexpr unsigned kElectCalls = 3;

// Each call writes its own slice of 96 entries: entry call * 96 + thread.
void elect_kernel(uint32_t* elected) {
  for (unsigned call = 0; call < kElectCalls; ++call)
    elected[call * kElectWarps * kWarpThreads + threadIdx.x] = cute::elect_one_sync();
}

// The producer's per-lane state survives across elections only if the same lane wins every time.
TEST_P(ElectedLane, ExactlyTheConfiguredLaneOfEveryWarpOnEveryCall) {
  // Entries start at 7, so any entry a thread never writes fails the check.
  std::vector<uint32_t> elected(kElectCalls * kElectWarps * kWarpThreads, 7);
  const auto fault = run_kernel<&elect_kernel>(Shape{.block = dim3(kElectWarps * kWarpThreads)}, elected.data());
  ASSERT_FALSE(fault) << fault->report;
  // Thread t must be elected exactly when its lane t % 32 is the configured lane, in every warp
  // and on every call.
  for (unsigned call = 0; call < kElectCalls; ++call)
    for (unsigned t = 0; t < kElectWarps * kWarpThreads; ++t)
      EXPECT_EQ(elected[call * kElectWarps * kWarpThreads + t], t % kWarpThreads == GetParam() ? 1u : 0u)
          << "call " << call << " thread " << t;
}

TEST_P(ElectedLane, SelfTestPasses) {
  std::string why;
  EXPECT_TRUE(shadow_selftest(why)) << why;
}

// Lanes 0 and 31 are the two ends of the warp.
INSTANTIATE_TEST_SUITE_P(FirstAndLast, ElectedLane, ::testing::Values(0u, 31u));

void warp_index_kernel(int* warp_idx) { warp_idx[threadIdx.x] = cutlass::canonical_warp_idx_sync(); }

TEST(CanonicalWarpIdxSync, IsThreadIndexOverWarpSize) {
  constexpr unsigned kThreads = 4 * kWarpThreads;
  std::vector<int> warp_idx(kThreads, -1);
  const auto fault = run_kernel<&warp_index_kernel>(Shape{.block = dim3(kThreads)}, warp_idx.data());
  ASSERT_FALSE(fault) << fault->report;
  for (unsigned t = 0; t < kThreads; ++t) EXPECT_EQ(warp_idx[t], static_cast<int>(t / kWarpThreads)) << t;
}

constexpr uint32_t kProbeOffset = 40;

struct AddressObservation {
  uint32_t base, probe, widened;
};

void shared_address_kernel(AddressObservation* seen) {
  uint8_t* shared = dynamic_shared;
  // Only thread 0 writes the observation, so the three fields come from one thread.
  if (threadIdx.x != 0) return;
  seen->base = cute::cast_smem_ptr_to_uint(shared);
  seen->probe = cute::cast_smem_ptr_to_uint(shared + kProbeOffset);
  // A 32-bit shared address carried in a pointer, as the cluster stores pass their destinations.
  seen->widened = cute::cast_smem_ptr_to_uint(reinterpret_cast<void*>(uintptr_t{seen->probe}));
}

TEST(CastSmemPtrToUint, GivesTheWindowAddressAndKeepsWidenedAddresses) {
  AddressObservation seen{};
  const auto fault = run_kernel<&shared_address_kernel>(Shape{.dynamic_smem = kSharedBytes}, &seen);
  ASSERT_FALSE(fault) << fault->report;
  EXPECT_NE(seen.base, 0u);
  EXPECT_EQ(seen.base % kDynamicSharedAlignment, 0u);
  // Also checks that the base is nonzero and aligned to the dynamic area's alignment, and that the
  // offset and widened addresses map back exactly.
  EXPECT_LT(seen.base, 1u << 23) << "shared addresses must stay exact under float addition";
  EXPECT_EQ(seen.probe, seen.base + kProbeOffset);
  EXPECT_EQ(seen.widened, seen.probe);
}

// Every rank stores its rank into block 0's slot for it through set_block_rank, completing 4 bytes on block 0's
// barrier; block 0 waits and copies the slots out. Ranks come from block_rank_in_cluster.
constexpr unsigned kClusterBlocks = 4;
// The slots start 1024 bytes into the area; the barrier occupies the first bytes.
constexpr uint32_t kExchangeSlots = 1024;
// Sentinel in both output vectors; any rank or slot left unwritten keeps it.
constexpr uint32_t kNoRank = 0xFFFFFFFFu;

void cluster_exchange_kernel(uint32_t* slots_of_block_0, uint32_t* ranks) {
  uint8_t* shared = dynamic_shared;
  auto& barrier = *reinterpret_cast<cutlass::arch::ClusterTransactionBarrier*>(shared);
  const uint32_t rank = cute::block_rank_in_cluster();
  const bool elected = cute::elect_one_sync() != 0;
  // Each block's elected lane records its rank and initialises its own barrier with one expected
  // arrival.
  if (elected) {
    ranks[blockIdx.x] = rank;
    barrier.init(1);
    cutlass::arch::fence_barrier_init();
  }
  // The cluster barrier makes every block's barrier initialisation visible before any block
  // completes bytes on block 0's barrier.
  ptx::barrier_cluster_arrive_relaxed();
  ptx::barrier_cluster_wait_acquire();
  if (!elected) return;
  const uint32_t slots = cute::cast_smem_ptr_to_uint(shared + kExchangeSlots);
  // Every rank maps block 0's barrier address and its own slot in block 0, so all four stores land
  // in block 0 and complete bytes on its barrier.
  const uint32_t barrier_of_rank_0 = cute::set_block_rank(cute::cast_smem_ptr_to_uint(&barrier), 0);
  ptx::st_async_b32(cute::set_block_rank(slots + sizeof(uint32_t) * rank, 0), rank, barrier_of_rank_0);
  if (rank != 0) return;
  // Only rank 0 arrives, expecting 4 ranks x 4 bytes = 16; stores landing before this arrival
  // leave the transaction count negative until it catches up.
  barrier.arrive_and_expect_tx(sizeof(uint32_t) * kClusterBlocks);
  barrier.wait(0);
  for (unsigned r = 0; r < kClusterBlocks; ++r) slots_of_block_0[r] = ptx::ld_shared_b32(slots + sizeof(uint32_t) * r);
}

TEST(ClusterRankAndMapping, StoresThroughMappedAddressesReachRankZero) {
  std::vector<uint32_t> slots(kClusterBlocks, kNoRank), ranks(kClusterBlocks, kNoRank);
  const auto fault = run_kernel<&cluster_exchange_kernel>(
      Shape{.grid = dim3(kClusterBlocks), .dynamic_smem = kSharedBytes, .cluster = dim3(kClusterBlocks)},
      slots.data(), ranks.data());
  ASSERT_FALSE(fault) << fault->report;
  for (unsigned r = 0; r < kClusterBlocks; ++r) {
    EXPECT_EQ(ranks[r], r) << "block " << r;
    EXPECT_EQ(slots[r], r) << "slot " << r;
  }
}

// ---- misuse, each reported at the kernel's own call -----------------------------------------------------

void elect_by_half_warp_kernel() {
  // Only half the warp makes the warp-wide call.
  if (threadIdx.x < kWarpThreads / 2) KESTRUNE_AT_MARKED_LINE(cute::elect_one_sync());
}

void warp_index_by_half_warp_kernel() {
  if (threadIdx.x < kWarpThreads / 2) KESTRUNE_AT_MARKED_LINE(cutlass::canonical_warp_idx_sync());
}

void cast_local_pointer_kernel() {
  const uint32_t not_shared = 0;
  // Passes the address of a local variable, not of shared memory.
  if (threadIdx.x == 0) KESTRUNE_AT_MARKED_LINE(cute::cast_smem_ptr_to_uint(&not_shared));
}

void map_rank_outside_cluster_kernel() {
  uint8_t* shared = dynamic_shared;
  if (threadIdx.x == 0) {
    const uint32_t address = cute::cast_smem_ptr_to_uint(shared);
    // Rank 4 lies outside a cluster of ranks 0 to 3.
    KESTRUNE_AT_MARKED_LINE(cute::set_block_rank(address, kClusterBlocks));
  }
}

// Unlike MisuseCase, these cases check only where the fault is reported, not its error code or
// message.
struct FaultCase {
  const char* name;
  std::optional<KernelFault> (*run)();
};

template <auto Kernel>
std::optional<KernelFault> run_one_warp() {
  return run_kernel<Kernel>(Shape{.dynamic_smem = kSharedBytes});
}

template <auto Kernel>
std::optional<KernelFault> run_one_cluster() {
  return run_kernel<Kernel>(
      Shape{.grid = dim3(kClusterBlocks), .dynamic_smem = kSharedBytes, .cluster = dim3(kClusterBlocks)});
}

class ShadowFaultTest : public ::testing::TestWithParam<FaultCase> {};

TEST_P(ShadowFaultTest, IsReportedAtTheKernelsCall) {
  // Cleared so a value left by an earlier case can't match the report.
  g_marked_line.store(0);
  const std::optional<KernelFault> fault = GetParam().run();
  ASSERT_TRUE(fault) << "no fault reported";
  EXPECT_NE(fault->report.find(call_site_text(__FILE__, g_marked_line.load())), std::string::npos)
      << fault->report;
}

INSTANTIATE_TEST_SUITE_P(
    Misuse, ShadowFaultTest,
    ::testing::Values(FaultCase{"elect_by_half_warp", &run_one_warp<&elect_by_half_warp_kernel>},
                      FaultCase{"warp_index_by_half_warp", &run_one_warp<&warp_index_by_half_warp_kernel>},
                      FaultCase{"cast_of_a_local_pointer", &run_one_warp<&cast_local_pointer_kernel>},
                      FaultCase{"map_rank_outside_cluster", &run_one_cluster<&map_rank_outside_cluster_kernel>}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestrune_emu::shadow_test
