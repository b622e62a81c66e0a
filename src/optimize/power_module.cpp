/*
 * Switches the Windows power plan and a few plugged-in settings through powercfg, and undoes that
 * later. Changes to the active plan and to AC values pass through a journal owner, while schemes
 * created here are tracked in a separate recovery record. Applying handles the plan first, because
 * sub-settings are written to whichever scheme is active by then. Restoring puts back values, then
 * the plan, and last deletes created schemes, which must not be active at that point. Status
 * combines the registry, powercfg and both records without changing a setting.
 */
#include "optimize/power_module.h"

#include <cctype>
#include <exception>
#include <map>
#include <memory>
#include <stdexcept>

#include "core/action_results.h"
#include "core/base_commands.h"
#include "core/elevation.h"
#include "core/json_text.h"
#include "core/json_values.h"
#include "core/recovery_store.h"
#include "core/safe_delete.h"
#include "core/text.h"
#include "core/winexec.h"
#include "observe/cpu_topology.h"
#include "optimize/all_modules.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/random.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::optimize::power_module {

namespace {

namespace cj = core::change_journal;
namespace pf = platform;
namespace wx = core::winexec;
constexpr pf::RootKey HKLM = pf::RootKey::local_machine;
// The largest unsigned 32-bit number, 2^32 - 1, and the highest index that ac_resource agrees to
// write.
constexpr std::int64_t kMaxIndex = 4294967295;

// Points into the innermost PlanAdmissionScope and owns nothing. Being per thread, an admission
// set by one request does not govern a plan change running on another thread.
thread_local const PlanAdmission* t_admission = nullptr;

std::string join_lines(const std::vector<std::string>& lines) {
  std::string s;
  for (std::size_t i = 0; i < lines.size(); ++i) s += (i ? "\n" : "") + lines[i];
  return s;
}

// Puts the resolved tool path in front, so {"/l"} runs as the path followed by /l. The arguments
// stay a list and are not joined into one command string here.
core::CommandResult powercfg(std::vector<std::string> args) {
  args.insert(args.begin(), wx::powercfg_exe());
  return core::run_cmd(args);
}

// The members that the rest of the code expects in a record. load_record returns this when no
// record exists yet, so callers can append to the array without testing for it.
Json empty_record() {
  Json r = Json::object();
  r["created_schemes"] = Json::array();
  r["captured"] = Json::object();
  r["operations"] = Json::object();
  return r;
}

std::string record_path(bool create) {
  return pf::winpath::join(core::recovery_store::directory(create), kRevertFile);
}

bool listed(const std::vector<Scheme>& schemes, const std::string& guid) {
  for (const auto& s : schemes)
    if (s.guid == guid) return true;
  return false;
}

// Produces a random GUID in lower case, the form in which the code compares scheme GUIDs. Choosing
// the GUID here, and not letting powercfg pick one, lets it be recorded before the scheme exists.
std::string fresh_guid() {
  std::vector<std::uint8_t> b = pf::random().bytes(16);
  // The code below indexes all sixteen bytes, so a short answer from the random source must stop
  // here.
  if (b.size() != 16) throw std::runtime_error("The random source failed");
  // This line and the next set the version 4 and variant bits of a random UUID: a byte 0xFF at
  // index 6 becomes 0x4F, and at index 8 it becomes 0xBF.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < 16; ++i) {
    // A dash before bytes 4, 6, 8 and 10 gives the usual groups of 8, 4, 4, 4 and 12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[b[i] >> 4];
    out += hex[b[i] & 0x0F];
  }
  return out;
}

// Lets the journal read and set the active plan. Reading gives no value when the active plan
// cannot be identified, which keeps "not readable" apart from any real GUID.
cj::OwnedResource plan_resource() {
  cj::OwnedResource r;
  r.read = []() -> std::optional<Json> {
    auto g = active_guid();
    if (!g) return std::nullopt;
    return Json(*g);
  };
  r.write = [](const Json& target, const std::optional<Json>&) {
    // During a restore the target comes out of a stored record, so its type and form are checked
    // before it becomes a command argument.
    if (!target.is_string() || !is_guid(target.get<std::string>()))
      return cj::WriteResult::failed("Invalid captured power plan");
    core::CommandResult c = powercfg({"/setactive", core::text::lower(target.get<std::string>())});
    if (!c.ok)
      return cj::WriteResult::failed(c.output.empty() ? "Could not activate original power plan" : c.output);
    return cj::WriteResult::done();
  };
  return r;
}

