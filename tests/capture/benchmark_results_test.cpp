// The benchmark's results store and comparison against a simulated PC: the
// signs of prior optimization (registry, fsutil and sc stand-ins, and the
// text-only reader of sc's answer).
#include "capture/benchmark_results.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capture/benchmark_answers.h"
#include "core/base_commands.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/registry.h"
#include "tavrin/platform/services.h"
#include "tavrin/platform/sim/registry_control.h"
#include "tavrin/platform/sim/services_control.h"
#include "tavrin/platform/sim/tools_control.h"

namespace tavrin::capture::benchmark {
namespace {

namespace pf = tavrin::platform;
namespace preg = tavrin::platform::reg;

TEST(ScQueryReader, StatesByTheirStateLine) {
  const std::string running =
      "\r\nSERVICE_NAME: SysMain \r\n        TYPE               : 20  WIN32_SHARE_PROCESS  \r\n"
      "        STATE              : 4  RUNNING \r\n"
      "                                (STOPPABLE, NOT_PAUSABLE, ACCEPTS_SHUTDOWN)\r\n"
      "        WIN32_EXIT_CODE    : 0  (0x0)\r\n        CHECKPOINT         : 0x0\r\n";
  const std::string stopped_lf =
      "\nSERVICE_NAME: SysMain\n        TYPE               : 20  WIN32_SHARE_PROCESS\n"
      "        STATE              : 1  STOPPED\n        WIN32_EXIT_CODE    : 1077  (0x435)\n";
  struct Case {
    const char* name;
    std::string text;
    ScState want;
  };
  const std::vector<Case> cases = {
      {"running CRLF", running, ScState::running},
      {"stopped LF", stopped_lf, ScState::stopped},
      {"stopped with a byte-order mark", "\xEF\xBB\xBF" + stopped_lf, ScState::stopped},
      {"pending", "STATE : 3  STOP_PENDING\r\n", ScState::pending},
      {"paused", "STATE : 7  PAUSED\r\n", ScState::paused},
      {"missing service",
       "[SC] EnumQueryServicesStatus:OpenService FAILED 1060:\r\n\r\nThe specified service does not exist as "
       "an "
       "installed service.\r\n\r\n",
       ScState::unreadable},
      {"German labels", "DIENST_NAME: SysMain\r\n        STATUS             : 1  STOPPED\r\n",
       ScState::unreadable},
      {"number and word disagree", "STATE : 4  STOPPED\r\n", ScState::unreadable},
      {"two state lines", "STATE : 1  STOPPED\r\nSTATE : 4  RUNNING\r\n", ScState::unreadable},
      {"word only", "STATE : STOPPED\r\n", ScState::unreadable},
      {"empty", "", ScState::unreadable},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_sc_query_state(c.text), c.want) << c.name;
}

class PriorOptimization : public testing::SimTest {
 protected:
  pf::sim::RegistryControl reg() { return pf::sim::RegistryControl(sim().root()); }
  void dword(pf::RootKey root, const std::string& path, const std::string& name, std::uint32_t v) {
    reg().poke(root, path, name, preg::dword_value(v));
  }
  void tweak_everything() {
    dword(pf::RootKey::local_machine, "SYSTEM\\CurrentControlSet\\Control\\PriorityControl",
          "Win32PrioritySeparation", 38);
    dword(pf::RootKey::local_machine,
          "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Multimedia\\SystemProfile",
          "SystemResponsiveness", 0);
    dword(pf::RootKey::local_machine, "SYSTEM\\CurrentControlSet\\Control\\FileSystem",
          "NtfsDisable8dot3NameCreation", 1);
    dword(pf::RootKey::local_machine, "SYSTEM\\CurrentControlSet\\Control\\FileSystem",
          "NtfsDisableLastAccessUpdate", 0x80000003u);
    dword(pf::RootKey::local_machine,
          "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Memory Management", "DisablePagingExecutive",
          1);
    dword(pf::RootKey::current_user, "System\\GameConfigStore", "GameDVR_Enabled", 0);
    pf::sim::ServicesControl(sim().root()).set_state("SysMain", pf::svc::stopped);
  }
};

TEST_F(PriorOptimization, StockMachineShowsNoSign) {
  EXPECT_EQ(detect_prior_optimization(), (std::pair<int, std::vector<std::string>>{0, {}}));
}

TEST_F(PriorOptimization, EverySignInItsOrderWithItsText) {
  tweak_everything();
  const std::vector<std::string> want = {"Win32PrioritySeparation=38 (default 2)",
                                         "SystemResponsiveness=0 (default 20)",
                                         "8.3 filename creation disabled",
                                         "Last-access updates disabled",
                                         "Paging Executive disabled",
                                         "Game DVR disabled",
                                         "SysMain (SuperFetch) not running"};
  EXPECT_EQ(detect_prior_optimization(), (std::pair<int, std::vector<std::string>>{7, want}));
}

TEST_F(PriorOptimization, WhatCannotBeReadGivesNoSign) {
  tweak_everything();
  pf::sim::RegFault denied;
  denied.path = "SYSTEM\\CurrentControlSet\\Control\\PriorityControl";
  reg().inject(denied);
  pf::sim::script_tool(sim().root(), "sc", {"garbage STOPPED\r\n", "", 1});
  pf::sim::script_tool(sim().root(), "fsutil", {"", "", 1});
  const std::vector<std::string> want = {"SystemResponsiveness=0 (default 20)", "Paging Executive disabled",
                                         "Game DVR disabled"};
  EXPECT_EQ(prior_optimization_signs(), want);
}

TEST_F(PriorOptimization, ScStandInAnswersFromTheServiceState) {
  core::CommandResult running = core::run_cmd(std::vector<std::string>{"sc", "query", "SysMain"});
  EXPECT_TRUE(running.ok);
  EXPECT_NE(running.output.find("SERVICE_NAME: SysMain"), std::string::npos) << running.output;
  EXPECT_EQ(parse_sc_query_state(running.output), ScState::running) << running.output;
  pf::sim::ServicesControl(sim().root()).set_state("SysMain", pf::svc::stopped);
  EXPECT_EQ(parse_sc_query_state(core::run_cmd(std::vector<std::string>{"sc", "query", "SysMain"}).output),
            ScState::stopped);
  // Uninstalled: sc's own error and exit code, no state.
  pf::sim::ServicesControl(sim().root()).uninstall("SysMain");
  core::CommandResult gone = core::run_cmd(std::vector<std::string>{"sc", "query", "SysMain"});
  EXPECT_FALSE(gone.ok);
  EXPECT_NE(gone.output.find("FAILED 1060"), std::string::npos) << gone.output;
  EXPECT_EQ(parse_sc_query_state(gone.output), ScState::unreadable);
}

TEST_F(PriorOptimization, GermanScAnswerGivesNoSign) {
  tweak_everything();
  reg().poke(pf::RootKey::local_machine, "SYSTEM\\CurrentControlSet\\Control\\Nls\\Language",
             "InstallLanguage", preg::sz_value("0407"));
  const std::string answer = core::run_cmd(std::vector<std::string>{"sc", "query", "SysMain"}).output;
  EXPECT_NE(answer.find("DIENST_NAME"), std::string::npos) << answer;
  const std::vector<std::string> signs = prior_optimization_signs();
  EXPECT_EQ(signs.size(), 6u);
  EXPECT_EQ(std::count(signs.begin(), signs.end(), "SysMain (SuperFetch) not running"), 0);
}

TEST_F(PriorOptimization, MachineSpecs) {
  const Json specs = machine_specs();
  ASSERT_TRUE(specs.is_object());
  EXPECT_EQ(std::vector<std::string>({"cpu", "ram_gb", "os"}),
            (std::vector<std::string>{specs.begin().key(), std::next(specs.begin()).key(),
                                      std::next(specs.begin(), 2).key()}));
  EXPECT_FALSE(specs["cpu"].get<std::string>().empty());
  EXPECT_GT(specs["ram_gb"].get<std::int64_t>(), 0);
  EXPECT_EQ(specs["os"].get<std::string>().rfind("Windows-", 0), 0u);
}

}  // namespace
}  // namespace tavrin::capture::benchmark
