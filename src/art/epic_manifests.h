// The games the Epic Games Launcher installed, from the manifests it writes
// under the ProgramData folder, and the one that owns a running executable.
// Never uses the network. The name and namespace later sent to Epic come from
// the manifest, never from the executable. Every manifest is outside input: a
// file that cannot be read, decoded or parsed costs only its own title.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_text.h"

namespace tavrin::art::epic_manifests {

using core::Json;

inline constexpr std::string_view GAME_CATEGORY = "games";

// MANIFESTS_DIR: Epic\EpicGamesLauncher\Data\Manifests under the ProgramData
// known folder ("C:\ProgramData" only when the known folder cannot be had).
// The environment is never read for it.
std::string manifests_dir();

// One installed game, fields in this order.
struct EpicManifest {
  std::string display_name;
  std::string namespace_;
  std::optional<std::string> catalog_item_id;
  std::optional<std::string> install_location;
  std::optional<std::string> install_norm;  // absolute, "\" separators, "." and ".." resolved, case-folded
  std::optional<std::string> launch_executable;
};
void to_json(Json& j, const EpicManifest& m);

// The comparable form of a path (`install_norm`); nullopt for an empty or
// relative path.
std::optional<std::string> comparable_path(std::string_view path);

// `_record`: the manifest record of one parsed document, or nullopt when it
// is not a game or lacks a name or a namespace.
std::optional<EpicManifest> record_of(const Json& doc);

// One manifest file's bytes read as the launcher writes them (UTF-8 with or
// without a byte-order mark); nullopt with why when it cannot be.
std::optional<Json> parse_manifest(std::string_view bytes, std::string& why);

// Every installed game, without duplicates by (namespace, folded name): the
// first file in name order stays. A missing folder gives none.
std::vector<EpicManifest> installed_games(const std::optional<std::string>& dir = std::nullopt);

// The manifest whose install folder holds `exe_path` (the innermost one).
std::optional<EpicManifest> for_exe_path(std::string_view exe_path,
                                         const std::optional<std::string>& dir = std::nullopt);

}  // namespace tavrin::art::epic_manifests
