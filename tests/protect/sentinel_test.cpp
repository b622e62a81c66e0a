// The sentinel's baseline, stores, write hold and adoption against a
// simulated PC: captures and their refusals, the observation-only fall-back,
// fail-closed reads and saves, the target mapping, holds during a journal
// write and what a write, a restore and a keep take into the baseline.
#include "protect/sentinel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/change_journal.h"
#include "core/changegate.h"
#include "core/log_capture.h"
#include "core/paths.h"
#include "core/protected_files.h"
#include "core/recovery_store.h"
#include "core/safe_write.h"
#include "support/sim_files.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/registry.h"
#include "tavrin/platform/security.h"
#include "tavrin/platform/sim/files_control.h"
#include "tavrin/platform/sim/registry_control.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::protect::sentinel {
namespace {

namespace pf = tavrin::platform;
namespace preg = tavrin::platform::reg;
namespace psim = tavrin::platform::sim;
namespace cj = tavrin::core::change_journal;
namespace wp = tavrin::platform::winpath;

// Path of the graphics driver key without its root; callers pass local_machine beside it, so the
// same text serves registry pokes, fault injection and watch targets.
constexpr const char* kGraphics = "SYSTEM\\CurrentControlSet\\Control\\GraphicsDrivers";

// Matches by substring, so a test can pin one telling fragment of a log line without its prefix or
// trailing detail. An empty list gives false.
bool has(const std::vector<std::string>& lines, const std::string& text) {
  for (const auto& l : lines)
    if (l.find(text) != std::string::npos) return true;
  return false;
}

// Shared fixture: helpers that change the simulated PC behind the engine's back, plant store files
// directly, and build scans from rows that a test controls.
class SentinelTest : public testing::SimTest {
 protected:
  // Returns a fresh control by value on each call. Faults and values live behind the simulator's
  // root, so a fault injected through one temporary can be cleared through another.
  psim::RegistryControl regctl() { return psim::RegistryControl(sim().root()); }
  // Pokes the value straight into the simulated registry, past the journal and its hooks, so to
  // the engine this is a change made by someone else.
  void set_tdr(std::uint32_t v) {
    regctl().poke(pf::RootKey::local_machine, kGraphics, "TdrDelay", preg::dword_value(v));
  }
  static std::string store() { return core::recovery_store::directory(true); }
  // Writes raw text into the recovery store without going through the engine's own save, so a test
  // can plant content that the engine would not produce, such as an old schema or bytes that are
  // not text.
  static void put_protected(const std::string& name, const std::string& text) {
    core::protected_files::ProtectedFile f =
        core::protected_files::new_protected_file(wp::join(store(), name));
    f.write(text);
    f.close();
  }
  static void put_data(const std::string& name, const std::string& text) {
    core::safe_write::write_text(wp::join(core::paths::data_dir(), name), text, "utf-8", true);
  }
  // Reads the file again from the protected store instead of asking an engine, so an expectation
  // on it proves what was saved and not what is held in memory. Without a document the result is a
  // null Json.
  static Json protected_doc() {
    DocRead r = read_doc(baseline_path(), true);
    return r.doc ? *r.doc : Json();
  }
  // Replaces the store's security descriptor with one that also grants access to the built-in
  // Users group, after which the engine refuses the store. An ASSERT that fails here returns from
  // this helper, not from the test that called it.
  void weaken_store() {
    auto weak =
        pf::sddl_to_security_descriptor("O:BAG:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1301bf;;;BU)");
    ASSERT_TRUE(weak.ok());
    ASSERT_EQ(psim::files_control::set_descriptor(store(), weak.value), 0u);
  }
  // A scan answering `rows`, or failing when `fail`.
  static EngineOptions rows_of(const std::vector<Json>* rows, const bool* fail = nullptr) {
    EngineOptions o;
    // The lambda captures the two pointers, not the rows themselves, so a test can reassign its
    // vector or flag and the same engine sees the change at its next scan. Both must outlive the
    // engine.
    o.scan = [rows, fail] {
      if (fail && *fail) throw std::runtime_error("registry gone");
      return *rows;
    };
    return o;
  }
  // The defaults describe a setting that was read normally and is at stock. An unreadable one is
  // spelled as a null current, state "unknown" and read state "unreadable".
  static Json row(const std::string& id, const Json& current, const std::string& state = "stock",
                  const Json& read_state = "value", const Json& reg_type = 4) {
    return Json{{"id", id},      {"state", state},     {"current", current},   {"label", id + " label"},
                {"cat", "Test"}, {"sensitive", false}, {"reg_type", reg_type}, {"read_state", read_state}};
  }
};

TEST_F(SentinelTest, ACaptureSavesEveryWatchedSettingToTheProtectedStore) {
  // No options are given, so this engine uses its real scan against the simulated registry; the
  // expected 27 is the number of watched settings and has to move with the catalog.
  SentinelEngine engine;
  const Json r = engine.capture_baseline(REASON_ENTERED);
  ASSERT_TRUE(r["ok"].get<bool>()) << r;
  EXPECT_EQ(r["baseline_count"], 27);
  EXPECT_EQ(r["restore_authorized"], true);
  EXPECT_EQ(r["message"], "Baseline saved for observation and restoration.");
  const Json doc = protected_doc();
  EXPECT_EQ(doc["schema"], 2);
  EXPECT_EQ(doc["reason"], "entered sentinel mode");
  ASSERT_EQ(doc["settings"].size(), 27u);
  EXPECT_TRUE(doc["settings"].contains("tcp_interface_latency"));
  const Json& tdr = doc["settings"]["tdr_delay"];
  for (const char* key : {"state", "current", "label", "cat", "sensitive", "reg_type", "read_state"})
    EXPECT_TRUE(tdr.contains(key)) << key;
  EXPECT_EQ(tdr["cat"], "GPU");
  // What the routes show carries no value; the copies handed out do.
  const Json view = engine.baseline_view();
  EXPECT_EQ(view["count"], 27);
  EXPECT_FALSE(view["settings"]["tdr_delay"].contains("current"));
  EXPECT_EQ(canon(engine.baseline_entry("tdr_delay")), canon(tdr));
  EXPECT_EQ(canon(engine.restorable_baseline_entry("tdr_delay")), canon(tdr));
  // An id that is not a string is answered with null instead of an exception.
  EXPECT_TRUE(engine.baseline_entry(Json(3)).is_null());
  // A new engine (a restart) loads it with its authority.
  SentinelEngine again;
  EXPECT_EQ(again.status()["baseline_count"], 27);
  EXPECT_EQ(again.status()["restore_authorized"], true);
}

TEST_F(SentinelTest, CapturesThatCannotSucceedKeepThePreviousBaseline) {
  // Both ids are in the catalog and both enter the first baseline; the cases below then take hags
  // away or make it unreadable.
  std::vector<Json> rows = {row("tdr_delay", 2), row("hags", 2)};
  bool fail = false;
  SentinelEngine engine(rows_of(&rows, &fail));
  ASSERT_TRUE(engine.capture_baseline(REASON_ENTERED)["ok"].get<bool>());
  const Json before = engine.baseline_entry("hags");

  struct Case {
    const char* name;
    std::vector<Json> rows;
    bool fail;
    const char* reason;
    const char* message;
  } cases[] = {
      {"scan fails", rows, true, "scan_failed",
       "the read-only settings scan failed \u2014 no baseline was captured."},
      {"nothing readable",
       {row("tdr_delay", nullptr, "unknown", "unreadable")},
       false,
       "empty_scan",
       "No usable settings were read; your previous baseline was kept."},
      {"a catalog id missing",
       {row("tdr_delay", 2)},
       false,
       "partial_scan",
       "Some baseline settings could not be read; the previous baseline was kept."},
      {"a new entry unreadable",
       {row("tdr_delay", 2), row("hags", nullptr, "unknown", "unreadable")},
       false,
       "partial_scan",
       "Some baseline settings could not be read; the previous baseline was kept."},
  };
  for (const Case& c : cases) {
    // The engine's scan points at these two variables, so assigning them sets up the case without
    // building a new engine, and the baseline from the first capture stays in place through the
    // loop.
    rows = c.rows;
    fail = c.fail;
    // Taken just before the capture, so a higher number afterwards can be put down to this capture
    // and not to an earlier case.
    const core::changegate::Generation before_capture = core::changegate::generation();
    const Json r = engine.capture_baseline(REASON_REFRESHED);
    // Past the scan, a refused capture still refuses what was admitted under the old reference.
    if (!c.fail && std::string(c.reason) == "partial_scan") {
      EXPECT_GT(core::changegate::generation(), before_capture) << c.name;
    }
    EXPECT_EQ(r, (Json{{"ok", false}, {"reason", c.reason}, {"message", c.message}})) << c.name;
    // Whatever the refusal, the entry must equal the copy taken after the first capture, so a
    // failed refresh costs the user nothing.
    EXPECT_EQ(engine.baseline_entry("hags"), before) << c.name;
  }
}

TEST_F(SentinelTest, AnIdTheCatalogDroppedLeavesTheBaselineWithARefresh) {
  std::vector<Json> rows = {row("tdr_delay", 2), row("retired_row", 1)};
  SentinelEngine engine(rows_of(&rows));
  ASSERT_TRUE(engine.capture_baseline(REASON_ENTERED)["ok"].get<bool>());
  // This has the same shape as the refused "catalog id missing" case: one row fewer than the
  // baseline. It succeeds here because retired_row is not a catalog id, so its absence is no
  // failed read, and the count falls from 2 to 1.
  rows = {row("tdr_delay", 2)};
  const Json r = engine.capture_baseline(REASON_REFRESHED);
  ASSERT_TRUE(r["ok"].get<bool>()) << r;
  EXPECT_EQ(r["baseline_count"], 1);
  EXPECT_TRUE(engine.baseline_entry("retired_row").is_null());
}

TEST_F(SentinelTest, AnUntrustedRecoveryStoreFallsBackToObservationOnly) {
  // Must come before the engine is built, because the engine judges the protected store while
  // loading; the io_error is expected in its status before any capture.
  weaken_store();
  SentinelEngine engine;
  EXPECT_EQ(engine.status()["baseline_problem"], "io_error");
  const Json r = engine.capture_baseline(REASON_ENTERED);
  ASSERT_TRUE(r["ok"].get<bool>()) << r;
  EXPECT_EQ(r["restore_authorized"], false);
  EXPECT_EQ(r["message"],
            "Baseline saved for observation. Run as administrator and refresh it to authorize automatic "
            "restoration.");
  const Json status = engine.status();
  EXPECT_EQ(status["restore_authorized"], false);
  // rfind with position 0 tests for a prefix, so the status may carry more detail after the fixed
  // text.
  EXPECT_EQ(status["store_problem"].get<std::string>().rfind(kObservingOnly, 0), 0u) << status;
  EXPECT_FALSE(engine.baseline_entry("tdr_delay").is_null());
  // The same id is known for comparison but withheld for restoring: a baseline that came from the
  // observation file gives no authority to write values back.
  EXPECT_TRUE(engine.restorable_baseline_entry("tdr_delay").is_null());
  const DocRead obs = read_doc(observation_path());
  ASSERT_TRUE(obs.doc);
  EXPECT_EQ((*obs.doc)["settings"].size(), 27u);
}

TEST_F(SentinelTest, ACaptureThatCannotBeSavedAnywhereChangesNothing) {
  std::vector<Json> rows = {row("tdr_delay", 2)};
  // Takes away the protected store, which leaves the observation file as the one place to save;
  // the folder made below then blocks that too.
  weaken_store();
  SentinelEngine engine(rows_of(&rows));
  // The observation file cannot be written either: a folder came to stand in
  // its place after the engine found none there.
  testing::mkdirs(observation_path());
  const Json r = engine.capture_baseline(REASON_ENTERED);
  EXPECT_EQ(
      r, (Json{{"ok", false},
               {"reason", "write_failed"},
               {"message",
                "the baseline could not be saved \u2014 nothing was changed. Check disk space/permissions on "
                "the Tavrin data folder."}}));
  // The captured row must not stay in memory either; otherwise the engine would compare against a
  // baseline that is gone after a restart.
  EXPECT_EQ(engine.status()["baseline_count"], 0);
  EXPECT_EQ(engine.status()["baseline_problem"], "write_failed");
}

TEST_F(SentinelTest, StoreReadsFailClosed) {
  testing::LogCapture logs;
  const std::string path = alerts_path();
  // The byte 0xff cannot occur in UTF-8, so the content fails as text before it is parsed. That is
  // reported as io_error, not bad_json, and the two are treated differently by the save.
  put_data(ALERTS_FILE, std::string("{\"schema\": 1, \"alerts\": [], \"x\": \"\xff\"}"));
  EXPECT_EQ(read_doc(path).problem, "io_error");
  EXPECT_TRUE(has(logs.messages(), "sentinel: cannot read sentinel_alerts.json after retries:"));
  // Never rewritten: the save refuses.
  const Persisted refused = persist_doc(path, Json{{"schema", 1}}, "io_error");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.problem, "io_error");
  EXPECT_TRUE(has(logs.messages(), "unreadable (io_error) \u2014 refusing to overwrite it"));

