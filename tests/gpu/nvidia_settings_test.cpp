// NVIDIA's driver settings over the simulated driver library: loading once
// per process, the session and its failures, Power management mode applied
// read-first and record-first and reverted exactly, and the older snapshot's
// reader, classification and replay.
#include "gpu/nvidia_settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/feature_journal.h"
#include "core/log_hook.h"
#include "core/safe_write.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/sim/gpu_control.h"
#include "tavrin/platform/sim/registry_control.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::gpu::nvidia_settings {
namespace {

namespace pf = tavrin::platform;
namespace sim = tavrin::platform::sim;
namespace gc = tavrin::platform::sim::gpu_control;
namespace fj = tavrin::core::feature_journal;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The prior the journal is expected to hold when no explicit value was set, either because the
// profile has only a predefined value or because it lacks the setting altogether. Revert answers
// it by restoring the default, not by writing a number.
const Json kAbsent = Json{{"state", "absent"}};
const std::string kCheck = "Check NVIDIA Control Panel > Manage 3D Settings > Power management mode.";

// Gives each test the simulated "base" machine, a freshly reset settings module, a registered
// journal owner and a capture of the module's log lines. The helpers look at the simulated driver
// and the disk directly, so assertions on them do not lean on the code under test.
class NvidiaSettings : public testing::SimTest {
 protected:
  std::string profile() const override { return "base"; }
  void SetUp() override {
    SimTest::SetUp();
    // The driver library is loaded once per process and its outcome is kept, so without this reset
    // a test would inherit the library state an earlier test left behind.
    reset_for_testing();
    register_feature_owner();
    // The filter on the logger name keeps other modules' messages out of logged_. The lambda holds
    // this fixture's pointer, so the sink must not outlive the test; the one it replaces is kept
    // for TearDown.
    previous_ = core::log_hook::set_sink([this](const core::log_hook::Record& r) {
      if (r.logger == "nvidia_settings") logged_.push_back(r.message);
    });
  }
  // Undoes SetUp with the base class last, so the module and its journal owner are cleaned up
  // while the simulation is still in place.
  void TearDown() override {
    core::log_hook::set_sink(previous_);
    reset_for_testing();
    fj::unregister_owner(RECORD_OWNER);
    SimTest::TearDown();
  }
  static std::optional<gc::DrsSetting> pstate() { return gc::drs_setting(PREFERRED_PSTATE_ID); }
  // The defaults describe a numeric setting (type 0) whose predefined value is 5. An empty value
  // leaves only the predefined one, while set_pstate(5) gives {0, 5, 5}: the same number, but
  // explicitly set.
  static void set_pstate(std::optional<std::uint32_t> value, std::optional<std::uint32_t> predefined = 5,
                         std::uint32_t type = 0) {
    gc::set_drs_setting(PREFERRED_PSTATE_ID, gc::DrsSetting{type, value, predefined});
  }
  static Json entries() { return fj::entries(RECORD_OWNER); }
  // Writes the text as raw bytes, so malformed snapshots reach the reader exactly as the test
  // spells them.
  static void put_snapshot(const std::string& text) {
    core::safe_write::write_bytes(snap_path(), text, core::safe_write::Fsync::off, true);
  }
  static bool snapshot_there() { return pf::files().get_file_attributes(snap_path()).ok(); }
  // Every session created must also have been destroyed, including those that failed halfway, and
  // a peak of at most one shows that no two were open together.
  static void expect_sessions_closed() {
    const gc::NvapiCalls c = gc::nvapi_calls();
    EXPECT_EQ(c.open_sessions, 0);
    EXPECT_EQ(c.sessions_created, c.sessions_destroyed);
    EXPECT_LE(c.max_open_sessions, 1);
  }
  std::vector<std::string> logged_;
  core::log_hook::Sink previous_;
};

// The full round trip from a setting that has only its predefined 5. What matters at the end is
// that the explicit value is gone, not merely that the effective number is 5 again.
TEST_F(NvidiaSettings, PreferMaximumPerformanceIsRecordedFirstAndPutBackThroughTheDefault) {
  EXPECT_EQ(available(), (Json{{"available", true}, {"reason", nullptr}}));
  EXPECT_EQ(status(), (Json{{"available", true},
                            {"readable", true},
                            {"prefer_max_active", false},
                            {"current_value", 5},
                            {"is_default", true},
                            {"restore_available", false}}));

  EXPECT_EQ(apply(), (Json{{"ok", true}, {"changed", true}, {"note", PREFER_MAX_NOTE}}));
  EXPECT_THAT(logged_, ::testing::Contains("NVAPI: Power Management set to Prefer Maximum Performance (prior "
                                           "state recorded)"));
  // The row keeps both sides of the change: prior is what revert goes back to, and expected is
  // what it must still find. A different current value makes revert skip the setting.
  const Json row = entries()[RECORD_KEY];
  EXPECT_EQ(row["prior"], kAbsent);
  EXPECT_EQ(row["expected"], (Json{{"state", "value"}, {"value", 1}}));
  EXPECT_EQ(pstate(), (gc::DrsSetting{0, 1, 5}));
  {
    // The braces destroy this session before status() opens its own, which keeps the peak of one
    // open session checked at the end.
    Session s;  // a fresh session reads the saved value
    const DwordRead r = read_dword(s, PREFERRED_PSTATE_ID);
    EXPECT_EQ(r.state, DwordState::present);
    EXPECT_EQ(r.value, 1u);
    // False marks the 1 as explicitly set. A read that fell back to the driver's predefined value
    // would carry true here.
    EXPECT_EQ(r.predefined, false);
  }
  const Json after = status();
  EXPECT_EQ(after["prefer_max_active"], true);
  EXPECT_EQ(after["is_default"], false);
  EXPECT_EQ(after["restore_available"], true);

  // Taken after apply(), whose own write is already counted, so any increase seen later could come
  // only from the revert.
  const int set_calls = gc::nvapi_calls().by_entry["DRS_SetSetting"];
  const Json back = revert();
  EXPECT_EQ(back["ok"], true) << back.dump();
  EXPECT_EQ(back["note"], "Restored NVIDIA Power Management to the state it had before Tavrin changed it.");
  ASSERT_EQ(back["report"].size(), 1u);
  EXPECT_EQ(back["report"][0]["state"], "restored");
  EXPECT_EQ(back["report"][0]["name"], "Power Management mode");
  EXPECT_THAT(logged_, ::testing::Contains("NVAPI: Power Management restored from the protected record"));
  // Back through the restore-default call, never a write of some value.
  EXPECT_EQ(gc::nvapi_calls().by_entry["DRS_SetSetting"], set_calls);
  EXPECT_GE(gc::nvapi_calls().by_entry["DRS_RestoreProfileDefaultSetting"], 1);
  // Writing 5 back would have left {0, 5, 5}, which looks the same by number but pins the setting.
  // Only the restore-default call gives an empty explicit value.
  EXPECT_EQ(pstate(), (gc::DrsSetting{0, std::nullopt, 5}));
  EXPECT_TRUE(entries().empty());
  EXPECT_EQ(status()["restore_available"], false);
  expect_sessions_closed();
}

// Covers three starting states in one test: the setting absent, of another type, and already at
// the wanted value. Each part sets the simulated setting anew before it acts.
TEST_F(NvidiaSettings, SettingsThatCannotBeTakenAsAValue) {
  // No value in the profile at all (-164): recorded as absent, 1 written, the default put back.
  gc::set_drs_setting(PREFERRED_PSTATE_ID, std::nullopt);
  // With the setting absent there is no number to show, so status() answers unreadable. For
  // apply() absence is still a known state that can be recorded and returned to.
  EXPECT_EQ(status(), (Json{{"available", true},
                            {"readable", false},
                            {"reason",
                             "Could not read the driver setting (ABI/driver mismatch) \u2014 will not "
                             "write."}}));
  EXPECT_EQ(apply()["changed"], true);
  EXPECT_EQ(entries()[RECORD_KEY]["prior"], kAbsent);
  EXPECT_EQ(revert()["ok"], true);
  EXPECT_EQ(pstate(), std::nullopt);

  // A setting of another type is never read as a value, and nothing is written over it.
  set_pstate(1, 5, 1);
  // The first part of this test already wrote once, so the check below compares against this
  // baseline and not against zero.
  const int set_calls = gc::nvapi_calls().by_entry["DRS_SetSetting"];
  EXPECT_EQ(status()["readable"], false);
  // The stored number is 1, the very value apply() writes. A reader that ignored the type would
  // answer "already set", so the refusal shows that the type is taken into account.
  const Json refused = apply();
  EXPECT_EQ(refused["ok"], false);
  EXPECT_EQ(
      refused["message"],
      "The change did not complete (Original state could not be read). The setting is as it was before.");
  // True here goes with an unchanged write count and an empty journal: the driver was not written
  // to, so the setting is where it started.
  EXPECT_EQ(refused["rolled_back"], true);
  EXPECT_EQ(gc::nvapi_calls().by_entry["DRS_SetSetting"], set_calls);
  EXPECT_TRUE(entries().empty());
  EXPECT_EQ(pstate(), (gc::DrsSetting{1, 1, 5}));

  // An explicit 1 already set: nothing to do and nothing recorded.
  set_pstate(1);
  // With nothing changed there must be no journal row either, or a later revert would claim an
  // explicit 1 that was there before.
  EXPECT_EQ(apply(),
            (Json{{"ok", true}, {"changed", false}, {"note", "Already set to Prefer Maximum Performance."}}));
  EXPECT_TRUE(entries().empty());
  expect_sessions_closed();
}

// The simulated save reports no error but does not keep the value, so only reading the setting
// back can reveal the failure. Apply must then return to the old state and drop its journal row.
TEST_F(NvidiaSettings, AValueThatDoesNotStickIsRolledBack) {
  gc::set_drs_save_sticks(false);
  const Json r = apply();
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["rolled_back"], true);
  // Only the two ends of the message are fixed here; the part in brackets names the step that
  // failed and is left open.
  EXPECT_THAT(r["message"].get<std::string>(), StartsWith("The change did not complete ("));
  EXPECT_THAT(r["message"].get<std::string>(), ::testing::EndsWith("). The setting is as it was before."));
  // For a failed change the reason repeats the whole message, unlike the short codes used for
  // refusals such as "record_unavailable" and "older_snapshot".
  EXPECT_EQ(r["reason"], r["message"]);
  EXPECT_TRUE(entries().empty());
  EXPECT_EQ(pstate(), (gc::DrsSetting{0, std::nullopt, 5}));

