// The game mode engine as the optimization module "gamemode": its status
// record, apply and restore, the read-only lists it serves, the manual
// trigger of the launch profile and the two advisory elevation reports.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "capture/capture_evidence.h"
#include "core/elevation.h"
#include "core/paths.h"
#include "core/requirement.h"
#include "core/winexec.h"
#include "game/game_mode.h"
#include "observe/anticheat.h"
#include "observe/cpu_topology.h"
#include "observe/game_catalog.h"
#include "optimize/all_modules.h"
#include "optimize/cpu_module.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/processes.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::game::game_mode {

namespace {

Json module_text_list(const std::vector<std::string>& names) {
  // Starting from an array makes an empty list come out as [] and not as null.
  Json out = Json::array();
  for (const std::string& n : names) out.push_back(n);
  return out;
}

// The whole catalog of pause categories, keyed in catalog order.
Json module_suspend_catalog() {
  Json out = Json::object();
  for (const rq::SuspendCategory& c : rq::SUSPEND_CATEGORIES) {
    Json apps = Json::array();
    for (std::string_view app : c.apps) apps.push_back(app);
    out[std::string(c.key)] =
        Json{{"default", c.default_on}, {"label", c.label}, {"why", c.why}, {"apps", std::move(apps)}};
  }
  return out;
}

// A present value as a test of truth counts it: null, false, zero and
// empty texts, lists and objects count as not given.
bool module_given(const Json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  // Numbers count as given when they are not zero, so -1 is given while 0 and 0.0 are not.
  if (v.is_number_integer() || v.is_number_unsigned()) return v.get<std::int64_t>() != 0;
  if (v.is_number_float()) return v.get<double>() != 0.0;
  if (v.is_string() || v.is_array() || v.is_object()) return !v.empty();
  return true;
}

// The JSON name of a requirement state, as a row carries it.
std::string module_state_name(rq::State s) { return std::string(rq::to_string(s)); }

// The tag of a row's state; a state outside the vocabulary reads "[UNKNOWN]".
std::string module_row_tag(const Json& requirement) {
  // Looks the state up by its JSON name. A requirement that is null or not text equals no name and
  // falls through to the unknown tag.
  for (const rq::StateTag& t : rq::STATE_TAGS)
    if (requirement == Json(t.name)) return std::string(rq::state_tag(t.state));
  return std::string(rq::state_tag(rq::State::unknown));
}

// The RyzenAdj check of the processor module: the one in the module table
// when there is one, else a module of its own.
Json module_ryzenadj_check() {
  // The cast yields null both when no "cpu" module is listed and when the listed one has another
  // type, so either case uses the local module.
  auto listed = std::dynamic_pointer_cast<optimize::cpu_module::CPUModule>(optimize::ALL_MODULES.find("cpu"));
  if (listed) return listed->ryzenadj_availability();
  optimize::cpu_module::CPUModule own;
  return own.ryzenadj_availability();
}

// Gives the tool the same keys as the table rows of elevation_report. An exception becomes an
// "unknown" row, so a failing check costs one row and not the whole report.
Json module_ryzenadj_row() {
  Json row{{"id", "ryzenadj"}, {"label", "RyzenAdj max performance"}, {"module", "cpu"}};
  try {
    const Json a = module_ryzenadj_check();
    const std::string path = a.value("path", std::string());
    // A check that returns no state is treated as unknown rather than as able to run.
    row["requirement"] = a.value("state", Json(module_state_name(rq::State::unknown)));
    row["reason"] = a.value("reason", Json(""));
    row["evidence"] = "vendor=" + a.value("vendor", std::string()) + " path=" + path;
    row["target"] = path;
  } catch (const std::exception& e) {
    row["requirement"] = module_state_name(rq::State::unknown);
    row["reason"] = std::string("the RyzenAdj check could not be run: ") + e.what();
    row["evidence"] = "check raised";
    row["target"] = nullptr;
  }
  return row;
}

std::string module_elevation_summary(bool elevated) {
  return elevated ? "running as administrator" : "running as a standard user";
}

bool module_process_elevated() {
  try {
    return core::is_admin();
  } catch (...) {
    // If elevation cannot be determined the process counts as a standard user, so the reports do
    // not promise rights that were not confirmed.
    return false;
  }
}

}  // namespace

std::string GameModeEngine::name() const { return kModuleName; }
std::string GameModeEngine::description() const { return kModuleDescription; }
std::string GameModeEngine::icon() const { return ""; }

