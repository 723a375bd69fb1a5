// bfloat16 rows in small batches, sixteen thread blocks (one cluster) per row: the row split over the ranks, the
// exchange of every rank's survivors into the leader block, the leader merge and the launcher.
#include "cuda_kernels/v3_cluster/topk_select.h"

#include <cuda_runtime.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>

#include "cuda_kernels/bf16_selection.cuh"
#include "cuda_kernels/common_parts.cuh"
#include "tesselon/common/common.h"
#include "tesselon/common/platform.cuh"
#include "tesselon/device/cuda/sm90/intrinsics.cuh"
#include "tesselon/host/host.cuh"

namespace topk_select_bf16_cluster {

TS_DYNAMIC_SHARED_ARRAY(uint8_t, wksp_buf, 1024);

// A rank header: one 4-byte store into a cluster peer's shared memory, counted on the barrier at `bar`'s offset
// in the receiving block.
__device__ __forceinline__ void st_async_32b(uint32_t dst_address, const uint32_t& value,
                                             cutlass::arch::ClusterTransactionBarrier& bar TS_CALL_SITE_PARAMETER) {
  tesselon::st_async_b32(dst_address, value, bar TS_CALL_SITE_ARGUMENT);
}

template <typename Config>
struct TopkSelectKernelBF16Cluster {
  using Base = topk_select_common::TopkSelectKernelBase<Config>;
  using BF16Base = topk_select_common::TopkSelectKernelBF16Base<Config>;
  using Epilogue = typename Base::Epilogue;
  using TmaParams = typename Base::TmaParams;
  using SharedMemoryPlanBase = typename Base::SharedMemoryPlanBase;
  using TransactionBarrier = cutlass::arch::ClusterTransactionBarrier;

  static constexpr uint32_t MAX_TOPK = Config::MAX_TOPK;
  static constexpr uint32_t NUM_THREADS = Config::NUM_THREADS;
  static constexpr uint32_t TARGET_OCCUPANCY = Config::TARGET_OCCUPANCY;
  static constexpr uint32_t CLUSTER_SIZE = Config::CLUSTER_SIZE;
  static constexpr uint32_t smem_size = Base::smem_size;

  static constexpr uint32_t SEG_SIZE = Config::SEG_SIZE;
  static constexpr uint32_t SLOTS_PER_ROUND = Base::SLOTS_PER_ROUND;
  static constexpr uint32_t SHORT_ROW_LIMIT = Base::RESIDENT_WINDOW_ELEMENTS;  // rows up to it stay resident
  static constexpr uint32_t TAIL_SEGS_GRANULE = 8;
  static constexpr uint32_t RANK_SHIFT = 4;  // the row split measures sixteenths of the row
  static constexpr uint32_t LEADER_RANK = 0;

  // What every rank sends: a header, its survivors' values packed two to a word, and its whole survivor buffer.
  static constexpr uint32_t HEADER_NAN_BIT = 1u << 31;
  static constexpr uint32_t HEADER_COUNT_MASK = HEADER_NAN_BIT - 1;
  static constexpr uint32_t HEADER_BYTES = 4;
  static constexpr uint32_t VALUE_SLOT_BYTES = MAX_TOPK * sizeof(__nv_bfloat16);
  static constexpr uint32_t ENTRY_SLOT_BYTES = MAX_TOPK * Base::ENTRY_BYTES;
  static constexpr uint32_t STORE_BYTES = 16;
  static constexpr uint32_t VALUE_SENDERS = VALUE_SLOT_BYTES / STORE_BYTES;
  static constexpr uint32_t ENTRY_STORES_PER_THREAD = ENTRY_SLOT_BYTES / (STORE_BYTES * NUM_THREADS);
  static constexpr uint32_t ENTRY_STORE_STRIDE = ENTRY_SLOT_BYTES / ENTRY_STORES_PER_THREAD;
  static constexpr uint32_t VALUES_BARRIER_BYTES = CLUSTER_SIZE * (HEADER_BYTES + VALUE_SLOT_BYTES);
  static constexpr uint32_t ENTRIES_BARRIER_BYTES = CLUSTER_SIZE * ENTRY_SLOT_BYTES;
  static constexpr uint32_t EXCHANGE_PHASE = 0;  // each exchange barrier completes one phase per row

  // The leader holds all gathered values in registers: 33 words (66 values) per thread, the last thread fewer.
  static constexpr uint32_t GATHERED_VALUES = CLUSTER_SIZE * MAX_TOPK;
  static constexpr uint32_t GATHERED_WORDS = GATHERED_VALUES / 2;
  static constexpr uint32_t LEADER_REGS = tesselon::ceil_div(GATHERED_WORDS, NUM_THREADS) | 1u;
  static constexpr uint32_t LEADER_HOLDERS = tesselon::ceil_div(GATHERED_WORDS, LEADER_REGS);

