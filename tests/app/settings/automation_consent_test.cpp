// The automation consent answer: what a stored record means, how an answer is
// saved over it, and its removal at an uninstall.
#include "app/settings/automation_consent.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/admin_state.h"
#include "core/changegate.h"
#include "core/log_capture.h"
#include "core/paths.h"
#include "core/protected_files.h"
#include "core/safe_write.h"
#include "support/admin_files.h"
#include "support/sim_files.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/sim/files_control.h"
#include "tavrin/platform/sim/session_control.h"
#include "tavrin/platform/winpath.h"

namespace tavrin {
namespace {

using namespace platform;
namespace ac = app::automation_consent;
namespace as = core::admin_state;
namespace cg = core::changegate;
using core::Json;
using Names = std::vector<std::string>;
using Parts = std::array<bool, 4>;
using testing::exists;
using testing::put;
using testing::put_admin;

// The same name is used in both places the tests write: the administrator-only store through
// put_admin() and the player's data folder through data_path().
constexpr const char* kName = "automation_consent.json";

// The answer under test is cached for the whole process, so each test starts and ends by
// invalidating it. Tests run elevated until they call unelevated(), which decides whether store()
// or data_path() is the file that counts.
class AutomationConsentTest : public testing::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    ac::invalidate();
  }
  void TearDown() override {
    // Audit hooks set by a test capture its locals by reference, and those are gone by now.
    // Clearing the hook here also covers a test that an assertion ended early.
    core::safe_write::set_audit_hook({});
    ac::invalidate();
    SimTest::TearDown();
  }

  Files& fs() { return platform::files(); }

  // The elevated store, byte for byte.
  void store(const std::string& text) {
    put_admin(kName, text);
    // Writing the file alone would leave an answer cached earlier in force.
    ac::invalidate();
  }
  // The record an unelevated process reads; an elevated one ignores it.
  std::string data_path() { return winpath::join(core::paths::data_dir(), kName); }
  void unelevated() {
    ASSERT_TRUE(platform::sim::set_elevated(sim().root(), false));
    sim().reopen();
    ac::invalidate();
  }
  // Reads the administrator-only store directly, past the cache, so a test sees what was saved and
  // not what is remembered. Gives a null Json when there is no file.
  Json stored() {
    auto text = as::read_text(kName);
    return text ? Json::parse(*text) : Json();
  }
};

// Builds a valid record of exactly `size` bytes, using an extra key that the reader ignores. The
// head is 75 bytes and the closing quote and brace are 2, so 4096 takes 4019 x's. `size` must be
// at least 77, because the unsigned subtraction would wrap below that.
std::string padded_automation_consent(std::size_t size) {
  const std::string head = R"({"schema": 1, "answered": true, "parts": {"launch_changes": true}, "pad": ")";
  return head + std::string(size - head.size() - 2, 'x') + "\"}";
}

