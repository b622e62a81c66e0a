// The module `shader_cache`. Games keep compiled shaders in the graphics
// driver's cache folders and in Windows' DirectX cache; after a driver update
// those no longer match and every game compiles its shaders again, which can
// hitch play until the cache is rebuilt. Deleting a cache only causes the same
// rebuild, so this module owns the folder names every cleaner keeps, and
// produces a read-only note for the Cleaning panel when a display driver was
// installed recently and its vendor's cache folder shows it is being rebuilt.
// It states what was observed and never estimates a performance effect.
// Nothing here writes, moves or deletes anything.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_text.h"

namespace tavrin::optimize::shader_cache {

using core::Json;

// Folder names that mark a shader cache, compared case-folded.
inline constexpr std::array<const char*, 8> SHADER_CACHE_DIR_NAMES = {
    "dxcache", "glcache", "vkcache", "dxccache", "nv_cache", "d3dscache", "shadercache", "perdriverversion"};

// A driver install older than this (or dated in the future) never produces a note.
inline constexpr int RECENT_DAYS = 14;

// Budget of one cache folder walk.
inline constexpr std::uint64_t kScanMaxFiles = 20000;
inline constexpr std::int64_t kScanMaxNs = 500'000'000;  // 0.5 s of monotonic time

// The most devices of the display class that are read.
inline constexpr std::uint32_t kMaxAdapters = 32;
inline constexpr std::uint32_t kPropertyBufferBytes = 1024;

// The note's message when the driver details cannot be read.
inline constexpr const char* kAdaptersUnreadable =
    "Tavrin could not read the graphics driver details, so it cannot say whether the shader cache was just "
    "rebuilt.";

struct DisplayAdapterInfo {
  std::optional<std::string> name;            // the device description
  std::optional<std::string> driver_version;  // text
  std::optional<double> installed;            // Unix seconds; nullopt when unreadable, never guessed
};
void to_json(Json& j, const DisplayAdapterInfo& a);

struct CacheFolderScan {
  std::string path;
  std::string state = "missing";  // "missing", "empty", "files", "partial", "unreadable"
  std::uint64_t files = 0;
  std::optional<double> oldest;  // the oldest modification time seen, Unix seconds
};
void to_json(Json& j, const CacheFolderScan& s);

struct NoteText {
  std::string title, found, why, action;
};

struct ShaderCacheNote {
  bool ok = false;
  bool show = false;
  std::optional<NoteText> note;
  std::vector<DisplayAdapterInfo> adapters;
  std::vector<CacheFolderScan> caches;
  std::string message;
};
void to_json(Json& j, const ShaderCacheNote& n);

// True only for a name whose case-folded form is one of SHADER_CACHE_DIR_NAMES.
bool is_shader_cache_name(std::string_view name);

// "nvidia", "amd", "intel" or nullopt, from an adapter's name.
std::optional<std::string> vendor_of(std::string_view name);

// The vendor's cache folders under the local application-data folder (none
// when that folder is unknown or the vendor has none).
std::vector<std::string> vendor_cache_dirs(std::string_view vendor);

// The present display adapters from SetupAPI (at most 32), or nullopt when
// the device list cannot be read. Never throws.
std::optional<std::vector<DisplayAdapterInfo>> display_adapters() noexcept;

// Walks one cache folder without following links, reading file times only.
CacheFolderScan scan_cache(const std::string& path) noexcept;

// Every input is optional: `adapters` replaces the SetupAPI read, `reader`
// replaces display_adapters, `cache_dirs` replaces vendor_cache_dirs and `now`
// fixes the current time (Unix seconds).
struct NoteInputs {
  std::optional<std::vector<DisplayAdapterInfo>> adapters;
  std::optional<double> now;
  std::function<std::vector<std::string>(const std::string& vendor)> cache_dirs;
  std::function<std::optional<std::vector<DisplayAdapterInfo>>()> reader;
};
ShaderCacheNote note(const NoteInputs& inputs = {});

}  // namespace tavrin::optimize::shader_cache
