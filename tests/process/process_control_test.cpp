// Process admission against the simulated PC: the order of the protection
// reasons, the action vocabulary, the protection cache on the sim's manual
// clock, exact targets on held handles, the older float identity check, and
// the advisory rows shown before a pause or a close.
#include "process/process_control.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/log_hook.h"
#include "core/paths.h"
#include "process/exclusions.h"
#include "support/exclusion_files.h"
#include "support/fake_game_mode.h"
#include "support/process_times.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/processes.h"
#include "tavrin/platform/sim/desktop_control.h"
#include "tavrin/platform/sim/files_control.h"
#include "tavrin/platform/sim/processes_control.h"
#include "tavrin/platform/sim/time_control.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::process::process_control {
namespace {

namespace sim = platform::sim;
using namespace std::chrono_literals;

// A rule stored with protect set to false still lists its name but protects nothing: the
// spotify.exe row further down expects an empty reason.
Json rule(const std::string& name, bool protect) { return testing::stored_exclusion_rule(name, protect); }

// 2024-01-01 00:00 UTC as FILETIME ticks: the creation time of the processes a test starts.

class AdmissionTest : public testing::SimTest {
 protected:
  // The protection cache belongs to the process, not to the fixture, so it is dropped once the
  // simulated PC is up. Without this, the first query of a test could be answered from a set read
  // out of an earlier test's store.
  void SetUp() override {
    SimTest::SetUp();
    invalidate_protection_cache();
  }
  // The cache is dropped again here so that a set read from this test's store cannot answer for
  // whatever runs next.
  void TearDown() override {
    invalidate_protection_cache();
    SimTest::TearDown();
  }
  static void store_text(const std::string& text) { testing::put_exclusion_file(text); }
  static void store(const Json& rules) { testing::put_exclusion_rules(rules); }
  // Puts a process straight into the simulated PC, bypassing admission. The creation ticks default
  // to a shared constant, which lets a test work out the expected create_ticks text or float time
  // without asking the code under test.
  std::uint32_t spawn(const std::string& name, const std::string& path,
                      std::uint64_t created = testing::kProcessCreatedTicks) {
    sim::SimProcess p;
    p.name = name;
    p.image_path = path;
    p.creation_ticks = created;
    return sim::add_process(sim().root(), p);
  }
  // The trim count is the tests' evidence of whether a working_set action really reached the
  // process, independent of what the result claims. The state is dereferenced unchecked, so the
  // pid must be one the sim knows.
  std::uint32_t trims(std::uint32_t pid) { return sim::process_state(sim().root(), pid)->working_set_trims; }
  static sim::ClockControl& clock() { return sim::clock_control(); }
};

// Derived from the running executable, so the own-process rows hold whatever the test binary is
// called.
std::string own_name() { return platform::winpath::filename(core::paths::exe_path()); }

TEST_F(AdmissionTest, ProtectionAnswersTheFirstReasonThatApplies) {
  // The stored keys are lower case while the queries below use other casings, so a match shows
  // that the lookup folds case.
  store(Json{{"discord.exe", rule("Discord.exe", true)}, {"spotify.exe", rule("Spotify.exe", false)}});
  // Rows run from the first reason to the last: own process, the built-in catalogues, then the
  // user's rules. Spaces around a name are ignored here, so " explorer.exe" is still protected,
  // while action_allowed refuses the same text as an unusable target name. A blank name answers no
  // reason.
  const std::pair<std::string, std::string> cases[] = {
      {own_name(), "tavrin_own_process"},
      {"  " + own_name() + " ", "tavrin_own_process"},
      {"EXPLORER.EXE", "protected_process"},
      {" explorer.exe", "protected_process"},
      {"Explorer.exe", "protected_process"},
      {"System Idle Process", "protected_process"},
      // Listed in both catalogues: the protected one comes first.
      {"audiodg.exe", "protected_process"},
      {"OBS64.exe", "never_suspend_capture_audio"},
      {"EasyAntiCheat.exe", "anticheat_process"},
      {"discord.EXE", "user_protected"},
      {"Spotify.exe", ""},
      {"notepad.exe", ""},
      {"   ", ""},
  };
  // The store is intact and does not change during the loop, so a fresh read and the cached set
  // must give the same answer for every row.
  for (bool fresh : {true, false}) {
    for (const auto& [name, reason] : cases) {
      SCOPED_TRACE(name + (fresh ? " fresh" : " cached"));
      Protection p = protection(name, fresh);
      EXPECT_EQ(p.is_protected, !reason.empty());
      EXPECT_EQ(p.text(), reason);
    }
  }
}

TEST_F(AdmissionTest, ADamagedStoreRefusesEveryNameTheCataloguesLeaveOpen) {
  struct Case {
    std::string text;
    std::string fresh;  // what a fresh check answers
  };
  // Three kinds of damage: text that does not parse, a schema number other than the accepted 1,
  // and a well-formed file with one entry that is no rule. The last shows that a single bad entry
  // is enough to distrust the whole store.
  const Case cases[] = {
      {"{not json", "exclusion_store_unreadable:bad_json"},
      {R"({"schema": 2, "rules": {}})", "exclusion_store_unreadable:bad_schema"},
      {Json{{"schema", 1}, {"rules", {{"a.exe", "no rule"}}}}.dump(),
       "exclusion_store_unreadable:dropped_entries"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Each row must start unprimed. A set or a failure remembered from the row before could
    // otherwise answer the cached queries below.
    invalidate_protection_cache();
    store_text(c.text);
    EXPECT_EQ(protection("notepad.exe", true).text(), c.fresh);
    // The cache knows only that it has no clean read.
    EXPECT_EQ(protection("notepad.exe").text(), "exclusion_store_unreadable");
    // A catalogue name is decided before the store is consulted, so damage does not change its
    // reason.
    EXPECT_EQ(protection("explorer.exe").text(), "protected_process");
    EXPECT_FALSE(rule_store_trusted());
  }
}

TEST_F(AdmissionTest, AFileThatCannotBeReadIsUnreadableWithoutADetail) {
  store(Json::object());
  // The rules file is written first and then denied, so the failure is in opening a file that
  // exists. No content was seen, hence the reason carries no suffix after the colon as it does for
  // damaged text.
  ASSERT_EQ(sim::files_control::set_access_denied(exclusions::store_path(), true), 0u);
  EXPECT_EQ(protection("notepad.exe", true).text(), "exclusion_store_unreadable");
}

TEST_F(AdmissionTest, ActionsAreAdmittedOnlyForTheVocabularyAndAPlainName) {
  store(Json::object());
  struct Case {
    std::string name;
    std::string action;
    std::string reason;
  };
  // The rows also pin the order of the checks. "resume" is refused before the name is looked at,
  // so explorer.exe gets owned_recovery_required rather than protected_process. A padded or empty
  // name is refused before the catalogues are searched, because an action needs the exact name and
  // nothing is trimmed for it.
  const Case cases[] = {
      {"notepad.exe", "resume", "owned_recovery_required"},
      {"notepad.exe", "terminate", "unknown_action"},
      {"explorer.exe", "resume", "owned_recovery_required"},
      {" explorer.exe", "suspend", "target_name_unavailable"},
      {"notepad.exe ", "suspend", "target_name_unavailable"},
      {"", "suspend", "target_name_unavailable"},
      {"EXPLORER.EXE", "priority", "protected_process"},
      {"Warzone.exe", "probe", "known_protected_title:Ricochet (CoD)"},
      {"notepad.exe", "close", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.action);
    Admission a = action_allowed(c.name, c.action);
    EXPECT_EQ(a.allowed, c.reason.empty());
    EXPECT_EQ(a.text(), c.reason);
  }
  // Keeps the published list and the admission code in step: an action added to one but not the
  // other would be refused here as unknown.
  for (std::string_view action : GATED_ACTIONS) EXPECT_TRUE(action_allowed("notepad.exe", action).allowed);
}

TEST_F(AdmissionTest, ALiveIdentityWithAPathMeetsTheLivePolicyWhichAssessesARegisteredGame) {
  store(Json::object());
  testing::InstalledGameMode engine;
  // Upper case on purpose: the learned name has to match box.exe without regard to case.
  engine->learned = {"BOX.EXE"};
  // No such pid is running in the sim. The identity is taken as given, and it is its path that
  // brings in the live policy.
  const Json box = {
      {"pid", 4242}, {"name", "box.exe"}, {"create_ticks", "1"}, {"path", "C:\\Tools\\Box\\box.exe"}};
  // A game's assessment observes the machine; with the process list failing it
  // cannot complete, and an incomplete assessment allows nothing.
  sim::set_snapshot_walk_error(sim().root(), 31);
  // The refusal has a general reason code and a more specific text, so callers that branch should
  // use the code and callers that display should use the text.
  Admission game = action_allowed("box.exe", "suspend", false, box);
  EXPECT_FALSE(game.allowed);
  EXPECT_EQ(game.reason, Reason::live_policy_refused);
  EXPECT_EQ(game.text(), "assessment_unavailable");
  // Without a path, or for a name no engine registered, nothing is assessed.
  EXPECT_TRUE(action_allowed("box.exe", "suspend", false, Json{{"name", "box.exe"}}).allowed);
  // With the learned name gone the same identity and the same failing process list are admitted,
  // which shows that the refusal came from the registration and not from the list failure itself.
  engine->learned.clear();
  EXPECT_TRUE(action_allowed("box.exe", "suspend", false, box).allowed);
  EXPECT_FALSE(registered_game("box.exe"));
  // The engine's game list is a second source beside the learned names, and it is matched without
  // regard to case too.
  engine->games = {"Box.exe"};
  EXPECT_TRUE(registered_game("BOX.exe"));
}

TEST_F(AdmissionTest, UnprimedTheCacheReadsTheStoreAtMostOncePerRetryWindow) {
  // On the manual clock time moves just by the advances below, so the edges of the retry window
  // can be tested without waiting.
  clock().set_manual(true);
  store_text("{not json");
  // This first query does the failing read and so starts the retry window.
  EXPECT_EQ(protection("notepad.exe").text(), "exclusion_store_unreadable");
  // Mended at once, but not read again until the window has passed.
  store(Json::object());
  // 4.9 s after the failed read the window is still open; the further 200 ms below bring it to 5.1
  // s, just past the 5 s limit.
  clock().advance(4900ms);
  EXPECT_EQ(protection("notepad.exe").text(), "exclusion_store_unreadable");
  EXPECT_FALSE(rule_store_trusted());
  clock().advance(200ms);
  // The trust query is the first one after the window and does the reading itself, so callers may
  // ask it without a protection query beforehand. The next line is then served from that clean
  // read.
  EXPECT_TRUE(rule_store_trusted());
  EXPECT_EQ(protection("notepad.exe").text(), "");
}

TEST_F(AdmissionTest, AfterACleanReadADamagedReadKeepsTheLastCleanSet) {
  clock().set_manual(true);
  store(Json{{"discord.exe", rule("Discord.exe", true)}});
  // Primes the cache with a clean set at time zero; the lifetimes below count from here.
  EXPECT_EQ(protection("Discord.exe").text(), "user_protected");
  EXPECT_EQ(protection("Slack.exe").text(), "");

  // Within the lifetime the set in hand answers; after it the store is read.
  store(Json{{"slack.exe", rule("Slack.exe", true)}});
  // Exactly 5.0 s still counts as within the lifetime. The 100 ms below take it past the limit,
  // and the new rules then replace the old set as a whole: Discord loses its protection as Slack
  // gains it.
  clock().advance(5s);
  EXPECT_EQ(protection("Discord.exe").text(), "user_protected");
  clock().advance(100ms);
  EXPECT_EQ(protection("Discord.exe").text(), "");
  EXPECT_EQ(protection("Slack.exe").text(), "user_protected");

  // A damaged read serves the last clean set, for another lifetime each time.
  store_text("{not json");
  clock().advance(5100ms);
  EXPECT_EQ(protection("Slack.exe").text(), "user_protected");
  // Trust means that some clean set is in hand, not that the latest read succeeded.
  EXPECT_TRUE(rule_store_trusted());
  store(Json::object());
  // The failed read restarted the lifetime, so at 3 s the mended file is not looked at yet. At 3 +
  // 2.1 = 5.1 s it is, and the now empty store releases Slack.
  clock().advance(3s);
  EXPECT_EQ(protection("Slack.exe").text(), "user_protected");
  clock().advance(2100ms);
  EXPECT_EQ(protection("Slack.exe").text(), "");

  // An invalidation makes the next query read at once.
  store(Json{{"zoom.exe", rule("Zoom.exe", true)}});
  // The set read a moment ago is still in force, so the new rule does not show until the
  // invalidation.
  EXPECT_EQ(protection("Zoom.exe").text(), "");
  invalidate_protection_cache();
  EXPECT_EQ(protection("Zoom.exe").text(), "user_protected");
  // A fresh query never uses the cache.
  store(Json::object());
  // A fresh query does not refill the cache either: it sees the emptied store, while the plain
  // query after it still answers from the older set that protects Zoom.
  EXPECT_EQ(protection("Zoom.exe", true).text(), "");
  EXPECT_EQ(protection("Zoom.exe").text(), "user_protected");
}

TEST_F(AdmissionTest, ADegradedStoreWarnsAtMostOnceAMinute) {
  std::vector<std::string> warnings;
  // The sink holds a reference to the local vector, so the previous sink has to be put back before
  // the test returns.
  auto previous = core::log_hook::set_sink([&](const core::log_hook::Record& r) {
    if (r.logger == "process_control") warnings.push_back(r.message);
  });
  clock().set_manual(true);
  // Whatever an earlier test warned, on its own clock, is forgotten.
  reset_degraded_warning_for_testing();
  store_text("{not json");
  // Each step of 5.1 s outlasts the retry window, so all 13 queries read the damaged store, at 0,
  // 5.1 and so on up to 12 x 5.1 = 61.2 s. The first warns, and the last is the first one more
  // than a minute later, which makes two warnings.
  for (int i = 0; i < 13; ++i) {
    protection("notepad.exe");
    clock().advance(5100ms);
  }
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(
      warnings[0],
      "exclusion store degraded (bad_json) \u2014 no clean read yet, automatic process actions refused");

  store(Json::object());
  // The minute is allowed to pass while a clean read is made, so the next damaged read is free to
  // warn and has a last-known set to fall back on. That is what changes the second half of the
  // message.
  clock().advance(61s);
  protection("notepad.exe");
  store_text(R"({"schema": 1, "rules": []})");
  clock().advance(5100ms);
  protection("notepad.exe");
  ASSERT_EQ(warnings.size(), 3u);
  EXPECT_EQ(warnings[2], "exclusion store degraded (bad_schema) \u2014 keeping last-known protection set");
  core::log_hook::set_sink(previous);
}

TEST_F(AdmissionTest, ATargetIsTheLiveIdentityOfThePidCarryingTheName) {
  store(Json::object());
  const std::uint32_t worker = spawn("Worker.exe", "C:\\Tools\\Worker.exe");
  // The result is built from the live process, not from the request: the name comes back in lower
  // case, the path keeps its own casing, and the ticks are text so that no precision is lost in
  // JSON.
  Json id = target_identity(worker, "WORKER.exe", "working_set");
  EXPECT_EQ(id["pid"], worker);
  EXPECT_EQ(id["name"], "worker.exe");
  EXPECT_EQ(id["path"], "C:\\Tools\\Worker.exe");
  EXPECT_EQ(id["create_ticks"], std::to_string(testing::kProcessCreatedTicks));

  // TargetRefused is caught ahead of the general handler so that refusals by policy get a prefix,
  // while failures to find the process, such as process_gone, come back bare. The rows below rely
  // on telling the two apart.
  auto refusal = [&](std::uint32_t pid, const std::string& name) -> std::string {
    try {
      target_identity(pid, name, "working_set");
    } catch (const TargetRefused& e) {
      return std::string("refused:") + e.what();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "admitted";
  };
  EXPECT_EQ(refusal(worker, "other.exe"), "refused:pid_name_mismatch");
  // The pid is the worker's, yet the reason is protected_process and not a name mismatch: the
  // requested name is admitted before the live process is compared with it.
  EXPECT_EQ(refusal(worker, "lsass.exe"), "refused:protected_process");
  EXPECT_EQ(refusal(4, "System"), "refused:protected_process");
  EXPECT_EQ(refusal(60000, "ghost.exe"), "process_gone");
  EXPECT_EQ(refusal(0, "ghost.exe"), "invalid_pid");

  // The second admission sees the live path: a registered game is assessed.
  testing::InstalledGameMode engine;
  engine->games = {"Worker.exe"};
  sim::set_snapshot_walk_error(sim().root(), 31);
  EXPECT_EQ(refusal(worker, "Worker.exe"), "refused:assessment_unavailable");
}

TEST_F(AdmissionTest, AHeldHandleActsOnlyAfterBothAdmissions) {
  store(Json::object());
  const std::uint32_t worker = spawn("worker.exe", "C:\\Tools\\worker.exe");
  const Json id = target_identity(worker, "worker.exe", "working_set");
  observe::LiveActionResult done = perform_live(id, "working_set");
  EXPECT_TRUE(done.ok) << done.to_json().dump();
  // One trim is the baseline; the refused attempt below must leave the count at 1.
  EXPECT_EQ(trims(worker), 1u);

  // The wanted identity carries no path, the held one does: only the second
  // admission can see that this is a registered game.
  testing::InstalledGameMode engine;
  engine->games = {"worker.exe"};
  sim::set_snapshot_walk_error(sim().root(), 31);
  Json bare = id;
  bare.erase("path");
  observe::LiveActionResult held = perform_live(bare, "working_set");
  EXPECT_FALSE(held.ok);
  // A refusal by the second admission comes after the process was opened but before the change, so
  // the result still reports that nothing was attempted.
  EXPECT_EQ(held.attempted, false);
  EXPECT_EQ(held.reason, "assessment_unavailable");
  EXPECT_EQ(trims(worker), 1u);

  // A protected name is refused before anything is opened.
  const std::uint32_t fake_explorer = spawn("explorer.exe", "C:\\Tools\\explorer.exe");
  const Json protected_id = {{"pid", fake_explorer},
                             {"name", "explorer.exe"},
                             {"create_ticks", std::to_string(testing::kProcessCreatedTicks)}};
  observe::LiveActionResult refused = perform_live(protected_id, "working_set");
  EXPECT_EQ(refused.reason, "protected_process");
  EXPECT_EQ(refused.attempted, false);
  EXPECT_EQ(trims(fake_explorer), 0u);
  // Undoing the system's own recorded change skips admission.
  EXPECT_TRUE(perform_live(protected_id, "working_set", Json(), false, true).ok);
  EXPECT_EQ(trims(fake_explorer), 1u);
  // perform_live accepts fewer actions than action_allowed, which admits "close" for an ordinary
  // name. The action is checked before the name here, since a protected name gets unknown_action.
  EXPECT_EQ(perform_live(protected_id, "close").reason, "unknown_action");
}

TEST_F(AdmissionTest, TheOlderFloatIdentityIsExact) {
  const std::uint32_t pid = spawn("old.exe", "C:\\Tools\\old.exe");
  // Ticks of 100 ns since 1601 become seconds since 1970: 116444736010000000 / 10000000 -
  // 11644473600 = 1. The match is exact to the last bit, so a rearranged formula that rounds
  // differently would turn "same" into "reused".
  const double created = static_cast<double>(testing::kProcessCreatedTicks) / 10000000.0 - 11644473600.0;
  const Json live = target_identity(pid, "old.exe", "suspend");
  struct Case {
    Json pid;
    Json wanted;
    std::string state;
  };
  // Doubles near 1.7e9 lie about 2.4e-7 apart, so nextafter moves by a single step and 1e-6 by
  // about four; both already mean another process. Booleans, zero, negative, infinite and text
  // values prove nothing and answer "unknown". So does a full identity whose pid differs from the
  // pid asked about, even though no such process runs.
  const Case cases[] = {
      {pid, created, "same"},
      {pid, created + 1e-6, "reused"},
      {pid, std::nextafter(created, 0.0), "reused"},
      {60000, created, "gone"},
      {true, created, "unknown"},
      {0, created, "unknown"},
      {pid, true, "unknown"},
      {pid, -1.0, "unknown"},
      {pid, std::numeric_limits<double>::infinity(), "unknown"},
      {pid, "1700000000", "unknown"},
      {pid, live, "same"},
      {pid + 1, live, "unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pid.dump() + " " + c.wanted.dump());
    EXPECT_EQ(to_string(pid_identity_state(c.pid, c.wanted)), c.state);
    // Only "same" permits an action; a gone, reused or unknown process does not pass the yes-or-no
    // form.
    EXPECT_EQ(pid_identity_ok(c.pid, c.wanted), c.state == "same");
  }
  // Once the process has ended, the float form and the full identity must agree that it is gone.
  ASSERT_TRUE(sim::end_process(sim().root(), pid));
  EXPECT_EQ(to_string(pid_identity_state(pid, created)), "gone");
  EXPECT_EQ(to_string(pid_identity_state(pid, live)), "gone");
}

TEST_F(AdmissionTest, TheProgramKnowsItsOwnIdentity) {
  const Json origin = origin_identity();
  EXPECT_TRUE(observe::valid_identity(origin));
  EXPECT_EQ(origin["pid"], platform::processes().current_process_id());
  // Receipts are tied to the run that wrote them by this identity, so repeated calls within one
  // run must agree.
  EXPECT_EQ(origin_identity(), origin);
}

TEST_F(AdmissionTest, AForeignWindowNamesItsOwner) {
  auto& desktop = sim::desktop_control();
  const platform::WindowId w = desktop.add_foreign_window(7040, "Chrome_WidgetWin_1", true, false);
  EXPECT_EQ(window_owner(w), 7040u);
  // A window that does not exist has no owner at all, which differs from an owner with pid 0.
  EXPECT_EQ(window_owner(w + 1000), std::nullopt);
}

TEST(DisruptionWarnings, NameWhatAPauseOrCloseMayInterrupt) {
  // Names are trimmed and case-folded but matched whole: the OneDrive updater shares a prefix with
  // OneDrive.exe and still gets no warning.
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"obs64.exe", {"capture_audio"}},
      {" DISCORD.exe ", {"comms"}},
      {"Spotify.exe", {"media"}},
      {"OneDrive.exe", {"cloud_sync"}},
      {"msedge.exe", {"browsers"}},
      {"steam.exe", {"launchers"}},
      {"OneDriveStandaloneUpdater.exe", {}},
      {"", {}},
  };
  for (const auto& [name, categories] : cases) {
    SCOPED_TRACE(name);
    std::vector<std::string> got;
    for (const auto& w : disruption_warnings(name)) got.push_back(w.category);
    EXPECT_EQ(got, categories);
  }
  // The complete rows are compared, not just the category, because label and explanation are shown
  // to the user as they stand.
  EXPECT_EQ(Json(disruption_warnings("obs64.exe")),
            Json::parse(R"([{"category": "capture_audio", "label": "Recording / streaming / audio routing",
                "why": "This app may be mid-recording, mid-stream, or routing live audio \u2014 interrupting it can lose the capture."}])"));
  EXPECT_EQ(Json(disruption_warnings("OneDrive.exe")),
            Json::parse(R"([{"category": "cloud_sync", "label": "Cloud sync",
                "why": "May be mid-upload/download \u2014 pausing delays the sync, closing can interrupt a transfer."}])"));
}

