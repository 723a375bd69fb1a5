// The emulator's own encoding of a tiled tensor map inside the 128 opaque bytes of CUtensorMap. The encoder
// writes it, the TMA engine reads it at issue time. It holds no pointers into emulator state, so it survives
// every by-value copy of the map (kernel parameters, TmaParams).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cuda.h>

namespace kestrune_emu {

inline constexpr uint32_t kTensorMapMagic = 0x4B544D31u;  // "KTM1"
inline constexpr unsigned kTensorMapMaxRank = 5;

struct EncodedTensorMap {
  uint32_t magic;                                    // kTensorMapMagic
  uint8_t dtype;                                     // CUtensorMapDataType
  uint8_t rank;                                      // 1 .. kTensorMapMaxRank
  uint64_t global_address;
  uint64_t dims[kTensorMapMaxRank];                  // elements per dimension
  uint64_t strides[kTensorMapMaxRank];               // bytes; index i is dimension i, used for 1 .. rank-1
  uint16_t box[kTensorMapMaxRank];                   // box extent per dimension, 1 .. 256
  uint8_t element_strides[kTensorMapMaxRank];        // 1 .. 8
  uint8_t interleave;                                // CUtensorMapInterleave
  uint8_t swizzle;                                   // CUtensorMapSwizzle
  uint8_t l2promo;                                   // CUtensorMapL2promotion
  uint8_t oob_fill;                                  // CUtensorMapFloatOOBfill
};
static_assert(sizeof(EncodedTensorMap) <= sizeof(CUtensorMap), "the encoding must fit the opaque map");

// Bytes per element of a tensor-map data type, 0 for types the emulator does not model (sub-byte types).
inline constexpr uint32_t tensor_map_element_bytes(uint8_t dtype) {
  switch (dtype) {
    case CU_TENSOR_MAP_DATA_TYPE_UINT8: return 1;
    case CU_TENSOR_MAP_DATA_TYPE_UINT16:
    case CU_TENSOR_MAP_DATA_TYPE_FLOAT16:
    case CU_TENSOR_MAP_DATA_TYPE_BFLOAT16: return 2;
    case CU_TENSOR_MAP_DATA_TYPE_UINT32:
    case CU_TENSOR_MAP_DATA_TYPE_INT32:
    case CU_TENSOR_MAP_DATA_TYPE_FLOAT32:
    case CU_TENSOR_MAP_DATA_TYPE_FLOAT32_FTZ:
    case CU_TENSOR_MAP_DATA_TYPE_TFLOAT32:
    case CU_TENSOR_MAP_DATA_TYPE_TFLOAT32_FTZ: return 4;
    case CU_TENSOR_MAP_DATA_TYPE_UINT64:
    case CU_TENSOR_MAP_DATA_TYPE_INT64:
    case CU_TENSOR_MAP_DATA_TYPE_FLOAT64: return 8;
    default: return 0;
  }
}

}  // namespace kestrune_emu
