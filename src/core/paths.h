// Where things are: the user's writable data folder, the program's read-only
// resources (page templates, static files, images, the frame-capture tool) and
// the running executable; whether the program runs packaged or from source;
// and the one-time move of stores that older runs from source left in the
// source tree.
//
// The data folder belongs to the user: any program the user runs can change it.
// An elevated process treats what it reads there as untrusted input and writes
// there only through the link-safe writer; what it must trust lives in the
// administrator-only state folder and the recovery store.
//
// A run from source keeps its own data folder ("Tavrin-dev"), so it can never
// read or write the installed program's measured and learned data. Neither
// takes the folder's location from the environment when Windows can answer.
//
// Every answer is computed afresh and may be asked from any thread. Nothing is
// done when the module is loaded.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::core::paths {

// The data folder's name for the packaged program and for a run from source.
inline constexpr std::string_view APP_DIR_NAME = "Tavrin";
inline constexpr std::string_view DEV_DIR_NAME = "Tavrin-dev";

// The stores a run from source moves from the source root into its data
// folder, in this order: 19 files, then 4 folders.
inline constexpr std::array<std::string_view, 23> LEGACY_ROOT_NAMES = {
    "advanced_owned_registry_ids.json",
    "application_exclusions.json",
    "benchmark_results.json",
    "benchmark_validation_config.json",
    "consent.json",
    "fps_audit_optin.json",
    "game_library.json",
    "launch_smoothness_active.json",
    "learned_games.json",
    "learned_model.json",
    "tavrin_history.json",
    "tavrin_profile.json",
    "nvidia_pstate_snapshot.json",
    "pristine_baseline.json",
    "repair_verifications.json",
    "situational.json",
    "suspend_categories.json",
    "suspended_pids.json",
    "watchdog_config.json",
    "admin-diagnostics",
    "benchmark_sessions",
    "config_backups",
    "game_art",
};

// True when the program runs as the packaged executable, false from source. A
// run from source is a development build (decided when it is compiled).
bool is_frozen();

// The path of the running executable (GetModuleFileNameW); "" when Windows
// cannot answer.
std::string exe_path();

// The source root: the nearest folder at or above the executable's folder that
// holds "CMakeLists.txt" and a "src" folder (the executable's own folder when
// none does, and always when packaged). Never a data folder.
std::string project_root();

// The resource folder, holding templates\, static\, static\img\ and tools\:
// the executable's folder when packaged (it unpacks nothing), else the source
// root.
std::string resource_dir();

// The Local AppData folder: the anchored per-user known folder, else
// LOCALAPPDATA, else the home folder (USERPROFILE, else HOMEDRIVE and HOMEPATH)
// followed by AppData\Local. Never empty.
std::string local_appdata();

// The data folder (<Local AppData>\Tavrin, or \Tavrin-dev from source), created
// with any missing parent when it is missing; a failure to create it is
// ignored and the path returned all the same.
std::string data_dir();

struct MigrationRecord {
  std::vector<std::string> moved;
  std::vector<std::string> skipped;
  std::vector<std::string> failed;  // "<name>: <error text>"
};

// Moves, once per process, each of LEGACY_ROOT_NAMES that the source root holds
// and the data folder does not into the data folder (under the file commit
// lock; a copy and removal across volumes). A name present in both places is
// listed in `skipped` and neither copy changes; a move that fails is listed in
// `failed` and the others go on. A dry run lists what would move, moves
// nothing and does not count as the run. Packaged, or when the source root is
// the data folder, nothing happens. Never throws.
MigrationRecord migrate_legacy_dev_data(bool dry_run = false);

// Test seams: force the packaged (true) or from-source (false) answer of
// is_frozen (nullopt: the build's own answer), and forget that the migration
// ran in this process.
void override_frozen_for_testing(std::optional<bool> frozen);
void reset_migration_for_testing();

}  // namespace tavrin::core::paths
