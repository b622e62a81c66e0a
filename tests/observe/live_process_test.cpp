// Live process targets over the simulated PC's process table (and a recording
// adapter where only the opens matter): exact identities, pid reuse between
// the check and the action, exits at every step, the native actions' value
// checks and the rights each action opens with.
#include "observe/live_process.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/sim_fixture.h"
#include "tavrin/platform/processes.h"
#include "tavrin/platform/sim/processes_control.h"
#include "tavrin/platform/sim/system_control.h"

namespace tavrin::observe {
namespace {

namespace sim = platform::sim;

// Opens nothing: records what was asked.
class RecordingAdapter : public LiveAdapter {
 public:
  // Records the request before throwing, so a test can see the rights asked for. As no target is
  // returned, callbacks passed to use() are not reached.
  std::unique_ptr<LiveTarget> open(std::uint32_t pid, std::uint32_t rights) override {
    opens.emplace_back(pid, rights);
    throw ProcessGone("process_gone");
  }
  std::vector<std::pair<std::uint32_t, std::uint32_t>> opens;
};

// Runs the operations against the simulated process table through the Windows adapter, and counts
// admissions so that tests can tell whether the check was consulted.
class LiveProcessTest : public testing::SimTest {
 protected:
  void SetUp() override {
    testing::SimTest::SetUp();
    adapter_ = std::make_shared<WindowsAdapter>();
  }

  // With pid 0 the simulator picks the pid, so callers must use the returned value. Passing the
  // pid of an ended process recreates it with new creation ticks, which is how the reuse test
  // works.
  std::uint32_t start(const std::string& name = "game.exe", std::uint32_t pid = 0, bool protect = false) {
    sim::SimProcess p;
    p.pid = pid;
    p.name = name;
    p.image_path = "C:\\Games\\Game\\" + name;
    p.protected_process = protect;
    return sim::add_process(sim().root(), p);
  }

  // Operations whose admission allows everything and counts its calls.
  LiveOperations allowing() {
    // The callback captures the fixture, so the returned operations must not be kept beyond the
    // test body.
    return LiveOperations(adapter_, [this](const Json&, std::string_view) {
      ++admissions_;
      return std::pair<bool, std::string>(true, "");
    });
  }

  sim::SimProcessState state(std::uint32_t pid) { return sim::process_state(sim().root(), pid).value(); }