  // This is readable text, but NaN is not a JSON value, so the problem is bad_json. Such a file
  // may be replaced once the old one has been moved aside.
  put_data(ALERTS_FILE, "{\"schema\": NaN}");
  EXPECT_EQ(read_doc(path).problem, "bad_json");
  // A missing file is no problem at all: the problem text is empty, which leaves a first save free
  // to create it.
  EXPECT_TRUE(read_doc(wp::join(core::paths::data_dir(), "absent.json")).problem.empty());
  // A damaged file is sidelined before the new one is written.
  const Persisted saved = persist_doc(path, Json{{"schema", 1}, {"alerts", Json::array()}}, "bad_json");
  EXPECT_TRUE(saved.ok);
  EXPECT_TRUE(has(logs.messages(), "sentinel: unreadable sentinel_alerts.json (bad_json) sidelined to .bak"));
  bool aside = false;
  // The part of the sidelined name between ".corrupt." and ".bak" varies, so the search matches on
  // prefix and suffix instead of a full name.
  for (const auto& e :
       std::filesystem::directory_iterator(psim::files_control::host_path(core::paths::data_dir())))
    if (const std::string name = e.path().filename().string();
        name.rfind("sentinel_alerts.json.corrupt.", 0) == 0 && name.size() > 4 &&
        name.compare(name.size() - 4, 4, ".bak") == 0)
      aside = true;
  EXPECT_TRUE(aside);
  EXPECT_EQ((*read_doc(path).doc)["schema"], 1);

