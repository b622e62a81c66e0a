// The artwork cache on the path the library renders from, and the icon
// encoder: `_cached(key)` of a published cover (containment, existence, size
// and the source's time; no decode) beside a raw read of the same sidecar
// file through the same file layer; and `_encode_png` of a 256x256 icon
// beside zlib's level-6 compression of the same filtered rows. Each figure
// and its reference are taken in turn in every round of their pair's loop.
// Prints the medians and ratios.
//
// Usage: bench_game_art [rounds=200]
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "art/game_art_icons.h"
#include "art/game_art_meta.h"
#include "art/game_art_publish.h"
#include "common/bench_sim.h"
#include "support/image_fixtures.h"
#include "support/sim_files.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/winpath.h"

using namespace tavrin;
using Clock = std::chrono::steady_clock;
namespace ga = art::game_art;

namespace {

double us_since(Clock::time_point t) {
  return std::chrono::duration<double, std::micro>(Clock::now() - t).count();
}

// The reference of a cache hit: open the sidecar, read it whole, close it.
std::size_t raw_read(const std::string& path) {
  namespace pf = platform;
  auto h = pf::files().create_file(path, pf::file_access::generic_read, pf::file_share::read, nullptr,
                                   pf::disposition::open_existing, pf::file_attr::normal);
  if (!h.ok()) return 0;
  char buf[4096];
  std::size_t total = 0;
  for (;;) {
    auto r = pf::files().read_file(h.value, buf, sizeof buf);
    if (!r.ok() || r.value == 0) break;
    total += r.value;
  }
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 200;
  return bench::with_sim("game-art", [&](bench::BenchSim&) {
    const std::string key = "0123456789abcdef";
    const ga::CoverPublication cover =
        ga::publish_cover(key, 10, "header", std::string(testing::image_fixtures::rgba_png()), "bench cover");
    if (!cover.result) {
      std::fprintf(stderr, "game-art: the cover did not publish: %s\n", cover.reason.c_str());
      return 1;
    }
    const std::string sidecar = *ga::sidecar_path(key);

    std::string rgba;
    for (int i = 0; i < 256 * 256; ++i) rgba.append(i % 7 ? "\x20\x40\x60\xff" : "\x00\x00\x00\x00", 4);
    std::string rows;
    for (int y = 0; y < 256; ++y) {
      rows.push_back('\0');
      rows.append(rgba, static_cast<std::size_t>(y) * 1024, 1024);
    }
    std::vector<double> hit_us, read_us, png_us, zlib_us;
    std::size_t sink = 0;
    // The two pairs run in loops of their own: after the icon pair's quarter
    // megabyte buffers and compression, whatever runs next finds the file
    // layer's code and data out of the processor's caches and pays for it.
    for (int r = 0; r < rounds; ++r) {
      auto t = Clock::now();
      sink += ga::cached(key) ? 1 : 0;
      hit_us.push_back(us_since(t));
      t = Clock::now();
      sink += raw_read(sidecar);
      read_us.push_back(us_since(t));
    }
    for (int r = 0; r < rounds; ++r) {
      auto t = Clock::now();
      sink += ga::encode_png(256, 256, rgba).size();
      png_us.push_back(us_since(t));
      t = Clock::now();
      uLongf n = compressBound(static_cast<uLong>(rows.size()));
      std::string out(n, '\0');
      compress2(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(rows.data()),
                static_cast<uLong>(rows.size()), 6);
      sink += n;
      zlib_us.push_back(us_since(t));
    }
    const double h = bench::median(hit_us), rd = bench::median(read_us);
    const double p = bench::median(png_us), z = bench::median(zlib_us);
    std::printf("cache hit: %.1f us, raw sidecar read: %.1f us, ratio %.2f (target <= 3)\n", h, rd, h / rd);
    std::printf("icon PNG 256x256: %.1f us, zlib level 6 of its rows: %.1f us, ratio %.2f (target <= 1.5)\n",
                p, z, p / z);
    return sink > 0 ? 0 : 1;
  });
}
