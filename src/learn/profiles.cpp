/*
 * Stores the outcome of a learning pass as one JSON profile and drives optimization modules from
 * it. `save` or `import_profile` puts the document on disk, `apply_profile` stamps it with an
 * operation id and runs the modules, and `revert` reads that id back to restore them. The
 * read-only queries build their answers from a fresh `load`, so the file is the shared state
 * rather than a cached object. Changes to the profile happen under PROFILE_LOCK, and the applied
 * flag goes to the profile first, then to the recovery store. Apply and revert take the
 * optimization lock and the module set before PROFILE_LOCK.
 */
#include "learn/profiles.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <mutex>
#include <set>
#include <stdexcept>

#include "core/change_journal.h"
#include "core/elevation.h"
#include "core/feature_journal.h"
#include "core/log_hook.h"
#include "core/paths.h"
#include "core/recovery_store.h"
#include "core/safe_delete.h"
#include "core/winexec.h"
#include "learn/action_catalog.h"
#include "learn/experiment.h"
#include "learn/learning.h"
#include "learn/learning_phase.h"
#include "observe/cpu_topology.h"
#include "process/process_control_service.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/system_info.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::learn::profiles {

// Has to be recursive: `apply_profile` holds it while `apply_locked` calls `set_applied`, which
// locks it again on the same thread.
ProfileLock PROFILE_LOCK("_PROFILE_LOCK");

namespace {

namespace pf = tavrin::platform;
namespace cj = core::change_journal;
using core::log_hook::Level;

constexpr const char* kProfilesLogger = "profiles";

void profiles_log(Level level, std::string message) {
  core::log_hook::emit(level, kProfilesLogger, std::move(message));
}

// A function-local static is built on first use, so the check can be installed or read during
// start-up whatever order other globals are constructed in.
std::mutex& admin_mutex() {
  static std::mutex m;
  return m;
}
std::function<bool()>& admin_check() {
  static std::function<bool()> check;
  return check;
}
bool profiles_admin() {
  // The check is copied under the mutex and called after it is released. Calling it inside the
  // block would deadlock if the check itself called `set_admin_check`, since std::mutex is not
  // recursive.
  std::function<bool()> check;
  {
    std::lock_guard<std::mutex> guard(admin_mutex());
    check = admin_check();
  }
  return check ? check() : core::is_admin();
}

// Python-style truthiness of a stored value.
bool truthy(const Json& v) {
  // Null, false, 0, an empty string and an empty array or object count as false. Content is not
  // interpreted, so the strings "0" and "false" count as true.
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_integer()) return v.get<long long>() != 0;
  if (v.is_number_unsigned()) return v.get<unsigned long long>() != 0;
  if (v.is_number_float()) return v.get<double>() != 0.0;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  return !v.empty();
}

// Answers null for a non-object and for a missing key alike, so lookups can be chained without
// checks in between. Callers cannot tell a missing field from a stored null.
Json member(const Json& doc, const char* key) {
  if (!doc.is_object()) return nullptr;
  auto it = doc.find(key);
  return it == doc.end() ? Json() : *it;
}

// Stricter than `truthy`: a stored 1 or "true" does not pass, just the JSON boolean true.
bool flag_true(const Json& doc, const char* key) {
  const Json v = member(doc, key);
  return v.is_boolean() && v.get<bool>();
}

// A profile marked applied that carries receipts of what it changed.
bool holds_receipts(const Json& profile) {
  // Blocks a new apply or import, which would overwrite the ids `revert` needs. A profile with
  // applied set, no operation_id and an empty recovery_operations list holds nothing to restore,
  // so it may be replaced.
  return truthy(member(profile, "applied")) &&
         (truthy(member(profile, "operation_id")) || truthy(member(profile, "recovery_operations")));
}

using learning_phase::tweak_module;
using learning_phase::tweak_settings;

bool learning_tweak_id(const Json& v) {
  if (!v.is_string()) return false;
  const std::string& s = v.get_ref<const std::string&>();
  return std::any_of(action_catalog::LEARN_TWEAKS.begin(), action_catalog::LEARN_TWEAKS.end(),
                     [&](const action_catalog::LearnTweak& t) { return t.key == s; });
}

