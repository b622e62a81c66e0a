// The situation fingerprint: everything around one performance event that
// tells one situation from another (the game and its children, how frames were
// presented, the machine, its load, the background, the active profile, the
// frame-time shape and what changed just before). An unknown is a value: a
// field that could not be read is a marked value with a status and a reason,
// never a missing key, a bare null or a zero. Paths are kept only as salted
// hashes, and the persistence filter replaces a withheld section with a marker
// so "withheld" reads apart from "never collected".
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_text.h"

namespace tavrin::learn::situation_fingerprint {

using core::Json;

inline constexpr int FINGERPRINT_SCHEMA = 1;
inline constexpr const char* OK = "ok";
inline constexpr const char* UNAVAILABLE = "unavailable";  // the machine has no such source
inline constexpr const char* UNREADABLE = "unreadable";    // the source gave nothing usable this time
inline constexpr const char* UNKNOWN = "unknown";          // not supplied or not read
inline constexpr const char* FILTERED = "filtered";        // withheld by the persistence policy

inline constexpr std::array<const char*, 7> FILTERABLE = {
    "children", "environment", "resources", "presentation", "cohort", "frames", "preceding_changes"};

// A value with its status: exactly `value`, `status` and `reason`.
struct MarkedValue {
  Json value;
  std::string status = UNKNOWN;
  std::optional<std::string> reason;
};
void to_json(Json& j, const MarkedValue& m);

MarkedValue present(Json value);
MarkedValue absent(std::string status = UNKNOWN, std::optional<std::string> reason = std::nullopt);

// The first 32 hex digits of SHA-256(salt + "|" + the normalised path: one
// separator, "." and ".." resolved, letters in lower case). No path (null or
// no text): unknown, "no path supplied".
MarkedValue path_hash(const Json& path, const std::string& salt);

// The file version of the executable at `path`, "major.minor.build.revision"
// from its fixed file information, read through version.dll (loaded once per
// installed platform from System32 by its absolute path). No path (null or no
// text): unknown, "no path supplied"; no version facility: unavailable; every
// failure: unreadable with its reason.
MarkedValue exe_version(const Json& path);

// The frame-time shape: `buckets` quantiles of the usable frame times (finite
// numbers above 0, never truth values), each divided by the series median.
MarkedValue frametime_features(const Json& frametimes, const Json& buckets = 8);

// What `build` reads; a null member was not supplied.
struct BuildInputs {
  Json event;
  Json target;  // name, path, pid, create_time, children
  Json frames;  // frame times in milliseconds
  Json telemetry_status;
  Json system;      // presentation, hardware_cohort, gpu_driver, ..., resources, capabilities
  Json background;  // background_apps, overlays, capture_utilities, launchers, exclusion_coverage
  Json profile;     // id, revision, action_revisions
  std::optional<std::string> salt;  // a fresh one is drawn when absent
  Json preceding_changes;
};

// The full record, every field present. Drawing a salt needs the platform's
// random source.
Json build(const BuildInputs& in = {});

// A copy in which each filterable section not in `allowed` (all of them when
// absent) is replaced by a `filtered` marker; with `drop_paths`, the path
// hashes of the game and its children are withheld too.
Json filter_for_persistence(const Json& fp,
                            const std::optional<std::vector<std::string>>& allowed = std::nullopt,
                            bool drop_paths = false);

// The leaves (records holding `status` and `value`): how many, how many are
// `ok`, their ratio and the dotted paths of the others by status.
Json completeness(const Json& fp);

}  // namespace tavrin::learn::situation_fingerprint
