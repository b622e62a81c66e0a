// The frame caches: the qualification gate, verification windows, the age
// windows of the two readers, the ring's bound, the guard under the
// publication lock and the copies handed out.
#include "capture/presentmon.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "support/sim_fixture.h"

namespace tavrin::capture {
namespace {

// Builds a window that passes the gate, with its times and figure derived from end_ts. At now =
// 100000, window(now - 5) ends at 99995, starts at 99985 and has fps_avg 100095, so windows with
// different ends can be told apart by their figure too.
Json window(double end_ts, const std::string& id = "0123456789abcdef0123456789abcdef") {
  return Json{
      {"fps_avg", 100.0 + end_ts},
      {"capture_id", id},
      {"process", nullptr},
      {"target", {{"pid", 77}, {"created", 1.5}, {"name", "game.exe"}, {"path", "C:\\GAMES\\GAME.EXE"}}},
      {"session_id", nullptr},
      {"start_ts", end_ts - 10},
      {"end_ts", end_ts},
      {"requested_duration_s", 10.0},
      {"collection_elapsed_s", 10.0},
      {"qualification_version", 1},
      {"completion_state", "complete"},
      {"collection_complete", true},
      {"coverage_complete", false},
      {"event_clock_qualification", "unvalidated"},
      {"evidence_kind", "measurement"}};
}

class CachesTest : public testing::SimTest {
 protected:
  double now = 100000.0;
  // The clock reads the fixture's now on each call, so a test ages the cached windows by changing
  // that field.
  FrameCaches caches{[this] { return now; }};
};

TEST_F(CachesTest, EmptyCachesAnswerNothing) {
  EXPECT_FALSE(caches.latest_metrics().has_value());
  EXPECT_EQ(caches.recent_metrics(), Json::array());
  EXPECT_FALSE(caches.latest_capture_span().has_value());
}

TEST_F(CachesTest, OnlyQualifiedWindowsGetIn) {
  Json bad = window(now - 5);
  // In nlohmann::json the number 1.0 compares equal to the integer 1, so refusing it takes a check
  // of the type as well as the value.
  bad["qualification_version"] = 1.0;
  EXPECT_FALSE(caches.publish_metrics(bad));
  EXPECT_FALSE(caches.publish_metrics(Json{{"fps_avg", 60.0}}));
  EXPECT_FALSE(caches.latest_metrics().has_value());

  ASSERT_TRUE(caches.publish_metrics(window(now - 5)));
  // The whole window comes back as it was published, with no field added.
  EXPECT_EQ(*caches.latest_metrics(), window(now - 5));
  EXPECT_EQ(*caches.latest_capture_span(), std::make_pair(now - 15, now - 5));
}

TEST_F(CachesTest, AVerificationWindowIsAcceptedButRefreshesNothing) {
  ASSERT_TRUE(caches.publish_metrics(window(now - 20)));
  // True means that the window passed the gate, not that it was stored. The flag here and the
  // evidence_kind below each have this effect alone.
  EXPECT_TRUE(caches.publish_metrics(window(now - 5), /*verification=*/true));
  Json by_kind = window(now - 4);
  by_kind["evidence_kind"] = "verification";
  EXPECT_TRUE(caches.publish_metrics(by_kind));
  // Both verification windows end later than now - 20, so either would show up here if it had been
  // stored.
  EXPECT_EQ((*caches.latest_metrics())["end_ts"], now - 20);
  EXPECT_EQ(caches.recent_metrics().size(), 1u);
}

TEST_F(CachesTest, ReadersKeepToTheirAgeWindows) {
  // At 400 s the window is too old for latest_metrics but still inside the default age of
  // recent_metrics, which the narrower limit of 300 then shuts out.
  ASSERT_TRUE(caches.publish_metrics(window(now - 400)));
  EXPECT_FALSE(caches.latest_metrics().has_value());
  Json recent = caches.recent_metrics();
  ASSERT_EQ(recent.size(), 1u);
  // The published window has no ts. The reader adds it, equal to end_ts.
  EXPECT_EQ(recent[0]["ts"], now - 400);
  EXPECT_EQ(caches.recent_metrics(300).size(), 0u);

  ASSERT_TRUE(caches.publish_metrics(window(now + 30)));  // ends in the future
  EXPECT_FALSE(caches.latest_metrics().has_value());
  // The one entry is still the 400 s old window. The future one was accepted by publish_metrics,
  // yet the readers hold it back.
  EXPECT_EQ(caches.recent_metrics().size(), 1u);

  ASSERT_TRUE(caches.publish_metrics(window(now - 300)));  // the edge still counts
  EXPECT_TRUE(caches.latest_metrics().has_value());
  // The window ending at 99700 was exactly 300 s old at 100000. Half a second later it is 300.5 s
  // old and past the limit.
  now += 0.5;
  EXPECT_FALSE(caches.latest_metrics().has_value());
}

TEST_F(CachesTest, TheThirteenthWindowDropsTheFirst) {
  // The ends run from now - 100 to now - 88. The ring holds twelve, so the first is pushed out and
  // now - 99 becomes the oldest, with the order oldest first.
  for (int i = 0; i < 13; ++i) ASSERT_TRUE(caches.publish_metrics(window(now - 100 + i)));
  Json recent = caches.recent_metrics();
  ASSERT_EQ(recent.size(), 12u);
  EXPECT_EQ(recent.front()["end_ts"], now - 99);
  EXPECT_EQ(recent.back()["end_ts"], now - 88);
  for (std::size_t i = 1; i < recent.size(); ++i) EXPECT_LT(recent[i - 1]["ts"], recent[i]["ts"]);
}

TEST_F(CachesTest, TheGuardDecidesUnderThePublicationLock) {
  bool locked = false;
  EXPECT_FALSE(caches.publish_metrics(window(now - 5), false, [&] {
    // Held by this thread, and re-entrant as a holder needs it to be.
    locked = PUBLICATION_LOCK.try_lock();
    // Undoes just the try_lock above, so the hold that publish_metrics has on the lock is left as
    // it was.
    if (locked) PUBLICATION_LOCK.unlock();
    return false;
  }));
  EXPECT_TRUE(locked);
  EXPECT_FALSE(caches.latest_metrics().has_value());
  // A guard that throws counts as a refusal: the exception doesn't reach the caller and nothing is
  // stored.
  EXPECT_FALSE(
      caches.publish_metrics(window(now - 5), false, []() -> bool { throw std::runtime_error("gone"); }));
  EXPECT_FALSE(caches.latest_metrics().has_value());
  EXPECT_TRUE(caches.publish_metrics(window(now - 5), false, [] { return true; }));
  // A holder of the lock publishes through it again.
  {
    // With a lock that isn't re-entrant, the publish below would block on its own thread.
    std::lock_guard hold(PUBLICATION_LOCK);
    EXPECT_TRUE(caches.publish_metrics(window(now - 4)));
  }
  EXPECT_EQ((*caches.latest_metrics())["end_ts"], now - 4);
}

TEST_F(CachesTest, EveryReaderGetsItsOwnCopy) {
  Json w = window(now - 5);
  ASSERT_TRUE(caches.publish_metrics(w));
  // The caller's original, the latest copy and the recent copy get the values 1, 2 and 3, so a
  // shared object would show in the rereads below, and its value would tell which one leaked.
  w["fps_avg"] = 1.0;
  Json first = *caches.latest_metrics();
  first["fps_avg"] = 2.0;
  Json recent = caches.recent_metrics();
  recent[0]["fps_avg"] = 3.0;
  EXPECT_EQ((*caches.latest_metrics())["fps_avg"], window(now - 5)["fps_avg"]);
  EXPECT_EQ(caches.recent_metrics()[0]["fps_avg"], window(now - 5)["fps_avg"]);
}

using ProcessCaches = testing::SimTest;

TEST_F(ProcessCaches, TheProcessWideCachesUseTheSameGate) {
  // This binary's only user of the process-wide caches.
  EXPECT_FALSE(latest_metrics().has_value());
  EXPECT_FALSE(latest_capture_span().has_value());
  // The process-wide caches are offered a window that the gate refuses, so they are still empty
  // afterwards.
  EXPECT_FALSE(publish_metrics(Json{{"fps_avg", 60.0}}));
  EXPECT_EQ(recent_metrics(), Json::array());
}

}  // namespace
}  // namespace tavrin::capture
