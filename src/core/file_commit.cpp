/*
 * Moves files into place with retries for moments when another process holds them, and turns
 * Windows error codes into exceptions with readable texts. rename() makes each attempt under LOCK,
 * waits outside it, and throws OsError when the code is not retryable or the delays in RETRIES are
 * used up. set_aside_unreadable() builds on it with a move that does not overwrite.
 */
#include "core/file_commit.h"

#include <cstdio>
#include <mutex>

#include "core/logging.h"
#include "core/set_aside.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"

namespace tavrin::core {

namespace {

// Code 5 with the path C:\a and no text gives "[WinError 5] Access is denied.: 'C:\a'".
std::string os_error_message(platform::WinError code, std::string_view path, std::string_view text) {
  std::string m =
      "[WinError " + std::to_string(code) + "] " + (text.empty() ? error_text(code) : std::string(text));
  if (!path.empty()) m += ": '" + std::string(path) + "'";
  return m;
}

}  // namespace

OsError::OsError(platform::WinError code, std::string path, std::string_view text)
    : std::runtime_error(os_error_message(code, path, text)), code_(code), path_(std::move(path)) {}

// The bool carries no value; it selects this overload, which takes the message as finished and
// adds no code or path.
OsError::OsError(platform::WinError code, std::string path, std::string message, bool)
    : std::runtime_error(std::move(message)), code_(code), path_(std::move(path)) {}

std::string error_text(platform::WinError code) {
  switch (code) {
    case 2:
      return "The system cannot find the file specified.";
    case 3:
      return "The system cannot find the path specified.";
    case 5:
      return "Access is denied.";
    case 6:
      return "The handle is invalid.";
    case 17:
      return "The system cannot move the file to a different disk drive.";
    case 32:
      return "The process cannot access the file because it is being used by another process.";
    case 80:
      return "The file exists.";
    case 87:
      return "The parameter is incorrect.";
    case 123:
      return "The filename, directory name, or volume label syntax is incorrect.";
    case 145:
      return "The directory is not empty.";
    case 183:
      return "Cannot create a file when that file already exists.";
    case 267:
      return "The directory name is invalid.";
    case 1117:
      return "The request could not be performed because of an I/O device error.";
    default:
      return "Windows error " + std::to_string(code) + ".";
  }
}

namespace file_commit {

CommitLock LOCK{"file_commit.LOCK"};

bool retryable(platform::WinError error) {
  return error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED;
}

bool retryable(const OsError& error) { return retryable(error.code()); }

void wait(std::int64_t ns) { platform::clock().sleep_ns(ns); }

void rename(std::string_view source, std::string_view target, const RenameOperation& operation) {
  for (std::size_t attempt = 0;; ++attempt) {
    platform::WinError code;
    {
      // The inner block releases the lock before wait(), so other commits can go on during the
      // delay.
      std::lock_guard<CommitLock> hold(LOCK);
      code = operation
                 ? operation(source, target)
                 : platform::files().move_file_ex(source, target, platform::move_flag::replace_existing);
    }
    if (code == platform::err::success) return;
    // The first attempt uses no delay, so three delays would allow four attempts. The error names
    // the target, not the source.
    if (!retryable(code) || attempt >= RETRIES.size()) throw OsError(code, std::string(target));
    wait(RETRIES[attempt]);
  }
}

std::string set_aside_unreadable(const std::string& path) {
  const logging::LocalTime t = logging::local_now();
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%04d%02d%02d-%02d%02d%02d", t.year, t.month, t.day, t.hour, t.minute,
                t.second);
  const std::string base = path + ".unreadable-" + stamp;
  // Without the replace flag the move fails if the target exists, so an earlier file set aside is
  // kept.
  const RenameOperation keep_existing = [](std::string_view from, std::string_view to) {
    return platform::files().move_file_ex(from, to, 0);
  };
  for (int n = 0;; ++n) {
    const std::string target = n == 0 ? base : base + "-" + std::to_string(n);
    try {
      rename(path, target, keep_existing);
      return target;
    } catch (const OsError& e) {
      // Two files set aside in the same second share a stamp, so "-1" to "-99" are tried after the
      // plain name. Other errors are passed on at once.
      if (!e.already_exists() || n >= 99) throw;
    }
  }
}

}  // namespace file_commit
}  // namespace tavrin::core
