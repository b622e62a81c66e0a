// Link-safe reads and deletes in folders other programs control. Checking that
// a file is no link and lies in the expected folder, then acting on it by path,
// lets a program swap a folder for a junction in between and aim the elevated
// process anywhere. So these calls open the folders on their own entries
// without delete sharing (nobody can rename or swap them while they are open),
// open the file on its own entry, ask Windows where the open file really is,
// and read or delete through that same handle.
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "tavrin/platform/files.h"

namespace tavrin::core {

// A refusal for lack of rights or of a safe place (a link, a folder outside
// its root, a file that cannot be opened).
class PermissionDenied : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

namespace safe_delete {

inline constexpr std::size_t kDefaultReadLimit = 8388608;

// The form every comparison is made in: the final path of a handle with the
// "\\?\" (or "\\?\UNC\" -> "\\") prefix removed, normalised, lower case.
std::string real_form(std::string_view final_path);

struct RemoveResult {
  bool done = false;
  std::string reason;  // empty when done
};

// Deletes the plain file `path`, which must sit directly in `directory`, which
// must lie at or below `root` (by default `directory`) with no link or junction
// between them. Never throws; nothing is deleted unless `done`.
RemoveResult remove_file_within(std::string_view path, std::string_view directory,
                                std::optional<std::string_view> root = std::nullopt) noexcept;

// The bytes of the plain file `path` under the same conditions, read through
// the verified handle. Throws PermissionDenied for a link, a folder, a file
// outside the folder or one that cannot be opened, std::invalid_argument
// ("the file is larger than expected") past `limit`, OsError for a failing read.
// With `read_through`, also the identity, size and times of the file read.
std::string read_file_within(std::string_view path, std::string_view directory,
                             std::optional<std::string_view> root = std::nullopt,
                             std::size_t limit = kDefaultReadLimit,
                             platform::FileInformation* read_through = nullptr);

// A hold of the folder `path` resolves to (links on the way are followed): while
// it lives neither the folder nor any folder above it can be renamed. Move-only.
class HeldFolder {
 public:
  HeldFolder() = default;
  HeldFolder(platform::FileHandle h, std::string real) : handle_(std::move(h)), real_path_(std::move(real)) {}
  HeldFolder(HeldFolder&&) noexcept = default;
  HeldFolder& operator=(HeldFolder&&) noexcept = default;

  // The folder's real path form, which the caller verifies and writes below.
  const std::string& real_path() const { return real_path_; }
  void close() noexcept { handle_.close(); }

 private:
  platform::FileHandle handle_;
  std::string real_path_;
};

// Throws PermissionDenied ("the folder could not be opened ({code})", "not a folder").
HeldFolder held_folder(std::string_view path);

}  // namespace safe_delete
}  // namespace tavrin::core
