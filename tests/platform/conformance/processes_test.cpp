// Conformance of child processes: the pinned environment block, exit codes,
// output, the kill of a child that does not end, and the start errors, the
// same for the sim's stand-in cmd.exe and the real one.
#include "tavrin/platform/processes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/platform_fixture.h"
#include "tavrin/platform/environment.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/known_folders.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/random.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::platform {
namespace {

class ProcessesConformance : public testing::PlatformTest {
 protected:
  void SetUp() override {
    testing::PlatformTest::SetUp();
    if (!current().processes || !current().known_folders)
      GTEST_SKIP() << "processes are not built on this backend yet";
    auto sys = known_folders().get_system_directory();
    ASSERT_TRUE(sys.ok());
    cmd_ = winpath::join(sys.value, "cmd.exe");
    windows_ = known_folders().get_windows_directory().value;
  }

  ProcessStartInfo cmd(const std::string& command) const {
    ProcessStartInfo s;
    s.application_name = cmd_;
    s.command_line = quote_argument(cmd_) + " /c " + command;
    s.environment = {{"SystemRoot", windows_}};
    return s;
  }

  Result<ProcessRun> run(const ProcessStartInfo& start) {
    ProcessRunRequest req;
    req.start = start;
    req.timeout_ms = 30000;
    return processes().run(req);
  }

  std::string cmd_, windows_;
};

TEST_F(ProcessesConformance, ChildSeesExactlyThePinnedEnvironment) {
  if (!current().environment) GTEST_SKIP() << "environment is not built on this backend yet";
  ASSERT_EQ(environment().set_environment_variable("TAVRIN_PARENT_ONLY", std::string_view("leak")),
            err::success);
  ProcessStartInfo s = cmd("set");
  s.environment.push_back({"TAVRIN_PINNED", "one two=three"});
  s.environment.push_back({"Path", windows_});
  auto r = run(s);
  (void)environment().set_environment_variable("TAVRIN_PARENT_ONLY",
                                               std::nullopt);  // set-up step; the case checks what matters
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.value.exit_code, 0u);
  EXPECT_FALSE(r.value.timed_out);
  std::vector<std::string> lines;
  std::string out = r.value.std_output;
  for (size_t at = 0; at < out.size();) {
    size_t end = out.find("\r\n", at);
    if (end == std::string::npos) end = out.size();
    lines.push_back(out.substr(at, end - at));
    at = end + 2;
  }
  auto has = [&](const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  };
  EXPECT_TRUE(has("TAVRIN_PINNED=one two=three")) << out;
  EXPECT_TRUE(has("SystemRoot=" + windows_)) << out;
  for (const auto& l : lines) EXPECT_NE(winpath::fold(l).rfind("TAVRIN_PARENT_ONLY", 0), 0u) << l;
}

TEST_F(ProcessesConformance, ExitCodesOutputAndTimes) {
  struct Case {
    std::string command;
    std::uint32_t exit_code;
    std::string std_output;
  };
  const std::vector<Case> cases = {
      {"exit 7", 7, ""},
      {"exit 0", 0, ""},
      {"echo conformance", 0, "conformance\r\n"},
  };
  for (const auto& c : cases) {
    auto r = run(cmd(c.command));
    ASSERT_TRUE(r.ok()) << c.command << ": " << r.error;
    EXPECT_EQ(r.value.exit_code, c.exit_code) << c.command;
    EXPECT_EQ(r.value.std_output, c.std_output) << c.command;
    EXPECT_FALSE(r.value.timed_out);
    // The handle stays open after the run, for its times.
    EXPECT_EQ(r.value.process.wait(0), ProcessHandle::wait_object_0);
    EXPECT_EQ(r.value.process.exit_code().value, c.exit_code);
    auto t = r.value.process.times();
    ASSERT_TRUE(t.ok()) << c.command;
    EXPECT_GT(t.value.creation, 0u);
    EXPECT_GE(t.value.exit, t.value.creation);
  }
}

TEST_F(ProcessesConformance, AChildThatWaitsIsKilledAtTheTimeOut) {
  // pause waits for a key on its input, which stays open.
  ProcessStartInfo s = cmd("pause");
  s.std_input = StdStream::pipe;
  auto created = processes().create_process(s);
  ASSERT_TRUE(created.ok()) << created.error;
  ProcessHandle& p = created.value.process;
  EXPECT_NE(p.pid(), 0u);
  EXPECT_EQ(p.wait(200), ProcessHandle::wait_timeout);
  EXPECT_EQ(p.exit_code().value, still_active);
  EXPECT_EQ(p.times().value.exit, 0u);
  EXPECT_EQ(p.terminate(1), err::success);
  EXPECT_EQ(p.wait(ProcessHandle::infinite), ProcessHandle::wait_object_0);
  EXPECT_EQ(p.exit_code().value, 1u);
  EXPECT_EQ(p.terminate(1), err::access_denied);  // already ended
  ProcessHandle none;
  EXPECT_EQ(none.wait(0), ProcessHandle::wait_failed);
  EXPECT_EQ(none.exit_code().error, err::invalid_handle);
}