// One data-folder file read without following links, at most MAX_FILE_BYTES;
// nullopt when it is missing, a link, too large, unreadable or not JSON.
std::optional<Json> read_data_file(const std::string& path) {
  try {
    auto attributes = pf::files().get_file_attributes(path);
    if (!attributes.ok()) return std::nullopt;
    std::string bytes =
        core::safe_delete::read_file_within(path, pf::winpath::parent(path), std::nullopt, MAX_FILE_BYTES);
    std::string_view text = bytes;
    // Drops a UTF-8 byte order mark from the view, without copying the bytes. `substr` clamps its
    // length, so a file shorter than three bytes is fine here.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    Json doc;
    core::JsonReadOptions options;
    options.max_bytes = MAX_FILE_BYTES;
    // A repeated key does not make the stored file unreadable.
    options.allow_duplicate_keys = true;
    if (!core::parse_json(text, doc, options).ok) return std::nullopt;
    return doc;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string state_path() { return pf::winpath::join(core::recovery_store::directory(true), kStateFile); }

// Mirrors the applied flag of `profile` in the protected recovery store. A
// failure (an unelevated process) is logged: the start-up re-apply then finds
// no record and changes nothing.
void write_state(const Json& profile, bool applied) {
  // Nothing thrown here reaches the caller, so apply, revert and save carry on when the record
  // cannot be written. A profile without an id is recorded with a null profile_id, which
  // `marked_applied` does not accept because it wants a string.
  try {
    const std::string path = state_path();
    core::recovery_store::validate_file(path);
    Json record = Json::object();
    record["schema"] = 1;
    record["profile_id"] = member(profile, "profile_id");
    record["applied"] = applied;
    core::recovery_store::atomic_protected_json(path, record);
  } catch (const std::exception& e) {
    profiles_log(Level::warning, std::string("profiles: recovery state not recorded: ") + e.what());
  }
}

void write_profile(const Json& profile) { cj::atomic_json(profile_path(), profile); }

// Decides whether stored winners may still be applied: the action version, the environment and the
// machine hash must each equal today's values. With an engine the environment comes from that
// engine, otherwise it is computed afresh. An exception while obtaining it counts as not current.
bool current_profile(const Json& profile, learning::LearningEngine* learning) {
  if (member(profile, "action_version") != Json(action_catalog::ACTION_VERSION)) return false;
  try {
    if (learning && member(profile, "environment") != learning->cur_env()) return false;
    if (!learning && member(profile, "environment") != learning::env_fingerprint()) return false;
  } catch (const std::exception&) {
    return false;
  }
  const Json fp = member(profile, "fingerprint");
  return member(fp, "machine_hash") == machine_fingerprint()["machine_hash"];
}

// A profile with no stored fingerprint yields null here, which differs from the computed hash
// string, so it is reported as changed.
bool fingerprint_changed(const Json& profile) {
  const Json fp = member(profile, "fingerprint");
  return member(fp, "machine_hash") != machine_fingerprint()["machine_hash"];
}

// A missing suite or a missing responsiveness value both come out as null, since `member` accepts
// the null from the inner lookup.
Json suite_responsiveness(const Json& profile, const char* suite) {
  return member(member(profile, suite), "responsiveness");
}

// Strings come back without quotes, null as "None" and other values as JSON text. A value that
// cannot be written gives an empty string.
std::string value_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "None";
  const core::JsonWriteResult r = core::dump_json(v);
  return r.ok ? r.text : std::string();
}

Json refusal(const std::string& reason) {
  return Json{{"ok", false}, {"message", "Import refused: " + reason}};
}

// The first reason the import body fails a check, or nullopt when it passes.
std::optional<std::string> import_fault(const Json& data) {
  // Checks run in a fixed order and stop at the first fault, and later ones lean on earlier ones.
  // `member` answers null for a non-object, so the schema can be fetched before the type of `data`
  // is tested.
  const Json schema = member(data, "schema_version");
  if (!data.is_object() || !schema.is_number_integer() || schema.get<long long>() != 1)
    return "Unsupported profile schema";
  // The document is written out again to measure it, so the 1048576-byte limit applies to this
  // rendering and not to the text the user supplied. With allow_nan off, a NaN or infinite number
  // anywhere in the document is refused here.
  core::JsonWriteOptions spaced;
  spaced.allow_nan = false;
  const core::JsonWriteResult text = core::dump_json(data, spaced);
  if (!text.ok) return text.message.empty() ? text.reason : text.message;
  if (text.text.size() > MAX_IMPORT_BYTES) return "Profile exceeds 1 MB";
  const Json kept = member(data, "kept");
  // The list must be present, though it may be empty. It cannot be longer than the catalog,
  // because each tweak may appear once.
  if (!kept.is_array() || kept.size() > action_catalog::LEARN_TWEAKS.size())
    return "Invalid measured-winner list";
  std::set<std::string> seen;
  for (const Json& row : kept) {
    if (!row.is_object() || !learning_tweak_id(member(row, "tweak")))
      return "Unknown optimization in profile";
    const Json delta = member(row, "delta_pct");
    // A null or absent change is accepted, but a number must be finite.
    if (!delta.is_null() && !(delta.is_number() && std::isfinite(delta.get<double>())))
      return "Invalid measured change";
    const Json metric = member(row, "metric");
    if (!metric.is_null() && !metric.is_string()) return "Invalid measurement name";
    if (row.contains("locked") && !row["locked"].is_boolean()) return "Invalid locked-winner flag";
  }
  // Runs after the loop above, which has proved that each row is an object with a known string
  // tweak, so `row["tweak"]` is a valid access on a const value. Two rows naming the same tweak
  // fail on the second insert.
  for (const Json& row : kept)
    if (!seen.insert(row["tweak"].get<std::string>()).second) return "Duplicate optimizations in profile";
  for (const char* key : {"environment", "fingerprint", "baseline", "final", "noise", "confidence"}) {
    // These fields are optional: absent and null both pass, and a present value must be an object
    // because later readers look up members in it.
    const Json v = member(data, key);
    if (!v.is_null() && !v.is_object()) return std::string("Invalid profile field: ") + key;
  }
  if (data.contains("deferred")) {
    const Json& deferred = data["deferred"];
    if (!deferred.is_array() || deferred.size() > action_catalog::LEARN_TWEAKS.size())
      return "Invalid deferred optimization list";
    for (const Json& id : deferred)
      if (!learning_tweak_id(id)) return "Invalid deferred optimization list";
  }
  return std::nullopt;
}

// How a revert ended, rendered to its text here only.
enum class RevertEnd { verified, nothing, incomplete };
const char* revert_text(RevertEnd end) {
  switch (end) {
    case RevertEnd::verified:
      return "Profile restoration verified.";
    case RevertEnd::nothing:
      return "No profile changes to restore.";
    case RevertEnd::incomplete:
      break;
  }
  // Reached through the `break` above, so the incomplete case shares this text with a value
  // outside the enumeration.
  return "Profile restoration is incomplete. Review the failed steps.";
}

Json plain_answer(const char* message) { return Json{{"ok", false}, {"message", message}}; }

Json apply_locked(const ModuleRegistry& modules, learning::LearningEngine* learning, const Json& profile_id) {
  // Runs with the locks of `apply_profile` held. It picks candidates, saves the receipts, runs the
  // modules one tweak at a time and then sets the applied flag from what succeeded.
  if (!profiles_admin()) return plain_answer("Applying a profile needs administrator rights.");
  Json profile = load();
  // Applying again would replace operation_id and lose the way back to the changes already made.
  if (holds_receipts(profile))
    return plain_answer("A profile is already applied. Restore its changes before applying another profile.");
  // A null id means "whatever is stored". Otherwise the caller must name the profile now on disk,
  // which catches one that was replaced after the caller last looked.
  if (!profile_id.is_null() && profile_id != member(profile, "profile_id"))
    return plain_answer("That saved profile is no longer current.");
  std::vector<std::string> candidates;
  // Without an engine, the stored `kept` list is the evidence and counts just while the profile is
  // current. With one, the engine's settled results decide and `kept` is not consulted.
  if (!learning) {
    if (current_profile(profile, nullptr))
      for (const Json& row : member(profile, "kept").is_array() ? profile["kept"] : Json::array())
        if (row.is_object() && row.contains("tweak") && row["tweak"].is_string())
          candidates.push_back(row["tweak"].get<std::string>());
  } else {
    try {
      for (const std::string& key : learning->settled_helps())
        if (tweak_module(key) && learning->lockable(key)) candidates.push_back(key);
      // Gives the engine's candidates a repeatable order of application. The stored list above
      // keeps its file order instead.
      std::sort(candidates.begin(), candidates.end());
    } catch (const std::exception&) {
      // A failure partway drops the keys gathered so far, so a partial list is not applied and the
      // call ends at the empty-candidates answer below.
      candidates.clear();
    }
  }
  if (candidates.empty())
    return plain_answer("No current measured winners to apply. Run learning again to refresh the evidence.");

  cj::ChangeOperation operation;
  // The operation id and the module list reach the disk before the first module runs. If the
  // process stops midway, `revert` can still find what was attempted. When this write fails the
  // function returns with no module touched.
  try {
    operation = cj::ChangeOperation::fresh();
    std::set<std::string> attempted;
    // Several tweaks can share one module, and the set keeps one entry for each, so `revert`
    // restores a module once per operation.
    for (const std::string& c : candidates)
      if (auto m = tweak_module(c)) attempted.insert(*m);
    if (!profile.is_object()) profile = Json::object();
    profile["operation_id"] = operation.id;
    profile["attempted_modules"] = Json(std::vector<std::string>(attempted.begin(), attempted.end()));
    // Stays false until the modules have run, so an interrupted apply does not leave the profile
    // marked as applied.
    profile["applied"] = false;
    write_profile(profile);
  } catch (const std::exception& e) {
    return Json{{"ok", false},
                {"message", std::string("Profile recovery state could not be saved: ") + e.what()}};
  }
  write_state(profile, false);

  Json applied = Json::array(), skipped = Json::array(), failures = Json::array();
  for (const std::string& c : candidates) {
    if (learning) {
      try {
        // Drops a tweak the engine now judges harmful or without effect. If the verdict cannot be
        // obtained, the exception is swallowed and the tweak is still applied.
        const std::string verdict = learning->verdict_for(c);
        if (verdict == "hurts" || verdict == "no_effect") {
          skipped.push_back(c);
          continue;
        }
      } catch (const std::exception&) {
      }
    }
    const std::optional<std::string> module_id = tweak_module(c);
    auto it = module_id ? modules.find(*module_id) : modules.end();
    if (it == modules.end() || !it->second) continue;
    try {
      core::StepReport report;
      {
        // The scope ties what the module records during `apply` to this operation's id, the one
        // already saved in the profile. It ends with the block, before the report is judged.
        cj::OperationScope scope(&operation);
        report = it->second->apply(tweak_settings(c));
      }
      // A setting found already in place counts as applied.
      (void)experiment::require_in_place(report);
      applied.push_back(c);
    } catch (const std::exception& e) {
      // One failed tweak does not stop the rest. Its module is already listed in
      // attempted_modules, so anything it changed before failing is still within reach of
      // `revert`.
      profiles_log(Level::warning, "apply_profile: " + c + " failed: " + e.what());
      failures.push_back(Json{{"tweak", c}, {"reason", e.what()}});
    }
  }
  // `set_applied` answers empty, false or true, and anything but true becomes a failure row. It
  // also runs when nothing was applied, then storing false.
  if (set_applied(!applied.empty()) != std::optional<bool>(true))
    failures.push_back(Json{{"tweak", "profile_status"}, {"reason", "Applied state could not be saved"}});
  std::string message = "Re-applied " + std::to_string(applied.size()) + " learned optimization(s).";
  if (!skipped.empty())
    message += " Skipped " + std::to_string(skipped.size()) + " since ruled out by measurement.";
  // With 3 applied and 1 failure, ok is false and partial is true. With 3 applied, 1 skipped and
  // no failure, ok is true, since a skip is not a failure. With nothing applied both are false.
  return Json{{"ok", !applied.empty() && failures.empty()},
              {"applied", applied},
              {"skipped", skipped},
              {"failures", failures},
              {"partial", !applied.empty() && !failures.empty()},
              {"message", message}};
}

Json revert_locked(const ModuleRegistry& modules) {
  // Runs with the locks of `revert` held. It builds a list of module and operation id pairs,
  // restores them in reverse, then stores the outcome and clears the applied flag.
  if (!profiles_admin()) return plain_answer("Reverting needs administrator rights.");
  Json profile = load();
  const std::vector<std::string>& allowed = learning_modules();
  std::vector<std::string> selected;
  // An applied profile lists its modules directly. One that lacks the list, such as a freshly
  // saved or imported profile, has them worked out from the kept tweaks.
  const Json attempted = member(profile, "attempted_modules");
  if (attempted.is_array()) {
    for (const Json& m : attempted) selected.push_back(value_text(m));
  } else {
    std::set<std::string> distinct;
    const Json kept = member(profile, "kept");
    if (kept.is_array())
      for (const Json& row : kept)
        if (learning_tweak_id(member(row, "tweak")))
          distinct.insert(*tweak_module(row["tweak"].get<std::string>()));
    selected.assign(distinct.begin(), distinct.end());
  }
  Json operations = Json::array();
  const Json operation_id = member(profile, "operation_id");
  // An id written by `apply_locked` takes precedence over the learning pass's own receipts. For
  // modules cpu and gpu with id X, the list becomes cpu/X, gpu/X.
  if (truthy(operation_id)) {
    for (const std::string& m : selected) operations.push_back(Json{{"module", m}, {"id", operation_id}});
  } else if (profile.is_object() && profile.contains("recovery_operations")) {
    operations = profile["recovery_operations"];
  }
  // The value comes from a file and may have the wrong type. Null, 0 or an empty string counts as
  // empty here, while another non-array value falls through to the metadata check below.
  const bool empty_operations = operations.is_array() ? operations.empty() : !truthy(operations);
  if (!selected.empty() && empty_operations)
    return plain_answer(
        "This older profile has no operation receipts. Use the individual section recovery controls to "
        "review "
        "its changes.");
  if (!operations.is_array() || operations.size() > MAX_RECOVERY_OPERATIONS)
    return plain_answer("Invalid profile recovery metadata");

  Json results = Json::array();
  // Walks backwards so that a later change is undone before the earlier one it may rest on. For
  // cpu/X, gpu/X the gpu module is restored first.
  for (auto it = operations.rbegin(); it != operations.rend(); ++it) {
    const Json& op = *it;
    if (!op.is_object()) {
      results.push_back(Json{{"module", "invalid"}, {"ok", false}, {"message", "Invalid recovery entry"}});
      continue;
    }
    const Json module_value = member(op, "module");
    const std::string module_id = value_text(module_value);
    const Json id = member(op, "id");
    // A module must be one of the learning modules and be registered with a non-null pointer. The
    // locks taken by `revert` cover just those modules, so another name in the file is refused.
    const bool known = module_value.is_string() &&
                       std::find(allowed.begin(), allowed.end(), module_id) != allowed.end() &&
                       modules.count(module_id) && modules.at(module_id);
    // The id must be a string of 1 to 128 bytes. A rejected entry becomes a failure row, and the
    // loop goes on with the others.
    const bool id_ok = id.is_string() && !id.get_ref<const std::string&>().empty() &&
                       id.get_ref<const std::string&>().size() <= 128;
    if (!known || !id_ok) {
      results.push_back(
          Json{{"module", module_id}, {"ok", false}, {"message", "Unknown profile recovery operation"}});
      continue;
    }
    try {
      // Passing the id limits the request to that one operation, not the module's whole history.
      const core::StepReport report = modules.at(module_id)->restore(Json{{"_operation", id}});
      core::ActionOutcome outcome = core::describe(report);
      outcome.module = module_id;
      Json row = outcome;
      row["module"] = module_id;
      results.push_back(row);
    } catch (const std::exception& e) {
      results.push_back(Json{{"module", module_id}, {"ok", false}, {"message", e.what()}});
    }
  }
  // Owned process changes made inside the profile's operation go back with it.
  std::set<std::string> batches;
  for (const Json& op : operations)
    if (op.is_object() && op.contains("id") && op["id"].is_string())
      batches.insert(op["id"].get<std::string>());
  for (const std::string& id : batches) {
    const std::optional<core::StepReport> processes = process::process_control::restore_operation_report(id);
    if (processes)
      results.push_back(
          Json{{"module", "processes"}, {"ok", processes->ok}, {"message", processes->message}});
  }
  if (!profile.is_object()) profile = Json::object();
  // Cleared even when some steps failed. operation_id and attempted_modules stay in the document,
  // so a further revert can try the same operations again.
  profile["applied"] = false;
  profile["recovery_results"] = results;
  bool stored = true;
  try {
    write_profile(profile);
  } catch (const std::exception& e) {
    // Restoration may have worked, but with the profile file unwritten the answer still reports ok
    // as false and the end as incomplete.
    stored = false;
    profiles_log(Level::warning, std::string("profiles: revert state not saved: ") + e.what());
  }
  write_state(profile, false);
  Json reverted = Json::array(), failures = Json::array();
  bool all_ok = true;
  // A row counts as restored just when its ok field is the boolean true. Other rows are returned
  // whole, so the caller sees their messages.
  for (const Json& r : results) {
    if (flag_true(r, "ok")) {
      reverted.push_back(r["module"]);
    } else {
      all_ok = false;
      failures.push_back(r);
    }
  }
  const bool ok = stored && all_ok;
  // Failure is tested first, so an empty result list means "nothing to restore" just when the
  // profile was also stored.
  const RevertEnd end = !ok               ? RevertEnd::incomplete
                        : results.empty() ? RevertEnd::nothing
                                          : RevertEnd::verified;
  return Json{{"ok", ok},
              {"reverted", reverted},
              {"failures", failures},
              {"stored", stored},
              {"message", revert_text(end)}};
}

}  // namespace

