// The continuous situation collector: one window's metrics from frame rows,
// and the collection against the frame-capture tool's stand-in streaming a
// simulated game, on clocks the test moves by hand.
#include "learn/situation_collector.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/paths.h"
#include "observe/capture_policy.h"
#include "support/frame_capture.h"
#include "support/situation_host.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/processes.h"
#include "tavrin/platform/sim/files_control.h"
#include "tavrin/platform/sim/frames_control.h"
#include "tavrin/platform/sim/presentmon_control.h"
#include "tavrin/platform/sim/processes_control.h"
#include "tavrin/platform/sim/time_control.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::learn::situation_collector {
namespace {

using capture::FrameKey;
using capture::FrameRecord;
using situation_runtime::EvidenceStore;

FrameRecord col_row(double ts, double frametime, const std::string& chain = "0xA", double gpu = 5.0) {
  FrameRecord r;
  r.set_text(FrameKey::swap_chain, chain);
  r.set_real(FrameKey::frametime_ms, frametime);
  r.set_real(FrameKey::gpu_busy_ms, gpu);
  r.set_real(FrameKey::qpc_ms, ts * 1000.0);
  r.ts = ts;
  return r;
}

// Rows lie 7 ms apart from 100 s on, with frame times cycling through 7.0, 7.1 and 7.2 ms. Sixty
// rows end near 100.41 s, well inside the window from 100 to 110.
std::vector<FrameRecord> col_rows(std::size_t n, const std::string& chain = "0xA", double gpu = 5.0) {
  std::vector<FrameRecord> out;
  for (std::size_t i = 0; i < n; ++i)
    out.push_back(col_row(100.0 + 0.007 * i, 7.0 + (i % 3) * 0.1, chain, gpu));
  return out;
}

TEST(SummarizeWindow, NeedsSixtyUsableRowsOfTheDominantChain) {
  EXPECT_TRUE(summarize_window(col_rows(59), 100, 110).is_null());
  const Json sixty = summarize_window(col_rows(60), 100, 110);
  ASSERT_TRUE(sixty.is_object());
  EXPECT_DOUBLE_EQ(sixty["gpu_work_ms"].get<double>(), 5.0);
  EXPECT_EQ(sixty["event_clock_diagnostic"]["status"], "observed");

  std::vector<FrameRecord> zero = col_rows(80);
  // One frame time of zero refuses the whole window. Dropping just that row would leave 79, still
  // enough, so the null shows that bad rows are not skipped.
  zero[40].set_real(FrameKey::frametime_ms, 0.0);
  EXPECT_TRUE(summarize_window(zero, 100, 110).is_null());
  // The bounds are reversed, negative at the start, and empty.
  for (const auto& [start, end] : std::vector<std::pair<double, double>>{{110, 100}, {-1, 10}, {100, 100}})
    EXPECT_TRUE(summarize_window(col_rows(80), start, end).is_null()) << start << " " << end;
  // A window above the row limit is refused as a whole and not cut down to the limit.
  EXPECT_TRUE(summarize_window(col_rows(MAX_ROWS + 1), 100, 110).is_null());

  // Two chains: measured on the one with more rows; 59 of it are too few.
  std::vector<FrameRecord> two = col_rows(70, "0xA");
  for (FrameRecord& r : col_rows(30, "0xB")) two.push_back(r);
  const Json measured = summarize_window(two, 100, 110);
  ASSERT_TRUE(measured.is_object());
  EXPECT_EQ(measured["frames"], 70);
  std::vector<FrameRecord> few = col_rows(59, "0xA");
  // The 89 rows together are above sixty, but the larger chain has 59, and rows of different
  // chains are not added up.
  for (FrameRecord& r : col_rows(30, "0xB")) few.push_back(r);
  EXPECT_TRUE(summarize_window(few, 100, 110).is_null());

  // A GPU reading missing from one row leaves the GPU work unknown; a
  // non-finite reading is no reading.
  std::vector<FrameRecord> gpu = col_rows(80);
  gpu[3].set_real(FrameKey::gpu_busy_ms, std::numeric_limits<double>::infinity());
  const Json unknown = summarize_window(gpu, 100, 110);
  ASSERT_TRUE(unknown.is_object());
  EXPECT_TRUE(unknown["gpu_work_ms"].is_null());
}

// Builds a store, a runtime for one play session, a host and, through open(), a collector, each
// using the ones before it. The collector's window times come from two hand-moved clocks, while
// the frame rows arrive in real time, so a test waits for rows and then jumps over the window.
class SituationCollectorTest : public testing::FrameCaptureTest {
 protected:
  void SetUp() override {
    FrameCaptureTest::SetUp();
    store_ = std::make_unique<EvidenceStore>(
        platform::winpath::join(core::paths::data_dir(), situation_runtime::EVIDENCE_FILE_NAME));
    // The policy for the game has to allow capture, or no test here could open a stream. Its
    // target also supplies the creation time that tells this instance of the game from another.
    const Json policy = observe::capture_policy_for_target(std::string(testing::kGameName));
    ASSERT_TRUE(policy.value("allowed", false)) << policy.dump();
    target_ = policy["target"];
    runtime_ = std::make_shared<situation_runtime::SessionRuntime>(
        testing::kGameName, "session-1", testing::kGamePid, target_["created"].get<double>(), *store_,
        target_);
    host_ = std::make_unique<testing::FakeCollectorHost>(runtime_);
    host_->active_pid = testing::kGamePid;
    // The runtime gets its context before any collector opens, so that the first window can
    // already be tied to it.
    runtime_->update_context(host_->context);
  }
  // Taken down in reverse order of construction, because the collector refers to the host and the
  // runtime to the store, and all of them before the simulated PC goes away.
  void TearDown() override {
    collector_.reset();
    host_.reset();
    runtime_.reset();
    store_.reset();
    FrameCaptureTest::TearDown();
  }
  CollectorRuntime runtime() {
    CollectorRuntime rt;
    rt.mono = mono_;
    rt.wall = wall_;
    rt.processors = 8;
    // The CPU time reads the same each time, so a window appears to cost nothing and the load of
    // the test machine cannot pause the collection. The budget test replaces this function.
    rt.cpu_seconds = [cpu = cpu_](std::optional<std::uint32_t>) {
      return std::optional<double>(cpu->load());
    };
    return rt;
  }
  // EXPECT is used because ASSERT needs a function returning void. After a failed open the test
  // goes on, with the collector's status printed.
  SituationCollector& open(std::optional<CollectorRuntime> rt = std::nullopt) {
    collector_ = std::make_unique<SituationCollector>(*host_, testing::kGameName, runtime_,
                                                      rt ? std::move(*rt) : runtime());
    EXPECT_TRUE(collector_->open()) << collector_->status().dump();
    return *collector_;
  }
  // Waits in real time (at most ten seconds) until the stream has written
  // `rows` rows since it started.
  void wait_rows(std::int64_t rows) {
    for (int i = 0; i < 1000 && collector_->stream()->row_counter() < rows; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GE(collector_->stream()->row_counter(), rows);
  }
  // Both clocks move by the same amount, so the monotonic and the wall time of a window agree on
  // its length.
  void advance(double s) {
    mono_.advance(s);
    wall_.advance(s);
  }
  // One full window: rows, a pass, the window's time, the pass that ends it.
  void one_window(std::int64_t rows = 200) {
    // The count is relative to the rows already written, so that a second window in the same test
    // waits for new rows as well.
    wait_rows(collector_->stream()->row_counter() + rows);
    // This pass takes in the waiting rows while the window is open. The next one comes after the
    // clocks have jumped by WINDOW_S and ends the window.
    ASSERT_TRUE(collector_->step());
    advance(WINDOW_S);
    ASSERT_TRUE(collector_->step()) << collector_->status().dump();
  }
  // The runtime's fields are read under its lock and copied out, here and in the two helpers
  // below. They take the lock themselves, so a test calls them outside its own locked blocks.
  std::string reason() {
    std::lock_guard g(runtime_->lock());
    return runtime_->reason;
  }
  std::size_t pending() {
    std::lock_guard g(runtime_->lock());
    return runtime_->pending.size();
  }
  Json last_pending() {
    std::lock_guard g(runtime_->lock());
    return runtime_->pending.empty() ? Json() : runtime_->pending.back();
  }
  void set_model(const platform::sim::FrameModel& m) {
    ASSERT_TRUE(platform::sim::set_frame_model(sim().root(), testing::kGamePid, m));
  }

  testing::HandClock mono_{1000.0};
  testing::HandClock wall_{1.8e9};
  std::shared_ptr<std::atomic<double>> cpu_ = std::make_shared<std::atomic<double>>(10.0);
  std::unique_ptr<EvidenceStore> store_;
  Json target_;
  std::shared_ptr<situation_runtime::SessionRuntime> runtime_;
  std::unique_ptr<testing::FakeCollectorHost> host_;
  std::unique_ptr<SituationCollector> collector_;
};

TEST_F(SituationCollectorTest, AFinishedWindowIsPublishedToTheRuntimeAndGameMode) {
  SituationCollector& c = open();
  EXPECT_EQ(c.status(),
            (Json{{"state", "collecting"}, {"window_seconds", 10.0}, {"cpu_budget_machine_pct", 0.5}}));
  one_window();
  ASSERT_EQ(pending(), 1u) << reason();
  const Json w = last_pending();
  EXPECT_EQ(w["evidence_kind"], "passive");
  EXPECT_TRUE(std::regex_match(w["capture_id"].get<std::string>(), std::regex("[0-9a-f]{32}")));
  EXPECT_EQ(w["context_key"], "ctx-key");
  EXPECT_EQ(w["intervention_generation"], 0);
  EXPECT_EQ(w["session_id"], "session-1");
  EXPECT_TRUE(w["gpu_work_ms"].is_number());
  EXPECT_TRUE(w.contains("event_clock_diagnostic"));
  EXPECT_FALSE(w.contains("over_budget_run_truncated"));  // no declared target
  EXPECT_FALSE(w.contains("over_budget_run_open_ms"));
  // The hand clocks jump by exactly WINDOW_S, so the window is exactly that long, whatever real
  // time the rows took.
  EXPECT_DOUBLE_EQ(w["end_ts"].get<double>() - w["start_ts"].get<double>(), WINDOW_S);
  // Game mode gets a sample of the same window: the capture id matches, and its time is the
  // window's end.
  const Json sample = host_->latest_frame_health();
  EXPECT_EQ(sample["capture_id"], w["capture_id"]);
  EXPECT_EQ(sample["ts"], w["end_ts"]);
  EXPECT_TRUE(observe::verify_capture_policy(host_->capture_policy).first);
  EXPECT_EQ(host_->last_exe_path, target_["path"]);
  EXPECT_EQ(c.status()["consecutive_over_budget"], nullptr);  // the first window is the CPU baseline

  // A recall active in the runtime makes the next window an intervention.
  {
    // The inner block releases the lock before one_window() runs the collector and pending() takes
    // the lock again.
    std::lock_guard g(runtime_->lock());
    runtime_->recall = Json{{"hog", "Updater.exe"}};
  }
  one_window();
  ASSERT_EQ(pending(), 2u) << reason();
  EXPECT_EQ(last_pending()["evidence_kind"], "intervention");

  c.close();
  // Closing withdraws the sample, so game mode does not go on using the health of a collection
  // that has stopped.
  EXPECT_TRUE(host_->latest_frame_health().is_null());
  EXPECT_EQ(reason(), "Continuous collector stopped");
  EXPECT_FALSE(c.stream()->is_alive());
}

TEST_F(SituationCollectorTest, TheSeventeenthUndrainedWindowIsNotPublished) {
  SituationCollector& c = open();
  one_window();
  ASSERT_EQ(pending(), 1u) << reason();
  {
    std::lock_guard g(runtime_->lock());
    // Empty objects fill the queue to its limit, which saves running a real window for each place.
    while (runtime_->pending.size() < SessionRuntime::MAX_PENDING)
      runtime_->pending.push_back(Json::object());
  }
  const Json sample = host_->latest_frame_health();
  one_window();
  EXPECT_EQ(reason(), "Watcher fell behind frame collection");
  // The overflow empties the whole queue and does not just drop the newest window. Game mode keeps
  // the sample of the last published window, and the collection goes on.
  EXPECT_EQ(pending(), 0u);
  EXPECT_EQ(host_->latest_frame_health(), sample);
  EXPECT_EQ(c.status()["state"], "collecting");
}

TEST_F(SituationCollectorTest, AWindowOfTooFewFramesPublishesNothing) {
  platform::sim::FrameModel slow;
  slow.frame_ms = 250.0;  // four frames a second of presenting
  set_model(slow);
  SituationCollector& c = open();
  // There is no wait for rows here: even ten full seconds at this rate give 40 frames, short of
  // the sixty a window needs. step() still answers true, as an unusable window does not end the
  // collection.
  ASSERT_TRUE(c.step());
  advance(WINDOW_S);
  ASSERT_TRUE(c.step());
  EXPECT_EQ(reason(), "Waiting for a usable completed frame collection");
  EXPECT_EQ(pending(), 0u);
  EXPECT_TRUE(host_->latest_frame_health().is_null());
}

TEST_F(SituationCollectorTest, TwoSwapChainsAreMeasuredOnTheBusierOne) {
  platform::sim::FrameModel two;
  two.swap_chains = {"0x000001F4C8D2A3B0", "0x000001F4C8D2FFF0"};
  two.second_chain_every = 4;
  set_model(two);
  SituationCollector& c = open();
  // Waiting for 400 rows leaves the busier chain well above sixty after the second chain has taken
  // its share.
  one_window(400);
  ASSERT_EQ(pending(), 1u) << reason();
  const Json w = last_pending();
  EXPECT_EQ(w["swap_chain"], "0x000001F4C8D2A3B0") << w.dump();
  c.close();
}

TEST_F(SituationCollectorTest, LostRowsDiscardTheWindowAndAnInterventionOnlyRestartsIt) {
  platform::sim::presentmon_control::Faults flood;
  flood.flood_rows = 9000;  // more than the ring holds before the first pass
  platform::sim::presentmon_control::set_faults(sim().root(), flood);
  SituationCollector& c = open();
  // All 9000 rows must be written before the first pass. A pass in between would empty part of the
  // ring, and nothing might be lost.
  wait_rows(9000);
  ASSERT_TRUE(c.step());
  EXPECT_EQ(reason(), "Discarded a dropped or malformed window");

  // The marker stands in the reason field before the intervention count changes. It is still there
  // after the pass, which shows that this restart sets no reason of its own, unlike the lost rows
  // above.
  runtime_->invalidate("marker");
  host_->intervention = 1;
  wait_rows(c.stream()->row_counter() + 50);
  ASSERT_TRUE(c.step());
  EXPECT_EQ(reason(), "marker");
  // The next full window carries the new generation.
  one_window();
  ASSERT_EQ(pending(), 1u) << reason();
  EXPECT_EQ(last_pending()["intervention_generation"], 1);
}

TEST_F(SituationCollectorTest, ThreeOverBudgetWindowsInARowPauseTheCollection) {
  // The program's own process and the capture tool's child as the platform
  // answers them, with CPU time added on the simulated PC.
  CollectorRuntime rt = runtime();
  // Without a function of its own the collector asks the platform for CPU times, which the
  // simulated PC can raise for each process.
  rt.cpu_seconds = nullptr;
  SituationCollector& c = open(std::move(rt));
  const std::uint32_t self = platform::processes().current_process_id();
  const std::optional<std::uint32_t> child = c.stream()->child_pid();
  ASSERT_TRUE(child);
  std::int64_t self_skew = 0, child_skew = 0;
  auto add_cpu = [&](std::uint32_t pid, std::int64_t& skew, double seconds) {
    // The fault sets a total and does not add to the previous one, so the sum is kept per process.
    // Passing 1.0 s twice without it would show no growth the second time. One second is
    // 10,000,000 units.
    skew += static_cast<std::int64_t>(seconds * 1e7);
    platform::sim::SimProcessFaults f;
    f.cpu_skew = skew;
    ASSERT_TRUE(platform::sim::set_process_faults(sim().root(), pid, f));
  };
  // Windows without frames: the pass after each is a reset pass, which opens
  // the next window. Each window lasts 10 s on an 8-processor machine: 0.4
  // CPU seconds is the budget; what the test itself uses in real time meanwhile
  // is far below it.
  auto window = [&](double self_s, double child_s) {
    // The first pass opens the window and the last one measures it, so CPU time added between them
    // falls into this window. The result is false as soon as either pass ends the collection.
    if (!c.step()) return false;
    if (self_s > 0) add_cpu(self, self_skew, self_s);
    if (child_s > 0) add_cpu(*child, child_skew, child_s);
    advance(WINDOW_S);
    return c.step().has_value();
  };
  ASSERT_TRUE(window(0, 0));  // the baseline
  // 1.0 CPU second of the 80 that eight processors offer in 10 s is 1.25 %, above the budget of
  // 0.5 %.
  ASSERT_TRUE(window(1.0, 0));
  ASSERT_TRUE(window(0, 1.0));  // the child's time counts too
  EXPECT_EQ(c.status()["consecutive_over_budget"], 2);
  // One window within the budget sets the count back to 0, so the two before it no longer matter
  // and three new ones are needed.
  ASSERT_TRUE(window(0, 0));
  EXPECT_EQ(c.status()["consecutive_over_budget"], 0);
  EXPECT_LT(c.status()["cpu_machine_pct"].get<double>(), 0.5);
  // The two processes are added up: 0.6 + 0.6 = 1.2 CPU seconds, or 1.5 % of the machine. This is
  // the first of the three windows in a row.
  ASSERT_TRUE(window(0.6, 0.6));
  ASSERT_TRUE(window(1.0, 0));
  EXPECT_FALSE(window(1.0, 0));
  const Json paused = c.status();
  EXPECT_EQ(paused["state"], "paused for CPU budget");
  // The added second alone makes 1.25 %; the CPU time the test really uses comes on top and puts
  // the value above it.
  EXPECT_GT(paused["cpu_machine_pct"].get<double>(), 1.25);
  EXPECT_EQ(paused.size(), 2u);
  EXPECT_EQ(reason(), "Collection paused after three windows exceeded its CPU budget");
  EXPECT_TRUE(c.ended());
  EXPECT_FALSE(c.step());
  c.close();
  // Takes the added CPU time off the test's own process again.
  ASSERT_TRUE(platform::sim::set_process_faults(sim().root(), self, {}));
}

TEST_F(SituationCollectorTest, SwitchingTheOptInOffEndsTheCollectionAtTheNextPass) {
  SituationCollector& c = open();
  // The episode gives the store an unsaved change, so the checks at the end can show that close()
  // writes it out.
  store_->episode(Json{{"game", testing::kGameName}, {"end_ts", 1.0}});
  host_->enabled = false;
  EXPECT_FALSE(c.step());
  EXPECT_EQ(c.status(), (Json{{"state", "disabled"}}));
  c.close();
  EXPECT_FALSE(c.stream()->is_alive());
  EXPECT_EQ(reason(), "Continuous collector stopped");
  EXPECT_EQ(store_->saved_revision(), store_->revision());
  EXPECT_TRUE(platform::files().get_file_attributes(store_->path()).ok());
}

TEST_F(SituationCollectorTest, AChangedFramePacingTargetRestartsTheWindow) {
  SituationCollector& c = open();
  one_window();
  ASSERT_EQ(pending(), 1u);
  host_->set_fps(Json(120));
  // The collector looks at the context again only after this interval, so a pass without the jump
  // could miss the new target.
  advance(CONTEXT_REFRESH_S);
  ASSERT_TRUE(c.step());
  EXPECT_EQ(reason(), "The declared frame-pacing target changed");
  // The window published under the old target is dropped from the queue too, so windows judged by
  // different targets do not mix.
  EXPECT_EQ(pending(), 0u);
  one_window();
  ASSERT_EQ(pending(), 1u) << reason();
  // The field is present now that a target is declared. It is true for the first window after the
  // restart and false for the one that follows directly on it.
  EXPECT_EQ(last_pending()["over_budget_run_truncated"], true);
  one_window();
  ASSERT_EQ(pending(), 2u) << reason();
  EXPECT_EQ(last_pending()["over_budget_run_truncated"], false);
}

TEST_F(SituationCollectorTest, AStreamOfAnotherInstanceIsNotAdmitted) {
  // The runtime expects the same process id with a creation time one second later. The id alone is
  // not enough, because it can be used again by another process.
  runtime_ = std::make_shared<situation_runtime::SessionRuntime>(
      testing::kGameName, "session-1", testing::kGamePid, target_["created"].get<double>() + 1.0, *store_,
      target_);
  host_ = std::make_unique<testing::FakeCollectorHost>(runtime_);
  host_->active_pid = testing::kGamePid;
  // Built directly and not through the open() helper, which would report the refusal as a failure.
  // close() is still valid after a refused open and leaves its usual reason.
  SituationCollector c(*host_, testing::kGameName, runtime_, runtime());
  EXPECT_FALSE(c.open());
  EXPECT_EQ(c.status(),
            (Json{{"state", "blocked"}, {"reason", "The collector did not admit this exact play session."}}));
  c.close();
  EXPECT_EQ(reason(), "Continuous collector stopped");
}

TEST_F(SituationCollectorTest, AStreamThatExitsEndsTheCollection) {
  SituationCollector& c = open();
  // Taking the frame model away makes the capture stream exit by itself, while the game process
  // keeps running.
  ASSERT_TRUE(platform::sim::set_frame_model(sim().root(), testing::kGamePid, std::nullopt));
  for (int i = 0; i < 1000 && c.stream()->is_alive(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(c.step());
  EXPECT_EQ(c.status()["state"], "blocked");
  EXPECT_TRUE(c.status()["reason"].is_string());
}

TEST_F(SituationCollectorTest, RowsOfAnotherProcessEndTheCollection) {
  platform::sim::presentmon_control::Faults foreign;
  foreign.foreign_pid = 4242;
  foreign.foreign_every = 20;
  platform::sim::presentmon_control::set_faults(sim().root(), foreign);
  SituationCollector& c = open();
  // Waits in real time for the first foreign row, so the pass is certain to meet one. A single
  // such row is enough to end the collection.
  for (int i = 0; i < 1000 && c.stream()->rows_foreign() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_GT(c.stream()->rows_foreign(), 0);
  EXPECT_FALSE(c.step());
  EXPECT_EQ(c.status()["state"], "blocked");
  EXPECT_EQ(pending(), 0u);
}

TEST_F(SituationCollectorTest, TheGameEndingEndsTheCollection) {
  SituationCollector& c = open();
  // The pass follows at once, without waiting for the stream to exit. The status names the end of
  // the game and not a blocked stream.
  ASSERT_TRUE(platform::sim::end_process(sim().root(), testing::kGamePid));
  EXPECT_FALSE(c.step());
  EXPECT_EQ(c.status(), (Json{{"state", "game ended"}}));
}

TEST_F(SituationCollectorTest, TheStoreIsSavedEveryMinuteSoonerAfterAHoldAndRetriedAfterAFailure) {
  SituationCollector& c = open();
  const Json scenario{{"cpu_band", 3}};
  // Holding a recall changes the store in a way that is saved at the next pass, unlike an episode,
  // which waits for the minute.
  auto hold = [&] {
    store_->hold_recall(testing::kGameName, host_->context, scenario, "Updater.exe", 1.0e9);
  };
  auto pass = [&](double seconds) {
    advance(seconds);
    ASSERT_TRUE(c.step()) << c.status().dump();
  };
  store_->episode(Json{{"game", testing::kGameName}, {"end_ts", 1.0}});
  pass(1.0);
  EXPECT_EQ(store_->saved_revision(), 0u);  // an episode alone waits for the minute
  // 1 + 59 s reaches the full minute, and the waiting episode is saved.
  pass(59.0);
  EXPECT_EQ(store_->saved_revision(), store_->revision());
  hold();
  pass(1.0);
  EXPECT_EQ(store_->saved_revision(), store_->revision());  // a hold is saved at once

  // One failure is armed. The save one second later meets it, the pass 20 s after that makes no
  // attempt, and the one 10 s later, at 30 s, succeeds.
  platform::sim::files_control::fail_flushes(1);
  hold();
  pass(1.0);
  EXPECT_LT(store_->saved_revision(), store_->revision());
  EXPECT_TRUE(store_->error().is_string());
  pass(20.0);
  EXPECT_LT(store_->saved_revision(), store_->revision());  // no new attempt within 30 s
  pass(10.0);
  EXPECT_EQ(store_->saved_revision(), store_->revision());
}

TEST_F(SituationCollectorTest, APermissionThatNoLongerVerifiesEndsTheCollection) {
  // The stream renews its permission every 2 s of the platform's clock; the
  // renewal is held back here while the permission it has grows too old.
  auto& clock = platform::sim::clock_control();
  // This is the platform's clock, apart from the two hand clocks the collector gets. Set to
  // manual, it ages the permission only when the test says so.
  clock.set_manual(true);
  auto holding = std::make_shared<std::atomic<bool>>(false);
  auto held = std::make_shared<std::atomic<int>>(0);
  CollectorRuntime rt = runtime();
  // The two flags are shared pointers, because the function is copied into the collector and
  // called while the test goes on. With holding still false, open() gets its permission in the
  // ordinary way.
  rt.policy = [holding, held](const std::optional<std::string>& process, const Json& pid) {
    if (holding->load()) {
      ++*held;
      while (holding->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return capture::default_policy(process, pid);
  };
  SituationCollector& c = open(std::move(rt));
  holding->store(true);
  clock.advance(std::chrono::seconds(11));
  // The renewal must have entered the function above before the pass. Otherwise it might still
  // bring a fresh permission, and the collection would go on.
  for (int i = 0; i < 1000 && held->load() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_GT(held->load(), 0);
  EXPECT_FALSE(c.step());
  EXPECT_EQ(c.status(), (Json{{"state", "blocked"}, {"reason", "Capture permission expired"}}));
  // The renewal is let go before close(), so that the stream is not stopped while its callback
  // still loops.
  holding->store(false);
  c.close();
  clock.set_manual(false);
}

}  // namespace
}  // namespace tavrin::learn::situation_collector