TEST_F(ProcessesConformance, AKillOnCloseJobEndsItsChildWhenItsHandleCloses) {
  // pause waits for a key on its input, which stays open.
  ProcessStartInfo s = cmd("pause");
  s.std_input = StdStream::pipe;
  for (bool kill_on_close : {true, false}) {
    auto created = processes().create_process(s);
    ASSERT_TRUE(created.ok()) << created.error;
    ProcessHandle& p = created.value.process;
    auto job = processes().create_job_object();
    ASSERT_TRUE(job.ok()) << job.error;
    ASSERT_EQ(job.value.set_extended_limits(kill_on_close ? job_object_limit_kill_on_job_close : 0),
              err::success);
    ASSERT_EQ(job.value.assign_process(p), err::success);
    EXPECT_EQ(p.wait(0), ProcessHandle::wait_timeout);
    job.value.close();
    if (kill_on_close) {
      EXPECT_EQ(p.wait(30000), ProcessHandle::wait_object_0);
    } else {
      EXPECT_EQ(p.wait(200), ProcessHandle::wait_timeout) << "a job without the limit leaves it running";
      EXPECT_EQ(p.terminate(1), err::success);
      EXPECT_EQ(p.wait(30000), ProcessHandle::wait_object_0);
    }
    // An ended process joins no job.
    auto late = processes().create_job_object();
    ASSERT_TRUE(late.ok());
    EXPECT_NE(late.value.assign_process(p), err::success);
  }
  JobHandle none;
  EXPECT_EQ(none.assign_process(ProcessHandle()), err::invalid_handle);
}

TEST_F(ProcessesConformance, StartErrors) {
  std::string not_a_program;
  if (current().files) {
    auto temp = known_folders().get_temp_path();
    ASSERT_TRUE(temp.ok());
    not_a_program = winpath::join(temp.value, "TavrinConformance-" + random().hex(8) + ".exe");
    auto h = files().create_file(not_a_program, file_access::generic_write, 0, nullptr,
                                 disposition::create_new, file_attr::normal);
    ASSERT_TRUE(h.ok()) << h.error;
    ASSERT_TRUE(files().write_file(h.value, "plain text, no program", 22).ok());
  }
  struct Case {
    std::string image;
    std::string directory;
    WinError error;
  };
  std::vector<Case> cases = {
      {"cmd.exe", "", err::invalid_parameter},  // never searched
      {winpath::join(windows_, "TavrinNoSuchProgram.exe"), "", err::file_not_found},
      {cmd_, winpath::join(windows_, "TavrinNoSuchFolder"), err::not_a_directory},
  };
  if (!not_a_program.empty()) cases.push_back({not_a_program, "", 193});  // ERROR_BAD_EXE_FORMAT
  for (const auto& c : cases) {
    ProcessStartInfo s = cmd("exit 0");
    s.application_name = c.image;
    s.current_directory = c.directory;
    EXPECT_EQ(processes().create_process(s).error, c.error) << c.image << " in " << c.directory;
  }
  if (!not_a_program.empty())
    (void)files().delete_file(not_a_program);  // set-up step; the case checks what matters
}

TEST_F(ProcessesConformance, ThisProcessAndItsThreads) {
  Processes& ps = processes();
  auto self = ps.get_module_file_name();
  ASSERT_TRUE(self.ok());
  EXPECT_TRUE(winpath::is_absolute(self.value)) << self.value;
  ASSERT_EQ(ps.set_current_thread_description("tavrin-conformance"), err::success);
  EXPECT_EQ(ps.thread_description(ps.current_thread_id()).value, "tavrin-conformance");
  auto threads = ps.process_threads();
  ASSERT_TRUE(threads.ok());
  bool found = false;
  for (const auto& t : threads.value)
    if (t.tid == ps.current_thread_id()) found = t.description == "tavrin-conformance";
  EXPECT_TRUE(found);
  EXPECT_EQ(ps.open_process(process_query_limited_information, 0).error, err::invalid_parameter);
  auto times = ps.current_thread_times();
  ASSERT_TRUE(times.ok());
  EXPECT_GT(times.value.creation, 0u);
}

