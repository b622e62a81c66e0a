// The game mode engine's state, switches and preference files.
#include <exception>
#include <stdexcept>

#include "capture/capture_evidence.h"
#include "capture/presentmon_run.h"
#include "core/changegate.h"
#include "core/json_text.h"
#include "core/log_hook.h"
#include "core/mode_manager.h"
#include "core/paths.h"
#include "core/safe_delete.h"
#include "core/safe_write.h"
#include "core/text.h"
#include "game/game_helpers.h"
#include "game/game_mode.h"
#include "game/launch_smoothness.h"
#include "observe/anticheat.h"
#include "observe/game_catalog.h"
#include "optimize/all_modules.h"
#include "process/game_mode_view.h"
#include "process/memory_preparation_runtime.h"
#include "process/process_catalogs.h"
#include "process/process_control.h"
#include "process/working_set_trim.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::game::game_mode {

namespace pf = platform;
namespace wp = platform::winpath;
namespace pc = process::process_control;
namespace gate = core::changegate;
using core::log_hook::Level;

namespace {

constexpr const char* kEngineLogger = "game_mode";

// Every message from this file leaves through here, so all of them carry the same logger name and
// the message is moved on rather than copied.
void engine_log(Level level, std::string message) {
  core::log_hook::emit(level, kEngineLogger, std::move(message));
}

const char* engine_on_off(bool on) { return on ? "ON" : "OFF"; }

// A name as Python's repr shows it in the log: single quotes, escapes for
// the quote, the backslash and control characters.
std::string quoted_name(std::string_view name) {
  std::string out = "'";
  // The loop variable is unsigned so that bytes of 0x80 and above stay positive. They fail the
  // control-character test and pass through unchanged, which keeps UTF-8 names readable in the
  // log.
  for (unsigned char c : name) {
    if (c == '\'' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      static const char* hex = "0123456789abcdef";
      out += "\\x";
      // The high four bits give the first digit and the low four the second. A line feed, 0x0a,
      // has 0 and 10, so it is written as \x0a.
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "'";
}

std::string engine_data_file(const char* name) { return wp::join(core::paths::data_dir(), name); }

// One of the engine's own files, read without following a link and at most
// MAX_PREFS_BYTES long; absent when there is none. A leading UTF-8 byte-order
// mark (a hand edit in Notepad) is skipped. Raises for anything damaged.
std::optional<Json> read_engine_file(const std::string& path) {
  // Asking for the attributes first separates "no file" from "cannot read it". Only a not-found
  // error becomes an empty result, which the loaders take as a silent cue to keep their defaults.
  // Another error, such as access denied, throws and ends up as a warning in the log.
  auto attributes = pf::files().get_file_attributes(path);
  if (!attributes.ok()) {
    if (pf::err::not_found(attributes.error)) return std::nullopt;
    throw std::runtime_error("[WinError " + std::to_string(attributes.error) + "] " + path);
  }
  std::string bytes =
      core::safe_delete::read_file_within(path, wp::parent(path), std::nullopt, MAX_PREFS_BYTES);
  std::string_view text = bytes;
  // Taking a substring from position 0 is valid at any length, so an empty or one-byte file simply
  // fails the comparison and goes on to the parser.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  Json doc;
  const core::JsonReadResult read = core::parse_json(text, doc, {.max_bytes = MAX_PREFS_BYTES});
  if (!read.ok) throw std::runtime_error(read.message.empty() ? read.reason : read.message);
  return doc;
}

// Nothing is caught here. Each caller decides what a failed write means: the ordinary savers log a
// warning and carry on, while set_memory_preparation_enabled turns it into a refusal.
void write_engine_file(const std::string& path, const Json& doc, core::safe_write::Fsync fsync) {
  core::JsonWriteOptions options;
  options.indent = 2;
  core::safe_write::write_json(path, doc, true, fsync, options);
}

// Names are compared byte for byte, so "Game.exe" and "game.exe" count as two different entries.
bool engine_list_has(const std::vector<std::string>& list, std::string_view name) {
  for (const std::string& n : list)
    if (n == name) return true;
  return false;
}

// A name the watcher may ever treat as a game: a safe executable name that
// is neither protected nor an exact launcher name.
bool watchable_name(std::string_view name) {
  // A check that throws counts as a refusal, so a name that cannot be judged is not watched. Both
  // learn_game and load_learned_games use this test; add_game_locked applies only the first two
  // conditions, so a launcher name can still be added by an explicit call.
  try {
    return pc::is_safe_exe_name(name) && !pc::is_protected_name(name) && !game_helpers::is_launcher_exe(name);
  } catch (...) {
    return false;
  }
}

// Each thread has its own tag. A watcher pass sets it to the generation it was started for; on a
// thread that never set it the value is empty, and the staleness tests then do not apply.
thread_local std::optional<std::uint64_t> t_scan_generation;

// Process control's view of the engine: the watched and learned names and
// the active game.
class EngineView final : public process::GameModeView {
 public:
  // Only a reference is kept, so the engine has to outlive the view. That holds for the one made
  // in build_game_mode, whose engine is never deleted.
  explicit EngineView(const GameModeEngine& engine) : engine_(engine) {}
  std::vector<std::string> game_exe_list() const override { return engine_.game_exe_list(); }
  std::vector<std::string> learned_games() const override { return engine_.learned_games(); }
  std::optional<std::uint32_t> active_game_pid() const override { return engine_.active_game_pid(); }

 private:
  const GameModeEngine& engine_;
};

// Frame capture's view of the play session; read under PUBLICATION_LOCK by
// the capture's commit.
class SessionView final : public capture::PlaySessionView {
 public:
  // Each question is a separate call into the engine. The answers are sure to describe one session
  // only while the reader holds a lock that the session's writers take too, which is why
  // set_session_for_testing writes the session under PUBLICATION_LOCK.
  explicit SessionView(const GameModeEngine& engine) : engine_(engine) {}
  bool watching() const override { return engine_.watching(); }
  std::optional<std::string> session_id() const override { return engine_.session_id(); }
  std::optional<std::uint32_t> active_game_pid() const override { return engine_.active_game_pid(); }
  Json session_target() const override { return engine_.session_target(); }

 private:
  const GameModeEngine& engine_;
};

}  // namespace

std::shared_ptr<const capture::PlaySessionView> play_session_view(const GameModeEngine& engine) {
  return std::make_shared<SessionView>(engine);
}

// Each row ends with the reason its key needs administrator rights. The row count is part of the
// type: a sixth row does not compile until the number changes, but removing a row without lowering
// the number leaves a blank entry at the end.
const std::array<RegistrySurface, 5> REGISTRY_SURFACE = {{
    {"mmcss_game_profile", "MMCSS game scheduling profile", "game_mode", rq::MMCSS_BASE,
     "MMCSS scheduling is machine-wide, so the key is administrator-only"},
    {"mmcss_games_task", "MMCSS Games task priorities", "game_mode", rq::MMCSS_GAMES,
     "MMCSS scheduling is machine-wide, so the key is administrator-only"},
    {"timer_resolution_global", "System-wide timer resolution", "game_mode",
     "SYSTEM\\CurrentControlSet\\Control\\Session Manager", "the Session Manager key is administrator-only"},
    {"win32_priority_separation", "Win32 priority separation (foreground boost)", "cpu",
     "SYSTEM\\CurrentControlSet\\Control\\PriorityControl", "the PriorityControl key is administrator-only"},
    {"cpu_throttle_attribute", "Expose CPU throttle / C-state control", "cpu",
     "SYSTEM\\CurrentControlSet\\Control\\Power\\PowerSettings\\54533251-82be-4824-96c1-"
     "47b60b740d00\\943c8cb6-"
     "6f93-4227-ad87-e9a3feec08d1",
     "power-setting attributes are administrator-only"},
}};

// The counterpart of the table above: here the last column says why the action works with the
// signed-in user's own rights. The same rule about the row count applies.
const std::array<UnprivilegedSurface, 4> UNPRIVILEGED_SURFACE = {{
    {"timer_resolution_process", "High-resolution timer request", "game_mode",
     "NtSetTimerResolution affects only the calling process"},
    {"trim_working_sets", "Trim background working sets", "game_mode",
     "trimming uses the caller's own access to each process; processes it cannot open are skipped and "
     "counted, "
     "never silently claimed"},
    {"suspend_background_apps", "Suspend background apps", "game_mode",
     "suspend/resume runs against user-owned processes"},
    {"launch_smoothness", "Launch-time smoothness (Game Mode, windowed opt.)", "game_mode",
     "these are HKCU values owned by the signed-in user"},
}};

const std::array<BcdSurface, 2> BCD_SURFACE = {{
    {"disable_dynamic_tick", "Disable dynamic tick", "cpu"},
    {"disable_hpet", "HPET / platform tick settings", "cpu"},
}};

// Names come out in catalogue order and are not deduplicated, so an app listed in two default
// categories would appear twice.
std::vector<std::string> default_suspend_list() {
  std::vector<std::string> out;
  for (const rq::SuspendCategory& c : rq::SUSPEND_CATEGORIES)
    if (c.default_on)
      for (std::string_view app : c.apps) out.emplace_back(app);
  return out;
}

bool looks_like_game(std::string_view exe_path, std::string_view exe_name) {
  if (exe_path.empty()) return false;
  // The name is tested before the path because launchers and helpers can sit inside a game library
  // folder, where the path alone would pass them as games.
  if (game_helpers::is_launcher_or_helper(exe_name)) return false;
  // Only the path is lowered, not the markers, so a marker has to be written in lower case to
  // match at all.
  const std::string path = core::text::lower(exe_path);
  for (std::string_view marker : observe::GAME_LIBRARY_MARKERS)
    if (path.find(marker) != std::string::npos) return true;
  return false;
}

void to_json(Json& j, const MemorySwitchAnswer& a) {
  j = Json{{"ok", a.ok}, {"preference_saved", a.preference_saved}, {"enabled", a.enabled}};
  // The key is left out entirely on success, so a reader should test for its presence rather than
  // for null.
  if (a.reason) j["reason"] = *a.reason;
}

namespace {
// The preference keys of the five switches, in file order.
constexpr std::array<const char*, 5> kPrefsAttrs = {"probalance", "suspend_enabled", "pin_affinity",
                                                    "smoothness", "trim_on_launch"};
}  // namespace

// Built-in defaults go in first and the three files are laid over them, so a missing or damaged
// file leaves the defaults standing. The signatures must be in the game list before the learned
// games load, because that step skips names the list already has.
GameModeEngine::GameModeEngine(EngineServices services) : services_(std::move(services)) {
  for (std::string_view name : observe::GAME_SIGNATURES) game_exe_list_.emplace_back(name);
  for (const rq::SuspendCategory& c : rq::SUSPEND_CATEGORIES)
    if (c.default_on) suspend_categories_.emplace_back(c.key);
  suspend_list_ = default_suspend_list();
  load_learned_games();
  load_suspend_categories();
  load_prefs();
}

void GameModeEngine::load_learned_games() {
  std::optional<Json> doc;
  try {
    doc = read_engine_file(engine_data_file(LEARNED_GAMES_FILE));
    // The wrong shape is thrown inside the try on purpose: it lands in the same handler as a read
    // or parse error, and nothing from the file is used.
    if (doc && !doc->is_array()) throw std::runtime_error("the learned games are not a list");
  } catch (const std::exception& e) {
    engine_log(Level::warning, std::string("Could not load learned games: ") + e.what());
    return;
  }
  if (!doc) return;
  std::lock_guard g(state_lock_);
  // Bad entries are skipped one by one instead of rejecting the file. For a watchable name,
  // ["a.exe", 5, "a.exe"] leaves a single "a.exe". A name that is also a built-in signature is
  // still recorded as learned, but is not added to the game list again.
  for (const Json& item : *doc) {
    if (!item.is_string()) continue;
    const std::string name = item.get<std::string>();
    // A name the watcher could never watch is never remembered either.
    if (!watchable_name(name) || engine_list_has(learned_games_, name)) continue;
    learned_games_.push_back(name);
    if (!engine_list_has(game_exe_list_, name)) game_exe_list_.push_back(name);
  }
}

void GameModeEngine::load_suspend_categories() {
  std::optional<Json> doc;
  try {
    doc = read_engine_file(engine_data_file(SUSPEND_CATEGORIES_FILE));
  } catch (const std::exception& e) {
    engine_log(Level::warning, std::string("Could not load suspend categories: ") + e.what());
    return;
  }
  if (!doc) return;
  // A file that parses but holds no "categories" key passes an empty array on, which clears the
  // categories and the suspend list. That differs from a missing or unreadable file, where the
  // defaults stay. The false keeps the load from writing back what it has just read.
  Json keys = Json::array();
  if (doc->is_object() && doc->contains("categories")) keys = (*doc)["categories"];
  set_suspend_categories(keys, false);
}

void GameModeEngine::load_prefs() {
  std::optional<Json> doc;
  try {
    doc = read_engine_file(engine_data_file(PREFS_FILE));
  } catch (const std::exception& e) {
    engine_log(Level::warning, std::string("Could not load game mode preferences: ") + e.what());
    return;
  }
  if (!doc || !doc->is_object()) return;
  // This array is matched to kPrefsAttrs by position, so the two must keep the same order and
  // length. Swapping two entries in one of them would load one switch's value into another without
  // any error.
  std::atomic<bool>* fields[] = {&probalance_, &suspend_enabled_, &pin_affinity_, &smoothness_enabled_,
                                 &trim_on_launch_};
  for (std::size_t i = 0; i < kPrefsAttrs.size(); ++i) {
    auto it = doc->find(kPrefsAttrs[i]);
    // Only a real JSON boolean is taken. With {"probalance": 1} the switch keeps its default, and
    // the other keys are still read.
    if (it != doc->end() && it->is_boolean()) fields[i]->store(it->get<bool>());
  }
}

// The keys must match kPrefsAttrs, or a switch would be saved and never loaded again. Auto-detect
// and stutter reactions are not part of the document, so they do not survive a restart. The schema
// number is written but load_prefs does not look at it.
Json GameModeEngine::prefs_document() const {
  return Json{{"schema", 1},
              {"probalance", probalance_.load()},
              {"suspend_enabled", suspend_enabled_.load()},
              {"pin_affinity", pin_affinity_.load()},
              {"smoothness", smoothness_enabled_.load()},
              {"trim_on_launch", trim_on_launch_.load()}};
}

bool GameModeEngine::save_prefs() const {
  try {
    write_engine_file(engine_data_file(PREFS_FILE), prefs_document(), core::safe_write::Fsync::on);
    return true;
  } catch (const std::exception& e) {
    engine_log(Level::warning, std::string("Could not save game mode preferences: ") + e.what());
    return false;
  }
}

// This takes watch_lock_ itself. The callers that change the game list first leave the block
// holding state_lock_, so the two locks are not nested here. Without a snapshot,
// memory_preparation_context reports scan_complete as false until a new one is published.
void GameModeEngine::drop_memory_snapshot() {
  std::lock_guard g(watch_lock_);
  memory_discovery_snapshot_.reset();
}

bool GameModeEngine::set_switch(std::atomic<bool>& field, bool enabled, bool persist, const char* label) {
  // The store has to come before the save, since save_prefs builds the file from the live
  // switches. If the save fails the new value stays in force for this run, and only the result
  // tells the caller it will not last; without persist the result is true.
  field.store(enabled);
  const bool saved = persist ? save_prefs() : true;
  engine_log(Level::info, std::string(label) + ": " + engine_on_off(enabled));
  return saved;
}

bool GameModeEngine::set_auto_optimize(const Json&, std::function<void()>) {
  // Retired: whatever is passed, nothing is switched on and the callback is
  // dropped.
  return gate::policy_change([] { return false; })();
}

void GameModeEngine::set_auto_detect(bool enabled) {
  // policy_change wraps the lambda and hands back a callable; the empty parentheses at the end are
  // what run it. Leaving them off would compile into a setter that does nothing. The other setters
  // follow the same pattern.
  gate::policy_change([&] {
    auto_detect_.store(enabled);
    drop_memory_snapshot();
    engine_log(Level::info, std::string("Auto-detect games: ") + engine_on_off(enabled));
  })();
}

bool GameModeEngine::set_pin_affinity(bool enabled, bool persist) {
  return gate::policy_change(
      [&] { return set_switch(pin_affinity_, enabled, persist, "Game core-pinning"); })();
}

bool GameModeEngine::set_probalance(bool enabled, bool persist) {
  // Turning it off puts every lowered background priority back at once,
  // under the admission lock and then the ProBalance lock; what cannot be
  // restored yet stays recorded for the next restore.
  return gate::policy_change([&] {
    const bool saved = set_switch(probalance_, enabled, persist, "ProBalance");
    // The switch is already off when the restore starts. Its outcome is discarded, so the value
    // handed back speaks only about saving the preference.
    if (!enabled) (void)restore_probalance();
    return saved;
  })();
}

bool GameModeEngine::set_smoothness(bool enabled, bool persist) {
  return gate::policy_change([&] {
    // The switch goes off before the revert runs. A revert that fails is only logged, so the
    // user's choice still reaches set_switch below, which stores the same value again and saves
    // it.
    smoothness_enabled_.store(enabled);
    if (!enabled) {
      try {
        launch_smoothness::revert();
      } catch (const std::exception& e) {
        engine_log(Level::warning, std::string("Smoothness revert-on-disable failed: ") + e.what());
      }
    }
    return set_switch(smoothness_enabled_, enabled, persist, "Launch smoothness");
  })();
}

void GameModeEngine::set_stutter_react(const Json& enabled) {
  gate::policy_change([&] {
    // Only a JSON true switches this on. The number 1, the text "true" and null all switch it off,
    // rather than leaving it as it was.
    const bool on = enabled.is_boolean() && enabled.get<bool>();
    stutter_react_.store(on);
    engine_log(Level::info, std::string("Stutter reactions (kernel anti-cheat games): ") + engine_on_off(on));
  })();
}

bool GameModeEngine::set_suspend_enabled(bool enabled, bool persist) {
  return gate::policy_change(
      [&] { return set_switch(suspend_enabled_, enabled, persist, "Background suspend"); })();
}

// The new list replaces the old one completely, and anything other than an array empties it. The
// caller is expected to be inside policy_change; state_lock_ is not held yet and is taken only for
// the final swap, so the name checks run outside it.
void GameModeEngine::set_suspend_list_locked(const Json& names) {
  std::vector<std::string> kept;
  if (names.is_array()) {
    for (const Json& item : names) {
      if (!item.is_string()) continue;
      const std::string name = item.get<std::string>();
      try {
        if (!pc::is_safe_exe_name(name)) continue;
        if (process::PROTECTED_PROCESSES.count(name) || pc::is_protected_name(name)) continue;
        // The lookup uses the lowered name, so entries of NEVER_SUSPEND must be lower case to take
        // effect. The name that is kept retains its own spelling.
        if (process::NEVER_SUSPEND.count(core::text::lower(name))) continue;
        if (observe::is_anticheat_name(name)) continue;
      } catch (...) {
        continue;
      }
      kept.push_back(name);
    }
  }
  std::lock_guard g(state_lock_);
  suspend_list_ = std::move(kept);
}

void GameModeEngine::set_suspend_list(const Json& names) {
  gate::policy_change([&] { set_suspend_list_locked(names); })();
}

std::vector<std::string> GameModeEngine::set_suspend_categories(const Json& keys, bool persist) {
  return gate::policy_change([&] {
    std::vector<std::string> kept;
    Json apps = Json::array();
    if (keys.is_array()) {
      for (const Json& key : keys) {
        if (!key.is_string()) continue;
        // Unknown keys are dropped, and the kept key comes from the catalogue entry, not from the
        // input. A key given twice is kept twice, along with its apps.
        const rq::SuspendCategory* c = rq::suspend_category(key.get<std::string>());
        if (!c) continue;
        kept.emplace_back(c->key);
        for (std::string_view app : c->apps) apps.push_back(std::string(app));
      }
    }
    {
      std::lock_guard g(state_lock_);
      suspend_categories_ = kept;
    }
    // This enters policy_change again from inside the outer call, so the gate must allow nesting
    // on one thread. Going through the public setter also puts the catalogue's apps through the
    // same name filters as a hand-made list.
    set_suspend_list(apps);
    if (persist) {
      try {
        // Only the category keys are stored, not the apps. The next start expands them again, so a
        // changed catalogue takes effect without touching the file. A failed write is logged and
        // the categories stay in force for this run.
        write_engine_file(engine_data_file(SUSPEND_CATEGORIES_FILE), Json{{"categories", kept}},
                          core::safe_write::Fsync::on);
      } catch (const std::exception& e) {
        engine_log(Level::warning, std::string("Could not save suspend categories: ") + e.what());
      }
    }
    // The list is read back after filtering, so the logged count and the result can be smaller
    // than the number of apps in the chosen categories.
    std::vector<std::string> list = suspend_list();
    engine_log(Level::info, "Suspend categories set: " + core::dump_json(Json(kept)).text + " (" +
                                std::to_string(list.size()) + " apps)");
    return list;
  })();
}

MemorySwitchAnswer GameModeEngine::set_memory_preparation_enabled(const Json& enabled) {
  // A value that is not a boolean changes nothing: no cancel, no write, and the answer carries the
  // switch as it currently stands.
  if (!enabled.is_boolean()) return {false, false, trim_on_launch_.load(), kMemorySwitchShape};
  const bool on = enabled.get<bool>();
  try {
    // The cancel request goes out before the gate lock is taken, so that lock is not held while it
    // runs.
    process::memory_preparation_runtime::cancel("Memory preparation preference changed.");
  } catch (...) {
    // Cancelling answers a record and never raises; nothing runs that could.
  }
  std::lock_guard admission(gate::LOCK);
  gate::invalidate();
  std::string failure;
  try {
    // The switch is set first because prefs_document reads it. From here on each problem becomes
    // an exception with its own fixed text, and the outer handler turns that text into the reason
    // in the answer.
    trim_on_launch_.store(on);
    const std::string path = engine_data_file(PREFS_FILE);
    try {
      write_engine_file(path, prefs_document(), core::safe_write::Fsync::strict);
    } catch (const std::exception&) {
      throw std::runtime_error(kMemorySwitchNotSaved);
    }
    std::string bytes;
    try {
      // The file is read back from disk, so success means the value was found there and not merely
      // that the write returned. An invalid_argument is reported as an oversized file, other read
      // errors as unverified.
      bytes = core::safe_delete::read_file_within(path, wp::parent(path), std::nullopt, MAX_PREFS_BYTES);
    } catch (const std::invalid_argument&) {
      throw std::runtime_error(kMemorySwitchOversized);
    } catch (const std::exception&) {
      throw std::runtime_error(kMemorySwitchUnverified);
    }
    Json doc;
    // A missing key yields null, which equals neither true nor false, so it fails the comparison
    // just as a wrong value does.
    if (!core::parse_json(bytes, doc, {.max_bytes = MAX_PREFS_BYTES}).ok || !doc.is_object() ||
        doc.value("trim_on_launch", Json()) != Json(on))
      throw std::runtime_error(kMemorySwitchUnverified);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) {
    // Any failure leaves the switch off in memory, whichever value was asked for or set before, so
    // memory preparation does not stay enabled on a preference that could not be confirmed.
    trim_on_launch_.store(false);
    return {false, false, false, failure};
  }
  return {true, true, on, std::nullopt};
}

bool GameModeEngine::add_game(std::string_view exe_name) {
  return gate::policy_change([&] { return add_game_locked(exe_name); })();
}

bool GameModeEngine::add_game_locked(std::string_view exe_name) {
  bool safe = false;
  try {
    // An exception from the checks is treated like a refusal, and the rejected name is escaped
    // before it is logged.
    safe = pc::is_safe_exe_name(exe_name) && !pc::is_protected_name(exe_name);
  } catch (...) {
    safe = false;
  }
  if (!safe) {
    engine_log(Level::warning, "refused to watch " + quoted_name(exe_name) + " as a game");
    return false;
  }
  bool added = false;
  {
    std::lock_guard g(state_lock_);
    if (!engine_list_has(game_exe_list_, exe_name)) {
      game_exe_list_.emplace_back(exe_name);
      added = true;
    }
  }
  if (added) drop_memory_snapshot();
  // True means the name is on the list, not that it is new: adding it a second time also answers
  // true but keeps the snapshot. The addition is not written to disk.
  return true;
}

void GameModeEngine::learn_game(const std::string& exe_name) {
  if (!watchable_name(exe_name)) return;
  {
    // Lock order is the gate first, then state_lock_. The gate is advanced only for a name not yet
    // on the list, so seeing a known game again does not invalidate anything.
    std::lock_guard admission(gate::LOCK);
    bool added = false;
    {
      std::lock_guard g(state_lock_);
      if (!engine_list_has(game_exe_list_, exe_name)) {
        // A new game changes what automatic work may assume: advance first.
        gate::invalidate();
        game_exe_list_.push_back(exe_name);
        added = true;
      }
    }
    if (added) drop_memory_snapshot();
  }
  // A name can be on the game list without having been learned, as a built-in signature is, so
  // this second check is separate. The copy is made under the lock so that the file write and the
  // listeners below run without it.
  std::vector<std::string> learned;
  {
    std::lock_guard g(state_lock_);
    if (engine_list_has(learned_games_, exe_name)) return;
    learned_games_.push_back(exe_name);
    learned = learned_games_;
  }
  try {
    write_engine_file(engine_data_file(LEARNED_GAMES_FILE), Json(learned), core::safe_write::Fsync::on);
  } catch (const std::exception& e) {
    engine_log(Level::warning, std::string("Could not save learned games: ") + e.what());
  }
  engine_log(Level::info, "Learned new game: " + exe_name);
  // Listeners hear of the new game even when saving failed, since it is already being watched in
  // this run.
  notify("learned", Json(exe_name));
}

void GameModeEngine::attach_learning(std::shared_ptr<SessionLearner> learner) {
  std::lock_guard g(learning_lock_);
  learning_ = std::move(learner);
}

std::shared_ptr<SessionLearner> GameModeEngine::learning() const {
  // The caller gets its own shared pointer, so a learner in use stays alive even if
  // attach_learning replaces it meanwhile.
  std::lock_guard g(learning_lock_);
  return learning_;
}

void GameModeEngine::attach_situational(std::shared_ptr<SituationLearner> situational) {
  std::lock_guard g(learning_lock_);
  situational_ = std::move(situational);
}

std::shared_ptr<SituationLearner> GameModeEngine::situational() const {
  std::lock_guard g(learning_lock_);
  return situational_;
}

void GameModeEngine::on_game_event(GameEventListener listener) {
  if (!listener) return;
  std::lock_guard g(callbacks_lock_);
  callbacks_.push_back(std::move(listener));
}

void GameModeEngine::notify(std::string_view kind, const Json& data) const noexcept {
  std::vector<GameEventListener> listeners;
  try {
    std::lock_guard g(callbacks_lock_);
    // Calling from a copy means the lock is free while listeners run, so a listener may register
    // another one; that one hears the next event. If the copy itself fails, the event is dropped
    // for everyone.
    listeners = callbacks_;
  } catch (...) {
    return;
  }
  for (const GameEventListener& listener : listeners) {
    try {
      listener(kind, data);
    } catch (...) {
      // A failing listener is skipped; the next one still hears the event.
    }
  }
}

void GameModeEngine::set_scan_generation(std::optional<std::uint64_t> generation) noexcept {
  t_scan_generation = generation;
}

std::optional<std::uint64_t> GameModeEngine::scan_generation() noexcept { return t_scan_generation; }

// A pass of a watcher whose generation is no longer the engine's.
bool GameModeEngine::pass_stale() const {
  // With a tag of 3 and an engine generation of 4 the pass is stale. Without a tag the answer is
  // false, so calls from outside the watcher are not held back.
  return t_scan_generation && *t_scan_generation != watch_generation_.load();
}

bool GameModeEngine::auto_mutations_allowed() const noexcept {
  try {
    // Three conditions must all hold: the pass is current, the mode manager agrees, and consent
    // for "launch_changes" is given. A missing consent callback or an exception counts as no.
    if (t_scan_generation && *t_scan_generation != watch_generation_.load()) return false;
    if (!core::mode_manager::auto_mutations_allowed()) return false;
    return services_.consent_allowed && services_.consent_allowed("launch_changes");
  } catch (...) {
    return false;
  }
}

void GameModeEngine::forget_completed_process_operation(const Json& operation_id) {
  // An empty id is turned away at once. Rows without an id give null, which cannot equal a
  // non-empty string, so they stay. The rows must be JSON objects, because value() throws on other
  // types.
  if (!operation_id.is_string() || operation_id.get<std::string>().empty()) return;
  const std::string id = operation_id.get<std::string>();
  {
    std::lock_guard g(suspend_lock_);
    std::erase_if(suspended_pids_, [&](const Json& row) { return row.value("operation_id", Json()) == id; });
    // The start time exists only while something is suspended, so it goes with the last row. This
    // lock is released before the ProBalance lock is taken.
    if (suspended_pids_.empty()) suspend_started_at_.reset();
  }
  std::lock_guard g(probalance_lock_);
  std::erase_if(probalance_lowered_,
                [&](const auto& entry) { return entry.second.value("operation_id", Json()) == id; });
}

int GameModeEngine::trim_working_sets(std::optional<std::uint32_t> exclude_pid) const noexcept {
  // Without an explicit process the active game is spared. With no game running the value stays
  // empty and no process is excluded.
  if (!exclude_pid) exclude_pid = active_game_pid();
  return process::working_set_trim::trim_working_sets(exclude_pid);
}

bool GameModeEngine::is_game_active() const { return active_game_pid().has_value(); }

bool GameModeEngine::detection_ready() const {
  std::lock_guard g(watch_lock_);
  return watching_ && detection_ready_;
}

std::optional<std::uint32_t> GameModeEngine::active_game_pid() const {
  std::lock_guard g(state_lock_);
  return active_game_pid_;
}

std::optional<double> GameModeEngine::active_game_created_s() const {
  std::lock_guard g(state_lock_);
  // The creation time belongs to session_process_pid_. Windows reuses process ids, so a time
  // recorded for another process must not be paired with the active game; on a mismatch the time
  // is reported as unknown.
  if (!active_game_pid_ || session_process_pid_ != active_game_pid_) return std::nullopt;
  return session_process_created_s_;
}

std::optional<std::string> GameModeEngine::active_game_name() const {
  std::lock_guard g(state_lock_);
  return active_game_name_;
}

std::uint64_t GameModeEngine::watch_generation() const { return watch_generation_.load(); }

Json GameModeEngine::memory_preparation_context() {
  // The gate lock is held throughout, so changes that go through the gate cannot slip in between
  // the separate groups of reads below. Each inner lock is held only long enough to copy its
  // values.
  std::lock_guard admission(gate::LOCK);
  bool watching = false, ready = false;
  std::uint64_t generation = 0;
  int running = 0;
  std::optional<Json> snapshot;
  {
    std::lock_guard g(watch_lock_);
    watching = watching_;
    ready = detection_ready_;
    generation = watch_generation_;
    running = running_game_count_;
    // The copy is compared below with the current state. If it was taken at generation 7 and the
    // engine is now at 8, scan_complete is false and both collected_at and game_count are null. A
    // field missing from the snapshot reads as null and fails its comparison too. The watched
    // names must match in order as well as content.
    snapshot = memory_discovery_snapshot_;
  }
  std::optional<std::uint32_t> active;
  std::optional<std::string> session;
  std::vector<std::string> watched;
  {
    std::lock_guard g(state_lock_);
    active = active_game_pid_;
    session = session_id_;
    watched = game_exe_list_;
  }
  const Json session_json = session ? Json(*session) : Json();
  // The published snapshot counts only while everything it was taken under
  // still holds; its collection time is not compared.
  const bool valid =
      snapshot && snapshot->is_object() && (*snapshot)["generation"] == generation &&
      (*snapshot)["game_count"] == running && (*snapshot)["game_active"] == active.has_value() &&
      (*snapshot)["session_id"] == session_json && (*snapshot)["auto_detect"] == auto_detect_.load() &&
      (*snapshot)["watched"] == Json(watched);
  // Busy means the engine still has work to finish or undo: a live frame health run, suspended
  // processes, or lowered priorities not yet restored.
  bool busy = frame_health_alive();
  {
    std::lock_guard g(suspend_lock_);
    busy = busy || !suspended_pids_.empty();
  }
  {
    std::lock_guard g(probalance_lock_);
    busy = busy || !probalance_lowered_.empty();
  }
  Json out{{"enabled", trim_on_launch_.load()},
           {"generation", generation},
           {"watching", watching},
           {"detection_ready", watching && ready},
           {"scan_complete", valid},
           {"collected_at", valid ? (*snapshot)["collected_at"] : Json()},
           {"clock_domain", process::memory_workflow::DOMAIN},
           {"game_count", valid ? Json(running) : Json()},
           {"game_active", active.has_value()},
           {"session_id", session_json},
           {"busy", busy}};
  return out;
}

std::vector<std::string> GameModeEngine::game_exe_list() const {
  std::lock_guard g(state_lock_);
  return game_exe_list_;
}

std::vector<std::string> GameModeEngine::learned_games() const {
  std::lock_guard g(state_lock_);
  return learned_games_;
}

std::vector<std::string> GameModeEngine::suspend_list() const {
  std::lock_guard g(state_lock_);
  return suspend_list_;
}

std::vector<std::string> GameModeEngine::suspend_categories() const {
  std::lock_guard g(state_lock_);
  return suspend_categories_;
}

void GameModeEngine::hold_for_testing(std::vector<Json> suspended, std::map<std::uint32_t, Json> lowered) {
  {
    std::lock_guard g(suspend_lock_);
    suspended_pids_ = std::move(suspended);
    // This keeps the rule that a start time is present exactly when something is suspended; 1.0 is
    // just a fixed value for tests.
    suspend_started_at_ = suspended_pids_.empty() ? std::nullopt : std::optional<double>(1.0);
  }
  std::lock_guard g(probalance_lock_);
  probalance_lowered_ = std::move(lowered);
}

void GameModeEngine::watch_without_thread_for_testing() {
  std::lock_guard g(watch_lock_);
  std::lock_guard publication(capture::PUBLICATION_LOCK);
  watching_ = true;
  // Advancing the generation makes any pass tagged with an earlier one stale, as a newly started
  // watcher would need.
  ++watch_generation_;
}

void GameModeEngine::set_session_for_testing(std::optional<std::uint32_t> pid,
                                             std::optional<std::string> name,
                                             std::optional<std::string> session_id, Json profile) {
  {
    std::lock_guard g(watch_lock_);
    // set_watching is called with watch_lock_ held, and that lock is released before the session
    // is written. The write then takes PUBLICATION_LOCK before state_lock_.
    set_watching(true);
  }
  std::lock_guard publication(capture::PUBLICATION_LOCK);
  std::lock_guard g(state_lock_);
  active_game_pid_ = pid;
  active_game_name_ = std::move(name);
  session_id_ = std::move(session_id);
  active_profile_ = std::move(profile);
}

void GameModeEngine::set_raw_suspend_list_for_testing(std::vector<std::string> names) {
  std::lock_guard g(state_lock_);
  // The name filters of set_suspend_list_locked are bypassed, so a test can place names here that
  // the normal setter would drop.
  suspend_list_ = std::move(names);
}

void GameModeEngine::set_enrichment_hook_for_testing(std::function<void()> hook) {
  std::lock_guard g(state_lock_);
  enrichment_hook_ = std::move(hook);
}

std::vector<Json> GameModeEngine::suspended_receipts() const {
  std::lock_guard g(suspend_lock_);
  return suspended_pids_;
}

std::size_t GameModeEngine::held_suspended() const {
  std::lock_guard g(suspend_lock_);
  return suspended_pids_.size();
}

std::size_t GameModeEngine::held_lowered() const {
  std::lock_guard g(probalance_lock_);
  return probalance_lowered_.size();
}

std::optional<double> GameModeEngine::suspend_started_at() const {
  std::lock_guard g(suspend_lock_);
  return suspend_started_at_;
}

GameModeEngine& build_game_mode(EngineServices services) {
  // The initialiser of a function-local static runs once, even when several threads arrive
  // together. On later calls the services argument is ignored and the first engine is handed back.
  static GameModeEngine* engine = [&] {
    // Built once and kept for the life of the process.
    auto* built = new GameModeEngine(std::move(services));
    // The views are registered before GAME_MODE is published, so code that finds the engine
    // through that pointer also finds the views in place.
    process::set_game_mode_view(std::make_shared<EngineView>(*built));
    (void)capture::set_play_session_view(play_session_view(*built));
    GAME_MODE.store(built);
    return built;
  }();
  // The same object is the module "gamemode" of the module table; the table
  // shares it without owning it (the engine lives as long as the process).
  optimize::ALL_MODULES.add("gamemode", std::shared_ptr<core::Module>(std::shared_ptr<void>(), engine));
  return *engine;
}

}  // namespace tavrin::game::game_mode
