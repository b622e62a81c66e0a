// The sentinel's frame-rate history: the game-event listener that hands each
// committed play session to a short worker, the ingest that records the
// session (or its scoped workloads) per game and context and raises a "perf"
// alert when its mean 1% low falls clearly below the median of the player's
// own earlier comparable sessions, and the history's load and save.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <map>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "core/log_hook.h"
#include "core/mode_manager.h"
#include "core/paths.h"
#include "core/text.h"
#include "protect/sentinel.h"
#include "protect/sentinel_internal.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/processes.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::protect::sentinel {

namespace pf = tavrin::platform;
namespace wp = tavrin::platform::winpath;
using core::log_hook::Level;
using namespace detail;

namespace {

// Equality of two JSON values as values: objects whatever their key order,
// numbers whatever their representation.
bool same_json(const Json& a, const Json& b) {
  // Numbers are compared before the types because an integer 1 and a float 1.0 have different JSON
  // types yet count as equal here.
  if (a.is_number() && b.is_number()) return a == b;
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      // Sizes are already equal and keys are unique within an object, so looking up a's keys in b
      // is enough; no second pass from b to a is needed.
      auto other = b.find(it.key());
      if (other == b.end() || !same_json(it.value(), *other)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!same_json(a[i], b[i])) return false;
    return true;
  }
  return a == b;
}

// The unsigned form is tested first and read as 64-bit unsigned, since a value above the signed
// maximum would turn negative if read through the signed branch. A float such as 3.0 is refused.
bool positive_integer(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>() >= 1;
  return v.is_number_integer() && v.get<std::int64_t>() >= 1;
}

// A loaded row: an object with a finite `ts` and `fps_p1_mean` and an integer
// `captures` of at least 1.
bool valid_row(const Json& row) {
  return row.is_object() && finite(member(row, "ts")) && finite(member(row, "fps_p1_mean")) &&
         positive_integer(member(row, "captures"));
}

std::string one_decimal(double v) {
  char out[64];
  std::snprintf(out, sizeof out, "%.1f", v);
  return out;
}

// Takes its list by value, so sorting leaves the caller's order alone. The list must not be empty:
// with n at 0 the even branch would index before the first element. For 50, 58, 60 and 70 the
// answer is (58 + 60) / 2 = 59.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

// The game's rows after adding one: walked newest first and grouped by the
// context's serialised text, a row that would open a group past the limit is
// dropped and each group keeps its newest rows; the kept rows keep their order.
Json trimmed(const Json& rows) {
  std::map<std::string, std::size_t> groups;
  std::vector<bool> keep(rows.size(), false);
  // The index is unsigned, so it is tested before being decremented; a plain `i >= 0` condition
  // would never end.
  for (std::size_t i = rows.size(); i-- > 0;) {
    const std::string key = canon(member(rows[i], "context"));
    auto it = groups.find(key);
    if (it == groups.end()) {
      // Skips the row instead of ending the walk, because an older row may still belong to a group
      // that is already open and has room.
      if (groups.size() >= PERF_GROUPS_KEPT) continue;
      it = groups.emplace(key, 0).first;
    }
    if (it->second >= PERF_SESSIONS_KEPT) continue;
    ++it->second;
    keep[i] = true;
  }
  Json out = Json::array();
  // The walk above ran backwards, so a second, forward pass copies the marked rows out oldest
  // first, the order in which ingest_one appends.
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (keep[i]) out.push_back(rows[i]);
  return out;
}

}  // namespace

std::string perf_path() { return wp::join(core::paths::data_dir(), PERF_FILE); }

// Decides whether a session may be measured against earlier ones. A "complete" context qualifies
// at once; a "scoped_workload" one must also carry integer scope version 1, a text context key and
// a scenario that is not empty. Sessions that fail are still recorded, but they gather no priors
// and so raise no alert.
bool comparable_context(const Json& context) {
  if (!context.is_object()) return false;
  const Json& quality = member(context, "comparison_quality");
  if (quality == "complete") return true;
  if (quality != "scoped_workload") return false;
  const Json& version = member(context, "scope_version");
  const Json& scenario = member(context, "scenario");
  const bool non_empty = scenario.is_string()
                             ? !scenario.get_ref<const std::string&>().empty()
                             : (scenario.is_object() || scenario.is_array()) && !scenario.empty();
  return version.is_number_integer() && version == 1 && member(context, "context_key").is_string() &&
         non_empty;
}

