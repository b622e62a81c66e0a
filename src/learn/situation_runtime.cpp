/*
 * Ties frame-rate evidence about background applications to the exact configuration and measured
 * workload it was gathered under. A digest from resolve_context identifies the saved
 * configuration, and SessionRuntime::observe checks each frame window against it, reduces the
 * window to banded workload values and tracks how long that workload holds.
 * SessionRuntime::binding then offers the current context and scenario while they are stable and
 * fresh, and EvidenceStore files control and treatment pairs under a digest of game, context,
 * scenario and application. EvidenceStore::verdict recomputes its judgement from the stored pairs
 * on each call. Store changes stay in memory until flush writes them, and sessions share one
 * store, each side guarding its own state with its own lock.
 */
#include "learn/situation_runtime.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <variant>
#include <vector>

#include "capture/capture_evidence.h"
#include "core/feature_journal.h"
#include "core/file_commit.h"
#include "core/logging.h"
#include "core/safe_delete.h"
#include "core/safe_write.h"
#include "core/set_aside.h"
#include "core/text.h"
#include "core/winexec.h"
#include "game/config_tuner.h"
#include "game/terraria_config.h"
#include "learn/situational.h"
#include "learn/suspend_probe.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::learn::situation_runtime {

namespace {

namespace pf = platform;

constexpr const char* kForeignWindow = "Incomplete, stale or foreign frame window";

// Performs no check of its own, so callers pass the value through number() first.
double sr_real(const Json& v) { return v.get<double>(); }

// Whitespace alone counts as missing. The trim serves only the test; callers keep the text as it
// was given.
bool sr_text(const Json& v) {
  return v.is_string() && !core::text::trim(v.get_ref<const std::string&>()).empty();
}

// A non-object record, an absent key and an explicit null all come back as null, so lookups can be
// chained and one type check at the end covers every case.
Json sr_field(const Json& record, const char* key) {
  if (!record.is_object()) return Json();
  const auto it = record.find(key);
  return it == record.end() ? Json() : *it;
}

// The background application names a resource row lists: texts, or records
// with a text `name`.
void sr_collect_hogs(const Json& row, std::set<std::string>& into) {
  // The set removes duplicates and sorts the names, which makes the order stable for observe when
  // it cuts the list short. Names differing only in case stay separate.
  const Json hogs = sr_field(row, "hogs");
  if (!hogs.is_array()) return;
  for (const Json& h : hogs) {
    if (h.is_string() && !h.get_ref<const std::string&>().empty())
      into.insert(h.get<std::string>());
    else if (h.is_object()) {
      const Json name = sr_field(h, "name");
      if (name.is_string() && !name.get_ref<const std::string&>().empty())
        into.insert(name.get<std::string>());
    }
  }
}

// Moves `key` of `object` to the newest (last) position with `value`.
void sr_move_last(Json& object, const std::string& key, Json value) {
  // Assigning in place would leave the key at its old position, and sr_drop_oldest would then
  // evict by first insertion instead of latest update.
  object.erase(key);
  object[key] = std::move(value);
}

// Relies on the object keeping insertion order with the oldest entry in front, which sr_move_last
// maintains.
void sr_drop_oldest(Json& object, std::size_t cap) {
  while (object.size() > cap) object.erase(object.begin());
}

}  // namespace

// The minimum is inclusive. NaN and infinities are refused before the comparison, so callers can
// do arithmetic on an accepted value without checking again.
bool number(const Json& value, double minimum) {
  if (!value.is_number()) return false;  // never a truth value
  const double v = sr_real(value);
  if (!std::isfinite(v)) return false;
  return v >= minimum;
}

// Yields an identity only when process id, creation time and session are all present and well
// formed. A process id alone is not enough, because the system reuses ids after a process exits.
std::optional<TargetIdentity> target_identity(const Json& frame) {
  if (!frame.is_object()) return std::nullopt;
  const Json target = sr_field(frame, "target");
  if (!target.is_object()) return std::nullopt;
  const Json pid = sr_field(target, "pid");
  if (!pid.is_number_integer()) return std::nullopt;
  // Signed and unsigned JSON integers are range-checked in their own type. Both must lie in 1 to
  // 4294967295, so the narrowing to 32 bits at the end loses nothing.
  if (pid.is_number_unsigned()) {
    if (pid.get<std::uint64_t>() < 1 || pid.get<std::uint64_t>() > 4294967295ULL) return std::nullopt;
  } else if (pid.get<std::int64_t>() < 1 || pid.get<std::int64_t>() > 4294967295LL) {
    return std::nullopt;
  }
  const Json session = sr_field(frame, "session_id");
  if (!sr_text(session)) return std::nullopt;
  std::optional<double> created;
  // Either spelling of the creation time is accepted, but when both are present they must agree
  // exactly: 100.5 with 100.5 passes, 100.5 with 101 yields no identity.
  for (const char* key : {"created", "create_time"}) {
    if (!target.contains(key)) continue;
    const Json& v = target.at(key);
    if (!number(v, 0.001)) return std::nullopt;
    const double c = sr_real(v);
    if (created && *created != c) return std::nullopt;
    created = c;
  }
  if (!created) return std::nullopt;
  return TargetIdentity{static_cast<std::uint32_t>(pid.get<std::uint64_t>()), *created,
                        session.get<std::string>()};
}

// Hashes a canonical text form, so two objects with the same members in a different order get the
// same digest, while array order still matters. Stored bucket keys come from here, so changing an
// option below would orphan saved evidence. Throws std::invalid_argument when the value cannot be
// written, for example when it holds NaN.
std::string digest(const Json& value) {
  core::JsonWriteOptions options;
  options.sort_keys = true;
  options.compact = true;
  options.allow_nan = false;
  options.ensure_ascii = true;
  const core::JsonWriteResult text = core::dump_json(value, options);
  if (!text.ok) throw std::invalid_argument("Cannot digest the value: " + text.reason);
  return core::feature_journal::sha256_hex(text.text);
}