// Separates three outcomes that all leave every part off: no file is no problem at all, text that
// is too long or not strict UTF-8 JSON is "unreadable", and JSON that parses but has the wrong
// shape is "damaged". One bad field rejects the whole record, including parts that were stored
// properly as on.
TEST_F(AutomationConsentTest, AStoredRecordIsTrustedOnlyWhenItIsExactlyRight) {
  struct Case {
    const char* what;
    std::optional<std::string> text;  // nothing: no store
    bool answered;
    // Positions follow ac::PARTS: game_presets, launch_changes, start_with_windows,
    // startup_defaults. So {false, true, false, false} means only launch_changes is on.
    Parts parts;
    Names offered;
    std::optional<std::string> problem;
  };
  const Parts off{};
  // In the "offered joins" row, launch_changes comes from the offered list and startup_defaults
  // from being on, while game_presets, stored as off and not listed, stays out. The two padded
  // rows pin the size limit: 4096 bytes is still read, 4097 is not. Types must match exactly, so 1
  // does not pass for true nor true for schema 1. An unknown key at the top level is ignored, but
  // an unknown part is damage.
  const std::vector<Case> cases = {
      {"no store", std::nullopt, false, off, {}, std::nullopt},
      {"launch changes only, no offered key",
       R"({"schema": 1, "answered": true, "answered_at": 1.5, "parts": {"launch_changes": true}})",
       true,
       {false, true, false, false},
       {"launch_changes"},
       std::nullopt},
      {"offered joins every part stored as on",
       R"({"schema": 1, "answered": true, "parts": {"game_presets": false, "startup_defaults": true},
           "offered": ["launch_changes"], "extra": {"ignored": 1}})",
       true,
       {false, false, false, true},
       {"launch_changes", "startup_defaults"},
       std::nullopt},
      {"4096 bytes",
       padded_automation_consent(4096),
       true,
       {false, true, false, false},
       {"launch_changes"},
       std::nullopt},
      {"4097 bytes", padded_automation_consent(4097), false, off, {}, "unreadable"},
      {"NaN",
       R"({"schema": 1, "answered": true, "parts": {}, "answered_at": NaN})",
       false,
       off,
       {},
       "unreadable"},
      {"not JSON", "yes please", false, off, {}, "unreadable"},
      {"not UTF-8", "{\"schema\": 1, \"x\": \"\xFF\"}", false, off, {}, "unreadable"},
      {"schema 2",
       R"({"schema": 2, "answered": true, "parts": {"launch_changes": true}})",
       false,
       off,
       {},
       "damaged"},
      {"schema true", R"({"schema": true, "answered": true, "parts": {}})", false, off, {}, "damaged"},
      {"a part holding 1",
       R"({"schema": 1, "answered": true, "parts": {"launch_changes": 1}})",
       false,
       off,
       {},
       "damaged"},
      {"an unknown part",
       R"({"schema": 1, "answered": true, "parts": {"overclock": true}})",
       false,
       off,
       {},
       "damaged"},
      {"answered false",
       R"({"schema": 1, "answered": false, "parts": {"launch_changes": true}})",
       false,
       off,
       {},
       "damaged"},
      {"answered 1", R"({"schema": 1, "answered": 1, "parts": {}})", false, off, {}, "damaged"},
      {"no parts", R"({"schema": 1, "answered": true})", false, off, {}, "damaged"},
      {"offered an unknown part",
       R"({"schema": 1, "answered": true, "parts": {}, "offered": ["x"]})",
       false,
       off,
       {},
       "damaged"},
      {"offered not a list",
       R"({"schema": 1, "answered": true, "parts": {}, "offered": "game_presets"})",
       false,
       off,
       {},
       "damaged"},
      {"a list", "[]", false, off, {}, "damaged"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.text) {
      store(*c.text);
    } else {
      // Clears whatever an earlier row stored, so the row holds wherever it stands in the table.
      // It must also work with no file there, as in the first row.
      as::remove(kName);
      ac::invalidate();
    }
    ac::AutomationConsentStatus s = ac::status();
    // A bad record does not make the status itself fail: ok stays true and the trouble is reported
    // only in `problem`.
    EXPECT_TRUE(s.ok);
    EXPECT_TRUE(s.applies);
    EXPECT_EQ(s.answered, c.answered);
    EXPECT_EQ(s.parts, c.parts);
    EXPECT_EQ(s.offered, c.offered);
    EXPECT_EQ(s.problem, c.problem);
    for (std::size_t i = 0; i < ac::PARTS.size(); ++i) EXPECT_EQ(ac::allowed(ac::PARTS[i]), c.parts[i]);
    // With no parts named, the question is only whether a valid answer exists, so a damaged record
    // asks again just as a missing one does.
    EXPECT_EQ(ac::needs_answer({}), !c.answered);
  }
}

TEST_F(AutomationConsentTest, TheReasonIsLoggedAndShownInTheStatus) {
  testing::LogCapture logs;
  store(R"({"schema": 2, "answered": true, "parts": {}})");
  Json shown = ac::to_json(ac::status());
  // The comparison is on the dumped text, so the order of the keys is checked as well as their
  // values.
  EXPECT_EQ(shown.dump(), R"({"ok":true,"applies":true,"answered":false,"parts":{"game_presets":false,)"
                          R"("launch_changes":false,"start_with_windows":false,"startup_defaults":false},)"
                          R"("offered":[],"problem":"damaged"})");
  // Reading the bad record once logs exactly one warning, and turning the status into JSON adds
  // none.
  ASSERT_EQ(logs.records().size(), 1u);
  EXPECT_EQ(logs.records()[0].level, core::log_hook::Level::warning);
  // rfind with position 0 matches only at the start, so this checks the prefix and leaves the
  // detail after the colon free.
  EXPECT_EQ(
      logs.messages()[0].rfind("automation consent record is damaged; every part stays off and the player "
                               "will be asked again: ",
                               0),
      0u);
}

