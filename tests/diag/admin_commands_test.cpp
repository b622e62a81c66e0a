// What the elevated collectors run their sources through: the capped system
// command (System32 only, its output cut and decoded), the bounded call that
// abandons an operation outliving its limit of platform time, the excerpt of
// a tool's text, and the registry read.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/winexec.h"
#include "diag/admin_collectors.h"
#include "diag/admin_diagnostics.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/registry.h"
#include "tavrin/platform/sim/registry_control.h"
#include "tavrin/platform/sim/time_control.h"
#include "tavrin/platform/sim/tools_control.h"
#include "tavrin/platform/sim/wmi_control.h"

namespace tavrin::diag::admin_diagnostics {
namespace {

namespace pf = platform;

// Each test gets its own simulated PC. The helpers put a scripted event log tool on it and build
// the command that reaches that tool, so a test sets the output, exit code or hang first and then
// runs the real run_capped against it.
class AdminCommands : public testing::SimTest {
 protected:
  // A later call replaces what an earlier one scripted, which lets one test go through several
  // outputs.
  void script(const std::string& out, std::uint32_t exit_code = 0, bool hang = false) {
    pf::sim::ToolScript s;
    s.std_output = out;
    s.exit_code = exit_code;
    s.hang = hang;
    pf::sim::script_tool(sim().root(), "wevtutil", s);
  }
  // The executable comes from core::winexec as an absolute path, so the command passes the checks
  // that the first test shows refusing others.
  std::vector<std::string> wevtutil() { return {core::winexec::wevtutil_exe(), "qe", "System"}; }
};

TEST_F(AdminCommands, OnlyASystem32ToolByItsAbsolutePathRuns) {
  // A bare name could be resolved through a search path, so it is refused before the System32
  // check. An empty command gets the same answer.
  EXPECT_EQ(run_capped({"wevtutil.exe", "qe", "System"}).text,
            "refused: command executable must be an absolute path");
  EXPECT_EQ(run_capped({"C:\\Users\\Public\\wevtutil.exe", "qe"}).text,
            "refused: command executable must live under the canonical System32 directory");
  EXPECT_EQ(run_capped({}).text, "refused: command executable must be an absolute path");
  // No call was recorded, so the refusals come before a process is started.
  EXPECT_TRUE(pf::sim::tool_calls(sim().root()).empty());
}

TEST_F(AdminCommands, TheOutputIsCutAndDecodedAndAFailedExitIsNotOk) {
  // 70000 bytes exceed the cap. Cutting the output does not count as a failure: ok follows the
  // exit code.
  script(std::string(70000, 'a'));
  Outcome r = run_capped(wevtutil());
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.text.size(), CMD_CAP_BYTES);
  EXPECT_EQ(run_capped(wevtutil(), CMD_TIMEOUT_S, 10).text, std::string(10, 'a'));

  // The cut below at 4 bytes keeps c, a, f and C3. Code page 1252 reads C3 as U+00C3, which is C3
  // 83 in UTF-8.
  script("caf\xC3\xA9\r\n");  // UTF-8 as it is
  EXPECT_EQ(run_capped(wevtutil()).text, "caf\xC3\xA9\r\n");
  // Cut inside a character, the bytes are no UTF-8: the ANSI code page (1252 here) reads them.
  EXPECT_EQ(run_capped(wevtutil(), CMD_TIMEOUT_S, 4).text, "caf\xC3\x83");
  // The tool's text is kept when the exit code is not zero, so the caller can still show why it
  // failed.
  script("Failed to read events.", 15007);
  r = run_capped(wevtutil());
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.text, "Failed to read events.");
}

TEST_F(AdminCommands, ACommandThatOutlivesItsLimitIsEndedAndFails) {
  script("", 0, true);
  const Outcome r = run_capped(wevtutil(), 1);
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.text.find("timed out"), std::string::npos) << r.text;
}

TEST_F(AdminCommands, ABoundedCallAnswersItsValueOrItsError) {
  Outcome r = call_bounded([] { return Json{{"rows", 2}}; });
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.value, (Json{{"rows", 2}}));
  // An exception does not leave call_bounded: its message becomes the outcome's text.
  r = call_bounded([]() -> Json { throw std::runtime_error("WMI query failed: 0x80041001"); });
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.text, "WMI query failed: 0x80041001");
}