// Gives the journal access to one plugged-in value of one named scheme. Both lambdas hold their
// own copies of the scheme and the setting, because they outlive this call. With the scheme fixed,
// a restore reaches the plan that was changed even if another one is active by then.
cj::OwnedResource ac_resource(const std::string& scheme, const SubSetting& spec) {
  cj::OwnedResource r;
  r.read = [scheme, spec]() -> std::optional<Json> {
    auto v = read_ac_value(spec.subgroup, spec.setting, scheme);
    if (!v) return std::nullopt;
    return Json(*v);
  };
  r.write = [scheme, spec](const Json& target, const std::optional<Json>&) {
    if (!target.is_number_integer()) return cj::WriteResult::failed("Invalid captured power setting");
    // Large unsigned numbers are compared before the conversion to a signed type. 4294967296 is
    // one above the limit, becomes -1 and is refused by the range test that follows; 4294967295 is
    // still accepted.
    const std::int64_t v =
        target.is_number_unsigned() && target.get<std::uint64_t>() > static_cast<std::uint64_t>(kMaxIndex)
            ? -1
            : target.get<std::int64_t>();
    if (v < 0 || v > kMaxIndex) return cj::WriteResult::failed("Invalid captured power setting");
    auto [ok, detail] = powercfg_ac_setting(spec.subgroup, spec.setting, v, scheme);
    if (!ok) return cj::WriteResult::failed(detail.empty() ? "Could not write the power setting" : detail);
    return cj::WriteResult::done();
  };
  return r;
}

// "ac:<GUID>:<SUB_SETTINGS key>" split into its scheme and setting.
std::optional<std::pair<std::string, const SubSetting*>> ac_key(const std::string& key) {
  // For "ac:" plus a 36-character GUID plus ":cpu_min_100" the first colon is at index 2 and the
  // second at 39. substr(3, 36) then gives the scheme, and the text from index 40 on gives the
  // setting's key.
  const auto first = key.find(':');
  if (first == std::string::npos) return std::nullopt;
  const auto second = key.find(':', first + 1);
  // Exactly two colons are accepted; a third makes the key unusable.
  if (second == std::string::npos || key.find(':', second + 1) != std::string::npos) return std::nullopt;
  if (key.substr(0, first) != "ac") return std::nullopt;
  const std::string scheme = key.substr(first + 1, second - first - 1);
  const SubSetting* spec = find_sub_setting(key.substr(second + 1));
  // A malformed GUID or a setting missing from SUB_SETTINGS gives no result, so no resource is
  // made for that key.
  if (!is_guid(scheme) || !spec) return std::nullopt;
  return std::make_pair(scheme, spec);
}

// Journal restores answered as one: every line that is not the "nothing to
// restore" line, or that line alone when no pass restored anything.
core::StepReport merge_restores(const std::vector<cj::RestoreReport>& passes) {
  bool ok = true;
  std::vector<std::string> lines;
  for (const auto& p : passes) {
    // A skipped pass adds no line, yet its ok flag still counts towards the result.
    ok = ok && p.ok;
    if (p.outcome != core::Outcome::skipped) lines.push_back(p.message);
  }
  if (lines.empty()) lines.push_back(cj::nothing_to_restore().message);
  return {ok, join_lines(lines)};
}

// No value means the change runs outside a journal operation. A scheme created that way is
// recorded with null and is removed only by a restore that names no operation.
std::optional<std::string> current_operation_id() {
  cj::ChangeOperation* op = cj::current_operation();
  if (!op) return std::nullopt;
  return op->id;
}

}  // namespace

// ---- Tables -----------------------------------------------------------------------------------

const std::vector<PowerPlan>& POWER_PLANS() {
  static const std::vector<PowerPlan> plans = {
      {"balanced", "381b4222-f694-41f0-9685-ff5bb260df2e", "Balanced"},
      {"power_saver", "a1841308-3541-4fab-bc81-f71556f20b4a", "Power Saver"},
      {"high_perf", "8c5e7fda-e8bf-4a96-9a85-a6e23a8c635c", "High Performance"},
      {"ultimate", ULTIMATE_GUID, "Ultimate Performance"},
  };
  return plans;
}

// The pointer leads into a static table and stays valid for the life of the program; an unknown
// key gives null, which callers must test.
const PowerPlan* find_plan(const std::string& key) {
  for (const auto& p : POWER_PLANS())
    if (p.key == key) return &p;
  return nullptr;
}

