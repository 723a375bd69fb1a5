// Warp collectives: shuffle predicates, ballot bit order, reductions, election, and the canonical warp index.
#include "engine_test_support.h"

using namespace engine_test;
namespace ptx = kestrune_emu::ptx;

namespace {

// Runs kernels of one to four warps through the engine and checks results lane by lane. The checks
// cover the PTX predicated shuffles and the CUDA width forms, ballot and __reduce_*_sync results,
// elect_sync under each configured lane, lanemask_lt and the canonical warp index. The 64- and
// 96-thread launches check that lane numbers restart in each warp.
constexpr uint32_t kFull = 0xFFFFFFFFu;

struct ShuffleOut {
  uint32_t value[64];
  uint32_t in_range[64];
};

// Lane l holds 100 + l; each lane records what the predicated up/down shuffles (distance d) give it.
void predicated_shuffle_kernel(ShuffleOut* up, ShuffleOut* down, uint32_t d) {
  const uint32_t lane = threadIdx.x % 32, slot = threadIdx.x;
  bool p = false;
  // Clamp 0 for up and 0x1F for down keep sources inside the warp; a lane without a source keeps
  // its own value and gets false.
  up->value[slot] = ptx::shfl_up_pred(100 + lane, d, 0, kFull, p);
  up->in_range[slot] = p;
  down->value[slot] = ptx::shfl_down_pred(100 + lane, d, 0x1F, kFull, p);
  down->in_range[slot] = p;
}

TEST(Shuffle, PredicatedUpAndDownReportWhetherTheSourceLaneExists) {
  for (uint32_t d : {1u, 2u, 4u, 8u, 16u}) {
    DeviceBuffer<ShuffleOut> up(1), down(1);
    expect_no_fault(run<predicated_shuffle_kernel>(Shape{dim3{1}, dim3{64}}, up.get(), down.get(), d));
    for (uint32_t t = 0; t < 64; ++t) {
      const uint32_t l = t % 32;
      ASSERT_EQ(up[0].in_range[t], l >= d) << d << " " << t;
      ASSERT_EQ(up[0].value[t], l >= d ? 100 + l - d : 100 + l);
      ASSERT_EQ(down[0].in_range[t], l + d <= 31);
      ASSERT_EQ(down[0].value[t], l + d <= 31 ? 100 + l + d : 100 + l);
    }
  }
}

// Inclusive prefix sum the way the kernels build it: add only when the shuffle's predicate says so.
void warp_scan_kernel(uint32_t* out) {
  // Lane 3 ends with 1 + 2 + 3 + 1 = 7.
  uint32_t v = 1 + threadIdx.x % 3;
  for (uint32_t d = 1; d < 32; d *= 2) {
    bool p;
    const uint32_t other = ptx::shfl_up_pred(v, d, 0, kFull, p);
    // Out-of-range lanes skip the add, so the result is an inclusive sum, not a shifted one.
    if (p) v += other;
  }
  out[threadIdx.x] = v;
}

TEST(Shuffle, PredicatedScanGivesInclusivePrefixSums) {
  DeviceBuffer<uint32_t> out(32);
  expect_no_fault(run<warp_scan_kernel>(Shape{dim3{1}, dim3{32}}, out.get()));
  uint32_t sum = 0;
  for (uint32_t l = 0; l < 32; ++l) ASSERT_EQ(out[l], sum += 1 + l % 3);
}

void cuda_shuffle_kernel(int* out) {
  const int lane = static_cast<int>(threadIdx.x);
  out[lane * 5 + 0] = __shfl_sync(kFull, lane * 10, 3);
  // Lane 7 reads lane 0 of its segment (0), and lane 15 reads lane 8 (80).
  out[lane * 5 + 1] = __shfl_sync(kFull, lane * 10, lane + 1, 8);  // wraps inside 8-lane segments
  // In each 16-lane half, lanes 0 and 1 have no source and keep their own value.
  out[lane * 5 + 2] = __shfl_up_sync(kFull, lane * 10, 2, 16);
  out[lane * 5 + 3] = __shfl_down_sync(kFull, lane * 10, 2, 16);
  out[lane * 5 + 4] = __shfl_xor_sync(kFull, lane * 10, 5);
}

TEST(Shuffle, CudaFormsFollowWidthAndOwnValueRules) {
  DeviceBuffer<int> out(32 * 5);
  expect_no_fault(run<cuda_shuffle_kernel>(Shape{dim3{1}, dim3{32}}, out.get()));
  for (int l = 0; l < 32; ++l) {
    ASSERT_EQ(out[l * 5 + 0], 30);
    ASSERT_EQ(out[l * 5 + 1], (l / 8 * 8 + (l + 1) % 8) * 10);
    ASSERT_EQ(out[l * 5 + 2], (l % 16 < 2 ? l : l - 2) * 10);
    ASSERT_EQ(out[l * 5 + 3], (l % 16 + 2 >= 16 ? l : l + 2) * 10);
    ASSERT_EQ(out[l * 5 + 4], (l ^ 5) * 10);
  }
}

struct VoteOut {
  uint32_t ballot, add, min_s, max_u, any, all, or_bits;
};

void vote_kernel(VoteOut* out) {
  const uint32_t lane = threadIdx.x;
  // Bit i of the ballot is lane i.
  const uint32_t ballot = __ballot_sync(kFull, lane == 0 || lane == 5 || lane == 31);
  // The lanes sum to 496, so the top nibble overflows and the result wraps.
  const uint32_t add = __reduce_add_sync(kFull, 0x10000001u * lane);
  const int min_s = __reduce_min_sync(kFull, static_cast<int>(lane) - 7);
  const uint32_t max_u = __reduce_max_sync(kFull, lane * 3u);
  const int any = __any_sync(kFull, lane == 17);
  const int all = __all_sync(kFull, lane != 17);
  const uint32_t or_bits = __reduce_or_sync(kFull, 1u << (lane % 4));
  // Only lane 9 writes, so a lane other than 0 must hold every collective result.
  if (lane == 9) *out = VoteOut{ballot, add, static_cast<uint32_t>(min_s), max_u, uint32_t(any), uint32_t(all), or_bits};
}

TEST(Vote, BallotBitOrderAndReductionsAreTheSameInEveryLane) {
  DeviceBuffer<VoteOut> out(1);
  expect_no_fault(run<vote_kernel>(Shape{dim3{1}, dim3{32}}, out.get()));
  EXPECT_EQ(out[0].ballot, (1u << 0) | (1u << 5) | (1u << 31));
  EXPECT_EQ(out[0].add, 0x10000001u * 496u);  // wraps modulo 2^32
  EXPECT_EQ(static_cast<int>(out[0].min_s), -7);
  EXPECT_EQ(out[0].max_u, 93u);
  EXPECT_EQ(out[0].any, 1u);
  EXPECT_EQ(out[0].all, 0u);
  EXPECT_EQ(out[0].or_bits, 0xFu);
}

// The elected lane is the configured one, on every call, in every warp.
void elect_kernel(uint32_t* winners) {
  for (int round = 0; round < 3; ++round)
    if (ptx::elect_sync(kFull)) atomicAdd(&winners[(threadIdx.x / 32) * 3 + round], threadIdx.x % 32 + 1);
}

class Elect : public EngineTest, public testing::WithParamInterface<unsigned> {};

TEST_P(Elect, ElectsTheConfiguredLaneEveryTime) {
  kestrune_emu::engine_options().elected_lane = GetParam();
  DeviceBuffer<uint32_t> winners(4 * 3);
  expect_no_fault(run<elect_kernel>(Shape{dim3{1}, dim3{128}}, winners.get()));
  for (uint32_t i = 0; i < 12; ++i) ASSERT_EQ(winners[i], GetParam() + 1) << i;
}
INSTANTIATE_TEST_SUITE_P(Lanes, Elect, testing::Values(0u, 31u, 13u));

// canonical_warp_idx_sync as CUTLASS defines it: lane 0's threadIdx.x / 32, shuffled.
void lanemask_kernel(uint32_t* out) {
  const uint32_t warp = __shfl_sync(kFull, threadIdx.x / 32, 0);
  // The popcount of lanemask_lt is the lane index, with the warp index in bits 8 and up: thread 40
  // stores (1 << 8) ^ 8 = 264.
  out[threadIdx.x] = (warp << 8) ^ __popc(ptx::lanemask_lt());
}

TEST(Lanes, LanemaskLtAndCanonicalWarpIndex) {
  DeviceBuffer<uint32_t> out(96);
  expect_no_fault(run<lanemask_kernel>(Shape{dim3{1}, dim3{96}}, out.get()));
  for (uint32_t t = 0; t < 96; ++t) ASSERT_EQ(out[t], ((t / 32) << 8) ^ (t % 32));
}

}  // namespace
