/*
 * Turns a committed session in competitive mode into a report of evidence and advice and keeps the
 * newest reports in one JSON store in the data folder. A launch event is remembered with its time;
 * a later session_committed event takes an evidence snapshot on the calling thread, then a
 * detached thread builds the report and saves it at the front of the list. Readers and the seen
 * marker load the same store, and one module lock spans each load-modify-save. A store that can't
 * be read is never written over, and a damaged one is renamed aside before a save.
 */
#include "update/session_report.h"

#include <array>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/file_commit.h"
#include "core/log_hook.h"
#include "core/mode_manager.h"
#include "core/paths.h"
#include "core/safe_delete.h"
#include "core/safe_write.h"
#include "core/text.h"
#include "learn/learning.h"
#include "learn/situational.h"
#include "process/process_control.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/processes.h"
#include "tavrin/platform/status.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::update::session_report {

namespace pf = tavrin::platform;
using core::log_hook::Level;

namespace {

constexpr const char* kLogger = "session_report";
// The waits before the second to sixth read of a store that could not be read.
constexpr std::array<std::int64_t, 5> kReadRetryNs = {10'000'000, 20'000'000, 50'000'000, 100'000'000,
                                                      200'000'000};

void log(Level level, std::string message) { core::log_hook::emit(level, kLogger, std::move(message)); }

// Built on first use, so it is ready whichever static initializer or thread gets here first.
std::mutex& module_lock() {
  static std::mutex lock;  // every load-modify-save and every load for a read
  return lock;
}

// Holds the last launch only: a new launch replaces it, and a committed session leaves it in
// place.
struct LaunchSlotState {
  std::mutex m;  // leaf: the remembered launch slot only
  Json slot;     // {"label", "at"} or null
};

LaunchSlotState& launch_state() {
  static LaunchSlotState state;
  return state;
}

// Hands out a copy made under the lock, so a later launch can't change what the caller holds.
Json remembered_launch() {
  LaunchSlotState& s = launch_state();
  std::lock_guard g(s.m);
  return s.slot;
}

// The builder threads still running, so tests can wait for them.
struct Builders {
  std::mutex m;
  std::condition_variable cv;
  int running = 0;
};

Builders& builders() {
  static Builders b;
  return b;
}

// Wall-clock time in seconds, the unit of the timestamps made here: 1'500'000'000 ns gives 1.5.
double now_s() { return static_cast<double>(pf::clock().wall_ns()) / 1e9; }

bool is_number(const Json& v) { return v.is_number(); }  // booleans are no numbers here

// An empty string counts as missing, which is how an empty id or game gets refused.
bool is_text(const Json& v) { return v.is_string() && !v.get_ref<const std::string&>().empty(); }

// Lets lookups be nested without checks: a non-object or a missing key gives one shared null, so
// field(field(x, "a"), "b") is null at worst. The result is a reference into `object` and must not
// outlive it, so never keep one taken from a temporary.
const Json& field(const Json& object, const char* key) {
  static const Json none;
  if (!object.is_object()) return none;
  const auto it = object.find(key);
  return it == object.end() ? none : *it;
}

// A value as a sentence shows it: text as it is, numbers in the JSON form.
std::string plain(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "None";
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  const core::JsonWriteResult w = core::dump_json(v);
  // If the project's writer refuses the value, the library's own dump still gives the sentence
  // something to show.
  return w.ok ? w.text : v.dump();
}

// A rate as a percentage with one decimal and "%".
std::string pct(const Json& v) {
  // 0.1234 becomes "12.3%". A rate that is no number goes through plain, so a missing one shows as
  // "None".
  if (!is_number(v)) return plain(v);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f%%", v.get<double>() * 100.0);
  return buf;
}

std::string store_path() { return pf::winpath::join(core::paths::data_dir(), std::string(STORE_NAME)); }

// ---- The store -------------------------------------------------------------------------------------

struct Loaded {
  // With a problem set this is empty, except for "dropped_entries", where the good rows are kept.
  Json reports = Json::array();
  std::string problem;  // "", "io_error", "bad_json", "bad_schema", "dropped_entries"
};

// Reads the store; never changes the file. Called under the module lock.
Loaded load_locked() {
  Loaded out;
  const std::string folder = core::paths::data_dir();
  const std::string path = pf::winpath::join(folder, std::string(STORE_NAME));
  const auto attrs = pf::files().get_file_attributes(path);
  // A missing file is the normal first state: no reports and no problem, so the next save creates
  // it. Other attribute errors fall through to the read, which decides.
  if (!attrs.ok() && pf::err::not_found(attrs.error)) return out;
  std::string text;
  bool read = false;
  bool too_large = false;
  std::string error;
  // The first read is immediate and reads two to six wait first, 380 ms in all (10 + 20 + 50 + 100
  // + 200). The module lock is held meanwhile, so other store users wait too.
  for (std::size_t attempt = 0; attempt <= kReadRetryNs.size(); ++attempt) {
    if (attempt > 0) core::file_commit::wait(kReadRetryNs[attempt - 1]);
    try {
      text = core::safe_delete::read_file_within(path, folder);
      read = true;
      break;
    } catch (const std::invalid_argument& e) {  // past the size cap: not a store this module wrote
      // Another read would meet the same cap, so the loop ends at once. The file then counts as
      // "bad_json", not "io_error", which lets a later save move it aside.
      too_large = true;
      error = e.what();
      break;
    } catch (...) {
      error = core::text::error_text(std::current_exception());
    }
  }
  // All reads failed, so the content is unknown and may be intact. "io_error" is the one problem
  // that blocks saving.
  if (!read && !too_large) {
    log(Level::warning, "session_report: store could not be read (" + error + ")");
    out.problem = "io_error";
    return out;
  }
  Json doc;
  const core::JsonReadResult parsed = too_large ? core::JsonReadResult{} : core::parse_json(text, doc);
  if (!parsed.ok) {
    log(Level::warning, "session_report: store is not valid JSON (" + (too_large ? error : parsed.message) +
                            ") — listing it as empty and leaving the file as it is");
    out.problem = "bad_json";
    return out;
  }
  // The library compares an integer and a float by value, so a schema written as a float could
  // pass the == alone; is_number_integer turns it away. Missing keys come back as null and fail
  // here as well.
  if (!doc.is_object() || field(doc, "schema") != Json(SCHEMA) || !field(doc, "schema").is_number_integer() ||
      !field(doc, "reports").is_array()) {
    log(Level::warning,
        "session_report: store has an unexpected shape — listing it as empty and leaving the "
        "file as it is");
    out.problem = "bad_schema";
    return out;
  }
  std::size_t dropped = 0;
  // Only objects with a non-empty text id pass, and the readers below rely on that when they use
  // r["id"] directly. Of three rows with one lacking an id, two are loaded and the problem is
  // "dropped_entries".
  for (Json& row : doc["reports"]) {
    if (row.is_object() && is_text(field(row, "id")))
      out.reports.push_back(std::move(row));
    else
      ++dropped;
  }
  if (dropped > 0) {
    log(Level::warning, "session_report: left out " + std::to_string(dropped) + " malformed report row(s)");
    out.problem = "dropped_entries";
  }
  return out;
}

// Writes `reports` as the store. A damaged store is moved aside first; an
// unreadable one is never written over. Called under the module lock.
bool save_locked(const Json& reports, const std::string& problem) {
  if (problem == "io_error") return false;
  const std::string path = store_path();
  // This covers "dropped_entries" too: the rows left out of `reports` live on in the file moved
  // aside.
  if (!problem.empty()) {
    const auto attrs = pf::files().get_file_attributes(path);
    if (attrs.ok()) {
      // The nanosecond stamp gives each damaged store its own name, so an earlier backup isn't in
      // the way.
      const std::string aside = path + ".corrupt." + std::to_string(pf::clock().wall_ns()) + ".bak";
      try {
        core::file_commit::rename(path, aside);
        log(Level::warning, "session_report: damaged store (" + problem + ") moved aside to " +
                                std::string(pf::winpath::filename(aside)));
      } catch (...) {
        log(Level::warning, "session_report: damaged store could not be moved aside (" +
                                core::text::error_text(std::current_exception()) + ") — not saving");
        // Without the rename, the write below would replace the only copy of the damaged data, so
        // the save is given up.
        return false;
      }
    }
  }
  try {
    core::JsonWriteOptions options;
    options.indent = 2;
    // NaN and infinity are not valid JSON, and one of them in the file could make the whole store
    // unreadable for a strict parser.
    options.allow_nan = false;
    core::safe_write::write_json(path, Json{{"schema", SCHEMA}, {"reports", reports}}, true,
                                 core::safe_write::Fsync::on, options);
    return true;
  } catch (...) {
    log(Level::warning,
        "session_report: could not save the store: " + core::text::error_text(std::current_exception()));
    return false;
  }
}

// The empty string that means "no problem" in here reaches callers as null.
Json problem_value(const std::string& problem) { return problem.empty() ? Json() : Json(problem); }

// ---- Evidence ---------------------------------------------------------------------------------------

Json read_verdicts(const std::string& game) {
  // Null stands for no engine, an answer that is no object, or an exception. A report is still
  // built then, with its verdict fields null.
  try {
    learn::learning::LearningEngine* engine = learn::learning::LEARNING.load();
    if (engine == nullptr) return nullptr;
    Json v = engine->situation_verdicts(game);
    return v.is_object() ? v : Json();
  } catch (...) {
    return nullptr;
  }
}

// Gives true, false, or null when there is no engine or it throws. Only false leads to the advice
// to switch recording on.
Json read_situational_enabled() {
  try {
    learn::situational::SituationEngine* engine = learn::situational::SITUATIONAL.load();
    if (engine == nullptr) return nullptr;
    return engine->enabled();
  } catch (...) {
    return nullptr;
  }
}

Json read_evidence(const Json& game) {
  // A game that is no text is looked up under the empty name; build_and_store refuses such a
  // payload later.
  return Json{{"verdicts", read_verdicts(game.is_string() ? game.get<std::string>() : std::string())},
              {"gates", learning_gates()},
              {"situational_enabled", read_situational_enabled()},
              {"snapshot_at", now_s()}};
}

// ---- Recommendations ---------------------------------------------------------------------------

std::string lowered_stripped(const std::string& s) {
  // Works on ASCII only and ignores the locale: "  App.EXE " becomes "app.exe", letters beyond A-Z
  // stay as they are, and a text of blanks becomes empty.
  const std::size_t a = s.find_first_not_of(" \t\r\n\f\v");
  if (a == std::string::npos) return {};
  const std::size_t b = s.find_last_not_of(" \t\r\n\f\v");
  std::string out = s.substr(a, b - a + 1);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

Json recommendation(std::string id, std::string text, std::string basis) {
  return Json{{"id", std::move(id)}, {"text", std::move(text)}, {"basis", std::move(basis)}};
}

// Why the system did not handle a correlated program itself; empty when it can.
std::string why_not_handled(const std::string& name, const Json& suspend_list) {
  // A missing list must not pass for an empty one, so it gets its own reason instead of the claim
  // that the program isn't on it.
  if (!suspend_list.is_array()) return "this session's report has no record of your auto-pause list";
  const std::string wanted = lowered_stripped(name);
  bool listed = false;
  for (const Json& entry : suspend_list)
    if (entry.is_string() && lowered_stripped(entry.get<std::string>()) == wanted) listed = true;
  if (!listed) return "it isn't on the safe auto-pause list";
  try {
    // The list comes from the payload, but the gate is asked at the time the advice is made. A
    // name that passes both gives an empty reason.
    const process::process_control::Admission admission =
        process::process_control::action_allowed(name, "suspend");
    return admission.allowed ? std::string() : "the safety gate protects it";
  } catch (...) {
    // A failed check counts as not handled, so the user still gets the advice.
    return "the safety gate couldn't be checked";
  }
}

std::string shown_step(const std::string& step) {
  if (step == "mmcss") return "the MMCSS gaming profile";
  if (step == "timer_resolution_global") return "the system-wide timer resolution";
  return step;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : ", ") + p;
  return out;
}

// Entries that are no text are always dropped, empty ones only with `non_empty`. The admin advice
// needs that, as an empty step could leave a stray comma and turn "was" into "were".
std::vector<std::string> text_entries(const Json& list, bool non_empty) {
  std::vector<std::string> out;
  if (!list.is_array()) return out;
  for (const Json& v : list)
    if (v.is_string() && (!non_empty || !v.get_ref<const std::string&>().empty()))
      out.push_back(v.get<std::string>());
  return out;
}

Json actions_block(const Json& payload) {
  // Null, {} and [] all become null, so readers meet one form of "no actions".
  const Json& actions = field(payload, "actions");
  if (actions.is_null() || (actions.is_object() && actions.empty()) ||
      (actions.is_array() && actions.empty()))
    return nullptr;
  return actions;
}

// The report kept as data: every value copied, none recomputed.
Json make_report(const Json& payload, const Json& launch_slot, const Json& evidence) {
  const double now = now_s();
  Json started = field(payload, "started_at");
  // The start falls back to the last launch's time and then to null, while the end below falls
  // back to now. A payload without times, after a launch at 1000 and built at 4600, gives 1000 and
  // 4600.
  if (!is_number(started)) started = is_number(field(launch_slot, "at")) ? field(launch_slot, "at") : Json();
  Json ended = field(payload, "ended_at");
  if (!is_number(ended)) ended = now;
  const Json& frame = field(payload, "frame");
  const Json& verdicts = field(evidence, "verdicts");
  const bool have = verdicts.is_object();
  // Without verdicts the fields are null rather than absent, so a report has the same keys either
  // way.
  auto verdict = [&](const char* key) { return have ? field(verdicts, key) : Json(); };
  Json r = Json::object();
  // operator[] on a const Json needs the key to exist; build_and_store has checked session_id and
  // game before the call.
  r["id"] = payload["session_id"];
  r["game"] = payload["game"];
  r["episodes"] = field(payload, "episodes");
  r["started_at"] = started;
  r["ended_at"] = ended;
  r["created_at"] = now;
  r["seen"] = false;
  r["mode"] = field(payload, "mode");
  r["auto_mutations_allowed"] = field(payload, "auto_mutations_allowed");
  r["frame"] = frame.is_object() ? frame : Json();
  r["hogs"] = verdict("hogs");
  r["memory"] = verdict("memory");
  for (const char* key : {"samples", "degraded", "sessions", "enough"}) r[key] = verdict(key);
  r["evidence_snapshot_at"] =
      is_number(field(evidence, "snapshot_at")) ? field(evidence, "snapshot_at") : Json(now);
  // Marks the verdicts as running totals up to the snapshot, not figures of this session alone.
  r["evidence_scope"] = "cumulative_at_snapshot";
  r["context"] = field(payload, "context");
  r["situational_runtime"] = field(payload, "situational_runtime");
  r["recovery_status"] = field(payload, "recovery_status");
  r["gates"] = field(evidence, "gates");
  const Json& enabled = field(evidence, "situational_enabled");
  // Anything but a boolean becomes null, which makes derive_recommendations ask the engine itself.
  // This has to be set before the recommendations are derived below.
  r["situational_enabled"] = enabled.is_boolean() ? enabled : Json();
  r["actions"] = actions_block(payload);
  r["recommendations"] = derive_recommendations(payload, have ? verdicts : Json(), r["situational_enabled"]);
  return r;
}

}  // namespace

