#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "support/sim_fixture.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/processes.h"
#include "tavrin/platform/sim/session_control.h"
#include "tavrin/platform/sim/tasks_control.h"
#include "tavrin/platform/tasks.h"
#include "tavrin/platform/wmi.h"

namespace tavrin {
namespace {

using namespace platform;

constexpr const char* kSchtasks = "C:\\Windows\\System32\\schtasks.exe";
constexpr const char* kTaskName = "TavrinOptimizerAutoStart";

const char* const kRecoveryXml = R"(<?xml version="1.0" encoding="UTF-16"?>
<Task version="1.2" xmlns="http://schemas.microsoft.com/windows/2004/02/mit/task">
<RegistrationInfo><Description>Routing recovery for S-1-5-21-1-2-3-1001</Description></RegistrationInfo>
<Triggers><TimeTrigger><Repetition><Interval>PT1M</Interval><StopAtDurationEnd>false</StopAtDurationEnd></Repetition><StartBoundary>2026-12-15T10:00:00+01:00</StartBoundary><Enabled>true</Enabled></TimeTrigger><BootTrigger><Enabled>true</Enabled></BootTrigger></Triggers>
<Principals><Principal id="TavrinRecovery"><UserId>S-1-5-21-1-2-3-1001</UserId><LogonType>InteractiveToken</LogonType><RunLevel>HighestAvailable</RunLevel></Principal></Principals>
<Settings><MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy><DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries><RunOnlyIfNetworkAvailable>false</RunOnlyIfNetworkAvailable><AllowStartOnDemand>true</AllowStartOnDemand><Enabled>true</Enabled><Hidden>true</Hidden><RunOnlyIfIdle>false</RunOnlyIfIdle><WakeToRun>false</WakeToRun><ExecutionTimeLimit>PT0S</ExecutionTimeLimit><Priority>7</Priority></Settings>
<Actions Context="TavrinRecovery"><Exec><Command>C:\Program Files\Tavrin\tavrin.exe</Command><Arguments>--routing-recovery</Arguments><WorkingDirectory>C:\Program Files\Tavrin</WorkingDirectory></Exec></Actions></Task>)";

class TasksTest : public testing::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    ASSERT_EQ(wmi().co_initialize_ex(Apartment::single_threaded), hr::s_ok);
    auto service = tasks().connect();
    ASSERT_TRUE(service.ok()) << std::hex << service.error;
    service_ = std::move(service.value);
    auto root = service_->get_folder("\\");
    ASSERT_TRUE(root.ok());
    root_ = std::move(root.value);
  }

  ProcessRun schtasks(std::vector<std::string> args) {
    args.insert(args.begin(), kSchtasks);
    ProcessRunRequest req;
    req.start.application_name = kSchtasks;
    req.start.command_line = build_command_line(args);
    req.start.environment = {{"SystemRoot", "C:\\Windows"}};
    auto r = processes().run(req);
    EXPECT_TRUE(r.ok()) << r.error;
    return std::move(r.value);
  }

  std::unique_ptr<TaskService> service_;
  std::unique_ptr<TaskFolder> root_;
};

TEST_F(TasksTest, SchtasksCreateIsSeenByTheComInterfaceAndBack) {
  auto created = schtasks({"/Create", "/TN", kTaskName, "/TR", "\"C:\\Program Files\\Tavrin\\tavrin.exe\"",
                           "/SC", "ONLOGON", "/RL", "HIGHEST", "/F"});
  EXPECT_EQ(created.exit_code, 0u);
  EXPECT_EQ(created.std_output,
            "SUCCESS: The scheduled task \"TavrinOptimizerAutoStart\" has successfully been created.\r\n");

  auto task = root_->get_task("tavrinoptimizerautostart");
  ASSERT_TRUE(task.ok()) << std::hex << task.error;
  EXPECT_EQ(task.value.path, "\\TavrinOptimizerAutoStart");
  EXPECT_TRUE(task.value.enabled);
  const std::string& xml = task.value.xml;
  EXPECT_NE(xml.find("<Command>\"C:\\Program Files\\Tavrin\\tavrin.exe\"</Command>"), std::string::npos)
      << xml;
  EXPECT_NE(xml.find("<LogonTrigger"), std::string::npos);
  EXPECT_NE(xml.find("<RunLevel>HighestAvailable</RunLevel>"), std::string::npos);
  EXPECT_NE(xml.find("<URI>\\TavrinOptimizerAutoStart</URI>"), std::string::npos);
  // Exported definitions leave the defaults out and keep the rest.
  EXPECT_EQ(xml.find("<Priority>"), std::string::npos);
  EXPECT_EQ(xml.find("<WakeToRun>"), std::string::npos);
  EXPECT_NE(xml.find("<DisallowStartIfOnBatteries>true</DisallowStartIfOnBatteries>"), std::string::npos);

  ASSERT_EQ(root_->delete_task(kTaskName), hr::s_ok);
  auto query = schtasks({"/Query", "/TN", kTaskName});
  EXPECT_EQ(query.exit_code, 1u);
  EXPECT_EQ(query.std_error, "ERROR: The system cannot find the file specified.\r\n");
}

