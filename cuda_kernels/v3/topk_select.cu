// bfloat16 rows, one thread block per row: the kernel, its row plan and its launcher.
#include "cuda_kernels/v3/topk_select.h"

#include <cuda_runtime.h>

#include <cstdint>

#include "cuda_kernels/bf16_selection.cuh"
#include "cuda_kernels/common_parts.cuh"
#include "tesselon/common/common.h"
#include "tesselon/common/platform.cuh"
#include "tesselon/host/host.cuh"

namespace topk_select_bf16_normal {

TS_DYNAMIC_SHARED_ARRAY(uint8_t, wksp_buf, 1024);

template <typename Config>
struct TopkSelectKernelBF16Normal {
  using Base = topk_select_common::TopkSelectKernelBase<Config>;
  using BF16Base = topk_select_common::TopkSelectKernelBF16Base<Config>;
  using Epilogue = typename Base::Epilogue;
  using TmaParams = typename Base::TmaParams;
  using SharedMemoryPlanBase = typename Base::SharedMemoryPlanBase;

  static constexpr uint32_t MAX_TOPK = Config::MAX_TOPK;
  static constexpr uint32_t NUM_THREADS = Config::NUM_THREADS;
  static constexpr uint32_t TARGET_OCCUPANCY = Config::TARGET_OCCUPANCY;
  static constexpr uint32_t CLUSTER_SIZE = Config::CLUSTER_SIZE;
  static constexpr uint32_t smem_size = Base::smem_size;

  static constexpr uint32_t SEG_SIZE = Config::SEG_SIZE;
  static constexpr uint32_t SLOTS_PER_ROUND = Base::SLOTS_PER_ROUND;
  static constexpr uint32_t SHORT_ROW_LIMIT = Base::RESIDENT_WINDOW_ELEMENTS;  // rows up to it stay resident
  static constexpr uint32_t TAIL_SEGS_GRANULE = 8;
  // With 8 slots per round every streamed slot holds a real body segment (`num_body_segs` is a multiple of 8).
  static constexpr bool EVERY_STREAMED_SLOT_IS_REAL = SLOTS_PER_ROUND == TAIL_SEGS_GRANULE;

