// Compile-time configuration of one kernel instantiation.
#pragma once

// Holds nothing at run time: each template argument is re-exposed as a member type or a static
// constexpr constant, so code that takes a single Config type, such as configuration_name or
// make_args, reads every setting by name.
template <typename T_, typename IdxT_, bool sorted_value_, bool sorted_index_, bool return_value_,
          unsigned MAX_TOPK_, unsigned NUM_THREADS_, unsigned TARGET_OCCUPANCY_, unsigned B_, unsigned B2_,
          unsigned NUM_TMA_STAGES_, unsigned SEG_SIZE_, unsigned CLUSTER_SIZE_>
struct TopkSelectConfig {
  using T = T_;
  using IdxT = IdxT_;
  static constexpr bool sorted_value = sorted_value_;
  static constexpr bool sorted_index = sorted_index_;
  static constexpr bool return_value = return_value_;
  static constexpr unsigned MAX_TOPK = MAX_TOPK_;
  static constexpr unsigned NUM_THREADS = NUM_THREADS_;
  static constexpr unsigned TARGET_OCCUPANCY = TARGET_OCCUPANCY_;
  static constexpr unsigned B = B_;
  static constexpr unsigned B2 = B2_;
  static constexpr unsigned NUM_TMA_STAGES = NUM_TMA_STAGES_;
  // configuration_name does not use SEG_SIZE, and it adds CLUSTER_SIZE only when that is not 1.
  static constexpr unsigned SEG_SIZE = SEG_SIZE_;
  static constexpr unsigned CLUSTER_SIZE = CLUSTER_SIZE_;
};