TEST_F(AutomationConsentTest, AnAnswerIsReadOnceUntilInvalidated) {
  store(R"({"schema": 1, "answered": true, "parts": {"game_presets": true}})");
  EXPECT_TRUE(ac::allowed("game_presets"));
  // Removes the file without telling the cache, so the yes that follows can only come from memory.
  as::remove(kName);
  EXPECT_TRUE(ac::allowed("game_presets"));
  ac::invalidate();
  EXPECT_FALSE(ac::allowed("game_presets"));
}

TEST_F(AutomationConsentTest, AnElevatedProcessReadsOnlyTheAdministratorOnlyStore) {
  // Elevated: a yes in the player's folder is never read.
  put(data_path(), R"({"schema": 1, "answered": true, "parts": {"launch_changes": true}})");
  EXPECT_FALSE(ac::status().answered);
  EXPECT_FALSE(ac::allowed("launch_changes"));

  unelevated();
  EXPECT_TRUE(ac::allowed("launch_changes"));
  // put() does not touch the cache, hence the invalidate after it. The size limit holds for the
  // player's file as well.
  put(data_path(), padded_automation_consent(4097));
  ac::invalidate();
  EXPECT_EQ(ac::status().problem, "unreadable");
}

TEST_F(AutomationConsentTest, RecordOverlaysTheStoredAnswerAndWidensWhatWasOffered) {
  testing::LogCapture logs;
  const cg::Generation g0 = cg::generation();
  ac::AutomationConsentStatus s = ac::record(Json{{"start_with_windows", true}});
  // A saved answer moves the change generation by exactly one.
  EXPECT_EQ(cg::generation(), g0 + 1);
  EXPECT_TRUE(s.ok && s.answered && !s.problem);
  EXPECT_EQ(s.parts, (Parts{false, false, true, false}));
  EXPECT_EQ(s.offered, Names{"start_with_windows"});
  Json first = stored();
  // Only one part was answered, yet all four are written out, the others as off.
  EXPECT_EQ(first["parts"], (Json{{"game_presets", false},
                                  {"launch_changes", false},
                                  {"start_with_windows", true},
                                  {"startup_defaults", false}}));
  EXPECT_EQ(first["schema"], 1);
  EXPECT_EQ(first["answered"], true);
  EXPECT_TRUE(first["answered_at"].is_number_float());

  // The second answer changes only the part it names, so start_with_windows stays on. The offered
  // names are added to the earlier ones and come back in the order of PARTS, not in the order
  // given here. game_presets shows that a part can be offered and still be off.
  s = ac::record(Json{{"game_presets", false}}, Json{"startup_defaults", "game_presets"});
  EXPECT_EQ(cg::generation(), g0 + 2);
  EXPECT_EQ(s.parts, (Parts{false, false, true, false}));
  EXPECT_EQ(s.offered, (Names{"game_presets", "start_with_windows", "startup_defaults"}));
  EXPECT_EQ(stored()["offered"], (Json{"game_presets", "start_with_windows", "startup_defaults"}));
  // An answer exists, but launch_changes was never shown, so naming it asks again.
  EXPECT_TRUE(ac::needs_answer({"launch_changes"}));
  EXPECT_FALSE(ac::needs_answer({"game_presets", "startup_defaults"}));

  // What another process reads is what this one answers.
  ac::invalidate();
  // The cache was just dropped, so this status is rebuilt from the file and must match what
  // record() returned.
  EXPECT_EQ(ac::status().offered, s.offered);
  EXPECT_EQ(logs.messages().back(),
            "automation consent saved: game_presets=off, launch_changes=off, start_with_windows=on, "
            "startup_defaults=off");
}