Json GameModeEngine::affinity_summary(const observe::cpu_topology::CpuTopology& t) {
  // With no processor count the record is shorter: `pcore_count` and `logical` are absent, and
  // readers must allow for that.
  if (t.logical <= 0) return Json{{"hybrid", false}, {"pinning_useful", false}};
  // Pinning is called useful exactly when the processor is hybrid. A hybrid topology with 24
  // logical processors and 16 entries in `pcore_indices` gives 24, 16 and true.
  return Json{{"hybrid", t.hybrid},
              {"pcore_count", t.pcore_indices.size()},
              {"logical", t.logical},
              {"pinning_useful", t.hybrid}};
}

Json GameModeEngine::affinity_summary() {
  try {
    return affinity_summary(observe::cpu_topology::get_topology());
  } catch (...) {
    // A default-built topology stands in when detection throws, so the status still receives a
    // record.
    return affinity_summary(observe::cpu_topology::CpuTopology{});
  }
}

// Gathers the record in two parts: session fields copied under one hold of the state lock, then
// settings asked through their accessors. The second part can be slightly newer than the first.
Json GameModeEngine::status() {
  std::optional<std::uint32_t> pid;
  Json profile, sample, policy;
  int applied = 0;
  {
    // The session fields are copied together so that the pid, profile and sample belong to one
    // moment, and the accessors below run without this lock.
    std::lock_guard g(state_lock_);
    pid = active_game_pid_;
    profile = active_profile_.is_null() ? Json() : active_profile_;
    sample = frame_health_sample_ ? *frame_health_sample_ : Json();
    policy = frame_capture_policy_ ? *frame_capture_policy_ : Json();
    applied = situational_applied_;
  }
  Json out = Json::object();
  out["watching"] = watching();
  out["active_game_pid"] = pid ? Json(*pid) : Json();
  out["suspended_count"] = held_suspended();
  out["suspend_enabled"] = suspend_enabled();
  out["trim_on_launch"] = trim_on_launch();
  // This group of automation and probe fields is constant: no setting or session state switches
  // them on, and each reason text explains its fixed false.
  out["auto_optimize"] = false;
  out["auto_optimize_available"] = false;
  out["auto_optimize_reason"] = "legacy_automation_retired";
  out["controlled_probe_available"] = false;
  out["controlled_probe_reason"] = "controlled_session_grant_required";
  out["auto_detect"] = auto_detect();
  out["learned_games"] = module_text_list(learned_games());
  out["game_list"] = module_text_list(game_exe_list());
  out["suspend_list"] = module_text_list(suspend_list());
  out["suspend_categories"] = module_suspend_catalog();
  out["suspend_categories_enabled"] = module_text_list(suspend_categories());
  out["active_profile"] = std::move(profile);
  out["pin_affinity"] = pin_affinity();
  out["probalance"] = probalance();
  out["smoothness"] = smoothness_enabled();
  out["probalance_active"] = probalance_active();
  out["frame_health"] = std::move(sample);
  out["capture_policy"] = std::move(policy);
  // The situation engine's opt-in and the session runtime's status.
  const std::shared_ptr<SituationLearner> situation_engine = situational();
  out["situational_enabled"] = situation_engine && situation_engine->enabled();
  try {
    out["situational_runtime"] = situational_runtime_status();
  } catch (const std::exception& e) {
    // A failing runtime costs only this field; the other status values are still delivered.
    out["situational_runtime"] = Json{{"reason", std::string("Situational status unavailable: ") + e.what()}};
  }
  out["situational_applied"] = applied;
  out["probe"] = nullptr;
  out["cpu_topology"] = affinity_summary();
  return out;
}

// Takes the options first and then starts watching, so the watcher starts with the new choices.
// Success depends on the watcher alone: an option that could not be saved adds a sentence to the
// message but does not turn the report into a failure.
core::StepReport GameModeEngine::apply(const Json& settings) {
  // Settings that are not an object count as no options, which makes the call a plain start of the
  // watcher.
  const Json body = settings.is_object() ? settings : Json::object();
  bool suspend_unsaved = false;
  // An absent key or a value that is not a boolean leaves the stored choice alone; a text such as
  // "true" is not converted.
  if (auto it = body.find("suspend_enabled"); it != body.end() && it->is_boolean())
    suspend_unsaved = !set_suspend_enabled(it->get<bool>());
  std::optional<std::string> memory_failure;
  if (auto it = body.find("trim_on_launch"); it != body.end() && it->is_boolean()) {
    const MemorySwitchAnswer a = set_memory_preparation_enabled(*it);
    // The saved preference decides here, not other parts of the answer. If no reason came back, a
    // fixed text takes its place so the message is never left without one.
    if (!a.preference_saved) memory_failure = a.reason.value_or(kMemoryChoiceUnverified);
  }
  // Each text entry is added to the list, and nothing here removes games missing from the array.
  // Other entries are ignored.
  if (auto it = body.find("custom_games"); it != body.end() && it->is_array())
    for (const Json& g : *it)
      if (g.is_string()) (void)add_game(g.get_ref<const std::string&>());
  // Null, false, zero and an empty array count as not given, so sending [] keeps the stored list
  // instead of clearing it.
  if (auto it = body.find("custom_suspend_list"); it != body.end() && module_given(*it))
    set_suspend_list(*it);

  const WatchAnswer w = start_watching();
  std::string message = w.message;
  if (suspend_unsaved) message += kSuspendChoiceUnsaved;
  if (memory_failure) message += kMemoryChoiceDisabled + *memory_failure;
  return core::StepReport{w.ok, std::move(message), w.ok ? core::Outcome::applied : core::Outcome::failed};
}