// Keyed by tweak id. `explain_changes` gives an empty reason for an id that has no entry here.
const std::map<std::string, std::string>& rationale() {
  static const std::map<std::string, std::string> table = {
      {"cpu_timer_priority", "Higher timer resolution + foreground priority → steadier frame pacing."},
      {"power_ultimate",
       "Ultimate power plan + no USB/PCIe power-down → no latency spikes from sleep states."},
      {"input_latency", "Raw mouse input, MMCSS, lower keyboard latency → snappier response."},
      {"network_latency", "Nagle off + TCP autotune (TCP games only; no effect on UDP shooters)."},
      {"gpu_tweaks", "Hardware-accelerated GPU scheduling + fullscreen optimizations off (needs reboot)."},
  };
  return table;
}

// Serves two purposes that must agree: the modules locked by apply and revert, and the modules a
// stored receipt may name. Adding an id here widens both.
const std::vector<std::string>& learning_modules() {
  static const std::vector<std::string> ids = {"cpu", "power", "input", "network", "gpu"};
  return ids;
}

Json machine_fingerprint() {
  std::string cpu;
  try {
    cpu = observe::cpu_topology::read_processor_name().value_or(std::string());
  } catch (const std::exception&) {
    cpu.clear();
  }
  long long ram_gb = 0;
  auto status = pf::system().global_memory_status_ex();
  // Rounded to whole units of 1e9 bytes, so small differences in reported memory do not alter the
  // hash: 17179869184 bytes gives 17.18 and is stored as 17. A failed query leaves 0.
  if (status.ok())
    ram_gb = static_cast<long long>(std::nearbyint(static_cast<double>(status.value.total_phys) / 1e9));
  std::string os;
  try {
    os = core::winexec::os_platform();
  } catch (const std::exception&) {
    os.clear();
  }
  // The hash covers the processor name, memory and system text joined with "|", cut to the first
  // 16 hex digits. A part that could not be read enters as empty or 0, so the hash differs from
  // the one made when it was readable.
  const std::string hash =
      core::feature_journal::sha256_hex(cpu + "|" + std::to_string(ram_gb) + "|" + os).substr(0, 16);
  return Json{{"cpu", cpu}, {"ram_gb", ram_gb}, {"os", os}, {"machine_hash", hash}};
}

