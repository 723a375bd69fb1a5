// Every strictness check fires on a seeded fault in a tiny kernel, with a report naming what went wrong.
#include "engine_test_support.h"

#include <cstring>

#include <kestrune_emu/tensor_map_layout.h>

using namespace engine_test;
namespace ptx = kestrune_emu::ptx;

namespace {

TS_DYNAMIC_SHARED_ARRAY(uint8_t, strict_smem, 1024);

constexpr uint32_t kFull = 0xFFFFFFFFu;
constexpr uint32_t kSlot = 1024;  // a 1024-aligned slot after the barriers

uint32_t dyn_addr(uint32_t offset = 0) { return smem_addr(static_cast<uint8_t*>(strict_smem)) + offset; }


CUtensorMap bf16_map(const void* base, uint64_t lines) {
  kestrune_emu::EncodedTensorMap m{};
  m.magic = kestrune_emu::kTensorMapMagic;
  m.dtype = CU_TENSOR_MAP_DATA_TYPE_BFLOAT16;
  m.rank = 3;
  m.global_address = reinterpret_cast<uint64_t>(base);
  m.dims[0] = 64;
  m.dims[1] = lines;
  m.dims[2] = 1;
  m.strides[1] = 128;
  m.strides[2] = 128 * lines;
  m.box[0] = 64;
  m.box[1] = 8;
  m.box[2] = 1;
  m.element_strides[0] = m.element_strides[1] = m.element_strides[2] = 1;
  m.swizzle = CU_TENSOR_MAP_SWIZZLE_128B;
  CUtensorMap map;
  std::memset(&map, 0, sizeof map);
  std::memcpy(&map, &m, sizeof m);
  return map;
}

// ---- 1. transaction accounting ---------------------------------------------------------------------------------

// mode 0: arms one box, then issues two (the first landing completes the phase with the second in flight);
// mode 1: reads the slot before waiting; mode 2: arms two boxes for one copy (the phase never completes);
// otherwise a correct round.
void tx_kernel(CUtensorMap map, int mode) {
  const uint32_t bar = dyn_addr(), slot = dyn_addr(kSlot);
  init_barrier_and_sync(bar, 1);
  if (threadIdx.x == 0) {
    if (mode == 0) {
      ptx::mbarrier_arrive_expect_tx(bar, 1024);
      ptx::cp_async_bulk_tensor_3d(slot, &map, 0, 0, 0, bar, kEvictFirst);
      ptx::cp_async_bulk_tensor_3d(slot + 1024, &map, 0, 0, 0, bar, kEvictFirst);
    } else {
      ptx::cp_async_bulk_tensor_3d(slot, &map, 0, 0, 0, bar, kEvictFirst);
      if (mode == 1) ptx::ld_shared_b32(slot + 64);
      ptx::mbarrier_arrive_expect_tx(bar, mode == 2 ? 2048 : 1024);
    }
  }
  wait_parity(bar, 0);
}

TEST(Strict, TooFewExpectedBytesIsReportedWhenThePhaseCompletes) {
  DeviceBuffer<uint16_t> input(64 * 8);
  const auto fault = run<tx_kernel>(Shape{dim3{1}, dim3{32}, 3072}, bf16_map(input.get(), 8), 0);
  expect_fault(fault, cudaErrorLaunchFailure, {"phase completed while an asynchronous copy", "TMA copy #",
                                               "strictness_test.cpp", "pending arrivals"});
}

TEST(Strict, ReadingBytesOfAnUnfinishedCopyIsReported) {
  DeviceBuffer<uint16_t> input(64 * 8);
  const auto fault = run<tx_kernel>(Shape{dim3{1}, dim3{32}, 2048}, bf16_map(input.get(), 8), 1);
  expect_fault(fault, cudaErrorLaunchFailure, {"asynchronous copy that is not yet complete", "wait on barrier"});
}

TEST(Strict, TooManyExpectedBytesDeadlocksWithEveryWaitDumped) {
  DeviceBuffer<uint16_t> input(64 * 8);
  const auto fault = run<tx_kernel>(Shape{dim3{1}, dim3{64}, 2048}, bf16_map(input.get(), 8), 2);
  expect_fault(fault, cudaErrorLaunchFailure,
               {"deadlock", "threads 0-63: mbarrier wait parity 0", "tx 1024", "pending arrivals 0 of 1"});
}

// ---- 2. deadlock: a thread skipping the barrier the others wait at --------------------------------------------

void skipped_collective_kernel() {
  if (threadIdx.x % 32 != 7) __syncwarp();
  const uint32_t bar = dyn_addr();
  init_barrier_and_sync(bar, 1);
  if (threadIdx.x % 32 == 7) wait_parity(bar, 0);
}

TEST(Strict, DeadlockDumpNamesCollectiveLanesAndBarrierWaits) {
  const auto fault = run<skipped_collective_kernel>(Shape{dim3{1}, dim3{64}, 1024});
  expect_fault(fault, cudaErrorLaunchFailure,
               {"deadlock", "warp collective __syncwarp mask 0xffffffff", "lanes present 0xffffff7f",
                "__syncthreads at", "thread 7: ", "of 64 live threads arrived"});
}

// ---- 3. shared memory: bounds, alignment, live barriers -------------------------------------------------------

void shared_fault_kernel(int mode) {
  const uint32_t bar = dyn_addr();
  init_barrier_and_sync(bar, 1);
  if (threadIdx.x != 3) return;
  switch (mode) {
    case 0: ptx::st_shared_b128(dyn_addr(2048), 0); break;          // one past the end of 2048 bytes
    case 1: ptx::ld_shared_b128(dyn_addr(1024 + 8)); break;        // 16-byte access at an 8-byte boundary
    case 2: ptx::st_shared_b32(dyn_addr(4), 0); break;              // inside the live barrier
    case 3: ptx::ld_shared_b32(dyn_addr(64) | (1u << 24)); break;  // the address of rank 1, which is absent
    case 4: {                                                       // plain store clobbers the barrier
      uint32_t* raw = static_cast<uint32_t*>(ptx::shared_to_generic(bar));
      raw[1] = 0;
      ptx::mbarrier_arrive(bar);
      break;
    }
  }
}

struct FaultCase {
  int mode;
  cudaError_t error;
  const char* phrase;
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << "mode " << c.mode << " (" << c.phrase << ")"; }

class SharedFault : public testing::TestWithParam<FaultCase> {};

TEST_P(SharedFault, IsReportedWithTheBlocksWindow) {
  const FaultCase c = GetParam();
  const auto fault = run<shared_fault_kernel>(Shape{dim3{1}, dim3{32}, 2048}, c.mode);
  expect_fault(fault, c.error, {c.phrase, "thread (3, 0, 0)", "strictness_test.cpp"});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SharedFault,
    testing::Values(FaultCase{0, cudaErrorIllegalAddress, "outside the block's allocation"},
                    FaultCase{1, cudaErrorMisalignedAddress, "misaligned shared-memory access"},
                    FaultCase{2, cudaErrorLaunchFailure, "overlaps a live mbarrier object"},
                    FaultCase{3, cudaErrorIllegalAddress, "access to another block's window"},
                    FaultCase{4, cudaErrorLaunchFailure, "overwritten by a plain (generic) store"}));

// ---- 4. global memory ------------------------------------------------------------------------------------------

void global_fault_kernel(uint8_t* base, int mode) {
  if (threadIdx.x != 0) return;
  uint8_t data[32] = {};
  switch (mode) {
    case 0: ptx::st_global_b128(base + 64, data); break;  // the buffer has 64 bytes
    case 1: ptx::st_global_b256(base + 16, data); break;  // 32-byte store at a 16-byte boundary
    case 2: (void)__ldg(reinterpret_cast<const unsigned*>(base + 64)); break;
    case 3: ptx::ld_global_nc_b128(base + 8, data); break;
  }
}

class GlobalFault : public testing::TestWithParam<FaultCase> {};

TEST_P(GlobalFault, IsReportedAgainstTheRegisteredAllocations) {
  const FaultCase c = GetParam();
  alignas(64) static uint8_t storage[128];
  kestrune_emu::register_device_allocation(storage, 64);
  const auto fault = run<global_fault_kernel>(Shape{dim3{1}, dim3{32}}, storage, c.mode);
  kestrune_emu::unregister_device_allocation(storage);
  expect_fault(fault, c.error, {c.phrase});
}

INSTANTIATE_TEST_SUITE_P(Cases, GlobalFault,
                         testing::Values(FaultCase{0, cudaErrorIllegalAddress, "global store outside"},
                                         FaultCase{1, cudaErrorMisalignedAddress, "needs 32-byte alignment"},
                                         FaultCase{2, cudaErrorIllegalAddress, "global load outside"},
                                         FaultCase{3, cudaErrorMisalignedAddress, "misaligned global load"}));

// The TMA reads whole lines: a row whose storage ends at its last element is over-read.
TEST(Strict, TmaFetchPastTheInputStorageIsReported) {
  DeviceBuffer<uint16_t> input(64 * 7 + 40);  // 8 lines of the map, storage ends inside line 7
  const auto fault = run<tx_kernel>(Shape{dim3{1}, dim3{32}, 2048}, bf16_map(input.get(), 8), 3);
  expect_fault(fault, cudaErrorIllegalAddress, {"TMA fetch outside every registered allocation", "(0..63, 7, 0)"});
}

// ---- 5. collectives and barriers with different operations, masks or call sites ---------------------------------

void divergence_kernel(int mode) {
  const uint32_t lane = threadIdx.x % 32;
  switch (mode) {
    case 0:
      if (lane < 16) (void)__ballot_sync(kFull, 1);
      else (void)__ballot_sync(kFull, 0);  // another call site
      break;
    case 1:
      if (lane == 0) (void)__reduce_add_sync(kFull, 1u);
      else (void)__ballot_sync(kFull, 1);
      break;
    case 2:
      if (threadIdx.x < 32) __syncthreads();
      else __syncthreads();
      break;
    case 3:
      if (lane == 31) return;
      (void)__shfl_sync(kFull, 1, 0);  // names an exited lane
      break;
    case 4:
      if (ptx::elect_sync(kFull)) (void)__ballot_sync(kFull, 1);  // collective inside an elected region
      break;
  }
}

class Divergence : public testing::TestWithParam<FaultCase> {};

TEST_P(Divergence, IsReported) {
  const FaultCase c = GetParam();
  expect_fault(run<divergence_kernel>(Shape{dim3{1}, dim3{64}}, c.mode), c.error, {c.phrase});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Divergence,
    testing::Values(FaultCase{0, cudaErrorLaunchFailure, "warp collective divergence"},
                    FaultCase{1, cudaErrorLaunchFailure, "warp collective divergence"},
                    FaultCase{2, cudaErrorLaunchFailure, "block barrier divergence"},
                    FaultCase{3, cudaErrorLaunchFailure, "exited"},
                    FaultCase{4, cudaErrorLaunchFailure, "exited"}));

// ---- 6. barrier life cycle -------------------------------------------------------------------------------------

void lifecycle_kernel(CUtensorMap map, int mode) {
  const uint32_t bar = dyn_addr(), slot = dyn_addr(kSlot);
  switch (mode) {
    case 0:  // arrive before any init
      if (threadIdx.x == 0) ptx::mbarrier_arrive(bar);
      break;
    case 1:  // TMA on a barrier whose init was not fenced
      if (threadIdx.x == 0) {
        ptx::mbarrier_init(bar, 1);
        ptx::cp_async_bulk_tensor_3d(slot, &map, 0, 0, 0, bar, kEvictFirst);
      }
      break;
    case 2:  // re-init while the phase has pending bytes
      init_barrier_and_sync(bar, 1);
      if (threadIdx.x == 0) {
        ptx::cp_async_bulk_tensor_3d(slot, &map, 0, 0, 0, bar, kEvictFirst);
        ptx::mbarrier_init(bar, 1);
      }
      break;
    case 3:  // a second expected arrival never comes: not quiescent at exit
      init_barrier_and_sync(bar, 2);
      if (threadIdx.x == 0) ptx::mbarrier_arrive(bar);
      break;
    case 4:  // another thread uses the barrier before a block barrier orders the init
      if (threadIdx.x == 0) ptx::mbarrier_init(bar, 1);
      if (threadIdx.x == 1) {
        for (int i = 0; i < 64; ++i) __nanosleep(0);
        ptx::mbarrier_arrive(bar);
      }
      break;
    case 5:  // copy still in flight when the block exits: thread 0 issues last and exits at once
      if (threadIdx.x != 0) return;
      ptx::mbarrier_init(bar, 1);
      ptx::fence_mbarrier_init_release_cluster();
      for (int i = 0; i < 1024; ++i) __nanosleep(0);
      ptx::mbarrier_arrive_expect_tx(bar, 1024);
      ptx::cp_async_bulk_tensor_3d(slot, &map, 0, 0, 0, bar, kEvictFirst);
      break;
  }
}

class Lifecycle : public testing::TestWithParam<FaultCase> {};

TEST_P(Lifecycle, IsReported) {
  const FaultCase c = GetParam();
  DeviceBuffer<uint16_t> input(64 * 8);
  expect_fault(run<lifecycle_kernel>(Shape{dim3{1}, dim3{32}, 2048}, bf16_map(input.get(), 8), c.mode), c.error,
               {c.phrase});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Lifecycle,
    testing::Values(FaultCase{0, cudaErrorLaunchFailure, "on an uninitialised mbarrier"},
                    FaultCase{1, cudaErrorLaunchFailure, "initialisation was not fenced"},
                    FaultCase{2, cudaErrorLaunchFailure, "re-initialised while live"},
                    FaultCase{3, cudaErrorLaunchFailure, "not quiescent"},
                    FaultCase{4, cudaErrorLaunchFailure, "before its initialisation is ordered"},
                    FaultCase{5, cudaErrorLaunchFailure, "still in flight into its shared memory"}));

void cluster_barrier() {
  ptx::barrier_cluster_arrive_relaxed();
  ptx::barrier_cluster_wait_acquire();
}

// mode 0: the barrier operand is the sender's own barrier; mode 1: the leader exits before the store;
// mode 2: the store is issued before a cluster barrier orders the leader's init.
void remote_kernel(int mode) {
  const uint32_t bar = dyn_addr(), data = dyn_addr(kSlot);
  init_barrier_and_sync(bar, 1);
  const uint32_t rank = ptx::cluster_ctarank();
  if (mode != 2) cluster_barrier();
  if (rank == 0) {
    if (mode == 1) return;
    if (threadIdx.x == 0) ptx::mbarrier_arrive_expect_tx(bar, 16);
    wait_parity(bar, 0);
    return;
  }
  if (threadIdx.x != 0) return;
  for (int i = 0; i < 256; ++i) __nanosleep(0);
  ptx::st_async_v2_b64(ptx::mapa_shared_cluster(data, 0), 1, 2, mode == 0 ? bar : ptx::mapa_shared_cluster(bar, 0));
}

class Remote : public testing::TestWithParam<FaultCase> {};

TEST_P(Remote, IsReported) {
  const FaultCase c = GetParam();
  expect_fault(run<remote_kernel>(Shape{dim3{2}, dim3{32}, 2048, dim3{2, 1, 1}}, c.mode), c.error, {c.phrase});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Remote,
    testing::Values(FaultCase{0, cudaErrorLaunchFailure, "dst CTA != mbar CTA"},
                    FaultCase{1, cudaErrorLaunchFailure, "into a block that has exited"},
                    FaultCase{2, cudaErrorLaunchFailure, "not ordered after the barrier's initialisation"}));

// ---- 7. races between ordering points --------------------------------------------------------------------------

void race_kernel(int mode) {
  uint32_t* counters = reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(strict_smem));
  const uint32_t a = smem_addr(counters), t = threadIdx.x;
  if (t == 0) ptx::st_shared_b32(a, 0);
  __syncthreads();
  switch (mode) {
    case 0: ptx::st_shared_b32(a, t); break;                                // write-write
    case 1:                                                                   // read, then another thread writes
      if (t == 5) ptx::st_shared_b32(a, 1);
      else if (t == 9) (void)ptx::ld_shared_b32(a);
      break;
    case 2: ptx::red_shared_add_u32(a, 1); break;                            // atomics only: no race
    case 3:                                                                   // atomic against a plain read
      if (t == 2) (void)ptx::ld_shared_b32(a);
      else ptx::red_shared_add_u32(a, 1);
      break;
    case 4:                                                                   // ordered by the barrier
      if (t == 5) ptx::st_shared_b32(a, 1);
      __syncthreads();
      (void)ptx::ld_shared_b32(a);
      break;
    case 5:                                                                   // lanes of a warp, ordered by __syncwarp
      if (t == 1) ptx::st_shared_b32(a, 7);
      __syncwarp();
      if (t == 2) (void)ptx::ld_shared_b32(a);
      break;
    case 6:                                                                   // lanes of different warps, __syncwarp only
      if (t == 1) ptx::st_shared_b32(a, 7);
      __syncwarp();
      if (t == 40) (void)ptx::ld_shared_b32(a);
      break;
  }
}

