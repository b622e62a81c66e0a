// Optimizer detection against a simulated PC: each kind of signal (running
// process, service key prefix, install folder, uninstall entry), their order,
// what counts as a live conflict, and the diagnosis headline.
#include "optimize/optimizer_detect.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <tuple>

#include "core/text.h"
#include "core/winexec.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/registry.h"
#include "tavrin/platform/sim/processes_control.h"
#include "tavrin/platform/sim/registry_control.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::optimize::optimizer_detect {
namespace {

namespace pf = tavrin::platform;
namespace reg = tavrin::platform::reg;

// Relative to a hive, so the same path serves the machine-wide and the per-user uninstall lists;
// the 32-bit list under WOW6432Node has a path of its own and is spelled out where a test needs
// it.
const char* const kUninstall = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

// Tests seed the simulated PC through these helpers and then call detect() or diagnose(), which
// read processes, registry and folders back from it. What the helpers write is kept under the
// simulation root and not in the fixture, so all seeding has to come before the call that reads
// it.
class OptimizerDetect : public testing::SimTest {
 protected:
  // A new control object at each call is enough: a value poked or a fault injected through one
  // temporary is still in force when the detector reads later.
  pf::sim::RegistryControl control() { return pf::sim::RegistryControl(sim().root()); }
  // The name keeps the case it is given, as a real process list would, while the signals show it
  // in lower case: "Optimizer.exe" is reported as "optimizer.exe".
  void run(const std::string& name) {
    pf::sim::SimProcess p;
    p.name = name;
    p.image_path = "C:\\Tools\\" + name;
    ASSERT_NE(pf::sim::add_process(sim().root(), p), 0u);
  }
  // The subkey name only keeps entries apart. Detection goes by DisplayName, which is why an entry
  // stored under "RTSS" is still found by its full product name.
  void installed(pf::RootKey hive, const std::string& root, const std::string& sub,
                 const std::string& display) {
    control().poke(hive, root + "\\" + sub, "DisplayName", reg::sz_value(display));
  }
  void folder(const std::string& path) {
    std::vector<std::string> levels;
    // Collects the path and its parents, deepest first, and stops at the drive root, whose "C:\"
    // is 3 characters long. "C:\A\B" gives "C:\A\B" and then "C:\A".
    for (std::string p = path; p.size() > 3; p = pf::winpath::parent(p)) levels.push_back(p);
    // Walks the list backwards because a directory can only be created once its parent exists.
    for (auto it = levels.rbegin(); it != levels.rend(); ++it)
      (void)pf::files().create_directory(*it, nullptr);  // 183 for a level that exists
    // The results of the create calls are dropped, so this is the one place where a failure at any
    // level shows: without its parents the last folder cannot exist either.
    auto a = pf::files().get_file_attributes(path);
    ASSERT_TRUE(a.ok()) << path;
  }
};

// Keeps the order of the rows, so comparing against a list of ids checks order and count as well
// as membership.
std::vector<std::string> ids(const std::vector<OptimizerDetection>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.id);
  return out;
}

TEST(OptimizerFingerprints, TableShape) {
  // Fatal on a wrong size, since front() and back() below need a table that is not empty.
  ASSERT_EQ(FINGERPRINTS.size(), 11u);
  EXPECT_EQ(FINGERPRINTS.front().id, "process_lasso");
  EXPECT_EQ(FINGERPRINTS.back().id, "special_k");
  int with_services = 0;
  for (const Fingerprint& f : FINGERPRINTS) {
    if (!f.services.empty()) ++with_services;
    for (const std::string& p : f.processes) EXPECT_EQ(p, core::text::lower(p)) << f.id;
    EXPECT_FALSE(f.conflict.empty()) << f.id;
  }
  EXPECT_EQ(with_services, 4);
  EXPECT_EQ(UNFINGERPRINTABLE.size(), 4u);
  EXPECT_EQ(UNFINGERPRINTABLE.back(), "manual registry edits / .bat scripts");
}

TEST_F(OptimizerDetect, CleanMachineHasNothing) {
  EXPECT_TRUE(detect().empty());
  Diagnosis d = diagnose();
  EXPECT_FALSE(d.other_optimizer_present);
  EXPECT_EQ(d.headline, HEADLINE_STOCK);
  // The keys are compared in sequence and are not alphabetical, so this also pins that the JSON
  // type keeps the order in which the diagnosis writes its fields.
  Json j = d;
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"headline", "scan", "detected_optimizers",
                                            "running_persistent_conflicts", "other_optimizer_present",
                                            "cannot_attribute", "tavrin_own"}));
  EXPECT_TRUE(j["tavrin_own"].empty());
  // The scan reports its settings on a stock PC too, not just the ones that differ.
  EXPECT_EQ(j["scan"]["settings"].size(), 27u);
}

