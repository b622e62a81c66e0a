// The recovery review over a coordinator of the test's own: single-use grants
// bound to their session, kind and receipt copy, the origin test, legacy and
// malformed rows, a pid reused between issue and apply, and the inventory of
// outstanding temporary changes.
#include "process/process_recovery.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/recovery_store.h"
#include "core/runtime_lease.h"
#include "core/safe_write.h"
#include "observe/proc_snapshot.h"
#include "process/temporary_recovery.h"
#include "support/leased_fixture.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/sim/processes_control.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::process::process_recovery {
namespace {

namespace po = process_ownership;
namespace ss = suspend_store;
namespace wp = platform::winpath;
using observe::IdentityState;

// The two runs differ in both pid and creation ticks, so an identity comparison tells a receipt
// left by kEarlier from one made by kMe, which the review is given as its own identity.
const Json kMe = {{"pid", 4000}, {"name", "tavrin.exe"}, {"create_ticks", "132000000000000000"}};
const Json kEarlier = {{"pid", 3000}, {"name", "tavrin.exe"}, {"create_ticks", "131000000000000000"}};

// Ticks travel as a string because values of this size exceed 2^53 and would lose digits if a
// reader turned them into a double. A different `ticks` with the same pid stands for a reused pid.
Json target(std::uint32_t pid, const std::string& ticks = "133000000000000000") {
  return Json{{"pid", pid}, {"name", "app.exe"}, {"create_ticks", ticks}, {"path", "C:\\Apps\\app.exe"}};
}

class RecoveryTest : public testing::LeasedSimTest {
 protected:
  void SetUp() override {
    LeasedSimTest::SetUp();
    core::recovery_store::directory(true);
    restart();
  }
  void TearDown() override {
    // The review was built over *coordinator_, so it must go first, and both go before the base
    // fixture takes down what they run on.
    review_.reset();
    coordinator_.reset();
    LeasedSimTest::TearDown();
  }
  // A new run over the same files, with a review whose adapters answer from
  // the fixture's fields.
  void restart() {
    // Drop the old review before the assignment below destroys the coordinator it was built over.
    review_.reset();
    coordinator_ = std::make_unique<po::ProcessOwnership>(ss::OperationStore(ss::SUSPENSION_FILE),
                                                          ss::OperationStore(ss::SETTINGS_FILE));
    // Most adapters capture `this` and read the fields at call time, so a test can change `live`,
    // `earlier_run` or `now` between issue and apply without rebuilding the review.
    review_ = std::make_unique<ProcessRecovery>(
        *coordinator_, [this](const Json&) { return live; },
        [this](const Json& identity) {
          // Only kEarlier is answered from `earlier_run`; any other identity, kMe included, gets
          // `target_state`.
          return observe::same_identity(identity, kEarlier) ? earlier_run : target_state;
        },
        [] { return kMe; }, [this](const Json&) { return ++resumes, po::NativeResult::verified; },
        [](const Json&) { return Json(32); },
        [](const Json&, const Json&) { return po::NativeResult::verified; },
        [this](const Json&) { return legacy_state; }, [this] { return now; });
  }
  // A pause whose native call was uncertain, made by `origin`: it waits for review.
  std::string uncertain_pause(const Json& origin, std::uint32_t pid = 10) {
    // The one callable serves as both native calls, so no step of the pause can report success and
    // the row stays pending.
    po::NativeCall uncertain = [](const Json&) { return po::NativeResult::uncertain; };
    coordinator_->pause(target(pid), "game_mode", uncertain, uncertain, origin);
    // Rebuilding makes the row come back from the saved file rather than from the memory of the
    // coordinator that wrote it.
    restart();
    // The last pending row is taken as the one just made, which matters once a test has paused a
    // second process.
    return coordinator_->pending().pending.back()["recovery_id"];
  }

