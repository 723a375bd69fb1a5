// The workspace offsets the shared-memory plan must reproduce, one row per size tuple of the configurations.
#pragma once

#include <cstdint>

namespace topk_select_common {

struct PlanOffsets {
  uint32_t max_topk, num_threads, b, num_tma_stages, element_bytes;
  uint32_t candidate_area, tma_ring, control_block, warp_counters, pivot_pair, histogram_1, histogram_2, smem_size;
};

constexpr PlanOffsets DOCUMENTED_PLAN_OFFSETS[] = {
    {1024, 256, 4096, 3, 2, 16384, 81920, 106496, 106496 + 56, 106584, 106592, 107632, 109568},
    {1024, 512, 8192, 5, 2, 16384, 114688, 196608, 196608 + 56, 196728, 196736, 197776, 199680},
    {4096, 512, 8192, 3, 2, 65536, 163840, 212992, 212992 + 40, 213096, 213104, 214144, 216064},
    {512, 256, 4096, 4, 2, 8192, 73728, 106496, 106496 + 64, 106592, 106608, 107648, 109568},
    {512, 512, 8192, 5, 2, 8192, 106496, 188416, 188416 + 56, 188536, 188544, 189584, 191488},
    {1024, 256, 4096, 16, 2, 16384, 81920, 212992, 212992 + 160, 213184, 213200, 214240, 216064},
    {1024, 512, 8192, 3, 4, 16384, 114688, 212992, 212992 + 32, 213088, 213104, 214144, 216064},
    {4096, 256, 4096, 3, 4, 65536, 131072, 180224, 180224 + 40, 180296, 180304, 181344, 183296},
    {512, 512, 8192, 3, 4, 8192, 106496, 204800, 204800 + 32, 204896, 204912, 205952, 207872},
};

constexpr bool plan_matches_documented_offsets(const PlanOffsets& plan) {
  for (const PlanOffsets& documented : DOCUMENTED_PLAN_OFFSETS) {
    if (documented.max_topk == plan.max_topk && documented.num_threads == plan.num_threads &&
        documented.b == plan.b && documented.num_tma_stages == plan.num_tma_stages &&
        documented.element_bytes == plan.element_bytes) {
      return documented.candidate_area == plan.candidate_area && documented.tma_ring == plan.tma_ring &&
             documented.control_block == plan.control_block && documented.warp_counters == plan.warp_counters &&
             documented.pivot_pair == plan.pivot_pair && documented.histogram_1 == plan.histogram_1 &&
             documented.histogram_2 == plan.histogram_2 && documented.smem_size == plan.smem_size;
    }
  }
  return false;
}

}  // namespace topk_select_common