// ---- Interfaces ---------------------------------------------------------------------------------

Json learning_gates() {
  // Stored as numbers with the evidence, so an old report keeps the thresholds of its time even if
  // the constants change.
  return Json{{"min_samples", learn::learning::MIN_SITU_SAMPLES},
              {"min_hog_obs", learn::learning::MIN_HOG_OBS},
              {"min_hog_sessions", learn::learning::MIN_HOG_SESSIONS},
              {"lift_margin", learn::learning::LIFT_MARGIN}};
}

int correlated_count(const Json& report) {
  // Two correlated programs plus correlated memory give 3; missing or malformed sections add
  // nothing.
  int n = 0;
  if (const Json& hogs = field(report, "hogs"); hogs.is_array())
    for (const Json& row : hogs)
      if (field(row, "verdict") == "correlated") ++n;
  if (field(field(report, "memory"), "verdict") == "correlated") ++n;
  return n;
}

Json derive_recommendations(const Json& payload, const Json& verdicts, const Json& situational_enabled) {
  Json out = Json::array();
  const Json& memory = field(verdicts, "memory");
  // Both rates must be numbers, since the sentence is a comparison: 0.42 and 0.1 read as "42.0% vs
  // 10.0%". A missing window count doesn't stop the advice and shows as "None".
  if (field(memory, "verdict") == "correlated" && is_number(field(memory, "high_degraded_rate")) &&
      is_number(field(memory, "low_degraded_rate"))) {
    const std::string a = pct(memory["high_degraded_rate"]);
    const std::string b = pct(memory["low_degraded_rate"]);
    const std::string nh = plain(field(memory, "n_high"));
    const std::string nl = plain(field(memory, "n_low"));
    out.push_back(recommendation(
        "memory",
        "High RAM co-occurred with degraded frames (rate " + a + " vs " + b + ", " + nh + " high/" + nl +
            " low windows). More RAM or closing heavy apps is yours to decide.",
        "measured: " + a + " of " + nh + " high-RAM windows degraded vs " + b + " of " + nl +
            " low-RAM windows · lift CI low " + plain(field(memory, "lift_ci_low"))));
  }

  if (const Json& hogs = field(verdicts, "hogs"); hogs.is_array()) {
    const Json& suspend_list = field(payload, "suspend_list");
    for (const Json& row : hogs) {
      if (field(row, "verdict") != "correlated" || !is_text(field(row, "name"))) continue;
      const std::string name = row["name"].get<std::string>();
      const std::string why = why_not_handled(name, suspend_list);
      // An empty reason means the program can be paused automatically, so the user has nothing to
      // decide.
      if (why.empty()) continue;
      const std::string a = pct(field(row, "present_degraded_rate"));
      const std::string b = pct(field(row, "absent_degraded_rate"));
      const std::string sess = plain(field(row, "sessions_present"));
      // The name is part of the id, which keeps the entries of several programs apart.
      out.push_back(recommendation(
          "close:" + name,
          name + " correlated with degraded frames (" + a + " vs " + b + " across " + sess +
              " sessions) but " + why +
              " — closing it before ranked play is your call. Correlation, not proof.",
          "measured: degraded " + a + " of " + plain(field(row, "n_present")) +
              " windows with it present vs " + b + " of " + plain(field(row, "n_absent")) + " without · " +
              sess + " sessions · lift CI low " + plain(field(row, "lift_ci_low"))));
    }
  }

  std::vector<std::string> steps;
  for (const std::string& step : text_entries(field(field(payload, "actions"), "needs_admin_steps"), true))
    steps.push_back(shown_step(step));
  if (!steps.empty()) {
    const std::string list = joined(steps);
    out.push_back(recommendation("admin",
                                 "Run Tavrin as administrator: " + list +
                                     (steps.size() == 1 ? " was" : " were") + " refused this session.",
                                 "refused without admin this session: " + list));
  }

  if (!field(payload, "frame").is_object())
    out.push_back(recommendation(
        "frame_capture",
        "No real frame data was captured this session (needs admin + a PresentMon-supported title) — reports "
        "get sharper with it.",
        "no PresentMon frame summary is attached to this session (no capture windows landed in its span, or "
        "the summary could not be built)"));

  // Null means the caller doesn't know, so the engine is asked now. A given value wins, as it
  // belongs to the moment of the snapshot.
  const Json enabled = situational_enabled.is_null() ? read_situational_enabled() : situational_enabled;
  if (enabled.is_boolean() && !enabled.get<bool>())
    out.push_back(recommendation(
        "situational", "Situation recording is off — enable it in this panel to build evidence.",
        "the situational opt-in is off; the background-app table can only grow while it is on"));
  return out;
}

