// The learning engine's tweak evidence: folding measured gains into per-tweak
// records, their verdicts, settlement and locks, the plan of a run, the
// ranked and per-context lists, the learning status document and the fleet
// methods.
//
// A record stops counting (is stale) when the machine, the catalog, the
// evidence rules or the frame qualification changed since it was measured,
// or a week after it ruled a tweak out; stale evidence is shown but never
// settles anything, and the next observation of its key archives it and
// starts again. Scheduling policy lives in one place, plan_run.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <set>
#include <stdexcept>
#include <utility>

#include "capture/idle_measurement.h"
#include "core/base_commands.h"
#include "core/log_hook.h"
#include "core/measurement_scope.h"
#include "core/mode_manager.h"
#include "core/number_format.h"
#include "core/text.h"
#include "learn/action_catalog.h"
#include "learn/learning.h"
#include "observe/cpu_topology.h"
#include "observe/gpu_telemetry.h"
#include "observe/hardware_advisor.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/random.h"
#include "tavrin/platform/system_info.h"

namespace tavrin::learn::learning {

namespace {

namespace pf = platform;
using core::log_hook::Level;
using core::number_format::round_half_even;

constexpr const char* kTweakLogger = "learning";
// Caps the tests of one plan_run. The text of kLaterPass spells the number out, so the two change
// together.
constexpr std::size_t kPassTests = 4;
constexpr std::int64_t kCoolDownTrials = 12;
// Seconds, compared with the age of a record in plan_run. 600 is the 10 minutes that kCoolingDown
// tells the user, so both change together.
constexpr double kCoolDownS = 600.0;
constexpr const char* kCoolingDown = "Inconclusive after repeated trials; cooling down for 10 minutes.";
constexpr const char* kLaterPass = "Four comparisons per pass; eligible for a later pass.";
// Shipped as the "contract" field of fleet_share_payload. It is a promise about that method's
// output, so a change to the noise, the rounding or the trial floor there has to be checked
// against this text.
constexpr const char* kShareContract =
    "cohort-grouped; low-N cells suppressed; gains DP-lite-noised + rounded; no "
    "machine_id/host/game/path/timestamp";

// Wall time rather than a monotonic clock, because the stamps are stored in the model and compared
// in later runs. It can step backwards, so a stored time may lie in the future; lt_current handles
// that case for negative verdicts.
double lt_now_s() { return static_cast<double>(pf::clock().wall_ns()) / 1e9; }
double lt_r2(double x) { return round_half_even(x, 2); }

// Returns a reference to a shared null when the map is not an object or lacks the key, so lookups
// can be chained through malformed data without a check at each step. The reference points into
// `map`: it must not outlive it, nor be kept across a change to it.
const Json& lt_member(const Json& map, std::string_view key) {
  static const Json kNull = nullptr;
  if (!map.is_object()) return kNull;
  const auto it = map.find(key);
  return it == map.end() ? kNull : *it;
}

// A finite JSON number that is not a boolean.
std::optional<double> lt_finite(const Json& v) {
  if (!v.is_number()) return std::nullopt;
  const double x = v.get<double>();
  if (!std::isfinite(x)) return std::nullopt;
  return x;
}

// A count stored in a record: a number that is not a boolean, else 0.
std::int64_t lt_count(const Json& v) {
  // The bound sits just under the largest 64-bit integer, about 9.22e18, because converting a
  // larger double would be undefined. Fractions are cut off, so a stored 3.9 counts as 3.
  const auto x = lt_finite(v);
  if (!x || std::fabs(*x) > 9.0e18) return 0;
  return static_cast<std::int64_t>(*x);
}

bool lt_text_is(const Json& v, std::string_view text) {
  return v.is_string() && v.get_ref<const std::string&>() == text;
}

bool lt_ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// Null, false, zero and empty text, lists or maps are false. record_tweak_outcome uses it to tell
// a record worth archiving from an empty slot that can simply be filled.
bool lt_truthy(const Json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0.0;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  return !v.empty();
}

// A text as a log line quotes it.
std::string lt_repr(const std::string& text) {
  const Json value(text);
  return core::mode_manager::quoted(&value);
}

// Logs `message` the first time `what` is met by this engine (one per process).
void lt_warn_once(std::set<std::string>& warned, const std::string& what, const std::string& message) {
  // The prefix of `what` ("table|", "global|", "context|") keeps the kinds of warning apart, so
  // the same key can be reported once for each place it turns up in.
  if (!warned.insert(what).second) return;
  core::log_hook::emit(Level::warning, kTweakLogger, message);
}

bool lt_nonempty_text(const Json& v) { return v.is_string() && !v.get_ref<const std::string&>().empty(); }

bool lt_in_game_only(std::string_view key) {
  const std::vector<std::string> set = core::measurement_scope::in_game_only();
  return std::find(set.begin(), set.end(), key) != set.end();
}

// No context: null or empty text.
bool lt_context_given(const Json& context_key) {
  return !(context_key.is_null() ||
           (context_key.is_string() && context_key.get_ref<const std::string&>().empty()));
}

// The other verdicts written here, "learning", "inconclusive" and "fleet", leave a tweak open for
// testing.
bool lt_is_settling_verdict(const Json& verdict) {
  return lt_text_is(verdict, "helps") || lt_text_is(verdict, "hurts") || lt_text_is(verdict, "no_effect");
}

// The part after the first colon names the metric: "abc:fps" gives "fps", while "abc" without a
// colon gives "responsiveness".
std::string lt_metric(std::string_view key) {
  const auto colon = key.find(':');
  return colon == std::string_view::npos ? std::string("responsiveness") : std::string(key.substr(colon + 1));
}

bool lt_contains(const Json& list, const Json& item) {
  return list.is_array() && std::find(list.begin(), list.end(), item) != list.end();
}

// Drops from the front, so the newest entries survive: five entries with n = 3 lose the first two.
void lt_keep_last(Json& list, std::size_t n) {
  if (list.size() > n) list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(list.size() - n));
}

// The table read by a question: the global table, the context's table, or
// none (an empty table) when it does not exist or is not a map.
const Json* lt_find_table(const Json& model, const Json& context_key) {
  const Json* table = nullptr;
  if (!lt_context_given(context_key)) {
    table = &lt_member(model, "tweaks");
  } else {
    // A context that is given but is not text finds no table. It must not fall back to the global
    // one, or global evidence would answer a question about a context.
    if (!context_key.is_string()) return nullptr;
    table = &lt_member(lt_member(model, "tweaks_by_context"), context_key.get_ref<const std::string&>());
  }
  // A missing table arrives here as the shared null of lt_member. Turning anything but a map into
  // nullptr keeps that shared value away from callers, which matters most for the writable
  // overload below.
  return table->is_object() ? table : nullptr;
}

Json* lt_find_table(Json& model, const Json& context_key) {
  // The cast is sound because the model passed in is itself writable and the const overload
  // returns either nullptr or a table inside that model.
  return const_cast<Json*>(lt_find_table(static_cast<const Json&>(model), context_key));
}

const Json* lt_find_record(const Json* table, std::string_view key) {
  if (!table) return nullptr;
  const auto it = table->find(key);
  return it == table->end() ? nullptr : &*it;
}

// Appends `entry` to the slot of `archived_tweaks`, keeping its last entries.
// The model may grow: references into it are stale afterwards.
void lt_archive(Json& model, const std::string& slot, Json entry) {
  // The shape of `slot` carries meaning for the archive counters: a bare key is global evidence,
  // "context|key" is one record of a context, and "context|*" is a whole evicted context.
  Json& archive = model["archived_tweaks"];
  if (!archive.is_object()) archive = Json::object();
  Json& entries = archive[slot];
  if (!entries.is_array()) entries = Json::array();
  entries.push_back(std::move(entry));
  lt_keep_last(entries, ARCHIVE_SLOT);
}

// The largest `updated_at` among a context table's records (0 for none).
double lt_newest(const Json& table) {
  double newest = 0.0;
  if (!table.is_object()) return newest;
  for (const Json& record : table)
    if (const auto at = lt_finite(lt_member(record, "updated_at"))) newest = std::max(newest, *at);
  return newest;
}

// Makes the table a recording writes to, evicting the context table whose
// newest record is oldest while MAX_CONTEXTS exist. False when the slot holds
// something other than a map: nothing is recorded over it.
bool lt_make_table(Json& model, const std::string& context, double now) {
  // An empty context stands for the global table here. A null slot is turned into a map, while any
  // other non-map value is left untouched and reported as false.
  if (context.empty()) {
    Json& table = model["tweaks"];
    if (table.is_null()) table = Json::object();
    return table.is_object();
  }
  if (model["tweaks_by_context"].is_null()) model["tweaks_by_context"] = Json::object();
  if (!model["tweaks_by_context"].is_object()) return false;
  if (!model["tweaks_by_context"].contains(context)) {
    // A loop rather than a single eviction, so a stored model with too many contexts is brought
    // under the limit as well. It runs before the new table is added, so the count ends at
    // MAX_CONTEXTS at most, and a context that already has a table evicts nothing.
    while (model["tweaks_by_context"].size() >= static_cast<std::size_t>(MAX_CONTEXTS)) {
      Json& contexts = model["tweaks_by_context"];
      std::string victim;
      // Starting from infinity guarantees a victim, since lt_newest returns a finite number. With
      // newest records at 100, 300 and 200 the first table goes; one without any dated record
      // reads as 0 and goes before them. On a tie the earlier table in iteration order goes.
      double oldest = std::numeric_limits<double>::infinity();
      for (auto it = contexts.begin(); it != contexts.end(); ++it) {
        const double newest = lt_newest(it.value());
        if (newest < oldest) {
          oldest = newest;
          victim = it.key();
        }
      }
      // The table is moved out before its key is erased, and `contexts` is not used after
      // lt_archive, which may add a member to the model. That is also why the loop looks the map
      // up afresh on each pass.
      Json evicted = std::move(contexts[victim]);
      contexts.erase(victim);
      Json entry = Json::object();
      entry["archived_reason"] = "context_evicted";
      entry["archived_at"] = now;
      entry["tweaks"] = std::move(evicted);
      lt_archive(model, victim + "|*", std::move(entry));
    }
    model["tweaks_by_context"][context] = Json::object();
  }
  return model["tweaks_by_context"][context].is_object();
}

// Indexing creates what is missing, so call it only after lt_make_table returned true for the same
// context. Fetch the reference again after anything that adds to the model.
Json& lt_table_ref(Json& model, const std::string& context) {
  return context.empty() ? model["tweaks"] : model["tweaks_by_context"][context];
}

// The environment fingerprint, read at most once per question and only when
// a record's currency comes to compare it.
class LtEnv {
 public:
  explicit LtEnv(LearningEngine& engine) : engine_(engine) {}
  // For a caller that has already read the fingerprint: recording compares the old record with the
  // same value it then stamps on the new one.
  LtEnv(LearningEngine& engine, const Json& env) : engine_(engine), env_(env) {}
  // The value is kept for the life of the object, so the records of one question are all judged
  // against one fingerprint. The reference is valid as long as this object is.
  const Json& get() {
    if (!env_) env_ = engine_.cur_env();
    return *env_;
  }

