/*
 * Drives the per-session runtime that turns frame windows and resource rows into a measured
 * workload, and the evidence store that keeps episodes, pairs and holds on disk. The rt_ helpers
 * build a frame, rows and a context that agree with each other, so a test can spoil one field and
 * watch the refusal. The fixture gives the runtime a ready context before windows are offered,
 * because a window must carry the current configuration key. Time is passed in as plain seconds,
 * which lets the tests sit exactly on either side of a freshness or spacing limit.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "core/feature_journal.h"
#include "core/paths.h"
#include "learn/situation_runtime.h"
#include "support/sim_files.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/sim/files_control.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::learn::situation_runtime {
namespace {

namespace fc = platform::sim::files_control;

// Pid, creation time and session id together form the identity read by target_identity, so frames
// and the runtime have to be built from the same three values.
constexpr std::uint32_t kPid = 4242;
constexpr double kCreated = 1000.5;
constexpr const char* kSession = "session-1";

// A different pid stands for another instance of the same game, with its name, path and creation
// time unchanged.
Json rt_target(std::uint32_t pid = kPid) {
  return Json{
      {"pid", pid}, {"created", kCreated}, {"name", "game.exe"}, {"path", "C:\\Games\\Game\\game.exe"}};
}

// A published, qualified frame window of the test's game process.
Json rt_frame(const std::string& id, double start, double end, const std::string& context = "ctx") {
  // The numbers describe a smooth window: p99 is 15 ms against a mean of 11 ms, with no stutters.
  // Tests that need trouble override p99 and the stutter count.
  return Json{{"capture_id", id},
              {"session_id", kSession},
              {"target", rt_target()},
              {"qualification_version", 1},
              {"collection_complete", true},
              {"completion_state", "complete"},
              {"start_ts", start},
              {"end_ts", end},
              {"fps_p1", 50.0},
              {"fps_avg", 90.0},
              {"frametime_avg_ms", 11.0},
              {"frametime_p99_ms", 15.0},
              {"stutter_count", 0},
              {"gpu_work_ms", 6.5},
              {"present_mode_dominant", "Hardware: Independent Flip"},
              {"present_mode_dist", {{"Hardware: Independent Flip", 1.0}}},
              {"sync_interval_mode", 0},
              {"allows_tearing_frac", 1.0},
              {"context_key", context},
              {"evidence_kind", "passive"}};
}

// Back-to-back resource rows covering [start, end] in steps of at most 10 s.
Json rt_rows(double start, double end, double cpu = 35.0) {
  Json rows = Json::array();
  // The last row is clipped to the end: 95 to 115 gives 95-105 and 105-115, while 95 to 112 would
  // give 95-105 and 105-112. Each row starts where the previous one ended, so there are no gaps.
  for (double t = start; t < end; t += 10.0)
    rows.push_back(Json{{"start_ts", t},
                        {"end_ts", std::min(end, t + 10.0)},
                        {"coverage_complete", true},
                        {"cpu", cpu},
                        {"game_ram", 20.0},
                        {"hogs", Json::array({"Updater.exe"})}});
  return rows;
}

// The default key equals the default context_key of rt_frame; a frame with another key is refused
// by the runtime.
Json rt_ready_context(const std::string& key = "ctx") {
  return Json{{"version", 1}, {"ready", true}, {"reason", nullptr}, {"key", key}};
}

// The shared functions need the platform only for hashing.
class SituationShared : public testing::SimTest {};

class SituationRuntimeTest : public testing::SimTest {
 protected:
  // The base class goes first because the store path depends on the simulated platform. The store
  // comes before the runtime, which receives it by reference and writes episodes into it.
  void SetUp() override {
    SimTest::SetUp();
    store_ = std::make_unique<EvidenceStore>(store_path());
    runtime_ = std::make_unique<SessionRuntime>("Game", kSession, kPid, kCreated, *store_, rt_target());
    runtime_->update_context(rt_ready_context());
  }
  // Reverse order of SetUp: the runtime refers to the store, so it has to go while the store still
  // exists.
  void TearDown() override {
    runtime_.reset();
    store_.reset();
    SimTest::TearDown();
  }
  static std::string store_path() {
    return platform::winpath::join(core::paths::data_dir(), EVIDENCE_FILE_NAME);
  }
  // Offers a window [start, end] seen at `end` + 1 with rows covering it.
  bool offer(const std::string& id, double start, double end, Json frame = Json()) {
    // A null frame asks for the default one. The rows reach 5 s beyond both ends, so offer("w1",
    // 100, 110) passes rows 95-105 and 105-115 with the time 111, and coverage or age can't be the
    // cause of a refusal.
    if (frame.is_null()) frame = rt_frame(id, start, end);
    return runtime_->observe(frame, rt_rows(start - 5, end + 5), end + 1);
  }
  std::vector<std::string> data_names() const {
    std::vector<std::string> out;
    // The simulated folder lives in a real host directory, so its path is mapped before listing.
    // Directory order is unspecified, and callers must not rely on it.
    for (const auto& e : std::filesystem::directory_iterator(fc::host_path(core::paths::data_dir())))
      out.push_back(e.path().filename().string());
    return out;
  }
  std::unique_ptr<EvidenceStore> store_;
  std::unique_ptr<SessionRuntime> runtime_;
};

TEST_F(SituationShared, DigestHashesTheCanonicalText) {
  // The input has b before a, yet the hashed text is sorted by key, has no spaces and keeps the
  // fraction of 10.0. A change to any of these gives a different digest for the same data.
  EXPECT_EQ(digest(Json::parse(R"({"b": 1, "a": 10.0})")),
            core::feature_journal::sha256_hex("{\"a\":10.0,\"b\":1}"));
  EXPECT_EQ(digest(Json::array({1e-05, "\u00e9"})), core::feature_journal::sha256_hex("[1e-05,\"\\u00e9\"]"));
  EXPECT_EQ(digest(Json::array({1, 2})).size(), 64u);
  // Infinity has no JSON form, so hashing it throws instead of producing a digest.
  EXPECT_THROW(digest(Json::array({std::numeric_limits<double>::infinity()})), std::invalid_argument);
}

TEST_F(SituationShared, NumberRefusesTruthValuesNonFiniteAndSmallValues) {
  EXPECT_TRUE(number(Json(3)));
  // The second argument is the smallest accepted value: 0.5 passes a floor of 0.001 and 0.0001
  // does not. Without it, -1 is still refused.
  EXPECT_TRUE(number(Json(0.5), 0.001));
  EXPECT_FALSE(number(Json(true)));
  EXPECT_FALSE(number(Json("3")));
  EXPECT_FALSE(number(Json(std::nan(""))));
  EXPECT_FALSE(number(Json(-1)));
  EXPECT_FALSE(number(Json(0.0001), 0.001));
}

TEST_F(SituationShared, TargetIdentityNeedsOneConsistentIdentity) {
  EXPECT_EQ(target_identity(rt_frame("a", 0, 1)), (TargetIdentity{kPid, kCreated, kSession}));
  // Changes one field of an otherwise valid frame, inside the target by default or at the top
  // level when in_target is false.
  const auto with = [](const char* key, Json value, bool in_target = true) {
    Json f = rt_frame("a", 0, 1);
    (in_target ? f["target"] : f)[key] = std::move(value);
    return f;
  };
  Json no_target = rt_frame("a", 0, 1);
  no_target.erase("target");
  EXPECT_FALSE(target_identity(no_target));
  EXPECT_FALSE(target_identity(with("pid", 0)));
  // 4294967296 is one more than a 32-bit pid can hold. It has to be refused rather than wrapped to
  // 0, while 4294967295, the largest value, passes.
  EXPECT_FALSE(target_identity(with("pid", 4294967296LL)));
  EXPECT_TRUE(target_identity(with("pid", 4294967295LL)));
  EXPECT_FALSE(target_identity(with("session_id", "  ", false)));
  // When created and create_time are both present they must agree; a difference of one second
  // leaves no identity.
  EXPECT_FALSE(target_identity(with("create_time", kCreated + 1)));
  EXPECT_TRUE(target_identity(with("create_time", kCreated)));
  // A target with only create_time gives the same identity as one with only created.
  Json old = rt_frame("a", 0, 1);
  old["target"].erase("created");
  old["target"]["create_time"] = kCreated;
  EXPECT_EQ(target_identity(old), (TargetIdentity{kPid, kCreated, kSession}));
}

TEST_F(SituationShared, WorkloadBandsAndRefusesMixedSignals) {
  const Json frame = rt_frame("a", 0, 1);
  const Json s = workload(frame, Json{{"cpu", 19.9}, {"game_ram", 20.0}});
  ASSERT_TRUE(s.is_object());
  // Comparing the dumped text fixes the key order as well as the values. Each reading has its own
  // scale: CPU 19.9 falls in band 1, game RAM 20.0 in band 4 and 6.5 ms of GPU work in band 3.
  EXPECT_EQ(
      s.dump(),
      R"({"cpu_band":1,"gpu_work_band":3,"game_ram_band":4,"present_mode":"Hardware: Independent Flip","sync_interval":0,"tearing":1})");
  Json mixed = frame;
  // Tearing allowed in half of the frames is neither on nor off, so there is no single value to
  // record.
  mixed["allows_tearing_frac"] = 0.5;
  EXPECT_TRUE(workload(mixed, Json{{"cpu", 19.9}, {"game_ram", 20.0}}).is_null());
  Json split = frame;
  // A dominant present mode isn't enough by itself: with a 97 percent share and 3 percent in
  // another mode the window still counts as mixed.
  split["present_mode_dist"] = {{"Hardware: Independent Flip", 0.97}, {"Composed: Flip", 0.03}};
  EXPECT_TRUE(workload(split, Json{{"cpu", 19.9}, {"game_ram", 20.0}}).is_null());
  EXPECT_TRUE(workload(frame, Json{{"cpu", 101.0}, {"game_ram", 20.0}}).is_null());
  EXPECT_TRUE(workload(frame, Json{{"game_ram", 20.0}}).is_null());
}

TEST_F(SituationRuntimeTest, SameCaptureIdTwiceChangesNothing) {
  EXPECT_TRUE(offer("w1", 100, 110));
  // The whole status is compared, so a repeated capture can't raise the stable count or alter the
  // reason unnoticed.
  const Json before = runtime_->status();
  EXPECT_FALSE(offer("w1", 100, 110));
  EXPECT_EQ(runtime_->status(), before);
}

TEST_F(SituationRuntimeTest, StaleOrUncoveredWindowsInvalidateAndEmptyPending) {
  // The placeholder only makes pending non-empty, so finding it empty afterwards proves that the
  // refusal cleared it.
  runtime_->pending.push_back(Json::object());
  // The window ended at 110 and is seen at 146, 36 s later, which is too old even though its rows
  // cover it.
  EXPECT_FALSE(runtime_->observe(rt_frame("w1", 100, 110), rt_rows(95, 115), 146));
  EXPECT_EQ(runtime_->reason, "Incomplete, stale or foreign frame window");
  EXPECT_TRUE(runtime_->pending.empty());

  runtime_->pending.push_back(Json::object());
  Json rows = rt_rows(95, 115);
  // The first row ends at 105, so starting the second at 106 leaves one uncovered second inside
  // the window 100-110.
  rows[1]["start_ts"] = 106;  // a gap between two rows
  EXPECT_FALSE(runtime_->observe(rt_frame("w2", 100, 110), rows, 111));
  EXPECT_EQ(runtime_->reason, "Waiting for a complete resource window");
  EXPECT_TRUE(runtime_->pending.empty());

  Json foreign = rt_frame("w3", 100, 110);
  foreign["target"]["pid"] = 9;
  EXPECT_FALSE(runtime_->observe(foreign, rt_rows(95, 115), 111));
  EXPECT_EQ(runtime_->reason, "Incomplete, stale or foreign frame window");
}

TEST_F(SituationRuntimeTest, StabilityCountsWindowsWithinTheFreshnessGap) {
  EXPECT_TRUE(offer("w1", 100, 110));
  // One window doesn't make a workload stable, so there is nothing to bind yet.
  EXPECT_TRUE(runtime_->binding(111).is_null());
  EXPECT_TRUE(offer("w2", 145, 155));  // 35 s after the previous end
  EXPECT_EQ(runtime_->stable, 2);
  const Json bound = runtime_->binding(156);
  ASSERT_TRUE(bound.is_object());
  EXPECT_EQ(bound["context"], "ctx");
  EXPECT_EQ(bound["session_id"], kSession);
  EXPECT_EQ(bound["evidence_epoch"], 0);
  // The last window ended at 155, so 191 is 36 s later and the binding is withheld. Asking too
  // late leaves the stored reason as it was, as the next check shows.
  EXPECT_TRUE(runtime_->binding(191).is_null());  // 36 s after the window
  EXPECT_EQ(runtime_->reason, "Matching measured workload");
  // This window starts 36 s after the previous end, one second past the accepted gap of 35. It is
  // still taken, but the stable count starts again at 1.
  EXPECT_TRUE(offer("w3", 191, 201));  // 36 s after
  EXPECT_EQ(runtime_->stable, 1);
  EXPECT_EQ(runtime_->reason, "Waiting for a stable workload");
  EXPECT_EQ(runtime_->capture()["capture_id"], "w3");
}

TEST_F(SituationRuntimeTest, ConfigurationAndInstanceChangesInvalidate) {
  EXPECT_TRUE(offer("w1", 100, 110));
  // The frame carries the key "old" while the runtime holds "ctx". The refusal also drops the
  // current workload, so results of two configurations don't mix.
  EXPECT_FALSE(offer("w2", 120, 130, rt_frame("w2", 120, 130, "old")));
  EXPECT_EQ(runtime_->reason, "Frame window belongs to a previous configuration");
  EXPECT_TRUE(runtime_->current.is_null());

  Json other = rt_ready_context("next");
  // The pid differs from the one the runtime was created with, so the context is replaced by one
  // that is not ready and has no key, but still names the session.
  other["target"] = rt_target(kPid + 1);
  runtime_->update_context(other);
  EXPECT_EQ(runtime_->reason, "The configuration context belongs to a different game instance");
  EXPECT_EQ(runtime_->context["ready"], false);
  EXPECT_FALSE(runtime_->context.contains("key"));
  EXPECT_EQ(runtime_->context["session_id"], kSession);

  // Read after the foreign context was handled, so the difference of one belongs to the valid
  // update alone.
  const auto generation = runtime_->observation_generation;
  runtime_->update_context(rt_ready_context("next"));
  EXPECT_EQ(runtime_->observation_generation, generation + 1);
  EXPECT_TRUE(offer("w3", 140, 150, rt_frame("w3", 140, 150, "next")));
}

TEST_F(SituationRuntimeTest, DegradedPassiveWindowsAreSpacedIntoEpisodes) {
  const auto degraded = [](const std::string& id, double start, double end) {
    Json f = rt_frame(id, start, end);
    // A p99 of 40 ms against a mean of 11 ms, together with five stutters, makes the window count
    // as degraded.
    f["frametime_p99_ms"] = 40.0;
    f["stutter_count"] = 5;
    return f;
  };
  EXPECT_TRUE(offer("d1", 100, 110, degraded("d1", 100, 110)));
  // d1 was stored with its end at 110. d2 ends at 130, only 20 s later, so the window is accepted
  // but no second episode is written.
  EXPECT_TRUE(offer("d2", 110, 130, degraded("d2", 110, 130)));  // ends 20 s later
  EXPECT_EQ(store_->recent_episodes("Game").size(), 1u);
  // Spacing is measured from the stored episode and not from the latest window: d3 ends 10 s after
  // d2 but 30 s after d1, which is enough.
  EXPECT_TRUE(offer("d3", 130, 140, degraded("d3", 130, 140)));  // 30 s after the stored one
  const Json episodes = store_->recent_episodes("Game");
  ASSERT_EQ(episodes.size(), 2u);
  EXPECT_EQ(episodes[1]["capture_id"], "d3");
  EXPECT_EQ(episodes[1]["buildup"].size(), 2u);
  // The frame has no hogs field; the names come from the resource rows.
  EXPECT_EQ(episodes[1]["hogs"], Json::array({"Updater.exe"}));
  EXPECT_TRUE(store_->recent_episodes("Other").empty());
}

TEST_F(SituationRuntimeTest, TimelineDropsRepeatsAndKeepsTheNewest) {
  runtime_->record_event("skipped", "busy", Json{{"hog", "x"}});
  // Same kind and reason as the entry before, so it is dropped and the first one keeps its
  // details.
  runtime_->record_event("skipped", "busy");
  ASSERT_EQ(runtime_->events.size(), 1u);
  EXPECT_EQ(runtime_->events[0]["hog"], "x");
  // With the entry already there this makes 71 different events, so seven have to go to stay at
  // 64. The last entry shows that the newest survives.
  for (int i = 0; i < 70; ++i) runtime_->record_event("applied", "r" + std::to_string(i));
  EXPECT_EQ(runtime_->events.size(), 64u);
  EXPECT_EQ(runtime_->events.back()["reason"], "r69");
}

TEST_F(SituationRuntimeTest, ReportListsWorkloadsSeenThreeTimesInOrder) {
  EXPECT_TRUE(offer("w1", 100, 110));
  EXPECT_TRUE(offer("w2", 110, 120));
  Json report = runtime_->report_snapshot();
  // Two windows of a workload are too few to report; the third makes it appear.
  EXPECT_TRUE(report["workloads"].empty());
  EXPECT_TRUE(offer("w3", 120, 130));
  report = runtime_->report_snapshot();
  std::vector<std::string> keys;
  for (auto it = report.begin(); it != report.end(); ++it) keys.push_back(it.key());
  // Keys are compared as a sequence, so adding, removing or moving a report field needs a change
  // here too.
  EXPECT_EQ(keys, (std::vector<std::string>{"scope", "events", "workloads", "evidence", "episodes",
                                            "collector", "reason", "storage_error", "recovery_pending"}));
  ASSERT_EQ(report["workloads"].size(), 1u);
  const Json& row = report["workloads"][0];
  EXPECT_EQ(row["context"]["scope"],
            "Same saved configuration and measured workload; scene identity is unobserved");
  EXPECT_EQ(row["frame"]["captures"], 3);
  EXPECT_DOUBLE_EQ(row["frame"]["fps_p1_mean"].get<double>(), 50.0);
  EXPECT_DOUBLE_EQ(row["frame"]["fps_avg_mean"].get<double>(), 90.0);
  const Json status = runtime_->status();
  keys.clear();
  for (auto it = status.begin(); it != status.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"reason", "context", "current", "stable_windows", "collector", "recall",
                                      "evidence", "recent_windows", "episodes", "storage_error"}));
}

// A coverage-qualified pair of one session.
Json rt_pair(const std::string& session, int n, bool treatment_first, double gain) {
  // Adds to the basic frame what a pair needs to qualify. Arms last 10 s and start 15 s apart, and
  // pairs are 30 s apart, so windows of one session don't overlap.
  const auto arm = [&](const std::string& id, double start) {
    Json f = rt_frame(id, start, start + 10);
    f["session_id"] = session;
    f["coverage_complete"] = true;
    f["event_clock_qualification"] = "validated";
    return f;
  };
  const std::string a = session + "-" + std::to_string(n) + "a";
  const std::string b = session + "-" + std::to_string(n) + "b";
  // The gain varies a little with n: for a gain of 8 the differences run 8.0, 8.2, 8.4 and then
  // repeat.
  return Json{{"control", 60.0 + 0.1 * n},
              {"treatment", 60.0 + 0.1 * n + gain + 0.2 * (n % 3)},
              {"treatment_first", treatment_first},
              {"restored", true},
              {"session_id", session},
              {"ts", 1'000'000.0 + n},
              {"capture_ids", {a, b}},
              {"frame_provenance", {arm(a, 100.0 + 30 * n), arm(b, 115.0 + 30 * n)}}};
}

TEST_F(SituationRuntimeTest, VerdictNeedsSessionsAndABalancedOrder) {
  const std::string path = store_path();
  const Json scenario = Json{{"cpu_band", 3}};
  const auto verdict_of = [&](const std::vector<std::pair<std::string, bool>>& plan) {
    Json bucket = Json::array();
    int n = 0;
    for (const auto& [session, first] : plan) bucket.push_back(rt_pair(session, n++, first, 8.0));
    // Has a control value but no frames behind it, so it must be counted as excluded and its 1.0
    // must not pull down the mean.
    bucket.push_back(Json{{"control", 1.0}});  // not coverage-qualified
    // This store is used only to compute the bucket key, so the file is written under the same key
    // that verdict looks up.
    EvidenceStore probe(path);
    const std::string key = probe.key("Game", "ctx", scenario, "Updater.exe");
    testing::put(path, Json{{"version", 1},
                            {"buckets", {{key, bucket}}},
                            {"holds", Json::object()},
                            {"episodes", Json::array()}}
                           .dump());
    // A second store is needed because the file has just been written and is read on construction.
    EvidenceStore store(path);
    return store.verdict("Game", "ctx", scenario, "Updater.exe", 1'000'100.0);
  };
  const Json three =
      verdict_of({{"s1", true}, {"s1", false}, {"s2", true}, {"s2", false}, {"s3", true}, {"s3", false}});
  EXPECT_EQ(three["verdict"], "measured_improvement");
  EXPECT_EQ(three["sessions"], 3);
  EXPECT_EQ(three["excluded_unqualified_pairs"], 1);
  // Controls run from 60.0 to 60.5 with a mean of 60.25, so the required gain is 2 percent of it,
  // 1.205 fps. The measured gains of about 8 fps are far above.
  EXPECT_NEAR(three["required_gain_fps"].get<double>(), 0.02 * 60.25, 1e-9);
  // Same six gains and the same three-to-three order as before, but from two sessions, so the
  // session count alone holds the verdict back.
  const Json two =
      verdict_of({{"s1", true}, {"s1", false}, {"s1", true}, {"s2", false}, {"s2", true}, {"s2", false}});
  EXPECT_EQ(two["verdict"], "learning");
  // Three sessions again, but the treatment ran first in four of six pairs, and that imbalance
  // keeps the verdict at learning.
  const Json lopsided =
      verdict_of({{"s1", true}, {"s1", true}, {"s2", true}, {"s2", false}, {"s3", true}, {"s3", false}});
  EXPECT_EQ(lopsided["order_balance"], Json::array({4, 2}));
  EXPECT_EQ(lopsided["verdict"], "learning");
}

TEST_F(SituationRuntimeTest, LoadKeepsTheNewestBucketsAndSetsOtherVersionsAside) {
  Json buckets = Json::object();
  // Numbering from 1000 keeps the keys at equal length. Of 200 buckets the last 128 remain, so the
  // first 72 go and k1072 becomes the first.
  for (int i = 0; i < 200; ++i) buckets["k" + std::to_string(1000 + i)] = Json::array();
  testing::put(store_path(), Json{{"version", 1}, {"buckets", buckets}}.dump());
  EvidenceStore many(store_path());
  const Json loaded = many.buckets();
  ASSERT_EQ(loaded.size(), 128u);
  EXPECT_EQ(loaded.begin().key(), "k1072");

  const std::string newer = R"({"version": 2, "buckets": {}})";
  testing::put(store_path(), newer);
  EvidenceStore other(store_path());
  // Another version loads as empty without an error: the file is kept aside and isn't treated as
  // damaged.
  EXPECT_TRUE(other.buckets().empty());
  EXPECT_TRUE(other.error().is_null());
  // Gives the store something to write, so the flush puts a new file where the one set aside had
  // been.
  other.episode(Json{{"game", "Game"}});
  EXPECT_TRUE(other.flush());
  // A second file set aside, here within the same second, never replaces the first.
  const std::string newest = R"({"version": 3, "buckets": {}})";
  testing::put(store_path(), newest);
  EvidenceStore third(store_path());
  std::set<std::string> aside;
  // Files set aside are recognised by prefix and compared by content, since their full names vary.
  // If one had replaced the other, the set would hold a single text.
  for (const std::string& name : data_names())
    if (name.rfind(std::string(EVIDENCE_FILE_NAME) + UNREADABLE_SUFFIX, 0) == 0)
      aside.insert(testing::text_of(platform::winpath::join(core::paths::data_dir(), name)).value_or(""));
  EXPECT_EQ(aside, (std::set<std::string>{newer, newest}));
}

TEST_F(SituationRuntimeTest, UnreadableFileIsSetAsideAndFlushWritesWhatLoadsBack) {
  // The JSON after the byte order mark is valid, so the mark alone makes the load fail.
  testing::put(store_path(), "\xEF\xBB\xBF{\"version\": 1}");
  EvidenceStore broken(store_path());
  ASSERT_TRUE(broken.error().is_string());
  EXPECT_EQ(broken.error().get<std::string>().rfind("Could not load situational evidence: ", 0), 0u);
  EXPECT_FALSE(testing::exists(store_path()));
  broken.hold_recall("Game", "ctx", Json{{"cpu_band", 1}}, "Updater.exe", 100.0);
  // A hold counts as a change to pair data, so both revisions move together.
  EXPECT_EQ(broken.pair_revision(), broken.revision());
  EXPECT_TRUE(broken.flush());
  // A successful flush clears the earlier load error and brings the saved revision level with the
  // current one.
  EXPECT_TRUE(broken.error().is_null());
  EXPECT_EQ(broken.saved_revision(), broken.revision());
  const std::optional<std::string> text = testing::text_of(store_path());
  ASSERT_TRUE(text);
  EXPECT_EQ(text->rfind("{\"version\":1,\"buckets\":{},\"holds\":{\"", 0), 0u);
  EvidenceStore again(store_path());
  EXPECT_EQ(again.holds(), broken.holds());
  EXPECT_TRUE(again.error().is_null());
}

}  // namespace
}  // namespace tavrin::learn::situation_runtime
