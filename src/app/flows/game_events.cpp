/*
 * Turns game events into library records, artwork requests, learning evidence and a settings
 * preset. The listener pushes an event to the dashboard and then hands slow work to detached
 * threads, except that while the application closes it records the evidence on the calling thread.
 * Launch and running events end in one shared recording step; a committed session starts two
 * independent workers, one for evidence and one for the preset. The preset path finds the played
 * executable's title, takes CONFIG_PRESET_LOCK and decides from stored records, held backups and
 * permission gates whether to edit the settings file.
 */
#include "app/flows/game_events.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/flows/config_presets.h"
#include "app/runtime_shutdown.h"
#include "art/game_art_worker.h"
#include "core/changegate.h"
#include "core/log_hook.h"
#include "core/mode_manager.h"
#include "core/text.h"
#include "game/config_tuner.h"
#include "game/game_library.h"
#include "game/game_mode.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/processes.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::app::game_events {

namespace {

namespace ct = game::config_tuner;
namespace gl = game::game_library;
namespace pf = tavrin::platform;
using core::Json;
using core::log_hook::Level;

constexpr std::string_view kEventsLogger = "app";

void event_log(Level level, const std::string& text) { core::log_hook::emit(level, kEventsLogger, text); }

// %r of a text, and of a text that may be absent (None).
std::string repr(std::string_view s) {
  // Backslashes and single quotes are escaped, so it's is logged as 'it\'s' and a path shows its
  // separators doubled.
  std::string out = "'";
  for (char c : s) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out + "'";
}
std::string repr(const std::optional<std::string>& s) {
  return s ? repr(std::string_view(*s)) : std::string("None");
}
std::string repr_json(const Json& v) {
  if (v.is_string()) return repr(std::string_view(v.get_ref<const std::string&>()));
  if (v.is_null()) return "None";
  return v.dump();
}

// An exception without text would leave a log line ending in a bare colon, so a fixed phrase
// stands in.
std::string failure_text(const std::exception& e) {
  const std::string t = e.what();
  return t.empty() ? std::string("unknown error") : t;
}

// ---- The artwork worker and the services -------------------------------------------------

// Guards the installed services; nothing is called under it.
std::mutex& state_mutex() {
  static std::mutex m;
  return m;
}
// Starts as an empty set, not a null pointer, so callers can test a member without testing the
// pointer first. Read and replaced under state_mutex.
std::shared_ptr<const Services>& services_slot() {
  static std::shared_ptr<const Services> s = std::make_shared<const Services>();
  return s;
}

// Copies the shared pointer under the lock. The caller can then run a service with the lock
// released, and a set_services call in the meantime cannot destroy the set still in use.
std::shared_ptr<const Services> services() {
  std::lock_guard g(state_mutex());
  return services_slot();
}

// Called by the listener for the raw event and by the preset decision after a successful apply, so
// the sink has to accept calls from several threads.
void push(std::string_view type, const Json& data) {
  try {
    const auto s = services();
    if (s->push_game_event) s->push_game_event(type, data);
  } catch (...) {
    // A push that fails is of no consequence to the game or the library.
  }
}

// An installed service has the last word: when it answers with no pid, the engine is not asked.
// The engine is the fallback only where no service is installed, and a null engine means no pid.
std::optional<std::uint32_t> active_pid() {
  const auto s = services();
  if (s->active_game_pid) return s->active_game_pid();
  if (game::game_mode::GameModeEngine* engine = game::game_mode::GAME_MODE.load())
    return engine->active_game_pid();
  return std::nullopt;
}

// Unlike the two permission checks below, this lets an exception through to its caller.
bool closing() {
  const auto s = services();
  return s->is_closing ? s->is_closing() : app::is_closing();
}

// Fails closed: when the mode cannot be determined, the answer is no and the settings file stays
// as it is.
bool automatic_changes_allowed() {
  try {
    const auto s = services();
    return s->auto_mutations_allowed ? s->auto_mutations_allowed()
                                     : core::mode_manager::auto_mutations_allowed();
  } catch (...) {
    return false;
  }
}

// A separate permission from the mode gate, for this one part; the preset needs both. It fails
// closed in the same way.
bool game_presets_allowed() {
  try {
    const auto s = services();
    return s->part_allowed ? s->part_allowed("game_presets")
                           : config_presets::automatic_part_allowed("game_presets");
  } catch (...) {
    return false;
  }
}

// ---- Worker threads -----------------------------------------------------------------------

std::mutex& workers_mutex() {
  static std::mutex m;
  return m;
}
std::condition_variable& workers_idle() {
  static std::condition_variable cv;
  return cv;
}
// Counts workers from just before their thread starts until their last step. Read and changed
// under workers_mutex.
int& workers_running() {
  static int n = 0;
  return n;
}

// Starts `body` on a thread named `name`, never joined; throws what the start threw.
void start_worker(const char* name, std::function<void()> body) {
  {
    // Counted here and not on the new thread; otherwise a wait begun right after the listener
    // returned could see zero while a worker was still about to start.
    std::lock_guard g(workers_mutex());
    ++workers_running();
  }
  try {
    // The thread keeps `name` as a bare pointer and reads it after this function has returned, so
    // callers have to pass a string literal. The body is moved in and belongs to the thread. An
    // exception leaving the thread function would end the process, which is why the body runs
    // inside its own catch blocks.
    std::thread([name, body = std::move(body)] {
      (void)pf::processes().set_current_thread_description(name);
      try {
        body();
      } catch (const std::exception& e) {
        event_log(Level::error, std::string(name) + " failed: " + failure_text(e));
      } catch (...) {
        event_log(Level::error, std::string(name) + " failed");
      }
      // The description goes with the thread; clear it first so the quit
      // never waits on a thread that has finished its work.
      (void)pf::processes().set_current_thread_description("");
      // The count drops only after the body and its logging are done, so a waiter that sees zero
      // finds the work finished.
      std::lock_guard g(workers_mutex());
      --workers_running();
      workers_idle().notify_all();
    }).detach();
  } catch (...) {
    // No thread exists to lower the count, so it is taken back here; left raised, it would keep
    // wait_for_workers_for_testing waiting forever.
    std::lock_guard g(workers_mutex());
    --workers_running();
    workers_idle().notify_all();
    throw;
  }
}

// Absent, null and non-text fields all give nothing, while an empty text comes back as an empty
// text; callers that need content test for that themselves.
std::optional<std::string> text_of(const Json& data, const char* field) {
  if (!data.is_object() || !data.contains(field) || !data[field].is_string()) return std::nullopt;
  return data[field].get<std::string>();
}

bool ends_with_exe(std::string_view s) {
  // The length test comes first because a shorter text would make the subtraction wrap around.
  // Case does not matter: "Game.EXE" passes.
  return s.size() >= 4 && core::text::lower(s.substr(s.size() - 4)) == ".exe";
}

// Empty means the card records no decision. A state outside CONFIG_PRESET_STATES counts as none
// too, so an unknown word cannot block a preset.
std::string preset_state(const Json& entry) {
  if (!entry.is_object() || !entry.contains("config_preset")) return {};
  const Json& r = entry["config_preset"];
  if (!r.is_object()) return {};
  const std::optional<std::string> s = text_of(r, "state");
  if (!s || std::find(gl::CONFIG_PRESET_STATES.begin(), gl::CONFIG_PRESET_STATES.end(), *s) ==
                gl::CONFIG_PRESET_STATES.end())
    return {};
  return *s;
}

// The time a record's decision was made: restored_at, else applied_at, else 0.
double decided_at(const Json& record) {
  // The restore is looked at first because it is the later decision: a record applied at 100 and
  // restored at 200 counts as 200 and outranks one applied at 150. A null time is skipped, so a
  // "backup_only" record counts as 0.
  for (const char* field : {"restored_at", "applied_at"})
    if (record.contains(field) && record[field].is_number() && !record[field].is_boolean())
      return record[field].get<double>();
  return 0;
}

// Wall-clock seconds with a fraction: 1,500,000,000 ns gives 1.5.
double event_now_s() { return static_cast<double>(pf::clock().wall_ns()) / 1e9; }

}  // namespace

