// The driver frame cap over the simulated NVIDIA driver: the gates in their
// order (each writing nothing), the recorded apply and its exact revert, the
// older snapshot's replay, the guided test's arm, the suggestion, the status
// record, and the PC with neither driver (or with the Radeon backend).
#include "gpu/frame_cap.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/changegate.h"
#include "core/feature_journal.h"
#include "core/log_hook.h"
#include "core/recovery_store.h"
#include "core/safe_write.h"
#include "gpu/frame_cap_test.h"
#include "gpu/nvidia_settings.h"
#include "support/exclusion_files.h"
#include "support/frame_cap_evidence.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/registry.h"
#include "tavrin/platform/sim/display_control.h"
#include "tavrin/platform/sim/gpu_control.h"
#include "tavrin/platform/sim/processes_control.h"
#include "tavrin/platform/sim/registry_control.h"
#include "tavrin/platform/sim/session_control.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::gpu::frame_cap {
namespace {

namespace pf = tavrin::platform;
namespace sim = tavrin::platform::sim;
namespace gc = tavrin::platform::sim::gpu_control;
namespace fj = tavrin::core::feature_journal;
namespace nv = tavrin::gpu::nvidia_settings;
namespace wp = tavrin::platform::winpath;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::StartsWith;

// The journal's form for a setting without an explicit value. A prior in this form is undone
// through the driver's default, never by writing a number.
const Json kAbsent = Json{{"state", "absent"}};
// Must equal the adapter name the simulated "base" PC reports: the snapshot replay compares it
// with the recorded one and refuses when they differ.
const std::string kGpuName = "NVIDIA GeForce RTX 4060 Laptop GPU";
const std::string kManual = "Manual check: NVIDIA Control Panel > Manage 3D Settings > Max Frame Rate.";
// Compared as part of whole JSON results, so each character counts. Every successful apply of 141
// returns this same text, whether it came through the normal path or the test arm.
const std::string kNote141 =
    "Max Frame Rate set to 141 FPS. This can lower input latency and smooth frame pacing at the refresh "
    "ceiling. "
    "It lowers maximum FPS by design; it does not increase FPS.";
// Shared start of both gate refusals. What follows is either PENDING_TEXT, when no measurement is
// on file, or the sentence saying that another cap was the one measured.
const std::string kGatePrefix =
    "The cap is not enabled yet: the measured A/B benefit gate is still pending on this machine. ";

// Gives each test a fresh simulated PC and a log sink, and reads the driver setting straight from
// the simulator, so that the result of a call is checked without going through the code under
// test.
class FrameCap : public testing::SimTest {
 protected:
  std::string profile() const override { return "base"; }
  void SetUp() override {
    SimTest::SetUp();
    nv::reset_for_testing();
    register_feature_owner();
    // The sink captures this fixture, so it must be replaced before the fixture goes away. Only
    // messages of the "frame_cap" logger are collected, while on_log_ sees those of every logger
    // and has to compare the text itself.
    previous_ = core::log_hook::set_sink([this](const core::log_hook::Record& r) {
      if (r.logger == "frame_cap") logged_.push_back(r.message);
      if (on_log_) on_log_(r.message);
    });
  }
  // Clears the process-wide hooks, services and backend as well as the simulated PC, since they
  // would otherwise leak into the next test. Some tests also call this themselves, followed by
  // SetUp(), to get a new PC halfway through, so the pair has to stay repeatable.
  void TearDown() override {
    core::log_hook::set_sink(previous_);
    set_phase0_verified_for_testing(std::nullopt);
    set_before_admission_for_testing({});
    frame_cap_test::hold_for_testing(nullptr);
    frame_cap_test::set_services({});
    set_amd_backend(nullptr);
    nv::reset_for_testing();
    fj::unregister_owner(RECORD_OWNER);
    SimTest::TearDown();
  }
  static std::optional<gc::DrsSetting> frl() { return gc::drs_setting(nv::FRL_FPS_ID); }
  // The second field is the explicit value and the third the driver's predefined one. With the
  // default argument, {0, nullopt, 0} means that no cap was set by anyone, and {0, 90, 0} means an
  // explicit cap of 90 over a predefined 0.
  static void set_frl(std::optional<std::uint32_t> value, std::optional<std::uint32_t> predefined = 0) {
    gc::set_drs_setting(nv::FRL_FPS_ID, gc::DrsSetting{0, value, predefined});
  }
  static Json entries() { return fj::entries(RECORD_OWNER); }
  // Adds up the three driver entries that can change or persist a setting: set, restore default
  // and save. The lookup checks count() first because at() throws for an entry that was not called
  // yet.
  static int writes() {
    const gc::NvapiCalls c = gc::nvapi_calls();
    auto count = [&](const char* e) { return c.by_entry.count(e) ? c.by_entry.at(e) : 0; };
    return count("DRS_SetSetting") + count("DRS_RestoreProfileDefaultSetting") + count("DRS_SaveSettings");
  }
  // Records a measured win for the given cap, which opens the gate for that cap alone. A failed
  // ASSERT_EQ in here leaves only this helper, so the calling test still runs on.
  static void pass_gate(int cap = 141) { ASSERT_EQ(testing::record_frame_cap_win(cap)["passed"], true); }
  static void put_snapshot(const Json& doc) {
    core::safe_write::write_bytes(snap_path(), doc.dump(), core::safe_write::Fsync::off, true);
  }
  static bool snapshot_there() { return pf::files().get_file_attributes(snap_path()).ok(); }