std::string profile_path() { return pf::winpath::join(core::paths::data_dir(), kProfileFile); }
std::string history_path() { return pf::winpath::join(core::paths::data_dir(), kHistoryFile); }

Json load() {
  // A document that parses but is not an object is treated as no profile. Callers therefore test
  // `empty()` and can use object access without a type check.
  std::optional<Json> doc = read_data_file(profile_path());
  if (!doc || !doc->is_object()) return Json::object();
  return std::move(*doc);
}

std::string save(const Json& baseline, const Json& final_suite, const Json& kept, const Json& deferred,
                 const Json& noise, const Json& confidence, const Json& recovery_operations) {
  Json profile = Json::object();
  std::string id;
  try {
    Json environment = nullptr;
    // A failure to read the environment does not lose the pass: null is stored instead, and
    // `current_profile` later compares that null with the real environment.
    try {
      environment = learning::env_fingerprint();
    } catch (const std::exception&) {
      environment = nullptr;
    }
    // Borrows the first 12 characters of a fresh operation id as the profile's name. It is a
    // separate value from the operation_id that `apply_locked` stores.
    id = cj::ChangeOperation::fresh().id.substr(0, 12);
    profile["schema_version"] = 1;
    profile["action_version"] = action_catalog::ACTION_VERSION;
    profile["environment"] = environment;
    profile["profile_id"] = id;
    // Nanoseconds become seconds with a fraction, for example 1500000000 becomes 1.5.
    profile["created"] = static_cast<double>(pf::clock().wall_ns()) / 1e9;
    profile["fingerprint"] = machine_fingerprint();
    profile["baseline"] = baseline;
    profile["final"] = final_suite;
    profile["noise"] = noise;
    profile["kept"] = kept;
    profile["deferred"] = deferred;
    profile["confidence"] = confidence;
    profile["recovery_operations"] = recovery_operations.is_null() ? Json::array() : recovery_operations;
    profile["applied"] = true;
    // Held across both writes so another thread cannot change the profile between the document and
    // its matching record.
    std::lock_guard<ProfileLock> guard(PROFILE_LOCK);
    write_profile(profile);
    write_state(profile, true);
  } catch (const std::exception&) {
    // The original exception is kept nested inside the general one, so a caller can still unwrap
    // the cause.
    std::throw_with_nested(std::runtime_error("The learned profile could not be saved"));
  }
  // The profile is already on disk at this point, so a history failure is logged and the new id is
  // still returned.
  try {
    Json row = Json::object();
    row["profile_id"] = id;
    row["created"] = profile["created"];
    const Json before = suite_responsiveness(profile, "baseline");
    const Json after = suite_responsiveness(profile, "final");
    if (!before.is_null()) row["responsiveness_before"] = before;
    if (!after.is_null()) row["responsiveness_after"] = after;
    row["kept"] = kept.is_array() ? kept.size() : 0;
    const Json level = member(confidence, "level");
    if (!level.is_null()) row["confidence"] = level;
    std::optional<Json> history = read_data_file(history_path());
    Json runs = Json::array();
    if (history) {
      // An unreadable history gives no value and a new list is started, while readable JSON of
      // another shape throws here and the file is left as it was.
      if (!history->is_object() || !(*history)["runs"].is_array())
        throw std::runtime_error("the history has another shape");
      runs = (*history)["runs"];
    }
    // New rows go to the end and old ones leave from the front: with 50 stored, the push makes 51
    // and one erase brings it back to 50.
    runs.push_back(row);
    while (runs.size() > HISTORY_ROWS) runs.erase(runs.begin());
    cj::atomic_json(history_path(), Json{{"runs", runs}});
  } catch (const std::exception& e) {
    profiles_log(Level::warning, std::string("profiles: history append failed: ") + e.what());
  }
  return id;
}

