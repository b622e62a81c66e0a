// The Steam side of local artwork: finds the user's Steam folder from the
// registry, lists its library folders, reads the app manifests of the
// installed apps (Valve's KeyValues text, parsed here with a bounded depth),
// matches a game to exactly one installed app (its install folder first, then
// the exactly equal folded name; an ambiguous match answers nothing, with the
// reason), and copies that app's capsule or header from Steam's library cache
// into the artwork cache. When Steam has nothing, the game's executable icon
// stands in. Nothing here touches the network.
//
// Every Steam file is outside input: a malformed one is counted, skipped or
// refused with its reason, never guessed at and never raised.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "art/game_art_names.h"

namespace tavrin::art::game_art {

// The deepest nesting of KeyValues objects read; a deeper file is malformed.
inline constexpr std::size_t VDF_MAX_DEPTH = 64;

// `parse_vdf`: a document is an object of text keys whose values are texts or
// nested objects, keys in file order, a repeated key keeping its last value.
// On failure `doc` is empty and `error` says why ("unterminated object", ...).
struct VdfParse {
  std::optional<Json> doc;
  std::string error;
};
VdfParse parse_vdf(std::string_view text);

// One installed app.
struct SteamApp {
  std::int64_t appid = 0;
  std::string name;                         // trimmed
  std::string installdir;                   // one plain folder name, or "" when missing or unsafe
  std::string library;                      // the library folder holding the manifest
  std::optional<std::string> install_path;  // <library>\steamapps\common\<installdir>
};

// The app index: apps in index order (a later manifest of an app id replaces
// the earlier one in its place).
struct AppIndex {
  std::vector<SteamApp> apps;
  std::unordered_map<std::int64_t, std::size_t> position;

  const SteamApp* find(std::int64_t appid) const;
  void put(SteamApp app);
  std::size_t size() const { return apps.size(); }
};

struct SteamIndexStats {
  std::uint64_t libraries = 0;
  std::uint64_t manifests = 0;
  std::uint64_t parsed = 0;
  std::uint64_t malformed = 0;
  std::vector<std::string> problems;
};
void to_json(Json& j, const SteamIndexStats& s);

// A memoised index: shared by every caller and read-only.
struct SteamIndex {
  AppIndex index;
  SteamIndexStats stats;
};

// `_safe_installdir`: non-empty, neither "." nor "..", no "/", "\", ":" or NUL.
bool safe_installdir(std::string_view value);

// `_read_manifest`: one `appmanifest_<id>.acf` text, read from `library`;
// nullopt (with why) when it is rejected.
std::pair<std::optional<SteamApp>, std::string> read_manifest_text(std::string_view text,
                                                                   std::string_view file,
                                                                   std::string_view library);

// `steam_root`: (the Steam folder, how it was found) or (nullopt, why not).
std::pair<std::optional<std::string>, std::string> steam_root(
    const std::optional<std::string>& override_path = std::nullopt);

// `steam_libraries`: library folders holding a `steamapps` folder, `root`
// first, without duplicates (case-insensitive).
std::vector<std::string> steam_libraries(std::string_view root);

// `app_index`: the index of the installed apps, memoised per Steam folder and
// the modification times of each library's `steamapps` folder.
std::shared_ptr<const SteamIndex> app_index(std::string_view root, bool refresh = false);

// `match_app`: rule "install_path" or "exact_name", confidence "high",
// "medium" or "none".
struct AppMatch {
  std::optional<std::int64_t> appid;
  std::optional<std::string> rule;
  std::string confidence = "none";
  std::string reason;
};
AppMatch match_app(const AppIndex& index, const std::optional<std::string>& name,
                   const std::optional<std::string>& exe_path);

// `steam_art_file`: a capsule or header of `appid` in Steam's library cache.
struct SteamArtFile {
  std::optional<std::string> path;
  std::optional<std::string> source;  // SRC_CAPSULE or SRC_HEADER
  std::string reason;
};
SteamArtFile steam_art_file(std::string_view root, std::int64_t appid);

// `resolve`: the picture of one detected game, without the network.
struct ResolveRequest {
  std::optional<std::string> name;
  std::optional<std::string> exe_path;
  std::optional<std::string> steam_root_override;
  bool refresh = false;
  bool allow_icon = true;
};
ArtResult resolve(const ResolveRequest& request);

struct SteamStatus {
  bool available = false;
  std::optional<std::string> root;
  std::string reason;
  std::vector<std::string> libraries;
  std::uint64_t installed_apps = 0;
  std::optional<SteamIndexStats> stats;
};
void to_json(Json& j, const SteamStatus& s);
SteamStatus steam_status(const std::optional<std::string>& override_path = std::nullopt);

}  // namespace tavrin::art::game_art
