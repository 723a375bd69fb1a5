// The driver's tiled tensor-map encoder and the runtime's entry-point lookup that hands it out.
#include "runtime_internal.h"

#include <atomic>
#include <cstring>
#include <string_view>

#include <kestrune_emu/tensor_map_layout.h>

namespace kestrune_emu::runtime {
namespace {

// Validates a tiled tensor-map description against the driver's rules and, on success, packs it
// into an EncodedTensorMap that is copied into the caller's CUtensorMap. The driver-named entry
// point builds a TiledDescription from its arguments and lets a fired encoder injection replace
// validation; it then logs the call. The version-aware entry-point lookup hands out that same
// function's address when asked for the encoder's symbol at a high enough version. One
// process-wide flag, set by set_zero_stride_accepted and restored by reset_tensor_map_options,
// decides whether strides_valid accepts zero strides.
constexpr std::string_view kEncoderSymbol = "cuTensorMapEncodeTiled";
constexpr unsigned kEncoderVersion = 12000;  // the encoder exists since CUDA 12.0
// Any flag bit outside these two makes the lookup fail with cudaErrorInvalidValue.
constexpr unsigned long long kLookupFlags = cudaEnableLegacyStream | cudaEnablePerThreadDefaultStream;

// validate rejects a CUtensorMap pointer that is not a multiple of this.
constexpr uintptr_t kMapAlignment = 64;
constexpr uintptr_t kGlobalAddressAlignment = 16;
// Dimension sizes are accepted from 1 up to and including this value.
constexpr uint64_t kMaxDim = uint64_t{1} << 32;
// Each global stride must be a multiple of kStrideGranule, or of kInterleave32Granule under
// 32-byte interleave, and strictly below this limit.
constexpr uint64_t kStrideLimit = uint64_t{1} << 40;
constexpr uint64_t kStrideGranule = 16;
constexpr uint32_t kMaxBox = 256;
constexpr uint32_t kBoxRowGranule = 16;
constexpr uint32_t kMaxElementStride = 8;
constexpr unsigned kMinInterleavedRank = 3;
constexpr uint32_t kInterleave32Granule = 32;

// Read by strides_valid on every encode; being atomic, it can be set and read from different
// threads without a data race.
std::atomic<bool> g_zero_stride_accepted{true};

// validate allows the NaN-request-zero-FMA out-of-bounds fill only for these floating-point types.
bool is_float_type(CUtensorMapDataType dtype) {
  switch (dtype) {
    case CU_TENSOR_MAP_DATA_TYPE_FLOAT16:
    case CU_TENSOR_MAP_DATA_TYPE_FLOAT32:
    case CU_TENSOR_MAP_DATA_TYPE_FLOAT64:
    case CU_TENSOR_MAP_DATA_TYPE_BFLOAT16:
    case CU_TENSOR_MAP_DATA_TYPE_FLOAT32_FTZ:
    case CU_TENSOR_MAP_DATA_TYPE_TFLOAT32:
    case CU_TENSOR_MAP_DATA_TYPE_TFLOAT32_FTZ: return true;
    default: return false;
  }
}

// The widest inner box row each swizzle accepts.
uint32_t swizzle_span(CUtensorMapSwizzle swizzle) {
  // box_valid calls this only with a swizzle other than NONE, so the default covers the 128-byte
  // swizzle and every remaining mode.
  switch (swizzle) {
    case CU_TENSOR_MAP_SWIZZLE_32B: return 32;
    case CU_TENSOR_MAP_SWIZZLE_64B: return 64;
    default: return 128;
  }
}

// Holds the encoder's arguments as given, including the caller's array pointers, so it is only
// meaningful during the call.
struct TiledDescription {
  CUtensorMapDataType dtype;
  cuuint32_t rank;
  const void* address;
  const cuuint64_t* dims;
  const cuuint64_t* strides;
  const cuuint32_t* box;
  const cuuint32_t* element_strides;
  CUtensorMapInterleave interleave;
  CUtensorMapSwizzle swizzle;
  CUtensorMapL2promotion l2promo;
  CUtensorMapFloatOOBfill oob_fill;
};

// Each enum is compared numerically against its last known enumerator, so unknown values are
// rejected before tensor_map_element_bytes sees the data type.
bool enums_in_range(const TiledDescription& d) {
  return d.dtype >= 0 && d.dtype <= CU_TENSOR_MAP_DATA_TYPE_16U6_ALIGN16B && d.interleave >= 0 &&
         d.interleave <= CU_TENSOR_MAP_INTERLEAVE_32B && d.swizzle >= 0 &&
         d.swizzle <= CU_TENSOR_MAP_SWIZZLE_128B_ATOM_64B && d.l2promo >= 0 &&
         d.l2promo <= CU_TENSOR_MAP_L2_PROMOTION_L2_256B && d.oob_fill >= 0 &&
         d.oob_fill <= CU_TENSOR_MAP_FLOAT_OOB_FILL_NAN_REQUEST_ZERO_FMA;
}

bool strides_valid(const TiledDescription& d) {
  const uint64_t granule = d.interleave == CU_TENSOR_MAP_INTERLEAVE_32B ? kInterleave32Granule : kStrideGranule;
  // The caller passes rank - 1 strides, for dimensions 1 and up, so rank 1 reads no stride at all;
  // rank 3 reads strides[0] and strides[1].
  for (cuuint32_t i = 0; i + 1 < d.rank; ++i) {
    const uint64_t stride = d.strides[i];
    if (stride % granule != 0 || stride >= kStrideLimit) return false;
    // A zero stride passes the granule test (0 % 16 == 0), so only this flag decides whether it is
    // allowed.
    if (stride == 0 && !g_zero_stride_accepted) return false;
  }
  return true;
}

bool box_valid(const TiledDescription& d, uint32_t element_bytes) {
  for (cuuint32_t i = 0; i < d.rank; ++i) {
    if (d.box[i] < 1 || d.box[i] > kMaxBox) return false;
    if (d.element_strides[i] < 1 || d.element_strides[i] > kMaxElementStride) return false;
  }
  // Measured in bytes: 64 bfloat16 elements give 128, a multiple of 16 that fits the 128-byte
  // swizzle, while 72 give 144 and are rejected under it.
  const uint32_t inner_bytes = d.box[0] * element_bytes;
  // Interleaved layouts skip the row-granule and swizzle-span checks.
  if (d.interleave != CU_TENSOR_MAP_INTERLEAVE_NONE) return true;
  if (inner_bytes % kBoxRowGranule != 0) return false;
  return d.swizzle == CU_TENSOR_MAP_SWIZZLE_NONE || inner_bytes <= swizzle_span(d.swizzle);
}

// The driver's documented rules for a tiled description of the element types the emulator models.
CUresult validate(const CUtensorMap* map, const TiledDescription& d) {
  // Checks run in a fixed order and the first failure wins; only an element type of size 0 yields
  // CUDA_ERROR_NOT_SUPPORTED, every other failure CUDA_ERROR_INVALID_VALUE.
  if (!map || reinterpret_cast<uintptr_t>(map) % kMapAlignment != 0) return CUDA_ERROR_INVALID_VALUE;
  if (!enums_in_range(d)) return CUDA_ERROR_INVALID_VALUE;
  // Looked up only after enums_in_range has bounded dtype; box_valid needs it for the inner row
  // size.
  const uint32_t element_bytes = tensor_map_element_bytes(static_cast<uint8_t>(d.dtype));
  if (element_bytes == 0) return CUDA_ERROR_NOT_SUPPORTED;  // the packed sub-byte types
  if (d.rank < 1 || d.rank > kTensorMapMaxRank) return CUDA_ERROR_INVALID_VALUE;
  if (d.interleave != CU_TENSOR_MAP_INTERLEAVE_NONE && d.rank < kMinInterleavedRank) return CUDA_ERROR_INVALID_VALUE;
  // Strides may be null only at rank 1, where strides_valid reads none.
  if (!d.dims || !d.box || !d.element_strides || (d.rank > 1 && !d.strides)) return CUDA_ERROR_INVALID_VALUE;
  // 32-byte interleave raises the global address alignment from 16 to 32 bytes.
  const uintptr_t address_alignment =
      d.interleave == CU_TENSOR_MAP_INTERLEAVE_32B ? kInterleave32Granule : kGlobalAddressAlignment;
  if (reinterpret_cast<uintptr_t>(d.address) % address_alignment != 0) return CUDA_ERROR_INVALID_VALUE;
  for (cuuint32_t i = 0; i < d.rank; ++i) {
    if (d.dims[i] < 1 || d.dims[i] > kMaxDim) return CUDA_ERROR_INVALID_VALUE;
  }
  if (!strides_valid(d) || !box_valid(d, element_bytes)) return CUDA_ERROR_INVALID_VALUE;
  if (d.interleave == CU_TENSOR_MAP_INTERLEAVE_32B && d.swizzle != CU_TENSOR_MAP_SWIZZLE_32B)
    return CUDA_ERROR_INVALID_VALUE;
  if (d.oob_fill == CU_TENSOR_MAP_FLOAT_OOB_FILL_NAN_REQUEST_ZERO_FMA && !is_float_type(d.dtype))
    return CUDA_ERROR_INVALID_VALUE;
  return CUDA_SUCCESS;
}

// Relies on validate's ranges: boxes up to 256 fit uint16_t and element strides up to 8 fit
// uint8_t.
EncodedTensorMap encode(const TiledDescription& d) {
  EncodedTensorMap encoded{};
  encoded.magic = kTensorMapMagic;
  encoded.dtype = static_cast<uint8_t>(d.dtype);
  encoded.rank = static_cast<uint8_t>(d.rank);
  encoded.global_address = reinterpret_cast<uintptr_t>(d.address);
  for (cuuint32_t i = 0; i < d.rank; ++i) {
    encoded.dims[i] = d.dims[i];
    // Shifts the driver's strides up one slot so entry i is dimension i's stride and the innermost
    // is 0: driver strides {256, 4096} at rank 3 become {0, 256, 4096}.
    encoded.strides[i] = i == 0 ? 0 : d.strides[i - 1];
    encoded.box[i] = static_cast<uint16_t>(d.box[i]);
    encoded.element_strides[i] = static_cast<uint8_t>(d.element_strides[i]);
  }
  encoded.interleave = static_cast<uint8_t>(d.interleave);
  encoded.swizzle = static_cast<uint8_t>(d.swizzle);
  encoded.l2promo = static_cast<uint8_t>(d.l2promo);
  encoded.oob_fill = static_cast<uint8_t>(d.oob_fill);
  return encoded;
}

}  // namespace

// Restores the default, under which zero strides are accepted.
void reset_tensor_map_options() { g_zero_stride_accepted = true; }

}  // namespace kestrune_emu::runtime

