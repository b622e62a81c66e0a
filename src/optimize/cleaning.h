// The cleaning module `cleaning` (CleaningModule). Its cleaning half deletes
// temporary files and caches for good, through one guarded routine,
// clean_directory: it deletes only inside CLEAN_ROOTS (folders of the trusted
// folder services, never the environment), checks containment on real paths,
// never follows a link or junction, never deletes a shader cache, and counts
// every item it could not remove as a failure. Nothing it deletes is recorded
// and its restore restores nothing.
//
// Its startup half lists the
// programs Windows starts at sign-in and switches them off and on with
// Windows' own switch, the StartupApproved value Task Manager's Startup tab
// writes, so Task Manager shows the same state; the Run value or the
// Startup-folder file itself is never moved or deleted. Every switch is
// recorded in the protected feature journal under "startup_items" before it
// is written, verified by reading it back, and can be put back exactly.
// Records that older builds made (a Run value moved to a RunDisabled key, a
// Startup-folder file renamed to ".disabled") are still listed and put back.
//
// Switching an item off is refused when it launches a program the user
// protected with an exclusion rule, and whenever the rules or what the item
// launches cannot be read (fail closed). Turning an item on is never refused.
// Every public operation answers an (ok, message) pair with one tagged line.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/change_journal.h"
#include "core/module.h"
#include "tavrin/platform/registry.h"

namespace tavrin::optimize::cleaning {

using core::Json;
using core::change_journal::OwnedResource;
using core::change_journal::ResourceMap;

inline constexpr const char* STARTUP_RECORD_OWNER = "startup_items";
// The location of listing rows for entries an earlier version moved out of
// the Run keys.
inline constexpr const char* LEGACY_LOCATION = "Turned off by an earlier Tavrin version";

// Bounds of the reads over files anyone can write.
inline constexpr std::size_t kLauncherScanBytes = 524288;        // 512 KiB
inline constexpr std::size_t kFileDigestBytes = 64u * 1048576u;  // 64 MiB

struct StartupItem {
  std::string name;      // the Run value's name, or the folder file's name without its extension
  std::string location;  // "HKCU\Run", "Startup (user)", ...
  std::string command;   // the value as text, or the folder file's full path
};
void to_json(Json& j, const StartupItem& item);

// How a startup item stands: switched on or off, a one-time entry (no
// switch), a switch holding a value not understood, or a switch that could
// not be read. Code decides on the state; its name ("on", "off", "one_time",
// "unknown", "unreadable") is what JSON and the lines show.
enum class ItemState : std::uint8_t { on, off, one_time, unknown, unreadable };
std::string_view to_string(ItemState state);
void to_json(Json& j, const ItemState& state);

struct StartupListingRow {
  StartupItem item;
  ItemState state = ItemState::unreadable;
  std::optional<bool> by_tavrin;  // nullopt when the record cannot be read
  bool legacy = false;
};
// The item's fields, "state", "by_tavrin" and, on legacy rows, "legacy": true.
void to_json(Json& j, const StartupListingRow& row);

struct StartupEntry {
  std::string location;
  std::optional<std::string> switch_scope;  // nullopt for a one-time entry
  std::string value;                        // the switch's value name
};

struct Answer {
  bool ok = false;
  std::string message;
};

struct FoundEntries {
  std::vector<StartupEntry> entries;
  std::vector<std::string> unreadable;  // places that could not be read
};

struct ExeCandidates {
  std::vector<std::string> names;       // unique and sorted, ignoring case
  std::vector<std::string> unresolved;  // launchers (or the listing) that could not be read
};

struct LauncherTargets {
  std::set<std::string> names;
  bool readable = false;
};

// ---- Module functions ------------------------------------------------------------

// The 12-byte switch: flag 2 and a zero time for on; flag 3 and the current
// FILETIME for off.
std::vector<std::uint8_t> switch_bytes(bool enabled);
// On, off or unknown for a captured switch state; nullopt (unreadable) for
// none.
std::optional<ItemState> switch_state(const std::optional<Json>& captured);
// {"folder_user": ..., "folder_common": ...} from the known folders; a folder
// that cannot be resolved is left out.
std::map<std::string, std::string> startup_folders();
// The program names a shortcut or batch file names, from its first 512 KiB.
LauncherTargets launcher_exe_targets(const std::string& path);
// The resource of a record key, or nullopt for a key no code here can validate.
std::optional<OwnedResource> startup_resource(const std::string& key);
OwnedResource startup_file_resource(const std::string& folder, const std::string& filename);
OwnedResource startup_copy_resource(const std::string& scope, const std::string& name);
// A Run value as text: text types as they are, numbers in decimal, a list of
// texts joined by blanks, anything else as hex digits.
std::string command_text(const platform::RegValue& value);
// Renames the Startup folder item `from` to `to_name` in its folder, through
// its own handle opened without following a link.
core::change_journal::WriteResult rename_entry(const std::string& from, const std::string& to_name);
// The item name of a record key (folder keys: the file name without extension).
std::string startup_item_name(const std::string& key);
// The feature journal's hooks for this owner.
ResourceMap startup_owned_resources(const Json& entries);
std::optional<std::vector<std::string>> owned_identity(const std::string& owner, const std::string& key);
// Registers those hooks with the feature journal (idempotent).
void register_startup_owner();

// A symbolic link, a junction, or an entry whose own attributes carry
// FILE_ATTRIBUTE_REPARSE_POINT; a path that cannot be read counts as none.
bool is_reparse_point(const std::string& path);

// ---- Cleaning --------------------------------------------------------------------------

// The only trees cleaning may delete in: {Windows}\Temp, {Windows}\SoftwareDistribution,
// the local and roaming application-data folders, {ProgramData}\Microsoft\Windows\WER.
// A folder that cannot be resolved drops its entries.
const std::vector<std::string>& CLEAN_ROOTS();
// {LocalAppData}\Temp, {LocalAppData}\Microsoft\Windows\INetCache, {Windows}\Temp.
const std::vector<std::string>& TEMP_PATHS();
inline constexpr std::array<const char*, 3> KEPT_EVENT_LOGS = {"System", "Security", "HardwareEvents"};

inline constexpr std::size_t kPreviewPaths = 160;
inline constexpr std::int64_t kStatusScanNs = 150'000'000;  // 0.15 s of monotonic time
inline constexpr std::uint64_t kStatusScanFiles = 5000;

struct CleanResult {
  std::uint64_t bytes = 0;  // measured from what was deleted
  int failures = 0;         // items that could not be removed, or a refused folder
};

// True when a component of the path is a shader-cache folder name; false for
// an empty path or one that is not text.
bool is_shader_cache_path(const Json& path);
// Whether a shader-cache folder lies anywhere below; nullopt when part of the
// tree could not be read.
std::optional<bool> holds_shader_cache(const std::string& path);
// Deletes the contents of `path`, never the folder itself. Never throws.
CleanResult clean_directory(const std::string& path);
// Direct children that are, or hold, a shader cache (what clean_directory keeps).
int kept_shader_caches(const std::string& path);

// A copy of TEMP_PATHS.
std::vector<std::string> temp_cache_clean_targets();
struct TempCacheResult {
  bool ok = false;
  std::vector<std::string> lines;
  std::uint64_t bytes = 0;
};
// Cleans the given folders of the targets (nullopt: every target); any other
// entry is refused with its line.
TempCacheResult clean_temp_cache(const std::optional<Json>& paths = std::nullopt);

std::vector<std::string> browser_cache_paths();
std::vector<std::string> permanent_warnings(const Json& settings);
// What the settings would clean; deletes nothing, runs nothing.
Json preview(const Json& settings);
// The refusal line when Disk Cleanup's saved set would delete the DirectX
// shader cache (or cannot be read); nullopt when it may run.
std::optional<std::string> disk_cleanup_shader_refusal();

struct TempScan {
  std::uint64_t bytes = 0;
  bool complete = true;
};
// The size of TEMP_PATHS within 0.15 s and 5000 files.
TempScan measure_temp();

// ---- The module ----------------------------------------------------------------------

// Adds the one CleaningModule to ALL_MODULES under "cleaning".
void build_module();

class CleaningModule : public core::Module {
 public:
  CleaningModule();

