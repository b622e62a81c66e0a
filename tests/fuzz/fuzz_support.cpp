#include "fuzz_support.h"

#include <stdlib.h>

#include <filesystem>
#include <memory>

#include "tavrin/platform/platform.h"
#include "tavrin/platform/sim/sim.h"

namespace tavrin::fuzz {
namespace {

std::string g_root;

void remove_root() {
  std::error_code ec;
  if (!g_root.empty()) std::filesystem::remove_all(g_root, ec);
}

}  // namespace

void install_sim() {
  if (!g_root.empty()) return;
  std::string tmpl = (std::filesystem::temp_directory_path() / "tavrin-fuzz-XXXXXX").string();
  check(::mkdtemp(tmpl.data()) != nullptr, "mkdtemp");
  g_root = tmpl;
  std::atexit(remove_root);
  std::string error;
  auto p = platform::sim::make_platform({g_root, "win11-23h2"}, &error);
  check(p != nullptr, "sim", error);
  platform::install(std::move(p));
}

}  // namespace tavrin::fuzz
