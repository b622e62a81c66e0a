// The title catalog: the system's fixed knowledge of particular games. Which
// executables the game watcher looks for from the start, how game mode treats
// each known title at launch, which titles carry a kernel anti-cheat whatever
// the live observation says, and which folder names mark a game library. Pure
// data: loading it observes and changes nothing, and it is never written.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace tavrin::observe {

// One title's launch profile.
struct GameProfile {
  std::string label;                             // display name
  std::string bias;                              // "cpu", "gpu" or "balanced"
  std::string priority;                          // the priority class game mode asks for ("high")
  bool touch_process = false;                    // may game mode change the game's own process at all
  bool suspend_safe = true;                      // may background apps be suspended during play
  std::optional<std::string> affinity;           // "pcores", or absent: never pin
  std::string notes;                             // one line shown with the profile
  std::optional<std::string> anticheat_product;  // a product of the anti-cheat signal table

  nlohmann::ordered_json to_json() const;
};

// The 14 executables the game watcher watches from the start, written exactly
// so; compared case-insensitively.
extern const std::array<std::string_view, 14> GAME_SIGNATURES;

// The profile of every executable without a row.
extern const GameProfile DEFAULT_PROFILE;

// The 13 rows keyed by lower-case executable name, in catalog order.
extern const std::array<std::pair<std::string_view, GameProfile>, 13> GAME_PROFILES;

// Lower-case fragments of a full image path that mark a game library folder.
extern const std::array<std::string_view, 12> GAME_LIBRARY_MARKERS;

// The row whose key equals the whole name lower-cased (no path is stripped,
// nothing is matched approximately), else DEFAULT_PROFILE itself: a caller
// tells "no built-in profile" by comparing addresses with &DEFAULT_PROFILE.
// The records are the catalog's own and never change.
const GameProfile& get_game_profile(std::string_view exe_name = {});

// True when the lower-cased path contains one of GAME_LIBRARY_MARKERS.
bool in_game_library(std::string_view path);

}  // namespace tavrin::observe