// The old record has launch_changes on, which a careless overlay would carry over. A rejected
// record contributes nothing, so only the part answered now is on and offered, and the problem is
// gone after the save.
TEST_F(AutomationConsentTest, RecordOverADamagedStoreStartsFromNothing) {
  store(R"({"schema": 2, "answered": true, "parts": {"launch_changes": true}, "offered": ["game_presets"]})");
  ac::AutomationConsentStatus s = ac::record(Json{{"game_presets", true}});
  EXPECT_EQ(s.parts, (Parts{true, false, false, false}));
  EXPECT_EQ(s.offered, Names{"game_presets"});
  EXPECT_FALSE(s.problem);
}

TEST_F(AutomationConsentTest, NeedsAnswerAsksForEveryPartNotYetShown) {
  store(R"({"schema": 1, "answered": true, "parts": {}, "offered": ["launch_changes"]})");
  // One part not yet shown is enough to ask, even though launch_changes was offered before.
  EXPECT_TRUE(ac::needs_answer({"game_presets", "launch_changes"}));
  EXPECT_FALSE(ac::needs_answer({"launch_changes"}));
  store(R"({"schema": 1, "answered": true, "parts": {}, "offered": ["launch_changes", "game_presets"]})");
  EXPECT_FALSE(ac::needs_answer({"game_presets", "launch_changes"}));

  store(R"({"schema": 1, "answered": true, "parts": {"game_presets": true, "launch_changes": true,
            "start_with_windows": true, "startup_defaults": true}})");
  EXPECT_TRUE(ac::allowed("startup_defaults"));
  // A name outside PARTS is answered with false and does not raise, even when every real part is
  // on. Names are matched case for case.
  EXPECT_FALSE(ac::allowed("overclock"));
  EXPECT_FALSE(ac::allowed("Game_Presets"));
}

TEST_F(AutomationConsentTest, BadArgumentsRaiseAndChangeNothing) {
  store(R"({"schema": 1, "answered": true, "parts": {"launch_changes": true}})");
  const std::string choose =
      "Choose among: game_presets, launch_changes, start_with_windows, startup_defaults";
  struct Case {
    const char* what;
    Json parts;
    std::optional<Json> offered;
    std::string message;
  };
  // The third row pairs a valid part with an unknown one: arguments are checked as a whole, so the
  // valid half must not be saved either.
  const std::vector<Case> cases = {
      {"empty object", Json::object(), std::nullopt, choose},
      {"a list", Json{"game_presets"}, std::nullopt, choose},
      {"an unknown part", Json{{"launch_changes", true}, {"overclock", true}}, std::nullopt, choose},
      {"the string yes", Json{{"game_presets", "yes"}}, std::nullopt, "Each part must be true or false"},
      {"the number 1", Json{{"game_presets", 1}}, std::nullopt, "Each part must be true or false"},
      {"an unknown offered part", Json{{"game_presets", true}}, Json{"game_presets", "overclock"},
       "Unknown offered part"},
      {"offered not a list", Json{{"game_presets", true}}, Json("game_presets"), "Unknown offered part"},
  };
  // Taken before the loop and compared after it, so a partial write by any row shows up. The
  // generation is held to the same rule.
  const std::string before = *as::read_text(kName);
  const cg::Generation g0 = cg::generation();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      if (c.offered) {
        ac::record(c.parts, *c.offered);
      } else {
        // A separate call, so that the rows without a list go through the default argument.
        ac::record(c.parts);
      }
      // Reached only when record() returned normally. An exception of another type is not caught
      // here and fails the test by itself.
      ADD_FAILURE() << "nothing raised";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
  EXPECT_EQ(*as::read_text(kName), before);
  EXPECT_EQ(cg::generation(), g0);
  EXPECT_TRUE(ac::allowed("launch_changes"));
}

