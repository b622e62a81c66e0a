/*
 * Works out where the program, its resources and its data folder are, and moves stores left in the
 * source root into that data folder. The locations build on each other: exe_path leads to
 * project_root and resource_dir, while local_appdata leads to data_dir, and is_frozen picks the
 * variant of each. migrate_legacy_dev_data joins the two ends, passing one store at a time to
 * move_entry, which renames it or copies and then deletes it. The shared state is an atomic test
 * override and a flag under a mutex that marks the migration as done.
 */
#include "core/paths.h"

#include <atomic>
#include <mutex>
#include <stdexcept>

#include "core/file_commit.h"
#include "core/log_hook.h"
#include "core/safe_write.h"
#include "core/winexec.h"
#include "tavrin/platform/environment.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/processes.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::core::paths {

namespace wp = platform::winpath;

namespace {

// -1: the build's answer; 0 / 1: forced by a test.
std::atomic<int> g_frozen_override{-1};

// Held for the whole migration, so a second caller waits for the first to finish and then sees the
// flag.
std::mutex g_migration_lock;
bool g_migration_ran = false;  // guarded by g_migration_lock

// What a move without permission to copy reports when source and target are on different volumes.
constexpr platform::WinError ERROR_NOT_SAME_DEVICE = 17;

// An unset variable and a failed read both give an empty string, so callers chain their fallbacks
// on empty().
std::string env(std::string_view name) {
  auto r = platform::environment().get_environment_variable(name);
  return r.ok() ? r.value : std::string();
}

// A failure of whatever kind, not just a missing entry, gives nullopt.
std::optional<platform::FileAttributeData> look(std::string_view path) {
  auto r = platform::files().get_file_attributes(path);
  if (!r.ok()) return std::nullopt;
  return r.value;
}

// A junction or directory link carries both attribute bits and does not count as a folder here.
bool is_folder(const platform::FileAttributeData& a) {
  return (a.attributes & platform::file_attr::directory) != 0 &&
         (a.attributes & platform::file_attr::reparse_point) == 0;
}

bool is_file(std::string_view path) {
  auto a = look(path);
  return a && (a->attributes & platform::file_attr::directory) == 0;
}

bool is_plain_folder(std::string_view path) {
  auto a = look(path);
  return a && is_folder(*a);
}

// A step of a move that failed, with the system's text for it.
struct MoveFailure : std::runtime_error {
  explicit MoveFailure(platform::WinError code) : std::runtime_error(error_text(code)) {}
};

void check(platform::WinError code) {
  if (code != 0) throw MoveFailure(code);
}

// Removes a folder tree by path; entries that are links are removed as
// entries, never followed.
platform::WinError remove_tree(const std::string& path) {
  // Works depth first, because a directory can be removed only once it is empty. The first error
  // ends the walk and leaves the remaining entries in place.
  auto entries = platform::files().list_directory(path);
  if (!entries.ok()) return entries.error;
  for (const auto& e : entries.value) {
    std::string child = wp::join(path, e.name);
    platform::WinError code;
    if ((e.attributes & platform::file_attr::directory) == 0) {
      code = platform::files().delete_file(child);
    } else if (e.attributes & platform::file_attr::reparse_point) {
      code = platform::files().remove_directory(child);
    } else {
      code = remove_tree(child);
    }
    if (code != 0) return code;
  }
  return platform::files().remove_directory(path);
}

// Copies a folder tree to another volume. A link inside it is refused rather
// than followed: the copy holds only what the tree itself holds.
void copy_tree(const std::string& from, const std::string& to) {
  // Fails when the folder already exists, so a copy is never merged into an earlier one.
  check(platform::files().create_directory(to, nullptr));
  auto entries = platform::files().list_directory(from);
  check(entries.error);
  for (const auto& e : entries.value) {
    std::string source = wp::join(from, e.name);
    std::string target = wp::join(to, e.name);
    // Tested before the directory bit, since a directory link has both and would otherwise be
    // descended into.
    if (e.attributes & platform::file_attr::reparse_point) throw std::runtime_error(source + " is a link");
    if (e.attributes & platform::file_attr::directory) {
      copy_tree(source, target);
    } else {
      check(platform::files().copy_file(source, target, true));
    }
  }
}

// Moves one store into the data folder: a rename on the same volume, else a
// copy followed by the removal of the source. Never replaces what is there.
void move_entry(const std::string& source, const std::string& target, bool folder) {
  std::lock_guard commit(file_commit::LOCK);
  // With no flags the call neither replaces an existing target nor copies across volumes. Success
  // and every error but the cross-volume one are settled by the next line.
  platform::WinError code = platform::files().move_file_ex(source, target, 0);
  if (code != ERROR_NOT_SAME_DEVICE) return check(code);
  if (!folder) {
    check(platform::files().copy_file(source, target, true));
    code = platform::files().delete_file(source);
    if (code != 0) {
      (void)platform::files().delete_file(target);  // best effort: the error to report is the source's
      throw MoveFailure(code);
    }
    return;
  }
  try {
    copy_tree(source, target);
  } catch (...) {
    remove_tree(target);
    throw;
  }
  // Reached only once the copy is complete. If the removal fails, the move is reported as failed
  // but the copy stays, as part of the source may already be gone.
  check(remove_tree(source));
}

// Both branches fold the result, so two spellings of one folder that differ only in case compare
// equal. A path with no canonical form is compared by its normalised text.
std::string same_form(const std::string& path) {
  std::string c = winexec::canonical(path);
  return c.empty() ? wp::fold(wp::normalize(path)) : wp::fold(c);
}

}  // namespace

