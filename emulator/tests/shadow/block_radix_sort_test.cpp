// cub::BlockRadixSort stand-in: CUB's contract (stable sort by descending key over a blocked arrangement), the
// real TempStorage sizes, and that misplaced or unfenced TempStorage is reported rather than silently corrupt.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <cub/block/block_radix_sort.cuh>
#include <cute/arch/cluster_sm90.hpp>
#include <cutlass/arch/barrier.h>

#include <kestrune_emu/shared_seams.h>

#include "run_kernel.h"

namespace kestrune_emu::shadow_test {
namespace {

// Every sort below goes through this alias, so the TempStorage sizes checked further down belong
// to exactly this configuration: unsigned keys with unsigned values, 4 radix bits per pass,
// warp-scan inner scans and a one-dimensional block of Threads.
template <int Threads, int Items>
using Sort = cub::BlockRadixSort<unsigned, Threads, Items, unsigned, 4, true, cub::BLOCK_SCAN_WARP_SCANS,
                                 cudaSharedMemBankSizeFourByte, 1, 1>;

// The TempStorage sits inside the dynamic area, as in the kernels, with room for neighbours on both sides.
constexpr uint32_t kTempStorageOffset = 1024;
// Bytes left after the TempStorage inside the dynamic area, so a write just past its end lands in
// the caller's fill, where the checks can see it, rather than outside the allocation.
constexpr uint32_t kNeighbourBytes = 1024;
constexpr uint8_t kCallerFill = 0xA5;
// The fill byte repeated in a 32-bit word; a TempStorage word still equal to it after the sort
// counts as never written.
constexpr uint32_t kCallerWord = 0xA5A5A5A5u;

// Size of the whole dynamic area: for 512 x 2 it is 1024 + 18528 + 1024 = 20576 bytes.
template <int Threads, int Items>
constexpr size_t kSortSharedBytes = kTempStorageOffset + sizeof(typename Sort<Threads, Items>::TempStorage) +
                                    kNeighbourBytes;

TS_DYNAMIC_SHARED_ARRAY(uint8_t, dynamic_shared, kDynamicSharedAlignment);

// Reinterprets the bytes at the offset as a TempStorage without constructing one, so the sort
// writes over whatever the caller left there; this is what lets the fill pattern show which bytes
// the sort touched.
template <int Threads, int Items>
typename Sort<Threads, Items>::TempStorage& temp_storage_at(uint32_t offset) {
  uint8_t* shared = dynamic_shared;
  return *reinterpret_cast<typename Sort<Threads, Items>::TempStorage*>(shared + offset);
}

// Host buffers of Threads * Items entries each; thread t reads and writes entries Items * t
// through Items * t + Items - 1, the blocked arrangement.
struct SortIo {
  const unsigned* keys_in;
  const unsigned* values_in;
  unsigned* keys_out;
  unsigned* values_out;
  int begin_bit, end_bit;
  uint8_t* shared_out;  // a copy of the dynamic area after the sort
};

// Fills the dynamic area with the caller's pattern, sorts between block barriers, then copies the area out.
template <int Threads, int Items>
void sort_kernel(SortIo io) {
  uint8_t* shared = dynamic_shared;
  const unsigned t = threadIdx.x;
  // Threads fill bytes at a stride of Threads, so the fill covers the bytes before the storage,
  // the storage itself and the neighbours.
  for (size_t b = t; b < kSortSharedBytes<Threads, Items>; b += Threads) shared[b] = kCallerFill;
  unsigned keys[Items], values[Items];
  for (int i = 0; i < Items; ++i) {
    keys[i] = io.keys_in[Items * t + i];
    values[i] = io.values_in[Items * t + i];
  }
  // Orders the fill stores before the sort's own stores; without it the fill would race with the
  // sort, which is the no_barrier_before fault below.
  __syncthreads();
  Sort<Threads, Items>(temp_storage_at<Threads, Items>(kTempStorageOffset))
      .SortDescending(keys, values, io.begin_bit, io.end_bit);
  // Orders the sort's last shared accesses before thread 0 reads the whole area back.
  __syncthreads();
  for (int i = 0; i < Items; ++i) {
    io.keys_out[Items * t + i] = keys[i];
    io.values_out[Items * t + i] = values[i];
  }
  if (t == 0) std::memcpy(io.shared_out, shared, kSortSharedBytes<Threads, Items>);
}

struct SortCase {
  const char* name;
  int threads, items;
  unsigned distinct_keys;  // keys drawn from this many values; 0: uniform over all 32-bit values
  int begin_bit, end_bit;
  uint32_t seed;
};

struct SortResult {
  std::vector<unsigned> keys, values;
  std::vector<uint8_t> shared;
};

// Keys are drawn from a pool of distinct_keys values, or uniformly when it is 0. The pool always
// starts with 0 and 0xFFFFFFFF; with distinct_keys 1, rng() % 1 only picks 0, so every key is 0;
// with 3 the pool is the two extremes plus one random value.
std::vector<unsigned> make_keys(const SortCase& c) {
  std::mt19937 rng(c.seed);
  // 0 and 0xFFFFFFFF are the extreme keys (the filler key and a NaN's distorted key) and always take part.
  std::vector<unsigned> pool{0u, 0xFFFFFFFFu};
  while (pool.size() < c.distinct_keys) pool.push_back(static_cast<unsigned>(rng()));
  std::vector<unsigned> keys(static_cast<size_t>(c.threads) * c.items);
  for (unsigned& k : keys) k = c.distinct_keys == 0 ? static_cast<unsigned>(rng()) : pool[rng() % c.distinct_keys];
  return keys;
}

// Uses EXPECT rather than ASSERT so a fault still returns the result; its zeroed outputs then fail
// the comparisons.
template <int Threads, int Items>
SortResult run_sort(const std::vector<unsigned>& keys, const std::vector<unsigned>& values, int begin_bit,
                    int end_bit) {
  SortResult result{std::vector<unsigned>(keys.size()), std::vector<unsigned>(keys.size()),
                    std::vector<uint8_t>(kSortSharedBytes<Threads, Items>)};
  const SortIo io{keys.data(), values.data(), result.keys.data(), result.values.data(), begin_bit, end_bit,
                  result.shared.data()};
  const auto fault = run_kernel<&sort_kernel<Threads, Items>>(
      Shape{.block = dim3(Threads), .dynamic_smem = kSortSharedBytes<Threads, Items>}, io);
  EXPECT_FALSE(fault) << fault->report;
  return result;
}

// Maps a case's runtime shape onto one of the three compiled instantiations. Any other shape
// records a failure and returns empty vectors, which the size assertion in the test then rejects.
SortResult run_sort(const SortCase& c, const std::vector<unsigned>& keys, const std::vector<unsigned>& values) {
  if (c.threads == 512 && c.items == 1) return run_sort<512, 1>(keys, values, c.begin_bit, c.end_bit);
  if (c.threads == 512 && c.items == 2) return run_sort<512, 2>(keys, values, c.begin_bit, c.end_bit);
  if (c.threads == 256 && c.items == 16) return run_sort<256, 16>(keys, values, c.begin_bit, c.end_bit);
  ADD_FAILURE() << "no sort instantiation for " << c.threads << " x " << c.items;
  return {};
}

// Extracts bits [begin_bit, end_bit). The mask is built in 64 bits so a width of 32 gives
// 0xFFFFFFFF without shifting a 32-bit one by 32. Example: bits 5 to 27 give width 22, mask
// 0x3FFFFF, applied to key >> 5.
uint32_t key_bits(unsigned key, int begin_bit, int end_bit) {
  const int width = end_bit - begin_bit;
  const uint64_t mask = (uint64_t{1} << width) - 1;
  return static_cast<uint32_t>((key >> begin_bit) & mask);
}

class BlockRadixSortTest : public ::testing::TestWithParam<SortCase> {};

// Values are the original indices, so equal keys must come out in input order. The reference
// stable-sorts indices, descending on the selected bits only, and each rank must match it in both
// full key and value.
TEST_P(BlockRadixSortTest, MatchesStableDescendingSort) {
  const SortCase& c = GetParam();
  const std::vector<unsigned> keys = make_keys(c);
  std::vector<unsigned> values(keys.size());
  std::iota(values.begin(), values.end(), 0u);
  std::vector<size_t> order(keys.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return key_bits(keys[a], c.begin_bit, c.end_bit) > key_bits(keys[b], c.begin_bit, c.end_bit);
  });

