// The elevation gate in one process: the relaunch's command line, the refusal
// codes with their dialog, the development escape; the logon task on an
// elevated start; and the refusal of a data folder that is a link.
#include "app/elevation.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/desktop/launcher.h"
#include "app/settings/automation_consent.h"
#include "app/startup.h"
#include "core/admin_state.h"
#include "core/paths.h"
#include "core/safe_write.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/environment.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/sim/files_control.h"
#include "tavrin/platform/sim/processes_control.h"
#include "tavrin/platform/sim/session_control.h"
#include "tavrin/platform/sim/tools_control.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::app::elevation {
namespace {

namespace sim = platform::sim;

// The stub program that SetUp writes and the path a relaunch is expected to name as its file.
constexpr const char* kExe = "C:\\Program Files\\Tavrin\\Tavrin.exe";

// Each test calls the gate in this process against a sim session that starts elevated, so a test
// wanting the other case calls unelevated() first. Error dialogs don't block: the hook from SetUp
// collects their texts in dialogs_.
class ElevationTest : public testing::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    core::safe_write::write_bytes(kExe, "MZ", core::safe_write::Fsync::off, true);
    set_blocking_error_dialog([this](const std::string& text) { dialogs_.push_back(text); });
  }
  // The hooks outlive a single test, and the dialog hook captures this fixture while the consent
  // hook may capture a test's locals. Both are cleared before those objects go.
  void TearDown() override {
    set_blocking_error_dialog(nullptr);
    set_consent_allowed(nullptr);
    core::admin_state::unpin_data_dir();
    SimTest::TearDown();
  }
  // The elevation is stored in the sim root, so the sim is reopened for this process to run with
  // the changed state.
  void unelevated() {
    ASSERT_TRUE(sim::set_elevated(sim().root(), false));
    sim().reopen();
  }
  // The arguments of the schtasks runs recorded in the sim root, in their order. The record grows
  // through the test, so callers compare sizes before and after a step.
  std::vector<std::vector<std::string>> schtasks_calls() {
    std::vector<std::vector<std::string>> out;
    for (const auto& c : sim::tool_calls(sim().root()))
      if (c.tool == "schtasks") out.push_back(c.args);
    return out;
  }
  std::vector<std::string> dialogs_;
};

TEST_F(ElevationTest, AnUnelevatedStartRelaunchesWithItsArgumentsAndTheMarker) {
  unelevated();
  EXPECT_EQ(elevation_gate({"tavrin", "A", "B C", "x\\\"y"}), 0);
  auto launches = sim::elevated_launches(sim().root());
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0].verb, "runas");
  EXPECT_EQ(launches[0].file, kExe);
  // The program name is dropped and the marker appended. "B C" gets quotes for its space; x\"y has
  // no space and gets none, but its backslash is doubled and its quote escaped, giving x\\\"y.
  EXPECT_EQ(launches[0].parameters, "A \"B C\" x\\\\\\\"y --elevated-relaunch");
  EXPECT_EQ(launches[0].directory, core::paths::project_root());
  EXPECT_EQ(launches[0].show, 0);
  // The marker is set in this process's own environment and stays there after the gate returns.
  EXPECT_EQ(platform::environment().get_environment_variable(ELEV_MARKER_ENV).value, "1");
  EXPECT_TRUE(dialogs_.empty());
}

TEST_F(ElevationTest, ARefusedOrImpossibleElevationEndsWithItsCodeAndDialog) {
  unelevated();
  struct Case {
    sim::UacAnswer answer;
    std::vector<std::string> argv;
    int code;
    std::size_t launches;
  };
  // Any failed prompt answers 10 and still records one launch. The last case would be accepted if
  // asked, but the marker argument ends it with 11 before a launch is tried.
  const Case cases[] = {
      {sim::UacAnswer::decline, {"tavrin"}, 10, 1},
      {sim::UacAnswer::fail, {"tavrin"}, 10, 1},
      {sim::UacAnswer::no_handle, {"tavrin"}, 10, 1},
      {sim::UacAnswer::accept, {"tavrin", "--elevated-relaunch"}, 11, 0},
  };
  for (const auto& c : cases) {
    sim::set_uac_answer(sim().root(), c.answer);
    dialogs_.clear();
    // Each case is a fresh start: a refused relaunch left its marker behind.
    (void)platform::environment().set_environment_variable(
        ELEV_MARKER_ENV, std::nullopt);  // set-up step; the case checks what matters
    // Launches add up over the cases: before is 0, 1, 2 and then 3, and the last case must leave
    // it at 3, a difference of 0.
    std::size_t before = sim::elevated_launches(sim().root()).size();
    EXPECT_EQ(elevation_gate(c.argv), c.code);
    EXPECT_EQ(sim::elevated_launches(sim().root()).size() - before, c.launches);
    ASSERT_EQ(dialogs_.size(), 1u);
    EXPECT_EQ(dialogs_[0], c.code == 10 ? std::string(ELEVATION_MSG) : ELEVATION_IMPOSSIBLE_MSG);
  }
  // The environment marker alone also marks the relaunched child.
  (void)platform::environment().set_environment_variable(ELEV_MARKER_ENV,
                                                         " 1 ");  // set-up step; the case checks what matters
  // The argument list carries no marker here and the prompt would still accept, so the 11 comes
  // from the variable alone, even with spaces around its value.
  EXPECT_EQ(elevation_gate({"tavrin"}), 11);
}