Json build_and_store(const Json& payload, const Json& launch_slot) noexcept {
  try {
    if (!payload.is_object() || !is_text(field(payload, "session_id")) || !is_text(field(payload, "game"))) {
      log(Level::warning, "session_report: payload lacks session_id/game — nothing to report on");
      return nullptr;
    }
    // By the time a builder runs, another game may have launched, so handle_game_event passes the
    // slot it copied at the commit. The remembered one is used only when none is given.
    const Json slot = launch_slot.is_null() ? remembered_launch() : launch_slot;
    const Json& attached = field(payload, EVIDENCE_KEY);
    const Json evidence = attached.is_object() ? attached : read_evidence(payload["game"]);
    // Built before the lock is taken, so the calls into the learning engines and the safety gate
    // don't hold up readers of the store.
    Json report = make_report(payload, slot, evidence);

    // Held from load to save; otherwise two builders could load the same list and the second save
    // would lose the first one's report.
    std::lock_guard g(module_lock());
    Loaded loaded = load_locked();
    // save_locked would refuse as well, but without a log line.
    if (loaded.problem == "io_error") {
      log(Level::warning,
          "session_report: store unreadable — dropping this session's report rather than risk rewriting a "
          "healthy store");
      return nullptr;
    }
    // The new report goes first and old rows follow in order until REPORTS_KEPT is reached: with a
    // cap of 3, adding d to a, b, c leaves d, a, b. An old row with the same id is skipped, so
    // rebuilding a session replaces its report, which is then unseen again.
    Json reports = Json::array();
    reports.push_back(report);
    for (Json& row : loaded.reports) {
      if (reports.size() >= REPORTS_KEPT) break;
      if (field(row, "id") != report["id"]) reports.push_back(std::move(row));
    }
    // The caller gets a report only once it is in the store.
    if (!save_locked(reports, loaded.problem)) return nullptr;
    return report;
  } catch (...) {
    log(Level::warning, "session_report: build failed — no report for this session: " +
                            core::text::error_text(std::current_exception()));
    return nullptr;
  }
}

