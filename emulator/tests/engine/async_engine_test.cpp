// Transaction barriers, TMA tiled loads with swizzle and zero fill, and st.async into another block.
#include "engine_test_support.h"

#include <cstring>

#include <kestrune_emu/tensor_map_layout.h>

using namespace engine_test;
namespace ptx = kestrune_emu::ptx;

namespace {

// Drives small kernels through the engine and checks their results or reported faults. The kernels
// cover a count-1 mbarrier over three phases, TMA loads of a 3-D row view built by make_row_map
// with its 128-byte swizzle undone by sw_elem, and a three-stage TMA ring run under several seeds
// and again with a refill that overlaps a read. Cluster rank, mapa, st.async and float-pipe
// pointer advances are checked too. The TMA and st.async kernels keep their barriers at the start
// of async_smem and their data from offset 1024, so their launches ask for 1024 bytes plus the
// data area.
TS_DYNAMIC_SHARED_ARRAY(uint8_t, async_smem, 1024);



// Three phases of a count-1 barrier: waiters of each parity pass only after that phase's arrival.
void parity_kernel(uint32_t* seen) {
  const uint32_t bar = smem_addr(static_cast<uint8_t*>(async_smem));
  init_barrier_and_sync(bar, 1);
  for (uint32_t phase = 0; phase < 3; ++phase) {
    if (threadIdx.x == 0) {
      // The sleeps give the waiters time to reach wait_parity before the arrival.
      for (int i = 0; i < 8; ++i) __nanosleep(0);
      seen[phase] = 1;
      ptx::mbarrier_arrive(bar);
    } else {
      wait_parity(bar, phase & 1);
      // seen[phase] is written before the arrival that releases this wait, so each of the 31
      // waiters adds 1.
      seen[4 + phase] += seen[phase];  // 1 for every waiting thread
    }
    // Without it thread 0 could complete the next phase before a slow waiter checks this one, and
    // parity alone cannot tell phases two apart.
    __syncthreads();
  }
  // Phase 2 has completed: the preceding phase's parity (0) reads as complete without blocking.
  if (threadIdx.x == 1) seen[8] = ptx::mbarrier_try_wait_parity(bar, 0, kHintNs);
}

TEST(MBarrier, ParityFollowsThePhases) {
  // Entries 0-2 hold the phase flags, 4-6 the waiter counts, and 8 the try-wait result.
  DeviceBuffer<uint32_t> seen(9);
  expect_no_fault(run<parity_kernel>(Shape{dim3{1}, dim3{32}, 1024}, seen.get()));
  for (int p = 0; p < 3; ++p) EXPECT_EQ(seen[4 + p], 31u) << p;
  EXPECT_EQ(seen[8], 1u);
}

// ---- TMA ----------------------------------------------------------------------------------------------------

CUtensorMap make_row_map(CUtensorMapDataType dtype, const void* base, uint64_t vocab, uint64_t rows,
                         uint64_t row_stride_bytes) {
  const uint32_t esize = kestrune_emu::tensor_map_element_bytes(dtype);
  // One dimension-0 row is one 128-byte line: 64 bfloat16 or 32 float32 elements.
  const uint32_t per_line = 128 / esize;
  kestrune_emu::EncodedTensorMap m{};
  m.magic = kestrune_emu::kTensorMapMagic;
  m.dtype = static_cast<uint8_t>(dtype);
  m.rank = 3;
  m.global_address = reinterpret_cast<uint64_t>(base);
  m.dims[0] = per_line;
  // Lines are rounded up: bfloat16 vocab 600 gives 10 lines, and any box part past them is
  // zero-filled.
  m.dims[1] = (vocab + per_line - 1) / per_line;
  m.dims[2] = rows;
  // strides[0] stays 0 as in the encoder's layout; dimension 1 steps one line and dimension 2 one
  // row.
  m.strides[1] = 128;
  m.strides[2] = row_stride_bytes;
  m.box[0] = static_cast<uint16_t>(per_line);
  // Every box holds 512 elements: 8 lines (1024 bytes) for bfloat16, 16 lines (2048 bytes) for
  // float32.
  m.box[1] = static_cast<uint16_t>(512 * esize / 128);
  m.box[2] = 1;
  m.element_strides[0] = m.element_strides[1] = m.element_strides[2] = 1;
  m.swizzle = CU_TENSOR_MAP_SWIZZLE_128B;
  m.l2promo = CU_TENSOR_MAP_L2_PROMOTION_L2_256B;
  CUtensorMap map;
  std::memset(&map, 0, sizeof map);
  std::memcpy(&map, &m, sizeof m);
  return map;
}

uint32_t sw_elem(uint32_t e, uint32_t esize) { return e ^ ((e >> 3) & (esize == 2 ? 56u : 28u)); }

// Loads segment `seg` of row `row` into a 1024-aligned slot and reads it back through the inverse swizzle.
void tma_segment_kernel(CUtensorMap map, uint32_t* out, uint32_t seg, uint32_t row, uint32_t esize) {
  uint8_t* dyn = async_smem;
  const uint32_t bar = smem_addr(dyn), slot = smem_addr(dyn + 1024);
  init_barrier_and_sync(bar, 1);
  const uint32_t box_bytes = 512 * esize;
  if (threadIdx.x == 0) {
    // Thread 0's single arrival also arms phase 0 for the box's full byte count.
    ptx::mbarrier_arrive_expect_tx(bar, box_bytes);
    ptx::cp_async_bulk_tensor_3d(slot, &map, 0, static_cast<int32_t>(seg * box_bytes / 128), static_cast<int32_t>(row),
                                 bar, kEvictFirst);
  }
  wait_parity(bar, 0);
  for (uint32_t e = threadIdx.x; e < 512; e += blockDim.x)
    out[e] = esize == 2 ? ptx::ld_shared_b16(slot + 2 * sw_elem(e, 2)) : ptx::ld_shared_b32(slot + 4 * sw_elem(e, 4));
}

struct TmaCase {
  CUtensorMapDataType dtype;
  uint32_t vocab, seg;
};

void PrintTo(const TmaCase& c, std::ostream* os) {
  *os << "dtype " << int(c.dtype) << ", vocab " << c.vocab << ", segment " << c.seg;
}

class Tma : public testing::TestWithParam<TmaCase> {};

TEST_P(Tma, SwizzledBoxReadsBackThroughTheKernelsInverseAndZeroFillsPastTheRow) {
  const TmaCase c = GetParam();
  const uint32_t esize = kestrune_emu::tensor_map_element_bytes(c.dtype);
  const uint32_t per_line = 128 / esize, rows = 3, row = 1;
  const uint32_t lines = (c.vocab + per_line - 1) / per_line;
  const uint32_t stride_elems = lines * per_line;  // storage covers whole lines
  DeviceBuffer<uint8_t> input(size_t{rows} * stride_elems * esize);
  // Only the low esize bytes are stored, so bfloat16 keeps 3e + 1 and loses the row tag; the check
  // masks expected values the same way.
  auto value = [&](uint32_t r, uint32_t e) { return 0x01000000u * (r + 1) + e * 3 + 1; };
  for (uint32_t r = 0; r < rows; ++r)
    for (uint32_t e = 0; e < stride_elems; ++e) {
      const uint32_t v = value(r, e);
      std::memcpy(&input[(size_t{r} * stride_elems + e) * esize], &v, esize);
    }
  const CUtensorMap map = make_row_map(c.dtype, input.get(), c.vocab, rows, uint64_t{stride_elems} * esize);
  // The fill exposes any element the kernel never wrote.
  DeviceBuffer<uint32_t> out(512, 0xDEADBEEFu);
  // 1024 bytes for the barrier plus room for the larger, 2048-byte float32 box.
  expect_no_fault(run<tma_segment_kernel>(Shape{dim3{1}, dim3{128}, 1024 + 2048}, map, out.get(), c.seg, row, esize));
  const uint32_t mask = esize == 2 ? 0xFFFFu : 0xFFFFFFFFu;
  for (uint32_t e = 0; e < 512; ++e) {
    const uint32_t element = c.seg * 512 + e;
    const uint32_t expected = element / per_line < lines ? value(row, element) & mask : 0u;
    ASSERT_EQ(out[e], expected) << "element " << e;
  }
}

INSTANTIATE_TEST_SUITE_P(Boxes, Tma,
                         testing::Values(TmaCase{CU_TENSOR_MAP_DATA_TYPE_BFLOAT16, 5000, 3},
                                         TmaCase{CU_TENSOR_MAP_DATA_TYPE_BFLOAT16, 600, 1},  // lines 10-15 zero
                                         TmaCase{CU_TENSOR_MAP_DATA_TYPE_FLOAT32, 4096, 5},
                                         TmaCase{CU_TENSOR_MAP_DATA_TYPE_FLOAT32, 100, 0}));

TEST(Swizzle, ElementIdentitiesAreInvolutionsThatKeepUnitsWhole) {
  for (uint32_t esize : {2u, 4u})
    for (uint32_t e = 0; e < 4096; ++e) {
      ASSERT_EQ(sw_elem(sw_elem(e, esize), esize), e);
      // The swizzled unit index equals the unit index XOR the line index, mod 8.
      ASSERT_EQ(sw_elem(e, esize) * esize / 16 % 8, ((e * esize / 16) ^ (e * esize / 128)) % 8);
      // The byte offset inside a 16-byte unit is unchanged.
      ASSERT_EQ(sw_elem(e, esize) * esize % 16, e * esize % 16);
    }
}

// The kernels' ring: four producer warps (elected lanes) keep STAGES - 1 rounds in flight; every warp waits
// on the round's barrier by parity; consumer warp w reads slot w through the swizzle; a block barrier frees
// the stage before its refill. A correct pipeline must run without any report, under every seed.
constexpr uint32_t kStages = 3, kSlots = 8, kSlotBytes = 1024;

// Only the elected lane of warps 0-3 issues; each arrives once on the count-4 barrier expecting
// two slots' bytes, since it loads slots warp and warp + 4. Slot s of round r starts at line (r *
// 8 + s) * 8, which is element (r * 8 + s) * 512.
void issue_round(const CUtensorMap& map, uint32_t ring, uint32_t bars, uint32_t round) {
  const uint32_t warp = threadIdx.x / 32;
  if (warp >= 4 || !ptx::elect_sync(0xFFFFFFFFu)) return;
  // Barriers are 8 bytes apart, one per stage.
  const uint32_t stage = round % kStages, bar = bars + 8 * stage;
  ptx::mbarrier_arrive_expect_tx(bar, 2 * kSlotBytes);
  for (uint32_t s = warp; s < kSlots; s += 4)
    ptx::cp_async_bulk_tensor_3d(ring + stage * kSlots * kSlotBytes + s * kSlotBytes, &map, 0,
                                 static_cast<int32_t>((round * kSlots + s) * 8), 0, bar, kEvictFirst);
}

void ring_kernel(CUtensorMap map, uint64_t* sums, uint32_t rounds, uint32_t lead) {
  uint8_t* dyn = async_smem;
  const uint32_t bars = smem_addr(dyn), ring = smem_addr(dyn + 1024);
  if (threadIdx.x == 0) {
    // Count 4: a stage completes only after all four producer warps have arrived and their bytes
    // have landed.
    for (uint32_t g = 0; g < kStages; ++g) ptx::mbarrier_init(bars + 8 * g, 4);
    ptx::fence_mbarrier_init_release_cluster();
  }
  __syncthreads();
  // Issues the first lead rounds before any round is read.
  for (uint32_t r = 0; r < lead && r < rounds; ++r) issue_round(map, ring, bars, r);
  const uint32_t warp = threadIdx.x / 32, lane = threadIdx.x % 32;
  uint64_t sum = 0;
  for (uint32_t i = 0; i < rounds; ++i) {
    // With lead = kStages - 1 this refills the stage read in the previous iteration, which that
    // iteration's __syncthreads released; with lead = kStages it overwrites the stage about to be
    // read.
    if (i + lead < rounds) issue_round(map, ring, bars, i + lead);
    // A stage completes once every kStages rounds, so its parity flips that often: round 4 waits
    // on stage 1 with parity 1.
    wait_parity(bars + 8 * (i % kStages), (i / kStages) & 1);
    if (warp < kSlots) {
      const uint32_t slot = ring + (i % kStages) * kSlots * kSlotBytes + warp * kSlotBytes;
      // The lane reads units 2 * lane and 2 * lane + 1, both in line (2 * lane) / 8; XORing with
      // that line index undoes the swizzle.
      const uint32_t x = ((2 * lane) >> 3) & 7;
      for (uint32_t j = 0; j < 2; ++j) {
        const unsigned __int128 unit = ptx::ld_shared_b128(slot + 16 * ((2 * lane + j) ^ x));
        // Weighting each element by its position in the slot (1 to 512) lets the sum catch
        // misplaced elements, and the totals over warps 0-7 and all rounds match the host's
        // formula.
        for (uint32_t k = 0; k < 8; ++k) sum += static_cast<uint16_t>(unit >> (16 * k)) * (16 * lane + 8 * j + k + 1);
      }
    }
    __syncthreads();
  }
  sums[threadIdx.x] = sum;
}

TEST(Ring, PipelinedRoundsRunCleanUnderEverySeed) {
  const uint32_t rounds = 12, elements = rounds * kSlots * 512;
  std::vector<uint16_t> values(elements);
  // Pseudo-random 16-bit values, so misplaced elements change the weighted sum.
  for (uint32_t e = 0; e < elements; ++e) values[e] = static_cast<uint16_t>(e * 40503u >> 3);
  DeviceBuffer<uint16_t> input(values);
  const CUtensorMap map = make_row_map(CU_TENSOR_MAP_DATA_TYPE_BFLOAT16, input.get(), elements, 1, elements * 2);
  uint64_t expected = 0;
  for (uint32_t e = 0; e < elements; ++e) expected += uint64_t{values[e]} * (e % 512 + 1);
  for (uint64_t seed = 1; seed <= 3; ++seed) {
    auto& o = kestrune_emu::engine_options();
    o.schedule_seed = o.completion_seed = seed;
    // Seeds 1, 2 and 3 elect lanes 11, 22 and 1.
    o.elected_lane = static_cast<unsigned>(seed * 11 % 32);
    DeviceBuffer<uint64_t> sums(512);
    expect_no_fault(run<ring_kernel>(Shape{dim3{1}, dim3{512}, 1024 + kStages * kSlots * kSlotBytes}, map, sums.get(), rounds, kStages - 1));
    uint64_t total = 0;
    for (uint64_t v : sums.host()) total += v;
    EXPECT_EQ(total, expected) << "seed " << seed;
  }
  // Restores default options for later tests.
  kestrune_emu::engine_options() = kestrune_emu::EngineOptions{};
}

TEST(Ring, RefillingTheStageStillBeingReadIsReported) {
  const uint32_t rounds = 6, elements = rounds * kSlots * 512;
  DeviceBuffer<uint16_t> input(elements);
  const CUtensorMap map = make_row_map(CU_TENSOR_MAP_DATA_TYPE_BFLOAT16, input.get(), elements, 1, elements * 2);
  DeviceBuffer<uint64_t> sums(512);
  const auto fault =
      run<ring_kernel>(Shape{dim3{1}, dim3{512}, 1024 + kStages * kSlots * kSlotBytes}, map, sums.get(), rounds, kStages);
  ASSERT_TRUE(fault.has_value());
  EXPECT_EQ(fault->error, cudaErrorLaunchFailure) << fault->report;
}

// ---- cluster: rank, mapa, st.async --------------------------------------------------------------------------

struct ClusterOut {
  uint32_t rank[4], nrank[4];
  uint32_t words[5];
};

// Rank 1 pushes a uint4 {x, y, z, w} as two 64-bit words and a 4-byte header into rank 0, then exits at once;
// rank 0 arms its barrier after the cluster barrier, so the bytes may land first (tx below zero).
void st_async_kernel(ClusterOut* out) {
  uint8_t* dyn = async_smem;
  const uint32_t bar = smem_addr(dyn), data = smem_addr(dyn + 1024);
  // Each block initialises its own barrier before the cluster barrier, so rank 1's stores never
  // reach an uninitialised barrier on rank 0.
  init_barrier_and_sync(bar, 1);
  ptx::barrier_cluster_arrive_relaxed();
  ptx::barrier_cluster_wait_acquire();
  const uint32_t rank = ptx::cluster_ctarank();
  if (threadIdx.x == 0) {
    out->rank[blockIdx.x] = rank;
    out->nrank[blockIdx.x] = ptx::cluster_nctarank();
  }
  if (rank == 1 && threadIdx.x == 0) {
    const uint4 v{0x11111111u, 0x22222222u, 0x33333333u, 0x44444444u};
    // The low half holds the earlier word: the test expects x at data and y at data + 4.
    const uint64_t w0 = v.x | (uint64_t{v.y} << 32), w1 = v.z | (uint64_t{v.w} << 32);
    ptx::st_async_v2_b64(ptx::mapa_shared_cluster(data, 0), w0, w1, ptx::mapa_shared_cluster(bar, 0));
    ptx::st_async_b32(ptx::mapa_shared_cluster(data + 16, 0), 0xABCD0123u, ptx::mapa_shared_cluster(bar, 0));
  }
  if (rank != 0) return;
  if (threadIdx.x == 0) {
    for (int i = 0; i < 16; ++i) __nanosleep(0);
    // Thread 0's single arrival arms the barrier for all 20 bytes (16 + 4).
    ptx::mbarrier_arrive_expect_tx(bar, 20);
  }
  wait_parity(bar, 0);
  if (threadIdx.x == 0)
    for (uint32_t w = 0; w < 5; ++w) out->words[w] = ptx::ld_shared_b32(data + 4 * w);
}

TEST(Cluster, StAsyncLandsInByteOrderAndRankIsBlockIndexX) {
  for (uint64_t seed = 1; seed <= 3; ++seed) {
    kestrune_emu::engine_options().completion_seed = seed;
    DeviceBuffer<ClusterOut> out(1);
    // Four blocks in clusters of two: blocks 0 and 2 are both rank 0 and write the same words into
    // the one ClusterOut.
    expect_no_fault(run<st_async_kernel>(Shape{dim3{4}, dim3{64}, 2048, dim3{2, 1, 1}}, out.get()));
    for (uint32_t b = 0; b < 4; ++b) {
      EXPECT_EQ(out[0].rank[b], b % 2);
      EXPECT_EQ(out[0].nrank[b], 2u);
    }
    const uint32_t expected[5] = {0x11111111u, 0x22222222u, 0x33333333u, 0x44444444u, 0xABCD0123u};
    for (uint32_t w = 0; w < 5; ++w) EXPECT_EQ(out[0].words[w], expected[w]) << w;
  }
  kestrune_emu::engine_options().completion_seed = 1;
}

struct WindowAddresses {
  uint32_t own, to_rank_0, through_rank_3_to_15;
};

void mapa_kernel(WindowAddresses* out) {
  if (threadIdx.x != 0) return;
  const uint32_t a = smem_addr(static_cast<uint8_t*>(async_smem)) + 48;
  // mapa replaces the rank bits, so mapping to 0 clears them and a second mapping keeps only its
  // own target.
  out[blockIdx.x] = {a, ptx::mapa_shared_cluster(a, 0), ptx::mapa_shared_cluster(ptx::mapa_shared_cluster(a, 3), 15)};
}

TEST(Cluster, SharedAddressesCarryTheClusterRankAboveTheWindowOffset) {
  DeviceBuffer<WindowAddresses> out(16);
  expect_no_fault(run<mapa_kernel>(Shape{dim3{16}, dim3{32}, 1024, dim3{16, 1, 1}}, out.get()));
  // The dynamic area starts after the static shared bytes; the rank sits in bits 24 and up, so
  // block 2 owns (2 << 24) | offset.
  const uint32_t offset = static_cast<uint32_t>(kestrune_emu::static_shared_bytes()) + 48;
  for (uint32_t b = 0; b < 16; ++b) {
    EXPECT_EQ(out[b].own, (b << 24) | offset) << b;
    EXPECT_EQ(out[b].to_rank_0, offset) << b;
    EXPECT_EQ(out[b].through_rank_3_to_15, (15u << 24) | offset) << b;
  }
}

// Adding subnormal patterns on the float pipe advances an integer exactly only below 2^23: a pointer into the
// window of a rank above 0 moves by less than asked.
void float_pipe_advance_kernel(uint32_t* moved) {
  if (threadIdx.x != 0) return;
  const uint32_t start = smem_addr(static_cast<uint8_t*>(async_smem));
  uint32_t ptr = start;
  // Patterns below 2^23 are subnormals worth pattern × 2^-149, so adding the pattern 8 adds
  // exactly 8 and four adds move rank 0 by 32. Rank << 24 sets the exponent field, where one
  // pattern step is worth more than 2^-149, so the same addition moves fewer patterns.
  for (int entry = 0; entry < 4; ++entry) ptr = __float_as_uint(__fadd_rn(__uint_as_float(ptr), __uint_as_float(8u)));
  ptx::st_shared_b32(ptr, 0);
  moved[ptx::cluster_ctarank()] = ptr - start;
}

TEST(Cluster, FloatPipePointerAdvanceIsInexactOutsideRankZero) {
  DeviceBuffer<uint32_t> moved(4);
  expect_no_fault(run<float_pipe_advance_kernel>(Shape{dim3{4}, dim3{32}, 1024, dim3{4, 1, 1}}, moved.get()));
  EXPECT_EQ(moved[0], 32u);
  for (uint32_t rank = 1; rank < 4; ++rank) EXPECT_LT(moved[rank], 32u) << rank;
}

}  // namespace
