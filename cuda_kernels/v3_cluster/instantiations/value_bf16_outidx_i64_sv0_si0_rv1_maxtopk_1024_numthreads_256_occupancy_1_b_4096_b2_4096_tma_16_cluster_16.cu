// One kernel configuration, written by scripts/generate_instantiations.py.
#include "../topk_select.cu"

template void topk_select_bf16_cluster::run_topk_select_kernel<TopkSelectConfig<__nv_bfloat16, long, false, false, true, 1024, 256, 1, 4096, 4096, 16, 512, 16>>(const TopkSelectArgs& args);
template bool topk_select_bf16_cluster::cluster_schedulable<TopkSelectConfig<__nv_bfloat16, long, false, false, true, 1024, 256, 1, 4096, 4096, 16, 512, 16>>(const TopkSelectArgs& args);