std::optional<std::vector<std::string>> GameModeEngine::option_keys() const {
  // These are the keys that apply reads; a new option has to be added in both places.
  return std::vector<std::string>{"suspend_enabled", "trim_on_launch", "custom_games", "custom_suspend_list"};
}

// Undoes the start of the watcher only. The options that apply stored are not set back here.
core::StepReport GameModeEngine::restore(const Json&) {
  const WatchAnswer w = stop_watching();
  return core::StepReport{w.ok, w.message, w.ok ? core::Outcome::applied : core::Outcome::failed};
}

Json GameModeEngine::list_profiles() const {
  std::vector<Json> rows;
  for (const auto& [exe, profile] : observe::GAME_PROFILES) {
    Json row{{"exe", exe}};
    // Held in a named variable because items() merely refers to the object; iterating over a
    // temporary would leave that reference dangling.
    const Json fields = profile.to_json();
    for (const auto& [key, value] : fields.items()) row[key] = value;
    rows.push_back(std::move(row));
  }
  // The stable sort keeps catalogue order among equal labels. The comparison goes by character
  // code, so "Zeta" comes before "alpha", and a row without a label sorts first.
  std::stable_sort(rows.begin(), rows.end(), [](const Json& a, const Json& b) {
    return a.value("label", std::string()) < b.value("label", std::string());
  });
  Json out = Json::array();
  for (Json& r : rows) out.push_back(std::move(r));
  return out;
}

Json GameModeEngine::live_anticheat_scan() const { return observe::scan_running_games(game_exe_list()); }

// Works as a toggle: with no active game it runs the launch sequence, otherwise the exit sequence.
// Both paths then share the report on steps that needed administrator.
core::StepReport GameModeEngine::manual_trigger(const std::string& game_name) {
  std::string subject, verb;
  if (!active_game_pid()) {
    // No real game is involved, so this program's own process plays the part, and changes aimed at
    // the game process are aimed at it.
    const std::uint32_t own = platform::processes().current_process_id();
    {
      std::lock_guard publication(capture::PUBLICATION_LOCK);
      std::lock_guard g(state_lock_);
      active_game_pid_ = own;
      // With no creation time on_game_launch cannot match an earlier announcement, so a manual
      // start is reported as "launch" and never as "followed".
      session_process_created_.reset();
    }
    on_game_launch(game_name, own);
    subject = "Game profile for '" + game_name + "'";
    verb = "applied";
  } else {
    {
      std::lock_guard publication(capture::PUBLICATION_LOCK);
      std::lock_guard g(state_lock_);
      // The pid is cleared before the exit sequence runs, so the next call of this method finds no
      // active game and launches again.
      active_game_pid_.reset();
      session_process_created_.reset();
    }
    on_game_exit("Manual revert");
    subject = "Game profile";
    verb = "reverted";
  }
  const Json results = privileged_results();
  std::string steps;
  // The step ids are joined for the message: "a" and "b" become "a, b". An absent list gives an
  // empty text and therefore the success report.
  for (const Json& id : results.value("needs_admin_steps", Json::array()))
    if (id.is_string()) steps += (steps.empty() ? "" : ", ") + id.get<std::string>();
  if (!steps.empty())
    return core::StepReport{false,
                            subject + " " + verb + ", but these needed administrator and were not changed: " +
                                steps + ". " + std::string(rq::NEEDS_ADMIN_HINT),
                            core::Outcome::needs_admin};
  return core::StepReport{true, subject + " " + verb, core::Outcome::applied};
}

