// The call and launch logs, fault injection, reset and the parsing of kernel names for tests.
#include "runtime_internal.h"

#include <cctype>
#include <deque>
#include <map>

namespace kestrune_emu::runtime {
namespace {

// Shared state behind the call and launch logs; every field is read and written only with mutex
// held. The launches deque always holds consecutive ids that end at next_launch_id - 1, so a
// launch with a given id sits at index id - first_launch_id.
struct Logs {
  std::mutex mutex;
  std::deque<CallRecord> calls;
  std::deque<LaunchRecord> launches;  // ids first_launch_id ...
  uint64_t first_launch_id = 0;
  // Ids are never reused, not even across a clear, so an update that arrives for a launch from
  // before the clear can still be told apart by its id alone.
  uint64_t next_launch_id = 0;
  uint64_t counted_from_id = 0;       // the first launch since the last clear
  // The totals keep counting calls and launches that have already dropped out of the bounded
  // deques; only reset_logs sets them back to zero.
  LogCounts counts;
};

// Appends one record and drops at most the oldest one, so a log that was within window before the
// call is within it after.
template <typename Record>
void append_bounded(std::deque<Record>& log, Record record, size_t window) {
  log.push_back(std::move(record));
  if (log.size() > window) log.pop_front();
}

// Built on first use as a function-local static, so the logs exist before any other static
// initializer can log a call.
Logs& logs() {
  static Logs state;
  return state;
}

}  // namespace

void log_call(CallRecord record) {
  Logs& state = logs();
  std::lock_guard lock(state.mutex);
  append_bounded(state.calls, std::move(record), kCallLogWindow);
  // The call is counted even when its record has just been pushed out of the window.
  ++state.counts.calls;
}

uint64_t log_launch(LaunchRecord record) {
  Logs& state = logs();
  std::lock_guard lock(state.mutex);
  // The id is stamped into the record before it is stored, then next_launch_id moves on. Example:
  // with a window of 2, logging ids 0, 1 and 2 leaves the deque holding 1 and 2.
  const uint64_t id = record.id = state.next_launch_id++;
  append_bounded(state.launches, std::move(record), kLaunchLogWindow);
  // Refreshed after the append because the append may have dropped the oldest record; in the
  // example above first_launch_id becomes 1.
  state.first_launch_id = state.launches.front().id;
  ++state.counts.launches;
  return id;
}

void update_launch(uint64_t id, LaunchState launch_state, const GridCounters& counters,
                   const std::string& fault_report) {
  Logs& state = logs();
  std::lock_guard lock(state.mutex);
  if (id < state.counted_from_id) return;  // the log was cleared since
  // Each update that reports a final state adds one to that state's total, whether or not the
  // record is still in the window; queued changes no total.
  switch (launch_state) {
    case LaunchState::completed: ++state.counts.completed; break;
    case LaunchState::faulted: ++state.counts.faulted; break;
    case LaunchState::dropped: ++state.counts.dropped; break;
    case LaunchState::queued: break;
  }
  if (id < state.first_launch_id) return;  // it has left the window
  // Example: with first_launch_id 5, id 7 is at index 2. The id must come from log_launch, so it
  // is below next_launch_id and inside the deque.
  LaunchRecord& record = state.launches[id - state.first_launch_id];
  record.state = launch_state;
  record.tma_bytes = counters.tma_bytes;
  record.global_bytes_written = counters.global_bytes_written;
  record.fault_report = fault_report;
}

void reset_logs() {
  Logs& state = logs();
  std::lock_guard lock(state.mutex);
  state.calls.clear();
  state.launches.clear();
  // Both bounds move to the next id to be handed out, so the empty deque lines up with the next
  // launch and every earlier id is ignored by update_launch.
  state.first_launch_id = state.counted_from_id = state.next_launch_id;
  state.counts = {};
}

// Re-arming replaces any earlier status together with its remaining skip count.
void InjectionSlot::arm(int status, unsigned skip) {
  std::lock_guard lock(mutex_);
  status_ = status;
  skip_ = skip;
}

// Lets the first skip calls pass, then returns the status once and disarms itself. Example: armed
// with skip 2, successive calls give nothing, nothing, the status, then nothing until armed again.
std::optional<int> InjectionSlot::fire() {
  std::lock_guard lock(mutex_);
  if (!status_) return std::nullopt;
  if (skip_ > 0) {
    --skip_;
    return std::nullopt;
  }
  return std::exchange(status_, std::nullopt);
}

void InjectionSlot::disarm() {
  std::lock_guard lock(mutex_);
  // skip_ is left as it is; it is never read while no status is set, and arm overwrites it.
  status_.reset();
}

namespace {

// One slot per injectable call. Attribute slots are created on demand and attributes_mutex guards
// only the map; each slot then locks its own mutex when armed, fired or disarmed.
struct Injections {
  InjectionSlot entry_point_status, entry_point_query, encoder, launch;
  std::map<int, InjectionSlot> attributes;
  std::mutex attributes_mutex;
};

Injections& injections() {
  static Injections state;
  return state;
}

}  // namespace

InjectionSlot& entry_point_status_injection() { return injections().entry_point_status; }
InjectionSlot& entry_point_query_injection() { return injections().entry_point_query; }
InjectionSlot& encoder_injection() { return injections().encoder; }
InjectionSlot& launch_injection() { return injections().launch; }

// The first request for an attribute creates a disarmed slot, so any attribute value can be armed;
// the reference stays usable after the lock is released.
InjectionSlot& attribute_injection(cudaFuncAttribute attribute) {
  Injections& state = injections();
  std::lock_guard lock(state.attributes_mutex);
  return state.attributes[attribute];  // map nodes stay where they are
}

void disarm_injections() {
  Injections& state = injections();
  state.entry_point_status.disarm();
  state.entry_point_query.disarm();
  state.encoder.disarm();
  state.launch.disarm();
  std::lock_guard lock(state.attributes_mutex);
  // Attribute slots are disarmed but kept, so references handed out earlier stay valid.
  for (auto& [attribute, slot] : state.attributes) slot.disarm();
}

namespace {

// The end of the template argument list that opens at `open` (the index of its '<').
size_t matching_angle(std::string_view text, size_t open) {
  // Depth rises on each '<' and falls on each '>'; the '>' that brings it back to zero closes the
  // list. Example: in "a<b<c>>" with open 1 the result is 6. An unbalanced list gives npos.
  int depth = 0;
  for (size_t i = open; i < text.size(); ++i) {
    if (text[i] == '<') ++depth;
    if (text[i] == '>' && --depth == 0) return i;
  }
  return std::string_view::npos;
}

// Strips only spaces, from both ends; empty or all-space text gives an empty string.
std::string trimmed(std::string_view text) {
  const size_t first = text.find_first_not_of(' ');
  if (first == std::string_view::npos) return {};
  return std::string(text.substr(first, text.find_last_not_of(' ') - first + 1));
}

// The cast keeps chars with the high bit set out of the negative range that isalnum does not
// accept.
bool is_identifier_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

}  // namespace
}  // namespace kestrune_emu::runtime

