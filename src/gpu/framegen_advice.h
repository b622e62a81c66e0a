// Frame-generation advice for each game of the library, read-only: it lists
// the file names in the game's executable folder and its subfolders (opening
// no file), looks for the libraries games ship when they offer frame
// generation, checks whether the card can run them, and says plainly what
// frame generation does. It never recommends it for the known competitive
// shooters, never switches it on or off and never edits a game file.
//
// The scan holds the executable's folder and every folder above it for its
// whole length, opens each subfolder once relative to its held parent, never
// enters a link or junction, never climbs above the executable's folder, and
// stops at depth 8 and 20000 entries. No state and no lock; each scan owns its
// holds and handles alone and releases them on every path.
#pragma once

#include <array>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "core/json_text.h"

namespace tavrin::gpu::framegen_advice {

using core::Json;

inline constexpr std::size_t MAX_DEPTH = 8;
inline constexpr std::size_t MAX_ENTRIES = 20000;

struct FgLibrary {
  std::string_view file;  // lower case
  std::string_view kind;
};
extern const std::array<FgLibrary, 3> FG_LIBRARIES;
inline constexpr std::string_view POSSIBLE_LIBRARY = "amd_fidelityfx_dx12.dll";

extern const char* const WHAT_IT_DOES;
extern const char* const HONESTY;

// True for a watched executable of the game catalog or one of its profile keys.
bool is_competitive(const Json& exe_name);
// FrameGenGameAdvice of one library entry; never raises for a bad, missing or
// unreadable folder.
Json advise(const Json& entry, const Json& cap);
// {ok, gpu, games, what_it_does, honesty}; `cap` defaults to the card's
// capability, taken once for all entries.
Json for_library(const std::vector<Json>& entries, const Json& cap = nullptr);

}  // namespace tavrin::gpu::framegen_advice