  EXPECT_TRUE(finite(Json(1.5)));
  // A JSON true is not counted as a number, although C++ would convert it to 1; the string "1"
  // below is refused in the same way.
  EXPECT_FALSE(finite(Json(true)));
  EXPECT_FALSE(finite(Json(std::nan(""))));
  EXPECT_FALSE(finite(Json("1")));
}

// What stands at a data-folder store's name: its attributes, the text read
// there (through a link, its target's) and the decoy target's own text.
struct StoreEntry {
  std::uint32_t attributes = 0;
  std::optional<std::string> text;
  std::optional<std::string> decoy;
  // Comparing all members at once catches three kinds of damage in one expectation: the link
  // replaced by a plain file, its text changed, or a write that went through the link into the
  // decoy.
  bool operator==(const StoreEntry&) const = default;
};

TEST_F(SentinelTest, ADataFolderStoreBehindALinkOrOverTheCapIsNeverRewritten) {
  const std::string decoy = "C:\\Elsewhere\\decoy.json";
  const std::string decoy_text = "{\"schema\": 1, \"alerts\": []}";
  // The padding alone is as long as the cap, so the surrounding JSON pushes the file over it. The
  // document is otherwise well formed, which leaves its size as the reason for refusal.
  const std::string big =
      "{\"schema\": 1, \"alerts\": [], \"pad\": \"" + std::string(DATA_STORE_READ_CAP, 'x') + "\"}";
  struct Case {
    const char* what;
    std::function<void(const std::string&)> plant;
  };
  const std::vector<Case> cases = {
      {"a file over the cap", [&](const std::string& p) { put_data(wp::filename(p), big); }},
      {"a link to a file",
       [&](const std::string& p) { ASSERT_EQ(psim::files_control::plant_symlink(p, decoy, false), 0u); }},
      {"a dangling link",
       [&](const std::string& p) {
         ASSERT_EQ(psim::files_control::plant_symlink(p, "C:\\Elsewhere\\missing.json", false), 0u);
       }},
      {"a junction",
       [&](const std::string& p) { ASSERT_EQ(psim::files_control::plant_junction(p, "C:\\Elsewhere"), 0u); }},
  };
  // A failed attribute lookup is recorded as 0, so an entry that disappears also shows up as a
  // difference.
  auto entry = [&](const std::string& p) {
    auto attrs = pf::files().get_file_attributes(p);
    return StoreEntry{attrs.ok() ? attrs.value.attributes : 0u, testing::text_of(p), testing::text_of(decoy)};
  };
  std::vector<Json> rows = {row("tdr_delay", 2)};
  for (const Case& c : cases) {
    for (const bool alerts : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (alerts ? " as the alert feed" : " as the observation baseline"));
      testing::put(decoy, decoy_text);
      const std::string path = alerts ? alerts_path() : observation_path();
      // The data folder has to exist before the case can plant anything inside it, and each round
      // starts on a fresh PC.
      testing::mkdirs(core::paths::data_dir());
      c.plant(path);
      if (!alerts) weaken_store();  // the observation copy is what a save falls back to
      const StoreEntry before = entry(path);
      {
        SentinelEngine engine(rows_of(&rows));
        const std::string file = alerts ? ALERTS_FILE : OBSERVATION_FILE;
        EXPECT_NE(engine.status()["store_problem"].get<std::string>().find(file + ": io_error"),
                  std::string::npos)
            << engine.status();
        const Json captured = engine.capture_baseline(REASON_ENTERED);
        if (alerts) {
          ASSERT_TRUE(captured["ok"].get<bool>()) << captured;
          // The baseline holds 2 and this row says 8, so the check has a real drift to report and
          // a reason to save the feed.
          rows = {row("tdr_delay", 8, "modified")};
          engine.check_drift(rows);  // a new alert the feed may not save
          // The alert that could not be saved is not shown from memory either, so the feed does
          // not claim something that the file lacks.
          EXPECT_EQ(engine.alerts(), Json::array());
          EXPECT_EQ(engine.ack("all")["reason"], "store_unreadable");
        } else {
          // The reason is io_error here, not write_failed as in the test above, because this
          // engine already met the bad entry when it loaded and refuses to overwrite it.
          EXPECT_EQ(captured["reason"], "io_error") << captured;
          EXPECT_EQ(engine.status()["baseline_count"], 0);
        }
        EXPECT_EQ(entry(path), before);
      }
      {
        // A later start leaves it as it was.
        SentinelEngine again(rows_of(&rows));
        EXPECT_NE(again.status()["store_problem"].get<std::string>().find("io_error"), std::string::npos);
        EXPECT_EQ(entry(path), before);
      }
      // Undoes the change to 8. Left in place, the next alert case would capture 8 as its
      // baseline, find no drift, and pass without testing the save.
      rows = {row("tdr_delay", 2)};
      // Resets the simulated PC by calling the base fixture directly. The SetUp that follows keeps
      // the calls paired, since the framework runs TearDown once more when the test ends.
      SimTest::TearDown();  // a fresh PC for the next case
      SimTest::SetUp();
    }
  }
}

