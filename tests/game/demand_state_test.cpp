// The demand panel's composition and its cache, from plain inputs.
#include "game/demand_state.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tavrin::game::demand_state {
namespace {

// Builds input records by hand, passes them with a wall time and a monotonic time to
// compose_demand or to DemandCache::read, and checks the resulting JSON. compose_demand answers a
// pair: the record and the monotonic moment at which it stops being valid. The cache keeps one
// composition between reads, and revision moves when it composes again while sequence moves on a
// plain read too. Except for the idle test, the tests start from playing() and alter a few fields,
// so the difference from that baseline explains the expected result. Both clocks are arguments, so
// ageing and clock jumps need no waiting.
constexpr double kNow = 1'800'000'000.0;  // wall clock
// Lies far from kNow, so a time taken on one clock and compared with the other would miss the
// limits tested here, which are tens of seconds at most.
constexpr double kMono = 5'000.0;         // monotonic

// A game active with recording on and one game running.
DemandInputs playing() {
  DemandInputs in;
  // resource_game below spells this name in lower case, yet the "all three" case still composes as
  // available, so letter case does not separate the two.
  in.game = "Game.exe";
  in.session_id = "s1";
  in.pid = 4242;
  in.created = 1'799'990'000.0;
  in.active = true;
  in.enabled = true;
  in.single_game = true;
  in.resource_game = "game.exe";
  // Has to equal session_id: a reading of another session counts as no reading yet and gives
  // "warming_up".
  in.resource_session = "s1";
  in.resource_state = "monitoring";
  // A reading stays fresh for 20 s, so one that is 2 s old leaves 18 s of validity, the figure
  // several tests below expect.
  in.observed_at = kNow - 2.0;
  // The window runs from here to observed_at, not to the present: 30 - 2 gives window_seconds 28.
  in.window_start = kNow - 30.0;
  in.coverage = {"gpu_3d_engine", "memory", "cpu"};
  return in;
}

TEST(DemandCompose, NoGameIsIdleAndNeverExpires) {
  DemandCache cache;
  const Json first = cache.read(DemandInputs{}, kNow, kMono);
  EXPECT_EQ(first["resource_availability"], "idle");
  EXPECT_EQ(first["label"], "");
  EXPECT_EQ(first["action_state"], "unavailable");
  EXPECT_EQ(first["detail"], BASE_DETAIL);
  // Null stands for a record without an expiry; a zero would instead read as one that has already
  // run out.
  EXPECT_TRUE(first["valid_for_seconds"].is_null());
  EXPECT_TRUE(first["age_seconds"].is_null());
  EXPECT_EQ(first["schema_version"], 1);
  EXPECT_EQ(first["source"], "system_counters");
  // Both clocks advance by the same 100 s, so this is no clock jump, and an idle record has no
  // deadline to pass. The composition is therefore reused with its revision, while sequence and
  // sent_at are renewed for the read.
  const Json second = cache.read(DemandInputs{}, kNow + 100.0, kMono + 100.0);
  EXPECT_EQ(second["revision"], first["revision"]);
  EXPECT_EQ(second["sequence"].get<int>(), first["sequence"].get<int>() + 1);
  EXPECT_EQ(second["sent_at"], kNow + 100.0);
}

TEST(DemandCompose, RecordKeysInOrder) {
  DemandCache cache;
  const Json r = cache.read(playing(), kNow, kMono);
  std::vector<std::string> keys;
  for (const auto& [k, v] : r.items()) keys.push_back(k);
  // Comparing vectors checks order as well as content, so a key that is added, dropped or moved in
  // the record must be changed here too.
  EXPECT_EQ(keys, (std::vector<std::string>{"schema_version",
                                            "game",
                                            "session_id",
                                            "pid",
                                            "created",
                                            "active",
                                            "resource_availability",
                                            "coverage",
                                            "pressure_flags",
                                            "frame_condition",
                                            "capture_state",
                                            "action_state",
                                            "observed_at",
                                            "window_seconds",
                                            "label",
                                            "detail",
                                            "source",
                                            "revision",
                                            "sequence",
                                            "sent_at",
                                            "age_seconds",
                                            "valid_for_seconds"}));
}

struct AvailabilityCase {
  const char* name;
  // A plain function pointer, so the rows can hold only lambdas without captures; kNow is still
  // reachable because it is a namespace constant.
  void (*change)(DemandInputs&);
  const char* availability;
  const char* label;
  const char* action;
};

TEST(DemandCompose, AvailabilityAndLabels) {
  // The stale rows cover three ways a reading can fail the age check: too old, later than now, and
  // NaN. NaN needs its own row because every ordered comparison with it is false, so a bare "older
  // than 20 s" test would let it pass as fresh.
  const AvailabilityCase cases[] = {
      {"recording off", [](DemandInputs& in) { in.enabled = false; }, "disabled", "Workload recording off",
       "unavailable"},
      {"two games", [](DemandInputs& in) { in.single_game = false; }, "unavailable",
       "Workload readings unavailable", "observing"},
      {"a busy lock", [](DemandInputs& in) { in.problem = true; }, "unavailable",
       "Workload readings unavailable", "observing"},
      {"another session", [](DemandInputs& in) { in.resource_session = "s0"; }, "warming_up",
       "Gathering system readings", "observing"},
      {"no reading", [](DemandInputs& in) { in.observed_at.reset(); }, "warming_up",
       "Gathering system readings", "observing"},
      {"25 s old", [](DemandInputs& in) { in.observed_at = kNow - 25.0; }, "stale",
       "Waiting for fresh readings", "observing"},
      {"from the future", [](DemandInputs& in) { in.observed_at = kNow + 5.0; }, "stale",
       "Waiting for fresh readings", "observing"},
      {"not finite", [](DemandInputs& in) { in.observed_at = std::numeric_limits<double>::quiet_NaN(); },
       "stale", "Waiting for fresh readings", "observing"},
      {"learner warming up", [](DemandInputs& in) { in.resource_state = "warming_up"; }, "warming_up",
       "Gathering system readings", "observing"},
      {"all three", [](DemandInputs&) {}, "available", "Watching system load", "observing"},
      {"cpu and memory",
       [](DemandInputs& in) {
         // Leaves out gpu_3d_engine; with one of the three sources missing the state drops from
         // "available" to "partial".
         in.coverage = {"memory", "cpu"};
       },
       "partial", "Watching available readings", "observing"},
      {"no pid", [](DemandInputs& in) { in.pid.reset(); }, "idle", "", "unavailable"},
  };
  for (const AvailabilityCase& c : cases) {
    // The rows share the same EXPECT lines, so a failure needs the row's name to be told apart.
    SCOPED_TRACE(c.name);
    // A new baseline for each row keeps one row's change from reaching the next.
    DemandInputs in = playing();
    c.change(in);
    const Json r = compose_demand(in, kNow, kMono).first;
    EXPECT_EQ(r["resource_availability"], c.availability);
    EXPECT_EQ(r["label"], c.label);
    EXPECT_EQ(r["action_state"], c.action);
  }
}

TEST(DemandCompose, StaleDetailAndPartialCoverage) {
  DemandInputs in = playing();
  in.observed_at = kNow - 25.0;
  const Json stale = compose_demand(in, kNow, kMono).first;
  EXPECT_EQ(stale["detail"], std::string(STALE_DETAIL) + BASE_DETAIL);
  // The input does have a reading time, but a stale record withholds it.
  EXPECT_TRUE(stale["observed_at"].is_null());

  in = playing();
  in.coverage = {"memory", "cpu"};
  auto [partial, deadline] = compose_demand(in, kNow, kMono);
  // The input names memory first; the record lists cpu first, so its order does not follow the
  // literal.
  EXPECT_EQ(partial["coverage"], Json::array({"cpu", "memory"}));
  EXPECT_EQ(partial["window_seconds"], 28.0);
  // The age is measured on the wall clock, but the deadline is given on the monotonic one: 20 - 2
  // = 18 s from kMono.
  EXPECT_DOUBLE_EQ(deadline, kMono + 18.0);

  in.resource_state = "resource_pressure";
  in.pressure = {"memory", "gpu_3d_engine", "cpu"};
  const Json pressed = compose_demand(in, kNow, kMono).first;
  // The GPU flag is dropped because coverage no longer contains gpu_3d_engine, and the label is
  // built from the two flags that remain.
  EXPECT_EQ(pressed["pressure_flags"], Json::array({"cpu", "memory"}));
  EXPECT_EQ(pressed["label"], "Sustained CPU + memory usage");
}

TEST(DemandCompose, CapturePolicyAndFrame) {
  DemandInputs in = playing();
  in.policy_allowed = false;
  in.policy_issued = kMono - 1.0;
  auto [blocked, deadline] = compose_demand(in, kNow, kMono);
  EXPECT_EQ(blocked["capture_state"], "blocked");
  EXPECT_EQ(blocked["frame_condition"], "unavailable");
  EXPECT_EQ(blocked["label"], "Observation only");
  EXPECT_EQ(blocked["detail"], std::string(BLOCKED_DETAIL) + BASE_DETAIL);
  // A policy holds for 10 s from policy_issued, so 9 s are left. That is sooner than the reading's
  // 18 s, and the earlier limit becomes the deadline.
  EXPECT_DOUBLE_EQ(deadline, kMono + 9.0);

  // An expired policy says nothing.
  in.policy_issued = kMono - 11.0;
  // At 11 s the policy is past its 10 s, so policy_allowed, still false, no longer counts and the
  // state is not "blocked".
  EXPECT_EQ(compose_demand(in, kNow, kMono).first["capture_state"], "unknown");

  in = playing();
  in.policy_allowed = true;
  in.policy_issued = kMono - 2.0;
  in.collector_state = "collecting";
  in.context_ready = true;
  // Context and frame times are on the wall clock, whereas policy_issued above is monotonic.
  in.context_checked = kNow - 3.0;
  in.frame_end = kNow - 4.0;
  in.frame_health = "degraded";
  auto [permitted, frame_deadline] = compose_demand(in, kNow, kMono);
  EXPECT_EQ(permitted["capture_state"], "permitted");
  EXPECT_EQ(permitted["frame_condition"], "degraded");
  EXPECT_DOUBLE_EQ(frame_deadline, kMono + 8.0);  // the policy expires first
  // A health word outside the known ones becomes "unknown" instead of being passed through to the
  // panel.
  in.frame_health = "odd";
  EXPECT_EQ(compose_demand(in, kNow, kMono).first["frame_condition"], "unknown");
  // frame_health is still "odd" here, so the "unavailable" below shows that a context that is not
  // ready outweighs the health word.
  in.context_ready = false;
  EXPECT_EQ(compose_demand(in, kNow, kMono).first["frame_condition"], "unavailable");
}

TEST(DemandCompose, RecallAndRecovery) {
  DemandInputs in = playing();
  in.recall_active = true;
  Json r = compose_demand(in, kNow, kMono).first;
  EXPECT_EQ(r["action_state"], "applied");
  EXPECT_EQ(r["label"], "Adjustment active");

  in = DemandInputs{};
  // With no pid and active unset this would be idle with an empty label; the pending recovery
  // still supplies an action, a label and a detail, so it stays visible after the game has gone.
  in.game = "Game.exe";
  in.session_id = "s1";
  in.recovery_pending = true;
  r = compose_demand(in, kNow, kMono).first;
  EXPECT_EQ(r["game"], "Game.exe");
  EXPECT_EQ(r["action_state"], "recovery_pending");
  EXPECT_EQ(r["label"], "Background-app recovery pending");
  EXPECT_EQ(r["detail"], std::string(RECOVERY_DETAIL) + BASE_DETAIL);
}

TEST(DemandCache, RecomposesOnChangeDeadlineAndClockJump) {
  DemandCache cache;
  DemandInputs in = playing();
  Json r = cache.read(in, kNow, kMono);
  EXPECT_EQ(r["revision"], 1);
  EXPECT_DOUBLE_EQ(r["valid_for_seconds"].get<double>(), 18.0);
  EXPECT_DOUBLE_EQ(r["age_seconds"].get<double>(), 2.0);

  // One second passes on both clocks: the composition is kept, but the remaining validity is
  // worked out anew for the read, 18 - 1 = 17.
  r = cache.read(in, kNow + 1.0, kMono + 1.0);
  EXPECT_EQ(r["revision"], 1);
  EXPECT_DOUBLE_EQ(r["valid_for_seconds"].get<double>(), 17.0);

  // The wall clock jumped 5 s against the monotonic clock.
  r = cache.read(in, kNow + 7.0, kMono + 2.0);
  // The wall clock is now 7 s on and the monotonic clock 2 s, so their offset has moved by 5 s
  // since the first composition.
  EXPECT_EQ(r["revision"], 2);

  // Changed inputs.
  in.coverage = {"cpu"};
  // The offset is still the 5 s of the last composition, so only the changed coverage can cause
  // this new revision.
  r = cache.read(in, kNow + 8.0, kMono + 3.0);
  EXPECT_EQ(r["revision"], 3);
  EXPECT_EQ(r["resource_availability"], "partial");

  // The deadline (the reading's 20 s) passes: recomposed as stale.
  r = cache.read(in, kNow + 30.0, kMono + 25.0);
  // The last composition was at kMono + 3 with a reading 10 s old, which set the deadline at kMono
  // + 13; kMono + 25 is well past it.
  EXPECT_EQ(r["revision"], 4);
  EXPECT_EQ(r["resource_availability"], "stale");
  // Five reads so far but four compositions, since the second read reused the first.
  EXPECT_EQ(r["sequence"], 5);

  // A monotonic clock that went backwards recomposes too.
  r = cache.read(in, kNow + 29.0, kMono + 24.0);
  // Both clocks step back by 1 s, so their offset is unchanged and only the backward monotonic
  // step can trigger this.
  EXPECT_EQ(r["revision"], 5);
}

}  // namespace
}  // namespace tavrin::game::demand_state
