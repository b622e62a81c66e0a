// The administrator-only state folder: where the elevated process keeps what
// it must be able to trust later (its log and crash traces, the markers that
// authorise automatic work: the automation consent answer, the Start with
// Windows opt-out, the diagnostics-sharing answer, the mode choice).
//
// The user's data folder is the user's: any program the user runs can change
// it, so an elevated process that rotated its log there could be made to
// rename or delete files wherever a planted junction points, or to honour a
// forged yes. This state therefore lives in
//   %ProgramFiles%\Tavrin State\<user SID>\<scope>
// where the whole chain of folders is administrator controlled. Every level,
// existing or new, is verified before use; anything that fails is refused and
// there is never a fallback to the user's folder. Only an elevated process uses
// it; an unelevated one keeps using the data folder and nothing elevated reads
// what it writes there.
//
// Also here:
// - the WebView2 profile of the app window: not in this folder (WebView2 drops
//   administrator rights for its own processes), but a fresh, unpredictable
//   folder per elevated process in the Local AppData of the account WebView2
//   runs as, created without following links and held until exit;
// - the data-folder pin: an elevated start refuses a data folder that is a link
//   or junction and holds it open, so neither it nor a folder above it can be
//   renamed, removed or swapped while the system runs;
// - the once-per-scope migration, which carries over from the user's folder
//   only what cannot widen what the system may do on its own (a Start with
//   Windows opt-out and a sentinel mode choice). A consent answer is never
//   imported: a forged yes would be honoured for ever.
//
// Nothing is done when the module is loaded. Writes take only the file commit
// lock, so callers may hold their own locks while they call in.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_text.h"
#include "core/safe_delete.h"

namespace tavrin::platform {
struct FileInformation;
}

namespace tavrin::core::admin_state {

inline constexpr std::string_view ROOT_NAME = "Tavrin State";
inline constexpr std::string_view LOGS = "logs";
inline constexpr std::string_view CRASH = "crash";
// The elevated diagnostics' jobs (administrators only).
inline constexpr std::string_view ADMIN_DIAGNOSTICS = "admin-diagnostics";

// The descriptor of "Tavrin State", "<user SID>" and "<scope>": owner and group
// Administrators, a protected list, full control for SYSTEM and Administrators,
// inherited by subfolders and files. The logs and crash folders add read and
// execute for the user.
inline constexpr std::string_view SDDL = "O:BAG:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

// The only file names the folder holds.
inline constexpr std::array<std::string_view, 8> FILES = {
    "automation_consent.json", "consent.json",
    "autostart_optout.json",   "mode.json",
    "migration.json",          "frame_cap_ab_gate.json",
    "ui_preferences.json",     "amd_frame_cap_ab_gate.json",
};

inline constexpr int MIGRATION_SCHEMA = 1;

// The older opt-out marker in the user's folder, and the consent files found
// there that are never trusted.
inline constexpr std::string_view LEGACY_OPTOUT = "admin_autostart_optout.flag";
inline constexpr std::array<std::string_view, 2> LEGACY_UNTRUSTED = {"automation_consent.json",
                                                                     "consent.json"};

inline constexpr std::size_t kDefaultReadLimit = 65536;

// Raised when a process that is not elevated asks for the folder.
class Unavailable : public PermissionDenied {
 public:
  Unavailable();
};

// True when this process is elevated (IsUserAnAdmin); false on any error.
// Asked afresh at every call.
bool active();

// "app" when packaged, "dev" from source: the two never share state.
std::string scope();

// The scope's folder, each level made (when `create`) and verified. Unavailable
// when not elevated; PermissionDenied when Program Files cannot be resolved or
// a level is not administrator controlled; the not-found OsError for a missing
// level without `create`.
std::string directory(bool create = true);

// The logs, crash or admin-diagnostics folder (std::invalid_argument "Unknown
// administrator-only folder" for another name), made and verified like
// `directory`. The first two add read and execute for the user.
std::string subdirectory(std::string_view name, bool create = true);

// The path of one fixed-name file (std::invalid_argument "Unknown
// administrator-only file" for a name outside FILES); the folder chain is made
// and verified, the file itself is not touched.
std::string file_path(std::string_view name, bool create = true);

// Where `file_path(name)` is, composed without looking at any folder: only
// for comparing with a path a checked read answered (std::invalid_argument for
// a name outside FILES; PermissionDenied when Program Files cannot be resolved).
std::string unchecked_file_path(std::string_view name);

// The logs folder when elevated, else the data folder.
std::string log_dir();

// The crash folder when elevated, else the data folder's crash folder (not
// created here).
std::string crash_dir();

// The text of a fixed-name file, or nothing when it does not exist. Raises when
// it exists but is not administrator controlled, is larger than `limit`
// ("Protected state file is too large") or is not UTF-8. Callers treat an error
// as no answer, never as a yes. With `read_through`, also the identity, size
// and times of the very file the text was read from.
std::optional<std::string> read_text(std::string_view name, std::size_t limit = kDefaultReadLimit,
                                     platform::FileInformation* read_through = nullptr);

// Writes one fixed-name file atomically as an administrator-owned file
// (compact JSON with sorted keys).
void write_json(std::string_view name, const Json& value);

// Deletes one fixed-name file after verifying it; nothing when it is absent.
void remove(std::string_view name);

struct PinResult {
  bool ok = false;
  std::string path;
  std::string reason;  // "" when ok
};

// Refuses a data folder (`path`, else the data folder) that is a link,
// junction or no folder, then holds it open (sharing read and write, never
// delete) until the process ends; a second pin replaces the first. Never
// throws.
PinResult pin_data_dir(std::optional<std::string> path = std::nullopt);

// Drops the pin. The application never calls it.
void unpin_data_dir();

struct MigrationResult {
  bool already = false;
  std::vector<std::string> imported;      // "autostart_optout", "mode_sentinel"
  std::vector<std::string> not_imported;  // legacy consent files found and not trusted
  std::string skipped;                    // "" or "the old data folder <why>"
};

// The once-per-scope migration from the user's folder (`legacy_dir`, else the
// data folder). Never follows a link and never deletes or changes anything
// there. Writes the marker "migration.json" last; a failure propagates and
// leaves no marker, so the next elevated start tries again.
MigrationResult migrate_legacy(std::optional<std::string> legacy_dir = std::nullopt);

// This process's WebView2 profile folder. Not elevated: the data folder's
// "webview" folder (the caller creates it). Elevated: a fresh
// "boot-<32 hex>" folder below "<WebView2 Local AppData>\<data folder
// name>\webview-sessions", chosen at the first call and held; later calls
// answer the same path while it is still a real folder, else raise
// LinkedFolder. Raises when no fresh, anchored profile can be made.
std::string webview_dir();

// The Local AppData folder of this process's unelevated linked token, or ""
// when the process is not fully elevated, has no linked token, or on any error.
std::string unelevated_local_appdata();

// Drops the held WebView2 profile. The application never calls it.
void release_webview_folder();

// The Local AppData folder of the account WebView2 runs as: the unelevated
// linked token's, else the token profile's own. Never the environment.
std::string webview_local_appdata();

}  // namespace tavrin::core::admin_state
