// The learning engine's situation and probe methods: per-game counts of
// labelled in-game moments (frame health, the background processes hogging
// the machine, memory state), the co-occurrence verdicts drawn from them, and
// the stored suspend-probe pairs with their verdict.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "core/number_format.h"
#include "core/text.h"
#include "learn/learning.h"
#include "learn/suspend_probe.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/platform.h"

namespace tavrin::learn::learning {

namespace {

namespace pf = platform;
using core::number_format::round_half_even;

// Stored counts are read within a range where a few sums and differences of
// them cannot overflow, whatever a hand-edited file holds.
constexpr std::int64_t kCountLimit = std::int64_t{1} << 52;

// Missing keys, a non-object parent and values that are not integers (floats, booleans, text) read
// as 0, so counters taken from a damaged file need no further checks. The clamp lets callers add
// and subtract several counts without overflowing.
std::int64_t ls_count(const Json& map, const char* key) {
  if (!map.is_object()) return 0;
  const auto it = map.find(key);
  if (it == map.end()) return 0;
  std::int64_t v = 0;
  if (it->is_number_integer())
    v = it->get<std::int64_t>();
  else if (it->is_number_unsigned())
    v = it->get<std::uint64_t>() > static_cast<std::uint64_t>(kCountLimit) ? kCountLimit
                                                                           : it->get<std::int64_t>();
  else
    return 0;
  return std::clamp(v, -kCountLimit, kCountLimit);
}

std::int64_t ls_now_whole_s() { return pf::clock().wall_ns() / 1'000'000'000; }

bool ls_text(const Json& v) { return v.is_string() && !v.get_ref<const std::string&>().empty(); }

// Requires a string: get_ref throws on another kind, so callers test with is_string or ls_text
// first.
const std::string& ls_str(const Json& v) { return v.get_ref<const std::string&>(); }

// The text list under `key` (made, or replaced when it holds another kind).
Json& ls_list(Json& parent, const char* key) {
  // The returned reference points into `parent`. Adding another member to `parent` afterwards may
  // move the list, so finish with it before doing that.
  Json& slot = parent[key];
  if (!slot.is_array()) slot = Json::array();
  return slot;
}

// Drops from the front, so for lists that grow by push_back the newest entries survive: with n =
// 3, [a, b, c, d] becomes [b, c, d].
void ls_keep_last(Json& list, std::size_t n) {
  if (list.size() > n) list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(list.size() - n));
}

bool ls_list_has(const Json& list, const std::string& text) {
  return std::any_of(list.begin(), list.end(),
                     [&](const Json& v) { return v.is_string() && ls_str(v) == text; });
}

// The match is exact and case-sensitive. Rows that pass are certain to hold a string `health`,
// which the fold later reads without checking again.
bool ls_labelled(const Json& row) {
  if (!row.is_object()) return false;
  const auto health = row.find("health");
  if (health == row.end() || !health->is_string()) return false;
  return ls_str(*health) == "healthy" || ls_str(*health) == "degraded";
}

// An empty result stands for a missing member, a member of another kind and empty text alike, so
// callers need a single test for "no id". `row` must be an object.
std::string ls_member_text(const Json& row, const char* key) {
  const auto it = row.find(key);
  if (it == row.end() || !ls_text(*it)) return {};
  return ls_str(*it);
}

// Besides starting a new game, this serves as the list of known fields when a stored entry is
// merged: members found here are checked or defaulted, others are carried over untouched.
Json ls_fresh_entry() {
  Json e = Json::object();
  e["samples"] = 0;
  e["degraded"] = 0;
  e["sessions"] = 0;
  e["hogs"] = Json::object();
  e["memory"] = Json{{"high_deg", 0}, {"high_ok", 0}, {"low_deg", 0}, {"low_ok", 0}};
  e["updated"] = 0;
  e["session_ids"] = Json::array();
  e["capture_ids"] = Json::array();
  return e;
}

// `base_deg` and `base_ok` are the game's totals just before the process was first seen.
// Subtracting them later keeps moments from before that point out of its absent side.
Json ls_fresh_hog(std::int64_t base_deg, std::int64_t base_ok) {
  Json h = Json::object();
  h["present_deg"] = 0;
  h["present_ok"] = 0;
  h["absent_deg"] = 0;
  h["absent_ok"] = 0;
  h["sessions_present"] = 0;
  h["base_deg"] = base_deg;
  h["base_ok"] = base_ok;
  h["last_seen"] = 0;
  h["session_ids"] = Json::array();
  return h;
}

// An empty side gives 0.0 rather than a division by zero. That 0.0 is not evidence of good health,
// so verdicts also test the number of observations.
double ls_rate(std::int64_t k, std::int64_t n) {
  return n > 0 ? static_cast<double>(k) / static_cast<double>(n) : 0.0;
}

double ls_round3(double v) { return round_half_even(v, 3); }

// The rates, lift and lower bound of one present/absent comparison.
struct LsComparison {
  // The rates and the lift are left unrounded for the caller to round, while `ci_low` is already
  // rounded to three places, so the verdict threshold is compared with the same figure that is
  // reported.
  std::int64_t n_present = 0, n_absent = 0;
  double present_rate = 0, absent_rate = 0, lift = 0, ci_low = 0;
};

// The bound is deliberately cautious: the low end of the present interval minus the high end of
// the absent one. With 8 degraded of 10 present and 2 of 20 absent, the rates are 0.8 and 0.1 and
// the lift is 0.7, but `ci_low` comes out smaller because both intervals have width. With no
// absent rows the upper end is 1, so `ci_low` cannot rise above 0.
LsComparison ls_compare(std::int64_t present_deg, std::int64_t present_ok, std::int64_t absent_deg,
                        std::int64_t absent_ok) {
  LsComparison c;
  c.n_present = present_deg + present_ok;
  c.n_absent = absent_deg + absent_ok;
  c.present_rate = ls_rate(present_deg, c.n_present);
  c.absent_rate = ls_rate(absent_deg, c.n_absent);
  c.lift = c.present_rate - c.absent_rate;
  c.ci_low = ls_round3(
      LearningEngine::wilson(static_cast<double>(present_deg), static_cast<double>(c.n_present)).first -
      LearningEngine::wilson(static_cast<double>(absent_deg), static_cast<double>(c.n_absent)).second);
  return c;
}

// The `situations` (or `probes`) map of the model, or null.
const Json* ls_map(const Json& model, const char* field) {
  // The pointer leads into the model itself, so use it only under the model lock and before
  // anything changes that map.
  const auto it = model.find(field);
  if (it == model.end() || !it->is_object()) return nullptr;
  return &*it;
}

// Accepts null and passes it on, which lets lookups be nested (map, then game, then process) with
// one null test at the end.
const Json* ls_child(const Json* map, const std::string& key) {
  if (!map) return nullptr;
  const auto it = map->find(key);
  if (it == map->end() || !it->is_object()) return nullptr;
  return &*it;
}

// Carries the same top-level members as a real verdict, so readers need no special case for an
// unknown game. Its `memory` holds just the verdict, without counts or rates.
Json ls_empty_verdicts(const std::string& key) {
  Json d = Json::object();
  d["game"] = key;
  d["samples"] = 0;
  d["degraded"] = 0;
  d["sessions"] = 0;
  d["enough"] = false;
  d["hogs"] = Json::array();
  d["memory"] = Json{{"verdict", "learning"}};
  return d;
}

}  // namespace

std::pair<double, double> LearningEngine::wilson(double k, double n, double z) {
  if (!(n > 0)) return {0.0, 1.0};
  const double p = k / n;
  const double z2 = z * z;
  const double d = 1.0 + z2 / n;
  const double centre = (p + z2 / (2.0 * n)) / d;
  const double half = z * std::sqrt((p * (1.0 - p) + z2 / (4.0 * n)) / n) / d;
  return {std::max(0.0, centre - half), std::min(1.0, centre + half)};
}

// Folds a batch of rows into one game's counts and answers how many rows were counted. Unlabelled
// rows and captures already counted are passed over; when none remain it returns 0 without saving.
// The order matters: base counts are filled in from the old totals, then rows are folded, then the
// absent counts are derived from the new totals.
int LearningEngine::record_situations(std::string_view game, const Json& rows) {
  auto hold = model_state::locked(*this);
  if (game.empty() || !rows.is_array()) return 0;
  std::vector<const Json*> labelled;
  for (const Json& row : rows)
    if (ls_labelled(row)) labelled.push_back(&row);
  if (labelled.empty()) return 0;

  const std::string key = core::text::lower(game);
  Json& situations = model_["situations"];
  if (!situations.is_object()) situations = Json::object();
  // Worked on a copy: a fold that adds nothing leaves the model as it was.
  // Every field is in place (in its documented order) before any reference
  // into the entry is taken; members of another kind start afresh.
  Json entry = ls_fresh_entry();
  if (const auto it = situations.find(key); it != situations.end() && it->is_object()) {
    for (auto field = it->begin(); field != it->end(); ++field) {
      const std::string& name = field.key();
      if (!entry.contains(name)) {
        entry[name] = field.value();  // a member of another version, kept
      } else if (name == "hogs" || name == "memory") {
        // A stored member of the wrong kind is ignored, leaving the empty default in place, so the
        // code below can index it as an object or array.
        if (field.value().is_object()) entry[name] = field.value();
      } else if (name == "session_ids" || name == "capture_ids") {
        if (field.value().is_array()) entry[name] = field.value();
      } else {
        // Counters are copied whatever their kind, because they are read through ls_count, which
        // turns unusable values into 0.
        entry[name] = field.value();
      }
    }
  }

  const Json& known_captures = entry["capture_ids"];
  std::vector<const Json*> fresh;
  for (const Json* row : labelled) {
    const std::string capture = ls_member_text(*row, "capture_id");
    // Makes resending a capture harmless. Rows without a capture id cannot be recognised as
    // repeats, so they count each time. Repeats inside this batch are not caught here but in the
    // fold loop.
    if (!capture.empty() && ls_list_has(known_captures, capture)) continue;
    fresh.push_back(row);
  }
  if (fresh.empty()) return 0;

  std::int64_t samples = ls_count(entry, "samples");
  std::int64_t degraded = ls_count(entry, "degraded");
  Json& hogs = entry["hogs"];

  // Rows of older documents get their base counts, taken before this fold.
  for (auto it = hogs.begin(); it != hogs.end(); ++it) {
    Json& h = it.value();
    if (!h.is_object()) h = ls_fresh_hog(0, 0);
    // Solves base + present + absent = total for the missing base. With 50 samples of which 20
    // degraded, present 5/3 and absent 10/17 (degraded/ok), the base becomes 20 - 5 - 10 = 5 and
    // 30 - 3 - 17 = 10. It must run before `samples` and `degraded` grow, or the new rows would be
    // hidden in the base.
    if (!h.contains("base_deg") || !h.contains("base_ok")) {
      h["base_deg"] = degraded - ls_count(h, "present_deg") - ls_count(h, "absent_deg");
      h["base_ok"] = (samples - degraded) - ls_count(h, "present_ok") - ls_count(h, "absent_ok");
    }
  }

  // Sessions: each new named id counts; a fold without any id is one session.
  std::set<std::string> named;
  for (const Json* row : fresh) {
    const std::string id = ls_member_text(*row, "session_id");
    if (!id.empty()) named.insert(id);
  }
  std::set<std::string> known_sessions;
  for (const Json& v : entry["session_ids"])
    if (ls_text(v)) known_sessions.insert(ls_str(v));
  std::int64_t new_sessions = 0;
  // insert reports whether the id was new, so one pass both counts new sessions and merges them
  // into the known set. If a batch mixes rows with and without ids, the rows without one add no
  // session.
  for (const std::string& id : named)
    if (known_sessions.insert(id).second) ++new_sessions;
  entry["sessions"] = ls_count(entry, "sessions") + (named.empty() ? 1 : new_sessions);
  {
    Json ids = Json::array();
    auto start = known_sessions.begin();
    // The set iterates in text order, so trimming removes the ids that sort first.
    if (known_sessions.size() > MAX_SITU_SESSION_IDS)
      std::advance(start, static_cast<std::ptrdiff_t>(known_sessions.size() - MAX_SITU_SESSION_IDS));
    for (auto it = start; it != known_sessions.end(); ++it) ids.push_back(*it);
    entry["session_ids"] = std::move(ids);
  }

  Json& memory = entry["memory"];
  std::vector<std::string> fold_captures;
  // Processes seen in rows without a session id. Being a set, it credits each of them with one
  // session for the whole fold, however many such rows named it.
  std::set<std::string> present_unnamed;
  int folded = 0;
  for (const Json* row : fresh) {
    const std::string capture = ls_member_text(*row, "capture_id");
    if (!capture.empty()) {
      // The first row of a capture wins; later rows in the batch with the same id are skipped
      // before any counter moves, and are not part of the returned number.
      if (std::find(fold_captures.begin(), fold_captures.end(), capture) != fold_captures.end()) continue;
      fold_captures.push_back(capture);
    }
    const bool is_degraded = ls_str((*row)["health"]) == "degraded";
    // Taken before this row is added, because a process first seen in it must count the row as
    // present, not as part of its base. If 4 of 10 samples were degraded and a degraded row brings
    // a new process, its base is 4/6, present_deg becomes 1, and the absent side is 5 - 4 - 1 = 0
    // and 6 - 6 - 0 = 0.
    const std::int64_t before_deg = degraded, before_ok = samples - degraded;
    ++samples;
    if (is_degraded) ++degraded;
    const std::string session = ls_member_text(*row, "session_id");

    // A set of lower-cased names, so a process listed twice in one row, or in different letter
    // case, is counted once for that moment.
    std::set<std::string> names;
    if (const auto list = row->find("hogs"); list != row->end() && list->is_array())
      for (const Json& n : *list)
        if (ls_text(n)) names.insert(core::text::lower(ls_str(n)));
    for (const std::string& name : names) {
      // Room is made before the new row is inserted, so an insertion here does not push the table
      // past MAX_HOG_ROWS. A forgotten process that returns starts over with a fresh base, and its
      // earlier counts are gone.
      if (!hogs.contains(name) && hogs.size() >= MAX_HOG_ROWS) {
        // The least recently present process is forgotten; on a tie the first.
        auto oldest = hogs.end();
        std::int64_t oldest_seen = 0;
        for (auto it = hogs.begin(); it != hogs.end(); ++it) {
          const std::int64_t seen = ls_count(it.value(), "last_seen");
          if (oldest == hogs.end() || seen < oldest_seen) {
            oldest = it;
            oldest_seen = seen;
          }
        }
        if (oldest != hogs.end()) hogs.erase(oldest);
      }
      if (!hogs.contains(name)) hogs[name] = ls_fresh_hog(before_deg, before_ok);
      // Taken only after the erase and insert above, either of which could leave an earlier
      // reference into `hogs` dangling.
      Json& h = hogs[name];
      const char* side = is_degraded ? "present_deg" : "present_ok";
      h[side] = ls_count(h, side) + 1;
      // `last_seen` is a sample number, not a time: a process present in the 57th counted moment
      // gets 57. Eviction compares these numbers, so processes from the current row rank as the
      // most recent.
      h["last_seen"] = samples;
      if (!session.empty()) {
        Json& ids = ls_list(h, "session_ids");
        // The id list is what keeps several rows of one session from raising `sessions_present`
        // more than once, so the id and the count have to be updated together.
        if (!ls_list_has(ids, session)) {
          ids.push_back(session);
          ls_keep_last(ids, MAX_SITU_SESSION_IDS);
          h["sessions_present"] = ls_count(h, "sessions_present") + 1;
        }
      } else {
        present_unnamed.insert(name);
      }
    }
    // A row without a boolean `ram_high` says nothing about memory and is left out of the four
    // cells, so their sum may be lower than `samples`.
    if (const auto ram = row->find("ram_high"); ram != row->end() && ram->is_boolean()) {
      const char* cell =
          ram->get<bool>() ? (is_degraded ? "high_deg" : "high_ok") : (is_degraded ? "low_deg" : "low_ok");
      memory[cell] = ls_count(memory, cell) + 1;
    }
    ++folded;
  }

  // The absent side counts only the rows since each process was first seen.
  for (auto it = hogs.begin(); it != hogs.end(); ++it) {
    // Absence is derived from the totals instead of being counted row by row, so rows need not
    // touch the processes they do not name. With 30 degraded in total, a base of 10 and 12
    // present, absent_deg is 8. This has to follow the loop, when totals and present counts are
    // final.
    Json& h = it.value();
    h["absent_deg"] = degraded - ls_count(h, "base_deg") - ls_count(h, "present_deg");
    h["absent_ok"] = (samples - degraded) - ls_count(h, "base_ok") - ls_count(h, "present_ok");
    if (present_unnamed.count(it.key())) h["sessions_present"] = ls_count(h, "sessions_present") + 1;
  }
  entry["samples"] = samples;
  entry["degraded"] = degraded;
  Json& captures = entry["capture_ids"];
  for (const std::string& id : fold_captures) captures.push_back(id);
  // The cap also sets how far back a resent capture is recognised: once its id has dropped off the
  // list, it would be counted as new.
  ls_keep_last(captures, MAX_SITU_CAPTURE_IDS);
  entry["updated"] = ls_now_whole_s();

  // Until this assignment the work was on the copy, so the entry in the model changes in one step
  // and is then saved. `entry` is moved from and must not be read afterwards, nor may references
  // into it.
  situations[key] = std::move(entry);
  save();
  return folded;
}

// Derives the verdicts from stored counts on each call and changes nothing in the model. They
// state co-occurrence, not cause; stored probe results are attached beside them and do not alter
// the verdict.
Json LearningEngine::situation_verdicts(std::string_view game) {
  auto hold = model_state::locked(*this);
  const std::string key = core::text::lower(game);
  const Json* entry = ls_child(ls_map(model_, "situations"), key);
  if (!entry) return ls_empty_verdicts(key);

  const std::int64_t samples = ls_count(*entry, "samples");
  const bool enough = samples >= MIN_SITU_SAMPLES;
  const Json* probes = ls_child(ls_map(model_, "probes"), key);

  Json rows = Json::array();
  if (const auto hogs = entry->find("hogs"); hogs != entry->end() && hogs->is_object()) {
    for (auto it = hogs->begin(); it != hogs->end(); ++it) {
      const Json& h = it.value();
      const LsComparison c = ls_compare(ls_count(h, "present_deg"), ls_count(h, "present_ok"),
                                        ls_count(h, "absent_deg"), ls_count(h, "absent_ok"));
      const std::int64_t sessions_present = ls_count(h, "sessions_present");
      std::string verdict = "learning";
      // Four gates must pass before a process is judged: enough samples for the game, enough
      // observations with it and without it, and enough separate sessions. Past them, "no_link"
      // means the cautious bound missed the margin, which includes cases where the lift is high
      // but the data is still thin.
      if (enough && c.n_present >= MIN_HOG_OBS && c.n_absent >= MIN_HOG_OBS &&
          sessions_present >= MIN_HOG_SESSIONS)
        verdict = c.ci_low >= LIFT_MARGIN ? "correlated" : "no_link";
      Json row = Json::object();
      row["name"] = it.key();
      row["n_present"] = c.n_present;
      row["n_absent"] = c.n_absent;
      row["sessions_present"] = sessions_present;
      row["present_degraded_rate"] = ls_round3(c.present_rate);
      row["absent_degraded_rate"] = ls_round3(c.absent_rate);
      // Lets a reader tell why a row may still be "learning": a process that is nearly always
      // running leaves too few moments without it to compare against.
      row["absent_observed"] = c.n_absent >= MIN_HOG_OBS;
      row["lift"] = ls_round3(c.lift);
      row["lift_ci_low"] = c.ci_low;
      row["verdict"] = verdict;
      // The `probe` member appears only when pairs are stored. probe_verdict locks the model again
      // while this method holds it, so the lock must allow re-entry by the same thread.
      if (const Json* stored = ls_child(probes, it.key())) {
        const auto pairs = stored->find("pairs");
        if (pairs != stored->end() && pairs->is_array() && !pairs->empty())
          row["probe"] = probe_verdict(key, it.key());
      }
      rows.push_back(std::move(row));
    }
  }
  // Strongest evidence first, by the cautious bound rather than the raw lift, so a large lift
  // resting on few moments does not lead. Ties keep the map's order.
  std::stable_sort(rows.begin(), rows.end(), [](const Json& a, const Json& b) {
    return a["lift_ci_low"].get<double>() > b["lift_ci_low"].get<double>();
  });

  // A missing memory table becomes an empty object, whose counts read as 0, and the verdict then
  // stays "learning". High memory use plays the present side and low use the absent side; no
  // session gate applies here.
  const Json memory_counts = entry->contains("memory") ? (*entry)["memory"] : Json::object();
  const LsComparison m = ls_compare(ls_count(memory_counts, "high_deg"), ls_count(memory_counts, "high_ok"),
                                    ls_count(memory_counts, "low_deg"), ls_count(memory_counts, "low_ok"));
  std::string memory_verdict = "learning";
  if (enough && m.n_present >= MIN_HOG_OBS && m.n_absent >= MIN_HOG_OBS)
    memory_verdict = m.ci_low >= LIFT_MARGIN ? "correlated" : "no_link";
  Json memory = Json::object();
  memory["n_high"] = m.n_present;
  memory["n_low"] = m.n_absent;
  memory["high_degraded_rate"] = ls_round3(m.present_rate);
  memory["low_degraded_rate"] = ls_round3(m.absent_rate);
  memory["lift"] = ls_round3(m.lift);
  memory["lift_ci_low"] = m.ci_low;
  memory["verdict"] = memory_verdict;

  Json d = Json::object();
  d["game"] = key;
  d["samples"] = samples;
  d["degraded"] = ls_count(*entry, "degraded");
  d["sessions"] = ls_count(*entry, "sessions");
  d["enough"] = enough;
  d["hogs"] = std::move(rows);
  d["memory"] = std::move(memory);
  return d;
}

Json LearningEngine::situation_summary() {
  auto hold = model_state::locked(*this);
  Json out = Json::array();
  const Json* situations = ls_map(model_, "situations");
  if (!situations) return out;
  // The names are copied out first, then each game is evaluated by situation_verdicts, which takes
  // the model lock again under this one.
  std::vector<std::string> games;
  for (auto it = situations->begin(); it != situations->end(); ++it)
    if (it.value().is_object()) games.push_back(it.key());
  for (const std::string& game : games) out.push_back(situation_verdicts(game));
  return out;
}

// Appends one control/treatment pair and answers how many are now kept, or 0 when a name is empty
// or the pair is not an object. Names are lower-cased, matching the keys probe_verdict and
// probe_pair_count look up. Past PROBE_MAX_PAIRS_KEPT the oldest pair is dropped, so the answer
// stops growing there.
int LearningEngine::record_probe(std::string_view game, std::string_view hog, const Json& pair) {
  auto hold = model_state::locked(*this);
  if (game.empty() || hog.empty() || !pair.is_object()) return 0;
  const std::string game_key = core::text::lower(game), hog_key = core::text::lower(hog);
  Json& probes = model_["probes"];
  if (!probes.is_object()) probes = Json::object();
  Json& per_game = probes[game_key];
  if (!per_game.is_object()) per_game = Json::object();
  Json& entry = per_game[hog_key];
  if (!entry.is_object()) entry = Json::object();
  Json& pairs = ls_list(entry, "pairs");
  const std::int64_t now = ls_now_whole_s();
  // A missing member is stored as null, so stored pairs share one shape even when the caller left
  // something out.
  const auto member = [&pair](const char* k) { return pair.contains(k) ? pair[k] : Json(); };
  // Its truth value, as a boolean.
  const Json first = member("treatment_first");
  // Zero, empty text, empty containers and null become false. Text is judged by being non-empty,
  // not by its meaning, so "false" counts as true.
  bool treatment_first = false;
  if (first.is_boolean())
    treatment_first = first.get<bool>();
  else if (first.is_number())
    treatment_first = first.get<double>() != 0.0;
  else if (first.is_string())
    treatment_first = !ls_str(first).empty();
  else if (!first.is_null())
    treatment_first = !first.empty();
  Json stored = Json::object();
  stored["context"] = member("context");
  stored["control"] = member("control");
  stored["treatment"] = member("treatment");
  stored["treatment_first"] = treatment_first;
  stored["ts"] = now;
  pairs.push_back(std::move(stored));
  ls_keep_last(pairs, PROBE_MAX_PAIRS_KEPT);
  const int kept = static_cast<int>(pairs.size());
  entry["updated"] = now;  // may move `pairs`: nothing reads it after this
  save();
  return kept;
}

// Analyses only pairs recorded under the same context the game has now, since pairs measured in
// different conditions are not comparable. Pairs with another context stay stored and count again
// if that context returns.
Json LearningEngine::probe_verdict(std::string_view game, std::string_view hog) {
  auto hold = model_state::locked(*this);
  const std::string game_key = core::text::lower(game), hog_key = core::text::lower(hog);
  Json context;
  if (const Json* entry = ls_child(ls_map(model_, "games"), game_key); entry && entry->contains("context"))
    context = (*entry)["context"];
  // Without a context marked "complete" no pair is used at all, even one whose stored context is
  // equal to it.
  const bool compatible = context.is_object() && context.contains("comparison_quality") &&
                          context["comparison_quality"] == Json("complete");
  Json used = Json::array();
  if (compatible) {
    if (const Json* stored = ls_child(ls_child(ls_map(model_, "probes"), game_key), hog_key)) {
      if (const auto pairs = stored->find("pairs"); pairs != stored->end() && pairs->is_array())
        for (const Json& p : *pairs)
          if (p.is_object() && p.contains("context") && p["context"] == context) used.push_back(p);
    }
  }
  // The analysis also runs on an empty list, so the answer is built the same way in each case.
  // When no pair was usable, the reason is then replaced by the context one, which therefore also
  // covers a process that has no stored pairs.
  Json out = suspend_probe::analyze(used, hog_key);
  const bool ok = compatible && !used.empty();
  out["context_compatible"] = ok;
  if (!ok) out["reason"] = PROBE_CONTEXT_REASON;
  return out;
}

// Counts stored pairs whatever their context, so the number can be higher than what probe_verdict
// actually uses.
int LearningEngine::probe_pair_count(std::string_view game, std::string_view hog) {
  auto hold = model_state::locked(*this);
  const Json* stored =
      ls_child(ls_child(ls_map(model_, "probes"), core::text::lower(game)), core::text::lower(hog));
  if (!stored) return 0;
  const auto pairs = stored->find("pairs");
  return pairs != stored->end() && pairs->is_array() ? static_cast<int>(pairs->size()) : 0;
}

}  // namespace tavrin::learn::learning