// Swaps in a whole new set instead of editing the old one; a call already running keeps the set it
// started with.
void set_services(Services s) {
  std::lock_guard g(state_mutex());
  services_slot() = std::make_shared<const Services>(std::move(s));
}

void wait_for_workers_for_testing() {
  // The wait releases the mutex while it sleeps, which lets finishing workers lower the count.
  std::unique_lock g(workers_mutex());
  workers_idle().wait(g, [] { return workers_running() == 0; });
}

// ---- The listener ----------------------------------------------------------------------------

void game_event_callback(std::string_view kind, const Json& data) {
  try {
    // Comes before the kind is looked at, so kinds that start no worker still reach the dashboard.
    push(kind, data);
    if (kind == "launch") {
      try {
        art::game_art_worker::WORKER.notify_activity();
      } catch (const std::exception& e) {
        event_log(Level::warning,
                  std::string("game art: could not signal the worker on launch: ") + failure_text(e));
      }
      // Data that is not text becomes an empty label, and the worker then takes the name from the
      // process.
      const std::string label = data.is_string() ? data.get<std::string>() : std::string();
      try {
        start_worker("GameLibraryLaunch", [label] { library_launch_worker(label); });
      } catch (const std::exception& e) {
        event_log(Level::warning,
                  std::string("game library: could not start the launch worker: ") + failure_text(e));
      }
      return;
    }
    if (kind == "running") {
      try {
        // The data is copied into the thread, because the listener's reference need not outlive
        // this call.
        start_worker("GameLibraryRunning", [data] { library_running_worker(data); });
      } catch (const std::exception& e) {
        event_log(Level::warning,
                  std::string("game library: could not start the running-game worker: ") + failure_text(e));
      }
      return;
    }
    // Other kinds have been pushed already and need nothing more.
    if (kind != "session_committed") return;
    if (closing()) {
      // The process may end before a new thread finished; and no preset while closing.
      library_evidence_worker(data);
      return;
    }
    try {
      // Started in a try of its own, so that a failure here does not keep the preset worker from
      // starting. The two workers run side by side in no fixed order.
      start_worker("GameLibraryEvidence", [data] { library_evidence_worker(data); });
    } catch (const std::exception& e) {
      event_log(Level::warning,
                std::string("game library: could not start the evidence worker: ") + failure_text(e));
    }
    try {
      start_worker("GameConfigPreset", [data] { config_preset_worker(data); });
    } catch (const std::exception& e) {
      event_log(Level::warning, std::string("config preset: could not start the worker: ") + failure_text(e));
    }
  } catch (...) {
    // Nothing reaches the engine.
  }
}

