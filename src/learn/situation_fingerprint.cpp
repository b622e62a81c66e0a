/*
 * Builds one JSON record of a performance event's surroundings from loosely shaped input, then
 * trims it for storage or measures how much of it is known. `build` hands its inputs to small
 * block builders, which read keys through `member` and turn readings into records of value, status
 * and reason. `filter_for_persistence` and `completeness` later work on the finished JSON and
 * recognise those records by shape alone, through `is_leaf`. Apart from the cached version.dll
 * handle, which a mutex guards, and one constant null, no state outlives a call.
 */
#include "learn/situation_fingerprint.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <memory>
#include <mutex>
#include <set>

#include "core/feature_journal.h"
#include "core/json_values.h"
#include "core/number_format.h"
#include "core/text.h"
#include "core/winexec.h"
#include "tavrin/platform/crypto.h"
#include "tavrin/platform/file_version.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/random.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::learn::situation_fingerprint {
namespace {

namespace nf = core::number_format;
namespace wp = platform::winpath;
using core::feature_journal::sha256_hex;

constexpr std::size_t SALT_LEN = 16;
// Compared with the usable frame times, after the filter: 12 given with 3 zeros among them leave
// 9, which is too few.
constexpr std::size_t MIN_FEATURE_FRAMES = 10;
constexpr int MAX_BUCKETS = 64;

// A non-object record, a missing key and a stored null all read as null, so callers can chain
// lookups without checks. The result refers into `record` or to the static null, so `record` must
// outlive it.
const Json& member(const Json& record, const char* key) {
  static const Json NONE;
  if (!record.is_object()) return NONE;
  const auto it = record.find(key);
  return it == record.end() ? NONE : *it;
}

Json marked(MarkedValue m) { return Json(m); }

// Present when given (not null), else unknown with `reason`.
Json wrapped(const Json& value, const std::string& reason) {
  // Null is the one value taken as missing: false, 0 and an empty text are readings, so
  // `on_battery` false comes out as `ok`.
  return value.is_null() ? marked(absent(UNKNOWN, reason)) : marked(present(value));
}

// version.dll of the installed platform, loaded on first use and kept while
// that platform stays installed; a failed load is tried again next time.
platform::Result<std::shared_ptr<platform::VersionLibrary>> version_library(std::string& dll) {
  struct Loaded {
    std::mutex mu;
    std::uint64_t installation = 0;
    std::shared_ptr<platform::VersionLibrary> lib;
  };
  static Loaded loaded;
  // Set before the load is tried, so that the caller can name the path in its error text when the
  // load fails.
  dll = core::winexec::system32_tool({"version.dll"});
  // Held across the load as well, so that threads arriving together load the library once and
  // never see a handle paired with the wrong installation number.
  std::lock_guard lock(loaded.mu);
  if (loaded.lib && loaded.installation == platform::installation())
    return platform::Result<std::shared_ptr<platform::VersionLibrary>>::success(loaded.lib);
  // Drops the cache's share of an older installation's library. A caller still using it holds its
  // own shared pointer, so the library stays alive until that call is done.
  loaded.lib.reset();
  auto lib = platform::file_version().load_library(dll);
  if (lib.ok()) {
    loaded.lib = lib.value;
    loaded.installation = platform::installation();
  }
  return lib;
}

// Reads four bytes, lowest first, without a bounds check: the caller must ensure that `at + 3` is
// inside `b`. The widening to 32 bits comes before the shift, so a top byte of 0x80 or more does
// not run into the sign bit of an int.
std::uint32_t le32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
         static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

// Hashes 32 random bytes and keeps 16 hex digits, which is 64 bits of salt in printable form. A
// failed random source throws, and `build` lets that through to its caller.
std::string new_salt() {
  const std::vector<std::uint8_t> bytes = platform::random().bytes(32);
  if (bytes.empty()) throw std::runtime_error("the random source failed");
  return sha256_hex(std::string(bytes.begin(), bytes.end())).substr(0, SALT_LEN);
}

// One separator, "." and ".." resolved below the root, lower case.
std::string normalized_path(const std::string& path) {
  const std::string p = wp::normalize(path);
  const std::string root = wp::root(p);
  std::vector<std::string> kept;
  for (const std::string& c : wp::components(p)) {
    if (c == ".") continue;
    if (c == "..") {
      // A ".." with nothing left to remove is dropped, so a path cannot climb above its root: the
      // components a, .., .., b come out as b alone.
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(c);
  }
  std::string out = root;
  for (std::size_t i = 0; i < kept.size(); ++i) out += (i ? "\\" : "") + kept[i];
  return core::text::lower(out);
}

// A missing list is `unknown`, while an empty array is a present value, which keeps "not
// enumerated" apart from "no children". Each entry may be an object, a plain name or another JSON
// value, and each gives one output record, so the list keeps its length and order.
Json child_block(const Json& target, const std::string& salt) {
  const Json& children = member(target, "children");
  if (!children.is_array()) return marked(absent(UNKNOWN, "child processes not enumerated"));
  Json list = Json::array();
  for (const Json& child : children) {
    Json exe;
    Json hash = marked(absent(UNKNOWN, "no child path"));
    Json pid, created;
    if (child.is_object()) {
      const Json& name = member(child, "name");
      if (!name.is_null() && !(name.is_string() && name.get<std::string>().empty())) exe = name;
      if (member(child, "path").is_string()) hash = marked(path_hash(member(child, "path"), salt));
      pid = member(child, "pid");
      created = member(child, "create_time");
    } else if (child.is_string()) {
      if (!child.get<std::string>().empty()) exe = child;
    } else if (!child.is_null()) {
      // A number or other odd entry is kept as its JSON text instead of being dropped.
      exe = child.dump();
    }
    list.push_back(Json{{"exe", exe}, {"path_hash", hash}, {"pid", pid}, {"create_time", created}});
  }
  return marked(present(std::move(list)));
}

Json resource_block(const Json& system) {
  const Json& resources = member(system, "resources");
  const Json& capabilities = member(system, "capabilities");
  Json out = Json::object();
  for (const char* key : {"cpu", "gpu", "memory", "storage", "thermal", "network"}) {
    const std::string k = key;
    const Json& summary = member(resources, key);
    const Json& capable = member(capabilities, key);
    // The order of these tests decides the status. A supplied summary wins even over a capability
    // of false; a capability of false then wins over a null summary. The last two cases need
    // `contains`, because `member` answers null both for a key holding null (asked, nothing came
    // back) and for an absent key (never supplied).
    if (!summary.is_null())
      out[k] = marked(present(summary));
    else if (capable.is_boolean() && !capable.get<bool>())
      out[k] = marked(absent(UNAVAILABLE, "no " + k + " provider on this machine"));
    else if (resources.is_object() && resources.contains(k))
      out[k] = marked(absent(UNREADABLE, k + " provider returned nothing"));
    else
      out[k] = marked(absent(UNKNOWN, k + " summary not supplied"));
  }
  return out;
}

Json environment_block(const Json& background) {
  Json out = Json::object();
  const std::array<const char*, 4> lists = {"background_apps", "overlays", "capture_utilities", "launchers"};
  for (const char* key : lists)
    out[key] = background.is_null() ? marked(absent(UNKNOWN, std::string(key) + " not supplied"))
                                    : wrapped(member(background, key), "not supplied");
  out["exclusion_coverage"] =
      background.is_null() ? marked(absent(UNKNOWN, "exclusion_coverage not supplied"))
                           : wrapped(member(background, "exclusion_coverage"), "coverage not supplied");
  return out;
}

// The event becomes a single marked value, so a null inside it, such as an absent severity, does
// not count as missing in `completeness`. Three fields have defaults: an event without counts
// stands for one observation and no frames, and is eligible for a profile unless it says
// otherwise.
Json event_block(const Json& event) {
  if (event.is_null()) return marked(absent(UNKNOWN, "no event supplied"));
  const auto or_default = [&](const char* key, Json fallback) {
    const Json& v = member(event, key);
    return v.is_null() ? fallback : v;
  };
  return marked(present(Json{{"type", member(event, "type")},
                             {"duration_s", member(event, "duration_s")},
                             {"severity", member(event, "severity")},
                             {"start_qpc_ms", member(event, "start_qpc_ms")},
                             {"end_qpc_ms", member(event, "end_qpc_ms")},
                             {"observations", or_default("observations", 1)},
                             {"frames_involved", or_default("frames_involved", 0)},
                             {"eligible_for_profile", or_default("eligible_for_profile", true)},
                             {"policy_version", member(event, "policy_version")}}));
}

// The shape test that both `completeness` and the persistence filter rely on. A plain section that
// gained keys named `status` and `value` would be taken for a single reading.
bool is_leaf(const Json& v) { return v.is_object() && v.contains("status") && v.contains("value"); }

// Walks objects down to the first leaf and stops there, so markers inside a leaf's value, such as
// each child's `path_hash`, are not counted. Bare scalars and arrays are passed over: `schema`,
// `salt_id` and an unfiltered `preceding_changes` add nothing to the totals.
void count_leaves(const Json& node, const std::string& path, int& fields, int& populated, Json& missing) {
  if (is_leaf(node)) {
    ++fields;
    const Json& status = node["status"];
    if (status == OK) {
      ++populated;
      return;
    }
    const std::string s = status.is_string() ? status.get<std::string>() : status.dump();
    missing[s].push_back(path.empty() ? "?" : path);
    return;
  }
  if (!node.is_object()) return;
  for (const auto& [key, value] : node.items())
    count_leaves(value, path.empty() ? key : path + "." + key, fields, populated, missing);
}

}  // namespace

// Writes all three keys even when there is no reason, which is then null; `is_leaf` needs `value`
// and `status` to be there.
void to_json(Json& j, const MarkedValue& m) {
  j = Json{{"value", m.value}, {"status", m.status}, {"reason", m.reason ? Json(*m.reason) : Json()}};
}

MarkedValue present(Json value) { return MarkedValue{std::move(value), OK, std::nullopt}; }

MarkedValue absent(std::string status, std::optional<std::string> reason) {
  return MarkedValue{Json(), std::move(status), std::move(reason)};
}

// Two hashes can be compared only when they were made with the same salt. An exception while
// normalising or hashing becomes an `unreadable` value carrying its message, so one bad path does
// not stop the whole record.
MarkedValue path_hash(const Json& path, const std::string& salt) {
  if (!path.is_string() || path.get<std::string>().empty()) return absent(UNKNOWN, "no path supplied");
  try {
    return present(sha256_hex(salt + "|" + normalized_path(path.get<std::string>())).substr(0, 32));
  } catch (const std::exception& e) {
    return absent(UNREADABLE, e.what());
  }
}

MarkedValue frametime_features(const Json& frametimes, const Json& buckets) {
  if (!buckets.is_number_integer() || buckets.get<std::int64_t>() < 1 ||
      buckets.get<std::int64_t>() > MAX_BUCKETS)
    return absent(UNREADABLE, "invalid frame feature bucket count");
  const int n_buckets = buckets.get<int>();
  std::vector<double> times;
  if (frametimes.is_array())
    for (const Json& v : frametimes)
      if (core::finite_number(v) && v.get<double>() > 0) times.push_back(v.get<double>());
  if (times.size() < MIN_FEATURE_FRAMES)
    return absent(UNAVAILABLE, "needs " + std::to_string(MIN_FEATURE_FRAMES) + " frames, got " +
                                   std::to_string(times.size()));
  std::sort(times.begin(), times.end());
  const std::size_t n = times.size();
  // Halves each middle value before adding, since the sum of two very large times could overflow
  // to infinity.
  const double median = n % 2 ? times[n / 2] : 0.5 * times[n / 2 - 1] + 0.5 * times[n / 2];
  // Reachable although each time is above 0: halving the smallest representable doubles can round
  // to zero, and the ratios below divide by this.
  if (!(median > 0)) return absent(UNREADABLE, "non-positive median frametime");
  Json quantiles = Json::array();
  for (int i = 1; i <= n_buckets; ++i) {
    const double p = i * 100.0 / n_buckets;
    // Takes the sorted element at floor(n * p / 100), without interpolation. With 10 times and 8
    // buckets, i = 1 gives p = 12.5 and index 1, i = 4 gives index 5, and i = 8 gives index 10,
    // which is clamped to 9, so the last quantile is the slowest frame.
    const auto index = std::min(static_cast<std::size_t>(static_cast<double>(n) * p / 100.0), n - 1);
    const double ratio = times[index] / median;
    // A huge time over a tiny median can overflow, and JSON has no way to write infinity.
    if (!std::isfinite(ratio)) return absent(UNREADABLE, "non-finite normalized frametime");
    quantiles.push_back(nf::round_half_even(ratio, 4));
  }
  return present(Json{{"normalized_quantiles", quantiles},
                      {"median_ms", nf::round_half_even(median, 3)},
                      {"buckets", n_buckets},
                      {"frames", n},
                      {"note", "normalized by the series median; absolute rate is carried separately"}});
}

MarkedValue exe_version(const Json& path) {
  if (!path.is_string() || path.get<std::string>().empty()) return absent(UNKNOWN, "no path supplied");
  // Tested before `version_library`, which goes straight to the platform's file version facility.
  if (!platform::current().file_version) return absent(UNAVAILABLE, "file version is a Windows concept");
  const std::string file = path.get<std::string>();
  std::string dll;
  const auto lib = version_library(dll);
  if (!lib.ok())
    return absent(UNREADABLE, "LoadLibraryExW: error " + std::to_string(lib.error) + " loading " + dll);
  // Borrowed from `lib`, which has to stay in scope until the last query below.
  platform::VersionLibrary& version = *lib.value;
  const auto size = version.get_file_version_info_size(file);
  if (!size.ok() || size.value == 0) return absent(UNREADABLE, "no version resource in the executable");
  const auto block = version.get_file_version_info(file, size.value);
  if (!block.ok()) return absent(UNREADABLE, "GetFileVersionInfoW failed");
  // The root block "\\" is the fixed, language-neutral version information, so no translation
  // table has to be read first.
  const auto fixed = version.ver_query_value(block.value, "\\");
  if (!fixed.ok()) return absent(UNREADABLE, "VerQueryValueW failed");
  const std::vector<std::uint8_t>& info = fixed.value.data;
  // Makes the two `le32` reads below stay in bounds: the low half of the version directly follows
  // the high half in this structure, so room for the low half covers both.
  if (fixed.value.is_text || info.size() < platform::fixed_file_info::file_version_ls_offset + 4)
    return absent(UNREADABLE, "VerQueryValueW: the fixed file information holds " +
                                  std::to_string(info.size()) + " bytes, too few for the file version");
  const std::uint32_t ms = le32(info, platform::fixed_file_info::file_version_ms_offset);
  const std::uint32_t ls = le32(info, platform::fixed_file_info::file_version_ls_offset);
  return present(std::to_string(ms >> 16) + "." + std::to_string(ms & 0xFFFF) + "." +
                 std::to_string(ls >> 16) + "." + std::to_string(ls & 0xFFFF));
}

Json build(const BuildInputs& in) {
  // One salt serves the game and its children, so their path hashes are comparable within the
  // record. With a fresh salt they do not match those of other records, so a caller who wants to
  // compare records must pass the same salt to each build.
  const std::string salt = in.salt ? *in.salt : new_salt();
  const Json& target = in.target;
  const Json& system = in.system;

  Json game = {
      {"exe", wrapped(member(target, "name"), "no process name")},
      {"exe_version", member(target, "path").is_string() ? marked(exe_version(member(target, "path")))
                                                         : marked(absent(UNKNOWN, "no executable path"))},
      {"path_hash", marked(path_hash(member(target, "path"), salt))},
      {"pid", wrapped(member(target, "pid"), "no pid")},
      {"create_time", wrapped(member(target, "create_time"), "creation time unreadable")}};

  Json presentation = Json::object();
  const Json& given = member(system, "presentation");
  for (const char* key : {"present_runtime", "present_mode", "display_mode", "resolution", "refresh_hz",
                          "sync_interval", "allows_tearing", "frame_cap"})
    presentation[key] = wrapped(member(given, key), std::string(key) + " not supplied");

  Json cohort = {{"hardware", wrapped(member(system, "hardware_cohort"), "cohort not supplied")},
                 {"gpu_driver", wrapped(member(system, "gpu_driver"), "driver version not supplied")},
                 {"windows_build", wrapped(member(system, "windows_build"), "build not supplied")},
                 {"power_scheme", wrapped(member(system, "power_scheme"), "power scheme not supplied")},
                 {"on_battery", wrapped(member(system, "on_battery"), "power source not supplied")}};

  const Json& revisions = member(in.profile, "action_revisions");
  Json tavrin = {{"profile", wrapped(member(in.profile, "id"), "no active profile")},
                 {"profile_revision", wrapped(member(in.profile, "revision"), "no profile revision")},
                 {"action_revisions", revisions.is_object() ? revisions : Json::object()}};

  const Json& status = in.telemetry_status;
  const Json& frames = member(status, "frames");
  Json telemetry = {
      {"state", wrapped(member(status, "state"), "no telemetry status")},
      {"qpc_aligned", wrapped(member(status, "qpc_aligned"), "clock alignment unknown")},
      {"frames_streaming", wrapped(member(frames, "streaming"), "frame streaming state unknown")},
      {"frames_reason", member(frames, "reason")}};

  // `salt_id` is a short hash of the salt: it shows which records share a salt without storing the
  // salt itself.
  return Json{{"schema", FINGERPRINT_SCHEMA},
              {"salt_id", sha256_hex(salt).substr(0, 8)},
              {"game", game},
              {"children", child_block(target, salt)},
              {"presentation", presentation},
              {"cohort", cohort},
              {"resources", resource_block(system)},
              {"environment", environment_block(in.background)},
              {"frames", marked(frametime_features(in.frames, 8))},
              {"event", event_block(in.event)},
              {"bottleneck_evidence", marked(absent(UNKNOWN, "ranked bottleneck evidence is WI-5"))},
              {"preceding_changes", in.preceding_changes.is_array() ? in.preceding_changes : Json::array()},
              {"tavrin", tavrin},
              {"telemetry", telemetry}};
}

// An absent `allowed` lets each filterable section through, while an empty list withholds all
// seven. Sections outside FILTERABLE, such as `game` and `event`, pass whatever the list says, and
// naming them in it changes only the reported `allowed_sections`.
Json filter_for_persistence(const Json& fp, const std::optional<std::vector<std::string>>& allowed,
                            bool drop_paths) {
  std::set<std::string> allow;
  if (allowed)
    allow.insert(allowed->begin(), allowed->end());
  else
    allow.insert(FILTERABLE.begin(), FILTERABLE.end());
  const auto filterable = [](const std::string& key) {
    return std::find(FILTERABLE.begin(), FILTERABLE.end(), key) != FILTERABLE.end();
  };
  const Json withheld_path = marked(absent(FILTERED, "path hashing disabled by policy"));
  Json out = Json::object();
  std::vector<std::string> withheld;
  for (const auto& [key, value] : fp.items()) {
    if (filterable(key) && !allow.count(key)) {
      out[key] = marked(absent(FILTERED, "withheld by the persistence policy"));
      withheld.push_back(key);
      continue;
    }
    out[key] = value;
  }
  if (drop_paths) {
    // Works on the copy, so `fp` keeps its hashes. An empty or missing game section is left as it
    // is instead of gaining a lone `path_hash`.
    if (out.contains("game") && out["game"].is_object() && !out["game"].empty())
      out["game"]["path_hash"] = withheld_path;
    Json& children = out["children"];
    // Runs after the section filter: a `children` section already withheld has the status
    // `filtered` and no list to go through.
    if (is_leaf(children) && children["status"] == OK && children["value"].is_array())
      for (Json& child : children["value"])
        if (child.is_object()) child["path_hash"] = withheld_path;
  }
  std::sort(withheld.begin(), withheld.end());
  out["_filtered"] = Json{{"policy_applied", true},
                          {"allowed_sections", std::vector<std::string>(allow.begin(), allow.end())},
                          {"withheld_sections", withheld},
                          {"paths_dropped", drop_paths}};
  return out;
}

// An empty `build` gives 38 leaves, none populated: 37 `unknown`, and `frames` as `unavailable`
// for want of frame times. Filtering changes the totals, since a withheld `environment` counts as
// one leaf instead of five and a withheld `preceding_changes` starts to count, so compare ratios
// only between records filtered alike.
Json completeness(const Json& fp) {
  int fields = 0, populated = 0;
  Json missing = Json::object();
  count_leaves(fp, "", fields, populated, missing);
  for (auto& [status, paths] : missing.items()) std::sort(paths.begin(), paths.end());
  // With no leaves the ratio is null, not 0, which also avoids dividing by zero.
  return Json{
      {"fields", fields},
      {"populated", populated},
      {"ratio", fields ? Json(nf::round_half_even(static_cast<double>(populated) / fields, 3)) : Json()},
      {"missing_by_status", missing}};
}

}  // namespace tavrin::learn::situation_fingerprint
