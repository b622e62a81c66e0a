// The process entry: the engines built once in their order, the forget-consent
// command with its exit codes, and whole-process runs of the program against a
// sim root (worker dispatch, an unknown option, the elevation gate's codes).
#include "app/entry.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "app/crash_trace.h"
#include "app/desktop/launcher.h"
#include "app/settings/automation_consent.h"
#include "core/admin_state.h"
#include "core/logging.h"
#include "core/paths.h"
#include "core/protected_files.h"
#include "core/runtime_lease.h"
#include "core/safe_write.h"
#include "support/moving_clock.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/kernel_objects.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/security.h"
#include "tavrin/platform/sim/files_control.h"
#include "tavrin/platform/sim/processes_control.h"
#include "tavrin/platform/sim/session_control.h"
#include "tavrin/platform/sim/sim.h"
#include "update/update_install.h"

// POSIX leaves this declaration to the program; run_program copies the child's environment from
// it.
extern char** environ;

namespace tavrin::app::entry {
namespace {

namespace sim = platform::sim;

TEST(Engines, AreBuiltOnceInTableOrder) {
  // The registry is shared by the whole process, so builders or a finished import from another
  // test must not count here.
  reset_engines_for_testing();
  std::vector<std::string> built;
  // Registered out of order; unregistered rows are skipped.
  for (const char* name : {"SITUATIONAL", "gamemode", "os", "LEARNING", "MONITOR", "cpu"})
    register_engine_builder(name, [&built, name] { built.emplace_back(name); });
  // A name outside the table is refused at registration, so a misspelt engine can't be dropped
  // silently.
  EXPECT_THROW(register_engine_builder("nope", [] {}), std::invalid_argument);
  EXPECT_FALSE(modules_imported());
  complete_modules_import();
  complete_modules_import();
  EXPECT_TRUE(modules_imported());
  // The table sets the order: SITUATIONAL was registered first and is built last. Six entries
  // after two calls show that the second call built nothing.
  EXPECT_EQ(built, (std::vector<std::string>{"os", "cpu", "gamemode", "MONITOR", "LEARNING", "SITUATIONAL"}));
  // The builders hold a reference to this test's vector, so the registry is reset before the
  // vector goes.
  reset_engines_for_testing();
}

TEST(EntryOptions, OnlyTheRelaunchMarkerAndWorkerFlagsAreKnownOptions) {
  EXPECT_EQ(unknown_option({"tavrin"}), std::nullopt);
  EXPECT_EQ(unknown_option({"tavrin", "A", "B C", "--elevated-relaunch"}), std::nullopt);
  EXPECT_EQ(unknown_option({"tavrin", "A", "--restore-everything"}), std::nullopt);
  // Flags match by their full name: --restore is only the beginning of the known
  // --restore-everything and is refused. Plain words such as A pass, being no options.
  EXPECT_EQ(unknown_option({"tavrin", "A", "--restore"}), "--restore");
  EXPECT_EQ(unknown_option({"tavrin", "-x"}), "-x");
}

class ForgetConsentTest : public testing::SimTest {
 protected:
  // The lease, the crash trace, the log and the pin all belong to this test's sim root, so they
  // are let go before the base class takes the root down.
  void TearDown() override {
    set_consent_stores_for_testing({});
    core::protected_files::release_runtime_lease();
    // The command set up the process's log and crash trace on this sim root.
    crash_trace::disable();
    core::logging::stop();
    core::admin_state::unpin_data_dir();
    SimTest::TearDown();
  }
};

TEST_F(ForgetConsentTest, EachStoreIsClearedAndAnyFailureAnswersThree) {
  struct Case {
    int first;  // 0: ok, 1: not ok, 2: throws
    int second;
    int code;
  };
  // A failing store must not keep the next from running. With {2, 0} the first throws, the second
  // still removes its answer, and the command ends with 3 rather than 0.
  const Case cases[] = {{0, 0, 0}, {1, 0, 3}, {2, 0, 3}, {0, 2, 3}, {2, 1, 3}};
  for (const auto& c : cases) {
    std::vector<std::string> ran;
    auto store = [&ran](const char* name, int how) {
      return ConsentStore{name, [&ran, name, how]() -> ForgetAnswer {
                            // The name is noted before the throw, so a store that fails still
                            // shows up as having been run.
                            ran.emplace_back(name);
                            if (how == 2) throw std::runtime_error("disk on fire");
                            return {how == 0, how == 0 ? "removed" : "kept"};
                          }};
    };
    set_consent_stores_for_testing({store("automation_consent", c.first), store("consent", c.second)});
    EXPECT_EQ(run_forget_consent_cli({"tavrin", "--forget-consent"}), c.code);
    EXPECT_EQ(ran, (std::vector<std::string>{"automation_consent", "consent"}));
    // The lease was let go again.
    EXPECT_FALSE(core::protected_files::holds_runtime_lease());
  }
  // An extra argument answers 5 on either side of the flag, apart from the 3 of a store that
  // failed.
  EXPECT_EQ(run_forget_consent_cli({"tavrin", "--forget-consent", "--dry-run"}), 5);
  EXPECT_EQ(run_forget_consent_cli({"tavrin", "--dry-run", "--forget-consent"}), 5);
}

// ---- Whole process -------------------------------------------------------------

struct ProcessRun {
  // Stays -1 when the program could not be spawned or was ended by a signal, so such a run can't
  // pass for an expected exit code.
  int code = -1;
  std::string err;
};

// Runs the built program as a child process. The test and the child share no memory, only the sim
// root, so state is prepared there beforehand and results are read from it afterwards.
class ProgramTest : public testing::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    core::safe_write::write_bytes("C:\\Program Files\\Tavrin\\Tavrin.exe", "MZ", core::safe_write::Fsync::off,
                                  true);
  }
  // Runs the program on this test's sim root and answers its exit code and
  // standard error.
  ProcessRun run_program(const std::vector<std::string>& args) {
    std::string err_path = sim().root() + "/stderr.txt";
    std::vector<std::string> all = {TAVRIN_PROGRAM};
    all.insert(all.end(), args.begin(), args.end());
    // The argument and environment arrays point into the strings of all and env_strings. Each list
    // is complete before its pointers are gathered, since growing it later could move the strings.
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_strings = {"TAVRIN_SIM_ROOT=" + sim().root()};
    // Inherited TAVRIN_ variables are left out, so the surroundings of the test run can't steer
    // the child or name a second sim root.
    for (char** e = environ; *e; ++e)
      if (std::string_view(*e).rfind("TAVRIN_", 0) != 0) env_strings.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard error goes to a file that is emptied on each run, so err holds this run's text
    // only; standard output is thrown away.
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    ProcessRun out;
    int spawned = posix_spawn(&pid, all[0].c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns its error number directly. Without a child there is nothing to wait for,
    // and the code stays -1.
    if (spawned != 0) return out;
    int status = 0;
    if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) out.code = WEXITSTATUS(status);
    // Read after waitpid, when the child has ended and its output is complete.
    std::ifstream in(err_path);
    std::stringstream text;
    text << in.rdbuf();
    out.err = text.str();
    return out;
  }
  // No reopen is needed as in an in-process test: the child opens the root itself when it starts.
  void unelevated() { ASSERT_TRUE(sim::set_elevated(sim().root(), false)); }
  // Reads the log through the host file behind the simulated path. A missing log gives an empty
  // string, so a search in it fails instead of matching.
  static std::string unelevated_log() {
    std::ifstream in(sim::files_control::host_path(core::paths::data_dir() + "\\tavrin.log"));
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
};

TEST_F(ProgramTest, AnUnknownOptionIsRefusedAndWorkersCheckTheirArguments) {
  // An unknown option ends with the usage code, never a code an uninstaller
  // reads as a restore result.
  ProcessRun unknown = run_program({"--restore-everything-now"});
  EXPECT_EQ(unknown.code, 5);
  EXPECT_NE(unknown.err.find("unknown option '--restore-everything-now'"), std::string::npos) << unknown.err;
  // A worker flag wins over everything else on the line, even when it refuses it.
  EXPECT_EQ(run_program({"--forget-consent", "--elevated-relaunch"}).code, 5);
  EXPECT_EQ(run_program({"--forget-consent"}).code, 0);
  // A stored answer is removed, so that a reinstall asks again.
  automation_consent::record(core::Json{{"start_with_windows", true}});
  // Written by this process and removed by the child, which works because both use the store in
  // the same root.
  ASSERT_TRUE(core::admin_state::read_text(automation_consent::STORE_NAME));
  EXPECT_EQ(run_program({"--forget-consent"}).code, 0);
  EXPECT_FALSE(core::admin_state::read_text(automation_consent::STORE_NAME));
  // Neither the worker nor the refused start made a relaunch.
  EXPECT_TRUE(sim::elevated_launches(sim().root()).empty());
}

TEST_F(ProgramTest, ForgetConsentDoesNotRunUnelevatedOrWhileTheApplicationHoldsTheLease) {
  // The test's own process plays the running application; a wait of 0 is enough because nobody
  // else holds the lease yet.
  ASSERT_TRUE(core::protected_files::acquire_runtime_lease(0));
  EXPECT_EQ(run_program({"--forget-consent"}).code, 4);
  // The lease must be free before the next run, or its 4 could come from the lease and not from
  // the missing elevation.
  EXPECT_EQ(core::protected_files::release_runtime_lease(), platform::err::success);
  unelevated();
  EXPECT_EQ(run_program({"--forget-consent"}).code, 4);
  EXPECT_TRUE(sim::elevated_launches(sim().root()).empty());
}

TEST_F(ProgramTest, AnUnelevatedStartRelaunchesElevatedOrEndsWithTheRefusalCode) {
  unelevated();
  // The 0 is the first process ending after it handed over to the elevated one.
  EXPECT_EQ(run_program({"A", "B C"}).code, 0);
  auto launches = sim::elevated_launches(sim().root());
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0].verb, "runas");
  EXPECT_EQ(launches[0].file, "C:\\Program Files\\Tavrin\\Tavrin.exe");
  EXPECT_EQ(launches[0].parameters, "A \"B C\" --elevated-relaunch");
  EXPECT_EQ(launches[0].outcome, "started");

  sim::set_uac_answer(sim().root(), sim::UacAnswer::decline);
  ProcessRun declined = run_program({});
  EXPECT_EQ(declined.code, 10);
  // The refusal was shown (and logged, in the data folder: the process was
  // not elevated).
  EXPECT_NE(unelevated_log().find("[ERROR] main: Tavrin needs administrator rights to apply and verify "
                                  "optimizations. It will not run without them."),
            std::string::npos);

  // The relaunched child that still has no rights never prompts again.
  ProcessRun impossible = run_program({"A", "--elevated-relaunch"});
  EXPECT_EQ(impossible.code, 11);
  EXPECT_NE(unelevated_log().find("Windows restarted Tavrin without administrator rights"),
            std::string::npos);
  // One accepted and one declined prompt. The marked child added none, though it was just as
  // unelevated.
  EXPECT_EQ(sim::elevated_launches(sim().root()).size(), 2u);
}