 public:
  // Public because the case lambdas call it through a FrameCap reference. A test class derived
  // from the fixture may not reach a protected non-static member that way, whereas the static
  // helpers can stay protected.
  void run_process(const std::string& name) {
    sim::SimProcess p;
    p.name = name;
    p.image_path = "C:\\Tools\\" + name;
    ASSERT_NE(sim::add_process(sim().root(), p), 0u);
  }

 protected:
  // The rule is stored under the key the exclusions module derives from the name, so a request
  // that spells the same name in another case still meets it.
  static void protect(const std::string& name) {
    testing::put_exclusion_rules(
        {{process::exclusions::rule_key(name), testing::stored_exclusion_rule(name, true)}});
  }
  std::vector<std::string> logged_;
  // As a member it is built once before SetUp() and lives until the fixture is destroyed, so it
  // stays in place when a test body calls TearDown() and SetUp() again.
  tavrin::testing::ServiceSwitchOn service_switch_;
  std::function<void(const std::string&)> on_log_;
  core::log_hook::Sink previous_;
};

// Each case sets up one obstacle and opens the measured gate unless that gate is its subject, so
// the refusal can come only from what the case arranged.
TEST_F(FrameCap, EachGateRefusesInItsOrderAndWritesNothing) {
  struct Case {
    const char* what;
    std::function<void(FrameCap&)> arrange;
    std::optional<std::string> game_exe;
    Json expected;  // the keys the refusal must hold
  };
  // The game_exe checks come before the global protection check. In the protected game_exe case
  // the stored rule would also trip the global refusal, yet the expected reason is the one naming
  // the game.
  const std::vector<Case> cases = {
      {"a protected game, only the cap sent",
       [](FrameCap&) {
         pass_gate();
         protect("Valorant.exe");
       },
       std::nullopt,
       {{"ok", false},
        {"blocked_by", "exclusion_policy"},
        {"scope", "global"},
        {"protected_games", {"Valorant.exe"}},
        {"rule_reason", "user_protected"},
        {"reason",
         "the frame cap is written to NVIDIA's global profile, so it would affect every game \u2014 "
         "including "
         "'Valorant.exe', which your exclusion policy protects from optimization. A global cap cannot "
         "coexist with "
         "protected games; remove the protection rule(s) to use it."}}},
      {"a rule store with a problem",
       [](FrameCap&) {
         pass_gate();
         // Text that does not parse leaves the protection state unknown, and unknown is refused
         // just like protected. The parse problem is carried along in rule_reason.
         testing::put_exclusion_file("{not json");
       },
       std::nullopt,
       {{"ok", false},
        {"blocked_by", "exclusion_policy"},
        {"rule_reason", "exclusion_store_unreadable:bad_json"},
        {"reason",
         "your exclusion rules could not be read (exclusion_store_unreadable:bad_json) \u2014 refusing to "
         "change "
         "the global frame cap while protection state is unknown."}}},
      {"a game_exe of blanks",
       [](FrameCap&) { pass_gate(); },
       std::string(" \t"),
       {{"ok", false}, {"reason", "game_exe must be a non-empty string"}}},
      {"a protected game_exe",
       [](FrameCap&) {
         pass_gate();
         // The request " game.exe " meets this rule after trimming and without regard to case. The
         // refusal quotes the trimmed request, not the spelling of the stored rule.
         protect("Game.exe");
       },
       std::string(" game.exe "),
       {{"ok", false},
        {"blocked_by", "exclusion_policy"},
        {"rule_reason", "user_protected"},
        {"reason",
         "'game.exe' is protected from optimization by your exclusion policy (user_protected) \u2014 the "
         "frame cap "
         "will not be changed for it. Remove the exclusion rule for 'game.exe' to change this."}}},
      {"verification not recorded",
       [](FrameCap&) {
         pass_gate();
         set_phase0_verified_for_testing(false);
       },
       std::nullopt,
       {{"ok", false},
        {"reason", "Phase-0 hardware verification is not recorded \u2014 automation disabled."}}},
      {"no gate file",
       [](FrameCap&) {},
       std::nullopt,
       {{"ok", false}, {"blocked_by", "ab_gate"}, {"reason", kGatePrefix + PENDING_TEXT}}},
      {"a gate measured with 138",
       [](FrameCap&) { pass_gate(138); },
       std::nullopt,
       {{"ok", false},
        {"blocked_by", "ab_gate"},
        {"reason",
         kGatePrefix +
             "The test measured a win on this PC with a 138 FPS cap, not 141 FPS. Run the test again "
             "with 141 FPS to use that cap."}}},
      {"RivaTuner Statistics Server running",
       [](FrameCap& t) {
         pass_gate();
         t.run_process("RTSS.exe");
       },
       std::nullopt,
       {{"ok", false},
        {"blocked_by", "limiter_conflict"},
        {"conflicts",
         {{"running", {"RivaTuner Statistics Server"}},
          {"installed", Json::array()},
          {"blocks_apply", true}}},
        {"reason",
         "RivaTuner Statistics Server is running. If its own frame limiter is enabled, two limiters interact "
         "unpredictably. Close it, or confirm explicitly to apply anyway."}}},
      {"no NVIDIA driver",
       [](FrameCap&) {
         pass_gate();
         // One unresolved entry is enough for the whole driver to count as absent. The reset that
         // follows drops what was looked up before, so the next call has to resolve the entries
         // again.
         gc::set_nvapi_unresolved({pf::nvapi_codes::id_drs_set_setting});
         nv::reset_for_testing();
       },
       std::nullopt,
       {{"ok", false}, {"reason", nv::NO_DRIVER}}},
      {"an older snapshot on record",
       [](FrameCap&) {
         pass_gate();
         // An empty object would not pass the snapshot reader, yet it blocks the apply: what
         // counts here is that the file exists, not what it holds.
         put_snapshot(Json::object());
       },
       std::nullopt,
       {{"ok", false},
        {"blocked_by", "older_snapshot"},
        {"reason",
         "An earlier Tavrin frame cap is still on record. Press Revert to put back the value it replaced, "
         "then "
         "set the cap again."}}},
  };
  for (const Case& c : cases) {
    // A rule, gate file or process left by the case before could trip an earlier gate, so every
    // case starts on a new PC. The first TearDown() closes the SetUp() made by the test framework,
    // and the framework's own TearDown() closes the last SetUp().
    TearDown();
    SetUp();
    c.arrange(*this);
    // Counted after the arrange step, so that the comparison below covers apply() alone.
    const int before = writes();
    const Json r = apply(141, false, c.game_exe);
    // Only the listed keys are compared. A key missing from the result reads as null and so fails
    // against the expected value.
    for (auto it = c.expected.begin(); it != c.expected.end(); ++it)
      EXPECT_EQ(r.value(it.key(), Json()), it.value()) << c.what << ": " << r.dump();
    // Nothing written means three things: no changing driver call, no journal record left behind,
    // and the setting itself as it was.
    EXPECT_EQ(writes(), before) << c.what;
    EXPECT_EQ(fj::has_record(RECORD_OWNER), false) << c.what;
    EXPECT_EQ(frl(), (gc::DrsSetting{0, std::nullopt, 0})) << c.what;
  }
  // Without a gate file the status still reads the current cap.
  TearDown();
  SetUp();
  const Json s = status();
  EXPECT_EQ(s["ab_gate"], (Json{{"passed", false}, {"detail", PENDING_TEXT}}));
  EXPECT_EQ(s["readable"], true);
  EXPECT_EQ(s["cap_enabled"], false);
}

TEST_F(FrameCap, AProtectedStoreThatCannotBeCreatedChangesNothing) {
  // Without elevation the protected store for the undo record cannot be created. Since the record
  // is made before the driver is touched, the apply stops there with no driver write at all.
  ASSERT_TRUE(sim::set_elevated(sim().root(), false));
  pass_gate();  // not elevated: the data folder's gate file
  const Json r = apply(141);
  EXPECT_EQ(r["ok"], false);
  EXPECT_THAT(
      r["reason"].get<std::string>(),
      StartsWith("Nothing was changed. Tavrin could not save the record it needs to undo this change ("));
  EXPECT_EQ(writes(), 0);
}

TEST_F(FrameCap, ALimiterIsOverriddenOnlyOnRequestAndOnlyWhileItRuns) {
  pass_gate();
  run_process("SKIF.exe");
  EXPECT_EQ(apply(141)["blocked_by"], "limiter_conflict");
  // The second argument is the explicit override. It lets the apply pass a running limiter, and
  // the log keeps a line naming the limiter that was overridden.
  EXPECT_EQ(apply(141, true), (Json{{"ok", true}, {"cap_fps", 141}, {"note", kNote141}}));
  EXPECT_THAT(logged_, Contains("frame-cap apply: user override with Special K running"));
  ASSERT_EQ(revert()["ok"], true);

  // A new PC, because the limiter process started above would still be running and would block the
  // apply.
  TearDown();
  SetUp();
  pass_gate();
  // An uninstall entry alone makes the limiter installed, not running, so it is reported without
  // blocking. The version in the display name is no part of the reported name.
  sim::RegistryControl(sim().root())
      .poke(pf::RootKey::local_machine,
            "SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\RTSS", "DisplayName",
            pf::reg::sz_value("RivaTuner Statistics Server 7.3.6"));
  const Json conflicts = limiter_conflicts();
  EXPECT_EQ(conflicts, (Json{{"running", Json::array()},
                             {"installed", {"RivaTuner Statistics Server"}},
                             {"blocks_apply", false}}));
  EXPECT_EQ(apply(141)["ok"], true);
  EXPECT_EQ(status()["conflicts"], conflicts);
}

TEST_F(FrameCap, TheCapIsRecordedFirstAndRevertPutsBackTheDriverDefault) {
  pass_gate();
  EXPECT_EQ(apply(141), (Json{{"ok", true}, {"cap_fps", 141}, {"note", kNote141}}));
  EXPECT_THAT(logged_, Contains("frame cap set: 141 FPS"));
  const Json row = entries()[RECORD_KEY];
  EXPECT_EQ(row["prior"], kAbsent);  // the predefined 0: no explicit cap
  // The value the cap was set to is kept beside the prior one, so that a revert can tell whether
  // the setting was changed by something else in the meantime.
  EXPECT_EQ(row["expected"], (Json{{"state", "value"}, {"value", 141}}));
  EXPECT_EQ(frl(), (gc::DrsSetting{0, 141, 0}));
  EXPECT_EQ(cap_record_present(), true);
  {
    nv::Session s;  // a fresh session reads the saved cap
    EXPECT_EQ(nv::read_dword(s, nv::FRL_FPS_ID).value, 141u);
  }
  const Json st = status();
  EXPECT_EQ(st["cap_enabled"], true);
  EXPECT_EQ(st["current_cap_fps"], 141);
  EXPECT_EQ(st["snapshot_present"], true);

  // The prior state was no explicit cap, so the revert must go through the restore-default entry.
  // Writing 0 would also switch the cap off, but it would leave {0, 0, 0}, an explicit value,
  // where {0, nullopt, 0} stood before.
  const int set_calls = gc::nvapi_calls().by_entry["DRS_SetSetting"];
  const Json back = revert();
  EXPECT_EQ(back["ok"], true) << back.dump();
  EXPECT_EQ(back["note"], "Restored your exact prior Max Frame Rate state.");
  EXPECT_EQ(back["report"][0]["state"], "restored");
  EXPECT_EQ(back["report"][0]["name"], "Max Frame Rate");
  EXPECT_THAT(logged_, Contains("frame cap reverted to prior state (protected record)"));
  EXPECT_EQ(gc::nvapi_calls().by_entry["DRS_SetSetting"], set_calls);  // never a write of 0
  EXPECT_GE(gc::nvapi_calls().by_entry["DRS_RestoreProfileDefaultSetting"], 1);
  EXPECT_EQ(frl(), (gc::DrsSetting{0, std::nullopt, 0}));
  EXPECT_EQ(cap_record_present(), false);

  // An explicit prior comes back exactly; the same cap already set records nothing.
  set_frl(90);
  ASSERT_EQ(apply(141)["ok"], true);
  EXPECT_EQ(entries()[RECORD_KEY]["prior"], (Json{{"state", "value"}, {"value", 90}}));
  ASSERT_EQ(revert()["ok"], true);
  EXPECT_EQ(frl(), (gc::DrsSetting{0, 90, 0}));
  // With 141 already in the driver, the apply succeeds but changes nothing, so there is nothing to
  // undo and no record is made.
  set_frl(141);
  EXPECT_EQ(apply(141), (Json{{"ok", true}, {"cap_fps", 141}, {"note", kNote141}}));
  EXPECT_EQ(cap_record_present(), false);

  // A store that cannot be read.
  core::safe_write::write_text(
      wp::join(core::recovery_store::directory(false), "frame_cap_owned_changes.json"), "[]");
  // The answer has three states: true, false, and nullopt when the store cannot be read. A store
  // holding a list instead of an object gives nullopt, and the revert then refuses instead of
  // assuming that no record exists.
  EXPECT_EQ(cap_record_present(), std::nullopt);
  EXPECT_THAT(revert()["reason"].get<std::string>(),
              StartsWith("Nothing was changed. Tavrin could not read its protected record ("));
}

TEST_F(FrameCap, ACapThatDoesNotStickIsRolledBackAndOneChangedSinceIsLeftAlone) {
  pass_gate();
  // Saves no longer take hold, so reading the cap back after the write does not give 141. The
  // apply then undoes its own change and drops the record, leaving neither a cap nor a trace in
  // the journal.
  gc::set_drs_save_sticks(false);
  const Json r = apply(141);
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["rolled_back"], true);
  EXPECT_THAT(r["reason"].get<std::string>(), StartsWith("The cap did not verify ("));
  EXPECT_THAT(r["reason"].get<std::string>(),
              ::testing::EndsWith("); rolled back: True. The limiter is as it was before."));
  EXPECT_THAT(r["reason"].get<std::string>(), ::testing::Not(::testing::HasSubstr("[UNVERIFIED]")));
  EXPECT_EQ(fj::has_record(RECORD_OWNER), false);
  EXPECT_EQ(frl(), (gc::DrsSetting{0, std::nullopt, 0}));

