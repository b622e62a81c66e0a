// The active-state read-back: for each section of the dashboard, which of its
// tweaks are really in their optimized state on this machine right now.
//
// Every check reads live state (registry values, the active power scheme,
// powercfg AC values, the per-interface TCP values) and compares it with the
// exact value the section's module writes; nothing trusts a saved flag. A
// match says only that the setting is in that state, never who set it. What
// cannot be verified cheaply and reliably (boot options, per-device interrupt
// settings, hosts-file edits, run-time-only calls) is not listed at all.
// Stateless: any request thread may run a pass; nothing runs on a timer.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/json_text.h"
#include "tavrin/platform/registry.h"

namespace tavrin::optimize::active_state {

using core::Json;

// One registry read of a check: the value must be one of `want`. A wanted text
// matches only a value stored as text; every other wanted value is a number.
struct CheckRead {
  platform::RootKey hive = platform::RootKey::local_machine;
  std::string path;
  std::string name;
  std::vector<Json> want;
};

struct Check {
  std::string panel;
  std::string id;
  std::string label;
  std::vector<CheckRead> reads;  // every read must match (when `kind` is empty)
  std::string kind;              // "", "power_plan", "power_ac" or "tcp_iface"
  std::optional<int> min_build;  // the lowest Windows build the check applies to
  bool sensitive = false;
};

// CHECKS: the 43 checks in table order.
const std::vector<Check>& CHECKS();
// STATELESS_PANELS: the sections without lasting tweak state.
const std::vector<std::string>& STATELESS_PANELS();

inline constexpr const char* kNote = "verified from live system state";

// {"panels": {panel: {"active": [{"id", "label", "sensitive"}], "checked": n}},
//  "stateless": [...], "total_active": n, "note": kNote}. Never throws.
Json collect();

bool check_reads(const std::vector<CheckRead>& reads);
bool check_power_plan();
bool check_power_ac(const std::string& setting_id);
bool check_tcp_iface();

}  // namespace tavrin::optimize::active_state