TEST_F(SentinelTest, LoadedBaselinesAreCheckedEntryByEntry) {
  testing::LogCapture logs;
  // Schema 1: no type or read state; an entry without a text label is dropped.
  put_protected(
      BASELINE_FILE,
      R"({"schema": 1, "captured_at": 5.5, "reason": "entered sentinel mode", "settings": {)"
      R"("tdr_delay": {"state": "stock", "current": 2, "label": "GPU timeout", "cat": "GPU", "sensitive": false},)"
      R"("hags": {"state": "stock", "current": 2, "label": 7}}})");
  // The label of hags is the number 7, so that entry is dropped while tdr_delay survives. One bad
  // entry costs itself and not the whole baseline, but the status still reports dropped_entries.
  SentinelEngine engine;
  EXPECT_TRUE(has(logs.messages(), "sentinel: dropped 1 invalid baseline entry"));
  const Json status = engine.status();
  EXPECT_EQ(status["baseline_schema"], 1);
  EXPECT_EQ(status["baseline_count"], 1);
  EXPECT_EQ(status["baseline_problem"], "dropped_entries");
  const Json tdr = engine.baseline_entry("tdr_delay");
  // Schema 1 has no such fields; they load as null, so code that reads an entry must accept a
  // missing type and read state.
  EXPECT_TRUE(tdr["reg_type"].is_null());
  EXPECT_TRUE(tdr["read_state"].is_null());

  // A shape that is wrong loads nothing and a start does not capture over it.
  core::recovery_store::atomic_protected_json(
      baseline_path(), Json{{"schema", true}, {"captured_at", 1}, {"settings", Json::object()}});
  SentinelEngine shaped;
  // The schema is the boolean true, which must not pass for the number 1. The captured_at of 1
  // from the same file is discarded with it, as the next check shows.
  EXPECT_EQ(shaped.status()["baseline_problem"], "bad_schema");
  EXPECT_TRUE(shaped.baseline_view()["captured_at"].is_null());
  EXPECT_EQ(shaped.baseline_view()["settings"], Json::object());
}