std::string_view context_message(ContextFault fault) {
  switch (fault) {
    case ContextFault::waiting:
      return "Waiting for configuration context";
    case ContextFault::no_reader:
      return "No supported configuration reader for this game";
    case ContextFault::multiple:
      return "Multiple game configurations; active one is unknown";
    case ContextFault::unavailable:
      return "Game configuration is unavailable";
    case ContextFault::hardware_incomplete:
      return "Hardware or driver context is incomplete";
    case ContextFault::over_budget:
      return "Configuration exceeds the read budget";
    case ContextFault::changed:
      return "Configuration changed while being read";
    case ContextFault::unreadable:
      return "Game configuration could not be read";
    case ContextFault::executable_unavailable:
      return "Game executable is unavailable";
    // Leaves the switch for the general text below, which also serves a value outside the
    // enumeration.
    case ContextFault::failed:
      break;
  }
  return "Configuration context could not be formed";
}

namespace {

// Has the same fields as a ready context except key. Its absence reads as null in sr_field, so a
// frame window carrying a real key cannot match it.
Json sr_not_ready(ContextFault fault) {
  return Json{{"version", VERSION},
              {"ready", false},
              {"scope", CONTEXT_SCOPE},
              {"limitation", CONTEXT_LIMITATION},
              {"reason", std::string(context_message(fault))}};
}

// Cheap fingerprint of a file: equal size and write time before and after a read are taken to mean
// the file did not change in between.
struct SrStamp {
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  bool operator==(const SrStamp&) const = default;
};

std::optional<SrStamp> sr_stamp(std::string_view path) {
  const auto a = pf::files().get_file_attributes(path);
  if (!a.ok()) return std::nullopt;
  return SrStamp{a.value.size, pf::filetime_to_unix_ns(a.value.last_write_time)};
}

// The catalog's one settings file of `title` in canonical form, or the fault.
std::variant<std::string, ContextFault> sr_configuration_file(const std::string& title) {
  // Overlapping patterns can reach one file by different spellings. Comparing canonical paths
  // counts it once instead of reporting several configurations.
  std::vector<std::string> found;
  for (const std::string& pattern : game::config_tuner::expanded_patterns(title)) {
    for (const std::string& candidate : game::config_tuner::matching_paths(pattern)) {
      if (game::config_tuner::catalog_allows(title, candidate) &&
          game::config_tuner::regular_file(candidate)) {
        const std::string real = core::winexec::canonical(candidate);
        if (!real.empty() && std::find(found.begin(), found.end(), real) == found.end())
          found.push_back(real);
      }
      // Two distinct files already make the active one unknowable, so the search stops here
      // without expanding the remaining patterns.
      if (found.size() > 1) return ContextFault::multiple;
    }
  }
  if (found.empty()) return ContextFault::unavailable;
  return found.front();
}

// The bytes of `path`, read once within the budget, with its size and write
// time unchanged from before the read to after it.
std::variant<std::string, ContextFault> sr_read_configuration(const std::string& path) {
  // This stamp and the one taken after the read bracket it. A write in between shows up as a
  // difference, so a half-old, half-new configuration is never hashed.
  const std::optional<SrStamp> before = sr_stamp(path);
  if (!before) return ContextFault::unavailable;
  // A file of exactly MAX_CONFIG_BYTES is still accepted.
  if (before->size > MAX_CONFIG_BYTES) return ContextFault::over_budget;
  std::string bytes;
  try {
    bytes = core::safe_delete::read_file_within(path, pf::winpath::parent(path), std::nullopt,
                                                MAX_CONFIG_BYTES + 1);
  } catch (const std::invalid_argument&) {
    return ContextFault::changed;  // it grew past the budget while it was read
  } catch (...) {
    return ContextFault::unreadable;
  }
  const std::optional<SrStamp> after = sr_stamp(path);
  // Compares the byte count with the earlier size as well as the two stamps, which catches a short
  // read. An empty file also ends here and is reported as changed.
  if (bytes.empty() || bytes.size() > MAX_CONFIG_BYTES || !after || *after != *before ||
      bytes.size() != before->size)
    return ContextFault::changed;
  return bytes;
}

}  // namespace

// Checks run in a fixed order and the first failure supplies the reason, so an ambiguous settings
// file is reported before incomplete hardware data. Exceptions do not escape: they become the
// failed fault, and the caller always gets a context record to inspect.
Json resolve_context(std::string_view game, std::string_view path, const Json& environment) {
  try {
    if (game::terraria_config::supports(game)) {
      // This game brings its own prepared context. Only the version is overwritten, and neither
      // path nor environment takes part.
      Json prepared = game::terraria_config::to_json(game::terraria_config::prepared_context());
      prepared["version"] = VERSION;
      return prepared;
    }
    const std::optional<std::string> title = game::config_tuner::title_for_exe(game);
    if (!title) return sr_not_ready(ContextFault::no_reader);
    auto file = sr_configuration_file(*title);
    if (auto* fault = std::get_if<ContextFault>(&file)) return sr_not_ready(*fault);
    const Json coverage = sr_field(environment, "hardware_coverage");
    // A missing or non-object environment gives null here, which differs from "complete" and so
    // also counts as incomplete.
    if (coverage != "complete") return sr_not_ready(ContextFault::hardware_incomplete);
    auto bytes = sr_read_configuration(std::get<std::string>(file));
    if (auto* fault = std::get_if<ContextFault>(&bytes)) return sr_not_ready(*fault);
    // An empty executable path leaves image unset and ends in executable_unavailable two lines
    // below.
    const std::optional<SrStamp> image = path.empty() ? std::nullopt : sr_stamp(path);
    const std::string image_path = path.empty() ? std::string() : core::winexec::canonical(path);
    if (!image || image_path.empty()) return sr_not_ready(ContextFault::executable_unavailable);
    // Everything that must match for measurements to be comparable goes in here. An updated
    // executable, an edited settings file or a different environment each gives a new key, and
    // evidence stored under the old one no longer applies. The game name is lowered so its
    // spelling does not split evidence.
    const Json keyed{{"version", VERSION},
                     {"game", core::text::lower(game)},
                     {"environment", environment},
                     {"image", Json::array({image_path, image->size, image->mtime_ns})},
                     {"configuration", core::feature_journal::sha256_hex(std::get<std::string>(bytes))}};
    Json ready{{"version", VERSION},
               {"ready", true},
               {"scope", CONTEXT_SCOPE},
               {"limitation", CONTEXT_LIMITATION},
               {"reason", nullptr}};
    // Only the digest leaves the function, not the executable path or the settings hash. An
    // environment that cannot be serialised throws here and is reported as failed.
    ready["key"] = digest(keyed);
    return ready;
  } catch (...) {
    return sr_not_ready(ContextFault::failed);
  }
}

