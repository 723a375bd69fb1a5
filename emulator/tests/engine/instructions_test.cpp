// Single-instruction semantics: prmt versus __byte_perm, 128-bit shared byte order, float conversions.
#include "engine_test_support.h"

#include <cmath>
#include <cstring>
#include <limits>

using namespace engine_test;
namespace ptx = kestrune_emu::ptx;

namespace {

// Shared bytes for b128_kernel, which launches with 1024 bytes of dynamic shared memory.
TS_DYNAMIC_SHARED_ARRAY(uint8_t, instr_smem, 1024);

// Key of a packed bf16 pair, built the way the kernels do it: sign of byte 1 into bytes 0-1, of byte 3 into
// bytes 2-3, then OR 0x80008000 and XOR.
uint32_t distort_x2(uint32_t w) { return w ^ (ptx::prmt(w, 0, 0xBB99) | 0x80008000u); }

// A negative pattern is complemented and a non-negative one has its sign flipped, for example
// 0x8000 to 0x7FFF and 0x3F80 to 0xBF80.
uint16_t reference_key(uint16_t bits) { return (bits & 0x8000) ? static_cast<uint16_t>(~bits) : bits ^ 0x8000; }

TEST(Prmt, SignReplicationGivesTheDistortMask) {
  EXPECT_EQ(distort_x2(0x80003F80u), 0x7FFFBF80u);
  // Nibbles 9 and B have bit 3 set, so they replicate the sign of bytes 1 and 3. Byte 1 is 0x3F,
  // giving 0x0000 low, and byte 3 is 0x80, giving 0xFFFF high; OR 0x80008000 and XOR with w then
  // yields 0x7FFFBF80.
  EXPECT_EQ(ptx::prmt(0x80003F80u, 0, 0xBB99), 0xFFFF0000u);
  for (uint32_t w : {0x00000000u, 0xFFFFFFFFu, 0x7FFF8000u, 0xBF803F80u, 0x7F80FF80u, 0x12348765u})
    EXPECT_EQ(distort_x2(w), (uint32_t{reference_key(static_cast<uint16_t>(w >> 16))} << 16) |
                                 reference_key(static_cast<uint16_t>(w))) << std::hex << w;
}

TEST(Prmt, SelectsBytesOfBothOperands) {
  const uint32_t a = 0x33221100u, b = 0x77665544u;
  EXPECT_EQ(ptx::prmt(a, b, 0x3210), a);
  EXPECT_EQ(ptx::prmt(a, b, 0x7654), b);
  // Selector values 0-3 pick bytes of a and 4-7 bytes of b, so 0x5410 gives bytes 0x00, 0x11,
  // 0x44, 0x55 from low to high.
  EXPECT_EQ(ptx::prmt(a, b, 0x5410), 0x55441100u);
  EXPECT_EQ(ptx::prmt(0x00800000u, 0, 0x0A08), 0x00FF0000u);  // byte 0's sign into byte 0, byte 2's into byte 2
}

TEST(BytePerm, HasNoSignReplication) {
  const uint32_t a = 0x33221100u, b = 0x77665544u;
  EXPECT_EQ(__byte_perm(a, b, 0x5410), 0x55441100u);
  // Only the low 3 bits of each nibble count, so 0xBB99 acts as 0x3311: bytes 0x3F, 0x3F, 0x80,
  // 0x80 from low to high.
  EXPECT_EQ(__byte_perm(0x80003F80u, 0, 0xBB99), 0x00800000u | 0x80000000u | 0x3F3Fu);  // selector bit 3 ignored
  EXPECT_EQ(__byte_perm(0x8000FF80u, 0, 0x1111), 0xFFFFFFFFu);
}

void b128_kernel(uint32_t* out) {
  if (threadIdx.x != 0) return;
  uint32_t* s = reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(instr_smem));
  const uint32_t base = smem_addr(s);
  unsigned __int128 v = 0;
  // The loop runs from w = 3 down while shifting left, so word w of v, counted from the low end,
  // is 0xA0000000 + w.
  for (int w = 3; w >= 0; --w) v = (v << 32) | (0xA0000000u + static_cast<uint32_t>(w));
  ptx::st_shared_b128(base, v);
  // Reading word w at base + 4w checks that the low word of the 128-bit value sits at the lowest
  // address.
  for (int w = 0; w < 4; ++w) out[w] = ptx::ld_shared_b32(base + 4 * w);
  for (int w = 0; w < 4; ++w) ptx::st_shared_b32(base + 16 + 4 * w, 0x7FFF7FFFu - w);
  const unsigned __int128 back = ptx::ld_shared_b128(base + 16);
  for (int w = 0; w < 4; ++w) out[4 + w] = static_cast<uint32_t>(back >> (32 * w));
  const uint64_t nan_halves = 0x7FFFFFFF7FFFFFFFull;
  ptx::st_shared_b128(base + 32, (static_cast<unsigned __int128>(nan_halves) << 64) | nan_halves);
  // The values are compared as integers, so out[8] is 1 only if every bit of the NaN patterns came
  // back.
  out[8] = ptx::ld_shared_b128(base + 32) == ((static_cast<unsigned __int128>(nan_halves) << 64) | nan_halves);
}