TEST_F(TasksTest, ComRegistrationIsSeenBySchtasks) {
  auto reg =
      root_->register_task(kTaskName, kRecoveryXml, task_create | task_dont_add_principal_ace,
                           "S-1-5-21-1-2-3-1001", "", task_logon_s4u, "O:BAG:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)");
  ASSERT_TRUE(reg.ok()) << std::hex << reg.error;
  EXPECT_NE(reg.value.xml.find("<LogonType>S4U</LogonType>"), std::string::npos);
  EXPECT_EQ(root_->get_security_descriptor(kTaskName, task_security_dacl).value,
            "D:P(A;;FA;;;SY)(A;;FA;;;BA)");
  EXPECT_EQ(
      root_
          ->get_security_descriptor(kTaskName, task_security_owner | task_security_group | task_security_dacl)
          .value,
      "O:BAG:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)");

  auto query = schtasks({"/query", "/tn", kTaskName});
  EXPECT_EQ(query.exit_code, 0u);
  EXPECT_NE(query.std_output.find("TavrinOptimizerAutoStart                 N/A                    Ready"),
            std::string::npos)
      << query.std_output;

  auto csv = schtasks({"/Query", "/FO", "CSV", "/NH"});
  EXPECT_EQ(csv.exit_code, 0u);
  EXPECT_NE(csv.std_output.find("\"\\TavrinOptimizerAutoStart\",\"N/A\",\"Ready\"\r\n"), std::string::npos);
  // Every row has three fields and names the task by its full path.
  size_t start = 0;
  while (start < csv.std_output.size()) {
    size_t end = csv.std_output.find("\r\n", start);
    std::string row = csv.std_output.substr(start, end - start);
    EXPECT_EQ(row.rfind("\"\\", 0), 0u) << row;
    EXPECT_EQ(std::count(row.begin(), row.end(), ','), 2) << row;
    start = end + 2;
  }

  auto del = schtasks({"/Delete", "/TN", kTaskName, "/F"});
  EXPECT_EQ(del.exit_code, 0u);
  EXPECT_EQ(del.std_output,
            "SUCCESS: The scheduled task \"TavrinOptimizerAutoStart\" was successfully deleted.\r\n");
  EXPECT_EQ(root_->get_task(kTaskName).error, hr::task_not_found);
  EXPECT_EQ(schtasks({"/Delete", "/TN", kTaskName, "/F"}).exit_code, 1u);
}

