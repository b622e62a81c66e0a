/*
 * Turns a stream of CPU, memory and GPU readings into stored episodes of sustained resource
 * pressure, grouped by game and kept in a JSON file. A sample passes from observe into the live
 * session's rows, then into averaged windows and a run of high readings, and a long enough run
 * becomes an episode in the store. The learner loads the file once at construction; after that,
 * flush writes the store out whenever its revision differs from the last saved one. lock_ guards
 * the store and live state, while save_lock_ keeps saves apart and is taken before lock_, so
 * nothing may call flush while holding lock_.
 */
#include "learn/resource_learning.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>

#include "core/file_commit.h"
#include "core/log_hook.h"
#include "core/paths.h"
#include "core/safe_delete.h"
#include "core/text.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/random.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::learn::resource_learning {

namespace {

namespace pf = platform;
using core::log_hook::Level;

constexpr const char* kResourceLogger = "resource_learning";
// These texts reach the caller as the reason that status gives beside the state. They are plain
// sentences for a reader, so no logic here compares them.
constexpr const char* kWarmingReason = "Waiting for a contiguous set of available system counters.";
constexpr const char* kGatheringReason =
    "Gathering system counters. Frame timing is unavailable on this path.";
constexpr const char* kMonitoringReason =
    "Observing system resource pressure. These readings do not identify game scenes or prove frame-rate "
    "changes.";
constexpr const char* kPressureReason = "A sustained period of high system resource usage is being recorded.";
constexpr const char* kIdleReason = "Waiting for an enabled game session.";

void rl_log(Level level, std::string message) {
  core::log_hook::emit(level, kResourceLogger, std::move(message));
}

// Wall time in seconds, so 1500000000 ns gives 1.5. Ages are checked against timestamps saved by
// earlier runs, which a clock that restarts with the process could not do.
double rl_now() { return static_cast<double>(pf::clock().wall_ns()) / 1e9; }

// The length of valid UTF-8 in characters; nothing for invalid UTF-8.
std::optional<std::size_t> rl_chars(std::string_view s, char32_t* first, char32_t* last) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the sequence length: 0x41 is below 0x80 and stands alone, while 0xE2
    // shifted right by 4 is 0xE and announces three bytes. A length of 0 marks a byte that cannot
    // start a character.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) return std::nullopt;
    char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < len; ++k) {
      const unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc >> 6) != 0x2) return std::nullopt;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Refuses overlong forms, values past the Unicode range and surrogates. The bytes C0 80, for
    // instance, decode to 0 in two bytes, which is below 0x80, so the text is refused.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) ||
        (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
      return std::nullopt;
    // Both outputs stay untouched for empty text, so a caller must look at the count before it
    // uses them.
    if (n == 0) *first = cp;
    *last = cp;
    ++n;
    i += len;
  }
  return n;
}

// White space as a string's strip removes it, beyond the control characters
// the rule refuses anyway.
bool rl_blank(char32_t c) {
  return c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000 || (c >= 0x1C && c <= 0x1F);
}

bool rl_text(const Json& v, std::size_t limit) {
  return v.is_string() && valid_text(v.get_ref<const std::string&>(), limit);
}

// Gives the key under which a game is stored, so that names differing only in case meet in one
// entry. Folding can change the length of a name, which is why the result is checked against the
// limit again.
std::optional<std::string> rl_fold(std::string_view name) {
  std::optional<std::string> folded = core::text::casefold(name);
  if (!folded || !valid_text(*folded, MAX_GAME_CHARS)) return std::nullopt;
  return folded;
}