namespace kestrune_emu {

using namespace runtime;

// Returns a copy taken under the lock, so the caller can iterate while other threads keep logging.
std::vector<CallRecord> call_log() {
  Logs& state = logs();
  std::lock_guard lock(state.mutex);
  return {state.calls.begin(), state.calls.end()};
}

std::vector<LaunchRecord> launches() {
  Logs& state = logs();
  std::lock_guard lock(state.mutex);
  return {state.launches.begin(), state.launches.end()};
}

std::optional<LaunchRecord> last_launch() {
  Logs& state = logs();
  std::lock_guard lock(state.mutex);
  if (state.launches.empty()) return std::nullopt;
  // The newest launch still in the window; after a clear there is none until the next launch is
  // logged.
  return state.launches.back();
}

LogCounts log_counts() {
  Logs& state = logs();
  std::lock_guard lock(state.mutex);
  return state.counts;
}

void clear_log() { reset_logs(); }

void reset() {
  destroy_context();
  reset_device();
  reset_tensor_map_options();
  disarm_injections();
  set_eager_mode(false);
  engine_options() = default_engine_options();
  // Runs last, so the logs and counts are empty when reset returns, whatever the earlier steps
  // record.
  reset_logs();
}

void set_eager(bool eager) { set_eager_mode(eager); }
bool eager() { return eager_mode(); }

void inject_entry_point_status(cudaError_t status, unsigned skip) { entry_point_status_injection().arm(status, skip); }
void inject_entry_point_query(cudaDriverEntryPointQueryResult query, unsigned skip) {
  entry_point_query_injection().arm(query, skip);
}
void inject_encoder_failure(CUresult status, unsigned skip) { encoder_injection().arm(status, skip); }
void inject_attribute_failure(cudaFuncAttribute attribute, cudaError_t status, unsigned skip) {
  attribute_injection(attribute).arm(status, skip);
}
void inject_launch_failure(cudaError_t status, unsigned skip) { launch_injection().arm(status, skip); }

std::string kernel_family(std::string_view kernel_name) {
  // Example: "ns::sub::run<int, 4>" is cut to "ns::sub::run" and gives "ns::sub". Any "::" inside
  // the template arguments is ignored because they are cut off first; a name with no "::" before
  // its first '<' gives an empty string.
  const std::string_view function = kernel_name.substr(0, kernel_name.find('<'));
  const size_t separator = function.rfind("::");
  return separator == std::string_view::npos ? std::string() : std::string(function.substr(0, separator));
}

std::optional<std::vector<std::string>> template_arguments(std::string_view kernel_name,
                                                           std::string_view template_name) {
  for (size_t at = kernel_name.find(template_name); at != std::string_view::npos;
       at = kernel_name.find(template_name, at + 1)) {
    const size_t open = at + template_name.size();
    // A hit counts only as a whole identifier followed directly by '<': looking for "Tile", both
    // "MyTile<" and "Tile <" are skipped and the search moves to the next occurrence.
    const bool whole_name = (at == 0 || !is_identifier_char(kernel_name[at - 1])) && open < kernel_name.size() &&
                            kernel_name[open] == '<';
    if (!whole_name) continue;
    const size_t close = matching_angle(kernel_name, open);
    // An unbalanced list ends the search with nullopt instead of trying later occurrences.
    if (close == std::string_view::npos) return std::nullopt;
    std::vector<std::string> arguments;
    int depth = 0;
    size_t start = open + 1;
    // Commas split arguments only at depth zero, where angle brackets and parentheses both nest.
    // Example: "k<Tile<64, Shape<1,2>>, 3>" with "Tile" gives "64" and "Shape<1,2>".
    for (size_t i = open + 1; i < close; ++i) {
      const char c = kernel_name[i];
      if (c == '<' || c == '(') ++depth;
      if (c == '>' || c == ')') --depth;
      if (c == ',' && depth == 0) {
        arguments.push_back(trimmed(kernel_name.substr(start, i - start)));
        start = i + 1;
      }
    }
    // The text after the last top-level comma, up to the closing '>', is the final argument.
    arguments.push_back(trimmed(kernel_name.substr(start, close - start)));
    return arguments;
  }
  return std::nullopt;
}

}  // namespace kestrune_emu
