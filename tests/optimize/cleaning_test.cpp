// The cleaning half of the cleaning module against the simulated PC: the one
// guarded deletion routine (roots, junctions and links, locked files, shader
// caches), the module's options in order with their commands, the selected
// temp folders, the preview and the status scan under its budget.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "core/registry_value.h"
#include "core/registry_write.h"
#include "core/winexec.h"
#include "optimize/cleaning.h"
#include "support/sim_files.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/services.h"
#include "tavrin/platform/sim/files_control.h"
#include "tavrin/platform/sim/services_control.h"
#include "tavrin/platform/sim/time_control.h"
#include "tavrin/platform/sim/tools_control.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::optimize::cleaning {
namespace {

namespace pf = tavrin::platform;
namespace sim = tavrin::platform::sim;
namespace fc = tavrin::platform::sim::files_control;
namespace wp = tavrin::platform::winpath;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Exercises the cleaning module on a simulated disk: the tests plant files, links or tool answers,
// run a clean, a preview or a status, and compare the report with what is left on disk and which
// commands were started. Byte and failure counts from the deletions become the option lines and
// the final total, in MB of a million bytes. Some options also depend on outside tools, whose
// answers are scripted or left to the simulation. The key below holds the saved Disk Cleanup
// choice for the shader cache.
const std::string kDiskCleanupKey =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\VolumeCaches\\D3D Shader Cache";

class Cleaning : public testing::SimTest {
 protected:
  // The paths are asked for only after the base set-up, because they come from the simulated PC. A
  // fatal assertion here keeps the test body from running, so nothing is planted under an empty
  // base path.
  void SetUp() override {
    SimTest::SetUp();
    sim::clock_control().set_manual(true);
    local = core::winexec::local_appdata_dir();
    win = core::winexec::windir();
    ASSERT_FALSE(local.empty());
    ASSERT_FALSE(win.empty());
    temp = wp::join(local, "Temp");
    make_folder(temp);
  }

  static void make_folder(const std::string& path) { testing::mkdirs(path); }
  static void make_file(const std::string& path, std::size_t size = 1000) {
    testing::put(path, std::string(size, 'x'));
  }
  static bool exists(const std::string& path) { return testing::exists(path); }

  // Every command answers success unless a test scripts otherwise.
  void tools_succeed() {
    // An empty script stands for no output and exit code 0. A later script for the same tool takes
    // its place, which the tests with failing commands rely on.
    for (const char* tool : {"net", "powershell", "cleanmgr"}) sim::script_tool(sim().root(), tool, {});
  }
  // Gives the calls of one tool in the order they were made, with the arguments joined by single
  // spaces; an argument that holds a space can therefore not be told from two.
  std::vector<std::string> calls_of(const std::string& tool) {
    std::vector<std::string> out;
    for (const auto& c : sim::tool_calls(sim().root())) {
      if (c.tool != tool) continue;
      std::string line;
      for (const auto& a : c.args) line += (line.empty() ? "" : " ") + a;
      out.push_back(line);
    }
    return out;
  }

