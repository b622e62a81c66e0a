// The result card's save: for a shareable fixture result, the time `save`
// takes (validate, draw through the Canvas facility, encode the PNG, write it
// to vouch_cards\ in the data folder) beside the least any card costs:
// deflating the same raw 1200 x 630 RGB rows (a filter byte each) with zlib
// at the encoder's level and writing them in the same folder through the same
// atomic write. The two are taken in turn in every round. Prints the medians
// (ms per card) and the ratio.
//
// Usage: bench_vouch_card [rounds=30]
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/bench_sim.h"
#include "core/paths.h"
#include "core/safe_write.h"
#include "support/fps_result_fixture.h"
#include "tavrin/platform/winpath.h"
#include "update/vouch_card.h"

using namespace tavrin;
using Clock = std::chrono::steady_clock;
namespace vc = update::vouch_card;
namespace wp = platform::winpath;
using core::Json;

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
  return bench::with_sim("vouch-card", [&](bench::BenchSim&) {
    const Json result = testing::shareable_fps_result();
    const Json first = vc::save(result);  // fonts loaded once, as in a running program
    if (first.value("ok", false) != true) {
      std::fprintf(stderr, "vouch_card: the fixture card was not saved: %s\n", first.dump().c_str());
      return 1;
    }
    // The raw rows the encoder deflates: the card's own pixels.
    const vc::Rendered card = vc::render(result);
    std::string raw;
    const std::size_t row = static_cast<std::size_t>(card.width) * 3;
    for (std::uint32_t y = 0; y < card.height; ++y) {
      raw.push_back('\0');
      raw.append(card.rgb, y * row, row);
    }
    const std::string reference_path =
        wp::join(wp::join(core::paths::data_dir(), std::string(vc::CARD_FOLDER)), "reference.bin");
    std::vector<double> save_ms, reference_ms;
    for (int r = 0; r < rounds; ++r) {
      auto t0 = Clock::now();
      const Json saved = vc::save(result);
      save_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      if (saved.value("ok", false) != true) return 1;

      t0 = Clock::now();
      uLongf packed_size = compressBound(static_cast<uLong>(raw.size()));
      std::string packed(packed_size, '\0');
      if (compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size,
                    reinterpret_cast<const Bytef*>(raw.data()), static_cast<uLong>(raw.size()), 6) != Z_OK)
        return 1;
      packed.resize(packed_size);
      core::safe_write::write_bytes(reference_path, packed, core::safe_write::Fsync::on, true);
      reference_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    const double s = bench::median(save_ms), ref = bench::median(reference_ms);
    std::printf(
        "save %.2f ms per card, deflate and write of the raw pixels %.2f ms, ratio %.2f (target <= 3)\n", s,
        ref, ref > 0 ? s / ref : 0.0);
    return 0;
  });
}