 private:
  LearningEngine& engine_;
  std::optional<Json> env_;
};

// Whether a record counts: see the file comment. Tested in order, the
// fingerprint last but for the versions and the frame qualification.
bool lt_current(const Json& record, std::string_view key, LtEnv& env, double now) {
  if (!record.is_object()) return false;
  const Json& verdict = lt_member(record, "verdict");
  if (!verdict.is_string()) return false;
  // Only the negative verdicts expire with age, so that a tweak once ruled out gets another
  // chance; "helps" has no time limit here. A record without a readable time cannot prove its age
  // and does not count.
  if (lt_text_is(verdict, "hurts") || lt_text_is(verdict, "no_effect")) {
    const auto at = lt_finite(lt_member(record, "updated_at"));
    if (!at) return false;
    const double age = now - *at;
    // The lower bound rejects a time in the future, as after the clock was set back. Without it
    // such a negative verdict would stay in force until the clock caught up and the review period
    // had passed on top.
    if (!(age >= 0.0 && age < static_cast<double>(NEGATIVE_REVIEW_S))) return false;
  }
  // Applies to records already stored too, so evidence for these keys is ignored however it got
  // into the model, in step with record_tweak_outcome, which refuses to add any.
  if (lt_in_game_only(key)) return false;
  const auto stamped = record.find("env");
  // The fingerprint is compared as a whole, so a difference in any part of it makes the record
  // stale. A record without a stamp is stale as well.
  if (stamped == record.end() || *stamped != env.get()) return false;
  const Json& evidence = lt_member(record, "evidence_version");
  if (!evidence.is_number() || evidence.get<double>() != EVIDENCE_VERSION) return false;
  const Json& action = lt_member(record, "action_version");
  if (!action.is_number() || action.get<double>() != action_catalog::ACTION_VERSION) return false;
  // A verdict seeded from the fleet was not measured on this machine. lt_fold removes the mark
  // once a local gain is folded in.
  if (lt_text_is(lt_member(record, "source"), "fleet")) return false;
  if (fps_record(Json(std::string(key)), record) &&
      !qualified_frame(lt_member(record, "frame_qualification_version")))
    return false;
  return true;
}

bool lt_settled(const Json* record, std::string_view key, const Json& context_key, LtEnv& env, double now) {
  // Partial contexts are refused here whatever verdict is stored, which backs up the downgrade in
  // lt_fold for records written by other means. This test also covers the null record, so the
  // dereference below is valid.
  if (lt_in_game_only(key) || is_partial_context(context_key) || !record) return false;
  if (!lt_current(*record, key, env, now)) return false;
  // `trials` counts every fold since the record began, not just the gains still in the window.
  return lt_count(lt_member(*record, "trials")) >= MIN_TRIALS &&
         lt_is_settling_verdict(lt_member(*record, "verdict"));
}

bool lt_lockable(const Json* record, std::string_view key, const Json& context_key, LtEnv& env, double now) {
  // A lock asks for everything that settles a tweak and then more: a "helps" verdict, enough
  // distinct sessions, a confirmation from a later session and a passed combination check. Frame
  // records also need a qualified combination capture and beneficial gates.
  if (!lt_settled(record, key, context_key, env, now)) return false;
  const Json& r = *record;
  if (!lt_text_is(lt_member(r, "verdict"), "helps")) return false;
  const Json& sessions = lt_member(r, "helps_sessions");
  if (!sessions.is_array() || sessions.size() < static_cast<std::size_t>(MIN_LOCK_SESSIONS)) return false;
  // Compares with the JSON value true, so a missing flag, null or the number 1 does not pass.
  if (lt_member(r, "confirmed_held_out") != true || lt_member(r, "combination_ok") != true) return false;
  if (fps_record(Json(std::string(key)), r)) {
    if (!qualified_frame(lt_member(r, "combination_qualification_version"))) return false;
    const Json& gates = lt_member(r, "gates");
    if (!gates.is_array() || gates.empty()) return false;
    // Stricter than the verdict in lt_fold, which ignores null labels: here a gain without a gate
    // label blocks the lock too, until it has left the window.
    for (const Json& g : gates)
      if (!lt_text_is(g, GATE_BENEFICIAL)) return false;
  }
  return true;
}

// ---- The random draws --------------------------------------------------------

std::mt19937_64& lt_generator() {
  // One generator serves the whole process and has no lock of its own. The methods that draw from
  // it hold the model lock, and a new caller must do the same.
  static std::mt19937_64 generator = [] {
    std::uint64_t seed = 0;
    const std::vector<std::uint8_t> bytes = pf::random().bytes(sizeof seed);
    if (bytes.size() == sizeof seed) {
      for (std::uint8_t b : bytes) seed = (seed << 8) | b;
    } else {
      // The platform's source failed: the host's, never a fixed value.
      std::random_device device;
      seed = (static_cast<std::uint64_t>(device()) << 32) ^ device();
    }
    return std::mt19937_64(seed);
  }();
  return generator;
}

// A Student-t draw around `mean`: heavier tails at small `df` explore barely
// measured keys more.
double lt_sample_t(double mean, double scale, double df) {
  // Without a degree of freedom or a positive scale there is no spread to draw from, so the mean
  // itself is returned and no random numbers are used up.
  if (df < 1.0 || scale <= 0.0) return mean;
  std::normal_distribution<double> normal(0.0, 1.0);
  // A gamma distribution of shape df/2 and scale 2 is the chi-square distribution with df degrees
  // of freedom. Dividing the normal draw by the root of c/df gives the t value; for df = 4 the
  // shape is 2.
  std::gamma_distribution<double> chi_square(df / 2.0, 2.0);
  const double z = normal(lt_generator());
  const double c = chi_square(lt_generator());
  // The chi-square draw can round to zero for small df; the plain normal draw then stands in for a
  // division by zero.
  const double t = c > 0.0 ? z / std::sqrt(c / df) : z;
  return mean + scale * t;
}

std::string lt_bucket_trials(std::int64_t n) {
  if (n >= 11) return "11+";
  if (n >= 6) return "6-10";
  if (n >= 3) return "3-5";
  return "<3";
}

// The keys in the order of one draw each, largest first; equal draws keep
// the given order. A record that is not current counts as none.
std::vector<std::string> lt_thompson(const std::vector<std::string>& keys, const Json* table, LtEnv& env,
                                     double now) {
  // Pairs each draw with the position of its key, so that sorting moves only numbers and the keys
  // are picked out afterwards. Exactly one draw is made for each key, duplicates included.
  std::vector<std::pair<double, std::size_t>> draws;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const Json* record = lt_find_record(table, keys[i]);
    // Stale evidence must not steer the order, so the key is treated like an untested one and
    // drawn from the wide prior.
    if (record && !lt_current(*record, keys[i], env, now)) record = nullptr;
    static const Json kNoGains = Json::array();
    const Json& gains = record ? lt_member(*record, "gains") : kNoGains;
    const std::size_t n = gains.is_array() ? gains.size() : 0;
    double draw = 0.0;
    if (n >= 2) {
      const double mean = lt_finite(lt_member(*record, "avg_gain")).value_or(0.0);
      double scale = lt_finite(lt_member(*record, "se")).value_or(1.0);
      // Identical gains give a standard error of 0, which would pin the draw to the mean. A scale
      // of 1 keeps some exploration for such a key.
      if (scale == 0.0) scale = 1.0;
      // Degrees of freedom are one less than the number of gains: two gains give df 1 and very
      // heavy tails, five gives df 4.
      draw = lt_sample_t(mean, scale, std::max(1.0, static_cast<double>(n) - 1.0));
    } else {
      // An optimistic, wide prior: untested keys are still explored.
      std::normal_distribution<double> prior(3.0, 6.0);
      draw = prior(lt_generator());
    }
    draws.emplace_back(draw, i);
  }
  std::stable_sort(draws.begin(), draws.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<std::string> out;
  for (const auto& d : draws) out.push_back(keys[d.second]);
  return out;
}

// ---- Folding one gain --------------------------------------------------------

void lt_fold(Json& record, double gain, const Json& env, const Json& session_id, const Json& gate,
             bool partial, double now) {
  Json gains = Json::array();
  // Unreadable entries of a stored record are dropped here, which lets the sums below read each
  // gain as a number without checking.
  for (const Json& g : lt_member(record, "gains"))
    if (lt_finite(g)) gains.push_back(g);
  // The statistics are computed from the rounded gains, so they can be reproduced from what the
  // record stores.
  gains.push_back(lt_r2(gain));
  lt_keep_last(gains, static_cast<std::size_t>(SAMPLE_WINDOW));
  const std::size_t n = gains.size();

  // The i-th gate label belongs to the i-th gain.
  Json gates = lt_member(record, "gates").is_array() ? lt_member(record, "gates") : Json::array();
  // A label is added for each gain, null when there was none, because skipping it would shift the
  // later labels onto the wrong gains.
  gates.push_back(gate.is_string() ? gate : Json(nullptr));
  lt_keep_last(gates, static_cast<std::size_t>(SAMPLE_WINDOW));
  while (gates.size() < n) gates.insert(gates.begin(), Json(nullptr));
  // Trims the oldest labels when there are more labels than gains. The loop before it pads the
  // front with nulls in the opposite case, so five gains with three labels leave the oldest two
  // unlabelled.
  lt_keep_last(gates, n);

  // Keeps growing after the window is full, so it can exceed the number of gains the averages are
  // built on.
  const std::int64_t trials = lt_count(lt_member(record, "trials")) + 1;
  double sum = 0.0;
  for (const Json& g : gains) sum += g.get<double>();
  const double count = static_cast<double>(n);
  const double mean = sum / count;
  double squares = 0.0;
  for (const Json& g : gains) squares += (g.get<double>() - mean) * (g.get<double>() - mean);
  const double avg = lt_r2(mean);
  // Sample deviation, dividing by n - 1; a single gain has none and stores 0.
  const double std_dev = n > 1 ? lt_r2(std::sqrt(squares / (count - 1.0))) : 0.0;
  // Scales an average gain of 0 to 10 percent onto 0 to 1: 5 gives 0.5, anything above 10 gives 1,
  // and a loss gives 0.
  const double effectiveness = lt_r2(std::clamp(avg / 10.0, 0.0, 1.0));
  // A heuristic of count and consistency, named so by `confidence_kind`.
  const double consistency = 1.0 - std::min(1.0, std_dev / (std::fabs(avg) + 2.0));
  // The first factor reaches full weight at three gains. For gains 4, 5 and 6 the average is 5 and
  // the deviation 1, so consistency is 1 - 1/7, about 0.857, and the result 0.86. A single gain of
  // 5 has no spread and gives 0.33. Consistency is held at 0.2 or more so that noisy data keeps a
  // small weight.
  const double confidence = lt_r2(std::min(1.0, count / 3.0) * std::max(0.2, consistency));
  // One gain says nothing about spread, so its own size, or NOISE_FLOOR if larger, stands in as
  // the error and keeps the interval wide.
  const double se = n > 1 ? std_dev / std::sqrt(count) : std::max(std::fabs(avg), NOISE_FLOOR);
  const double margin = t_crit(static_cast<long long>(n)) * se;

  // The whole interval has to lie beyond the noise floor on one side. An average of 5 with a
  // margin of 2 spans 3 to 7: "helps" while NOISE_FLOOR is below 3, "no_effect" once it is 7 or
  // more, and "inconclusive" in between. The trial test uses the number of gains in the window,
  // not the stored trial count.
  std::string verdict;
  if (n < static_cast<std::size_t>(MIN_TRIALS))
    verdict = "learning";
  else if (avg - margin > NOISE_FLOOR)
    verdict = "helps";
  else if (avg + margin < -NOISE_FLOOR)
    verdict = "hurts";
  else if (std::fabs(avg) + margin <= NOISE_FLOOR)
    verdict = "no_effect";
  else
    verdict = "inconclusive";

  // One block whose guardrail failed is never outvoted while it is in the window.
  std::set<std::string> refused;
  for (const Json& g : gates)
    if (g.is_string() && g.get_ref<const std::string&>() != GATE_BENEFICIAL)
      refused.insert(g.get<std::string>());
  // Set only when a failed gate actually held back a "helps"; it lists the distinct labels in
  // sorted order. The stored block is removed once the window holds no failed gate, and stays as
  // it was when there is one but the verdict was not "helps".
  std::optional<Json> block;
  bool drop_block = false;
  if (verdict == "helps" && !refused.empty()) {
    verdict = "inconclusive";
    block = Json(std::vector<std::string>(refused.begin(), refused.end()));
  } else if (refused.empty()) {
    drop_block = true;
  }
  // Evidence of a partial context is observation only: it never settles.
  if (partial && (verdict == "helps" || verdict == "hurts" || verdict == "no_effect"))
    verdict = "inconclusive";

  // Distinct sessions in the order they were first seen. Repeating a session does not refresh its
  // place, and a missing id adds nothing.
  Json sessions = lt_member(record, "sessions").is_array() ? lt_member(record, "sessions") : Json::array();
  if (lt_nonempty_text(session_id) && !lt_contains(sessions, session_id)) {
    sessions.push_back(session_id);
    lt_keep_last(sessions, static_cast<std::size_t>(SAMPLE_WINDOW));
  }

  record["trials"] = trials;
  record["gains"] = std::move(gains);
  record["gates"] = std::move(gates);
  record["avg_gain"] = avg;
  record["std"] = std_dev;
  record["se"] = lt_r2(se);
  record["ci95"] = lt_r2(margin);
  record["effectiveness"] = effectiveness;
  record["confidence"] = confidence;
  record["verdict"] = verdict;
  if (block) record["verdict_gate_block"] = std::move(*block);
  if (drop_block) record.erase("verdict_gate_block");
  record["observation_only"] = partial;
  // A combination check left over from earlier must not count towards a lock, matching
  // record_combination_check, which writes none for partial contexts.
  if (partial) record.erase("combination_ok");

  // Held-out confirmation: a later session outside those that produced the
  // "helps" must confirm it; a winner that falls back starts again.
  if (verdict == "helps") {
    // On the first "helps" the list takes over every session known so far, the current one
    // included, so none of them can act as the confirmation. If A, B and C led to the verdict, a
    // gain of 2.4 from D confirms it, provided the verdict is still "helps" after D is folded in.
    Json& helps = record["helps_sessions"];
    if (!helps.is_array()) {
      helps = sessions;
    } else if (lt_nonempty_text(session_id) && !lt_contains(helps, session_id)) {
      // Tests this single gain, not the average. The session joins the list either way, so a D
      // that brought 0.5 cannot confirm later and a further session is needed.
      if (gain > 1.0) record["confirmed_held_out"] = true;
      // Fetched again because setting the flag above may have added a member to the record, after
      // which `helps` may no longer be valid.
      Json& kept = record["helps_sessions"];
      kept.push_back(session_id);
      lt_keep_last(kept, static_cast<std::size_t>(SAMPLE_WINDOW));
    }
  } else {
    // Null rather than an empty list: the next "helps" then takes the branch that copies the
    // sessions, and confirmation starts over.
    record["helps_sessions"] = nullptr;
    record["confirmed_held_out"] = false;
  }
  record["sessions"] = std::move(sessions);
  // The fingerprint and the two versions are what lt_current compares later. Leaving one out would
  // make the record stale at its next reading and start it again with each observation.
  record["env"] = env;
  record["evidence_version"] = EVIDENCE_VERSION;
  record["action_version"] = action_catalog::ACTION_VERSION;
  record["unit"] = "percent_change";
  record["interval_kind"] = "two_sided_95_descriptive";
  record["confidence_kind"] = "consistency_heuristic";
  record["updated_at"] = now;
  // Without this a record once seeded by the fleet would be refused by lt_current despite holding
  // a local gain.
  record.erase("source");
}

// Has no verdict, so lt_current does not accept it until the first gain has been folded in.
Json lt_fresh_record() {
  Json record = Json::object();
  record["trials"] = 0;
  record["gains"] = Json::array();
  return record;
}

// The round of a number to a whole one, as the status rows show it.
Json lt_whole(const Json& v) {
  const auto x = lt_finite(v);
  if (!x) return nullptr;
  const double r = round_half_even(*x, 0);
  // A value too large for a 64-bit integer stays a floating number instead of being converted.
  if (std::fabs(r) > 9.0e18) return r;
  return static_cast<std::int64_t>(r);
}

}  // namespace

