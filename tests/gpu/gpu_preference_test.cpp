// The per-game GPU preference on the simulated hybrid laptop: the token
// reader and writer, the laptop test, the game's identity and admission, the
// three samples, the confirmed apply through the feature journal and the
// exact restore.
#include "gpu/gpu_preference.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "core/changegate.h"
#include "core/feature_journal.h"
#include "observe/pdh_query.h"
#include "process/process_control.h"
#include "support/exclusion_files.h"
#include "support/sim_files.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/registry.h"
#include "tavrin/platform/sim/display_control.h"
#include "tavrin/platform/sim/pdh_control.h"
#include "tavrin/platform/sim/registry_control.h"
#include "tavrin/platform/sim/services_control.h"
#include "tavrin/platform/sim/session_control.h"
#include "tavrin/platform/sim/system_control.h"
#include "tavrin/platform/sim/time_control.h"

namespace tavrin::gpu::gpu_preference {
namespace {

namespace pf = tavrin::platform;
namespace preg = tavrin::platform::reg;
namespace sim = tavrin::platform::sim;
namespace pc = tavrin::platform::sim::pdh_control;
namespace fj = tavrin::core::feature_journal;
namespace cj = tavrin::core::change_journal;
using ::testing::HasSubstr;

// This pid is repeated in the engine instance names below. If they differ, the sample skips those
// rows as another process and finds no activity.
constexpr std::uint32_t kGame = 8344;
const std::string kExe = "C:\\Program Files (x86)\\Steam\\steamapps\\common\\Skyline Rally\\SkylineRally.exe";
// Counter path under which engines() scripts its rows and TearDown clears them; both must use the
// same string.
const std::string kEngines = "\\GPU Engine(*)\\Utilization Percentage";
const std::string kIgpu3d = "pid_8344_luid_0x00000000_0x0000D6C2_phys_0_eng_0_engtype_3D";
const std::string kDgpu3d = "pid_8344_luid_0x00000000_0x0000C3A1_phys_0_eng_0_engtype_3D";

std::string text(Why why) { return std::string(message(why)); }

// The first flag says the value could be read, the second that it exists. The text is kept as
// given, so embedded NULs and overlong strings reach the token reader.
ValueRead sz(std::string t) { return ValueRead{true, true, preg::type_sz, std::move(t)}; }
// Readable but not there: a definite "absent". A failed read is {false, false, 0, {}}, which the
// token reader refuses instead of taking it for absent.
ValueRead nothing() { return ValueRead{true, false, 0, {}}; }
const Json kTwo = Json{{"state", "value"}, {"value", "2"}};
const Json kAbsent = Json{{"state", "absent"}};

// These wrappers keep the arguments as Json so that tests can pass the wrong type, such as the pid
// as the string "8344" or the confirmation as 1.
Json do_observe(const Json& pid, const Json& created) { return observe(pid, created); }
Json do_apply(const Json& confirmed, const Json& id) { return apply(confirmed, id); }
Json do_restore() { return restore(); }

// Plain functions, since the change gate is given an address to call. Swapping the two in mid-test
// switches the service answer without touching a held observation.
bool service_on() { return true; }
bool service_off() { return false; }

TEST(GpuPreferenceTokens, WhatReadsAsUnreadable) {
  // Names are compared without regard to case, so gpupreference=2 and GPUPREFERENCE=0 are
  // duplicates and neither wins. A REG_EXPAND_SZ value is refused even though its text would
  // parse. The explicit length 3 keeps the NUL inside "a\0b", which would otherwise end the string
  // at "a".
  for (const ValueRead& bad :
       {sz("GpuPreference=1;GpuPreference=2;"), sz("a=1;gpupreference=2;GPUPREFERENCE=0"),
        sz("GpuPreference=" + std::string(33, '1') + ";"), sz("GpuPreference=a=b;"),
        ValueRead{true, true, preg::type_expand_sz, "GpuPreference=2;"}, sz(std::string("a\0b", 3)),
        sz(std::string(65537, 'x')), ValueRead{false, false, 0, {}},
        ValueRead{true, true, preg::type_dword, ""}})
    EXPECT_FALSE(token_state(bad).has_value()) << bad.text.substr(0, 60);
  Json detail;
  // The detail is filled even when the token is absent, because it carries the whole original text
  // that an exact restore needs.
  EXPECT_EQ(token_state(sz("SwapEffectUpgradeEnable=1;"), &detail), kAbsent);
  EXPECT_EQ(detail, (Json{{"exists", true}, {"text", "SwapEffectUpgradeEnable=1;"}, {"type", 1}}));
  // The value runs from the "=" to the next ";", blanks included.
  EXPECT_EQ(token_state(sz(" gpupreference = 1;"), &detail), (Json{{"state", "value"}, {"value", " 1"}}));
  // 32 characters is the longest token value accepted; the 33 in the list above is the first
  // length refused.
  EXPECT_EQ(token_state(sz("GpuPreference=" + std::string(32, '1'))),
            (Json{{"state", "value"}, {"value", std::string(32, '1')}}));
  EXPECT_EQ(token_state(sz("x=1;GpuPreferenceX=2;")), kAbsent);  // not the token's name
  EXPECT_EQ(token_state(nothing(), &detail), kAbsent);
  // A missing value is recorded with nulls and not with an empty text, so that a restore can tell
  // "delete it" from "write an empty string".
  EXPECT_EQ(detail, (Json{{"exists", false}, {"text", nullptr}, {"type", nullptr}}));
}

// edit_token takes the current value, the wanted token state and, for a restore, the detail
// recorded before the change. It answers with keep, write, remove or refuse and does not touch the
// registry itself.
TEST(GpuPreferenceTokens, TheWriterKeepsEveryOtherToken) {
  // This recorded text has no closing ";", while the current texts in the table do, so the restore
  // case shows whether the separator added by the apply goes away again.
  const Json was_text = Json{{"exists", true}, {"text", "SwapEffectUpgradeEnable=1"}, {"type", 1}};
  const Json was_none = Json{{"exists", false}, {"text", nullptr}, {"type", nullptr}};
  // The text counts for write cases alone; the other kinds leave it empty and are judged by kind.
  struct Case {
    ValueRead current;
    Json target;
    std::optional<Json> detail;
    TokenEdit::Kind kind;
    std::string text;
  };
  using K = TokenEdit::Kind;
  // An apply adds a missing ";" before appending its token, and an existing token is changed in
  // place: " gpupreference = 1;" keeps its spelling and blanks up to the "=" and becomes "
  // gpupreference =2;". Taking the token out of "SwapEffectUpgradeEnable=1;GpuPreference=2;"
  // leaves the ";" unless the detail says it was not there. The value is removed when the detail
  // says it did not exist. Targets with ";" or "=", over 32 characters or of the wrong type are
  // refused, since they could break up the other tokens.
  const std::vector<Case> cases = {
      {sz("SwapEffectUpgradeEnable=1;"), kTwo, std::nullopt, K::write,
       "SwapEffectUpgradeEnable=1;GpuPreference=2;"},
      {sz("SwapEffectUpgradeEnable=1"), kTwo, std::nullopt, K::write,
       "SwapEffectUpgradeEnable=1;GpuPreference=2;"},
      {nothing(), kTwo, std::nullopt, K::write, "GpuPreference=2;"},
      {sz(" gpupreference = 1;"), kTwo, std::nullopt, K::write, " gpupreference =2;"},
      {sz("GpuPreference=2;"), kTwo, std::nullopt, K::keep, ""},
      {sz("SwapEffectUpgradeEnable=1;GpuPreference=2;"), kAbsent, was_text, K::write,
       "SwapEffectUpgradeEnable=1"},
      {sz("SwapEffectUpgradeEnable=1;GpuPreference=2;"), kAbsent, std::nullopt, K::write,
       "SwapEffectUpgradeEnable=1;"},
      {sz("GpuPreference=2;"), kAbsent, was_none, K::remove, ""},
      {sz("GpuPreference=2;HdrEnable=1;"), kAbsent, std::nullopt, K::write, "HdrEnable=1;"},
      {sz("HdrEnable=1;"), kAbsent, std::nullopt, K::keep, ""},
      {sz("GpuPreference=1;GpuPreference=2;"), kTwo, std::nullopt, K::refuse, ""},
      {sz("x=1;"), Json{{"state", "gone"}}, std::nullopt, K::refuse, ""},
      {sz("x=1;"), Json("2"), std::nullopt, K::refuse, ""},
      {sz("x=1;"), Json{{"state", "value"}, {"value", "2;x"}}, std::nullopt, K::refuse, ""},
      {sz("x=1;"), Json{{"state", "value"}, {"value", "a=b"}}, std::nullopt, K::refuse, ""},
      {sz("x=1;"), Json{{"state", "value"}, {"value", 2}}, std::nullopt, K::refuse, ""},
      {sz("x=1;"), Json{{"state", "value"}, {"value", std::string(33, '2')}}, std::nullopt, K::refuse, ""},
  };
  for (const Case& c : cases) {
    const TokenEdit e = edit_token(c.current, c.target, c.detail);
    EXPECT_EQ(e.kind, c.kind) << c.current.text << " -> " << c.target.dump();
    if (c.kind == K::write) {
      EXPECT_EQ(e.text, c.text) << c.current.text;
    }
  }
  // The three errors keep their causes apart: a current value that cannot be read, a target whose
  // state is no known word, and a target value that cannot stand in a token.
  EXPECT_EQ(edit_token(sz("GpuPreference=1;GpuPreference=2;"), kTwo, std::nullopt).error,
            "GPU preference unreadable");
  EXPECT_EQ(edit_token(sz("x"), Json{{"state", 1}}, std::nullopt).error, "Invalid token state");
  EXPECT_EQ(edit_token(sz("x"), Json{{"state", "value"}, {"value", "2;"}}, std::nullopt).error,
            "Invalid GPU preference token");
}

TEST(GpuPreferenceTokens, TheExecutablePathRule) {
  EXPECT_TRUE(valid_exe(kExe));
  EXPECT_TRUE(valid_exe("d:\\g\\GAME.EXE"));
  // Each path breaks one part of the rule: a network share, a drive without a root, forward
  // slashes, "." or ".." parts, an empty part, a second colon, another extension, a wildcard or a
  // NUL. The length 14 is passed so the text after the NUL is not cut off. The last path is 32761
  // characters: 3 for "C:\", 32754 letters and 4 for ".exe".
  for (const std::string& bad :
       {std::string("\\\\server\\g\\game.exe"), std::string("C:game.exe"), std::string("C:/g/game.exe"),
        std::string("C:\\g/game.exe"), std::string("C:\\g\\..\\game.exe"), std::string("C:\\g\\.\\game.exe"),
        std::string("C:\\g\\\\game.exe"), std::string("C:\\g:\\game.exe"), std::string("C:\\g\\game.exe\\x"),
        std::string("C:\\g\\game.bat"), std::string("C:\\g\\ga*me.exe"), std::string("C:\\g\\ga\0me.exe", 14),
        "C:\\" + std::string(32761 - 7, 'a') + ".exe"})
    EXPECT_FALSE(valid_exe(bad)) << bad.substr(0, 40);
  // One character less than the refused path: 3 + 32753 + 4 = 32760, the longest length accepted.
  EXPECT_TRUE(valid_exe("C:\\" + std::string(32760 - 7, 'a') + ".exe"));
  // A path that breaks the rule throws before there is a resource to read or write, so it cannot
  // be used as a registry value name.
  EXPECT_THROW((void)resource("C:\\g\\..\\x.exe"), std::invalid_argument);
}

// Runs on the hybrid laptop profile with the feature registered as journal owner and the service
// answering yes, so a test has to break just the one condition it is about.
class GpuPreference : public testing::SimTest {
 protected:
  std::string profile() const override { return "hybrid-laptop"; }
  void SetUp() override {
    SimTest::SetUp();
    // apply() receives no more than an id, so the observation itself is held between calls. It is
    // cleared before and after each test so that none can be applied in the next.
    reset_for_testing();
    register_feature_owner();
    // Without a yes here an apply ends at "not_admitted", which would hide the later refusals that
    // the tests look for.
    core::changegate::register_answer(core::changegate::Answer::service_active, &service_on);
  }
  void TearDown() override {
    core::changegate::register_answer(core::changegate::Answer::service_active, nullptr);
    pc::script(kEngines, {});
    reset_for_testing();
    fj::unregister_owner(OWNER);
    // Refused and interrupted checks must also close their counter query and adapter handles, so
    // both counts are verified after each test.
    EXPECT_EQ(pc::calls().open_queries, 0);
    EXPECT_EQ(sim::open_adapter_handles(), 0);
    SimTest::TearDown();
  }
  // Read from the process module and not written down here. Pids are reused, so observe() wants
  // the creation time as well to be sure it is the same process.
  static Json created() {
    return process::process_control::operations().identify(Json(kGame))["create_time"];
  }
  static Json check() { return do_observe(Json(kGame), created()); }
  // Reads the registry directly, not through the code under test, with the game's full path as the
  // value name. A failed read and a missing value both give nullopt.
  static std::optional<std::string> value() {
    auto v = preg::read_value(pf::registry(), pf::RootKey::current_user, PREFERENCES_KEY, kExe);
    if (!v.ok()) return std::nullopt;
    return preg::decode_sz(v.value.data);
  }
  // Returns void because ASSERT_EQ needs that. A failed assertion leaves this helper and not the
  // calling test.
  static void put_value(const std::string& t) {
    ASSERT_EQ(preg::write_value(pf::registry(), pf::RootKey::current_user, PREFERENCES_KEY, kExe,
                                preg::sz_value(t)),
              0u);
  }
  // Observes and applies; the apply's answer.
  static Json observe_and_apply() {
    const Json seen = check();
    EXPECT_EQ(seen["ok"], true) << seen.dump();
    // A refused check has no observation_id; the null used then makes the apply answer "check
    // again" instead of throwing on a missing key.
    return do_apply(true, seen.value("observation_id", Json()));
  }
  // Replaces the profile's engine rows with one scripted tick. The rows stay in force for later
  // checks until the next call or TearDown.
  static void engines(const std::vector<pc::Row>& rows) { pc::script(kEngines, {pc::Tick{rows}}); }
};

TEST_F(GpuPreference, NoLaptopNoIntegerPidAnswerBeforeAnyCounterQuery) {
  // The same answer serves a PC that is no laptop and a pid that is not a JSON integer, so one
  // object is compared in both halves of the test.
  const Json refused = Json{{"ok", false}, {"can_apply", false}, {"message", text(Why::laptop_required)}};
  EXPECT_EQ(do_observe(Json("8344"), created()), refused);
  EXPECT_EQ(do_observe(Json(), created()), refused);
  // In the Windows power status 128 means no system battery and 255 an unknown state. 129 is 128
  // with another bit set, so the flag has to be tested as a bit and not for equality.
  for (std::uint8_t flag : {std::uint8_t(128), std::uint8_t(255), std::uint8_t(129)}) {
    pf::SystemPowerStatus p;
    p.battery_flag = flag;
    sim::set_power_status(sim().root(), p);
    EXPECT_EQ(check(), refused) << int(flag);
  }
  // These refusals come first in the check: no counter query may have been opened by any of them.
  EXPECT_EQ(pc::calls().opens, 0);
}

TEST_F(GpuPreference, TheGameMustBeIdentifiedAndAdmitted) {
  const Json not_identified =
      Json{{"ok", false}, {"can_apply", false}, {"message", text(Why::not_identified)}};
  // The pid is right, but the creation time is one second off, so this counts as a different
  // process.
  EXPECT_EQ(do_observe(Json(kGame), Json(created().get<double>() + 1.0)), not_identified);
  EXPECT_EQ(do_observe(Json(kGame), Json()), not_identified);
  testing::put_exclusion_rules(
      Json{{"skylinerally.exe", testing::stored_exclusion_rule("SkylineRally.exe", true)}});
  EXPECT_EQ(check(), not_identified);
  testing::put_exclusion_rules(Json::object());
  // Proves that dropping the rule admits the game again. Otherwise the next refusal could come
  // from the rule and not from the failing service manager.
  ASSERT_EQ(check()["ok"], true);
  // An anti-cheat assessment that could not look at the services is incomplete.
  sim::ServicesControl(sim().root()).fail_manager(pf::err::access_denied);
  EXPECT_EQ(check(), not_identified);
  sim::ServicesControl(sim().root()).fail_manager(0);
  ASSERT_EQ(check()["ok"], true);
  // A kernel anti-cheat beside the game.
  testing::put(
      "C:\\Program Files (x86)\\Steam\\steamapps\\common\\Skyline "
      "Rally\\EasyAntiCheat\\EasyAntiCheat_EOS_Setup.exe",
      "MZ");
  EXPECT_EQ(check(), not_identified);
  EXPECT_EQ(pc::calls().opens, 2);  // only the two checks that were admitted sampled
}

TEST_F(GpuPreference, ThreeIntegratedOnlySamplesGiveAnObservation) {
  const Json seen = check();
  ASSERT_EQ(seen["ok"], true) << seen.dump();
  EXPECT_EQ(seen["can_apply"], true);
  // 32 lowercase hex digits, the same form as the made-up id in the refusal test, which therefore
  // fails as unknown and not as malformed.
  EXPECT_THAT(seen["observation_id"].get<std::string>(), ::testing::MatchesRegex("[0-9a-f]{32}"));
  EXPECT_EQ(seen["game"], "SkylineRally.exe");
  EXPECT_EQ(seen["message"], text(Why::observed));
  // The three samples share one query, so a whole check opens the counters once.
  EXPECT_EQ(pc::calls().opens, 1);

  const Json not_observed = Json{{"ok", false}, {"can_apply", false}, {"message", text(Why::not_observed)}};
  engines({{kIgpu3d, 0.0}, {kDgpu3d, 41.0}});  // the game moved to the discrete adapter
  EXPECT_EQ(check(), not_observed);
  // The value 0.0 alone would pass as an idle discrete adapter. The status says there is no valid
  // value, so the check must refuse and not read it as zero.
  engines(
      {{kIgpu3d, 30.0}, {kDgpu3d, 0.0, observe::PDH_CSTATUS_INVALID_DATA}});  // an instance without a value
  EXPECT_EQ(check(), not_observed);
}

TEST_F(GpuPreference, ChangesDuringTheCheckAndANewerCheck) {
  auto& clock = sim::clock_control();
  const std::uint64_t ended = clock.sleeps_ended();
  // The check runs on the test's own thread and sleeps between samples, so the change has to come
  // from another thread. Waiting for a sleeper places it after the check's first reading and
  // before its end.
  std::thread change([&] {
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    // The two original adapters stay as they were and a third is added, so a changed table is
    // enough to end the check even though the engine rows still look right.
    sim::set_adapters(sim().root(),
                      {{pf::Luid{0xD6C2, 0}, 0x21}, {pf::Luid{0xC3A1, 0}, 0x11}, {pf::Luid{0x77, 0}, 0x11}});
  });
  EXPECT_EQ(check()["message"], text(Why::changed_during_check));
  // Joined before the second half starts, so this thread cannot take the next check's sleep for
  // its own.
  change.join();
  (void)ended;

  Json first;
  std::thread older([&] { first = check(); });
  // The older check must already be asleep when the newer one starts; without this wait the order
  // of the two would be left to chance. `first` is written by the thread and is safe to read after
  // the join below.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  const Json newer = check();
  older.join();
  EXPECT_EQ(first, (Json{{"ok", false}, {"can_apply", false}, {"message", text(Why::superseded)}}));
  EXPECT_EQ(newer["ok"], true) << newer.dump();
  // The older check, on finding itself superseded, must not discard the newer one's observation,
  // which is still good for an apply.
  EXPECT_EQ(do_apply(true, newer["observation_id"])["ok"], true);
}

TEST_F(GpuPreference, ApplyRefusesWithoutTheConfirmationTheServiceOrAFreshObservation) {
  const Json seen = check();
  ASSERT_EQ(seen["ok"], true) << seen.dump();
  const Json id = seen["observation_id"];
  // The confirmation has to be the JSON value true. The string "true" and the number 1 are turned
  // down before the id is looked at.
  EXPECT_EQ(do_apply(Json("true"), id), (Json{{"ok", false}, {"message", text(Why::confirm_first)}}));
  EXPECT_EQ(do_apply(Json(1), id)["message"], text(Why::confirm_first));
  core::changegate::register_answer(core::changegate::Answer::service_active, &service_off);
  EXPECT_EQ(do_apply(true, id),
            (Json{{"ok", false}, {"reason", "not_admitted"}, {"message", text(Why::not_admitted)}}));
  core::changegate::register_answer(core::changegate::Answer::service_active, &service_on);
  EXPECT_EQ(do_apply(true, Json("0123456789abcdef0123456789abcdef"))["message"], text(Why::check_again));
  EXPECT_EQ(do_apply(true, Json())["message"], text(Why::check_again));
  // Losing elevation gives "check again" but does not use up the observation: the same id gets as
  // far as the state comparison below.
  sim::set_elevated(sim().root(), false);
  EXPECT_EQ(do_apply(true, id)["message"], text(Why::check_again));
  sim::set_elevated(sim().root(), true);
  // The adapter table changed since the observation.
  sim::set_adapters(sim().root(), {{pf::Luid{0xD6C2, 0}, 0x21}, {pf::Luid{0xC3A1, 0}, 0x1}});
  // With flags 0x1 the second adapter is no longer known as discrete, so the table differs from
  // the observed one and nothing may be written.
  EXPECT_EQ(do_apply(true, id)["message"], text(Why::state_changed));
  EXPECT_FALSE(value().has_value());
  // Still held (nothing reached the journal) until it is too old.
  auto& clock = sim::clock_control();
  // In manual mode time moves by advance() alone, so the observation ages by 121 seconds without
  // the test waiting.
  clock.set_manual(true);
  clock.advance(std::chrono::seconds(121));
  // The adapter table is still the changed one, yet the answer is now "check again" and not "state
  // changed", so age is judged before the state.
  EXPECT_EQ(do_apply(true, id)["message"], text(Why::check_again));
  clock.set_manual(false);
  EXPECT_FALSE(value().has_value());
  EXPECT_EQ(fj::has_record(OWNER).value_or(false), false);
}

TEST_F(GpuPreference, ApplyRecordsFirstAndRestorePutsBackExactly) {
  // With no record there is nothing to undo, and that is a success and not an error.
  EXPECT_EQ(do_restore(), (Json{{"ok", true}, {"message", text(Why::nothing_to_restore)}}));
  // Written without the closing ";" on purpose: the apply has to add one, and the restore has to
  // take it away again.
  put_value("SwapEffectUpgradeEnable=1");
  const Json seen = check();
  ASSERT_EQ(seen["ok"], true) << seen.dump();
  EXPECT_EQ(do_apply(true, seen["observation_id"]), (Json{{"ok", true}, {"message", text(Why::saved)}}));
  EXPECT_EQ(value(), "SwapEffectUpgradeEnable=1;GpuPreference=2;");
  // The journal entry is keyed by the game's path, the same string that names the registry value.
  EXPECT_TRUE(fj::entries(OWNER).contains(kExe));
  // The observation went with the journal change.
  EXPECT_EQ(do_apply(true, seen["observation_id"])["message"], text(Why::check_again));
  // A new check of the same game finds the target in place.
  EXPECT_EQ(observe_and_apply()["ok"], true);

  sim::set_elevated(sim().root(), false);
  EXPECT_EQ(do_restore(), (Json{{"ok", false}, {"message", text(Why::admin_required)}}));
  sim::set_elevated(sim().root(), true);
  // The second apply above found "2" already in place. The record must still hold the text from
  // before the first one, or this restore would bring back the preference itself.
  EXPECT_EQ(do_restore(), (Json{{"ok", true}, {"message", text(Why::restored)}}));
  EXPECT_EQ(value(), "SwapEffectUpgradeEnable=1");
  EXPECT_EQ(do_restore()["message"], text(Why::nothing_to_restore));

  // A value that did not exist is created and deleted again.
  sim::RegistryControl(sim().root()).erase_value(pf::RootKey::current_user, PREFERENCES_KEY, kExe);
  // With no value there beforehand, the apply writes the token alone, and the restore must delete
  // the value and not leave an empty string behind.
  EXPECT_EQ(observe_and_apply()["ok"], true);
  EXPECT_EQ(value(), "GpuPreference=2;");
  EXPECT_EQ(do_restore()["ok"], true);
  EXPECT_FALSE(value().has_value());
}

TEST_F(GpuPreference, RawDataThatIsNoWholeTextIsUnreadable) {
  using Bytes = std::vector<std::uint8_t>;
  // UTF-16 little-endian bytes: a lone high surrogate 0xD800 before an "a", a NUL in the middle
  // with a "b" after it, and an odd count of three bytes. Each could be decoded to some text, but
  // writing that text back would not restore the same bytes.
  for (const Bytes& data :
       {Bytes{0x00, 0xD8, 'a', 0, 0, 0}, Bytes{'a', 0, 0, 0, 'b', 0, 0, 0}, Bytes{'a', 0, 'b'}}) {
    ASSERT_EQ(preg::write_value(pf::registry(), pf::RootKey::current_user, PREFERENCES_KEY, kExe,
                                pf::RegValue{preg::type_sz, data}),
              0u);
    EXPECT_FALSE(read_value(kExe).readable);
    // The journal's view must agree with the direct read: nullopt here means unreadable, whereas a
    // missing value would be reported as an absent state.
    EXPECT_FALSE(resource(kExe).read().has_value());
  }
  ASSERT_EQ(preg::write_value(pf::registry(), pf::RootKey::current_user, PREFERENCES_KEY, kExe,
                              pf::RegValue{preg::type_sz, Bytes{'a', 0, '=', 0, '1', 0}}),
            0u);  // no terminator
  // Windows does not guarantee a terminator on stored strings, so its absence alone does not make
  // a value unreadable.
  EXPECT_EQ(read_value(kExe).text, "a=1");
}

TEST_F(GpuPreference, UnreadableUnverifiedAndChangedSinceAreNeverOverwritten) {
  put_value("GpuPreference=1;GpuPreference=0;");
  // The check itself still succeeds, as it judges the game's GPU use. The refusal comes from the
  // apply, when it reads the duplicate tokens.
  Json r = observe_and_apply();
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(value(), "GpuPreference=1;GpuPreference=0;");
  // A value that cannot be read could not be restored, so no record may be left for it.
  EXPECT_EQ(fj::has_record(OWNER).value_or(false), false);

  put_value("HdrEnable=1;");
  // The fault keeps the value at "HdrEnable=1;" whatever the apply writes, so the expected
  // "HdrEnable=1;GpuPreference=2;" is not there when the result is verified.
  sim::RegFault stuck;
  stuck.op = sim::RegFaultOp::substitute;
  stuck.root = pf::RootKey::current_user;
  stuck.path = PREFERENCES_KEY;
  stuck.value = kExe;
  stuck.data = preg::sz_bytes("HdrEnable=1;");
  sim::RegistryControl(sim().root()).inject(stuck);
  r = observe_and_apply();
  EXPECT_EQ(r["ok"], false);
  EXPECT_THAT(r["message"].get<std::string>(), HasSubstr("GPU preference could not be verified"));
  // Lifted before the restore, which has to see and change the real value.
  sim::RegistryControl(sim().root()).clear_faults();
  EXPECT_EQ(do_restore()["ok"], true);  // the record of the write that did not land goes

  put_value("HdrEnable=1;");
  ASSERT_EQ(observe_and_apply()["ok"], true);
  put_value("HdrEnable=1;GpuPreference=1;");  // the player chose another preference since
  // The restore compares the present token with the one it applied. It finds 1 instead of 2, so it
  // must leave the player's later choice alone.
  r = do_restore();
  EXPECT_EQ(r["ok"], false);
  EXPECT_THAT(r["message"].get<std::string>(), HasSubstr("left it as it is now"));
  EXPECT_EQ(value(), "HdrEnable=1;GpuPreference=1;");
}

TEST_F(GpuPreference, ARecordedKeyThatBreaksThePathRuleStaysRecorded) {
  const std::string bad = "C:\\Games\\..\\evil.exe";
  cj::ResourceMap extra;
  cj::OwnedResource fake;
  // Shared by both lambdas, so that the journal reads back what it wrote; a copy in each would
  // make the change look as if it had not landed.
  auto state = std::make_shared<Json>(kAbsent);
  fake.read = [state]() -> std::optional<Json> { return *state; };
  fake.write = [state](const Json& t, const std::optional<Json>&) {
    *state = t;
    return cj::WriteResult::done();
  };
  extra.emplace(bad, fake);
  ASSERT_TRUE(fj::journal(OWNER, true, extra).change(bad, kTwo).ok);
  const Json r = do_restore();
  EXPECT_EQ(r["ok"], false);
  EXPECT_THAT(r["message"].get<std::string>(), HasSubstr("cannot restore this record"));
  // The restore has no valid resource for this path, so it reports the failure and keeps the
  // entry, because dropping it would lose the record of a change that was not undone.
  EXPECT_TRUE(fj::entries(OWNER).contains(bad));
}

}  // namespace
}  // namespace tavrin::gpu::gpu_preference
