// The tweak surface and its scan.
//
// TWEAK_SURFACE is the one catalog of the high-value settings the system
// manages and that other optimizers, scripts and manual edits also touch: 23
// registry values and 3 service start types, each with the values a stock
// Windows holds (the first is the Windows default) and the system's own target.
// Everything that must agree on what is stock, what is ours and what is
// foreign reads this table; a value in it says what state a setting is in,
// never who put it there.
//
// The scan reads the live value of every row and of the per-interface TCP
// values and classifies each: stock, optimized (at our target), modified
// (something else changed it), not installed or unknown. It only reads: no
// write, no process start, no elevation needed, nothing cached.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json_text.h"
#include "core/registry_value.h"
#include "core/registry_write.h"
#include "tavrin/platform/registry.h"

namespace tavrin::optimize::tweak_scan {

using core::Json;
using platform::RootKey;

// The marker for "the value does not exist": it may stand in a stock list and
// in a reading, never as a target.
inline constexpr const char* ABSENT = "<absent>";
inline constexpr const char* REG = "reg";
inline constexpr const char* SVC = "svc";
inline constexpr RootKey HKLM = RootKey::local_machine;
inline constexpr RootKey HKCU = RootKey::current_user;
// Under HKLM: one subkey per network interface, holding TcpAckFrequency and TCPNoDelay.
inline constexpr const char* TCP_IFACE_BASE =
    "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces";
inline constexpr const char* SERVICES_KEY = "SYSTEM\\CurrentControlSet\\Services";

// The per-interface TCP pseudo-row the scan appends; it is not a row of the surface.
inline constexpr const char* TCP_ROW_ID = "tcp_interface_latency";
inline constexpr const char* TCP_ROW_LABEL = "Per-NIC TCP latency (TcpAckFrequency / TCPNoDelay)";
inline constexpr const char* TCP_ROW_TAVRIN = "1 / 1";

// The scan's states.
inline constexpr const char* STOCK = "stock";
inline constexpr const char* OPTIMIZED = "optimized";
inline constexpr const char* MODIFIED = "modified";
inline constexpr const char* NOT_INSTALLED = "not_installed";
inline constexpr const char* UNKNOWN = "unknown";

// One managed setting. Values (stock, tavrin) are JSON integers or texts;
// ABSENT is the text "<absent>".
struct TweakSurfaceEntry {
  std::string id;
  std::string cat;
  std::string kind;  // REG or SVC
  std::string label;
  RootKey hive = HKLM;  // REG rows
  std::string path;
  std::string name;
  std::string service;      // SVC rows: its start type is Services\<service>\Start under HKLM
  std::vector<Json> stock;  // never empty; the first is the Windows default
  Json tavrin;              // never ABSENT
  bool sensitive = false;
  std::optional<std::string> note;
  bool state_only = false;
  std::optional<std::string> evidence_grade;
  std::optional<std::string> state_note;
  std::vector<std::int64_t> regression_values;
  std::optional<std::string> regression_note;

