// What a player of a given game most likely cares about: a preference kind
// (competitive, visual or balanced) for an exact executable name, handed out
// as a detached record. The preference grants nothing: no capture, no change,
// no frame-generation permission, and no claim that a game or an upscaling
// provider is installed. Pure data.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tavrin::game::game_experience {

inline constexpr int REVISION = 1;
inline constexpr const char* kPrimaryMetric = "rendered_fps_p1";
inline constexpr std::size_t kMaxNameChars = 32768;

// One preference, a new record on every call.
struct GameExperience {
  std::string kind;          // the effective kind
  std::string default_kind;  // the catalog's kind, "balanced" for an unknown game
  std::string label;
  std::string priority;
  std::string guidance;
  bool known = false;
  std::string source;  // "competitive_mode", "catalog_default" or "unknown_game"
  int revision = REVISION;
  std::string primary_metric = kPrimaryMetric;
  bool allow_frame_generation = false;
};
void to_json(nlohmann::ordered_json& j, const GameExperience& e);

// The catalog key of an executable name or path: its last component,
// case-folded; empty for absent or empty input, one over 32768 characters, or
// one holding a double quote, NUL, line feed or carriage return. Nothing else
// is trimmed, so a trailing blank stays and keys nothing.
std::string executable_key(std::optional<std::string_view> exe_name);

// The catalog's kind for a key, or absent for one it does not hold.
std::optional<std::string_view> catalog_kind(std::string_view key);

// The number of catalog names of each kind, and in all.
std::size_t catalog_size(std::optional<std::string_view> kind = std::nullopt);

// The preference of an executable under the system's mode ("competitive" in
// any letter case forces the competitive kind).
GameExperience resolve(std::optional<std::string_view> exe_name = std::nullopt,
                       std::optional<std::string_view> mode = std::nullopt);

}  // namespace tavrin::game::game_experience
