/*
 * Builds and verifies the administrator-only state folder, reads and writes its fixed-name files,
 * and holds open two folders that must not be swapped under a running process. Reads, writes and
 * removals go through `directory`, which walks down from Program Files and verifies each level
 * before touching the next. `migrate_legacy` uses the same calls and writes its marker last. The
 * data-folder pin and the WebView2 hold are process-wide globals, each under its own lock, and the
 * hold is filled only in an elevated process.
 */
#include "core/admin_state.h"

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/file_commit.h"
#include "core/log_hook.h"
#include "core/paths.h"
#include "core/protected_files.h"
#include "core/safe_write.h"
#include "core/winexec.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/known_folders.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/random.h"
#include "tavrin/platform/security.h"
#include "tavrin/platform/tokens.h"
#include "tavrin/platform/utf16.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::core::admin_state {

namespace pf = platform;
namespace wp = platform::winpath;

namespace {
// Declared ahead because `legacy_mode` needs it before its definition further down.
std::string plain_file(std::string_view path);

// Bounds the retries in `webview_dir`; only a name that is already taken uses up another attempt.
constexpr int kWebviewAttempts = 8;
constexpr std::size_t kLegacyModeLimit = 4096;

// The data-folder pin (guarded by g_pin_lock).
std::mutex g_pin_lock;
// The open handle is itself the pin: closing it ends the protection, so it must stay here for as
// long as the folder has to stay put.
pf::FileHandle g_pin_handle;
std::string g_pin_path;

// The held WebView2 profile (guarded by g_webview_lock, re-entrant so that the
// choice of a name and the preparation of the folder form one step).
std::recursive_mutex g_webview_lock;
// Profile and parent handles are kept together so that both folders stay held for as long as the
// optional is filled.
struct WebviewHold {
  pf::FileHandle leaf;
  std::string path;
  safe_write::HeldDirectory parent;
};
std::optional<WebviewHold> g_webview;

double now_seconds() { return static_cast<double>(pf::clock().wall_ns()) / 1e9; }

// High nibble first, two lowercase digits per byte: 0x2F gives "2f", and 16 random bytes give the
// 32 digits of a "boot-" name.
std::string hex(const std::uint8_t* bytes, std::size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 0xF];
  }
  return out;
}

std::string data_folder_name() {
  return std::string(paths::is_frozen() ? paths::APP_DIR_NAME : paths::DEV_DIR_NAME);
}

// The verification of one path: no link anywhere, trusted owners only, nobody
// else may write, and administrator controlled as a whole.
void controlled(std::string_view path) { protected_files::assert_protected(path); }

// CreateDirectory with the descriptor of `sddl`. An existing folder keeps its
// own descriptor, which the verification that follows judges.
void make(const std::string& path, const std::string& sddl) {
  auto sd = pf::sddl_to_security_descriptor(sddl);
  if (!sd.ok()) throw OsError(sd.error, path);
  pf::SecurityAttributes attributes;
  attributes.descriptor = sd.value;
  pf::WinError e = pf::files().create_directory(path, &attributes);
  // 183 is the Windows "already exists" error. It passes because another process may have made the
  // folder first; callers must therefore verify the path afterwards.
  if (e != 0 && e != 183) throw OsError(e, path);
}

// A level of the chain made when it is missing, then verified. A level that
// is there is only verified: making it again would answer "already exists"
// and change nothing.
void made_and_controlled(const std::string& path, const std::string& sddl) {
  try {
    controlled(path);
    return;
  } catch (const OsError& e) {
    // Only a missing level may be created. Any other failure, such as a level that exists but does
    // not pass, goes to the caller instead of being papered over.
    if (!e.not_found()) throw;
  }
  make(path, sddl);
  // Verified even right after `make`, which also succeeds when somebody else created the folder in
  // between with a descriptor of their own.
  controlled(path);
}

