// Host interface of the family: one launcher and one cluster query per configuration, instantiated in
// instantiations/.
#pragma once

#include "structs/topk_select_args.h"
#include "structs/topk_select_config.h"

namespace topk_select_bf16_cluster {

template <typename Config>
void run_topk_select_kernel(const TopkSelectArgs& args);

// Whether the current device can hold one cluster of the configuration at all; asked of the runtime once per
// device. Refuses, like the launcher, a device without the configuration's shared memory.
template <typename Config>
bool cluster_schedulable(const TopkSelectArgs& args);

}  // namespace topk_select_bf16_cluster