  std::unique_ptr<po::ProcessOwnership> coordinator_;
  // Declared after coordinator_, so implicit destruction also removes the review first.
  std::unique_ptr<ProcessRecovery> review_;
  // What the review is told about the process now running; it must match the paused target for a
  // restore to go through.
  Json live = target(10);
  IdentityState target_state = IdentityState::same;
  // `gone` by default, so a receipt made by kEarlier may be confirmed unless a test says
  // otherwise.
  IdentityState earlier_run = IdentityState::gone;
  IdentityState legacy_state = IdentityState::gone;
  double now = 1000.0;
  // Counts calls to the review's own resume adapter, so a test can prove that a refused apply
  // touched nothing.
  int resumes = 0;
};

TEST_F(RecoveryTest, AGrantIsSpentByAnyAttemptAndBoundToItsSession) {
  const std::string id = uncertain_pause(kEarlier);
  const ReviewAnswer grant = review_->issue("s1", "suspension", Json(id));
  ASSERT_TRUE(grant.ok) << grant.reason;
  EXPECT_EQ(grant.token.size(), 43u);
  EXPECT_EQ(grant.token.find_first_of("+/="), std::string::npos);
  EXPECT_EQ(grant.mode, "restore");

  // The wrong session goes first on purpose: its failed attempt spends the token, so the rightful
  // session is refused next with the same reason. In the other order the first apply would
  // succeed.
  EXPECT_EQ(review_->apply("s2", "suspension", Json(id), Json(grant.token)).reason,
            "The confirmation expired or changed; confirm again");
  EXPECT_EQ(review_->apply("s1", "suspension", Json(id), Json(grant.token)).reason,
            "The confirmation expired or changed; confirm again");
  // A token that is not a string gets its own reason, distinct from one that is expired or already
  // spent.
  EXPECT_EQ(review_->apply("s1", "suspension", Json(id), Json(7)).reason, "A fresh confirmation is required");
  EXPECT_EQ(resumes, 0);

  const ReviewAnswer late = review_->issue("s1", "suspension", Json(id));
  // Issued at 1000 and applied at 1090: a grant exactly 90 old already counts as expired.
  now += 90.0;
  EXPECT_EQ(review_->apply("s1", "suspension", Json(id), Json(late.token)).reason,
            "The confirmation expired or changed; confirm again");

  // The expired grant does not block the row; a new one issued at 1090 works, runs the resume once
  // and clears the pending list.
  const ReviewAnswer fresh = review_->issue("s1", "suspension", Json(id));
  const ReviewAnswer done = review_->apply("s1", "suspension", Json(id), Json(fresh.token));
  EXPECT_TRUE(done.ok) << done.reason;
  EXPECT_EQ(resumes, 1);
  EXPECT_TRUE(coordinator_->pending().pending.empty());
}

TEST_F(RecoveryTest, TheReceiptAndTheProcessMustBeThoseConfirmed) {
  const std::string id = uncertain_pause(kEarlier);
  // A resume request recorded in between changes the reviewed row.
  const ReviewAnswer a = review_->issue("s1", "suspension", Json(id));
  // These lambdas are the test's own, so this resume does not count in `resumes`. The row is still
  // there afterwards, since the next issue succeeds, but it no longer matches the copy the first
  // grant was bound to.
  coordinator_->resume(
      id, [](const Json&) { return IdentityState::same; },
      [](const Json&) { return po::NativeResult::verified; });
  EXPECT_EQ(review_->apply("s1", "suspension", Json(id), Json(a.token)).reason,
            "The recovery receipt changed; refresh and confirm again");

  // The pid restarted under another creation time between issue and apply.
  const ReviewAnswer b = review_->issue("s1", "suspension", Json(id));
  ASSERT_TRUE(b.ok) << b.reason;
  // Pid, name and path stay the same and `target_state` still says `same`, so only the creation
  // ticks can cause the refusal.
  live = target(10, "134000000000000000");
  EXPECT_EQ(review_->apply("s1", "suspension", Json(id), Json(b.token)).reason,
            "The confirmed process instance changed");
  EXPECT_EQ(resumes, 0);
}

TEST_F(RecoveryTest, AReceiptOfALiveOrUnverifiableRunIsRefusedAtIssueAndApply) {
  const std::string id = uncertain_pause(kEarlier);
  const ReviewAnswer granted = review_->issue("s1", "suspension", Json(id));
  ASSERT_TRUE(granted.ok);
  // An unverifiable run is treated like a live one: only a run known to be gone gives up its
  // receipt.
  for (IdentityState s : {IdentityState::same, IdentityState::unknown}) {
    earlier_run = s;
    EXPECT_EQ(review_->issue("s1", "suspension", Json(id)).reason,
              "The originating Tavrin is still running or cannot be verified");
  }
  // The loop leaves `earlier_run` at unknown. The grant was issued while the run was gone, so this
  // refusal shows that apply checks the originator again instead of relying on the check at issue.
  EXPECT_EQ(review_->apply("s1", "suspension", Json(id), Json(granted.token)).reason,
            "The originating Tavrin is still running or cannot be verified");
  // One of the running program itself may be confirmed.
  live = target(11);
  // The identity adapter would answer `same` for kMe, the answer that blocked kEarlier above, so
  // the running program's own receipts must be exempt from that test.
  const std::string mine = uncertain_pause(kMe, 11);
  ASSERT_NE(mine, id);
  const ReviewAnswer own = review_->issue("s1", "suspension", Json(mine));
  EXPECT_TRUE(own.ok) << own.reason;
}

TEST_F(RecoveryTest, MalformedAndLegacyRowsAndBadIds) {
  Json doc = ss::empty_phase_document();
  // The entry has an id, kind and phase but no process identity, so there is nothing to restore
  // against. It is written straight to the file, past the coordinator.
  doc["entries"].push_back(Json{{"operation_id", "bad1"}, {"kind", "setting"}, {"phase", "applied"}});
  core::safe_write::write_bytes(wp::join(core::recovery_store::directory(false), ss::SETTINGS_FILE),
                                ss::stored_text(doc));
  // The older row shape: a float creation time, with no operation id and no ticks.
  ASSERT_TRUE(ss::add_entry(Json{{"pid", 20}, {"name", "Old.exe"}, {"create_time", 5.0}}));
  restart();

  const ReviewStatus st = review_->status();
  ASSERT_TRUE(st.ok) << (st.errors.empty() ? "" : st.errors[0]);
  // The malformed row is listed rather than dropped, and status still reports ok. Suspensions come
  // before settings.
  ASSERT_EQ(st.pending.size(), 2u);
  const Json& legacy = st.pending[0];
  const Json& bad = st.pending[1];
  EXPECT_EQ(legacy["kind"], "suspension");
  EXPECT_EQ(legacy["manual_review_only"], false);
  EXPECT_EQ(bad["kind"], "setting");
  EXPECT_EQ(bad["manual_review_only"], true);
  EXPECT_EQ(review_->issue("s1", "setting", bad["recovery_id"]).reason,
            "This malformed record requires manual recovery review");

  // With `legacy_state` at gone there is nothing left to resume, so the grant offers to retire the
  // entry instead of restoring it.
  const ReviewAnswer retire = review_->issue("s1", "suspension", legacy["recovery_id"]);
  ASSERT_TRUE(retire.ok) << retire.reason;
  EXPECT_EQ(retire.mode, "retire_legacy");
  EXPECT_TRUE(review_->apply("s1", "suspension", legacy["recovery_id"], Json(retire.token)).ok);
  EXPECT_TRUE((*ss::load())["entries"].empty());
  EXPECT_EQ(coordinator_->settings_pending().pending.size(), 1u);  // only the legacy entry went

  // The cases also fix which reason wins: an empty or 257-character id is refused as no id at all,
  // and an unknown kind is reported ahead of an unknown record.
  const struct {
    Json id;
    std::string kind, reason;
  } refusals[] = {
      {Json(std::string(257, 'a')), "suspension", "A saved recovery ID is required"},
      {Json(""), "suspension", "A saved recovery ID is required"},
      {Json("nope"), "suspension", "The recovery record changed; refresh the panel"},
      {Json("nope"), "frames", "Unknown process recovery kind"},
  };
  for (const auto& r : refusals) EXPECT_EQ(review_->issue("s1", r.kind, r.id).reason, r.reason) << r.id;
  // The missing session is reported even though the id is unknown too.
  EXPECT_EQ(review_->issue("", "suspension", Json("nope")).reason, "A UI session is required");
}

TEST_F(RecoveryTest, TheInventoryListsOnlyWhatIsOutstanding) {
  EXPECT_TRUE(temporary_recovery::inventory(*coordinator_).empty());
  uncertain_pause(kEarlier);
  // Truncated JSON makes the settings store unreadable while the suspension store stays good, so
  // each must be reported on its own.
  core::safe_write::write_bytes(wp::join(core::recovery_store::directory(false), ss::SETTINGS_FILE), "{oops");
  restart();
  const auto rows = temporary_recovery::inventory(*coordinator_);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].owner, "suspended_processes");
  EXPECT_EQ(rows[0].state, "pending");
  EXPECT_EQ(rows[0].count, 1u);
  EXPECT_EQ(rows[1].owner, "process_settings");
  EXPECT_EQ(rows[1].state, "unavailable");
  // An unreadable store has no count, and it serialises as null rather than 0, so a reader cannot
  // mistake "unknown" for "nothing outstanding".
  EXPECT_FALSE(rows[1].count);
  EXPECT_TRUE(Json(rows[1])["count"].is_null());
}

