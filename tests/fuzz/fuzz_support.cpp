#include "fuzz_support.h"

#include <stdlib.h>

#include <filesystem>
#include <memory>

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

}  // namespace

const std::string& sim_root() { return root_storage(); }

void install_sim() {
  std::string& root = root_storage();
  if (!root.empty()) return;
  std::string tmpl = (std::filesystem::temp_directory_path() / "tavrin-fuzz-XXXXXX").string();
  check(::mkdtemp(tmpl.data()) != nullptr, "mkdtemp");
  root = tmpl;
  std::atexit(remove_root);
  std::string error;
  auto p = platform::sim::make_platform({root, "win11-23h2"}, &error);
  check(p != nullptr, "sim", error);
  platform::install(std::move(p));
}

}  // namespace tavrin::fuzz
