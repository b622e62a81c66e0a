// The Steam app index: building it from 300 app manifests beside reading the
// same files' bytes through the same file layer (a listing and one read of
// each), and a memo hit beside forming the stamp alone (the library list and
// each library's `steamapps` modification time). Each figure and its
// reference are taken in turn in every round. Prints the medians and ratios.
//
// Usage: bench_steam_index [rounds=30]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "art/game_art_meta.h"
#include "art/game_art_publish.h"
#include "art/game_art_steam.h"
#include "common/bench_sim.h"
#include "support/sim_files.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/winpath.h"

using namespace tavrin;
using Clock = std::chrono::steady_clock;
namespace ga = art::game_art;
namespace pf = platform;
namespace wp = platform::winpath;

namespace {

double us_since(Clock::time_point t) {
  return std::chrono::duration<double, std::micro>(Clock::now() - t).count();
}

std::size_t read_all(const std::string& steamapps) {
  std::size_t total = 0;
  auto listing = pf::files().list_directory(steamapps);
  if (!listing.ok()) return 0;
  for (const pf::FindData& e : listing.value)
    if ((e.attributes & pf::file_attr::directory) == 0)
      total += ga::read_at_most(wp::join(steamapps, e.name), 16u * 1024u * 1024u).size();
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 30;
  return bench::with_sim("steam-index", [&](bench::BenchSim&) {
    const std::string root = "C:\\Steam";
    const std::string steamapps = root + "\\steamapps";
    testing::mkdirs(steamapps + "\\common");
    for (int i = 1; i <= 300; ++i) {
      const std::string id = std::to_string(1000 + i);
      testing::put(
          steamapps + "\\appmanifest_" + id + ".acf",
          "\"AppState\"\n{\n\t\"appid\"\t\t\"" + id + "\"\n\t\"Universe\"\t\t\"1\"\n\t\"name\"\t\t\"Game " +
              id + "\"\n\t\"StateFlags\"\t\t\"4\"\n\t\"installdir\"\t\t\"Game " + id +
              "\"\n\t\"SizeOnDisk\"\t\t\"123456789\"\n\t\"InstalledDepots\"\n\t{\n\t\t\"" + id +
              "1\"\n\t\t{\n\t\t\t\"manifest\"\t\t\"7212394730282920611\"\n\t\t\t\"size\"\t\t\"123456789\"\n"
              "\t\t}\n\t}\n\t\"UserConfig\"\n\t{\n\t\t\"language\"\t\t\"english\"\n\t}\n}\n");
    }
    std::vector<double> build_us, bytes_us, hit_us, stamp_us;
    std::size_t sink = 0;
    for (int r = 0; r < rounds; ++r) {
      auto t = Clock::now();
      sink += ga::app_index(root, true)->index.size();
      build_us.push_back(us_since(t));
      t = Clock::now();
      sink += read_all(steamapps);
      bytes_us.push_back(us_since(t));
    }
    // The memo against the stamp, in turns of their own after the builds.
    for (int r = 0; r < rounds * 10; ++r) {
      auto t = Clock::now();
      sink += ga::app_index(root)->index.size();
      hit_us.push_back(us_since(t));
      t = Clock::now();
      for (const std::string& lib : ga::steam_libraries(root))
        sink += ga::modification_time(wp::join(lib, "steamapps")).value_or(0.0) > 0 ? 1 : 0;
      stamp_us.push_back(us_since(t));
    }
    const double b = bench::median(build_us), rd = bench::median(bytes_us);
    const double h = bench::median(hit_us), s = bench::median(stamp_us);
    std::printf("index of 300 manifests: %.1f us, reading their bytes: %.1f us, ratio %.2f (target <= 3)\n",
                b, rd, b / rd);
    std::printf("memo hit: %.1f us, forming the stamp alone: %.1f us, ratio %.2f (target <= 1.5)\n", h, s,
                h / s);
    return sink > 0 ? 0 : 1;
  });
}
