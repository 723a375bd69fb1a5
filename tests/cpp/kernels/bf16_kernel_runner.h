// Runs one bfloat16 single-block launcher over host-built rows in emulated device memory and reads the outputs
// back. Output rows are wider than `topk` and pre-filled with a sentinel, so stray writes show.
#pragma once

#include <cuda_bf16.h>
#include <cuda_runtime.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "structs/topk_select_args.h"
#include "structs/topk_select_config.h"
#include "tests/cpp/kernels/built_configuration.h"

namespace bf16_kernels {

// The five size tuples of the family, by the labels of the dispatch rule.
template <typename IdxT, bool SORTED_INDEX, bool RETURN_VALUE, unsigned MAX_TOPK, unsigned NUM_THREADS,
          unsigned OCCUPANCY, unsigned B, unsigned STAGES>
using Bf16Config = TopkSelectConfig<__nv_bfloat16, IdxT, false, SORTED_INDEX, RETURN_VALUE, MAX_TOPK, NUM_THREADS,
                                    OCCUPANCY, B, 4096, STAGES, 512, 1>;
// After IdxT, SI and RV come MAX_TOPK, NUM_THREADS, occupancy, B and TMA stages; e.g. N4 is
// MAX_TOPK 1024 with 256 threads, occupancy 2, B 4096 and 3 stages, while Bf16Config fixes B2
// 4096, SEG_SIZE 512 and CLUSTER_SIZE 1.
template <typename IdxT, bool SI, bool RV>
using N4 = Bf16Config<IdxT, SI, RV, 1024, 256, 2, 4096, 3>;
template <typename IdxT, bool SI, bool RV>
using N3 = Bf16Config<IdxT, SI, RV, 1024, 512, 1, 8192, 5>;
template <typename IdxT, bool SI, bool RV>
using N5 = Bf16Config<IdxT, SI, RV, 4096, 512, 1, 8192, 3>;
template <typename IdxT, bool SI, bool RV>
using N2 = Bf16Config<IdxT, SI, RV, 512, 256, 2, 4096, 4>;
template <typename IdxT, bool SI, bool RV>
using N1 = Bf16Config<IdxT, SI, RV, 512, 512, 1, 8192, 5>;

// run sets every byte of each output buffer to this before the launch, so a slot the kernel never
// wrote reads back as this byte repeated.
constexpr uint8_t SENTINEL_BYTE = 0x5A;
constexpr uint32_t OUTPUT_SLACK = 16;  // elements past `topk` in every output row, to catch stray writes

inline void check_cuda(cudaError_t status, const char* what) {
  if (status != cudaSuccess) throw std::runtime_error(std::string(what) + ": " + cudaGetErrorString(status));
}

// Owns one device allocation, freed in the destructor; copying is deleted, so two objects never
// free the same pointer.
class DeviceBuffer {
 public:
  DeviceBuffer() = default;
  explicit DeviceBuffer(size_t bytes) : bytes_(bytes) {
    // A size of zero allocates nothing and leaves data_ null.
    if (bytes != 0) check_cuda(cudaMalloc(&data_, bytes), "cudaMalloc");
  }
  DeviceBuffer(const DeviceBuffer&) = delete;
  DeviceBuffer& operator=(const DeviceBuffer&) = delete;
  ~DeviceBuffer() {
    if (data_ != nullptr) cudaFree(data_);
  }
  template <typename T>
  void upload(const std::vector<T>& host) {
    // The copy is host.size() * sizeof(T) bytes, so the caller keeps the host data no larger than
    // the buffer.
    check_cuda(cudaMemcpy(data_, host.data(), host.size() * sizeof(T), cudaMemcpyHostToDevice), "upload");
  }
  template <typename T>
  std::vector<T> download() const {
    // Reads the whole buffer, padding and slack included; e.g. 384 bytes come back as 96 int32
    // values.
    std::vector<T> host(bytes_ / sizeof(T));
    check_cuda(cudaMemcpy(host.data(), data_, bytes_, cudaMemcpyDeviceToHost), "download");
    return host;
  }
  // Goes through a host vector of bytes_ copies of `byte` and one upload.
  void fill(uint8_t byte) {
    std::vector<uint8_t> pattern(bytes_, byte);
    upload(pattern);
  }
  void* get() const { return data_; }

 private:
  void* data_ = nullptr;
  size_t bytes_ = 0;
};

// A request over `batch_size` rows of `vocab_size` bfloat16 values (row stride `input_stride` elements).
struct Request {
  uint32_t batch_size = 1;
  uint32_t vocab_size = 0;
  uint32_t topk = 1;
  // In elements; make_request rounds it up to a multiple of 512.
  uint64_t input_stride = 0;
  std::vector<uint16_t> input;  // batch_size x input_stride bit patterns
  // Per-row values; when absent, every row has length vocab_size.
  std::optional<std::vector<int32_t>> end;
  std::optional<std::vector<int32_t>> offset;
  int32_t idx_oob_fill_value = -1;
  float value_oob_fill_value = 0.0f;
  bool abort_when_nan_found = false;
  uint64_t shared_memory_size_per_sm = 232448;

