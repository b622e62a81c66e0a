// Whether a file or folder is there, told apart from not being able to look.
#pragma once

#include <string_view>

namespace tavrin::core {

// True when `path` exists, false when it or its folder does not (2 or 3);
// OsError for any other answer (access denied, a sharing violation), so a
// record that cannot be looked at is never taken for an absent one.
bool file_present(std::string_view path);

}  // namespace tavrin::core
