#include "drive_map.h"

#include <dirent.h>

#include "sim_context.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::platform::sim {

std::string drive_host_root(const SimContext& ctx, char letter) {
  if (!((letter >= 'A' && letter <= 'Z') || (letter >= 'a' && letter <= 'z'))) return {};
  char up = (letter >= 'a') ? static_cast<char>(letter - 'a' + 'A') : letter;
  return ctx.root + "/drives/" + std::string(1, up);
}

namespace {
// The entry of `dir` whose name equals `name` ignoring case, or `name` itself.
std::string match_entry(const std::string& dir, const std::string& name) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return name;
  std::string found = name;
  while (dirent* e = ::readdir(d)) {
    if (winpath::iequals(e->d_name, name)) {
      found = e->d_name;
      if (found == name) break;  // an exact spelling wins over a case variant
    }
  }
  ::closedir(d);
  return found;
}
}  // namespace

std::string host_path(const SimContext& ctx, const std::string& windows_path) {
  char letter = winpath::drive_letter(windows_path);
  if (letter == '\0') return {};
  std::string out = drive_host_root(ctx, letter);
  for (const std::string& c : winpath::components(windows_path)) {
    if (!winpath::is_single_component(c)) return {};
    out += "/" + match_entry(out, c);
  }
  return out;
}

}  // namespace tavrin::platform::sim