namespace kestrune_emu {

void set_zero_stride_accepted(bool accepted) { runtime::g_zero_stride_accepted = accepted; }

}  // namespace kestrune_emu

using namespace kestrune_emu;
using namespace kestrune_emu::runtime;

// Our encoder, also under the driver's name. The driver keeps no runtime error state.
extern "C" CUresult cuTensorMapEncodeTiled(CUtensorMap* tensorMap, CUtensorMapDataType tensorDataType,
                                           cuuint32_t tensorRank, void* globalAddress, const cuuint64_t* globalDim,
                                           const cuuint64_t* globalStrides, const cuuint32_t* boxDim,
                                           const cuuint32_t* elementStrides, CUtensorMapInterleave interleave,
                                           CUtensorMapSwizzle swizzle, CUtensorMapL2promotion l2Promotion,
                                           CUtensorMapFloatOOBfill oobFill) {
  const TiledDescription description{tensorDataType, tensorRank, globalAddress, globalDim,   globalStrides,
                                     boxDim,         elementStrides, interleave, swizzle, l2Promotion, oobFill};
  // A fired encoder injection supplies the status in place of validate, so validation is skipped,
  // and an injected CUDA_SUCCESS still encodes.
  const std::optional<int> injected = encoder_injection().fire();
  const CUresult status = injected ? static_cast<CUresult>(*injected) : validate(tensorMap, description);
  if (status == CUDA_SUCCESS) {
    const EncodedTensorMap encoded = encode(description);
    // Zeroing the whole CUtensorMap first leaves any bytes past the EncodedTensorMap at zero.
    std::memset(tensorMap, 0, sizeof(CUtensorMap));
    std::memcpy(tensorMap, &encoded, sizeof(encoded));
  }
  // Logged on success and failure alike.
  log_call({.function = "cuTensorMapEncodeTiled", .status = status});
  return status;
}

