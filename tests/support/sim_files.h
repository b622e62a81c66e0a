// Files of the simulated PC for a test's set-up and its checks, written and
// read through the platform layer, as the program's own code sees them. A
// helper the platform refuses throws std::runtime_error naming the path and
// the Windows error, so a set-up step that fails stops its test with the
// reason (in a test, a fixture, a fuzz target or a benchmark alike).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tavrin/platform/files.h"

namespace tavrin::testing {

// True when anything (a file, a folder, a link) has the name `path`.
bool exists(const std::string& path);

// Makes the folder `path` and every missing folder above it; the folders that
// are already there are left as they are (no call is made on them).
void mkdirs(const std::string& path);

// Writes `text` as the whole file `path`: made, or emptied and written over
// when it is there. The missing folders above it are made first.
void put(const std::string& path, std::string_view text);

// The whole file `path` as the platform reads it, opened with `share`;
// nothing when it cannot be opened (it is missing, say, or held without that
// sharing).
std::optional<std::string> text_of(const std::string& path, std::uint32_t share = platform::file_share::all);

}  // namespace tavrin::testing