bool known_trial_key(std::string_view key) { return !key.empty() && action_catalog::known(key); }

// Takes the number of samples, not the degrees of freedom. Counts below 2 are looked up as 2, so a
// single sample still gets a factor.
double t_crit(long long n) { return capture::idle_measurement::critical95(Json(std::max(n, 2LL))); }

void LearningEngine::seed_draws_for_testing(std::uint64_t seed) {
  // The same lock the drawing methods hold, so a reseed cannot fall into the middle of an
  // ordering.
  std::lock_guard hold(model_lock());
  lt_generator().seed(seed);
}

// ---- Recording -----------------------------------------------------------------

std::optional<Json> LearningEngine::record_tweak_outcome(std::string_view tweak_key, const Json& gain_pct,
                                                         const Json& context_key, const Json& session_id,
                                                         const Json& gate,
                                                         const Json& qualification_version) {
  auto hold = model_state::locked(*this);
  const auto gain = lt_finite(gain_pct);
  // Each early return leaves the model unchanged and unsaved, and an empty result tells the caller
  // that nothing was recorded.
  if (!gain || !known_trial_key(tweak_key)) return std::nullopt;
  const bool with_context = lt_context_given(context_key);
  if (with_context && !valid_context_key(context_key)) return std::nullopt;
  // The idle check cannot see these groups: a flat reading is no evidence.
  if (lt_in_game_only(tweak_key)) return std::nullopt;
  const bool frame_key = lt_ends_with(tweak_key, ":fps");
  // A frame reading whose capture was not validated records nothing.
  if (frame_key && !qualified_frame(qualification_version)) return std::nullopt;

  // Fingerprint and time are read once and used both to judge the old record and to stamp the new
  // one, so the two cannot disagree within one observation.
  const Json env = cur_env();
  const double now = lt_now_s();
  const std::string key(tweak_key);
  const std::string context = with_context ? context_key.get<std::string>() : std::string();
  if (!lt_make_table(model_, context, now)) {
    lt_warn_once(warned_unknown_, "table|" + context,
                 "learned_model.json holds no table of records for " +
                     (context.empty() ? std::string("the global evidence") : "context " + context) +
                     " - nothing is recorded there until the model is reset");
    return std::nullopt;
  }
  {
    Json& table = lt_table_ref(model_, context);
    const auto existing = table.find(key);
    LtEnv known(*this, env);
    // Gains measured under other conditions must not be averaged with the new one, so a stale
    // record is retired instead of folded into. An empty slot is not worth archiving and is filled
    // directly.
    if (existing != table.end() && lt_truthy(*existing) && !lt_current(*existing, key, known, now)) {
      Json retired = std::move(*existing);
      // The slot is refilled before lt_archive runs, because that call may add to the model and
      // invalidate `table`. The retired record was moved out first, so nothing is lost.
      table[key] = lt_fresh_record();
      if (retired.is_object()) {
        if (fps_record(Json(key), retired) &&
            !qualified_frame(lt_member(retired, "frame_qualification_version")))
          retired["archived_reason"] = "unqualified_frame_capture";
        lt_archive(model_, context.empty() ? key : context + "|" + key, std::move(retired));
      }
    }
  }
  // Looked up anew from the model, since archiving may have invalidated earlier references. It
  // also creates the entry for a key seen for the first time.
  Json& record = lt_table_ref(model_, context)[key];
  if (!record.is_object()) record = lt_fresh_record();
  if (frame_key) record["frame_qualification_version"] = qualification_version;
  lt_fold(record, *gain, env, session_id, gate, is_partial_context(context_key), now);
  record["metric"] = lt_metric(tweak_key);
  // Copied now because the history code below may add members to the model, after which `record`
  // must not be used.
  Json result = record;

  if (!with_context && key == "optimization_suite") {
    Json& history = model_["history"];
    if (!history.is_array()) {
      // A history that is not a list is kept under another name instead of being overwritten.
      // Adding that member may move others, hence the fresh lookup of the list below.
      if (!history.is_null()) model_["unreadable_history"] = std::move(model_["history"]);
      model_["history"] = Json::array();
    }
    Json& list = model_["history"];
    list.push_back(Json{{"t", static_cast<std::int64_t>(std::floor(now))}, {"gain", lt_r2(*gain)}});
    lt_keep_last(list, HISTORY_KEPT);
    model_["history_unit"] = "percent_change";
  }
  // Reached only after a gain was folded in, so the record, the archive and the history are
  // written together.
  save();
  return result;
}

