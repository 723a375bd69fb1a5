// Emulated-build stand-in for <cub/block/block_radix_sort.cuh>. CUB's own header can't be compiled as host
// C++ (its warp scan is inline PTX). This one keeps CUB's template signature, its TempStorage size and its
// contract: a block-wide collective, stable, over a blocked arrangement, working in the caller's shared
// TempStorage with block barriers between its steps, and neither starting nor ending with a barrier (the
// caller must fence the storage on both sides, as with CUB).
//
// Method: least-significant-digit radix sort, RADIX_BITS per pass, each pass a stable descending counting sort.
// Every shared access goes through the platform's checked shared-memory instructions, and the whole TempStorage
// is overwritten first, so a TempStorage that overlaps live data, a barrier or the block's bounds is reported.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include <cuda_runtime.h>

#include <kestrune_emu/platform.h>

#include <cute/arch/util.hpp>

namespace cub {

struct NullType {};

enum BlockScanAlgorithm {
  BLOCK_SCAN_RAKING,
  BLOCK_SCAN_RAKING_MEMOIZE,
  BLOCK_SCAN_WARP_SCANS,
};

}  // namespace cub

namespace kestrune_emu::shadow {

// sizeof(TempStorage) of CUB's BlockRadixSort<unsigned, BLOCK_THREADS, ITEMS, unsigned, 4, true,
// BLOCK_SCAN_WARP_SCANS, cudaSharedMemBankSizeFourByte, 1, 1>, measured with nvcc 13 for sm_100a; 0 where
// not measured.
template <int BLOCK_THREADS, int ITEMS_PER_THREAD>
inline constexpr size_t kRadixSortTempStorageBytes = 0;
template <>
inline constexpr size_t kRadixSortTempStorageBytes<512, 1> = 18528;
template <>
inline constexpr size_t kRadixSortTempStorageBytes<512, 2> = 18528;
template <>
inline constexpr size_t kRadixSortTempStorageBytes<256, 16> = 16896;

inline constexpr size_t kRadixSortTempStorageAlignment = 16;

// Written over the whole TempStorage before the first pass.
inline constexpr uint32_t kTempStoragePoison = 0xC0B5C0B5u;

}  // namespace kestrune_emu::shadow

namespace cub {

template <typename KeyT, int BLOCK_DIM_X, int ITEMS_PER_THREAD, typename ValueT = NullType, int RADIX_BITS = 4,
          bool MEMOIZE_OUTER_SCAN = true, BlockScanAlgorithm INNER_SCAN_ALGORITHM = BLOCK_SCAN_WARP_SCANS,
          cudaSharedMemConfig SMEM_CONFIG = cudaSharedMemBankSizeFourByte, int BLOCK_DIM_Y = 1, int BLOCK_DIM_Z = 1>
class BlockRadixSort {
  using Site = kestrune_emu::CallSite;

  static constexpr size_t kStorageBytes =
      kestrune_emu::shadow::kRadixSortTempStorageBytes<BLOCK_DIM_X, ITEMS_PER_THREAD>;
  static_assert(std::is_same_v<KeyT, unsigned> && std::is_same_v<ValueT, unsigned> && RADIX_BITS == 4 &&
                    MEMOIZE_OUTER_SCAN && INNER_SCAN_ALGORITHM == BLOCK_SCAN_WARP_SCANS &&
                    SMEM_CONFIG == cudaSharedMemBankSizeFourByte && BLOCK_DIM_Y == 1 && BLOCK_DIM_Z == 1 &&
                    kStorageBytes != 0,
                "the real TempStorage size is known only for the measured BlockRadixSort configurations");

  static constexpr int kThreads = BLOCK_DIM_X;
  static constexpr int kWarpThreads = kestrune_emu::shadow::kThreadsPerWarp;
  static constexpr int kWarps = kThreads / kWarpThreads;
  static constexpr int kTileItems = kThreads * ITEMS_PER_THREAD;
  static constexpr uint32_t kDigits = 1u << RADIX_BITS;
  static constexpr int kKeyBits = static_cast<int>(sizeof(KeyT) * 8);

  // Layout while ranking: one 16-bit count per (digit, thread), digit-major with the largest digit first, so
  // that an exclusive scan in address order gives each item its descending, stable destination; then one
  // 32-bit total per warp. While exchanging: the tile of 32-bit items in rank order. 16 bits suffice because
  // no prefix exceeds the tile size.
  static constexpr uint32_t kCountBytes = sizeof(uint16_t);
  static constexpr uint32_t kWordBytes = sizeof(uint32_t);
  static constexpr uint32_t kWarpTotalsOffset = kCountBytes * kDigits * kThreads;
  static_assert(kThreads % kWarpThreads == 0, "whole warps only");
  static_assert(kTileItems < (1 << 16), "prefixes must fit the 16-bit counts");
  static_assert(kWarpTotalsOffset + kWordBytes * kWarps <= kStorageBytes, "ranking state must fit TempStorage");
  static_assert(kWordBytes * kTileItems <= kStorageBytes, "the exchanged tile must fit TempStorage");
  static_assert(kStorageBytes % kWordBytes == 0);

 public:
  struct alignas(kestrune_emu::shadow::kRadixSortTempStorageAlignment) TempStorage {
    unsigned char bytes[kStorageBytes];
  };

  BlockRadixSort(TempStorage& temp_storage) : temp_storage_(temp_storage) {}

