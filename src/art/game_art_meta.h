// The artwork cache's sidecars, the cached lookup and maintenance. One
// sidecar "<key>.json" per cache key records what was published for it and
// why; it names its image by base name only and counts only while that image
// can still be served from inside the cache. Version-1 sidecars (an absolute
// `path`, no `schema`) are migrated by their base name alone, never followed.
// Maintenance removes stale temporary files and sidecars that no longer
// count, through the link-safe delete, and never a published image.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "art/game_art_names.h"

namespace tavrin::art::game_art {

// The sidecar path of a key (`_sidecar`): the real path of "<key>.json" in the
// cache root, or nullopt for a key outside the key rule or a path that lands
// elsewhere.
std::optional<std::string> sidecar_path(std::string_view key);
std::optional<std::string> sidecar_path_in(const std::string& root, std::string_view key);

// The honoured sidecar with `path` and `fallback_path` added, or nullopt.
std::optional<Json> read_meta(std::string_view key);

// Writes the sidecar: `schema` 2, `key`, `updated_at` unless present, never
// `path` or `fallback_path`; one-space indentation, non-ASCII escaped, NaN
// refused. (ok, reason); a write failure is logged and never fatal.
std::pair<bool, std::string> write_meta(std::string_view key, const Json& record);

// What `_publish` records.
struct PublishRequest {
  std::string key;
  std::string image_name;
  std::string source;
  std::string reason;
  std::string origin;
  std::optional<std::string> source_path;
  std::optional<std::int64_t> appid;
  std::optional<std::string> rule;
  std::string confidence = "none";
  std::vector<std::string> notes;
  std::optional<std::string> fallback_image;
};
// `_publish`: the result of a published image with its sidecar written
// (unless the result came back "none").
ArtResult publish_result(const PublishRequest& request);

// `_cached`: the sidecar's record as a cache hit, or nullopt (none, stale:
// the source's modification time moved by more than a second). Decodes nothing.
std::optional<ArtResult> cached(std::string_view key);

struct Maintenance {
  std::uint64_t temp_removed = 0;
  std::uint64_t meta_dropped = 0;
  std::vector<std::string> problems;
};
void to_json(Json& j, const Maintenance& m);
// Removes temporary files older than 600 s and sidecars that do not count.
Maintenance maintain_cache();

// Removes every entry of the cache folder; the number removed. Nothing in the
// system calls it: it exists for a user-driven reset.
std::uint64_t clear_cache();

// Seconds since 1970 of a FILETIME.
double epoch_seconds(std::uint64_t filetime);
// The modification time of `path`, or nullopt when it cannot be read.
std::optional<double> modification_time(std::string_view path);

}  // namespace tavrin::art::game_art