void LearningEngine::record_combination_check(const std::vector<std::string>& keys, bool ok,
                                              const Json& context_key, const Json& gate,
                                              const Json& qualification_version) {
  auto hold = model_state::locked(*this);
  // A check is one of the things a lock needs; evidence that can never be
  // promoted gathers none of them.
  if (is_partial_context(context_key)) return;
  const double now = lt_now_s();
  Json* table = lt_find_table(model_, context_key);
  LtEnv env(*this);
  if (table) {
    for (const std::string& key : keys) {
      const auto it = table->find(key);
      // A check annotates existing evidence and does not create any: keys without a record are
      // passed over.
      if (it == table->end() || !it->is_object()) continue;
      Json& record = *it;
      const bool frame = fps_record(Json(key), record);
      // For frame records both the check's capture and the record itself must count, otherwise a
      // fresh check would attach itself to outdated evidence. Other records take the result even
      // when stale.
      if (frame && (!qualified_frame(qualification_version) || !lt_current(record, key, env, now))) continue;
      record["combination_ok"] = ok;
      record["combination_checked_at"] = now;
      // A null gate leaves the label of an earlier check in place, while the result and its time
      // are replaced.
      if (!gate.is_null()) record["combination_gate"] = gate;
      if (frame) record["combination_qualification_version"] = qualification_version;
    }
  }
  save();
}