// The descriptor given at registration decides who may read, run, change and
// delete the task; runs are counted.
TEST_F(TasksTest, TheRegisteredDescriptorGovernsTheTask) {
  const char* admin_only = "O:BAG:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)";
  ASSERT_TRUE(root_->register_task(kTaskName, kRecoveryXml, task_create, "", "", 0, admin_only).ok());
  ASSERT_TRUE(
      root_->register_task("SystemOnly", kRecoveryXml, task_create, "", "", 0, "O:SYG:SYD:P(A;;FA;;;SY)")
          .ok());
  ASSERT_TRUE(root_
                  ->register_task("ReadOnly", kRecoveryXml, task_create, "", "", 0,
                                  "O:SYG:SYD:P(A;;FA;;;SY)(A;;FR;;;BA)")
                  .ok());
  EXPECT_EQ(root_->register_task("Bad", kRecoveryXml, task_create, "", "", 0, "O:BAD:(X;;FA;;;SY)").error,
            hr::from_win32(1336));
  EXPECT_EQ(root_->get_task("Bad").error, hr::task_not_found);

  EXPECT_EQ(sim::task_runs(sim().root(), "\\TavrinOptimizerAutoStart"), 0u);
  EXPECT_EQ(root_->run_task(kTaskName), hr::s_ok);
  EXPECT_EQ(root_->run_task(kTaskName), hr::s_ok);
  EXPECT_EQ(sim::task_runs(sim().root(), "\\TavrinOptimizerAutoStart"), 2u);
  EXPECT_EQ(sim::task_runs(sim().root(), "\\Nothing"), std::nullopt);

  // Administrators are not SYSTEM: the task is there but not theirs to see.
  EXPECT_EQ(root_->get_task("SystemOnly").error, hr::e_accessdenied);
  EXPECT_EQ(root_->delete_task("SystemOnly"), hr::e_accessdenied);
  EXPECT_EQ(root_->run_task("SystemOnly"), hr::e_accessdenied);
  // Read but not run, change or delete.
  EXPECT_TRUE(root_->get_task("ReadOnly").ok());
  EXPECT_EQ(root_->run_task("ReadOnly"), hr::e_accessdenied);
  EXPECT_EQ(root_->set_enabled("ReadOnly", false), hr::e_accessdenied);
  EXPECT_EQ(root_->register_task("ReadOnly", kRecoveryXml, task_create_or_update, "", "", 0, "").error,
            hr::e_accessdenied);
  EXPECT_EQ(root_->delete_task("ReadOnly"), hr::e_accessdenied);
  auto listed = root_->get_tasks(task_enum_hidden);
  ASSERT_TRUE(listed.ok());
  std::vector<std::string> names;
  for (const auto& t : listed.value) names.push_back(t.name);
  EXPECT_EQ(std::count(names.begin(), names.end(), "SystemOnly"), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), "ReadOnly"), 1);

  // The user's own unelevated token is no administrator.
  sim::set_elevated(sim().root(), false);
  EXPECT_EQ(root_->get_task(kTaskName).error, hr::e_accessdenied);
  EXPECT_EQ(root_->run_task(kTaskName), hr::e_accessdenied);
  EXPECT_EQ(sim::task_runs(sim().root(), "\\TavrinOptimizerAutoStart"), 2u);
  sim::set_elevated(sim().root(), true);
  EXPECT_EQ(root_->delete_task(kTaskName), hr::s_ok);
}

TEST_F(TasksTest, RegistrationRulesAndExport) {
  const auto create = task_create;
  ASSERT_TRUE(root_->register_task(kTaskName, kRecoveryXml, create, "", "", task_logon_none, "").ok());
  EXPECT_EQ(root_->register_task(kTaskName, kRecoveryXml, create, "", "", task_logon_none, "").error,
            hr::task_exists);
  EXPECT_TRUE(root_->register_task(kTaskName, kRecoveryXml, task_create_or_update, "", "", 0, "").ok());
  EXPECT_EQ(root_->register_task("Other", kRecoveryXml, task_update, "", "", 0, "").error,
            hr::task_not_found);
  EXPECT_EQ(root_->register_task("Bad", "<Task", create, "", "", 0, "").error, hr::sched_e_malformedxml);
  EXPECT_EQ(
      root_
          ->register_task("NoActions",
                          "<Task version=\"1.2\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/"
                          "task\"><Settings/></Task>",
                          create, "", "", 0, "")
          .error,
      hr::sched_e_missingnode);

  auto task = root_->get_task(kTaskName);
  ASSERT_TRUE(task.ok());
  const std::string& xml = task.value.xml;
  for (const char* gone : {"<RunOnlyIfNetworkAvailable>", "<AllowStartOnDemand>", "<RunOnlyIfIdle>",
                           "<WakeToRun>", "<Priority>", "<StopAtDurationEnd>", "<Enabled>true"})
    EXPECT_EQ(xml.find(gone), std::string::npos) << gone << "\n" << xml;
  for (const char* kept :
       {"<Hidden>true</Hidden>", "<Interval>PT1M</Interval>", "<ExecutionTimeLimit>PT0S",
        "<StartBoundary>2026-12-15T10:00:00+01:00</StartBoundary>", "<Arguments>--routing-recovery"})
    EXPECT_NE(xml.find(kept), std::string::npos) << kept;

  // Hidden tasks are listed only when asked for.
  auto visible = root_->get_tasks(0);
  auto all = root_->get_tasks(task_enum_hidden);
  ASSERT_TRUE(visible.ok() && all.ok());
  auto has = [](const std::vector<RegisteredTask>& v) {
    for (const auto& t : v)
      if (t.name == kTaskName) return true;
    return false;
  };
  EXPECT_FALSE(has(visible.value));
  EXPECT_TRUE(has(all.value));

  ASSERT_EQ(root_->set_enabled(kTaskName, false), hr::s_ok);
  task = root_->get_task(kTaskName);
  EXPECT_FALSE(task.value.enabled);
  EXPECT_EQ(task.value.state, task_state_disabled);
  EXPECT_NE(task.value.xml.find("<Enabled>false</Enabled>"), std::string::npos);
}

