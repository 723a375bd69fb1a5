// The launcher of a configuration's family: float32 input, bfloat16 on a cluster of blocks, or bfloat16 on one.
#pragma once

#include <type_traits>

#include "cuda_kernels/v3/topk_select.h"
#include "cuda_kernels/v3_cluster/topk_select.h"
#include "cuda_kernels/v3_fp32/topk_select.h"

template <typename Config>
void run_family_launcher(const TopkSelectArgs& args) {
  if constexpr (std::is_same_v<typename Config::T, float>) {
    topk_select_fp32::run_topk_select_kernel<Config>(args);
  } else if constexpr (Config::CLUSTER_SIZE != 1) {
    topk_select_bf16_cluster::run_topk_select_kernel<Config>(args);
  } else {
    topk_select_bf16_normal::run_topk_select_kernel<Config>(args);
  }
}