  // Stable block-wide sort by descending key bits [begin_bit, end_bit). Thread t holds tile positions
  // ITEMS_PER_THREAD * t ... in `keys` and `values` on entry and receives the same ranks on return.
  void SortDescending(KeyT (&keys)[ITEMS_PER_THREAD], ValueT (&values)[ITEMS_PER_THREAD], int begin_bit = 0,
                      int end_bit = kKeyBits, Site site = Site::here()) {
    const Context context{kestrune_emu::ptx::cvta_to_shared(&temp_storage_, site), static_cast<int>(threadIdx.x), site};
    context.scribble_temp_storage();
    __syncthreads(site);
    for (int bit = begin_bit; bit < end_bit; bit += RADIX_BITS) {
      if (bit != begin_bit) __syncthreads(site);
      context.sort_pass(keys, values, bit, end_bit - bit < RADIX_BITS ? end_bit - bit : RADIX_BITS);
    }
  }

 private:
  // What every step of the sort needs: where the TempStorage is, who runs, and whose call it is.
  struct Context {
    uint32_t storage;  // shared address of the TempStorage
    int tid;
    Site site;

    // One stable descending counting sort of the tile by key bits [bit, bit + bits).
    void sort_pass(KeyT (&keys)[ITEMS_PER_THREAD], ValueT (&values)[ITEMS_PER_THREAD], int bit, int bits) const {
      uint32_t digit[ITEMS_PER_THREAD];
      uint32_t rank[ITEMS_PER_THREAD];
      count_digits(keys, bit, bits, digit, rank);
      __syncthreads(site);
      scan_counts();
      for (int i = 0; i < ITEMS_PER_THREAD; ++i) rank[i] += load_count(count_address(digit[i], tid));
      __syncthreads(site);
      exchange(keys, rank);
      __syncthreads(site);
      exchange(values, rank);
    }

    void scribble_temp_storage() const {
      for (uint32_t offset = kWordBytes * tid; offset < kStorageBytes; offset += kWordBytes * kThreads)
        kestrune_emu::ptx::st_shared_b32(storage + offset, kestrune_emu::shadow::kTempStoragePoison, site);
    }

    uint32_t count_address(uint32_t digit, int thread) const {
      return storage + kCountBytes * ((kDigits - 1 - digit) * kThreads + thread);
    }
    uint32_t load_count(uint32_t address) const { return kestrune_emu::ptx::ld_shared_b16(address, site); }
    void store_count(uint32_t address, uint32_t count) const {
      kestrune_emu::ptx::st_shared_b16(address, static_cast<uint16_t>(count), site);
    }
    uint32_t warp_total_address(int warp) const { return storage + kWarpTotalsOffset + kWordBytes * warp; }
    uint32_t tile_address(uint32_t position) const { return storage + kWordBytes * position; }

    // Stores this thread's count of each digit; ranks each item among this thread's earlier items of its digit.
    void count_digits(const KeyT (&keys)[ITEMS_PER_THREAD], int bit, int bits, uint32_t (&digit)[ITEMS_PER_THREAD],
                      uint32_t (&rank_in_thread)[ITEMS_PER_THREAD]) const {
      uint32_t count[kDigits] = {};
      for (int i = 0; i < ITEMS_PER_THREAD; ++i) {
        digit[i] = (keys[i] >> bit) & ((1u << bits) - 1);
        rank_in_thread[i] = count[digit[i]]++;
      }
      for (uint32_t d = 0; d < kDigits; ++d) store_count(count_address(d, tid), count[d]);
    }

    // Replaces the counts by their exclusive prefix sums in address order. Thread t scans the run of kDigits
    // counts at position kDigits * t; a warp scan and the warp totals join the runs.
    void scan_counts() const {
      const uint32_t run = storage + kCountBytes * kDigits * tid;
      uint32_t prefix[kDigits];
      uint32_t run_total = 0;
      for (uint32_t j = 0; j < kDigits; ++j) {
        prefix[j] = run_total;
        run_total += load_count(run + kCountBytes * j);
      }
      const int lane = tid % kWarpThreads;
      const int warp = tid / kWarpThreads;
      const uint32_t inclusive = warp_inclusive_sum(run_total, lane);
      if (lane == kWarpThreads - 1) kestrune_emu::ptx::st_shared_b32(warp_total_address(warp), inclusive, site);
      __syncthreads(site);
      uint32_t run_offset = inclusive - run_total;
      for (int w = 0; w < warp; ++w) run_offset += kestrune_emu::ptx::ld_shared_b32(warp_total_address(w), site);
      for (uint32_t j = 0; j < kDigits; ++j) store_count(run + kCountBytes * j, run_offset + prefix[j]);
      __syncthreads(site);
    }

    uint32_t warp_inclusive_sum(uint32_t value, int lane) const {
      for (int distance = 1; distance < kWarpThreads; distance *= 2) {
        const uint32_t below = __shfl_up_sync(kestrune_emu::shadow::kFullWarpMask, value,
                                              static_cast<unsigned>(distance), kWarpThreads, site);
        if (lane >= distance) value += below;
      }
      return value;
    }

    // Moves item i of every thread to tile position rank[i], then reads back the blocked arrangement.
    void exchange(uint32_t (&items)[ITEMS_PER_THREAD], const uint32_t (&rank)[ITEMS_PER_THREAD]) const {
      for (int i = 0; i < ITEMS_PER_THREAD; ++i)
        kestrune_emu::ptx::st_shared_b32(tile_address(rank[i]), items[i], site);
      __syncthreads(site);
      for (int i = 0; i < ITEMS_PER_THREAD; ++i)
        items[i] = kestrune_emu::ptx::ld_shared_b32(tile_address(ITEMS_PER_THREAD * tid + i), site);
    }
  };

  TempStorage& temp_storage_;
};

}  // namespace cub
