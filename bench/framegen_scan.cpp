// The frame-generation scan of one game folder on the simulated PC: a tree of
// 20,000 entries, eight levels deep, advised with `framegen_advice::advise`,
// beside the same held, no-follow traversal without the name matching (the
// folder and every folder above it held, each subfolder opened relative to its
// held parent and re-checked after its listing, links never entered, every
// handle released), taken in turns in the same run. Prints both medians and
// their ratio (target: at most 1.5x).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/bench_sim.h"
#include "core/safe_write.h"
#include "gpu/framegen_advice.h"
#include "gpu/upscaling_advisor.h"
#include "support/sim_files.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/winpath.h"

namespace {

namespace pf = tavrin::platform;
namespace sw = tavrin::core::safe_write;

constexpr const char* kGame = "C:\\Games\\Bench";

// 8 levels, 20,000 entries: each level holds one folder and its share of files.
void seed() {
  std::string folder = kGame;
  constexpr int kLevels = 9;  // depth 0 to 8
  constexpr int kPerLevel = 20000 / kLevels;
  for (int level = 0; level < kLevels; ++level) {
    tavrin::testing::mkdirs(folder);
    for (int i = 0; i < kPerLevel - 1; ++i)
      tavrin::testing::put(folder + "\\f" + std::to_string(i) + ".pak", "");
    if (level == kLevels - 1) tavrin::testing::put(folder + "\\nvngx_dlssg.dll", "");
    folder += "\\d" + std::to_string(level + 1);
  }
}

std::size_t bare_walk(const pf::FileHandle& handle, const std::string& path, int depth) {
  const auto listed = pf::files().list_directory(path);
  if (!listed.ok()) return 0;
  std::size_t n = listed.value.size();
  std::vector<std::string> folders;
  for (const pf::FindData& e : listed.value)
    if ((e.attributes & pf::file_attr::directory) && !(e.attributes & pf::file_attr::reparse_point))
      folders.push_back(e.name);
  if (!sw::still_real_folder(handle, path) || depth >= 8) return n;
  for (const std::string& name : folders) {
    const std::string sub = pf::winpath::join(path, name);
    pf::FileHandle h = sw::open_subfolder(handle, name, sub);
    n += bare_walk(h, sub, depth + 1);
    sw::release(h);
  }
  return n;
}

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  return tavrin::bench::with_sim("framegen-scan", [&](tavrin::bench::BenchSim&) {
    seed();
    const tavrin::core::Json cap = tavrin::gpu::upscaling_advisor::gpu_capability("NVIDIA GeForce RTX 4070");
    const tavrin::core::Json entry{{"name", "Bench"}, {"exe_path", std::string(kGame) + "\\bench.exe"}};
    std::vector<double> scan, bare;
    std::size_t entries = 0;
    for (int r = 0; r < rounds; ++r) {
      auto t0 = std::chrono::steady_clock::now();
      const tavrin::core::Json a = tavrin::gpu::framegen_advice::advise(entry, cap);
      scan.push_back(ms_since(t0));
      if (a["status"] != "advice") {
        std::fprintf(stderr, "framegen-scan: unexpected status %s\n", a["status"].dump().c_str());
        return 1;
      }
      t0 = std::chrono::steady_clock::now();
      {
        sw::HeldDirectory held = sw::held_directory(kGame);
        entries = bare_walk(held.handle(), kGame, 0);
      }
      bare.push_back(ms_since(t0));
    }
    const double s = tavrin::bench::median(scan), b = tavrin::bench::median(bare);
    std::printf(
        "entries %zu\nscan median %.2f ms\nbare traversal median %.2f ms\nratio %.2f (target <= 1.5)\n",
        entries, s, b, b > 0 ? s / b : 0.0);
    return 0;
  });
}