Json get_history() {
  std::optional<Json> doc = read_data_file(history_path());
  if (!doc) return Json{{"runs", Json::array()}};
  // The parsed document is handed out as stored, without checking that it has a `runs` list.
  return std::move(*doc);
}

Json export_profile() {
  // The answer on success is the whole stored document, with no `exists` field. Receipts are
  // included, and `import_profile` strips them when such a document is read back.
  Json profile = load();
  if (profile.empty()) return Json{{"exists", false}, {"reason", "No learned profile to export yet."}};
  return profile;
}

Json saved_status() {
  Json profile = load();
  if (profile.empty()) return Json{{"saved", false}, {"path", profile_path()}};
  const Json kept = member(profile, "kept");
  const Json applied = member(profile, "applied");
  // The fingerprint is computed again on each call, so fingerprint_changed compares the stored
  // hash with the machine as it is now.
  return Json{{"saved", true},
              {"profile_id", member(profile, "profile_id")},
              {"created", member(profile, "created")},
              {"kept_count", kept.is_array() || kept.is_object() ? kept.size() : 0},
              {"applied", applied.is_null() ? Json(false) : applied},
              {"fingerprint_changed", fingerprint_changed(profile)},
              {"path", profile_path()}};
}

Json get_baseline() {
  Json profile = load();
  if (profile.empty())
    return Json{{"exists", false}, {"reason", "No learned profile yet — run the learning phase."}};
  return Json{{"exists", true},
              {"profile_id", member(profile, "profile_id")},
              {"created", member(profile, "created")},
              {"baseline", member(profile, "baseline")},
              {"fingerprint_changed", fingerprint_changed(profile)}};
}

