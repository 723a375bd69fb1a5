// Host interface of the family: one launcher per configuration, instantiated in instantiations/.
#pragma once

#include "structs/topk_select_args.h"
#include "structs/topk_select_config.h"

namespace topk_select_bf16_cluster {

template <typename Config>
void run_topk_select_kernel(const TopkSelectArgs& args);

}  // namespace topk_select_bf16_cluster