Json GameModeEngine::elevation_state() {
  const bool elevated = module_process_elevated();
  std::uint32_t pid = 0;
  try {
    pid = platform::processes().current_process_id();
  } catch (...) {
    // Zero marks a pid that could not be read, so the report is still returned.
    pid = 0;
  }
  return Json{{"elevated", elevated}, {"pid", pid}, {"summary", module_elevation_summary(elevated)}};
}

// Works in two passes. The first collects rows from the registry, unprivileged and boot tables and
// optionally the tool check; the second adds tags, interface fields, counts and id lists to all of
// them alike. A new kind of row needs only the basic keys.
Json GameModeEngine::elevation_report(bool include_tools) const {
  const auto started = std::chrono::steady_clock::now();
  const bool elevated = module_process_elevated();
  std::vector<Json> rows;
  for (const RegistrySurface& r : REGISTRY_SURFACE) {
    const std::string key(r.key);
    const std::string target = "HKLM\\" + key;
    rq::Writability w;
    try {
      // Each key is tested by itself instead of being inferred from elevation, since a key's own
      // permissions decide who may write to it.
      w = rq::key_writable(platform::RootKey::local_machine, key);
    } catch (const std::exception& e) {
      // An empty verdict carries the error text into the unknown branch below, so one failing key
      // does not end the report.
      w = {std::nullopt, "could not probe " + target + ": " + e.what()};
    }
    Json row{{"id", r.id}, {"label", r.label}, {"module", r.module}};
    // The verdict is an optional boolean: an empty one equals neither true nor false and so falls
    // through to the last branch.
    if (w.verdict == true) {
      row["requirement"] = module_state_name(rq::State::can_run);
      row["reason"] = w.reason;
    } else if (w.verdict == false) {
      row["requirement"] = module_state_name(rq::State::needs_admin);
      row["reason"] = std::string(r.why) + ". " + w.reason;
    } else {
      row["requirement"] = module_state_name(rq::State::unknown);
      row["reason"] = w.reason;
    }
    row["evidence"] = "opened " + target + " for write access";
    row["target"] = target;
    rows.push_back(std::move(row));
  }
  for (const UnprivilegedSurface& u : UNPRIVILEGED_SURFACE)
    rows.push_back(Json{{"id", u.id},
                        {"label", u.label},
                        {"module", u.module},
                        {"requirement", module_state_name(rq::State::can_run)},
                        {"reason", u.why},
                        {"evidence", "needs no privilege by design"},
                        {"target", nullptr}});
  for (const BcdSurface& b : BCD_SURFACE) {
    // The boot store is not opened here; the verdict rests on the process token alone, as the
    // evidence text says.
    std::string reason = "the boot configuration store requires administrator rights";
    if (!elevated) reason += "; this process is not elevated";
    rows.push_back(
        Json{{"id", b.id},
             {"label", b.label},
             {"module", b.module},
             {"requirement", module_state_name(elevated ? rq::State::can_run : rq::State::needs_admin)},
             {"reason", reason},
             {"evidence", std::string("process token: ") + (elevated ? "elevated" : "not elevated")},
             {"target", "BCD store (bcdedit)"},
             {"note", "takes effect after a reboot"}});
  }
  // Left to the caller because it runs a separate check of the processor module, while the other
  // rows come from fixed tables.
  if (include_tools) rows.push_back(module_ryzenadj_row());

  Json counts = Json::object();
  // Every known state starts at zero, so readers find its count even when no row has that state.
  for (const rq::StateTag& t : rq::STATE_TAGS) counts[std::string(t.name)] = 0;
  Json ids = Json::object();
  for (const rq::StateTag& t : rq::STATE_TAGS) ids[std::string(t.name)] = Json::array();
  Json tweaks = Json::array();
  for (Json& row : rows) {
    const Json requirement = row["requirement"];
    // A requirement that is not text is turned into its JSON form to serve as a key. A state
    // outside the vocabulary gains a count of its own, but enters none of the id lists and is not
    // named in the summary.
    const std::string state = requirement.is_string() ? requirement.get<std::string>() : requirement.dump();
    row["tag"] = module_row_tag(requirement);
    row["ui_enabled"] = requirement == Json(rq::CAN_RUN);
    if (requirement == Json(rq::CAN_RUN))
      row["ui_note"] = "";
    else if (requirement == Json(rq::NEEDS_ADMIN))
      row["ui_note"] = rq::NEEDS_ADMIN_HINT;
    else
      row["ui_note"] = row["reason"];
    counts[state] = counts.value(state, 0) + 1;
    if (ids.contains(state)) ids[state].push_back(row["id"]);
    // Moving the row must come last, because its id and requirement are read above.
    tweaks.push_back(std::move(row));
  }
  // Reads `counts` by reference, so the summary has to be built before `counts` and `tweaks` are
  // moved into the result.
  const auto count = [&](std::string_view s) { return std::to_string(counts.value(std::string(s), 0)); };
  const std::string summary =
      count(rq::CAN_RUN) + " of " + std::to_string(tweaks.size()) + " tweaks can run as this process; " +
      count(rq::NEEDS_ADMIN) + " need administrator, " + count(rq::UNAVAILABLE) +
      " are unavailable on this machine, " + count(rq::UNKNOWN) + " could not be determined";
  const bool any_needs_admin = counts.value(std::string(rq::NEEDS_ADMIN), 0) > 0;
  const double elapsed_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();

  Json out = Json::object();
  out["generated_at"] = static_cast<double>(platform::clock().wall_ns()) / 1e9;
  // Keeps three decimals of a millisecond: 12.34567 becomes 12346 after scaling and rounding, then
  // 12.346. The steady clock behind it is unaffected by changes to the system time.
  out["probe_ms"] = std::round(elapsed_ms * 1000.0) / 1000.0;
  out["process"] = elevation_state();
  out["elevated"] = elevated;
  out["tweaks"] = std::move(tweaks);
  out["counts"] = std::move(counts);
  out["needs_admin_ids"] = ids[std::string(rq::NEEDS_ADMIN)];
  out["can_run_ids"] = ids[std::string(rq::CAN_RUN)];
  out["unavailable_ids"] = ids[std::string(rq::UNAVAILABLE)];
  out["unknown_ids"] = ids[std::string(rq::UNKNOWN)];
  out["summary"] = summary;
  out["hint"] = any_needs_admin ? std::string(rq::NEEDS_ADMIN_HINT) : std::string();
  out["elevated_autostart"] = elevated_autostart_requirements();
  return out;
}