// The argument is ignored: the answer describes the profile currently stored, whatever id is
// passed.
Json explain_changes(const Json&) {
  Json profile = load();
  if (profile.empty()) return Json{{"exists", false}, {"reason", "No learned profile yet."}};
  const auto& why = rationale();
  auto reason = [&](const Json& tweak) {
    auto it = tweak.is_string() ? why.find(tweak.get<std::string>()) : why.end();
    return it == why.end() ? std::string() : it->second;
  };
  Json kept = Json::array();
  const Json stored_kept = member(profile, "kept");
  if (stored_kept.is_array())
    for (const Json& row : stored_kept) {
      const Json tweak = member(row, "tweak");
      kept.push_back(Json{{"tweak", tweak},
                          {"metric", member(row, "metric")},
                          {"delta_pct", member(row, "delta_pct")},
                          {"why", reason(tweak)}});
    }
  Json deferred = Json::array();
  const Json stored_deferred = member(profile, "deferred");
  if (stored_deferred.is_array())
    for (const Json& id : stored_deferred) deferred.push_back(Json{{"tweak", id}, {"why", reason(id)}});
  const Json before = suite_responsiveness(profile, "baseline");
  const Json after = suite_responsiveness(profile, "final");
  // A missing responsiveness value appears as "None", so two kept rows without measurements end in
  // "responsiveness None -> None."
  const std::string summary = std::to_string(kept.size()) +
                              " optimization(s) kept after on-machine testing; responsiveness " +
                              value_text(before) + " -> " + value_text(after) + ".";
  return Json{{"exists", true},
              {"profile_id", member(profile, "profile_id")},
              {"created", member(profile, "created")},
              {"confidence", member(profile, "confidence")},
              {"kept", kept},
              {"deferred", deferred},
              {"responsiveness_before", before},
              {"responsiveness_after", after},
              {"summary", summary}};
}