// Reduces a window to coarse bands so that similar moments compare equal, since scenarios are
// matched by exact equality and hashed into keys. Returns null when a reading is missing or out of
// range, or when presentation was mixed during the window.
Json workload(const Json& frame, const Json& sample) {
  const Json cpu = sr_field(sample, "cpu");
  const Json gpu = sr_field(frame, "gpu_work_ms");
  const Json ram = sr_field(sample, "game_ram");
  const Json sync = sr_field(frame, "sync_interval_mode");
  const Json tearing = sr_field(frame, "allows_tearing_frac");
  const Json mode = sr_field(frame, "present_mode_dominant");
  if (!number(cpu) || !number(gpu) || !number(ram) || !number(sync) || !number(tearing)) return Json();
  if (!mode.is_string() || mode.get_ref<const std::string&>().empty()) return Json();
  if (sr_real(cpu) > 100.0 || sr_real(ram) > 100.0) return Json();
  const double tear = sr_real(tearing);
  // A fraction between 0 and 1 means tearing was allowed for only part of the window, so the
  // window describes no single presentation state.
  if (tear != 0.0 && tear != 1.0) return Json();
  const Json dist = sr_field(frame, "present_mode_dist");
  const Json share = sr_field(dist, mode.get_ref<const std::string&>().c_str());
  // The dominant present mode must cover at least 98 percent of the distribution: 0.985 passes,
  // 0.97 makes the whole workload null.
  if (!number(share) || sr_real(share) < 0.98) return Json();
  Json s = Json::object();
  // Bands are 10 points of CPU, 2 ms of GPU work and 5 points of RAM. For example CPU 47 gives 4,
  // GPU 7.3 ms gives 3 and RAM 63 gives 12. Values either side of an edge, such as CPU 49.9 and
  // 50, are different scenarios.
  s["cpu_band"] = static_cast<long long>(std::floor(sr_real(cpu) / 10.0));
  s["gpu_work_band"] = static_cast<long long>(std::floor(sr_real(gpu) / 2.0));
  s["game_ram_band"] = static_cast<long long>(std::floor(sr_real(ram) / 5.0));
  s["present_mode"] = mode;
  s["sync_interval"] = sync;
  s["tearing"] = tear == 1.0 ? 1 : 0;
  return s;
}

// ---------------------------------------------------------------------------
// EvidenceStore

EvidenceStore::EvidenceStore(std::string path) : path_(std::move(path)) { load(); }

// Null means that no load or save failure is outstanding; a successful flush resets it.
Json EvidenceStore::error() const {
  std::lock_guard guard(lock_);
  return error_;
}
// Advances when pairs, holds or a clear could alter a verdict. Recording an episode does not move
// it, so it can be watched without noise from episodes.
std::uint64_t EvidenceStore::pair_revision() const {
  std::lock_guard guard(lock_);
  return pair_revision_;
}
// The revision contained in the last successful write. While it differs from revision(), there are
// changes that flush has yet to store.
std::uint64_t EvidenceStore::saved_revision() const {
  std::lock_guard guard(lock_);
  return saved_revision_;
}
std::uint64_t EvidenceStore::revision() const {
  std::lock_guard guard(lock_);
  return revision_;
}
Json EvidenceStore::buckets() const {
  std::lock_guard guard(lock_);
  return buckets_;
}
Json EvidenceStore::holds() const {
  std::lock_guard guard(lock_);
  return holds_;
}

// Runs from the constructor, before another thread can reach the object, and therefore takes no
// lock. Sizes are trimmed to the current caps, but single pairs are not validated: record and
// verdict do that each time they read them. Loading leaves revision_ alone, so it does not by
// itself cause a save.
void EvidenceStore::load() {
  bool readable = true;
  try {
    auto attributes = pf::files().get_file_attributes(path_);
    // A missing file is a normal first start: the store stays empty and no error is set. Other
    // attribute errors go on to the read.
    if (!attributes.ok() && pf::err::not_found(attributes.error)) return;
    const std::string bytes = core::safe_delete::read_file_within(path_, pf::winpath::parent(path_),
                                                                  std::nullopt, STORE_READ_BUDGET);
    Json doc;
    core::JsonReadOptions options;
    options.max_bytes = STORE_READ_BUDGET;
    const core::JsonReadResult read = core::parse_json(bytes, doc, options);
    // Throwing sends a damaged document to the handler below, which records the error and has the
    // file set aside.
    if (!read.ok) throw std::runtime_error(read.message.empty() ? read.reason : read.message);
    const Json version = sr_field(doc, "version");
    if (!version.is_number_integer() || version.get<std::int64_t>() != VERSION) {
      // Another version is read as empty, silently; the file is kept aside.
      readable = false;
    } else {
      // Keeps the newest entries, which stand at the end of the object. With a cap of 3, keys a,
      // b, c, d are cut to b, c, d in that order, so later eviction still starts with the oldest.
      const auto last = [](const Json& object, std::size_t cap) {
        std::vector<std::pair<std::string, Json>> out;
        for (auto it = object.begin(); it != object.end(); ++it) out.emplace_back(it.key(), it.value());
        if (out.size() > cap) out.erase(out.begin(), out.end() - static_cast<std::ptrdiff_t>(cap));
        return out;
      };
      const Json holds = sr_field(doc, "holds");
      if (holds.is_object())
        for (auto& [k, v] : last(holds, MAX_BUCKETS))
          if (number(v)) holds_[k] = v;
      const Json buckets = sr_field(doc, "buckets");
      if (buckets.is_object())
        for (auto& [k, v] : last(buckets, MAX_BUCKETS)) {
          if (!v.is_array()) continue;
          Json list = Json::array();
          // Skips the oldest pairs when the saved list is longer than the cap, the same end from
          // which record trims.
          const std::size_t skip = v.size() > MAX_PAIRS ? v.size() - MAX_PAIRS : 0;
          for (std::size_t i = skip; i < v.size(); ++i) list.push_back(v[i]);
          buckets_[k] = std::move(list);
        }
      const Json episodes = sr_field(doc, "episodes");
      if (episodes.is_array()) {
        const std::size_t skip = episodes.size() > MAX_EPISODES ? episodes.size() - MAX_EPISODES : 0;
        for (std::size_t i = skip; i < episodes.size(); ++i)
          if (episodes[i].is_object()) episodes_.push_back(episodes[i]);
      }
    }
  } catch (const std::exception& e) {
    readable = false;
    error_ = std::string("Could not load situational evidence: ") + e.what();
  }
  if (!readable) {
    // Set the unreadable file aside so the next save cannot overwrite it.
    try {
      core::file_commit::set_aside_unreadable(path_);
    } catch (const std::exception&) {
      // Remembered so that flush retries the move and refuses to write until it succeeds.
      set_aside_pending_ = true;
    }
  }
}

