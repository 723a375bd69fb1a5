// The per-call argument record shared by the API, every launcher and every kernel, and the limits beside it.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

constexpr uint32_t INPUT_STRIDE_ALIGNMENT_REQUIREMENT = 1024;   // bytes
constexpr uint32_t OUTPUT_STRIDE_ALIGNMENT_REQUIREMENT = 32;    // bytes
constexpr uint32_t MAX_INT_ADDITION_RANGE_BY_FP32_SIMULATION = 8388608;  // 2^23: exact subnormal-pattern sums
constexpr uint32_t MAX_VOCAB_SIZE = 8388608;                     // vocab_size must stay strictly below

// Copied whole into the kernel parameters: the field order is part of the kernel interface.
struct TopkSelectArgs {
  uint32_t batch_size;
  uint32_t vocab_size;
  uint32_t topk;
  void* input;
  void* output_value;
  void* output_index;
  int* begin_ptr;
  int* end_ptr;
  int* output_idx_offset;
  uint64_t stride_input_batch;         // elements
  uint64_t stride_output_value_batch;  // elements
  uint64_t stride_output_index_batch;  // elements
  bool sorted_value;
  bool sorted_index;
  bool return_value;
  int idx_oob_fill_value;
  float value_oob_fill_value;
  bool abort_when_nan_found;
  uint64_t shared_memory_size_per_sm;
  cudaStream_t stream;
};