  // A rollback that cannot finish keeps the record.
  gc::set_drs_save_sticks(true);
  set_pstate(3);
  gc::fail_nvapi("DRS_SaveSettings", -1);
  const Json kept = apply();
  EXPECT_EQ(kept["ok"], false);
  EXPECT_THAT(kept["message"].get<std::string>(), HasSubstr("DRS_SaveSettings -> -1"));
  EXPECT_THAT(kept["message"].get<std::string>(), ::testing::EndsWith("The setting is as it was before."));
  expect_sessions_closed();
}

// Without elevation the simulated registry refuses the journal write. As the record comes before
// the driver call, that failure has to stop apply() with the setting untouched.
TEST_F(NvidiaSettings, ARecordThatCannotBeSavedChangesNothing) {
  sim::RegistryControl(sim().root()).set_elevated(false);
  const Json r = apply();
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["reason"], "record_unavailable");
  EXPECT_THAT(
      r["message"].get<std::string>(),
      StartsWith("Nothing was changed. Tavrin could not save the record it needs to undo this change ("));
  // Zero is the right bound because nothing earlier in this test has written to the driver.
  EXPECT_EQ(gc::nvapi_calls().by_entry["DRS_SetSetting"], 0);
  EXPECT_EQ(pstate(), (gc::DrsSetting{0, std::nullopt, 5}));
}

