// Device memory: host memory with red zones, registered with the engine so that kernel accesses are checked.
#include "runtime_internal.h"

#include <cstddef>
#include <cstring>
#include <map>
#include <new>
#include <sstream>

namespace kestrune_emu::runtime {
namespace {

constexpr size_t kAllocationAlignment = 256;  // what cudaMalloc guarantees
// The size of each red zone, one before and one after the user bytes.
constexpr size_t kRedZoneBytes = 256;
constexpr unsigned char kRedZoneByte = 0xFD;
constexpr unsigned char kFreshByte = 0xA5;    // device memory starts with undefined content

struct Allocation {
  // Allocated with kAllocationAlignment and freed with the same alignment in release.
  std::byte* block;  // red zone, user bytes, slack up to the alignment, red zone
  // The size the caller asked for, without padding.
  size_t bytes;
  size_t block_bytes;
};

struct Allocations {
  std::mutex mutex;
  std::map<void*, Allocation> live;  // by user address
  // The sum of the requested sizes of live allocations, kept within totalGlobalMem.
  size_t total_bytes = 0;
};

Allocations& allocations() {
  static Allocations state;
  return state;
}

// The user size rounded up to the alignment, plus both red zones: 10 bytes gives 256 + 256 + 256 =
// 768, and 257 bytes gives 256 + 512 + 256 = 1024.
size_t guarded_bytes(size_t bytes) {
  return kRedZoneBytes + (bytes + kAllocationAlignment - 1) / kAllocationAlignment * kAllocationAlignment +
         kRedZoneBytes;
}

// The bytes around the user range that no access may touch: the leading red zone, the slack and the trailing one.
bool guard_intact(const Allocation& a, ptrdiff_t& first_bad_offset) {
  const std::byte* user = a.block + kRedZoneBytes;
  for (const std::byte* p = a.block; p < a.block + a.block_bytes; ++p) {
    // Jumps over the user bytes in one step; the bound check below guards the end of the block.
    if (p == user) p += a.bytes;
    if (p < a.block + a.block_bytes && *p != std::byte{kRedZoneByte}) {
      first_bad_offset = p - user;
      return false;
    }
  }
  return true;
}

void release(const Allocation& a) {
  // Unregistered before the memory is freed, so the engine holds no entry for freed bytes.
  unregister_device_allocation(a.block + kRedZoneBytes);
  ::operator delete[](a.block, std::align_val_t{kAllocationAlignment});
}

std::string red_zone_report(void* user, const Allocation& a, ptrdiff_t offset) {
  std::ostringstream text;
  text << "kestrune_emu: bytes around the allocation at " << user << " (" << a.bytes << " bytes) were overwritten, first at offset "
       << offset << ": a store outside the allocation";
  return text.str();
}

cudaError_t copy_bytes(void* dst, const void* src, size_t count, cudaMemcpyKind kind) {
  // The direction is checked before the count, so a bad kind fails even for zero bytes. Null
  // pointers are accepted when the count is 0.
  if (kind < cudaMemcpyHostToHost || kind > cudaMemcpyDefault) return cudaErrorInvalidMemcpyDirection;
  if (count == 0) return cudaSuccess;
  if (!dst || !src) return cudaErrorInvalidValue;
  // Every address here is host memory, so each direction is the same copy; memmove also handles
  // overlapping ranges.
  std::memmove(dst, src, count);
  return cudaSuccess;
}

}  // namespace

// Walks allocations in address order and reports only the first damaged one.
std::optional<KernelFault> check_red_zones() {
  Allocations& state = allocations();
  std::lock_guard lock(state.mutex);
  for (const auto& [user, allocation] : state.live) {
    ptrdiff_t offset = 0;
    if (!guard_intact(allocation, offset)) {
      return KernelFault{cudaErrorIllegalAddress, red_zone_report(user, allocation, offset)};
    }
  }
  return std::nullopt;
}

void free_all_allocations() {
  Allocations& state = allocations();
  std::lock_guard lock(state.mutex);
  for (const auto& [user, allocation] : state.live) release(allocation);
  state.live.clear();
  state.total_bytes = 0;
}

}  // namespace kestrune_emu::runtime

