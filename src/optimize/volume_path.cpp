/*
 * Matches a volume entry piece by piece from the left, at fixed offsets, and gives nothing at the
 * first piece that does not fit.
 */
#include "optimize/volume_path.h"

#include "core/text.h"

namespace tavrin::optimize::restore_point {

namespace {
constexpr std::string_view kVolumeHead = "\\\\?\\Volume{";
}  // namespace

std::optional<VolumeEntry> parse_volume_entry(std::string_view s) {
  if (s.substr(0, kVolumeHead.size()) != kVolumeHead) return std::nullopt;
  const std::size_t g = kVolumeHead.size();
  // The 38 is the GUID's 36 characters plus "}\"; testing the length first keeps both substr calls
  // in range.
  if (s.size() < g + 38 || !core::text::is_guid(s.substr(g, 36)) || s.substr(g + 36, 2) != "}\\")
    return std::nullopt;
  VolumeEntry e;
  e.guid = core::text::lower(s.substr(g, 36));
  const std::string_view rest = s.substr(g + 38);
  if (rest.empty()) return e;
  if (rest.size() < 3 || rest.substr(0, 2) != ":(" || rest.back() != ')') return std::nullopt;
  // ":(C:)" has 5 characters, so 2 from offset 2 give "C:"; ":()" gives letters that are present
  // but empty.
  const std::string_view letters = rest.substr(2, rest.size() - 3);
  if (letters.find_first_of("()") != std::string_view::npos) return std::nullopt;
  e.letters = std::string(letters);
  return e;
}

}  // namespace tavrin::optimize::restore_point
