// The built program, run as a whole process on a test's sim root: started
// without options it serves the dashboard, prints its address on standard
// output and runs until SIGTERM; started with a worker flag it does one job
// and exits with a code. Every wait here has a generous deadline and none is
// a timed assertion.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/server/loopback_client.h"
#include "core/base64.h"

extern char** environ;

namespace tavrin::testing {

struct ProgramExit {
  int code = -1;  // -1: not started, or not ended by exit()
  std::string err;
};

namespace program_detail {

inline std::vector<std::string> environment(const std::string& sim_root) {
  std::vector<std::string> out = {"TAVRIN_SIM_ROOT=" + sim_root};
  for (char** e = environ; *e; ++e)
    if (std::string_view(*e).rfind("TAVRIN_", 0) != 0) out.emplace_back(*e);
  return out;
}

inline std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace program_detail

// Runs the program with `args` to its end on `sim_root`: its exit code and
// standard error.
inline ProgramExit run_program_to_end(const std::string& program, const std::string& sim_root,
                                      const std::vector<std::string>& args) {
  std::string err_path = sim_root + "/stderr.txt";
  std::vector<std::string> all = {program};
  all.insert(all.end(), args.begin(), args.end());
  auto argv = program_detail::pointers(all);
  auto env_strings = program_detail::environment(sim_root);
  auto envp = program_detail::pointers(env_strings);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  ProgramExit out;
  int spawned = posix_spawn(&pid, all[0].c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return out;
  int status = 0;
  if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) out.code = WEXITSTATUS(status);
  out.err = program_detail::read_file(err_path);
  return out;
}

// The application process, serving its dashboard until stop().
class RunningProgram {
 public:
  RunningProgram(const std::string& program, const std::string& sim_root) : sim_root_(sim_root) {
    int fds[2];
    if (pipe(fds) != 0) return;
    std::vector<std::string> all = {program};
    auto argv = program_detail::pointers(all);
    auto env_strings = program_detail::environment(sim_root);
    auto envp = program_detail::pointers(env_strings);
    std::string err_path = sim_root + "/stderr.txt";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (posix_spawn(&pid_, all[0].c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    out_ = fds[0];
  }
  ~RunningProgram() {
    stop();
    if (out_ >= 0) close(out_);
  }
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;

  // Waits (up to `deadline_ms`) for the dashboard address, opens a dashboard
  // session with its capability and answers whether the session stands.
  bool open_session(int deadline_ms = 180000) {
    if (pid_ == 0) return false;
    std::string url = dashboard_url(deadline_ms);
    if (url.empty()) return false;
    // http://127.0.0.1:<port>/?launch=<capability>
    const std::string prefix = "http://127.0.0.1:";
    if (url.rfind(prefix, 0) != 0) return false;
    size_t slash = url.find('/', prefix.size());
    if (slash == std::string::npos) return false;
    port_ = static_cast<std::uint16_t>(std::stoi(url.substr(prefix.size(), slash - prefix.size())));
    client_.emplace(port_);
    app::ClientResponse page = client_->request("GET", url.substr(slash), {}, {}, 60000);
    if (!page.ok || page.status != 200) return false;
    std::string set_cookie = page.headers.get("Set-Cookie");
    cookie_ = set_cookie.substr(0, set_cookie.find(';'));
    return !cookie_.empty();
  }

  // The session's CSRF token, read from the session cookie's payload (its
  // URL-safe Base64 part before the signature); empty without a session.
  std::string csrf_token() const {
    std::string value = cookie_.substr(cookie_.find('=') + 1);
    std::optional<std::string> payload = core::base64url_decode(value.substr(0, value.find('.')));
    if (!payload) return {};
    nlohmann::json session = nlohmann::json::parse(*payload, nullptr, false);
    if (!session.is_object() || !session.contains("tavrin_csrf") || !session["tavrin_csrf"].is_string())
      return {};
    return session["tavrin_csrf"].get<std::string>();
  }

  // A GET in the dashboard session.
  app::ClientResponse get(const std::string& target) {
    if (!client_) return {};
    return client_->request("GET", target, {{"Cookie", cookie_}}, {}, 60000);
  }
  // A mutating request in the dashboard session, with the local Origin and
  // the session's CSRF token.
  app::ClientResponse post(const std::string& target, const std::string& body, const std::string& csrf,
                           const std::string& content_type = "application/json") {
    if (!client_) return {};
    return client_->request("POST", target,
                            {{"Cookie", cookie_},
                             {"Origin", "http://127.0.0.1:" + std::to_string(port_)},
                             {"X-Tavrin-CSRF", csrf},
                             {"Content-Type", content_type}},
                            body, 60000);
  }

  // The same on a connection of its own, for a request made while another
  // one is under way on another thread.
  app::ClientResponse post_apart(const std::string& target, const std::string& body,
                                 const std::string& csrf) {
    if (!client_) return {};
    app::LoopbackClient own(port_);
    return own.request("POST", target,
                       {{"Cookie", cookie_},
                        {"Origin", "http://127.0.0.1:" + std::to_string(port_)},
                        {"X-Tavrin-CSRF", csrf},
                        {"Content-Type", "application/json"}},
                       body, 120000);
  }

  // SIGTERM, as the desktop stand-in's Quit; answers the exit code.
  int stop() {
    if (pid_ == 0) return exit_code_;
    if (client_) client_->close();
    kill(pid_, SIGTERM);
    int status = 0;
    if (waitpid(pid_, &status, 0) == pid_ && WIFEXITED(status)) exit_code_ = WEXITSTATUS(status);
    pid_ = 0;
    return exit_code_;
  }

  // SIGKILL, as a crash: nothing of the quit runs. True when the process died of it.
  bool kill_hard() {
    if (pid_ == 0) return false;
    if (client_) client_->close();
    kill(pid_, SIGKILL);
    int status = 0;
    const bool killed = waitpid(pid_, &status, 0) == pid_ && WIFSIGNALED(status);
    pid_ = 0;
    return killed;
  }

  std::string standard_error() const { return program_detail::read_file(sim_root_ + "/stderr.txt"); }

  // The process id while it runs (0 before a start and after the stop).
  pid_t pid() const { return pid_; }

  // What a failed start leaves to read: standard error, then the end of each
  // tavrin.log under the sim root (a start that hangs writes nothing else).
  std::string diagnostics() const {
    std::string out = "standard error:\n" + standard_error();
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(sim_root_, ec), end; !ec && it != end;
         it.increment(ec)) {
      if (it->path().filename() != "tavrin.log") continue;
      std::ifstream in(it->path());
      std::deque<std::string> tail;
      for (std::string line; std::getline(in, line);) {
        tail.push_back(std::move(line));
        if (tail.size() > 80) tail.pop_front();
      }
      out += "\n--- the end of " + it->path().string() + ":\n";
      for (const std::string& line : tail) out += line + "\n";
    }
    return out;
  }

 private:
  // The address from the "Dashboard: " line of standard output.
  std::string dashboard_url(int deadline_ms) {
    const std::string marker = "Dashboard: ";
    std::string seen;
    for (;;) {
      size_t at = seen.find(marker);
      if (at != std::string::npos) {
        size_t end = seen.find('\n', at);
        if (end != std::string::npos) return seen.substr(at + marker.size(), end - at - marker.size());
      }
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, deadline_ms) <= 0) return {};
      char buffer[4096];
      ssize_t n = read(out_, buffer, sizeof buffer);
      if (n <= 0) return {};
      seen.append(buffer, static_cast<size_t>(n));
    }
  }

  std::string sim_root_;
  pid_t pid_ = 0;
  int out_ = -1;
  int exit_code_ = -1;
  std::uint16_t port_ = 0;
  std::optional<app::LoopbackClient> client_;
  std::string cookie_;
};

}  // namespace tavrin::testing
