// One tweak scan on a stock simulated PC: the cost of scan() beside the same
// number of bare three-state registry reads (one per surface row plus the two
// TCP values of every interface), as a ratio. The scan is cheap enough for
// request handlers and the sentinel's periodic watch when it costs little more
// than the reads it has to make.
//
// The storage scan over a seeded tree: files and folders per second of its
// background walk, the live counters read while it runs, and the walk beside
// a bare listing of the same folders, as a ratio.
//
// Usage: bench_optimize_bench [scans=200] [scan_folders=200] [files_per_folder=50]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/bench_sim.h"
#include "core/module.h"
#include "optimize/storage_scan.h"
#include "optimize/tweak_scan.h"
#include "support/sim_files.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/registry.h"

using namespace tavrin;
using Clock = std::chrono::steady_clock;
namespace ts = optimize::tweak_scan;

namespace {

// The interface keys a scan reads the two TCP values of.
std::vector<std::string> interface_keys() {
  std::vector<std::string> keys;
  auto& registry = platform::registry();
  auto base = registry.open_key(ts::HKLM, ts::TCP_IFACE_BASE, platform::reg::key_read);
  if (!base.ok()) return keys;
  for (std::uint32_t i = 0;; ++i) {
    auto name = registry.enum_key(base.value, i);
    if (!name.ok()) break;
    keys.push_back(std::string(ts::TCP_IFACE_BASE) + "\\" + name.value);
  }
  return keys;
}

// The reads a scan cannot avoid, made bare.
int bare_reads(const std::vector<std::string>& interfaces) {
  int reads = 0;
  for (const ts::TweakSurfaceEntry& e : ts::TWEAK_SURFACE) {
    if (e.is_service()) {
      (void)core::read_registry_tristate(ts::HKLM, std::string(ts::SERVICES_KEY) + "\\" + e.service, "Start");
    } else {
      (void)core::read_registry_tristate(e.hive, e.path, e.name);
    }
    ++reads;
  }
  for (const std::string& key : interfaces) {
    (void)core::read_registry_tristate(ts::HKLM, key, "TcpAckFrequency");
    (void)core::read_registry_tristate(ts::HKLM, key, "TCPNoDelay");
    reads += 2;
  }
  return reads;
}

// The storage scan over a seeded tree on the sim's D: drive: files and
// folders per second of the background walk, the progress counters read in a
// loop while it runs (they must never go backwards), and the walk's time
// beside a bare listing of the same folders, as a ratio.
void storage_scan_bench(int folders, int files_per_folder) {
  namespace ss = optimize::storage_scan;
  auto& fs = platform::files();
  const std::string base = "D:\\BenchTree";
  tavrin::testing::mkdirs(base);
  std::vector<std::string> dirs{base};
  const std::string data(512, 'x');
  for (int d = 0; d < folders; ++d) {
    // Two levels: a group folder every 10 folders, so totals roll up.
    const std::string group = base + "\\g" + std::to_string(d / 10);
    if (d % 10 == 0) dirs.push_back(group);
    const std::string dir = group + "\\f" + std::to_string(d);
    tavrin::testing::mkdirs(dir);
    dirs.push_back(dir);
    for (int f = 0; f < files_per_folder; ++f)
      tavrin::testing::put(dir + "\\file" + std::to_string(f) + (f % 3 ? ".bin" : ".mp4"),
                           std::string_view(data).substr(0, 1 + f % data.size()));
  }
  // The reference: the same folders listed bare, once each.
  auto t0 = Clock::now();
  std::size_t listed = 0;
  for (const std::string& d : dirs) {
    auto l = fs.list_directory(d);
    if (l.ok()) listed += l.value.size();
  }
  const double bare_s = std::chrono::duration<double>(Clock::now() - t0).count();

  auto t1 = Clock::now();
  if (!ss::start(base).ok) {
    std::fprintf(stderr, "storage scan did not start\n");
    return;
  }
  std::uint64_t reads = 0, backwards = 0, last_files = 0, last_dirs = 0, last_bytes = 0;
  while (true) {
    const core::Json p = ss::progress();
    ++reads;
    const auto files = p.value("files_seen", std::uint64_t{0});
    const auto dirs_seen = p.value("dirs_visited", std::uint64_t{0});
    const auto bytes = p.value("bytes_seen", std::uint64_t{0});
    if (files < last_files || dirs_seen < last_dirs || bytes < last_bytes) ++backwards;
    last_files = files;
    last_dirs = dirs_seen;
    last_bytes = bytes;
    if (p.value("status", std::string()) != "running") break;
  }
  (void)ss::wait_until_finished(std::chrono::minutes(5));
  const double scan_s = std::chrono::duration<double>(Clock::now() - t1).count();
  const core::Json r = ss::results();
  const double files_seen = r.value("files_seen", 0.0), dirs_visited = r.value("dirs_visited", 0.0);
  std::printf("storage scan: %.0f folders, %.0f files         %9.1f ms\n", dirs_visited, files_seen,
              scan_s * 1e3);
  std::printf("  files per second                      %9.0f\n", scan_s > 0 ? files_seen / scan_s : 0.0);
  std::printf("  folders per second                    %9.0f\n", scan_s > 0 ? dirs_visited / scan_s : 0.0);
  std::printf("  progress reads while running          %9llu (%llu went backwards)\n",
              static_cast<unsigned long long>(reads), static_cast<unsigned long long>(backwards));
  std::printf("  bare listing of the same %zu entries   %9.1f ms\n", listed, bare_s * 1e3);
  std::printf("  ratio scan / bare listing             %9.2fx\n", bare_s > 0 ? scan_s / bare_s : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  const int scans = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  return bench::with_sim("optimize", [&](bench::BenchSim&) {
    std::vector<double> scan_us, read_us;
    int rows = 0, reads = 0;
    (void)ts::scan();  // warm the sim's state documents
    const std::vector<std::string> interfaces = interface_keys();
    for (int i = 0; i < scans; ++i) {
      auto t0 = Clock::now();
      ts::TweakScanReport r = ts::scan();
      auto t1 = Clock::now();
      reads = bare_reads(interfaces);
      auto t2 = Clock::now();
      rows = static_cast<int>(r.settings.size());
      scan_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      read_us.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
    }
    const double scan = bench::median(scan_us), bare = bench::median(read_us);
    std::printf("scan() of %d rows (median of %d)      %9.1f us\n", rows, scans, scan);
    std::printf("%d bare registry reads (median)       %9.1f us\n", reads, bare);
    std::printf("ratio scan / bare reads               %9.2fx\n", bare > 0 ? scan / bare : 0.0);
    storage_scan_bench(argc > 2 ? std::max(1, std::atoi(argv[2])) : 200,
                       argc > 3 ? std::max(1, std::atoi(argv[3])) : 50);
    return 0;
  });
}
