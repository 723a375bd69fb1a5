#include "cuda_kernels/v3/topk_select.h"
