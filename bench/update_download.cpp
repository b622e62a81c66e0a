// The installer download's speed and memory: a 100 MiB installer streamed from
// the simulated update host into a file of the scratch folder through
// `installer` (deadline guard and watchdog, 262144-byte blocks, SHA-256 on the
// way), against the same body read through the same Http mode and written in
// the same blocks with SHA-256 on the way and no guard (the least a verified
// download does), in turns; and the growth of peak resident memory during the
// first guarded read (the installer is never held whole).
//
//   build/release/bench/bench_update_download [rounds=5]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "common/bench_sim.h"
#include "tavrin/platform/crypto.h"
#include "tavrin/platform/http.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/sim/http_control.h"
#include "update/release_channel.h"
#include "update/update_download.h"

namespace {

namespace pf = tavrin::platform;
namespace ud = tavrin::update::update_download;
namespace rc = tavrin::update::release_channel;
using tavrin::bench::status_kib;

// The reference: one plain GET in the same mode, each block written and hashed.
bool plain_read(const std::string& url, const std::string& path, std::uint64_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  auto hash = pf::crypto().create_hash(false, {});
  pf::HttpRequest req;
  req.url = url;
  req.user_agent = "Tavrin-Updater/1";
  req.headers = {{"Accept-Encoding", "identity"}, {"Cache-Control", "no-cache"}};
  req.use_system_proxy = false;
  req.read_size = ud::CHUNK_BYTES;
  std::uint64_t total = 0;
  req.on_body = [&](std::string_view block) {
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
    (void)hash.value->hash_data(block.data(), block.size());
    total += block.size();
    return true;
  };
  const auto result = pf::http().send(req);
  pf::Sha256Digest d{};
  (void)hash.value->finish_hash(d);
  return result.ok() && total == size;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  return tavrin::bench::with_sim("update-download", [&](tavrin::bench::BenchSim& sim) {
    constexpr std::uint64_t kSize = 100u << 20;
    pf::sim::SimHttpRoute route;
    route.path = "/update/tavrin-setup-1.5.0.exe";
    route.generated_size = kSize;
    pf::sim::set_http_host(sim.root(), {"tavrin.gg", {}, {route}});
    tavrin::update::update_manifest::Claims claims;
    claims.installer_url = rc::update_base() + "tavrin-setup-1.5.0.exe";
    claims.installer_size = static_cast<std::int64_t>(kSize);
    {
      auto hash = pf::crypto().create_hash(false, {});
      for (std::uint64_t at = 0; at < kSize; at += ud::CHUNK_BYTES) {
        const std::string piece = pf::sim::generated_body(
            at, static_cast<std::size_t>(std::min<std::uint64_t>(ud::CHUNK_BYTES, kSize - at)));
        (void)hash.value->hash_data(piece.data(), piece.size());
      }
      pf::Sha256Digest d{};
      (void)hash.value->finish_hash(d);
      claims.installer_sha256 = pf::to_hex(d);
    }
    const std::string path = sim.scratch() + "/installer.exe";
    const auto guarded = [&] {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      ud::installer(
          claims, out, [] { return false; }, nullptr);
    };

    { std::ofstream("/proc/self/clear_refs") << "5"; }
    const long before_kib = status_kib("VmRSS:");
    guarded();
    const long peak_kib = status_kib("VmHWM:");

    std::vector<double> with_guard, reference;
    for (int r = 0; r < rounds; ++r) {
      auto t0 = std::chrono::steady_clock::now();
      guarded();
      auto t1 = std::chrono::steady_clock::now();
      if (!plain_read(claims.installer_url, path, kSize)) {
        std::fprintf(stderr, "the reference read failed\n");
        return 1;
      }
      auto t2 = std::chrono::steady_clock::now();
      with_guard.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
      reference.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
    }
    const double a = tavrin::bench::median(with_guard), b = tavrin::bench::median(reference);
    std::printf("installer: %.1f ms, plain verified read: %.1f ms, ratio %.2f (target <= 1.5)\n", a, b,
                a / b);
    std::printf("peak resident growth during the read %.1f MiB (target <= 8)\n",
                static_cast<double>(peak_kib - before_kib) / 1024.0);
    return 0;
  });
}
