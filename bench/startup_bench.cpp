// Start-up of the real program on an existing sim root: the time from the
// start to the first 200 on /api/health, and from that answer to the
// dashboard line on standard output. The first run seeds the root and is not
// counted; each later run is stopped with SIGTERM. Talks to 127.0.0.1 only.
// Then the same start on a copy of the root holding `sessions` stored
// benchmark sessions (one left running, as a crash leaves it), run in turn
// with the empty root, and the ratio of the two medians: the start does not
// wait for the sweep of a long history.
//
// Usage: bench_startup_bench <path to tavrin> [runs=5] [sessions=10000]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/server/local_server.h"
#include "app/server/loopback_client.h"
#include "capture/benchmark_sessions.h"
#include "common/bench_sim.h"

extern char** environ;

using Clock = std::chrono::steady_clock;
using namespace tavrin::app;

namespace {

constexpr std::uint16_t kPort = 7331;

struct Run {
  bool ok = false;
  double health_ms = 0;  // start to the first 200 on /api/health
  double line_ms = 0;    // start to the dashboard line
};

Run run_once(const std::string& exe, const std::string& root, const std::string& home) {
  Run out;
  int out_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return out;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> env_text = {"TAVRIN_SIM_ROOT=" + root, "HOME=" + home,
                                       "PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "")};
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> argv = {const_cast<char*>(exe.c_str()), nullptr};
  pid_t pid = 0;
  auto start = Clock::now();
  int rc = posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(out_pipe[1]);
  if (rc != 0) {
    ::close(out_pipe[0]);
    return out;
  }
  ::fcntl(out_pipe[0], F_SETFL, O_NONBLOCK);
  std::string text;
  bool health = false, line = false;
  auto deadline = start + std::chrono::seconds(20);
  while ((!health || !line) && Clock::now() < deadline) {
    if (!health) {
      LoopbackClient client(kPort);
      ClientResponse r = client.request("GET", "/api/health", {{"Host", "127.0.0.1:7331"}}, "", 200);
      if (r.ok && r.status == 200) {
        health = true;
        out.health_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      }
    }
    char buf[4096];
    ssize_t n;
    while ((n = ::read(out_pipe[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
    if (!line && text.find("Dashboard: ") != std::string::npos) {
      line = true;
      out.line_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    }
    if (!health || !line) {
      pollfd p{out_pipe[0], POLLIN, 0};
      ::poll(&p, 1, health ? 5 : 1);
    }
  }
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(out_pipe[0]);
  out.ok = health && line;
  return out;
}

// The host folder of the program's benchmark session store under `root`
// (made by the seeding run), or empty.
std::filesystem::path session_folder(const std::filesystem::path& root) {
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    if (it->is_directory() && it->path().filename() == "benchmark_sessions") return it->path();
  return {};
}

// `count` complete sessions with a run each, the oldest left running.
bool plant_sessions(const std::filesystem::path& folder, int count) {
  for (int i = 0; i < count; ++i) {
    char id[32];
    std::snprintf(id, sizeof id, "bench%05d", i);
    const bool running = i == 0;
    const tavrin::core::Json doc = {
        {"schema", 1},
        {"id", id},
        {"kind", "responsiveness"},
        {"role", "baseline"},
        {"state", running ? "running" : "complete"},
        {"started_at", 1.7e9 + i},
        {"ended_at", running ? tavrin::core::Json() : tavrin::core::Json(1.7e9 + i + 30)},
        {"config", tavrin::core::Json::object()},
        {"runs",
         tavrin::core::Json::array({tavrin::core::Json{
             {"run_id", "run-0"}, {"recorded_at", 1.7e9 + i + 1}, {"data", {{"score", 100 + i % 7}}}}})},
        {"classifications", tavrin::core::Json::array()},
        {"exclusions", tavrin::core::Json::array()},
        {"artifacts", tavrin::core::Json::array()},
        {"eligible_for_learning", false}};
    const std::optional<std::string> text = tavrin::capture::benchmark_sessions::document_text(doc);
    if (!text) return false;
    std::ofstream out(folder / (std::string(id) + ".json"), std::ios::binary);
    out << *text;
    if (!out) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <path to tavrin> [runs=5]\n", argv[0]);
    return 2;
  }
  const std::string exe = argv[1];
  const int runs = argc > 2 ? std::stoi(argv[2]) : 5;
  const int sessions = argc > 3 ? std::stoi(argv[3]) : 10000;
  // The port check and the health probe go through the platform layer, so
  // this process needs a simulated PC of its own, apart from the program's.
  return tavrin::bench::with_sim("startup", [&](tavrin::bench::BenchSim& sim) {
    const std::filesystem::path base = sim.scratch();
    std::filesystem::create_directories(base / "home");
    if (!local_server::port_is_free("127.0.0.1", kPort)) {
      std::fprintf(stderr, "port %u is busy: stop what listens there first\n", kPort);
      return 2;
    }
    const std::string root = (base / "root").string(), home = (base / "home").string();
    Run seed = run_once(exe, root, home);  // makes the sim root
    if (!seed.ok) std::fprintf(stderr, "the seeding run did not come up\n");
    std::vector<double> health, line, gap;
    int failed = 0;
    for (int i = 0; i < runs; ++i) {
      Run r = run_once(exe, root, home);
      if (!r.ok) {
        ++failed;
        continue;
      }
      health.push_back(r.health_ms);
      line.push_back(r.line_ms);
      gap.push_back(r.line_ms - r.health_ms);
    }
    std::printf("start to first /api/health 200 (median of %zu)  %7.1f ms   (target <= 150 ms)\n",
                health.size(), tavrin::bench::median(health));
    std::printf("start to dashboard line (median)              %7.1f ms\n", tavrin::bench::median(line));
    std::printf("dashboard line after the first 200 (median)   %7.1f ms   (target <= 20 ms)\n",
                tavrin::bench::median(gap));
    if (failed) std::printf("runs that did not come up: %d\n", failed);
    if (sessions <= 0) return failed ? 1 : 0;

    // The same start with a long history, in turn with the empty root.
    const std::filesystem::path full = base / "root-history";
    std::filesystem::copy(root, full, std::filesystem::copy_options::recursive);
    const std::filesystem::path folder = session_folder(full);
    if (folder.empty() || !plant_sessions(folder, sessions)) {
      std::fprintf(stderr, "the session store of the seeded root was not found or not written\n");
      return 1;
    }
    (void)run_once(exe, full.string(), home);  // its first start indexes the history
    std::vector<double> empty_start, full_start;
    for (int i = 0; i < runs; ++i) {
      const Run a = run_once(exe, root, home);
      const Run b = run_once(exe, full.string(), home);
      if (!a.ok || !b.ok) {
        ++failed;
        continue;
      }
      empty_start.push_back(a.line_ms);
      full_start.push_back(b.line_ms);
    }
    const double none = tavrin::bench::median(empty_start), many = tavrin::bench::median(full_start);
    std::printf("start to dashboard line, no stored sessions    %7.1f ms (median of %zu)\n", none,
                empty_start.size());
    std::printf("start to dashboard line, %d stored sessions %7.1f ms (median of %zu)\n", sessions, many,
                full_start.size());
    std::printf("ratio                                          %7.2fx   (target <= 1.5x)\n",
                none > 0 ? many / none : 0.0);
    if (failed) std::printf("runs that did not come up: %d\n", failed);
    return failed ? 1 : 0;
  });
}