  static_assert(CLUSTER_SIZE == 1u << RANK_SHIFT, "sixteen ranks per row");
  static_assert(SLOTS_PER_ROUND == TAIL_SEGS_GRANULE, "every streamed slot of a share is one ring segment");
  static_assert(VALUE_SENDERS <= NUM_THREADS &&
                ENTRY_STORES_PER_THREAD * STORE_BYTES * NUM_THREADS == ENTRY_SLOT_BYTES);
  static_assert(CLUSTER_SIZE * VALUE_SLOT_BYTES <= sizeof(SharedMemoryPlanBase::candidate_area),
                "the gathered values fit the candidate area");
  static_assert(ENTRIES_BARRIER_BYTES == sizeof(SharedMemoryPlanBase::tma_ring), "the gathered entries fill the ring");
  static_assert(LEADER_REGS == 33 && LEADER_HOLDERS == 249);

  // Behind the second reconstruct histogram, at the same offset in every block of the cluster.
  struct ExchangeBlock {
    TransactionBarrier values_barrier;
    TransactionBarrier entries_barrier;
    uint32_t rank_headers[CLUSTER_SIZE];
  };
  static_assert(sizeof(ExchangeBlock) <= sizeof(SharedMemoryPlanBase::control_block_rest));
  static_assert(offsetof(SharedMemoryPlanBase, control_block_rest) == 215280,
                "values barrier at its documented offset");

  static __device__ __forceinline__ ExchangeBlock& exchange_block(SharedMemoryPlanBase& plan) {
    return *reinterpret_cast<ExchangeBlock*>(plan.control_block_rest);
  }

  // The address of the same object in the leader block, for the asynchronous stores.
  static __device__ __forceinline__ uint32_t in_leader(const void* own) {
    return cute::set_block_rank(cute::cast_smem_ptr_to_uint(own), LEADER_RANK);
  }

  static __device__ __forceinline__ void* as_pointer(uint32_t cluster_address) {
    return reinterpret_cast<void*>(static_cast<uintptr_t>(cluster_address));
  }

  // Every rank pushes its header, values and entries into the leader; the leader arms both barriers first.
  static __device__ __forceinline__ void send_to_leader(SharedMemoryPlanBase& plan, uint32_t rank,
                                                        uint32_t selection, uint32_t num_valid, bool block_nan,
                                                        uint32_t tid, uint32_t warp) {
    ExchangeBlock& exchange = exchange_block(plan);
    const uint32_t value_slot_address = in_leader(plan.candidate_area + VALUE_SLOT_BYTES * rank);
    const uint32_t entry_slot_address = in_leader(plan.tma_ring[0] + ENTRY_SLOT_BYTES * rank);
    if (warp == 0 && cute::elect_one_sync()) {
      if (rank == LEADER_RANK) {
        exchange.values_barrier.arrive_and_expect_tx(VALUES_BARRIER_BYTES);
        exchange.entries_barrier.arrive_and_expect_tx(ENTRIES_BARRIER_BYTES);
      }
      const uint32_t header = (block_nan ? HEADER_NAN_BIT : 0u) | num_valid;
      st_async_32b(in_leader(&exchange.rank_headers[rank]), header, exchange.values_barrier);
    }
    const uint8_t* const survivors = reinterpret_cast<const uint8_t*>(plan.survivors[selection]);
    if (tid < VALUE_SENDERS) {
      constexpr uint32_t ENTRIES_PER_LOAD = 2;
      uint32_t packed[4];
#pragma unroll
      for (uint32_t j = 0; j < 4; ++j) {
        uint32_t pair[4];  // index, value word, index, value word
        topk_select_common::ld_shared<4>(
            pair, reinterpret_cast<const uint32_t*>(survivors + Base::ENTRY_BYTES * ENTRIES_PER_LOAD * (4 * tid + j)));
        packed[j] = __byte_perm(pair[1], pair[3], 0x5410);
      }
      tesselon::st_async(as_pointer(value_slot_address + STORE_BYTES * tid),
                         uint4{packed[0], packed[1], packed[2], packed[3]}, exchange.values_barrier);
    }
#pragma unroll
    for (uint32_t j = 0; j < ENTRY_STORES_PER_THREAD; ++j) {
      const uint32_t offset = ENTRY_STORE_STRIDE * j + STORE_BYTES * tid;
      uint64_t pair[2];
      topk_select_common::ld_shared<2>(pair, reinterpret_cast<const uint64_t*>(survivors + offset));
      tesselon::st_async(as_pointer(entry_slot_address + offset), ulonglong2{pair[0], pair[1]},
                         exchange.entries_barrier);
    }
  }