// Position in the array gives each part its meaning, so the order must not change. VERSION is
// included, which separates keys of different format versions. Case in the game and application
// names is ignored. No members are read, so no lock is needed.
std::string EvidenceStore::key(std::string_view game, const Json& context, const Json& scenario,
                               std::string_view hog) const {
  return digest(Json::array({VERSION, core::text::lower(std::string(game)), context, scenario,
                             core::text::lower(std::string(hog))}));
}

// Gate for a pair both when it is recorded and whenever it is read back, because a loaded file may
// contain arbitrary rows. Callers index the checked fields directly afterwards, so a check removed
// here must be replaced there.
bool EvidenceStore::valid(const Json& pair) {
  if (!pair.is_object()) return false;
  if (!number(sr_field(pair, "control"), 0.001) || !number(sr_field(pair, "treatment"), 0.001)) return false;
  if (!sr_field(pair, "treatment_first").is_boolean()) return false;
  const Json restored = sr_field(pair, "restored");
  // A pair counts only if it states that the treatment was undone afterwards; a missing or false
  // flag disqualifies it.
  if (!restored.is_boolean() || !restored.get<bool>()) return false;
  const Json session = sr_field(pair, "session_id");
  if (!session.is_string() || session.get_ref<const std::string&>().empty()) return false;
  if (!number(sr_field(pair, "ts"))) return false;
  const Json ids = sr_field(pair, "capture_ids");
  if (!ids.is_array() || ids.size() != 2) return false;
  for (const Json& id : ids)
    if (!id.is_string() || id.get_ref<const std::string&>().empty()) return false;
  // Control and treatment must come from two different captures, otherwise a window would be
  // compared with itself.
  if (ids[0] == ids[1]) return false;
  return capture::pair_coverage_qualified(pair);
}

// Returns false and leaves the store unchanged when the pair is unusable, reuses a capture or
// exceeds the session limit.
bool EvidenceStore::record(std::string_view game, const Json& context, const Json& scenario,
                           std::string_view hog, const Json& pair) {
  if (context.is_null() || scenario.is_null() || hog.empty() || !valid(pair)) return false;
  const std::string k = key(game, context, scenario, hog);
  std::lock_guard guard(lock_);
  // Works on a copy, so the early returns below cannot leave a half-changed or newly created empty
  // bucket behind.
  Json bucket = buckets_.contains(k) ? buckets_[k] : Json::array();
  const Json& ids = pair["capture_ids"];
  int same_session = 0;
  for (const Json& p : bucket) {
    // Stored pairs that fail validation neither block a capture id nor use up the session's
    // allowance.
    if (!valid(p)) continue;
    for (const Json& id : p["capture_ids"])
      if (id == ids[0] || id == ids[1]) return false;
    if (p["session_id"] == pair["session_id"]) ++same_session;
  }
  // A bucket takes at most three stored pairs from one session, so the fourth is refused and a
  // single long session cannot supply all the evidence.
  if (same_session >= 3) return false;
  bucket.push_back(pair);
  while (bucket.size() > MAX_PAIRS) bucket.erase(bucket.begin());
  // Moving the bucket to the end before trimming protects the one just written; the bucket left
  // unchanged longest is dropped instead.
  sr_move_last(buckets_, k, std::move(bucket));
  sr_drop_oldest(buckets_, MAX_BUCKETS);
  pair_revision_ = ++revision_;
  return true;
}

