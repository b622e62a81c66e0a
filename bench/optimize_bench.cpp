// One tweak scan on a stock simulated PC: the cost of scan() beside the same
// number of bare three-state registry reads (one per surface row plus the two
// TCP values of every interface), as a ratio. The scan is cheap enough for
// request handlers and the sentinel's periodic watch when it costs little more
// than the reads it has to make.
//
// Usage: bench_optimize_bench [scans=200]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/module.h"
#include "optimize/tweak_scan.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/registry.h"
#include "tavrin/platform/sim/sim.h"

using namespace tavrin;
using Clock = std::chrono::steady_clock;
namespace ts = optimize::tweak_scan;

namespace {

double median(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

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

}  // namespace

int main(int argc, char** argv) {
  const int scans = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  const std::filesystem::path root =
      std::filesystem::temp_directory_path() /
      ("tavrin-optimize-bench-" +
       std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  std::string error;
  auto platform = platform::sim::make_platform({root.string(), "win11-23h2"}, &error);
  if (!platform) {
    std::fprintf(stderr, "sim: %s\n", error.c_str());
    return 1;
  }
  platform::install(std::move(platform));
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
  const double scan = median(scan_us), bare = median(read_us);
  std::printf("scan() of %d rows (median of %d)      %9.1f us\n", rows, scans, scan);
  std::printf("%d bare registry reads (median)       %9.1f us\n", reads, bare);
  std::printf("ratio scan / bare reads               %9.2fx\n", bare > 0 ? scan / bare : 0.0);
  platform::install(nullptr);
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return 0;
}