TEST_F(SentinelTest, AnUnreadableProtectedBaselineGivesNoBaselineAndNoCapture) {
  // These leading bytes are not valid UTF-8, so the file counts as unreadable instead of damaged
  // JSON.
  put_protected(BASELINE_FILE, "\xfe\xff not text");
  SentinelEngine engine;
  EXPECT_EQ(engine.status()["baseline_problem"], "io_error");
  const Answer started = engine.start();
  // Starting succeeds without a baseline, but it must not capture one: the count below stays 0, so
  // the unreadable file is not silently replaced by whatever the PC holds now.
  EXPECT_TRUE(started.ok);
  EXPECT_EQ(started.message, kWatching);
  EXPECT_EQ(engine.status()["baseline_count"], 0);
  EXPECT_TRUE(engine.stop(5.0).ok);
}

TEST_F(SentinelTest, AnUnchangedBinaryValueComparesEqualAfterASaveAndAReload) {
  const Json bytes = Json{{"bytes", "AAEC/w=="}};
  std::vector<Json> rows = {row("blob", bytes, "stock", "value", 3)};
  SentinelEngine engine(rows_of(&rows));
  ASSERT_TRUE(engine.capture_baseline(REASON_ENTERED)["ok"].get<bool>());
  // The second engine gets its baseline from disk, so the comparison covers a full trip through
  // the saved JSON. A byte value that came back in another form would raise a false drift.
  SentinelEngine reloaded(rows_of(&rows));
  EXPECT_EQ(canon(reloaded.baseline_entry("blob")["current"]), canon(bytes));
  reloaded.check_drift(rows);
  EXPECT_EQ(reloaded.status()["drift_count"], 0);
  EXPECT_EQ(reloaded.alerts(), Json::array());
  // Value forms: the display of an absent value and of the TCP summary.
  EXPECT_EQ(fmt(nullptr), "not set");
  EXPECT_EQ(fmt(Json{{"interfaces_tuned", 2}, {"detail", Json::object()}}), "2 interface(s) tuned");
  // The number 1 and the string "1" must have different literals, or a change of type alone would
  // go unnoticed.
  EXPECT_NE(literal(Json(1)), literal(Json("1")));
  // NaN is unequal to itself, so values are compared through their canonical form, which has to be
  // the same before and after conversion for JSON.
  EXPECT_EQ(canon(Json(std::nan(""))), canon(jsonable(Json(std::nan("")))));
}

