#include "app/compat.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/sim_fixture.h"
#include "tavrin/platform/sim/wmi_control.h"

namespace tavrin::app::compat {
namespace {

namespace sim = platform::sim;

Facts desktop(std::uint32_t build) {
  Facts f;
  f.major = 10;
  f.build = build;
  f.arch = "AMD64";
  f.cpu_name = "  Intel(R) Core(TM) i7-14700K  ";
  f.cores = 28;
  f.total_memory_bytes = 34288877568;
  f.sensors_ok = true;
  return f;
}

TEST(CompatReport, VerdictByBuild) {
  struct Case {
    std::uint32_t build;
    const char* os;
    const char* level;
    bool hags, vbs;
    std::vector<std::string> warnings;
  };
  const Case cases[] = {
      {19045, "Windows 10", "supported", true, false, {}},
      {22631, "Windows 11", "supported", true, true, {}},
      {18363,
       "Windows 10",
       "limited",
       false,
       false,
       {"Windows build older than 2004 \u2014 some optimizations (HAGS, sensors) won't apply."}},
  };
  for (const auto& c : cases) {
    SystemReport r = build_report(desktop(c.build), std::nullopt);
    EXPECT_EQ(r.os, c.os) << c.build;
    EXPECT_EQ(r.support_level, c.level) << c.build;
    EXPECT_EQ(r.warnings, c.warnings) << c.build;
    EXPECT_EQ(r.capabilities.hardware_scheduling, c.hags) << c.build;
    EXPECT_EQ(r.capabilities.vbs_toggle, c.vbs) << c.build;
    EXPECT_EQ(r.cpu_name, "Intel(R) Core(TM) i7-14700K");
    EXPECT_EQ(r.cpu_vendor, "Intel");
    EXPECT_DOUBLE_EQ(r.ram_gb, 34.3);
  }
  Facts old = desktop(9600);
  old.major = 6;
  EXPECT_EQ(build_report(old, std::nullopt).os, "Windows (build 9600)");
}

TEST(CompatReport, LevelsOnlyGetWorseAndWarningsKeepTheirOrder) {
  Facts f = desktop(19045);
  f.arch = "x86";
  f.is_vm = true;
  f.total_memory_bytes = 3900000000;
  f.sensors_ok = false;
  f.cpu_name = "";
  SystemReport r = build_report(f, std::nullopt);
  EXPECT_EQ(r.support_level, "unsupported");  // a virtual machine does not lift 32-bit
  EXPECT_EQ(r.warnings,
            (std::vector<std::string>{
                "32-bit Windows is not supported \u2014 a 64-bit OS is required.",
                "Virtual machine detected \u2014 hardware sensors and many optimizations won't affect "
                "real hardware.",
                "Only 3.9 GB RAM \u2014 Tavrin runs, but consider the low-RAM tips for best results.",
                "Hardware temperature sensor not exposed by this system \u2014 temps may show '--'.",
            }));
  EXPECT_EQ(r.cpu_name, "Unknown CPU");
  EXPECT_EQ(r.cpu_vendor, "Unknown");
  EXPECT_FALSE(r.capabilities.real_hardware);

  Facts arm = desktop(22631);
  arm.arch = "ARM64";
  arm.cpu_name = "Snapdragon X Elite";
  SystemReport a = build_report(arm, std::nullopt);
  EXPECT_EQ(a.support_level, "limited");
  EXPECT_TRUE(a.is_64bit);
  EXPECT_EQ(a.warnings.size(), 1u);

  Facts linux_box = desktop(0);
  linux_box.os_name = "Linux";
  SystemReport l = build_report(linux_box, std::nullopt);
  EXPECT_EQ(l.os, "Linux");
  EXPECT_EQ(l.support_level, "unsupported");
  EXPECT_EQ(l.warnings, std::vector<std::string>{"Linux is not supported \u2014 Tavrin is Windows-only."});
  EXPECT_FALSE(l.capabilities.registry_tweaks);

  Facts unread = desktop(19045);
  unread.total_memory_bytes = 0;  // unknown memory gives no low-RAM warning
  EXPECT_TRUE(build_report(unread, std::nullopt).warnings.empty());
}

TEST(CompatReport, VirtualMachineByManufacturerOrModelText) {
  EXPECT_TRUE(names_virtual_machine("Microsoft Corporation", "Virtual Machine"));
  EXPECT_TRUE(names_virtual_machine("innotek GmbH", "VirtualBox"));
  EXPECT_TRUE(names_virtual_machine("QEMU", "Standard PC (Q35 + ICH9, 2009)"));
  EXPECT_TRUE(names_virtual_machine("Acme", "my VIRTUAL box"));
  EXPECT_FALSE(names_virtual_machine("Micro-Star International Co., Ltd.", "MS-7D75"));
}

class CompatSimTest : public testing::SimTest {
 protected:
  void SetUp() override {
    testing::SimTest::SetUp();
    forget_vm_cache_for_testing();
  }
};

TEST_F(CompatSimTest, ReportsTheSimulatedPc) {
  auto previous = set_cpu_temp_reader([] { return std::optional<double>(48.5); });
  SystemReport r = system_report();
  set_cpu_temp_reader(previous);
  EXPECT_EQ(r.os, "Windows 11");
  EXPECT_EQ(r.build, 22631);
  EXPECT_EQ(r.arch, "AMD64");
  EXPECT_TRUE(r.is_64bit);
  EXPECT_FALSE(r.is_vm);
  EXPECT_EQ(r.cpu_name, "AMD Ryzen 7 7800X3D 8-Core Processor");
  EXPECT_EQ(r.cpu_vendor, "AMD");
  EXPECT_TRUE(r.capabilities.ryzenadj);
  EXPECT_TRUE(r.sensors_ok);
  EXPECT_EQ(r.support_level, "supported");
  EXPECT_TRUE(r.warnings.empty());
  ASSERT_TRUE(r.capacity.has_value());

  core::Json j = r;
  EXPECT_EQ(j.begin().key(), "os");
  EXPECT_EQ(j["capabilities"]["vbs_toggle"], true);
  EXPECT_TRUE(j["capacity"].is_object());
}

TEST_F(CompatSimTest, UnreadableFactsFallBack) {
  sim::fail_wmi_query(sim().root(), "Win32_ComputerSystem", platform::hr::wbem_e_failed, 1);
  EXPECT_FALSE(detect_vm());
  SystemReport r = system_report();  // no temperature reader: no sensors
  EXPECT_FALSE(r.sensors_ok);
  EXPECT_EQ(r.warnings.back(),
            "Hardware temperature sensor not exposed by this system \u2014 temps may show '--'.");
}

}  // namespace
}  // namespace tavrin::app::compat