// Each key does three jobs: it is the option name in apply, the last part of the journal key, and
// the name used in status. Renaming one would leave journal rows written under the old name
// without a resource, because ac_key could no longer find the setting.
const std::vector<SubSetting>& SUB_SETTINGS() {
  static const std::vector<SubSetting> settings = {
      {"cpu_min_100",
       "SUB_PROCESSOR",
       "PROCTHROTTLEMIN",
       "CPU minimum processor state",
       100,
       5,
       false,
       "%",
       {}},
      {"disable_usb_suspend",
       "2a737441-1930-4402-8d77-b2bebba308a3",
       "48e6b7a6-50f5-4782-a5d4-53bb8f07e226",
       "USB selective suspend (Microsoft strongly recommends leaving it on, 2025-05-07; no measured game "
       "effect)",
       0,
       1,
       false,
       std::nullopt,
       {{0, "off"}, {1, "on"}}},
      {"disable_pcie_aspm",
       "SUB_PCIEXPRESS",
       "ASPM",
       "PCIe link power saving (ASPM)",
       0,
       1,
       true,
       std::nullopt,
       {{0, "off"}, {1, "moderate power savings"}, {2, "maximum power savings"}}},
      {"disable_disk_sleep", "SUB_DISK", "DISKIDLE", "Hard disk sleep", 0, 1200, false, " s", {{0, "never"}}},
  };
  return settings;
}

const SubSetting* find_sub_setting(const std::string& key) {
  for (const auto& s : SUB_SETTINGS())
    if (s.key == key) return &s;
  return nullptr;
}

// A word from the table wins over the number and its unit. For the disk setting 0 reads "never"
// and 1200 reads "1200 s"; a PCIe value of 7 has neither word nor unit and reads "7".
std::string fmt(const SubSetting& spec, const std::optional<std::int64_t>& value) {
  if (!value) return "not readable";
  auto it = spec.enum_words.find(*value);
  if (it != spec.enum_words.end()) return it->second;
  return std::to_string(*value) + spec.unit.value_or("");
}

// ---- Admission --------------------------------------------------------------------------------

const PlanAdmission* plan_admission() { return t_admission; }

// Installs an admission for plan changes on this thread until the scope ends. The thread's pointer
// refers to this object's own member, so the scope must end on the thread that opened it. An empty
// admission hides an outer one for as long as the inner scope lives.
PlanAdmissionScope::PlanAdmissionScope(PlanAdmission admission)
    : admission_(std::move(admission)), previous_(t_admission) {
  t_admission = admission_ ? &admission_ : nullptr;
}

// Puts back the pointer found at construction, so nested scopes have to end in reverse order.
PlanAdmissionScope::~PlanAdmissionScope() { t_admission = previous_; }

// ---- powercfg ---------------------------------------------------------------------------------

std::optional<std::vector<Scheme>> list_schemes() {
  // No value means that the listing failed, which is different from a list that lacks a scheme.
  // Code that creates or deletes schemes depends on the difference, since a failed listing proves
  // nothing about what exists.
  core::CommandResult c = powercfg({"/l"});
  if (!c.ok || c.output.empty()) return std::nullopt;
  return parse_scheme_list(c.output);
}

// The answer is a GUID only when exactly one listed scheme is marked active. With none or two
// marked, the result is empty, and nothing is guessed.
std::optional<std::string> active_guid() {
  auto schemes = list_schemes();
  if (!schemes) return std::nullopt;
  std::optional<std::string> found;
  for (const auto& s : *schemes) {
    if (!s.active) continue;
    if (found) return std::nullopt;
    found = s.guid;
  }
  return found;
}

std::optional<std::int64_t> read_ac_value(const std::string& subgroup, const std::string& setting,
                                          const std::string& scheme) {
  core::CommandResult c = powercfg({"/q", scheme, subgroup, setting});
  if (!c.ok || c.output.empty()) return std::nullopt;
  return parse_ac_value(c.output);
}

// Writes the value into the scheme and, if that scheme is in use, activates it again, since
// powercfg applies a changed value of the running plan only on activation.
std::pair<bool, std::string> powercfg_ac_setting(const std::string& subgroup, const std::string& setting,
                                                 std::int64_t value, const std::string& scheme) {
  core::CommandResult set = powercfg({"/setacvalueindex", scheme, subgroup, setting, std::to_string(value)});
  if (!set.ok) return {false, core::text::trim(set.output)};
  // The alias names the active scheme by definition, so no listing is needed to decide.
  bool commit = core::text::lower(scheme) == "scheme_current";
  if (!commit) {
    auto active = active_guid();
    commit = active && *active == core::text::lower(scheme);
  }
  // For a scheme not in use, storing the value is enough. Activating it here would switch the
  // user's plan as a side effect of changing one setting.
  if (!commit) return {true, ""};
  core::CommandResult c = powercfg({"/setactive", scheme});
  return {c.ok, c.ok ? std::string() : core::text::trim(c.output)};
}

bool ultimate_refused() {
  try {
    observe::cpu_topology::CpuProfile p = observe::cpu_topology::cpu_profile();
    // Only a definite "no dual-CCD X3D" allows the plan. A definite yes, an unknown answer and an
    // exception all refuse it.
    return !(p.dual_ccd_x3d.has_value() && *p.dual_ccd_x3d == false);
  } catch (...) {
    return true;
  }
}