// A finite number (never a truth value).
std::optional<double> rl_number(const Json& v) {
  if (!v.is_number()) return std::nullopt;
  const double d = v.get<double>();
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

// Null passes because it means the counter was not available. Callers that need a value must test
// for null themselves. Both ends of the range, 0 and 100, are accepted.
bool rl_reading(const Json& v) {
  if (v.is_null()) return true;
  const auto d = rl_number(v);
  return d && *d >= 0.0 && *d <= 100.0;
}

// Equal size plus the presence of the listed keys leaves no room for an extra one, provided the
// list itself has no repeats.
bool rl_exact_keys(const Json& obj, std::initializer_list<const char*> keys) {
  if (!obj.is_object() || obj.size() != keys.size()) return false;
  for (const char* k : keys)
    if (!obj.contains(k)) return false;
  return true;
}

Json rl_field_list(const std::vector<std::size_t>& fields) {
  Json out = Json::array();
  for (std::size_t f : fields) out.push_back(FIELDS[f]);
  return out;
}

// The field indexes of a stored pressure list, in order; nothing when the list is no such list.
std::optional<std::vector<std::size_t>> rl_fields_of(const Json& list) {
  if (!list.is_array()) return std::nullopt;
  std::vector<std::size_t> out;
  for (const Json& v : list) {
    if (!v.is_string()) return std::nullopt;
    const auto it = std::find_if(FIELDS.begin(), FIELDS.end(),
                                 [&](const char* f) { return v.get_ref<const std::string&>() == f; });
    if (it == FIELDS.end()) return std::nullopt;
    const std::size_t index = static_cast<std::size_t>(it - FIELDS.begin());
    // Comparing with the last index is enough for both rules: indexes 0, 2 pass, while 2, 0 and 1,
    // 1 stop at their second entry.
    if (!out.empty() && index <= out.back()) return std::nullopt;  // distinct, in FIELDS order
    out.push_back(index);
  }
  return out;
}

// Recomputes the pressure list from the window's own means and demands an exact match, so the
// threshold test here has to stay the same as the one in window_of. A window with no reading at
// all is refused.
bool rl_valid_window(const Json& w) {
  if (!rl_exact_keys(w, {"start_ts", "end_ts", "cpu_pct", "memory_pct", "gpu_pct", "pressure"})) return false;
  const auto start = rl_number(w["start_ts"]), end = rl_number(w["end_ts"]);
  if (!start || !end || *start < 1 || *end < *start) return false;
  std::vector<std::size_t> expected;
  bool any = false;
  for (std::size_t f = 0; f < FIELDS.size(); ++f) {
    const Json& r = w[FIELDS[f]];
    if (!rl_reading(r)) return false;
    if (r.is_null()) continue;
    any = true;
    if (r.get<double>() >= ENTER[f]) expected.push_back(f);
  }
  const auto pressure = rl_fields_of(w["pressure"]);
  return any && pressure && *pressure == expected;
}

// Checks run from the outer shape inward, since later ones read values whose type an earlier one
// has established. The ids set is shared by the whole store, which makes an id unique across games
// and not just within one.
bool rl_valid_episode(const Json& e, const std::string& game, std::set<std::string>& ids, std::string* why) {
  const auto fail = [why](const char* what) {
    if (why) *why = what;
    return false;
  };
  if (!rl_exact_keys(e, {"id", "game", "session_id", "start_ts", "end_ts", "pressure", "buildup", "samples",
                         "peak", "source"}))
    return fail("an episode has other keys");
  if (!rl_text(e["id"], MAX_ID_CHARS) || !ids.insert(e["id"].get<std::string>()).second)
    return fail("an episode id is invalid or repeated");
  if (!e["game"].is_string() || e["game"].get_ref<const std::string&>() != game)
    return fail("an episode is filed under another game");
  if (!rl_text(e["session_id"], MAX_SESSION_CHARS)) return fail("an episode's session id is invalid");
  if (!e["source"].is_string() || e["source"].get_ref<const std::string&>() != SOURCE)
    return fail("an episode names another source");
  const auto start = rl_number(e["start_ts"]), end = rl_number(e["end_ts"]);
  if (!start || !end || *start < 1 || *end < *start) return fail("an episode's times are invalid");
  const auto pressure = rl_fields_of(e["pressure"]);
  if (!pressure || pressure->empty()) return fail("an episode's pressure is invalid");
  const Json& samples = e["samples"];
  if (!samples.is_number_integer() || samples.get<std::int64_t>() < static_cast<std::int64_t>(MIN_SAMPLES) ||
      samples.get<std::int64_t>() > SAMPLE_CAP)
    return fail("an episode's sample count is invalid");
  const Json& peak = e["peak"];
  if (!rl_exact_keys(peak, {"cpu_pct", "memory_pct", "gpu_pct"})) return fail("an episode's peak is invalid");
  for (const char* f : FIELDS)
    if (!rl_reading(peak[f])) return fail("an episode's peak is invalid");
  // Each field named as pressure must have a peak that reached its entry threshold. Episodes built
  // in observe meet this because every sample behind a listed field was at or above that
  // threshold.
  for (std::size_t f : *pressure)
    if (peak[FIELDS[f]].is_null() || peak[FIELDS[f]].get<double>() < ENTER[f])
      return fail("an episode's peak is below its pressure");
  const Json& buildup = e["buildup"];
  if (!buildup.is_array() || buildup.size() > MAX_BUILDUP) return fail("an episode's buildup is invalid");
  // A buildup window may end exactly when the episode starts but not later. This matches the
  // filter that observe applies when it picks the windows.
  for (const Json& w : buildup)
    if (!rl_valid_window(w) || w["end_ts"].get<double>() > *start)
      return fail("an episode's buildup is invalid");
  return true;
}

// Two hex digits per byte, so 16 bytes give 32 characters. A short result throws rather than
// yielding an id or file name that might repeat.
std::string rl_random_hex(std::size_t bytes) {
  std::string hex = pf::random().hex(bytes);
  if (hex.size() != 2 * bytes) throw std::runtime_error("The random source failed");
  return hex;
}

}  // namespace

// The limit counts characters, not bytes, so a three-byte character uses up one. Empty text,
// blanks at either end and control characters below 0x20 are refused, while blanks inside the text
// are allowed.
bool valid_text(std::string_view text, std::size_t limit) {
  char32_t first = 0, last = 0;
  const auto n = rl_chars(text, &first, &last);
  if (!n || *n < 1 || *n > limit) return false;
  if (rl_blank(first) || rl_blank(last)) return false;
  return std::none_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; });
}

