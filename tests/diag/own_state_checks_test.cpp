// The checkup's checks of the program's own state on the simulated PC:
// elevation, the data folder and its probe, the frame-capture tool and its
// licence, the stores, the loopback port's listener and the log scan.
#include "diag/own_state_checks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capture/presentmon_owned.h"
#include "core/admin_state.h"
#include "core/log_hook.h"
#include "core/paths.h"
#include "support/sim_files.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/environment.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/processes.h"
#include "tavrin/platform/sim/files_control.h"
#include "tavrin/platform/sim/network_control.h"
#include "tavrin/platform/sim/processes_control.h"
#include "tavrin/platform/sim/time_control.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::diag {
namespace {

namespace pf = platform;
namespace sim = platform::sim;
namespace wp = platform::winpath;
using testing::put;

// Keeps the order of the findings, so the comparisons below also fix the order in which a check
// reports.
std::vector<std::string> ids(const DiagnosticCheckResult& r) {
  std::vector<std::string> out;
  for (const Json& f : r.findings) out.push_back(f["finding_id"]);
  return out;
}

class OwnStateChecks : public testing::SimTest {
 protected:
  std::string data() { return core::paths::data_dir(); }
  std::string store(const char* name) { return wp::join(data(), name); }
};

// The default simulated PC runs elevated, which the other tests on this fixture rely on, for
// example for the log folder.
TEST_F(OwnStateChecks, ElevatedIsHealthy) {
  const DiagnosticCheckResult r = check_elevation();
  EXPECT_TRUE(r.available);
  EXPECT_TRUE(r.findings.empty());
  EXPECT_EQ(r.detail, Json::parse(R"({"is_admin": true})"));
}

class UnelevatedOwnState : public OwnStateChecks {
  std::string profile() const override { return "unelevated"; }
};

// Missing rights are information and not a fault, so the severity is info although the confidence
// is high. The texts are compared word for word because the user is shown the cause and the steps.
TEST_F(UnelevatedOwnState, UnelevatedIsAnInfoFinding) {
  const DiagnosticCheckResult r = check_elevation();
  ASSERT_EQ(ids(r), std::vector<std::string>{"elevation.not_admin"});
  EXPECT_EQ(r.detail["is_admin"], false);
  const Json& f = r.findings[0];
  EXPECT_EQ(f["severity"], "info");
  EXPECT_EQ(f["confidence"], 0.95);
  EXPECT_EQ(f["admin_required_for_repair"], true);
  EXPECT_EQ(
      f["probable_cause"],
      "Tavrin normally restarts itself with administrator rights when it starts; this session runs without "
      "them (the elevation prompt was declined, or this is a development run with self-elevation switched "
      "off).");
  EXPECT_EQ(f["repair_steps"][0], "1. Close Tavrin from the tray (Quit).");
  EXPECT_EQ(f["recovery_instructions"],
            "Simply start Tavrin normally again: no data is lost; stores live in the data folder on disk.");
}

// The check tests writing by creating a probe file, so a healthy run has to remove it again. The
// folder is listed and searched for the probe's name prefix, since the full name differs from run
// to run.
TEST_F(OwnStateChecks, AHealthyDataFolderKeepsNoProbe) {
  const DiagnosticCheckResult r = check_data_paths();
  EXPECT_TRUE(r.findings.empty());
  EXPECT_EQ(r.detail["writable"], true);
  EXPECT_EQ(r.detail["data_dir"].get<std::string>().find("Alex"), std::string::npos);  // redacted
  auto listing = pf::files().list_directory(data());
  ASSERT_TRUE(listing.ok());
  for (const auto& e : listing.value)
    EXPECT_EQ(e.name.find(".tavrin_diag_probe_"), std::string::npos) << e.name;
}

// Two independent problems are set up at once. On Windows the read-only attribute on a folder does
// not stop files from being created in it, so the flag alone would leave the probe working; the
// failed write needs its own cause, the file that already has the probe's name.
TEST_F(OwnStateChecks, AReadOnlyFolderAndAProbeThatCannotBeCreated) {
  const std::string folder = data();
  ASSERT_EQ(pf::files().set_file_attributes(folder, pf::file_attr::directory | pf::file_attr::readonly), 0);
  // The probe's name is fixed by the process id and the (stopped) clock; a
  // file of that name makes the exclusive create fail.
  sim::clock_control().set_manual(true);
  const std::string probe =
      wp::join(folder, ".tavrin_diag_probe_" + std::to_string(pf::processes().current_process_id()) + "_" +
                           std::to_string(pf::clock().wall_ns()) + ".tmp");
  put(probe, "someone else's");
  const DiagnosticCheckResult r = check_data_paths();
  ASSERT_EQ(ids(r), (std::vector<std::string>{"data_paths.data_dir_readonly_flag",
                                              "data_paths.data_dir_not_writable"}));
  const std::string shown = redact(folder);
  // The flags are 0x10 for a directory plus 0x01 for read-only, the two set above.
  EXPECT_EQ(r.findings[0]["evidence"][0], "attribute flags: 0x11 on " + shown);
  EXPECT_EQ(r.findings[1]["evidence"],
            Json::array({"probe write failed: [WinError 80] The file exists", "folder: " + shown}));
  EXPECT_EQ(r.detail["writable"], false);
  EXPECT_FALSE(testing::exists(probe));  // the delete is attempted whatever happened
}

// A file with the folder's name blocks its creation. The real folder has to be removed first, and
// removing a directory works only while it is empty, so nothing may be stored in it before this
// point.
TEST_F(OwnStateChecks, AMissingFolderThatCannotBeCreatedStopsThere) {
  const std::string folder = data();
  ASSERT_EQ(pf::files().remove_directory(folder), 0);
  put(folder, "a file where the folder belongs");
  const DiagnosticCheckResult r = check_data_paths();
  ASSERT_EQ(ids(r), std::vector<std::string>{"data_paths.data_dir_missing"});
  EXPECT_EQ(r.findings[0]["severity"], "serious");
  EXPECT_EQ(r.findings[0]["confidence"], 0.9);
  // Without a folder there is nothing to probe, so the key is absent and not false.
  EXPECT_FALSE(r.detail.contains("writable"));
}

TEST_F(OwnStateChecks, TheFrameCaptureToolAndItsLicence) {
  DiagnosticCheckResult r = check_bundled_files();
  const std::optional<std::string> binary = capture::find_binary();
  ASSERT_TRUE(binary.has_value());
  // The licence may lie in the tools folder or beside the binary. Both copies are deleted before
  // the check, each only if it exists, because the two places can be the same folder and a failed
  // delete would end the test.
  const std::string tools = wp::join(core::paths::resource_dir(), "tools");
  const std::string license = wp::join(tools, "PresentMon-LICENSE.txt");
  if (testing::exists(license)) {
    ASSERT_EQ(pf::files().delete_file(license), 0);
  }
  const std::string beside = wp::join(wp::parent(*binary), "PresentMon-LICENSE.txt");
  if (testing::exists(beside)) {
    ASSERT_EQ(pf::files().delete_file(beside), 0);
  }
  r = check_bundled_files();
  ASSERT_EQ(ids(r), std::vector<std::string>{"bundled_files.presentmon_license_missing"});
  EXPECT_EQ(r.findings[0]["evidence"][1], "looked for license in: " + redact(tools));
  EXPECT_TRUE(r.detail["presentmon_license"].is_null());

  // A copy beside the binary is enough to clear the finding, and its redacted path is then
  // reported.
  put(beside, "MIT License");
  r = check_bundled_files();
  EXPECT_TRUE(r.findings.empty());
  EXPECT_EQ(r.detail["presentmon_license"], redact(beside));

  // The licence stays in place here, so the one finding is about the binary.
  ASSERT_EQ(pf::files().delete_file(*binary), 0);
  r = check_bundled_files();
  ASSERT_EQ(ids(r), std::vector<std::string>{"bundled_files.presentmon_missing"});  // never both
  std::string folders;
  // Builds the expected text from the production list of folders, joined the way the check joins
  // them, and so follows changes to that list.
  for (const std::string& f : capture::tool_folders()) folders += (folders.empty() ? "" : " and ") + f;
  EXPECT_EQ(r.findings[0]["evidence"][0],
            redact("searched: " + folders + " for PresentMon.exe / presentmon.exe / PresentMon-x64.exe"));
  EXPECT_TRUE(r.detail["presentmon_binary"].is_null());
}

// Sets up seven stores, of which five give findings and two are accepted. Too large, unreadable
// and unparsable are kept apart by the finding id, so a store that is merely locked is not
// described as damaged.
TEST_F(OwnStateChecks, StoresAreReadWithTheirCapAndNeverCalledCorruptWhenUnread) {
  DiagnosticCheckResult r = check_config_stores();
  EXPECT_EQ(r.detail, Json::parse(R"({"stores_known": 22, "stores_present": 0})"));

  // The two quotes count towards the length: the cap minus 2 letters makes exactly the cap, which
  // passes. The next store has one letter more and must be reported as oversize, not parsed in a
  // shortened form.
  put(store("benchmark_results.json"),
      "\"" + std::string(STORE_READ_CAP - 2, 'a') + "\"");                               // exactly the cap
  put(store("learned_games.json"), "\"" + std::string(STORE_READ_CAP - 1, 'a') + "\"");  // one more
  // A directory with a store's name exists but cannot be opened as a file, which gives the access
  // denied error expected below.
  testing::mkdirs(store("learned_model.json"));
  put(store("tavrin_profile.json"), "{\"a\": 1}");
  ASSERT_EQ(sim::files_control::inject_sharing_violation(store("tavrin_profile.json"), 5), 0);
  put(store("tavrin_history.json"), "[]");
  ASSERT_EQ(sim::files_control::set_access_denied(store("tavrin_history.json"), true), 0);
  // Broken JSON with a line end, control characters, a backslash and quotes, so that the shown
  // excerpt has to escape each of them. The long tail makes it exceed the excerpt's length.
  put(store("consent.json"), "{\"granted\": tru\r\n\x01\t\\ 'x' " + std::string(200, 'z'));
  put(store("situational.json"), "{\"ok\": NaN, \"ok\": 2}");  // what Python's reader accepts
  r = check_config_stores();
  EXPECT_EQ(ids(r), (std::vector<std::string>{
                        "config_stores.oversize.learned_games.json", "config_stores.read.learned_model.json",
                        "config_stores.read.tavrin_profile.json", "config_stores.read.tavrin_history.json",
                        "config_stores.parse.consent.json"}));
  // Counts what exists, whether or not it could be read: the directory and the two unreadable
  // files are included.
  EXPECT_EQ(r.detail["stores_present"], 7);
  EXPECT_EQ(r.findings[0]["evidence"][0], "read reached the 4194304-character cap before end of file");
  EXPECT_EQ(r.findings[1]["evidence"][0], "open/read error: [WinError 5] Access is denied");
  EXPECT_EQ(
      r.findings[2]["evidence"][0],
      "open/read error: [WinError 32] The process cannot access the file because it is being used by another "
      "process");
  const Json& parse = r.findings[4];
  // Tests that the text starts with this prefix; the parser's own wording after it is left open.
  EXPECT_EQ(parse["evidence"][0].get<std::string>().rfind("parse error: ", 0), 0u);
  // The excerpt holds the first 120 characters of the raw text. The part before the run of z has
  // 25, which leaves 95 of them. The cut comes before the escaping, so the escaped text shown is
  // longer than 120.
  EXPECT_EQ(parse["evidence"][1], "content starts: '{\"granted\": tru\\r\\n\\x01\\t\\\\ \\'x\\' " +
                                      std::string(120 - 25, 'z') + "'");
  EXPECT_EQ(parse["disruption_warning"],
            "Renaming consent.json resets that feature's saved state (it re-learns/re-measures).");
  EXPECT_EQ(parse["recovery_instructions"],
            "The old content stays in consent.json.bak: rename it back to restore the previous state.");
}

// Goes from a free port to the program's own listener, then to foreign ones and finally to an
// unreadable table. Listeners stay in place once added, so each foreign case uses a port of its
// own.
TEST_F(OwnStateChecks, TheLoopbackPortsListener) {
  DiagnosticCheckResult r = check_loopback_port();
  EXPECT_TRUE(r.findings.empty());
  EXPECT_EQ(r.detail,
            Json::parse(R"({"port": 7331, "listening": false, "listener_pid": null, "own_process": false})"));

  const std::uint32_t self = pf::processes().current_process_id();
  // A listener on the IPv6 wildcard address counts too, and the program's own process id makes it
  // no finding.
  sim::add_tcp_listener(sim().root(), {pf::net::af_inet6, "::", 7331, self});
  r = check_loopback_port();
  EXPECT_TRUE(r.findings.empty());
  EXPECT_EQ(r.detail["own_process"], true);

  struct Case {
    const char* port;
    std::uint32_t pid;
    const char* slug;
    const char* image;
  };
  sim::SimProcess old;
  old.name = "TAVRIN.exe";
  old.image_path = "D:\\Old\\TAVRIN.exe";
  const std::uint32_t other = sim::add_process(sim().root(), old);
  // The PORT texts carry blanks or a plus sign, which the check has to accept as std::stoi does
  // below. A process named like the program, from another folder, is treated as a second copy. A
  // process id that matches no process is shown as unknown process, and the conflict is still
  // reported.
  const Case cases[] = {{"8101", 6312, "port_conflict", "steam.exe"},
                        {" 8102 ", other, "other_tavrin", "TAVRIN.exe"},
                        {"+8103", 424242, "port_conflict", "unknown process"}};
  for (const Case& c : cases) {
    const auto port = static_cast<std::uint16_t>(std::stoi(c.port));
    sim::add_tcp_listener(sim().root(), {pf::net::af_inet, "127.0.0.1", port, c.pid});
    ASSERT_EQ(pf::environment().set_environment_variable("PORT", std::string(c.port)), 0);
    r = check_loopback_port();
    ASSERT_EQ(r.findings.size(), 1u) << c.port;
    const Json& f = r.findings[0];
    EXPECT_EQ(f["finding_id"], std::string("loopback_port.") + c.slug);
    // Another copy of the program is harmless enough for info, while a foreign program on the port
    // is a warning.
    EXPECT_EQ(f["severity"], std::string(c.slug) == "other_tavrin" ? "info" : "warning");
    const std::string p = std::to_string(port);
    EXPECT_EQ(f["problem"], "Port " + p + " is held by another process (" + c.image + ", pid " +
                                std::to_string(c.pid) +
                                "): Tavrin's UI falls back to a random port when its default is taken.");
    EXPECT_EQ(f["evidence"][0],
              "127.0.0.1:" + p + " LISTEN owned by pid " + std::to_string(c.pid) + " (" + c.image + ")");
    EXPECT_EQ(r.detail["listener_pid"], c.pid);
  }
  ASSERT_EQ(pf::environment().set_environment_variable("PORT", std::string("7331x")), 0);
  EXPECT_EQ(server_port(), 7331);
  // A table that cannot be read makes the check unavailable, even though the listener added
  // earlier is still there. The port must not be reported as free.
  sim::fail_tcp_listeners(sim().root(), 5);
  r = check_loopback_port();
  EXPECT_FALSE(r.available);
  EXPECT_EQ(r.reason, "TCP listener table not readable: [WinError 5] Access is denied");
}

// A line goes into one bucket at most, and crash is tested before benchmark, and benchmark before
// error: a critical line that mentions a benchmark is a crash, and an error line that mentions one
// is not counted as a general error. A benchmark line at INFO counts when it says that it failed.
TEST_F(OwnStateChecks, TheLogLinesBucketOnce) {
  struct Case {
    const char* line;
    const char* bucket;
  };
  const Case cases[] = {
      {"2026-12-15 10:00:00,123 [ERROR] capture: benchmark aborted", "benchmark"},
      {"2026-12-15 10:00:00,123 [CRITICAL] crash: benchmark thread died", "crash"},
      {"Traceback (most recent call last):", "crash"},
      {"x: Uncaught exception in TavrinSentinel", "crash"},
      {"2026-12-15 10:00:00,123 [ERROR] sentinel: restore failed", "error"},
      {"2026-12-15 10:00:00,123 [INFO] capture: benchmark failed to start", "benchmark"},
      {"2026-12-15 10:00:00,123 [INFO] capture: benchmark done", ""},
      {"2026-12-15 10:00:00,123 [WARNING] x: error rate fine", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(log_bucket(c.line), c.bucket) << c.line;
}

// The count and the kept lines are separate. There is one error at the start and eight late ones,
// so the count is 9, while the list keeps the newest six, late 2 to late 7. The kept lines have
// lost their surrounding blanks.
TEST(LogScanText, SplitsAtEveryLineEndAndKeepsTheNewestLines) {
  // CR-only, LF and CR LF endings in one text; a phrase in any case.
  std::string text = "[ERROR] a\r[info] TRACEBACK (most recent call last):\r\n[Error] Benchmark b\n\r\n";
  for (int i = 0; i < 8; ++i) text += "  [error] late " + std::to_string(i) + "  \r";
  LogScan scan;
  scan_log_text(text, scan);
  EXPECT_EQ(scan.crash.count, 1u);
  EXPECT_EQ(scan.benchmark.count, 1u);
  EXPECT_EQ(scan.benchmark.last, std::vector<std::string>{"[Error] Benchmark b"});
  EXPECT_EQ(scan.error.count, 9u);
  ASSERT_EQ(scan.error.last.size(), LOG_MAX_MATCHES);
  EXPECT_EQ(scan.error.last.front(), "[error] late 2");
  EXPECT_EQ(scan.error.last.back(), "[error] late 7");
}

// Begins without a log, which makes the scan unavailable instead of clean. Then come the oldest
// rotation alone and all three files together, so the second result is built on the text written
// for the first.
TEST_F(OwnStateChecks, TheLogScanReadsTheRotationsOldestFirst) {
  DiagnosticCheckResult r = check_log_scan();
  EXPECT_FALSE(r.available);
  EXPECT_EQ(
      r.reason,
      "no tavrin.log found in the data folder: either logging never initialized or this is a first run");

  const std::string logs = log_dir();
  // Windows paths do not depend on case, so the comparison ignores it.
  EXPECT_TRUE(wp::iequals(logs, core::admin_state::subdirectory(core::admin_state::LOGS)));  // elevated
  std::string two;
  for (int i = 0; i < 20; ++i)
    two += "2026-12-15 10:00:00,123 [ERROR] sentinel: failure " + std::to_string(i) + "\r\n";
  // Mentions a benchmark but is critical, so it adds to crash and leaves the benchmark count at
  // zero.
  two += "2026-12-15 10:00:01,000 [CRITICAL] crash: benchmark worker\n";
  put(wp::join(logs, "tavrin.log.2"), two);
  r = check_log_scan();
  ASSERT_TRUE(r.available);
  EXPECT_EQ(r.detail["files_scanned"], Json::array({"tavrin.log.2"}));
  EXPECT_EQ(r.detail["counts"], Json::parse(R"({"crash": 1, "error": 20, "benchmark": 0})"));
  EXPECT_EQ(ids(r), (std::vector<std::string>{"log_scan.recent_crashes", "log_scan.recent_errors"}));
  const Json& errors = r.findings[1]["evidence"];
  ASSERT_EQ(errors.size(), 6u);
  // Of the failures numbered 0 to 19 the newest six remain as evidence, 14 to 19, oldest first,
  // while the problem text gives the full count of 20.
  EXPECT_EQ(errors[0], "2026-12-15 10:00:00,123 [ERROR] sentinel: failure 14");
  EXPECT_EQ(errors[5], "2026-12-15 10:00:00,123 [ERROR] sentinel: failure 19");
  EXPECT_EQ(r.findings[1]["problem"], "The log records 20 error entries in its recent window.");

  // Only the tail of a long log; an unreadable one is skipped with a warning.
  put(wp::join(logs, "tavrin.log"), std::string(200000, 'x') + "\n[ERROR] benchmark: late\n");
  put(wp::join(logs, "tavrin.log.1"), "[ERROR] early\n");
  ASSERT_EQ(sim::files_control::set_access_denied(wp::join(logs, "tavrin.log.1"), true), 0);
  std::vector<std::string> warnings;
  // The replacement sink writes into a local vector by reference. The previous sink has to be put
  // back before this test ends, or a later log call would reach a vector that no longer exists.
  auto previous = core::log_hook::set_sink([&](const core::log_hook::Record& rec) {
    if (rec.level == core::log_hook::Level::warning) warnings.push_back(rec.message);
  });
  r = check_log_scan();
  core::log_hook::set_sink(previous);
  EXPECT_EQ(r.detail["files_scanned"], Json::array({"tavrin.log.2", "tavrin.log"}));
  // The small rotation is read whole, the long log adds exactly the tail limit, and the refused
  // file adds nothing.
  EXPECT_EQ(r.detail["bytes_scanned"], two.size() + LOG_TAIL_BYTES);
  EXPECT_EQ(r.detail["counts"]["benchmark"], 1);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "log scan failed for tavrin.log.1: [WinError 5] Access is denied");
}

// The counterpart of the elevated case above: without administrator rights the log lies directly
// in the data folder.
TEST_F(UnelevatedOwnState, TheLogOfAnUnelevatedRunIsInTheDataFolder) {
  EXPECT_TRUE(wp::iequals(log_dir(), core::paths::data_dir()));
}

}  // namespace
}  // namespace tavrin::diag
