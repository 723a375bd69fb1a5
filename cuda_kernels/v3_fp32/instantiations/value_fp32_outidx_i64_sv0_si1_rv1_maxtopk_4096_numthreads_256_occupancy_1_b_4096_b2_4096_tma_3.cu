// One kernel configuration, written by scripts/generate_instantiations.py.
#include "../topk_select.cu"

template void topk_select_fp32::run_topk_select_kernel<TopkSelectConfig<float, long, false, true, true, 4096, 256, 1, 4096, 4096, 3, 512, 1>>(const TopkSelectArgs& args);
