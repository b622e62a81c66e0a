/*
 * Maps a game's executable name and an optional mode to an experience profile with its display
 * text and a frame generation permission. resolve normalises the name through executable_key,
 * looks it up with catalog_kind, lets a competitive mode override the listed kind, and copies the
 * text from the matching profile row. The tables are constant, so calls share no mutable state.
 */
#include "game/game_experience.h"

#include <array>
#include <utility>

#include "core/text.h"
#include "game/game_helpers.h"

namespace tavrin::game::game_experience {

namespace {

struct ExperienceKind {
  std::string_view kind;
  std::string_view label;
  std::string_view priority;
  std::string_view guidance;
};

// The balanced row must stay last, because experience_kind falls back to index 2.
constexpr std::array<ExperienceKind, 3> kExperienceKinds = {{
    {"competitive", "Competitive", "Responsiveness and consistent rendered frames",
     "Keep generated frames off. Check rendered frame times before changing settings."},
    {"visual", "Visual", "Image quality and smooth presentation",
     "Compare image quality and rendered frame times. Consider smoothing only after support, latency and "
     "headroom are verified."},
    {"balanced", "Balanced", "Consistent rendered frames and image quality",
     "Measure this game's workload before choosing a graphics or responsiveness adjustment."},
}};

// Keys must be stored casefolded and without a path, since catalog_kind compares them exactly with
// what executable_key returns. The array size has to follow the rows: too small fails to compile,
// too large adds empty entries that catalog_size would count.
constexpr std::array<std::pair<std::string_view, std::string_view>, 33> kExperienceCatalog = {{
    {"fortniteclient-win64-shipping.exe", "competitive"},
    {"valorant-win64-shipping.exe", "competitive"},
    {"valorant.exe", "competitive"},
    {"cs2.exe", "competitive"},
    {"csgo.exe", "competitive"},
    {"rainbowsix.exe", "competitive"},
    {"rainbowsix_vulkan.exe", "competitive"},
    {"escapefromtarkov.exe", "competitive"},
    {"r5apex.exe", "competitive"},
    {"apex_legends.exe", "competitive"},
    {"overwatch.exe", "competitive"},
    {"ow2.exe", "competitive"},
    {"cod.exe", "competitive"},
    {"modernwarfare.exe", "competitive"},
    {"warzone.exe", "competitive"},
    {"destiny2.exe", "competitive"},
    {"rocketleague.exe", "competitive"},
    {"league of legends.exe", "competitive"},
    {"dota2.exe", "competitive"},
    {"cyberpunk2077.exe", "visual"},
    {"witcher3.exe", "visual"},
    {"rdr2.exe", "visual"},
    {"hogwartslegacy.exe", "visual"},
    {"starfield.exe", "visual"},
    {"flightsimulator.exe", "visual"},
    {"flightsimulator2024.exe", "visual"},
    {"horizonforbiddenwest.exe", "visual"},
    {"horizonzerodawn.exe", "visual"},
    {"alanwake2.exe", "visual"},
    {"terraria.exe", "balanced"},
    {"stardew valley.exe", "balanced"},
    {"bg3.exe", "balanced"},
    {"bg3_dx11.exe", "balanced"},
}};

const ExperienceKind& experience_kind(std::string_view kind) {
  for (const ExperienceKind& k : kExperienceKinds)
    if (k.kind == kind) return k;
  return kExperienceKinds[2];
}

// Code points of valid UTF-8 (continuation bytes do not count).
std::size_t code_points(std::string_view s) {
  std::size_t n = 0;
  // The bytes C3 A9 count once: C3 masks to C0 and is counted, A9 masks to 80 and is skipped. The
  // unsigned type keeps bytes above 7F from turning negative.
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

}  // namespace

// nlohmann finds this overload by argument-dependent lookup, so it must stay in the namespace of
// GameExperience. The ordered type writes the keys in the sequence given here.
void to_json(nlohmann::ordered_json& j, const GameExperience& e) {
  j = nlohmann::ordered_json{{"kind", e.kind},
                             {"default_kind", e.default_kind},
                             {"label", e.label},
                             {"priority", e.priority},
                             {"guidance", e.guidance},
                             {"known", e.known},
                             {"source", e.source},
                             {"revision", e.revision},
                             {"primary_metric", e.primary_metric},
                             {"allow_frame_generation", e.allow_frame_generation}};
}

// An empty result stands for every unusable name: missing, too long, holding a forbidden character
// or failing to casefold.
std::string executable_key(std::optional<std::string_view> exe_name) {
  if (!exe_name || exe_name->empty()) return {};
  const std::string_view name = *exe_name;
  // The limit applies to the whole input, including any directory part, and counts code points
  // instead of bytes.
  if (code_points(name) > kMaxNameChars) return {};
  // The explicit length 4 is needed because the set contains a NUL; without it the view would end
  // after the quote character.
  if (name.find_first_of(std::string_view("\"\0\n\r", 4)) != std::string_view::npos) return {};
  std::optional<std::string> folded = core::text::casefold(game_helpers::last_component(name));
  return folded ? std::move(*folded) : std::string();
}

// The returned view points at a string literal in the table, so it stays valid after the key is
// gone.
std::optional<std::string_view> catalog_kind(std::string_view key) {
  for (const auto& [name, kind] : kExperienceCatalog)
    if (name == key) return kind;
  return std::nullopt;
}

// Without a kind it counts the whole table, 33 rows; "visual" gives 10 and a kind that no row uses
// gives 0.
std::size_t catalog_size(std::optional<std::string_view> kind) {
  std::size_t n = 0;
  for (const auto& row : kExperienceCatalog)
    if (!kind || row.second == *kind) ++n;
  return n;
}

GameExperience resolve(std::optional<std::string_view> exe_name, std::optional<std::string_view> mode) {
  const std::string key = executable_key(exe_name);
  const std::optional<std::string_view> listed = key.empty() ? std::nullopt : catalog_kind(key);
  const std::string_view default_kind = listed ? *listed : "balanced";
  std::optional<std::string> folded_mode = mode ? core::text::casefold(*mode) : std::nullopt;
  // Only this one mode has an effect. Any other value, or one that fails to casefold, leaves the
  // catalog default in place.
  const bool competitive_mode = folded_mode && *folded_mode == "competitive";
  const ExperienceKind& effective = experience_kind(competitive_mode ? "competitive" : default_kind);

  GameExperience e;
  e.kind = effective.kind;
  // Keeps the kind from before the mode override, so a listed visual game in competitive mode
  // reports kind competitive and default_kind visual.
  e.default_kind = default_kind;
  e.label = effective.label;
  e.priority = effective.priority;
  e.guidance = effective.guidance;
  e.known = listed.has_value();
  // The mode takes precedence as the source even for a listed game, while known still tells
  // whether the catalog has it.
  e.source = competitive_mode ? "competitive_mode" : (e.known ? "catalog_default" : "unknown_game");
  // Tests the effective kind, so competitive mode turns frame generation off for a visual game. An
  // unlisted game resolves to balanced or competitive and never gets it.
  e.allow_frame_generation = e.kind == "visual" && e.known;
  return e;
}

}  // namespace tavrin::game::game_experience
