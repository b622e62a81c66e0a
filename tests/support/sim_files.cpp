#include "support/sim_files.h"

#include <stdexcept>

#include "tavrin/platform/platform.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::testing {

namespace {

[[noreturn]] void refused(const char* what, const std::string& path, platform::WinError error) {
  throw std::runtime_error(std::string(what) + " " + path + ": Windows error " + std::to_string(error));
}

}  // namespace

bool exists(const std::string& path) { return platform::files().get_file_attributes(path).ok(); }

void mkdirs(const std::string& path) {
  platform::Files& files = platform::files();
  std::string at = platform::winpath::root(path);
  for (const std::string& name : platform::winpath::components(path)) {
    at = platform::winpath::join(at, name);
    if (files.get_file_attributes(at).ok()) continue;
    const platform::WinError e = files.create_directory(at, nullptr);
    if (e != platform::err::success && e != platform::err::already_exists) refused("mkdirs", at, e);
  }
}

void put(const std::string& path, std::string_view text) {
  mkdirs(platform::winpath::parent(path));
  platform::Files& files = platform::files();
  auto h = files.create_file(path, platform::file_access::generic_write, platform::file_share::read, nullptr,
                             platform::disposition::create_always, platform::file_attr::normal);
  if (!h.ok()) refused("put", path, h.error);
  if (text.empty()) return;
  auto n = files.write_file(h.value, text.data(), static_cast<std::uint32_t>(text.size()));
  if (!n.ok()) refused("put", path, n.error);
  if (n.value != text.size()) throw std::runtime_error("put " + path + ": a short write");
}

std::optional<std::string> text_of(const std::string& path, std::uint32_t share) {
  platform::Files& files = platform::files();
  auto h = files.create_file(path, platform::file_access::generic_read, share, nullptr,
                             platform::disposition::open_existing, 0);
  if (!h.ok()) return std::nullopt;
  std::string out;
  char buf[65536];
  for (;;) {
    auto n = files.read_file(h.value, buf, sizeof buf);
    if (!n.ok() || n.value == 0) break;
    out.append(buf, n.value);
  }
  return out;
}

}  // namespace tavrin::testing
