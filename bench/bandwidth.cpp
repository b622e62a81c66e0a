// The memory-bandwidth fingerprint on this host's memory:
//   bench_bandwidth [--running MT/s] [--rated MT/s]
// prints the fingerprint as JSON on standard output and, on standard error,
// a plain threaded memcpy of the same buffer size on the same number of
// threads (the reference, timed the same way: fresh threads per pass, read
// plus write counted, median of the passes) and the ratio of the
// fingerprint's copy rate to it. The simulated PC answers the host's free
// memory, so the probe is sized as it would be on this machine.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capture/bandwidth_fingerprint.h"
#include "common/bench_sim.h"
#include "tavrin/platform/sim/system_control.h"

namespace mb = tavrin::capture::microbench;

namespace {

int usage() {
  std::cerr << "usage: bench_bandwidth [--running MT/s] [--rated MT/s]\n";
  return 2;
}

bool positive_int(const std::string& text, int& out) {
  if (text.empty() || text.size() > 9) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  out = std::stoi(text);
  return out > 0;
}

// MemAvailable of the host in bytes (0 when unreadable).
std::uint64_t host_available() {
  std::ifstream in("/proc/meminfo");
  std::string key;
  std::uint64_t kb = 0;
  std::string unit;
  while (in >> key >> kb >> unit)
    if (key == "MemAvailable:") return kb * 1024;
  return 0;
}

// The reference: the same passes with bare threads and memcpy on the steady clock.
double reference_gbs(std::size_t n, int threads, int passes) {
  std::vector<char> src(n, 0x5A), dst(n, 0);
  std::vector<double> figures;
  for (int p = 0; p < passes; ++p) {
    const std::size_t chunk = n / static_cast<std::size_t>(threads);
    const auto t0 = std::chrono::steady_clock::now();
    {
      std::vector<std::jthread> workers;
      for (int i = 0; i < threads; ++i) {
        const std::size_t start = static_cast<std::size_t>(i) * chunk;
        const std::size_t len = i == threads - 1 ? n - start : chunk;
        workers.emplace_back([&, start, len] { std::memcpy(dst.data() + start, src.data() + start, len); });
      }
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (s > 0) figures.push_back(2.0 * static_cast<double>(n) / s / 1e9);
  }
  return tavrin::bench::median(figures);
}

}  // namespace

int main(int argc, char** argv) {
  int running = 0, rated = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if ((arg == "--running" || arg == "--rated") && i + 1 < argc) {
      if (!positive_int(argv[++i], arg == "--running" ? running : rated)) return usage();
    } else {
      return usage();
    }
  }
  return tavrin::bench::with_sim("bandwidth", [&](tavrin::bench::BenchSim& sim) {
    if (const auto avail = host_available()) tavrin::platform::sim::set_available_memory(sim.root(), avail);
    std::unique_lock lock(mb::BW_LOCK, std::try_to_lock);
    if (!lock.owns_lock()) {
      std::cerr << "a bandwidth measurement is already running\n";
      return 1;
    }
    mb::FingerprintOptions options;
    if (running) options.mt_s_running = running;
    if (rated) options.mt_s_rated = rated;
    const mb::Json fp = mb::bandwidth_fingerprint(options);
    std::cout << fp.dump(2) << "\n";
    const std::size_t n = static_cast<std::size_t>(fp["size_mb"].get<int>()) * 1048576u;
    const double ref = reference_gbs(n, fp["threads"].get<int>(), fp["passes"].get<int>());
    const double copy = fp["copy_gbs"].is_number() ? fp["copy_gbs"].get<double>() : 0.0;
    std::fprintf(
        stderr,
        "reference memcpy: %.2f GB/s over %d threads, %zu MB; fingerprint copy %.2f GB/s; ratio %.2fx\n", ref,
        fp["threads"].get<int>(), n / 1048576u, copy, ref > 0 ? copy / ref : 0.0);
    return 0;
  });
}
