#include "api/dispatch.h"

#include <c10/util/Exception.h>
#include <cuda_bf16.h>

#include <type_traits>

#include "cuda_kernels/topk_select_launchers.h"
#include "structs/topk_select_config.h"
#include "structs/topk_select_config_name.h"

namespace kestrune_api {
namespace {

constexpr int MAX_SUPPORTED_TOPK = 4096;
// Upper ends of the topk bands below the largest, the MAX_TOPK of their configurations.
constexpr int SMALL_TOPK_BAND = 512;
constexpr int MEDIUM_TOPK_BAND = 1024;
// Small batches of wide bfloat16 rows spread each row over a cluster of blocks.
constexpr int CLUSTER_MAX_BATCH_SIZE = 6;
constexpr int CLUSTER_MAX_TOPK = 1024;
constexpr uint32_t CLUSTER_MIN_VOCAB_SIZE = 524288;
// Size parameters that every configuration shares.
constexpr unsigned B2 = 4096;
constexpr unsigned SEG_SIZE = 512;

// The other size parameters of a configuration, one named tuple per row of the dispatch rule.
struct SizeTuple {
  unsigned max_topk, num_threads, target_occupancy, b, num_tma_stages, cluster_size;
};
// bfloat16, small batches of wide rows: sixteen blocks (one cluster) per row.
constexpr SizeTuple C{CLUSTER_MAX_TOPK, 256, 1, 4096, 16, 16};
// bfloat16, one block per row. A batch that fits one wave gets one 512-thread block per multiprocessor (N1, N3),
// a larger one two 256-thread blocks (N2, N4). Both two-block tuples fill the same shared-memory budget: the
// smaller survivor buffers of N2 leave room for a fourth TMA stage.
constexpr SizeTuple N1{SMALL_TOPK_BAND, 512, 1, 8192, 5, 1};
constexpr SizeTuple N2{SMALL_TOPK_BAND, 256, 2, 4096, 4, 1};
constexpr SizeTuple N3{MEDIUM_TOPK_BAND, 512, 1, 8192, 5, 1};
constexpr SizeTuple N4{MEDIUM_TOPK_BAND, 256, 2, 4096, 3, 1};
constexpr SizeTuple N5{MAX_SUPPORTED_TOPK, 512, 1, 8192, 3, 1};
// float32, one block per row.
constexpr SizeTuple F1{SMALL_TOPK_BAND, 512, 1, 8192, 3, 1};
constexpr SizeTuple F2{MEDIUM_TOPK_BAND, 512, 1, 8192, 3, 1};
constexpr SizeTuple F3{MAX_SUPPORTED_TOPK, 256, 1, 4096, 3, 1};

template <typename T, typename IdxT, bool SORTED_VALUE, bool SORTED_INDEX, bool RETURN_VALUE, SizeTuple SIZES>
using ConfigOf = TopkSelectConfig<T, IdxT, SORTED_VALUE, SORTED_INDEX, RETURN_VALUE, SIZES.max_topk,
                                  SIZES.num_threads, SIZES.target_occupancy, SIZES.b, B2, SIZES.num_tma_stages,
                                  SEG_SIZE, SIZES.cluster_size>;

// A build of a subset of the configurations refuses the others by name rather than failing to load.
template <typename Config>
void run_configuration(const TopkSelectArgs& args) {
  if constexpr (kestrune_build::is_configuration_built<Config>) {
    run_family_launcher<Config>(args);
  } else {
    TORCH_CHECK(false, kestrune_build::not_built_message<Config>());
  }
}

// Calls `body` with the index type that the index dtype selects.
template <typename Body>
void dispatch_index_type(c10::ScalarType output_index_t, Body&& body) {
  switch (output_index_t) {
    case c10::ScalarType::Int: return body(std::type_identity<int>{});
    case c10::ScalarType::Long: return body(std::type_identity<long>{});
    default: TORCH_CHECK(false, "Unsupported integer dtype: ", output_index_t);
  }
}

// Calls `body` with the flag as a compile-time constant.
template <typename Body>
void dispatch_flag(bool flag, Body&& body) {
  if (flag) return body(std::true_type{});
  body(std::false_type{});
}

// Calls `body` with the index type and the sorted_index and return_value flags as template arguments.
template <typename Body>
void dispatch_index_type_and_flags(const TopkSelectArgs& args, c10::ScalarType output_index_t, Body&& body) {
  dispatch_index_type(output_index_t, [&]<typename IdxT>(std::type_identity<IdxT>) {
    dispatch_flag(args.sorted_index, [&]<bool SORTED_INDEX>(std::bool_constant<SORTED_INDEX>) {
      dispatch_flag(args.return_value, [&]<bool RETURN_VALUE>(std::bool_constant<RETURN_VALUE>) {
        body.template operator()<IdxT, SORTED_INDEX, RETURN_VALUE>();
      });
    });
  });
}

// Row length and topk within what the configurations support.
void check_limits(const TopkSelectArgs& args, const char* input_dtype) {
  TORCH_CHECK(args.vocab_size < MAX_VOCAB_SIZE, "vocab_size must be < 2^23 for ", input_dtype, " input");
  TORCH_CHECK(static_cast<int>(args.topk) <= MAX_SUPPORTED_TOPK, "topk must be <= 4096");
}

namespace bf16_cluster {

// Launches `Config` unless no cluster of it fits on this device. One left out of this build is not asked about:
// the request is refused by name.
template <typename Config>
bool launch_if_schedulable(const TopkSelectArgs& args) {
  if constexpr (kestrune_build::is_configuration_built<Config>) {
    if (!topk_select_bf16_cluster::cluster_schedulable<Config>(args)) return false;
  }
  run_configuration<Config>(args);
  return true;
}

bool dispatch_if_schedulable(const TopkSelectArgs& args, c10::ScalarType output_index_t) {
  bool launched = false;
  dispatch_index_type_and_flags(args, output_index_t, [&]<typename IdxT, bool SORTED_INDEX, bool RETURN_VALUE>() {
    launched = launch_if_schedulable<ConfigOf<__nv_bfloat16, IdxT, false, SORTED_INDEX, RETURN_VALUE, C>>(args);
  });
  return launched;
}

}  // namespace bf16_cluster

namespace bf16_normal {

template <typename IdxT, bool SORTED_INDEX, bool RETURN_VALUE, SizeTuple SIZES>
void launch(const TopkSelectArgs& args) {
  run_configuration<ConfigOf<__nv_bfloat16, IdxT, false, SORTED_INDEX, RETURN_VALUE, SIZES>>(args);
}

template <typename IdxT, bool SORTED_INDEX, bool RETURN_VALUE, SizeTuple ONE_WAVE, SizeTuple MORE_WAVES>
void dispatch(const TopkSelectArgs& args, uint32_t num_waves) {
  if (num_waves == 1) return launch<IdxT, SORTED_INDEX, RETURN_VALUE, ONE_WAVE>(args);
  launch<IdxT, SORTED_INDEX, RETURN_VALUE, MORE_WAVES>(args);
}

void dispatch_by_topk(const TopkSelectArgs& args, c10::ScalarType output_index_t, uint32_t num_waves) {
  const int topk = static_cast<int>(args.topk);
  dispatch_index_type_and_flags(args, output_index_t, [&]<typename IdxT, bool SORTED_INDEX, bool RETURN_VALUE>() {
    if (topk <= SMALL_TOPK_BAND) return dispatch<IdxT, SORTED_INDEX, RETURN_VALUE, N1, N2>(args, num_waves);
    if (topk <= MEDIUM_TOPK_BAND) return dispatch<IdxT, SORTED_INDEX, RETURN_VALUE, N3, N4>(args, num_waves);
    launch<IdxT, SORTED_INDEX, RETURN_VALUE, N5>(args);
  });
}

}  // namespace bf16_normal

void dispatch_bf16(const TopkSelectArgs& args, c10::ScalarType output_index_t, uint32_t num_waves) {
  check_limits(args, "bfloat16");
  const bool small_batch_of_wide_rows = static_cast<int>(args.batch_size) <= CLUSTER_MAX_BATCH_SIZE &&
                                        static_cast<int>(args.topk) <= CLUSTER_MAX_TOPK &&
                                        args.vocab_size >= CLUSTER_MIN_VOCAB_SIZE;
  // Where no such cluster fits, the rows run as if the cluster test had failed.
  if (small_batch_of_wide_rows && bf16_cluster::dispatch_if_schedulable(args, output_index_t)) return;
  bf16_normal::dispatch_by_topk(args, output_index_t, num_waves);
}

namespace fp32 {

template <typename IdxT, bool SORTED_VALUE, bool SORTED_INDEX, bool RETURN_VALUE, SizeTuple SIZES>
void launch(const TopkSelectArgs& args) {
  run_configuration<ConfigOf<float, IdxT, SORTED_VALUE, SORTED_INDEX, RETURN_VALUE, SIZES>>(args);
}

template <typename IdxT, bool SORTED_VALUE, bool SORTED_INDEX, bool RETURN_VALUE>
void dispatch(const TopkSelectArgs& args) {
  const int topk = static_cast<int>(args.topk);
  if (topk <= SMALL_TOPK_BAND) return launch<IdxT, SORTED_VALUE, SORTED_INDEX, RETURN_VALUE, F1>(args);
  if (topk <= MEDIUM_TOPK_BAND) return launch<IdxT, SORTED_VALUE, SORTED_INDEX, RETURN_VALUE, F2>(args);
  launch<IdxT, SORTED_VALUE, SORTED_INDEX, RETURN_VALUE, F3>(args);
}

}  // namespace fp32

void dispatch_fp32(const TopkSelectArgs& args, c10::ScalarType output_index_t) {
  check_limits(args, "float32");
  if (args.sorted_value) {
    // The argument checks have made sure that values are returned and indices are not sorted.
    return dispatch_index_type(output_index_t, [&]<typename IdxT>(std::type_identity<IdxT>) {
      fp32::dispatch<IdxT, true, false, true>(args);
    });
  }
  dispatch_index_type_and_flags(args, output_index_t, [&]<typename IdxT, bool SORTED_INDEX, bool RETURN_VALUE>() {
    fp32::dispatch<IdxT, false, SORTED_INDEX, RETURN_VALUE>(args);
  });
}

}  // namespace

void dispatch_topk_select(const TopkSelectArgs& args, c10::ScalarType value_t, c10::ScalarType output_index_t,
                          uint32_t num_waves) {
  switch (value_t) {
    case c10::ScalarType::BFloat16: return dispatch_bf16(args, output_index_t, num_waves);
    case c10::ScalarType::Float: return dispatch_fp32(args, output_index_t);
    default: TORCH_CHECK(false, "input dtype must be bfloat16 or float32");
  }
}

}  // namespace kestrune_api
