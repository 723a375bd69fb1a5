#include "cuda_kernels/v3_cluster/topk_select.h"
