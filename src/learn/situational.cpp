/*
 * Labels frame windows, condenses joined samples into rows and, while the player's opt-in is on,
 * passes a session's rows to the learning engine and reads its verdicts back as a mitigation
 * policy. The free functions are stateless: `frame_health` gives the label a sample carries as
 * `health`, and `fingerprint` turns that sample into the row `commit` later filters. The engine
 * shares two atomics between threads, the opt-in flag and a learning engine pointer it does not
 * own. The flag starts from a small JSON file and changes through `set_enabled`, which also
 * rewrites that file. Learning failures are logged and give an empty or zero answer, while a
 * failed save reaches the caller.
 */
#include "learn/situational.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <set>
#include <stdexcept>
#include <tuple>

#include "core/changegate.h"
#include "core/file_commit.h"
#include "core/log_hook.h"
#include "core/paths.h"
#include "core/safe_delete.h"
#include "core/text.h"
#include "learn/learning.h"
#include "process/process_control.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/random.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::learn::situational {

namespace {

namespace pf = platform;
using core::log_hook::Level;

constexpr const char* kSituLogger = "situational";

void si_log(Level level, std::string message) {
  core::log_hook::emit(level, kSituLogger, std::move(message));
}

// The JSON kind of a value, as the warnings name it.
std::string si_kind(const Json& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return "boolean";
  if (v.is_number()) return "number";
  if (v.is_string()) return "string";
  if (v.is_array()) return "array";
  return "object";
}

// A value as the warnings show it: its compact JSON text.
std::string si_repr(const Json& v) {
  // A value that cannot be dumped gets a placeholder, so building a warning does not depend on its
  // text being printable.
  const core::JsonWriteResult text = core::dump_json(v, core::JsonWriteOptions::compact_form());
  return text.ok ? text.text : std::string("<unprintable>");
}

// A real number read from a JSON value: a number (never a truth value) or
// text holding one; nothing when it cannot be converted.
std::optional<double> si_real(const Json& v) {
  if (v.is_number()) return v.get<double>();
  if (!v.is_string()) return std::nullopt;
  const std::string text = core::text::trim(v.get_ref<const std::string&>());
  if (text.empty()) return std::nullopt;
  double out = 0;
  // The parse must use up the whole trimmed text: " 12.5 " gives 12.5, while "12.5%" gives
  // nothing. The spellings "nan" and "inf" do parse, which is why callers check the result again.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return out;
}

// Bands a reading against its own mark. With a mark of 80, `med` starts at 0.6 * 80 = 48, so 80 is
// "high", 50 is "med" and 47 is "low". A missing, null, unconvertible or NaN reading yields no
// band rather than "low".
std::optional<std::string> si_level(const Json& sample, const char* key, double high) {
  const auto it = sample.find(key);
  if (it == sample.end() || it->is_null()) return std::nullopt;
  // An empty value counts as 0.
  const bool empty = (it->is_string() && it->get_ref<const std::string&>().empty());
  const std::optional<double> reading = empty ? std::optional<double>(0.0) : si_real(*it);
  if (!reading || std::isnan(*reading)) return std::nullopt;
  if (*reading >= high) return std::string("high");
  if (*reading >= 0.6 * high) return std::string("med");
  return std::string("low");
}

// Looks the key up with `find`, because indexing a const JSON object by a missing key is undefined
// in nlohmann::json.
Json si_copy(const Json& sample, const char* key) {
  const auto it = sample.find(key);
  return it == sample.end() ? Json() : *it;
}

// The same situation: equal health, equal lower-cased hog set, equal memory state.
using SiKey = std::tuple<std::string, std::set<std::string>, bool>;

// Builds the key `commit` compares neighbouring rows by. Load bands, temperatures and times are
// left out, so rows that differ only in those count as the same situation. Hog names are
// lower-cased into a set, so neither order nor case matters. A null `ram_high` reads as false,
// making an unread memory state equal to one that is not high.
SiKey si_situation(const Json& row) {
  std::set<std::string> hogs;
  if (const auto list = row.find("hogs"); list != row.end() && list->is_array())
    for (const Json& h : *list)
      if (h.is_string() && !h.get_ref<const std::string&>().empty())
        hogs.insert(core::text::lower(h.get_ref<const std::string&>()));
  const auto ram = row.find("ram_high");
  const bool high = ram != row.end() && ram->is_boolean() && ram->get<bool>();
  // `health` is read unchecked, so the row must have passed `si_labelled` first; `commit` keeps
  // that order.
  return {row["health"].get<std::string>(), std::move(hogs), high};
}

bool si_labelled(const Json& row) {
  if (!row.is_object()) return false;
  const auto health = row.find("health");
  return health != row.end() && health->is_string() &&
         (health->get_ref<const std::string&>() == "healthy" ||
          health->get_ref<const std::string&>() == "degraded");
}

}  // namespace

