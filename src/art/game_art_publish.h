// Validation and publication into the artwork cache. Every image is outside
// input (a file of the user's Steam install or a download) and is bounded by
// its header before any pixel memory is reserved, then decoded whole once.
// A downloaded JPEG is re-encoded from bare pixels (no metadata survives); a
// PNG and a local copy are stored byte for byte. A published name carries the
// hash of its final bytes, so the name and the content never disagree and the
// same bytes land under one name. The cover and icon budgets are separate and
// nothing is ever evicted: at capacity the answer is a refusal.
//
// Nothing here keeps a lock: publication runs on one thread (the artwork
// worker's); temporary files are exclusive and randomly named, and every
// commit is a file-commit rename.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "art/game_art_names.h"
#include "tavrin/platform/files.h"

namespace tavrin::art::game_art {

// ImageInfo: the facts of a validated image; publication adds `sha256`,
// `name` and `state` "complete".
struct ImageInfo {
  std::string format;  // "JPEG" or "PNG"
  std::string ext;     // ".jpg" or ".png"
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t bytes = 0;
  std::optional<std::string> sha256;
  std::optional<std::string> name;
  std::optional<std::string> state;
};
// The fields set so far; a refusal's record holds only `state`.
void to_json(Json& j, const ImageInfo& info);

struct Validation {
  bool ok = false;
  ImageInfo info;  // empty unless ok
  std::string reason;
};
// The size, signature, header limits, full decode and decoded-format tests.
Validation validate_image(std::string_view data);

// A downloaded JPEG decoded whole and encoded again at quality 90 from bare
// 8-bit RGB pixels: nullopt bytes with "could not re-encode the image: ...".
std::pair<std::optional<std::string>, std::string> reencode_jpeg(std::string_view data);

struct CacheUsage {
  std::uint64_t cover_bytes = 0;
  std::uint64_t icon_bytes = 0;
  std::uint64_t other_bytes = 0;
  std::uint64_t files = 0;
};
// The folder listed now; a listing failure answers zeros.
CacheUsage cache_usage();

// Whether `nbytes` more of `kind` fit its budget (reaching it exactly does).
std::pair<bool, std::string> admit(std::uint64_t nbytes, std::string_view kind);

struct Publication {
  std::optional<std::string> name;  // the published base name
  ImageInfo info;                   // on refusal only `state`
  std::string state;                // "complete", "invalid_image", "cache_full", "storage_error"
  std::string reason;
};
Publication publish_image(std::string_view data, std::string_view stem, std::string_view kind,
                          bool reencode = false);

// A new file "<prefix><12 hex digits of 6 random bytes><suffix>" in
// `directory`, created exclusively for writing; a name that exists leads to
// the next of 8 attempts. Raises core::OsError for any other failure, and
// after 8 collisions ("could not create a temporary file in <directory>").
std::pair<platform::FileHandle, std::string> exclusive_file(std::string_view directory,
                                                            std::string_view prefix, std::string_view suffix);

// Writes `data` into the open temporary file `temp`, flushes it, closes it
// and commits it over `target` with the file-commit rename; on any failure
// the temporary file is removed and the error raised.
void commit_file(platform::FileHandle handle, const std::string& temp, std::string_view target,
                 std::string_view data);

// `_exclusive_temp`: "<hint>.<12 hex>.tmp" in `directory`, created new for
// writing; a name that exists leads to the next of 8 attempts. Raises
// core::OsError for any other failure, and after 8 collisions.
std::pair<platform::FileHandle, std::string> exclusive_temp(std::string_view directory,
                                                            std::string_view hint);

// `_write_bytes_atomic`: a temporary file beside `path`, written, flushed and
// committed over it with the file-commit rename; on failure the temporary
// file is removed and core::OsError raised.
void write_bytes_atomic(std::string_view path, std::string_view data);

// At most `limit` bytes of the file `path` (links followed); raises core::OsError.
std::string read_at_most(std::string_view path, std::uint64_t limit);
// The same through the open handle `h` (`path` names it in an error).
std::string read_at_most(const platform::FileHandle& h, std::uint64_t limit, std::string_view path);

// What the two download entry points and the local copy answer.
struct CoverPublication {
  std::optional<ArtResult> result;
  std::string state;
  std::string reason;
};

// `_store_local`: a file of the user's Steam library cache copied verbatim
// under "steam_<appid>_capsule" (for SRC_CAPSULE) or "steam_<appid>_header".
Publication store_local(std::string_view source_path, std::int64_t appid, std::string_view source);

// A downloaded Steam cover: `kind` "capsule" or "header", `appid` a positive
// integer (a JSON value, since callers may hold anything).
CoverPublication publish_cover(std::string_view key, const Json& appid, std::string_view kind,
                               std::string_view data, std::string_view reason,
                               std::string_view match_rule = "store_exact_name",
                               std::string_view confidence = "medium",
                               const std::optional<std::string>& fallback_image = std::nullopt);

// A downloaded Epic cover: `source` SRC_EPIC_TALL or SRC_EPIC_WIDE, the offer
// id 1 to 32 ASCII letters or digits.
CoverPublication publish_epic_cover(std::string_view key, std::string_view offer_id, std::string_view source,
                                    std::string_view data, std::string_view reason,
                                    std::string_view match_rule = "epic_exact_name",
                                    std::string_view confidence = "medium",
                                    const std::optional<std::string>& fallback_image = std::nullopt);

}  // namespace tavrin::art::game_art