TEST_F(TasksTest, FoldersAndComRequirements) {
  EXPECT_TRUE(service_->get_folder("\\Microsoft\\Windows\\Defrag").ok());
  EXPECT_EQ(service_->get_folder("\\NoSuchFolder").error, hr::task_not_found);
  EXPECT_EQ(root_->delete_task("NoSuchTask"), hr::task_not_found);

  // Without COM on the thread the scheduler cannot be reached.
  HResult h = 0;
  std::thread([&] { h = tasks().connect().error; }).join();
  EXPECT_EQ(h, hr::co_e_notinitialized);
}

TEST_F(TasksTest, SchtasksRefusesBadCommandLines) {
  auto missing = schtasks({"/Create", "/TN", kTaskName, "/SC", "ONLOGON"});
  EXPECT_EQ(missing.exit_code, 1u);
  EXPECT_NE(missing.std_error.find("Mandatory option '/tr' is missing"), std::string::npos);
  auto bad = schtasks({"/Query", "/Bogus"});
  EXPECT_EQ(bad.exit_code, 1u);
  EXPECT_EQ(bad.std_error,
            "ERROR: Invalid argument/option - '/Bogus'.\r\nType \"SCHTASKS /?\" for usage.\r\n");
  ASSERT_EQ(schtasks({"/Create", "/TN", kTaskName, "/TR", "x.exe", "/SC", "ONLOGON"}).exit_code, 0u);
  auto again = schtasks({"/Create", "/TN", kTaskName, "/TR", "x.exe", "/SC", "ONLOGON"});
  EXPECT_EQ(again.exit_code, 1u);  // no /F: the existing task is kept
}

}  // namespace
}  // namespace tavrin

namespace tavrin {
namespace {

class UnelevatedTasksTest : public testing::SimTest {
  std::string profile() const override { return "unelevated"; }
};

TEST_F(UnelevatedTasksTest, HighestRunLevelNeedsElevation) {
  const char* image = "C:\\Windows\\System32\\schtasks.exe";
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), image);
    platform::ProcessRunRequest req;
    req.start.application_name = image;
    req.start.command_line = platform::build_command_line(args);
    return platform::processes().run(req);
  };
  auto denied = run({"/Create", "/TN", "TavrinOptimizerAutoStart", "/TR", "x.exe", "/SC", "ONLOGON", "/RL",
                     "HIGHEST", "/F"});
  ASSERT_TRUE(denied.ok());
  EXPECT_EQ(denied.value.exit_code, 1u);
  EXPECT_EQ(denied.value.std_error, "ERROR: Access is denied.\r\n");
  EXPECT_EQ(run({"/Query", "/TN", "TavrinOptimizerAutoStart"}).value.exit_code, 1u);
  EXPECT_EQ(run({"/Create", "/TN", "TavrinOptimizerAutoStart", "/TR", "x.exe", "/SC", "ONLOGON", "/F"})
                .value.exit_code,
            0u);
}

}  // namespace
}  // namespace tavrin