  bool is_service() const { return kind == SVC; }
};

// The 26 rows, in their fixed order; never changed at run time.
extern const std::vector<TweakSurfaceEntry> TWEAK_SURFACE;

// The row with that id, or nullptr (the TCP pseudo-row is no row).
const TweakSurfaceEntry* find_entry(std::string_view id);

// True only when the entry has regression values and `current` is an integer
// (not a truth value, not a text, not ABSENT) among them.
bool possible_regression(const TweakSurfaceEntry& entry, const Json& current);

// A registry value in its JSON form: integers as numbers, texts as texts, a
// list of texts as a list, other data as {"bytes": <base64>}, none as null.
Json registry_json(const core::RegistryValue& value);

// ---- Reading --------------------------------------------------------------------

// The three-state read of a REG row's value.
core::RegistryRead read_reg_tristate(const TweakSurfaceEntry& entry);
// The value when it was read, else ABSENT (absent and unreadable alike).
Json read_reg(const TweakSurfaceEntry& entry);
// Services\<service>\Start under HKLM, or ABSENT when it cannot be read for any reason.
Json read_service_start(const std::string& service);

// stock, optimized, modified or unknown, tested in this order: ABSENT that the
// stock list does not hold (with a real target) is unknown; the target is
// optimized; a stock value is stock; anything else modified. Plain equality: a
// number never equals a text.
std::string classify(const Json& current, const std::vector<Json>& stock, const Json& tavrin);

// The TCP row's state (stock, optimized or modified) and its `current` record.
std::pair<std::string, Json> scan_tcp_interfaces();

// ---- The scan ---------------------------------------------------------------------

struct ScanRow {
  std::string id;
  std::string cat;
  std::string label;
  std::string state;
  Json current;  // null when absent or unreadable; the interface record for the TCP row
  Json tavrin_value;
  bool sensitive = false;
  std::optional<std::string> note;
  std::optional<std::uint32_t> reg_type;      // REG rows whose value was read
  std::optional<core::ReadState> read_state;  // REG rows: value, absent or unreadable
  bool state_only = false;
  std::optional<std::string> evidence_grade;
  std::optional<std::string> state_note;
  bool possible_regression = false;
  std::optional<std::string> regression_note;  // only when possible_regression
};
void to_json(Json& j, const ScanRow& row);

struct ScanCounts {
  int total = 0;  // rows not "not_installed", the TCP row included
  int stock = 0;
  int optimized = 0;
  int modified = 0;
  int non_stock = 0;  // optimized plus modified
  int state_only = 0;
};
void to_json(Json& j, const ScanCounts& counts);

struct TweakScanReport {
  std::vector<ScanRow> settings;     // 26 surface rows, then the TCP row
  Json categories = Json::object();  // cat -> the five state counts, in order of first appearance
  ScanCounts counts;
  std::vector<ScanRow> modified;
  std::vector<ScanRow> sensitive_disabled;
  bool prior_tweaks_detected = false;     // non_stock >= 4
  bool foreign_optimizer_signal = false;  // 2 or more modified
  std::string confidence;                 // high, medium, low or none
};
void to_json(Json& j, const TweakScanReport& report);

TweakScanReport scan();

// The rows of a fresh scan with one of these ids in state "modified", in scan order.
std::vector<ScanRow> conflicts_for(const std::vector<std::string>& setting_ids);

// ---- Plan and reconciliation ------------------------------------------------------------

// keep (optimized), apply (stock), override_foreign (modified), n/a otherwise.
std::string action_for(const std::string& state);

struct PlanItem {
  ScanRow row;
  std::string action;
};
void to_json(Json& j, const PlanItem& item);

struct Plan {
  std::vector<PlanItem> items;
  Json counts = Json::object();          // action -> number
  Json prior_snapshot = Json::object();  // id -> current
  std::vector<PlanItem> foreign_before;  // action override_foreign
};
void to_json(Json& j, const Plan& plan);

Plan plan();
Plan plan_from(const TweakScanReport& report);

inline constexpr const char* NOTE_STILL_FOREIGN =
    "Some third-party changes were re-applied by a running optimizer even after Tavrin set its values: "
    "close that optimizer and re-run for a clean, stable result.";
inline constexpr const char* NOTE_OVERRIDDEN =
    "Tavrin found third-party changes and reconciled them to its own measured-safe values (old values "
    "recorded, and reverted automatically if the change didn't help).";
inline constexpr const char* NOTE_CLEAN = "No conflicting third-party changes to reconcile: clean apply.";

struct ReconciliationReport {
  Json foreign_overridden = Json::array();   // {id, label, was, now, sensitive}
  Json still_foreign_after = Json::array();  // {id, label, value}
  int already_optimal = 0;
  int applied_from_stock = 0;
  std::string note;
};
void to_json(Json& j, const ReconciliationReport& report);

ReconciliationReport reconciliation_report(const Plan& before_plan, const TweakScanReport& after_scan);

}  // namespace tavrin::optimize::tweak_scan