void register_game_event_callback(game::game_mode::GameModeEngine& engine) {
  // The lambda captures nothing, so the engine can keep it without any object here having to stay
  // alive.
  engine.on_game_event([](std::string_view kind, const Json& data) { game_event_callback(kind, data); });
}

// ---- The launch worker -------------------------------------------------------------------------

namespace {

// Records one launch in the library and queues the game's artwork.
void record_library_launch(const std::optional<std::string>& name, const std::optional<std::string>& path,
                           std::optional<std::uint32_t> pid) {
  std::optional<Json> entry;
  try {
    entry = gl::record_launch(name, path, pid);
  } catch (const std::exception& e) {
    event_log(Level::warning,
              "game library: record_launch failed for " + repr(name ? name : path) + ": " + failure_text(e));
    return;
  }
  // Without a stored entry there is nothing to find artwork for.
  if (!entry) return;
  try {
    // A false answer is a refusal (the queue is full), not a failure.
    (void)art::game_art_worker::WORKER.enqueue(*entry);
  } catch (const std::exception& e) {
    event_log(Level::warning, "game library: artwork could not be queued for " + repr(name ? name : path) +
                                  ": " + failure_text(e));
  }
}

}  // namespace

// Works from the label and the process still running under the active pid. A real label is kept as
// the name; an empty one or "Game" is replaced by the executable's file name. Either a name or a
// path is enough to record the launch.
void library_launch_worker(const std::string& label) {
  try {
    // A library full of cards called "Game" would say nothing.
    std::optional<std::string> name;
    if (!label.empty() && label != "Game") name = label;
    std::optional<std::string> path;
    std::optional<std::uint32_t> pid;
    try {
      // Asked on the worker thread, some time after the event, so the game may already be gone.
      // That is why each later step copes with a missing pid, handle or path.
      pid = active_pid();
      if (pid) {
        auto h = pf::processes().open_process(pf::process_query_limited_information, *pid);
        if (h.ok()) {
          auto image = h.value.image_name();
          if (image.ok() && !image.value.empty()) path = image.value;
        }
        if (!name) {
          if (path) {
            // A path ending in \Games\abc.exe gives the name abc.exe. The process snapshot is read
            // only when no path could be had, since it carries a file name without a folder.
            name = pf::winpath::filename(*path);
          } else if (auto procs = pf::processes().snapshot_processes(); procs.ok()) {
            for (const auto& p : procs.value)
              if (p.pid == *pid && !p.exe_file.empty()) name = p.exe_file;
          }
        }
      }
    } catch (const std::exception& e) {
      // Not fatal: whatever was learnt before the exception, such as the label, is still recorded
      // below.
      event_log(Level::warning,
                std::string("game library: could not read the launched process: ") + failure_text(e));
    }
    if (!name && !path) {
      event_log(Level::info,
                "game library: launch of " + repr(std::string_view(label)) +
                    " recorded nothing \u2014 no executable name or path could be read for pid " +
                    (pid ? std::to_string(*pid) : std::string("None")));
      return;
    }
    record_library_launch(name, path, pid);
  } catch (const std::exception& e) {
    event_log(Level::error, std::string("game library: launch worker failed: ") + failure_text(e));
  }
}