// Apply left 1 as the expected value, and revert finds 5. Although 5 is also the predefined
// number, it is now an explicit choice, so revert must not replace it with the default.
TEST_F(NvidiaSettings, AModeTheUserChoseSinceIsLeftAlone) {
  ASSERT_EQ(apply()["changed"], true);
  set_pstate(5);  // the control panel, between two sessions
  const Json r = revert();
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["message"], "1 setting changed after Tavrin changed it, so Tavrin left it as it is now.");
  EXPECT_EQ(r["report"][0]["state"], "skipped");
  EXPECT_EQ(pstate(), (gc::DrsSetting{0, 5, 5}));
  // The skipped row stays in the journal, so the original state is not lost when revert declines
  // to act.
  EXPECT_TRUE(entries().contains(RECORD_KEY));
}

// Fails each step of opening a session in turn. The first two rows fail before a session handle
// exists; in the last two the session has been created and must be destroyed on the way out.
TEST_F(NvidiaSettings, EverySessionFailureHasItsTextAndClosesWhatItOpened) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"Initialize", "NvAPI_Initialize failed"},
      {"DRS_CreateSession", "DRS_CreateSession failed"},
      {"DRS_LoadSettings", "DRS_LoadSettings failed"},
      {"DRS_GetBaseProfile", "DRS_GetBaseProfile failed"},
  };
  for (const auto& [entry, text] : cases) {
    SCOPED_TRACE(entry);
    gc::fail_nvapi(entry, -1);
    // The library itself loaded, so available stays true and only readable turns false, with the
    // failing step as the reason.
    EXPECT_EQ(status(), (Json{{"available", true}, {"readable", false}, {"reason", text}}));
    const Json r = apply();
    EXPECT_EQ(r["ok"], false);
    EXPECT_THAT(r["message"].get<std::string>(), HasSubstr("Original state could not be read"));
    // Code 0 clears the fault. Left in place, it would stop the next row at this step instead of
    // its own.
    gc::fail_nvapi(entry, 0);
    expect_sessions_closed();
  }
  EXPECT_TRUE(entries().empty());
  // Sessions from two threads never overlap.
  std::vector<std::thread> readers;
  // Four threads make five calls each, 20 in all, which gives overlapping sessions a chance to
  // show up in the recorded peak.
  for (int i = 0; i < 4; ++i)
    readers.emplace_back([] {
      for (int k = 0; k < 5; ++k) (void)status();
    });
  // All threads must be joined before the counters are compared, since a session still running
  // would upset them, and destroying a joinable std::thread ends the process.
  for (auto& t : readers) t.join();
  expect_sessions_closed();
}

