/*
 * Fixed tables of known games and the lookups over them. A lookup lower-cases its input once and
 * scans a table in order, so table keys and markers have to be lower-case themselves. Profiles are
 * handed out as references into the tables, and an executable without a row gets the one shared
 * default object. Profiles hold strings and are built during static initialisation, so static
 * initialisers in other source files cannot count on them being ready.
 */
#include "observe/game_catalog.h"

#include "core/text.h"

namespace tavrin::observe {

namespace {

constexpr const char* kDefaultNotes =
    "Unknown game \u2014 hands-off by default for safety; system-wide optimizations still applied.";

// Fills in what the rows built here share: priority "high" and suspend_safe true. The initialiser
// is positional and must follow the field order of GameProfile, where notes comes before
// anticheat_product although the parameters come the other way round.
GameProfile row(const char* label, const char* bias, bool touch, std::optional<std::string> affinity,
                std::optional<std::string> product, const char* notes) {
  return GameProfile{label, bias, "high", touch, true, std::move(affinity), notes, std::move(product)};
}

// The three Call of Duty rows: the default profile with only its label and
// anti-cheat product changed.
GameProfile call_of_duty() {
  // With touch_process false and no affinity, the label and product set below do not change how
  // the game's process is treated.
  GameProfile p{"Game", "balanced", "high", false, true, std::nullopt, kDefaultNotes, std::nullopt};
  p.label = "Call of Duty";
  p.anticheat_product = "Ricochet (CoD)";
  return p;
}

}  // namespace

// A name here does not need a row in GAME_PROFILES: ow2.exe has none and resolves to
// DEFAULT_PROFILE.
const std::array<std::string_view, 14> GAME_SIGNATURES = {
    "FortniteClient-Win64-Shipping.exe",
    "VALORANT-Win64-Shipping.exe",
    "RainbowSix.exe",
    "EscapeFromTarkov.exe",
    "cod.exe",
    "ModernWarfare.exe",
    "Warzone.exe",
    "cs2.exe",
    "csgo.exe",
    "overwatch.exe",
    "ow2.exe",
    "destiny2.exe",
    "apex_legends.exe",
    "r5apex.exe",
};

// Callers recognise this object by its address, so it has to be returned by reference; a copy
// would look like a built-in profile.
const GameProfile DEFAULT_PROFILE{"Game", "balanced",   "high",        false,
                                  true,   std::nullopt, kDefaultNotes, std::nullopt};

// The count is part of the type and is repeated in the header, so a new row changes both. A count
// larger than the rows given would add entries with an empty key, which an empty executable name
// would then match.
const std::array<std::pair<std::string_view, GameProfile>, 13> GAME_PROFILES = {{
    {"fortniteclient-win64-shipping.exe",
     row("Fortnite", "gpu", false, std::nullopt, "EasyAntiCheat",
         "UE5 + Nanite/Lumen \u2192 heavily multi-threaded & GPU-bound. Pinning HURTS \u2014 never pin. EAC "
         "kernel anti-cheat.")},
    {"valorant-win64-shipping.exe", row("Valorant", "cpu", false, "pcores", "Vanguard (Riot)",
                                        "Light & latency-sensitive \u2014 benefits from P-cores on hybrid. "
                                        "Vanguard kernel AC blocks process "
                                        "tuning anyway.")},
    {"cs2.exe",
     row("Counter-Strike 2", "cpu", true, "pcores", std::nullopt,
         "Sub-tick \u2192 latency-sensitive. Pin to P-cores on hybrid CPUs. VAC is user-mode; pinning "
         "is safe.")},
    {"csgo.exe", row("CS:GO", "cpu", true, "pcores", std::nullopt,
                     "Source engine, latency-sensitive. P-cores on hybrid. User-mode VAC.")},
    {"rainbowsix.exe",
     row("Rainbow Six Siege", "balanced", false, "pcores", "BattlEye",
         "Competitive \u2014 P-cores on hybrid. BattlEye kernel anti-cheat blocks pinning.")},
    {"escapefromtarkov.exe",
     row("Escape From Tarkov", "cpu", false, "pcores", "BattlEye",
         "CPU/RAM-heavy \u2014 keep off E-cores on hybrid. BattlEye kernel anti-cheat.")},
    {"apex_legends.exe", row("Apex Legends", "cpu", false, std::nullopt, "EasyAntiCheat",
                             "Well-threaded \u2014 don't pin. EAC kernel anti-cheat.")},
    {"r5apex.exe", row("Apex Legends", "cpu", false, std::nullopt, "EasyAntiCheat",
                       "Well-threaded \u2014 don't pin. EAC kernel anti-cheat.")},
    {"overwatch.exe", row("Overwatch 2", "balanced", true, std::nullopt, std::nullopt,
                          "Scales across cores \u2014 don't pin. No kernel anti-cheat.")},
    {"destiny2.exe", row("Destiny 2", "gpu", false, std::nullopt, "BattlEye",
                         "Multi-threaded & GPU-bound \u2014 don't pin. BattlEye kernel anti-cheat.")},
    {"cod.exe", call_of_duty()},
    {"modernwarfare.exe", call_of_duty()},
    {"warzone.exe", call_of_duty()},
}};

// Backslashes on both sides tie a marker to a whole folder name. "\\call of duty" is open at the
// end and so also matches a longer folder name that starts that way.
const std::array<std::string_view, 12> GAME_LIBRARY_MARKERS = {
    "steamapps\\common",   "\\epic games\\", "\\riot games\\",   "\\call of duty",
    "\\battle.net\\",      "\\ea games\\",   "\\origin games\\", "\\ubisoft\\",
    "\\gog galaxy\\games", "\\gog games\\",  "\\xboxgames\\",    "\\games\\",
};

nlohmann::ordered_json GameProfile::to_json() const {
  // An ordered object keeps the keys in the order they are added. The two optional fields are left
  // out when absent, not written as null.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["label"] = label;
  j["bias"] = bias;
  j["priority"] = priority;
  j["touch_process"] = touch_process;
  j["suspend_safe"] = suspend_safe;
  if (affinity) j["affinity"] = *affinity;
  j["notes"] = notes;
  if (anticheat_product) j["anticheat_product"] = *anticheat_product;
  return j;
}

const GameProfile& get_game_profile(std::string_view exe_name) {
  // "CS2.EXE" becomes "cs2.exe" and finds its row.
  const std::string key = core::text::lower(exe_name);
  for (const auto& [k, profile] : GAME_PROFILES)
    if (k == key) return profile;
  return DEFAULT_PROFILE;
}

bool in_game_library(std::string_view path) {
  // "D:\Games\x.exe" becomes "d:\games\x.exe" and contains "\games\", while "D:\MyGames\x.exe"
  // does not. The markers use backslashes, so a path written with forward slashes does not match.
  const std::string p = core::text::lower(path);
  for (std::string_view m : GAME_LIBRARY_MARKERS)
    if (p.find(m) != std::string::npos) return true;
  return false;
}

}  // namespace tavrin::observe