TEST_F(OptimizerDetect, GenericProcessNameIsALowConfidenceRow) {
  run("Optimizer.exe");
  auto rows = detect();
  ASSERT_EQ(ids(rows), (std::vector<std::string>{"optimizer_brenwick"}));
  EXPECT_EQ(rows[0].confidence, "low");
  EXPECT_TRUE(rows[0].running);
  EXPECT_EQ(rows[0].signals, (std::vector<std::string>{"running process: optimizer.exe"}));
  // A running match of low confidence counts as an optimizer and as a live conflict, yet it is too
  // weak to move the headline away from stock. Compare the RTSS test, where a tool that is not
  // even running does move it.
  Diagnosis d = diagnose();
  EXPECT_TRUE(d.other_optimizer_present);
  EXPECT_EQ(d.running_persistent_conflicts.size(), 1u);
  EXPECT_EQ(d.headline, HEADLINE_STOCK);
}

TEST_F(OptimizerDetect, InstalledButNotRunningIsNoLiveConflict) {
  folder(core::winexec::program_files_x86_dir() + "\\RivaTuner Statistics Server");
  installed(pf::RootKey::local_machine,
            "SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall", "RTSS",
            "RivaTuner Statistics Server 7.3.6");
  // The folder and the uninstall entry belong to the same tool and have to merge into one row with
  // two signals. The folder signal keeps the unexpanded %ProgramFiles(x86)% form, and the program
  // signal leaves out the version 7.3.6.
  auto rows = detect();
  ASSERT_EQ(ids(rows), (std::vector<std::string>{"rtss"}));
  EXPECT_FALSE(rows[0].running);
  EXPECT_EQ(rows[0].signals,
            (std::vector<std::string>{"install dir: %ProgramFiles(x86)%\\RivaTuner Statistics Server",
                                      "installed program: RivaTuner Statistics Server"}));
  Diagnosis d = diagnose();
  EXPECT_TRUE(d.running_persistent_conflicts.empty());
  EXPECT_EQ(d.headline, HEADLINE_FOREIGN);  // a high-confidence tool is present
}

TEST_F(OptimizerDetect, ServiceKeysMatchAsPrefixes) {
  control().poke(pf::RootKey::local_machine, "SYSTEM\\CurrentControlSet\\Services\\ProcessGovernorSvc",
                 "Start", reg::dword_value(2));
  // Matching ignores case, and the answer is the key name as the registry spells it, not the
  // prefix that was asked for.
  EXPECT_EQ(service_matches({"processgovernor"}), "ProcessGovernorSvc");
  // One character longer than the key name, so it cannot be a prefix of it; the comparison runs in
  // one direction only.
  EXPECT_EQ(service_matches({"ProcessGovernorSvcX"}), std::nullopt);
  EXPECT_EQ(service_matches({}), std::nullopt);
  auto rows = detect();
  ASSERT_EQ(ids(rows), (std::vector<std::string>{"process_lasso"}));
  EXPECT_EQ(rows[0].signals, (std::vector<std::string>{"service: ProcessGovernorSvc"}));

  // An unopenable services key gives no service signal.
  pf::sim::RegFault f;
  f.op = pf::sim::RegFaultOp::open_read;
  f.path = "SYSTEM\\CurrentControlSet\\Services";
  control().inject(f);
  EXPECT_EQ(service_matches({"ProcessGovernor"}), std::nullopt);
}

TEST_F(OptimizerDetect, UninstallFragmentsMatchAsWords) {
  // The per-user list is searched as well as the machine-wide one, and the version in the display
  // name does not hinder the match.
  installed(pf::RootKey::current_user, kUninstall, "Cortex", "Razer Cortex 10.15.8.0");
  installed(pf::RootKey::local_machine, kUninstall, "PhoneLink", "Phone Link");
  installed(pf::RootKey::local_machine, kUninstall, "Honeygain", "Honeygain");
  auto rows = detect();
  // Neither "Phone Link" nor "Honeygain" is Hone.
  ASSERT_EQ(ids(rows), (std::vector<std::string>{"razer_cortex"}));
  EXPECT_EQ(rows[0].signals, (std::vector<std::string>{"installed program: Razer Cortex"}));
  EXPECT_FALSE(rows[0].installs_driver);

  // The two lookalike entries are still in place, so the new row can only come from this one.
  installed(pf::RootKey::local_machine, kUninstall, "Hone", "Hone 2.4.1");
  rows = detect();
  ASSERT_EQ(ids(rows), (std::vector<std::string>{"razer_cortex", "hone"}));
  EXPECT_EQ(rows[1].signals, (std::vector<std::string>{"installed program: Hone"}));
  EXPECT_TRUE(rows[1].installs_driver);
}