// The thread's CPU time, kernel + user, in 100 ns ticks.
std::uint64_t thread_cpu(Processes& ps) {
  const auto t = ps.current_thread_times();
  EXPECT_TRUE(t.ok()) << t.error;
  return t.value.kernel + t.value.user;
}

// A few tens of microseconds of work that enters no system call.
void spin(int rounds) {
  volatile std::uint64_t x = 0;
  for (int i = 0; i < rounds; ++i) x = x + 1;
}

// The thread's CPU time is read to better than a millisecond: readings
// around a short busy loop move in small steps, not in the scheduler's ticks.
// What is asserted is the size of the steps (CPU time), never how long the
// loop takes on the clock.
TEST_F(ProcessesConformance, ThreadCpuTimeMovesInStepsFinerThanAMillisecond) {
  Processes& ps = processes();
  constexpr std::uint64_t kMillisecond = 10'000;
  std::vector<std::uint64_t> steps;
  std::uint64_t last = thread_cpu(ps);
  const std::uint64_t start = last;
  // Up to 200 ms of CPU, or 200 advances, whichever comes first.
  while (steps.size() < 200 && last - start < 200 * kMillisecond) {
    spin(20'000);
    const std::uint64_t now = thread_cpu(ps);
    ASSERT_GE(now, last);
    if (now != last) steps.push_back(now - last);
    last = now;
  }
  ASSERT_FALSE(steps.empty());
  std::sort(steps.begin(), steps.end());
  const std::uint64_t median = steps[steps.size() / 2];
  const std::string figures =
      std::to_string(steps.size()) + " advances over " + std::to_string((last - start) / 10) +
      " us of CPU; steps " + std::to_string(steps.front() / 10) + " us (least), " +
      std::to_string(median / 10) + " us (median), " + std::to_string(steps.back() / 10) + " us (largest)";
  RecordProperty("thread_cpu_steps", figures);
  std::cout << "[ figures  ] " << figures << "\n";
  if (testing::under_wine() && median >= kMillisecond)
    GTEST_SKIP() << "Wine has no thread cycle count (QueryThreadCycleTime is a stub that fails with "
                    "ERROR_CALL_NOT_IMPLEMENTED), and its GetThreadTimes moves in the host's clock ticks: "
                 << figures;
  EXPECT_LT(steps.back(), kMillisecond) << figures;
  EXPECT_GE(steps.size(), 100u) << figures;
}

// Over a burn of 200 ms of CPU the thread's reading agrees with an
// independent clock of the same CPU, the process times, within a quarter.
TEST_F(ProcessesConformance, ThreadCpuTimeAgreesWithTheProcessTimesOverABurn) {
  Processes& ps = processes();
  auto self = ps.open_process(process_query_limited_information, ps.current_process_id());
  ASSERT_TRUE(self.ok()) << self.error;
  const auto process_cpu = [&] {
    const auto t = self.value.times();
    EXPECT_TRUE(t.ok()) << t.error;
    return t.value.kernel + t.value.user;
  };
  constexpr std::uint64_t kBurn = 2'000'000;  // 200 ms
  const std::uint64_t thread_before = thread_cpu(ps);
  const std::uint64_t process_before = process_cpu();
  // Until the thread's reading has advanced by the burn; a reading that
  // never moves ends the loop once the process has spent five times as much.
  std::uint64_t thread_after = thread_before;
  std::uint64_t process_after = process_before;
  while (thread_after - thread_before < kBurn && process_after - process_before < 5 * kBurn) {
    spin(200'000);
    thread_after = thread_cpu(ps);
    process_after = process_cpu();
  }
  const double thread_spent = static_cast<double>(thread_after - thread_before);
  const double process_spent = static_cast<double>(process_after - process_before);
  const std::string figures = "thread " + std::to_string((thread_after - thread_before) / 10) +
                              " us, process " + std::to_string((process_after - process_before) / 10) + " us";
  RecordProperty("thread_cpu_agreement", figures);
  std::cout << "[ figures  ] " << figures << "\n";
  ASSERT_GT(process_spent, 0.0) << figures;
  EXPECT_LE(std::abs(thread_spent - process_spent), 0.25 * process_spent) << figures;
}

TEST_F(ProcessesConformance, AnotherThreadIsNamedByItsIdWhileItLives) {
  Processes& ps = processes();
  std::mutex m;
  std::condition_variable cv;
  std::uint32_t tid = 0;
  bool done = false;
  std::thread t([&] {
    std::unique_lock lock(m);
    tid = ps.current_thread_id();
    cv.notify_all();
    cv.wait(lock, [&] { return done; });
  });
  {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return tid != 0; });
  }
  EXPECT_EQ(ps.set_thread_description(tid, "tavrin-conformance-named-by-id"), err::success);
  EXPECT_EQ(ps.thread_description(tid).value, "tavrin-conformance-named-by-id");
  {
    std::lock_guard lock(m);
    done = true;
  }
  cv.notify_all();
  t.join();
  EXPECT_EQ(ps.set_thread_description(tid, "gone"), err::invalid_parameter);
}