  // Clamps the row's end into [0, vocab_size]; e.g. with vocab_size 1000, end values -5, 700 and
  // 1200 give 0, 700 and 1000.
  uint32_t row_length(uint32_t row) const {
    if (!end) return vocab_size;
    const int32_t value = (*end)[row];
    return value < 0 ? 0 : (static_cast<uint32_t>(value) > vocab_size ? vocab_size : static_cast<uint32_t>(value));
  }
  int32_t row_offset(uint32_t row) const { return offset ? (*offset)[row] : 0; }
  const uint16_t* row_values(uint32_t row) const { return input.data() + row * input_stride; }
};

// Rows of `vocab_size` elements at the smallest row stride the interface accepts (a multiple of 512).
inline Request make_request(uint32_t batch_size, uint32_t vocab_size, uint32_t topk) {
  Request request;
  request.batch_size = batch_size;
  request.vocab_size = vocab_size;
  request.topk = topk;
  // Rounds up in 64 bits so vocab_size + 511 cannot wrap; e.g. 1000 gives (1511 / 512) * 512 =
  // 1024.
  request.input_stride = (uint64_t{vocab_size} + 511) / 512 * 512;
  // A vocab_size of 0 rounds to 0, so the stride is raised to 512 to keep it nonzero.
  if (request.input_stride == 0) request.input_stride = 512;
  request.input.assign(batch_size * request.input_stride, 0);
  return request;
}

template <typename IdxT>
struct Outputs {
  uint64_t index_stride = 0;
  uint64_t value_stride = 0;
  std::vector<IdxT> index;
  std::vector<uint16_t> value;  // empty without value output
  // Raw bytes of the index rows, for comparing with the sentinel byte by byte.
  std::vector<uint8_t> index_bytes() const {
    std::vector<uint8_t> bytes(index.size() * sizeof(IdxT));
    std::memcpy(bytes.data(), index.data(), bytes.size());
    return bytes;
  }
};

// Row strides of outputs: a multiple of 32 bytes that leaves OUTPUT_SLACK elements after `topk`.
inline uint64_t output_stride(uint32_t topk, size_t element_bytes) {
  // Elements per 32 bytes: 8 for int32, 4 for int64, 16 for bfloat16; e.g. topk 8 gives (8 + 16 +
  // 7) / 8 * 8 = 24 int32 slots and 32 bfloat16 slots.
  const uint64_t per_32_bytes = 32 / element_bytes;
  return (uint64_t{topk} + OUTPUT_SLACK + per_32_bytes - 1) / per_32_bytes * per_32_bytes;
}

template <typename Config>
TopkSelectArgs make_args(const Request& request) {
  // Value-initialised, so input, begin_ptr, the output, end and offset pointers start null until
  // run sets the ones it uses.
  TopkSelectArgs args{};
  args.batch_size = request.batch_size;
  args.vocab_size = request.vocab_size;
  args.topk = request.topk;
  args.stride_input_batch = request.input_stride;
  // The sort and value flags come from Config, so the arguments match the instantiation the
  // launcher is compiled for.
  args.sorted_value = Config::sorted_value;
  args.sorted_index = Config::sorted_index;
  args.return_value = Config::return_value;
  args.idx_oob_fill_value = request.idx_oob_fill_value;
  args.value_oob_fill_value = request.value_oob_fill_value;
  args.abort_when_nan_found = request.abort_when_nan_found;
  args.shared_memory_size_per_sm = request.shared_memory_size_per_sm;
  args.stream = nullptr;
  return args;
}

// Launches and synchronises; the synchronisation's status is returned, launcher exceptions propagate.
template <typename Config>
cudaError_t run(const Request& request, Outputs<typename Config::IdxT>& outputs) {
  using IdxT = typename Config::IdxT;
  TopkSelectArgs args = make_args<Config>(request);
  DeviceBuffer input(request.input.size() * sizeof(uint16_t));
  input.upload(request.input);
  args.input = input.get();

  // Kept in outputs so a test can find each row and its slack in the downloaded vector.
  outputs.index_stride = output_stride(request.topk, sizeof(IdxT));
  DeviceBuffer index(request.batch_size * outputs.index_stride * sizeof(IdxT));
  index.fill(SENTINEL_BYTE);
  args.output_index = index.get();
  args.stride_output_index_batch = outputs.index_stride;

  std::optional<DeviceBuffer> value;
  // Without value output, output_value stays null and outputs.value is left as it was.
  if (Config::return_value) {
    outputs.value_stride = output_stride(request.topk, sizeof(uint16_t));
    value.emplace(request.batch_size * outputs.value_stride * sizeof(uint16_t));
    value->fill(SENTINEL_BYTE);
    args.output_value = value->get();
    args.stride_output_value_batch = outputs.value_stride;
  }
  // When end is absent the buffer is zero bytes, nothing is allocated and end_ptr stays null.
  DeviceBuffer end(request.end ? request.end->size() * sizeof(int32_t) : 0);
  if (request.end) {
    end.upload(*request.end);
    args.end_ptr = static_cast<int32_t*>(end.get());
  }
  DeviceBuffer offset(request.offset ? request.offset->size() * sizeof(int32_t) : 0);
  if (request.offset) {
    offset.upload(*request.offset);
    args.output_idx_offset = static_cast<int32_t*>(offset.get());
  }

  // May throw or end the test as skipped; the buffers above are then freed as the stack unwinds.
  kernel_tests::run_launcher<Config>(args);
  const cudaError_t status = cudaDeviceSynchronize();
  // On a failed synchronisation nothing is read back, so outputs keeps its earlier index and value
  // vectors.
  if (status != cudaSuccess) return status;
  // The whole buffer comes back, so the sentinel can be checked past topk and in the padding.
  outputs.index = index.download<IdxT>();
  if (value) outputs.value = value->download<uint16_t>();
  return status;
}

}  // namespace bf16_kernels
