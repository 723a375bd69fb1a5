#include "cuda_kernels/v3_fp32/topk_select.h"