  gc::set_drs_save_sticks(true);
  ASSERT_EQ(apply(141)["ok"], true);
  // The record expects 141 but the driver now holds 120, so someone else has set it since. The
  // revert skips the entry and keeps the 120 rather than overwrite a newer choice.
  set_frl(120);  // the control panel, after the system's own write
  const Json back = revert();
  EXPECT_EQ(back["ok"], false);
  EXPECT_EQ(back["report"][0]["state"], "skipped");
  EXPECT_EQ(frl(), (gc::DrsSetting{0, 120, 0}));
}

TEST_F(FrameCap, TheOlderSnapshotIsReplayedOnlyWhenNothingIsInDoubt) {
  // A snapshot the replay accepts: adapter and driver version match the simulated PC, the earlier
  // cap was an explicit 60, and the cap set over it was 141. The cases below each change at most
  // one field.
  const Json base = {{"schema_version", 1}, {"setting_id", 277041154}, {"gpu", kGpuName},
                     {"driver", "560.94"},  {"prior_state", "value"},  {"prior_predefined", false},
                     {"prior_value", 60},   {"requested_fps", 141}};
  auto with = [&](const char* key, Json v) {
    Json d = base;
    // A discarded JSON value stands for removing the key, which differs from storing null under
    // it.
    if (v.is_discarded())
      d.erase(key);
    else
      d[key] = v;
    return d;
  };
  const std::string corrupt =
      "snapshot is corrupt or from a different setting \u2014 refusing to guess; the file was kept for "
      "inspection. " +
      kManual;
  struct Case {
    const char* what;
    std::optional<Json> file;
    std::optional<gc::DrsSetting> driver;
    Json expected;
    // A refusal keeps the file so that the original value is not lost, and a finished restore
    // deletes it. The "no file" case is false simply because there was none.
    bool kept;
    std::optional<gc::DrsSetting> after;
  };
  // The driver holds exactly the snapshot's requested_fps, which shows that the cap is still the
  // one that was set. A value of 100 instead counts as a later change and stops the replay.
  const gc::DrsSetting capped{0, 141, 0};
  const Json gone = Json(Json::value_t::discarded);
  // The recorded original is decided by more than prior_value: with prior_predefined true or
  // prior_state "absent" the base's 60 is ignored and the original counts as no cap. A different
  // adapter stops the replay, but a different driver version is only logged.
  const std::vector<Case> cases = {
      {"no file",
       std::nullopt,
       capped,
       {{"ok", false}, {"reason", "no snapshot found \u2014 nothing recorded to restore. " + kManual}},
       false,
       capped},
      {"schema 2", with("schema_version", 2), capped, {{"ok", false}, {"reason", corrupt}}, true, capped},
      {"another setting",
       with("setting_id", 274197361),
       capped,
       {{"ok", false}, {"reason", corrupt}},
       true,
       capped},
      {"another adapter",
       with("gpu", "NVIDIA GeForce RTX 3080"),
       capped,
       {{"ok", false},
        {"reason", "snapshot was recorded on 'NVIDIA GeForce RTX 3080' but this GPU is '" + kGpuName +
                       "' \u2014 refusing to write a foreign value. The snapshot was kept."}},
       true,
       capped},
      {"no prior",
       with("prior_value", gone),
       capped,
       {{"ok", false},
        {"reason",
         "the snapshot's original cap is missing or invalid, so Tavrin will not guess; the file was kept. " +
             kManual}},
       true,
       capped},
      {"no requested cap",
       with("requested_fps", "141"),
       capped,
       {{"ok", false},
        {"reason",
         "the snapshot does not say which cap that version set, so Tavrin cannot tell whether you changed "
         "it since; nothing was changed and the file was kept. " +
             kManual}},
       true,
       capped},
      {"changed since",
       base,
       gc::DrsSetting{0, 100, 0},
       {{"ok", false},

        {"reason",
         "Max Frame Rate was changed after an earlier version of Tavrin set it, so Tavrin left it as it is "
         "now and kept its record of the original."},
        {"changed_since", true}},
       true,
       gc::DrsSetting{0, 100, 0}},
      {"no cap before and the cap absent now",
       with("prior_predefined", true),
       gc::DrsSetting{0, std::nullopt, 0},
       {{"ok", true}, {"note", "Max Frame Rate is already back to your prior state."}},
       false,
       gc::DrsSetting{0, std::nullopt, 0}},
      {"the explicit prior written back",
       base,
       capped,
       {{"ok", true}, {"note", "Restored your exact prior Max Frame Rate state."}},
       false,
       gc::DrsSetting{0, 60, 0}},
      {"another driver version",
       with("driver", "551.23"),
       capped,
       {{"ok", true}, {"note", "Restored your exact prior Max Frame Rate state."}},
       false,
       gc::DrsSetting{0, 60, 0}},
      {"no cap before, through the default",
       with("prior_state", "absent"),
       capped,
       {{"ok", true}, {"note", "Restored your exact prior Max Frame Rate state."}},
       false,
       gc::DrsSetting{0, std::nullopt, 0}},
  };
  // The PC is kept between cases, since the file and the driver setting are put in place anew each
  // time. It also keeps the collected log, where the message about the driver change is looked up
  // after the loop.
  for (const Case& c : cases) {
    if (c.file) put_snapshot(*c.file);
    gc::set_drs_setting(nv::FRL_FPS_ID, c.driver);
    EXPECT_EQ(revert(), c.expected) << c.what;
    EXPECT_EQ(snapshot_there(), c.kept) << c.what;
    EXPECT_EQ(frl(), c.after) << c.what;
    (void)pf::files().delete_file(snap_path());
  }
  EXPECT_THAT(logged_,
              Contains("frame-cap revert across driver change (551.23 -> 560.94); FRL encoding is a raw "
                       "FPS value, proceeding"));

  // A restore that does not read back keeps the file.
  put_snapshot(base);
  gc::set_drs_setting(nv::FRL_FPS_ID, capped);
  // Set only after the 141 is in place. The restore then tries to write 60 but reads back 141, so
  // the snapshot has to stay for another attempt.
  gc::set_drs_save_sticks(false);
  EXPECT_EQ(
      revert(),
      (Json{{"ok", false},
            {"reason",
             "restore did not verify (read back 141) \u2014 snapshot kept. Manual check: NVIDIA Control "
             "Panel > Max Frame Rate."}}));
  EXPECT_TRUE(snapshot_there());
  gc::set_drs_save_sticks(true);
  // With a protected record, legacy_only still replays only the snapshot.
  pass_gate();
  // A snapshot still on disk would make the apply below refuse with "older_snapshot".
  ASSERT_TRUE(pf::files().delete_file(snap_path()) == 0u);
  // The cap left by the failed restore has to go first: applying 141 over an existing 141 would
  // make no record, and this step needs one.
  gc::set_drs_setting(nv::FRL_FPS_ID, gc::DrsSetting{0, std::nullopt, 0});
  ASSERT_EQ(apply(141)["ok"], true);
  put_snapshot(with("prior_state", "absent"));
  // The argument limits the revert to the snapshot. The driver goes back to its default, while the
  // protected record stays for a normal revert to deal with.
  EXPECT_EQ(revert(true)["note"], "Restored your exact prior Max Frame Rate state.");
  EXPECT_EQ(fj::has_record(RECORD_OWNER), true);
}

