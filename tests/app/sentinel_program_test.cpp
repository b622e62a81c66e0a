// The sentinel across the program and its headless restore: the program's
// own applies while watching are taken into the protected baseline rather
// than alerted, and the uninstaller's "--restore-everything" worker, which
// runs the sentinel's hooks around its journal writes, leaves a baseline that
// a restart in sentinel mode watches without a false alert. The auto-restorer
// heals a drift through the journal, which the headless restore undoes like
// any other owned change.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "app/running_program.h"
#include "core/admin_state.h"
#include "core/paths.h"
#include "core/recovery_store.h"
#include "protect/restore_everything.h"
#include "protect/sentinel.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/registry.h"
#include "tavrin/platform/sim/files_control.h"
#include "tavrin/platform/sim/registry_control.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::app {
namespace {

namespace sentinel = protect::sentinel;
namespace preg = platform::reg;
using json = core::Json;

// Both keys are read and written under HKEY_LOCAL_MACHINE, which the calls name separately as the
// root.
constexpr const char* kGraphics = "SYSTEM\\CurrentControlSet\\Control\\GraphicsDrivers";
constexpr const char* kDeviceGuard = "SYSTEM\\CurrentControlSet\\Control\\DeviceGuard";

// Each case starts one or more program processes over the same simulated root, so registry and
// data files written by one process are what the next one finds.
class SentinelProgramTest : public testing::SimTest {
 protected:
  void TearDown() override {
    // The pin on the data directory is dropped before the base class takes the simulated PC down,
    // so it cannot carry over into the next case.
    core::admin_state::unpin_data_dir();
    SimTest::TearDown();
  }
  static json get(testing::RunningProgram& program, const std::string& path) {
    // Parsing runs without exceptions: a body that is not JSON gives a discarded value instead of
    // ending the test here.
    return json::parse(program.get(path).body, nullptr, false);
  }
  // The status once a pass after `since` (a last_tick, or null) has been counted.
  static json after_pass(testing::RunningProgram& program, const json& since) {
    json s;
    // Polls up to 2000 times with 10 ms between, about 20 seconds plus the requests. With `since`
    // at 100.0 a last_tick of 100.0 keeps waiting and 100.5 returns; with null, the first numeric
    // last_tick is enough. On a timeout the last status is returned, so the caller's own checks
    // have to notice it.
    for (int i = 0; i < 2000; ++i) {
      s = get(program, "/api/sentinel/status");
      if (s["last_tick"].is_number() &&
          (!since.is_number() || s["last_tick"].get<double>() > since.get<double>()))
        return s;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return s;
  }
  static bool alerted(const json& alerts, const std::string& id) {
    // Alerts are matched by setting_id alone, whatever their kind or restore outcome.
    for (const json& a : alerts["alerts"])
      if (a["setting_id"] == id) return true;
    return false;
  }
  // Reads the simulated registry directly, not through the program, so it shows what was really
  // written. A missing value gives nullopt, which no expected number equals.
  std::optional<std::uint32_t> tdr() {
    auto v = platform::sim::RegistryControl(sim().root())
                 .peek(platform::RootKey::local_machine, kGraphics, "TdrDelay");
    if (!v) return std::nullopt;
    return preg::decode_dword(v->data);
  }
  static json protected_baseline() {
    const sentinel::DocRead doc = sentinel::read_doc(sentinel::baseline_path(), true);
    // An unreadable baseline becomes a null JSON value, and the comparisons on it then fail in the
    // test.
    return doc.doc ? *doc.doc : json();
  }
};

TEST_F(SentinelProgramTest, OwnWritesAreAdoptedInEveryProcessThatWrites) {
  {
    // The inner scope ends the first process before the baseline file is read and the headless
    // worker starts.
    testing::RunningProgram program(TAVRIN_PROGRAM, sim().root());
    ASSERT_TRUE(program.open_session()) << program.diagnostics();
    const std::string csrf = program.csrf_token();
    ASSERT_EQ(program.post("/api/mode", R"({"mode": "sentinel"})", csrf).status, 200);
    // One pass is waited for before anything is applied, so the writes below happen while the
    // sentinel is already watching.
    after_pass(program, nullptr);

    ClientResponse r = program.post("/api/module/advanced/apply", R"({"tdr_delay": true})", csrf);
    ASSERT_EQ(r.status, 200) << r.body;
    // The apply must really change the registry; otherwise the check for no drift would pass
    // without testing anything.
    ASSERT_EQ(tdr(), 10u) << r.body;
    r = program.post("/api/module/os/apply", "{}", csrf);
    ASSERT_EQ(r.status, 200) << r.body;
    // A pass after both sees nothing to report: they were Tavrin's own writes.
    const json before = get(program, "/api/sentinel/status")["last_tick"];
    // The mode is left and entered again, then a last_tick later than `before` is awaited.
    // `before` was read after both applies had answered, so an older pass cannot satisfy the wait.
    ASSERT_EQ(program.post("/api/mode", R"({"mode": "active"})", csrf).status, 200);
    ASSERT_EQ(program.post("/api/mode", R"({"mode": "sentinel"})", csrf).status, 200);
    const json status = after_pass(program, before);
    EXPECT_EQ(status["drift_count"], 0) << status;
    const json alerts = get(program, "/api/sentinel/alerts");
    EXPECT_EQ(alerts["alerts"], json::array()) << alerts;
    EXPECT_EQ(program.stop(), 0);
  }
  // The program has stopped, so this is the baseline as it was left on disk.
  json baseline = protected_baseline();
  EXPECT_EQ(baseline["settings"]["tdr_delay"]["current"], 10);
  EXPECT_EQ(baseline["reason"], "entered sentinel mode");

  // The uninstaller's restore puts TdrDelay back, and its own hooks take that into the baseline.
  const testing::ProgramExit restore =
      testing::run_program_to_end(TAVRIN_PROGRAM, sim().root(), {"--restore-everything"});
  // The apply had set 10 and the restore returns the value to 2. The baseline has to move from 10
  // to 2 with it, or the next start would see a difference.
  EXPECT_EQ(tdr(), 2u) << restore.err;
  baseline = protected_baseline();
  EXPECT_EQ(baseline["settings"]["tdr_delay"]["current"], 2);

  // Restarted in sentinel mode, the program watches without a transition error or a false alert.
  testing::RunningProgram program(TAVRIN_PROGRAM, sim().root());
  ASSERT_TRUE(program.open_session()) << program.diagnostics();
  EXPECT_EQ(get(program, "/api/mode")["transition_errors"], json::array());
  const json status = after_pass(program, nullptr);
  EXPECT_EQ(status["running"], true) << status;
  // With a baseline still at 10, the restored 2 would look like a drift of tdr_delay and raise an
  // alert here.
  EXPECT_FALSE(alerted(get(program, "/api/sentinel/alerts"), "tdr_delay"));
  EXPECT_EQ(program.stop(), 0);
}

TEST_F(SentinelProgramTest, ADriftIsPutBackThroughTheJournalAndRestoreEverythingUndoesIt) {
  // This handle changes the registry without going through the program, which makes its writes
  // foreign changes to the sentinel.
  platform::sim::RegistryControl reg(sim().root());
  {
    testing::RunningProgram program(TAVRIN_PROGRAM, sim().root());
    ASSERT_TRUE(program.open_session()) << program.diagnostics();
    const std::string csrf = program.csrf_token();
    ClientResponse r = program.post("/api/mode", R"({"mode": "sentinel"})", csrf);
    ASSERT_EQ(r.status, 200) << r.body;
    const json effects = json::parse(r.body)["effects"];
    EXPECT_NE(std::find(effects.begin(), effects.end(),
                        "Sentinel is watching. Supported drifted settings go back to your baseline; "
                        "security-sensitive settings are only reported."),
              effects.end())
        << effects;
    // A pass completes before the drift is made, so the sentinel is watching from the untouched
    // values and 8 counts as a change from 2.
    after_pass(program, nullptr);
    // The two pokes cover both kinds of drift: TdrDelay is a setting the restorer puts back, while
    // the virtualization setting is security-sensitive and is only reported.
    reg.poke(platform::RootKey::local_machine, kGraphics, "TdrDelay", preg::dword_value(8));
    reg.poke(platform::RootKey::local_machine, kDeviceGuard, "EnableVirtualizationBasedSecurity",
             preg::dword_value(0));
    // Entering the mode again must not take the drifted values in as the new baseline: the alert
    // below still measures 8 against 2.
    ASSERT_EQ(program.post("/api/mode", R"({"mode": "active"})", csrf).status, 200);
    ASSERT_EQ(program.post("/api/mode", R"({"mode": "sentinel"})", csrf).status, 200);
    json tdr_alert, vbs_alert;
    // An alert can be listed before its restore outcome is known, so the feed is read again until
    // the tdr_delay alert has a "restore" field, for up to 3000 rounds of 10 ms. Each round
    // overwrites both copies with the newest state.
    for (int i = 0; i < 3000 && !tdr_alert.contains("restore"); ++i) {
      const json feed = get(program, "/api/sentinel/alerts");
      for (const json& a : feed["alerts"]) {
        if (a["setting_id"] == "tdr_delay") tdr_alert = a;
        if (a["setting_id"] == "vbs") vbs_alert = a;
      }
      if (!tdr_alert.contains("restore")) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(tdr_alert["restore"], "applied") << tdr_alert;
    EXPECT_EQ(tdr_alert["restored"], true);
    EXPECT_TRUE(tdr_alert["restored_at"].is_number());
    // The alert carries the values as text, "8" and "2", although the registry holds them as
    // REG_DWORD.
    EXPECT_EQ(tdr_alert["restored_from"], "8");
    EXPECT_EQ(tdr_alert["restored_to"], "2");
    EXPECT_EQ(tdr_alert["restore_type"], "REG_DWORD");
    // The comparison covers the type as well as the number, so a heal that wrote "2" as a string
    // would fail.
    EXPECT_EQ(reg.peek(platform::RootKey::local_machine, kGraphics, "TdrDelay"), preg::dword_value(2));
    EXPECT_EQ(vbs_alert["kind"], "drift_sensitive") << vbs_alert;
    EXPECT_FALSE(vbs_alert.contains("restore"));
    // The reported setting must still hold the poked 0, which proves that the restorer left it
    // alone.
    EXPECT_EQ(reg.peek(platform::RootKey::local_machine, kDeviceGuard, "EnableVirtualizationBasedSecurity"),
              preg::dword_value(0));

    const json s = get(program, "/api/sentinel/restore/status");
    EXPECT_EQ(s["ok"], true);
    EXPECT_EQ(s["running"], true);
    EXPECT_EQ(s["enabled"], true);
    EXPECT_EQ(s["heals"], 1) << s;
    // An assertion, because the lines below index the first entry and an empty ledger has none.
    ASSERT_FALSE(s["ledger"].empty()) << s;
    EXPECT_EQ(s["ledger"][0]["code"], "applied");
    EXPECT_EQ(s["ledger"][0]["from"], "8");
    EXPECT_EQ(s["ledger"][0]["to"], "2");
    EXPECT_EQ(s["ledger"][0]["type"], "REG_DWORD");
    EXPECT_EQ(s["ledger"][0]["persisted"], true);
    EXPECT_EQ(program.stop(), 0);
  }
  // Read after the program has stopped, so the entry is known to have reached the disk.
  const sentinel::DocRead journal = sentinel::read_doc(
      platform::winpath::join(core::recovery_store::directory(false), "sentinel_owned_changes.json"), true);
  ASSERT_TRUE(journal.doc) << journal.problem;
  const json& prior = (*journal.doc)["entries"]["tdr_delay"]["prior"];
  EXPECT_EQ(prior["state"], "value");
  // The prior value is the drifted 8 that the heal replaced, not the baseline's 2. Undoing the
  // entry therefore leads back to 8. Type 4 is REG_DWORD.
  EXPECT_EQ(prior["value"], 8);
  EXPECT_EQ(prior["type"], 4);
  const std::string log = testing::program_detail::read_file(
      platform::sim::files_control::host_path(core::admin_state::log_dir() + "\\tavrin.log"));
  EXPECT_NE(log.find("sentinel-restore: tdr_delay put back to the baseline (8 -> 2, REG_DWORD)"),
            std::string::npos);

  // Restore everything undoes the heal like any owned change.
  const testing::ProgramExit restore =
      testing::run_program_to_end(TAVRIN_PROGRAM, sim().root(), {"--restore-everything"});
  const json report = json::parse(
      testing::program_detail::read_file(platform::sim::files_control::host_path(
          core::paths::data_dir() + "\\" + std::string(protect::restore_everything::kReportName))),
      nullptr, false);
  bool listed = false;
  // A row without an id counts as an empty string, so it cannot match or throw.
  for (const json& row : report["items"])
    listed = listed || row.value("id", "") == "journal:sentinel:tdr_delay";
  EXPECT_TRUE(listed) << report.dump() << restore.err;
  // TdrDelay went from 2 to 8 by the poke, back to 2 by the heal, and to 8 again by the undo.
  // Restore everything takes back the program's own write, not the foreign one before it.
  EXPECT_EQ(reg.peek(platform::RootKey::local_machine, kGraphics, "TdrDelay"), preg::dword_value(8));

  // A restart in the stored "sentinel" mode starts the engine and then the restorer.
  testing::RunningProgram restarted(TAVRIN_PROGRAM, sim().root());
  ASSERT_TRUE(restarted.open_session()) << restarted.diagnostics();
  EXPECT_EQ(get(restarted, "/api/mode")["transition_errors"], json::array());
  EXPECT_EQ(after_pass(restarted, nullptr)["running"], true);
  const json s = get(restarted, "/api/sentinel/restore/status");
  EXPECT_EQ(s["running"], true) << s;
  // The count is carried over from the earlier process, and the first pass after the restart has
  // not healed the 8 a second time.
  EXPECT_EQ(s["heals"], 1);
  EXPECT_EQ(restarted.stop(), 0);
}

}  // namespace
}  // namespace tavrin::app