// Created on first use and shared by later calls. The lambda around power_resources is needed
// because its default argument is not part of the function's type. The fixed catalog holds only
// the active plan; resources for AC values are made on demand.
cj::ChangeOwner& owner() {
  // The AC values' keys name the scheme they belong to, so their resources
  // are made for the keys a change or a record names.
  static cj::ChangeOwner o(
      kOwner, [] { return power_resources(); },
      cj::OwnerOptions().keep_empty_operation().resources_for([](const std::string& key) {
        auto parts = ac_key(key);
        if (!parts) return std::optional<cj::OwnedResource>();
        return std::optional<cj::OwnedResource>(ac_resource(parts->first, *parts->second));
      }));
  return o;
}

// Starts with the active plan and adds a resource for each AC key that parses. Keys of another
// form are left out without an error, and without a key set the map holds the plan alone.
cj::ResourceMap power_resources(const std::optional<std::set<std::string>>& keys) {
  cj::ResourceMap m;
  m[kActivePlanKey] = plan_resource();
  if (keys) {
    for (const std::string& key : *keys) {
      auto parts = ac_key(key);
      if (parts) m[key] = ac_resource(parts->first, *parts->second);
    }
  }
  return m;
}

// ---- power_revert.json ------------------------------------------------------------------------

Json load_record() {
  const std::string path = record_path(false);
  core::recovery_store::validate_file(path);
  auto attrs = pf::files().get_file_attributes(path);
  if (!attrs.ok()) {
    // Only "not found" counts as an empty record. If a denied read did too, the next scheme
    // creation would save a fresh record over the list of schemes created earlier.
    if (pf::err::not_found(attrs.error)) return empty_record();
    throw std::runtime_error("Power recovery record could not be read [WinError " +
                             std::to_string(attrs.error) + "]");
  }
  std::string text;
  try {
    text = core::safe_delete::read_file_within(path, pf::winpath::parent(path), std::nullopt,
                                               core::recovery_store::MAX_RECORD_BYTES);
  } catch (const std::invalid_argument&) {
    throw std::runtime_error("Power recovery record exceeds its size limit");
  }
  Json doc;
  core::JsonReadOptions ro;
  ro.max_bytes = core::recovery_store::MAX_RECORD_BYTES;
  core::JsonReadResult r = core::parse_json(text, doc, ro);
  if (!r.ok) throw std::runtime_error("Power recovery record is not valid JSON (" + r.reason + ")");
  // Both members are required, because callers append to and walk through them without testing
  // their types again.
  if (!doc.is_object() || !doc.contains("created_schemes") || !doc["created_schemes"].is_array() ||
      !doc.contains("captured") || !doc["captured"].is_object())
    throw std::runtime_error("Power recovery record has an invalid shape");
  // A record without operations is still accepted. Its schemes then match no operation id, so only
  // a restore without one will delete them.
  if (!doc.contains("operations") || !doc["operations"].is_object()) doc["operations"] = Json::object();
  return doc;
}