  // Rank 0: the `topk` largest of the sixteen gathered survivor buffers, in gathered order (rank, then slot),
  // then the NaN action or the row's output.
  static __device__ __forceinline__ void merge_in_leader(SharedMemoryPlanBase& plan, const TopkSelectArgs& args,
                                                         uint32_t row, uint32_t len, uint32_t num_segs,
                                                         uint32_t own_selection, bool block_nan, uint32_t tid,
                                                         uint32_t warp, uint32_t lane) {
    ExchangeBlock& exchange = exchange_block(plan);
    tesselon::mbarrier_wait(exchange.values_barrier, EXCHANGE_PHASE);
    Base::clear_reconstruct_histograms(plan, tid);
    __syncthreads();

    const uint32_t header_address = cute::cast_smem_ptr_to_uint(&exchange.rank_headers[lane % CLUSTER_SIZE]);
    const uint32_t header = lane < CLUSTER_SIZE ? topk_select_common::ld_shared_b32(header_address) : 0u;
    const uint32_t valid_total = __reduce_add_sync(topk_select_common::FULL_WARP_MASK, header & HEADER_COUNT_MASK);
    const bool nan_seen = block_nan || (header & HEADER_NAN_BIT) != 0;

    const uint32_t first_word = LEADER_REGS * tid;
    const uint32_t own_words =
        tid < LEADER_HOLDERS ? topk_select_common::min_of(LEADER_REGS, GATHERED_WORDS - first_word) : 0u;
    const uint32_t values_address = cute::cast_smem_ptr_to_uint(plan.candidate_area);
    __nv_bfloat162 regs[LEADER_REGS];
#pragma unroll
    for (uint32_t j = 0; j < LEADER_REGS; ++j) {
      if (j < own_words) {
        regs[j] = BF16Base::as_word(topk_select_common::ld_shared_b32(values_address + 4 * (first_word + j)));
      }
    }
    BF16Base::template histogram_radix_msb<LEADER_REGS, /*WIDTH=*/1>(plan.control.reconstruct_histograms[0], regs,
                                                                     /*count=*/own_words);
    __syncthreads();
    const typename BF16Base::PivotAndQuota choice =
        BF16Base::template compute_pivot_and_quota</*IS_CLUSTER=*/true, LEADER_REGS, /*WIDTH=*/1>(
            args.topk, /*num_fill=*/GATHERED_VALUES - valid_total, regs, /*count=*/own_words, warp, lane, plan);

    tesselon::mbarrier_wait(exchange.entries_barrier, EXCHANGE_PHASE);
    __syncthreads();
    const uint32_t merged = 1 - own_selection;
    const uint32_t* const entries = reinterpret_cast<const uint32_t*>(plan.tma_ring[0]);
    uint32_t out_address =
        cute::cast_smem_ptr_to_uint(plan.survivors[merged]) + Base::ENTRY_BYTES * choice.out_slot;
    uint32_t allowance = choice.tie_allowance;
#pragma unroll
    for (uint32_t j = 0; j < LEADER_REGS; ++j) {
      if (j < own_words) {
        // Word j holds gathered positions 2 (first_word + j) and the next: one 16-byte entry pair.
        BF16Base::template copy_selected_pairs_to_survivor</*IS_CLUSTER=*/true>(out_address, allowance, choice.pivot,
                                                                                BF16Base::word_bits(regs[j]),
                                                                                entries + 4 * (first_word + j));
      }
    }

    if (__syncthreads_or(nan_seen)) {
      Base::take_action_when_have_nan(args, row);
      return;
    }
    auto& sort_storage = Epilogue::sort_temp_storage(plan.candidate_area);
    Base::template stage_output_and_epilogue<Config::sorted_index>(plan, sort_storage, args, row, len, num_segs,
                                                                  /*selection=*/merged, tid);
  }

