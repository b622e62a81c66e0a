// The frame-capture tool's module, its owned half: where the verified tool is
// found, the ETW controls used on owned trace sessions, a new owned collector
// for a capture, the once-per-launch start-up sweep (the trace inventory and
// the recovery of what an earlier run left) and the clean-up status the
// shutdown gate, restore everything and the recovery review read. Nothing is
// stopped by name alone: a trace name is stopped only for an owned name, and
// only a collector holding its own running child asks for that.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "capture/collector_lifetime.h"
#include "capture/trace_inventory.h"

namespace tavrin::capture {

// The candidate file names, in order, within each tools folder.
inline constexpr const char* PRESENTMON_NAMES[] = {"PresentMon.exe", "presentmon.exe", "PresentMon-x64.exe"};

// The folders find_binary looks in, in order: the packaged program's own
// tools folder (beside the executable), then the resource folder's.
std::vector<std::string> tool_folders();

// The path of the first candidate (the packaged program's own tools folder
// first, then the resource folder's) that lies where only administrators and
// the system can replace it and passes verify_presentmon; nullopt when none
// does. Nothing is cached.
std::optional<std::string> find_binary();

using TraceAnswer = std::pair<bool, std::optional<std::string>>;
// ControlTraceW stop of `name` with a fresh property block: (true, nullopt)
// for 0, (true, "already gone") for 4201, (false, reason) otherwise.
TraceAnswer stop_etw_session(const std::string& name);
// True only when the query of `name` answers 4201 (no such session).
bool trace_closed(const std::string& name);
// stop_etw_session for an owned name and a budget above 0; refused otherwise.
TraceAnswer close_owned_trace(const std::string& name, double budget_s);
// The trace operations every owned collector is given.
TraceOps owned_trace_ops();

// A new collector for ("presentmon-target", pid) named `session_name`, with
// the owned trace operations and the verified tool of find_binary.
CollectorPtr new_owner(std::uint32_t target_pid, const std::string& session_name);

struct StartupSweep {
  SweepSummary summary;
  RecoveryResult ownership_recovery;
  bool cached = false;
  Json to_json() const;
};

// The trace inventory and the recovery of earlier receipts, once per launch:
// later calls answer a copy with `cached` true unless `force`. Never raises.
StartupSweep startup_sweep(bool force = false);

// The clean-up status: receipts, registered collectors and the cached sweep;
// never queries or stops a trace. Never raises.
Json collector_recovery_status();

// The status after one retry_cleanup(budget_s, include_prior), with `results`,
// `ok` (no current clean-up pending), `total_cleanup_pending` and
// `cleanup_pending` as the current collectors' alone. Never raises.
Json cleanup_pending(double budget_s = 3.0, bool include_prior = false);

// Forgets the cached sweep (tests run it again on a fresh machine).
void reset_startup_sweep_for_testing();

}  // namespace tavrin::capture