TEST_F(FrameCap, TheTestArmWritesOnlyForTheRunningAdmittedTest) {
  ASSERT_NE(testing::run_capturable_game(sim().root(), "Game.exe"), 0u);
  // A session that was merely constructed is not the running test, so it must not be able to get
  // past the measured gate.
  frame_cap_test::Session stranger;
  EXPECT_EQ(apply_test_arm(141, false, stranger),
            (Json{{"ok", false},
                  {"blocked_by", "not_a_test"},
                  {"reason", "The test cap is set only while Tavrin's guided frame-cap test is running."}}));

  const std::shared_ptr<frame_cap_test::Session> held = testing::hold_frame_cap_test("Game.exe");
  frame_cap_test::Session& test = *held;
  ASSERT_TRUE(test.target.is_object());
  // A copy of the running session is another session.
  const frame_cap_test::Session copy = test;
  EXPECT_EQ(apply_test_arm(141, false, copy)["blocked_by"], "not_a_test");
  // The hook runs just before admission and invalidates the policy the test was started under. The
  // arm must notice this and stop with "policy_changed" instead of writing under outdated
  // settings.
  set_before_admission_for_testing([] { core::changegate::invalidate(); });
  EXPECT_EQ(apply_test_arm(141, false, test),
            (Json{{"ok", false},
                  {"blocked_by", "admission"},
                  {"admission", "policy_changed"},
                  {"reason",
                   "The test cap was not set: A Tavrin setting changed during the test, so it "
                   "stopped."}}));
  set_before_admission_for_testing({});
  // The test's refusal is asked under the admission lock.
  bool asked_under_lock = false;
  frame_cap_test::Services closing;
  closing.is_closing = [&] {
    // The lock is tried from another thread, because trying it on the thread that may already hold
    // it proves nothing: that is undefined for a plain mutex and succeeds for a recursive one. If
    // the other thread gets the lock, it releases it at once and the flag stays false.
    asked_under_lock = !std::async(std::launch::async, [] {
                          if (!core::changegate::LOCK.try_lock()) return false;
                          core::changegate::LOCK.unlock();
                          return true;
                        }).get();
    return true;
  };
  frame_cap_test::set_services(std::move(closing));
  EXPECT_EQ(apply_test_arm(141, false, test)["reason"],
            "The test cap was not set: Tavrin is closing, so the test stopped.");
  EXPECT_TRUE(asked_under_lock);
  // The service above refers to a local flag and would go on refusing every arm, so it is removed
  // before the arms that follow.
  frame_cap_test::set_services({});
  EXPECT_EQ(writes(), 0);

  // The gate is skipped on the arm, the range is not.
  for (std::int64_t fps : {29, 1024})
    EXPECT_EQ(apply_test_arm(fps, false, test),
              (Json{{"ok", false}, {"reason", "cap must be an integer between 30 and 1023 FPS"}}));
  // The whole write runs under the admission lock.
  bool written_under_lock = false;
  on_log_ = [&](const std::string& m) {
    if (m == "frame cap set: 141 FPS")
      written_under_lock = !std::async(std::launch::async, [] {
                              if (!core::changegate::LOCK.try_lock()) return false;
                              core::changegate::LOCK.unlock();
                              return true;
                            }).get();
  };
  EXPECT_EQ(apply_test_arm(141, false, test), (Json{{"ok", true}, {"cap_fps", 141}, {"note", kNote141}}));
  EXPECT_TRUE(written_under_lock);
  // The callback refers to a local variable, while the member holding it outlives this test body.
  on_log_ = nullptr;
  // The test cap leaves the same protected record as a normal one, so an ordinary revert can undo
  // it.
  EXPECT_EQ(cap_record_present(), true);
  EXPECT_EQ(revert()["ok"], true);
}

