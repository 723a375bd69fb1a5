// Micro-benchmark of the engine's switching cost: block barrier round trips and warp shuffles per second.
#include <kestrune_emu/platform.h>
#include <kestrune_emu/engine.h>

#include <chrono>
#include <cstdio>

namespace {

// Both kernels loop this many times, and main divides by it to turn one launch's time into
// per-round rates.
constexpr int kRounds = 2000;

void barrier_kernel() {
  for (int i = 0; i < kRounds; ++i) __syncthreads();
}

void shuffle_kernel(unsigned* sink) {
  unsigned v = threadIdx.x;
  for (int i = 0; i < kRounds; ++i) v += __shfl_xor_sync(0xFFFFFFFFu, v, 1);
  if (v == 0xFFFFFFFFu) *sink = v;
}

// Times one run_grid call on the steady clock; a fault is printed and the elapsed time is still
// returned. The entry is static and overwritten on each call, and the launch holds its address.
double seconds(void (*invoke)(void* const*), dim3 grid, dim3 block, std::vector<void*> params) {
  static kestrune_emu::KernelEntry entry;
  entry = kestrune_emu::KernelEntry{nullptr, "bench", {}, {}, invoke, 1024, 1, 1};
  kestrune_emu::GridLaunch launch{&entry, grid, block, dim3{0, 0, 0}, 0, std::move(params)};
  const auto start = std::chrono::steady_clock::now();
  if (auto fault = kestrune_emu::run_grid(launch)) std::printf("fault: %s\n", fault->report.c_str());
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
  kestrune_emu::engine_options().worker_threads = 1;
  const double b = seconds([](void* const*) { barrier_kernel(); }, dim3{1}, dim3{512}, {});
  // If the launch takes 0.01 s, this prints 2000 / 0.01 = 200000 round trips/s and 0.01 / (2000 *
  // 512) s, about 9.8 ns, per arrival.
  std::printf("block barrier, 512 threads: %.0f round trips/s (%.1f ns per thread arrival)\n", kRounds / b,
              b / (double(kRounds) * 512) * 1e9);
  unsigned sink = 0;
  unsigned* sink_ptr = &sink;
  // The parameter vector holds the address of sink_ptr, so the invoker reads p[0] as unsigned** to
  // reach sink.
  const double s = seconds([](void* const* p) { shuffle_kernel(*static_cast<unsigned**>(p[0])); }, dim3{1}, dim3{512},
                           {&sink_ptr});
  std::printf("warp shuffle, 512 threads: %.2f M lane-shuffles/s\n", double(kRounds) * 512 / s / 1e6);
  return 0;
}
