// The native fault handler, whole-process: a child starts the crash trace,
// two named threads (one serving a request) and then faults; the trace it
// leaves must name the fault and list every thread with its id, name and
// stack, and the serving thread with its route label. The child must still
// die of its signal.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/sim_fixture.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/sim/files_control.h"
#include "tavrin/platform/winpath.h"

extern char** environ;

namespace tavrin {
namespace {

constexpr const char* kDir = "C:\\Trace";

std::string slurp(const std::string& host_path) {
  std::ifstream in(host_path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs the child and answers its wait status (-1 when it could not start).
// The sanitizers are told to leave these signals to the program's handler.
int run_child(const std::vector<std::string>& args) {
  std::vector<std::string> all = {TAVRIN_CRASH_TRACE_CHILD};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = {
      "ASAN_OPTIONS=handle_segv=0:handle_abort=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0"};
  for (char** e = environ; *e; ++e)
    if (std::string(*e).rfind("ASAN_OPTIONS=", 0) != 0) env_text.push_back(*e);
  std::vector<char*> env;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, all[0].c_str(), nullptr, nullptr, argv.data(), env.data()) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return status;
}

// The entry of one thread: from its first line to the next thread's.
std::string entry(const std::string& trace, const std::string& head) {
  auto at = trace.find(head);
  if (at == std::string::npos) return "";
  auto next = trace.find("\nThread ", at + head.size());
  return trace.substr(at, next == std::string::npos ? std::string::npos : next - at);
}

class FaultTraceTest : public testing::SimTest {};

TEST_F(FaultTraceTest, TheFaultBlockListsEveryThreadWithItsStackAndLabel) {
  struct Case {
    const char* how;
    int signal;
    const char* marker;
  };
  const Case cases[] = {
      {"segv", SIGSEGV, "Windows fatal exception: access violation\n"},
      {"abort", SIGABRT, "Fatal runtime error: Aborted\n"},
  };
  ASSERT_EQ(platform::files().create_directory(kDir, nullptr), 0u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    const std::string dir = platform::winpath::join(kDir, c.how);
    const std::string ids_file = sim().root() + "/ids-" + c.how;
    int status = run_child({sim().root(), dir, ids_file, c.how});
    ASSERT_TRUE(status >= 0 && WIFSIGNALED(status)) << "wait status " << status;
    EXPECT_EQ(WTERMSIG(status), c.signal);

    unsigned main_id = 0, focus_id = 0, worker_id = 0;
    std::istringstream(slurp(ids_file)) >> main_id >> focus_id >> worker_id;
    ASSERT_NE(worker_id, 0u);

    auto listing = platform::files().list_directory(dir);
    ASSERT_TRUE(listing.ok());
    std::vector<std::string> traces;
    for (const auto& e : listing.value)
      if (e.name.rfind("crash-", 0) == 0) traces.push_back(e.name);
    ASSERT_EQ(traces.size(), 1u);
    const std::string trace =
        slurp(platform::sim::files_control::host_path(platform::winpath::join(dir, traces[0])));

    auto header_end = trace.find("--- end of header ---\n\n");
    auto marker = trace.find(c.marker);
    ASSERT_NE(marker, std::string::npos) << trace;
    EXPECT_GT(marker, header_end);

    const std::string current = entry(
        trace, "Current thread " + std::to_string(main_id) + " \"TavrinMain\" (most recent call first):\n");
    EXPECT_NE(current.find("\n  #0 0x"), std::string::npos) << trace;
    const std::string focus =
        entry(trace, "Thread " + std::to_string(focus_id) + " \"TavrinFocus\" (most recent call first):\n");
    EXPECT_NE(focus.find("\n  #0 0x"), std::string::npos) << trace;
    EXPECT_EQ(focus.find("tavrin_route["), std::string::npos);
    const std::string worker = entry(trace, "Thread " + std::to_string(worker_id) +
                                                " \"TavrinRequestWorker\" (most recent call first):\n");
    EXPECT_NE(worker.find("\n  #0 0x"), std::string::npos) << trace;
    EXPECT_NE(worker.find("\n  tavrin_route[GET /api/session-reports/<rid>]\n"), std::string::npos) << trace;
    EXPECT_NE(trace.find("\"TavrinCrashTraceGuard\" (most recent call first):\n"), std::string::npos)
        << trace;
    EXPECT_EQ(current.find("tavrin_route["), std::string::npos);
  }
}

}  // namespace
}  // namespace tavrin
