// CUDA device intrinsics in the global namespace with their CUDA signatures, for kernel source compiled as
// host C++. Pure bit and float operations are inline; everything that involves other threads or memory
// checks goes to the engine, which takes the caller's site for its reports.
#pragma once

#include <cstdint>
#include <cstring>

#include <cuda_bf16.h>
#include <vector_types.h>

#include <kestrune_emu/call_site.h>

// Part of the shared library's interface, whatever the default visibility.
#pragma GCC visibility push(default)

namespace kestrune_emu::device {

// Which collective the engine runs at the rendezvous. The unsigned overloads of __reduce_min_sync
// and __reduce_max_sync map to the _u entries and the int overloads to the _s entries, so the
// engine can pick unsigned or signed ordering over the same widened bits.
enum class WarpOp : uint8_t {
  sync, shfl_idx, shfl_up, shfl_down, shfl_xor, shfl_up_pred, shfl_down_pred,
  ballot, any, all, reduce_add, reduce_or, reduce_and, reduce_xor, reduce_min_u, reduce_max_u,
  reduce_min_s, reduce_max_s, elect,
};
// What a collective gives back to one lane. The intrinsics below read only value, converting it
// back through from_bits or a cast; none of them reads predicate.
struct WarpResult {
  uint64_t value;
  bool predicate;
};
// One warp-collective rendezvous: value and arg are this lane's operands, width the shuffle width (or the
// instruction's c operand for the predicated forms).
WarpResult warp_collective(WarpOp op, uint32_t mask, uint64_t value, uint32_t arg, uint32_t width, CallSite site);

enum class BlockBarrierOp : uint8_t { sync, red_or, red_and, red_popc };
// For plain __syncthreads the predicate is passed as 0. The red_* forms return the block-wide
// reduction of every thread's predicate.
int block_barrier(BlockBarrierOp op, int predicate, CallSite site);

uint32_t active_lanes();
// __nanosleep ends up here, so the requested duration is dropped and only a yield to the engine
// remains.
void yield_thread();
uint32_t atomic_add_u32(void* address, uint32_t value, CallSite site);
void load_global(const void* p, void* dst, size_t bytes, CallSite site);
[[noreturn]] void trap(CallSite site);

// Returns the raw bytes of v in the low sizeof(T) bytes of a uint64_t, with the remaining bytes
// left zero. For example, a 2-byte __nv_bfloat16 leaves 6 zero bytes. memcpy avoids an aliasing
// cast, and the static_assert guarantees the value fits.
template <class T>
inline uint64_t to_bits(T v) {
  static_assert(sizeof(T) <= 8);
  uint64_t bits = 0;
  std::memcpy(&bits, static_cast<const void*>(&v), sizeof(T));
  return bits;
}
// Copies the first sizeof(T) bytes of bits back into a T. Unlike to_bits there is no size check
// here, so callers must use types of at most 8 bytes.
template <class T>
inline T from_bits(uint64_t bits) {
  T v;
  std::memcpy(static_cast<void*>(&v), &bits, sizeof(T));
  return v;
}

}  // namespace kestrune_emu::device

#pragma GCC visibility pop

// ---- block barriers -------------------------------------------------------------------------------------
inline void __syncthreads(kestrune_emu::CallSite site = kestrune_emu::CallSite::here()) {
  // CallSite::here() is a default argument, so it is evaluated at each caller's location, and
  // engine reports name the kernel line rather than this header.
  kestrune_emu::device::block_barrier(kestrune_emu::device::BlockBarrierOp::sync, 0, site);
}
inline int __syncthreads_or(int predicate, kestrune_emu::CallSite site = kestrune_emu::CallSite::here()) {
  return kestrune_emu::device::block_barrier(kestrune_emu::device::BlockBarrierOp::red_or, predicate, site);
}
inline int __syncthreads_and(int predicate, kestrune_emu::CallSite site = kestrune_emu::CallSite::here()) {
  return kestrune_emu::device::block_barrier(kestrune_emu::device::BlockBarrierOp::red_and, predicate, site);
}
inline int __syncthreads_count(int predicate, kestrune_emu::CallSite site = kestrune_emu::CallSite::here()) {
  // Returns how many threads of the block passed a non-zero predicate.
  return kestrune_emu::device::block_barrier(kestrune_emu::device::BlockBarrierOp::red_popc, predicate, site);
}
inline void __threadfence_block() {}
inline void __threadfence() {}
inline void __nanosleep(unsigned) { kestrune_emu::device::yield_thread(); }
[[noreturn]] inline void __trap(kestrune_emu::CallSite site = kestrune_emu::CallSite::here()) {
  kestrune_emu::device::trap(site);
}