void library_running_worker(const Json& data) {
  try {
    const Json name = data.is_object() ? data.value("name", Json()) : Json();
    const Json label = data.is_object() ? data.value("label", Json()) : Json();
    const Json pid = data.is_object() ? data.value("pid", Json()) : Json();
    // The pid has to be stored as an unsigned JSON number; a positive value built from a signed
    // integer is refused too. 0xffffffff is the largest accepted, so the narrowing below loses
    // nothing.
    if (!pid.is_number_unsigned() || pid.get<std::uint64_t>() > 0xffffffffu || !name.is_string()) {
      event_log(Level::warning,
                "game library: a running game's notice was " + repr_json(data) + " \u2014 nothing recorded");
      return;
    }
    const auto id = static_cast<std::uint32_t>(pid.get<std::uint64_t>());
    std::optional<std::string> path;
    // The path is optional here: if the process cannot be opened or its image read, the launch is
    // recorded with name and pid alone.
    auto h = pf::processes().open_process(pf::process_query_limited_information, id);
    if (h.ok()) {
      auto image = h.value.image_name();
      if (image.ok() && !image.value.empty()) path = image.value;
    }
    // A library full of cards called "Game" would say nothing.
    const bool named =
        label.is_string() && !label.get_ref<const std::string&>().empty() && label != Json("Game");
    record_library_launch(named ? label.get<std::string>() : name.get<std::string>(), path, id);
  } catch (const std::exception& e) {
    event_log(Level::error, std::string("game library: running-game worker failed: ") + failure_text(e));
  }
}

