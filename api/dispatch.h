// The dispatch rule: from the request and the device, exactly one of the compiled configurations runs.
#pragma once

#include <c10/core/ScalarType.h>

#include <cstdint>

#include "structs/topk_select_args.h"

namespace kestrune_api {

// Checks the input dtype, the row length, the topk limit and the index dtype on the way, then calls the chosen
// configuration's launcher with `args`. `num_waves`: rows per multiprocessor, rounded up.
void dispatch_topk_select(const TopkSelectArgs& args, c10::ScalarType value_t, c10::ScalarType output_index_t,
                          uint32_t num_waves);

}  // namespace kestrune_api
