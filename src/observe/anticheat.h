// Anti-cheat assessment: from a bounded, read-only look at the PC, which
// anti-cheat products are present and, for a given game, whether the system
// may touch that game's process. The one place where anti-cheat knowledge
// lives: a signal table of six products, a list of generic keywords, and the
// observations that match them (running processes, loaded kernel drivers,
// service states, installed driver files and the game's own folder).
//
// It fails closed. A missing signal never proves a game safe: an observation
// that failed, was cut off at its bound or is older than 5 s makes the
// assessment incomplete, and an incomplete assessment allows nothing. Installed
// files and stopped services count as "installed", never as active. Nothing is
// cached; the only sharing is one system-wide assessment a caller hands to the
// calls of one sweep, trusted for at most 5 s. Times are seconds on the
// process's monotonic clock, meaningful only inside this process.
#pragma once

#include <array>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavrin::observe {

using Json = nlohmann::ordered_json;

// One product of the signal table.
struct AnticheatProduct {
  std::string_view name;
  bool kernel;
  std::vector<std::string_view> processes;
  std::vector<std::string_view> drivers;  // driver files, looked up in the drivers folder as listed
  std::vector<std::string_view> folder_markers;
  std::vector<std::string_view> services;
};

// The signal table, in collection order.
extern const std::array<AnticheatProduct, 6> ANTICHEAT;
// Substrings of lower-case names that hint at an anti-cheat; "eac" also
// matches ordinary names, which only ever makes the system more cautious.
extern const std::array<std::string_view, 15> GENERIC_AC_KEYWORDS;
// The process operations a refused game is protected from.
extern const std::array<std::string_view, 7> HARD_BLOCKS;
// The longest an assessment (own or shared) may be relied on, in seconds.
inline constexpr double ASSESSMENT_MAX_AGE = 5.0;
// The system-wide observation sources; "game_folder" belongs to one game.
extern const std::array<std::string_view, 4> SYSTEM_SOURCES;

// Bounds that fail an observation instead of truncating it.
inline constexpr std::size_t kMaxProcesses = 16384;
inline constexpr std::uint32_t kMaxDrivers = 4096;
inline constexpr std::uint32_t kDriverNameChars = 260;
inline constexpr std::size_t kMaxFolderNames = 600;
inline constexpr std::size_t kMaxSubfolders = 25;
inline constexpr std::size_t kMaxTotalNames = 1200;

// System32\drivers under the Windows folder the trusted-tool layer resolved
// from the API, never from the inherited environment: a changed "SystemRoot"
// must not hide installed anti-cheat drivers from a gate that fails closed.
std::string drivers_dir();

// The failure of one observation; `kind` is the short name that ends the
// assessment's error text.
class ObservationError : public std::runtime_error {
 public:
  ObservationError(std::string kind, const std::string& message)
      : std::runtime_error(message), kind_(std::move(kind)) {}
  const std::string& kind() const { return kind_; }

 private:
  std::string kind_;
};

// A service's state as the assessment uses it: "running", "stopped" or
// "not_installed" when available; otherwise unavailable with a reason.
struct ServiceFact {
  bool available = false;
  std::string state;
  std::string reason;
};

// The observers; each raises ObservationError on failure.
std::set<std::string> running_process_names();  // lower-case image names
std::set<std::string> loaded_driver_names();    // lower-case driver base names
// The nine services of the table, in table order.
std::vector<std::pair<std::string, ServiceFact>> service_states();
bool driver_present(std::string_view filename);  // ObservationError for anything but found / not found
struct FolderScan {
  std::vector<std::string> products;  // found by folder marker, in table order
  bool heuristic = false;
};
FolderScan scan_game_folder(std::string_view exe_path);

// Game scope when either text is non-empty. `system_assessment`, when not null,
// is an earlier system-scope assessment of the same sweep whose four system
// sources are taken instead of observed again. Never raises for an observer.
Json assess(std::string_view game_exe = {}, std::string_view exe_path = {},
            const Json& system_assessment = Json());

// (true, "known_protected_title:" + product) when the catalog profile of the
// name's final path component, lower-cased, names an anti-cheat product.
std::pair<bool, std::string> known_title_protection(std::string_view name);

// Every process name of the signal table, lower-cased.
std::set<std::string> anticheat_process_names();

// True when a process name looks like an anti-cheat process.
bool is_anticheat_name(std::string_view name);

// {allowed, reason} from an assessment's facts alone.
Json game_process_decision(const Json& assessment);

// {allowed, reason[, assessment]} for a held process identity (a record with at
// least name and path); a game target is assessed in full.
Json live_process_policy(const Json& identity, const Json& system_assessment = Json(),
                         bool game_target = false);

// {ok, running, scanned, status[, message]} over the running processes whose
// names are in `game_exe_list`; no system observation when none runs.
Json scan_running_games(const std::vector<std::string>& game_exe_list);

}  // namespace tavrin::observe
