// The artwork cache's names and containment: the one folder the game
// library's pictures are served from (`game_art` in the data folder), the
// file-name policy every writer, reader, URL builder and the serving route
// share, the name fold and the cache keys, and the artwork result record
// every resolution and publication returns.
//
// A servable name is 1 to 64 ASCII letters, digits, "_" or "-" and then
// exactly ".png", ".jpg" or ".jpeg": no separator and no other dot, so no
// parent step, drive, device or UNC form can be spelled. Whatever a name
// passes, the real path it lands on must still sit directly in the cache's
// real folder, which also refuses a link or junction planted inside the cache
// that points elsewhere.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_text.h"
#include "tavrin/platform/files.h"

namespace tavrin::art::game_art {

using core::Json;

// Sources, with their shapes below.
inline constexpr std::string_view SRC_CAPSULE = "steam_library_capsule";
inline constexpr std::string_view SRC_HEADER = "steam_header";
inline constexpr std::string_view SRC_EPIC_TALL = "epic_offer_tall";
inline constexpr std::string_view SRC_EPIC_WIDE = "epic_offer_wide";
inline constexpr std::string_view SRC_ICON = "exe_icon";
inline constexpr std::string_view SRC_NONE = "none";

// Origins.
inline constexpr std::string_view ORIGIN_LOCAL = "steam_local";
inline constexpr std::string_view ORIGIN_CDN = "steam_cdn";
inline constexpr std::string_view ORIGIN_EPIC = "epic_cdn";
inline constexpr std::string_view ORIGIN_EXE = "exe";

// Kinds and the name prefixes charged to their budgets.
inline constexpr std::string_view KIND_COVER = "cover";
inline constexpr std::string_view KIND_ICON = "icon";
inline constexpr std::string_view COVER_PREFIX = "steam_";
inline constexpr std::string_view EPIC_COVER_PREFIX = "epic_";
inline constexpr std::array<std::string_view, 2> COVER_PREFIXES = {COVER_PREFIX, EPIC_COVER_PREFIX};
inline constexpr std::string_view ICON_PREFIX = "icon_";

inline constexpr std::uint64_t MAX_IMAGE_BYTES = 5242880;
inline constexpr std::uint32_t MAX_IMAGE_SIDE = 4096;
inline constexpr std::uint64_t MAX_IMAGE_PIXELS = 8000000;
inline constexpr std::uint64_t COVER_BUDGET_BYTES = 268435456;
inline constexpr std::uint64_t ICON_RESERVE_BYTES = 67108864;
inline constexpr double STALE_TEMP_S = 600.0;
inline constexpr int META_SCHEMA = 2;
inline constexpr std::string_view TEMP_SUFFIX = ".tmp";
inline constexpr std::string_view ART_URL_PREFIX = "/api/games/art/";

inline constexpr std::array<std::string_view, 22> RESERVED_DEVICE_NAMES = {
    "con",  "prn",  "aux",  "nul",  "com1", "com2", "com3", "com4", "com5", "com6", "com7",
    "com8", "com9", "lpt1", "lpt2", "lpt3", "lpt4", "lpt5", "lpt6", "lpt7", "lpt8", "lpt9"};

// The shape the library card reserves for a source; nullopt for "none" and
// for any source outside the table.
std::optional<std::string_view> shape_of(std::string_view source);

// CACHE_MIME: the content type of a servable extension (".png", ".jpg",
// ".jpeg"), nullopt for any other.
std::optional<std::string_view> cache_mime(std::string_view ext);

// CACHE_FILENAME_RE: the whole text is a servable file name.
bool is_servable_name(std::string_view name);
// The key rule: 1 to 64 of the same characters, the whole text, and not a
// reserved device name in any case.
bool is_cache_key(std::string_view key);
// The part before the first dot, lower-cased, is a reserved device name.
bool is_reserved_device_name(std::string_view name);

// The folder `game_art` in the data folder, created (with missing parents,
// refusing links on the way) when absent; a failure to create it is ignored.
std::string cache_dir();
// The real path of cache_dir(): every link and junction on the way resolved.
std::string cache_root();

// The real path of `path`: links and junctions resolved as far as the path
// exists, the rest joined on textually; "" for a path that is not absolute.
std::string real_path(std::string_view path);
// The folder of `path` is `folder` (case-insensitive, "/" and "\" alike).
bool same_folder(std::string_view path, std::string_view folder);

// The name fold of cache keys and Steam name matching: lower-cased, then only
// the letters of any script and the numerals kept ("Star Runner: Part II™"
// -> "starrunnerpartii"). Nothing is truncated.
std::string normalize_name(std::string_view name);

// The cache key of a game's input: the first 16 hex digits of SHA-1 of
// "exe:" + the absolute, normalised, lower-cased executable path, else of
// "name:" + the name fold; nullopt with neither.
std::optional<std::string> cache_key(const std::optional<std::string>& name,
                                     const std::optional<std::string>& exe_path);

// The real path of `name` in the cache root, or nullopt: the name must be
// servable and no device name, and the real target's folder must be the cache
// root. Existence is not tested.
std::optional<std::string> safe_cache_path(std::string_view name);
// The same against a cache root already resolved (one lookup of the folder
// for several names).
std::optional<std::string> safe_cache_path_in(const std::string& root, std::string_view name);

// An entry of the cache root, open, with the open object's real path.
struct CacheEntry {
  platform::FileHandle handle;
  std::string real;
};
// Opens the single component `name` in the resolved cache root (links
// followed, as a path open does) and answers the handle with where the open
// object really is, or nullopt when it does not open or its real path is not
// directly in the root. What the caller then reads or asks goes through this
// handle, so nothing swapped in after the check is acted on.
std::optional<CacheEntry> open_in_root(const std::string& root, std::string_view name, std::uint32_t access,
                                       std::uint32_t share, std::uint32_t flags);

// safe_cache_path_in() of `name` when it also is an existing regular file of
// non-zero size: one open, whose final path and information are asked.
std::optional<std::string> served_file_in(const std::string& root, std::string_view name);

// "/api/games/art/" + the base name of `path`'s real path, or nullopt when
// that name is not servable or its folder is not the cache root.
std::optional<std::string> art_url(std::string_view path);

// ArtResult: fields in the order they are served.
struct ArtResult {
  std::string source = std::string(SRC_NONE);
  std::optional<std::string> path;
  std::string reason;
  std::optional<std::string> shape;
  std::optional<std::int64_t> appid;
  std::optional<std::string> match_rule;
  std::string confidence = "none";
  std::optional<std::string> origin;
  std::optional<std::string> cache_key;
  bool cache_hit = false;
  std::optional<std::string> fallback_path;
  std::optional<double> elapsed_ms;
  // Only on a "none" result of a publication refusal: "cache_full",
  // "invalid_image" or "storage_error".
  std::optional<std::string> cache_state;

  bool none() const { return source == SRC_NONE; }
};
void to_json(Json& j, const ArtResult& r);

// `_result`: every result leaves through here. The shape comes from the
// source; a source other than "none" whose path is not an existing file of
// non-zero size at this instant is downgraded to "none" with the reason
// "resolved via <source> but the file is missing or empty at return time
// (<path>)"; a "none" result carries no path, shape or origin.
ArtResult make_result(ArtResult fields);
// The same with the file test already made: `present` says whether the path
// was found an existing non-empty file by the caller just before.
ArtResult make_checked_result(ArtResult fields, bool present);

// Whether `path` is an existing regular file of non-zero size.
bool nonempty_file(std::string_view path);

}  // namespace tavrin::art::game_art
