// Shared-memory declarations for kernel source: one instance per running block, at the same place in every
// block's 32-bit shared window. Window layout: [0, 1024) reserved; static variables from 1024 on, each placed
// once per declaration site when the program loads; the dynamic area at static_shared_bytes().
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

// Part of the shared library's interface, whatever the default visibility.
#pragma GCC visibility push(default)

namespace kestrune_emu {

char* current_shared_window();   // the running block's window: cluster rank << 24 past a 2^32 boundary
char* current_dynamic_shared();  // the running block's dynamic area
// Places a static shared variable; returns its window offset. Called during program load only.
uint32_t reserve_static_shared(size_t bytes, size_t alignment);

namespace detail {
template <class Site, size_t Bytes, size_t Alignment>
struct StaticSharedSite {
  static const uint32_t offset;
};
template <class Site, size_t Bytes, size_t Alignment>
const uint32_t StaticSharedSite<Site, Bytes, Alignment>::offset = reserve_static_shared(Bytes, Alignment);
}  // namespace detail

template <class T, class Site>
inline T& static_shared() {
  static_assert(std::is_trivially_default_constructible_v<T>, "shared variables are not constructed");
  return *reinterpret_cast<T*>(current_shared_window() +
                               detail::StaticSharedSite<Site, sizeof(T), alignof(T)>::offset);
}

inline constexpr size_t kDynamicSharedAlignment = 1024;

template <class T, size_t Alignment>
struct DynamicSharedArray {
  static_assert(Alignment <= kDynamicSharedAlignment, "the dynamic area is 1024-aligned");
  operator T*() const { return reinterpret_cast<T*>(current_dynamic_shared()); }
};

}  // namespace kestrune_emu

#pragma GCC visibility pop

// Namespace scope; converts to `type*`, the running block's dynamic area.
#define TS_DYNAMIC_SHARED_ARRAY(type, name, alignment) \
  inline constexpr ::kestrune_emu::DynamicSharedArray<type, alignment> name {}

// Block scope; `name` is a `type&` to this block's instance.
#define TS_STATIC_SHARED(type, name)            \
  struct kestrune_emu_static_shared_##name {}; \
  type& name = ::kestrune_emu::static_shared<type, kestrune_emu_static_shared_##name>()