  const SortResult sorted = run_sort(c, keys, values);
  ASSERT_EQ(sorted.keys.size(), keys.size());
  for (size_t rank = 0; rank < keys.size(); ++rank) {
    ASSERT_EQ(sorted.keys[rank], keys[order[rank]]) << "rank " << rank;
    ASSERT_EQ(sorted.values[rank], values[order[rank]]) << "rank " << rank;
  }
}

// The last three numbers of each case are begin_bit, end_bit and seed; the partial_bits case sorts
// on bits 5 to 26 only.
INSTANTIATE_TEST_SUITE_P(
    Configurations, BlockRadixSortTest,
    ::testing::Values(SortCase{"F1_three_keys", 512, 1, 3, 0, 32, 11},
                      SortCase{"F1_uniform", 512, 1, 0, 0, 32, 12},
                      SortCase{"F2_sixty_keys", 512, 2, 60, 0, 32, 13},
                      SortCase{"F2_all_equal", 512, 2, 1, 0, 32, 14},
                      SortCase{"F3_five_keys", 256, 16, 5, 0, 32, 15},
                      SortCase{"F3_uniform", 256, 16, 0, 0, 32, 16},
                      SortCase{"F3_partial_bits", 256, 16, 0, 5, 27, 17}),
    [](const ::testing::TestParamInfo<SortCase>& info) { return std::string(info.param.name); });

// The offset 1024 used for the storage is a multiple of the 16-byte alignment checked here.
TEST(BlockRadixSortTempStorage, HasTheRealSizeAndAlignment) {
  EXPECT_EQ(sizeof(Sort<512, 1>::TempStorage), 18528u);
  EXPECT_EQ(sizeof(Sort<512, 2>::TempStorage), 18528u);
  EXPECT_EQ(sizeof(Sort<256, 16>::TempStorage), 16896u);
  EXPECT_EQ(alignof(Sort<512, 1>::TempStorage), 16u);
  EXPECT_EQ(alignof(Sort<512, 2>::TempStorage), 16u);
  EXPECT_EQ(alignof(Sort<256, 16>::TempStorage), 16u);
}

// Every word of the TempStorage is overwritten, so data that wrongly overlaps it can't survive; nothing
// outside it is touched.
TEST(BlockRadixSortTempStorage, OverwritesAllOfItAndNothingElse) {
  constexpr int kThreads = 512, kItems = 2;
  const std::vector<unsigned> keys = make_keys(SortCase{"", kThreads, kItems, 7, 0, 32, 21});
  std::vector<unsigned> values(keys.size());
  std::iota(values.begin(), values.end(), 0u);
  // No key may equal the caller word, so any storage word still holding that pattern was never
  // written; values run 0 to 1023 and can't match it.
  ASSERT_EQ(std::count(keys.begin(), keys.end(), kCallerWord), 0);

  const SortResult sorted = run_sort<kThreads, kItems>(keys, values, 0, 32);
  const size_t storage_end = kTempStorageOffset + sizeof(Sort<kThreads, kItems>::TempStorage);
  // Every byte outside the storage must still hold the fill.
  for (size_t b = 0; b < sorted.shared.size(); ++b) {
    if (b >= kTempStorageOffset && b < storage_end) continue;
    ASSERT_EQ(sorted.shared[b], kCallerFill) << "byte " << b << " outside the TempStorage was written";
  }
  // Checked a 4-byte word at a time; a word the sort wrote with the fill pattern itself would also
  // be reported as untouched.
  for (size_t b = kTempStorageOffset; b < storage_end; b += sizeof(uint32_t)) {
    uint32_t word;
    std::memcpy(&word, &sorted.shared[b], sizeof word);
    ASSERT_NE(word, kCallerWord) << "TempStorage byte " << b - kTempStorageOffset << " was left untouched";
  }
}

// ---- faults the sort must expose, each reported at the product's call of SortDescending -------------------

constexpr int kFaultThreads = 512, kFaultItems = 1;
using FaultSort = Sort<kFaultThreads, kFaultItems>;
// A barrier placed 64 bytes into the storage region, so the sort overwrites it while it is
// initialised.
constexpr uint32_t kBarrierInsideStorage = kTempStorageOffset + 64;
constexpr size_t kFaultSharedBytes = kSortSharedBytes<kFaultThreads, kFaultItems>;

void sort_over_live_barrier_kernel() {
  uint8_t* shared = dynamic_shared;
  auto& barrier = *reinterpret_cast<cutlass::arch::ClusterTransactionBarrier*>(shared + kBarrierInsideStorage);
  if (threadIdx.x / 32 == 0 && cute::elect_one_sync()) {
    barrier.init(1);
    cutlass::arch::fence_barrier_init();
  }
  __syncthreads();
  // Each thread sorts its own index, so no key or value data is needed from the host.
  unsigned keys[kFaultItems] = {threadIdx.x}, values[kFaultItems] = {threadIdx.x};
  KESTRUNE_AT_MARKED_LINE(FaultSort(temp_storage_at<kFaultThreads, kFaultItems>(kTempStorageOffset))
                              .SortDescending(keys, values));
}

// The storage runs past the end of the dynamic area.
void sort_past_shared_end_kernel() {
  // The storage starts half its size before the end of the area: 20576 - 9264 = 11312, so it
  // reaches 9264 bytes past the end.
  unsigned keys[kFaultItems] = {threadIdx.x}, values[kFaultItems] = {threadIdx.x};
  KESTRUNE_AT_MARKED_LINE(
      FaultSort(temp_storage_at<kFaultThreads, kFaultItems>(kFaultSharedBytes - sizeof(FaultSort::TempStorage) / 2))
          .SortDescending(keys, values));
}

// The caller's last shared store into the storage region is not fenced by a block barrier before the sort.
void sort_without_leading_barrier_kernel() {
  unsigned keys[kFaultItems] = {threadIdx.x}, values[kFaultItems] = {threadIdx.x};
  // Thread 0 writes into the storage's second word with no block barrier before the sort, so the
  // sort's stores from other threads race with it.
  if (threadIdx.x == 0) ptx::st_shared_b32(ptx::cvta_to_shared(dynamic_shared) + kTempStorageOffset + 4, 1u);
  KESTRUNE_AT_MARKED_LINE(FaultSort(temp_storage_at<kFaultThreads, kFaultItems>(kTempStorageOffset))
                              .SortDescending(keys, values));
}

// The caller reuses the storage right after the sort, without a block barrier.
void sort_without_trailing_barrier_kernel() {
  unsigned keys[kFaultItems] = {threadIdx.x}, values[kFaultItems] = {threadIdx.x};
  // The marked line is the sort call, one line below, recorded by hand because the racing store
  // comes after it.
  const unsigned line = __LINE__ + 1;
  FaultSort(temp_storage_at<kFaultThreads, kFaultItems>(kTempStorageOffset)).SortDescending(keys, values);
  g_marked_line.store(line);
  // Each thread writes its neighbour's word (index t ^ 1) right after the sort with no block
  // barrier, crossing threads on storage the sort just used.
  ptx::st_shared_b32(ptx::cvta_to_shared(dynamic_shared) + kTempStorageOffset + 4 * (threadIdx.x ^ 1), keys[0]);
}

template <auto Kernel>
std::optional<KernelFault> run_fault_kernel() {
  // Every fault kernel runs with 512 threads and the full area for the 512 x 1 sort.
  return run_kernel<Kernel>(Shape{.block = dim3(kFaultThreads), .dynamic_smem = kFaultSharedBytes});
}

class BlockRadixSortFaultTest : public ::testing::TestWithParam<MisuseCase> {};

TEST_P(BlockRadixSortFaultTest, IsReportedAtTheCallSite) { expect_reported_at_marked_line(GetParam(), __FILE__); }

INSTANTIATE_TEST_SUITE_P(
    Misuse, BlockRadixSortFaultTest,
    ::testing::Values(
        MisuseCase{"overlapping_live_barrier", &run_fault_kernel<&sort_over_live_barrier_kernel>,
                      cudaErrorLaunchFailure, "live mbarrier"},
        MisuseCase{"past_shared_end", &run_fault_kernel<&sort_past_shared_end_kernel>, cudaErrorIllegalAddress,
                      "outside the block's allocation"},
        MisuseCase{"no_barrier_before", &run_fault_kernel<&sort_without_leading_barrier_kernel>,
                      cudaErrorLaunchFailure, "race on shared memory"},
        MisuseCase{"no_barrier_after", &run_fault_kernel<&sort_without_trailing_barrier_kernel>,
                      cudaErrorLaunchFailure, "race on shared memory"}),
    misuse_case_name);

}  // namespace
}  // namespace kestrune_emu::shadow_test
