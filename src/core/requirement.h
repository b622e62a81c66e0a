// Whether a change can be made here: the four states a requirement check
// answers, their line tags, and the hint shown when a change needed
// administrator rights; the registry write probe; and the slot of the
// working-set trim. The processor module, the timer and boot-element runners
// and the game mode engine all report in this vocabulary, and process control
// is the one to fill the trim, so it lives below all of them and depends on
// nothing above core: the callers of the trim never link the library that
// implements it.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tavrin/platform/registry.h"

namespace tavrin::core::requirement {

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

// The answer of the registry write probe: true, false, or nothing when the
// probe could not tell (which is never to be read as either), and why.
struct Writability {
  std::optional<bool> verdict;
  std::string reason;
};

// Whether this process may write values under `path` of `hive`: the key is
// opened for set-value access and closed again; a missing key is answered by
// its nearest existing parent opened for create-subkey access (the hive root
// itself is never probed). Creates and writes nothing; never throws.
Writability key_writable(platform::RootKey hive, const std::string& path);

// Trims the working sets of admitted background processes other than
// `exclude_pid` (by default the active game) and answers how many were
// trimmed. The trim needs process control's trusted rule store and its
// admitted process actions; until an implementation is installed nothing is
// trimmed and the answer is 0, as with a rule store that is not trusted.
// Never throws: a failing implementation counts as nothing trimmed.
int trim_working_sets(std::optional<std::uint32_t> exclude_pid = std::nullopt);

// Installs the trim (empty: none) and answers the one it replaces.
using WorkingSetTrim = std::function<int(std::optional<std::uint32_t> exclude_pid)>;
WorkingSetTrim set_working_set_trim(WorkingSetTrim trim);

}  // namespace tavrin::core::requirement