// Judges one combination from its stored pairs. The bucket and hold are copied under the lock and
// analysed outside it, so recording is not held up by the statistics. An active hold is only
// reported in recall_blocked_until and does not change the verdict, so callers must look at both.
Json EvidenceStore::verdict(std::string_view game, const Json& context, const Json& scenario,
                            std::string_view hog, std::optional<double> now) {
  const double at = now.value_or(capture::wall_seconds());
  const std::string k = key(game, context, scenario, hog);
  Json bucket = Json::array();
  Json hold;
  {
    std::lock_guard guard(lock_);
    if (buckets_.contains(k)) bucket = buckets_[k];
    if (holds_.contains(k)) hold = holds_[k];
  }
  Json kept = Json::array();
  std::set<std::string> ids;
  // Counts only pairs that fail validation. Expired pairs and repeated captures are left out
  // silently.
  long long excluded = 0;
  for (const Json& pair : bucket) {
    if (!valid(pair)) {
      ++excluded;
      continue;
    }
    const double age = at - sr_real(pair["ts"]);
    // Written as a negated range so that a timestamp in the future is skipped too, not only one
    // older than MAX_AGE.
    if (!(age >= 0.0 && age <= MAX_AGE)) continue;
    const std::string a = pair["capture_ids"][0].get<std::string>();
    const std::string b = pair["capture_ids"][1].get<std::string>();
    // record prevents repeats, but a loaded file may hold them. The first pair to use a capture
    // wins.
    if (ids.count(a) != 0 || ids.count(b) != 0) continue;
    ids.insert(a);
    ids.insert(b);
    kept.push_back(pair);
  }
  const std::string hog_name(hog);
  Json result = suspend_probe::analyze(kept, hog_name);
  std::map<std::string, std::pair<std::vector<double>, std::vector<double>>> by_session;
  // Sessions are listed by first appearance, since the map alone would sort them by id.
  std::vector<std::string> order;
  double control_sum = 0;
  for (const Json& pair : kept) {
    const std::string s = pair["session_id"].get<std::string>();
    if (by_session.count(s) == 0) order.push_back(s);
    by_session[s].first.push_back(sr_real(pair["control"]));
    by_session[s].second.push_back(sr_real(pair["treatment"]));
    control_sum += sr_real(pair["control"]);
  }
  result["sessions"] = order.size();
  result["scope"] = "Comparable measured workloads; unobserved scene differences remain";
  result["excluded_unqualified_pairs"] = excluded;
  result["qualification_reason"] =
      "Automatic recall requires both frame arms to retain validated event-window provenance.";
  // An expired hold stays stored but is shown as null once its time has passed.
  result["recall_blocked_until"] = (number(hold) && sr_real(hold) > at) ? hold : Json();
  const auto mean = [](const std::vector<double>& v) {
    double s = 0;
    for (double x : v) s += x;
    return s / static_cast<double>(v.size());
  };
  // Each session is averaged into one pair, so every session weighs the same however many pairs it
  // has. Controls of 60, 62 and 64 become a single 62. treatment_first is a fixed filler here,
  // because only ci_low is taken from this second analysis.
  Json session_pairs = Json::array();
  for (const std::string& s : order)
    session_pairs.push_back(Json{{"control", mean(by_session[s].first)},
                                 {"treatment", mean(by_session[s].second)},
                                 {"treatment_first", false}});
  const Json per_session = suspend_probe::analyze(session_pairs, hog_name);
  result["session_ci_low"] = sr_field(per_session, "ci_low");
  // The gain must reach 2 percent of the mean control rate and never less than 1 fps: a mean of
  // 120 requires 2.4, while a mean of 40 would give 0.8 and is raised to 1. No pairs also gives 1,
  // which avoids dividing by zero.
  const double required =
      kept.empty() ? 1.0 : std::max(1.0, 0.02 * control_sum / static_cast<double>(kept.size()));
  result["required_gain_fps"] = required;
  if (sr_field(result, "verdict") == "measured_improvement") {
    const Json balance = sr_field(result, "order_balance");
    // An improvement stands only with three or more sessions, a balanced treatment order, and
    // lower confidence bounds that reach the required gain for both the pooled pairs and the
    // session means.
    bool ok = order.size() >= 3 && balance.is_array() && balance.size() == 2 && number(balance[0]) &&
              number(balance[1]);
    if (ok) {
      const double first = sr_real(balance[0]);
      const double second = sr_real(balance[1]);
      // Both orders need at least 3 and may differ by at most 1, so 3 and 4 pass but 3 and 5 do
      // not. This keeps drift over time from passing as a gain.
      ok = first >= 3 && second >= 3 && std::fabs(first - second) <= 1;
    }
    const Json low = sr_field(result, "ci_low");
    const Json session_low = result["session_ci_low"];
    ok = ok && number(low, required) && number(session_low, required);
    // Only a claimed improvement is downgraded; the analysis's other verdicts pass through
    // unchanged.
    if (!ok) result["verdict"] = "learning";
  }
  return result;
}

// Stores an absolute wall-clock expiry apart from the pairs, so the evidence survives the hold.
// Calling again replaces the earlier expiry, counted from the new time.
void EvidenceStore::hold_recall(std::string_view game, const Json& context, const Json& scenario,
                                std::string_view hog, std::optional<double> now) {
  const double at = now.value_or(capture::wall_seconds());
  const std::string k = key(game, context, scenario, hog);
  std::lock_guard guard(lock_);
  sr_move_last(holds_, k, at + RECALL_HOLD_S);
  sr_drop_oldest(holds_, MAX_BUCKETS);
  pair_revision_ = ++revision_;
}

// Raises only revision_: the episode needs saving but has no bearing on verdicts.
void EvidenceStore::episode(const Json& row) {
  std::lock_guard guard(lock_);
  episodes_.push_back(row);
  while (episodes_.size() > MAX_EPISODES) episodes_.pop_front();
  ++revision_;
}

// Revisions move forward instead of returning to zero, so the next flush sees a change and writes
// the emptied store over the saved one.
void EvidenceStore::clear() {
  std::lock_guard guard(lock_);
  buckets_ = Json::object();
  holds_ = Json::object();
  episodes_.clear();
  pair_revision_ = ++revision_;
}

// The limit is clamped to 1 to 20, so zero or a negative value still returns one episode if there
// is a match. The scan runs from the newest and the result is then reversed: with episodes a, b, c
// and a limit of 2 it picks c and b and returns b, c.
Json EvidenceStore::recent_episodes(std::optional<std::string> game, int limit) const {
  const std::size_t cap = static_cast<std::size_t>(std::clamp(limit, 1, 20));
  std::vector<Json> picked;
  {
    std::lock_guard guard(lock_);
    for (auto it = episodes_.rbegin(); it != episodes_.rend() && picked.size() < cap; ++it)
      if (!game || sr_field(*it, "game") == *game) picked.push_back(*it);
  }
  Json out = Json::array();
  for (auto it = picked.rbegin(); it != picked.rend(); ++it) out.push_back(*it);
  return out;
}

// Takes no lock itself; the caller must hold lock_ so that buckets, holds and episodes belong to
// the same revision.
Json EvidenceStore::document() const {
  Json doc = Json::object();
  doc["version"] = VERSION;
  doc["buckets"] = buckets_;
  doc["holds"] = holds_;
  Json episodes = Json::array();
  for (const Json& e : episodes_) episodes.push_back(e);
  doc["episodes"] = std::move(episodes);
  return doc;
}

