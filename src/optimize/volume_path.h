// The volume GUID path "\\?\Volume{<GUID>}\", alone (as Windows names a
// mount point's volume) or followed by ":(<letters>)" (as the System
// Protection list names a protected volume).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavrin::optimize::restore_point {

struct VolumeEntry {
  std::string guid;                    // lower case
  std::optional<std::string> letters;  // any text without parentheses
};
// `s` read as one such path; nothing for any other shape.
std::optional<VolumeEntry> parse_volume_entry(std::string_view s);

}  // namespace tavrin::optimize::restore_point