TEST(SafeExeNames, AcceptOnlyAPlainExecutableFileName) {
  // The stem may have 64 characters but not 65, must begin with a letter or digit, and may not
  // contain two dots in a row. Path separators, outer spaces, a plus sign and non-ASCII letters
  // are refused, while the extension is accepted in either case.
  const std::pair<std::string, bool> cases[] = {
      {"a.exe", true},
      {"Game Launcher-2_x.EXE", true},
      {"9.exe", true},
      {std::string(64, 'a') + ".exe", true},
      {std::string(65, 'a') + ".exe", false},
      {".a.exe", false},
      {"-a.exe", false},
      {"a..b.exe", false},
      {"a.exe ", false},
      {" a.exe", false},
      {"dir\\a.exe", false},
      {"dir/a.exe", false},
      {"a.ex", false},
      {".exe", false},
      {"a+b.exe", false},
      {"\xc3\xa9.exe", false},
  };
  for (const auto& [name, safe] : cases) EXPECT_EQ(is_safe_exe_name(name), safe) << name;
  EXPECT_TRUE(is_protected_name("LSASS.EXE"));
  // This lookup does not trim, unlike protection(), so callers holding raw input should not use it
  // in place of that.
  EXPECT_FALSE(is_protected_name(" lsass.exe"));
}

}  // namespace
}  // namespace tavrin::process::process_control
