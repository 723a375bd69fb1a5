// Host reference of the bfloat16 single-block selection: which positions a row's top-k consists of and the
// order in which the kernel writes them. Ties between equal values are decided by the order in which the kernel
// visits the row (a long row's tail first, then its body segments in permuted order), never by column.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <vector>

namespace bf16_reference {

constexpr uint32_t SEG_SIZE = 512;
constexpr uint32_t RESIDENT_WINDOW = 16384;
constexpr uint32_t SEG_PERM_MULTIPLIER = 3042569077u;
constexpr uint32_t SEG_PERM_OFFSET = 572924454u;

inline float to_float(uint16_t bits) {
  const uint32_t word = uint32_t{bits} << 16;
  float value;
  std::memcpy(&value, &word, sizeof(value));
  return value;
}

inline uint16_t to_bf16_bits(float value) {  // round to nearest even; NaN stays NaN
  uint32_t word;
  std::memcpy(&word, &value, sizeof(word));
  if (std::isnan(value)) return static_cast<uint16_t>((word >> 16) | 0x40);
  word += 0x7FFF + ((word >> 16) & 1);
  return static_cast<uint16_t>(word >> 16);
}

inline bool is_nan(uint16_t bits) { return (bits & 0x7F80) == 0x7F80 && (bits & 0x007F) != 0; }

inline uint32_t body_segments(uint32_t len) {
  const uint32_t num_segs = (len + SEG_SIZE - 1) / SEG_SIZE;
  return len <= RESIDENT_WINDOW ? 0 : (num_segs - 1) & ~7u;
}

// The kernel's visiting order of the positions of a row of `len` elements.
inline std::vector<uint32_t> processing_order(uint32_t len) {
  std::vector<uint32_t> order;
  order.reserve(len);
  const uint32_t body = body_segments(len);
  for (uint32_t p = SEG_SIZE * body; p < len; ++p) order.push_back(p);
  if (body == 0) return order;
  const uint32_t m = SEG_PERM_MULTIPLIER % body;
  for (uint32_t ordinal = 0; ordinal < body; ++ordinal) {
    const uint32_t segment = static_cast<uint32_t>((uint64_t{ordinal} * m + SEG_PERM_OFFSET) % body);
    for (uint32_t e = 0; e < SEG_SIZE; ++e) order.push_back(SEG_SIZE * segment + e);
  }
  return order;
}

inline bool has_nan(const uint16_t* row, uint32_t len) {
  return std::any_of(row, row + len, [](uint16_t bits) { return is_nan(bits); });
}

// The positions a NaN-free row longer than `topk` yields, in the order the kernel writes them: the largest
// values (+0 equal to -0), ties to the earlier visited; then in visiting order, or ascending when index-sorted.
inline std::vector<uint32_t> expected_selection(const uint16_t* row, uint32_t len, uint32_t topk, bool sorted_index) {
  std::vector<uint32_t> order = processing_order(len);
  std::vector<uint32_t> rank(len);
  for (uint32_t i = 0; i < len; ++i) rank[order[i]] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](uint32_t a, uint32_t b) { return to_float(row[a]) > to_float(row[b]); });
  order.resize(topk);
  if (sorted_index) {
    std::sort(order.begin(), order.end());
  } else {
    std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return rank[a] < rank[b]; });
  }
  return order;
}

}  // namespace bf16_reference
