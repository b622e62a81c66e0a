// Game mode's privileged steps and their journaled recovery: the program's
// timer request, the system-wide timer switch, the MMCSS profile, and the
// game_recovery journal that puts them back after an exit, a crash or a quit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "core/change_owner.h"
#include "core/elevation.h"
#include "core/recovery_store.h"
#include "core/requirement.h"
#include "game/game_mode.h"
#include "game/game_recovery.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/sim/files_control.h"
#include "tavrin/platform/sim/registry_control.h"
#include "tavrin/platform/sim/timer_control.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::game {
namespace {

using core::Json;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace gm = game_mode;
namespace gr = game_recovery;
namespace pf = platform;
namespace reg = platform::reg;
namespace rq = core::requirement;
namespace sim = platform::sim;

const std::string kBase(rq::MMCSS_BASE);
const std::string kGames(rq::MMCSS_GAMES);
const std::string kSession = gr::kSessionManager;
constexpr const char* kReadOnly = "O:SYG:SYD:P(A;;KR;;;BA)(A;;KR;;;BU)(A;;KR;;;SY)";

class GameRuntime : public testing::SimTest {
 protected:
  void SetUp() override {
    testing::SimTest::SetUp();
    gr::reset_for_testing();
    gm::reset_timer_for_testing();
  }
  void TearDown() override {
    gm::reset_timer_for_testing();
    gr::reset_for_testing();
    testing::SimTest::TearDown();
  }
  sim::RegistryControl reg_ctl() { return sim::RegistryControl(sim().root()); }
  std::optional<pf::RegValue> peek(const std::string& key, const std::string& name) {
    return reg_ctl().peek(reg::hklm, key, name);
  }
  Json entries() { return gr::owner().journal(false).load()["entries"]; }
  bool journal_exists() { return pf::files().get_file_attributes(gr::owner().path(false)).ok(); }
  void deny(sim::RegFaultOp op, const std::string& key, std::optional<std::string> value = std::nullopt,
            pf::WinError code = pf::err::access_denied) {
    sim::RegFault f;
    f.op = op;
    f.path = key;
    f.value = std::move(value);
    f.code = code;
    reg_ctl().inject(f);
  }
};

class GameRuntime22H2 : public GameRuntime {
  std::string profile() const override { return "win11-22h2"; }
};
class GameRuntime19045 : public GameRuntime {
  std::string profile() const override { return "win10-19045"; }
};

// ---- The program's timer request ------------------------------------------------------------

TEST_F(GameRuntime, ATimerRequestIsMadeOnceRefusedOutOfRangeAndKeptWhenItsReleaseFails) {
  EXPECT_TRUE(gm::game_process_timer(6000));
  const std::uint64_t calls = sim::timer_set_calls(sim().root());
  EXPECT_TRUE(gm::game_process_timer(6000));  // already held: no call
  EXPECT_EQ(sim::timer_set_calls(sim().root()), calls);
  EXPECT_EQ(sim::timer_request(sim().root()), 6000u);
  for (std::int64_t bad : {0, 100001, -5}) {
    try {
      gm::game_process_timer(bad);
      ADD_FAILURE() << bad;
    } catch (const gm::TimerRequestError& e) {
      EXPECT_STREQ(e.what(), "Invalid timer request");
    }
  }
  sim::inject_timer_status(sim().root(), sim::TimerCall::release, pf::ntstatus::access_denied, 1);
  EXPECT_THROW(
      {
        try {
          gm::game_process_timer(std::nullopt);
        } catch (const gm::TimerRequestError& e) {
          EXPECT_STREQ(e.what(), "Game timer release failed");
          throw;
        }
      },
      gm::TimerRequestError);
  EXPECT_EQ(gm::game_timer_requested(), 6000u);  // still held, so the next release retries
  EXPECT_TRUE(gm::game_process_timer(std::nullopt));
  EXPECT_FALSE(gm::game_timer_requested());
  EXPECT_FALSE(sim::timer_request(sim().root()));
}

TEST_F(GameRuntime, ARefusedNewTimerRequestPutsThePreviousOneBack) {
  ASSERT_TRUE(gm::game_process_timer(6000));
  sim::inject_timer_status(sim().root(), sim::TimerCall::set, pf::ntstatus::invalid_parameter, 1);
  try {
    gm::game_process_timer(5000);
    ADD_FAILURE();
  } catch (const gm::TimerRequestError& e) {
    EXPECT_STREQ(e.what(), "Game timer request failed");
  }
  EXPECT_EQ(gm::game_timer_requested(), 6000u);
  EXPECT_EQ(sim::timer_request(sim().root()), 6000u);
}

// ---- The timer step ------------------------------------------------------------------------------

TEST_F(GameRuntime19045, BelowWindows11_22H2TheGlobalSwitchIsUnavailableAndItsRestoreStillSucceeds) {
  const Json j = gm::set_timer_resolution(6000);
  EXPECT_EQ(j["state"], "unavailable");
  EXPECT_EQ(j["reason"], "not applicable on this build");
  EXPECT_EQ(j["tag"], "[UNAVAILABLE]");
  EXPECT_FALSE(j.contains("ok"));
  EXPECT_EQ(sim::timer_request(sim().root()), 6000u);  // the process request stands
  const Json back = gm::set_timer_resolution(6000, true);
  EXPECT_EQ(back["ok"], true);
  EXPECT_TRUE(gm::restore_verified(back));
  EXPECT_FALSE(sim::timer_request(sim().root()));
  EXPECT_TRUE(entries().empty());
  EXPECT_FALSE(peek(kSession, gr::kGlobalTimerValue));
}

TEST_F(GameRuntime22H2, TheGlobalSwitchIsWrittenOnlyWhenItsKeyProvesWritable) {
  reg_ctl().set_key_security(reg::hklm, kSession, kReadOnly);
  Json j = gm::set_timer_resolution(6000);
  EXPECT_EQ(j["state"], "needs_admin");
  EXPECT_EQ(j["tag"], "[NEEDS ADMIN]");
  EXPECT_EQ(j["needs_admin"], true);
  EXPECT_THAT(j["message"].get<std::string>(),
              StartsWith("[NEEDS ADMIN] System-wide timer resolution (GlobalTimerResolutionRequests): "));
  EXPECT_EQ(j["message"], "[NEEDS ADMIN] System-wide timer resolution (GlobalTimerResolutionRequests): " +
                              j["reason"].get<std::string>());
  EXPECT_FALSE(gm::restore_verified(j));
  EXPECT_FALSE(peek(kSession, gr::kGlobalTimerValue));
  EXPECT_FALSE(journal_exists());

  reg_ctl().set_key_security(reg::hklm, kSession, std::nullopt);
  deny(sim::RegFaultOp::open_write, kSession, std::nullopt, 1018);  // neither yes nor no
  j = gm::set_timer_resolution(6000);
  EXPECT_EQ(j["state"], "unknown");
  EXPECT_EQ(j["tag"], "[UNKNOWN]");
  EXPECT_THAT(j["message"].get<std::string>(), StartsWith("[UNKNOWN] System-wide timer resolution"));
  EXPECT_FALSE(peek(kSession, gr::kGlobalTimerValue));

  reg_ctl().clear_faults();
  j = gm::set_timer_resolution(6000);
  EXPECT_EQ(j["ok"], true);
  EXPECT_EQ(j["state"], "can_run");
  EXPECT_EQ(j["tag"], "[OK]");
  EXPECT_EQ(peek(kSession, gr::kGlobalTimerValue), reg::dword_value(1));
  EXPECT_EQ(entries()[gr::kTimerGlobal]["prior"]["state"], "absent");
  EXPECT_TRUE(gm::restore_verified(gm::set_timer_resolution(6000, true)));
  EXPECT_FALSE(peek(kSession, gr::kGlobalTimerValue));
  EXPECT_TRUE(entries().empty());
}

// The processor module owns the same system-wide timer flag. Whichever owner
// holds a live record of it keeps it: the other leaves the value alone and
// records nothing, until the holder's restore frees it.
TEST_F(GameRuntime22H2, TheGlobalSwitchHasOneOwnerAtATime) {
  namespace cj = core::change_journal;
  const cj::RegistryCatalog cpu_catalog{{"global_timer", {reg::hklm, kSession, gr::kGlobalTimerValue}}};
  cj::ChangeOwner cpu(
      "cpu", [&] { return cj::registry_resources(cpu_catalog); },
      cj::OwnerOptions().with_catalog(cpu_catalog).shares("global_timer", gr::OWNER, gr::kTimerGlobal));
  ASSERT_TRUE(cpu.change("global_timer", cj::registry_target(core::RegistryValue(1))).ok);

  Json j = gm::set_timer_resolution(6000);
  EXPECT_EQ(j["ok"], true);
  EXPECT_THAT(j["message"].get<std::string>(), HasSubstr("Held by the cpu changes"));
  EXPECT_FALSE(journal_exists() && entries().contains(gr::kTimerGlobal));
  EXPECT_TRUE(gm::restore_verified(gm::set_timer_resolution(6000, true)));
  EXPECT_EQ(peek(kSession, gr::kGlobalTimerValue), reg::dword_value(1));  // still the processor module's

  ASSERT_TRUE(cpu.restore(std::nullopt, std::nullopt).ok);
  EXPECT_FALSE(peek(kSession, gr::kGlobalTimerValue));
  j = gm::set_timer_resolution(6000);
  EXPECT_EQ(j["ok"], true);
  EXPECT_EQ(entries()[gr::kTimerGlobal]["prior"]["state"], "absent");
  EXPECT_EQ(cpu.change("global_timer", cj::registry_target(core::RegistryValue(1))).outcome,
            core::Outcome::skipped);
  EXPECT_TRUE(gm::restore_verified(gm::set_timer_resolution(6000, true)));
  EXPECT_FALSE(peek(kSession, gr::kGlobalTimerValue));
}

TEST_F(GameRuntime22H2, AReleaseThatFailsOnRestoreIsReportedUnknownAndBlocking) {
  ASSERT_TRUE(gm::restore_verified(gm::set_timer_resolution(6000)));
  sim::inject_timer_status(sim().root(), sim::TimerCall::release, pf::ntstatus::access_denied, 1);
  const Json j = gm::set_timer_resolution(6000, true);
  EXPECT_EQ(j["ok"], false);
  EXPECT_EQ(j["state"], "unknown");
  EXPECT_EQ(j["tag"], "[UNKNOWN]");
  EXPECT_EQ(j["blocking"], true);
  EXPECT_EQ(j["recovery_pending"], true);
  EXPECT_EQ(j["reason"], "Game timer release failed");
  EXPECT_FALSE(peek(kSession, gr::kGlobalTimerValue));  // the global restore still ran
  EXPECT_EQ(gm::game_timer_requested(), 6000u);
}

TEST_F(GameRuntime22H2, AFailedProcessRequestAtLaunchIsUnknownAndWritesNothing) {
  sim::inject_timer_status(sim().root(), sim::TimerCall::set, pf::ntstatus::access_denied, 1);
  const Json j = gm::set_timer_resolution(6000);
  EXPECT_EQ(j["ok"], false);
  EXPECT_EQ(j["state"], "unknown");
  EXPECT_EQ(j["reason"], "Game timer request failed");
  EXPECT_EQ(j["recovery_pending"], false);
  EXPECT_FALSE(peek(kSession, gr::kGlobalTimerValue));
}

// ---- MMCSS ---------------------------------------------------------------------------------------------

TEST_F(GameRuntime, TheMmcssRequirementAnswersTheFirstRefusalThenTheFirstUndecidedKey) {
  EXPECT_EQ(gm::mmcss_requirement(),
            std::make_pair(rq::State::can_run, std::string("every MMCSS key is writable by this process")));
  deny(sim::RegFaultOp::open_write, kBase, std::nullopt, 1018);
  EXPECT_EQ(gm::mmcss_requirement().first, rq::State::unknown);
  reg_ctl().set_key_security(reg::hklm, kGames, kReadOnly);
  const auto [state, reason] = gm::mmcss_requirement();
  EXPECT_EQ(state, rq::State::needs_admin);  // a refusal wins over an earlier undecided key
  EXPECT_THAT(reason, HasSubstr("Tasks\\Games"));
  const Json j = gm::apply_mmcss_game_profile();
  EXPECT_EQ(j["state"], "needs_admin");
  EXPECT_EQ(j["ok"], false);
  // Elevated: the detail is the probe's reason.
  EXPECT_EQ(j["message"], "[NEEDS ADMIN] MMCSS game profile: " + reason);
  EXPECT_EQ(peek(kGames, "Priority"), reg::dword_value(2));
}

TEST_F(GameRuntime, AStandardUserGetsTheAdministratorSentenceAndNothingIsWritten) {
  reg_ctl().set_elevated(false);
  const Json j = gm::apply_mmcss_game_profile();
  EXPECT_EQ(j["action"], "MMCSS game profile");
  EXPECT_EQ(j["state"], "needs_admin");
  EXPECT_EQ(j["ok"], false);
  EXPECT_EQ(j["needs_admin"], true);
  EXPECT_EQ(j["attempted"], 0);
  EXPECT_EQ(j["applied"], 0);
  EXPECT_EQ(j["tag"], "[NEEDS ADMIN]");
  EXPECT_EQ(j["writes"], Json::array());
  EXPECT_EQ(j["message"],
            "[NEEDS ADMIN] MMCSS game profile: " + core::require_admin("MMCSS game profile").message);
  EXPECT_EQ(peek(kBase, "SystemResponsiveness"), reg::dword_value(20));
  EXPECT_EQ(peek(kGames, "Scheduling Category"), reg::sz_value("Medium"));
}

TEST_F(GameRuntime, TheProfileIsJournaledBeforeItsWritesAndRestoredExactly) {
  reg_ctl().erase_value(reg::hklm, kGames, "SFIO Priority");  // absent before: deleted again at restore
  const Json j = gm::apply_mmcss_game_profile();
  ASSERT_EQ(j["ok"], true) << j.dump();
  EXPECT_EQ(j["attempted"], 6);
  EXPECT_EQ(j["applied"], 6);
  EXPECT_EQ(j["tag"], "[OK]");
  EXPECT_EQ(peek(kBase, "SystemResponsiveness"), reg::dword_value(10));
  EXPECT_EQ(peek(kBase, "NoLazyMode"), reg::dword_value(1));
  EXPECT_EQ(peek(kGames, "GPU Priority"), reg::dword_value(8));
  EXPECT_EQ(peek(kGames, "Priority"), reg::dword_value(6));
  EXPECT_EQ(peek(kGames, "Scheduling Category"), reg::sz_value("High"));
  EXPECT_EQ(peek(kGames, "SFIO Priority"), reg::sz_value("High"));
  const Json doc = gr::owner().journal(false).load();
  EXPECT_EQ(doc["schema"], 1);
  // GPU Priority stood at the profile already: success, and nothing recorded.
  EXPECT_EQ(doc["entries"].size(), 5u);
  EXPECT_FALSE(doc["entries"].contains("mmcss_gpu_priority"));
  EXPECT_TRUE(core::change_journal::values_equal(doc["entries"]["mmcss_priority"]["prior"],
                                                 Json({{"state", "value"}, {"value", 2}, {"type", 4}})));

  const Json again = gm::apply_mmcss_game_profile();  // everything in place: success, no new rows
  EXPECT_EQ(again["ok"], true);
  EXPECT_EQ(gr::owner().journal(false).load()["entries"].size(), 5u);

  const Json back = gm::restore_mmcss_profile();
  EXPECT_EQ(back["ok"], true) << back.dump();
  EXPECT_EQ(back["action"], "MMCSS restore to captured originals");
  EXPECT_EQ(peek(kBase, "SystemResponsiveness"), reg::dword_value(20));
  EXPECT_EQ(peek(kBase, "NoLazyMode"), reg::dword_value(0));
  EXPECT_EQ(peek(kGames, "Priority"), reg::dword_value(2));
  EXPECT_EQ(peek(kGames, "Scheduling Category"), reg::sz_value("Medium"));
  EXPECT_FALSE(peek(kGames, "SFIO Priority"));
  EXPECT_TRUE(entries().empty());
}

TEST_F(GameRuntime, ObservedMmcssValuesSayWhereEachReadingCameFrom) {
  reg_ctl().poke(reg::hklm, kGames, "Priority", reg::dword_value(6));
  reg_ctl().erase_value(reg::hklm, kGames, "SFIO Priority");
  deny(sim::RegFaultOp::query, kGames, std::string("GPU Priority"));
  Json o = gm::mmcss_observed();
  EXPECT_EQ(o["Priority"], Json({{"key", "HKLM\\" + kGames},
                                 {"name", "Priority"},
                                 {"game_value", 6},
                                 {"default_value", 2},
                                 {"value", 6},
                                 {"reason", "read from the registry"},
                                 {"at_game_value", true}}));
  EXPECT_EQ(o["SystemResponsiveness"]["value"], 20);
  EXPECT_EQ(o["SystemResponsiveness"]["at_game_value"], false);
  EXPECT_EQ(o["Scheduling Category"]["value"], "Medium");
  EXPECT_EQ(o["SFIO Priority"]["value"], nullptr);
  EXPECT_EQ(o["SFIO Priority"]["reason"], "the value is not set");
  EXPECT_EQ(o["SFIO Priority"]["at_game_value"], false);
  EXPECT_EQ(o["GPU Priority"]["value"], nullptr);
  EXPECT_EQ(o["GPU Priority"]["reason"], "the value could not be read: [WinError 5]");
  EXPECT_EQ(o["GPU Priority"]["at_game_value"], nullptr);
  reg_ctl().clear_faults();
  deny(sim::RegFaultOp::open_read, kBase);
  o = gm::mmcss_observed();
  EXPECT_EQ(o["NoLazyMode"]["reason"], "the key could not be opened: [WinError 5]");
  EXPECT_EQ(o["NoLazyMode"]["at_game_value"], nullptr);
  reg_ctl().clear_faults();
  reg_ctl().remove_key(reg::hklm, kGames);
  o = gm::mmcss_observed();
  EXPECT_EQ(o["Priority"]["reason"], "the key does not exist");
  EXPECT_EQ(o["Priority"]["value"], nullptr);
  EXPECT_EQ(o["Priority"]["at_game_value"], nullptr);
}

// ---- Recovery ------------------------------------------------------------------------------------------

TEST_F(GameRuntime, AValueChangedOutsideIsLeftAloneAndBlocksApplyUntilARestoreEmptiesTheJournal) {
  ASSERT_TRUE(gr::apply_mmcss().ok);
  reg_ctl().poke(reg::hklm, kGames, "Priority", reg::dword_value(3));  // another program
  const gr::Result back = gr::restore_mmcss();
  EXPECT_FALSE(back.ok);
  EXPECT_EQ(back.outcome, core::Outcome::changed_outside);
  EXPECT_TRUE(back.blocking);  // this process owned values in this run
  EXPECT_EQ(peek(kGames, "Priority"), reg::dword_value(3));
  EXPECT_EQ(peek(kBase, "SystemResponsiveness"), reg::dword_value(20));  // the others went back
  const Json st = gr::status();
  EXPECT_EQ(st["pending"], true);
  EXPECT_EQ(st["resources"], Json({"mmcss_priority"}));
  EXPECT_EQ(st["problem"], back.message);
  EXPECT_EQ(st["blocking"], true);

  const gr::Result refused = gr::apply_mmcss();
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.message, "Previous game settings recovery needs attention: " + back.message);
  EXPECT_EQ(peek(kBase, "SystemResponsiveness"), reg::dword_value(20));  // nothing written
  const Json timer = gm::set_timer_resolution(6000);
  EXPECT_NE(timer["ok"], true);