const std::string& situ_file() {
  static const std::string path = pf::winpath::join(core::paths::data_dir(), SITU_FILE_NAME);
  return path;
}

// An unset optional becomes an explicit null, so every key is present in each row. A `ram_high` of
// false therefore stays distinct from one with no reading.
Json to_json(const SituationRow& row) {
  const auto opt = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(); };
  Json j = Json::object();
  j["game"] = row.game;
  j["capture_id"] = row.capture_id;
  j["session_id"] = row.session_id;
  j["start_ts"] = row.start_ts;
  j["end_ts"] = row.end_ts;
  j["cpu"] = opt(row.cpu);
  j["gpu"] = opt(row.gpu);
  j["ram"] = opt(row.ram);
  j["ram_high"] = row.ram_high ? Json(*row.ram_high) : Json();
  j["cpu_temp"] = row.cpu_temp;
  j["gpu_temp"] = row.gpu_temp;
  j["health"] = row.health;
  j["hogs"] = row.hogs;
  return j;
}

std::optional<std::string> frame_health(const Json& metrics) {
  if (!metrics.is_object() || metrics.empty()) return std::nullopt;
  const auto read = [&metrics](const char* key) -> std::optional<double> {
    const auto it = metrics.find(key);
    // A missing or null field reads as 0. For the mean or the 99th percentile that means no label,
    // by the check on values above 0 further down; for the stutter count it just means no
    // stutters.
    if (it == metrics.end() || it->is_null()) return 0.0;
    return si_real(*it);
  };
  const std::optional<double> mean = read("frametime_avg_ms");
  const std::optional<double> p99 = read("frametime_p99_ms");
  const std::optional<double> stutters = read("stutter_count");
  if (!mean || !p99 || !stutters || !std::isfinite(*stutters)) return std::nullopt;
  // The stutter count as a whole number: its integer part.
  const double whole_stutters = std::trunc(*stutters);
  // Written as a negated comparison so that NaN is refused along with zero and negative values.
  if (!(*mean > 0) || !(*p99 > 0)) return std::nullopt;
  // With a mean of 8 ms the limit is 2.0 * 8 = 16 ms. A 99th percentile of 16 with 3 stutters is
  // degraded; 15.9 with 3 stutters, or 16 with a count of 2.9 (cut to 2), is healthy.
  if (*p99 >= DEGRADED_P99_RATIO * *mean && whole_stutters >= DEGRADED_STUTTER_MIN)
    return std::string("degraded");
  return std::string("healthy");
}

SituationRow fingerprint(const Json& sample) {
  SituationRow row;
  if (!sample.is_object()) return row;
  if (const auto game = sample.find("game"); game != sample.end() && game->is_string())
    row.game = core::text::lower(game->get_ref<const std::string&>());
  row.capture_id = si_copy(sample, "capture_id");
  row.session_id = si_copy(sample, "session_id");
  row.start_ts = si_copy(sample, "start_ts");
  row.end_ts = si_copy(sample, "end_ts");
  row.cpu = si_level(sample, "cpu", CPU_HIGH);
  row.gpu = si_level(sample, "gpu", GPU_HIGH);
  row.ram = si_level(sample, "ram", RAM_HIGH);
  // Repeats the conversion rules of `si_level`, so `ram_high` is true exactly when `ram` is
  // "high". Without a usable reading both stay unset.
  if (const auto ram = sample.find("ram"); ram != sample.end() && !ram->is_null()) {
    const bool empty = ram->is_string() && ram->get_ref<const std::string&>().empty();
    const std::optional<double> reading = empty ? std::optional<double>(0.0) : si_real(*ram);
    if (reading && !std::isnan(*reading)) row.ram_high = *reading >= RAM_HIGH;
  }
  row.cpu_temp = si_copy(sample, "cpu_temp");
  row.gpu_temp = si_copy(sample, "gpu_temp");
  row.health = si_copy(sample, "health");
  // The set removes exact repeats and sorts the names. Case is kept here, so "Chat.exe" and
  // "chat.exe" remain two entries; they merge only in the key `si_situation` builds.
  std::set<std::string> hogs;
  if (const auto list = sample.find("hogs"); list != sample.end() && list->is_array()) {
    for (const Json& h : *list) {
      if (h.is_string()) {
        if (!h.get_ref<const std::string&>().empty()) hogs.insert(h.get<std::string>());
      } else if (!h.is_null() && !(h.is_boolean() && !h.get<bool>()) &&
                 !(h.is_number() && h.get<double>() == 0) &&
                 !((h.is_array() || h.is_object()) && h.empty())) {
        hogs.insert(si_repr(h));  // a name that is no text, as text
      }
    }
  }
  row.hogs.assign(hogs.begin(), hogs.end());
  return row;
}