void SentinelEngine::load_perf() {
  DocRead read;
  try {
    read = read_doc(perf_path());
  } catch (...) {
    read = {std::nullopt, "io_error"};
  }
  perf_problem_ = read.problem;
  // Without a document the history stays as it was, and the problem tag set just above tells
  // ingest_one whether recording is allowed.
  if (!read.doc) return;
  const Json& doc = *read.doc;
  // The test through `member` comes before `doc["schema"]` because indexing a const object with an
  // absent key is undefined; `member` answers null instead.
  if (!doc.is_object() || !member(doc, "schema").is_number_integer() || doc["schema"] != PERF_SCHEMA ||
      !member(doc, "games").is_object()) {
    log(Level::warning,
        std::string("sentinel: ") + PERF_FILE +
            " schema/shape invalid \u2014 failing closed to an empty history (file left on disk)");
    perf_problem_ = "bad_schema";
    return;
  }
  int dropped = 0;
  for (auto it = doc["games"].begin(); it != doc["games"].end(); ++it) {
    if (!it.value().is_array()) {
      // A game whose value is not a list counts as one dropped entry, however much it held.
      ++dropped;
      continue;
    }
    Json kept = Json::array();
    for (const Json& row : it.value()) {
      if (valid_row(row))
        kept.push_back(row);
      else
        ++dropped;
    }
    if (kept.empty()) continue;
    if (kept.size() > PERF_SESSIONS_KEPT) kept.erase(kept.begin(), kept.end() - PERF_SESSIONS_KEPT);
    perf_games_[it.key()] = std::move(kept);
  }
  if (dropped > 0) {
    log(Level::warning, "sentinel: dropped " + std::to_string(dropped) + " invalid perf row(s)/game(s)");
    // Replaces the tag left by the read, so that the next save hands persist_doc the news that
    // entries were lost.
    perf_problem_ = "dropped_entries";
  }
}

// The caller must hold lock_, since the whole history is serialised here. The previous problem
// goes into persist_doc and its answer replaces it; an exception becomes "io_error", the tag on
// which ingest_one stops recording.
bool SentinelEngine::save_perf_locked() {
  Persisted saved;
  try {
    saved = persist_doc(perf_path(), Json{{"schema", PERF_SCHEMA}, {"games", perf_games_}}, perf_problem_);
  } catch (...) {
    saved = {false, "io_error"};
  }
  perf_problem_ = saved.problem;
  return saved.ok;
}

Json SentinelEngine::perf_history() {
  std::lock_guard guard(lock_);
  return perf_games_;
}

// Answers true once a worker has been started, not once the session is recorded. Other events,
// data that is not an object, any mode but "sentinel" and a failure to copy or to start the thread
// answer false.
bool SentinelEngine::handle_game_event(std::string_view event_type, const Json& data) {
  if (event_type != "session_committed" || !data.is_object()) return false;
  try {
    if (core::mode_manager::mode() != "sentinel") return false;
  } catch (...) {
    return false;
  }
  Json copy;
  try {
    // The worker outlives this call, so it needs its own copy of the caller's data.
    copy = data;
  } catch (...) {
    return false;
  }
  std::lock_guard g(perf_workers_lock_);
  // Workers that have ended are joined here, so the list stays short.
  for (auto it = perf_workers_.begin(); it != perf_workers_.end();) {
    if (it->done->load()) {
      // Joining with the lock held cannot deadlock: a worker sets `done` while it holds this same
      // lock, so once the flag is seen here the worker has already released it and needs it no
      // more.
      if (it->thread.joinable()) it->thread.join();
      it = perf_workers_.erase(it);
    } else {
      ++it;
    }
  }
  // The flag is shared by the worker and its list entry, so it stays valid whichever of the two
  // goes first.
  auto done = std::make_shared<std::atomic<bool>>(false);
  try {
    std::thread worker([this, done, payload = std::move(copy)] {
      (void)pf::processes().set_current_thread_description(PERF_THREAD_NAME);
      // ingest_session catches what ingestion throws. An exception escaping the thread would end
      // the process, and the countdown below would never run.
      ingest_session(payload);
      // The starter holds this lock until the count is raised and the entry is listed, so even a
      // very quick worker cannot lower the count before it was raised.
      std::lock_guard g(perf_workers_lock_);
      --perf_running_;
      done->store(true);
      perf_workers_cv_.notify_all();
    });
    ++perf_running_;
    perf_workers_.push_back({std::move(worker), std::move(done)});
  } catch (const std::exception& e) {
    log(Level::info, std::string("sentinel: could not start the perf worker: ") + e.what());
    return false;
  }
  return true;
}

// Waits for the workers' count to reach zero and answers whether it did in time. A negative
// timeout becomes 0, which merely checks the present state. The threads themselves are still to be
// joined.
bool SentinelEngine::wait_for_perf_workers(double timeout_s) {
  std::unique_lock g(perf_workers_lock_);
  return perf_workers_cv_.wait_for(g, std::chrono::duration<double>(std::max(0.0, timeout_s)),
                                   [&] { return perf_running_ == 0; });
}

void SentinelEngine::join_perf_workers() {
  std::vector<PerfWorker> workers;
  {
    std::lock_guard g(perf_workers_lock_);
    // The list is taken out under the lock and joined without it, because each worker needs the
    // lock to finish; joining inside would block both sides.
    workers.swap(perf_workers_);
  }
  for (PerfWorker& w : workers) {
    if (!w.thread.joinable()) continue;
    // A thread that joins itself gets an error, and destroying a joinable thread ends the process,
    // so a call from a worker detaches that worker's own entry.
    if (w.thread.get_id() == std::this_thread::get_id())
      w.thread.detach();
    else
      w.thread.join();
  }
}