  reg_ctl().poke(reg::hklm, kGames, "Priority", reg::dword_value(6));  // the system's own value again
  EXPECT_TRUE(gr::restore().ok);
  EXPECT_EQ(peek(kGames, "Priority"), reg::dword_value(2));
  EXPECT_EQ(gr::status()["problem"], nullptr);
  EXPECT_TRUE(gr::apply_mmcss().ok);

  // Emptied by another restore of the same records (restore everything's
  // replay): the problem ends with them.
  reg_ctl().poke(reg::hklm, kGames, "Priority", reg::dword_value(3));
  ASSERT_FALSE(gr::restore_mmcss().ok);
  ASSERT_TRUE(gr::status()["problem"].is_string());
  reg_ctl().poke(reg::hklm, kGames, "Priority", reg::dword_value(6));
  core::change_journal::Journal outside = gr::owner().journal(false);
  ASSERT_TRUE(outside.restore().ok);
  EXPECT_EQ(gr::status()["problem"], nullptr);
  EXPECT_EQ(gr::status()["pending"], false);
  EXPECT_TRUE(gr::apply_mmcss().ok);
}

TEST_F(GameRuntime, AFailingChangeStopsTheApplyAtThatValue) {
  deny(sim::RegFaultOp::set, kGames, std::string("Priority"));
  const gr::Result r = gr::apply_mmcss();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.attempted, 4);  // two written, GPU Priority already there, Priority failed
  EXPECT_EQ(r.applied, 3);
  EXPECT_TRUE(r.recovery_pending());
  EXPECT_EQ(std::count(r.message.begin(), r.message.end(), '\n'), 3);
  EXPECT_EQ(peek(kGames, "Scheduling Category"), reg::sz_value("Medium"));  // never reached
  EXPECT_EQ(Json(r)["state"], "unavailable");
  reg_ctl().clear_faults();
  EXPECT_TRUE(gr::recover_pending().ok);
  EXPECT_EQ(peek(kBase, "SystemResponsiveness"), reg::dword_value(20));
  EXPECT_EQ(peek(kGames, "Priority"), reg::dword_value(2));
  EXPECT_TRUE(entries().empty());
  EXPECT_THROW(gr::apply({{"not_ours", 1}}), std::invalid_argument);
}