void handle_game_event(std::string_view event_type, const Json& data) noexcept {
  try {
    if (event_type == "launch") {
      Json slot = Json{{"label", data.is_string() ? data : Json()}, {"at", now_s()}};
      LaunchSlotState& s = launch_state();
      std::lock_guard g(s.m);
      s.slot = std::move(slot);
      return;
    }
    if (event_type != "session_committed" || !data.is_object()) return;
    // Tests the mode in force at this moment, not the one noted in the payload.
    if (core::mode_manager::mode() != "competitive") return;
    // The builder thread outlives this call, so it needs its own copy of the event data.
    Json copy = data;
    // Taken before the thread starts, so the evidence is that of the commit and not of whenever
    // the builder gets to run.
    copy[EVIDENCE_KEY] = read_evidence(field(data, "game"));
    Json slot = remembered_launch();
    Builders& b = builders();
    {
      std::lock_guard g(b.m);
      // Counted before the thread exists; otherwise a waiting test could see 0 while a builder is
      // still about to start.
      ++b.running;
    }
    try {
      std::thread([copy = std::move(copy), slot = std::move(slot)]() {
        (void)pf::processes().set_current_thread_description(BUILDER_THREAD);
        (void)build_and_store(copy, slot);
        // Lowered only after the report has been stored or given up, so a count of 0 means the
        // store has settled.
        Builders& done = builders();
        std::lock_guard g(done.m);
        --done.running;
        done.cv.notify_all();
      }).detach();
    } catch (...) {
      // No thread started, so nothing else would lower the count and a waiting test would hang.
      // The rethrow reaches the outer catch, which logs it.
      std::lock_guard g(b.m);
      --b.running;
      b.cv.notify_all();
      throw;
    }
  } catch (...) {
    log(Level::warning,
        "session_report: game event ignored: " + core::text::error_text(std::current_exception()));
  }
}