// ---- The evidence worker --------------------------------------------------------------------------

void library_evidence_worker(const Json& data) {
  try {
    if (!data.is_object()) {
      event_log(Level::warning, "game library: session_committed data was " + std::string(data.type_name()) +
                                    ", not a record \u2014 no evidence recorded");
      return;
    }
    const Json game = data.value("game", Json());
    const Json session = data.value("session_id", Json());
    // A missing count is taken as 0, so a session without episodes is still recorded.
    const Json episodes = data.contains("episodes") ? data["episodes"] : Json(0);
    const bool has_game = game.is_string() && !game.get<std::string>().empty();
    const bool has_session = (session.is_string() && !session.get<std::string>().empty()) ||
                             (session.is_number() && !session.is_boolean());
    // Both are needed to file the evidence. When both are missing the message names "game", but
    // the two values logged after it show the full picture.
    if (!has_game || !has_session) {
      event_log(Level::warning, std::string("game library: session_committed missing ") +
                                    (has_game ? "session_id" : "game") +
                                    " \u2014 no evidence recorded (game=" + repr_json(game) +
                                    " session=" + repr_json(session) + ")");
      return;
    }
    const std::string game_name = game.get<std::string>();
    // The library takes the id as text, so a numeric 17 becomes "17".
    const std::string session_id = session.is_string() ? session.get<std::string>() : session.dump();
    // The watcher was stopped while the game ran on: game mode kept its
    // record, and the game's play sessions do not count it.
    if (data.value("watcher_stopped", false) == true) {
      event_log(Level::info, "game library: the session of " + game_name +
                                 " ended because the watcher was stopped — not counted as a play session");
      return;
    }
    std::optional<Json> entry;
    try {
      entry = gl::record_evidence(game_name, session_id, episodes);
    } catch (const std::exception& e) {
      event_log(Level::warning, "game library: record_evidence failed for " +
                                    repr(std::string_view(game_name)) + " session " +
                                    repr(std::string_view(session_id)) + ": " + failure_text(e));
      return;
    }
    if (!entry) {
      event_log(Level::warning, "game library: record_evidence recorded nothing for " +
                                    repr(std::string_view(game_name)) + " session " +
                                    repr(std::string_view(session_id)) + " (" + repr_json(episodes) +
                                    " episode(s))");
      return;
    }
    // The learning state is read for the log line alone; an entry without one logs null and the
    // evidence stays recorded.
    const Json learning = entry->value("learning", Json());
    const Json state = learning.is_object() ? learning.value("state", Json()) : Json();
    event_log(Level::info, "game library: " + game_name + " session " + session_id + " recorded " +
                               (episodes.is_string() ? episodes.get<std::string>() : episodes.dump()) +
                               " episode(s) \u2014 learning state " +
                               (state.is_string() ? state.get<std::string>() : state.dump()));
  } catch (const std::exception& e) {
    event_log(Level::error, std::string("game library: evidence worker failed: ") + failure_text(e));
  }
}

// ---- The preset worker ------------------------------------------------------------------------------

