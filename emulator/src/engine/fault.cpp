// Fault reports: the first fault of a launch is kept and ends it; every report names the kernel, the block
// and thread, the call site and the state that made the operation wrong.
#include <cstdio>
#include <cstring>
#include <sstream>

#include "engine_internal.h"

namespace kestrune_emu::detail {

std::string describe_site(const CallSite& site) {
  // Without a file the line is ignored.
  if (site.file == nullptr) return "(no call site)";
  return std::string(site.file) + ":" + std::to_string(site.line);
}

std::string describe_thread(const Fiber& f) {
  const Block& b = *f.block;
  std::ostringstream out;
  out << "block (" << b.idx.x << ", " << b.idx.y << ", " << b.idx.z << ")";
  // The cluster rank is shown only when the cluster has more than one block, and the linear index
  // only when y or z is nonzero, e.g. thread (3, 1, 0).
  if (b.cluster->blocks.size() > 1) out << " cluster rank " << b.rank;
  out << ", thread (" << f.thread_idx.x << ", " << f.thread_idx.y << ", " << f.thread_idx.z << ")";
  if (f.thread_idx.y != 0 || f.thread_idx.z != 0) out << " linear " << f.tid;
  out << " warp " << f.warp << " lane " << f.lane;
  return out.str();
}

void record_fault(Launch& launch, cudaError_t error, std::string report) {
  // A worker with no cluster counts as cluster 0.
  const uint32_t cluster = worker().cluster != nullptr ? worker().cluster->index : 0;
  std::lock_guard<std::mutex> lock(launch.fault_mutex);
  // An equal index also returns, so the first fault within a cluster is kept and a later cluster's
  // fault never replaces an earlier one's.
  if (cluster >= launch.faulted_cluster.load()) return;
  launch.fault = KernelFault{error, std::move(report)};
  launch.faulted_cluster.store(cluster);
}

void fail_at(const Fiber* culprit, cudaError_t error, const std::string& what, const CallSite& site,
             const std::string& state) {
  Launch& launch = *worker().launch;
  std::ostringstream out;
  out << "kestrune_emu: " << what << "\n  kernel: " << launch.grid->kernel->name << "\n";
  // With no culprit the thread line is left out, and likewise the site line without a file.
  if (culprit != nullptr) out << "  " << describe_thread(*culprit) << "\n";
  if (site.file != nullptr) out << "  at " << describe_site(site) << "\n";
  if (!state.empty()) {
    out << "  state:";
    std::istringstream lines(state);
    std::string line;
    // A multi-line state puts each line on its own indented line; a single line follows "state:"
    // after a space.
    bool multiline = state.find('\n') != std::string::npos;
    while (std::getline(lines, line)) out << (multiline ? "\n    " : " ") << line;
    out << "\n";
  }
  record_fault(launch, error, out.str());
  // Unwinds the fiber to its entry once the fault is recorded.
  throw LaunchAborted{};
}

void fail(cudaError_t error, const std::string& what, const CallSite& site, const std::string& state) {
  // Blames whichever fiber the worker is running.
  fail_at(worker().current, error, what, site, state);
}

std::string describe_op(const AsyncOp& op) {
  std::ostringstream issued;
  issued << (op.kind == AsyncKind::tma ? "TMA copy" : "st.async") << " #" << op.id << " of " << op.bytes
         << " bytes to offset " << op.dst << " of block (" << op.dst_block->idx.x << ", " << op.dst_block->idx.y
         << ", " << op.dst_block->idx.z << "), issued by block (" << op.issuer_block.x << ", " << op.issuer_block.y
         << ", " << op.issuer_block.z << ") thread (" << op.issuer_thread.x << ", " << op.issuer_thread.y << ", "
         << op.issuer_thread.z << ") at " << describe_site(op.site) << " in barrier phase " << op.phase;
  return issued.str();
}

void fail_for_op(const AsyncOp& op, const std::string& what, const std::string& state) {
  // No culprit thread or site is given, so the copy's description starts the state and names its
  // issuer.
  fail_at(nullptr, cudaErrorLaunchFailure, what, {nullptr, 0}, describe_op(op) + "\n" + state);
}

void warn_once(const std::string& text) {
  Launch& launch = *worker().launch;
  std::lock_guard<std::mutex> lock(launch.warning_mutex);
  // The set keeps each text, so every distinct warning reaches stderr only once per launch.
  if (launch.warnings.insert(text).second) std::fprintf(stderr, "kestrune_emu warning: %s\n", text.c_str());
}

}  // namespace kestrune_emu::detail