Json list_reports() {
  Loaded loaded;
  {
    // The lock covers the load alone; the rows are then built from this call's own copy.
    std::lock_guard g(module_lock());
    loaded = load_locked();
  }
  Json rows = Json::array();
  int unseen = 0;
  for (const Json& r : loaded.reports) {
    // Only a JSON true counts as seen; a missing or odd value leaves the report unseen.
    const bool seen = field(r, "seen") == Json(true);
    if (!seen) ++unseen;
    const Json& frame = field(r, "frame");
    rows.push_back(Json{{"id", r["id"]},
                        {"game", field(r, "game")},
                        {"created_at", field(r, "created_at")},
                        {"seen", seen},
                        {"captures", frame.is_object() ? field(frame, "captures") : Json()},
                        {"correlated_count", correlated_count(r)},
                        {"episodes", field(r, "episodes")}});
  }
  // `ok` stays true for a damaged or unreadable store, so callers must look at `store_problem` to
  // tell that from an empty list.
  return Json{{"ok", true},
              {"reports", std::move(rows)},
              {"unseen", unseen},
              {"store_problem", problem_value(loaded.problem)}};
}

std::pair<Json, std::string> get_report(const Json& id) {
  // Answered without reading the store, so the empty problem says nothing about its state.
  if (!is_text(id)) return {nullptr, ""};
  Loaded loaded;
  {
    std::lock_guard g(module_lock());
    loaded = load_locked();
  }
  for (Json& r : loaded.reports)
    if (r["id"] == id) return {std::move(r), loaded.problem};
  // With a problem set, null may mean that the report could not be loaded, not that the id is
  // unknown.
  return {nullptr, loaded.problem};
}

