// The file commit lock and the commit rename. The link-safe writer holds every
// folder from the drive root down to its target with read-only sharing while it
// writes; Windows opens a rename's destination folder for writing, so a plain
// rename into any of those folders fails with a sharing violation meanwhile.
// The lock keeps the writers of this process from meeting each other: the
// link-safe writer holds it for its whole hold, and every commit that renames
// by path takes it around each attempt. Other processes, which the lock cannot
// reach, are ridden out by bounded retries. A save that did not land is never
// reported as saved: the last error is raised.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/lock_order.h"
#include "tavrin/platform/status.h"

namespace tavrin::core {

// An operating-system error: the Win32 code, the system's text for it and the
// path concerned. Raised by the file modules where a step cannot go on.
class OsError : public std::runtime_error {
 public:
  OsError(platform::WinError code, std::string path, std::string_view text = {});
  platform::WinError code() const { return code_; }
  const std::string& path() const { return path_; }
  // ERROR_FILE_NOT_FOUND / ERROR_PATH_NOT_FOUND.
  bool not_found() const { return platform::err::not_found(code_); }
  // ERROR_FILE_EXISTS / ERROR_ALREADY_EXISTS.
  bool already_exists() const { return code_ == 80 || code_ == 183; }
  // Access denied or a sharing violation.
  bool permission() const { return code_ == 5 || code_ == 32; }

 protected:
  // For derived errors that carry their own message.
  OsError(platform::WinError code, std::string path, std::string message, bool);

 private:
  platform::WinError code_;
  std::string path_;
};

// The system's message text for a Win32 code, as FormatMessage words it.
std::string error_text(platform::WinError code);

namespace file_commit {

using CommitLock = RankedRecursiveMutex<LockRank::file_commit>;

// The one process-wide file commit lock: re-entrant and the innermost lock of
// the global lock order, so nothing else is taken while it is held.
extern CommitLock LOCK;

// The waits before the 2nd to 8th attempts of a blocked step, in nanoseconds
// (0.01 s to 0.8 s, 1.58 s in all).
inline constexpr std::array<std::int64_t, 7> RETRIES = {10'000'000,  20'000'000,  50'000'000, 100'000'000,
                                                        200'000'000, 400'000'000, 800'000'000};

inline constexpr platform::WinError ERROR_SHARING_VIOLATION = 32;
// Windows answers it while a reader holds the target without delete sharing.
inline constexpr platform::WinError ERROR_ACCESS_DENIED = 5;

// True for a sharing violation (32) or access denied (5).
bool retryable(platform::WinError error);
bool retryable(const OsError& error);

// Waits `ns` on the platform clock (tests drive it by hand).
void wait(std::int64_t ns);

// A two-argument commit: answers the Win32 code of renaming `source` to `target`.
using RenameOperation = std::function<platform::WinError(std::string_view source, std::string_view target)>;

// Commits `source` over `target` (by default a replacing MoveFileExW). Each
// attempt runs under LOCK; on 32 or 5 the lock is released for the next wait
// and the commit tried again, eight attempts at most. Raises OsError with the
// last code when every attempt failed, at once for any other code; an
// exception of `operation` propagates at once.
void rename(std::string_view source, std::string_view target, const RenameOperation& operation = {});

}  // namespace file_commit
}  // namespace tavrin::core