using namespace kestrune_emu;
using namespace kestrune_emu::runtime;

extern "C" cudaError_t cudaMalloc(void** devPtr, size_t size) {
  return runtime_call({.function = "cudaMalloc", .value = static_cast<long long>(size)}, [&](CallRecord&) {
    if (!devPtr) return cudaErrorInvalidValue;
    *devPtr = nullptr;
    if (size == 0) return cudaSuccess;
    Allocations& state = allocations();
    std::lock_guard lock(state.mutex);
    // total_bytes never exceeds totalGlobalMem, so this subtraction cannot wrap.
    if (size > current_properties().totalGlobalMem - state.total_bytes) return cudaErrorMemoryAllocation;
    const size_t block_bytes = guarded_bytes(size);
    auto* block = static_cast<std::byte*>(
        ::operator new[](block_bytes, std::align_val_t{kAllocationAlignment}, std::nothrow));
    if (!block) return cudaErrorMemoryAllocation;
    // The whole block is filled with the red-zone byte, then the user bytes are overwritten with
    // the fresh byte; the slack keeps the red-zone byte and is checked like the zones.
    std::memset(block, kRedZoneByte, block_bytes);
    std::byte* user = block + kRedZoneBytes;
    std::memset(user, kFreshByte, size);
    state.live.emplace(user, Allocation{block, size, block_bytes});
    state.total_bytes += size;
    // Registered so that the engine checks kernel accesses against this range.
    register_device_allocation(user, size);
    *devPtr = user;
    return cudaSuccess;
  });
}

// Waits for queued work first, as the runtime does.
extern "C" cudaError_t cudaFree(void* devPtr) {
  return runtime_call({.function = "cudaFree"}, [&](CallRecord&) {
    // A fault from queued work is returned before anything is freed, and the allocation stays
    // live.
    if (const cudaError_t fault = synchronize_all(); fault != cudaSuccess) return fault;
    if (!devPtr) return cudaSuccess;
    Allocations& state = allocations();
    std::lock_guard lock(state.mutex);
    const auto found = state.live.find(devPtr);
    // Only the exact address that cudaMalloc returned is found; a pointer inside an allocation
    // gives cudaErrorInvalidValue.
    if (found == state.live.end()) return cudaErrorInvalidValue;
    release(found->second);
    state.total_bytes -= found->second.bytes;
    state.live.erase(found);
    return cudaSuccess;
  });
}

extern "C" cudaError_t cudaMemcpy(void* dst, const void* src, size_t count, cudaMemcpyKind kind) {
  return runtime_call({.function = "cudaMemcpy", .value = static_cast<long long>(count)}, [&](CallRecord&) {
    // Queued launches run before the copy, so they see the memory as it was at their launch.
    if (const cudaError_t fault = synchronize_all(); fault != cudaSuccess) return fault;
    return copy_bytes(dst, src, count, kind);
  });
}

extern "C" cudaError_t cudaMemset(void* devPtr, int value, size_t count) {
  return runtime_call({.function = "cudaMemset", .value = value}, [&](CallRecord&) {
    if (const cudaError_t fault = synchronize_all(); fault != cudaSuccess) return fault;
    if (count == 0) return cudaSuccess;
    if (!devPtr) return cudaErrorInvalidValue;
    // memset stores value converted to unsigned char in each byte.
    std::memset(devPtr, value, count);
    return cudaSuccess;
  });
}

extern "C" cudaError_t cudaMemcpy_ptds(void* dst, const void* src, size_t count, cudaMemcpyKind kind) {
  return cudaMemcpy(dst, src, count, kind);
}

extern "C" cudaError_t cudaMemset_ptds(void* devPtr, int value, size_t count) {
  return cudaMemset(devPtr, value, count);
}