  static __device__ __forceinline__ void topk_select_kernel_devfunc(const TopkSelectArgs& args,
                                                                    const TmaParams& tma_params) {
    const uint32_t rank = blockIdx.x;
    const uint32_t row = blockIdx.y;
    const uint32_t tid = threadIdx.x;
    const uint32_t len = topk_select_common::get_row_length(args, row);
    const uint32_t warp = cutlass::canonical_warp_idx_sync();
    const uint32_t lane = tid % topk_select_common::WARP_LANES;
    uint8_t* const buf = wksp_buf;
    SharedMemoryPlanBase& plan = *reinterpret_cast<SharedMemoryPlanBase*>(buf);

    // Every rank reads the same length, so the whole cluster takes this branch together.
    if (len <= args.topk) {
      if (rank != LEADER_RANK) return;
      const typename Base::StagedOutput staging = Base::trivial_path_staging(plan);
      auto& sort_storage = Epilogue::sort_temp_storage(plan.candidate_area);
      Epilogue::template topk_select_epilogue</*IS_TRIVIAL_PATH=*/true>(staging.values, staging.indices, args, row,
                                                                        len, tid, sort_storage);
      return;
    }

    Base::init_shared_memory(plan, tid, [&] {
      ExchangeBlock& exchange = exchange_block(plan);
      exchange.values_barrier.init(1);
      exchange.entries_barrier.init(1);
    });

    // Row plan, then this rank's share: rank 0 takes the first part (a short row whole, or a long row's tail
    // padded to one round); the body ordinals are cut at sixteenths of the row's positions.
    const uint32_t num_segs = (len + SEG_SIZE - 1) >> Base::SEG_SHIFT;
    const uint32_t num_body_segs = len <= SHORT_ROW_LIMIT ? 0u : (num_segs - 1) & ~(TAIL_SEGS_GRANULE - 1);
    const uint32_t tail_start = SEG_SIZE * num_body_segs;
    const uint32_t row_first_part_len =
        num_body_segs == 0 ? tesselon::ceil(len, uint32_t{SEG_SIZE}) : Base::TAIL_PART_LEN;
    const bool is_leader = rank == LEADER_RANK;
    const uint32_t first_part_len = is_leader ? row_first_part_len : 0u;
    const uint32_t tail_len = is_leader ? len - tail_start : 0u;
    const uint32_t row_total = row_first_part_len + SEG_SIZE * num_body_segs;
    const auto rank_boundary = [&](uint32_t r) {
      const uint32_t position = (row_total * r) >> RANK_SHIFT;
      return position > row_first_part_len ? (position - row_first_part_len) >> Base::SEG_SHIFT : 0u;
    };
    const uint32_t body_start = rank_boundary(rank);
    const uint32_t share_body_segs = rank_boundary(rank + 1) - body_start;
    const uint32_t share_elements = SEG_SIZE * share_body_segs + first_part_len;
    const uint32_t rounds = tesselon::ceil_div(share_elements, uint32_t{Config::B});
    const uint32_t resident_rounds = topk_select_common::min_of(rounds, Base::NUM_RESIDENT_ROUNDS);
    const uint32_t resident_slots = SLOTS_PER_ROUND * resident_rounds;
    const uint32_t ring_segments =
        topk_select_common::max_of(share_body_segs + first_part_len / SEG_SIZE, resident_slots) - resident_slots;
    const uint32_t warp_rounds = (topk_select_common::max_of(ring_segments, warp) - warp + SLOTS_PER_ROUND - 1) /
                                 SLOTS_PER_ROUND;
    // The last streamed round also loads segments past the share; only warps whose slot is in it filter.
    const auto slot_in_share = [&](uint32_t streamed_round) { return streamed_round < warp_rounds; };

    uint32_t num_valid;
    bool has_nan;
    const uint32_t selection = BF16Base::template scan_segs</*IS_CLUSTER=*/true>(
        tma_params, plan, row, args.topk, num_body_segs, first_part_len, tail_len, tail_start, body_start,
        share_body_segs, tid, warp, lane, num_valid, has_nan, /*pred=*/slot_in_share);

    const bool block_nan = __syncthreads_or(has_nan);
    // No block still reads its candidate area or ring, and the leader's barriers are initialised, once all
    // ranks are past this point.
    tesselon::barrier_cluster_arrive_relaxed();
    tesselon::barrier_cluster_wait_acquire();
    send_to_leader(plan, rank, selection, num_valid, block_nan, tid, warp);
    if (!is_leader) return;  // the stores carry their data; nothing waits for them here
    merge_in_leader(plan, args, row, len, num_segs, /*own_selection=*/selection, block_nan, tid, warp, lane);
  }
};

template <typename Kernel>
__global__ void __launch_bounds__(Kernel::NUM_THREADS, Kernel::TARGET_OCCUPANCY, Kernel::CLUSTER_SIZE)
    topk_kernel(const __grid_constant__ TopkSelectArgs args,
                const __grid_constant__ typename Kernel::TmaParams tma_params) {
  Kernel::topk_select_kernel_devfunc(args, tma_params);
}

// The device's shared-memory budget, then the kernel attributes that a launch, and the occupancy query, need.
template <typename Kernel>
void prepare_kernel(const TopkSelectArgs& args) {
  TS_REGISTER_KERNEL(topk_kernel<Kernel>, Kernel::NUM_THREADS, Kernel::TARGET_OCCUPANCY, Kernel::CLUSTER_SIZE);
  constexpr uint64_t smem_size = Kernel::smem_size;
  TS_ASSERT(smem_size * Kernel::TARGET_OCCUPANCY <= args.shared_memory_size_per_sm);
  TS_CUDA_CHECK(cudaFuncSetAttribute(reinterpret_cast<const void*>(topk_kernel<Kernel>),
                                     cudaFuncAttributeMaxDynamicSharedMemorySize, static_cast<int>(smem_size)));
  // Sixteen blocks exceed the portable cluster size.
  TS_CUDA_CHECK(cudaFuncSetAttribute(reinterpret_cast<const void*>(topk_kernel<Kernel>),
                                     cudaFuncAttributeNonPortableClusterSizeAllowed, 1));
}

// How many clusters of the kernel the current device can hold at once, each with one row's launch shape.
template <typename Kernel>
int max_active_clusters(const TopkSelectArgs& args) {
  prepare_kernel<Kernel>(args);
  cudaLaunchAttribute cluster{};
  cluster.id = cudaLaunchAttributeClusterDimension;
  cluster.val.clusterDim = {Kernel::CLUSTER_SIZE, 1, 1};
  cudaLaunchConfig_t config{};
  config.gridDim = dim3(Kernel::CLUSTER_SIZE, 1, 1);
  config.blockDim = dim3(Kernel::NUM_THREADS, 1, 1);
  config.dynamicSmemBytes = Kernel::smem_size;
  config.attrs = &cluster;
  config.numAttrs = 1;
  int clusters = 0;
  TS_CUDA_CHECK(
      cudaOccupancyMaxActiveClusters(&clusters, reinterpret_cast<const void*>(topk_kernel<Kernel>), &config));
  return clusters;
}

// Under a MIG slice, MPS limits or a green context no cluster of sixteen 216 KiB blocks may fit in one GPC. What
// a device can hold is fixed with the process's context, so the runtime is asked once per device: the only data
// the system keeps between calls.
template <typename Config>
bool cluster_schedulable(const TopkSelectArgs& args) {
  static std::mutex mutex;
  static std::map<int, bool> schedulable_by_device;
  int device = 0;
  TS_CUDA_CHECK(cudaGetDevice(&device));
  std::lock_guard lock(mutex);
  const auto known = schedulable_by_device.find(device);
  if (known != schedulable_by_device.end()) return known->second;
  const bool schedulable = max_active_clusters<TopkSelectKernelBF16Cluster<Config>>(args) > 0;
  schedulable_by_device.emplace(device, schedulable);
  return schedulable;
}

template <typename Config>
void run_topk_select_kernel(const TopkSelectArgs& args) {
  using Kernel = TopkSelectKernelBF16Cluster<Config>;
  constexpr uint64_t smem_size = Kernel::smem_size;

  TS_ASSERT(args.sorted_value == Config::sorted_value, ": Dispatch failure");
  TS_ASSERT(args.sorted_index == Config::sorted_index, ": Dispatch failure");
  TS_ASSERT(args.return_value == Config::return_value, ": Dispatch failure");
  TS_ASSERT(args.vocab_size < MAX_VOCAB_SIZE, ": `vocab_size` is too big");
  TS_ASSERT(args.topk <= Kernel::MAX_TOPK, ": topk is too large. Maximum allowed: %d\n",
            static_cast<int>(Kernel::MAX_TOPK));
  prepare_kernel<Kernel>(args);
  TS_ASSERT(args.stride_input_batch % 8 == 0, ": stride_input_batch must be 16B-aligned");

  const typename Kernel::TmaParams tma_params = Kernel::Base::make_topk_tensor_map(args);

  tesselon::KernelLaunchConfig launch_config;
  launch_config.grid = dim3(Kernel::CLUSTER_SIZE, args.batch_size, 1);
  launch_config.block = dim3(Kernel::NUM_THREADS, 1, 1);
  launch_config.smem_size = smem_size;
  launch_config.stream = args.stream;
  launch_config.cluster = dim3(Kernel::CLUSTER_SIZE, 1, 1);
  launch_config.enable_pdl = false;
  launch_config.cooperative = false;
  tesselon::launch_kernel(launch_config, topk_kernel<Kernel>, args, tma_params);
}

}  // namespace topk_select_bf16_cluster