// ---- Questions ---------------------------------------------------------------------

Json LearningEngine::plan_run(const std::vector<std::string>& candidate_keys, const Json& context_key) {
  auto hold = model_state::locked(*this);
  const double now = lt_now_s();
  LtEnv env(*this);
  const Json* table = lt_find_table(model_, context_key);
  // Each candidate ends up in exactly one of "skip", "test" or "deferred"; "settled" adds the
  // evidence behind each skip. Nine candidates with two settled and one cooling down leave six, of
  // which four are tested and two wait for a later pass.
  Json plan = Json::object();
  plan["skip"] = Json::array();
  plan["test"] = Json::array();
  plan["settled"] = Json::object();
  plan["deferred"] = Json::array();
  std::vector<std::string> to_test;
  for (const std::string& key : candidate_keys) {
    const Json* record = lt_find_record(table, key);
    // Only current evidence gets a key skipped, so a changed machine or an expired negative
    // verdict brings it back among the tests.
    if (lt_settled(record, key, context_key, env, now)) {
      plan["skip"].push_back(key);
      plan["settled"][key] = Json{{"verdict", lt_member(*record, "verdict")},
                                  {"avg_gain", lt_member(*record, "avg_gain")},
                                  {"trials", lt_member(*record, "trials")},
                                  {"lockable", lt_lockable(record, key, context_key, env, now)}};
      continue;
    }
    // Many trials without a verdict suggest that more right away will not help, so the key rests.
    // Once the time is up, or the record has gone stale, it competes for a test slot again.
    if (record && lt_text_is(lt_member(*record, "verdict"), "inconclusive") &&
        lt_count(lt_member(*record, "trials")) >= kCoolDownTrials) {
      const auto at = lt_finite(lt_member(*record, "updated_at"));
      if (at && now - *at < kCoolDownS && lt_current(*record, key, env, now)) {
        plan["deferred"].push_back(Json{{"tweak", key}, {"reason", kCoolingDown}});
        continue;
      }
    }
    to_test.push_back(key);
  }
  // The order is drawn at random, so successive runs can pick a different four and a key deferred
  // today is not shut out for good.
  const std::vector<std::string> ordered = lt_thompson(to_test, table, env, now);
  for (std::size_t i = 0; i < ordered.size(); ++i) {
    if (i < kPassTests)
      plan["test"].push_back(ordered[i]);
    else
      plan["deferred"].push_back(Json{{"tweak", ordered[i]}, {"reason", kLaterPass}});
  }
  return plan;
}

bool LearningEngine::is_settled(std::string_view tweak_key, const Json& context_key) {
  auto hold = model_state::locked(*this);
  LtEnv env(*this);
  return lt_settled(lt_find_record(lt_find_table(model_, context_key), tweak_key), tweak_key, context_key,
                    env, lt_now_s());
}

bool LearningEngine::lockable(std::string_view tweak_key, const Json& context_key) {
  auto hold = model_state::locked(*this);
  LtEnv env(*this);
  return lt_lockable(lt_find_record(lt_find_table(model_, context_key), tweak_key), tweak_key, context_key,
                     env, lt_now_s());
}

std::string LearningEngine::verdict_for(std::string_view tweak_key, const Json& context_key) {
  auto hold = model_state::locked(*this);
  // Reports the stored verdict without asking whether it is current, so a stale or fleet verdict
  // is returned as it stands. Use is_settled where the answer decides something.
  const Json* record = lt_find_record(lt_find_table(model_, context_key), tweak_key);
  if (!record) return "unknown";
  const Json& verdict = lt_member(*record, "verdict");
  return verdict.is_string() ? verdict.get<std::string>() : "unknown";
}

std::vector<std::string> LearningEngine::settled_helps(const Json& context_key) {
  auto hold = model_state::locked(*this);
  std::vector<std::string> out;
  // lt_settled would refuse each record of a partial context anyway; leaving here spares the walk
  // and the fingerprint.
  if (is_partial_context(context_key)) return out;
  const Json* table = lt_find_table(model_, context_key);
  if (!table) return out;
  LtEnv env(*this);
  const double now = lt_now_s();
  for (auto it = table->begin(); it != table->end(); ++it)
    if (lt_settled(&it.value(), it.key(), context_key, env, now) &&
        lt_text_is(lt_member(it.value(), "verdict"), "helps"))
      out.push_back(it.key());
  return out;
}

std::vector<std::string> LearningEngine::recommended_skip() {
  auto hold = model_state::locked(*this);
  std::vector<std::string> out;
  // A null context means the global table. Only "hurts" is listed, although plan_run also skips
  // "helps" and "no_effect", and a key leaves the list when its verdict passes the review age.
  const Json* table = lt_find_table(model_, nullptr);
  if (!table) return out;
  LtEnv env(*this);
  const double now = lt_now_s();
  for (auto it = table->begin(); it != table->end(); ++it)
    if (lt_settled(&it.value(), it.key(), nullptr, env, now) &&
        lt_text_is(lt_member(it.value(), "verdict"), "hurts"))
      out.push_back(it.key());
  return out;
}