  static __device__ __forceinline__ void topk_select_kernel_devfunc(const TopkSelectArgs& args,
                                                                    const TmaParams& tma_params) {
    const uint32_t row = blockIdx.x;
    const uint32_t tid = threadIdx.x;
    const uint32_t len = topk_select_common::get_row_length(args, row);
    const uint32_t warp = cutlass::canonical_warp_idx_sync();
    const uint32_t lane = tid % topk_select_common::WARP_LANES;
    uint8_t* const buf = wksp_buf;
    SharedMemoryPlanBase& plan = *reinterpret_cast<SharedMemoryPlanBase*>(buf);
    auto& sort_storage = Epilogue::sort_temp_storage(plan.candidate_area);

    if (len <= args.topk) {
      const typename Base::StagedOutput staging = Base::trivial_path_staging(plan);
      Epilogue::template topk_select_epilogue</*IS_TRIVIAL_PATH=*/true>(staging.values, staging.indices, args, row,
                                                                        len, tid, sort_storage);
      return;
    }

    Base::init_shared_memory(plan, tid);

    // Row plan: a short row is read whole into the resident window; a long row is `num_body_segs` body segments,
    // visited in permuted order, and 1 to 8 tail segments loaded first.
    const uint32_t num_segs = (len + SEG_SIZE - 1) >> Base::SEG_SHIFT;
    const uint32_t num_body_segs =
        len <= SHORT_ROW_LIMIT ? 0u : (num_segs - 1) & ~(TAIL_SEGS_GRANULE - 1);
    const uint32_t tail_start = SEG_SIZE * num_body_segs;
    const uint32_t first_part_len = num_body_segs == 0 ? tesselon::ceil(len, uint32_t{SEG_SIZE}) : Base::TAIL_PART_LEN;
    const uint32_t tail_len = len - tail_start;
    const uint32_t rounds = tesselon::ceil_div(first_part_len + SEG_SIZE * num_body_segs, uint32_t{Config::B});
    const uint32_t resident_rounds = topk_select_common::min_of(rounds, SHORT_ROW_LIMIT / Config::B);

    const auto slot_holds_body_segment = [&](uint32_t streamed_round) {
      return EVERY_STREAMED_SLOT_IS_REAL ||
             (resident_rounds + streamed_round) * SLOTS_PER_ROUND + warp < num_body_segs + TAIL_SEGS_GRANULE;
    };
    uint32_t num_valid;
    bool has_nan;
    const uint32_t selection = BF16Base::template scan_segs</*IS_CLUSTER=*/false>(
        tma_params, plan, row, args.topk, num_body_segs, first_part_len, tail_len, tail_start,
        /*body_start=*/0, /*share_body_segs=*/num_body_segs, tid, warp, lane, num_valid, has_nan,
        /*pred=*/slot_holds_body_segment);

    if (__syncthreads_or(has_nan)) {
      Base::take_action_when_have_nan(args, row);
      return;
    }
    Base::template stage_output_and_epilogue<Config::sorted_index>(plan, sort_storage, args, row, len, num_segs,
                                                                  selection, tid);
  }
};

template <typename Kernel>
__global__ void __launch_bounds__(Kernel::NUM_THREADS, Kernel::TARGET_OCCUPANCY, Kernel::CLUSTER_SIZE)
    topk_kernel(const __grid_constant__ TopkSelectArgs args,
                const __grid_constant__ typename Kernel::TmaParams tma_params) {
  Kernel::topk_select_kernel_devfunc(args, tma_params);
}

template <typename Config>
void run_topk_select_kernel(const TopkSelectArgs& args) {
  using Kernel = TopkSelectKernelBF16Normal<Config>;
  TS_REGISTER_KERNEL(topk_kernel<Kernel>, Kernel::NUM_THREADS, Kernel::TARGET_OCCUPANCY, Kernel::CLUSTER_SIZE);
  constexpr uint64_t smem_size = Kernel::smem_size;

  TS_ASSERT(args.sorted_value == Config::sorted_value, ": Dispatch failure");
  TS_ASSERT(args.sorted_index == Config::sorted_index, ": Dispatch failure");
  TS_ASSERT(args.return_value == Config::return_value, ": Dispatch failure");
  TS_ASSERT(args.vocab_size < MAX_VOCAB_SIZE, ": `vocab_size` is too big");
  TS_ASSERT(args.topk <= Kernel::MAX_TOPK, ": topk is too large. Maximum allowed: %d\n",
            static_cast<int>(Kernel::MAX_TOPK));
  TS_ASSERT(smem_size * Kernel::TARGET_OCCUPANCY <= args.shared_memory_size_per_sm);
  TS_CUDA_CHECK(cudaFuncSetAttribute(reinterpret_cast<const void*>(topk_kernel<Kernel>),
                                     cudaFuncAttributeMaxDynamicSharedMemorySize, static_cast<int>(smem_size)));
  TS_ASSERT(args.stride_input_batch % 8 == 0, ": stride_input_batch must be 16B-aligned");

  const typename Kernel::TmaParams tma_params = Kernel::Base::make_topk_tensor_map(args);

  tesselon::KernelLaunchConfig launch_config;
  launch_config.grid = dim3(args.batch_size, 1, 1);
  launch_config.block = dim3(Kernel::NUM_THREADS, 1, 1);
  launch_config.smem_size = smem_size;
  launch_config.stream = args.stream;
  launch_config.cluster = dim3(1, 1, 1);
  launch_config.enable_pdl = false;
  launch_config.cooperative = false;
  tesselon::launch_kernel(launch_config, topk_kernel<Kernel>, args, tma_params);
}

}  // namespace topk_select_bf16_normal