TEST_F(SentinelTest, WriteTargetsMapToWatchedSettings) {
  const std::string tcp = "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces";
  struct Case {
    std::vector<WatchTarget> targets;
    std::vector<std::string> ids;
  } cases[] = {
      {{WatchTarget::reg(pf::RootKey::local_machine, "SYSTEM\\CurrentControlSet\\Services\\Ndu", "Start")},
       {"ndu"}},
      {{WatchTarget::reg(pf::RootKey::local_machine, "\\system\\currentcontrolset\\services\\SYSMAIN\\",
                         "start")},
       {"svc_sysmain"}},
      {{WatchTarget::svc("SysMain")}, {"svc_sysmain"}},
      {{WatchTarget::reg(pf::RootKey::local_machine, tcp + "\\{abc}", "TcpAckFrequency")},
       {"tcp_interface_latency"}},
      {{WatchTarget::reg(pf::RootKey::local_machine, tcp + "\\{abc}\\deeper", "TCPNoDelay")}, {}},
      {{WatchTarget::reg(pf::RootKey::local_machine, "SOFTWARE\\Nobody", "Value")}, {}},
      {{WatchTarget::svc("SysMain"), WatchTarget::reg(pf::RootKey::local_machine, kGraphics, "TdrDelay"),
        WatchTarget::svc("sysmain")},
       {"svc_sysmain", "tdr_delay"}},
  };
  // The table fixes the matching rules: letter case and outer backslashes do not matter, a service
  // name and its registry Start value give the same id, a TCP interface key matches directly below
  // Interfaces but not one level deeper, and a repeated target yields its id once.
  for (const Case& c : cases) EXPECT_EQ(ids_for_targets(c.targets), c.ids);
}