bool known_file(std::string_view name) { return std::find(FILES.begin(), FILES.end(), name) != FILES.end(); }

// The legacy mode.json of the user's folder, read through the link-safe
// reader: the mode it names, or nothing for anything untrustworthy.
std::optional<std::string> legacy_mode(const std::string& folder) {
  std::string path = wp::join(folder, "mode.json");
  if (!plain_file(path).empty()) return std::nullopt;
  std::string text;
  try {
    // The size limit and the folder bound go to the reader. Whatever it throws becomes "no mode",
    // so a bad legacy file cannot stop the migration.
    text = safe_delete::read_file_within(path, folder, std::nullopt, kLegacyModeLimit);
  } catch (...) {
    return std::nullopt;
  }
  Json doc;
  JsonReadOptions options;
  // A repeated key does not make the parse fail; the type and value tests below still decide what
  // is accepted.
  options.allow_duplicate_keys = true;
  if (!parse_json(text, doc, options).ok || !doc.is_object()) return std::nullopt;
  auto schema = doc.find("schema");
  // The type is tested before the value, so a text "1" or a boolean is turned away along with
  // other schema numbers.
  if (schema == doc.end() || !schema->is_number() || *schema != 1) return std::nullopt;
  auto mode = doc.find("mode");
  if (mode == doc.end() || !mode->is_string()) return std::nullopt;
  return mode->get<std::string>();
}

}  // namespace

Unavailable::Unavailable() : PermissionDenied("Only an elevated Tavrin keeps administrator-only state") {}

bool active() {
  try {
    return pf::tokens().is_user_an_admin();
  } catch (...) {
    // A failed query counts as not elevated, so `directory` then refuses with Unavailable.
    return false;
  }
}

std::string scope() { return paths::is_frozen() ? "app" : "dev"; }

namespace {

std::string program_files() {
  std::string path = winexec::known_folder(protected_files::PROGRAM_FILES_ID);
  // An empty or relative answer is refused, since joining onto it would place the state folder
  // relative to the current directory.
  if (path.empty() || !wp::is_absolute(path))
    throw PermissionDenied("The Program Files folder is unavailable");
  return path;
}

// The folders below Program Files, top first.
std::array<std::string, 3> levels() {
  // The order is the nesting order. The SID keeps accounts apart and the scope keeps packaged and
  // source runs apart; `directory` and `unchecked_file_path` both use this list, so their paths
  // agree.
  return {std::string(ROOT_NAME), protected_files::current_sid(), scope()};
}

}  // namespace

std::string directory(bool create) {
  protected_files::ChainCheckScope chain_check;
  if (!active()) throw Unavailable();
  std::string path = program_files();
  // Program Files itself is only verified, never created. It comes first because the levels below
  // mean nothing if their parent can be changed by others.
  controlled(path);
  // Works from the top down: a level is joined and made only after the one above it has passed, so
  // nothing is created below an unverified folder.
  for (const std::string& level : levels()) {
    path = wp::join(path, level);
    if (create) {
      made_and_controlled(path, std::string(SDDL));
    } else {
      controlled(path);
    }
  }
  return path;
}

std::string subdirectory(std::string_view name, bool create) {
  if (name != LOGS && name != CRASH && name != ADMIN_DIAGNOSTICS)
    throw std::invalid_argument("Unknown administrator-only folder");
  std::string path = wp::join(directory(create), name);
  // This folder keeps the plain administrators-only descriptor, so it takes the same route as the
  // levels above it and returns before the user's read entry is added.
  if (create && name == ADMIN_DIAGNOSTICS) {
    made_and_controlled(path, std::string(SDDL));
    return path;
  }
  // SDDL ends inside its access list, so one more entry can simply be appended. It gives the
  // current SID inherited read and execute, but no write. A folder that already exists keeps its
  // descriptor and is judged by the next line.
  if (create) make(path, std::string(SDDL) + "(A;OICI;GRGX;;;" + protected_files::current_sid() + ")");
  controlled(path);
  return path;
}