Json consume_events(std::span<const capture::performance_events::PerformanceEpisode> episodes) {
  const capture::performance_events::EpisodeSummary summary =
      capture::performance_events::summarize(episodes);
  // The two tallies are independent: one episode can raise both, or neither.
  int usable = 0, markers = 0;
  for (const auto& e : episodes) {
    if (e.eligible_for_profile) ++usable;
    if (e.requires_artifact) ++markers;
  }
  Json out = Json::object();
  out["observations"] = summary.observations;
  out["frames_involved"] = summary.frames_involved;
  out["by_type"] = summary.by_type;
  out["policy_version"] = summary.policy_version;
  out["usable_for_profile"] = usable;
  // A fixed list, the same whatever the episodes held.
  out["excluded_types"] = Json::array({"loading_transition"});
  out["markers"] = markers;
  return out;
}

Json to_json(const MitigationPolicy& policy) {
  return Json{
      {"suspend", policy.suspend}, {"relieve_memory", policy.relieve_memory}, {"evidence", policy.evidence}};
}

// ---- the engine ------------------------------------------------------------------

SituationEngine::SituationEngine(learning::LearningEngine* learning, std::optional<std::string> path)
    : learning_(learning), path_(path ? std::move(*path) : situ_file()) {
  load();
}

void SituationEngine::attach_learning(learning::LearningEngine* learning) { learning_.store(learning); }

// Reads the opt-in so that anything but one clear boolean leaves learning off. The flag is cleared
// first, and the early returns rely on that.
void SituationEngine::load() {
  enabled_.store(false);
  try {
    auto attributes = pf::files().get_file_attributes(path_);
    // A missing file simply means no choice was stored, so it is not logged. Other attribute
    // errors go on to the read.
    if (!attributes.ok() && pf::err::not_found(attributes.error)) return;
    const std::string bytes =
        core::safe_delete::read_file_within(path_, pf::winpath::parent(path_), std::nullopt, MAX_OPTIN_BYTES);
    Json doc;
    core::JsonReadOptions options;
    options.max_bytes = MAX_OPTIN_BYTES;
    // Every other repeated key resolves to its last value as usual; only a
    // repeat of the switch itself makes the document undecided.
    options.allow_duplicate_keys = true;
    options.collect_top_level_repeats = true;
    const core::JsonReadResult read = core::parse_json(bytes, doc, options);
    // Thrown so that a parse failure ends in the same handler as a failed read: off, with a
    // warning.
    if (!read.ok) throw std::runtime_error(read.message.empty() ? read.reason : read.message);
    // Checked before the value is looked at, since {"enabled": false, "enabled": true} would
    // otherwise resolve to true.
    if (std::find(read.repeated_keys.begin(), read.repeated_keys.end(), "enabled") !=
        read.repeated_keys.end()) {
      si_log(Level::warning,
             "situational: opt-in file repeats the 'enabled' key - staying OFF (json resolves duplicates "
             "last-wins and says nothing, so a repeated key is malformed input, not a stronger yes)");
      return;
    }
    if (!doc.is_object()) {
      si_log(Level::warning,
             "situational: opt-in file holds a " + si_kind(doc) + ", not an object \u2014 staying OFF");
      return;
    }
    const auto value = doc.find("enabled");
    if (value == doc.end()) return;
    // The number 1 and the text "true" are refused too; no conversion is tried.
    if (!value->is_boolean()) {
      si_log(Level::warning, "situational: opt-in value is " + si_kind(*value) + " " + si_repr(*value) +
                                 ", not a boolean \u2014 staying OFF (only a real `true` enables this)");
      return;
    }
    enabled_.store(value->get<bool>());
  } catch (const std::exception& e) {
    enabled_.store(false);
    si_log(Level::warning, std::string("situational: could not load opt-in: ") + e.what());
  }
}