// One interface that cannot be resolved is enough to make the whole library count as missing, even
// though the file loads.
TEST_F(NvidiaSettings, AnUnresolvedInterfaceLeavesTheLibraryMissingForTheProcess) {
  gc::set_nvapi_unresolved({pf::nvapi_codes::id_drs_restore_profile_default_setting});
  EXPECT_EQ(available(), (Json{{"available", false}, {"reason", NO_DRIVER}}));
  EXPECT_EQ(gc::nvapi_calls().loads, 1);  // the file loaded
  gc::set_nvapi_unresolved({});
  // The interface can be resolved again by now, yet the answer stays the same and the load count
  // stays at 1: the first outcome is kept and no retry takes place.
  EXPECT_EQ(available()["available"], false);
  EXPECT_EQ(status(), (Json{{"available", false}, {"reason", NO_DRIVER}}));
  EXPECT_EQ(gc::nvapi_calls().loads, 1);
  // With no library the constructor must throw, so no caller ever holds an unusable session. The
  // failure line is reached only if construction succeeds.
  try {
    Session s;
    ADD_FAILURE() << "a session opened";
  } catch (const SessionError& e) {
    EXPECT_STREQ(e.what(), "nvapi unavailable");
  }
}

// A full path leaves nothing to the DLL search order. The path is compared without regard to case,
// as Windows file names are.
TEST_F(NvidiaSettings, TheLibraryIsLoadedOnlyFromSystem32ByItsPath) {
  (void)load();
  const gc::NvapiCalls c = gc::nvapi_calls();
  ASSERT_EQ(c.load_paths.size(), 1u);
  EXPECT_TRUE(pf::winpath::iequals(c.load_paths[0], "C:\\Windows\\System32\\nvapi64.dll")) << c.load_paths[0];
  // The sizes must agree before the loop, which indexes both lists by the length of the interface
  // table. The lookups are also expected in the table's order.
  ASSERT_EQ(c.queried.size(), IFACE().size());
  for (std::size_t i = 0; i < IFACE().size(); ++i) EXPECT_EQ(c.queried[i], IFACE()[i].id);
}