// The same rules guard both directions: load refuses a file that breaks them, and flush refuses to
// write such a store. A new field or a changed limit therefore affects files that already exist.
// The why pointer may be null and is written on failure only.
bool valid_store(const Json& store, std::string* why) {
  const auto fail = [why](const char* what) {
    if (why) *why = what;
    return false;
  };
  if (!rl_exact_keys(store, {"version", "games"})) return fail("the document has other keys");
  if (!store["version"].is_number_integer() || store["version"].get<std::int64_t>() != 1)
    return fail("the version is not 1");
  const Json& games = store["games"];
  if (!games.is_object() || games.size() > MAX_GAMES) return fail("the games are not an object of at most 8");
  std::set<std::string> ids;
  for (auto it = games.begin(); it != games.end(); ++it) {
    if (!valid_text(it.key(), MAX_GAME_CHARS)) return fail("a game name is invalid");
    const Json& g = it.value();
    if (!rl_exact_keys(g, {"updated_at", "episodes"})) return fail("a game has other keys");
    const auto updated = rl_number(g["updated_at"]);
    if (!updated || *updated < 1) return fail("a game's update time is invalid");
    const Json& episodes = g["episodes"];
    if (!episodes.is_array() || episodes.size() > MAX_EPISODES) return fail("a game's episodes are invalid");
    std::set<std::string> sessions;
    for (const Json& e : episodes) {
      if (!rl_valid_episode(e, it.key(), ids, why)) return false;
      sessions.insert(e["session_id"].get<std::string>());
    }
    if (sessions.size() > MAX_SESSIONS) return fail("a game holds episodes of more than 16 sessions");
  }
  return true;
}

// ---- the learner -----------------------------------------------------------------

ResourceLearning::ResourceLearning(std::optional<std::string> path)
    : path_(path ? std::move(*path) : pf::winpath::join(core::paths::data_dir(), STORE_FILE)),
      store_(Json{{"version", 1}, {"games", Json::object()}}) {
  // load and prune take no lock themselves and expect the caller to hold lock_, here as everywhere
  // else.
  std::lock_guard hold(lock_);
  load();
}

// Fills the store from the file or leaves it empty. Failures inside the try block end in a
// blocked, empty learner instead of an exception out of the constructor.
void ResourceLearning::load() {
  try {
    auto attributes = pf::files().get_file_attributes(path_);
    // A file that does not exist is a normal first start, so no error is set. Other attribute
    // errors go on to the read, where a failure is handled as damage.
    if (!attributes.ok() && pf::err::not_found(attributes.error)) {
      prune(rl_now());
      return;
    }
    const std::string bytes =
        core::safe_delete::read_file_within(path_, pf::winpath::parent(path_), std::nullopt, MAX_BYTES);
    if (bytes.size() > MAX_BYTES) throw std::invalid_argument("the file is larger than expected");
    Json doc;
    core::JsonReadOptions options;
    options.max_bytes = MAX_BYTES;
    const core::JsonReadResult read = core::parse_json(bytes, doc, options);
    if (!read.ok) throw std::runtime_error(read.message.empty() ? read.reason : read.message);
    std::string why;
    if (!valid_store(doc, &why)) throw std::runtime_error(why);
    // Names that fold together are one game.
    Json games = Json::object();
    bool changed = false;
    for (auto it = doc["games"].begin(); it != doc["games"].end(); ++it) {
      const std::optional<std::string> folded = rl_fold(it.key());
      if (!folded) throw std::runtime_error("a game name cannot be folded");
      // A renamed or merged game makes memory differ from the file. Raising the revision below
      // marks the store as unsaved, so the next flush writes the folded form.
      if (*folded != it.key()) changed = true;
      Json game = std::move(it.value());
      // An episode repeats its game's name, and valid_store compares it with the key. Without this
      // step a renamed game would fail validation at the next save.
      for (Json& e : game["episodes"]) e["game"] = *folded;
      if (!games.contains(*folded)) {
        games[*folded] = std::move(game);
        continue;
      }
      changed = true;
      Json& into = games[*folded];
      if (game["updated_at"].get<double>() > into["updated_at"].get<double>())
        into["updated_at"] = game["updated_at"];
      // The merged list may be out of time order and over the episode limit for now. The prune at
      // the end of load sorts and trims it.
      for (Json& e : game["episodes"]) into["episodes"].push_back(std::move(e));
    }
    store_ = Json{{"version", 1}, {"games", std::move(games)}};
    if (changed) ++revision_;
  } catch (const std::exception& e) {
    store_ = Json{{"version", 1}, {"games", Json::object()}};
    // While this is set, flush returns before it writes, so the unreadable file is left as it is.
    // Observing still works in memory, and clear lifts the block.
    blocked_ = true;
    storage_error_ = DAMAGED_ERROR;
    rl_log(Level::warning, std::string("Saved resource observations could not be read: ") + e.what());
  }
  prune(rl_now());
}