bool SituationEngine::set_enabled(const Json& on) {
  // The wrapped body is called within this same expression, so capturing `on` by reference cannot
  // outlive the argument.
  return core::changegate::policy_change([this, &on] { return apply_choice(on); })();
}

bool SituationEngine::apply_choice(const Json& on) {
  if (!on.is_boolean()) {
    si_log(Level::warning, "situational: set_enabled(" + si_repr(on) + ") refused - " + si_kind(on) +
                               " is not a boolean, and the setting is unchanged (" +
                               (enabled_.load() ? "ON" : "OFF") + ")");
    return enabled_.load();
  }
  const bool wanted = on.get<bool>();
  // The flag changes before the file is written, so a switch-off takes effect for other threads
  // without waiting for the disk. The exchange also hands back the old value for the rollback: a
  // repeated switch-on whose save fails stays on.
  const bool previous = enabled_.exchange(wanted);
  try {
    save(wanted);
  } catch (...) {
    // A failed switch-on goes back; a switch-off stays off in memory.
    if (wanted) enabled_.store(previous);
    // Rethrown so the caller learns that the choice was not stored.
    throw;
  }
  si_log(Level::info, std::string("Situational learning: ") + (wanted ? "ON" : "OFF"));
  return wanted;
}

// Writes the whole document to a temporary file and renames it over the real one, so a failure
// partway leaves the earlier file in place.
void SituationEngine::save(bool on) {
  const std::string folder = pf::winpath::parent(path_);
  const std::string random = pf::random().hex(8);
  if (random.empty()) throw std::runtime_error("The random source failed");
  // The temporary file sits in the target's own folder, which keeps the rename within one volume.
  const std::string tmp = pf::winpath::join(folder, std::string(SAVE_TMP_PREFIX) + random + SAVE_TMP_SUFFIX);
  // The temporary file goes whatever happened.
  struct TmpRemoval {
    const std::string& path;
    ~TmpRemoval() {
      // After a successful rename the temporary name no longer exists, so the attribute check
      // fails and nothing is deleted.
      if (pf::files().get_file_attributes(path).ok()) (void)pf::files().delete_file(path);
    }
  } removal{tmp};

  core::JsonWriteOptions options;
  options.indent = 2;
  options.allow_nan = false;
  const core::JsonWriteResult text = core::dump_json(Json{{"enabled", on}}, options);
  if (!text.ok) throw std::invalid_argument(text.message);
  {
    // `create_new` fails if the name is already taken, so an existing file is not overwritten. The
    // enclosing block ends `file` before the rename, which a handle open without sharing would
    // block on Windows.
    auto file = pf::files().create_file(tmp, pf::file_access::generic_write, pf::file_share::none, nullptr,
                                        pf::disposition::create_new, pf::file_attr::normal);
    if (!file.ok()) throw core::OsError(file.error, tmp);
    auto written =
        pf::files().write_file(file.value, text.text.data(), static_cast<std::uint32_t>(text.text.size()));
    if (!written.ok()) throw core::OsError(written.error, tmp);
    if (written.value != text.text.size()) throw core::OsError(29, tmp);  // ERROR_WRITE_FAULT
    // Flushed before the rename, so the final name does not come to point at contents still
    // waiting in the system's cache.
    if (const pf::WinError e = pf::files().flush_file_buffers(file.value); e != 0)
      throw core::OsError(e, tmp);
  }
  core::file_commit::rename(tmp, path_);
}