std::optional<Json> import_refusal(const Json& data) {
  // Runs the same checks as `import_profile` without reading the stored profile or taking a lock.
  // An exception thrown by a check is turned into a refusal too.
  try {
    if (std::optional<std::string> fault = import_fault(data)) return refusal(*fault);
  } catch (const std::exception& e) {
    return refusal(e.what());
  }
  return std::nullopt;
}

Json import_profile(const Json& data) {
  try {
    if (std::optional<std::string> fault = import_fault(data)) return refusal(*fault);
    Json cleaned = Json::object();
    for (const auto& [key, value] : data.items()) {
      // These fields describe changes recorded where the document came from, not ones made by this
      // import. With them dropped, `revert` has no operation ids from the document to act on.
      if (key == "operation_id" || key == "attempted_modules" || key == "pending_operation" ||
          key == "recovery_operations" || key == "recovery_results")
        continue;
      cleaned[key] = value;
    }
    cleaned["applied"] = false;
    // Taken before the check on the next line and held through the write, so no apply can add
    // receipts to the stored profile in between.
    std::lock_guard<ProfileLock> guard(PROFILE_LOCK);
    if (holds_receipts(load())) return refusal("Restore the applied profile before importing a replacement");
    write_profile(cleaned);
    write_state(cleaned, false);
  } catch (const std::exception& e) {
    return refusal(e.what());
  }
  return Json{{"ok", true}, {"message", kImported}};
}

