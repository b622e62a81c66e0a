// Which executables are launchers, helpers or services rather than games. Two
// scopes: the broad one (an exact launcher name, or a helper word anywhere in
// the name) for discovering unknown processes and for adding a game by hand;
// the exact one (LAUNCHER_EXES alone) for recognised-game detection, learned
// games and the ProBalance exclusions, so that a helper word cannot hide a
// real title whose name merely contains it ("SpaceflightSimulator.exe" holds
// "cef"). Pure data, depending on nothing.
#pragma once

#include <array>
#include <set>
#include <string>
#include <string_view>

namespace tavrin::game::game_helpers {

// Lower-case substrings of a helper's name, in order.
extern const std::array<std::string_view, 20> LAUNCHER_EXCLUDES;

// Exact lower-case names of launchers, their helpers and services.
extern const std::set<std::string, std::less<>> LAUNCHER_EXES;

// The last component of a name or path on the Windows path rules: after the
// last slash or backslash, and after a drive letter's colon.
std::string_view last_component(std::string_view path);

// The broad rule: true for an exact launcher name or a name holding a helper
// word (compared lower-case, on the last path component); false for an
// empty name.
bool is_launcher_or_helper(std::string_view exe);

// The exact rule: the last path component, lower-cased, is one of
// LAUNCHER_EXES.
bool is_launcher_exe(std::string_view exe);

}  // namespace tavrin::game::game_helpers
