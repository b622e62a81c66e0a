// The Windows path helper: every function splits a path at the same root,
// normalising is stable, and walking up the parents ends.
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "tavrin/platform/winpath.h"

namespace wp = tavrin::platform::winpath;
using tavrin::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  std::string_view p = tavrin::fuzz::as_text(data, size);
  std::string n = wp::normalize(p);
  std::string d(p);
  check(wp::normalize(n) == n, "normalize is stable", d);
  check(wp::iequals(p, wp::fold(p)), "folding keeps a path equal", d);
  check(wp::is_within(p, p), "a path lies within itself", d);

  std::string root = wp::root(p);
  check(root.empty() || root.back() == '\\', "a root ends with a separator", d);
  std::vector<std::string> parts = wp::components(p);
  for (const auto& c : parts) check(!c.empty() && c.find('\\') == std::string::npos, "a component", d);
  std::string name = wp::filename(p);
  check(name == (parts.empty() ? std::string() : parts.back()), "filename is the last component", d);
  if (!root.empty() && parts.empty()) check(wp::parent(p).empty(), "a root has no parent", d);

  std::string up = wp::parent(p);
  if (!up.empty() && !name.empty())
    check(wp::iequals(wp::strip_long_prefix(wp::join(up, name)), wp::strip_long_prefix(n)),
          "parent and filename join back into the path", d);
  std::size_t steps = 0;
  for (std::string at = n; !at.empty(); at = wp::parent(at)) {
    std::string next = wp::parent(at);
    check(next.size() < at.size(), "a parent is shorter", at);
    check(++steps <= p.size() + 2, "walking up ends", d);
  }
  if (wp::is_single_component(p)) check(name == p && root.empty(), "a single name is its own filename", d);
  if (wp::is_drive_absolute(p))
    check(wp::drive_letter(p) != '\0' && !root.empty(), "a drive path has a root", d);
  return 0;
}