// write_lock_ is held throughout, so two flushes cannot finish out of order and leave an older
// document on disk. lock_ is held only to take the snapshot and to store the outcome, so recording
// continues during the slow write.
bool EvidenceStore::flush() {
  std::lock_guard write(write_lock_);
  Json doc;
  std::uint64_t revision = 0;
  {
    std::lock_guard guard(lock_);
    if (set_aside_pending_) {
      // The unreadable file is still in the way: never write over it.
      try {
        core::file_commit::set_aside_unreadable(path_);
        set_aside_pending_ = false;
      } catch (const std::exception&) {
        return false;
      }
    }
    if (saved_revision_ == revision_) return true;
    doc = document();
    // Taken together with the document. If the snapshot is revision 7 and a pair arrives during
    // the write, revision_ becomes 8 while 7 is marked saved, so the next flush writes again.
    revision = revision_;
  }
  try {
    core::JsonWriteOptions options = core::JsonWriteOptions::compact_form();
    options.allow_nan = false;
    const core::JsonWriteResult text = core::dump_json(doc, options);
    if (!text.ok) throw std::invalid_argument(text.message.empty() ? text.reason : text.message);
    core::safe_write::write_bytes(path_, text.text, core::safe_write::Fsync::strict, true);
  } catch (const std::exception& e) {
    // saved_revision_ is left alone, so the next call tries the write again.
    std::lock_guard guard(lock_);
    error_ = std::string("Could not save situational evidence: ") + e.what();
    return false;
  }
  std::lock_guard guard(lock_);
  saved_revision_ = revision;
  error_ = Json();
  return true;
}

// ---------------------------------------------------------------------------
// SessionRuntime

SessionRuntime::SessionRuntime(std::string game_name, std::string session, std::uint32_t process_id,
                               std::optional<double> creation, EvidenceStore& evidence_store,
                               const Json& given)
    : game(std::move(game_name)),
      session_id(std::move(session)),
      pid(process_id),
      created(creation),
      store(evidence_store) {
  // A target that cannot be normalised is not stored, and observe rejects windows as long as
  // target is null. The store is used by reference and must outlive the session.
  if (const std::optional<Json> t = capture::normalize_target(given)) target = *t;
  context = Json{{"ready", false}, {"reason", std::string(context_message(ContextFault::waiting))}};
}

// Expects the caller to hold lock_. Ends the current run but keeps history, workload totals and
// the seen capture ids.
void SessionRuntime::clear_workload() {
  current = Json();
  stable = 0;
  frames.clear();
  evidence = Json::array();
}

// Drops the run together with its history and pending work, and advances observation_generation so
// that a generation noted earlier no longer matches. Workload totals survive, so earlier accepted
// windows still count in the report. Callers here already hold lock_, so that mutex must allow the
// same thread to lock it again.
void SessionRuntime::invalidate(const std::string& why) {
  std::lock_guard guard(lock_);
  clear_workload();
  reason = why;
  pending.clear();
  history.clear();
  ++observation_generation;
}

void SessionRuntime::update_context(const Json& given) {
  std::lock_guard guard(lock_);
  Json next = given.is_object() ? given : Json::object();
  // A context naming another game instance is not discarded but stored as not ready and without a
  // key, so status shows the reason. A context without a target is taken as belonging to this
  // session.
  if (next.contains("target") && (target.is_null() || !capture::same_target(next["target"], target))) {
    invalidate("The configuration context belongs to a different game instance");
    next["ready"] = false;
    next.erase("key");
    next["reason"] = "The configuration context belongs to a different game instance";
  }
  // Only a change of key or readiness makes earlier windows incomparable. A new reason alone keeps
  // the run.
  if (sr_field(next, "key") != sr_field(context, "key") ||
      sr_field(next, "ready") != sr_field(context, "ready")) {
    ++observation_generation;
    clear_workload();
    pending.clear();
    history.clear();
  }
  // The session's own identity replaces whatever the caller supplied, so later comparisons in
  // observe use one source.
  next["target"] = target;
  next["session_id"] = session_id;
  context = std::move(next);
}

