// Runs a test kernel straight through the engine with a hand-made KernelEntry, and keeps test buffers
// registered as device allocations.
#pragma once

#include <kestrune_emu/platform.h>
#include <kestrune_emu/shared_seams.h>

#include <gtest/gtest.h>

#include <kestrune_emu/engine.h>

#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace engine_test {

template <auto Kernel>
struct Entry;

template <class... Args, void (*Kernel)(Args...)>
struct Entry<Kernel> {
  template <size_t... I>
  static void call(void* const* params, std::index_sequence<I...>) {
    Kernel(*static_cast<std::decay_t<Args>*>(params[I])...);
  }
  static void invoke(void* const* params) { call(params, std::index_sequence_for<Args...>{}); }
  static const kestrune_emu::KernelEntry& get() {
    static const kestrune_emu::KernelEntry entry{reinterpret_cast<const void*>(Kernel), "test_kernel",
                                                 {sizeof(Args)...}, {alignof(Args)...}, &invoke, 1024, 1, 16};
    return entry;
  }
};

struct Shape {
  dim3 grid{1, 1, 1};
  dim3 block{32, 1, 1};
  size_t smem = 0;
  dim3 cluster{0, 0, 0};
};

template <auto Kernel, class... Params>
std::optional<kestrune_emu::KernelFault> run(const Shape& shape, Params... params) {
  std::tuple<Params...> storage(params...);
  std::vector<void*> pointers = std::apply([](auto&... p) { return std::vector<void*>{&p...}; }, storage);
  kestrune_emu::GridLaunch launch{&Entry<Kernel>::get(), shape.grid, shape.block, shape.cluster, shape.smem, pointers};
  return kestrune_emu::run_grid(launch);
}

// A host vector registered as device memory for its lifetime.
template <class T>
class DeviceBuffer {
 public:
  explicit DeviceBuffer(size_t n, T fill = T{}) : data_(n, fill) { register_(); }
  explicit DeviceBuffer(std::vector<T> values) : data_(std::move(values)) { register_(); }
  ~DeviceBuffer() { kestrune_emu::unregister_device_allocation(data_.data()); }
  DeviceBuffer(const DeviceBuffer&) = delete;
  DeviceBuffer& operator=(const DeviceBuffer&) = delete;
  T* get() { return data_.data(); }
  const std::vector<T>& host() const { return data_; }
  T& operator[](size_t i) { return data_[i]; }

 private:
  void register_() { kestrune_emu::register_device_allocation(data_.data(), data_.size() * sizeof(T)); }
  std::vector<T> data_;
};

// Restores the engine options after a test changes them.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = kestrune_emu::engine_options(); }
  void TearDown() override { kestrune_emu::engine_options() = saved_; }

 private:
  kestrune_emu::EngineOptions saved_;
};

inline void expect_no_fault(const std::optional<kestrune_emu::KernelFault>& fault) {
  EXPECT_FALSE(fault.has_value()) << (fault ? fault->report : std::string());
}

// Expects a fault with that error whose report contains every one of `phrases`.
inline void expect_fault(const std::optional<kestrune_emu::KernelFault>& fault, cudaError_t error,
                         std::initializer_list<const char*> phrases) {
  ASSERT_TRUE(fault.has_value()) << "no fault reported";
  EXPECT_EQ(fault->error, error) << fault->report;
  for (const char* phrase : phrases)
    EXPECT_NE(fault->report.find(phrase), std::string::npos) << "missing \"" << phrase << "\" in:\n" << fault->report;
}

inline uint32_t smem_addr(const void* p) { return kestrune_emu::ptx::cvta_to_shared(p); }

inline constexpr uint64_t kEvictFirst = 0x12F0000000000000ull;  // CuTe's evict-first L2 cache hint
inline constexpr uint32_t kHintNs = 10000000;                   // the kernels' try-wait suspend hint

inline void wait_parity(uint32_t bar, uint32_t parity) {
  while (!kestrune_emu::ptx::mbarrier_try_wait_parity(bar, parity, kHintNs)) {
  }
}

// Thread 0 initialises the barrier and fences; the block barrier publishes it.
inline void init_barrier_and_sync(uint32_t bar, uint32_t count) {
  if (threadIdx.x == 0) {
    kestrune_emu::ptx::mbarrier_init(bar, count);
    kestrune_emu::ptx::fence_mbarrier_init_release_cluster();
  }
  __syncthreads();
}

}  // namespace engine_test
