// Whether a change can be made here: the four states a requirement check
// answers, their line tags, and the hint shown when a change needed
// administrator rights; the registry write probe; the slot of the
// working-set trim; and the catalogue of background-app categories that game
// mode may pause, that process control names in its disruption warnings and
// exclusion suggestions, and whose updaters memory preparation may trim. The processor module, the timer and
// boot-element runners and the game mode engine all report in this vocabulary, and process control is the one
// to fill the trim, so it lives below all of them and depends on nothing above core: the callers of the trim
// never link the library that implements it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/action_results.h"
#include "core/registry_value.h"
#include "tavrin/platform/registry.h"

namespace tavrin::core::requirement {

// The four states a requirement check answers. Code decides on the state; its
// name (in JSON) and its line tag are renderings of it.
enum class State : std::uint8_t { can_run, needs_admin, unavailable, unknown };

// The states' names in JSON.
inline constexpr std::string_view CAN_RUN = "can_run";
inline constexpr std::string_view NEEDS_ADMIN = "needs_admin";
inline constexpr std::string_view UNAVAILABLE = "unavailable";
inline constexpr std::string_view UNKNOWN = "unknown";

// Each state with its name and the outcome whose tag its step lines begin
// with ("[OK]", "[NEEDS ADMIN]", "[UNAVAILABLE]", "[UNKNOWN]").
struct StateTag {
  State state;
  std::string_view name;
  Outcome outcome;
};
inline constexpr std::array<StateTag, 4> STATE_TAGS = {{
    {State::can_run, CAN_RUN, Outcome::applied},
    {State::needs_admin, NEEDS_ADMIN, Outcome::needs_admin},
    {State::unavailable, UNAVAILABLE, Outcome::unavailable},
    {State::unknown, UNKNOWN, Outcome::unknown},
}};

// "can_run", "needs_admin", "unavailable" or "unknown".
std::string_view to_string(State state);
void to_json(Json& j, const State& state);
// The outcome a step line of `state` reports.
Outcome outcome_of(State state);
// The tag of `state`'s step lines.
std::string_view state_tag(State state);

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

// The multimedia class scheduler's settings a game session changes: the
// SystemProfile key (under HKLM), its Games task, the two keys whose write
// access decides whether the profile may be written, and the six values with
// what a game wants and the Windows default. The default is shown, never
// written: a restore puts back the recorded prior.
inline constexpr std::string_view MMCSS_BASE =
    "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Multimedia\\SystemProfile";
inline constexpr std::string_view MMCSS_GAMES =
    "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Multimedia\\SystemProfile\\Tasks\\Games";
inline constexpr std::array<std::string_view, 2> MMCSS_KEYS = {MMCSS_BASE, MMCSS_GAMES};

struct MmcssValue {
  std::string_view key;   // MMCSS_BASE or MMCSS_GAMES
  std::string_view name;  // the value name
  std::uint32_t type;     // REG_DWORD or REG_SZ
  std::uint32_t game_number;
  std::string_view game_text;  // REG_SZ values
  std::uint32_t default_number;
  std::string_view default_text;

  // The value as a registry value of its type.
  RegistryValue game_value() const;
  RegistryValue default_value() const;
};

inline constexpr std::array<MmcssValue, 6> MMCSS_PROFILE = {{
    {MMCSS_BASE, "SystemResponsiveness", platform::reg::type_dword, 10, {}, 20, {}},
    {MMCSS_BASE, "NoLazyMode", platform::reg::type_dword, 1, {}, 0, {}},
    {MMCSS_GAMES, "GPU Priority", platform::reg::type_dword, 8, {}, 8, {}},
    {MMCSS_GAMES, "Priority", platform::reg::type_dword, 6, {}, 2, {}},
    {MMCSS_GAMES, "Scheduling Category", platform::reg::type_sz, 0, "High", 0, "Medium"},
    {MMCSS_GAMES, "SFIO Priority", platform::reg::type_sz, 0, "High", 0, "Normal"},
}};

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

// One category of background applications.
struct SuspendCategory {
  std::string_view key;
  bool default_on = false;  // `default`: enabled while the player never chose
  std::string_view label;
  std::string_view why;                // the explanation shown beside the switch
  std::vector<std::string_view> apps;  // exact executable names, in this order
};

// The eight categories in their order: "cloud_sync", "updaters",
// "update_services", "comms", "media", "launchers", "browsers", "indexers".
extern const std::array<SuspendCategory, 8> SUSPEND_CATEGORIES;

// The category of `key`; nullptr for a key outside the catalogue.
const SuspendCategory* suspend_category(std::string_view key);

}  // namespace tavrin::core::requirement