std::vector<std::string> LearningEngine::thompson_order(const std::vector<std::string>& keys,
                                                        const Json& context_key) {
  auto hold = model_state::locked(*this);
  LtEnv env(*this);
  // Draws afresh on each call, so the same keys can come back in another order. Without a table
  // each key is drawn from the prior.
  return lt_thompson(keys, lt_find_table(model_, context_key), env, lt_now_s());
}

std::optional<std::string> LearningEngine::next_to_explore() {
  auto hold = model_state::locked(*this);
  const Json* table = lt_find_table(model_, nullptr);
  if (!table) return std::nullopt;
  LtEnv env(*this);
  const double now = lt_now_s();
  // Only keys that already have a global record can be proposed; one that was never recorded does
  // not appear here.
  std::vector<std::string> open;
  for (auto it = table->begin(); it != table->end(); ++it)
    if (!lt_settled(&it.value(), it.key(), nullptr, env, now)) open.push_back(it.key());
  if (open.empty()) return std::nullopt;
  // The list is not empty at this point, so the ordering has a first element.
  return lt_thompson(open, table, env, now).front();
}

Json LearningEngine::ranked_tweaks() {
  auto hold = model_state::locked(*this);
  Json rows = Json::array();
  const Json* table = lt_find_table(model_, nullptr);
  if (!table) return rows;
  LtEnv env(*this);
  const double now = lt_now_s();
  std::vector<std::pair<double, Json>> ranked;
  for (auto it = table->begin(); it != table->end(); ++it) {
    const std::string& key = it.key();
    if (!known_trial_key(key)) {
      lt_warn_once(warned_unknown_, "global|" + key,
                   "learned_model.json carries unknown trial key " + lt_repr(key) +
                       " - hidden from the optimization list (add it to KNOWN_TRIAL_KEYS if it "
                       "is a new engine key)");
      continue;
    }
    Json row = Json::object();
    row["tweak"] = key;
    row["stale"] = !lt_current(it.value(), key, env, now);
    // The stored fields are copied before the effective gain and the scope fields are set, so the
    // computed values win over stored ones of the same name.
    if (it.value().is_object())
      for (auto field = it.value().begin(); field != it.value().end(); ++field)
        row[field.key()] = field.value();
    // Takes the model lock again while this method holds it, so the lock has to allow nested use
    // by one thread. summary depends on the same thing.
    const std::optional<double> effective = effective_gain(key);
    row["effective_gain"] = effective ? Json(*effective) : Json(nullptr);
    const core::measurement_scope::ScopeInfo scope = core::measurement_scope::describe(key);
    row["scope"] = scope.scope.empty() ? Json(nullptr) : Json(scope.scope);
    row["instrument"] = scope.instrument;
    row["scope_label"] = scope.scope_label;
    // A record that is no map, or has no readable effectiveness, ranks as 0. Stale rows keep their
    // stored value and are ranked among the others, marked by their "stale" field.
    const double effectiveness = lt_finite(lt_member(it.value(), "effectiveness")).value_or(0.0);
    ranked.emplace_back(effectiveness, std::move(row));
  }
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  for (auto& r : ranked) rows.push_back(std::move(r.second));
  return rows;
}

Json LearningEngine::context_tweaks() {
  auto hold = model_state::locked(*this);
  Json out = Json::object();
  const Json& contexts = lt_member(model_, "tweaks_by_context");
  if (!contexts.is_object()) return out;
  LtEnv env(*this);
  const double now = lt_now_s();
  for (auto c = contexts.begin(); c != contexts.end(); ++c) {
    const std::string& context = c.key();
    const Json context_key(context);
    const bool partial_context = is_partial_context(context_key);
    // The average is kept beside its row as an optional, so a missing one can be told from a real
    // 0 when sorting.
    std::vector<std::pair<std::optional<double>, Json>> rows;
    if (c.value().is_object()) {
      for (auto it = c.value().begin(); it != c.value().end(); ++it) {
        const std::string& key = it.key();
        if (!known_trial_key(key)) {
          lt_warn_once(warned_unknown_, "context|" + context + "|" + key,
                       "learned_model.json carries unknown trial key " + lt_repr(key) + " under context " +
                           lt_repr(context) + " - hidden from the evidence list");
          continue;
        }
        const Json& record = it.value();
        const Json& verdict = lt_member(record, "verdict");
        const Json& trials = lt_member(record, "trials");
        const Json& sessions = lt_member(record, "sessions");
        const Json& avg = lt_member(record, "avg_gain");
        Json row = Json::object();
        row["tweak"] = key;
        row["verdict"] = verdict.is_null() ? Json("learning") : verdict;
        row["trials"] = trials.is_null() ? Json(0) : trials;
        row["sessions"] = sessions.is_array() ? sessions.size() : 0;
        row["lockable"] = lt_lockable(&record, key, context_key, env, now);
        row["avg_gain"] = avg;
        row["partial"] = partial_context || lt_member(record, "observation_only") == true;
        row["stale"] = !lt_current(record, key, env, now);
        // Three answers: true or false for a frame record, null where qualification does not
        // apply.
        row["frame_qualified"] = fps_record(Json(key), record)
                                     ? Json(qualified_frame(lt_member(record, "frame_qualification_version")))
                                     : Json(nullptr);
        rows.emplace_back(lt_finite(avg), std::move(row));
      }
    }
    // Rows with an average come first, largest on top, and rows without one follow in table order:
    // 2, none, 5 becomes 5, 2, none. Two missing averages compare as equal, which the sort needs
    // for a consistent order.
    std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
      if (a.first.has_value() != b.first.has_value()) return a.first.has_value();
      return a.first && *a.first > *b.first;
    });
    Json list = Json::array();
    for (auto& r : rows) list.push_back(std::move(r.second));
    // A context whose slot is no map, or whose keys are all hidden, still appears with an empty
    // list.
    out[context] = std::move(list);
  }
  return out;
}

// ---- Archive counts and the effective gain -----------------------------------------

int LearningEngine::archived_unscoped_count() {
  auto hold = model_state::locked(*this);
  int n = 0;
  // Counts entries in frame slots without a context prefix: those under "a:fps" count, those under
  // "ctx|a:fps" do not. As lt_archive trims each slot, this is the number kept, not the number
  // ever archived.
  const Json& archive = lt_member(model_, "archived_tweaks");
  if (!archive.is_object()) return 0;
  for (auto it = archive.begin(); it != archive.end(); ++it)
    if (it.key().find('|') == std::string::npos && lt_ends_with(it.key(), ":fps") && it.value().is_array())
      n += static_cast<int>(it.value().size());
  return n;
}

int LearningEngine::archived_retyped_count() {
  auto hold = model_state::locked(*this);
  int n = 0;
  const Json& archive = lt_member(model_, "archived_tweaks");
  if (!archive.is_object()) return 0;
  // Looks at the reason stored in each entry instead of the slot name, so global and context slots
  // both count.
  for (const Json& slot : archive)
    if (slot.is_array())
      for (const Json& entry : slot)
        if (lt_text_is(lt_member(entry, "archived_reason"), "retyped_measurement")) ++n;
  return n;
}

int LearningEngine::archived_contexts_count() {
  auto hold = model_state::locked(*this);
  int n = 0;
  // Each entry in a "|*" slot is one evicted context table, whatever number of records it held.
  const Json& archive = lt_member(model_, "archived_tweaks");
  if (!archive.is_object()) return 0;
  for (auto it = archive.begin(); it != archive.end(); ++it)
    if (lt_ends_with(it.key(), "|*") && it.value().is_array()) n += static_cast<int>(it.value().size());
  return n;
}

