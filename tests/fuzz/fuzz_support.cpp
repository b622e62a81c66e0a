#include "fuzz_support.h"

#include <stdlib.h>
#include <sys/xattr.h>

#include <filesystem>
#include <memory>

#include "support/sim_files.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/sim/sim.h"

namespace tavrin::fuzz {
namespace {

// A function's own static: targets install the sim from their own static
// initialisers, which may run before this file's globals are constructed.
std::string& root_storage() {
  static std::string root;
  return root;
}

void remove_root() {
  std::error_code ec;
  if (!root_storage().empty()) std::filesystem::remove_all(root_storage(), ec);
}

// Where the simulated PC's folder goes: memory first (/dev/shm), where a file's
// creation, rename and metadata cost no disk, which is most of what a target
// that reads its input through the file layer spends; the temporary folder
// when memory has no room for it or keeps no extended attributes.
std::unique_ptr<platform::Platform> make_sim_in(const std::filesystem::path& parent, std::string& error) {
  std::error_code ec;
  if (!std::filesystem::is_directory(parent, ec)) return nullptr;
  std::string tmpl = (parent / "tavrin-fuzz-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return nullptr;
  root_storage() = tmpl;
  if (::setxattr(tmpl.c_str(), "user.tavrin.probe", "1", 1, 0) != 0) {
    remove_root();
    root_storage().clear();
    return nullptr;
  }
  auto p = platform::sim::make_platform({tmpl, "win11-23h2"}, &error);
  if (p == nullptr) {
    remove_root();
    root_storage().clear();
  }
  return p;
}

}  // namespace

const std::string& sim_root() { return root_storage(); }

void rewrite(const std::string& path, std::string_view bytes) {
  platform::Files& files = platform::files();
  auto h = files.create_file(path, platform::file_access::generic_write, platform::file_share::read, nullptr,
                             platform::disposition::create_always, platform::file_attr::normal);
  if (h.ok()) {
    if (bytes.empty()) return;
    auto n = files.write_file(h.value, bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    check(n.ok() && n.value == bytes.size(), "rewrite", path);
    return;
  }
  // No folder yet, or something in the way that a create does not replace.
  (void)files.delete_file(path);
  testing::put(path, bytes);
}

void install_sim() {
  if (!root_storage().empty()) return;
  std::string error;
  auto p = make_sim_in("/dev/shm", error);
  if (p == nullptr) p = make_sim_in(std::filesystem::temp_directory_path(), error);
  check(p != nullptr, "sim", error);
  std::atexit(remove_root);
  platform::install(std::move(p));
}

}  // namespace tavrin::fuzz
