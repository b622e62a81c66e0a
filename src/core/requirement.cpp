/*
 * Answers whether a registry key can be written, turns requirement states into names and outcome
 * tags, and holds the background-app catalogue and the replaceable trim function. The state
 * renderings go through one table lookup, so name, outcome and tag cannot drift apart. The write
 * check runs a probe inside a catch-all wrapper, which turns an exception into an answer without a
 * verdict. The trim slot is the one piece of mutable shared state here: installing and calling
 * both take its lock, and calls before an installation yield 0.
 */
#include "core/requirement.h"

#include <exception>
#include <mutex>
#include <nlohmann/json.hpp>

#include "tavrin/platform/platform.h"

namespace tavrin::core::requirement {

namespace {

namespace pf = platform;

// Used for message text only. A hive other than the two named ones is shown as its numeric value,
// so the reason still identifies it.
std::string short_hive(pf::RootKey hive) {
  if (hive == pf::RootKey::local_machine) return "HKLM";
  if (hive == pf::RootKey::current_user) return "HKCU";
  return "hive:" + std::to_string(static_cast<std::uint32_t>(hive));
}

std::string win_error(pf::WinError code) { return "[WinError " + std::to_string(code) + "]"; }

// Only success and access denied give a firm verdict; other errors leave it empty, so a caller
// must not read an empty verdict as false.
Writability probe(pf::RootKey hive, const std::string& path) {
  const std::string full = short_hive(hive) + "\\" + path;
  auto& registry = pf::registry();
  auto opened = registry.open_key(hive, path, pf::reg::key_set_value);
  if (opened.ok()) return {true, full + " is writable by this process"};
  if (opened.error == pf::err::access_denied)
    return {false, "Windows denied write access to " + full + " (WinError 5)"};
  // Only a missing key goes on to the parent walk. Another error says nothing about rights, so
  // asking a parent would answer the wrong question.
  if (!pf::err::not_found(opened.error))
    return {std::nullopt, "could not probe " + full + ": " + win_error(opened.error)};

  std::string parent = path;
  // Cuts one path component per pass: for A\B\C it tries A\B, then A, and stops when no backslash
  // is left. Only "not found" moves further up, so the nearest existing parent decides.
  while (true) {
    auto cut = parent.rfind('\\');
    if (cut == std::string::npos) break;
    parent.resize(cut);
    if (parent.empty()) break;
    // Asks for the create-subkey right, not set-value, because the missing key would first have to
    // be created under this parent.
    auto p = registry.open_key(hive, parent, pf::reg::key_create_sub_key);
    if (p.ok()) return {true, full + " does not exist yet but can be created under " + parent};
    if (p.error == pf::err::access_denied)
      return {false, full + " does not exist and Windows denied permission to create it under " + parent};
    if (!pf::err::not_found(p.error))
      return {std::nullopt,
              full + " does not exist and its parent could not be probed: " + win_error(p.error)};
  }
  // Reached when every parent is missing too, or when the path has a single component and so no
  // parent to try.
  return {std::nullopt, full + " does not exist and no existing parent could be probed"};
}

// Guards the function object in installed_trim(); hold it for each read or swap of the slot.
std::mutex trim_lock;
WorkingSetTrim& installed_trim() {
  static WorkingSetTrim trim;
  return trim;
}

// A state missing from the table falls back to its last row, which is the unknown state. Keep that
// row last, or an unlisted value would be reported as something definite.
const StateTag& state_entry(State state) {
  for (const StateTag& e : STATE_TAGS)
    if (e.state == state) return e;
  return STATE_TAGS.back();
}

}  // namespace

std::string_view to_string(State state) { return state_entry(state).name; }

void to_json(Json& j, const State& state) { j = to_string(state); }

Outcome outcome_of(State state) { return state_entry(state).outcome; }

std::string_view state_tag(State state) { return tag_of(outcome_of(state)); }

// The type picks the field: a REG_SZ row such as "Scheduling Category" gives the text "High", and
// any other type gives the number, such as 10 for "SystemResponsiveness".
RegistryValue MmcssValue::game_value() const {
  if (type == platform::reg::type_sz) return std::string(game_text);
  return game_number;
}

RegistryValue MmcssValue::default_value() const {
  if (type == platform::reg::type_sz) return std::string(default_text);
  return default_number;
}

// Rows are filled by position: key, default_on, label, why, apps. Only "updaters" starts switched
// on. The vectors are built at run time, so initializers of globals in other source files must not
// rely on this table. The size is fixed at 8 here and in the header; a row removed without
// changing both would leave an entry with an empty key.
const std::array<SuspendCategory, 8> SUSPEND_CATEGORIES = {{
    {"cloud_sync",
     false,
     "Cloud sync",
     "WARNING: these apps also open your online-only files. A game that reads one while its app is frozen "
     "waits until the game closes. Opt-in; busy sync clients are slowed anyway by Manage background CPU use. "
     "An app you marked Protected is always skipped, even with this category on.",
     {"OneDrive.exe", "Dropbox.exe", "GoogleDriveFS.exe", "googledrivesync.exe", "Box.exe", "MEGAsync.exe",
      "pCloud.exe", "FileCoAuth.exe", "iCloudDrive.exe", "iCloudServices.exe", "iCloudPhotos.exe",
      "Nextcloud.exe", "cloud-drive-daemon.exe", "CoreSync.exe", "bzbui.exe", "bztransmit.exe",
      "AmazonPhotos.exe", "ProtonDrive.exe"}},
    {"updaters",
     true,
     "Updaters & telemetry",
     "Background maintenance/updaters. Safe to freeze. An app you marked Protected is always skipped, even "
     "with this category on.",
     {"Adobe Desktop Service.exe", "AdobeIPCBroker.exe", "CCXProcess.exe", "CCLibrary.exe", "jusched.exe",
      "GoogleCrashHandler.exe", "GoogleCrashHandler64.exe", "OneDriveStandaloneUpdater.exe", "jucheck.exe",
      "Creative Cloud Helper.exe", "Adobe CEF Helper.exe", "AdobeNotificationClient.exe", "AcroTray.exe",
      "AcrobatNotificationClient.exe", "iTunesHelper.exe", "SDXHelper.exe", "msoia.exe"}},
    {"update_services",
     false,
     "Updater services",
     "Updaters that run, or can run, as Windows services. Pausing one can make Windows wait on it (a slower "
     "shutdown, or an Office app that stalls while Click-to-Run is paused), so they are off by default. "
     "Background CPU management still slows them when they get busy.",
     {"AdobeUpdateService.exe", "OfficeClickToRun.exe", "armsvc.exe", "AGSService.exe", "AGMService.exe",
      "SupportAssistAgent.exe", "GoogleUpdate.exe", "MicrosoftEdgeUpdate.exe", "DropboxUpdate.exe"}},
    {"comms",
     false,
     "Chat & voice",
     "WARNING: freezes in-game voice chat. Opt-in. An app you marked Protected is always skipped, even with "
     "this on.",
     {"Discord.exe", "DiscordPTB.exe", "DiscordCanary.exe", "Vesktop.exe", "Slack.exe", "Teams.exe",
      "ms-teams.exe", "Zoom.exe", "Telegram.exe", "WhatsApp.exe", "TeamSpeak.exe", "ts3client_win64.exe",
      "Mumble.exe", "Guilded.exe", "Signal.exe", "Element.exe", "Skype.exe", "Messenger.exe"}},
    {"media",
     false,
     "Music & media",
     "WARNING: freezes music playback. Opt-in. An app you marked Protected is always skipped, even with this "
     "category on.",
     {"Spotify.exe", "iTunes.exe", "AppleMusic.exe", "Deezer.exe"}},
    {"launchers",
     false,
     "Game launchers",
     "WARNING: can freeze an overlay or a store/anti-cheat handshake for a game launched from it (especially "
     "Steam). Opt-in. An app you marked Protected is always skipped, even with this category on.",
     {"Steam.exe", "EpicGamesLauncher.exe", "Battle.net.exe", "GalaxyClient.exe", "EADesktop.exe",
      "Origin.exe", "UbisoftConnect.exe"}},
    {"browsers",
     false,
     "Web browsers",
     "WARNING: may be playing music/video or hosting a stream. Opt-in. An app you marked Protected is always "
     "skipped, even with this category on.",
     {"chrome.exe", "msedge.exe", "firefox.exe", "brave.exe", "opera.exe"}},
    {"indexers",
     false,
     "Search indexer",
     "Windows Search indexing. Opt-in (usually idle in games anyway). An app you marked Protected is always "
     "skipped, even with this category on.",
     {"SearchIndexer.exe", "SearchProtocolHost.exe", "SearchFilterHost.exe", "Everything.exe"}},
}};

// The match is exact and case-sensitive. The pointer refers into the static table, so the caller
// must not free it.
const SuspendCategory* suspend_category(std::string_view key) {
  for (const SuspendCategory& c : SUSPEND_CATEGORIES)
    if (c.key == key) return &c;
  return nullptr;
}

WorkingSetTrim set_working_set_trim(WorkingSetTrim trim) {
  std::lock_guard g(trim_lock);
  // After the swap the parameter holds the previous function, which goes back to the caller, who
  // can reinstall it later.
  std::swap(installed_trim(), trim);
  return trim;
}

int trim_working_sets(std::optional<std::uint32_t> exclude_pid) {
  WorkingSetTrim trim;
  {
    std::lock_guard g(trim_lock);
    // Copies the function so that it runs without the lock. Otherwise a long trim would block
    // installers, and a trim that called set_working_set_trim would deadlock. A call already under
    // way therefore finishes with the old function even if it is replaced meanwhile.
    trim = installed_trim();
  }
  if (!trim) return 0;
  try {
    return trim(exclude_pid);
  } catch (...) {
    // An exception loses any partial count, so 0 does not prove that no process was trimmed.
    return 0;
  }
}

Writability key_writable(platform::RootKey hive, const std::string& path) {
  try {
    return probe(hive, path);
  } catch (const std::exception& e) {
    // An exception says nothing about access, so the verdict stays empty and only the reason
    // carries the error text.
    return {std::nullopt, "could not probe " + short_hive(hive) + "\\" + path + ": " + e.what()};
  } catch (...) {
    return {std::nullopt, "could not probe " + short_hive(hive) + "\\" + path};
  }
}

}  // namespace tavrin::core::requirement
