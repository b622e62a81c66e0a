// Setting a stored file aside that could not be read, so that the next save
// starts a fresh file without costing the evidence in the old one.
#pragma once

#include <string>

namespace tavrin::core::file_commit {

// Renames `path` to "<path>.unreadable-<YYYYmmdd-HHMMSS>" in local time. A
// file an earlier set-aside made in the same second keeps its name: this one
// gets "-1", "-2", ... (up to 99). Returns the new path; raises what the
// rename raised.
std::string set_aside_unreadable(const std::string& path);

}  // namespace tavrin::core::file_commit
