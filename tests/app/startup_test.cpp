// Start with Windows: the task inventory parse, the exact schtasks command
// lines, the refusal of a replaceable executable, the opt-out recorded only
// once the task is proven gone, and the elevated launcher's answers.
#include "app/startup.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/admin_state.h"
#include "core/paths.h"
#include "core/safe_write.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/security.h"
#include "tavrin/platform/sim/files_control.h"
#include "tavrin/platform/sim/processes_control.h"
#include "tavrin/platform/sim/session_control.h"
#include "tavrin/platform/sim/tools_control.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::app::startup {
namespace {

namespace sim = platform::sim;

// The path expected in the task's /TR argument. The space in it is what makes the quoting in the
// command lines matter.
constexpr const char* kExe = "C:\\Program Files\\Tavrin\\Tavrin.exe";

class StartupTest : public testing::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    core::safe_write::write_bytes(kExe, "MZ", core::safe_write::Fsync::off, true);
  }
  // Keeps the order of the calls and covers the whole test so far, so the indexes used below count
  // from the start of the test.
  std::vector<std::vector<std::string>> schtasks_calls() {
    std::vector<std::vector<std::string>> out;
    for (const auto& c : sim::tool_calls(sim().root()))
      if (c.tool == "schtasks") out.push_back(c.args);
    return out;
  }
  // Looks for an attempt and not for success: a /Create that failed would count too. Launches
  // through the elevation prompt are recorded separately, in sim::elevated_launches.
  bool created_task() {
    for (const auto& args : schtasks_calls())
      if (!args.empty() && args[0] == "/Create") return true;
    return false;
  }
};