Json apply_profile(const ModuleRegistry& modules, learning::LearningEngine* learning,
                   const Json& profile_id) {
  // A try-lock answers busy at once instead of making the caller wait behind a running
  // optimization. The guards live to the end of the function and are released in reverse order.
  core::TryLockGuard optimize(core::OPTIMIZE_LOCK);
  if (!optimize.owns_lock()) return plain_answer(kBusy);
  // The modules a profile changes, before the profile lock: no other change
  // of them runs while the profile reads its priors and writes.
  const core::ModuleChangeSet changes(learning_modules());
  if (!changes.owns_all()) return plain_answer(core::kModuleChangeBusy);
  std::lock_guard<ProfileLock> guard(PROFILE_LOCK);
  return apply_locked(modules, learning, profile_id);
}

Json revert(const ModuleRegistry& modules) {
  // Same locks in the same order as `apply_profile`, which keeps the two from blocking each other
  // and from overlapping on a module.
  core::TryLockGuard optimize(core::OPTIMIZE_LOCK);
  if (!optimize.owns_lock()) return plain_answer(kBusy);
  const core::ModuleChangeSet changes(learning_modules());
  if (!changes.owns_all()) return plain_answer(core::kModuleChangeBusy);
  std::lock_guard<ProfileLock> guard(PROFILE_LOCK);
  return revert_locked(modules);
}

std::optional<bool> set_applied(bool flag) {
  std::lock_guard<ProfileLock> guard(PROFILE_LOCK);
  // Reloads the document under the lock, so the fields `apply_locked` has just written are kept
  // and just the flag changes.
  Json profile = load();
  if (profile.empty()) return std::nullopt;
  profile["applied"] = flag;
  try {
    write_profile(profile);
  } catch (const std::exception& e) {
    profiles_log(Level::warning, std::string("profiles: set_applied failed: ") + e.what());
    return false;
  }
  // Written after the profile succeeds. A problem in the recovery store is logged inside and does
  // not change the true answer.
  write_state(profile, flag);
  return true;
}

bool marked_applied(std::string_view profile_id) {
  try {
    const std::string path = pf::winpath::join(core::recovery_store::directory(false), kStateFile);
    core::recovery_store::validate_file(path);
    auto attributes = pf::files().get_file_attributes(path);
    if (!attributes.ok()) return false;
    const std::string bytes =
        core::safe_delete::read_file_within(path, pf::winpath::parent(path), std::nullopt, MAX_FILE_BYTES);
    Json record;
    if (!core::parse_json(bytes, record, {.max_bytes = MAX_FILE_BYTES}).ok || !record.is_object())
      return false;
    const Json stored_id = member(record, "profile_id");
    // Four things must hold: schema 1, the boolean true in applied, a string id, and a non-empty
    // argument equal to it. An empty id therefore does not match even a record that stores an
    // empty string.
    return member(record, "schema") == Json(1) && flag_true(record, "applied") && stored_id.is_string() &&
           !profile_id.empty() && stored_id.get<std::string>() == profile_id;
  } catch (const std::exception&) {
    return false;
  }
}

std::function<bool()> set_admin_check(std::function<bool()> check) {
  std::lock_guard<std::mutex> guard(admin_mutex());
  // After the swap `check` holds the earlier function, so a caller can pass the returned value
  // back later to restore it.
  std::swap(admin_check(), check);
  return check;
}

}  // namespace tavrin::learn::profiles
