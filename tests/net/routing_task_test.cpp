// The user's recovery task on the simulated PC: registered from its document
// with the administrator-only descriptor and run; a task of its name that is
// not the system's own is never run or deleted; "not found" is the only
// answer that counts as absent.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/com_thread.h"
#include "core/protected_files.h"
#include "net/routing_windows.h"
#include "support/routing_windows_fixture.h"
#include "tavrin/platform/sim/session_control.h"
#include "tavrin/platform/sim/tasks_control.h"
#include "tavrin/platform/tasks.h"

namespace tavrin::net::routing {
namespace {

using testing_routing::code_of;

constexpr const char* kStart = "2026-12-28T10:00:00+00:00";

class RoutingTask : public testing_routing::RoutingWindowsTest {
 protected:
  void SetUp() override {
    RoutingWindowsTest::SetUp();
    p_.validate_runtime();
    ASSERT_TRUE(core::com_thread::ensure_com());
  }
  std::string name() const { return "TavrinRoutingRecovery-" + testing::kProfileUserSid; }
  std::optional<std::uint32_t> runs() { return platform::sim::task_runs(sim().root(), "\\" + name()); }
  std::string own_xml() const {
    return task_xml(testing_routing::kRoot, testing::kProfileUserSid, kStart, testing_routing::kExe);
  }
  void plant(const std::string& xml, const std::string& sddl) {
    auto made = core::protected_files::scheduler()->register_task(
        name(), xml, platform::task_create | platform::task_dont_add_principal_ace, testing::kProfileUserSid,
        "", platform::task_logon_s4u, sddl);
    ASSERT_TRUE(made.ok()) << std::hex << made.error;
  }
  WindowsPlatform p_;
};

TEST_F(RoutingTask, TheWorkerTaskIsRegisteredAdministratorOnlyAndRun) {
  EXPECT_TRUE(p_.task_absent());
  EXPECT_EQ(code_of([&] { p_.start_worker(); }), "ok");
  EXPECT_EQ(runs(), 1u);
  auto folder = core::protected_files::scheduler();
  auto task = folder->get_task(name());
  ASSERT_TRUE(task.ok());
  EXPECT_EQ(task.value.path, "\\" + name());
  EXPECT_NE(task.value.xml.find("<LogonType>S4U</LogonType>"), std::string::npos);
  EXPECT_TRUE(task_matches(task.value.xml, testing_routing::kRoot, testing::kProfileUserSid, kStart,
                           testing_routing::kExe));
  const std::uint32_t all =
      platform::task_security_owner | platform::task_security_group | platform::task_security_dacl;
  EXPECT_EQ(folder->get_security_descriptor(name(), all).value, FILE_SDDL);
  // Registered once; a second start runs the same task again.
  EXPECT_EQ(code_of([&] { p_.start_worker(); }), "ok");
  EXPECT_EQ(runs(), 2u);
  EXPECT_FALSE(p_.task_absent());
  EXPECT_TRUE(p_.retire_task());
  EXPECT_TRUE(p_.task_absent());
  EXPECT_TRUE(p_.retire_task());  // nothing to retire is retired
}

TEST_F(RoutingTask, ATaskOfItsNameThatIsNotOursIsNeverRunNorDeleted) {
  std::string other_trigger = own_xml();
  const std::string boot = "<BootTrigger><Enabled>true</Enabled></BootTrigger>";
  ASSERT_NE(other_trigger.find(boot), std::string::npos);
  other_trigger.replace(other_trigger.find(boot), boot.size(), "");
  const std::string writable = std::string(FILE_SDDL) + "(A;;FW;;;" + testing::kProfileUserSid + ")";
  const std::vector<std::pair<const char*, std::pair<std::string, std::string>>> cases = {
      {"another command",
       {task_xml(testing_routing::kRoot, testing::kProfileUserSid, kStart,
                 "C:\\Program Files\\Tavrin\\other.exe"),
        std::string(FILE_SDDL)}},
      {"another trigger", {other_trigger, std::string(FILE_SDDL)}},
      {"a writable descriptor", {own_xml(), writable}},
      {"owned by the user", {own_xml(), "O:" + testing::kProfileUserSid + "G:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)"}},
  };
  for (const auto& [what, task] : cases) {
    SCOPED_TRACE(what);
    plant(task.first, task.second);
    EXPECT_EQ(code_of([&] { p_.start_worker(); }), "untrusted_recovery_task");
    EXPECT_EQ(runs(), 0u);
    EXPECT_FALSE(p_.retire_task());
    EXPECT_FALSE(p_.task_absent());
    EXPECT_TRUE(core::protected_files::scheduler()->get_task(name()).ok()) << "it stays";
    ASSERT_EQ(core::protected_files::scheduler()->delete_task(name()), platform::hr::s_ok);
  }
}

TEST_F(RoutingTask, OnlyNotFoundIsAbsent) {
  // A task of the name that the caller may not even read: not absent, not
  // retired, and no worker is started past it.
  plant(own_xml(), "O:SYG:SYD:P(A;;FA;;;SY)");
  EXPECT_EQ(core::protected_files::scheduler()->get_task(name()).error, platform::hr::e_accessdenied);
  EXPECT_FALSE(p_.task_absent());
  EXPECT_FALSE(p_.retire_task());
  EXPECT_THROW(p_.start_worker(), core::OsError);
  EXPECT_EQ(runs(), 0u);
}

}  // namespace
}  // namespace tavrin::net::routing
