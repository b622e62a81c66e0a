// What makes one file the one a read found: its identity (volume and file
// index), size and last write. A store whose records are replaced whole
// through a new file gets another identity at every write, by any process, so
// a record kept in memory with the stamp of the file it came from is still
// that file's record exactly while the path shows the same stamp.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "tavrin/platform/files.h"

namespace tavrin::core::file_identity {

struct Stamp {
  std::uint32_t volume = 0;
  std::uint64_t index = 0;
  std::uint64_t size = 0;
  std::uint64_t written = 0;
  bool operator==(const Stamp&) const = default;
};

Stamp of(const platform::FileInformation& info);

// What stands at `path` itself (a link is not followed): a plain file's
// stamp, or known with no stamp when nothing has the name; unknown (a link, a
// folder, an error) otherwise.
struct Look {
  bool known = false;
  std::optional<Stamp> stamp;
};
Look look_at(std::string_view path);

}  // namespace tavrin::core::file_identity