TEST_F(FrameCap, TheSuggestionAndTheStatusRecord) {
  struct Case {
    int hz;
    Json expected;
  };
  // At 144 Hz the suggestion is 141, three below. At 30 Hz it stays at 30, because anything lower
  // would fall under the smallest cap accepted. A reported 1001 Hz is treated as not readable, so
  // no number is offered. The maximum of 165 comes from the list of display modes, not from the
  // current one.
  const std::vector<Case> cases = {
      {144,
       {{"refresh_hz", 144},
        {"max_refresh_hz", 165},
        {"suggested_fps", 141},
        {"note",
         "Reported refresh 144 Hz \u2192 suggested cap 141 FPS (a few below the ceiling keeps VRR "
         "engaged)."}}},
      {30,
       {{"refresh_hz", 30},
        {"max_refresh_hz", 165},
        {"suggested_fps", 30},
        {"note",
         "Reported refresh 30 Hz \u2192 suggested cap 30 FPS (a few below the ceiling keeps VRR engaged)."}}},
      {1001,
       {{"refresh_hz", nullptr},
        {"suggested_fps", nullptr},
        {"note", "Could not read the display refresh rate \u2014 enter a cap manually."}}},
  };
  for (const Case& c : cases) {
    // The cast is needed because a brace initialiser does not allow narrowing an int to an
    // unsigned type.
    sim::set_primary_display(sim().root(), {1920, 1080, 32, static_cast<std::uint32_t>(c.hz)},
                             {{1920, 1080, 32, 60}, {1920, 1080, 32, 165}});
    EXPECT_EQ(suggested_cap(), c.expected) << c.hz;
  }
  sim::remove_displays(sim().root());
  EXPECT_EQ(suggested_cap()["suggested_fps"], nullptr);

  const Json s = status();
  std::vector<std::string> keys;
  for (auto it = s.begin(); it != s.end(); ++it) keys.push_back(it.key());
  // This pins the order of the keys as well as their names. The list is not alphabetical, so it
  // relies on Json keeping the order of insertion, and a key added or moved in the status has to
  // be followed here.
  EXPECT_THAT(keys, ElementsAre("available", "vendor", "phase0_verified", "ab_gate", "conflicts",
                                "protection", "suggestion", "snapshot_present", "readable", "cap_enabled",
                                "current_cap_fps", "raw_state", "raw_value", "is_predefined"));
  EXPECT_EQ(s["vendor"], "nvidia");
  EXPECT_EQ(s["phase0_verified"], true);
  EXPECT_EQ(s["protection"],
            (Json{{"readable", true}, {"apps", Json::array()}, {"why", nullptr}, {"blocks_apply", false}}));
  EXPECT_EQ(s["snapshot_present"], false);
  EXPECT_EQ(s["raw_state"], "present");
  // The setting can be read and holds the predefined 0, which counts as no cap. That is why the
  // raw state is "present" while current_cap_fps is null.
  EXPECT_EQ(s["raw_value"], 0);
  EXPECT_EQ(s["is_predefined"], true);
  EXPECT_EQ(s["current_cap_fps"], nullptr);

  protect("Game.exe");
  EXPECT_EQ(status()["protection"]["blocks_apply"], true);
  // The first field differs from the 0 used elsewhere, and that alone makes the setting unreadable
  // although it holds a number. The status then says so instead of reporting a cap of 5.
  gc::set_drs_setting(nv::FRL_FPS_ID, gc::DrsSetting{1, 5, 0});
  const Json odd = status();
  EXPECT_EQ(odd["readable"], false);
  EXPECT_EQ(odd["reason"], "Could not read the frame-limiter setting \u2014 will not write.");
}