std::string file_path(std::string_view name, bool create) {
  if (!known_file(name)) throw std::invalid_argument("Unknown administrator-only file");
  // The name is checked against FILES before any folder work, so a caller cannot smuggle in a
  // separator or create the chain for an unknown name.
  return wp::join(directory(create), name);
}

std::string unchecked_file_path(std::string_view name) {
  if (!known_file(name)) throw std::invalid_argument("Unknown administrator-only file");
  protected_files::ChainCheckScope chain_check;
  std::string path = program_files();
  // Composed from the same levels as `directory` but without the elevation test or any
  // verification, so the result must not be used to open or write a file.
  for (const std::string& level : levels()) path = wp::join(path, level);
  return wp::join(path, name);
}

std::string log_dir() { return active() ? subdirectory(LOGS) : paths::data_dir(); }

std::string crash_dir() { return active() ? subdirectory(CRASH) : wp::join(paths::data_dir(), CRASH); }

std::optional<std::string> read_text(std::string_view name, std::size_t limit,
                                     pf::FileInformation* read_through) {
  protected_files::ChainCheckScope chain_check;
  // Uses the default `create`, so a read also makes missing folders. An empty answer below
  // therefore means that the file is absent, not its folder.
  std::string path = file_path(name);
  auto look = pf::files().get_file_attributes(path);
  // Only a not-found error counts as absence. Any other failure goes on to the verification and
  // the open rather than passing for a missing file.
  if (!look.ok() && pf::err::not_found(look.error)) return std::nullopt;
  controlled(path);
  // Opens a link itself rather than its target, and shares reading only, so nobody can open the
  // file for writing or deletion while it is being read.
  auto h = pf::files().create_file(path, pf::file_access::generic_read, pf::file_share::read, nullptr,
                                   pf::disposition::open_existing, pf::file_flag::open_reparse_point);
  if (!h.ok()) throw OsError(h.error, path);
  if (read_through) {
    // Asked of the open handle, not the path, so that the details belong to the same file as the
    // text even if the name is replaced meanwhile.
    auto info = pf::files().get_file_information(h.value);
    if (!info.ok()) throw OsError(info.error, path);
    *read_through = info.value;
  }
  std::string data;
  char buffer[16384];
  while (data.size() <= limit) {
    // Reads at most one byte beyond the limit, which tells a full file from an oversized one. With
    // 65536, four full reads of 16384 reach the limit and the next asks for 1 byte: none means it
    // fits, one means it is refused.
    std::size_t want = std::min(sizeof buffer, limit + 1 - data.size());
    auto n = pf::files().read_file(h.value, buffer, static_cast<std::uint32_t>(want));
    if (!n.ok()) throw OsError(n.error, path);
    if (n.value == 0) break;
    data.append(buffer, n.value);
  }
  if (data.size() > limit) throw std::invalid_argument("Protected state file is too large");
  if (!pf::utf16::valid_utf8(data)) throw std::invalid_argument("Protected state file is not valid UTF-8");
  return data;
}

void write_json(std::string_view name, const Json& value) {
  protected_files::ChainCheckScope chain_check;
  protected_files::atomic_protected_json(file_path(name), value);
}

void remove(std::string_view name) {
  protected_files::ChainCheckScope chain_check;
  std::string path = file_path(name);
  auto look = pf::files().get_file_attributes(path);
  if (!look.ok() && pf::err::not_found(look.error)) return;
  controlled(path);
  pf::WinError e = pf::files().delete_file(path);
  // A file that vanishes between the look and the delete counts as removed, just like one absent
  // from the start.
  if (e != 0 && !pf::err::not_found(e)) throw OsError(e, path);
}