std::optional<double> LearningEngine::effective_gain(std::string_view tweak_key) {
  auto hold = model_state::locked(*this);
  const Json* record = lt_find_record(lt_find_table(model_, nullptr), tweak_key);
  // Currency is not tested, so a stale record still yields a gain; ranked_tweaks shows the stale
  // mark beside it.
  if (!record || !record->is_object()) return std::nullopt;
  std::optional<double> local_mean;
  double sum = 0.0;
  std::size_t n = 0;
  for (const Json& g : lt_member(*record, "gains"))
    if (const auto x = lt_finite(g)) {
      sum += *x;
      ++n;
    }
  if (n > 0) local_mean = sum / static_cast<double>(n);
  const std::int64_t count = lt_count(lt_member(*record, "trials"));
  const std::int64_t prior_n = lt_count(lt_member(*record, "prior_n"));
  const auto prior_mean = lt_finite(lt_member(*record, "prior_mean"));
  // A fleet prior weighs in as `prior_n` trials; nothing writes one today.
  if (prior_n != 0 && prior_mean) {
    // A mean weighted by trials: a prior of 2 worth 3 trials and a local mean of 5 over 6 trials
    // give (6 + 30) / 9 = 4. The local weight is the full trial count, while the local mean covers
    // the gains in the window.
    if (count > 0 && local_mean)
      return lt_r2((static_cast<double>(prior_n) * *prior_mean + static_cast<double>(count) * *local_mean) /
                   static_cast<double>(prior_n + count));
    // Without a local trial the prior stands alone.
    return lt_r2(*prior_mean);
  }
  if (!local_mean) return std::nullopt;
  return lt_r2(*local_mean);
}

// ---- The learning status document ------------------------------------------------

Json LearningEngine::summary() {
  // Held for the whole document, so the rows, counts and lists built by the other methods describe
  // one state of the model.
  auto hold = model_state::locked(*this);
  Json out = Json::object();
  out["machine_id"] = lt_member(model_, "machine_id");

  const Json& games = lt_member(model_, "games");
  std::int64_t learned = 0, confident = 0, total_sessions = 0;
  std::vector<std::pair<std::int64_t, Json>> rows;
  if (games.is_object()) {
    for (auto it = games.begin(); it != games.end(); ++it) {
      const Json& entry = it.value();
      ++learned;
      if (lt_finite(lt_member(entry, "confidence")).value_or(0.0) >= 0.5) ++confident;
      const std::int64_t sessions = lt_count(lt_member(entry, "sessions"));
      total_sessions += sessions;
      // An entry without this field is taken to have GPU readings in each of its sessions; a
      // stored 0 means there were none.
      const Json& gpu_sessions_field = lt_member(entry, "gpu_sessions");
      const std::int64_t gpu_sessions =
          gpu_sessions_field.is_null() ? sessions : lt_count(gpu_sessions_field);
      Json row = Json::object();
      row["game"] = it.key();
      row["bias"] = lt_member(entry, "learned_bias");
      row["confidence"] = lt_member(entry, "confidence").is_null() ? Json(0) : lt_member(entry, "confidence");
      row["sessions"] = lt_member(entry, "sessions");
      row["cpu_avg"] = lt_whole(lt_member(entry, "cpu_avg"));
      // Null instead of 0 when no session had a GPU reading, so a missing measurement is not shown
      // as an idle GPU.
      row["gpu_avg"] = gpu_sessions == 0 ? Json(nullptr) : lt_whole(lt_member(entry, "gpu_avg"));
      row["measured_bias"] = lt_member(entry, "measured_bias");
      row["measured_confidence"] = lt_member(entry, "measured_confidence").is_null()
                                       ? Json(0)
                                       : lt_member(entry, "measured_confidence");
      row["measured_frame_qualified"] = qualified_frame(lt_member(entry, "measured_qualification_version"));
      row["measured_sessions"] = lt_member(entry, "br_n").is_null() ? Json(0) : lt_member(entry, "br_n");
      row["gpu_busy_ratio"] = lt_member(entry, "br_mean");
      rows.emplace_back(sessions, std::move(row));
    }
  }
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  out["games_learned"] = learned;
  out["games_confident"] = confident;
  out["total_sessions"] = total_sessions;
  Json game_rows = Json::array();
  for (auto& r : rows) game_rows.push_back(std::move(r.second));
  out["games"] = std::move(game_rows);

  out["tweaks"] = ranked_tweaks();
  out["context_tweaks"] = context_tweaks();
  out["archived_unscoped"] = archived_unscoped_count();
  out["archived_retyped"] = archived_retyped_count();
  out["archived_contexts"] = archived_contexts_count();
  out["recommended_skip"] = recommended_skip();
  // A random draw, so two status documents from the same model can name different keys.
  const std::optional<std::string> explore = next_to_explore();
  out["explore_next"] = explore ? Json(*explore) : Json(nullptr);

  const Json& history = lt_member(model_, "history");
  out["history"] = history.is_array() ? history : Json::array();
  // A history entry without a readable gain counts as 0, which keeps n equal to the number of rows
  // shown.
  std::vector<double> gains;
  if (history.is_array())
    for (const Json& entry : history) gains.push_back(lt_finite(lt_member(entry, "gain")).value_or(0.0));
  Json stats = Json::object();
  stats["n"] = gains.size();
  double mean = 0.0, std_dev = 0.0, se = 0.0, ci95 = 0.0;
  // Spread needs two values; a single gain reports its mean with the other figures at 0. Each step
  // uses the rounded result of the one before: gains 2, 4 and 6 give mean 4, deviation 2 and error
  // 2 / 1.732 = 1.15.
  if (gains.size() >= 2) {
    const double n = static_cast<double>(gains.size());
    double sum = 0.0;
    for (double g : gains) sum += g;
    const double raw_mean = sum / n;
    double squares = 0.0;
    for (double g : gains) squares += (g - raw_mean) * (g - raw_mean);
    mean = lt_r2(raw_mean);
    std_dev = lt_r2(std::sqrt(squares / (n - 1.0)));
    se = lt_r2(std_dev / std::sqrt(n));
    ci95 = lt_r2(t_crit(static_cast<long long>(gains.size())) * se);
  } else if (gains.size() == 1) {
    mean = lt_r2(gains.front());
  }
  stats["mean"] = mean;
  stats["std"] = std_dev;
  stats["se"] = se;
  stats["ci95"] = ci95;
  stats["noise_floor"] = NOISE_FLOOR;
  // Confidence and verdict come from the suite's own record, whose gains are limited by
  // SAMPLE_WINDOW, while the mean and interval above come from the history, limited by
  // HISTORY_KEPT. The two can therefore cover different runs.
  const Json& suite = lt_member(lt_member(model_, "tweaks"), "optimization_suite");
  stats["confidence"] = lt_member(suite, "confidence").is_null() ? Json(0) : lt_member(suite, "confidence");
  stats["confidence_kind"] = "consistency_heuristic";
  stats["interval_kind"] = "two_sided_95_descriptive";
  stats["unit"] = "percent_change";
  stats["verdict"] = lt_member(suite, "verdict").is_null() ? Json("learning") : lt_member(suite, "verdict");
  out["history_stats"] = std::move(stats);
  return out;
}

// ---- Fleet methods -------------------------------------------------------------------

