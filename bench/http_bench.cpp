// Loopback load on the control API: /api/health and a small authenticated
// JSON route (session cookie; the POST with Origin and CSRF too) over
// keep-alive connections. Prints requests per second and p50/p99 latency.
// Bounded in count and time; talks to 127.0.0.1 only.
//
// Usage: bench_http_bench [requests_per_connection=5000] [max_seconds=10]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "app/server/control_plane.h"
#include "app/server/http.h"
#include "app/server/http_server.h"
#include "app/server/loopback_client.h"
#include "common/bench_sim.h"
#include "tavrin/platform/random.h"

using namespace tavrin;
using namespace tavrin::app;
using Clock = std::chrono::steady_clock;

namespace {

// One request that every connection of a run repeats unchanged; the name only labels the printed
// row. The client threads share it by reference, so it must stay unmodified while they run.
struct Load {
  std::string name, method, target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Each connection gets its own thread and client, and writes only to its own slot in lat and
// failures. Both outer vectors get their full size before the first thread starts and are read
// after the join, so no lock is needed.
void run(const Load& load, std::uint16_t port, int connections, int per_connection, double max_seconds) {
  std::vector<std::vector<double>> lat(connections);
  std::vector<int> failures(connections, 0);
  // The limit holds for one run, not the whole program: with three loads at two connection counts
  // each, the default 10 s allows about 60 s. It is checked between requests, so one already under
  // way still finishes.
  auto deadline = Clock::now() + std::chrono::duration<double>(max_seconds);
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < connections; ++c) {
    // The index is captured by value because the loop moves on while the thread runs; the rest can
    // go by reference since the join comes before this function returns.
    threads.emplace_back([&, c] {
      LoopbackClient client(port);
      lat[c].reserve(per_connection);
      for (int i = 0; i < per_connection && Clock::now() < deadline; ++i) {
        auto t0 = Clock::now();
        ClientResponse r = client.request(load.method, load.target, load.headers, load.body);
        auto t1 = Clock::now();
        // A failed request still adds its time below, so it counts in the percentiles and in the
        // request rate too.
        if (!r.ok || r.status != 200) ++failures[c];
        lat[c].push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      }
    });
  }
  for (auto& t : threads) t.join();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  int failed = 0;
  for (int c = 0; c < connections; ++c) {
    all.insert(all.end(), lat[c].begin(), lat[c].end());
    failed += failures[c];
  }
  std::sort(all.begin(), all.end());
  // Takes the sample at rank p of the sorted times, without interpolation: 20000 samples give
  // index 10000 for p50 and 19800 for p99. The min keeps the index within the vector, and an empty
  // run prints 0.
  auto pct = [&](double p) {
    return all.empty() ? 0.0 : all[std::min(all.size() - 1, std::size_t(p * all.size()))];
  };
  std::printf("%-28s conns=%d requests=%zu failed=%d  %9.0f req/s  p50=%7.1f us  p99=%7.1f us\n",
              load.name.c_str(), connections, all.size(), failed, all.size() / secs, pct(0.50), pct(0.99));
}

}  // namespace

int main(int argc, char** argv) {
  int per_connection = argc > 1 ? std::stoi(argv[1]) : 5000;
  double max_seconds = argc > 2 ? std::stod(argv[2]) : 10.0;

  return bench::with_sim("http", [&](bench::BenchSim&) {
    Application app;
    ShutdownGate gate;
    // Port 0 lets the system pick a free port, so the real number is known only from the start
    // result; the control plane, Host and Origin below are all built from it.
    HttpServer server(app, ServerOptions{"127.0.0.1", 0, 4, kMaxRequestBody});
    ServerStart s = server.start();
    if (!s.ok) {
      std::fprintf(stderr, "start: %s\n", s.message.c_str());
      return 1;
    }
    LocalControlPlane plane(LaunchEnvironment{std::to_string(s.port), "bench-nonce", ""}, gate);
    plane.install(app);
    app.get("/api/bench/status", [](Request&) {
      return Response::json(
          core::Json{{"ok", true}, {"mode", "sentinel"}, {"modules", {"cpu", "gpu", "power"}}});
    });
    app.post(
        "/api/bench/echo",
        [](Request& r) {
          return Response::json(core::Json{{"ok", true}, {"got", r.json()}});
        },
        RouteOptions{true});

    const std::string csrf = "bench-csrf-token";
    // Encoded with the application's own codec so that the server can read it back. The session
    // holds the same token that the POST sends in its X-Tavrin-CSRF header.
    const std::string cookie = "tavrin_session=" + app.session_codec().encode(core::Json{
                                                       {"tavrin_ui", true}, {"tavrin_csrf", csrf}});
    const std::string host = "127.0.0.1:" + std::to_string(s.port);
    std::vector<Load> loads = {
        {"GET /api/health", "GET", "/api/health", {{"Host", host}}, ""},
        {"GET /api/bench/status", "GET", "/api/bench/status", {{"Host", host}, {"Cookie", cookie}}, ""},
        {"POST /api/bench/echo",
         "POST",
         "/api/bench/echo",
         {{"Host", host},
          {"Cookie", cookie},
          {"Origin", "http://" + host},
          {"X-Tavrin-CSRF", csrf},
          {"Content-Type", "application/json"}},
         R"({"enabled": true})"},
    };
    for (const Load& l : loads) {
      // One connection first, then four, so the two rows of a load show how it scales.
      for (int conns : {1, 4}) run(l, s.port, conns, per_connection, max_seconds);
    }
    server.stop();
    return 0;
  });
}