namespace {

// Plain-folder and plain-file tests, without following a link: "" when the
// entry passes, else the reason.
std::string plain_directory(std::string_view path) {
  // Any failed attribute query reads as "missing", including a denied one. The returned words
  // complete sentences such as "The data folder X is not a folder".
  auto a = pf::files().get_file_attributes(path);
  if (!a.ok()) return "missing";
  // Tested before the directory bit because a junction carries both attributes and would otherwise
  // pass as a folder.
  if (a.value.attributes & pf::file_attr::reparse_point) return "is a link or junction";
  if (!(a.value.attributes & pf::file_attr::directory)) return "is not a folder";
  return "";
}

std::string plain_file(std::string_view path) {
  auto a = pf::files().get_file_attributes(path);
  if (!a.ok()) return "missing";
  if (a.value.attributes & pf::file_attr::reparse_point) return "is a link";
  if (a.value.attributes & pf::file_attr::directory) return "is not a file";
  return "";
}

}  // namespace

// Checks the folder twice, by path and then through the handle it will keep, and installs that
// handle only when both checks pass. A failed call leaves an earlier pin in place.
PinResult pin_data_dir(std::optional<std::string> given) {
  PinResult out;
  try {
    out.path = given ? *given : paths::data_dir();
    std::string why = plain_directory(out.path);
    if (!why.empty()) {
      out.reason = "The data folder " + out.path + " " + why + ".";
      return out;
    }
    // Delete sharing is left out on purpose: Windows then refuses to rename or remove the folder
    // while the handle is open. Backup semantics are needed to open a directory at all, and the
    // reparse flag stops the open from following a link.
    auto h = pf::files().create_file(
        out.path, pf::file_access::list_directory | pf::file_access::read_attributes,
        pf::file_share::read | pf::file_share::write, nullptr, pf::disposition::open_existing,
        pf::file_flag::backup_semantics | pf::file_flag::open_reparse_point);
    if (!h.ok()) {
      out.reason =
          "The data folder " + out.path + " could not be checked: " + OsError(h.error, out.path).what();
      return out;
    }
    auto info = pf::files().get_file_information(h.value);
    if (!info.ok()) {
      out.reason =
          "The data folder " + out.path + " could not be checked: " + OsError(info.error, out.path).what();
      return out;
    }
    // Repeats the test on the opened object, since the path could have been replaced after the
    // first look.
    if ((info.value.attributes & pf::file_attr::reparse_point) ||
        !(info.value.attributes & pf::file_attr::directory)) {
      out.reason = "The data folder " + out.path + " is a link or junction.";
      return out;
    }
    pf::FileHandle previous;
    {
      std::lock_guard lock(g_pin_lock);
      // The new handle is in place before the old one is closed, so pinning the same folder again
      // leaves no moment without a pin. The close waits until the lock is released.
      previous = std::exchange(g_pin_handle, std::move(h.value));
      g_pin_path = out.path;
    }
    previous.close();
    out.ok = true;
  } catch (const std::exception& e) {
    out.ok = false;
    out.reason = "The data folder " + out.path + " could not be checked: " + e.what();
  }
  return out;
}

void unpin_data_dir() {
  pf::FileHandle previous;
  {
    std::lock_guard lock(g_pin_lock);
    previous = std::move(g_pin_handle);
    g_pin_path.clear();
  }
  previous.close();
}