TEST_F(SentinelTest, AHeldSettingIsNeitherComparedNorRestorable) {
  std::vector<Json> rows = {row("tdr_delay", 2), row("hags", 2)};
  SentinelEngine engine(rows_of(&rows));
  ASSERT_TRUE(engine.capture_baseline(REASON_ENTERED)["ok"].get<bool>());
  const std::vector<WatchTarget> tdr = {WatchTarget::reg(pf::RootKey::local_machine, kGraphics, "TdrDelay")};
  const auto first = engine.hold_tavrin_write(tdr);
  const auto second = engine.hold_tavrin_write(tdr);  // two overlapping writes stack
  EXPECT_EQ(engine.status()["held"], Json::array({"tdr_delay"}));
  EXPECT_TRUE(engine.restorable_baseline_entry("tdr_delay").is_null());
  // While held, the unreadable row must not count as lost coverage, since a read in the middle of
  // a write proves nothing about the setting.
  rows = {row("tdr_delay", nullptr, "unknown", "unreadable"), row("hags", 2)};
  engine.check_drift(rows);
  EXPECT_EQ(engine.status()["coverage_unknown"], Json::array());
  EXPECT_EQ(engine.status()["drift_count"], 0);
  // Nothing reported that the write landed, so this release adopts nothing. The setting remains
  // held because the second hold is still open.
  EXPECT_EQ(engine.release_tavrin_write(first)["reason"], "not_landed");
  EXPECT_EQ(engine.status()["held"], Json::array({"tdr_delay"}));
  engine.release_tavrin_write(second);
  EXPECT_EQ(engine.status()["held"], Json::array());
  // The same rows are checked again: with both holds gone, the unreadable value now shows up as
  // unknown coverage.
  engine.check_drift(rows);
  EXPECT_EQ(engine.status()["coverage_unknown"], Json::array({"tdr_delay"}));
}

// The journal's own writes through the installed hooks.
class SentinelJournalTest : public SentinelTest {
 protected:
  // The order matters: the value is set to 2 before the capture so that the baseline has a known
  // start, and the hooks are installed before any test builds a journal.
  void SetUp() override {
    SentinelTest::SetUp();
    set_tdr(2);
    engine = std::make_unique<SentinelEngine>();
    previous = cj::install_sentinel_scopes(engine.get());
    ASSERT_TRUE(engine->capture_baseline(REASON_ENTERED)["ok"].get<bool>());
  }
  void TearDown() override {
    // The previous hooks go back first, because the journal would otherwise keep a pointer to an
    // engine that the next line destroys.
    cj::install_sentinel_scopes(previous);
    engine.reset();
    SentinelTest::TearDown();
  }
  cj::Journal journal() {
    return cj::Journal(
        "advanced", cj::registry_resources({{"tdr", {pf::RootKey::local_machine, kGraphics, "TdrDelay"}}}));
  }
  std::unique_ptr<SentinelEngine> engine;
  cj::SentinelScopes* previous = nullptr;
};