// A Radeon backend that records what reaches it.
class FakeAmd : public AmdBackend {
 public:
  bool is_present = true;
  std::vector<std::string> calls;
  // Not added to the calls, so the list holds only operations that were really handed over.
  bool present() override { return is_present; }
  Json status() override { return note("status"); }
  Json apply(std::int64_t, bool, const std::optional<std::string>&) override { return note("apply"); }
  Json apply_test_arm(std::int64_t, bool, const frame_cap_test::Session&) override {
    return note("apply_test_arm");
  }
  Json revert() override { return note("revert"); }
  Json ab_gate(std::optional<std::int64_t>) override { return note("ab_gate"); }
  Json record_ab_gate(const Json&, const Json&, const std::string&, const std::optional<GpuIdentity>&,
                      const Json&) override {
    return note("record_ab_gate");
  }
  // An optional bool cannot carry the marker object, so the call is noted by hand. The nullopt
  // also differs from the false that the NVIDIA path gives when there is no record.
  std::optional<bool> cap_record_present() override {
    calls.push_back("cap_record_present");
    return std::nullopt;
  }

 private:
  // Each answer names the call that made it, so one comparison shows both that the right operation
  // was reached and that its result came back unchanged.
  Json note(const char* call) {
    calls.push_back(call);
    return Json{{"amd", call}};
  }
};