TEST_F(RecoveryTest, TheCollectorRowReadsTheFrameCaptureStatus) {
  struct Case {
    const char* what;
    Json status;
    std::string state;  // "" for no row
    std::optional<std::size_t> count;
    std::string message;
  };
  const std::string pending = "Owned frame collector cleanup is unresolved; its records are retained.";
  // In the second case the larger of 2 records and 3 collectors is 3, and one uncertain trace
  // makes 4; adding all three would give 6 and count a collector with a record twice. In the last
  // two an error outranks the numbers, so even a durable count of 0 gives an unavailable row.
  const Case cases[] = {
      {"nothing owned",
       {{"durable_count", 0}, {"active_count", 0}, {"legacy_trace_uncertainty", Json::array()}},
       "",
       std::nullopt,
       ""},
      {"records and collectors: the larger",
       {{"durable_count", 2}, {"active_count", 3}, {"legacy_trace_uncertainty", Json::array({{{"pid", 7}}})}},
       "pending",
       4u,
       pending},
      {"an unreadable store (its count null)",
       {{"durable_count", nullptr}, {"active_count", 1}, {"error", "denied"}},
       "unavailable",
       std::nullopt,
       "denied"},
      {"an incomplete trace scan",
       {{"durable_count", 0}, {"legacy_scan_error", "ETW session enumeration unavailable"}},
       "unavailable",
       std::nullopt,
       "ETW session enumeration unavailable"},
  };
  for (const Case& c : cases) {
    const auto rows = temporary_recovery::inventory(*coordinator_, [&] { return c.status; });
    if (c.state.empty()) {
      EXPECT_TRUE(rows.empty()) << c.what;
      continue;
    }
    // No process was paused in this test, so the collector row is the only one.
    ASSERT_EQ(rows.size(), 1u) << c.what;
    EXPECT_EQ(rows[0].owner, "frame_collectors");
    EXPECT_EQ(rows[0].state, c.state) << c.what;
    EXPECT_EQ(rows[0].count, c.count) << c.what;
    EXPECT_EQ(rows[0].message, c.message) << c.what;
  }
  // A throwing status source becomes an unavailable row carrying the exception's text. The
  // explicit return type is needed because a body that only throws would deduce void.
  const auto raised = temporary_recovery::inventory(
      *coordinator_, []() -> Json { throw std::runtime_error("collector store unreadable"); });
  ASSERT_EQ(raised.size(), 1u);
  EXPECT_EQ(raised[0].state, "unavailable");
  EXPECT_EQ(raised[0].message, "collector store unreadable");
}