bool is_frozen() {
  int forced = g_frozen_override.load();
  if (forced >= 0) return forced == 1;
#ifdef TAVRIN_DEV_BUILD
  return false;
#else
  return true;
#endif
}

std::string exe_path() {
  auto r = platform::processes().get_module_file_name();
  return r.ok() ? r.value : std::string();
}

std::string project_root() {
  std::string exe = exe_path();
  std::string folder = exe.empty() ? std::string() : wp::parent(exe);
  if (is_frozen() || folder.empty()) return folder;
  // For C:\\work\\app\\build\\bin\\x.exe the walk tries bin, build, app, work and then the drive
  // root, and stops at the first match.
  for (std::string at = folder; !at.empty(); at = wp::parent(at)) {
    if (is_file(wp::join(at, "CMakeLists.txt")) && is_plain_folder(wp::join(at, "src"))) return at;
    // The parent of a root can be the root itself, which would keep the loop going forever.
    if (wp::parent(at) == at) break;
  }
  return folder;
}

std::string resource_dir() {
  if (is_frozen()) {
    std::string exe = exe_path();
    return exe.empty() ? std::string() : wp::parent(exe);
  }
  return project_root();
}

std::string local_appdata() {
  std::string anchored;
  try {
    // An exception here counts as no answer, so the environment is tried next.
    anchored = winexec::local_appdata_dir();
  } catch (...) {
    anchored.clear();
  }
  if (!anchored.empty()) return anchored;
  std::string from_env = env("LOCALAPPDATA");
  if (!from_env.empty()) return from_env;
  std::string home = env("USERPROFILE");
  // The two variables are joined as plain text: "C:" and "\\Users\\me" give "C:\\Users\\me".
  if (home.empty()) home = env("HOMEDRIVE") + env("HOMEPATH");
  return home.empty() ? std::string("AppData\\Local") : wp::join(home, "AppData\\Local");
}

std::string data_dir() {
  std::string dir = wp::join(local_appdata(), is_frozen() ? APP_DIR_NAME : DEV_DIR_NAME);
  auto a = look(dir);
  if (a && (a->attributes & platform::file_attr::directory)) return dir;
  try {
    safe_write::make_directory(dir);
  } catch (...) {
    // The first writer that needs the folder fails or creates it.
  }
  return dir;
}

MigrationRecord migrate_legacy_dev_data(bool dry_run) {
  MigrationRecord record;
  try {
    if (is_frozen()) return record;
    std::lock_guard lock(g_migration_lock);
    // A dry run goes ahead even after the real one, because it changes nothing.
    if (g_migration_ran && !dry_run) return record;
    std::string root = project_root();
    std::string data = data_dir();
    // With one folder on both sides, every store would be found at its own target and listed as
    // skipped.
    if (root.empty() || same_form(root) == same_form(data)) return record;
    for (std::string_view name : LEGACY_ROOT_NAMES) {
      std::string source = wp::join(root, name);
      auto present = look(source);
      if (!present) continue;
      std::string target = wp::join(data, name);
      // An entry of any kind at the target counts as present, a link included.
      if (look(target)) {
        record.skipped.emplace_back(name);
        continue;
      }
      if (dry_run) {
        record.moved.emplace_back(name);
        continue;
      }
      try {
        move_entry(source, target, (present->attributes & platform::file_attr::directory) != 0);
        record.moved.emplace_back(name);
      } catch (const std::exception& e) {
        record.failed.push_back(std::string(name) + ": " + e.what());
      }
    }
    // Set even when some moves failed, so they are not tried again in this process.
    if (!dry_run) g_migration_ran = true;
  } catch (const std::exception& e) {
    record.failed.push_back(std::string("migration: ") + e.what());
  }
  // Skipped names alone produce no log line, as they would otherwise be logged at every start.
  if (!record.moved.empty() || !record.failed.empty()) {
    log_hook::emit(log_hook::Level::info, "paths",
                   "paths: legacy dev data migration \u2014 moved " + std::to_string(record.moved.size()) +
                       ", skipped " + std::to_string(record.skipped.size()) + ", failed " +
                       std::to_string(record.failed.size()));
    for (const auto& f : record.failed)
      log_hook::emit(log_hook::Level::warning, "paths", "paths: could not migrate " + f);
  }
  return record;
}

void override_frozen_for_testing(std::optional<bool> frozen) {
  g_frozen_override.store(frozen ? (*frozen ? 1 : 0) : -1);
}

void reset_migration_for_testing() {
  std::lock_guard lock(g_migration_lock);
  g_migration_ran = false;
}

}  // namespace tavrin::core::paths