class FrameCapNoNvidia : public FrameCap {
 protected:
  std::string profile() const override { return "amd-desktop"; }
};

TEST_F(FrameCapNoNvidia, NeitherDriverIsAdviceOnlyAndTheRadeonBackendTakesEveryOperation) {
  EXPECT_EQ(status(), (Json{{"available", false},
                            {"vendor", "none"},
                            {"reason", nv::NO_DRIVER},
                            {"advice", NO_DRIVER_ADVICE}}));
  EXPECT_EQ(apply(141)["blocked_by"], "ab_gate");  // the first gate that fails
  EXPECT_EQ(revert(), (Json{{"ok", false}, {"reason", nv::NO_DRIVER}}));
  ASSERT_NE(testing::run_capturable_game(sim().root(), "Game.exe"), 0u);
  const std::shared_ptr<frame_cap_test::Session> test = testing::hold_frame_cap_test("Game.exe");
  // The test arm skips the measured gate, so unlike the plain apply above it gets as far as the
  // missing driver.
  EXPECT_EQ(apply_test_arm(141, false, *test)["reason"], nv::NO_DRIVER);

  auto amd = std::make_shared<FakeAmd>();
  set_amd_backend(amd);
  EXPECT_EQ(status(), (Json{{"amd", "status"}}));
  EXPECT_EQ(apply(141), (Json{{"amd", "apply"}}));
  EXPECT_EQ(apply_test_arm(141, false, *test), (Json{{"amd", "apply_test_arm"}}));
  EXPECT_EQ(revert(), (Json{{"amd", "revert"}}));
  EXPECT_EQ(ab_gate(141), (Json{{"amd", "ab_gate"}}));
  EXPECT_EQ(record_ab_gate(Json::array(), Json::object(), "g"), (Json{{"amd", "record_ab_gate"}}));
  EXPECT_EQ(cap_record_present(), std::nullopt);
  // restore everything's replay of the older snapshot never goes to it
  EXPECT_EQ(revert(true), (Json{{"ok", false}, {"reason", nv::NO_DRIVER}}));
  // A registered backend whose driver is not present counts as no backend, and the status falls
  // back to advice only.
  amd->is_present = false;
  EXPECT_EQ(status()["vendor"], "none");
  // Seven operations were handed over, one of each kind. Neither the snapshot-only revert nor the
  // status read after is_present was cleared added an eighth.
  EXPECT_EQ(amd->calls.size(), 7u);
}