// ---- warp collectives -----------------------------------------------------------------------------------
inline void __syncwarp(unsigned mask = 0xffffffffu, kestrune_emu::CallSite site = kestrune_emu::CallSite::here()) {
  // The full-warp mask is the default, with zero operands and width 32, because a plain warp sync
  // carries no data.
  kestrune_emu::device::warp_collective(kestrune_emu::device::WarpOp::sync, mask, 0, 0, 32, site);
}
inline unsigned __activemask() { return kestrune_emu::device::active_lanes(); }

// Each variable round-trips through to_bits and from_bits, so floats, doubles and bfloat16 pairs
// cross lanes as exact bit patterns. arg and width are cast to uint32_t, so a negative int lane
// such as -1 arrives as 0xFFFFFFFF and is interpreted by the engine.
#define KESTRUNE_EMU_SHUFFLE(name, op, T, ArgT)                                                               \
  inline T name(unsigned mask, T var, ArgT arg, int width = 32,                                               \
                kestrune_emu::CallSite site = kestrune_emu::CallSite::here()) {                               \
    using namespace kestrune_emu::device;                                                                    \
    return from_bits<T>(warp_collective(WarpOp::op, mask, to_bits(var), static_cast<uint32_t>(arg),           \
                                        static_cast<uint32_t>(width), site).value);                           \
  }
// The up and down shuffles take an unsigned delta, while the idx and xor shuffles take an int lane
// or mask, matching the CUDA signatures.
#define KESTRUNE_EMU_SHUFFLES(T)                          \
  KESTRUNE_EMU_SHUFFLE(__shfl_sync, shfl_idx, T, int)     \
  KESTRUNE_EMU_SHUFFLE(__shfl_up_sync, shfl_up, T, unsigned) \
  KESTRUNE_EMU_SHUFFLE(__shfl_down_sync, shfl_down, T, unsigned) \
  KESTRUNE_EMU_SHUFFLE(__shfl_xor_sync, shfl_xor, T, int)
// One set of four shuffle overloads per type. Every type listed is at most 8 bytes, which
// satisfies the static_assert in to_bits.
KESTRUNE_EMU_SHUFFLES(int)
KESTRUNE_EMU_SHUFFLES(unsigned)
KESTRUNE_EMU_SHUFFLES(long)
KESTRUNE_EMU_SHUFFLES(unsigned long)
KESTRUNE_EMU_SHUFFLES(long long)
KESTRUNE_EMU_SHUFFLES(unsigned long long)
KESTRUNE_EMU_SHUFFLES(float)
KESTRUNE_EMU_SHUFFLES(double)
KESTRUNE_EMU_SHUFFLES(__nv_bfloat16)
KESTRUNE_EMU_SHUFFLES(__nv_bfloat162)
#undef KESTRUNE_EMU_SHUFFLES
#undef KESTRUNE_EMU_SHUFFLE

#define KESTRUNE_EMU_WARP_VOTE(name, op, Result, T)                                                           \
  inline Result name(unsigned mask, T value, kestrune_emu::CallSite site = kestrune_emu::CallSite::here()) {  \
    using namespace kestrune_emu::device;                                                                    \
    return static_cast<Result>(                                                                               \
        warp_collective(WarpOp::op, mask, static_cast<uint64_t>(static_cast<uint32_t>(value)), 0, 32, site)   \
            .value);                                                                                          \
  }