// Changes only the simulated machine to one where the driver library is missing; set-up, log
// capture and helpers are inherited.
class NvidiaSettingsNoDriver : public NvidiaSettings {
 protected:
  std::string profile() const override { return "amd-desktop"; }
};

TEST_F(NvidiaSettingsNoDriver, EveryOperationSaysTheDriverIsMissingAndWritesNothing) {
  EXPECT_EQ(available(), (Json{{"available", false}, {"reason", NO_DRIVER}}));
  EXPECT_EQ(status(), (Json{{"available", false}, {"reason", NO_DRIVER}}));
  EXPECT_EQ(apply(), (Json{{"ok", false}, {"reason", NO_DRIVER}}));
  EXPECT_EQ(revert(), (Json{{"ok", false}, {"reason", NO_DRIVER}}));
  EXPECT_EQ(fj::has_record(RECORD_OWNER), false);
  // No library file was loaded at all, unlike the unresolved-interface case, where the load itself
  // succeeds and counts as 1.
  EXPECT_EQ(gc::nvapi_calls().loads, 0);
}

// ---- The older snapshot ---------------------------------------------------------------------

TEST(NvidiaOlderSnapshot, ItsReaderTakesOnlyAUsablePrior) {
  // The error field has three forms: empty for usable rows, an exact text when the JSON parses but
  // holds no usable prior, and null when parsing fails. In the last case only the start of the
  // message is checked.
  struct Case {
    const char* text;
    bool usable;
    bool driver_default;
    std::uint32_t value;
    const char* error;
  };
  // A prior must be a JSON integer from 0 to 4294967295, so 4294967296, -1, 5.0, "5" and true are
  // refused. A was_default of true wins over any prev_value, but the number 1 does not count as
  // true. A byte order mark makes the text invalid, while a trailing line break does no harm.
  const std::vector<Case> cases = {
      {R"({"prev_value": 5, "was_default": false})", true, false, 5, ""},
      {R"({"prev_value": 0})", true, false, 0, ""},
      {R"({"prev_value": 4294967295})", true, false, 4294967295u, ""},
      {R"({"was_default": true})", true, true, 0, ""},
      {R"({"was_default": true, "prev_value": 3})", true, true, 0, ""},
      {"{\"prev_value\": 5}\r\n", true, false, 5, ""},
      {R"({"prev_value": true})", false, false, 0, "no usable prior value"},
      {R"({"prev_value": 4294967296})", false, false, 0, "no usable prior value"},
      {R"({"prev_value": -1})", false, false, 0, "no usable prior value"},
      {R"({"prev_value": 5.0})", false, false, 0, "no usable prior value"},
      {R"({"prev_value": "5"})", false, false, 0, "no usable prior value"},
      {R"({"was_default": 1})", false, false, 0, "no usable prior value"},
      {R"([5])", false, false, 0, "not a JSON object"},
      {"\xEF\xBB\xBF{\"prev_value\": 5}", false, false, 0, nullptr},
      {R"({"prev_value": NaN})", false, false, 0, nullptr},
      {"not json", false, false, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const OlderSnapshot s = parse_older_snapshot(c.text);
    // Must be an ASSERT, because the usable branch dereferences prior.
    ASSERT_EQ(s.prior.has_value(), c.usable) << s.error;
    if (c.usable) {
      EXPECT_EQ(s.prior->driver_default, c.driver_default);
      // With the driver default chosen the number has no meaning, so it is not compared.
      if (!c.driver_default) {
        EXPECT_EQ(s.prior->value, c.value);
      }
    } else if (c.error) {
      EXPECT_EQ(s.error, c.error);
    } else {
      EXPECT_THAT(s.error, StartsWith("not valid JSON ("));
    }
  }
}

// A read equal to the prior is already back, an explicit 1 is still Tavrin's change, a failed read
// is unreadable, and anything else was changed since. The last group lets replay leave later
// choices alone.
TEST(NvidiaOlderSnapshot, AReadIsClassedAgainstThePrior) {
  const OlderPrior five{false, 5};
  const OlderPrior by_default{true, 0};
  const DwordRead explicit5{DwordState::present, 5, false};
  const DwordRead explicit1{DwordState::present, 1, false};
  const DwordRead predefined1{DwordState::present, 1, true};
  const DwordRead absent{DwordState::absent, std::nullopt, std::nullopt};
  const DwordRead other{DwordState::present, 3, false};
  // A default-constructed read stands for an error, so a result that was never filled in cannot
  // pass for a value.
  const DwordRead error{};
  EXPECT_EQ(legacy_state(five, explicit5), OlderState::already_back);
  EXPECT_EQ(legacy_state(five, explicit1), OlderState::still_prefer_max);
  EXPECT_EQ(legacy_state(five, absent), OlderState::changed_since);
  EXPECT_EQ(legacy_state(five, other), OlderState::changed_since);
  EXPECT_EQ(legacy_state(five, error), OlderState::unreadable);
  EXPECT_EQ(legacy_state(by_default, absent), OlderState::already_back);
  // The number is 1, but it comes from the driver's own default and not from an explicit setting,
  // so there is nothing left to undo. The explicit 1 on the next line is the opposite case.
  EXPECT_EQ(legacy_state(by_default, predefined1), OlderState::already_back);
  EXPECT_EQ(legacy_state(by_default, explicit1), OlderState::still_prefer_max);
  EXPECT_EQ(legacy_state(by_default, explicit5), OlderState::changed_since);
}

TEST(NvidiaSettingRecord, ARecordOfAnotherTypeIsNeverAValue) {
  std::vector<std::uint8_t> record = write_record(PREFERRED_PSTATE_ID, 1);
  EXPECT_EQ(record.size(), 12320u);
  // The first four bytes, read little-endian, are the structure's version word: its size in the
  // low 16 bits and version 1 above them, so 65536 + 12320 = 77856.
  EXPECT_EQ(record[0] | (record[1] << 8) | (record[2] << 16) | (record[3] << 24), 77856);
  const DwordRead r = decode_read(0, record);
  EXPECT_EQ(r.state, DwordState::present);
  EXPECT_EQ(r.value, 1u);
  EXPECT_EQ(r.predefined, false);
  // The type follows the 4-byte version, the name of 2048 two-byte characters and the 4-byte
  // setting id: 4 + 4096 + 4 = 4104. Changing the low byte is enough, as the field is
  // little-endian.
  record[4104] = 1;  // settingType: a text setting
  EXPECT_EQ(decode_read(0, record).state, DwordState::error);
  EXPECT_FALSE(decode_read(0, record).value);
  // The status decides before the buffer does: -164 means absent and another failure means error,
  // whatever the record holds.
  EXPECT_EQ(decode_read(-164, record).state, DwordState::absent);
  EXPECT_EQ(decode_read(-5, write_record(PREFERRED_PSTATE_ID, 1)).state, DwordState::error);
  // Sixteen bytes end long before the type field, so the decoder has to reject the buffer by its
  // length and not read past it.
  EXPECT_EQ(decode_read(0, std::vector<std::uint8_t>(16, 0)).state, DwordState::error);
}

// Goes through the outcomes in which nothing is replayed: apply blocked by the snapshot, no record
// of any kind, and snapshot files that cannot be used.
TEST_F(NvidiaSettings, AnOlderSnapshotBlocksApplyUntilRevertReplaysIt) {
  // A directory entry of that name counts.
  ASSERT_EQ(pf::files().create_directory(snap_path(), nullptr), 0u);
  EXPECT_EQ(apply(), (Json{{"ok", false},
                           {"reason", "older_snapshot"},
                           {"message",
                            "An earlier Tavrin change to this setting is still on record. Press Revert "
                            "to put back the value it replaced, then apply again."}}));
  // The directory has to go before the rest: the next revert expects no snapshot at all, and a
  // file of the same name is written after that.
  ASSERT_EQ(pf::files().remove_directory(snap_path()), 0u);

  const std::string nothing =
      "Nothing to restore: Tavrin has no record of changing NVIDIA Power Management on this PC, so nothing "
      "was "
      "changed.";
  EXPECT_EQ(revert(), (Json{{"ok", false}, {"reason", nothing}, {"message", nothing}}));

  struct Bad {
    const char* text;
    const char* error;
  };
  for (const Bad& b :
       {Bad{"[1]", "not a JSON object"}, Bad{R"({"prev_value": true})", "no usable prior value"}}) {
    put_snapshot(b.text);
    const std::string text = std::string("The older snapshot file could not be used (") + b.error +
                             "), so nothing was changed. " + kCheck;
    EXPECT_EQ(revert(), (Json{{"ok", false}, {"reason", text}, {"message", text}}));
    // An unusable file is kept, so a failed revert does not destroy the only trace of the earlier
    // change.
    EXPECT_TRUE(snapshot_there());
  }
  put_snapshot("{oops");
  EXPECT_THAT(revert()["message"].get<std::string>(),
              StartsWith("The older snapshot file could not be used (not valid JSON ("));
  EXPECT_TRUE(snapshot_there());
}

// No apply() runs here, so the journal is empty and revert works from the snapshot file alone.
// Each row pairs a recorded prior with the value the driver holds now.
TEST_F(NvidiaSettings, TheOlderSnapshotIsReplayedByWhatTheSettingReadsNow) {
  struct Case {
    const char* name;
    const char* snapshot;
    std::optional<std::uint32_t> value_now;
    Json answer;
    bool file_kept;
    gc::DrsSetting after;
  };
  const std::string changed =
      "NVIDIA Power Management was changed after an earlier version of Tavrin changed it, so Tavrin left it "
      "as "
      "it is now and kept its record of the original.";
  // The file goes once the setting is at its prior and stays when someone changed it since. In the
  // third row was_default wins, so prev_value 3 is ignored and the explicit value is cleared. In
  // the last, 3 is neither the prior 5 nor Tavrin's 1, so it is left alone.
  const std::vector<Case> cases = {
      {"already back",
       R"({"prev_value": 5})",
       5,
       Json{
           {"ok", true},
           {"note", "NVIDIA Power Management is already back to the value it had before Tavrin changed it."}},
       false,
       {0, 5, 5}},
      {"still 1, prior written",
       R"({"prev_value": 5, "was_default": false})",
       1,
       Json{{"ok", true}, {"note", "Restored NVIDIA Power Management to its prior value (5)."}},
       false,
       {0, 5, 5}},
      {"still 1, default wins",
       R"({"was_default": true, "prev_value": 3})",
       1,
       Json{{"ok", true},
            {"note", "Restored NVIDIA Power Management to its driver default (it was not set before)."}},
       false,
       {0, std::nullopt, 5}},
      {"changed since",
       R"({"prev_value": 5})",
       3,
       Json{{"ok", false}, {"reason", changed}, {"message", changed}, {"changed_since", true}},
       true,
       {0, 3, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_pstate(c.value_now);
    put_snapshot(c.snapshot);
    EXPECT_EQ(revert(), c.answer);
    EXPECT_EQ(snapshot_there(), c.file_kept);
    EXPECT_EQ(pstate(), c.after);
    if (c.file_kept) (void)pf::files().delete_file(snap_path());
  }
  EXPECT_THAT(logged_,
              ::testing::Contains("NVAPI: Power Management reverted to prior value (5) (older snapshot)"));
  expect_sessions_closed();
}

// Takes one snapshot through four failures: a write that does not stick, a refused write, a failed
// read and a session that will not open. The file must outlast them all so that revert can be
// tried again.
TEST_F(NvidiaSettings, AnOlderReplayThatDoesNotReadBackKeepsTheFile) {
  set_pstate(1);
  put_snapshot(R"({"prev_value": 5})");
  gc::set_drs_save_sticks(false);
  const std::string text =
      "NVIDIA Power Management did not read back as restored (it reads 1 now), so Tavrin kept its older "
      "record. " +
      kCheck;
  EXPECT_EQ(revert(), (Json{{"ok", false}, {"reason", text}, {"message", text}}));
  EXPECT_TRUE(snapshot_there());

  gc::set_drs_save_sticks(true);
  gc::fail_nvapi("DRS_SetSetting", -7);
  EXPECT_EQ(revert(), (Json{{"ok", false},
                            {"reason", "DRS_SetSetting -> -7 (revert)"},
                            {"message", "Could not revert: DRS_SetSetting -> -7"}}));
  // Each fault is cleared before the next is set, so every answer belongs to a single cause.
  gc::fail_nvapi("DRS_SetSetting", 0);
  gc::fail_nvapi("DRS_GetSetting", -7);
  const std::string unreadable =
      "NVIDIA Power Management could not be read right now, so nothing was changed and Tavrin kept its older "
      "record. Try again later.";
  EXPECT_EQ(revert(), (Json{{"ok", false}, {"reason", unreadable}, {"message", unreadable}}));
  gc::fail_nvapi("DRS_GetSetting", 0);
  gc::fail_nvapi("DRS_CreateSession", -7);
  EXPECT_EQ(revert(), (Json{{"ok", false},
                            {"reason", "DRS_CreateSession failed"},
                            {"message", "Could not revert: DRS_CreateSession failed"}}));
  // Nothing rewrites the file between the failures, so this single check covers the last three
  // reverts together.
  EXPECT_TRUE(snapshot_there());
  expect_sessions_closed();
}

TEST_F(NvidiaSettings, ALegacyOnlyRevertReplaysTheSnapshotAndLeavesTheRecord) {
  // Apply has to come before the snapshot is written, because an existing snapshot makes apply()
  // refuse.
  ASSERT_EQ(apply()["changed"], true);
  put_snapshot(R"({"prev_value": 5})");
  // The true argument limits revert to the older snapshot, even though the journal holds a row for
  // the same setting.
  const Json r = revert(true);
  EXPECT_EQ(r["note"], "Restored NVIDIA Power Management to its prior value (5).");
  EXPECT_FALSE(snapshot_there());
  EXPECT_TRUE(entries().contains(RECORD_KEY));
  // The explicit 5 comes from the snapshot. Replaying the journal row, whose prior is absent,
  // would have left no explicit value.
  EXPECT_EQ(pstate(), (gc::DrsSetting{0, 5, 5}));
}

}  // namespace
}  // namespace tavrin::gpu::nvidia_settings