// main runs inside the test process here, so the cleanup of log, trace and lease is inherited; the
// dialog hook and the packaged flag are put back first.
class SetupRunningStartTest : public ForgetConsentTest {
 protected:
  void TearDown() override {
    set_blocking_error_dialog({});
    core::paths::override_frozen_for_testing(std::nullopt);
    ForgetConsentTest::TearDown();
  }
};

TEST_F(SetupRunningStartTest, APackagedStartWaitsForSetupAndThenEndsHavingBuiltNothing) {
  namespace ui = update::update_install;
  core::paths::override_frozen_for_testing(true);
  std::vector<std::string> shown;
  set_blocking_error_dialog([&](const std::string& text) { shown.push_back(text); });
  auto sd = platform::sddl_to_security_descriptor(ui::PRIVATE_SDDL);
  ASSERT_TRUE(sd.ok());
  // Created already owned and held by the local handle to the end of the test, so Setup seems to
  // be running for the whole wait.
  platform::CreatedObject setup =
      platform::kernel_objects().create_mutex(&sd.value, true, ui::SETUP_MUTEX_NAME);
  ASSERT_TRUE(setup.ok());
  // An earlier test in this process may have completed the import, which would make the last check
  // fail.
  reset_engines_for_testing();
  const std::int64_t began = platform::clock().monotonic_ns();
  int code = -1;
  // The simulated clock is moved on while main waits, so the full wait for Setup passes without
  // taking that long in real time.
  testing::with_moving_clock([&] { code = main({"tavrin.exe"}, Launcher{}); }, {}, std::chrono::seconds(5));
  EXPECT_EQ(code, 0);
  // The wait must have run its full length, not ended at the first look. The 64-bit type matters:
  // 10 seconds would already be 10,000,000,000 ns, too large for a 32-bit int.
  EXPECT_GE(platform::clock().monotonic_ns() - began, std::int64_t{ui::SETUP_WAIT_S} * 1'000'000'000);
  EXPECT_EQ(shown, (std::vector<std::string>{kSetupRunningMessage}));
  EXPECT_FALSE(core::protected_files::holds_runtime_lease());
  EXPECT_FALSE(modules_imported());
}

}  // namespace
}  // namespace tavrin::app::entry