TEST_F(ProcessesConformance, ThisProcessAndAStartedChildAreOpenedByPidUntilTheChildIsGone) {
  Processes& ps = processes();
  auto self = ps.open_process(process_query_limited_information, ps.current_process_id());
  ASSERT_TRUE(self.ok()) << self.error;
  auto self_image = self.value.image_name();
  ASSERT_TRUE(self_image.ok());
  EXPECT_TRUE(winpath::iequals(winpath::filename(self_image.value),
                               winpath::filename(ps.get_module_file_name().value)))
      << self_image.value;
  EXPECT_GT(self.value.times().value.creation, 0u);

  // pause waits for a key on its input, which stays open.
  ProcessStartInfo s = cmd("pause");
  s.std_input = StdStream::pipe;
  auto created = ps.create_process(s);
  ASSERT_TRUE(created.ok()) << created.error;
  ProcessHandle& child = created.value.process;
  const std::uint32_t pid = child.pid();
  auto by_pid = ps.open_process(process_query_limited_information | process_synchronize, pid);
  ASSERT_TRUE(by_pid.ok()) << by_pid.error;
  EXPECT_TRUE(winpath::iequals(by_pid.value.image_name().value, cmd_)) << by_pid.value.image_name().value;
  EXPECT_EQ(by_pid.value.times().value.creation, child.times().value.creation);
  EXPECT_EQ(by_pid.value.wait(0), ProcessHandle::wait_timeout);
  EXPECT_EQ(by_pid.value.exit_code().value, still_active);

  ASSERT_EQ(child.terminate(7), err::success);
  EXPECT_EQ(by_pid.value.wait(30000), ProcessHandle::wait_object_0);
  EXPECT_EQ(by_pid.value.exit_code().value, 7u);
  EXPECT_EQ(child.wait(30000), ProcessHandle::wait_object_0);
  by_pid.value = ProcessHandle();
  child = ProcessHandle();
  created.value.std_input = PipeHandle();
  // With no handle of ours left on it, the pid names no process, or (while
  // the system still holds the ended process) that ended process, never a live one.
  auto late = ps.open_process(process_query_limited_information | process_synchronize, pid);
  if (late.ok())
    EXPECT_EQ(late.value.wait(0), ProcessHandle::wait_object_0);
  else
    EXPECT_EQ(late.error, err::invalid_parameter);
}

TEST_F(ProcessesConformance, ADetachedChildKeepsItsStandardStreamsAndRunsOnWithoutOurHandle) {
  Processes& ps = processes();
  ProcessStartInfo echo = cmd("echo detached");
  echo.creation_flags = detached_process | create_new_process_group;
  auto r = run(echo);
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.value.exit_code, 0u);
  EXPECT_EQ(r.value.std_output, "detached\r\n");

  // pause waits for a key on its input, which stays open.
  ProcessStartInfo s = cmd("pause");
  s.std_input = StdStream::pipe;
  s.creation_flags = detached_process | create_new_process_group;
  auto created = ps.create_process(s);
  ASSERT_TRUE(created.ok()) << created.error;
  const std::uint32_t pid = created.value.process.pid();
  created.value.process = ProcessHandle();
  auto by_pid =
      ps.open_process(process_terminate | process_query_limited_information | process_synchronize, pid);
  ASSERT_TRUE(by_pid.ok()) << by_pid.error;
  EXPECT_EQ(by_pid.value.wait(0), ProcessHandle::wait_timeout);
  EXPECT_EQ(by_pid.value.exit_code().value, still_active);
  ASSERT_EQ(by_pid.value.terminate(5), err::success);
  EXPECT_EQ(by_pid.value.wait(30000), ProcessHandle::wait_object_0);
  EXPECT_EQ(by_pid.value.exit_code().value, 5u);
}

}  // namespace
}  // namespace tavrin::platform
