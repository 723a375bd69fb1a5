// Emulated-build stand-in for <cutlass/arch/barrier.h>: shared-memory transaction barriers (mbarrier) and the
// barrier-initialisation fence. The stock header's host branches do nothing, so no barrier would ever exist.
#pragma once

#include <cstdint>

#include <kestrune_emu/platform.h>

#include <cute/arch/util.hpp>
#include <cutlass/cutlass.h>

namespace cutlass::arch {

// An 8-byte mbarrier object in shared memory. Never constructed: it is only ever an alias of shared bytes.
struct ClusterBarrier {
  using ValueType = uint64_t;

  ClusterBarrier() = delete;

  // mbarrier.init.shared::cta.b64: phase 0, arrival count `arrive_count`, no transaction bytes.
  void init(uint32_t arrive_count, kestrune_emu::CallSite site = kestrune_emu::CallSite::here()) const {
    init(&barrier_, arrive_count, site);
  }

  // One mbarrier.try_wait.parity: true once the phase of that parity has completed.
  bool try_wait(uint32_t phase, kestrune_emu::CallSite site = kestrune_emu::CallSite::here()) const {
    return try_wait(&barrier_, phase, site);
  }

  // Waits until the phase of that parity has completed.
  void wait(uint32_t phase, kestrune_emu::CallSite site = kestrune_emu::CallSite::here()) const {
    wait(&barrier_, phase, site);
  }

  static void init(ValueType const* smem_ptr, uint32_t arrive_count,
                   kestrune_emu::CallSite site = kestrune_emu::CallSite::here()) {
    kestrune_emu::ptx::mbarrier_init(cute::cast_smem_ptr_to_uint(smem_ptr, site), arrive_count, site);
  }

  static bool try_wait(ValueType const* smem_ptr, uint32_t phase,
                       kestrune_emu::CallSite site = kestrune_emu::CallSite::here()) {
    return kestrune_emu::ptx::mbarrier_try_wait_parity(cute::cast_smem_ptr_to_uint(smem_ptr, site), phase,
                                                       kSuspendTimeHintNs, site);
  }

  // The device loop: try_wait may give up after its suspend-time hint, so it is retried until it succeeds.
  static void wait(ValueType const* smem_ptr, uint32_t phase,
                   kestrune_emu::CallSite site = kestrune_emu::CallSite::here()) {
    while (!try_wait(smem_ptr, phase, site)) {
    }
  }

 protected:
  // Suspend-time hint of the wait loop, in nanoseconds.
  static constexpr uint32_t kSuspendTimeHintNs = 0x989680;

  ValueType barrier_;
};

// An mbarrier whose phases also wait for transaction bytes (TMA copies, st.async stores).
struct ClusterTransactionBarrier : public ClusterBarrier {
  ClusterTransactionBarrier() = delete;

  // mbarrier.arrive.expect_tx.shared::cta.b64: one arrival that also expects `transaction_bytes` more bytes.
  void arrive_and_expect_tx(uint32_t transaction_bytes,
                            kestrune_emu::CallSite site = kestrune_emu::CallSite::here()) const {
    arrive_and_expect_tx(&barrier_, transaction_bytes, site);
  }

  static void arrive_and_expect_tx(ValueType const* smem_ptr, uint32_t transaction_bytes,
                                   kestrune_emu::CallSite site = kestrune_emu::CallSite::here()) {
    kestrune_emu::ptx::mbarrier_arrive_expect_tx(cute::cast_smem_ptr_to_uint(smem_ptr, site), transaction_bytes,
                                                 site);
  }
};

// fence.mbarrier_init.release.cluster: makes earlier barrier inits visible to the TMA and to the other blocks
// of the cluster, once a block or cluster barrier follows.
inline void fence_barrier_init(kestrune_emu::CallSite site = kestrune_emu::CallSite::here()) {
  kestrune_emu::ptx::fence_mbarrier_init_release_cluster(site);
}

}  // namespace cutlass::arch