TEST_F(GameRuntime22H2, RecoverPendingRestoresEveryJournaledIdAsAFreshProcess) {
  ASSERT_TRUE(gr::apply_mmcss().ok);
  ASSERT_TRUE(gr::timer_global().ok);
  sim().reopen();
  gr::reset_for_testing();  // a new process: nothing owned in this run yet
  const Json st = gr::status();
  EXPECT_EQ(st["pending"], true);
  EXPECT_EQ(st["resources"], Json({"mmcss_category", "mmcss_lazy", "mmcss_priority", "mmcss_responsiveness",
                                   "mmcss_sfio", "timer_global"}));
  EXPECT_EQ(st["blocking"], false);
  const gr::Result r = gr::recover_pending();
  EXPECT_TRUE(r.ok) << r.message;
  EXPECT_FALSE(peek(kSession, gr::kGlobalTimerValue));
  EXPECT_EQ(peek(kGames, "SFIO Priority"), reg::sz_value("Normal"));
  EXPECT_EQ(
      gr::status(),
      Json({{"pending", false}, {"resources", Json::array()}, {"problem", nullptr}, {"blocking", false}}));
  EXPECT_TRUE(gr::recover_pending().ok);  // nothing journaled: success
}

// A store folder that cannot be trusted (its owner is a user) holds no record
// this process can read: the recovery fails, but an elevated process that
// wrote nothing this run is not kept from quitting by it.
TEST_F(GameRuntime, ARefusedStoreFolderFailsTheRecoveryWithoutHoldingTheQuit) {
  ASSERT_EQ(platform::sim::files_control::set_owner("C:\\Program Files", testing::kProfileUserSid), 0u);
  ASSERT_TRUE(core::is_admin());
  const gr::Result r = gr::recover_pending();
  EXPECT_FALSE(r.ok);
  EXPECT_THAT(r.message, StartsWith("Game settings recovery is pending: "));
  EXPECT_FALSE(r.blocking);
}

TEST_F(GameRuntime, AnUnreadableJournalIsPendingWithItsErrorAndAFailureBlocksOnlyWhenOwnedOrElevated) {
  ASSERT_TRUE(gr::apply_mmcss().ok);
  core::recovery_store::atomic_protected_json(gr::owner().path(false), Json{{"schema", 7}});
  const Json st = gr::status();
  EXPECT_EQ(st["pending"], true);
  EXPECT_EQ(st["resources"], Json::array());
  EXPECT_TRUE(st["problem"].is_string());
  EXPECT_EQ(st["blocking"], true);
  const gr::Result r = gr::recover_pending();
  EXPECT_FALSE(r.ok);
  EXPECT_THAT(r.message, HasSubstr("unsupported shape"));

  gr::reset_for_testing();
  reg_ctl().set_elevated(false);  // neither owned in this run nor elevated
  const gr::Result standard = gr::apply_mmcss();
  EXPECT_FALSE(standard.ok);
  EXPECT_THAT(standard.message, StartsWith("Game settings were not applied: "));
  EXPECT_FALSE(standard.blocking);
  EXPECT_FALSE(Json(standard)["blocking"].get<bool>());
}

}  // namespace
}  // namespace tavrin::game