// Reads no model state, and waits for a child process: it runs without the
// model lock, so no other caller of the engine waits on the tool.
Json LearningEngine::cohort_descriptor() {
  std::string cpu_class = "unknown";
  try {
    const observe::cpu_topology::CpuProfile profile = observe::cpu_topology::cpu_profile();
    const std::string vendor = core::text::lower(profile.vendor);
    if (profile.cpu_readable && !vendor.empty() && vendor != "unknown") {
      // The first matching trait decides, so an X3D or hybrid processor gets that class and no
      // tier.
      if (profile.is_x3d) {
        cpu_class = vendor + "-x3d";
      } else if (profile.hybrid) {
        cpu_class = vendor + "-hybrid";
      } else {
        std::string model = core::text::lower(profile.name);
        // Removing the spaces lets one pattern match both spellings: "Ryzen 7 5800" becomes
        // "ryzen75800", which contains "ryzen7". With no tier found, the vendor alone is the
        // class.
        model.erase(std::remove(model.begin(), model.end(), ' '), model.end());
        cpu_class = vendor;
        for (const char* tier : {"i9", "i7", "i5", "i3", "ryzen9", "ryzen7", "ryzen5", "ryzen3"})
          if (model.find(tier) != std::string::npos) {
            cpu_class = vendor + "-" + tier;
            break;
          }
      }
    }
  } catch (const std::exception&) {
    cpu_class = "unknown";
  }

  std::string gpu_family = "unknown";
  const core::CommandResult answer = core::run_cmd(std::vector<std::string>{
      observe::gpu_telemetry::nvidia_smi_exe(), "--query-gpu=name", "--format=csv,noheader"});
  // The name the advisor reads from the same answer: nvidia-smi's own
  // sentences (a driver that failed or does not match its library, a
  // virtual machine's driver with no device) name no GPU and leave the
  // family unknown, whatever the exit code.
  const std::string name = answer.ok ? observe::hardware_advisor::parse_gpu_name(answer.output) : "";
  if (!name.empty()) {
    const std::string first = core::text::lower(name);
    // The first pattern found in the lowercased name wins: a name with "RTX 4070" contains "rtx
    // 40" and gives "nvidia-rtx-40".
    static const std::pair<const char*, const char*> kFamilies[] = {
        {"rtx 50", "nvidia-rtx-50"}, {"rtx 40", "nvidia-rtx-40"}, {"rtx 30", "nvidia-rtx-30"},
        {"rtx 20", "nvidia-rtx-20"}, {"gtx 16", "nvidia-gtx-16"}, {"gtx 10", "nvidia-gtx-10"},
        {"rx 90", "amd-rx-9000"},    {"rx 7", "amd-rx-7000"},     {"rx 6", "amd-rx-6000"},
        {"arc", "intel-arc"}};
    gpu_family = "nvidia-other";  // the reader passes NVIDIA names only
    for (const auto& [pattern, family] : kFamilies)
      if (first.find(pattern) != std::string::npos) {
        gpu_family = family;
        break;
      }
  }

  std::string ram_tier = "unknown";
  auto memory = pf::system().global_memory_status_ex();
  if (memory.ok()) {
    // The shift rounds down to whole GiB, and the tiers are upper bounds, so memory partly
    // reserved by hardware still lands in its nominal tier: 15.8 GiB reads as 15 and gives "16gb".
    // Everything above 32, such as 48, is "64gb+".
    const std::uint64_t gib = memory.value.total_phys >> 30;
    ram_tier = gib <= 8 ? "<=8gb" : gib <= 16 ? "16gb" : gib <= 32 ? "32gb" : "64gb+";
  }
  Json out = Json::object();
  out["cpu_class"] = cpu_class;
  out["gpu_family"] = gpu_family;
  out["ram_tier"] = ram_tier;
  // Unknown parts stay in the key as "unknown", so it has three fields whatever could be read.
  out["key"] = cpu_class + "|" + gpu_family + "|" + ram_tier;
  return out;
}

Json LearningEngine::fleet_payload() {
  // Done before taking the lock, because it waits for a child process.
  Json cohort = cohort_descriptor();
  auto hold = model_state::locked(*this);
  Json out = Json::object();
  out["cohort"] = std::move(cohort);
  out["env"] = cur_env();
  Json tweaks = Json::object();
  // Averages, trial counts and verdicts are copied exactly as stored, stale ones included; the
  // trial floor, noise and rounding belong to fleet_share_payload.
  if (const Json* table = lt_find_table(model_, nullptr))
    for (auto it = table->begin(); it != table->end(); ++it)
      tweaks[it.key()] = Json{{"avg_gain", lt_member(it.value(), "avg_gain")},
                              {"trials", lt_member(it.value(), "trials")},
                              {"verdict", lt_member(it.value(), "verdict")}};
  out["tweaks"] = std::move(tweaks);
  return out;
}

void LearningEngine::apply_fleet_priors(const Json& priors) {
  auto hold = model_state::locked(*this);
  // Priors that are not a map, or a global slot that holds something else, change no record.
  if (priors.is_object() && lt_make_table(model_, "", lt_now_s())) {
    for (auto it = priors.begin(); it != priors.end(); ++it) {
      Json& record = model_["tweaks"][it.key()];
      if (!record.is_object()) record = lt_fresh_record();
      const double mean = lt_r2(lt_finite(lt_member(it.value(), "avg_gain")).value_or(0.0));
      const Json& strength = lt_member(it.value(), "prior_n");
      record["prior_mean"] = mean;
      // A strength that is given but is 0 is kept as 0, and effective_gain then ignores the prior.
      // The default applies only when no number was sent.
      record["prior_n"] = strength.is_number() ? lt_count(strength) : PRIOR_STRENGTH;
      // A seeded record is never current, so it never settles anything.
      if (lt_count(lt_member(record, "trials")) == 0) {
        // Only records without a local trial take on the fleet's numbers; a measured one keeps its
        // average and verdict and just gains the two prior fields. A mean of 4 is stored with an
        // effectiveness of 0.4.
        record["avg_gain"] = mean;
        record["effectiveness"] = lt_r2(std::clamp(mean / 10.0, 0.0, 1.0));
        record["verdict"] = "fleet";
        record["source"] = "fleet";
        record["confidence"] = 0.3;
      }
    }
  }
  save();
}

Json LearningEngine::fleet_share_payload(int min_trials, double noise) {
  // Read ahead of the lock for the same reason as in fleet_payload; only the combined key is
  // passed on, not its parts.
  Json cohort = cohort_descriptor()["key"];
  auto hold = model_state::locked(*this);
  Json out = Json::object();
  out["cohort"] = std::move(cohort);
  Json tweaks = Json::object();
  if (const Json* table = lt_find_table(model_, nullptr)) {
    // The bounds must be in order, so `noise` may be 0 but not negative. At 0 no draw is made and
    // the average is just rounded.
    std::uniform_real_distribution<double> perturbation(-noise, noise);
    for (auto it = table->begin(); it != table->end(); ++it) {
      if (!known_trial_key(it.key())) continue;
      const std::int64_t trials = lt_count(lt_member(it.value(), "trials"));
      const auto avg = lt_finite(lt_member(it.value(), "avg_gain"));
      if (trials < min_trials || !avg) continue;
      // Noise is added before rounding to one decimal: an average of 4.27 with a perturbation of
      // 0.21 becomes 4.48 and is shared as 4.5. A new draw is made on each call, so repeated
      // payloads differ.
      const double noised = noise > 0.0 ? *avg + perturbation(lt_generator()) : *avg;
      // The exact trial count is replaced by a range, so 7 trials are shared as "6-10".
      tweaks[it.key()] = Json{{"verdict", lt_member(it.value(), "verdict")},
                              {"avg_gain", round_half_even(noised, 1)},
                              {"trials_bucket", lt_bucket_trials(trials)}};
    }
  }
  out["tweaks"] = std::move(tweaks);
  out["contract"] = kShareContract;
  return out;
}

}  // namespace tavrin::learn::learning
