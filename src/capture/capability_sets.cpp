#include "capture/capability_sets.h"

namespace tavrin::capture {

namespace {

// A capability named in both lists would be promised and withdrawn at once.
constexpr bool capability_lists_disjoint() {
  for (std::string_view a : FRAME_DEPENDENT_CAPABILITIES)
    for (std::string_view b : SYSTEM_ONLY_CAPABILITIES)
      if (a == b) return false;
  return true;
}
static_assert(capability_lists_disjoint(), "a capability belongs to exactly one list");

}  // namespace

}  // namespace tavrin::capture
