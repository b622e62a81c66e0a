/*
 * Builds a per-machine table of Windows tweaks and drives applying, checking and restoring from
 * it. A selection is split into known and unknown ids; each known tweak's steps go one by one to
 * the journal owner, and their outcomes are rolled up into one state, message lines and a JSON
 * answer. Restoring maps ids back to the journal keys that applying wrote, so both directions
 * depend on owned_step naming a step alike. The owner's catalog is derived from the table too, so
 * a step with a new kind of key needs a branch in owned_resources first.
 */
#include "optimize/os_tweaks.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>

#include "core/action_results.h"
#include "core/elevation.h"
#include "core/json_values.h"
#include "core/log_hook.h"
#include "core/winexec.h"
#include "optimize/all_modules.h"
#include "optimize/boot_elements.h"
#include "optimize/input_lag.h"
#include "tavrin/platform/platform.h"

namespace tavrin::optimize::os_tweaks {

namespace cj = core::change_journal;
namespace wx = core::winexec;
using core::log_hook::emit;
using core::log_hook::Level;
constexpr RootKey HKLM = RootKey::local_machine;
constexpr RootKey HKCU = RootKey::current_user;

namespace {

constexpr const char* kLogger = "os_tweaks";

// An entry that is not a string is turned into its JSON text, so the number 5 becomes the name "5"
// and ends up among the unknown names instead of throwing on get<std::string>().
std::string name_of(const Json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

// The separator goes in front of every part but the first, so one part comes back unchanged and an
// empty vector gives an empty string.
std::string join(const std::vector<std::string>& parts, const std::string& sep) {
  std::string s;
  for (std::size_t i = 0; i < parts.size(); ++i) s += (i ? sep : "") + parts[i];
  return s;
}

// Makes a state name readable in the headline: not_applied becomes "not applied". It works on its
// own copy, because the caller passes a key of its counts map that must keep the underscores.
std::string spaced(std::string s) {
  for (char& c : s)
    if (c == '_') c = ' ';
  return s;
}

// A change without a receipt gives JSON null, so the "receipt" member of a step's detail is
// present either way.
Json receipt_json(const std::optional<cj::ChangeReceipt>& r) {
  if (!r) return nullptr;
  Json j;
  cj::to_json(j, *r);
  return j;
}

}  // namespace

namespace {

// Each row gives id, label, description, default selection, apply steps, extra checks and boot
// checks. checks_for derives a check from each registry apply step itself, so the extra checks
// cover what command steps leave behind; repeating a registry step there would check it twice. The
// tool paths are resolved here and copied into the steps, which ties the finished table to the
// platform installed at this moment.
std::vector<Tweak> make_tweaks() {
  const std::string sc = wx::sc_exe();
  const std::string bcd = wx::bcdedit_exe();
  const std::string powercfg = wx::powercfg_exe();
  // These eight bytes are written as one whole value, not merged into what is there. The input
  // module's owner writes the same registry value, which is why owner() declares it as shared.
  const RegistryValue mask(core::RegistryBytes{0x90, 0x12, 0x03, 0x80, 0x10, 0x00, 0x00, 0x00});
  std::vector<Tweak> t;
  // Windows stores start type 4 for a disabled service, so the svc check reads back what the
  // config command wrote. The sc tool wants "start=" and its value as two arguments, hence the
  // split. Stopping the service has no check of its own; the state shown by status rests on the
  // two policies and the start type.
  t.push_back({"disable_telemetry",
               "Disable Telemetry",
               "Stops Microsoft's diagnostic data collection and the telemetry service",
               true,
               {reg(HKLM, "SOFTWARE\\Policies\\Microsoft\\Windows\\DataCollection", "AllowTelemetry", 0),
                reg(HKLM, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\DataCollection",
                    "AllowTelemetry", 0),
                cmd({sc, "config", "DiagTrack", "start=", "disabled"}, "Disable the DiagTrack service"),
                cmd({sc, "stop", "DiagTrack"}, "Stop the DiagTrack service now", false)},
               {svc("DiagTrack", 4, "DiagTrack service disabled")},
               {}});
  t.push_back({"disable_cortana",
               "Disable Cortana",
               "Disables Cortana and web search in Start Menu",
               true,
               {reg(HKLM, "SOFTWARE\\Policies\\Microsoft\\Windows\\Windows Search", "AllowCortana", 0),
                reg(HKCU, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Search", "BingSearchEnabled", 0),
                reg(HKCU, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Search", "CortanaConsent", 0)},
               {},
               {}});
  // Steps run in the order listed, so here the service is stopped before its start type changes.
  // Only the start type is read back, so a service that is disabled but still running passes the
  // check.
  t.push_back({"disable_sysmain",
               "Disable SysMain (Superfetch)",
               "Stops Windows pre-loading apps into memory (SysMain). Measure any effect.",
               true,
               {cmd({sc, "stop", "SysMain"}, "Stop the SysMain service now", false),
                cmd({sc, "config", "SysMain", "start=", "disabled"}, "Disable the SysMain service")},
               {svc("SysMain", 4, "SysMain service disabled")},
               {}});
  t.push_back({"disable_xbox_services",
               "Disable Xbox Game Bar & DVR",
               "Disables Game Bar video capture/DVR overlay \u2014 does not touch Game Mode",
               true,
               {reg(HKCU, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\GameDVR", "AppCaptureEnabled", 0),
                reg(HKLM, "SOFTWARE\\Policies\\Microsoft\\Windows\\GameDVR", "AllowGameDVR", 0)},
               {},
               {}});
  // MinAnimate is a text value in the registry, so it is written as the string "0" with an
  // explicit type, while VisualFXSetting is a plain number. The mask step must name the same hive,
  // path and value as visual_effects_mask_key().
  t.push_back({"optimize_visual_effects",
               "Optimize Visual Effects",
               "Turns off window and menu animations for a snappier desktop; thumbnails stay on",
               true,
               {reg(HKCU, "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\VisualEffects",
                    "VisualFXSetting", 2),
                reg(HKCU, "Control Panel\\Desktop\\WindowMetrics", "MinAnimate", "0", platform::reg::type_sz),
                reg(HKCU, "Control Panel\\Desktop", "UserPreferencesMask", mask, platform::reg::type_binary)},
               {},
               {}});
  // The command step yields no check, so the registry value it is expected to leave is listed as
  // an extra check. Extra checks are only read: this value gets no journal key, and the change is
  // journaled through the step's own hibernation resource.
  t.push_back({"disable_hibernation",
               "Disable Hibernation",
               "Turns off hibernation and removes its file, which frees disk space.",
               true,
               {cmd({powercfg, "/h", "off"}, "Turn hibernation off")},
               {reg(HKLM, kPowerKey, "HibernateEnabled", 0)},
               {}});
  t.push_back({"disable_search_indexing",
               "Disable Search Indexing",
               "Reduces background disk/CPU usage from Windows Search",
               true,
               {cmd({sc, "stop", "WSearch"}, "Stop the Windows Search service now", false),
                cmd({sc, "config", "WSearch", "start=", "disabled"}, "Disable the Windows Search service")},
               {svc("WSearch", 4, "Windows Search service disabled")},
               {}});
  const char* cdm = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\ContentDeliveryManager";
  t.push_back({"disable_windows_tips",
               "Disable Windows Tips & Ads",
               "Removes lock screen ads, Start menu suggestions",
               true,
               {reg(HKCU, cdm, "SilentInstalledAppsEnabled", 0),
                reg(HKCU, cdm, "SystemPaneSuggestionsEnabled", 0), reg(HKCU, cdm, "SoftLandingEnabled", 0)},
               {},
               {}});
  // This is the one row not selected by default, so null settings pass it over and a caller has to
  // name it. It has neither registry steps nor extra checks, so its state comes from the two boot
  // checks alone.
  t.push_back(
      {"bcdedit_tweaks",
       "BCD Boot Options",
       "Turns off boot logging and the boot logo animation. Changes the boot configuration; not selected "
       "by default.",
       false,
       {cmd({bcd, "/set", "bootlog", "no"}, "Disable boot logging"),
        cmd({bcd, "/set", "quietboot", "yes"}, "Enable quiet boot")},
       {},
       {{"bootlog", "No", "No", "Boot logging disabled"}, {"quietboot", "Yes", "No", "Quiet boot enabled"}}});
  const char* mm = "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Memory Management";
  // The two values go in opposite directions, 0 for the cache and 1 for paging, so neither can be
  // taken as an on/off flag for the tweak as a whole.
  t.push_back({"large_system_cache",
               "Optimize File Cache",
               "Keeps kernel code in RAM and favors programs over the file cache. Uses more RAM.",
               true,
               {reg(HKLM, mm, "LargeSystemCache", 0), reg(HKLM, mm, "DisablePagingExecutive", 1)},
               {},
               {}});
  t.push_back({"enable_game_mode",
               "Enable Windows Game Mode",
               "Tells Windows to prioritize game processes \u2014 works with Xbox Game Bar",
               true,
               {reg(HKCU, "SOFTWARE\\Microsoft\\GameBar", "AutoGameModeEnabled", 1),
                reg(HKCU, "SOFTWARE\\Microsoft\\GameBar", "AllowAutoGameMode", 1)},
               {},
               {}});
  t.push_back({"mmcss_no_lazy",
               "MMCSS NoLazyMode",
               "Disables scheduler lazy mode \u2014 more aggressive real-time task scheduling",
               true,
               {reg(HKLM, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Multimedia\\SystemProfile",
                    "NoLazyMode", 1)},
               {},
               {}});
  return t;
}

// A function-local static exists by the time of its first use, whichever of set_resource_hook and
// owned_resources runs first. Until a hook is set it is empty, which the test in owned_resources
// treats as no hook.
ResourceHook& resource_hook() {
  static ResourceHook hook;
  return hook;
}

}  // namespace

const std::vector<Tweak>& tweaks() {
  // A table handed out stays alive when another platform is installed (tests
  // install one machine after another); each machine gets its own, once.
  static std::mutex mu;
  // The unique_ptr keeps each table at a fixed address while this vector grows. References
  // returned earlier, and pointers to single tweaks such as those apply_detailed collects, stay
  // valid because entries are never removed.
  static std::vector<std::pair<std::uint64_t, std::unique_ptr<const std::vector<Tweak>>>> built;
  std::lock_guard lock(mu);
  const std::uint64_t machine = platform::installation();
  // Only the newest entry is compared. Calls made under installation numbers 1, 1, 2 build two
  // tables, and the second call reuses the first one.
  if (built.empty() || built.back().first != machine)
    built.emplace_back(machine, std::make_unique<const std::vector<Tweak>>(make_tweaks()));
  return *built.back().second;
}

void set_resource_hook(ResourceHook hook) {
  resource_hook() = std::move(hook);
  // The hook has to be stored before this call, because rebuilding runs owned_resources again and
  // that reads the hook. Setting an empty hook therefore also brings back a catalog without the
  // former one's changes.
  owner().rebuild_resources();
}

// Walks the apply steps of every tweak and picks a resource by the form of the step's journal key.
// Registry steps take hive, path and name from the step itself; the other resources are worked out
// from the key text. The extra checks are left out because nothing writes through them.
cj::ResourceMap owned_resources() {
  cj::ResourceMap m;
  for (const Tweak& t : tweaks()) {
    for (const Step& s : t.apply) {
      auto [key, target] = owned_step(s);
      // Two steps may lead to one key; the first resource stays and the later step shares it.
      if (m.count(key)) continue;
      if (s.kind == "reg") {
        m.emplace(key, cj::registry_resource(s.hive, s.path, s.name));
      } else if (key.rfind("service:", 0) == 0) {
        // The key has the form service:NAME:PART. For NAME SysMain the last colon is at index 15,
        // so substr(8, 7) yields the name and the text after index 15 yields the part. Searching
        // from the end keeps a colon inside the name from cutting it short.
        std::size_t last = key.rfind(':');
        m.emplace(key, cj::service_resource(key.substr(8, last - 8), key.substr(last + 1)));
      } else if (key.rfind("bcd:", 0) == 0) {
        // Drops the four characters of the prefix, so "bcd:debug" leads to the element "debug".
        m.emplace(key, boot_elements::bcd_resource(key.substr(4)));
      } else if (key == "hibernation") {
        m.emplace(key, hibernation_resource());
      } else {
        // A key without a branch stops the whole catalog from being built, so a new kind of step
        // shows up at once and not first when somebody tries to restore it.
        throw std::runtime_error("No resource for " + key);
      }
    }
  }
  // A recorded change of the debug element under this owner can still be put back.
  if (!m.count("bcd:debug")) m.emplace("bcd:debug", boot_elements::bcd_resource("debug"));
  // The hook comes last so that it sees the finished catalog, "bcd:debug" included, and it gets
  // the map by reference, so it can wrap or replace entries before the owner receives them.
  if (resource_hook()) resource_hook()(m);
  return m;
}

// Spells out the hive, path and name of the mask step in the table. If the two drift apart, the
// sharing declared in owner() no longer covers the value that the tweak writes.
std::string visual_effects_mask_key() {
  return registry_key(HKCU, "Control Panel\\Desktop", "UserPreferencesMask");
}

// Created on the first call and shared by all callers; C++ makes that first construction
// thread-safe. The catalog is passed as a function, not as a finished map, so rebuild_resources
// can produce it again. The sharing option pairs this owner's mask key with the key under which
// the input module's owner knows the same value.
cj::ChangeOwner& owner() {
  static cj::ChangeOwner o(
      kOwner, owned_resources,
      cj::OwnerOptions().keep_empty_operation().shares(visual_effects_mask_key(), input_lag::kOwner,
                                                       input_lag::kPointerShadowMaskKey));
  return o;
}

// Command steps add no record here. Telemetry gives three records, two from registry steps and one
// for the service, although it has four apply steps.
std::vector<Json> checks_for(const Tweak& tweak) {
  std::vector<Json> checks;
  for (const Step& s : tweak.apply)
    if (s.kind == "reg") checks.push_back(check_reg(s));
  // Any kind other than "svc" is read as a registry check, so a third kind would need its own
  // branch here.
  for (const Step& s : tweak.verify) checks.push_back(s.kind == "svc" ? check_service(s) : check_reg(s));
  for (const BcdCheck& b : tweak.verify_bcd) checks.push_back(check_bcd(b));
  return checks;
}

// Turns one journal change into a step outcome. A skipped change counts as applied but carries
// "held", which apply_detailed uses to print a line about it; any other change is applied or
// rejected by its ok flag. The description is made first because the catch blocks need it as well.
StepOutcome apply_step(const Step& step) {
  const std::string what = describe_step(step);
  try {
    auto [key, target] = owned_step(step);
    cj::ChangeResult r = owner().change(key, target);
    // A value another owner holds is left to it: the tweak's other steps count.
    if (r.outcome == core::Outcome::skipped)
      return StepOutcome(State::applied, what, r.reason,
                         Json{{"receipt", receipt_json(r.receipt)}, {"held", true}});
    return StepOutcome(r.ok ? State::applied : State::rejected, what, r.message,
                       Json{{"receipt", receipt_json(r.receipt)}});
  } catch (const std::exception& e) {
    // An exception leaves open how far the change got, so the step is unverifiable and not
    // rejected. Since it goes no further, the tweak's remaining steps still run.
    return StepOutcome(State::unverifiable, what, e.what());
  } catch (...) {
    return StepOutcome(State::unverifiable, what, "unknown error");
  }
}

// Collects names according to the JSON type, then sorts them into known and unknown. The object
// {"disable_cortana": true, "x": true, "disable_sysmain": false} gives disable_cortana as known
// and x as unknown; the false entry appears in neither list, and it would not be reported even if
// its name were unknown.
std::pair<std::vector<std::string>, std::vector<std::string>> select(const Json& settings) {
  std::vector<std::string> names;
  const std::vector<Tweak>& all = tweaks();
  if (settings.is_null()) {
    for (const Tweak& t : all)
      if (t.selected_by_default) names.push_back(t.id);
  } else if (settings.is_object()) {
    for (auto it = settings.begin(); it != settings.end(); ++it)
      if (core::truthy(it.value())) names.push_back(it.key());
  } else if (settings.is_array()) {
    for (const Json& v : settings) names.push_back(name_of(v));
  } else {
    names.push_back(name_of(settings));
  }
  std::set<std::string> ids;
  for (const Tweak& t : all) ids.insert(t.id);
  std::pair<std::vector<std::string>, std::vector<std::string>> out;
  // The set serves only for lookup. Both output lists keep the order of the names and any repeats
  // among them.
  for (const std::string& n : names) (ids.count(n) ? out.first : out.second).push_back(n);
  return out;
}

// ---- The module -----------------------------------------------------------------------------------

std::string OSTweaksModule::name() const { return "OS & Windows"; }
std::string OSTweaksModule::description() const {
  return "Applies Windows optimizations for gaming: telemetry, background services, visual effects and more";
}
std::string OSTweaksModule::icon() const { return ""; }

// Runs each tweak's checks afresh and changes nothing. The flat "tweaks" map is a three-way answer
// for switches, while "detail" holds the exact state, the check records and the reasons.
Json OSTweaksModule::status() {
  Json tweaks_state = Json::object();
  Json available = Json::array();
  Json detail = Json::object();
  std::map<State, int> counts{{State::applied, 0},
                              {State::partial, 0},
                              {State::not_applied, 0},
                              {State::unknown, 0},
                              {State::unsupported, 0}};
  const std::vector<Tweak>& all = tweaks();
  for (const Tweak& t : all) {
    std::vector<Json> checks = checks_for(t);
    const State st = tweak_state(checks);
    if (st == State::applied) {
      tweaks_state[t.id] = true;
    } else if (st == State::unknown || st == State::unsupported) {
      // Null says the state could not be told. A partly applied tweak falls into the branch below
      // and reads as false, so only the detail and the summary tell partial from not applied.
      tweaks_state[t.id] = nullptr;
    } else {
      tweaks_state[t.id] = false;
    }
    available.push_back(t.id);
    std::vector<std::string> reasons;
    for (const Json& c : checks) {
      if (c.value("result", "") == to_string(State::applied)) continue;
      std::string r = c.value("reason", "");
      if (!r.empty()) reasons.push_back(r);
    }
    std::string reason = checks.empty()    ? "no readable check is defined for this optimization"
                         : reasons.empty() ? "all checks match"
                                           : join(reasons, "; ");
    detail[t.id] = Json{{"label", t.label},
                        {"state", to_string(st)},
                        {"checks", checks},
                        {"checked", checks.size()},
                        {"reason", reason}};
    counts[st] += 1;
  }
  Json summary{{"applied", counts[State::applied]},         {"partial", counts[State::partial]},
               {"not_applied", counts[State::not_applied]}, {"unknown", counts[State::unknown]},
               {"unsupported", counts[State::unsupported]}, {"total", all.size()}};
  return Json{{"tweaks", tweaks_state},
              {"available", available},
              {"detail", detail},
              {"summary", summary},
              {"elevated", core::is_admin()}};
}

// Applies each known tweak in selection order and gathers results for programs and lines for
// people side by side. One tweak's failure does not stop the next, and nothing is rolled back
// here; undoing is left to restore_detailed.
Json OSTweaksModule::apply_detailed(const Json& settings) {
  auto [known, unknown] = select(settings);
  std::map<std::string, const Tweak*> by_id;
  // The pointers lead into the table returned by tweaks(), which is never freed, so they remain
  // usable through the whole loop.
  for (const Tweak& t : tweaks()) by_id.emplace(t.id, &t);
  std::vector<std::string> lines;
  for (const std::string& u : unknown)
    lines.push_back(core::tagged(core::Outcome::skipped, u + ": not a known OS tweak"));
  Json results = Json::object();
  std::map<std::string, int> counts;  // alphabetical by state name
  int total = 0;
  bool all_applied = true;
  for (const std::string& id : known) {
    const Tweak& t = *by_id.at(id);
    State st = State::unsupported;
    std::string reason;
    Json steps = Json::array();
    if (t.apply.empty()) {
      reason = "no apply action is defined";
      lines.push_back(core::tagged(outcome_of(st), t.label + ": " + reason));
    } else {
      std::vector<StepOutcome> outcomes;
      for (const Step& s : t.apply) outcomes.push_back(apply_step(s));
      // The steps' outcomes become one state for the tweak, which decides the tag of its line, the
      // log level and whether the run as a whole succeeds.
      st = rollup(outcomes);
      std::vector<std::string> failing;
      for (const StepOutcome& o : outcomes) {
        steps.push_back(o.as_dict());
        if (!o.applied()) failing.push_back(o.what() + ": " + o.reason());
      }
      reason = failing.empty() ? "all steps verified" : join(failing, "; ");
      std::string line = t.label;
      if (st != State::applied && !reason.empty()) line += ": " + reason;
      lines.push_back(core::tagged(outcome_of(st), line));
      // The indented lines under a tweak come in three groups: steps not applied, values left to
      // another owner, and failed advisory steps. Held steps count as applied, so without their
      // own loop a reader would not learn that a value was left alone.
      for (const StepOutcome& o : outcomes)
        if (!o.applied()) lines.push_back("    " + o.describe());
      for (const StepOutcome& o : outcomes)
        if (o.detail().value("held", false))
          lines.push_back("    " + core::tagged(core::Outcome::skipped, o.what() + ": " + o.reason()));
      for (const StepOutcome& o : outcomes)
        if (o.advisory_failed())
          lines.push_back("    " + core::tagged(core::Outcome::info, o.what() + ": " + o.reason()));
    }
    if (st == State::applied) {
      emit(Level::info, kLogger, "OS tweak apply: " + id);
    } else {
      emit(Level::warning, kLogger, "OS tweak apply " + id + ": " + reason);
    }
    results[id] = Json{{"label", t.label}, {"state", to_string(st)}, {"steps", steps}, {"reason", reason}};
    // An entry appears only once its state occurs. The headline therefore lists no zero counts,
    // and the later test for needs_admin can simply ask whether the key exists.
    counts[std::string(to_string(st))] += 1;
    ++total;
    all_applied = all_applied && st == State::applied;
  }
  // An empty run is not a success, hence the test on total. Unknown names add skipped lines but
  // leave ok unchanged, so one applied tweak plus one unknown name still answers true.
  const bool ok = total > 0 && all_applied;
  std::string headline;
  if (total == 0) {
    headline = unknown.empty() ? "No optimizations were selected, so nothing was changed."
                               : "None of the requested names is a known OS optimization.";
  } else {
    std::vector<std::string> parts;
    for (const auto& [st, n] : counts) parts.push_back(std::to_string(n) + " " + spaced(st));
    // Two tweaks ending in different states give "2 optimization(s): " followed by two counts of 1
    // joined with a comma.
    headline = std::to_string(total) + " optimization(s): " + join(parts, ", ");
    if (counts.count(std::string(to_string(State::needs_admin))))
      headline += " \u2014 " + core::require_admin("Some of these optimizations").message;
  }
  // The headline closes the message after a blank line. When nothing was selected there are no
  // lines, and the headline stands alone.
  std::string message = lines.empty() ? headline : join(lines, "\n") + "\n\n" + headline;
  Json counts_json = Json::object();
  for (const auto& [st, n] : counts) counts_json[st] = n;
  Json unknown_json = Json::array();
  for (const auto& u : unknown) unknown_json.push_back(u);
  return Json{{"ok", ok},
              {"phase", "apply"},
              {"total", total},
              {"counts", counts_json},
              {"results", results},
              {"unknown", unknown_json},
              {"elevated", core::is_admin()},
              {"message", message}};
}

core::StepReport OSTweaksModule::apply(const Json& settings) {
  Json r = apply_detailed(settings);
  return {r["ok"].get<bool>(), r["message"].get<std::string>()};
}

// Handles three requests: an operation id limits the restore to that operation, a selection limits
// it to the chosen tweaks' keys, and empty settings set no limit. The answer has the same shape as
// that of apply_detailed, so a caller can show both alike.
Json OSTweaksModule::restore_detailed(const Json& settings) {
  std::optional<std::string> operation = core::operation_of(settings, false);
  std::optional<std::set<std::string>> keys;
  // Absent or empty settings (null, false, 0, "", [] or {}) restore every key.
  const bool present = core::truthy(settings);
  if (present && !operation) {
    auto [known, unknown] = select(settings);
    // One unknown name refuses the whole request before the journal is touched, whereas applying
    // merely skips such a name.
    if (!unknown.empty())
      return Json{{"ok", false},
                  {"message", core::tagged(core::Outcome::failed, "Unknown restore selection")},
                  {"results", Json::object()}};
    std::set<std::string> chosen(known.begin(), known.end());
    // From here on the set exists even if it stays empty. {"disable_cortana": false} is not empty
    // as settings but chooses nothing, and passing on a missing set would mean every key instead
    // of none.
    keys.emplace();
    for (const Tweak& t : tweaks()) {
      if (!chosen.count(t.id)) continue;
      // Uses the keys that applying journaled; disable_cortana, for example, contributes its three
      // registry values.
      for (const Step& s : t.apply) keys->insert(owned_step(s).first);
    }
  }
  // A recovery store that cannot be opened (as in an unelevated process)
  // restores nothing, and the caller is told so.
  const core::StepReport report = owner().restore(keys, operation);
  // The restore is reported as a single entry named "recovery", which is why total and the count
  // of its state are both fixed at 1.
  const std::string st(to_string(report.ok ? State::applied : State::rejected));
  return Json{
      {"ok", report.ok},
      {"message", report.message},
      {"phase", "restore"},
      {"total", 1},
      {"results",
       Json{{"recovery", Json{{"state", st}, {"label", "Saved changes"}, {"reason", report.message}}}}},
      {"counts", Json{{st, 1}}},
      {"unknown", Json::array()},
      {"elevated", core::is_admin()}};
}

// These are the ids that select() recognises, so a caller can check names before sending them.
std::optional<std::vector<std::string>> OSTweaksModule::option_keys() const {
  std::vector<std::string> keys;
  for (const Tweak& t : tweaks()) keys.push_back(t.id);
  return keys;
}

core::StepReport OSTweaksModule::restore(const Json& settings) {
  Json r = restore_detailed(settings);
  return {r["ok"].get<bool>(), r["message"].get<std::string>()};
}

// Reads the table alone and runs no checks, so it is cheap and says nothing about the current
// state of the machine.
Json OSTweaksModule::get_tweaks_info() const {
  Json info = Json::object();
  for (const Tweak& t : tweaks())
    info[t.id] = Json{{"label", t.label}, {"desc", t.desc}, {"selected_by_default", t.selected_by_default}};
  return info;
}

void build_module() { ALL_MODULES.add(kModuleKey, std::make_shared<OSTweaksModule>()); }

}  // namespace tavrin::optimize::os_tweaks
