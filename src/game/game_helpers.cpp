/*
 * Sorts executable names into launchers and helpers on one side and everything else on the other.
 * Both tests cut their argument down with last_component, lower-case it and look it up in the two
 * constant tables, so table entries must themselves be lower-case to match. Nothing is stored or
 * changed, and an empty name gives false from both.
 */
#include "game/game_helpers.h"

#include "core/text.h"

namespace tavrin::game::game_helpers {

const std::array<std::string_view, 20> LAUNCHER_EXCLUDES = {
    "launcher", "helper",  "crashhandler", "crashreport", "crashpad",  "setup",    "unins",
    "service",  "cef",     "overlay",      "redist",      "vcredist",  "directx",  "easyanticheat",
    "battleye", "updater", "installer",    "config",      "webhelper", "bootstrap"};

const std::set<std::string, std::less<>> LAUNCHER_EXES = {
    "battle.net.exe",
    "steam.exe",
    "steamwebhelper.exe",
    "epicgameslauncher.exe",
    "origin.exe",
    "eadesktop.exe",
    "ealauncher.exe",
    "upc.exe",
    "ubisoftconnect.exe",
    "uplay.exe",
    "galaxyclient.exe",
    "goggalaxy.exe",
    "riotclientservices.exe",
    "riotclient.exe",
    "bethesdanetlauncher.exe",
    "rockstarservice.exe",
    "launcherpatcher.exe",
    "playgameservices.exe",
    "eosbootstrapper.exe",
    "epiconlineservices.exe",
    "epicwebhelper.exe",
    "fortniteclient-win64-shipping_eac.exe",
    "fortniteclient-win64-shipping_be.exe",
    "start_protected_game.exe",
    "riotclientux.exe",
    "riotclientuxrender.exe",
    "vgc.exe",
    "vgtray.exe",
    "steamservice.exe",
    "gameoverlayui.exe",
    "steamerrorreporter.exe",
};

// Returns a view into the caller's text, which must outlive it. "D:game.exe" gives "game.exe", and
// a path ending in a backslash gives an empty view.
std::string_view last_component(std::string_view path) {
  const std::size_t cut = path.find_last_of("/\\");
  if (cut != std::string_view::npos) path.remove_prefix(cut + 1);
  // "C:name" is the name on drive C's current folder.
  if (path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')))
    path.remove_prefix(2);
  return path;
}

bool is_launcher_exe(std::string_view exe) {
  const std::string name = core::text::lower(last_component(exe));
  return !name.empty() && LAUNCHER_EXES.count(name) > 0;
}

bool is_launcher_or_helper(std::string_view exe) {
  const std::string name = core::text::lower(last_component(exe));
  if (name.empty()) return false;
  if (LAUNCHER_EXES.count(name)) return true;
  // Markers match anywhere in the name, so "MyConfigTool.exe" is caught by "config" without being
  // in the exact table.
  for (std::string_view marker : LAUNCHER_EXCLUDES)
    if (name.find(marker) != std::string::npos) return true;
  return false;
}

}  // namespace tavrin::game::game_helpers
