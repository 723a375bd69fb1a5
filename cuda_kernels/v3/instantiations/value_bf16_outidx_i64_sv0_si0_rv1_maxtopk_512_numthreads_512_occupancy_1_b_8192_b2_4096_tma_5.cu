// One kernel configuration, written by scripts/generate_instantiations.py.
#include "../topk_select.cu"

template void topk_select_bf16_normal::run_topk_select_kernel<TopkSelectConfig<__nv_bfloat16, long, false, false, true, 512, 512, 1, 8192, 4096, 5, 512, 1>>(const TopkSelectArgs& args);