KESTRUNE_EMU_WARP_VOTE(__ballot_sync, ballot, unsigned, int)
KESTRUNE_EMU_WARP_VOTE(__any_sync, any, int, int)
KESTRUNE_EMU_WARP_VOTE(__all_sync, all, int, int)
KESTRUNE_EMU_WARP_VOTE(__reduce_add_sync, reduce_add, unsigned, unsigned)
KESTRUNE_EMU_WARP_VOTE(__reduce_add_sync, reduce_add, int, int)
KESTRUNE_EMU_WARP_VOTE(__reduce_or_sync, reduce_or, unsigned, unsigned)
KESTRUNE_EMU_WARP_VOTE(__reduce_and_sync, reduce_and, unsigned, unsigned)
KESTRUNE_EMU_WARP_VOTE(__reduce_xor_sync, reduce_xor, unsigned, unsigned)
KESTRUNE_EMU_WARP_VOTE(__reduce_min_sync, reduce_min_u, unsigned, unsigned)
KESTRUNE_EMU_WARP_VOTE(__reduce_max_sync, reduce_max_u, unsigned, unsigned)
KESTRUNE_EMU_WARP_VOTE(__reduce_min_sync, reduce_min_s, int, int)
KESTRUNE_EMU_WARP_VOTE(__reduce_max_sync, reduce_max_s, int, int)
#undef KESTRUNE_EMU_WARP_VOTE

// ---- bit operations -------------------------------------------------------------------------------------
inline int __popc(unsigned x) { return __builtin_popcount(x); }
inline int __popcll(unsigned long long x) { return __builtin_popcountll(x); }
// __builtin_clz is undefined for 0, so zero is special-cased to return 32, the full width.
inline int __clz(int x) { return x == 0 ? 32 : __builtin_clz(static_cast<unsigned>(x)); }
inline int __clzll(long long x) { return x == 0 ? 64 : __builtin_clzll(static_cast<unsigned long long>(x)); }
// Returns the 1-based position of the lowest set bit, or 0 for 0. For example, 8 gives 4.
inline int __ffs(int x) { return __builtin_ffs(x); }
inline int __ffsll(long long x) { return __builtin_ffsll(x); }
// Swaps adjacent bits, then bit pairs, then nibbles, and finally reverses the bytes with bswap.
// For example, 1 becomes 0x80000000.
inline unsigned __brev(unsigned x) {
  x = ((x >> 1) & 0x55555555u) | ((x & 0x55555555u) << 1);
  x = ((x >> 2) & 0x33333333u) | ((x & 0x33333333u) << 2);
  x = ((x >> 4) & 0x0F0F0F0Fu) | ((x & 0x0F0F0F0Fu) << 4);
  return __builtin_bswap32(x);
}
// Reverses each 32-bit half and swaps the halves: the reversed low half becomes the high word.
inline unsigned long long __brevll(unsigned long long x) {
  return (static_cast<unsigned long long>(__brev(static_cast<unsigned>(x))) << 32) |
         __brev(static_cast<unsigned>(x >> 32));
}
// Result byte n is byte (s >> 4n) & 7 of {y, x}; unlike prmt, no sign replication.
inline unsigned __byte_perm(unsigned x, unsigned y, unsigned s) {
  // x sits in the low 32 bits, so selector values 0–3 pick bytes of x and 4–7 pick bytes of y.
  // Only four nibbles of s are read, each masked to 3 bits. For example, s = 0x3210 returns x and
  // s = 0x7654 returns y.
  const uint64_t bytes = (static_cast<uint64_t>(y) << 32) | x;
  unsigned result = 0;
  for (unsigned n = 0; n < 4; ++n) result |= static_cast<unsigned>((bytes >> (8 * ((s >> (4 * n)) & 7))) & 0xFF) << (8 * n);
  return result;
}
// The shift wraps modulo 32, so a shift of 36 acts as 4. The result is the high word of {hi, lo}
// after the shift, so a shift of 0 returns hi.
inline unsigned __funnelshift_l(unsigned lo, unsigned hi, unsigned shift) {
  const uint64_t both = (static_cast<uint64_t>(hi) << 32) | lo;
  return static_cast<unsigned>((both << (shift & 31)) >> 32);
}
// Shifts above 32 clamp to 32. At 32 the whole of lo moves into the high word, so a shift of 40
// returns lo.
inline unsigned __funnelshift_lc(unsigned lo, unsigned hi, unsigned shift) {
  const uint64_t both = (static_cast<uint64_t>(hi) << 32) | lo;
  return static_cast<unsigned>((both << (shift > 32 ? 32 : shift)) >> 32);
}
// The result is the low word of {hi, lo} shifted right, with the shift taken modulo 32, so a shift
// of 0 returns lo.
inline unsigned __funnelshift_r(unsigned lo, unsigned hi, unsigned shift) {
  const uint64_t both = (static_cast<uint64_t>(hi) << 32) | lo;
  return static_cast<unsigned>(both >> (shift & 31));
}
// Clamped like __funnelshift_lc, so any shift of 32 or more returns hi.
inline unsigned __funnelshift_rc(unsigned lo, unsigned hi, unsigned shift) {
  const uint64_t both = (static_cast<uint64_t>(hi) << 32) | lo;
  return static_cast<unsigned>(both >> (shift > 32 ? 32 : shift));
}