TEST(OptimizerFragments, MatchAtWordBoundariesOnly) {
  // The characters on both sides of a hit decide: a space, a hyphen or the end of the name closes
  // a word, a letter does not, and neither does a byte beyond ASCII, as in "hon\xc3\xa9". In
  // "iphone hone" the hit at offset 2 fails because a "p" stands before it, so the search must go
  // on to offset 7. An empty fragment matches nothing, although a plain substring search would
  // find it everywhere.
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"hone", "hone", true},
      {"hone 2.4.1", "hone", true},
      {"hone (beta)", "hone", true},
      {"the hone app", "hone", true},
      {"hone-gg", "hone", true},
      {"phone link", "hone", false},
      {"honeygain", "hone", false},
      {"iphone hone", "hone", true},
      {"hon\xc3\xa9", "hon", false},
      {"optimizer 16.4", "optimizer", true},
      {"driver optimizer", "optimizer", true},
      {"optimizerpro", "optimizer", false},
      {"intelligent standby list cleaner islc", "intelligent standby list cleaner", true},
      {"", "hone", false},
      {"hone", "", false},
  };
  for (const auto& [name, fragment, want] : cases)
    EXPECT_EQ(fragment_matches(name, fragment), want) << name << " / " << fragment;
}

TEST_F(OptimizerDetect, UnreadableRootsAndEntriesAreSkipped) {
  installed(pf::RootKey::local_machine, kUninstall, "A", "Wise Game Booster 1.5");
  installed(pf::RootKey::current_user, kUninstall, "B", "ExitLag");
  // A DisplayName that is a number instead of a string is passed over and must not end the
  // listing.
  control().poke(pf::RootKey::current_user, std::string(kUninstall) + "\\C", "DisplayName",
                 reg::dword_value(1));
  pf::sim::RegFault f;
  f.op = pf::sim::RegFaultOp::open_read;
  f.path = kUninstall;
  control().inject(f);
  // "Wise Game Booster" is missing because its root cannot be opened; the same path under the
  // current user still is, so one failing root does not cost the others.
  EXPECT_EQ(installed_display_names(), (std::vector<std::string>{"ExitLag"}));
}

TEST_F(OptimizerDetect, PerUserInstallFolderComesFromTheResolvedFolder) {
  folder(core::winexec::local_appdata_dir() + "\\Programs\\Hone");
  auto rows = detect();
  ASSERT_EQ(ids(rows), (std::vector<std::string>{"hone"}));
  EXPECT_EQ(rows[0].signals, (std::vector<std::string>{"install dir: %LOCALAPPDATA%\\Programs\\Hone"}));
  // An unknown variable gives no path at all, rather than one with the raw %NOSUCHVAR% left in it.
  EXPECT_EQ(expand("%NOSUCHVAR%\\Hone"), std::nullopt);
}

TEST_F(OptimizerDetect, ProcessListFailurePassesToTheCaller) {
  // Unlike an unreadable registry root, which is skipped, a failed process walk must surface as an
  // exception; an empty result would look the same as a PC without optimizers.
  pf::sim::set_snapshot_walk_error(sim().root(), 31);
  EXPECT_THROW(detect(), std::runtime_error);
  EXPECT_THROW(diagnose(), std::runtime_error);
}

TEST(OptimizerDetectVariants, ForeignTunedPc) {
  testing::ScopedSim sim("foreign-tuned");
  Diagnosis d = diagnose();
  ASSERT_EQ(ids(d.detected_optimizers), (std::vector<std::string>{"process_lasso"}));
  const OptimizerDetection& lasso = d.detected_optimizers[0];
  // Signals come in a fixed order: processes, service, install folder, uninstall entry. Several
  // running processes of one tool share a single signal, joined by commas.
  EXPECT_EQ(lasso.signals,
            (std::vector<std::string>{
                "running process: processlasso.exe, processgovernor.exe", "service: ProcessGovernor",
                "install dir: %ProgramFiles%\\Process Lasso", "installed program: Process Lasso"}));
  EXPECT_EQ(ids(d.running_persistent_conflicts), (std::vector<std::string>{"process_lasso"}));
  EXPECT_EQ(d.scan.counts.modified, 4);
  EXPECT_EQ(d.scan.confidence, "high");
  EXPECT_EQ(d.headline, HEADLINE_FOREIGN);
}

TEST(OptimizerDetectVariants, PcTunedByUsBefore) {
  testing::ScopedSim sim("tavrin-tuned");
  Diagnosis d = diagnose();
  EXPECT_TRUE(d.detected_optimizers.empty());
  EXPECT_EQ(d.scan.counts.modified, 0);
  // A lower bound rather than an exact count. With no tool found and nothing modified, these
  // optimized values alone have to lead to the headline about earlier tuning.
  EXPECT_GE(d.scan.counts.optimized, 8);
  EXPECT_EQ(d.headline, HEADLINE_PRIOR);
}

}  // namespace
}  // namespace tavrin::optimize::optimizer_detect
