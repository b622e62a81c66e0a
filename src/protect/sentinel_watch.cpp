// The sentinel's watcher: start and stop, the TavrinSentinel loop paced by
// its own CPU budget and the cadence governor, one pass (the mode guard, the
// scan, the drift check) and the engine's status.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <map>
#include <string>

#include "core/cadence_governor.h"
#include "core/capacity.h"
#include "core/changegate.h"
#include "core/log_hook.h"
#include "core/mode_manager.h"
#include "core/text.h"
#include "protect/sentinel.h"
#include "protect/sentinel_internal.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/processes.h"
#include "tavrin/platform/system_info.h"

namespace tavrin::protect::sentinel {

namespace pf = tavrin::platform;
namespace gov = tavrin::core::cadence_governor;
using core::log_hook::Level;
using namespace detail;

namespace {

// The times count in units of 100 ns, so dividing by 1e7 gives seconds: 156250 units become
// 0.015625 s. A failed reading counts as 0.0 instead of raising.
double thread_cpu_s() {
  auto t = pf::processes().current_thread_times();
  if (!t.ok()) return 0.0;
  return static_cast<double>(t.value.kernel + t.value.user) / 1e7;
}

// Scales, rounds half away from zero and scales back: 12.34567 at 3 places becomes 12345.67, then
// 12346, then 12.346.
double rounded(double v, int places) {
  const double f = std::pow(10.0, places);
  return std::round(v * f) / f;
}

// A missing key, a value that is not a string and an empty string all give the fallback, so calls
// can be nested to try one row and then another.
std::string text_or(const Json& row, const char* key, const std::string& fallback) {
  auto it = row.find(key);
  if (it == row.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return fallback;
  return it->get<std::string>();
}

constexpr const char* kSensitiveTail =
    "Tavrin didn't change it, and security-sensitive settings are never auto-written. Review and re-apply if "
    "you "
    "want it back.";
constexpr const char* kRestoreTail =
    "Tavrin didn't change it; if auto-restore is on it will be put back to your baseline and the result "
    "noted "
    "here.";
constexpr const char* kReportOnlyTail =
    "Tavrin didn't change it; automatic changes are paused right now, so it is only reported and nothing is "
    "put back.";

}  // namespace

// Seconds between passes for this machine's capacity tier. An unknown tier or an exception gives
// 300 with a warning, so callers get a usable number either way. The smallest table entry is
// already 120, so the floor of 120 matters only if a shorter one is added.
int SENTINEL_INTERVAL_S() {
  static const std::map<std::string, int> by_tier = {
      {"minimal", 420}, {"low", 300}, {"mid", 180}, {"high", 120}};
  std::string why;
  try {
    auto it = by_tier.find(core::capacity::tier());
    if (it != by_tier.end()) return std::max(it->second, 120);
    why = "unknown tier";
  } catch (...) {
    why = core::text::error_text(std::current_exception());
  }
  log(Level::warning,
      "sentinel: capacity tier unavailable (" + why + ") \u2014 using the weak-tier-safe 300s cadence");
  return 300;
}

SentinelEngine::~SentinelEngine() {
  join_perf_workers();
  std::thread thread;
  {
    std::lock_guard guard(lock_);
    stop_.request_stop();
    // The thread is moved out under lock_ but joined after its release. The loop takes lock_
    // itself, so joining while holding it would deadlock.
    thread = std::move(thread_);
  }
  if (thread.joinable()) {
    // A thread cannot join itself, so a destructor that runs on the watcher thread detaches it
    // instead.
    if (thread.get_id() == std::this_thread::get_id())
      thread.detach();
    else
      thread.join();
  }
}

// The caller holds lock_. The state's own mutex is taken inside it, and that order must be kept
// wherever both are held. A watcher that was asked to stop still counts as alive until its loop
// sets done.
bool SentinelEngine::watcher_alive_locked() const {
  if (!watch_) return false;
  std::lock_guard g(watch_->m);
  return !watch_->done;
}

// lifecycle_lock_ is held throughout, so a start and a stop cannot interleave. lock_ is taken only
// for short stretches and is free during the baseline capture and the join, because the old
// watcher may need it to finish.
Answer SentinelEngine::start() {
  std::lock_guard life(lifecycle_lock_);
  bool capture = false;
  {
    std::lock_guard guard(lock_);
    if (watcher_alive_locked())
      return stop_.stop_requested() ? Answer{false, kStillFinishing} : Answer{true, kAlreadyWatching};
    // A baseline is captured only when there is none and no problem is on record. With a recorded
    // problem the watcher starts without one, and check_drift then has nothing to compare.
    capture = !baseline_ && baseline_problem_.empty();
  }
  if (capture) {
    Json r = capture_baseline(REASON_ENTERED);
    if (!r.value("ok", false)) {
      std::string message =
          r.contains("message") && r["message"].is_string() ? r["message"].get<std::string>() : "";
      return {false, message.empty() ? kNoUsableBaseline : message};
    }
  }
  const int base = SENTINEL_INTERVAL_S();
  std::thread finished;
  {
    std::lock_guard guard(lock_);
    // A watcher that ended by itself leaves a joinable thread object behind. Assigning a new
    // thread over it would call std::terminate, so it is moved out and joined first.
    finished = std::move(thread_);
  }
  if (finished.joinable()) finished.join();  // its loop has ended
  std::lock_guard guard(lock_);
  base_interval_ = interval_ = base;
  backoff_active_ = backoff_logged_ = false;
  // Lets the new watcher give the mode warning again, even if an earlier one already gave it.
  forget_once("mode-guard");
  // A stop request cannot be withdrawn, so each run needs a fresh source, and a fresh WatchState
  // whose done flag is not yet set.
  stop_ = std::stop_source();
  watch_ = std::make_shared<WatchState>();
  gov::LoopSpec spec;
  spec.kind = gov::LoopKind::poll;
  spec.ceiling_s = MAX_INTERVAL_S;
  (void)gov::register_loop(LOOP_NAME, base, spec);
  std::shared_ptr<WatchState> state = watch_;
  std::stop_token token = stop_.get_token();
  // The thread holds its own token and state. Replacing stop_ and watch_ for a later run therefore
  // cannot change what this loop listens to or reports on.
  thread_ = std::thread([this, token, state] { loop(token, state); });
  {
    std::lock_guard g(state->m);
    // stop() compares this id with its own thread to find out whether the watcher is calling it.
    state->id = thread_.get_id();
  }
  return {true, kWatching};
}

// Requests the stop, waits for the loop to set done, then gives the perf workers the rest of the
// time. With a time-out of 5 s and 3 s spent on the watcher, about 2 s remain for them. A negative
// time-out counts as 0, and an engine that was never started passes straight through to kStopped.
Answer SentinelEngine::stop(double timeout_s) {
  std::lock_guard life(lifecycle_lock_);
  const double until = mono_s() + std::max(0.0, timeout_s);
  std::stop_source source;
  std::shared_ptr<WatchState> state;
  {
    std::lock_guard guard(lock_);
    stop_.request_stop();
    source = stop_;
    state = watch_;
  }
  if (state) {
    std::unique_lock g(state->m);
    // On the watcher's own thread the wait is skipped, since done can only be set after this call
    // returns. The answer is then kFinishingScan.
    if (state->id != std::this_thread::get_id())
      state->cv.wait_for(g, std::chrono::duration<double>(std::max(0.0, timeout_s)),
                         [&] { return state->done; });
    // The stop request stands after a time-out. The loop still ends after its current pass and
    // unregisters its own name.
    if (!state->done) return {false, kFinishingScan};
  }
  bool same = false;
  {
    std::lock_guard guard(lock_);
    // Two stop sources compare equal only when they share one stop state, so the name is released
    // only for the run that was stopped here.
    same = stop_ == source;
  }
  if (same) (void)gov::unregister(LOOP_NAME);
  // A perf worker only reads its own copy and writes the history under the
  // engine lock: it is given what is left of the time-out, never killed.
  (void)wait_for_perf_workers(until - mono_s());
  return {true, kStopped};
}

void SentinelEngine::loop(std::stop_token token, std::shared_ptr<WatchState> state) {
  (void)pf::processes().set_current_thread_description(THREAD_NAME);
  while (!token.stop_requested()) {
    const double cpu0 = thread_cpu_s(), m0 = mono_s();
    // An exception that left the thread function would end the process, so a failed pass is logged
    // and the loop goes on to its next wait.
    try {
      tick();
    } catch (...) {
      log(Level::error, "Sentinel tick failed: " + core::text::error_text(std::current_exception()));
    }
    std::optional<int> current;
    {
      std::lock_guard guard(lock_);
      current = interval_;
    }
    double wait = current ? *current : SENTINEL_INTERVAL_S();
    (void)gov::report(LOOP_NAME, thread_cpu_s() - cpu0, mono_s() - m0);
    // The longer wait wins: with 240 s from the engine and 180 s from the governor, the loop waits
    // 240 s. The governor can slow the watcher but not speed it up.
    wait = std::max(wait, gov::interval(LOOP_NAME));
    pf::clock().sleep_ns(static_cast<std::int64_t>(std::max(1.0, wait) * 1e9), token);
  }
  bool same = false;
  {
    std::lock_guard guard(lock_);
    // Only the run that still owns stop_ may unregister, because a newer run would be registered
    // under the same name.
    same = stop_.get_token() == token;
  }
  if (same) (void)gov::unregister(LOOP_NAME);
  std::lock_guard g(state->m);
  // Set last, after the final use of the engine. From here on start() may join this thread and
  // stop() may report it as stopped.
  state->done = true;
  state->cv.notify_all();
}

// The mode is checked before anything is read, and a pass that finds another mode ends without
// recording its cost. Otherwise the cost is recorded even when the scan or the comparison failed,
// so the pacing still sees an expensive failure.
void SentinelEngine::tick() {
  const double cpu0 = thread_cpu_s(), m0 = mono_s();
  std::string mode;
  try {
    mode = core::mode_manager::mode();
  } catch (...) {
    // A mode that cannot be read counts as not being sentinel, so the watcher stops itself.
    mode.clear();
  }
  if (mode != "sentinel") {
    {
      std::lock_guard guard(lock_);
      stop_.request_stop();
    }
    warn_once("mode-guard",
              "sentinel: mode is no longer 'sentinel' \u2014 the watch thread is stopping itself");
    return;
  }
  std::vector<Json> rows;
  // A failed scan must not look like an empty one, which would put every baseline setting that is
  // not held on the unknown list. Skipping the comparison keeps the previous drift count and
  // coverage.
  bool scanned = false;
  try {
    rows = scan();
    scanned = true;
  } catch (...) {
    warn_once("scan-failed", "sentinel: read-only scan failed \u2014 drift check skipped: " +
                                 core::text::error_text(std::current_exception()));
  }
  if (scanned) {
    forget_once("scan-failed");
    try {
      check_drift(rows);
    } catch (...) {
      log(Level::warning,
          "sentinel: drift diff failed this tick: " + core::text::error_text(std::current_exception()));
    }
  }
  std::optional<double> ram;
  auto memory = pf::system().global_memory_status_ex();
  if (memory.ok()) ram = static_cast<double>(memory.value.memory_load);
  record_pass(thread_cpu_s() - cpu0, mono_s() - m0, ram);
}

// Sets the pace from the CPU time of one pass: over the budget the interval doubles, otherwise it
// halves towards the base. Log lines are built under lock_ and written after its release.
void SentinelEngine::record_pass(double cpu_s, double wall_s_spent, std::optional<double> ram_percent) {
  std::optional<int> unset_base;
  {
    std::lock_guard guard(lock_);
    // The 0 only marks that a base is needed. The real value is fetched between the two locked
    // parts, because SENTINEL_INTERVAL_S queries the tier and may log.
    if (!base_interval_ || !interval_) unset_base = 0;
  }
  if (unset_base) unset_base = SENTINEL_INTERVAL_S();
  std::string warning, info;
  {
    std::lock_guard guard(lock_);
    if (!base_interval_) base_interval_ = *unset_base;
    if (!interval_) interval_ = *base_interval_;
    last_tick_ = wall_s();
    last_tick_cpu_ = cpu_s;
    ram_percent_ = ram_percent;
    int& interval = *interval_;
    const int base = *base_interval_;
    if (cpu_s > TICK_CPU_BUDGET_S) {
      // From a base of 180, passes over budget give 360 and then 720, as far as MAX_INTERVAL_S
      // allows. Only the first of such a run is logged.
      interval = std::min(2 * interval, MAX_INTERVAL_S);
      backoff_active_ = true;
      if (!backoff_logged_) {
        backoff_logged_ = true;
        char line[256];
        std::snprintf(
            line, sizeof line,
            "sentinel: a check cost %.0f ms CPU (%.0f ms wall; budget %.0f ms) \u2014 backing off to every "
            "%ds",
            cpu_s * 1000.0, wall_s_spent * 1000.0, TICK_CPU_BUDGET_S * 1000.0, interval);
        warning = line;
      }
    } else if (interval > base) {
      // Each cheap pass undoes one step and stops at the base: with a base of 180, 600 becomes 300
      // and then 180, not 150. The back-off flags are cleared only once the base is reached.
      interval = std::max(base, interval / 2);
      if (interval == base) {
        backoff_active_ = backoff_logged_ = false;
        info = "sentinel: checks back under budget \u2014 cadence restored to every " + std::to_string(base) +
               "s";
      }
    } else {
      backoff_active_ = false;
    }
    // The interval stored is the one chosen after this pass, so status() sets the cost against the
    // wait that follows it.
    cpu_hist_.emplace_back(cpu_s, interval);
    while (cpu_hist_.size() > CPU_HIST_KEPT) cpu_hist_.pop_front();
  }
  if (!warning.empty()) log(Level::warning, warning);
  if (!info.empty()) log(Level::info, info);
}

// Compares live rows with the baseline under lock_, records alerts there, and calls the callbacks
// only after the release, so a callback can use the engine without blocking on lock_.
void SentinelEngine::check_drift(const std::vector<Json>& rows) {
  bool writes_allowed = false;
  try {
    writes_allowed = core::changegate::new_mutations_allowed();
  } catch (...) {
    // If the gate cannot be asked, the messages promise no restore.
    writes_allowed = false;
  }
  std::vector<Json> queued;
  std::vector<std::pair<std::string, DriftCallback>> callbacks;
  {
    std::lock_guard guard(lock_);
    if (!baseline_ || baseline_->settings.empty()) {
      drift_count_ = 0;
      return;
    }
    // Points into rows, which outlives the map. If two rows share an id, the later one is used.
    std::map<std::string, const Json*> live;
    for (const Json& row : rows)
      if (row.is_object() && row.contains("id") && row["id"].is_string())
        live[row["id"].get<std::string>()] = &row;
    coverage_unknown_.clear();
    int drifted = 0;
    bool recorded = false;
    for (auto it = baseline_->settings.begin(); it != baseline_->settings.end(); ++it) {
      const std::string& id = it.key();
      const Json& entry = it.value();
      if (held_locked(id)) continue;
      auto found = live.find(id);
      // A missing or unreadable setting is listed as unknown, not as drift, because its value
      // cannot be compared.
      if (found == live.end() || member(*found->second, "read_state") == "unreadable") {
        coverage_unknown_.push_back(id);
        continue;
      }
      const Json& row = *found->second;
      const Json& entry_type = member(entry, "reg_type");
      const Json& entry_read = member(entry, "read_state");
      // The type and read state count only when the baseline entry has them, so an entry without
      // those fields does not show up as drift.
      const bool unchanged = member(row, "state") == member(entry, "state") &&
                             canon(member(row, "current")) == canon(member(entry, "current")) &&
                             (entry_type.is_null() || entry_type == member(row, "reg_type")) &&
                             (entry_read.is_null() || entry_read == member(row, "read_state"));
      if (unchanged) continue;
      // Counted before the seen check, so the count covers drift that still stands, while an alert
      // for the same id and token is not raised again.
      ++drifted;
      const std::string token = drift_token(row, entry);
      if (seen_.count({id, token})) continue;
      const std::string label = text_or(row, "label", text_or(entry, "label", id));
      const std::string was = fmt(member(entry, "current")) + " (" + text_or(entry, "state", "") + ")";
      const std::string now = fmt(member(row, "current")) + " (" + text_or(row, "state", "") + ")";
      const bool sensitive = member(entry, "sensitive") == true || member(row, "sensitive") == true;
      // Sensitivity is tested first: a sensitive setting gets the never-auto-written text even
      // while writes are allowed.
      const std::string tail = sensitive ? kSensitiveTail : writes_allowed ? kRestoreTail : kReportOnlyTail;
      const std::string message =
          was == now
              ? label +
                    " changed since your baseline: a detail below the summary changed while the summary "
                    "stayed " +
                    now + ". " + tail
              : label + " changed since your baseline: was " + was + ", now " + now + ". " + tail;
      Json fields{{"kind", sensitive ? "drift_sensitive" : "drift"},
                  {"setting_id", id},
                  {"cat", text_or(entry, "cat", text_or(row, "cat", ""))},
                  {"label", label},
                  {"was", was},
                  {"now", now},
                  {"message", message},
                  {"dedup", Json::array({id, token})}};
      std::optional<Json> raised = raise_alert_locked(std::move(fields), true);
      if (!raised) continue;
      recorded = true;
      // Sensitive drift reaches the feed but not the callbacks. now_raw gives callbacks the
      // unformatted value and is added only to their copy of the alert.
      if ((*raised)["kind"] == "drift") {
        Json payload = *raised;
        payload["now_raw"] = member(row, "current");
        queued.push_back(std::move(payload));
      }
    }
    if (recorded && !save_feed_locked())
      warn_once("alerts-write",
                "sentinel: could not persist the alert feed \u2014 alerts may not survive a restart");
    drift_count_ = drifted;
    callbacks = drift_callbacks_;
  }
  for (const Json& alert : queued) {
    for (const auto& [name, callback] : callbacks) {
      try {
        callback(Json(alert));
      } catch (...) {
        log(Level::warning, "sentinel: drift callback " + name +
                                " failed: " + core::text::error_text(std::current_exception()));
      }
    }
  }
}

// A snapshot taken under one hold of lock_, with the mode read beforehand. Values not known yet
// become null instead of 0, so a reader can tell no pass from a free one.
Json SentinelEngine::status() {
  bool mode_ok = false;
  try {
    mode_ok = core::mode_manager::mode() == "sentinel";
  } catch (...) {
    mode_ok = false;
  }
  std::lock_guard guard(lock_);
  Json s = Json::object();
  const bool authority = baseline_ && baseline_->authority;
  s["restore_authorized"] = authority;
  s["running"] = watcher_alive_locked() && !stop_.stop_requested();
  s["mode_ok"] = mode_ok;
  s["interval_s"] = interval_ ? Json(*interval_) : Json(nullptr);
  s["base_interval_s"] = base_interval_ ? Json(*base_interval_) : Json(nullptr);
  s["backoff_active"] = backoff_active_;
  s["last_tick"] = last_tick_ ? Json(*last_tick_) : Json(nullptr);
  s["last_tick_cpu_ms"] = last_tick_cpu_ ? Json(rounded(*last_tick_cpu_ * 1000.0, 3)) : Json(nullptr);
  Json hist = Json::array();
  double cpu_sum = 0, duty_sum = 0;
  for (const auto& [cpu, interval] : cpu_hist_) {
    hist.push_back(Json{{"cpu_ms", rounded(cpu * 1000.0, 3)}, {"interval_s", interval}});
    cpu_sum += cpu;
    // The duty cycle is the mean of the per-pass ratios, not total CPU over total time. Passes of
    // 0.09 s at 180 s and 0.36 s at 360 s give 0.05 % and 0.1 %, so 0.075 %.
    duty_sum += interval > 0 ? cpu / interval : 0.0;
  }
  const double n = static_cast<double>(cpu_hist_.size());
  s["avg_tick_cpu_ms"] = cpu_hist_.empty() ? Json(nullptr) : Json(rounded(cpu_sum / n * 1000.0, 3));
  s["duty_cycle_pct"] = cpu_hist_.empty() ? Json(nullptr) : Json(rounded(duty_sum / n * 100.0, 4));
  s["cpu_hist"] = std::move(hist);
  s["tick_budget_ms"] = TICK_CPU_BUDGET_S * 1000.0;
  s["baseline_at"] = baseline_ ? Json(baseline_->captured_at) : Json(nullptr);
  s["baseline_count"] = baseline_ ? baseline_->settings.size() : 0;
  Json coverage = Json::array();
  for (const std::string& id : coverage_unknown_) coverage.push_back(id);
  s["coverage_unknown"] = std::move(coverage);
  s["baseline_schema"] = baseline_ ? Json(baseline_->schema) : Json(nullptr);
  s["baseline_problem"] = baseline_problem_.empty() ? Json(nullptr) : Json(baseline_problem_);
  s["drift_count"] = drift_count_;
  Json held = Json::array();
  for (const auto& [id, count] : holds_) held.push_back(id);  // the map keeps them sorted
  s["held"] = std::move(held);
  // An alert without an acked field counts as not acknowledged.
  s["unacked"] =
      std::count_if(alerts_.begin(), alerts_.end(), [](const Json& r) { return !r.value("acked", false); });
  s["ram_percent"] = ram_percent_ ? Json(*ram_percent_) : Json(nullptr);
  std::vector<std::string> problems;
  if (baseline_ && !authority) problems.emplace_back(kObservingOnly);
  // The problem is filed under the observation file when the baseline came from there, so the text
  // names the file that was really read.
  if (!baseline_problem_.empty())
    problems.push_back(std::string(baseline_observed_ ? OBSERVATION_FILE : BASELINE_FILE) + ": " +
                       baseline_problem_);
  // The observation copy's own trouble, when the problem above is not it.
  if (observation_problem_ && !observation_problem_->empty() &&
      !(baseline_observed_ && baseline_problem_ == *observation_problem_))
    problems.push_back(std::string(OBSERVATION_FILE) + ": " + *observation_problem_);
  if (!alerts_problem_.empty()) problems.push_back(std::string(ALERTS_FILE) + ": " + alerts_problem_);
  if (!perf_problem_.empty()) problems.push_back(std::string(PERF_FILE) + ": " + perf_problem_);
  std::string joined;
  for (const std::string& p : problems) joined += (joined.empty() ? "" : "; ") + p;
  s["store_problem"] = joined.empty() ? Json(nullptr) : Json(joined);
  return s;
}

}  // namespace tavrin::protect::sentinel
