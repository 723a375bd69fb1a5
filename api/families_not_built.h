// Launchers of the kernel families that are not linked into the module yet. The dispatch rule reaches them like
// the others; they refuse the request and name the configuration it selected. A family plugs in by deleting its
// definition here, and this header goes once none is left.
#pragma once

#include <c10/util/Exception.h>
#include <cuda_bf16.h>

#include <string>
#include <type_traits>

#include "structs/topk_select_args.h"

namespace kestrune_api {

// As the configuration is spelt in its translation unit.
template <typename Config>
std::string configuration_name() {
  const char* value_type = std::is_same_v<typename Config::T, float> ? "float" : "__nv_bfloat16";
  const char* index_type = std::is_same_v<typename Config::IdxT, int> ? "int" : "long";
  const auto flag = [](bool value) { return value ? "true" : "false"; };
  return c10::str("TopkSelectConfig<", value_type, ", ", index_type, ", ", flag(Config::sorted_value), ", ",
                  flag(Config::sorted_index), ", ", flag(Config::return_value), ", ", Config::MAX_TOPK, ", ",
                  Config::NUM_THREADS, ", ", Config::TARGET_OCCUPANCY, ", ", Config::B, ", ", Config::B2, ", ",
                  Config::NUM_TMA_STAGES, ", ", Config::SEG_SIZE, ", ", Config::CLUSTER_SIZE, ">");
}

}  // namespace kestrune_api

namespace topk_select_bf16_cluster {

template <typename Config>
void run_topk_select_kernel(const TopkSelectArgs&) {
  TORCH_CHECK(false, "the bfloat16 cluster kernel family is not built yet (request for ",
              kestrune_api::configuration_name<Config>(), ")");
}

}  // namespace topk_select_bf16_cluster

namespace topk_select_fp32 {

template <typename Config>
void run_topk_select_kernel(const TopkSelectArgs&) {
  TORCH_CHECK(false, "the float32 kernel family is not built yet (request for ",
              kestrune_api::configuration_name<Config>(), ")");
}

}  // namespace topk_select_fp32