extern "C" cudaError_t cudaGetDriverEntryPointByVersion(const char* symbol, void** funcPtr, unsigned int cudaVersion,
                                                        unsigned long long flags,
                                                        cudaDriverEntryPointQueryResult* driverStatus) {
  CallRecord record{.function = "cudaGetDriverEntryPointByVersion", .value = cudaVersion};
  // The symbol is recorded only when non-null, so a null symbol is still logged and then rejected.
  if (symbol) record.symbol = symbol;
  return runtime_call(std::move(record), [&](CallRecord&) {
    // A fired status injection returns before the argument checks and leaves funcPtr and
    // driverStatus untouched.
    if (const auto injected = entry_point_status_injection().fire()) return static_cast<cudaError_t>(*injected);
    if (!symbol || !funcPtr || (flags & ~kLookupFlags) != 0) return cudaErrorInvalidValue;
    cudaDriverEntryPointQueryResult query = cudaDriverEntryPointSymbolNotFound;
    // A fired query injection decides the result for any symbol; otherwise the symbol is compared
    // by content with the encoder's name, and every other name stays SymbolNotFound.
    if (const auto injected = entry_point_query_injection().fire()) {
      query = static_cast<cudaDriverEntryPointQueryResult>(*injected);
    } else if (symbol == kEncoderSymbol) {
      // A version of 12000 or later succeeds; anything lower reports VersionNotSufficent.
      query = cudaVersion >= kEncoderVersion ? cudaDriverEntryPointSuccess : cudaDriverEntryPointVersionNotSufficent;
    }
    *funcPtr = query == cudaDriverEntryPointSuccess ? reinterpret_cast<void*>(&cuTensorMapEncodeTiled) : nullptr;
    if (driverStatus) *driverStatus = query;
    return cudaSuccess;
  });
}

// Forwards unchanged, so the per-thread-default-stream form behaves identically.
extern "C" cudaError_t cudaGetDriverEntryPointByVersion_ptsz(const char* symbol, void** funcPtr,
                                                             unsigned int cudaVersion, unsigned long long flags,
                                                             cudaDriverEntryPointQueryResult* driverStatus) {
  return cudaGetDriverEntryPointByVersion(symbol, funcPtr, cudaVersion, flags, driverStatus);
}