TEST_F(FrameCap, AnNvidiaPcNeverReachesTheRadeonBackend) {
  auto amd = std::make_shared<FakeAmd>();
  // The backend claims to be present, but the NVIDIA driver is found first, so the empty call list
  // at the end shows that it was not even asked for its record.
  set_amd_backend(amd);
  EXPECT_EQ(status()["vendor"], "nvidia");
  EXPECT_EQ(ab_gate()["passed"], false);
  EXPECT_EQ(cap_record_present(), false);
  EXPECT_TRUE(amd->calls.empty());
}

TEST(FrameCapSnapshot, TheReaderChecksInItsOrder) {
  struct Case {
    const char* text;
    SnapshotFault fault;
  };
  // Only the first fault found is reported, in the order text, object, schema, setting, prior,
  // requested cap. Types are strict: true does not pass as schema 1, and 60.0 does not pass as a
  // prior cap. A prior of 1024 is one above the largest cap, whereas 0 is accepted. Without an
  // earlier cap the prior value may be missing, but the requested cap may not.
  const std::vector<Case> cases = {
      {"", SnapshotFault::unreadable},
      {"{\"schema_version\": 1, \"x\": NaN}", SnapshotFault::unreadable},
      {"[1]", SnapshotFault::not_object},
      {"{\"setting_id\": 277041154}", SnapshotFault::schema},
      {"{\"schema_version\": true, \"setting_id\": 277041154}", SnapshotFault::schema},
      {"{\"schema_version\": 1, \"setting_id\": 1}", SnapshotFault::setting},
      {"{\"schema_version\": 1, \"setting_id\": 277041154, \"prior_value\": 1024, \"requested_fps\": 1}",
       SnapshotFault::prior},
      {"{\"schema_version\": 1, \"setting_id\": 277041154, \"prior_value\": 60.0, \"requested_fps\": 1}",
       SnapshotFault::prior},
      {"{\"schema_version\": 1, \"setting_id\": 277041154, \"prior_state\": \"absent\"}",
       SnapshotFault::requested},
      {"{\"schema_version\": 1, \"setting_id\": 277041154, \"prior_predefined\": true, \"requested_fps\": "
       "141}",
       SnapshotFault::none},
      {"{\"schema_version\": 1, \"setting_id\": 277041154, \"prior_value\": 0, \"requested_fps\": 141, "
       "\"gpu\": \"\"}",
       SnapshotFault::none},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_frl_snapshot(c.text).fault, c.fault) << c.text;
  const FrlSnapshot s = parse_frl_snapshot(
      R"({"schema_version": 1, "setting_id": 277041154, "prior_value": 0, "requested_fps": 141, "gpu": "", "driver": "1"})");
  // A recorded 0 is an explicit prior value and not the same as no cap before, so the two must
  // stay apart for the restore to be exact.
  EXPECT_FALSE(s.no_cap_before);
  EXPECT_EQ(s.prior_value, 0u);
  EXPECT_EQ(s.requested_fps, 141);
  // An empty adapter name is read as not recorded rather than as a name of its own.
  EXPECT_EQ(s.gpu, std::nullopt);
  EXPECT_EQ(s.driver, "1");
}

}  // namespace
}  // namespace tavrin::gpu::frame_cap