TEST(SharedAccess, B128IsLittleEndianWordsAndBitExact) {
  DeviceBuffer<uint32_t> out(9);
  expect_no_fault(run<b128_kernel>(Shape{dim3{1}, dim3{32}, 1024}, out.get()));
  for (uint32_t w = 0; w < 4; ++w) EXPECT_EQ(out[w], 0xA0000000u + w);
  for (uint32_t w = 0; w < 4; ++w) EXPECT_EQ(out[4 + w], 0x7FFF7FFFu - w);
  EXPECT_EQ(out[8], 1u);
}

TEST(FloatIntrinsics, ConversionsSaturateAndKeepSubnormals) {
  // NaN and negative inputs give 0, fractions truncate toward zero, and values past the range
  // saturate to 0xFFFFFFFF.
  EXPECT_EQ(__float2uint_rz(std::numeric_limits<float>::quiet_NaN()), 0u);
  EXPECT_EQ(__float2uint_rz(-3.5f), 0u);
  EXPECT_EQ(__float2uint_rz(3.99f), 3u);
  EXPECT_EQ(__float2uint_rz(5e9f), 0xFFFFFFFFu);
  // Both operands are below 0x00800000, so they are subnormal and their bit patterns add as
  // integers: 8388599 + 7 = 8388606.
  EXPECT_EQ(__float_as_uint(__fadd_rn(__uint_as_float(8388599u), __uint_as_float(7u))), 8388606u);
  EXPECT_EQ(__float_as_uint(__uint_as_float(0x7FC01234u)), 0x7FC01234u);  // NaN payload kept
}

TEST(FloatIntrinsics, Bfloat16ConversionRoundsToNearestEvenWithCanonicalNaN) {
  auto bits = [](__nv_bfloat16 h) {
    uint16_t b;
    std::memcpy(&b, &h, 2);
    return b;
  };
  // 1 + 2^-8 lies halfway between 0x3F80 and 0x3F81 and rounds to the even 0x3F80. 1 + 3/256 lies
  // halfway between 0x3F81 and 0x3F82 and rounds to 0x3F82.
  EXPECT_EQ(bits(__float2bfloat16_rn(1.00390625f)), 0x3F80);
  EXPECT_EQ(bits(__float2bfloat16_rn(1.01171875f)), 0x3F82);
  EXPECT_EQ(bits(__float2bfloat16_rn(std::numeric_limits<float>::quiet_NaN())), 0x7FFF);
  EXPECT_EQ(bits(__float2bfloat16_rn(__uint_as_float(0x00010000u))), 0x0001);  // subnormal survives
}

TEST(BitIntrinsics, MatchTheirCudaDefinitions) {
  EXPECT_EQ(__popc(0xF0F0F0F1u), 17);
  EXPECT_EQ(__clz(0), 32);
  EXPECT_EQ(__clz(1), 31);
  EXPECT_EQ(__ffs(0), 0);
  // __ffs is 1-based, so bit 7 reports 8.
  EXPECT_EQ(__ffs(0x80), 8);
  EXPECT_EQ(__brev(0x00000001u), 0x80000000u);
  EXPECT_EQ(__brev(0x12345678u), 0x1E6A2C48u);
  // The high word is 0x1 and the low word is 0x80000000, so a left shift by 1 keeps the top 32
  // bits, 0x3. The shift count 40 clamps to 32, which leaves the low word, 0.
  EXPECT_EQ(__funnelshift_l(0x80000000u, 0x1u, 1), 0x3u);
  EXPECT_EQ(__funnelshift_r(0x1u, 0x1u, 1), 0x80000000u);
  EXPECT_EQ(__funnelshift_lc(0u, 0x5u, 40), 0u);
}

}  // namespace