// Needs an elevated process, because the first read throws Unavailable otherwise. Each import is
// written on its own, so a run that fails halfway can be repeated and rewrites the same files.
MigrationResult migrate_legacy(std::optional<std::string> legacy_dir) {
  MigrationResult result;
  // Only the marker's presence counts, not its content; even an empty file ends the migration. A
  // marker that fails verification throws instead.
  if (read_text("migration.json")) {
    result.already = true;
    return result;
  }
  std::string legacy = legacy_dir ? *legacy_dir : paths::data_dir();
  std::string why = plain_directory(legacy);
  // A missing or linked folder is recorded as skipped, yet the marker is still written, so the old
  // folder is not looked at again in this scope.
  if (!why.empty()) {
    result.skipped = "the old data folder " + why;
  } else {
    // The flag's existence is the whole message; its content is not read. Believing a planted one
    // can only switch automatic starting off.
    if (plain_file(wp::join(legacy, LEGACY_OPTOUT)).empty()) {
      Json optout = {{"schema", 1}, {"opted_out", true}, {"at", now_seconds()}, {"source", "migrated"}};
      write_json("autostart_optout.json", optout);
      result.imported.push_back("autostart_optout");
    }
    // Other modes are dropped silently, and an unreadable file gives an empty optional, which
    // never equals the text.
    if (legacy_mode(legacy) == "sentinel") {
      write_json("mode.json", Json{{"schema", 1}, {"mode", "sentinel"}});
      result.imported.push_back("mode_sentinel");
    }
    // These names are only looked up and listed for the marker and the log; their content is never
    // opened.
    for (std::string_view name : LEGACY_UNTRUSTED) {
      if (pf::files().get_file_attributes(wp::join(legacy, name)).ok())
        result.not_imported.emplace_back(name);
    }
  }
  Json marker = {{"schema", MIGRATION_SCHEMA},
                 {"at", now_seconds()},
                 {"imported", result.imported},
                 {"not_imported", result.not_imported},
                 {"skipped", result.skipped}};
  // Must stay after the imports: written earlier, it would make a failed import permanent.
  write_json("migration.json", marker);
  if (!result.not_imported.empty()) {
    std::string names;
    for (const auto& n : result.not_imported) names += (names.empty() ? "" : ", ") + n;
    log_hook::emit(log_hook::Level::info, "admin_state",
                   "admin state: " + names +
                       " left in the player folder and not trusted; the player will be asked again");
  }
  return result;
}

// Reads the folder from the linked token, the unelevated half of a split administrator logon. Each
// step that cannot answer returns "", which sends `webview_local_appdata` to its fallback.
std::string unelevated_local_appdata() {
  try {
    auto token = pf::tokens().open_process_token(pf::token_access::query);
    if (!token.ok()) return "";
    auto type = pf::tokens().get_token_elevation_type(token.value);
    // Only a full elevation type comes with a limited twin; an account without a split token stops
    // here.
    if (!type.ok() || type.value != pf::TokenElevationType::type_full) return "";
    auto linked = pf::tokens().get_token_linked_token(token.value);
    if (!linked.ok() || !linked.value.valid()) return "";
    auto profile_answer = pf::tokens().get_user_profile_directory(linked.value);
    if (!profile_answer.ok() || profile_answer.value.empty()) return "";
    std::string profile = wp::normalize(profile_answer.value);
    if (!wp::is_absolute(profile)) return "";
    auto known = pf::known_folders().get_known_folder_path(pf::folder_id::local_app_data, 0, &linked.value);
    // The reported folder counts only when it lies inside the profile. One redirected to another
    // drive is passed over for the profile's own AppData\Local.
    if (known.ok() && wp::is_absolute(known.value) && winexec::is_within(known.value, profile)) {
      return wp::normalize(known.value);
    }
    return wp::join(profile, "AppData\\Local");
  } catch (const std::exception& e) {
    log_hook::emit(log_hook::Level::warning, "admin_state",
                   std::string("admin state: the unelevated account folder could not be read: ") + e.what());
    return "";
  }
}

std::string webview_local_appdata() {
  std::string folder = unelevated_local_appdata();
  if (folder.empty()) {
    const std::string& profile = winexec::token_user_profile_dir();
    if (!wp::is_absolute(profile)) throw PermissionDenied("The Windows account profile is unavailable");
    const std::string& anchored = winexec::local_appdata_dir();
    // The same containment rule as for the linked token, applied here to this process's own
    // profile.
    folder = wp::is_absolute(anchored) && winexec::is_within(anchored, profile)
                 ? anchored
                 : wp::join(profile, "AppData\\Local");
  }
  if (!wp::is_absolute(folder)) throw PermissionDenied("The WebView2 Local AppData folder is not absolute");
  return wp::normalize(folder);
}

