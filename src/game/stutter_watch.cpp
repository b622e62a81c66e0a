/*
 * Turns periodic readings of processor, graphics, memory and paging load into "moments", stretches
 * in which at least one signal stayed over its threshold. StutterSampler takes the readings, and
 * StutterReading::to_json writes the keys that clean checks when SessionWatch::observe receives a
 * sample. observe opens, extends and closes moments and returns events for new signals; nothing
 * here carries out a reaction. A caller asks due before acting and reports the result to
 * note_reaction, which feeds the cooldown. SessionWatch guards its state with one mutex, while the
 * sampler keeps its previous processor times without a lock, so calls on one sampler must not
 * overlap.
 */
#include "game/stutter_watch.h"

#include <algorithm>
#include <cmath>
#include <exception>

#include "core/number_format.h"
#include "observe/shared_queries.h"
#include "observe/system_counters.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/random.h"

namespace tavrin::game::stutter_watch {

namespace {

// A code and its text. The views point at string literals, so what the lookups return stays valid
// for the whole run.
struct TextRow {
  std::string_view code;
  std::string_view text;
};

constexpr std::array<TextRow, 5> kSignalText = {{
    {"gpu_pinned", "GPU pinned near 100%"},
    {"cpu_thread", "One CPU thread saturated"},
    {"cpu_busy", "CPU fully busy"},
    {"memory_pressure", "Memory nearly full"},
    {"paging", "Windows reading memory back from disk (paging)"},
}};

// Empty text means no automatic reaction; gpu_pinned has advice in kAdvice instead.
constexpr std::array<TextRow, 5> kSignalAction = {{
    {"gpu_pinned", ""},
    {"cpu_thread", "lower_background"},
    {"cpu_busy", "lower_background"},
    {"memory_pressure", "trim_memory"},
    {"paging", "trim_memory"},
}};

constexpr std::array<TextRow, 2> kActionText = {{
    {"lower_background", "Lowered the priority of busy background apps (put back when the game closes)"},
    {"trim_memory", "Background memory preparation"},
}};

constexpr std::array<TextRow, 1> kAdvice = {{
    {"gpu_pinned",
     "The graphics card is the limit here. Lowering in-game graphics settings is the change that can help; "
     "Tavrin does not change a game protected by kernel anti-cheat."},
}};

constexpr std::array<TextRow, 6> kOutcomeText = {{
    {"done", "Done."},
    {"off", "Not changed: reactions are turned off."},
    {"not_allowed",
     "Not changed: automatic changes are not allowed right now (the mode, or your answer to the "
     "automatic-changes question)."},
    {"nothing", "Nothing to change: no busy background app was found."},
    {"failed", "Not changed: it did not work this time."},
    {"deferred", "Not changed: memory preparation is deferred while a game is active."},
}};

template <std::size_t N>
std::string_view stutter_lookup(const std::array<TextRow, N>& rows, std::string_view code) {
  for (const TextRow& r : rows)
    if (r.code == code) return r.text;
  // An unknown code gives the same empty view as a row with empty text, and callers test for empty
  // to handle both.
  return {};
}

// A finite number that is not a boolean.
std::optional<double> stutter_number(const Json& v) {
  if (!v.is_number() || v.is_boolean()) return std::nullopt;
  const double d = v.get<double>();
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

// A missing value becomes null, not 0, so "not measured" stays distinct from "idle".
Json stutter_opt(const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); }

Json stutter_values(const std::array<std::optional<double>, 5>& values) {
  Json j = Json::object();
  for (std::size_t i = 0; i < FIELDS.size(); ++i) j[std::string(FIELDS[i])] = stutter_opt(values[i]);
  return j;
}

// Positions in a reading's values. They must follow the order of FIELDS, because clean and to_json
// go by that order while the sampler and the thresholds use these names.
constexpr std::size_t kCpu = 0, kCore = 1, kGpu = 2, kMemory = 3, kFaults = 4;

// The signals active in one reading, in SIGNALS order.
std::array<bool, 5> stutter_active(const StutterReading& r) {
  const auto& v = r.values;
  // A missing value leaves its signal inactive. The second signal needs a busy core and a total
  // below its own limit, so it means one loaded core with room elsewhere, and it is not raised
  // when the total is unknown.
  const Thresholds& t = THRESHOLDS;
  return {v[kGpu] && *v[kGpu] >= t.gpu_pct,
          v[kCore] && v[kCpu] && *v[kCore] >= t.cpu_max_core_pct && *v[kCpu] < t.cpu_thread_total_below,
          v[kCpu] && *v[kCpu] >= t.cpu_pct, v[kMemory] && *v[kMemory] >= t.memory_pct,
          v[kFaults] && *v[kFaults] >= t.hard_faults_per_s};
}

// Returns SIGNALS.size() for an unknown name, which is out of range as an index. observe uses the
// result directly, which holds because a moment's signals are copied from SIGNALS.
std::size_t signal_index(std::string_view signal) {
  for (std::size_t i = 0; i < SIGNALS.size(); ++i)
    if (SIGNALS[i] == signal) return i;
  return SIGNALS.size();
}

// Values outside 0 to top are dropped, not clamped: 130 percent becomes absent instead of a false
// 100.
std::optional<double> stutter_percent(std::optional<double> v, double top = 100.0) {
  if (!v || !std::isfinite(*v) || *v < 0.0 || *v > top) return std::nullopt;
  return v;
}

// Monotonic time measures the span between two processor readings; wall time stamps the reading
// itself.
double stutter_mono_s() { return static_cast<double>(platform::clock().monotonic_ns()) / 1e9; }
double stutter_wall_s() { return static_cast<double>(platform::clock().wall_ns()) / 1e9; }

}  // namespace

std::string_view signal_text(std::string_view signal) { return stutter_lookup(kSignalText, signal); }
std::string_view action_text(std::string_view action) { return stutter_lookup(kActionText, action); }
std::string_view outcome_text(std::string_view outcome) { return stutter_lookup(kOutcomeText, outcome); }
std::string_view advice(std::string_view signal) { return stutter_lookup(kAdvice, signal); }
std::string_view reaction_for(std::string_view signal) { return stutter_lookup(kSignalAction, signal); }

// Keeps the order of first appearance and merges repeats: cpu_busy, gpu_pinned and cpu_thread
// together give a single lower_background.
std::vector<std::string> actions_for(const std::vector<std::string>& signals) {
  std::vector<std::string> out;
  for (const std::string& s : signals) {
    const std::string_view action = reaction_for(s);
    if (action.empty()) continue;
    if (std::find(out.begin(), out.end(), action) == out.end()) out.emplace_back(action);
  }
  return out;
}

std::optional<double> StutterReading::field(std::string_view name) const {
  for (std::size_t i = 0; i < FIELDS.size(); ++i)
    if (FIELDS[i] == name) return values[i];
  return std::nullopt;
}

Json StutterReading::to_json() const {
  Json j = Json::object();
  j["ts"] = ts;
  for (std::size_t i = 0; i < FIELDS.size(); ++i) j[std::string(FIELDS[i])] = stutter_opt(values[i]);
  return j;
}

// Turns a JSON sample into a reading, or refuses it. A bad or missing timestamp refuses the whole
// sample, while a bad field only leaves that field absent.
std::optional<StutterReading> clean(const Json& sample) {
  if (!sample.is_object()) return std::nullopt;
  auto ts_it = sample.find("ts");
  if (ts_it == sample.end()) return std::nullopt;
  const std::optional<double> ts = stutter_number(*ts_it);
  // Also turns away the timestamp 0 that the sampler gives when a clock fails.
  if (!ts || *ts < 1.0 || *ts > 1e12) return std::nullopt;
  StutterReading r;
  r.ts = *ts;
  bool any = false;
  for (std::size_t i = 0; i < FIELDS.size(); ++i) {
    auto it = sample.find(std::string(FIELDS[i]));
    if (it == sample.end()) continue;
    const double top = FIELDS[i] == "hard_faults_per_s" ? 1e9 : 100.0;
    r.values[i] = stutter_percent(stutter_number(*it), top);
    any = any || r.values[i].has_value();
  }
  // With no usable value the sample says nothing about load; letting it through would reset the
  // streaks as if the machine were calm.
  if (!any) return std::nullopt;
  return r;
}

// Takes no lock. The watch changes a shared moment under its mutex, and snapshot calls this with
// that mutex held.
Json StutterMoment::to_json() const {
  Json texts = Json::array();
  std::string advice_text;
  for (const std::string& s : signals) {
    texts.push_back(std::string(signal_text(s)));
    const std::string_view a = advice(s);
    if (a.empty()) continue;
    if (!advice_text.empty()) advice_text += ' ';
    advice_text += a;
  }
  Json rs = Json::array();
  for (const Reaction& r : reactions) {
    const std::string_view at = action_text(r.action);
    const std::string_view ot = outcome_text(r.outcome);
    // A code without a text is shown as the code itself, so an unknown action or outcome still
    // appears.
    rs.push_back(Json{{"action", r.action},
                      {"action_text", at.empty() ? r.action : std::string(at)},
                      {"outcome", r.outcome},
                      {"outcome_text", ot.empty() ? r.outcome : std::string(ot)},
                      {"ts", r.ts}});
  }
  return Json{{"id", id},
              {"game", game},
              {"session_id", session_id},
              {"start_ts", start_ts},
              {"end_ts", end_ts},
              {"open", open},
              {"signals", signals},
              {"signal_text", std::move(texts)},
              {"peak", stutter_values(peak)},
              {"reactions", std::move(rs)},
              {"advice", advice_text},
              {"source", SOURCE},
              {"label", LABEL}};
}

SessionWatch::SessionWatch(std::string game, std::string session_id)
    : game_(std::move(game)), session_id_(std::move(session_id)) {}

std::string SessionWatch::new_id() const {
  std::uint8_t bytes[6] = {};
  if (platform::random().gen_random(bytes, sizeof bytes) != 0) {
    // No random source: the id need only differ from the watch's others.
    const std::uint64_t n = moments_.size() + samples_ * 64;
    // Low byte first. After 10 samples with 2 moments kept, n is 642, or 0x282, and the id reads
    // "820200000000".
    for (std::size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<std::uint8_t>(n >> (8 * i));
  }
  static const char* hex = "0123456789abcdef";
  std::string id;
  for (std::uint8_t b : bytes) {
    id += hex[b >> 4];
    id += hex[b & 15];
  }
  return id;
}

// The caller must hold the mutex. The moment stays in the history; clearing its flag first lets
// others who share the pointer see that it ended.
void SessionWatch::close_open_locked() {
  if (open_) open_->open = false;
  open_.reset();
}

std::vector<WatchEvent> SessionWatch::observe(const Json& sample) {
  // A refused sample changes nothing, not even the last timestamp, so the next gap is measured
  // from the last usable reading.
  const std::optional<StutterReading> reading = clean(sample);
  if (!reading) return {};
  std::lock_guard lk(mu_);
  const double ts = reading->ts;
  if (last_ts_) {
    const double gap = ts - *last_ts_;
    // A repeated or backward timestamp, or a gap over MAX_GAP_S, breaks the run: streaks restart
    // and the open moment ends. The present reading is then counted as the first of a new run.
    if (!(gap > 0.0 && gap <= MAX_GAP_S)) {
      streaks_.fill(0);
      clear_count_ = 0;
      close_open_locked();
    }
  }
  last_ts_ = ts;
  ++samples_;
  latest_ = reading;

  const std::array<bool, 5> active = stutter_active(*reading);
  std::vector<std::string> confirmed;
  for (std::size_t i = 0; i < SIGNALS.size(); ++i) {
    streaks_[i] = active[i] ? streaks_[i] + 1 : 0;
    // A signal stays confirmed on later readings while its streak lasts, so the code below must
    // filter out those the moment already has.
    if (streaks_[i] >= MIN_SAMPLES) confirmed.emplace_back(SIGNALS[i]);
  }

  std::vector<WatchEvent> events;
  if (open_) {
    for (std::size_t i = 0; i < FIELDS.size(); ++i) {
      const std::optional<double>& v = reading->values[i];
      // Peaks are kept for all fields, including those whose signal is not part of the moment.
      if (v && (!open_->peak[i] || *v > *open_->peak[i])) open_->peak[i] = v;
    }
    std::vector<std::string> joined;
    for (const std::string& s : confirmed)
      if (std::find(open_->signals.begin(), open_->signals.end(), s) == open_->signals.end()) {
        open_->signals.push_back(s);
        joined.push_back(s);
      }
    // Reports only the newly joined signals, so a caller does not react again to those reported
    // earlier.
    if (!joined.empty()) events.push_back({open_, std::move(joined)});
    bool any_active = false;
    // Uses the raw state, not the confirmed one: a single reading over the threshold keeps the
    // moment open without a new full streak.
    for (const std::string& s : open_->signals) any_active = any_active || active[signal_index(s)];
    if (any_active) {
      clear_count_ = 0;
      // Moves only while a signal is active, so the calm readings that lead to closing are not
      // counted in the moment's length.
      open_->end_ts = ts;
    } else if (++clear_count_ >= CLEAR_SAMPLES) {
      close_open_locked();
      clear_count_ = 0;
    }
    return events;
  }
  if (confirmed.empty()) return events;
  auto m = std::make_shared<StutterMoment>();
  m->id = new_id();
  m->game = game_;
  m->session_id = session_id_;
  // The time of the reading that confirmed the signal, not of the first one in its streak.
  m->start_ts = ts;
  m->end_ts = ts;
  m->open = true;
  m->signals = confirmed;
  m->peak = reading->values;
  moments_.push_back(m);
  // Drops the oldest moments first. They are shared pointers, so an event still held elsewhere
  // keeps its moment alive.
  if (moments_.size() > MAX_MOMENTS)
    moments_.erase(moments_.begin(), moments_.begin() + static_cast<long>(moments_.size() - MAX_MOMENTS));
  open_ = m;
  clear_count_ = 0;
  // The pointer is moved last, after the history and open_ have taken their copies.
  events.push_back({std::move(m), std::move(confirmed)});
  return events;
}

bool SessionWatch::due(std::string_view action, double now) const {
  std::lock_guard lk(mu_);
  // This limit covers the whole session and counts different actions together, whatever their
  // cooldown.
  if (runs_.size() >= MAX_REACTIONS) return false;
  std::optional<double> last;
  // Looks for the latest time instead of the last entry, so the result does not depend on the
  // order in which reactions were noted.
  for (const auto& [a, t] : runs_)
    if (a == action && (!last || t > *last)) last = t;
  // An action not yet run is due at once. Here now must come from the same clock as the times
  // given to note_reaction.
  return !last || now >= *last + REACT_COOLDOWN_S;
}

void SessionWatch::note_reaction(const std::shared_ptr<StutterMoment>& moment, std::string_view action,
                                 std::string_view outcome, double now) {
  std::lock_guard lk(mu_);
  // Only a completed reaction uses up the limit and starts the cooldown; a failed or refused one
  // is listed on the moment and may be tried again.
  if (outcome == "done") runs_.emplace_back(std::string(action), now);
  if (moment) moment->reactions.push_back({std::string(action), std::string(outcome), now});
}

// Ends the open moment only; the history and counts remain for snapshot.
void SessionWatch::close() {
  std::lock_guard lk(mu_);
  close_open_locked();
}

// Built entirely under the lock, so the moments and the counts belong to the same state.
Json SessionWatch::snapshot() const {
  std::lock_guard lk(mu_);
  Json moments = Json::array();
  for (const auto& m : moments_) moments.push_back(m->to_json());
  return Json{{"game", game_},
              {"session_id", session_id_},
              {"samples", samples_},
              {"open", open_ != nullptr},
              {"latest", latest_ ? latest_->to_json() : Json(nullptr)},
              {"moments", std::move(moments)},
              {"reactions_run", runs_.size()},
              {"label", LABEL},
              {"frame_data", false},
              {"source", SOURCE}};
}

// Fills in only the sources left empty, so a caller can replace some and keep the platform's for
// the rest.
StutterSampler::StutterSampler(SamplerSources sources) : src_(std::move(sources)) {
  if (!src_.cpu_times) src_.cpu_times = observe::platform_system_cpu_times;
  if (!src_.memory_percent) src_.memory_percent = observe::platform_memory_percent;
  if (!src_.query) src_.query = [] { return observe::shared_system_query(); };
  if (!src_.clock) src_.clock = stutter_mono_s;
  if (!src_.wall_clock) src_.wall_clock = stutter_wall_s;
}

// Forgets the processor baseline, so the next sample has no total processor value.
void StutterSampler::close() {
  previous_.reset();
  previous_mono_.reset();
}

// The times are running totals, so a percentage needs two readings; the first call after a start
// or a close gives none.
std::optional<double> StutterSampler::total_cpu(double mono) {
  try {
    const observe::SystemCpuTimes t = src_.cpu_times();
    for (double v : {t.user, t.system, t.idle})
      if (!std::isfinite(v) || v < 0.0 || v > 1e15) {
        close();
        return std::nullopt;
      }
    const std::optional<observe::SystemCpuTimes> before = previous_;
    const std::optional<double> before_mono = previous_mono_;
    // The baseline is replaced before the checks, so one unusable interval costs a single value
    // and the next call measures from here.
    previous_ = t;
    previous_mono_ = mono;
    if (!before || !before_mono) return std::nullopt;
    const double elapsed = mono - *before_mono;
    if (!(elapsed > 0.0 && elapsed <= MAX_GAP_S)) return std::nullopt;
    const double du = t.user - before->user, ds = t.system - before->system, di = t.idle - before->idle;
    const double sum = du + ds + di;
    // A total that went backwards, or no time passed at all, cannot give a share; the second test
    // also prevents a division by zero.
    if (du < 0 || ds < 0 || di < 0 || !(sum > 0)) return std::nullopt;
    // With user up 3, system up 1 and idle up 12, the busy share is 100 * 4 / 16 = 25.0.
    return stutter_percent(core::number_format::round_half_even(100.0 * (du + ds) / sum, 1));
  } catch (...) {
    close();
    return std::nullopt;
  }
}

// Gathers one reading. After the clocks, the sources fail independently: a lost source leaves its
// values absent and the others are kept.
StutterReading StutterSampler::sample() {
  StutterReading r;
  double mono = 0.0;
  try {
    mono = src_.clock();
    r.ts = src_.wall_clock();
  } catch (...) {
    // A clock that cannot be read gives a reading the watch refuses.
    close();
    r.ts = 0.0;
    return r;
  }
  r.values[kCpu] = total_cpu(mono);
  try {
    r.values[kMemory] = stutter_percent(src_.memory_percent());
  } catch (...) {
    r.values[kMemory].reset();
  }
  try {
    const std::shared_ptr<observe::SystemPdhQuery> q = src_.query();
    // Without a query the graphics, core and paging values stay absent, but the total processor
    // and memory values are still returned.
    if (!q) return r;
    const observe::GpuUsageReading gpu = q->gpu_usage(true);
    // An incomplete or empty result is left absent, since its value could pass for an idle
    // graphics card.
    if (gpu.complete && gpu.row_count >= 1) r.values[kGpu] = stutter_percent(gpu.value);
    r.values[kCore] = stutter_percent(q->cpu_core_max_pct(false).value);
    r.values[kFaults] = stutter_percent(q->hard_faults_per_s(false).value, 1e9);
  } catch (...) {
    // The counters' values stay absent.
  }
  return r;
}

}  // namespace tavrin::game::stutter_watch