// Takes one frame window through identity, context and resource checks, then derives its workload
// and extends or restarts the stable run. True means the window became the current one, not that
// the workload is stable yet. Most rejections also invalidate the run, since a gap in sound data
// breaks its continuity; a missing or repeated capture id is merely ignored.
bool SessionRuntime::observe(const Json& frame, const Json& observations, const Json& now_value) {
  std::lock_guard guard(lock_);
  if (!frame.is_object() || !number(now_value)) {
    invalidate(kForeignWindow);
    return false;
  }
  const double now = sr_real(now_value);
  const Json id = sr_field(frame, "capture_id");
  if (!id.is_string() || id.get_ref<const std::string&>().empty()) return false;
  const std::string capture_id = id.get<std::string>();
  if (std::find(seen.begin(), seen.end(), capture_id) != seen.end()) return false;
  // Remembered before the checks that follow, so a window rejected below cannot be submitted again
  // under the same id.
  seen.push_back(capture_id);
  while (seen.size() > MAX_SEEN) seen.pop_front();

  const Json start_v = sr_field(frame, "start_ts");
  const Json end_v = sr_field(frame, "end_ts");
  // The lowest double as minimum accepts every finite time, including negative ones.
  const bool times = number(start_v, -std::numeric_limits<double>::max()) &&
                     number(end_v, -std::numeric_limits<double>::max());
  const double start = times ? sr_real(start_v) : 0;
  const double end = times ? sr_real(end_v) : 0;
  // The window must have positive length, must not end in the future and must have ended within
  // WINDOW_FRESHNESS_S of now.
  bool sound = times && start < end && end <= now && now - end <= WINDOW_FRESHNESS_S;
  if (sound) {
    const std::optional<TargetIdentity> identity = target_identity(frame);
    // Process id, creation time and session must all match exactly, so a restarted game under a
    // reused process id is refused.
    sound = identity && created && *identity == TargetIdentity{pid, *created, session_id};
  }
  if (sound) {
    const std::optional<Json> normal = capture::normalize_target(frame["target"]);
    sound = normal && sr_field(*normal, "pid") == Json(pid) && created &&
            number(sr_field(*normal, "created")) && sr_real((*normal)["created"]) == *created;
  }
  sound = sound && capture::is_qualified(frame) && !target.is_null() &&
          capture::same_target(frame["target"], target) &&
          (!context.contains("target") || capture::same_target(frame["target"], context["target"]));
  for (const char* key : {"fps_p1", "frametime_avg_ms", "frametime_p99_ms"})
    sound = sound && number(sr_field(frame, key), 0.001);
  if (!sound) {
    invalidate(kForeignWindow);
    return false;
  }
  const bool ready = sr_field(context, "ready") == Json(true);
  const Json window_context = sr_field(frame, "context_key");
  // Enforced only while the context is ready. Without a ready context the window continues, so it
  // can still enter history and episodes before it is turned down further on.
  if (ready && window_context != sr_field(context, "key")) {
    invalidate("Frame window belongs to a previous configuration");
    return false;
  }

  // The resource rows covering the window, back to back.
  std::vector<Json> rows;
  if (observations.is_array())
    for (const Json& row : observations) {
      const Json rs = sr_field(row, "start_ts");
      const Json re = sr_field(row, "end_ts");
      if (!number(rs, -std::numeric_limits<double>::max()) ||
          !number(re, -std::numeric_limits<double>::max()))
        continue;
      // Strict comparisons drop rows that merely touch the window: for a window from 10 to 20, a
      // row ending at 10 is left out.
      if (sr_real(rs) < end && sr_real(re) > start) rows.push_back(row);
    }
  // Looks only at the first and last row for the outer edges, so observations must arrive in time
  // order. The loop below rules out gaps between them.
  bool covered =
      !rows.empty() && sr_real(rows.front()["start_ts"]) <= start && sr_real(rows.back()["end_ts"]) >= end;
  for (std::size_t i = 0; covered && i < rows.size(); ++i) {
    const double rs = sr_real(rows[i]["start_ts"]);
    const double re = sr_real(rows[i]["end_ts"]);
    // Neighbouring rows must share the exact same boundary time; even a tiny gap or overlap makes
    // the window uncovered.
    covered = sr_field(rows[i], "coverage_complete") == true && re - rs > 0 &&
              re - rs <= WINDOW_FRESHNESS_S && (i == 0 || rs == sr_real(rows[i - 1]["end_ts"]));
  }
  if (!covered) {
    invalidate("Waiting for a complete resource window");
    return false;
  }
  Json sample = Json::object();
  for (const char* key : {"cpu", "game_ram"}) {
    double sum = 0;
    for (const Json& row : rows) {
      const Json v = sr_field(row, key);
      if (!number(v)) {
        invalidate("Workload readings are incomplete");
        return false;
      }
      // Each row is weighted by the time it shares with the window. For a window from 10 to 20, a
      // row from 5 to 14 at 40 and one from 14 to 22 at 60 give (40*4 + 60*6)/10 = 52.
      const double overlap =
          std::min(end, sr_real(row["end_ts"])) - std::max(start, sr_real(row["start_ts"]));
      sum += sr_real(v) * overlap;
    }
    // Dividing by the window length is correct only because the coverage check has shown that the
    // overlaps add up to exactly that length.
    sample[key] = sum / (end - start);
  }

  const Json scenario = workload(frame, sample);
  const std::optional<std::string> health = situational::frame_health(frame);
  std::set<std::string> hog_set;
  for (const Json& row : rows) sr_collect_hogs(row, hog_set);
  Json hogs = Json::array();
  for (const std::string& h : hog_set) {
    // The set is sorted, so at most the first 16 names in sort order are kept.
    if (hogs.size() >= 16) break;
    hogs.push_back(h);
  }
  Json snapshot = Json::object();
  snapshot["capture_id"] = capture_id;
  snapshot["session_id"] = session_id;
  snapshot["game"] = game;
  snapshot["start_ts"] = start_v;
  snapshot["end_ts"] = end_v;
  snapshot["scenario"] = scenario;
  snapshot["context"] = window_context;
  snapshot["health"] = health ? Json(*health) : Json();
  snapshot["fps_p1"] = frame["fps_p1"];
  snapshot["frametime_p99_ms"] = frame["frametime_p99_ms"];
  snapshot["hogs"] = std::move(hogs);

  const bool passive = sr_field(frame, "evidence_kind") == "passive";
  // Only passive windows can open an episode, and a lasting slowdown adds at most one per
  // EPISODE_SPACING_S, so it does not flood the bounded list.
  if (health == std::string("degraded") && passive && end - last_episode >= EPISODE_SPACING_S) {
    Json row = snapshot;
    // History does not contain this window yet, so buildup holds just the windows that led to it.
    // Appending to history earlier would list the window twice.
    Json buildup = Json::array();
    for (const Json& h : history) buildup.push_back(h);
    row["buildup"] = std::move(buildup);
    store.episode(row);
    last_episode = end;
  }
  history.push_back(snapshot);
  while (history.size() > MAX_HISTORY) history.pop_front();

  // The window stays in history although it cannot extend a run. A null scenario, meaning mixed
  // presentation or missing readings, ends here as well.
  if (!ready || window_context != sr_field(context, "key") || scenario.is_null()) {
    clear_workload();
    const Json why = sr_field(context, "reason");
    reason = (!ready && why.is_string()) ? why.get<std::string>()
                                         : "Presentation or workload context is incomplete";
    return false;
  }
  // Evidence belongs to one scenario, so it is dropped as soon as the workload changes.
  if (!current.is_null() && current["scenario"] != scenario) evidence = Json::array();
  // A window that begins before the current one ended would count the same time twice. Starting
  // exactly at that end is allowed.
  if (!current.is_null() && start < sr_real(current["end_ts"])) {
    invalidate("Overlapping or out-of-order frame windows");
    return false;
  }
  // A run continues only with the same scenario and context and a gap of at most
  // WINDOW_FRESHNESS_S; otherwise counting restarts at 1.
  const bool continues = !current.is_null() && current["scenario"] == scenario &&
                         current["context"] == window_context &&
                         start - sr_real(current["end_ts"]) <= WINDOW_FRESHNESS_S;
  stable = continues ? stable + 1 : 1;
  current = Json{{"scenario", scenario}, {"context", window_context}, {"end_ts", end_v}};
  Json joined = frame;
  joined["scenario"] = scenario;
  joined["context"] = window_context;
  frames.push_back(std::move(joined));
  while (frames.size() > MAX_FRAMES) frames.pop_front();

  // Totals describe ordinary play, so windows that are not passive or that fall while a recall is
  // set are left out.
  if (passive && recall.is_null()) {
    const std::string bucket = digest(Json::array({window_context, scenario}));
    Json totals = workload_totals.contains(bucket) ? workload_totals[bucket]
                                                   : Json{{"context_key", window_context},
                                                          {"scenario", scenario},
                                                          {"captures", 0},
                                                          {"fps_p1_sum", 0.0},
                                                          {"fps_avg_sum", 0.0},
                                                          {"avg_captures", 0}};
    totals["captures"] = totals["captures"].get<long long>() + 1;
    totals["fps_p1_sum"] = totals["fps_p1_sum"].get<double>() + sr_real(frame["fps_p1"]);
    const Json avg = sr_field(frame, "fps_avg");
    // The average rate is optional and has its own counter, so a window without it does not pull
    // the mean down.
    if (number(avg, 0.001)) {
      totals["fps_avg_sum"] = totals["fps_avg_sum"].get<double>() + sr_real(avg);
      totals["avg_captures"] = totals["avg_captures"].get<long long>() + 1;
    }
    // The workload seen most recently moves to the end, so trimming drops the one not seen for
    // longest.
    sr_move_last(workload_totals, bucket, std::move(totals));
    sr_drop_oldest(workload_totals, MAX_WORKLOADS);
  }
  reason = stable >= 2 ? "Matching measured workload" : "Waiting for a stable workload";
  return true;
}