void config_preset_worker(const Json& data) {
  // Narrows the event down before any lock is taken: a named game, a library entry, an executable
  // the catalog knows and a card that is not hidden. The first one missing ends the work, mostly
  // without a log line, since games outside the catalog are the ordinary case.
  try {
    const std::optional<std::string> game = text_of(data, "game");
    if (!game || game->empty()) return;
    std::optional<Json> entry;
    try {
      entry = gl::get(*game);
    } catch (const std::exception& e) {
      event_log(Level::warning, "config preset: library lookup failed for " + repr(std::string_view(*game)) +
                                    ": " + failure_text(e));
      return;
    }
    if (!entry) return;
    std::string exe = text_of(*entry, "exe").value_or("");
    // An entry without an executable can still be matched when the game's own identifier is a file
    // name, such as "abc.exe".
    if (exe.empty() && ends_with_exe(*game)) exe = *game;
    const std::optional<std::string> title = ct::title_for_exe(exe);
    if (!title) return;  // only the catalog's titles have presets
    const ct::TitleSpec* spec = ct::title_spec(*title);
    const std::string label = spec && !spec->label.empty() ? std::string(spec->label) : *title;
    std::string name = text_of(*entry, "name").value_or("");
    if (name.empty()) name = *game;
    if (entry->value("hidden", Json(false)) == Json(true)) {
      // A hidden game has no card on which the result and its Restore would show.
      event_log(Level::info,
                "config preset: " + name + " is hidden from the library, " + label + " settings NOT applied");
      return;
    }
    try {
      // Held across the whole decision. Two sessions of the same title ending together would
      // otherwise both find no record and both go on to apply.
      std::lock_guard hold(config_presets::CONFIG_PRESET_LOCK);
      config_preset_decide(*game, *entry, *title, label, name);
    } catch (const std::exception& e) {
      event_log(Level::warning, "config preset: worker failed for " + name + ": " + failure_text(e));
    }
  } catch (const std::exception& e) {
    event_log(Level::warning, std::string("config preset: worker failed: ") + failure_text(e));
  }
}

