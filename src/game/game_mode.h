// Whether a change can be made here: the four states a requirement check
// answers, their line tags, and the hint shown when a change needed
// administrator rights. The game mode engine, the processor module and the
// boot-element runner all report in this vocabulary.
#pragma once

#include <array>
#include <string_view>
#include <utility>

namespace tavrin::game::game_mode {

inline constexpr std::string_view CAN_RUN = "can_run";
inline constexpr std::string_view NEEDS_ADMIN = "needs_admin";
inline constexpr std::string_view UNAVAILABLE = "unavailable";
inline constexpr std::string_view UNKNOWN = "unknown";

// Each state with the tag its step lines begin with.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 4> STATE_TAGS = {{
    {CAN_RUN, "[OK]"},
    {NEEDS_ADMIN, "[NEEDS ADMIN]"},
    {UNAVAILABLE, "[UNAVAILABLE]"},
    {UNKNOWN, "[UNKNOWN]"},
}};

// The tag of `state`; "[UNKNOWN]" for a text outside the four states.
constexpr std::string_view state_tag(std::string_view state) {
  for (const auto& [name, tag] : STATE_TAGS)
    if (name == state) return tag;
  return "[UNKNOWN]";
}

inline constexpr std::string_view NEEDS_ADMIN_HINT =
    "needs administrator \u2014 Tavrin is running as a standard user, so Windows refuses this change. "
    "Relaunch Tavrin with 'Run as administrator'.";

}  // namespace tavrin::game::game_mode