  std::shared_ptr<WindowsAdapter> adapter_;
  int admissions_ = 0;
};

TEST_F(LiveProcessTest, MalformedTargetsOpenNothing) {
  auto recorder = std::make_shared<RecordingAdapter>();
  int admitted = 0;
  LiveOperations ops(recorder, [&](const Json&, std::string_view) {
    ++admitted;
    return std::pair<bool, std::string>(true, "");
  });
  // The ticks must be plain decimal text: a leading zero, an empty string and 21 digits are
  // refused. An unsigned 64-bit number has at most 20 digits, so the last could not fit.
  for (const char* ticks : {"0123", "", "123456789012345678901"}) {
    Json id = {{"pid", 4242}, {"name", "game.exe"}, {"create_ticks", ticks}};
    for (const char* action : {"priority", "identify"}) {
      auto r = ops.use(id, action, [](LiveTarget&) { return Json(true); });
      EXPECT_FALSE(r.ok);
      EXPECT_EQ(r.reason, "invalid_live_target") << ticks;
      EXPECT_EQ(r.attempted, false);
    }
  }
  Json good = {{"pid", 4242}, {"name", "game.exe"}, {"create_ticks", "1"}};
  // The identity is valid here, so it is the action that use() refuses, yet the reason is the same
  // as for a malformed target.
  EXPECT_EQ(ops.use(good, "terminate", [](LiveTarget&) { return Json(); }).reason, "invalid_live_target");
  // use() accepts "close" with a callback, as shown below, but perform() has no native action of
  // that name. It answers unknown_action and leaves "attempted" unset, so the key is absent from
  // the JSON instead of being false.
  auto close = ops.perform(good, "close");
  EXPECT_EQ(close.outcome, LiveOutcome::unknown_action);
  EXPECT_EQ(close.reason, "unknown_action");
  EXPECT_FALSE(close.attempted.has_value());
  EXPECT_FALSE(close.to_json().contains("attempted"));
  // Every refusal so far came before both the open and the admission check, hence no opens and no
  // admissions.
  EXPECT_TRUE(recorder->opens.empty());
  EXPECT_EQ(admitted, 0);

  // The close of process control opens with query and synchronise rights only.
  EXPECT_EQ(ops.use(good, "close", [](LiveTarget&) { return Json(); }).reason, "process_gone");
  EXPECT_EQ(ops.use(good, "priority", [](LiveTarget&) { return Json(); }).reason, "process_gone");
  EXPECT_EQ(ops.use(good, "working_set", [](LiveTarget&) { return Json(); }).reason, "process_gone");
  ASSERT_EQ(recorder->opens.size(), 3u);
  // The close request is the base 0x101000. Priority adds just the bit 0x200 and working_set just
  // 0x100, so each action asks for no more than its own extra right.
  EXPECT_EQ(recorder->opens[0], std::make_pair(4242u, 0x101000u));
  EXPECT_EQ(recorder->opens[1].second, 0x101200u);
  EXPECT_EQ(recorder->opens[2].second, 0x101100u);
}

TEST_F(LiveProcessTest, IdentifyReadsTheHeldProcess) {
  const std::uint32_t pid = start("Game.EXE");
  LiveOperations ops = allowing();
  Json id = ops.identify(Json(pid));
  EXPECT_EQ(id["pid"], pid);
  // The name is folded to lower case, while the path keeps the case it was started with.
  EXPECT_EQ(id["name"], "game.exe");
  EXPECT_EQ(id["path"], "C:\\Games\\Game\\Game.EXE");
  EXPECT_TRUE(valid_identity(id));
  const auto ticks = std::stoull(id["create_ticks"].get<std::string>());
  EXPECT_EQ(ticks, state(pid).creation_ticks);
  // Creation ticks count 100 ns units from 1601. Dividing by 1e7 gives seconds, and 11644473600 is
  // the number of seconds from 1601 to the Unix epoch in 1970.
  EXPECT_DOUBLE_EQ(id["create_time"].get<double>(), static_cast<double>(ticks) / 1e7 - 11644473600.0);
  // Identifying a process does not consult admission; that check belongs to the actions.
  EXPECT_EQ(admissions_, 0);

  // A JSON true must not pass as pid 1. Bad arguments raise invalid_argument, whereas a
  // well-formed pid with no process raises the operating-system error below.
  EXPECT_THROW((void)ops.identify(Json(true)), std::invalid_argument);
  EXPECT_THROW((void)ops.identify(Json(0)), std::invalid_argument);
  try {
    (void)ops.identify(Json(pid + 4000));
    ADD_FAILURE();
  } catch (const core::OsError& e) {  // ProcessGone is an operating-system error
    EXPECT_STREQ(e.what(), "process_gone");
    // Caught through the base class, the object must still be a ProcessGone, so callers can handle
    // it either way.
    EXPECT_NE(dynamic_cast<const ProcessGone*>(&e), nullptr);
  }
}

TEST_F(LiveProcessTest, APidReplacedAfterIdentifyIsNeverActedOn) {
  const std::uint32_t pid = start();
  LiveOperations ops = allowing();
  // This identity carries the creation ticks of the first process, and the rest of the test holds
  // on to it while the pid changes hands.
  Json id = ops.identify(Json(pid));
  EXPECT_EQ(to_string(ops.identity_state(id)), "same");
  ASSERT_TRUE(sim::end_process(sim().root(), pid));
  EXPECT_EQ(to_string(ops.identity_state(id)), "gone");
  // The replacement has the same pid, name and path, so the creation ticks are the one thing that
  // tells the two apart.
  ASSERT_EQ(start("game.exe", pid), pid);  // the same pid, new creation ticks
  EXPECT_EQ(to_string(ops.identity_state(id)), "reused");
  // A pid without a name and ticks cannot be compared with anything, so the state is "unknown",
  // not "same".
  EXPECT_EQ(to_string(ops.identity_state(Json{{"pid", pid}})), "unknown");

  bool ran = false;
  // The identity is compared before the callback runs, so the replacement process is not touched:
  // the flag stays false and its priority stays normal.
  auto r = ops.use(id, "priority", [&](LiveTarget&) {
    ran = true;
    return Json(true);
  });
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.outcome, LiveOutcome::pid_identity_changed);
  EXPECT_EQ(r.reason, "pid_identity_changed");
  EXPECT_EQ(r.attempted, false);
  EXPECT_FALSE(ran);
  EXPECT_EQ(state(pid).priority, platform::process_priority::normal);
}

TEST_F(LiveProcessTest, ExitsAtEachStep) {
  const std::uint32_t pid = start();
  LiveOperations probe = allowing();
  Json id = probe.identify(Json(pid));

  // Exits between the second admission and the second identity read.
  int calls = 0;
  // Admission is asked twice for one use: first about the caller's identity, then about the
  // process that was opened. Ending the process in the second call means that the open succeeded
  // and the following identity read has to notice the exit.
  LiveOperations exits_on_admission(adapter_, [&](const Json&, std::string_view) {
    if (++calls == 2) sim::end_process(sim().root(), pid);
    return std::pair<bool, std::string>(true, "");
  });
  bool ran = false;
  auto r = exits_on_admission.use(id, "suspend", [&](LiveTarget&) {
    ran = true;
    return Json(true);
  });
  EXPECT_EQ(r.reason, "process_gone");
  // "attempted" stays false until the callback is entered, so a caller can tell that nothing was
  // done to the process.
  EXPECT_EQ(r.attempted, false);
  EXPECT_FALSE(ran);

  // Exits while the callback runs, which reports it gone.
  const std::uint32_t pid2 = start("other.exe");
  Json id2 = probe.identify(Json(pid2));
  // The callback's own exception text is "process_exited", but the result reports the one outcome
  // process_gone. "attempted" is true, because the callback had begun.
  auto gone = probe.use(id2, "suspend", [&](LiveTarget& t) {
    sim::end_process(sim().root(), pid2);
    return t.identity();  // raises ProcessGone "process_exited"
  });
  EXPECT_EQ(gone.outcome, LiveOutcome::process_gone);
  EXPECT_EQ(gone.reason, "process_gone");
  EXPECT_EQ(gone.attempted, true);
  // The whole object is compared, so no detail, value or identity key may appear in this answer.
  EXPECT_EQ(gone.to_json(), Json({{"ok", false}, {"attempted", true}, {"reason", "process_gone"}}));

  // Any other error of the callback.
  const std::uint32_t pid3 = start("third.exe");
  // An exception of another type does not escape use(); it becomes live_operation_unavailable. The
  // test requires some detail text but does not fix its wording.
  auto failed = probe.use(probe.identify(Json(pid3)), "suspend",
                          [](LiveTarget&) -> Json { throw std::runtime_error("boom"); });
  EXPECT_EQ(failed.reason, "live_operation_unavailable");
  EXPECT_EQ(failed.attempted, true);
  EXPECT_FALSE(failed.detail.empty());
}

// A process that ends while the callback runs: whatever the callback then
// asks of its handle, the failed answer and its JSON stay well formed.
TEST_F(LiveProcessTest, AnAnswerAfterAnExitInTheCallbackRendersWhole) {
  LiveOperations ops = allowing();
  using Step = std::function<Json(LiveTarget&)>;
  // Four ways a callback can touch a target that has just ended: reading its identity, reading a
  // value, performing an action, or raising an error of its own.
  const std::pair<const char*, Step> steps[] = {
      {"identity", [](LiveTarget& t) { return t.identity(); }},
      {"read", [](LiveTarget& t) { return t.read("priority"); }},
      {"perform", [](LiveTarget& t) { return Json(t.perform("suspend", Json())); }},
      {"raise", [](LiveTarget&) -> Json { throw std::runtime_error("after the exit"); }},
  };
  for (const char* action : {"suspend", "priority", "working_set", "close"}) {
    for (const auto& [what, step] : steps) {
      // Each of the 16 combinations ends its process, so each needs a fresh one.
      const std::uint32_t pid = start("ends.exe");
      const Json id = ops.identify(Json(pid));
      // The init-capture gives the lambda an ordinary reference to step; capturing a structured
      // binding by plain [&] is not allowed in C++17.
      const LiveActionResult r = ops.use(id, action, [&, &step = step](LiveTarget& t) {
        sim::end_process(sim().root(), pid);
        return step(t);
      });
      const Json j = r.to_json();
      // The test does not demand failure, since some steps may still succeed on a held handle. It
      // demands that the JSON agrees with the result and that "attempted" is true, because the
      // callback was entered.
      EXPECT_EQ(j["ok"], r.ok) << action << " " << what;
      EXPECT_EQ(j["attempted"], true) << action << " " << what;
      if (!r.ok) {
        // For a failed answer the reason is the outcome's own name, so the two cannot disagree.
        EXPECT_EQ(j["reason"], std::string(to_string(r.outcome))) << action << " " << what;
        EXPECT_NE(r.outcome, LiveOutcome::done);
      }
    }
  }
}

TEST_F(LiveProcessTest, AdmissionAnswers) {
  const std::uint32_t pid = start();
  Json id = allowing().identify(Json(pid));
  std::vector<Json> seen;
  // Allows the first question and refuses the second. The identity is pushed before the size is
  // tested, so a size of 1 means the first call.
  LiveOperations refusing_held(adapter_, [&](const Json& who, std::string_view action) {
    seen.push_back(who);
    EXPECT_EQ(action, "priority");
    return seen.size() == 1 ? std::pair<bool, std::string>(true, "")
                            : std::pair<bool, std::string>(false, "known_protected_title:BattlEye");
  });
  // Built without a path on purpose: a path in the second admission's argument can then come just
  // from the opened process.
  Json wanted = {{"pid", pid}, {"name", "game.exe"}, {"create_ticks", id["create_ticks"]}};
  auto r = refusing_held.perform(wanted, "priority", Json(128));
  EXPECT_EQ(r.outcome, LiveOutcome::refused);
  EXPECT_EQ(r.reason, "known_protected_title:BattlEye");
  EXPECT_EQ(r.attempted, false);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_FALSE(seen[0].contains("path"));                   // first the caller's identity
  EXPECT_EQ(seen[1]["path"], "C:\\Games\\Game\\game.exe");  // then the held process's own
  // The refusal came after the open but before the native action, so the priority is unchanged.
  EXPECT_EQ(state(pid).priority, platform::process_priority::normal);

  // An exception from the first admission reaches the caller. From the second one, tested below,
  // it is turned into a live_operation_unavailable result with "attempted" false.
  LiveOperations raising_first(adapter_, [](const Json&, std::string_view) -> std::pair<bool, std::string> {
    throw std::logic_error("admission broke");
  });
  EXPECT_THROW((void)raising_first.perform(wanted, "priority", Json(128)), std::logic_error);

  int calls = 0;
  LiveOperations raising_second(adapter_, [&](const Json&, std::string_view) -> std::pair<bool, std::string> {
    if (++calls == 2) throw std::logic_error("admission broke");
    return {true, ""};
  });
  auto second = raising_second.perform(wanted, "priority", Json(128));
  EXPECT_EQ(second.reason, "live_operation_unavailable");
  EXPECT_EQ(second.attempted, false);
}

TEST_F(LiveProcessTest, OwnedSkipsAdmissionButNotTheIdentityChecks) {
  const std::uint32_t pid = start();
  Json id = allowing().identify(Json(pid));
  int calls = 0;
  LiveOperations refusing(adapter_, [&](const Json&, std::string_view) {
    ++calls;
    return std::pair<bool, std::string>(false, "refused");
  });
  EXPECT_EQ(refusing.perform(id, "suspend").reason, "refused");
  // The last argument marks the process as owned, which skips the admission callback that refused
  // the same suspend just above.
  auto owned = refusing.perform(id, "suspend", Json(), true);
  EXPECT_TRUE(owned.ok) << owned.reason;
  EXPECT_EQ(state(pid).suspend_count, 1u);
  EXPECT_TRUE(refusing.perform(id, "resume", Json(), true).ok);
  EXPECT_EQ(state(pid).suspend_count, 0u);
  // The count of 1 belongs to the refused call without ownership; neither owned call asked.
  EXPECT_EQ(calls, 1);

  // A well-formed but different creation time. Ownership does not relax the identity check, so the
  // answer is pid_identity_changed.
  Json other_ticks = id;
  other_ticks["create_ticks"] = "1";
  EXPECT_EQ(refusing.perform(other_ticks, "resume", Json(), true).reason, "pid_identity_changed");
  // A path in the identity is compared too: with pid, name and ticks all correct, a different
  // directory is enough to refuse.
  Json other_path = id;
  other_path["path"] = "C:\\Elsewhere\\game.exe";
  EXPECT_EQ(refusing.perform(other_path, "resume", Json(), true).reason, "pid_identity_changed");
  // Paths are compared without regard to case, so this spelling still names the same process.
  Json same_path = id;
  same_path["path"] = "c:\\GAMES\\game\\GAME.exe";
  EXPECT_TRUE(refusing.perform(same_path, "working_set", Json(), true).ok);
  EXPECT_EQ(state(pid).working_set_trims, 1u);
  EXPECT_EQ(calls, 1);
}

TEST_F(LiveProcessTest, PriorityValues) {
  const std::uint32_t pid = start();
  LiveOperations ops = allowing();
  Json id = ops.identify(Json(pid));
  // The value's type is strict: 16384.0 and "16384" are refused although the integer 16384 is
  // accepted below. True, 0, null and 0x12345 are refused as well.
  for (const Json& bad : {Json(true), Json(0), Json(16384.0), Json("16384"), Json(), Json(0x12345)}) {
    auto r = ops.perform(id, "priority", bad);
    EXPECT_FALSE(r.ok) << bad.dump();
    EXPECT_EQ(r.outcome, LiveOutcome::native_action_failed) << bad.dump();
    EXPECT_EQ(r.reason, "native_action_failed") << bad.dump();
    // The value is checked inside the native action, after the process is open. "attempted" is
    // therefore true, the value is false and the identity is filled in, unlike a refusal before
    // the callback.
    EXPECT_EQ(r.attempted, true);
    EXPECT_EQ(r.value, Json(false));
    EXPECT_EQ(r.identity["pid"], pid);
  }
  EXPECT_EQ(state(pid).priority, platform::process_priority::normal);
  auto ok = ops.perform(id, "priority", Json(16384));
  EXPECT_TRUE(ok.ok);
  EXPECT_EQ(ok.value, Json(true));
  EXPECT_EQ(state(pid).priority, 16384u);
  EXPECT_EQ(ops.read(id, "priority"), Json(16384));
  // An unknown value name is a caller's mistake and raises invalid_argument; it is not reported as
  // a failed reading.
  EXPECT_THROW((void)ops.read(id, "nice"), std::invalid_argument);
}

TEST_F(LiveProcessTest, AffinityValues) {
  const std::uint32_t pid = start();
  LiveOperations ops = allowing();
  Json id = ops.identify(Json(pid));
  // The mask has 64 bits, so indices run from 0 to 63 and both 64 and -1 are out of range. An
  // empty list, booleans, floats and a bare number are refused too.
  for (const Json& bad : {Json::array(), Json::array({64}), Json::array({-1}), Json::array({true}),
                          Json::array({1.0}), Json(3)}) {
    auto r = ops.perform(id, "affinity", bad);
    EXPECT_EQ(r.reason, "native_action_failed") << bad.dump();
    EXPECT_EQ(r.attempted, true);
  }
  // Repeated indices collapse: {1, 1, 3} sets bits 1 and 3, 2 + 8 = 0b1010, and reading it back
  // gives each index once in ascending order.
  ASSERT_TRUE(ops.perform(id, "affinity", Json::array({1, 1, 3})).ok);
  EXPECT_EQ(state(pid).affinity, 0b1010u);
  EXPECT_EQ(ops.read(id, "affinity"), Json::array({1, 3}));

  // With two processor groups, affinity is refused in both directions. The read raises an OsError
  // while perform() returns a failed result, and the earlier mask stays in place even though index
  // 0 was valid before.
  sim::set_processor_group_count(sim().root(), 2);
  try {
    (void)ops.read(id, "affinity");
    ADD_FAILURE();
  } catch (const core::OsError& e) {
    EXPECT_STREQ(e.what(), "live_operation_unavailable");
  }
  EXPECT_EQ(ops.perform(id, "affinity", Json::array({0})).reason, "native_action_failed");
  EXPECT_EQ(state(pid).affinity, 0b1010u);
}

TEST_F(LiveProcessTest, ADeniedOpenIsUnavailable) {
  const std::uint32_t pid = start("anticheat.exe", 0, true);  // opens beyond query/synchronise are denied
  LiveOperations ops = allowing();
  Json id = ops.identify(Json(pid));  // query-limited rights are allowed
  // Suspending needs more than the query rights that identify used, so the open itself is denied.
  // That is before the callback, hence "attempted" false, and the detail is the generic
  // "os_error".
  auto r = ops.perform(id, "suspend");
  EXPECT_EQ(r.reason, "live_operation_unavailable");
  EXPECT_EQ(r.attempted, false);
  EXPECT_EQ(r.detail, "os_error");
  EXPECT_EQ(state(pid).suspend_count, 0u);
}

}  // namespace
}  // namespace tavrin::observe