// Applies the limits in a fixed order: episode age, sessions per game, episodes per game, then age
// and number of games. Expired episodes go first so that they cannot take a place from a current
// one. The caller holds lock_, and pointers into an episode list do not survive this call.
void ResourceLearning::prune(double now) {
  bool changed = false;
  Json& games = store_["games"];
  for (auto it = games.begin(); it != games.end(); ++it) {
    Json& episodes = it.value()["episodes"];
    std::vector<Json> kept;
    for (const Json& e : episodes) {
      const double end = e["end_ts"].get<double>();
      // Episodes are copied, not moved, because the old list is still needed for the comparison
      // that detects a change. The upper bound tolerates times slightly ahead of the clock but
      // drops those further in the future.
      if (end >= now - MAX_AGE_S && end <= now + MAX_GAP_S) kept.push_back(e);
    }
    // Oldest first. Both the session table and the episode trim below rely on this order.
    std::stable_sort(kept.begin(), kept.end(), [](const Json& a, const Json& b) {
      return a["end_ts"].get<double>() < b["end_ts"].get<double>();
    });
    // The sessions seen most recently, by their latest end time.
    std::map<std::string, double> last_end;
    // Later episodes overwrite earlier ones, so with ascending times the value left for a session
    // is its latest end. Ends of 10 and 40 in one session leave 40.
    for (const Json& e : kept) last_end[e["session_id"].get<std::string>()] = e["end_ts"].get<double>();
    if (last_end.size() > MAX_SESSIONS) {
      std::vector<std::pair<double, std::string>> order;
      for (const auto& [s, t] : last_end) order.emplace_back(t, s);
      std::stable_sort(order.begin(), order.end(),
                       [](const auto& a, const auto& b) { return a.first > b.first; });
      std::set<std::string> recent;
      for (std::size_t i = 0; i < MAX_SESSIONS; ++i) recent.insert(order[i].second);
      std::erase_if(kept, [&](const Json& e) { return !recent.count(e["session_id"].get<std::string>()); });
    }
    // Erases from the front, which removes the oldest episodes and keeps the newest MAX_EPISODES.
    if (kept.size() > MAX_EPISODES) kept.erase(kept.begin(), kept.end() - MAX_EPISODES);
    Json next = Json::array();
    for (Json& e : kept) next.push_back(std::move(e));
    if (next != episodes) changed = true;
    episodes = std::move(next);
  }
  // Keys are collected first because erasing inside the loop would invalidate the iterator it
  // stands on.
  std::vector<std::string> stale;
  for (auto it = games.begin(); it != games.end(); ++it) {
    const double updated = it.value()["updated_at"].get<double>();
    if (updated < now - MAX_AGE_S || updated > now + MAX_GAP_S) stale.push_back(it.key());
  }
  for (const std::string& g : stale) games.erase(g);
  if (!stale.empty()) changed = true;
  if (games.size() > MAX_GAMES) {
    std::vector<std::pair<double, std::string>> order;
    for (auto it = games.begin(); it != games.end(); ++it)
      order.emplace_back(it.value()["updated_at"].get<double>(), it.key());
    std::stable_sort(order.begin(), order.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    // The order is newest first, so the entries from index MAX_GAMES onward are the games updated
    // longest ago. With one game too many, just the last in the order goes.
    for (std::size_t i = MAX_GAMES; i < order.size(); ++i) games.erase(order[i].second);
    changed = true;
  }
  // Unchanged data leaves the revision alone. Otherwise a plain status call, which prunes too,
  // would make the store look unsaved.
  if (changed) ++revision_;
}

// Averages the rows into one window and needs at least one row, since it reads both ends and
// divides by the count. Readings of 80, 90 and 100 give a mean of 90, which then decides whether
// the field is listed as pressure.
Json ResourceLearning::window_of(const std::deque<Row>& rows) const {
  Json w = Json::object();
  w["start_ts"] = rows.front().ts;
  w["end_ts"] = rows.back().ts;
  std::vector<std::size_t> pressure;
  for (std::size_t f = 0; f < FIELDS.size(); ++f) {
    double sum = 0;
    bool every = true;
    for (const Row& r : rows) {
      if (!r.v[f]) {
        every = false;
        break;
      }
      sum += *r.v[f];
    }
    // One missing reading makes the field null, because a mean over part of the window would not
    // cover the stated time span.
    if (!every) {
      w[FIELDS[f]] = nullptr;
      continue;
    }
    const double mean = sum / static_cast<double>(rows.size());
    w[FIELDS[f]] = mean;
    if (mean >= ENTER[f]) pressure.push_back(f);
  }
  w["pressure"] = rl_field_list(pressure);
  return w;
}

// Looks the episode up by id each time, since pruning can move or remove it. The pointer leads
// into store_, so it is good only until the episode list changes. Null means that no episode is
// open or that it is no longer stored.
Json* ResourceLearning::open_episode() {
  if (!live_ || !live_->episode_id) return nullptr;
  Json& games = store_["games"];
  const auto game = games.find(live_->game);
  if (game == games.end()) return nullptr;
  for (Json& e : (*game)["episodes"])
    if (e["id"].get_ref<const std::string&>() == *live_->episode_id) return &e;
  return nullptr;
}

// Drops everything that depends on unbroken sampling but keeps the game, session, sample count and
// cooldown. An open episode stays in the store with the values it has; only the link to it is cut,
// so later samples cannot extend it. The caller holds lock_.
void ResourceLearning::interrupt(std::string reason) {
  if (!live_) return;
  ++live_revision_;
  live_->pressure.clear();
  live_->rows.clear();
  live_->windows.clear();
  live_->candidates.clear();
  live_->episode_id.reset();
  live_->recovery = 0;
  live_->state = "waiting";
  live_->reason = std::move(reason);
  live_->latest.reset();
}

// Goes through the JSON form so that typed samples meet the same checks as raw ones.
bool ResourceLearning::observe(std::string_view game, std::string_view session_id,
                               const observe::ResourceSample& sample) {
  return observe(game, session_id, sample.to_json());
}

// Returns true when the sample was taken in, whether or not it led to an episode, and false when
// it was refused or something threw. Validation happens before the lock is taken, so lock_ covers
// only the change of state.
bool ResourceLearning::observe(std::string_view game, std::string_view session_id, const Json& sample) {
  try {
    if (!valid_text(game, MAX_GAME_CHARS) || !valid_text(session_id, MAX_SESSION_CHARS)) return false;
    const std::optional<std::string> folded = rl_fold(game);
    if (!folded) return false;
    const double now = rl_now();

    // The sample as a row, or nothing when it is refused.
    std::optional<Row> row;
    if (sample.is_object()) {
      const auto ts = sample.contains("ts") ? rl_number(sample["ts"]) : std::nullopt;
      if (ts && *ts >= 1 && *ts >= now - MAX_AGE_S && *ts <= now + MAX_GAP_S) {
        Row r;
        r.ts = *ts;
        bool ok = true, any = false;
        for (std::size_t f = 0; f < FIELDS.size(); ++f) {
          const auto it = sample.find(FIELDS[f]);
          // A missing key and a null are treated alike, as a counter that is not available. A
          // value that is present but invalid refuses the whole sample instead of just that field.
          if (it == sample.end() || it->is_null()) continue;
          if (!rl_reading(*it)) {
            ok = false;
            break;
          }
          r.v[f] = it->get<double>();
          any = true;
        }
        if (ok && any) row = r;
      }
    }

    std::lock_guard hold(lock_);
    ++live_revision_;
    // Another game or session starts from a new Live, so rows, candidates and cooldown do not
    // carry over. This happens before the row is examined, which means that even a refused sample
    // switches the session.
    if (!live_ || live_->game != *folded || live_->session_id != session_id) {
      live_.emplace();
      live_->game = *folded;
      live_->session_id = std::string(session_id);
      live_->state = "warming_up";
      live_->reason = kWarmingReason;
      prune(now);
    }
    Live& live = *live_;
    // A refused sample also breaks continuity. Without this, the rows before and after it would be
    // averaged as one unbroken stretch.
    if (!row) {
      interrupt("System counters are unavailable or invalid. Waiting for fresh readings.");
      return false;
    }
    if (live.latest) {
      const double gap = row->ts - live.latest->ts;
      // Repeated and backward times count as a break just like a long pause: 100 followed by 100
      // gives a gap of 0. The new sample is not lost, as it becomes the first row after the reset.
      if (gap <= 0 || gap > MAX_GAP_S) {
        interrupt("Sample timing changed. Starting a fresh observation window.");
      } else {
        for (std::size_t f = 0; f < FIELDS.size(); ++f) {
          if (row->v[f].has_value() != live.latest->v[f].has_value()) {
            interrupt("Available system counters changed. Starting a fresh observation window.");
            // Leaving the loop here is required: interrupt has just reset live.latest, which the
            // next pass would read.
            break;
          }
        }
      }
    }
    live.latest = *row;
    live.samples = std::min(live.samples + 1, SAMPLE_CAP);
    live.rows.push_back(*row);
    while (live.rows.size() > LIVE_ROWS) live.rows.pop_front();
    live.state = "warming_up";
    live.reason = kGatheringReason;
    // Both conditions must hold, so neither many samples in a short time nor a few spread over a
    // long time makes a window.
    if (live.rows.size() < MIN_SAMPLES || live.rows.back().ts - live.rows.front().ts < MIN_DURATION_S)
      return true;

    // From here on each accepted sample adds a window over the current rows, so neighbouring
    // windows overlap.
    live.windows.push_back(window_of(live.rows));
    while (live.windows.size() > MAX_WINDOWS) live.windows.pop_front();
    live.state = "monitoring";
    live.reason = kMonitoringReason;
    Json& games = store_["games"];
    // A game gets its entry once a full window exists, so a brief session leaves no trace in the
    // store. The update time comes from the sample, not from the clock.
    if (!games.contains(live.game))
      games[live.game] = Json{{"updated_at", row->ts}, {"episodes", Json::array()}};
    games[live.game]["updated_at"] = row->ts;
    ++revision_;
    if (games.size() > MAX_GAMES) prune(now);

    std::vector<std::size_t> pressure;
    for (std::size_t f = 0; f < FIELDS.size(); ++f)
      if (row->v[f] && *row->v[f] >= ENTER[f]) pressure.push_back(f);

    if (live.episode_id) {
      bool recovered = true;
      // An episode starts on ENTER but is held open by EXIT, tested only on the fields it began
      // with. A single reading at or above EXIT sets the recovery count back to 0, so the calm
      // samples must be consecutive.
      for (std::size_t f : live.pressure)
        if (row->v[f] && *row->v[f] >= EXIT[f]) recovered = false;
      live.recovery = recovered ? live.recovery + 1 : 0;
      // The sample that completes the recovery closes the episode without being added to it. The
      // calm samples before it did extend the end time and count, because the end was not yet
      // certain.
      if (live.recovery >= static_cast<int>(MIN_SAMPLES)) {
        live.pressure.clear();
        live.episode_id.reset();
        live.recovery = 0;
        live.cooldown_until = row->ts + COOLDOWN_S;
        live.candidates.clear();
        return true;
      }
      if (Json* episode = open_episode()) {
        (*episode)["end_ts"] = row->ts;
        (*episode)["samples"] = std::min((*episode)["samples"].get<std::int64_t>() + 1, SAMPLE_CAP);
        for (std::size_t f = 0; f < FIELDS.size(); ++f) {
          if (!row->v[f]) continue;
          // Peaks follow all available fields, not just those under pressure. A null peak starts
          // from 0, so the first reading replaces it.
          Json& peak = (*episode)["peak"][FIELDS[f]];
          const double before = peak.is_number() ? peak.get<double>() : 0.0;
          peak = std::max(*row->v[f], before);
        }
        ++revision_;
      }
      live.state = "resource_pressure";
      live.reason = kPressureReason;
      return true;
    }

    // One sample without pressure ends the run of candidates. During the cooldown nothing is
    // collected either, so a new episode needs a full run that begins at or after cooldown_until.
    if (pressure.empty() || (live.cooldown_until && row->ts < *live.cooldown_until)) {
      live.candidates.clear();
      return true;
    }
    // The run must have one field that is high throughout. If the candidates hold cpu+gpu and then
    // gpu, a new sample with cpu alone shares nothing with both, so the run is dropped and starts
    // again from that sample.
    if (!live.candidates.empty()) {
      bool shared = false;
      for (std::size_t f : pressure) {
        const bool in_every =
            std::all_of(live.candidates.begin(), live.candidates.end(), [f](const Candidate& c) {
              return std::find(c.pressure.begin(), c.pressure.end(), f) != c.pressure.end();
            });
        if (in_every) shared = true;
      }
      if (!shared) live.candidates.clear();
    }
    live.candidates.push_back({*row, pressure});
    while (live.candidates.size() > CANDIDATE_ROWS) live.candidates.pop_front();
    if (live.candidates.size() < MIN_SAMPLES ||
        live.candidates.back().row.ts - live.candidates.front().row.ts < MIN_DURATION_S)
      return true;

    // Only fields high in every candidate name the episode. A run of cpu+gpu, gpu, gpu is recorded
    // as gpu pressure.
    std::vector<std::size_t> common;
    for (std::size_t f = 0; f < FIELDS.size(); ++f) {
      const bool in_every =
          std::all_of(live.candidates.begin(), live.candidates.end(), [f](const Candidate& c) {
            return std::find(c.pressure.begin(), c.pressure.end(), f) != c.pressure.end();
          });
      if (in_every) common.push_back(f);
    }
    if (common.empty()) return true;  // cannot happen: every kept candidate shares a field
    const double start = live.candidates.front().row.ts;
    Json episode = Json::object();
    episode["id"] = rl_random_hex(16);
    episode["game"] = live.game;
    episode["session_id"] = live.session_id;
    episode["start_ts"] = start;
    episode["end_ts"] = row->ts;
    episode["pressure"] = rl_field_list(common);
    Json buildup = Json::array();
    // Windows that reach past the start already contain the pressure itself and are left out. Of
    // the rest, the loop below drops the oldest until MAX_BUILDUP remain.
    for (const Json& w : live.windows)
      if (w["end_ts"].get<double>() <= start) buildup.push_back(w);
    while (buildup.size() > MAX_BUILDUP) buildup.erase(buildup.begin());
    episode["buildup"] = std::move(buildup);
    episode["samples"] = static_cast<std::int64_t>(live.candidates.size());
    Json peak = Json::object();
    for (std::size_t f = 0; f < FIELDS.size(); ++f) {
      // The highest reading of the run, or null if no candidate had the field. Starting from the
      // first reading avoids inventing a 0 for a missing counter.
      std::optional<double> high;
      for (const Candidate& c : live.candidates)
        if (c.row.v[f]) high = std::max(high.value_or(*c.row.v[f]), *c.row.v[f]);
      peak[FIELDS[f]] = high ? Json(*high) : Json();
    }
    episode["peak"] = std::move(peak);
    episode["source"] = SOURCE;
    // The id must be copied out before the episode is moved into the list below.
    live.episode_id = episode["id"].get<std::string>();
    Json& episodes = games[live.game]["episodes"];
    episodes.push_back(std::move(episode));
    while (episodes.size() > MAX_EPISODES) episodes.erase(episodes.begin());
    ++revision_;
    // These fields stay fixed while the episode is open, and the recovery test above reads them. A
    // field that rises later affects its peak but not this list.
    live.pressure = common;
    live.recovery = 0;
    live.candidates.clear();
    live.state = "resource_pressure";
    live.reason = kPressureReason;
    // Adding an episode can bring in one session too many, and this is where that limit is
    // enforced. The episodes reference must not be used afterwards, because the list is replaced.
    prune(now);
    return true;
  } catch (const std::exception& e) {
    rl_log(Level::warning, std::string("Resource observation failed: ") + e.what());
    return false;
  }
}

// A call for a session other than the live one is ignored, so a late message from a previous
// session cannot disturb the current one. An unusable reason is replaced by a general sentence
// instead of being refused.
void ResourceLearning::break_session(std::string_view session_id, std::string_view reason) {
  std::lock_guard hold(lock_);
  if (!live_ || live_->session_id != session_id) return;
  interrupt(valid_text(reason, MAX_REASON_CHARS) ? std::string(reason)
                                                 : std::string("Observation continuity was interrupted."));
}

void ResourceLearning::finish(std::string_view session_id) {
  std::lock_guard hold(lock_);
  if (!live_ || live_->session_id != session_id) return;
  interrupt("The game session ended. Saved observations remain available.");
  // Has to follow interrupt, which sets the state to waiting. The live record itself is kept, so
  // status can still show the session as finished.
  live_->state = "finished";
}

// For callers that must not wait. Nothing is returned when the lock is not obtained, which says
// nothing about whether the revision changed.
std::optional<std::uint64_t> ResourceLearning::try_live_revision() {
  std::unique_lock hold(lock_, std::try_to_lock);
  if (!hold.owns_lock()) return std::nullopt;
  return live_revision_;
}

Json ResourceLearning::live_snapshot() {
  std::unique_lock hold(lock_, std::try_to_lock);
  // Null means that the lock was not obtained. An object holding just resource_revision means that
  // nothing is live, so callers have to tell the two apart.
  if (!hold.owns_lock()) return nullptr;
  Json out = Json::object();
  out["resource_revision"] = live_revision_;
  if (!live_) return out;
  out["resource_game"] = live_->game;
  out["resource_session"] = live_->session_id;
  out["resource_state"] = live_->state;
  out["observed_at"] = live_->latest ? Json(live_->latest->ts) : Json();
  out["window_start"] = live_->rows.empty() ? Json() : Json(live_->rows.front().ts);
  Json coverage = Json::array();
  if (live_->latest)
    for (std::size_t f = 0; f < FIELDS.size(); ++f)
      if (live_->latest->v[f]) coverage.push_back(SNAPSHOT_NAMES[f]);
  out["coverage"] = std::move(coverage);
  Json pressure = Json::array();
  for (std::size_t f : live_->pressure) pressure.push_back(SNAPSHOT_NAMES[f]);
  out["pressure"] = std::move(pressure);
  return out;
}

// Gives every field a key, with null where there is no reading, so the shape is the same with or
// without a live session. The caller holds lock_ when live refers to the shared record.
Json ResourceLearning::live_record(const Live& live) const {
  Json latest = Json::object();
  latest["ts"] = live.latest ? Json(live.latest->ts) : Json();
  for (std::size_t f = 0; f < FIELDS.size(); ++f)
    latest[FIELDS[f]] = live.latest && live.latest->v[f] ? Json(*live.latest->v[f]) : Json();
  Json windows = Json::array();
  for (const Json& w : live.windows) windows.push_back(w);
  return Json{{"latest", std::move(latest)}, {"recent_windows", std::move(windows)}};
}

Json ResourceLearning::status(const std::optional<std::string>& game,
                              const std::optional<std::string>& session_id) {
  std::lock_guard hold(lock_);
  prune(rl_now());
  std::optional<std::string> chosen;
  // A name that was given but is invalid leaves chosen empty. It does not fall back to the live
  // game, which would answer for a game nobody asked about.
  if (game) {
    if (valid_text(*game, MAX_GAME_CHARS)) chosen = rl_fold(*game);
  } else if (live_) {
    chosen = live_->game;
  }
  // Live data is shown only if it fits each filter that was given. With no filter the current
  // session matches; with the live game but another session id, the state is idle while the game's
  // stored episodes still appear.
  const bool matches = live_ && (!game || (chosen && live_->game == *chosen)) &&
                       (!session_id || live_->session_id == *session_id);
  Live fresh;
  if (chosen) fresh.game = *chosen;
  const Live& shown = matches ? *live_ : fresh;

  Json out = Json::object();
  out["source"] = SOURCE;
  out["state"] = matches ? live_->state : std::string("idle");
  out["reason"] = matches ? live_->reason : std::string(kIdleReason);
  out["game"] = chosen ? Json(*chosen) : Json();
  out["session_id"] = matches ? Json(live_->session_id) : (session_id ? Json(*session_id) : Json());
  out["samples"] = shown.samples;
  Json live_part = live_record(shown);
  out["latest"] = std::move(live_part["latest"]);
  out["recent_windows"] = std::move(live_part["recent_windows"]);

  Json episodes = Json::array();
  if (chosen) {
    const Json& games = store_["games"];
    if (const auto it = games.find(*chosen); it != games.end()) episodes = (*it)["episodes"];
  }
  // Patterns: episodes grouped by their exact pressure list.
  std::vector<std::pair<Json, std::vector<const Json*>>> groups;
  // The groups hold pointers into the local episodes array. It must stay unchanged until the
  // patterns are built, which is why it is moved into the result only near the end.
  for (const Json& e : episodes) {
    // The whole list is compared, so cpu alone and cpu+gpu form two patterns and an episode counts
    // in one of them only.
    auto it =
        std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == e["pressure"]; });
    if (it == groups.end()) {
      groups.push_back({e["pressure"], {}});
      it = groups.end() - 1;
    }
    it->second.push_back(&e);
  }
  Json patterns = Json::array();
  for (const auto& [pressure, members] : groups) {
    std::string label;
    Json advice = Json::array();
    for (std::size_t f : rl_fields_of(pressure).value_or(std::vector<std::size_t>{})) {
      if (!label.empty()) label += " + ";
      label += NAMES[f];
      advice.push_back(ADVICE[f]);
    }
    // A set, because several episodes of one session count as one: three episodes from two
    // sessions give 3 observations and 2 sessions.
    std::set<std::string> sessions;
    double last_seen = 0;
    for (const Json* e : members) {
      sessions.insert((*e)["session_id"].get<std::string>());
      last_seen = std::max(last_seen, (*e)["end_ts"].get<double>());
    }
    Json p = Json::object();
    p["label"] = label + " pressure";
    p["observations"] = members.size();
    p["sessions"] = sessions.size();
    p["last_seen"] = last_seen;
    p["advice"] = std::move(advice);
    patterns.push_back(std::move(p));
  }
  std::stable_sort(patterns.begin(), patterns.end(), [](const Json& a, const Json& b) {
    return a["last_seen"].get<double>() > b["last_seen"].get<double>();
  });
  out["episodes"] = std::move(episodes);
  out["patterns"] = std::move(patterns);
  // Both flags are fixed at false, since the readings handled here are usage percentages and
  // contain no frame timing.
  out["frame_metrics_available"] = false;
  out["can_validate_fps_improvement"] = false;
  out["storage_error"] = storage_error_ ? Json(*storage_error_) : Json();
  out["save_pending"] = revision_ != saved_revision_;
  return out;
}