  std::string name() const override;
  std::string description() const override;
  std::string icon() const override;
  // {"temp_size_mb", "temp_scan_complete", "temp_size_scope", "startup_items"}.
  Json status() override;
  // The options of the cleaning (an object of flags; null or an empty value:
  // all defaults), run in their fixed order, each with its line.
  core::StepReport apply(const Json& settings) override;
  std::optional<std::vector<std::string>> option_keys() const override;
  // Restores nothing: what was deleted is gone.
  core::StepReport restore(const Json& settings) override;

  // ---- Startup items
  std::vector<StartupItem> get_startup_items();
  std::vector<StartupListingRow> startup_listing();
  // `name` must be non-empty text; `location` picks one of two entries that
  // share a name.
  Answer disable_startup_item(const Json& name, const std::optional<std::string>& location = std::nullopt);
  // Turns on an entry something else turned off, as a new recorded change; an
  // entry this system turned off is put back instead.
  Answer turn_on_startup_item(const Json& name, const std::optional<std::string>& location = std::nullopt);
  // Puts back what this system turned off.
  Answer enable_startup_item(const Json& name, const std::optional<std::string>& location = std::nullopt);

  FoundEntries startup_entries(const std::string& name, const std::optional<std::string>& location);
  ExeCandidates startup_exe_candidates(const std::string& name);
  // ok = refused, with the refusal line.
  Answer startup_protection_refusal(const std::string& name);
  Answer switch_startup_item(const std::string& name, const std::optional<std::string>& location,
                             bool enabled);
  // Raises the feature journal's RecordUnavailable.
  std::vector<std::string> recorded_startup_keys(const std::string& name,
                                                 const std::optional<std::string>& location);
  Answer enable_legacy_startup_item(const std::string& name);
};

}  // namespace tavrin::optimize::cleaning
