#include "core/logging.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/log_capture.h"
#include "core/throw_trace.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/processes.h"
#include "tavrin/platform/sim/files_control.h"
#include "tavrin/platform/sim/time_control.h"

namespace tavrin::core::logging {
namespace {

namespace sim = platform::sim;
using log_hook::Level;

constexpr const char* kFolder = "C:\\Logs";

// 2026-12-15 09:00:00.123 UTC.
constexpr std::int64_t kInstant = 1797325200123000000;

class LoggingTest : public testing::SimTest {
 protected:
  void SetUp() override {
    testing::SimTest::SetUp();
    ASSERT_EQ(platform::files().create_directory(kFolder, nullptr), 0u);
  }
  void TearDown() override {
    stop();
    testing::SimTest::TearDown();
  }

  static std::string read(const std::string& windows_path) {
    std::ifstream in(sim::files_control::host_path(windows_path), std::ios::binary);
    if (!in) return "<missing>";
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static bool exists(const std::string& windows_path) {
    return platform::files().get_file_attributes(windows_path).ok();
  }
};

TEST_F(LoggingTest, LineLayoutInLocalTime) {
  struct Case {
    std::optional<std::int32_t> offset;
    bool fail;
    Level level;
    const char* line;
  };
  const Case cases[] = {
      {60, false, Level::warning, "2026-12-15 10:00:00,123 [WARNING] singleton: hello"},
      {-600, false, Level::info, "2026-12-14 23:00:00,123 [INFO] singleton: hello"},
      {330, false, Level::error, "2026-12-15 14:30:00,123 [ERROR] singleton: hello"},
      {std::nullopt, true, Level::critical, "2026-12-15 09:00:00,123 [CRITICAL] singleton: hello"},
      {0, false, Level::debug, "2026-12-15 09:00:00,123 [DEBUG] singleton: hello"},
  };
  for (const auto& c : cases) {
    sim::clock_control().set_utc_offset(c.offset, c.fail);
    EXPECT_EQ(format_line(local_time(kInstant), c.level, "singleton", "hello"), c.line);
  }
  sim::clock_control().set_utc_offset(std::nullopt, true);
  EXPECT_FALSE(local_time(kInstant).utc_offset_minutes.has_value());
}

TEST_F(LoggingTest, FileGetsInfoAndAboveWithTheLineLayout) {
  sim::clock_control().set_utc_offset(0);
  // Stopped first: host time passing between the two calls would show in the lines.
  sim::clock_control().set_manual(true);
  sim::clock_control().set_wall_ns(kInstant);
  use_file(kFolder);
  log_hook::emit(Level::debug, "main", "not kept");
  log_hook::emit(Level::info, "main", "started");
  log_hook::emit(Level::critical, "crash", "UNCAUGHT EXCEPTION (main thread)\ntrace line");
  EXPECT_EQ(read("C:\\Logs\\tavrin.log"),
            "2026-12-15 09:00:00,123 [INFO] main: started\n"
            "2026-12-15 09:00:00,123 [CRITICAL] crash: UNCAUGHT EXCEPTION (main thread)\ntrace line\n");

  // A second set-up appends to the same file and replaces the first sink.
  use_file(kFolder);
  log_hook::emit(Level::info, "main", "again");
  EXPECT_NE(read("C:\\Logs\\tavrin.log").find("started\n"), std::string::npos);
  EXPECT_EQ(read("C:\\Logs\\tavrin.log").find("again"), read("C:\\Logs\\tavrin.log").rfind("again"));
}

TEST_F(LoggingTest, RotatesBeforeTheLimitAndKeepsThreeBackups) {
  use_file(kFolder);
  const std::string filler(64 * 1024, 'x');
  const int records = 200;  // about 12.5 MiB: rotates six times
  for (int i = 0; i < records; ++i) log_hook::emit(Level::info, "bulk", std::to_string(i) + " " + filler);

  const std::string base = "C:\\Logs\\tavrin.log";
  EXPECT_FALSE(exists(base + ".4"));
  int last_seen = -1;
  for (const std::string& name : {base + ".3", base + ".2", base + ".1", base}) {
    std::string text = read(name);
    ASSERT_NE(text, "<missing>") << name;
    EXPECT_LT(text.size(), MAX_BYTES) << name;
    // Whole records only, oldest first, continuing where the older file ended.
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
      const std::string tag = "[INFO] bulk: ";
      auto at = line.find(tag);
      ASSERT_NE(at, std::string::npos) << name;
      ASSERT_EQ(line.size() - line.rfind(' '), filler.size() + 1) << name;
      int n = std::stoi(line.substr(at + tag.size()));
      if (last_seen >= 0) {
        EXPECT_EQ(n, last_seen + 1);
      }
      last_seen = n;
    }
  }
  EXPECT_EQ(last_seen, records - 1);
}

TEST_F(LoggingTest, AFolderThatCannotBeUsedThrowsAndKeepsTheSinkInUse) {
  testing::LogCapture capture;
  EXPECT_THROW(use_file("C:\\Missing\\Folder"), std::runtime_error);
  log_hook::emit(Level::info, "main", "still captured");
  EXPECT_EQ(capture.messages(), std::vector<std::string>{"still captured"});
}

// Named frames the stack of a record must show (kept out of line, so that
// each is a frame of its own).
[[gnu::noinline]] void fail_deep_in_a_worker() { throw std::runtime_error("bad state"); }
[[gnu::noinline]] void fail_inside_the_runtime() { (void)std::string("abc").at(7); }

TEST_F(LoggingTest, UncaughtExceptionsAreReportedOnTheCrashLoggerWithTheirStack) {
  testing::LogCapture capture;
  install_hooks();
  run_guarded([] { fail_deep_in_a_worker(); });
  std::thread([] {
    (void)platform::processes().set_current_thread_description(
        "TavrinFocus");  // set-up step; the case checks what matters
    run_guarded([] { fail_inside_the_runtime(); });
  }).join();
  std::thread([] { run_guarded([] { throw 42; }); }).join();

  auto records = capture.records();
  ASSERT_EQ(records.size(), 3u);
  for (const auto& r : records) {
    EXPECT_EQ(r.level, Level::critical);
    EXPECT_EQ(r.logger, "crash");
  }
  const std::string first = "UNCAUGHT EXCEPTION (main thread)\nstd::runtime_error: bad state\n";
  const std::string second = "UNCAUGHT EXCEPTION in thread 'TavrinFocus'\nstd::out_of_range: ";
  EXPECT_EQ(records[0].message.substr(0, first.size()), first);
  EXPECT_EQ(records[1].message.substr(0, second.size()), second);
  // Where the throw is recorded, the stack of the throw follows, the throwing
  // function among its frames, the runtime's own throws (at) included.
  if (throw_trace::available()) {
    EXPECT_NE(records[0].message.find("\n  #0 "), std::string::npos) << records[0].message;
#if defined(__linux__) && defined(__GNUC__) && !defined(__clang__)  // names from libbacktrace
    EXPECT_NE(records[0].message.find("fail_deep_in_a_worker"), std::string::npos) << records[0].message;
    EXPECT_NE(records[1].message.find("fail_inside_the_runtime"), std::string::npos) << records[1].message;
#endif
  }
  // Not a std::exception: no stack can be matched to it.
  EXPECT_EQ(records[2].message, "UNCAUGHT EXCEPTION in thread '?'\nunknown exception");
}

// The stack belongs to the exception, not to the thread's last throw: one
// thrown and caught later on the same thread, or one thrown on another
// thread, is no reason to show a wrong stack.
TEST(ThrowTraceTest, TheStackIsTheExceptionsOwn) {
  std::exception_ptr outer;
  try {
    fail_deep_in_a_worker();
  } catch (...) {
    outer = std::current_exception();
  }
  try {
    throw std::logic_error("later");
  } catch (...) {
  }
  std::string stack = throw_trace::stack_of(outer);
  if (throw_trace::available()) {
    EXPECT_FALSE(stack.empty());
  }
#if defined(__linux__) && defined(__GNUC__) && !defined(__clang__)  // names from libbacktrace
  EXPECT_NE(stack.find("fail_deep_in_a_worker"), std::string::npos) << stack;
#endif
  std::exception_ptr elsewhere;
  std::thread([&] {
    try {
      fail_deep_in_a_worker();
    } catch (...) {
      elsewhere = std::current_exception();
    }
  }).join();
  EXPECT_EQ(throw_trace::stack_of(elsewhere), "");
  EXPECT_EQ(throw_trace::stack_of(nullptr), "");
}

TEST(LoggingDeathTest, AnExceptionReachingTerminateIsLoggedThenEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        use_console();
        install_hooks();
        std::thread([] { throw std::logic_error("escaped"); }).join();
      },
      R"(\[CRITICAL\] crash: UNCAUGHT EXCEPTION in thread '\?'
std::logic_error: escaped)");
}

}  // namespace
}  // namespace tavrin::core::logging