Json mark_seen(const Json& id) {
  if (!is_text(id)) return Json{{"ok", false}, {"reason", "bad_id"}};
  // "all" is a reserved word here and marks each loaded report.
  const bool all = id == "all";
  std::lock_guard g(module_lock());
  Loaded loaded = load_locked();
  if (loaded.problem == "io_error") return Json{{"ok", false}, {"reason", "store_unreadable"}};
  int changed = 0;
  bool matched = false;
  for (Json& r : loaded.reports) {
    if (!all && r["id"] != id) continue;
    matched = true;
    if (field(r, "seen") != Json(true)) {
      r["seen"] = true;
      ++changed;
    }
  }
  // With "all", an empty store is no failure: the answer is ok with 0 changed.
  if (!all && !matched) return Json{{"ok", false}, {"reason", "not_found"}};
  // Nothing is written unless a flag changed, so marking the same report twice costs no second
  // save.
  if (changed > 0 && !save_locked(loaded.reports, loaded.problem))
    return Json{{"ok", false}, {"reason", "save_failed"}};
  return Json{{"ok", true}, {"changed", changed}};
}

Json timeline_rows(int limit) {
  Loaded loaded;
  {
    std::lock_guard g(module_lock());
    loaded = load_locked();
  }
  Json rows = Json::array();
  // A zero or negative limit gives no rows; cast directly, -1 would become a huge count.
  const std::size_t wanted = limit > 0 ? static_cast<std::size_t>(limit) : 0;
  for (std::size_t i = 0; i < loaded.reports.size() && i < wanted; ++i) {
    const Json& r = loaded.reports[i];
    if (!r.is_object()) continue;
    const Json& actions = field(r, "actions");
    auto number = [&](const char* key) {
      // A session without actions has null there, and its numbers come out as null rather than 0.
      return is_number(field(actions, key)) ? field(actions, key) : Json();
    };
    rows.push_back(Json{{"id", r["id"]},
                        {"game", field(r, "game")},
                        {"created_at", field(r, "created_at")},
                        {"started_at", field(r, "started_at")},
                        {"ended_at", field(r, "ended_at")},
                        {"mode", field(r, "mode")},
                        {"seen", field(r, "seen") == Json(true)},
                        {"auto_mutations_allowed", field(r, "auto_mutations_allowed")},
                        {"situational_enabled", field(r, "situational_enabled")},
                        {"suspended", text_entries(field(actions, "suspended"), false)},
                        {"situational_applied", number("situational_applied")},
                        {"probalance_lowered", number("probalance_lowered")},
                        {"needs_admin_steps", text_entries(field(actions, "needs_admin_steps"), false)},
                        {"correlated_count", correlated_count(r)}});
  }
  return Json{{"ok", true}, {"rows", std::move(rows)}, {"store_problem", problem_value(loaded.problem)}};
}

void wait_for_builders_for_testing() {
  Builders& b = builders();
  std::unique_lock g(b.m);
  // The condition is checked under the lock, so a builder that finished before the wait began
  // isn't missed.
  b.cv.wait(g, [&] { return b.running == 0; });
}

void reset_launch_slot_for_testing() {
  LaunchSlotState& s = launch_state();
  std::lock_guard g(s.m);
  s.slot = nullptr;
}

}  // namespace tavrin::update::session_report
