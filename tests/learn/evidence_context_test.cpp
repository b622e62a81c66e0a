// The evidence context: scoped keys per game context and declared target, the
// checks a run makes around every pair, the session identity of frame and
// idle evidence (the boot, which only a restart of the simulated PC moves).
#include "learn/evidence_context.h"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/log_hook.h"
#include "learn/experiment.h"
#include "learn/situation_runtime.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/sim/registry_control.h"
#include "tavrin/platform/sim/system_control.h"

namespace tavrin::learn::evidence_context {
namespace {

// Shared by the game context and the sample reading, so both name the same process instance until
// a test changes one of them.
const Json kGameTarget = {
    {"pid", 4242}, {"created", 1700000000.5}, {"name", "game.exe"}, {"path", "C:\\Games\\Game\\game.exe"}};

// Replaces the sources of the game context, play session and declared target with callbacks that
// read this fixture's fields at call time. A test stages a change in the middle of a run by
// setting a field between two calls. Log lines are collected so that tests can check what was
// reported.
class EvidenceContext : public testing::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    previous_sink_ = core::log_hook::set_sink([this](const core::log_hook::Record& r) {
      std::lock_guard lock(mutex_);
      lines_.push_back(r.message);
    });
    auto s = std::make_shared<Sources>();
    s->active_evidence_context = [this] {
      // Raised before any context is returned, as when the machine's state cannot be read at all.
      if (context_raises) throw ContextChanged(*context_raises);
      return game_context;
    };
    s->play_session_id = [this] { return play_session; };
    s->target_fps = [this](const std::string& game) -> std::optional<int> {
      if (target_unreadable) throw std::runtime_error("library locked");
      // The target must be asked for under the name of the game in the active context.
      EXPECT_EQ(game, "game.exe");
      return target;
    };
    previous_ = set_sources(s);
  }
  void TearDown() override {
    // Both the sources and the log sink capture this fixture, so the earlier ones go back before
    // its members are destroyed.
    set_sources(previous_);
    core::log_hook::set_sink(std::move(previous_sink_));
    SimTest::TearDown();
  }

  bool logged(const std::string& line) {
    std::lock_guard lock(mutex_);
    for (const std::string& l : lines_)
      if (l == line) return true;
    return false;
  }

  // A qualified frame reading of `session` from the game's instance.
  static Json reading(const std::string& session) {
    // Complete and qualified as it stands, so a test that spoils a single field knows that this
    // field caused the refusal.
    return Json{{"qualification_version", 1},
                {"collection_complete", true},
                {"completion_state", "complete"},
                {"capture_id", "cap-1"},
                {"start_ts", 10.0},
                {"end_ts", 25.0},
                {"target", kGameTarget},
                {"session_id", session},
                {"fps_p1", 120.0}};
  }

  Json game_context = {{"key", "ctx-abc"},   {"partial", false},      {"reason", nullptr},
                       {"game", "game.exe"}, {"target", kGameTarget}, {"session_id", "play-1"}};
  std::optional<std::string> context_raises;
  std::optional<std::string> play_session = "play-1";
  std::optional<int> target = 144;
  bool target_unreadable = false;

