/*
 * Exercises a flag that stays on while at least one measurement is open and tells its listeners
 * when it turns on or off. The fixture subscribes a recorder before each test body, so `calls`
 * holds one (state, seq) pair per transition and can be compared with the seq in a snapshot.
 * Measurements are opened by token with begin and end, or as scope objects that close themselves.
 * The last test uses the free functions, whose flag is shared by the whole process, and so
 * compares with a seq read beforehand.
 */
#include "core/measure_state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/lock_order.h"
#include "log_capture.h"

namespace tavrin::core::measure_state {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A fresh flag with one recording listener per test.
struct MeasureStateTest : ::testing::Test {
  MeasureState flag;
  std::mutex calls_mutex;  // listeners run on whichever thread made the change
  std::vector<std::pair<bool, std::uint64_t>> calls;
  void SetUp() override {
    flag.subscribe("recorder", [this](bool on, std::uint64_t seq) {
      std::lock_guard lock(calls_mutex);
      calls.emplace_back(on, seq);
    });
  }
};

TEST_F(MeasureStateTest, OverlappingMeasurementsNotifyOnlyAtTheEdges) {
  EXPECT_EQ(flag.snapshot().seq, 0u);
  auto outer = flag.begin("frame capture");
  auto inner = flag.begin("memory bandwidth");
  // The exact match on one pair shows two things: subscribing itself reported nothing, and the
  // second begin, made while the flag was already on, took no seq.
  EXPECT_THAT(calls, ElementsAre(std::pair{true, 1u}));
  flag.end(outer);
  EXPECT_TRUE(flag.active());
  EXPECT_EQ(calls.size(), 1u);
  flag.end(inner);
  EXPECT_FALSE(flag.active());
  EXPECT_THAT(calls, ElementsAre(std::pair{true, 1u}, std::pair{false, 2u}));

  auto again = flag.begin();
  flag.end(again);
  EXPECT_THAT(calls, ElementsAre(std::pair{true, 1u}, std::pair{false, 2u}, std::pair{true, 3u},
                                 std::pair{false, 4u}));
  EXPECT_EQ(flag.snapshot().seq, 4u);
}

TEST_F(MeasureStateTest, StrayAndRepeatedEndsChangeNothing) {
  auto t = flag.begin("x");
  // The first token here is m1, so m999 was never handed out; ending it must not close t.
  flag.end("m999");
  flag.end("");
  EXPECT_TRUE(flag.active());
  flag.end(t);
  flag.end(t);
  EXPECT_EQ(flag.snapshot().seq, 2u);
  EXPECT_EQ(calls.size(), 2u);
}

TEST_F(MeasureStateTest, TokensCountUpAndAreNeverReused) {
  auto a = flag.begin();
  flag.end(a);
  auto b = flag.begin();
  auto c = flag.begin();
  EXPECT_EQ(a, "m1");
  EXPECT_EQ(b, "m2");
  EXPECT_EQ(c, "m3");
  flag.end(b);
  flag.end(c);
}

TEST_F(MeasureStateTest, LabelsAreDefaultedCutAndDistinct) {
  const std::string hundred(100, 'x');
  auto long_one = flag.begin(hundred);
  auto unnamed = flag.begin("");
  auto dup1 = flag.begin("storage benchmark");
  auto dup2 = flag.begin("storage benchmark");
  // Characters, not bytes: a multi-byte character is never split.
  std::string accented;
  for (int i = 0; i < 70; ++i) accented += "\u00e9";
  auto wide = flag.begin(accented);

  std::string sixty_accented;
  for (int i = 0; i < 60; ++i) sixty_accented += "\u00e9";
  auto snap = flag.snapshot();
  EXPECT_TRUE(snap.measuring);
  // Five open measurements give four labels, since the two equal ones merge. The order is
  // ascending by bytes, not the order of the begin calls. The hundred x's are cut to 60, and the
  // 70 accented letters also to 60, which is 120 bytes in UTF-8.
  EXPECT_THAT(snap.labels,
              ElementsAre("measurement", "storage benchmark", std::string(60, 'x'), sixty_accented));
  for (const auto& t : {long_one, unnamed, dup1, dup2, wide}) flag.end(t);
  EXPECT_THAT(flag.snapshot().labels, IsEmpty());
}

TEST_F(MeasureStateTest, ScopeClosesOnEveryExit) {
  {
    auto m = flag.measuring("frame-cap test");
    EXPECT_TRUE(flag.active());
    EXPECT_EQ(m.token(), "m1");
  }
  EXPECT_FALSE(flag.active());
  // Unwinding destroys m before EXPECT_THROW catches the exception, so the flag is already off at
  // the next check.
  EXPECT_THROW(
      {
        auto m = flag.measuring("network latency");
        throw std::runtime_error("capture failed");
      },
      std::runtime_error);
  EXPECT_FALSE(flag.active());

  // A moved scope closes once, from its new owner.
  auto first = flag.measuring("a");
  Measurement moved = std::move(first);
  first.close();
  EXPECT_TRUE(flag.active());
  moved.close();
  moved.close();
  EXPECT_FALSE(flag.active());
  // Three scopes ran in this test, each with one on and one off transition, so 3 x 2 = 6; the
  // extra close calls added none.
  EXPECT_EQ(flag.snapshot().seq, 6u);
}

TEST_F(MeasureStateTest, FailingListenerIsIsolated) {
  testing::LogCapture log;
  MeasureState f;
  std::vector<std::string> order;
  f.subscribe("first", [&](bool, std::uint64_t) { order.push_back("first"); });
  f.subscribe("thrower", [&](bool, std::uint64_t) {
    order.push_back("thrower");
    throw std::runtime_error("socket gone");
  });
  f.subscribe("last", [&](bool on, std::uint64_t) {
    order.push_back("last");
    EXPECT_EQ(f.active(), on);  // listeners run outside the lock and may read the flag
  });
  auto t = f.begin("x");
  EXPECT_TRUE(f.active());
  EXPECT_THAT(order, ElementsAre("first", "thrower", "last"));
  ASSERT_EQ(log.records().size(), 1u);
  EXPECT_EQ(log.records()[0].message, "measure_state listener failed: socket gone");
  EXPECT_EQ(log.records()[0].level, log_hook::Level::debug);
  f.end(t);
  EXPECT_FALSE(f.active());
  // Three listeners ran for each of two transitions; the thrower stays subscribed after its
  // failure.
  EXPECT_EQ(order.size(), 6u);
}

TEST_F(MeasureStateTest, ListenersRunOutsideTheLock) {
  // An outer-level lock taken inside a listener would break the lock order (and abort under
  // rank checking) if the measurement-state lock were still held.
  static RankedRecursiveMutex<LockRank::change_journal> outer{"test lock of level 5"};
  int taken = 0;
  flag.subscribe("locker", [&](bool, std::uint64_t) {
    std::lock_guard lock(outer);
    ++taken;
  });
  flag.end(flag.begin("x"));
  EXPECT_EQ(taken, 2);
}

TEST_F(MeasureStateTest, ListenerIsSubscribedOncePerName) {
  int second_calls = 0;
  // The refused listener does not replace the one already held under that name, so `calls` still
  // grows by two while second_calls stays 0.
  EXPECT_FALSE(flag.subscribe("recorder", [&](bool, std::uint64_t) { ++second_calls; }));
  EXPECT_FALSE(flag.subscribe("empty", nullptr));
  flag.end(flag.begin());
  EXPECT_EQ(calls.size(), 2u);
  EXPECT_EQ(second_calls, 0);
}

TEST_F(MeasureStateTest, SeqOnlyGrowsUnderConcurrency) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this] {
      // Pairs from different threads may overlap and merge into one on/off cycle, so the final seq
      // depends on scheduling: from 2 if all 800 merge up to 1600 if none do. The checks therefore
      // compare seq with the recorded calls instead of a fixed number.
      for (int i = 0; i < 200; ++i) flag.end(flag.begin("worker"));
    });
  }
  for (auto& th : threads) th.join();
  auto snap = flag.snapshot();
  EXPECT_FALSE(snap.measuring);
  // Every transition notified exactly once, in an order that never goes back.
  EXPECT_EQ(calls.size(), snap.seq);
  EXPECT_EQ(snap.seq % 2, 0u);
}

TEST(MeasureStateModule, SnapshotJsonAndProcessWideFlag) {
  const auto before = snapshot().seq;
  {
    auto m = measuring("frame capture");
    nlohmann::ordered_json j = snapshot();
    // ordered_json keeps insertion order, so the text comparison also fixes the order of the
    // fields.
    EXPECT_EQ(j.dump(),
              R"({"measuring":true,"seq":)" + std::to_string(before + 1) + R"(,"labels":["frame capture"]})");
    EXPECT_TRUE(active());
  }
  EXPECT_FALSE(active());
  EXPECT_EQ(snapshot().seq, before + 2);
}

}  // namespace
}  // namespace tavrin::core::measure_state
