// Start-up of the real program on an existing sim root: the time from the
// start to the first 200 on /api/health, and from that answer to the
// dashboard line on standard output. The first run seeds the root and is not
// counted; each later run is stopped with SIGTERM. Talks to 127.0.0.1 only.
//
// Usage: bench_startup_bench <path to tavrin> [runs=5]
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
#include <string>
#include <thread>
#include <vector>

#include "app/server/local_server.h"
#include "app/server/loopback_client.h"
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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <path to tavrin> [runs=5]\n", argv[0]);
    return 2;
  }
  const std::string exe = argv[1];
  const int runs = argc > 2 ? std::stoi(argv[2]) : 5;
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
    return failed ? 1 : 0;
  });
}