// Inspects the install folder and states the conditions for an elevated autostart, without
// changing anything. `install_dir_admin_controlled` has three values: true, false, and null when
// the question could not be answered.
Json GameModeEngine::elevated_autostart_requirements() {
  Json out = Json::object();
  std::string folder;
  try {
    const std::string exe = core::paths::exe_path();
    if (!exe.empty()) folder = platform::winpath::parent(exe);
  } catch (...) {
    // A path that cannot be determined leads to "not checked" below, not to a verdict about the
    // folder.
    folder.clear();
  }
  out["install_dir"] = folder.empty() ? Json() : Json(folder);
  if (folder.empty()) {
    out["install_dir_admin_controlled"] = nullptr;
    out["install_dir_detail"] = "not checked";
  } else {
    try {
      // Three outcomes must stay apart: no value means the permissions were unreadable, an empty
      // list means no such writer was found, and a filled list names them.
      const std::optional<std::vector<std::string>> writers = core::winexec::untrusted_writers(folder);
      if (!writers) {
        out["install_dir_admin_controlled"] = nullptr;
        out["install_dir_detail"] = "the permissions on the install directory could not be read";
      } else if (writers->empty()) {
        // This branch sets no `install_dir_detail`, so readers must accept that the key is absent
        // when the answer is true.
        out["install_dir_admin_controlled"] = true;
      } else {
        std::string detail;
        // Names at most three writers: five called A to E give "A; B; C".
        for (std::size_t i = 0; i < writers->size() && i < 3; ++i) detail += (i ? "; " : "") + (*writers)[i];
        out["install_dir_admin_controlled"] = false;
        out["install_dir_detail"] = detail;
      }
    } catch (const std::exception& e) {
      out["install_dir_admin_controlled"] = nullptr;
      out["install_dir_detail"] = std::string("the install directory could not be checked: ") + e.what();
    }
  }
  out["decision_owner"] = "the product owner \u2014 not this module, and not the UI";
  // Fixed statements, the same whatever the folder check above found; they are not a list of
  // conditions already met.
  out["requirements"] = Json::array({
      "The program must live in a folder only administrators can write: an elevated logon task that starts "
      "a program from a folder a standard user can write lets that user replace the program and run code "
      "as administrator.",
      "The autostart entry must be a scheduled task that runs at the highest run level, not a Run key, "
      "which cannot carry elevation.",
      "The task must be registered once, by an administrator, when the program is installed.",
      "Per-user settings written to the current user's registry hive must be checked again, because an "
      "elevated task may run in another user's context.",
  });
  out["not_done_here"] =
      Json::array({"no self-elevation was attempted", "no autostart entry was created, modified or removed",
                   "the install location was not changed"});
  return out;
}

}  // namespace tavrin::game::game_mode