TEST(AutostartInventory, RowsOfThreeFieldsDecideAndAnythingElseIsUnknown) {
  struct Case {
    const char* csv;
    // True means the task is listed, false means the list was readable and lacks it, and nullopt
    // means the list could not be understood.
    std::optional<bool> answer;
  };
  // A row needs exactly three fields and a name with a leading backslash; two fields, four fields
  // or broken quoting make the whole answer unknown. Empty text and blank lines are fine and
  // simply list nothing. In the last row the doubled quotes and the comma belong to one quoted
  // name, so it still has three fields and answers false.
  const Case cases[] = {
      {"\"\\TavrinOptimizerAutoStart\",\"N/A\",\"Ready\"\r\n", true},
      {"\"\\Other\",\"N/A\",\"Ready\"\r\n\r\n\"\\Microsoft\\X\",\"N/A\",\"Disabled\"\r\n", false},
      {"", false},
      {"\"\\TAVRINOPTIMIZERAUTOSTART\",\"N/A\",\"Ready\"\n", true},
      // Full case folding: the long s folds to "s".
      {"\"\\TavrinOptimizerAuto\xC5\xBFtart\",\"N/A\",\"Ready\"\n", true},
      {"\"\\Tavr\xC3\xAFnOptimizerAutoStart\",\"N/A\",\"Ready\"\n", false},
      {"\"\\TavrinOptimizerAutoStart\",\"N/A\"\r\n", std::nullopt},
      {"\"\\TavrinOptimizerAutoStart\",\"N/A\",\"Ready\",\"x\"\r\n", std::nullopt},
      {"\"TavrinOptimizerAutoStart\",\"N/A\",\"Ready\"\r\n", std::nullopt},
      {"\"\\TavrinOptimizerAutoStart,\"N/A\",\"Ready\"\r\n", std::nullopt},
      {"\"\\A\"x,\"N/A\",\"Ready\"\r\n", std::nullopt},
      {"\\A\"b,N/A,Ready\r\n", std::nullopt},
      {"\"\\A \"\"quoted\"\", comma\",\"N/A\",\"Ready\"\r\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(inventory_has_task(c.csv), c.answer) << c.csv;
}

TEST_F(StartupTest, CreatesQueriesAndRemovesTheTaskWithTheExactCommandLines) {
  auto enabled = enable_admin_autostart();
  ASSERT_TRUE(enabled.first) << enabled.second;
  EXPECT_EQ(enabled.second,
            "[OK] Tavrin will now start as administrator at every logon \u2014 no prompt needed.");
  ASSERT_EQ(schtasks_calls().size(), 1u);
  // The /TR value carries its own quotes because the path has a space. /F makes schtasks replace a
  // task of the same name without asking.
  EXPECT_EQ(schtasks_calls()[0], (std::vector<std::string>{"/Create", "/TN", "TavrinOptimizerAutoStart",
                                                           "/TR", "\"C:\\Program Files\\Tavrin\\Tavrin.exe\"",
                                                           "/SC", "ONLOGON", "/RL", "HIGHEST", "/F"}));

  AutostartStatus present = autostart_status();
  EXPECT_EQ(present.enabled, true);
  EXPECT_TRUE(present.readable);
  EXPECT_TRUE(present.is_admin);
  EXPECT_FALSE(present.opted_out);
  EXPECT_EQ(schtasks_calls().back(), (std::vector<std::string>{"/Query", "/TN", "TavrinOptimizerAutoStart"}));

  auto disabled = disable_admin_autostart();
  EXPECT_EQ(disabled, (Outcome{true, "[OK] Admin auto-start disabled."}));
  auto calls = schtasks_calls();
  // Call 0 is the create and call 1 the status query above. Disabling adds the other three: the
  // delete, a query by name and then the full list, which confirms that the task is gone.
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[2], (std::vector<std::string>{"/Delete", "/TN", "TavrinOptimizerAutoStart", "/F"}));
  EXPECT_EQ(calls[3], (std::vector<std::string>{"/Query", "/TN", "TavrinOptimizerAutoStart"}));
  EXPECT_EQ(calls[4], (std::vector<std::string>{"/Query", "/FO", "CSV", "/NH"}));
  EXPECT_TRUE(autostart_opted_out());
  AutostartStatus gone = autostart_status();
  EXPECT_EQ(gone.enabled, false);
  EXPECT_TRUE(gone.opted_out);

  // Creating the task again clears the opt-out.
  ASSERT_TRUE(enable_admin_autostart().first);
  EXPECT_FALSE(autostart_opted_out());

  // The status converts to JSON by itself, and the dumped text pins the names and the order of its
  // fields.
  core::Json body = autostart_status();
  EXPECT_EQ(
      body.dump(),
      R"({"enabled":true,"readable":true,"is_admin":true,"task_name":"TavrinOptimizerAutoStart","opted_out":false})");
}

TEST_F(StartupTest, RemovingNoTaskStillRecordsTheOptOut) {
  // Having nothing to remove is a success with its own message, and the choice is still recorded.
  EXPECT_EQ(disable_admin_autostart(), (Outcome{true, "Admin auto-start was not enabled."}));
  EXPECT_TRUE(autostart_opted_out());
  auto record = core::admin_state::read_text(PROTECTED_OPTOUT);
  ASSERT_TRUE(record);
  auto doc = nlohmann::json::parse(*record);
  EXPECT_EQ(doc["schema"], 1);
  EXPECT_EQ(doc["opted_out"], true);
  // The value changes from run to run, so only its type is checked.
  EXPECT_TRUE(doc["at"].is_number());
}

TEST_F(StartupTest, AnUnknownTaskStateIsNeverTakenForAbsence) {
  // The script stays in force for both the status query and the removal below, so every schtasks
  // answer they get is this failure.
  sim::ToolScript broken;
  broken.std_error = "ERROR: The task scheduler service is not available.\r\n";
  broken.exit_code = 1;
  sim::script_tool(sim().root(), "schtasks", broken);
  // A failed query gives nullopt and not false; false would claim that the task is absent.
  EXPECT_EQ(autostart_status().enabled, std::nullopt);
  auto disabled = disable_admin_autostart();
  EXPECT_FALSE(disabled.first);
  // The tool's error text is passed on without its trailing line break.
  EXPECT_EQ(disabled.second,
            "Could not verify the startup task is gone: ERROR: The task scheduler service is not available.");
  // The task may still be there, so no opt-out is recorded.
  EXPECT_FALSE(autostart_opted_out());
}

TEST_F(StartupTest, AnInstallFolderAUserCanWriteIsRefusedAndNoTaskIsMade) {
  // Administrators own the folder and the system has its usual access. The last entry alone causes
  // the refusal: it gives BU, the built-in Users group, full access that files inside the folder
  // inherit.
  auto sd =
      platform::sddl_to_security_descriptor("O:BAG:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;BU)");
  ASSERT_TRUE(sd.ok());
  ASSERT_EQ(sim::files_control::set_descriptor("C:\\Program Files\\Tavrin", sd.value),
            platform::err::success);
  auto refused = enable_admin_autostart();
  EXPECT_FALSE(refused.first);
  // The message is checked in pieces, because the text in parentheses names the particular finding
  // and is not pinned word for word.
  EXPECT_EQ(
      refused.second.rfind("Refused to create the elevated auto-start task: Tavrin's executable is in a "
                           "location a non-administrator can modify, so the task would run whatever "
                           "replaced it with full administrator rights at every logon (",
                           0),
      0u)
      << refused.second;
  EXPECT_NE(refused.second.find("can write"), std::string::npos) << refused.second;
  EXPECT_NE(refused.second.find("). Install Tavrin under a directory only administrators can write"),
            std::string::npos);
  // The refusal must come before schtasks is asked to create anything.
  EXPECT_FALSE(created_task());
}

TEST_F(StartupTest, AnUnverifiableOptOutReadsAsOptedOut) {
  EXPECT_FALSE(autostart_opted_out());
  // A missing record means no opt-out, but a record that exists and fails the check counts as one.
  // Even an explicit false does, since it lacks the schema field that a real record carries.
  for (const char* record : {R"({"opted_out": false})", R"({"opted_out": "yes"})", "[1]"}) {
    core::admin_state::write_json(PROTECTED_OPTOUT, nlohmann::ordered_json::parse(record));
    EXPECT_TRUE(autostart_opted_out()) << record;
  }
  // Replaces the record with 5000 spaces, which is not JSON, and the answer must again be opted
  // out.
  core::safe_write::write_bytes(core::admin_state::file_path(PROTECTED_OPTOUT), std::string(5000, ' '));
  EXPECT_TRUE(autostart_opted_out());
}

TEST_F(StartupTest, UnelevatedTheOptOutIsTheDataFolderMarker) {
  ASSERT_TRUE(sim::set_elevated(sim().root(), false));
  sim().reopen();
  EXPECT_FALSE(autostart_opted_out());
  EXPECT_TRUE(record_autostart_optout());
  // Only the marker's presence is checked, not its content.
  EXPECT_TRUE(platform::files()
                  .get_file_attributes(platform::winpath::join(core::paths::data_dir(), OPTOUT_FLAG))
                  .ok());
  auto refused = enable_admin_autostart();
  EXPECT_FALSE(refused.first);
  EXPECT_EQ(refused.second.rfind("Admin rights required", 0), 0u);
  EXPECT_FALSE(created_task());
}

TEST_F(StartupTest, TurningItOnUnelevatedNeverCreatesTheTaskWithoutTheRights) {
  ASSERT_TRUE(sim::set_elevated(sim().root(), false));
  sim().reopen();
  core::paths::override_frozen_for_testing(true);
  auto packaged = request_elevation_and_enable();
  // The override holds for the whole process, so it is lifted right after the call and before any
  // expectation.
  core::paths::override_frozen_for_testing(std::nullopt);
  EXPECT_FALSE(packaged.first);
  EXPECT_EQ(packaged.second.rfind("Tavrin needs to be running as administrator to set this up.", 0), 0u);
  // A packaged run must not even raise the prompt, so the single launch counted further down
  // belongs to the development run.
  EXPECT_TRUE(sim::elevated_launches(sim().root()).empty());

  // A development run asks the prompt to run the task creation alone.
  sim::set_uac_answer(sim().root(), sim::UacAnswer::decline);
  core::paths::override_frozen_for_testing(false);
  auto declined = request_elevation_and_enable();
  core::paths::override_frozen_for_testing(std::nullopt);
  EXPECT_EQ(declined, (Outcome{false, "The admin prompt was cancelled. Enable again to retry."}));
  auto launches = sim::elevated_launches(sim().root());
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0].file, "c:\\windows\\system32\\schtasks.exe");
  // This is one command line and not a list of arguments. The outer quotes keep the path together,
  // and the escaped inner ones reach schtasks as part of the /TR value.
  EXPECT_EQ(launches[0].parameters,
            "/Create /TN TavrinOptimizerAutoStart /TR \"\\\"C:\\Program Files\\Tavrin\\Tavrin.exe\\\"\" /SC "
            "ONLOGON /RL HIGHEST /F");
  // The prompt was declined, so the launch is on record but schtasks itself never ran.
  EXPECT_FALSE(created_task());
}