// ---- float operations (IEEE, round to nearest, subnormals kept) ------------------------------------------
inline unsigned __float_as_uint(float x) { return kestrune_emu::device::from_bits<unsigned>(kestrune_emu::device::to_bits(x)); }
inline float __uint_as_float(unsigned x) { return kestrune_emu::device::from_bits<float>(x); }
inline int __float_as_int(float x) { return static_cast<int>(__float_as_uint(x)); }
inline float __int_as_float(int x) { return __uint_as_float(static_cast<unsigned>(x)); }
inline float __fadd_rn(float a, float b) { return a + b; }
inline float __fsub_rn(float a, float b) { return a - b; }
inline float __fmul_rn(float a, float b) { return a * b; }
// cvt.rzi.u32.f32: truncation with saturation, NaN gives 0.
inline unsigned __float2uint_rz(float x) {
  // The negated comparison sends NaN, zero and every negative value to 0 in one test.
  if (!(x > 0.0f)) return 0u;
  // 4294967296.0f is 2^32. Every float below it truncates into range; the largest such float is
  // 4294967040.
  if (x >= 4294967296.0f) return 0xFFFFFFFFu;
  return static_cast<unsigned>(x);
}
inline int __float2int_rz(float x) {
  // The self-inequality test for NaN depends on the no-fast-math check in platform.h.
  if (x != x) return 0;
  if (x >= 2147483648.0f) return 0x7FFFFFFF;
  // -2^31 is exactly representable as a float, so the <= test saturates only values at or below
  // INT_MIN.
  if (x <= -2147483648.0f) return static_cast<int>(0x80000000u);
  return static_cast<int>(x);
}
// Large values round to nearest. For example, 16777217 becomes 16777216.0f.
inline float __uint2float_rn(unsigned x) { return static_cast<float>(x); }
inline float __int2float_rn(int x) { return static_cast<float>(x); }

// ---- memory ---------------------------------------------------------------------------------------------
template <class T>
inline T __ldg(const T* p, kestrune_emu::CallSite site = kestrune_emu::CallSite::here()) {
  // value stays uninitialised until load_global, which checks the address range, copies sizeof(T)
  // bytes into it.
  T value;
  kestrune_emu::device::load_global(p, &value, sizeof(T), site);
  return value;
}
inline unsigned atomicAdd(unsigned* address, unsigned value,
                          kestrune_emu::CallSite site = kestrune_emu::CallSite::here()) {
  return kestrune_emu::device::atomic_add_u32(address, value, site);
}
// The signed overload reuses the unsigned add, because two's-complement wrap makes the bits
// identical. For example, adding -1 adds 0xFFFFFFFF, and the old value is cast back to int.
inline int atomicAdd(int* address, int value, kestrune_emu::CallSite site = kestrune_emu::CallSite::here()) {
  return static_cast<int>(kestrune_emu::device::atomic_add_u32(address, static_cast<uint32_t>(value), site));
}
// The _block forms call the same engine function as the device-wide forms, so the scope of the
// atomic is not distinguished here.
inline unsigned atomicAdd_block(unsigned* address, unsigned value,
                                kestrune_emu::CallSite site = kestrune_emu::CallSite::here()) {
  return kestrune_emu::device::atomic_add_u32(address, value, site);
}
inline int atomicAdd_block(int* address, int value, kestrune_emu::CallSite site = kestrune_emu::CallSite::here()) {
  return static_cast<int>(kestrune_emu::device::atomic_add_u32(address, static_cast<uint32_t>(value), site));
}
