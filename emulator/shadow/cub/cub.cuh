// Emulated-build stand-in for <cub/cub.cuh>: only the block radix sort is provided.
#pragma once

#include <cub/block/block_radix_sort.cuh>