TEST_F(StartupTest, ElevatedLaunchReportsEachAnswerOfThePrompt) {
  struct Case {
    sim::UacAnswer answer;
    bool ok, cancelled;
    const char* error;
  };
  // WinError 1223 is the user cancelling the prompt, and only that sets cancelled; error 5 is a
  // plain failure. A launch that returns no process handle counts as failed too, because there
  // would be nothing to wait on.
  const Case cases[] = {
      {sim::UacAnswer::accept, true, false, ""},
      {sim::UacAnswer::decline, false, true, "ShellExecuteExW failed (WinError 1223)"},
      {sim::UacAnswer::fail, false, false, "ShellExecuteExW failed (WinError 5)"},
      {sim::UacAnswer::no_handle, false, false, "no process handle returned"},
  };
  for (const auto& c : cases) {
    sim::set_uac_answer(sim().root(), c.answer);
    auto r = launch_elevated(kExe, "--x", "C:\\Program Files\\Tavrin", platform::sw_hide);
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.cancelled, c.cancelled);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.handle.valid(), c.ok);
    EXPECT_EQ(r.pid.has_value(), c.ok);
    if (!c.ok) continue;
    // The process is still running, and a negative timeout returns at once with no exit code
    // instead of waiting without end.
    EXPECT_EQ(wait_for_exit(r.handle, -1.0),
              (std::pair<bool, std::optional<std::uint32_t>>{false, std::nullopt}));
    // Ending the process with code 7 makes the next wait report both the exit and that exact code.
    ASSERT_TRUE(sim::end_process(sim().root(), *r.pid, 7));
    EXPECT_EQ(wait_for_exit(r.handle, 1.0), (std::pair<bool, std::optional<std::uint32_t>>{true, 7u}));
    close_handle(r.handle);
    EXPECT_FALSE(r.handle.valid());
  }
  auto launches = sim::elevated_launches(sim().root());
  // Declined and failed prompts are recorded too, so there is one launch for each row.
  ASSERT_EQ(launches.size(), 4u);
  EXPECT_EQ(launches[0].verb, "runas");
  EXPECT_EQ(launches[0].parameters, "--x");
  EXPECT_EQ(launches[0].directory, "C:\\Program Files\\Tavrin");
}

}  // namespace
}  // namespace tavrin::app::startup