TEST_F(ElevationTest, ContinuesWhenElevatedForTheDiagnosticsWorkerAndOnTheDevelopmentEscape) {
  // No value means that the caller goes on starting; a number is the exit code to end with.
  EXPECT_EQ(elevation_gate({"tavrin"}), std::nullopt);
  unelevated();
  // The worker passes although it is unelevated and the escape is not set yet.
  EXPECT_EQ(elevation_gate({"tavrin", "--admin-diag-worker", "job", "nonce"}), std::nullopt);
  (void)platform::environment().set_environment_variable(
      NO_SELFELEVATE_ENV, " YES ");  // set-up step; the case checks what matters
  // A run from source honours the escape (whatever this test program was built as).
  core::paths::override_frozen_for_testing(false);
  EXPECT_TRUE(selfelevate_escape());
  EXPECT_EQ(elevation_gate({"tavrin"}), std::nullopt);
  // The packaged program never skips the gate.
  core::paths::override_frozen_for_testing(true);
  // The variable still says yes; only the packaged flag changed, and that alone turns the escape
  // off.
  EXPECT_FALSE(selfelevate_escape());
  core::paths::override_frozen_for_testing(std::nullopt);
  EXPECT_TRUE(sim::elevated_launches(sim().root()).empty());
}

TEST_F(ElevationTest, TheLogonTaskIsRegisteredOnlyWithConsentAndWithoutOptOut) {
  EXPECT_EQ(ensure_admin_autostart(), "no-consent");
  automation_consent::record(core::Json{{"start_with_windows", false}, {"game_presets", true}});
  EXPECT_EQ(ensure_admin_autostart(), "no-consent");
  // Consent is checked before the task tool is used: neither a missing answer nor a stored false
  // ran schtasks.
  EXPECT_TRUE(schtasks_calls().empty());

  std::vector<std::string> asked;
  set_consent_allowed([&](std::string_view part) {
    asked.emplace_back(part);
    return true;
  });
  // The store still says false, so it is the hook's answer that lets the registration through.
  EXPECT_EQ(ensure_admin_autostart(), "registered");
  EXPECT_EQ(asked, (std::vector<std::string>{"start_with_windows"}));

  // Present: one query, nothing created.
  std::size_t before = schtasks_calls().size();
  EXPECT_EQ(ensure_admin_autostart(), "present");
  auto calls = schtasks_calls();
  ASSERT_EQ(calls.size(), before + 1);
  EXPECT_EQ(calls.back(), (std::vector<std::string>{"/Query", "/TN", "TavrinOptimizerAutoStart"}));

  ASSERT_TRUE(startup::disable_admin_autostart().first);
  // The count is taken again after the disabling, which may run schtasks itself. From here on an
  // opted-out start must add no call, not even a query.
  before = schtasks_calls().size();
  EXPECT_EQ(ensure_admin_autostart(), "opted-out");
  EXPECT_EQ(schtasks_calls().size(), before);

  // A damaged opt-out blocks registration too.
  core::admin_state::write_json(startup::PROTECTED_OPTOUT, core::Json::array());
  // An array is not a form the opt-out is written in, yet it counts as opted out: a record that
  // can't be understood must not bring the task back.
  EXPECT_EQ(ensure_admin_autostart(), "opted-out");
}

TEST_F(ElevationTest, ADataFolderThatIsALinkIsRefusedWithTheDialog) {
  EXPECT_TRUE(secure_elevated_state());
  // The pin is let go so that the folder can be removed and the second call judges the path anew.
  core::admin_state::unpin_data_dir();
  std::string data = core::paths::data_dir();
  std::string elsewhere = platform::winpath::join(platform::winpath::parent(data), "elsewhere");
  ASSERT_EQ(platform::files().create_directory(elsewhere, nullptr), platform::err::success);
  ASSERT_EQ(platform::files().remove_directory(data), platform::err::success);
  // The link takes the data folder's own path and leads to a real, existing folder, so the refusal
  // is for being a link and not for a missing target.
  ASSERT_EQ(sim::files_control::plant_junction(data, elsewhere), platform::err::success);
  EXPECT_FALSE(secure_elevated_state());
  ASSERT_EQ(dialogs_.size(), 1u);
  EXPECT_EQ(dialogs_[0].rfind("Tavrin's data folder is not a normal folder:\n\n", 0), 0u);
  EXPECT_NE(dialogs_[0].find("If you need help, email support@tavrin.gg."), std::string::npos);
  core::admin_state::unpin_data_dir();
}

}  // namespace
}  // namespace tavrin::app::elevation