TEST_F(SentinelJournalTest, AWriteThatLandedIsAdoptedAndItsDriftMemoryForgotten) {
  testing::LogCapture logs;
  // A drift to 8 is alerted once.
  set_tdr(8);
  engine->check_drift(scan_rows());
  ASSERT_EQ(engine->alerts().size(), 1u);
  // Puts the value back before the journal's first change, so the original it records is 2; the
  // restore at the end of the test depends on that.
  set_tdr(2);
  // Tavrin's own write of 10 is adopted, not drift.
  cj::Journal j = journal();
  ASSERT_TRUE(j.change("tdr", cj::registry_target(core::RegistryValue(std::uint64_t{10}))).ok);
  EXPECT_EQ(engine->baseline_entry("tdr_delay")["current"], 10);
  EXPECT_EQ(protected_doc()["settings"]["tdr_delay"]["current"], 10);
  EXPECT_TRUE(has(logs.messages(), "sentinel: baseline follows Tavrin's own change for tdr_delay"));
  engine->check_drift(scan_rows());
  // The count stays at 1 because the reference is now 10, equal to what the scan reads.
  EXPECT_EQ(engine->alerts().size(), 1u);
  // The value alerted before alerts again: its memory went with the adoption.
  set_tdr(8);
  engine->check_drift(scan_rows());
  EXPECT_EQ(engine->alerts().size(), 2u);
  // A restore that finds the value already in place still adopts it.
  set_tdr(2);
  ASSERT_TRUE(j.restore().ok);
  EXPECT_EQ(engine->baseline_entry("tdr_delay")["current"], 2);
  const Json view = engine->baseline_view();
  EXPECT_EQ(view["captured_at"], engine->status()["baseline_at"]);
}

TEST_F(SentinelJournalTest, AnUnreadableValueAfterTheWriteLeavesTheBaseline) {
  testing::LogCapture logs;
  psim::RegFault f;
  f.op = psim::RegFaultOp::query;
  f.path = kGraphics;
  f.value = "TdrDelay";
  // The fault takes effect once the value has been set, so the reads before the write work and the
  // read that should confirm it fails.
  f.after_set = true;
  regctl().inject(f);
  cj::Journal j = journal();
  (void)j.change("tdr", cj::registry_target(core::RegistryValue(std::uint64_t{10})));
  regctl().clear_faults();
  // The entry is removed, not kept at 2: the engine cannot tell what the value is now, and the old
  // reference would make Tavrin's own write look like drift.
  EXPECT_TRUE(engine->baseline_entry("tdr_delay").is_null());
  EXPECT_TRUE(has(logs.messages(), " (no longer watched until a refresh: tdr_delay)"));
}

TEST_F(SentinelJournalTest, AKeepIsRefusedWhileTheBaselineStoreHasAProblem) {
  cj::Journal j = journal();
  ASSERT_TRUE(j.change("tdr", cj::registry_target(core::RegistryValue(std::uint64_t{10}))).ok);
  set_tdr(8);  // changed since Tavrin's change
  // The next run finds a damaged baseline: nothing of it is watched, and a keep
  // cannot be saved as the reference, so the record stays.
  cj::install_sentinel_scopes(previous);
  // The hooks are removed and the engine destroyed before the file is damaged, and a new engine is
  // built afterwards, because the baseline is loaded at construction.
  engine.reset();
  core::recovery_store::atomic_protected_json(baseline_path(), Json{{"schema", 9}});
  engine = std::make_unique<SentinelEngine>();
  cj::install_sentinel_scopes(engine.get());
  ASSERT_EQ(engine->status()["baseline_problem"], "bad_schema");
  const core::StepReport kept = j.forget("tdr");
  EXPECT_FALSE(kept.ok);
  EXPECT_EQ(kept.message, "[FAILED] tdr: " + std::string(kKeepNotSaved));
  // A refused keep must also let go of its hold, or the setting would stay unwatched from then on.
  EXPECT_EQ(engine->status()["held"], Json::array());
  // With a sound baseline the keep saves the kept value first, then drops the record.
  ASSERT_TRUE(engine->capture_baseline(REASON_REFRESHED)["ok"].get<bool>());
  EXPECT_TRUE(j.forget("tdr").ok);
  EXPECT_EQ(protected_doc()["settings"]["tdr_delay"]["current"], 8);
}

}  // namespace
}  // namespace tavrin::protect::sentinel