TEST_F(AdminCommands, ABoundedCallThatHangsIsAbandonedAtItsLimitOfPlatformTime) {
  auto& clock = pf::sim::clock_control();
  clock.set_manual(true);
  // Both promises are shared because the operation goes on after call_bounded has returned, and
  // must not depend on the lifetime of the call's own objects.
  auto release = std::make_shared<std::promise<void>>();
  auto finished = std::make_shared<std::promise<void>>();
  std::shared_future<void> go = release->get_future().share();
  std::future<void> done = finished->get_future();
  // call_bounded blocks its caller, so it runs on another thread while this one moves the clock.
  auto call = std::async(std::launch::async, [go, finished] {
    return call_bounded([go, finished] {
      go.wait();
      finished->set_value();
      return Json(1);
    });
  });
  // The clock may move only once the call is waiting on it. Advanced earlier, the 30 seconds would
  // pass before the limit began to count, and call.get() would block.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(std::chrono::seconds(30));
  const Outcome r = call.get();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.text, "timed out after 30s");
  release->set_value();  // the abandoned operation ends by itself
  done.wait();
  clock.set_manual(false);
}

TEST_F(AdminCommands, AWmiQueryThatHangsCostsTheCollectorItsLimitAndIsRecordedAsFailed) {
  auto& clock = pf::sim::clock_control();
  clock.set_manual(true);
  pf::sim::hang_wmi_query(sim().root(), "AntiVirusProduct", 0.3, 1);
  auto run = std::async(std::launch::async, [] { return admin_collectors::collect_security_products(); });
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(std::chrono::seconds(30));
  const DiagnosticCheckResult r = run.get();
  clock.set_manual(false);
  // Only the part that asked for antivirus products is lost: the check stays available, with null
  // for the list and the reason in a note.
  EXPECT_TRUE(r.available);
  EXPECT_TRUE(r.detail["antivirus_products"].is_null());
  EXPECT_EQ(r.detail["securitycenter_note"], "timed out after 30s");
  // The abandoned query is still inside the simulated PC: let it return before the PC goes.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
}

TEST_F(AdminCommands, AnExcerptIsTrimmedRedactedCutAndBounded) {
  const std::string user_line = "  Path: " + *admin_collectors::local_appdata() + "\\Tavrin\\tavrin.log  ";
  // Blank lines are dropped, and the 300 x's are cut to 200. With the 12 numbered lines below, 15
  // lines have content, and the excerpt stops at its line limit.
  std::string text = "Event[0]:\r\n\r\n   \r\n" + user_line + "\r\n" + std::string(300, 'x') + "\n";
  for (int i = 0; i < 12; ++i) text += "line " + std::to_string(i) + "\r\n";
  const std::vector<std::string> lines = excerpt(text);
  ASSERT_EQ(lines.size(), EVT_EXCERPT_LINES);
  EXPECT_EQ(lines[0], "Event[0]:");
  EXPECT_EQ(lines[1], "Path: C:\\Users\\<user>\\AppData\\Local\\Tavrin\\tavrin.log");
  EXPECT_EQ(lines[2], std::string(200, 'x'));
  EXPECT_EQ(lines[3], "line 0");
  EXPECT_EQ(excerpt(text, 2).size(), 2u);
  EXPECT_TRUE(excerpt("\r\n \n").empty());
}

TEST_F(AdminCommands, ARegistryReadTellsMissingFromUnreadable) {
  pf::sim::RegistryControl registry(sim().root());
  registry.poke(pf::reg::hklm, "SOFTWARE\\Probe", "Count", pf::reg::dword_value(3));
  registry.poke(pf::reg::hklm, "SOFTWARE\\Probe", "Name", pf::reg::sz_value("seven"));
  EXPECT_EQ(reg("SOFTWARE\\Probe", "Count"), 3);
  EXPECT_EQ(reg("SOFTWARE\\Probe", "Name"), "seven");
  EXPECT_TRUE(reg("SOFTWARE\\Probe", "Absent").is_null());
  EXPECT_EQ(reg_read("SOFTWARE\\Missing", "Count"), Json(nullptr));
  // The key and its value still exist; only opening the key for reading fails. reg_read then has
  // no value at all, unlike the null it answers for a missing key, while reg turns both into null.
  pf::sim::RegFault denied;
  denied.op = pf::sim::RegFaultOp::open_read;
  denied.path = "SOFTWARE\\Probe";
  registry.inject(denied);
  EXPECT_FALSE(reg_read("SOFTWARE\\Probe", "Count").has_value());
  EXPECT_TRUE(reg("SOFTWARE\\Probe", "Count").is_null());
}

}  // namespace
}  // namespace tavrin::diag::admin_diagnostics