TEST_F(AutomationConsentTest, TheWriteHappensUnderTheAdmissionLockAndAFailureChangesNothing) {
  unelevated();
  ac::record(Json{{"launch_changes", true}});
  const cg::Generation g0 = cg::generation();

  // While the store is written another thread cannot take the admission lock,
  // and the generation has not moved yet.
  std::vector<bool> lock_free_during_write;
  std::vector<cg::Generation> generation_during_write;
  core::safe_write::set_audit_hook([&](std::string_view event, const std::vector<std::string>&) {
    // Other file events are ignored, so each vector gets one entry for each file created.
    if (event != core::safe_write::audit_event::create) return;
    bool got = false;
    // The try must come from another thread, since the writing thread may hold the lock itself and
    // trying it again there would prove nothing. The join makes `got` ready to read before it is
    // recorded.
    std::thread([&] {
      got = cg::LOCK.try_lock();
      if (got) cg::LOCK.unlock();
    }).join();
    lock_free_during_write.push_back(got);
    generation_during_write.push_back(cg::generation());
  });
  ac::record(Json{{"game_presets", true}});
  // A single false means that one file was created and that the lock was held at that moment.
  EXPECT_EQ(lock_free_during_write, std::vector<bool>{false});
  // The generation still has its old value during the write and moves only once the save has
  // succeeded.
  EXPECT_EQ(generation_during_write, std::vector<cg::Generation>{g0});
  EXPECT_EQ(cg::generation(), g0 + 1);
  core::safe_write::set_audit_hook({});

  // A write that fails raises; the answer, the cache and the generation stay.
  platform::sim::files_control::fail_flushes(1);
  EXPECT_THROW(ac::record(Json{{"launch_changes", false}}), std::exception);
  EXPECT_EQ(cg::generation(), g0 + 1);
  // The first check reads the cache. After the invalidate the same answer has to come from the
  // file, which shows that the failed write left the earlier record whole.
  EXPECT_TRUE(ac::allowed("launch_changes"));
  ac::invalidate();
  EXPECT_TRUE(ac::allowed("launch_changes"));
  EXPECT_TRUE(ac::allowed("game_presets"));
}

TEST_F(AutomationConsentTest, ForgetForUninstallStates) {
  testing::LogCapture logs;
  cg::Generation g = cg::generation();
  EXPECT_EQ(ac::forget_for_uninstall().state, "nothing");
  EXPECT_TRUE(ac::forget_for_uninstall().ok);
  // Both calls found nothing to remove, yet each one moved the generation.
  EXPECT_EQ(cg::generation(), g + 2);

  ac::record(Json{{"launch_changes", true}});
  g = cg::generation();
  ac::ForgetResult r = ac::forget_for_uninstall();
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.state, "removed");
  EXPECT_FALSE(exists(as::file_path(kName)));
  EXPECT_FALSE(ac::allowed("launch_changes")) << "the cache went with the file";
  EXPECT_EQ(cg::generation(), g + 1);
  EXPECT_EQ(logs.messages().back(), "automation consent: removed for an uninstall; a reinstall asks again");

  // A link in the file's place exists, and is not removed.
  ac::record(Json{{"launch_changes", true}});
  // Frees the name for the link. It bypasses the cache, which still holds the yes just recorded,
  // and the last checks of this test rely on that.
  as::remove(kName);
  ASSERT_EQ(
      platform::sim::files_control::plant_symlink(as::file_path(kName), "C:\\Users\\Public\\x.json", false),
      0u);
  g = cg::generation();
  r = ac::forget_for_uninstall();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.state, "store_problem");
  EXPECT_TRUE(exists(as::file_path(kName)));
  // Unlike the "nothing" state, a refused removal leaves the generation alone.
  EXPECT_EQ(cg::generation(), g);
  EXPECT_TRUE(ac::allowed("launch_changes")) << "the cache stays when nothing was removed";
  EXPECT_EQ(logs.records().back().level, core::log_hook::Level::warning);
}

// The answer recorded here lies in the player's folder. Without elevation the call is refused
// before it changes anything: file, generation and cached answer all stay.
TEST_F(AutomationConsentTest, ForgetForUninstallNeedsElevation) {
  unelevated();
  ac::record(Json{{"launch_changes", true}});
  const cg::Generation g = cg::generation();
  ac::ForgetResult r = ac::forget_for_uninstall();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.state, "not_elevated");
  EXPECT_TRUE(exists(data_path()));
  EXPECT_EQ(cg::generation(), g);
  EXPECT_TRUE(ac::allowed("launch_changes"));
}

}  // namespace
}  // namespace tavrin