  std::string local, win, temp;
  CleaningModule module;
};

TEST_F(Cleaning, FoldersOutsideTheRootsShaderCachesAndJunctionsAreRefused) {
  const std::string outside = "C:\\Outside";
  make_file(wp::join(outside, "keep.txt"));
  make_file(wp::join(temp, "NV_Cache\\a.bin"));
  make_file(wp::join(local, "Real\\r.txt"));
  ASSERT_EQ(fc::plant_junction(wp::join(temp, "Linked"), wp::join(local, "Real")), pf::err::success);
  // Five grounds for refusal: a folder under Windows that is no target, Windows itself, a folder
  // outside the roots, a shader cache inside an allowed root, and a junction whose target lies
  // inside one. Each is refused whole, which counts as one failure.
  const std::string refused[] = {wp::join(win, "System32\\config"), win, outside, wp::join(temp, "NV_Cache"),
                                 wp::join(temp, "Linked")};
  for (const auto& path : refused) {
    CleanResult r = clean_directory(path);
    EXPECT_EQ(r.bytes, 0u) << path;
    EXPECT_EQ(r.failures, 1) << path;
  }
  EXPECT_TRUE(exists(wp::join(outside, "keep.txt")));
  EXPECT_TRUE(exists(wp::join(temp, "NV_Cache\\a.bin")));
  EXPECT_TRUE(exists(wp::join(local, "Real\\r.txt")));
  // Nothing there: nothing to do, no failure.
  for (const std::string& path : {std::string(), wp::join(temp, "Missing")}) {
    CleanResult r = clean_directory(path);
    EXPECT_EQ(r.failures, 0);
    EXPECT_EQ(r.bytes, 0u);
  }
  // The match is on a whole path component, with either slash and without regard to case: dxcache
  // counts, DXCache2 does not. A value that is no text is simply not a cache path.
  EXPECT_TRUE(is_shader_cache_path(Json("C:/Users/x/AppData/Local/NVIDIA/dxcache/x")));
  EXPECT_FALSE(is_shader_cache_path(Json("C:\\Users\\x\\DXCache2")));
  EXPECT_FALSE(is_shader_cache_path(Json(5)));
  EXPECT_FALSE(is_shader_cache_path(Json("")));
}

TEST_F(Cleaning, FilesAndTreesGoLinksGoAsEntriesAndNothingOutsideIsTouched) {
  make_file(wp::join(temp, "a.tmp"), 1500);
  make_file(wp::join(temp, "tree\\b.tmp"), 2500);
  make_file(wp::join(temp, "tree\\deeper\\c.tmp"), 500);
  make_file("C:\\Outside\\keep.txt");
  make_file(wp::join(local, "Other\\o.txt"));
  // The two junctions differ in where they lead. The one to C:\Outside stays and is the single
  // failure; the one into the local data folder is removed as an entry, while o.txt behind it
  // survives.
  ASSERT_EQ(fc::plant_junction(wp::join(temp, "out"), "C:\\Outside"), pf::err::success);
  ASSERT_EQ(fc::plant_junction(wp::join(temp, "in"), wp::join(local, "Other")), pf::err::success);
  // A link inside a folder that goes is removed as a link, never followed.
  ASSERT_EQ(fc::plant_symlink(wp::join(temp, "tree\\to-outside"), "C:\\Outside", true), pf::err::success);

  CleanResult r = clean_directory(temp);
  // 1500 + 2500 + 500; the 1000-byte files behind the links are not counted, because the links are
  // not followed.
  EXPECT_EQ(r.bytes, 4500u);
  EXPECT_EQ(r.failures, 1);  // the junction that leads outside stays
  EXPECT_FALSE(exists(wp::join(temp, "a.tmp")));
  EXPECT_FALSE(exists(wp::join(temp, "tree")));
  EXPECT_FALSE(exists(wp::join(temp, "in")));
  EXPECT_TRUE(exists(wp::join(temp, "out")));
  EXPECT_TRUE(exists("C:\\Outside\\keep.txt"));
  EXPECT_TRUE(exists(wp::join(local, "Other\\o.txt")));
}

TEST_F(Cleaning, ALockedFileStaysAndIsCountedNotFreed) {
  make_file(wp::join(temp, "locked.tmp"), 4000);
  make_file(wp::join(temp, "tree\\locked-too.tmp"), 4000);
  make_file(wp::join(temp, "tree\\free.tmp"), 100);
  make_file(wp::join(temp, "free.tmp"), 2'500'000);
  // Neither handle shares deletion, so under Windows rules the files cannot be removed while they
  // are open; write sharing on the second makes no difference. Both must stay open until apply has
  // returned.
  auto held = pf::files().create_file(wp::join(temp, "locked.tmp"), pf::file_access::generic_read,
                                      pf::file_share::read, nullptr, pf::disposition::open_existing, 0);
  ASSERT_TRUE(held.ok());
  auto held2 = pf::files().create_file(wp::join(temp, "tree\\locked-too.tmp"), pf::file_access::generic_read,
                                       pf::file_share::read | pf::file_share::write, nullptr,
                                       pf::disposition::open_existing, 0);
  ASSERT_TRUE(held2.ok());
  core::StepReport rep = module.apply(Json{{"windows_update_cache", false}, {"recycle_bin", false}});
  EXPECT_FALSE(rep.ok);
  // The 2,500,000 bytes of free.tmp show as 2.5 MB, so an MB is 1,000,000 bytes here; 1,048,576
  // would give 2.4. The folder "tree" adds one item to the count, although both it and its locked
  // file stay.
  EXPECT_EQ(rep.message,
            "[PARTIAL] Temp Files: 2.5 MB freed; 2 item(s) could not be removed\n\nTotal freed: 2.5 MB");
  EXPECT_TRUE(exists(wp::join(temp, "locked.tmp")));
  EXPECT_TRUE(exists(wp::join(temp, "tree\\locked-too.tmp")));
  EXPECT_FALSE(exists(wp::join(temp, "free.tmp")));
}

TEST_F(Cleaning, AFolderHoldingAShaderCacheIsKeptWholeAndReported) {
  make_file(wp::join(temp, "NVIDIA Corporation\\NV_Cache\\shader.bin"));
  make_file(wp::join(temp, "NVIDIA Corporation\\other.log"));
  make_file(wp::join(temp, "junk.tmp"), 1'000'000);
  EXPECT_EQ(holds_shader_cache(wp::join(temp, "NVIDIA Corporation")), true);
  EXPECT_EQ(holds_shader_cache(wp::join(temp, "Nope")), std::nullopt);
  core::StepReport rep = module.apply(Json{{"windows_update_cache", false}, {"recycle_bin", false}});
  // Keeping a cache is no failure: the report stays ok and gains a [KEPT] line. The file other.log
  // lies outside the cache folder but survives too, since the folder that holds the cache is kept
  // as a unit.
  EXPECT_TRUE(rep.ok) << rep.message;
  EXPECT_EQ(
      rep.message,
      "[OK] Temp Files: 1.0 MB freed\n[KEPT] 1 shader cache folder(s) found in the temp folders were left in "
      "place: Tavrin never deletes shader caches.\n\nTotal freed: 1.0 MB");
  EXPECT_TRUE(exists(wp::join(temp, "NVIDIA Corporation\\other.log")));
  EXPECT_EQ(kept_shader_caches(temp), 1);
}

TEST_F(Cleaning, TheDefaultsCleanTempTheUpdateCacheAndTheRecycleBin) {
  tools_succeed();
  make_file(wp::join(temp, "a.tmp"), 300'000);
  make_file(wp::join(win, "SoftwareDistribution\\Download\\update.cab"), 200'000);
  // Null, false and an empty list count as no settings and get the defaults, like an empty object.
  // The files go in the first round; the later rounds must still succeed with nothing planted left
  // to free.
  for (const Json& settings : {Json::object(), Json(nullptr), Json(false), Json::array()}) {
    core::StepReport rep = module.apply(settings);
    EXPECT_TRUE(rep.ok) << rep.message;
    EXPECT_THAT(rep.message, StartsWith("[OK] Temp Files: "));
    EXPECT_THAT(rep.message, HasSubstr("\n[OK] Windows Update Cache: "));
    EXPECT_THAT(rep.message, HasSubstr("\n[OK] Recycle Bin emptied\n\nTotal freed: "));
  }
  EXPECT_FALSE(exists(wp::join(temp, "a.tmp")));
  EXPECT_FALSE(exists(wp::join(win, "SoftwareDistribution\\Download\\update.cab")));
  EXPECT_TRUE(exists(wp::join(win, "SoftwareDistribution\\Download")));
  const auto net = calls_of("net");
  ASSERT_GE(net.size(), 2u);
  EXPECT_EQ(net[0], "stop wuauserv");
  EXPECT_EQ(net[1], "start wuauserv");
  ASSERT_FALSE(calls_of("powershell").empty());
  EXPECT_THAT(calls_of("powershell")[0], HasSubstr("Clear-RecycleBin -Force -ErrorAction Stop"));
  EXPECT_TRUE(calls_of("cleanmgr").empty());
}

TEST_F(Cleaning, AStoppedUpdateServiceLeavesItsCacheAlone) {
  tools_succeed();
  // Exit code 2 makes the stop fail. The cache is then not touched, and no start is sent, as the
  // module did not stop the service itself.
  sim::script_tool(sim().root(), "net", {"The Windows Update service is not started.\r\n", "", 2});
  make_file(wp::join(win, "SoftwareDistribution\\Download\\update.cab"));
  core::StepReport rep = module.apply(Json{{"temp_files", false}, {"recycle_bin", false}});
  EXPECT_FALSE(rep.ok);
  EXPECT_EQ(rep.message,
            "[FAILED] Windows Update Cache: could not stop Windows Update: The Windows Update service is not "
            "started.\n\nTotal freed: 0.0 MB");
  EXPECT_TRUE(exists(wp::join(win, "SoftwareDistribution\\Download\\update.cab")));
  EXPECT_EQ(calls_of("net"), std::vector<std::string>{"stop wuauserv"});
}

TEST_F(Cleaning, TheStandInNetStopsAndStartsTheUpdateServiceOnlyWhenItRuns) {
  // Only powershell is scripted: net is left to the simulation, which acts on the state of the
  // simulated wuauserv service.
  sim::script_tool(sim().root(), "powershell", {});
  const Json only_update{{"temp_files", false}, {"recycle_bin", false}};
  core::StepReport rep = module.apply(only_update);
  EXPECT_TRUE(rep.ok) << rep.message;
  EXPECT_EQ(rep.message, "[OK] Windows Update Cache: 0.0 MB freed\n\nTotal freed: 0.0 MB");
  EXPECT_EQ(calls_of("net"), (std::vector<std::string>{"stop wuauserv", "start wuauserv"}));

  sim::ServicesControl(sim().root()).set_state("wuauserv", pf::svc::stopped);
  rep = module.apply(only_update);
  EXPECT_FALSE(rep.ok);
  EXPECT_THAT(rep.message,
              StartsWith("[FAILED] Windows Update Cache: could not stop Windows Update: The Windows "
                         "Update service is not started."));
  EXPECT_EQ(calls_of("net").size(), 3u);  // no start after the failed stop
}

TEST_F(Cleaning, FailingCommandsAreReportedAndTheRestGoesOn) {
  tools_succeed();
  // Both powershell commands get this answer, so each option fails with its own line and the
  // second still runs after the first. The number 1 for event_logs counts as switched on.
  sim::script_tool(sim().root(), "powershell", {"Access is denied", "", 1});
  core::StepReport rep =
      module.apply(Json{{"temp_files", false}, {"windows_update_cache", false}, {"event_logs", 1}});
  EXPECT_FALSE(rep.ok);
  EXPECT_EQ(
      rep.message,
      "[FAILED] Recycle Bin emptied: Access is denied\n[FAILED] Event Logs cleared (kept: System, Security, "
      "HardwareEvents): Access is denied\n\nTotal freed: 0.0 MB");
  const auto ps = calls_of("powershell");
  ASSERT_EQ(ps.size(), 2u);
  EXPECT_THAT(ps[1], HasSubstr("Clear-EventLog"));
}

TEST_F(Cleaning, DiskCleanupRunsOnlyWhenItsSavedSetSparesTheShaderCache) {
  tools_succeed();
  const Json only_disk{
      {"temp_files", false}, {"windows_update_cache", false}, {"recycle_bin", false}, {"disk_cleanup", true}};
  // Absent, then 0: it runs.
  core::StepReport rep = module.apply(only_disk);
  EXPECT_TRUE(rep.ok) << rep.message;
  EXPECT_THAT(rep.message, StartsWith("[OK] Windows Disk Cleanup launched\n"));
  // /sagerun:1 uses the choices saved under StateFlags0001, where 2 marks the item as selected. An
  // absent value and 0 both pass the check; with 0 only the check is asked, so the launch count
  // stays at the one from the absent case.
  ASSERT_TRUE(core::set_registry(pf::reg::hklm, kDiskCleanupKey, "StateFlags0001", 0));
  EXPECT_FALSE(disk_cleanup_shader_refusal());
  EXPECT_EQ(calls_of("cleanmgr").size(), 1u);
  EXPECT_EQ(calls_of("cleanmgr")[0], "/sagerun:1");
  // 2: refused, and nothing is started.
  ASSERT_TRUE(core::set_registry(pf::reg::hklm, kDiskCleanupKey, "StateFlags0001", 2));
  rep = module.apply(only_disk);
  EXPECT_FALSE(rep.ok);
  EXPECT_EQ(
      rep.message,
      "[SKIPPED] Windows Disk Cleanup was not run: its saved choices include the DirectX Shader Cache. "
      "Tavrin "
      "never deletes shader caches, because games would have to rebuild them. To use it, run \"cleanmgr "
      "/sageset:1\", untick DirectX Shader Cache, and try again.\n\nTotal freed: 0.0 MB");
  EXPECT_EQ(calls_of("cleanmgr").size(), 1u);
}

TEST_F(Cleaning, SettingsThatAreNoRecordDeleteNothing) {
  make_file(wp::join(temp, "a.tmp"));
  // A non-empty list, text, true and a number are refused, unlike the empty or false forms that
  // mean the defaults; a wrong shape must not start a deletion.
  for (const Json& settings : {Json::array({1}), Json("temp"), Json(true), Json(3)}) {
    core::StepReport rep = module.apply(settings);
    EXPECT_FALSE(rep.ok);
    EXPECT_EQ(rep.message, "Cleaning settings must be an object.");
  }
  EXPECT_TRUE(exists(wp::join(temp, "a.tmp")));
  EXPECT_EQ(module.restore(nullptr).message,
            "[INFO] Nothing was restored: cleaning operations permanently delete files.");
  EXPECT_TRUE(module.restore(nullptr).ok);
}

TEST_F(Cleaning, OnlyTheTempTargetsCanBeSelected) {
  make_file(wp::join(temp, "a.tmp"), 100'000);
  make_file(wp::join(temp, "sub\\b.tmp"));
  std::string odd = temp;
  // The same folder in upper case with forward slashes. The cast to unsigned char is needed
  // because toupper is undefined for other negative values.
  for (char& c : odd) c = c == '\\' ? '/' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // A subfolder of a target is not itself a target, and the number 7 is no path. Each gets its own
  // [SKIPPED] line, and the total makes three.
  TempCacheResult sub = clean_temp_cache(Json::array({wp::join(temp, "sub"), 7}));
  EXPECT_FALSE(sub.ok);
  ASSERT_EQ(sub.lines.size(), 3u);
  EXPECT_EQ(sub.lines[0], "[SKIPPED] " + wp::join(temp, "sub") +
                              ": not one of the temp/cache folders Tavrin is allowed to clean");
  EXPECT_THAT(sub.lines[1], StartsWith("[SKIPPED] 7: "));
  EXPECT_EQ(sub.lines[2], "Total freed: 0.0 MB (measured)");
  EXPECT_TRUE(exists(wp::join(temp, "sub\\b.tmp")));

  // Outer spaces, a trailing slash, slash style and case are evened out, and the two entries then
  // name one folder: it is cleaned once, giving one line and the total. 100,000 + 1,000 bytes make
  // 101,000, shown as 0.1 MB.
  TempCacheResult one = clean_temp_cache(Json::array({"  " + odd + "/  ", odd}));
  EXPECT_TRUE(one.ok);
  ASSERT_EQ(one.lines.size(), 2u);
  EXPECT_EQ(one.lines[0], "[OK] " + temp + ": 0.1 MB freed");
  EXPECT_EQ(one.bytes, 101'000u);
  EXPECT_FALSE(exists(wp::join(temp, "sub")));

  // An empty list is a choice of nothing, while leaving the argument out, as at the end of this
  // test, takes in the whole target list, with one line each and the total.
  TempCacheResult none = clean_temp_cache(Json::array());
  EXPECT_TRUE(none.ok);
  EXPECT_EQ(none.lines,
            (std::vector<std::string>{"[INFO] No temp/cache folders selected \u2014 nothing was deleted.",
                                      "Total freed: 0.0 MB (measured)"}));
  TempCacheResult bad = clean_temp_cache(Json("C:\\"));
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.lines,
            std::vector<std::string>{"[FAILED] Temp & cache clean: paths must be a list of folders."});
  EXPECT_EQ(temp_cache_clean_targets(), TEMP_PATHS());
  EXPECT_EQ(clean_temp_cache().lines.size(), TEMP_PATHS().size() + 1);
}

TEST_F(Cleaning, ThePreviewListsTheFirst160FoldersAndTheWarnings) {
  for (const char* browser : {"Google\\Chrome\\User Data", "Microsoft\\Edge\\User Data"}) {
    make_folder(wp::join(local, std::string(browser) + "\\Default"));
    for (int i = 1; i <= 66; ++i)
      make_folder(wp::join(local, std::string(browser) + "\\Profile " + std::to_string(i)));
  }
  for (int i = 0; i < 66; ++i)
    make_folder(wp::join(local, "Mozilla\\Firefox\\Profiles\\p" + std::to_string(i) + "\\cache2"));
  make_folder(wp::join(local, "Mozilla\\Firefox\\Profiles\\nocache"));
  // The first two browsers have 67 profile folders each, Default and 66 numbered ones, and yield
  // 65 paths; Firefox has 66 cache folders and yields 64. The lists are thus cut per browser,
  // before the preview cuts the whole to 160.
  EXPECT_EQ(browser_cache_paths().size(), 65u + 65u + 64u);
  const Json settings{{"browser_cache", true}, {"error_reports", true}};
  Json p = preview(settings);
  EXPECT_EQ(p["ok"], true);
  EXPECT_EQ(p["paths"].size(), 160u);
  EXPECT_EQ(p["paths"][0], TEMP_PATHS()[0]);
  EXPECT_EQ(p["paths"][3], wp::join(local, "Google\\Chrome\\User Data\\Default\\Cache"));
  EXPECT_EQ(p["recycle_bin"], true);
  EXPECT_EQ(p["event_logs"], false);
  EXPECT_EQ(p["disk_cleanup"], false);
  EXPECT_EQ(p["deletes_files"], true);
  ASSERT_EQ(p["warnings"].size(), 1u);
  EXPECT_THAT(p["warnings"][0].get<std::string>(), StartsWith("Error Reports: this permanently deletes"));
  EXPECT_EQ(
      p["message"],
      "Selected cleanup locations. Locked files may be skipped; deleted files cannot be restored by Tavrin.");
  EXPECT_EQ(permanent_warnings(Json{{"event_logs", "yes"}, {"error_reports", 0}}).size(), 1u);
  // The defaults: the temp folders and the update cache.
  Json d = preview(Json::object());
  EXPECT_EQ(d["paths"].size(), TEMP_PATHS().size() + 1);
  EXPECT_EQ(d["paths"].back(), wp::join(win, "SoftwareDistribution\\Download"));
  EXPECT_TRUE(d["warnings"].empty());
}

TEST_F(Cleaning, TheStatusMeasuresTheTempFoldersWithinItsBudget) {
  make_file(wp::join(temp, "a.tmp"), 250'000);
  make_file(wp::join(temp, "sub\\b.tmp"), 150'000);
  make_file(wp::join(local, "Big\\big.bin"), 5'000'000);
  // The scan must not follow this junction: 250,000 + 150,000 bytes give 0.4 MB, while the
  // 5,000,000 behind it would make 5.4.
  ASSERT_EQ(fc::plant_junction(wp::join(temp, "elsewhere"), wp::join(local, "Big")), pf::err::success);
  Json s = module.status();
  EXPECT_EQ(s["temp_size_mb"], 0.4);
  EXPECT_EQ(s["temp_scan_complete"], true);
  EXPECT_EQ(s["temp_size_scope"], "Complete readable scan");
  EXPECT_TRUE(s["startup_items"].is_array());
  EXPECT_FALSE(s["startup_items"].empty());

  const std::string host = fc::host_path(wp::join(temp, "many"));
  make_folder(wp::join(temp, "many"));
  // One-byte files are written straight to the host folder behind the simulated path, past the
  // simulated file API. Their number, not their size, is what uses up the scan budget.
  for (int i = 0; i < 20000; ++i) std::ofstream(host + "/f" + std::to_string(i)).put('x');
  s = module.status();
  EXPECT_EQ(s["temp_scan_complete"], false);
  EXPECT_EQ(s["temp_size_scope"], "Partial estimate; scan budget reached");
  // All the files together hold 420,000 bytes, which would still round to 0.4; a scan cut short
  // may have seen less, hence an upper bound.
  EXPECT_LE(s["temp_size_mb"].get<double>(), 0.4);
}

}  // namespace
}  // namespace tavrin::optimize::cleaning