// Empties memory and then the file. The inner scope releases lock_ before flush, which takes
// save_lock_ first; calling it with lock_ held would reverse that order and could deadlock with a
// running save.
bool ResourceLearning::clear() {
  {
    std::lock_guard hold(lock_);
    store_ = Json{{"version", 1}, {"games", Json::object()}};
    live_.reset();
    ++live_revision_;
    blocked_ = false;
    storage_error_.reset();
    // Tells a save already under way that its copy dates from before the clear. The revision alone
    // could not, because ordinary samples raise it as well.
    ++generation_;
    ++revision_;
  }
  return flush();
}

// Copies the store under lock_ and does the checking and disk work without it, so samples are not
// held up by a slow disk. True means the file is up to date with the copied state, or that there
// was nothing to write and no error stands.
bool ResourceLearning::flush() {
  std::lock_guard save_hold(save_lock_);
  Json copy;
  std::uint64_t revision = 0, generation = 0;
  {
    std::lock_guard hold(lock_);
    try {
      prune(rl_now());
    } catch (const std::exception& e) {
      rl_log(Level::warning, std::string("Resource observations could not be pruned: ") + e.what());
    }
    if (blocked_) return false;
    if (revision_ == saved_revision_) return !storage_error_.has_value();
    copy = store_;
    revision = revision_;
    generation = generation_;
  }
  std::string tmp;
  // Holds a reference to tmp, so it acts on the name as it is at exit. It runs on return and on
  // exceptions alike; after a successful rename the temporary entry is gone and nothing is
  // deleted.
  struct TmpRemoval {
    const std::string& path;
    ~TmpRemoval() {
      if (!path.empty() && pf::files().get_file_attributes(path).ok()) (void)pf::files().delete_file(path);
    }
  } removal{tmp};
  try {
    std::string why;
    // Load would treat a store that breaks the rules as damaged, so it is stopped here while the
    // previous file is still in place. The size cap below is there for the same reason.
    if (!valid_store(copy, &why)) throw std::runtime_error("the store breaks its own rules: " + why);
    core::JsonWriteOptions options = core::JsonWriteOptions::compact_form();
    options.allow_nan = false;
    const core::JsonWriteResult text = core::dump_json(copy, options);
    if (!text.ok) throw std::runtime_error(text.message);
    if (text.text.size() > MAX_BYTES) throw std::runtime_error("the store is larger than its cap");
    const std::string folder = pf::winpath::parent(path_);
    if (!pf::files().get_file_attributes(folder).ok()) {
      const pf::WinError e = pf::files().create_directory(folder, nullptr);
      if (e != 0 && e != 183) throw core::OsError(e, folder);
    }
    // The temporary file sits beside the target, so the rename stays within one folder. The random
    // part keeps it apart from leftovers of earlier saves.
    tmp = path_ + "." + rl_random_hex(8) + ".tmp";
    {
      auto file = pf::files().create_file(tmp, pf::file_access::generic_write, pf::file_share::none, nullptr,
                                          pf::disposition::create_new, pf::file_attr::normal);
      if (!file.ok()) {
        const std::string failed = tmp;
        tmp.clear();  // not ours: an entry of that name is never removed
        throw core::OsError(file.error, failed);
      }
      auto written =
          pf::files().write_file(file.value, text.text.data(), static_cast<std::uint32_t>(text.text.size()));
      if (!written.ok()) throw core::OsError(written.error, tmp);
      if (written.value != text.text.size()) throw core::OsError(29, tmp);  // ERROR_WRITE_FAULT
      // The contents are flushed before the rename, so the final name is not given to data still
      // waiting in a cache.
      if (const pf::WinError e = pf::files().flush_file_buffers(file.value); e != 0)
        throw core::OsError(e, tmp);
    }
    if (after_write_) after_write_();
    {
      std::lock_guard hold(lock_);
      if (generation_ != generation) return false;  // a clear came in meanwhile: this copy is stale
    }
    core::file_commit::rename(tmp, path_);
    std::lock_guard hold(lock_);
    if (generation_ == generation) {
      // Records the revision that was copied, not the current one. If the copy was taken at 7 and
      // samples have since raised it to 9, the store stays pending and the next flush writes
      // again. After a clear the marks are left alone, so the flush that clear makes still has
      // work to do.
      saved_revision_ = revision;
      storage_error_.reset();
    }
    return true;
  } catch (const std::exception& e) {
    rl_log(Level::warning, std::string("Resource observations could not be saved: ") + e.what());
    std::lock_guard hold(lock_);
    // The saved revision is unchanged, so the data stays pending in memory and the next flush
    // tries again.
    if (!blocked_) storage_error_ = SAVE_ERROR;
    return false;
  }
}

// Returns a copy made under the lock, which the caller can read while sampling goes on.
Json ResourceLearning::store() const {
  std::lock_guard hold(lock_);
  return store_;
}

// Waits for the lock, unlike try_live_revision, and so has a value to return each time.
std::uint64_t ResourceLearning::live_revision() const {
  std::lock_guard hold(lock_);
  return live_revision_;
}

}  // namespace tavrin::learn::resource_learning