 private:
  std::shared_ptr<const Sources> previous_;
  core::log_hook::Sink previous_sink_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Expects a ContextChanged whose text matches exactly, because several checks raise the same type
// and only the text tells which one fired. An exception of another type passes through and fails
// the test.
void expect_changed(const std::function<void()>& check, const std::string& text) {
  try {
    check();
    ADD_FAILURE() << "no ContextChanged, expected: " << text;
  } catch (const ContextChanged& e) {
    EXPECT_EQ(e.what(), text);
  }
}

TEST_F(EvidenceContext, ScopedKeysFollowTheGameContextAndTheDeclaredTarget) {
  // The idle metric takes nothing from the active game, though the fixture has one ready: key,
  // game and target are all null.
  const Json idle = evidence_context("responsiveness");
  EXPECT_EQ(idle, (Json{{"key", nullptr},
                        {"partial", false},
                        {"reason", nullptr},
                        {"game", nullptr},
                        {"target_fps", nullptr}}));

  const Json at144 = evidence_context("fps");
  EXPECT_EQ(at144["target_fps"], 144);
  EXPECT_EQ(at144["session_id"], "play-1");
  // The scoped key is a digest of the context key together with the target, so ["ctx-abc",
  // {"target_fps": 144}] always gives the same 64 hex digits.
  EXPECT_EQ(at144["key"], situation_runtime::digest(Json::array({"ctx-abc", Json{{"target_fps", 144}}})));
  EXPECT_TRUE(std::regex_match(at144["key"].get<std::string>(), std::regex("[0-9a-f]{64}")));
  const Json at60 = evidence_context("fps", Json(60));
  // A null passed in means that no target is declared and replaces the source's 144; leaving the
  // argument out asks the source. The three keys must differ, or evidence gathered for different
  // targets would be pooled.
  const Json none = evidence_context("fps", Json());
  EXPECT_NE(at144["key"], at60["key"]);
  EXPECT_NE(at60["key"], none["key"]);
  EXPECT_NE(at144["key"], none["key"]);
  EXPECT_EQ(none["target_fps"], nullptr);

  game_context["key"] = "partial:ctx-abc";
  const Json partial = evidence_context("fps");
  // The prefix is taken off before the digest and put back after it: "partial:ctx-abc" gives
  // "partial:" followed by the very digest of "ctx-abc".
  EXPECT_EQ(partial["key"], "partial:" + at144["key"].get<std::string>());

  // Game mode's keyless answer comes back unchanged.
  game_context = {{"key", nullptr}, {"partial", true}, {"reason", "No active game"}, {"game", nullptr}};
  EXPECT_EQ(evidence_context("fps"), game_context);

  // A target that cannot be read when the scope is pinned is null, and logged.
  game_context = {{"key", "ctx-abc"}, {"partial", false}, {"game", "game.exe"}, {"session_id", "play-1"}};
  target_unreadable = true;
  EXPECT_EQ(evidence_context("fps")["target_fps"], nullptr);
  EXPECT_TRUE(logged("evidence_context: declared target unreadable for 'game.exe': library locked"));
}

TEST_F(EvidenceContext, ChecksAroundAPairRaiseContextChangedWithTheirReason) {
  // The pin that a run would take at its start. Each change below is undone before the next, so
  // one difference at a time explains the reason raised.
  const Json pinned = evidence_context("fps");
  EXPECT_NO_THROW(require_same_context("fps", pinned));
  // The idle metric has no game context to compare, so even a null pin passes.
  EXPECT_NO_THROW(require_same_context("responsiveness", Json()));

  target = 120;
  expect_changed([&] { require_same_context("fps", pinned); }, kTargetChanged);
  target = 144;
  target_unreadable = true;
  // While pinning, an unreadable target counts as null; here it is an error, because a run cannot
  // show that its target still holds.
  expect_changed([&] { require_same_context("fps", pinned); }, kTargetUnreadable);
  target_unreadable = false;
  game_context["key"] = "ctx-other";
  expect_changed([&] { require_same_context("fps", pinned); }, kConfigurationChanged);
  game_context["key"] = "ctx-abc";
  // A new play session of the same game, configuration and target.
  game_context["session_id"] = "play-2";
  expect_changed([&] { require_same_context("fps", pinned); }, kRunChanged);
  game_context["session_id"] = "play-1";
  game_context["target"]["pid"] = 5151;
  // The context key and the session still match; the process id alone is enough to make it another
  // run.
  expect_changed([&] { require_same_context("fps", pinned); }, kRunChanged);
  game_context["target"]["pid"] = 4242;
  // Game mode's own failure passes with its text.
  context_raises = "The machine configuration could not be read";
  expect_changed([&] { require_same_context("fps", pinned); }, *context_raises);
  context_raises.reset();

  // A pin without a path never grants authority over the instance.
  Json nameless = pinned;
  nameless["target"].erase("path");
  // Both arguments are the same value, so comparing them for equality would pass. The missing path
  // is what makes the check fail.
  expect_changed([&] { require_same_run(nameless, nameless); }, kRunChanged);

  // Each is an invalid trial to every caller that handles one.
  try {
    // The call above has shown that this raises, so the point here is the handler: ContextChanged
    // must be caught as an InvalidTrial. Another type would escape and fail the test.
    require_same_run(nameless, nameless);
  } catch (const experiment::InvalidTrial&) {
    SUCCEED();
  }
}

TEST_F(EvidenceContext, AFrameReadingMustBeQualifiedEvidenceOfThePinnedRun) {
  const Json pinned = evidence_context("fps");
  EXPECT_NO_THROW(require_vector_run(reading("play-1"), pinned));
  expect_changed([&] { require_vector_run(reading("play-0"), pinned); }, kReadingNotQualified);
  Json unqualified = reading("play-1");
  // The flag collection_complete is still true, so the completion state has to be checked in its
  // own right.
  unqualified["completion_state"] = "partial";
  expect_changed([&] { require_vector_run(unqualified, pinned); }, kReadingNotQualified);
  Json other_instance = reading("play-1");
  // Same process id but another creation time: the system can give an id to a new process, so the
  // id alone does not identify the instance.
  other_instance["target"]["created"] = 1700000999.0;
  expect_changed([&] { require_vector_run(other_instance, pinned); }, kReadingNotQualified);
  expect_changed([&] { require_vector_run(Json(), pinned); }, kReadingNotQualified);
}

TEST_F(EvidenceContext, SessionIdentityIsThePlaySessionOrTheBoot) {
  EXPECT_EQ(session_id("fps"), "play-1");
  play_session.reset();
  // Without a play session, two calls give two different ids, so frame readings that cannot be
  // tied to a session are not counted as one.
  const std::string a = session_id("fps"), b = session_id("fps");
  EXPECT_TRUE(std::regex_match(a, std::regex("[0-9a-f]{32}"))) << a;
  EXPECT_NE(a, b);

  const std::string boot = session_id("responsiveness");
  EXPECT_TRUE(std::regex_match(boot, std::regex("boot:[0-9]+"))) << boot;
  EXPECT_EQ(session_id("responsiveness"), boot);
  // Idle metrics share the boot's identity, so runs of different metrics within one boot do not
  // pass for independent sessions.
  EXPECT_EQ(session_id("latency"), boot);
  platform::sim::RegistryControl(sim().root()).restart();
  const std::string rebooted = session_id("responsiveness");
  EXPECT_NE(rebooted, boot);
  // Asked twice after the restart as well: the identity moves once with the boot and then holds
  // still.
  EXPECT_EQ(session_id("responsiveness"), rebooted);

  // All runs with an unreadable boot time fall into one shared identity. A fresh id for each would
  // make repeated runs look like independent sessions.
  platform::sim::set_boot_time_unreadable(sim().root(), true);
  EXPECT_EQ(session_id("responsiveness"), UNKNOWN_BOOT);
  EXPECT_TRUE(
      logged("evidence_context: boot time unreadable (error 5); this run shares the unknown-boot "
             "identity rather than claiming independence"));
}

}  // namespace
}  // namespace tavrin::learn::evidence_context