namespace {

// Creates and holds the WebView2 profile `path` (the already-exists OsError
// when anything has that name).
void prepare_webview_folder(std::string_view path_in) {
  std::string path(path_in);
  if (!wp::is_drive_absolute(path) && !wp::is_absolute(path)) {
    throw PermissionDenied("The WebView2 profile path is not absolute");
  }
  std::lock_guard lock(g_webview_lock);
  // One profile per process: a second would overwrite the hold and let go of a folder that may be
  // in use.
  if (g_webview) throw PermissionDenied("This process already holds its WebView2 profile");
  path = wp::normalize(path);
  std::string parent = wp::parent(path);
  safe_write::make_directory(parent);
  // The parent is held before the profile is created, so the name below is resolved against this
  // handle and not by walking the whole path again.
  safe_write::HeldDirectory hold = safe_write::held_directory(parent);
  safe_write::announce(safe_write::audit_event::mkdir, {path});
  // The create disposition fails on an existing name, so a folder prepared by somebody else is
  // never adopted. The handle shares no deletion, which keeps the new folder from being renamed or
  // removed.
  auto leaf = pf::files().nt_create_file(
      hold.handle(), wp::filename(path), pf::file_access::folder_hold, pf::file_attr::directory,
      pf::file_share::read | pf::file_share::write, pf::nt_disposition::create,
      pf::nt_option::folder_open | pf::nt_option::directory_file);
  if (!leaf.ok()) throw OsError(leaf.error, path);
  // Both handles are compared with their paths before the hold is stored, so `g_webview` never
  // refers to a folder that failed the test.
  if (!safe_write::still_real_folder(hold.handle(), parent) ||
      !safe_write::still_real_folder(leaf.value, path)) {
    leaf.value.close();
    throw LinkedFolder(path, "The fresh WebView2 profile or its parent is not a real folder");
  }
  g_webview = WebviewHold{std::move(leaf.value), path, std::move(hold)};
}

}  // namespace

std::string webview_dir() {
  if (!active()) return wp::join(paths::data_dir(), "webview");
  // Held across choosing and preparing, so two threads cannot allocate two profiles.
  // `prepare_webview_folder` takes the same lock again, which is why it is recursive.
  std::lock_guard lock(g_webview_lock);
  if (g_webview) {
    if (safe_write::still_real_folder(g_webview->leaf, g_webview->path)) return g_webview->path;
    throw LinkedFolder(g_webview->path, "The held WebView2 profile is no longer a real folder");
  }
  std::string parent = wp::join(wp::join(webview_local_appdata(), data_folder_name()), "webview-sessions");
  for (int attempt = 0; attempt < kWebviewAttempts; ++attempt) {
    std::uint8_t bytes[16];
    pf::WinError e = pf::random().gen_random(bytes, sizeof bytes);
    if (e != 0) throw OsError(e, parent);
    std::string path = wp::join(parent, "boot-" + hex(bytes, sizeof bytes));
    try {
      prepare_webview_folder(path);
      return path;
    } catch (const OsError& error) {
      // Only a taken name is worth another random one; any other error would repeat and is passed
      // on at once.
      if (!error.already_exists()) throw;
    }
  }
  throw OsError(183, parent, "A fresh WebView2 profile could not be allocated");
}

void release_webview_folder() {
  std::optional<WebviewHold> held;
  {
    std::lock_guard lock(g_webview_lock);
    // Moved out under the lock and destroyed at the end of the function, so the handles close
    // after the lock is released. The reset is needed because a moved-from optional still counts
    // as filled.
    held = std::move(g_webview);
    g_webview.reset();
  }
}

}  // namespace tavrin::core::admin_state