// Null unless the run has at least minimum_stable windows and the last ended no more than
// WINDOW_FRESHNESS_S before now. A now earlier than that end also gives null, so callers must use
// the same clock as the frame times.
Json SessionRuntime::binding(double now, int minimum_stable) const {
  std::lock_guard guard(lock_);
  if (current.is_null() || stable < minimum_stable) return Json();
  const double age = now - sr_real(current["end_ts"]);
  if (!(age >= 0.0 && age <= WINDOW_FRESHNESS_S)) return Json();
  return Json{{"context", current["context"]},
              {"scenario", current["scenario"]},
              {"session_id", session_id},
              {"evidence_epoch", epoch}};
}

Json SessionRuntime::capture() const {
  std::lock_guard guard(lock_);
  return frames.empty() ? Json() : frames.back();
}

void SessionRuntime::record_event(const std::string& kind, const std::string& why, const Json& details) {
  std::lock_guard guard(lock_);
  // A repeat of the latest event is dropped, keeping the first timestamp and details. Only
  // neighbours are compared, so A, B, A is stored as three events.
  if (!events.empty() && events.back()["kind"] == kind && events.back()["reason"] == why) return;
  Json event = Json{{"kind", kind}, {"reason", why}, {"ts", capture::wall_seconds()}};
  // Details fill in additional fields but cannot replace kind, reason or ts.
  if (details.is_object())
    for (auto it = details.begin(); it != details.end(); ++it)
      if (!event.contains(it.key())) event[it.key()] = it.value();
  events.push_back(std::move(event));
  while (events.size() > MAX_EVENTS) events.pop_front();
}

// Calls into the store while holding the session lock. The store never calls back into a session,
// so the locks are always taken in this order; keep it that way to avoid a deadlock.
Json SessionRuntime::report_snapshot() const {
  std::lock_guard guard(lock_);
  std::vector<Json> rows;
  for (auto it = workload_totals.begin(); it != workload_totals.end(); ++it) {
    const Json& t = it.value();
    const long long captures = t["captures"].get<long long>();
    // Workloads with fewer than three captures are left out, as their means would rest on too
    // little.
    if (captures < 3) continue;
    const long long avg_captures = t["avg_captures"].get<long long>();
    Json row = Json::object();
    row["key"] = it.key();
    row["context"] =
        Json{{"comparison_quality", "scoped_workload"},
             {"scope_version", 1},
             {"context_key", t["context_key"]},
             {"scenario", t["scenario"]},
             {"scope", "Same saved configuration and measured workload; scene identity is unobserved"}};
    row["frame"] =
        Json{{"captures", captures},
             {"fps_p1_mean", t["fps_p1_sum"].get<double>() / static_cast<double>(captures)},
             {"fps_avg_mean", avg_captures > 0
                                  ? Json(t["fps_avg_sum"].get<double>() / static_cast<double>(avg_captures))
                                  : Json()},
             {"aggregation", "Mean of passive capture-window metrics, not a whole-session percentile"}};
    rows.push_back(std::move(row));
  }
  // Most captured first. Ties keep the order of workload_totals, where the least recently updated
  // comes first.
  std::stable_sort(rows.begin(), rows.end(), [](const Json& a, const Json& b) {
    return a["frame"]["captures"].get<long long>() > b["frame"]["captures"].get<long long>();
  });
  // Must follow the sort, so that the eight workloads kept are the ones with the most captures.
  if (rows.size() > 8) rows.resize(8);
  Json report = Json::object();
  report["scope"] = "saved configuration and observed workloads";
  Json timeline = Json::array();
  for (const Json& e : events) timeline.push_back(e);
  report["events"] = std::move(timeline);
  report["workloads"] = Json(rows);
  report["evidence"] = evidence;
  report["episodes"] = store.recent_episodes(game, 8);
  report["collector"] = collector;
  report["reason"] = reason;
  report["storage_error"] = store.error();
  report["recovery_pending"] = !recall.is_null();
  return report;
}

// Live view of the current run, with recent windows and up to three episodes, whereas
// report_snapshot gives aggregated workloads and up to eight episodes. Both take the session lock
// before the store's.
Json SessionRuntime::status() const {
  std::lock_guard guard(lock_);
  Json out = Json::object();
  out["reason"] = reason;
  out["context"] = context;
  out["current"] = current;
  out["stable_windows"] = stable;
  out["collector"] = collector;
  out["recall"] = recall;
  out["evidence"] = evidence;
  Json recent = Json::array();
  for (const Json& h : history) recent.push_back(h);
  out["recent_windows"] = std::move(recent);
  out["episodes"] = store.recent_episodes(game, 3);
  out["storage_error"] = store.error();
  return out;
}

}  // namespace tavrin::learn::situation_runtime