int SituationEngine::commit(std::string_view game, const Json& rows) {
  // Loaded once into a local, so the null check and the later call use the same pointer even if
  // `attach_learning` swaps it in between.
  learning::LearningEngine* learning = learning_.load();
  if (!enabled_.load() || learning == nullptr || game.empty() || !rows.is_array() || rows.empty()) return 0;
  try {
    Json kept = Json::array();
    std::optional<SiKey> last;
    for (const Json& row : rows) {
      if (!si_labelled(row)) continue;  // a row without a known label never counts
      SiKey key = si_situation(row);
      // Only neighbouring kept rows are compared, and the first of a run stays. Situations A, A,
      // B, A give A, B, A: a situation that returns counts again. Unlabelled rows are skipped
      // earlier and do not break a run.
      if (last && *last == key) continue;  // one static scene counts once
      last = std::move(key);
      kept.push_back(row);
    }
    if (kept.empty()) return 0;
    return learning->record_situations(game, kept);
  } catch (const std::exception& e) {
    si_log(Level::warning, std::string("situational: record failed: ") + e.what());
    return 0;
  }
}

int SituationEngine::commit(std::string_view game, const std::vector<SituationRow>& rows) {
  Json list = Json::array();
  for (const SituationRow& row : rows) list.push_back(to_json(row));
  // Goes through the JSON overload, so both forms get the same label filter and the same merging
  // of repeats.
  return commit(game, list);
}

MitigationPolicy SituationEngine::policy_for(std::string_view game,
                                             const std::vector<std::string>& running_names,
                                             const std::vector<std::string>& suspend_list) {
  MitigationPolicy out;
  learning::LearningEngine* learning = learning_.load();
  if (!enabled_.load() || learning == nullptr || game.empty()) return out;
  try {
    const Json verdicts = learning->situation_verdicts(game);
    // Without enough evidence the whole policy stays empty, memory relief included.
    if (!verdicts.value("enough", false)) return out;
    // Both lists are lower-cased, so "Chat.exe" on the suspend list matches a running "chat.exe".
    std::set<std::string> suspendable, running;
    for (const std::string& n : suspend_list) suspendable.insert(core::text::lower(n));
    for (const std::string& n : running_names) running.insert(core::text::lower(n));
    for (const Json& row : verdicts["hogs"]) {
      if (row.value("verdict", std::string()) != "correlated") continue;
      const std::string name = row.value("name", std::string());
      const std::string lowered = core::text::lower(name);
      if (!suspendable.count(lowered) || !running.count(lowered)) continue;
      try {
        if (!process::process_control::action_allowed(lowered, "suspend").allowed) continue;
      } catch (const std::exception&) {
        continue;  // a check that fails skips the hog
      }
      // Correlation alone does not admit a hog: without a probe record that measured an
      // improvement it is left out.
      const auto probe = row.find("probe");
      if (probe == row.end() || !probe->is_object() ||
          probe->value("verdict", std::string()) != "measured_improvement")
        continue;
      // `suspend` and `evidence` grow together, so entry i of one belongs to entry i of the other.
      // The name keeps the case the verdict row holds.
      out.suspend.push_back(name);
      out.evidence.push_back(row);
    }
    const Json& memory = verdicts["memory"];
    // Decided apart from the hogs, so relief can be advised while `suspend` is empty.
    out.relieve_memory = memory.is_object() && memory.value("verdict", std::string()) == "correlated";
  } catch (const std::exception& e) {
    si_log(Level::warning, std::string("situational: policy failed: ") + e.what());
  }
  // After a failure partway this still returns the hogs gathered so far, each of which had passed
  // all the checks above.
  return out;
}

Json SituationEngine::status() {
  learning::LearningEngine* learning = learning_.load();
  Json out = Json::object();
  out["enabled"] = enabled_.load();
  out["has_learning"] = learning != nullptr;
  // Set before the summary is asked for, so `games` is an empty list when no engine is attached or
  // the summary fails.
  out["games"] = Json::array();
  if (learning) {
    try {
      out["games"] = learning->situation_summary();
    } catch (const std::exception& e) {
      si_log(Level::warning, std::string("situational: summary failed: ") + e.what());
    }
  }
  return out;
}

SituationEngine& build_situational() {
  // A function-local static is initialised once even when several threads call together.
  // `SITUATIONAL` is stored after the constructor returns, so a reader sees either null or an
  // engine whose opt-in is already loaded.
  static SituationEngine* engine = [] {
    auto* built = new SituationEngine(&learning::build_learning());  // lives as long as the process
    SITUATIONAL.store(built);
    return built;
  }();
  return *engine;
}

}  // namespace tavrin::learn::situational
