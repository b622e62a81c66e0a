// PC makers' enhancement software: the version rule, the catalog's matching,
// the three sources on the simulated PC, the findings and the oem_software
// check.
#include "diag/oem_software.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "diag/diagnostic_checks.h"
#include "diag/machine_checks.h"
#include "support/finding_ids.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/registry.h"
#include "tavrin/platform/sim/processes_control.h"
#include "tavrin/platform/sim/registry_control.h"

namespace tavrin::diag::oem_software {
namespace {

namespace pf = platform;
namespace sim = platform::sim;

// Installed programs are listed under this path in both the machine and the user hive. 32-bit
// programs on 64-bit Windows register under the WOW6432Node path below, so leaving that one out
// would miss them.
constexpr const char* kUninstall = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
constexpr const char* kUninstall32 = "SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
constexpr const char* kServices = "SYSTEM\\CurrentControlSet\\Services";

// Makes a process with a plausible image path. The tests vary the file name, which is what the
// running-process signal shows.
sim::SimProcess process(const std::string& name) {
  sim::SimProcess p;
  p.name = name;
  p.image_path = "C:\\Program Files\\Maker\\" + name;
  return p;
}

// Describes a fault for opening one key for reading. It takes effect when a test hands it to
// inject.
sim::RegFault denied(pf::RootKey hive, const std::string& path) {
  sim::RegFault f;
  f.op = sim::RegFaultOp::open_read;
  f.root = hive;
  f.path = path;
  return f;
}

// The result has three values: true inside the affected range, false for a readable version
// outside it, and no value for text that is not a version. The last must not be read as
// unaffected.
TEST(OemSoftware, VersionsAreReadStrictly) {
  struct Case {
    const char* text;
    std::optional<bool> affected;
  };
  const Case cases[] = {
      {"6.1.18.0", true},
      {"6.1.18.1", false},
      {"6.2.0.0", false},
      {"v5.9.9", true},
      {" 5.9.9.0 ", true},
      {"5.9.8.99", false},
      {"6.0", std::nullopt},
      {"V5.9.9", std::nullopt},
      {"6.1.18.0.1", std::nullopt},
      {"6..1.0", std::nullopt},
      {"", std::nullopt},
      {"6.1.x", std::nullopt},
      {"99999999999999999999999.0.0", false},
  };
  for (const Case& c : cases) EXPECT_EQ(armoury_crate_affected(c.text), c.affected) << c.text;
  // A missing fourth part becomes zero, which lets v5.9.9 meet the lower bound exactly.
  EXPECT_EQ(version_tuple("v5.9.9"), (Version{5, 9, 9, 0}));
}

// A pattern matches from the start of the name and must end there or at a blank. That accepts a
// product with a longer title, but not nahimicx, nor a name that has the word further on.
TEST(OemSoftware, ProgramPatternsMatchTheWholeNameOrANameAndABlank) {
  EXPECT_TRUE(program_matches("nahimic companion", "nahimic"));
  EXPECT_TRUE(program_matches("nahimic", "nahimic"));
  EXPECT_FALSE(program_matches("nahimicx", "nahimic"));
  EXPECT_FALSE(program_matches("my nahimic", "nahimic"));
}

class OemScan : public testing::SimTest {
 protected:
  sim::RegistryControl reg() { return sim::RegistryControl(sim().root()); }
  // Registers a program under the given uninstall root. Calling it again with the same subkey
  // overwrites the name and version, which the Armoury Crate test uses to change versions. Without
  // a version, DisplayVersion is not written.
  void program(pf::RootKey hive, const char* root, const std::string& sub, const std::string& name,
               std::optional<std::string> version = std::nullopt) {
    reg().poke(hive, std::string(root) + "\\" + sub, "DisplayName", pf::reg::sz_value(name));
    if (version)
      reg().poke(hive, std::string(root) + "\\" + sub, "DisplayVersion", pf::reg::sz_value(*version));
  }
  void service(const std::string& name) {
    reg().poke(pf::RootKey::local_machine, std::string(kServices) + "\\" + name, "Start",
               pf::reg::dword_value(2));
  }
  // Returns a pointer into the result passed in, so that result must be a named object that
  // outlives the pointer. It is null when the id was not detected, so assert on it before using
  // it.
  const DetectedRow* row(const ScanResult& r, const std::string& id) {
    for (const DetectedRow& d : r.detected)
      if (d.id == id) return &d;
    return nullptr;
  }
};

// Sets the baseline: three sources count as readable, namely processes, services and installed
// programs, and the stock PC has no match in them.
TEST_F(OemScan, TheStockPcHasNoneAndEverySourceIsRead) {
  const ScanResult r = scan();
  EXPECT_EQ(r.readable, 3);
  EXPECT_TRUE(r.not_measured.empty());
  EXPECT_TRUE(r.detected.empty());
}

// Spreads the evidence over the sources. NahimicX must fail the name rule, and the entry whose
// DisplayName is a number must be passed over. Nahimic's service and program merge into one row,
// with the service signal first although the program was written first.
TEST_F(OemScan, TheThreeSourcesMatchTheCatalog) {
  program(pf::RootKey::local_machine, kUninstall, "{A}", "NahimicX");
  program(pf::RootKey::current_user, kUninstall, "{B}", "Nahimic Companion", "2.5.1");
  service("NahimicService");
  program(pf::RootKey::local_machine, kUninstall32, "{C}", "Killer Control Center");
  reg().poke(pf::RootKey::local_machine, std::string(kUninstall) + "\\{D}", "DisplayName",
             pf::reg::dword_value(1));
  sim::add_process(sim().root(), process("SmartByte.exe"));
  const ScanResult r = scan();
  ASSERT_EQ(r.detected.size(), 3u);
  EXPECT_EQ(r.detected[0].id, "nahimic");
  EXPECT_EQ(r.detected[0].signals, (std::vector<std::string>{"service: NahimicService",
                                                             "installed program: Nahimic Companion 2.5.1"}));
  EXPECT_EQ(r.detected[0].version, "2.5.1");
  EXPECT_EQ(r.detected[1].id, "killer");
  EXPECT_EQ(r.detected[2].id, "smartbyte");
  EXPECT_TRUE(r.detected[2].running);
  // The signal shows the process name in small letters, although the process was added as
  // SmartByte.exe.
  EXPECT_EQ(r.detected[2].signals, std::vector<std::string>{"running process: smartbyte.exe"});
}

// Losing the process list takes readable from 3 to 2 and adds a note; the service is still found.
// In that case running is false because no process was seen, so it must be read together with the
// note.
TEST_F(OemScan, AnUnreadableProcessListLeavesTheRegistrySources) {
  service("ArmouryCrateService");
  sim::set_snapshot_walk_error(sim().root(), pf::err::access_denied);
  const ScanResult r = scan();
  EXPECT_EQ(r.readable, 2);
  EXPECT_EQ(r.not_measured, std::vector<std::string>{"running programs could not be listed"});
  ASSERT_NE(row(r, "armoury_crate"), nullptr);
  EXPECT_FALSE(row(r, "armoury_crate")->running);
}

// The program list counts as one source made of several roots. The 32-bit root is gone and the
// user's is refused, but the machine's can be read, so the count stays at 3. Nahimic lies under
// the refused root and is therefore missing from the result.
TEST_F(OemScan, MissingRootsCountAsReadAndUnopenableOnesAreSkipped) {
  program(pf::RootKey::local_machine, kUninstall, "{S}", "SmartByte Drivers and Services", "3.2");
  program(pf::RootKey::current_user, kUninstall, "{N}", "Nahimic");
  reg().remove_key(pf::RootKey::local_machine, kUninstall32);
  reg().inject(denied(pf::RootKey::current_user, kUninstall));
  const ScanResult r = scan();
  EXPECT_EQ(r.readable, 3);
  ASSERT_EQ(r.detected.size(), 1u);
  EXPECT_EQ(r.detected[0].id, "smartbyte");
  EXPECT_EQ(r.detected[0].version, "3.2");
}

std::vector<std::string> ids(const Findings& f) {
  std::vector<std::string> out;
  for (const Json& j : f.findings) out.push_back(j["finding_id"]);
  return out;
}

TEST_F(OemScan, ArmouryCrateInTheAffectedRangeGivesTheUpdateFinding) {
  program(pf::RootKey::local_machine, kUninstall, "{AC}", "ARMOURY CRATE Service", "6.1.18.0");
  service("ArmouryCrateService");
  // The scan and the wording are separate steps: findings turns the rows into findings through the
  // maker function it is handed.
  const Findings f = findings(scan(), &finding);
  ASSERT_EQ(ids(f),
            (std::vector<std::string>{"oem_software.armoury_crate", "oem_software.armoury_crate_update"}));
  const Json& main = f.findings[0];
  EXPECT_EQ(main["confidence"], 0.85);
  EXPECT_EQ(main["problem"], "ASUS Armoury Crate is installed.");
  EXPECT_EQ(main["repair_steps"].back(), std::string("3. ") + NOT_UNINSTALLED);
  const Json& update = f.findings[1];
  EXPECT_EQ(update["severity"], "warning");
  EXPECT_EQ(update["confidence"], 0.8);
  EXPECT_EQ(
      update["problem"],
      "Armoury Crate 6.1.18.0 is in the range ASUS lists as affected by the security flaw CVE-2025-3464.");
  EXPECT_EQ(update["evidence"], Json::array({"installed program: ARMOURY CRATE Service 6.1.18.0"}));
  EXPECT_EQ(update["repair_steps"].back(), std::string("3. ") + NOT_UNINSTALLED);
  EXPECT_EQ(f.links["oem_software.armoury_crate"][0]["url"], "https://www.asus.com/support/faq/1043788/");
  EXPECT_EQ(f.links["oem_software.armoury_crate_update"], f.links["oem_software.armoury_crate"]);

  // Rewrites the same uninstall entry, so the old version is gone while the service key stays. The
  // general finding remains and the update finding disappears.
  for (const char* newer : {"6.1.18.1", "6.2.0.0"}) {
    program(pf::RootKey::local_machine, kUninstall, "{AC}", "ARMOURY CRATE Service", newer);
    const Findings g = findings(scan(), &finding);
    EXPECT_EQ(ids(g), std::vector<std::string>{"oem_software.armoury_crate"});
    EXPECT_EQ(g.findings[0]["repair_steps"].size(), 3u) << newer;  // no version step
  }
}

// A running process carries no version. The steps therefore begin with one that asks for it, and
// the closing step moves from number 3 to number 4.
TEST_F(OemScan, ArmouryCrateSeenOnlyRunningAsksForItsVersion) {
  sim::add_process(sim().root(), process("ArmouryCrate.exe"));
  const Findings f = findings(scan(), &finding);
  ASSERT_EQ(ids(f), std::vector<std::string>{"oem_software.armoury_crate"});
  EXPECT_EQ(f.findings[0]["problem"], "ASUS Armoury Crate is installed and running.");
  EXPECT_EQ(f.findings[0]["confidence"], 0.7);
  EXPECT_EQ(f.findings[0]["repair_steps"][0], std::string("1. ") + ARMOURY_VERSION_STEP);
  EXPECT_EQ(f.findings[0]["repair_steps"].back(), std::string("4. ") + NOT_UNINSTALLED);
}

TEST_F(OemScan, TheCheckReportsDeviceAppsAndItsLinks) {
  program(pf::RootKey::local_machine, kUninstall, "{K}", "Killer Intelligence Center", "3.1");
  const DiagnosticCheckResult r = check_oem_software();
  EXPECT_TRUE(r.available);
  EXPECT_EQ(testing::finding_ids(r), std::vector<std::string>{"oem_software.killer"});
  // The raw string needs its json delimiter: the product name ends in a bracket followed by a
  // quote, which would close a plain raw string early.
  EXPECT_EQ(
      r.detail["detected"],
      Json::parse(
          R"json([{"id": "killer", "name": "Killer Intelligence Center (Intel Killer networking software)",
                             "running": false, "version": "3.1"}])json"));
  // Just the type is checked, so the wording of this text can change without breaking the test.
  EXPECT_TRUE(r.detail["device_apps"].is_string());
  EXPECT_EQ(
      r.detail["official_links"]["oem_software.killer"][0]["url"],
      "https://www.intel.com/content/www/us/en/support/articles/000058940/wireless/wireless-software.html");
  EXPECT_EQ(r.detail["not_measured"], Json::array());
}

TEST_F(OemScan, TheCheckIsUnavailableWhenNothingWasReadable) {
  sim::set_snapshot_walk_error(sim().root(), pf::err::access_denied);
  // The service list and every program root must be refused together with the process list. One
  // readable program root would be enough for that source to count as read and for the check to
  // stay available.
  for (auto [hive, path] :
       {std::pair{pf::RootKey::local_machine, kUninstall},
        std::pair{pf::RootKey::local_machine, kUninstall32}, std::pair{pf::RootKey::current_user, kUninstall},
        std::pair{pf::RootKey::local_machine, kServices}})
    reg().inject(denied(hive, path));
  const DiagnosticCheckResult r = check_oem_software();
  EXPECT_FALSE(r.available);
  EXPECT_EQ(
      r.reason,
      "not measured this scan: running programs could not be listed; the Windows service list could not be "
      "read; the installed programs list could not be read");
}

}  // namespace
}  // namespace tavrin::diag::oem_software