// Failure comes back as false and is not thrown, so each caller must test the result;
// enable_ultimate_performance creates no scheme after a failed save.
bool save_record(const Json& record) {
  try {
    core::recovery_store::atomic_protected_json(record_path(true), record);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// ---- The module -------------------------------------------------------------------------------

std::string PowerModule::name() const { return "Power Plan"; }
std::string PowerModule::description() const { return "Windows power plan and AC sub-setting management"; }
std::string PowerModule::icon() const { return ""; }

// Changes the plan through the journal, so that the plan before it can be restored. The GUID is
// lowered to match the form used for comparisons, and the outcome is handed on because apply
// chooses its wording by it.
core::StepReport PowerModule::activate_plan(const std::string& guid) {
  cj::Precondition pre;
  if (const PlanAdmission* admission = plan_admission()) {
    // The precondition keeps its own copy of the admission, so it does not depend on the scope's
    // pointer later. It is given the current plan, or an empty string when the current value is
    // not text.
    PlanAdmission callable = *admission;
    pre = [callable](const Json& current) {
      return callable(current.is_string() ? current.get<std::string>() : std::string());
    };
  }
  const cj::ChangeResult r = owner().change(kActivePlanKey, Json(core::text::lower(guid)), false, pre);
  return {r.ok, r.message, r.outcome};
}

namespace {

// The Ultimate Performance scheme among the listed ones: the built-in one, one
// Tavrin created, or one named so.
std::optional<std::string> ultimate_scheme(const std::vector<Scheme>& schemes, const Json& record) {
  // The first listed scheme that passes any of the three tests wins. Created GUIDs are lowered
  // before the comparison, and the name test finds the phrase anywhere, so "My Ultimate
  // Performance" matches as well.
  std::set<std::string> created;
  if (record.is_object() && record.contains("created_schemes") && record["created_schemes"].is_array())
    for (const auto& g : record["created_schemes"])
      if (g.is_string()) created.insert(core::text::lower(g.get<std::string>()));
  for (const auto& s : schemes)
    if (s.guid == ULTIMATE_GUID || created.count(s.guid) ||
        core::text::lower(s.name).find("ultimate performance") != std::string::npos)
      return s.guid;
  return std::nullopt;
}

}  // namespace

// Reuses an existing Ultimate Performance scheme or creates a copy and then activates it. The
// order guards recovery: check the processor, list the schemes, load the record, save the intent,
// create, verify, activate. Up to the final activation, each failure returns before the active
// plan is changed.
core::StepReport PowerModule::enable_ultimate_performance() {
  auto failed = [](std::string text) { return core::StepReport::line(core::Outcome::failed, text, false); };
  try {
    if (ultimate_refused())
      return core::StepReport::line(
          core::Outcome::skipped,
          "Ultimate Performance was not selected: dual-CCD X3D is present or CPU identification is "
          "incomplete. Keep the current plan; Balanced is recommended for dual-CCD X3D.",
          false);
    auto schemes = list_schemes();
    if (!schemes) return failed("Power scheme listing unavailable; no plan was changed");
    Json record = load_record();
    // Reusing a match keeps repeated runs from piling up copies, since a scheme created earlier is
    // found through its record.
    if (auto existing = ultimate_scheme(*schemes, record)) {
      core::StepReport r = activate_plan(*existing);
      r.message += ": existing Ultimate Performance scheme";
      return r;
    }
    const std::string guid = fresh_guid();
    const std::optional<std::string> op = current_operation_id();
    // The new GUID is recorded before the scheme exists. If the process dies after creation,
    // restore still finds the scheme; if it dies before, restore finds nothing listed and drops
    // the entry.
    record["created_schemes"].push_back(guid);
    record["operations"][guid] = op ? Json(*op) : Json(nullptr);
    if (!save_record(record)) return failed("Could not persist scheme creation intent");
    // Within an operation the creation also gets a receipt, going from absent (false) to present
    // (true), so the operation's receipts mention it beside the plan change.
    if (op) cj::append_receipt({kOwner, "created_scheme:" + guid, Json(false), Json(true), false});
    core::CommandResult made = powercfg({"/duplicatescheme", ULTIMATE_GUID, guid});
    auto after = list_schemes();
    // The command's success is not enough: the new GUID must also show up in a fresh listing. The
    // record entry stays in either case, so a scheme that was created after all can still be
    // removed.
    if (!made.ok || !after || !listed(*after, guid))
      return failed("Power scheme creation did not verify; recovery intent retained");
    return activate_plan(guid);
  } catch (const std::exception& e) {
    return failed(std::string("Power plan change refused: ") + e.what());
  }
}

// Writes one setting into the scheme that is active now. Because the GUID becomes part of the
// journal key, the same setting changed under two plans has two separate rows, and each goes back
// to its own plan.
core::StepReport PowerModule::apply_sub_setting(const SubSetting& spec) {
  auto scheme = active_guid();
  if (!scheme)
    return core::StepReport::line(core::Outcome::failed, "Active power plan could not be identified", false);
  const std::string key = "ac:" + *scheme + ":" + spec.key;
  const cj::ChangeResult r = owner().change(key, Json(spec.target));
  return {r.ok, r.message + ": " + spec.label, r.outcome};
}

// Runs the plan step, checks the recovery record and then applies the sub-settings. Missing rights
// or settings that are not an object end the run before anything changes; after that, each step
// adds a line and a failed plan step does not stop the others.
core::StepReport PowerModule::apply(const Json& raw) {
  core::AdminCheck admin = core::require_admin("Applying power settings");
  if (!admin.ok) return {false, admin.message};
  if (!raw.is_null() && !raw.is_object())
    return {false, core::tagged(core::Outcome::failed, "Power settings must be an object.")};
  const Json settings = raw.is_object() ? raw : Json::object();

  // Each step's line and outcome; the run succeeds while no line carries a bad tag.
  std::vector<core::StepReport> steps;
  // Leaving the option out asks for Ultimate Performance, whereas giving an empty value such as
  // false or null leaves the plan alone. The two cases have to stay distinct.
  const Json plan = settings.contains("plan") ? settings["plan"] : Json("ultimate");
  if (!core::truthy(plan)) {
    steps.push_back(
        core::StepReport::line(core::Outcome::skipped, "Power plan left unchanged (option off)", true));
  } else if (plan == Json("ultimate")) {
    core::StepReport r = enable_ultimate_performance();
    // A step with nothing to do keeps its own line; any other is told as done or failed.
    if (r.outcome == core::Outcome::skipped || r.outcome == core::Outcome::already) {
      steps.push_back(std::move(r));
    } else {
      const core::Outcome said = r.ok ? core::Outcome::applied : core::Outcome::failed;
      steps.push_back(core::StepReport::line(said, r.message, r.ok));
    }
  } else if (const PowerPlan* p = plan.is_string() ? find_plan(plan.get<std::string>()) : nullptr) {
    // Uses the plan's fixed GUID from the table. Ultimate Performance does not come this way,
    // because its scheme may carry another GUID and was handled above.
    core::StepReport r = activate_plan(p->guid);
    if (r.ok) {
      steps.push_back(
          core::StepReport::line(core::Outcome::applied, p->label + " power plan activated", true));
    } else {
      std::string line = "Could not activate the " + p->label + " power plan";
      const std::string detail = core::text::trim(r.message);
      if (!detail.empty()) line += " \u2014 " + detail;
      steps.push_back(core::StepReport::line(core::Outcome::failed, line, false));
    }
  } else {
    steps.push_back(core::StepReport::line(
        core::Outcome::failed,
        "Unknown plan: " + (plan.is_string() ? plan.get<std::string>() : core::message_literal(plan)),
        false));
  }

  // A record that exists but cannot be read or trusted (a protected folder
  // or file whose owner or entries the protection check refuses among them)
  // stops the run here, answered as a failed line after the plan's: the plan
  // step stays restorable through its journal record.
  bool stopped = false;
  try {
    (void)load_record();
  } catch (const std::exception& e) {
    steps.push_back(
        core::StepReport::line(core::Outcome::record_unavailable, cj::record_unavailable(e.what()), false));
    stopped = true;
  }

  // Comes after the plan step on purpose: apply_sub_setting looks up the active scheme itself, so
  // the values land in the newly chosen plan. If the plan step failed, they go to the plan that
  // stayed active. The table's default is passed along for options the caller did not give.
  if (!stopped)
    for (const SubSetting& spec : SUB_SETTINGS())
      if (core::setting_on(settings, spec.key, spec.default_on)) steps.push_back(apply_sub_setting(spec));

  bool ok = !stopped;
  std::vector<std::string> lines;
  for (const core::StepReport& step : steps) {
    // Success is judged by each step's outcome, not by its ok flag, so the line a reader sees and
    // the overall result agree.
    ok = ok && !core::bad_tag(step.outcome);
    lines.push_back(step.message);
  }
  return {ok, join_lines(lines)};
}

std::optional<std::vector<std::string>> PowerModule::option_keys() const {
  std::vector<std::string> keys = {"plan"};
  for (const SubSetting& spec : SUB_SETTINGS()) keys.push_back(spec.key);
  return keys;
}

// Puts back journaled values first and then removes schemes created here, all of them or only
// those of one operation. An entry leaves the recovery record only when its scheme is seen to be
// gone, so a failed cleanup can be tried again.
core::StepReport PowerModule::restore(const Json& settings) {
  std::optional<std::string> operation = core::operation_of(settings, false);
  // What the journal put back stays in the answer when the cleanup fails.
  std::string restored;
  try {
    std::set<std::string> keys;
    // Takes the keys from the journal itself, so values of schemes that are no longer active are
    // restored too.
    for (const cj::JournalEntry& e : owner().journal().document().entries) keys.insert(e.key);
    // The AC values go back before the plan. The protected journal keeps its
    // rows in key order, not in the order they were made, so the two passes
    // fix the order here.
    cj::Journal j = owner().journal_for(keys);
    std::set<std::string> values = keys;
    values.erase(kActivePlanKey);
    std::vector<cj::RestoreReport> passes;
    if (!values.empty()) passes.push_back(j.restore(values, operation));
    if (keys.count(kActivePlanKey))
      passes.push_back(j.restore(std::set<std::string>{kActivePlanKey}, operation));
    core::StepReport journaled = merge_restores(passes);
    // Without a successful restore the created scheme may still be the active plan, so no deletion
    // is tried.
    if (!journaled.ok) return journaled;
    restored = journaled.message;

    bool ok = true;
    std::vector<std::string> lines = {journaled.message};
    Json record = load_record();
    bool changed = false;
    // This is a copy because drop() replaces the array inside the record while the loop is
    // running.
    const Json created = record["created_schemes"];
    for (const Json& entry : created) {
      const std::string raw = entry.is_string() ? entry.get<std::string>() : entry.dump();
      const std::string guid = core::text::lower(raw);
      if (operation) {
        const Json& ops = record["operations"];
        // With an operation id, only schemes recorded under that id go on. Entries with null or
        // another id stay in the record untouched.
        if (!ops.contains(raw) || !ops[raw].is_string() || ops[raw].get<std::string>() != *operation)
          continue;
      }
      auto active = active_guid();
      // A malformed entry must not reach the delete command, and the plan in use is not to be
      // deleted. Both stay recorded and turn the result to failed, while the loop moves on to the
      // next entry.
      if (!entry.is_string() || !is_guid(raw) || (active && *active == guid)) {
        ok = false;
        lines.push_back(core::tagged(core::Outcome::failed, "Created scheme is invalid or still active"));
        continue;
      }
      auto before = list_schemes();
      if (!before) {
        ok = false;
        continue;
      }
      // Removes every entry equal to the current one, repeats included, from the record in memory.
      // The file is written once after the loop.
      auto drop = [&](bool with_operation) {
        Json kept = Json::array();
        for (const Json& e : record["created_schemes"])
          if (e != entry) kept.push_back(e);
        record["created_schemes"] = std::move(kept);
        if (with_operation) record["operations"].erase(raw);
        changed = true;
      };
      // The scheme is already gone, either because its creation never finished or because
      // something else removed it. No command is needed, only the entry goes, and this does not
      // count as a failure.
      if (!listed(*before, guid)) {
        drop(false);
        continue;
      }
      core::CommandResult del = powercfg({"/delete", guid});
      auto after = list_schemes();
      // Deletion counts only if the command succeeded and a new listing no longer shows the
      // scheme. A listing that fails is not taken as proof.
      if (del.ok && after && !listed(*after, guid)) {
        drop(true);
      } else {
        ok = false;
        lines.push_back(
            core::tagged(core::Outcome::failed, "Created scheme cleanup: " + core::text::trim(del.output)));
      }
    }
    // Saving last is harmless if the process stops early: the record then names schemes that no
    // longer exist, and the next restore drops them as not listed.
    if (changed && !save_record(record)) ok = false;
    return {ok, join_lines(lines)};
  } catch (const std::exception& e) {
    return {false,
            (restored.empty() ? std::string() : restored + "\n") +
                core::tagged(core::Outcome::failed, std::string("Power recovery refused: ") + e.what())};
  }
}

// Compares GUIDs only and ignores names, so a copy of a plan under its own GUID answers "unknown",
// as does an active plan that cannot be identified.
std::string PowerModule::get_active_plan() {
  auto g = active_guid();
  if (g)
    for (const auto& p : POWER_PLANS())
      if (p.guid == *g) return p.key;
  return "unknown";
}

namespace {

// Beside the plugged-in values: what each plan sets for them itself, as its
// scheme on this PC holds them ("on_pc" false, and no values, for a plan this
// PC does not have yet, which Windows makes from its template on Apply). The
// active plan's are the values read already.
Json plan_values(const std::string& active, const std::map<std::string, std::optional<std::int64_t>>& now,
                 const Json& record) {
  // One listing serves all four plans, so powercfg does not run again for each lookup.
  const std::optional<std::vector<Scheme>> schemes = list_schemes();
  Json out = Json::object();
  for (const PowerPlan& p : POWER_PLANS()) {
    std::optional<std::string> scheme;
    if (schemes) {
      // Ultimate Performance may exist under a created GUID, so it is looked up the way the apply
      // path does; the other plans must match their fixed GUID.
      if (p.guid == ULTIMATE_GUID)
        scheme = ultimate_scheme(*schemes, record);
      else
        for (const Scheme& listed : *schemes)
          if (listed.guid == p.guid) scheme = listed.guid;
    }
    Json values = Json::object();
    if (scheme)
      for (const SubSetting& spec : SUB_SETTINGS()) {
        // The active plan reuses the values status has just read. With four settings and three
        // other plans, at most twelve reads remain. The map must hold every setting's key, since
        // at() throws on a missing one.
        const std::optional<std::int64_t> v =
            *scheme == active ? now.at(spec.key) : read_ac_value(spec.subgroup, spec.setting, *scheme);
        values[spec.key] = Json{{"value", v ? Json(*v) : Json(nullptr)}, {"display", fmt(spec, v)}};
      }
    out[p.key] = Json{{"on_pc", scheme.has_value()}, {"values", std::move(values)}};
  }
  return out;
}

}  // namespace

// Gathers what a settings page shows. Each source may fail by itself: an unreadable registry gives
// an unknown plan, an unreadable value gives null, and an unreadable record or journal gives an
// error text while the rest is still filled in.
Json PowerModule::status() {
  std::string guid;
  try {
    core::RegistryRead r = core::read_registry_tristate(HKLM, POWER_SCHEMES_KEY, "ActivePowerScheme");
    if (r.state == core::READ_VALUE && r.value.is_text()) guid = core::text::lower(r.value.text());
  } catch (...) {
    guid.clear();
  }
  std::string plan = "unknown";
  const PowerPlan* known = nullptr;
  for (const auto& p : POWER_PLANS())
    if (!guid.empty() && p.guid == guid) known = &p;
  if (known) plan = known->key;
  std::string friendly;
  // The GUID was read from the registry and becomes part of a key path below, so its form is
  // checked first.
  if (!guid.empty() && is_guid(guid)) {
    core::RegistryRead n =
        core::read_registry_tristate(HKLM, std::string(POWER_SCHEMES_KEY) + "\\" + guid, "FriendlyName");
    if (n.state == core::READ_VALUE && n.value.is_text()) friendly = n.value.text();
  }
  // The name is consulted only when the GUID matches no table entry, as with a created copy of
  // Ultimate Performance. "ultimate" is tested first, so a name holding both phrases counts as
  // ultimate.
  if (plan == "unknown" && !friendly.empty()) {
    const std::string low = core::text::lower(friendly);
    if (low.find("ultimate") != std::string::npos)
      plan = "ultimate";
    else if (low.find("high performance") != std::string::npos)
      plan = "high_perf";
  }
  std::string plan_name = friendly;
  if (plan_name.empty()) plan_name = known ? known->label : "not read";

  Json s = Json::object();
  std::optional<std::string> record_error, journal_error;
  // Starting from an empty record lets the code further down read the list of created schemes even
  // when loading failed.
  Json record = empty_record();
  Json entries = Json::object();
  try {
    record = load_record();
  } catch (const std::exception& e) {
    record_error = e.what();
  }
  try {
    entries = owner().journal(false).load()["entries"];
  } catch (const std::exception& e) {
    journal_error = e.what();
  }
  // There is one error field for two sources; if both failed, the journal's error is shown and the
  // record's is not.
  if (journal_error)
    s["recovery_error"] = *journal_error;
  else if (record_error)
    s["recovery_error"] = *record_error;
  else
    s["recovery_error"] = nullptr;
  s["active_plan"] = plan;
  s["active_plan_name"] = plan_name;
  Json available = Json::array();
  for (const auto& p : POWER_PLANS()) available.push_back(p.key);
  s["available_plans"] = available;
  // Beside the keys: each plan's name, as Windows calls it.
  Json names = Json::object();
  for (const auto& p : POWER_PLANS()) names[p.key] = p.label;
  s["plan_names"] = std::move(names);
  s["ultimate_available"] = plan == "ultimate";
  const bool refused = ultimate_refused();
  s["ultimate_refused"] = refused;
  s["ultimate_note"] = refused ? ULTIMATE_X3D_NOTE : "";
  Json subs = Json::object();
  std::map<std::string, std::optional<std::int64_t>> now;
  for (const SubSetting& spec : SUB_SETTINGS()) {
    auto current = read_ac_value(spec.subgroup, spec.setting);
    // Kept for plan_values, which shows the active plan without reading it a second time; the call
    // therefore has to come after this loop.
    now[spec.key] = current;
    Json v = Json::object();
    v["label"] = spec.label;
    v["current"] = current ? Json(*current) : Json(nullptr);
    v["display"] = current ? fmt(spec, current) : std::string("not read");
    v["target"] = spec.target;
    v["target_display"] = fmt(spec, spec.target);
    // An unreadable value gives null here, not false, so a caller can tell "not optimized" from
    // "not known".
    v["optimized"] = current ? Json(*current == spec.target) : Json(nullptr);
    v["default_on"] = spec.default_on;
    subs[spec.key] = std::move(v);
  }
  s["sub_values"] = std::move(subs);
  s["plan_values"] = plan_values(guid, now, record);
  s["tavrin_created_schemes"] = record["created_schemes"];
  Json captured = Json::object();
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    // The journal also holds the row for the active plan; only keys of AC values belong in this
    // list.
    if (it.key().rfind("ac:", 0) != 0) continue;
    const Json& row = it.value();
    // Each test guards the next, so a row of an unexpected shape reads as not pending instead of
    // throwing.
    const bool pending = row.is_object() && row.contains("pending") && row["pending"].is_boolean() &&
                         row["pending"].get<bool>();
    captured[it.key()] = Json{{"readable", true}, {"pending", pending}};
  }
  s["captured_settings"] = std::move(captured);
  return s;
}

void build_module() { ALL_MODULES.add(kModuleKey, std::make_shared<PowerModule>()); }

}  // namespace tavrin::optimize::power_module
