// Conformance of the Task Scheduler interface: registration from task XML,
// lookup, enabling and deletion of one scratch task in the root folder.
#include "tavrin/platform/tasks.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "support/platform_fixture.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/random.h"
#include "tavrin/platform/wmi.h"

namespace tavrin::platform {
namespace {

// Takes one scratch scheduled task through its life: registered, refused as a duplicate, replaced,
// looked up, disabled and deleted. This function builds the task definition, and only the
// description varies, so the text found later tells which registration is stored. The description
// goes in unescaped and must hold no XML markup characters. The XML declaration has to stay the
// very first text of the string. The case runs on its own thread, which sets up COM before it
// connects to the service.
std::string task_xml(const std::string& description) {
  return R"(<?xml version="1.0" encoding="UTF-16"?>
<Task version="1.2" xmlns="http://schemas.microsoft.com/windows/2004/02/mit/task">
<RegistrationInfo><Description>)" +
         description + R"(</Description></RegistrationInfo>
<Triggers><LogonTrigger><Enabled>true</Enabled></LogonTrigger></Triggers>
<Principals><Principal id="Author"><LogonType>InteractiveToken</LogonType><RunLevel>LeastPrivilege</RunLevel></Principal></Principals>
<Settings><Enabled>true</Enabled><AllowStartOnDemand>true</AllowStartOnDemand></Settings>
<Actions Context="Author"><Exec><Command>C:\Windows\System32\cmd.exe</Command><Arguments>/c exit 0</Arguments></Exec></Actions></Task>)";
}

class TasksConformance : public testing::PlatformTest {
 protected:
  void SetUp() override {
    testing::PlatformTest::SetUp();
    // WMI is required too, because the case initializes COM through the wmi interface.
    if (!current().tasks || !current().wmi) GTEST_SKIP() << "tasks are not built on this backend yet";
  }
};

TEST_F(TasksConformance, RegisterFindDisableAndDelete) {
  const std::string name = "TavrinConformance-" + random().hex(8);
  // The COM apartment belongs to this thread and not to the test runner's. Joining at once keeps
  // the captured name alive while it is used. A failed ASSERT inside returns from the lambda only.
  std::thread([&] {
    ASSERT_TRUE(hr::succeeded(wmi().co_initialize_ex(Apartment::multithreaded)));
    auto service = tasks().connect();
    ASSERT_TRUE(service.ok()) << std::hex << service.error;
    // Wine's Task Scheduler is partial: no connected user, exports without
    // actions, and put_Enabled that does not stick.
    const bool faithful = !testing::under_wine();
    if (faithful) {
      EXPECT_FALSE(service.value->connected_user().empty());
    }
    auto root = service.value->get_folder("\\");
    ASSERT_TRUE(root.ok()) << std::hex << root.error;
    TaskFolder& folder = *root.value;
    EXPECT_EQ(folder.path(), "\\");

    // The logon type passed here agrees with the InteractiveToken in the XML.
    auto made =
        folder.register_task(name, task_xml("first"), task_create, "", "", task_logon_interactive_token, "");
    ASSERT_TRUE(made.ok()) << std::hex << made.error;
    EXPECT_EQ(made.value.path, "\\" + name);
    // Plain task_create must not overwrite, so the same name is refused even though the
    // description differs.
    EXPECT_EQ(
        folder.register_task(name, task_xml("again"), task_create, "", "", task_logon_interactive_token, "")
            .error,
        hr::task_exists);
    // With task_create_or_update the existing name is accepted and its definition replaced.
    ASSERT_TRUE(folder
                    .register_task(name, task_xml("second"), task_create_or_update, "", "",
                                   task_logon_interactive_token, "")
                    .ok());

    auto found = folder.get_task(name);
    ASSERT_TRUE(found.ok()) << std::hex << found.error;
    EXPECT_EQ(found.value.name, name);
    EXPECT_TRUE(found.value.enabled);
    // Finding "second" shows that the update reached the stored XML and was not merely reported as
    // done.
    EXPECT_NE(found.value.xml.find("second"), std::string::npos) << found.value.xml;
    if (faithful) {
      EXPECT_NE(found.value.xml.find("C:\\Windows\\System32\\cmd.exe"), std::string::npos) << found.value.xml;
    }

    // The call must succeed on every backend that gets here; only reading the change back depends
    // on faithful.
    ASSERT_EQ(folder.set_enabled(name, false), hr::s_ok);
    if (faithful) {  // Wine does not keep the change
      EXPECT_FALSE(folder.get_task(name).value.enabled);
    }

    EXPECT_EQ(folder.delete_task(name), hr::s_ok);
    EXPECT_EQ(folder.get_task(name).error, hr::task_not_found);
    // Deleting again must report the missing task, not succeed silently.
    EXPECT_EQ(folder.delete_task(name), hr::task_not_found);
  }).join();
}

}  // namespace
}  // namespace tavrin::platform