struct RaceCase {
  int mode;
  bool races;
};

void PrintTo(const RaceCase& c, std::ostream* os) { *os << "mode " << c.mode << (c.races ? " races" : " ordered"); }

class Race : public EngineTest, public testing::WithParamInterface<RaceCase> {};

TEST_P(Race, IsReportedExactlyBetweenUnorderedAccesses) {
  const RaceCase c = GetParam();
  for (uint64_t seed = 1; seed <= 3; ++seed) {
    kestrune_emu::engine_options().schedule_seed = seed;
    const auto fault = run<race_kernel>(Shape{dim3{1}, dim3{64}, 1024}, c.mode);
    if (c.races)
      expect_fault(fault, cudaErrorLaunchFailure, {"race on shared memory", "strictness_test.cpp"});
    else
      expect_no_fault(fault);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, Race,
                         testing::Values(RaceCase{0, true}, RaceCase{1, true}, RaceCase{2, false}, RaceCase{3, true},
                                         RaceCase{4, false}, RaceCase{5, false}, RaceCase{6, true}));

// Race checking off: the same fault passes silently (the option exists for speed).
TEST_F(EngineTest, RaceCheckingCanBeSwitchedOff) {
  kestrune_emu::engine_options().check_races = false;
  expect_no_fault(run<race_kernel>(Shape{dim3{1}, dim3{64}, 1024}, 0));
}

// A copy issued over bytes that other threads read since the last ordering point: the ring-refill hazard.
void refill_kernel(CUtensorMap map) {
  const uint32_t bar = dyn_addr(), slot = dyn_addr(kSlot);
  init_barrier_and_sync(bar, 1);
  (void)ptx::ld_shared_b32(slot + 4 * threadIdx.x);
  if (threadIdx.x == 0) {
    for (int i = 0; i < 64; ++i) __nanosleep(0);
    ptx::mbarrier_arrive_expect_tx(bar, 1024);
    ptx::cp_async_bulk_tensor_3d(slot, &map, 0, 0, 0, bar, kEvictFirst);
  }
  wait_parity(bar, 0);
}

TEST(Strict, RefillOverBytesStillBeingReadIsARace) {
  DeviceBuffer<uint16_t> input(64 * 8);
  expect_fault(run<refill_kernel>(Shape{dim3{1}, dim3{32}, 2048}, bf16_map(input.get(), 8)), cudaErrorLaunchFailure,
               {"race on shared memory", "read by"});
}


// ---- 8. bytes an asynchronous copy delivered -------------------------------------------------------------------

class Delivered : public EngineTest {
 protected:
  // Copies land at issue: the bytes are there and their phase complete before any thread looks.
  void SetUp() override {
    EngineTest::SetUp();
    kestrune_emu::engine_options().completion = kestrune_emu::CompletionSchedule::early;
  }
};

enum DeliveryOrder { kReaderWaits, kBlockBarrier, kWarpCollective, kNoOrder, kEarlierPhaseOnly };

// Thread 0 loads the slot in phase 0 and waits for it; `reader` reads it after the ordering `order`.
void delivery_kernel(CUtensorMap map, int order, uint32_t reader) {
  const uint32_t bar = dyn_addr(), slot = dyn_addr(kSlot), t = threadIdx.x;
  init_barrier_and_sync(bar, 1);
  const auto load = [&] {
    ptx::mbarrier_arrive_expect_tx(bar, 1024);
    ptx::cp_async_bulk_tensor_3d(slot, &map, 0, 0, 0, bar, kEvictFirst);
  };
  if (t == 0) {
    load();
    wait_parity(bar, 0);
  }
  switch (order) {
    case kReaderWaits:
      if (t == reader) wait_parity(bar, 0);
      break;
    case kBlockBarrier: __syncthreads(); break;
    case kWarpCollective: __syncwarp(); break;
    case kEarlierPhaseOnly:  // the reader waited for phase 0, the bytes are phase 1's
      wait_parity(bar, 0);
      __syncthreads();
      if (t == 0) load();
      break;
  }
  if (t != reader) return;
  for (int i = 0; i < 256; ++i) __nanosleep(0);
  (void)ptx::ld_shared_b32(slot + 64);
}

struct DeliveryCase {
  int order;
  uint32_t reader;
  const char* phrase;  // null: ordered
};

void PrintTo(const DeliveryCase& c, std::ostream* os) {
  *os << "order " << c.order << ", reader " << c.reader << (c.phrase ? " unordered" : " ordered");
}

class DeliveredRead : public Delivered, public testing::WithParamInterface<DeliveryCase> {};

TEST_P(DeliveredRead, IsValidOnlyAfterAWaitThroughItsPhase) {
  const DeliveryCase c = GetParam();
  DeviceBuffer<uint16_t> input(64 * 8);
  const auto fault = run<delivery_kernel>(Shape{dim3{1}, dim3{64}, 2048}, bf16_map(input.get(), 8), c.order, c.reader);
  if (c.phrase == nullptr) return expect_no_fault(fault);
  expect_fault(fault, cudaErrorLaunchFailure,
               {"read of shared memory an asynchronous copy delivered, not ordered after a wait on the barrier phase "
                "that counted the copy",
                "TMA copy #", "counted by the mbarrier at shared offset", "strictness_test.cpp", c.phrase});
}

INSTANTIATE_TEST_SUITE_P(
    Orders, DeliveredRead,
    testing::Values(DeliveryCase{kReaderWaits, 5, nullptr}, DeliveryCase{kBlockBarrier, 40, nullptr},
                    DeliveryCase{kWarpCollective, 1, nullptr},
                    DeliveryCase{kWarpCollective, 40, "first waited through by thread (0, 0, 0)"},
                    DeliveryCase{kNoOrder, 5, "this thread has waited through 0 of its phases"},
                    DeliveryCase{kEarlierPhaseOnly, 5, "no thread has waited through phase 1"}));

// Thread 0 loads the slot again, after a wait on the first load's phase by thread 5 only (mode 0) or with a
// block barrier after that wait (mode 1).
void reload_kernel(CUtensorMap map, int mode) {
  const uint32_t bar = dyn_addr(), slot = dyn_addr(kSlot), t = threadIdx.x;
  init_barrier_and_sync(bar, 1);
  const auto load = [&] {
    ptx::mbarrier_arrive_expect_tx(bar, 1024);
    ptx::cp_async_bulk_tensor_3d(slot, &map, 0, 0, 0, bar, kEvictFirst);
  };
  if (t == 0) load();
  if (t == 5) wait_parity(bar, 0);
  if (mode == 1) __syncthreads();
  if (t != 0) return;
  for (int i = 0; i < 256; ++i) __nanosleep(0);
  load();
  wait_parity(bar, 1);
}

TEST_F(Delivered, ReloadIsOrderedOnlyAfterAWaitOnTheEarlierCopy) {
  DeviceBuffer<uint16_t> input(64 * 8);
  expect_fault(run<reload_kernel>(Shape{dim3{1}, dim3{32}, 2048}, bf16_map(input.get(), 8), 0),
               cudaErrorLaunchFailure,
               {"asynchronous copy into shared memory an asynchronous copy delivered, not ordered after a wait",
                "first waited through by thread (5, 0, 0)"});
  expect_no_fault(run<reload_kernel>(Shape{dim3{1}, dim3{32}, 2048}, bf16_map(input.get(), 8), 1));
}

// Rank 0 reads the slot after a cluster barrier, then passes a block barrier; rank 1's store into the slot is
// ordered after those reads only by a second cluster barrier (mode 1), never by rank 0's block barrier.
void remote_reuse_kernel(int mode) {
  const uint32_t bar = dyn_addr(), data = dyn_addr(kSlot);
  init_barrier_and_sync(bar, 1);
  cluster_barrier();
  const uint32_t rank = ptx::cluster_ctarank();
  if (rank == 0) (void)ptx::ld_shared_b32(data + 4 * (threadIdx.x % 4));
  __syncthreads();
  if (mode == 1) cluster_barrier();
  if (rank == 0) {
    if (threadIdx.x == 0) ptx::mbarrier_arrive_expect_tx(bar, 16);
    wait_parity(bar, 0);
    return;
  }
  if (threadIdx.x != 0) return;
  for (int i = 0; i < 256; ++i) __nanosleep(0);
  ptx::st_async_v2_b64(ptx::mapa_shared_cluster(data, 0), 1, 2, ptx::mapa_shared_cluster(bar, 0));
}

TEST(Strict, RemoteStoreOverBytesReadSinceTheClusterBarrierIsARace) {
  const Shape pair{dim3{2}, dim3{32}, 2048, dim3{2, 1, 1}};
  expect_fault(run<remote_reuse_kernel>(pair, 0), cudaErrorLaunchFailure,
               {"race on shared memory: this asynchronous copy", "read by", "with no cluster barrier between"});
  expect_no_fault(run<remote_reuse_kernel>(pair, 1));
}

// Rank 1 stores twice into rank 0's slot, each store counted by rank 0's barrier, which rank 0 waits through.
// Only a cluster barrier after rank 0's first wait (mode 1) orders the second store after it.
void remote_redelivery_kernel(int mode) {
  const uint32_t bar = dyn_addr(), data = dyn_addr(kSlot);
  init_barrier_and_sync(bar, 1);
  cluster_barrier();
  const uint32_t rank = ptx::cluster_ctarank();
  const bool active = threadIdx.x == 0;
  const auto store = [&] {
    ptx::st_async_v2_b64(ptx::mapa_shared_cluster(data, 0), 1, 2, ptx::mapa_shared_cluster(bar, 0));
  };
  const auto receive = [&](uint32_t parity) {
    ptx::mbarrier_arrive_expect_tx(bar, 16);
    wait_parity(bar, parity);
  };
  if (active && rank == 0) receive(0);
  if (active && rank == 1) store();
  if (mode == 1) cluster_barrier();
  if (!active) return;
  if (rank == 0) {
    receive(1);
    return;
  }
  for (int i = 0; i < 256; ++i) __nanosleep(0);
  store();
}

TEST_F(Delivered, RemoteStoreOverDeliveredBytesNeedsAClusterBarrierAfterTheirWait) {
  const Shape pair{dim3{2}, dim3{32}, 2048, dim3{2, 1, 1}};
  expect_fault(run<remote_redelivery_kernel>(pair, 0), cudaErrorLaunchFailure,
               {"asynchronous copy into shared memory an asynchronous copy delivered, not ordered after a wait",
                "first waited through by thread (0, 0, 0)", "no cluster barrier since orders that wait"});
  expect_no_fault(run<remote_redelivery_kernel>(pair, 1));
}

// Thread 0 loads and never waits; thread 1 reads a while later. Late completion keeps the copy in flight while
// any thread can run; early completion has landed it and completed its phase.
void unwaited_read_kernel(CUtensorMap map) {
  const uint32_t bar = dyn_addr(), slot = dyn_addr(kSlot);
  init_barrier_and_sync(bar, 1);
  if (threadIdx.x == 0) {
    ptx::mbarrier_arrive_expect_tx(bar, 1024);
    ptx::cp_async_bulk_tensor_3d(slot, &map, 0, 0, 0, bar, kEvictFirst);
  }
  if (threadIdx.x != 1) return;
  for (int i = 0; i < 64; ++i) __nanosleep(0);
  (void)ptx::ld_shared_b32(slot);
}

struct ScheduleCase {
  kestrune_emu::CompletionSchedule schedule;
  const char* phrase;
};

void PrintTo(const ScheduleCase& c, std::ostream* os) { *os << kestrune_emu::completion_schedule_name(c.schedule); }

class CompletionSchedule : public EngineTest, public testing::WithParamInterface<ScheduleCase> {};

TEST_P(CompletionSchedule, DecidesWhatAnUnwaitedReadFinds) {
  const ScheduleCase c = GetParam();
  kestrune_emu::engine_options().completion = c.schedule;
  DeviceBuffer<uint16_t> input(64 * 8);
  for (uint64_t seed = 1; seed <= 3; ++seed) {
    kestrune_emu::engine_options().schedule_seed = kestrune_emu::engine_options().completion_seed = seed;
    expect_fault(run<unwaited_read_kernel>(Shape{dim3{1}, dim3{32}, 2048}, bf16_map(input.get(), 8)),
                 cudaErrorLaunchFailure, {c.phrase, "thread (1, 0, 0)"});
  }
}

INSTANTIATE_TEST_SUITE_P(
    Schedules, CompletionSchedule,
    testing::Values(ScheduleCase{kestrune_emu::CompletionSchedule::late, "asynchronous copy that is not yet complete"},
                    ScheduleCase{kestrune_emu::CompletionSchedule::early, "not ordered after a wait"}));

TEST(CompletionScheduleDefault, IsNamedByTheEnvironment) {
  EXPECT_EQ(kestrune_emu::default_engine_options().completion, kestrune_emu::CompletionSchedule::random);
  setenv("KESTRUNE_EMU_COMPLETION", "late", 1);
  const kestrune_emu::EngineOptions late = kestrune_emu::default_engine_options();
  unsetenv("KESTRUNE_EMU_COMPLETION");
  EXPECT_EQ(late.completion, kestrune_emu::CompletionSchedule::late);
  EXPECT_EQ(kestrune_emu::completion_schedule_named("early"), kestrune_emu::CompletionSchedule::early);
  EXPECT_EQ(kestrune_emu::completion_schedule_named("soon"), std::nullopt);
}

// ---- 9. mbarrier.init as a write of the barrier ----------------------------------------------------------------

// mode 0: one lane of every warp initialises the barrier; mode 1: thread 1's arrival completes phase 0 and thread
// 0 initialises the barrier again with nothing ordering the two; mode 2: the same with a block barrier between.
void init_race_kernel(int mode) {
  const uint32_t bar = dyn_addr(), t = threadIdx.x;
  if (mode == 0) {
    if (ptx::elect_sync(kFull)) ptx::mbarrier_init(bar, 1);
    return;
  }
  init_barrier_and_sync(bar, 1);
  if (t == 1) ptx::mbarrier_arrive(bar);
  if (mode == 2) __syncthreads();
  if (t != 0) return;
  for (int i = 0; i < 256; ++i) __nanosleep(0);
  ptx::mbarrier_init(bar, 1);
}

TEST(Strict, InitialisationRacesWithOtherInitialisationsAndArrivals) {
  const Shape block{dim3{1}, dim3{64}, 1024};
  expect_fault(run<init_race_kernel>(block, 0), cudaErrorLaunchFailure,
               {"race on an mbarrier: this mbarrier.init conflicts with an earlier access of another thread",
                "mbarrier.init by thread", "strictness_test.cpp"});
  expect_fault(run<init_race_kernel>(block, 1), cudaErrorLaunchFailure,
               {"this mbarrier.init conflicts", "mbarrier arrival or wait by thread (1, 0, 0)"});
  expect_no_fault(run<init_race_kernel>(block, 2));
}

}  // namespace