void config_preset_decide(const std::string& game, const Json& worker_entry, const std::string& title,
                          const std::string& label, const std::string& name) {
  // Read again under the lock, because another worker may have recorded a decision since the entry
  // was fetched. The caller's copy serves only if the card is gone.
  const Json entry = gl::get(game).value_or(worker_entry);
  const std::vector<std::pair<std::string, Json>> siblings = config_presets::config_preset_entries(title);

  // One settings file per title: a decision any card records holds for all.
  const Json* best = nullptr;
  std::string best_exe;
  for (const auto& [exe, sibling] : siblings) {
    if (preset_state(sibling).empty()) continue;
    const Json& record = sibling["config_preset"];
    // The latest decision wins, and on equal times the first card found keeps its place. `best`
    // points into `siblings`, which therefore has to stay unchanged until the record has been
    // used.
    if (!best || decided_at(record) > decided_at(*best)) {
      best = &record;
      best_exe = exe;
    }
  }
  if (best) {
    const std::string state = (*best)["state"].get<std::string>();
    // Gives the played card the title's decision if it has none of its own. A failed copy is only
    // logged; the settings are left alone either way.
    if (preset_state(entry).empty()) {
      try {
        const gl::Answer a = gl::record_config_preset(game, *best);
        if (!a.done)
          event_log(Level::warning,
                    "config preset: could not copy the " + state + " record onto " + name + ": " + a.message);
      } catch (const std::exception& e) {
        event_log(Level::warning, "config preset: could not copy the " + state + " record onto " + name +
                                      ": " + failure_text(e));
      }
    }
    event_log(Level::info, "config preset: " + label + " already " + state +
                               ", leaving the settings alone (" + best_exe + ")");
    return;
  }

  // The played game comes first, then the cards of the same title with a different key, so its own
  // card is not written a second time under its executable.
  std::vector<std::string> targets = {game};
  const Json played_key = entry.value("key", Json());
  for (const auto& [exe, sibling] : siblings)
    if (sibling.value("key", Json()) != played_key) targets.push_back(exe);

  std::pair<std::optional<std::string>, std::optional<std::string>> held;
  // A backup lookup that throws is treated like a backup found. Not knowing is reason enough not
  // to apply, as a second apply could replace the way back to the original file.
  bool unreadable = false;
  try {
    held = ct::latest_backup(title);
  } catch (const std::exception&) {
    unreadable = true;
  }
  if (held.second || unreadable) {
    // Applying again would back up the edited file and point Restore at it.
    event_log(Level::warning,
              "config preset: Tavrin already holds a backup of " + label +
                  "'s settings and no library card records it; NOT re-applied, so Restore keeps "
                  "pointing at the user's original file");
    // No time or count is known for such a backup, so both are null. Once stored, this record
    // makes later sessions stop at the check for an earlier decision.
    const Json record = {{"title", title},
                         {"label", label},
                         {"state", "backup_only"},
                         {"applied_at", nullptr},
                         {"count", nullptr},
                         {"backup", held.second ? Json(*held.second) : Json(nullptr)},
                         {"path", held.first ? Json(*held.first) : Json(nullptr)}};
    // Each card has its own try, so one that cannot be written does not keep the rest from getting
    // the record.
    for (const std::string& target : targets) {
      try {
        (void)config_presets::record_config_preset(target, record, label);
      } catch (const std::exception& e) {
        event_log(Level::warning, "config preset: could not record the " + label + " backup on " + target +
                                      ": " + failure_text(e));
      }
    }
    return;
  }

  // These two checks run without the change lock and exist to log which gate was closed; the ones
  // that count are repeated under the lock.
  if (!automatic_changes_allowed()) {
    event_log(Level::info,
              "config preset: mode gate closed (Sentinel, or the mode store could not be read), " + label +
                  " settings NOT applied");
    return;
  }
  if (!game_presets_allowed()) {
    event_log(Level::info,
              "config preset: the player has not allowed game settings changes after a session, " + label +
                  " settings NOT applied");
    return;
  }

  ct::ApplyResult result;
  try {
    // Closing, mode and permission are asked again with the lock held, since any of them may have
    // changed while this thread waited for it. The lock then covers the apply itself and is
    // released before the records are written.
    std::lock_guard admission(core::changegate::LOCK);
    if (closing() || !automatic_changes_allowed() || !game_presets_allowed()) return;
    result = ct::apply(title);
  } catch (const std::exception& e) {
    event_log(Level::warning, "config preset: apply raised for " + label + ": " + failure_text(e));
    return;
  }
  if (!result.ok) {
    // Nothing is recorded in this case, so a later session goes through the whole decision again
    // and can apply the preset if the values have changed by then.
    if (result.reason == ct::PresetReason::already_at_preset) {
      event_log(Level::info,
                "config preset: " + label +
                    " already carries every preset value; nothing changed, no backup made, nothing "
                    "recorded");
    } else {
      // Takes the most specific text there is: the reason code, then the message, then the word
      // "refused".
      const std::string why = result.reason != ct::PresetReason::none
                                  ? std::string(ct::to_string(result.reason))
                              : !result.message.empty() ? result.message
                                                        : std::string("refused");
      event_log(Level::info, "config preset: " + label + " settings not applied (" + why + ")");
    }
    return;
  }

  const std::string shown = result.label.empty() ? label : result.label;
  // Built once and written to all the title's cards, so they agree on the time, the count and the
  // backup.
  const Json record = {{"title", title},
                       {"label", shown},
                       {"state", "applied"},
                       {"applied_at", event_now_s()},
                       {"count", result.count},
                       {"backup", result.backup.empty() ? Json(nullptr) : Json(result.backup)},
                       {"path", result.path ? Json(*result.path) : Json(nullptr)}};
  for (const std::string& target : targets) {
    try {
      (void)config_presets::record_config_preset(target, record, shown);
    } catch (const std::exception& e) {
      event_log(Level::warning, "config preset: applied " + label + " but could not record it on " + target +
                                    ": " + failure_text(e));
    }
  }
  event_log(Level::info, "config preset: " + label + " settings applied after the session (" +
                             std::to_string(result.count) + " values changed, backup " + result.backup + ")");
  // Sent after the records are written, so a dashboard that reloads the card on this event can
  // find them. It says whether a backup exists, not where.
  push("config_preset_applied", Json{{"game", name},
                                     {"title", title},
                                     {"label", shown},
                                     {"count", result.count},
                                     {"backup", !result.backup.empty()}});
}

}  // namespace tavrin::app::game_events
