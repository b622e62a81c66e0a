// Link-safe atomic writes: the one way the elevated process writes files in
// folders other programs can change. A write cannot be redirected:
// - every folder from the drive (or share) root down to the target is opened
//   by its single name relative to the held folder above it, on the entry
//   itself, verified through its handle to be a real folder and held open
//   without write or delete sharing until the write is done, so nobody can
//   rename, remove or replace it, or turn it into a junction meanwhile;
// - there are no exemptions: a junction anywhere on the way (above the data
//   folder too) refuses the write with LinkedFolder and nothing is changed;
// - the temporary file "<target>.<16 hex>.tmp" is created exclusively in the
//   held folder, so an existing entry of that name is never opened;
// - the commit renames the temporary file's handle to the bare target name,
//   which replaces a link at the target name itself and never follows it.
// Every write holds the file commit lock for its whole hold.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/file_commit.h"
#include "core/json_text.h"
#include "tavrin/platform/files.h"

namespace tavrin::core {

// A folder on the way (or the folder itself) is a link, a junction, another
// reparse point or no folder at all. A kind of operating-system error (code 0:
// it is no Windows failure); the message names the refused folder.
class LinkedFolder : public OsError {
 public:
  explicit LinkedFolder(std::string level);
  // The refusal in the caller's own words, for a check of its own folder.
  LinkedFolder(std::string level, std::string message);
};

// Clears the read-only attribute of the file at `path` (a Windows path) when it
// exists, so an elevated write can replace it (some tools leave the hosts file and
// other system files read-only). Never fails: every error is ignored.
void clear_readonly(const std::string& path) noexcept;

namespace safe_write {

// The support address the help channels show; a setting of the build.
#ifndef TAVRIN_SUPPORT_EMAIL
#define TAVRIN_SUPPORT_EMAIL "support@tavrin.gg"
#endif
inline constexpr std::string_view SUPPORT_EMAIL = TAVRIN_SUPPORT_EMAIL;

// The message of LinkedFolder for the refused folder `level`.
std::string linked_folder_message(std::string_view level);

// Flush to disk after writing: on (a flush error is ignored), strict (a flush
// error fails the write) or off.
enum class Fsync { on, strict, off };

// The stream `atomic` hands to its caller. In text mode every line feed is
// stored as carriage return and line feed, as Windows text streams do.
class Stream {
 public:
  virtual ~Stream() = default;
  virtual void write(std::string_view data) = 0;
};

// The steps announced to the audit hook, with the paths involved.
namespace audit_event {
inline constexpr std::string_view mkdir = "safe_write.mkdir";      // a folder is created
inline constexpr std::string_view create = "safe_write.create";    // the temporary file is created
inline constexpr std::string_view replace = "safe_write.replace";  // the target is replaced by it
inline constexpr std::string_view remove = "safe_write.remove";    // the temporary file is disposed of
}  // namespace audit_event

// A process-wide observer of the steps that change the file system. It is told
// before each step; an exception it raises stops the step (but a disposal,
// which never fails). With no hook installed nothing is announced.
using AuditHook = std::function<void(std::string_view event, const std::vector<std::string>& paths)>;
// Installs `hook` (empty = none) and returns the one it replaces.
AuditHook set_audit_hook(AuditHook hook);
// Tells the hook, if one is installed, of a step about to run; for the few
// callers that create a folder themselves. What the hook raises reaches the
// caller, which then does not take the step.
void announce(std::string_view event, const std::vector<std::string>& paths);

// A scoped writer: `body` writes the new content of `path` into the stream;
// when it returns the content is flushed and committed over `path`; when it
// raises, the temporary file is disposed of and the error propagates. `mode`
// is "w" (text, UTF-8 without a byte-order mark, LF stored as CRLF) or "wb"
// (bytes unchanged); `encoding` is empty or "utf-8". Raises LinkedFolder,
// OsError (the not-found error for a missing folder without `create_dirs`) or
// std::invalid_argument for a bad mode, encoding or relative path. A failed
// write leaves the target unchanged and no temporary file behind; folders
// created on the way stay.
void atomic(std::string_view path, const std::function<void(Stream&)>& body, std::string_view mode = "w",
            std::string_view encoding = {}, bool create_dirs = false, Fsync fsync = Fsync::on);

// `atomic` in mode "wb" writing `data` in one call.
void write_bytes(std::string_view path, std::string_view data, Fsync fsync = Fsync::on,
                 bool create_dirs = false);

// `text` stored as it is (no line-ending translation).
void write_text(std::string_view path, std::string_view text, std::string_view encoding = "utf-8",
                bool create_dirs = false, Fsync fsync = Fsync::on);

// `value` in the system's JSON text with the caller's options, then write_text.
// A value the options refuse (a non-finite number) raises std::invalid_argument.
void write_json(std::string_view path, const Json& value, bool create_dirs = false, Fsync fsync = Fsync::on,
                const JsonWriteOptions& options = {});

// `path` made absolute and normalised: backslashes, "." and ".." components and
// repeated separators resolved textually. A relative path (there is no current
// folder to resolve it against) raises std::invalid_argument.
std::string absolute_path(std::string_view path);

// The levels of a folder, the drive (or share) root first: "C:\a\b" gives
// "C:\", "C:\a", "C:\a\b".
std::vector<std::string> levels_of(std::string_view directory);

// --- Read-only holds (for listing names below a folder) ----------------------

// A hold of an existing folder and every folder above it, sharing read and
// write (never delete) and without the commit lock: while it lives no folder
// of the chain can be renamed, removed or replaced, while other programs can
// still create and rename files inside them. Move-only; closes its handles,
// last opened first.
class HeldDirectory {
 public:
  HeldDirectory() = default;
  HeldDirectory(HeldDirectory&&) noexcept = default;
  HeldDirectory& operator=(HeldDirectory&&) noexcept;
  HeldDirectory(const HeldDirectory&) = delete;
  HeldDirectory& operator=(const HeldDirectory&) = delete;
  ~HeldDirectory() { close(); }

  // The handle of the folder itself.
  const platform::FileHandle& handle() const { return chain_.back(); }
  void close() noexcept;

 private:
  friend HeldDirectory held_directory(std::string_view);
  std::vector<platform::FileHandle> chain_;
};

// Holds `directory` read-only. Raises LinkedFolder for the first level from
// the root down that is no real folder, OsError when a level cannot be opened.
HeldDirectory held_directory(std::string_view directory);

// Opens the folder `name` by its single name relative to the held `parent`, on
// its own entry and with the read-only hold's sharing, and checks through the
// handle that it is a real folder. `path` is its full path, for errors. The
// caller must `release` it. Raises LinkedFolder (the handle is closed first)
// or OsError.
platform::FileHandle open_subfolder(const platform::FileHandle& parent, std::string_view name,
                                    std::string_view path);

// True while the held `handle` is still a real folder; false when it is not or
// that cannot be told (a folder held with write sharing can be turned into a
// junction in place, so a caller that listed it by path asks afterwards).
bool still_real_folder(const platform::FileHandle& handle, std::string_view path) noexcept;

// Closes a handle from open_subfolder; an empty handle is ignored.
void release(platform::FileHandle& handle) noexcept;

// Creates `directory` and every missing folder above it, each by its single
// name relative to the held folder above, refusing any link on the way as a
// write does (under the commit lock). Holds nothing after it returns.
void make_directory(std::string_view directory);

}  // namespace safe_write
}  // namespace tavrin::core
