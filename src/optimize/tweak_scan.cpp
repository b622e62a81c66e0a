/*
 * Compares a fixed table of registry values and service start types with what the machine holds
 * now, and sums the result up for a report, a plan and an after-the-fact comparison. Each table
 * entry is read, turned into JSON and passed through classify(), which gives the row its state;
 * scan() then tallies the finished rows. plan_from() maps states to actions, and
 * reconciliation_report() sets such a plan against a later scan, so the plan has to be taken
 * before settings change and the second scan after. A missing value travels as the absent() marker
 * throughout, which lets one equality test serve both values and absence. Nothing here writes to
 * the registry.
 */
#include "optimize/tweak_scan.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/base64.h"
#include "tavrin/platform/platform.h"

namespace tavrin::optimize::tweak_scan {

namespace pf = tavrin::platform;

namespace {

const char* const kSystemProfile =
    "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Multimedia\\SystemProfile";
const char* const kMemoryManagement =
    "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Memory Management";
const char* const kGraphicsDrivers = "SYSTEM\\CurrentControlSet\\Control\\GraphicsDrivers";
const char* const kMouse = "Control Panel\\Mouse";

// Absence is an ordinary JSON value here, so a stock list can name it beside numbers, and
// classify() needs no separate flag for it.
Json absent() { return Json(ABSENT); }

// The JSON type of stock and tavrin must match what registry_json() yields for the stored type,
// because text "1" and number 1 never compare equal. List absent() in stock wherever a missing
// value is normal; otherwise a missing value is reported as unknown.
TweakSurfaceEntry reg(std::string id, std::string cat, std::string label, RootKey hive, std::string path,
                      std::string name, std::vector<Json> stock, Json tavrin) {
  TweakSurfaceEntry e;
  e.id = std::move(id);
  e.cat = std::move(cat);
  e.kind = REG;
  e.label = std::move(label);
  e.hive = hive;
  e.path = std::move(path);
  e.name = std::move(name);
  e.stock = std::move(stock);
  e.tavrin = std::move(tavrin);
  return e;
}

// Only a start value of 2 counts as stock and only 4 as the tavrin value, so a service found at 3
// comes out as modified.
TweakSurfaceEntry svc(std::string id, std::string label, std::string service) {
  TweakSurfaceEntry e;
  e.id = std::move(id);
  e.cat = "Services";
  e.kind = SVC;
  e.label = std::move(label);
  e.service = std::move(service);
  e.stock = {Json(2)};
  e.tavrin = Json(4);
  return e;
}

// Takes the entry by value and hands it back, so it can wrap a reg() call inside push_back. The
// flag does not alter classification: such a row still adds to the stock, optimized or modified
// count as well as to the state_only one.
TweakSurfaceEntry state_only(TweakSurfaceEntry e, std::string grade, std::string note) {
  e.state_only = true;
  e.evidence_grade = std::move(grade);
  e.state_note = std::move(note);
  return e;
}

// The flag makes scan() copy the row into sensitive_disabled once its state is optimized or
// modified. Without a note the row carries a JSON null there.
TweakSurfaceEntry sensitive(TweakSurfaceEntry e, std::optional<std::string> note) {
  e.sensitive = true;
  e.note = std::move(note);
  return e;
}

// The order here is the order of the report's rows. Ids must stay unique: find_entry() returns the
// first match, while the plan's snapshot is keyed by id and would keep the last.
std::vector<TweakSurfaceEntry> build_surface() {
  std::vector<TweakSurfaceEntry> t;
  {
    TweakSurfaceEntry e = state_only(
        reg("win32_priority_separation", "CPU", "Foreground CPU quantum (Win32PrioritySeparation)", HKLM,
            "SYSTEM\\CurrentControlSet\\Control\\PriorityControl", "Win32PrioritySeparation", {Json(2)},
            Json(38)),
        "E5",
        "State only: 0x26 (38) selects the same short, variable quanta with a 3:1 foreground boost that the "
        "client default 0x2 already means (Microsoft TechNet quantum table, 2008-09-10). No measured game "
        "effect exists.");
    // These lie outside both the stock list and the tavrin value, so a reading of 42 is modified
    // and is flagged as a possible regression too. A reading of 2 or 38 is never flagged.
    e.regression_values = {24, 40, 42};
    e.regression_note =
        "fixed quanta with no foreground boost (Microsoft TechNet quantum table, 2008-09-10): a possible "
        "regression for foreground games";
    t.push_back(std::move(e));
  }
  t.push_back(reg("system_responsiveness", "CPU", "Multimedia reserved CPU (SystemResponsiveness)", HKLM,
                  kSystemProfile, "SystemResponsiveness", {Json(20), absent()}, Json(10)));
  // 10 is in the stock list and is the tavrin value too. classify() tests the tavrin value first,
  // so a stored 10 reads as optimized and only a missing value reads as stock.
  t.push_back(
      state_only(reg("network_throttling_index", "Network", "Network throttle (NetworkThrottlingIndex)", HKLM,
                     kSystemProfile, "NetworkThrottlingIndex", {Json(10), absent()}, Json(10)),
                 "E4-null",
                 "State only: 10 is the Windows stock value, and the throttle applies only to "
                 "non-multimedia packet processing while an MMCSS task runs (Microsoft MMCSS "
                 "documentation, 2025-07-14). No measured game effect."));
  t.push_back(
      state_only(reg("no_lazy_mode", "CPU", "MMCSS lazy mode (NoLazyMode)", HKLM, kSystemProfile,
                     "NoLazyMode", {Json(0), absent()}, Json(1)),
                 "E4",
                 "State only: MMCSS lazy-mode switch. The mechanism is documented by Microsoft (MMCSS "
                 "documentation, 2025-07-14) but no measured game effect exists."));
  t.push_back(
      state_only(reg("disable_paging_executive", "Memory", "Keep kernel in RAM (DisablePagingExecutive)",
                     HKLM, kMemoryManagement, "DisablePagingExecutive", {Json(0), absent()}, Json(1)),
                 "E5",
                 "State only: keeps pageable kernel code resident. Microsoft documents the value for "
                 "kernel debugging; no measured game effect exists."));
  t.push_back(
      sensitive(reg("cpu_mitigations", "Security", "CPU mitigations (FeatureSettingsOverride)", HKLM,
                    kMemoryManagement, "FeatureSettingsOverride", {Json(0), absent()}, Json(3)),
                "Value 3 disables Spectre/Meltdown mitigations for speed. If a tool set this and the user "
                "doesn't know, that's a security trade-off worth surfacing."));
  t.push_back(sensitive(
      reg("cpu_mitigations_mask", "Security", "CPU mitigations override mask (FeatureSettingsOverrideMask)",
          HKLM, kMemoryManagement, "FeatureSettingsOverrideMask", {Json(3), absent()}, Json(3)),
      "Paired with FeatureSettingsOverride and restored from Tavrin's pre-change baseline."));
  t.push_back(reg("hags", "GPU", "Hardware GPU scheduling (HwSchMode)", HKLM, kGraphicsDrivers, "HwSchMode",
                  {Json(1), absent()}, Json(2)));
  t.push_back(reg("tdr_delay", "GPU", "GPU timeout (TdrDelay)", HKLM, kGraphicsDrivers, "TdrDelay",
                  {Json(2), absent()}, Json(10)));
  t.push_back(reg("mpo_off", "GPU", "Multiplane overlay (OverlayTestMode)", HKLM,
                  "SOFTWARE\\Microsoft\\Windows\\Dwm", "OverlayTestMode", {Json(0), absent()}, Json(5)));
  t.push_back(reg("power_throttling_off", "Power", "Power throttling (PowerThrottlingOff)", HKLM,
                  "SYSTEM\\CurrentControlSet\\Control\\Power\\PowerThrottling", "PowerThrottlingOff",
                  {Json(0), absent()}, Json(1)));
  t.push_back(
      sensitive(reg("vbs", "Security", "Virtualization-Based Security (EnableVirtualizationBasedSecurity)",
                    HKLM, "SYSTEM\\CurrentControlSet\\Control\\DeviceGuard",
                    "EnableVirtualizationBasedSecurity", {Json(1), absent()}, Json(0)),
                "Off can raise FPS but lowers OS security. Surface if a prior tool disabled it."));
  // absent() is left out of the stock list, so a missing value gives unknown instead of stock, and
  // the row then stays out of sensitive_disabled.
  t.push_back(sensitive(
      reg("hvci", "Security", "Memory Integrity / HVCI (Enabled)", HKLM,
          "SYSTEM\\CurrentControlSet\\Control\\DeviceGuard\\Scenarios\\HypervisorEnforcedCodeIntegrity",
          "Enabled", {Json(1)}, Json(0)),
      std::nullopt));
  t.push_back(reg("game_dvr", "OS", "Game DVR capture (AppCaptureEnabled)", HKCU,
                  "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\GameDVR", "AppCaptureEnabled",
                  {Json(1), absent()}, Json(0)));
  t.push_back(reg("telemetry", "OS", "Windows telemetry (AllowTelemetry)", HKLM,
                  "SOFTWARE\\Policies\\Microsoft\\Windows\\DataCollection", "AllowTelemetry",
                  {Json(1), Json(3), absent()}, Json(0)));
  t.push_back(reg("visual_fx", "OS", "Visual effects mode (VisualFXSetting)", HKCU,
                  "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\VisualEffects", "VisualFXSetting",
                  {Json(0), absent()}, Json(2)));
  t.push_back(reg("ndu", "Network", "Network Data Usage service (Ndu Start)", HKLM,
                  "SYSTEM\\CurrentControlSet\\Services\\Ndu", "Start", {Json(2)}, Json(4)));
  t.push_back(state_only(
      reg("psched_limit", "Network", "QoS reserved bandwidth (NonBestEffortLimit)", HKLM,
          "SOFTWARE\\Policies\\Microsoft\\Windows\\Psched", "NonBestEffortLimit", {absent()}, Json(0)),
      "E4-null",
      "State only: the QoS reserve caps reservations only; 100% of bandwidth is available "
      "unless a program requests priority bandwidth (Microsoft QoS policy CSP, 2025-03-12). No "
      "measured game effect."));
  // The three mouse values are compared as text, hence the quoted numbers; Json(0) would not match
  // a stored "0".
  t.push_back(reg("mouse_accel_speed", "Input", "Mouse acceleration (MouseSpeed)", HKCU, kMouse, "MouseSpeed",
                  {Json("1")}, Json("0")));
  t.push_back(reg("mouse_accel_t1", "Input", "Mouse accel threshold 1 (MouseThreshold1)", HKCU, kMouse,
                  "MouseThreshold1", {Json("6")}, Json("0")));
  t.push_back(reg("mouse_accel_t2", "Input", "Mouse accel threshold 2 (MouseThreshold2)", HKCU, kMouse,
                  "MouseThreshold2", {Json("10")}, Json("0")));
  t.push_back(
      state_only(reg("kbd_queue_size", "Input", "Keyboard driver data queue (KeyboardDataQueueSize)", HKLM,
                     "SYSTEM\\CurrentControlSet\\Services\\kbdclass\\Parameters", "KeyboardDataQueueSize",
                     {absent(), Json(100)}, Json(50)),
                 "E5",
                 "State only: the keyboard class driver's data buffer size (Microsoft documents it as a "
                 "buffer, not a latency control). No measured input-latency effect exists."));
  t.push_back(state_only(reg("mouse_queue_size", "Input", "Mouse driver data queue (MouseDataQueueSize)",
                             HKLM, "SYSTEM\\CurrentControlSet\\Services\\mouclass\\Parameters",
                             "MouseDataQueueSize", {absent(), Json(100)}, Json(50)),
                         "E5",
                         "State only: the mouse class driver's data buffer size (Microsoft documents it as a "
                         "buffer, not a latency control). No measured input-latency effect exists."));
  t.push_back(svc("svc_sysmain", "SysMain / Superfetch", "SysMain"));
  t.push_back(svc("svc_wsearch", "Windows Search indexing", "WSearch"));
  t.push_back(svc("svc_diagtrack", "Connected User Experiences / DiagTrack", "DiagTrack"));
  return t;
}

Json optional_text(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

// JSON equality compares numbers by value across signed and unsigned integers, so a stock Json(2)
// matches the unsigned 2 that registry_json() can return.
bool contains(const std::vector<Json>& list, const Json& v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// Copies only what the table knows. State, current value, read state, registry type and the
// regression fields depend on the reading and are filled in by scan().
ScanRow row_for(const TweakSurfaceEntry& e) {
  ScanRow r;
  r.id = e.id;
  r.cat = e.cat;
  r.label = e.label;
  r.tavrin_value = e.tavrin;
  r.sensitive = e.sensitive;
  r.note = e.note;
  r.state_only = e.state_only;
  r.evidence_grade = e.evidence_grade;
  r.state_note = e.state_note;
  return r;
}

}  // namespace

// Filled during static initialization, so a static initializer in another source file must not
// count on it being ready. It never changes afterwards, which keeps the pointers from find_entry()
// valid.
const std::vector<TweakSurfaceEntry> TWEAK_SURFACE = build_surface();

// Returns null for an unknown id. The TCP row is built inside scan() and has no entry in this
// table.
const TweakSurfaceEntry* find_entry(std::string_view id) {
  for (const TweakSurfaceEntry& e : TWEAK_SURFACE)
    if (e.id == id) return &e;
  return nullptr;
}

// The integer test ends the check early for text and for the absent marker, so only a stored
// number can be flagged.
bool possible_regression(const TweakSurfaceEntry& entry, const Json& current) {
  if (entry.regression_values.empty() || !current.is_number_integer()) return false;
  for (std::int64_t v : entry.regression_values)
    if (current == Json(v)) return true;
  return false;
}

// Gives every kind of registry value a JSON form that classify() can compare; a kind with no
// branch here becomes null.
Json registry_json(const core::RegistryValue& v) {
  if (const auto* u = std::get_if<std::uint64_t>(&v.storage())) return Json(*u);
  if (const auto* i = std::get_if<std::int64_t>(&v.storage())) return Json(*i);
  // Written as 1 or 0 because JSON true does not equal the number 1, and the table holds numbers.
  if (v.is_bool()) return Json(std::get<bool>(v.storage()) ? 1 : 0);
  if (v.is_text()) return Json(v.text());
  // The wrapping object keeps binary data distinct from a text value that happens to hold the same
  // base64 characters.
  if (v.is_bytes()) return Json{{"bytes", core::base64_encode(v.bytes())}};
  if (v.is_list()) {
    Json arr = Json::array();
    for (const core::RegistryValue& item : v.list()) arr.push_back(registry_json(item));
    return arr;
  }
  return Json(nullptr);
}

core::RegistryRead read_reg_tristate(const TweakSurfaceEntry& entry) {
  return core::read_registry_tristate(entry.hive, entry.path, entry.name);
}

// Folds every outcome other than a value into the absent marker. scan() calls the tristate read
// directly because it also reports which outcome occurred.
Json read_reg(const TweakSurfaceEntry& entry) {
  core::RegistryRead r = read_reg_tristate(entry);
  return r.state == core::READ_VALUE ? registry_json(r.value) : absent();
}

// Passing MISSING as the default lets a start value that is not there be told from a stored one
// before any conversion to JSON.
Json read_service_start(const std::string& service) {
  core::RegistryValue v = core::get_registry(HKLM, std::string(SERVICES_KEY) + "\\" + service, "Start",
                                             core::RegistryValue(core::MISSING));
  return v.is_missing() ? absent() : registry_json(v);
}

// The order of the tests decides the overlaps. A value that is both stock and tavrin, such as 3
// for cpu_mitigations_mask, is optimized. For system_responsiveness, 10 is optimized, 20 or
// absence is stock, and 0 is modified.
std::string classify(const Json& current, const std::vector<Json>& stock, const Json& tavrin) {
  const Json marker = absent();
  // Absence is unknown only when neither side expects it. Without this test a missing hvci value
  // would fall through to modified and count as a foreign change.
  if (current == marker && !contains(stock, marker) && tavrin != marker) return UNKNOWN;
  if (current == tavrin) return OPTIMIZED;
  if (contains(stock, current)) return STOCK;
  return MODIFIED;
}

// Folds all network interfaces into one state. The result is stock when the base key cannot be
// opened or when no interface holds either value.
std::pair<std::string, Json> scan_tcp_interfaces() {
  Json none = Json{{"interfaces_tuned", 0}};
  auto& registry = pf::registry();
  auto base = registry.open_key(HKLM, TCP_IFACE_BASE, pf::reg::key_read);
  if (!base.ok()) return {STOCK, none};
  Json detail = Json::array();
  bool all_ours = true;
  const Json marker = absent();
  const Json one = Json(1);
  for (std::uint32_t index = 0;; ++index) {
    auto name = registry.enum_key(base.value, index);
    // Any failed enumeration ends the walk, which includes running past the last subkey.
    if (!name.ok()) break;
    const std::string key = std::string(TCP_IFACE_BASE) + "\\" + name.value;
    // The ABSENT default passes through registry_json() like a stored value and has to come out
    // equal to the marker, or the skip below would never apply.
    Json ack = registry_json(core::get_registry(HKLM, key, "TcpAckFrequency", core::RegistryValue(ABSENT)));
    Json nodelay = registry_json(core::get_registry(HKLM, key, "TCPNoDelay", core::RegistryValue(ABSENT)));
    if (ack == marker && nodelay == marker) continue;
    // One value set to 1 with the other missing still counts as ours. A single other number, say
    // TcpAckFrequency 2 on one interface, turns the whole row into modified.
    for (const Json* v : {&ack, &nodelay})
      if (*v != one && *v != marker) all_ours = false;
    Json rec = Json::object();
    rec["interface"] = name.value;
    rec["TcpAckFrequency"] = std::move(ack);
    rec["TCPNoDelay"] = std::move(nodelay);
    detail.push_back(std::move(rec));
  }
  if (detail.empty()) return {STOCK, none};
  Json record = Json::object();
  // The size has to be read before detail is moved into the record on the next line.
  record["interfaces_tuned"] = detail.size();
  record["detail"] = std::move(detail);
  return {all_ours ? OPTIMIZED : MODIFIED, record};
}

// Every key is written on every row, with null for an empty optional, so a reader can rely on the
// keys being there.
void to_json(Json& j, const ScanRow& r) {
  j = Json::object();
  j["id"] = r.id;
  j["cat"] = r.cat;
  j["label"] = r.label;
  j["state"] = r.state;
  j["current"] = r.current;
  j["tavrin_value"] = r.tavrin_value;
  j["sensitive"] = r.sensitive;
  j["note"] = optional_text(r.note);
  j["reg_type"] = r.reg_type ? Json(*r.reg_type) : Json(nullptr);
  j["read_state"] = r.read_state ? Json(*r.read_state) : Json(nullptr);
  j["state_only"] = r.state_only;
  j["evidence_grade"] = optional_text(r.evidence_grade);
  j["state_note"] = optional_text(r.state_note);
  j["possible_regression"] = r.possible_regression;
  j["regression_note"] = optional_text(r.regression_note);
}

// Unknown rows have no field of their own: they are what remains of total after stock and
// non_stock are taken away. Rows that are not installed are outside total.
void to_json(Json& j, const ScanCounts& c) {
  j = Json::object();
  j["total"] = c.total;
  j["stock"] = c.stock;
  j["optimized"] = c.optimized;
  j["modified"] = c.modified;
  j["non_stock"] = c.non_stock;
  j["state_only"] = c.state_only;
}

void to_json(Json& j, const TweakScanReport& r) {
  j = Json::object();
  j["settings"] = r.settings;
  j["categories"] = r.categories;
  j["counts"] = r.counts;
  j["modified"] = r.modified;
  j["sensitive_disabled"] = r.sensitive_disabled;
  j["prior_tweaks_detected"] = r.prior_tweaks_detected;
  j["foreign_optimizer_signal"] = r.foreign_optimizer_signal;
  j["confidence"] = r.confidence;
}

// Works in two passes: first it builds all rows, the TCP row included, then it tallies them, so
// every row is counted by the same rules.
TweakScanReport scan() {
  TweakScanReport report;
  const Json marker = absent();
  for (const TweakSurfaceEntry& e : TWEAK_SURFACE) {
    ScanRow row = row_for(e);
    Json current;
    if (e.is_service()) {
      current = read_service_start(e.service);
      // Absence is settled before classify(), which would call a missing service unknown because
      // no service lists absence as stock.
      row.state = current == marker ? NOT_INSTALLED : classify(current, e.stock, e.tavrin);
    } else {
      core::RegistryRead r = read_reg_tristate(e);
      // Kept beside the state because the marker below stands for every outcome without a value;
      // this field still tells them apart. It stays null for service rows and the TCP row.
      row.read_state = r.state;
      if (r.state == core::READ_VALUE) {
        current = registry_json(r.value);
        row.reg_type = r.type;
      } else {
        current = marker;
      }
      row.state = classify(current, e.stock, e.tavrin);
    }
    row.possible_regression = possible_regression(e, current);
    if (row.possible_regression) row.regression_note = e.regression_note;
    // The marker is internal and leaves as null. This must follow classification and the
    // regression check, which work on the raw reading.
    row.current = current == marker ? Json(nullptr) : current;
    report.settings.push_back(std::move(row));
  }
  {
    ScanRow tcp;
    tcp.id = TCP_ROW_ID;
    tcp.cat = "Network";
    tcp.label = TCP_ROW_LABEL;
    tcp.tavrin_value = TCP_ROW_TAVRIN;
    auto [state, record] = scan_tcp_interfaces();
    tcp.state = state;
    tcp.current = std::move(record);
    report.settings.push_back(std::move(tcp));
  }

  for (const ScanRow& row : report.settings) {
    // All five states start at zero, because the increment below reads the old count as an int and
    // would throw on a missing, null entry.
    if (!report.categories.contains(row.cat))
      report.categories[row.cat] =
          Json{{STOCK, 0}, {OPTIMIZED, 0}, {MODIFIED, 0}, {NOT_INSTALLED, 0}, {UNKNOWN, 0}};
    Json& cat = report.categories[row.cat];
    cat[row.state] = cat[row.state].get<int>() + 1;
    if (row.state != NOT_INSTALLED) ++report.counts.total;
    if (row.state == STOCK) ++report.counts.stock;
    if (row.state == OPTIMIZED) ++report.counts.optimized;
    if (row.state == MODIFIED) {
      ++report.counts.modified;
      report.modified.push_back(row);
    }
    if (row.state_only) ++report.counts.state_only;
    // Both the tavrin value and a foreign one qualify, so a vbs value of 0 is listed whoever set
    // it. Stock and unknown rows are not.
    if (row.sensitive && (row.state == OPTIMIZED || row.state == MODIFIED))
      report.sensitive_disabled.push_back(row);
  }
  ScanCounts& c = report.counts;
  c.non_stock = c.optimized + c.modified;
  report.prior_tweaks_detected = c.non_stock >= 4;
  report.foreign_optimizer_signal = c.modified >= 2;
  // The strongest level is tested first. Two modified and three optimized rows make five
  // non-stock: prior tweaks detected, foreign signal set, confidence medium. Seven optimized rows
  // alone are also medium but raise no foreign signal; an eighth makes it high.
  if (c.modified >= 4 || c.non_stock >= 8) {
    report.confidence = "high";
  } else if (c.modified >= 2 || c.non_stock >= 4) {
    report.confidence = "medium";
  } else if (c.non_stock >= 1) {
    report.confidence = "low";
  } else {
    report.confidence = "none";
  }
  return report;
}

// Runs a complete fresh scan on each call, and the rows can be moved out because that report is a
// temporary. Results come in scan order, not in the order of setting_ids, and ids without a
// modified row are simply left out.
std::vector<ScanRow> conflicts_for(const std::vector<std::string>& setting_ids) {
  std::vector<ScanRow> out;
  for (ScanRow& row : scan().settings)
    if (row.state == MODIFIED &&
        std::find(setting_ids.begin(), setting_ids.end(), row.id) != setting_ids.end())
      out.push_back(std::move(row));
  return out;
}

// Unknown and not-installed rows both end as "n/a", so the plan proposes nothing for them.
std::string action_for(const std::string& state) {
  if (state == OPTIMIZED) return "keep";
  if (state == STOCK) return "apply";
  if (state == MODIFIED) return "override_foreign";
  return "n/a";
}

void to_json(Json& j, const PlanItem& item) {
  // This call resets j to a new object, so the action has to be added after it.
  to_json(j, item.row);
  j["action"] = item.action;
}

void to_json(Json& j, const Plan& p) {
  j = Json::object();
  j["items"] = p.items;
  j["counts"] = p.counts;
  j["prior_snapshot"] = p.prior_snapshot;
  j["foreign_before"] = p.foreign_before;
}

Plan plan_from(const TweakScanReport& report) {
  Plan p;
  for (const ScanRow& row : report.settings) {
    PlanItem item{row, action_for(row.state)};
    // A key appears only once its action has occurred, which is why readers of counts supply a
    // default of 0. counts must already be a JSON object, since value() throws on null.
    p.counts[item.action] = p.counts.value(item.action, 0) + 1;
    p.prior_snapshot[row.id] = row.current;
    // The copy has to be taken before the next line moves the item away.
    if (item.action == "override_foreign") p.foreign_before.push_back(item);
    p.items.push_back(std::move(item));
  }
  return p;
}

Plan plan() { return plan_from(scan()); }

void to_json(Json& j, const ReconciliationReport& r) {
  j = Json::object();
  j["foreign_overridden"] = r.foreign_overridden;
  j["still_foreign_after"] = r.still_foreign_after;
  j["already_optimal"] = r.already_optimal;
  j["applied_from_stock"] = r.applied_from_stock;
  j["note"] = r.note;
}

// Follows only the rows that were modified in the earlier plan. For win32_priority_separation at
// 24 before, a later 38 is listed as overridden and a later 42 as still foreign, while a later 2
// is back to stock and enters neither list.
ReconciliationReport reconciliation_report(const Plan& before_plan, const TweakScanReport& after_scan) {
  ReconciliationReport r;
  // Holds pointers into after_scan.settings, so the map must not outlive this call.
  std::map<std::string, const ScanRow*> after;
  for (const ScanRow& row : after_scan.settings) after.emplace(row.id, &row);
  for (const PlanItem& item : before_plan.foreign_before) {
    auto it = after.find(item.row.id);
    if (it == after.end()) continue;
    const ScanRow& later = *it->second;
    if (later.state == OPTIMIZED) {
      Json rec = Json::object();
      rec["id"] = item.row.id;
      rec["label"] = item.row.label;
      rec["was"] = item.row.current;
      rec["now"] = later.current;
      rec["sensitive"] = item.row.sensitive;
      r.foreign_overridden.push_back(std::move(rec));
    } else if (later.state == MODIFIED) {
      Json rec = Json::object();
      rec["id"] = item.row.id;
      rec["label"] = item.row.label;
      rec["value"] = later.current;
      r.still_foreign_after.push_back(std::move(rec));
    }
  }
  // Both numbers come from the earlier plan alone: they count rows planned as "keep" and "apply"
  // and are not checked against the later scan.
  r.already_optimal = before_plan.counts.value("keep", 0);
  r.applied_from_stock = before_plan.counts.value("apply", 0);
  // One value that is still foreign decides the note, even when others were overridden.
  if (!r.still_foreign_after.empty()) {
    r.note = NOTE_STILL_FOREIGN;
  } else if (!r.foreign_overridden.empty()) {
    r.note = NOTE_OVERRIDDEN;
  } else {
    r.note = NOTE_CLEAN;
  }
  return r;
}

}  // namespace tavrin::optimize::tweak_scan