// A legacy row saved the listing's float creation time: the reviewed identity
// carries that one even where the handle's own reading differs.
TEST_F(RecoveryTest, TheReviewedIdentityCarriesTheListingsCreationTime) {
  platform::sim::SimProcess p;
  p.name = "game.exe";
  p.image_path = "C:\\Games\\game.exe";
  p.creation_ticks = 133456789012345679;
  const std::uint32_t pid = platform::sim::add_process(sim().root(), p);
  platform::sim::SimProcessFaults skewed;
  // Near 1.7e9 Unix seconds neighbouring doubles are about 238 ns apart, so a 300 ns skew is wide
  // enough to show in the float time compared below.
  skewed.creation_skew = 3;  // GetProcessTimes answers 300 ns late
  ASSERT_TRUE(platform::sim::set_process_faults(sim().root(), pid, skewed));

  const Json id = review_identity(Json(pid));
  EXPECT_EQ(id["create_time"].get<double>(), observe::proc_snapshot::ticks_to_unix(133456789012345679));
  EXPECT_EQ(id["create_ticks"], std::to_string(133456789012345679 + 3));  // the handle's own, for the act
  EXPECT_EQ(id["path"], "C:\\Games\\game.exe");

  platform::sim::end_process(sim().root(), pid);
  // An ended process raises ProcessGone instead of yielding a partial identity that might be
  // confirmed.
  EXPECT_THROW(review_identity(Json(pid)), observe::ProcessGone);
}

}  // namespace
}  // namespace tavrin::process::process_recovery