void SentinelEngine::ingest_session(const Json& payload) {
  try {
    const Json& runtime = member(payload, "situational_runtime");
    const Json& workloads = member(runtime, "workloads");
    if (runtime.is_object() && workloads.is_array()) {
      std::size_t taken = 0;
      for (const Json& workload : workloads) {
        if (taken >= PERF_WORKLOADS_TAKEN) break;
        // Counted before the type check, so malformed entries use up the limit too and a long list
        // of them cannot prolong the loop.
        ++taken;
        if (!workload.is_object()) continue;
        // Each workload is recorded as a session of its own that keeps the game and session id but
        // takes its own context and frame. The differing contexts keep workloads of one session
        // from replacing each other in ingest_one.
        Json one = payload;
        one.erase("situational_runtime");
        one["context"] = member(workload, "context");
        one["frame"] = member(workload, "frame");
        ingest_one(one);
      }
      // A workloads list, even an empty one, takes the place of the session's overall frame, which
      // is then not recorded.
      return;
    }
    ingest_one(payload);
  } catch (...) {
    log(Level::warning,
        "sentinel: session ingest failed: " + core::text::error_text(std::current_exception()));
  }
}

void SentinelEngine::ingest_one(const Json& payload) {
  const Json& game_value = member(payload, "game");
  const Json& frame = member(payload, "frame");
  if (!game_value.is_string() || game_value.get_ref<const std::string&>().empty() || !frame.is_object())
    return;
  const Json& captures = member(frame, "captures");
  const Json& p1_value = member(frame, "fps_p1_mean");
  // The finite test must precede the conversion to double, which would throw for text or null. A
  // mean of zero or less is no measurement and would distort later medians.
  if (!positive_integer(captures) || !finite(p1_value) || p1_value.get<double>() <= 0) return;
  const std::string game = game_value.get<std::string>();
  const double p1 = p1_value.get<double>();
  const Json& avg = member(frame, "fps_avg_mean");
  const Json& sid = member(payload, "session_id");
  Json row = Json::object();
  // The time is that of ingestion, not one taken from the payload.
  row["ts"] = wall_s();
  row["fps_p1_mean"] = p1;
  row["fps_avg_mean"] = finite(avg) ? avg : Json(nullptr);
  row["captures"] = captures;
  row["session_id"] = sid.is_string() || sid.is_number_integer() ? sid : Json(nullptr);
  // The storable form: a context JSON cannot carry never reaches the file.
  row["context"] = jsonable(member(payload, "context"));
  const Json context = row["context"];

  std::lock_guard guard(lock_);
  // Saving now would overwrite a file whose contents were never read, so the session is given up
  // instead.
  if (perf_problem_ == "io_error") {
    warn_once("perf-io", "sentinel: perf history unreadable \u2014 sessions are NOT being recorded");
    return;
  }
  Json rows = perf_games_.contains(game) ? perf_games_[game] : Json::array();
  if (!row["session_id"].is_null()) {
    for (Json& earlier : rows) {
      // The same session arriving again in the same context replaces its row in place and raises
      // no alert, so a repeat does not count twice in the median. Rows without an id skip this
      // search and are always appended.
      if (same_json(member(earlier, "session_id"), row["session_id"]) &&
          same_json(member(earlier, "context"), context)) {
        earlier = row;
        perf_games_[game] = std::move(rows);
        (void)save_perf_locked();
        return;
      }
    }
  }
  // Priors are collected before the new row is added, so a session never weighs in its own median.
  std::vector<double> priors;
  if (comparable_context(context))
    for (const Json& earlier : rows) {
      const Json& v = member(earlier, "fps_p1_mean");
      if (finite(v) && v.get<double>() > 0 && same_json(member(earlier, "context"), context))
        priors.push_back(v.get<double>());
    }
  rows.push_back(row);
  perf_games_[game] = trimmed(rows);
  (void)save_perf_locked();
  // The row is already saved at this point; too few priors suppress just the alert.
  if (priors.size() < PERF_MIN_SESSIONS) return;
  const double med = median(priors);
  // A session exactly on the threshold raises nothing. With a median of 60 the threshold is 60
  // times the ratio.
  if (p1 >= PERF_DEGRADE_RATIO * med) return;
  const std::string n = std::to_string(priors.size());
  Json fields{{"kind", "perf"},
              {"game", game},
              {"label", game},
              {"setting_id", nullptr},
              {"cat", ""},
              {"was", one_decimal(med) + " fps median"},
              {"now", one_decimal(p1) + " fps"},
              {"message", "Mean window 1% low: " + one_decimal(p1) + " fps vs your median " +
                              one_decimal(med) + " across " + n +
                              " earlier sessions (PresentMon capture-window means in matching context; "
                              "scene differences remain possible)."}};
  (void)raise_alert_locked(std::move(fields), false);
}

}  // namespace tavrin::protect::sentinel
