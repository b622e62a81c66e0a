// Internal to the sim backend: where a Windows path of the simulated PC lives
// on the host. Each drive letter maps to "<root>/drives/<letter>" (upper case);
// below it, names keep the case they were created with and are looked up
// case-insensitively, as NTFS does.
#pragma once

#include <string>

namespace tavrin::platform::sim {

struct SimContext;

// The host folder of a drive ("<root>/drives/C"); "" when `letter` is no letter.
std::string drive_host_root(const SimContext& ctx, char letter);

// Maps a Windows path to its host path. Existing components are matched
// case-insensitively (the stored spelling wins); components that do not exist
// are appended as given. Answers "" for a path with no drive letter (UNC paths
// are not modelled) or with a component that is not a valid name.
std::string host_path(const SimContext& ctx, const std::string& windows_path);

}  // namespace tavrin::platform::sim
