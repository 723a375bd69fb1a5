// The entry-point lookup and the tiled tensor-map encoder's validation.
#include <cuda.h>
#include <cudaTypedefs.h>

#include <cstring>

#include <kestrune_emu/tensor_map_layout.h>

#include "runtime_test.h"

namespace kestrune_emu::testing {
namespace {

// The version requested by every lookup here. A request for 11080 is answered with
// VersionNotSufficent.
constexpr unsigned kEncoderVersion = 12000;

PFN_cuTensorMapEncodeTiled_v12000 look_up_encoder() {
  void* encoder = nullptr;
  // Starts at SymbolNotFound, so the second expectation fails if a successful lookup leaves the
  // query unwritten.
  cudaDriverEntryPointQueryResult query = cudaDriverEntryPointSymbolNotFound;
  EXPECT_EQ(cudaGetDriverEntryPointByVersion("cuTensorMapEncodeTiled", &encoder, kEncoderVersion, cudaEnableDefault,
                                             &query),
            cudaSuccess);
  EXPECT_EQ(query, cudaDriverEntryPointSuccess);
  return reinterpret_cast<PFN_cuTensorMapEncodeTiled_v12000>(encoder);
}

// One description as the product builds it for a row-major matrix: 128-byte lines, 512-element segments.
struct Description {
  CUtensorMapDataType dtype = CU_TENSOR_MAP_DATA_TYPE_BFLOAT16;
  std::vector<cuuint64_t> dims;
  std::vector<cuuint64_t> strides;
  std::vector<cuuint32_t> box;
  std::vector<cuuint32_t> element_strides;
  uintptr_t address = 0;
  CUtensorMapSwizzle swizzle = CU_TENSOR_MAP_SWIZZLE_128B;
  CUtensorMapFloatOOBfill oob_fill = CU_TENSOR_MAP_FLOAT_OOB_FILL_NONE;
};

constexpr uintptr_t kAlignedAddress = 0x7f0000001000;

// Describes the matrix innermost first: one 128-byte line of elements, the lines per row rounded
// up, then the batch. Strides are in bytes, 128 between lines. The box is one line wide and 512
// elements tall in lines. For bf16 with vocab 1000: line = 64, 16 lines per row, box {64, 8, 1}.
Description matrix(CUtensorMapDataType dtype, uint64_t element_bytes, uint64_t vocab, uint64_t batch,
                   uint64_t row_stride_elements) {
  const uint64_t line = 128 / element_bytes;
  Description d;
  d.dtype = dtype;
  // Worked values: vocab 600 gives (600 + 63) / 64 = 10 lines, 8388607 gives 131072, and float32
  // with vocab 100 gives (100 + 31) / 32 = 4.
  d.dims = {line, (vocab + line - 1) / line, batch};
  d.strides = {128, row_stride_elements * element_bytes};
  d.box = {static_cast<cuuint32_t>(line), static_cast<cuuint32_t>(512 * element_bytes / 128), 1};
  d.element_strides = {1, 1, 1};
  d.address = kAlignedAddress;
  return d;
}

// A row stride of 1024 bf16 elements is 2048 bytes.
Description bf16_matrix(uint64_t vocab, uint64_t batch) {
  return matrix(CU_TENSOR_MAP_DATA_TYPE_BFLOAT16, 2, vocab, batch, 1024);
}

// Calls the encoder symbol directly rather than through the lookup. The rank comes from
// dims.size(), so the rank-6 case really passes 6.
CUresult encode(const Description& d, CUtensorMap* map) {
  return cuTensorMapEncodeTiled(map, d.dtype, static_cast<cuuint32_t>(d.dims.size()),
                                reinterpret_cast<void*>(d.address), d.dims.data(), d.strides.data(), d.box.data(),
                                d.element_strides.data(), CU_TENSOR_MAP_INTERLEAVE_NONE, d.swizzle,
                                CU_TENSOR_MAP_L2_PROMOTION_L2_256B, d.oob_fill);
}

// Copies the opaque map's bytes into EncodedTensorMap so the tests can read back the fields the
// encoder wrote.
EncodedTensorMap decoded(const CUtensorMap& map) {
  EncodedTensorMap encoded;
  std::memcpy(&encoded, &map, sizeof(encoded));
  return encoded;
}

using EntryPoint = RuntimeTest;

TEST_F(EntryPoint, HandsOutTheEncoderForVersion12000) {
  CUtensorMap map;
  const PFN_cuTensorMapEncodeTiled_v12000 encoder = look_up_encoder();
  ASSERT_NE(encoder, nullptr);
  const Description d = bf16_matrix(1000, 2);
  EXPECT_EQ(encoder(&map, d.dtype, 3, reinterpret_cast<void*>(d.address), d.dims.data(), d.strides.data(),
                    d.box.data(), d.element_strides.data(), CU_TENSOR_MAP_INTERLEAVE_NONE, d.swizzle,
                    CU_TENSOR_MAP_L2_PROMOTION_L2_256B, d.oob_fill),
            CUDA_SUCCESS);
  EXPECT_EQ(decoded(map).magic, kTensorMapMagic);
}

// function starts at its own address, so the test can tell that an unknown symbol nulls it. Both
// answers come through the query while the call itself returns cudaSuccess.
TEST_F(EntryPoint, AnswersUnknownSymbolsAndOldVersionsThroughTheQuery) {
  void* function = &function;
  cudaDriverEntryPointQueryResult query{};
  EXPECT_EQ(cudaGetDriverEntryPointByVersion("cuNoSuchThing", &function, kEncoderVersion, 0, &query), cudaSuccess);
  EXPECT_EQ(query, cudaDriverEntryPointSymbolNotFound);
  EXPECT_EQ(function, nullptr);
  EXPECT_EQ(cudaGetDriverEntryPointByVersion("cuTensorMapEncodeTiled", &function, 11080, 0, &query), cudaSuccess);
  EXPECT_EQ(query, cudaDriverEntryPointVersionNotSufficent);
}

// 3 is outside the result values, so the test can see that the query is left untouched. The
// injected status is returned and also left as the pending runtime error. The following lookup is
// unaffected.
TEST_F(EntryPoint, InjectedStatusFailsTheLookupAndLeavesTheQueryUnwritten) {
  inject_entry_point_status(cudaErrorInsufficientDriver);
  void* function = nullptr;
  auto query = static_cast<cudaDriverEntryPointQueryResult>(3);  // none of the results
  EXPECT_EQ(cudaGetDriverEntryPointByVersion("cuTensorMapEncodeTiled", &function, kEncoderVersion, 0, &query),
            cudaErrorInsufficientDriver);
  EXPECT_EQ(query, 3);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInsufficientDriver);
  EXPECT_NE(look_up_encoder(), nullptr);  // one-shot
}

// As the test expects, the first lookup after the injection still returns an encoder. The second
// reports the injected result with cudaSuccess and leaves no runtime error. The call record keeps
// the symbol and the requested version.
TEST_F(EntryPoint, InjectedQueryResultSucceedsWithoutAnEncoder) {
  inject_entry_point_query(cudaDriverEntryPointVersionNotSufficent, 1);
  EXPECT_NE(look_up_encoder(), nullptr);
  void* function = nullptr;
  cudaDriverEntryPointQueryResult query{};
  EXPECT_EQ(cudaGetDriverEntryPointByVersion("cuTensorMapEncodeTiled", &function, kEncoderVersion, 0, &query),
            cudaSuccess);
  EXPECT_EQ(query, cudaDriverEntryPointVersionNotSufficent);
  const CallRecord lookup = call_log().back();
  EXPECT_EQ(lookup.symbol, "cuTensorMapEncodeTiled");
  EXPECT_EQ(lookup.value, kEncoderVersion);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

using Encoder = RuntimeTest;

// The encoded stride array is indexed by dimension: strides[1] holds the 128-byte line stride
// passed as strides[0], and strides[2] holds the row stride. The inner box must always span 128
// bytes, whatever the element size.
TEST_F(Encoder, WritesTheDescriptionTheProductAsksFor) {
  const struct {
    Description d;
    uint64_t lines;
  } cases[] = {{bf16_matrix(1000, 5), 16},
               {bf16_matrix(600, 1), 10},
               {bf16_matrix(8388607, 1), 131072},
               {matrix(CU_TENSOR_MAP_DATA_TYPE_FLOAT32, 4, 100, 3, 256), 4}};
  for (const auto& c : cases) {
    CUtensorMap map;
    ASSERT_EQ(encode(c.d, &map), CUDA_SUCCESS);
    const EncodedTensorMap e = decoded(map);
    EXPECT_EQ(e.magic, kTensorMapMagic);
    EXPECT_EQ(e.dtype, c.d.dtype);
    EXPECT_EQ(e.rank, 3);
    EXPECT_EQ(e.global_address, kAlignedAddress);
    EXPECT_EQ(e.dims[0], c.d.dims[0]);
    EXPECT_EQ(e.dims[1], c.lines);
    EXPECT_EQ(e.dims[2], c.d.dims[2]);
    EXPECT_EQ(e.strides[1], 128u);
    EXPECT_EQ(e.strides[2], c.d.strides[1]);
    EXPECT_EQ(e.box[0] * tensor_map_element_bytes(e.dtype), 128u);
    EXPECT_EQ(e.box[1], c.d.box[1]);
    EXPECT_EQ(e.element_strides[2], 1);
    EXPECT_EQ(e.swizzle, CU_TENSOR_MAP_SWIZZLE_128B);
    EXPECT_EQ(e.l2promo, CU_TENSOR_MAP_L2_PROMOTION_L2_256B);
  }
}

struct Refusal {
  const char* what;
  Description d;
};

// Every case starts from the valid bf16_matrix(1000, 4) and changes one thing, so that change
// alone must cause the refusal.
std::vector<Refusal> refusals() {
  std::vector<Refusal> cases;
  auto with = [&](const char* what, auto change) {
    Description d = bf16_matrix(1000, 4);
    change(d);
    cases.push_back({what, d});
  };
  with("empty batch", [](Description& d) { d.dims[2] = 0; });
  with("dim over 2^32", [](Description& d) { d.dims[2] = (uint64_t{1} << 32) + 1; });
  with("address not 16-aligned", [](Description& d) { d.address += 8; });
  // 2002 bytes is not a multiple of 16. The 64B swizzle case keeps the 64-element bf16 inner box,
  // which is 128 bytes. The rank-6 case sets box[0] to 64 so that only the rank is wrong.
  with("row stride not a multiple of 16", [](Description& d) { d.strides[1] = 1000 * 2 + 2; });
  with("negative row stride", [](Description& d) { d.strides[1] = static_cast<uint64_t>(-2048); });
  with("stride of 2^40", [](Description& d) { d.strides[1] = uint64_t{1} << 40; });
  with("box over 256", [](Description& d) { d.box[1] = 257; });
  with("empty box", [](Description& d) { d.box[2] = 0; });
  with("inner box not a multiple of 16 bytes", [](Description& d) { d.box[0] = 4; });
  with("inner box wider than the swizzle", [](Description& d) { d.box[0] = 128; });
  with("inner box wider than a 64B swizzle", [](Description& d) { d.swizzle = CU_TENSOR_MAP_SWIZZLE_64B; });
  with("element stride 9", [](Description& d) { d.element_strides[1] = 9; });
  with("element stride 0", [](Description& d) { d.element_strides[0] = 0; });
  with("NaN fill of an integer type", [](Description& d) {
    d.dtype = CU_TENSOR_MAP_DATA_TYPE_UINT16;
    d.oob_fill = CU_TENSOR_MAP_FLOAT_OOB_FILL_NAN_REQUEST_ZERO_FMA;
  });
  with("rank 6", [](Description& d) {
    d.dims.assign(6, 2);
    d.strides.assign(5, 1024);
    d.box.assign(6, 1);
    d.box[0] = 64;
    d.element_strides.assign(6, 1);
  });
  return cases;
}

// The map is pre-filled with 0xEE, and a refusal must leave its first byte unchanged, so a refused
// encode writes nothing.
TEST_F(Encoder, RefusesWhatTheDriverRefusesAndLeavesTheMapAlone) {
  for (const Refusal& c : refusals()) {
    CUtensorMap map;
    std::memset(&map, 0xEE, sizeof(map));
    EXPECT_EQ(encode(c.d, &map), CUDA_ERROR_INVALID_VALUE) << c.what;
    EXPECT_EQ(reinterpret_cast<const unsigned char*>(&map)[0], 0xEE) << c.what;
  }
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);  // the driver keeps no runtime error
}

// storage is 128-aligned, so +32 is not on a 64-byte boundary and is refused, while +64 is
// accepted.
TEST_F(Encoder, RefusesAMisalignedMap) {
  alignas(128) unsigned char storage[2 * sizeof(CUtensorMap)];
  EXPECT_EQ(encode(bf16_matrix(1000, 1), reinterpret_cast<CUtensorMap*>(storage + 32)), CUDA_ERROR_INVALID_VALUE);
  EXPECT_EQ(encode(bf16_matrix(1000, 1), reinterpret_cast<CUtensorMap*>(storage + 64)), CUDA_SUCCESS);
}

// A zero row stride is accepted by default. set_zero_stride_accepted(false) makes the same
// description a refusal.
TEST_F(Encoder, ZeroStrideIsASwitch) {
  Description expanded = bf16_matrix(1000, 4);
  expanded.strides[1] = 0;
  CUtensorMap map;
  EXPECT_EQ(encode(expanded, &map), CUDA_SUCCESS);
  set_zero_stride_accepted(false);
  EXPECT_EQ(encode(expanded, &map), CUDA_ERROR_INVALID_VALUE);
}

// The injected status applies to one encode only. Both calls are still logged.
TEST_F(Encoder, InjectedRefusalHitsOneEncode) {
  inject_encoder_failure(CUDA_ERROR_INVALID_VALUE);
  CUtensorMap map;
  EXPECT_EQ(encode(bf16_matrix(1000, 1), &map), CUDA_ERROR_INVALID_VALUE);
  EXPECT_EQ(encode(bf16_matrix(1000, 1), &map), CUDA_SUCCESS);
  EXPECT_EQ(logged_functions(), (std::vector<std::string>{"cuTensorMapEncodeTiled", "cuTensorMapEncodeTiled"}));
}

}  // namespace
}  // namespace kestrune_emu::testing
