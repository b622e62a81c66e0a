// AMD's Radeon settings over the simulated ADLX runtime: availability, the
// session and its failures, Anti-Lag applied record-first with Chill and put
// back exactly, the refusals before any write, and the older snapshot's
// validation and replay.
#include "gpu/amd_settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/feature_journal.h"
#include "core/log_hook.h"
#include "core/recovery_store.h"
#include "core/safe_write.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/sim/gpu_control.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::gpu::amd_settings {
namespace {

namespace pf = tavrin::platform;
namespace gc = tavrin::platform::sim::gpu_control;
namespace fj = tavrin::core::feature_journal;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Identity expected in the journal row that apply() writes. It has to be exact, because a restore
// refuses to touch an adapter whose device_id differs from the recorded one.
const Json kAdapter = {
    {"vendor_id", "0x1002"}, {"device_id", "0x747e"}, {"revision_id", "0xc8"}, {"subsystem_id", "0xe454"}};
const char* kEnabledNote =
    "Enabled AMD Radeon Anti-Lag. This reduces input latency and improves frame-time consistency by pacing "
    "CPU "
    "work just ahead of the GPU \u2014 it does not increase average FPS.";

// Runs the settings code against the simulated amd-desktop profile. SetUp resets the module's
// state and registers the journal owner that apply() and revert() record under, and messages
// logged as amd_settings are collected so that a test can check the wording.
class AmdSettings : public testing::SimTest {
 protected:
  std::string profile() const override { return "amd-desktop"; }
  void SetUp() override {
    SimTest::SetUp();
    reset_for_testing();
    register_feature_owner();
    // The sink captures this, so it must not outlive the fixture. The earlier sink is kept and put
    // back first thing in TearDown.
    previous_ = core::log_hook::set_sink([this](const core::log_hook::Record& r) {
      if (r.logger == "amd_settings") logged_.push_back(r.message);
    });
  }
  void TearDown() override {
    core::log_hook::set_sink(previous_);
    reset_for_testing();
    // One test shortens the wait for the operation lock. Passing nullopt clears that override, so
    // the short wait does not leak into later tests.
    set_op_wait_for_testing(std::nullopt);
    fj::unregister_owner(RECORD_OWNER);
    SimTest::TearDown();
  }
  // Returns a copy of the first simulated adapter. Changing the copy has no effect until it is
  // handed back through set_radeon, which replaces the whole adapter list with that one entry.
  static gc::AmdAdapter radeon() { return gc::amd_adapters().at(0); }
  static void set_radeon(const gc::AmdAdapter& a) { gc::set_amd_adapters({a}); }
  static Json entries() { return fj::entries(RECORD_OWNER); }
  // Checks that the ADLX session was closed: no interface is still held and no initialisation is
  // outstanding. It is called after failed openings as well as successes, since an early return
  // must release what it had already acquired.
  static void expect_torn_down() {
    const gc::AdlxCalls c = gc::adlx_calls();
    EXPECT_EQ(c.held, 0);
    EXPECT_EQ(c.initialised, 0);
  }
  // Writes the older snapshot as raw bytes, so tests can plant malformed text as easily as valid
  // JSON.
  static void put_snapshot(const std::string& text) {
    core::safe_write::write_bytes(snap_path(), text, core::safe_write::Fsync::off, true);
  }
  static bool snapshot_there() { return pf::files().get_file_attributes(snap_path()).ok(); }
  std::vector<std::string> logged_;
  core::log_hook::Sink previous_;
};

// Follows one full round trip. Anti-Lag starts off and Chill on; apply() leaves Anti-Lag on and
// Chill off, so the journal has to hold both earlier values for revert() to bring the pair back.
TEST_F(AmdSettings, AntiLagIsRecordedWithChillBeforeTheWriteAndPutBackExactly) {
  const Json a = available();
  EXPECT_EQ(a["available"], true);
  EXPECT_EQ(a["runtime_version"], "1.1.1.1");
  EXPECT_EQ(a["mode"], MODE);
  EXPECT_EQ(status(), (Json{{"available", true},
                            {"readable", true},
                            {"supported", true},
                            {"anti_lag_active", false},
                            {"current_value", false},
                            {"adapter", "AMD Radeon RX 7800 XT"},
                            {"snapshot_present", false}}));
  expect_torn_down();

  EXPECT_EQ(apply(), (Json{{"ok", true}, {"changed", true}, {"note", kEnabledNote}}));
  expect_torn_down();
  EXPECT_THAT(logged_, ::testing::Contains(
                           "ADLX: Radeon Anti-Lag enabled on AMD Radeon RX 7800 XT (prior state recorded)"));
  const Json row = entries()[RECORD_KEY];
  // The recorded prior holds the values from before the write: anti_lag false and chill true, not
  // the false that Chill shows afterwards. A row taken after the write would make the restore
  // leave Chill off.
  EXPECT_TRUE(core::change_journal::values_equal(
      row["prior"], Json{{"adapter", kAdapter}, {"anti_lag", false}, {"chill", true}}))
      << row["prior"].dump();
  EXPECT_TRUE(radeon().anti_lag);
  EXPECT_FALSE(radeon().chill);
  EXPECT_EQ(status()["snapshot_present"], true);

  // The simulator's write log keeps growing, so its length is noted here and the entries from
  // apply() are skipped below. What remains must be exactly anti_lag=0 followed by chill=1, which
  // fixes the order of the restore too.
  const std::size_t before = gc::adlx_calls().writes.size();
  const Json back = revert();
  EXPECT_EQ(back["ok"], true) << back.dump();
  EXPECT_EQ(back["note"], "Restored AMD Radeon Anti-Lag and Radeon Chill to their exact prior state.");
  EXPECT_TRUE(back["report"].is_array());
  const std::vector<std::string> writes = gc::adlx_calls().writes;
  EXPECT_EQ(std::vector<std::string>(writes.begin() + static_cast<long>(before), writes.end()),
            (std::vector<std::string>{"anti_lag=0", "chill=1"}));
  EXPECT_FALSE(radeon().anti_lag);
  EXPECT_TRUE(radeon().chill);
  EXPECT_THAT(logged_, ::testing::Contains("ADLX: Anti-Lag/Chill restored from the protected record"));
  // A completed restore removes its row. The refused restores in a later test keep theirs, so the
  // original values can still be recovered.
  EXPECT_FALSE(entries().contains(RECORD_KEY));
  expect_torn_down();
}

// The vendor decides how a missing runtime is explained. The table feeds raw probe output with
// mixed case, padding, blank lines and both line endings; text without a known vendor id, such as
// an error message or nothing at all, gives unknown.
TEST_F(AmdSettings, TheVendorProbeWordsTheMissingRuntime) {
  struct Case {
    const char* output;
    const char* vendor;
  } cases[] = {
      {"PCI\\VEN_1002&DEV_747E\r\n", "amd"},
      {"pci\\ven_1022&dev_15bf\r\n\r\nPCI\\VEN_10DE&DEV_2786\r\n", "amd"},
      {"  PCI\\VEN_10DE&DEV_2786  \r\n", "nvidia"},
      {"PCI\\VEN_8086&DEV_A788\n", "intel"},
      {"Get-CimInstance : Zugriff verweigert\r\n", "unknown"},
      {"", "unknown"},
  };
  for (const Case& c : cases) EXPECT_EQ(vendor_of_probe(c.output), c.vendor) << c.output;

  // No runtime on the Radeon PC: the probe finds its AMD controller.
  ASSERT_EQ(pf::files().delete_file("C:\\Windows\\System32\\amdadlx64.dll"), 0u);
  // The reset comes after the deletion, so the calls below start from the missing DLL and not from
  // anything kept from before. status(), apply() and revert() must then give the same reason.
  reset_for_testing();
  const std::string missing =
      "AMD GPU present but the ADLX runtime (amdadlx64.dll) is missing \u2014 the AMD driver is too old or "
      "incomplete; update AMD Software: Adrenalin Edition.";
  EXPECT_EQ(status(), (Json{{"available", false}, {"reason", missing}}));
  EXPECT_EQ(apply(), (Json{{"ok", false}, {"reason", missing}}));
  EXPECT_EQ(revert(), (Json{{"ok", false}, {"reason", missing}}));
  EXPECT_EQ(available()["mode"], MODE);
}

// Separates a runtime that loads but cannot state its version from one that works until a session
// is opened. The first shows up in available(); the others leave available true and make status()
// unreadable with a reason naming the failed step.
TEST_F(AmdSettings, AFailingVersionQueryAndEachOpeningFailure) {
  gc::set_adlx_version(std::nullopt);
  EXPECT_EQ(available()["reason"],
            "ADLX runtime loaded but ADLXQueryFullVersion failed \u2014 the AMD driver install looks broken; "
            "reinstall it.");
  // Makes the version query succeed again, so the failures in the table below are reached.
  gc::set_adlx_version(281479271743489ull);
  struct Case {
    const char* method;
    const char* reason;
  } cases[] = {
      {"ADLXInitialize", "ADLXInitialize failed (ADLX_RESULT 1)"},
      {"GetGPUs", "IADLXSystem::GetGPUs failed"},
      {"At_GPUList", "ADLX GPU list yielded no adapter"},
      {"Get3DSettingsServices", "Get3DSettingsServices failed"},
      {"Get.anti_lag", "GetAntiLag interface failed"},
  };
  for (const Case& c : cases) {
    gc::fail_adlx(c.method, 1);
    EXPECT_EQ(status(), (Json{{"available", true}, {"readable", false}, {"reason", c.reason}})) << c.method;
    expect_torn_down();
    // Clears the injected failure before the next case. Otherwise an earlier step, such as
    // ADLXInitialize, would keep failing and hide the later one under test.
    gc::fail_adlx(c.method, 0);
  }
  // An empty adapter list has its own reason, distinct from the At_GPUList case above, where the
  // list exists but handing out its entry fails.
  gc::set_amd_adapters({});
  EXPECT_EQ(status()["reason"], "ADLX enumerated no GPUs");
  expect_torn_down();
}

// Goes through the outcomes that must stop apply() before it touches the driver. For the adapter
// cases the write log must not grow and no journal row may appear, so a refusal leaves nothing for
// a later restore to act on.
TEST_F(AmdSettings, EveryRefusalBeforeTheWriteChangesNothing) {
  const std::string chill_needed =
      "could not query Radeon Chill (its state is needed for an exact revert) \u2014 aborted before writing "
      "(safe)";
  gc::AmdAdapter no_chill = radeon();
  no_chill.chill_interface = false;
  gc::AmdAdapter unsupported = radeon();
  unsupported.anti_lag_supported = false;
  gc::AmdAdapter already = radeon();
  already.anti_lag = true;
  already.chill = false;
  struct Case {
    const char* name;
    gc::AmdAdapter adapter;
    Json answer;
  } cases[] = {
      {"no Chill interface", no_chill, {{"ok", false}, {"reason", chill_needed}}},
      {"unsupported",
       unsupported,
       {{"ok", false},
        {"reason", "Radeon Anti-Lag is not supported on this GPU/driver \u2014 nothing was changed."}}},
      {"already on",
       already,
       {{"ok", true}, {"changed", false}, {"note", "Radeon Anti-Lag is already enabled."}}},
  };
  for (const Case& c : cases) {
    set_radeon(c.adapter);
    const std::size_t writes = gc::adlx_calls().writes.size();
    EXPECT_EQ(apply(), c.answer) << c.name;
    EXPECT_EQ(gc::adlx_calls().writes.size(), writes) << c.name;
    EXPECT_FALSE(entries().contains(RECORD_KEY)) << c.name;
    expect_torn_down();
  }

  // Another AMD operation holds the operation lock past the wait.
  set_radeon(gc::AmdAdapter{});
  set_op_wait_for_testing(std::chrono::milliseconds(20));
  {
    // The guard is held here while apply() runs on a second thread and has to give up after the 20
    // ms wait. The join sits inside the guard's scope, so the lock cannot be released early and
    // let apply() through.
    OpGuard held;
    ASSERT_TRUE(held.held());
    Json busy;
    std::thread other([&] { busy = apply(); });
    other.join();
    EXPECT_EQ(busy, (Json{{"ok", false}, {"reason", BUSY}}));
  }

  // An older snapshot, then an unreadable store.
  put_snapshot("{}");
  // The planted file is only an empty object, yet it blocks apply(): its presence is enough,
  // whether or not its content would pass validation.
  EXPECT_EQ(apply()["blocked_by"], "older_snapshot");
  // The snapshot has to go first, or the next refusal would still be reported as older_snapshot
  // instead of store_problem.
  ASSERT_EQ(pf::files().delete_file(snap_path()), 0u);
  core::safe_write::write_text(
      pf::winpath::join(core::recovery_store::directory(true), "amd_settings_owned_changes.json"), "[]");
  EXPECT_EQ(apply(), (Json{{"ok", false},
                           {"blocked_by", "store_problem"},
                           {"reason",
                            "Tavrin could not read the AMD recovery record. Nothing was changed. Check "
                            "storage access and try again."}}));
  EXPECT_FALSE(radeon().anti_lag);
}

// Null records that Chill had no state to restore, which differs from false, meaning it was off.
// The loop then checks the writes of both apply() and revert(), as neither may touch Chill here.
TEST_F(AmdSettings, ChillUnsupportedIsRecordedAsNullAndNeverWritten) {
  gc::AmdAdapter a = radeon();
  a.chill_supported = false;
  a.chill = false;
  set_radeon(a);
  ASSERT_EQ(apply()["changed"], true);
  EXPECT_EQ(entries()[RECORD_KEY]["prior"]["chill"], nullptr);
  ASSERT_EQ(revert()["ok"], true);
  for (const std::string& w : gc::adlx_calls().writes)
    EXPECT_THAT(w, ::testing::Not(StartsWith("chill"))) << w;
}

TEST_F(AmdSettings, ARestoreLeavesAUserChangeAndAnotherAdapterAlone) {
  ASSERT_EQ(apply()["changed"], true);
  gc::AmdAdapter changed = radeon();
  changed.anti_lag = false;  // the user turned it off again in AMD Software
  set_radeon(changed);
  // The setting no longer holds the value apply() wrote, so restoring could override a newer
  // choice. The restore refuses and keeps its row.
  const Json left = revert();
  EXPECT_EQ(left["ok"], false);
  EXPECT_TRUE(entries().contains(RECORD_KEY));
  EXPECT_EQ(gc::adlx_calls().writes.back(), "anti_lag=1") << "nothing was written by the restore";

  gc::AmdAdapter swapped = radeon();
  // Anti-Lag is switched back on so that the value matches again. That leaves the changed
  // device_id as the reason for the refusal.
  swapped.anti_lag = true;
  swapped.device_id = "0x73bf";
  set_radeon(swapped);
  const Json other = revert();
  EXPECT_EQ(other["ok"], false);
  EXPECT_EQ(other["reason"], std::string(OTHER_ADAPTER) + " " + MANUAL_RECOVERY);
  EXPECT_TRUE(entries().contains(RECORD_KEY));
  EXPECT_TRUE(radeon().anti_lag);
  expect_torn_down();
}

// The older snapshot, with no protected record: each refusal keeps the file.
TEST_F(AmdSettings, TheOlderSnapshotIsValidatedAndReplayedOnlyWhenItIsTheOlderBuilds) {
  const std::string manual = MANUAL_RECOVERY;
  // A valid older snapshot in which only device_id is filled in. The null ids do not prevent a
  // match, as the successful replay at the end of this test shows.
  const Json good = {{"schema_version", 1},
                     {"setting_id", SETTING_ID},
                     {"prev_value", false},
                     {"adapter",
                      {{"vendor_id", nullptr},
                       {"device_id", "0x747e"},
                       {"revision_id", nullptr},
                       {"subsystem_id", nullptr}}},
                     {"chill_prev_enabled", true}};
  // Copies the valid snapshot and replaces one field, so each refusal built with it comes from
  // that field alone.
  auto with = [&](const char* key, const Json& v) {
    Json s = good;
    s[key] = v;
    return s.dump();
  };
  struct Case {
    const char* name;
    std::string text;
    std::string reason;
  } refusals[] = {
      {"not JSON", "{not json",
       "snapshot file is corrupt \u2014 refusing to guess a value to restore; the file was kept for "
       "inspection. " +
           manual},
      {"schema 2", with("schema_version", 2),
       "snapshot rejected (snapshot schema 2 unsupported) \u2014 refusing to guess. " + manual},
      {"setting", with("setting_id", "x"),
       "snapshot rejected (snapshot is for a different setting) \u2014 refusing to guess. " + manual},
      {"no adapter", with("adapter", Json{{"device_id", ""}}),
       "snapshot rejected (snapshot adapter identity missing) \u2014 refusing to guess. " + manual},
      {"chill", with("chill_prev_enabled", "yes"),
       "snapshot rejected (snapshot Chill state invalid) \u2014 refusing to guess. " + manual},
      {"other adapter", with("adapter", Json{{"device_id", "0x73bf"}}),
       "snapshot was taken on a different adapter (device_id: snapshot '0x73bf' vs current '0x747e') \u2014 "
       "refusing to apply it. " +
           manual},
  };
  EXPECT_EQ(revert()["reason"],
            "no snapshot found \u2014 nothing recorded to restore (apply() never ran, or this was already "
            "reverted). " +
                manual);
  for (const Case& c : refusals) {
    put_snapshot(c.text);
    EXPECT_EQ(revert(), (Json{{"ok", false}, {"reason", c.reason}})) << c.name;
    EXPECT_TRUE(snapshot_there()) << c.name;
  }

  // Anti-Lag off while the older build recorded it on: changed since, left alone.
  put_snapshot(with("prev_value", true));
  EXPECT_EQ(
      revert()["reason"],
      "Radeon Anti-Lag was changed after an earlier version of Tavrin changed it, so Tavrin left it as it is "
      "now and kept its record of the original. " +
          manual);
  EXPECT_TRUE(snapshot_there());
  EXPECT_EQ(apply()["blocked_by"], "older_snapshot");

  // The older build's Anti-Lag on, Chill off: Anti-Lag off, then Chill on.
  gc::AmdAdapter a = radeon();
  // Sets up the state in which the older snapshot may be replayed: Anti-Lag on, with prev_value
  // false and chill_prev_enabled true still on file. The restore writes anti_lag=0, then chill=1,
  // and deletes the file only in this successful case.
  a.anti_lag = true;
  a.chill = false;
  set_radeon(a);
  put_snapshot(good.dump());
  const std::size_t before = gc::adlx_calls().writes.size();
  EXPECT_EQ(revert(),
            (Json{{"ok", true}, {"note", "Restored AMD Radeon Anti-Lag to its prior state (disabled)."}}));
  const std::vector<std::string> writes = gc::adlx_calls().writes;
  EXPECT_EQ(std::vector<std::string>(writes.begin() + static_cast<long>(before), writes.end()),
            (std::vector<std::string>{"anti_lag=0", "chill=1"}));
  EXPECT_FALSE(snapshot_there());
  expect_torn_down();
}

}  // namespace
}  // namespace tavrin::gpu::amd_settings
