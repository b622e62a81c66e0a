// The service switch's cost at every final admission. After this run's first
// successful fetch, service_active() beside a read of one boolean under a
// leaf lock of its own; before it, service_active() (which reads the cache
// file again each time) beside a plain read of the same file through the
// same file layer (open, read, close). Each figure and its reference are
// taken in turn in every round. Prints the medians (ns per read) and ratios.
//
// Usage: bench_remote_config [reads per round=2000] [rounds=50]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "common/bench_sim.h"
#include "support/sim_files.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/sim/http_control.h"
#include "update/remote_config.h"

using namespace tavrin;
using Clock = std::chrono::steady_clock;
namespace rc = update::remote_config;
namespace pf = platform;

namespace {

// The reference for the file read: the least a read of the cache can do.
bool plain_read(const std::string& path, std::string& out) {
  auto h = pf::files().create_file(path, pf::file_access::generic_read, pf::file_share::all, nullptr,
                                   pf::disposition::open_existing, pf::file_attr::normal);
  if (!h.ok()) return false;
  char buffer[4096];
  out.clear();
  for (;;) {
    auto n = pf::files().read_file(h.value, buffer, sizeof buffer);
    if (!n.ok()) return false;
    if (n.value == 0) break;
    out.append(buffer, n.value);
  }
  return true;
}

template <class F>
double ns_per_call(int calls, F&& f) {
  const auto t0 = Clock::now();
  for (int i = 0; i < calls; ++i) f();
  return std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / calls;
}

}  // namespace

int main(int argc, char** argv) {
  const int reads = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2000;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 50;
  return bench::with_sim("remote-config", [&](bench::BenchSim& sim) {
    const std::string doc = R"({"service_active": true, "notice": "", "latest_version": "1.4.3"})";
    testing::put(rc::cache_path(), doc);

    // Before the first fetch: every read goes to the cache file.
    std::vector<double> cached_ns, plain_ns;
    const int file_reads = std::max(1, reads / 20);
    volatile bool sink = false;
    std::string text;
    for (int r = 0; r < rounds; ++r) {
      cached_ns.push_back(ns_per_call(file_reads, [&] { sink = rc::service_active(); }));
      plain_ns.push_back(ns_per_call(file_reads, [&] { sink = plain_read(rc::cache_path(), text); }));
    }

    pf::sim::SimHttpRoute route;
    route.path = "/app-config.json";
    route.body = doc;
    pf::sim::set_http_host(sim.root(), {"tavrin.gg", pf::sim::SimHttpFault::none, {route}});
    if (!rc::fetch_now()) {
      std::fprintf(stderr, "remote_config: the fetch failed\n");
      return 1;
    }
    std::vector<double> fetched_ns, leaf_ns;
    std::mutex leaf;
    bool flag = true;
    for (int r = 0; r < rounds; ++r) {
      fetched_ns.push_back(ns_per_call(reads, [&] { sink = rc::service_active(); }));
      leaf_ns.push_back(ns_per_call(reads, [&] {
        std::lock_guard g(leaf);
        sink = flag;
      }));
    }
    (void)sink;
    const double f = bench::median(fetched_ns), l = bench::median(leaf_ns);
    const double c = bench::median(cached_ns), p = bench::median(plain_ns);
    std::printf(
        "after the first fetch: service_active %.1f ns, leaf-locked boolean %.1f ns, ratio %.2f (target <= "
        "3)\n",
        f, l, l > 0 ? f / l : 0.0);
    std::printf(
        "before it: service_active %.0f ns, plain read of the cache file %.0f ns, ratio %.2f (target <= 3)\n",
        c, p, p > 0 ? c / p : 0.0);
    return 0;
  });
}
