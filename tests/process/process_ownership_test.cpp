// Owned process changes: receipt-first pauses, resumes and temporary settings,
// their undo after a failure or a crash, and the phase tables of both kinds.
// The sim's held-handle operations act on simulated processes; scripted
// callbacks answer verified, not attempted or uncertain.
#include "process/process_ownership.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "core/recovery_store.h"
#include "core/runtime_lease.h"
#include "core/safe_delete.h"
#include "core/safe_write.h"
#include "observe/process_identity.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/sim/processes_control.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::process::process_ownership {
namespace {

namespace sim = tavrin::platform::sim;
namespace wp = tavrin::platform::winpath;
namespace ss = suspend_store;

// The run that owns the receipts. No such process exists in the sim; tests that care whether it
// still runs decide that in their identity callback.
const Json kOrigin = {{"pid", 4000}, {"name", "tavrin.exe"}, {"create_ticks", "132000000000000000"}};

// Name and ticks stay the same, so the pid alone tells targets apart. The ticks are text, as in a
// live identity.
Json target(std::uint32_t pid, const std::string& ticks = "133000000000000000") {
  return Json{{"pid", pid}, {"name", "app.exe"}, {"create_ticks", ticks}};
}

// Native callbacks that answer from a script (verified once the script is
// used up) and count their calls.
struct Script {
  Script() = default;
  explicit Script(std::deque<NativeResult> a) : answers(std::move(a)) {}
  std::deque<NativeResult> answers;
  int calls = 0;
  // The callback keeps a pointer to this Script, which must therefore outlive it. Two callbacks
  // taken from one Script share the answers and the counter, so one object can stand for both
  // suspend and resume.
  NativeCall call() {
    return [this](const Json&) {
      ++calls;
      if (answers.empty()) return NativeResult::verified;
      NativeResult r = answers.front();
      answers.pop_front();
      return r;
    };
  }
};

// Gives the same answer for targets and for originating runs alike. A test that has to tell those
// two apart writes its own callback.
IdentityCheck always(IdentityState s) {
  return [s](const Json&) { return s; };
}

// A target's setting: what the read callback sees, moved by "another program"
// at chosen reads; the write compares `write_from` first, as a held handle does.
struct FakeSetting {
  explicit FakeSetting(Json v) : value(std::move(v)) {}
  Json value;
  int reads = 0;
  int writes = 0;
  std::map<int, Json> outside_at_read;  // read number -> value set just before it
  std::deque<NativeResult> answers;
  bool acts_when_uncertain = false;

  // The counter goes up before the lookup, so the first read is number 1. An outside value set at
  // a read stays in force for later reads until something else changes it.
  ReadSetting read() {
    return [this](const Json&) {
      ++reads;
      if (auto it = outside_at_read.find(reads); it != outside_at_read.end()) value = it->second;
      return value;
    };
  }
  // The scripted answer is taken off the queue before the value is compared, so a write turned
  // down because the value moved still uses up its answer.
  WriteSetting write() {
    return [this](const Json& receipt, const Json& wanted) {
      ++writes;
      NativeResult r = NativeResult::verified;
      if (!answers.empty()) {
        r = answers.front();
        answers.pop_front();
      }
      // This is the compare-before-write rule: the receipt says which value the write starts from,
      // and if another program has moved it since, nothing is touched and the caller learns that
      // no write took place.
      if (receipt["write_from"] != value) return NativeResult::not_attempted;
      if (r == NativeResult::verified || (r == NativeResult::uncertain && acts_when_uncertain))
        value = wanted;
      return r;
    };
  }
};

// Holds a coordinator over two stores, one for suspensions and one for settings, and can replace
// it in the middle of a test to play a restart. What survives such a restart is the files and
// nothing else.
class OwnershipTest : public testing::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    // Taken before the coordinator exists, so the recovery files are under this process's lease
    // from the first access on.
    ASSERT_TRUE(core::protected_files::acquire_runtime_lease());
    core::recovery_store::directory(true);
    restart();
  }
  void TearDown() override {
    // The coordinator goes before the lease it works under and before the simulated PC that holds
    // its files.
    coordinator_.reset();
    core::protected_files::release_runtime_lease();
    SimTest::TearDown();
  }
  // A fresh coordinator over the same files: the program started again.
  void restart() {
    // Both stores ask for lease_ on each check instead of copying it, so a test can take the lease
    // away between two steps of one operation. The new coordinator knows nothing of the receipts
    // its predecessor wrote until it reads them.
    coordinator_ =
        std::make_unique<ProcessOwnership>(ss::OperationStore(ss::SUSPENSION_FILE, [this] { return lease_; }),
                                           ss::OperationStore(ss::SETTINGS_FILE, [this] { return lease_; }));
  }
  ProcessOwnership& co() { return *coordinator_; }
  // Reads through a separate store object, so the tests see what reached the disk and not what the
  // coordinator remembers.
  static std::vector<Json> stored(const char* file = ss::SUSPENSION_FILE) {
    return ss::OperationStore(file).phase_entries();
  }
  // Raw bytes show a rewrite that parsed rows could hide, such as a save with equal content in
  // another form. Reading stops at 1 MiB.
  static std::string bytes_of(const char* file) {
    const std::string path = wp::join(core::recovery_store::directory(false), file);
    return core::safe_delete::read_file_within(path, wp::parent(path), std::nullopt, 1u << 20);
  }
  std::uint32_t start(const std::string& name) {
    sim::SimProcess p;
    p.name = name;
    p.image_path = "C:\\Apps\\" + name;
    return sim::add_process(sim().root(), p);
  }

  // Stands apart from the runtime lease taken in SetUp: clearing it makes the stores believe the
  // lease is lost while the real one stays held.
  bool lease_ = true;
  std::unique_ptr<ProcessOwnership> coordinator_;
};

// --- suspensions on the sim's held handles ------------------------------------

TEST_F(OwnershipTest, PauseAndResumeOnHeldHandlesAndASecondPauseIsRefused) {
  const std::uint32_t pid = start("Helper.exe");
  auto adapter = std::make_shared<observe::WindowsAdapter>();
  // The admission callback lets everything through, so what is tested here is ownership and not
  // policy.
  observe::LiveOperations ops(
      adapter, [](const Json&, std::string_view) { return std::pair<bool, std::string>(true, ""); });
  const Json origin = own_origin(ops);
  const Json id = ops.identify(Json(pid));

  OwnershipResult paused = co().pause(id, "game_mode", live_suspend(ops), live_resume(ops), origin,
                                      Json{{"session_id", "s1"}, {"paused_at", 17.5}});
  ASSERT_TRUE(paused.ok) << paused.reason;
  EXPECT_EQ(paused.state, OwnershipState::applied);
  EXPECT_EQ(paused.paused, Paused::yes);
  // The count comes from the simulated process itself, so it shows that the suspend really
  // happened and happened once.
  EXPECT_EQ(sim::process_state(sim().root(), pid)->suspend_count, 1u);
  ASSERT_EQ(stored().size(), 1u);
  EXPECT_EQ(stored()[0]["phase"], "applied");
  EXPECT_EQ(stored()[0]["session_id"], "s1");
  EXPECT_EQ(stored()[0]["origin"]["pid"], origin["pid"]);

  const std::string before = bytes_of(ss::SUSPENSION_FILE);
  // A different owner asks for the same process. One receipt per process is the rule: with two,
  // the first undo would resume a process that the second owner still believes paused.
  OwnershipResult again = co().pause(id, "benchmark_pause", live_suspend(ops), live_resume(ops), origin);
  EXPECT_EQ(again.state, OwnershipState::skipped);
  EXPECT_EQ(again.paused, Paused::no);
  EXPECT_EQ(again.reason, ss::text::already_owned);
  // A refused pause must not touch the file, not even to raise a revision, because the first
  // owner's receipt is the sole record of how to undo the pause.
  EXPECT_EQ(bytes_of(ss::SUSPENSION_FILE), before);
  EXPECT_EQ(sim::process_state(sim().root(), pid)->suspend_count, 1u);

  // The operation id from the pause is the key for the undo; the process is found through the
  // identity in the receipt.
  OwnershipResult back = co().resume(*paused.operation_id, live_identity_state(ops), live_resume(ops));
  EXPECT_TRUE(back.ok) << back.reason;
  EXPECT_EQ(back.state, OwnershipState::complete);
  EXPECT_EQ(back.resumed, true);
  EXPECT_EQ(sim::process_state(sim().root(), pid)->suspend_count, 0u);
  EXPECT_TRUE(stored().empty());
  // The receipt is gone because the undo finished, so its absence is no error. A receipt that
  // disappears without an undo makes pending() fail, as a later test shows.
  EXPECT_TRUE(co().pending().ok);
}

TEST_F(OwnershipTest, APauseRefusedByAdmissionLeavesNoReceipt) {
  const std::uint32_t pid = start("Helper.exe");
  auto adapter = std::make_shared<observe::WindowsAdapter>();
  observe::LiveOperations allow(
      adapter, [](const Json&, std::string_view) { return std::pair<bool, std::string>(true, ""); });
  // Shares the adapter with the permissive operations but refuses every action. The identity can
  // thus be taken normally, and the refusal first appears at the native step, after the receipt
  // was prepared.
  observe::LiveOperations refuse(adapter, [](const Json&, std::string_view) {
    return std::pair<bool, std::string>(false, "protected_process");
  });
  OwnershipResult r = co().pause(allow.identify(Json(pid)), "game_mode", live_suspend(refuse),
                                 live_resume(refuse), own_origin(allow));
  EXPECT_FALSE(r.ok);
  // A call known not to have been attempted left nothing to undo, so the prepared receipt is
  // removed and the operation counts as complete even though ok is false.
  EXPECT_EQ(r.state, OwnershipState::complete);
  EXPECT_EQ(r.paused, Paused::no);
  EXPECT_EQ(r.reason, "Native suspension was not attempted");
  EXPECT_TRUE(stored().empty());
  EXPECT_EQ(sim::process_state(sim().root(), pid)->suspend_count, 0u);
}

// A native call that acted and then reported failure is as uncertain as one
// that failed before acting: the receipt stays until a confirmation, which
// then undoes whatever did happen.
TEST_F(OwnershipTest, FailedNativeCallsOnTheSimKeepTheirReceiptsUntilConfirmed) {
  const std::uint32_t acted = start("Acted.exe"), refused = start("Refused.exe");
  auto adapter = std::make_shared<observe::WindowsAdapter>();
  observe::LiveOperations ops(
      adapter, [](const Json&, std::string_view) { return std::pair<bool, std::string>(true, ""); });
  const Json origin = own_origin(ops);
  // The two faults fail at opposite ends: one process changes and then reports failure, the other
  // fails without changing. The coordinator gets the same news from both and must treat them
  // alike.
  sim::SimProcessFaults after;
  after.fail_after_change = true;
  sim::SimProcessFaults before;
  before.fail_changes = true;
  ASSERT_TRUE(sim::set_process_faults(sim().root(), acted, after));
  ASSERT_TRUE(sim::set_process_faults(sim().root(), refused, before));

  OwnershipResult a =
      co().pause(ops.identify(Json(acted)), "game_mode", live_suspend(ops), live_resume(ops), origin);
  OwnershipResult b =
      co().pause(ops.identify(Json(refused)), "game_mode", live_suspend(ops), live_resume(ops), origin);
  // The priority change goes to the settings file, so process "acted" can hold one receipt of each
  // kind at the same time.
  OwnershipResult c =
      co().change_setting(ops.identify(Json(acted)), "priority", 64, live_read(ops), live_write(ops), origin);
  for (const OwnershipResult* r : {&a, &b, &c})
    EXPECT_EQ(r->state, OwnershipState::recovery_pending) << r->reason;
  EXPECT_EQ(a.paused, Paused::unknown);
  // The simulated state shows what the coordinator cannot know: the first suspend and the priority
  // change took effect, the second suspend did not.
  EXPECT_EQ(sim::process_state(sim().root(), acted)->suspend_count, 1u);
  EXPECT_EQ(sim::process_state(sim().root(), acted)->priority, 64u);
  EXPECT_EQ(sim::process_state(sim().root(), refused)->suspend_count, 0u);

  // The faults are lifted before the restart so that the undo can succeed, and what holds it back
  // below is the missing confirmation alone.
  ASSERT_TRUE(sim::set_process_faults(sim().root(), acted, {}));
  ASSERT_TRUE(sim::set_process_faults(sim().root(), refused, {}));
  restart();
  RecoveryAnswer plain = co().recover(live_identity_state(ops), live_resume(ops));
  // Counts suspensions only; the uncertain priority change is reported by the settings recovery,
  // which has one remaining.
  EXPECT_EQ(plain.remaining, 2u);
  for (const OwnershipResult& r : plain.results) EXPECT_EQ(r.state, OwnershipState::confirmation_required);
  // Asking without confirmation must not resume anything, so the process is still suspended once.
  EXPECT_EQ(sim::process_state(sim().root(), acted)->suspend_count, 1u);
  RecoveryAnswer plain_settings =
      co().recover_settings(live_identity_state(ops), live_read(ops), live_write(ops));
  EXPECT_EQ(plain_settings.remaining, 1u);

  // One set may carry ids of both kinds. Each recovery is given all three here, and neither fails
  // because of an id that belongs to the other.
  std::set<std::string> all = {*a.operation_id, *b.operation_id, *c.operation_id};
  EXPECT_TRUE(co().recover(live_identity_state(ops), live_resume(ops), all).ok);
  EXPECT_TRUE(co().recover_settings(live_identity_state(ops), live_read(ops), live_write(ops), all).ok);
  EXPECT_EQ(sim::process_state(sim().root(), acted)->suspend_count, 0u);
  // 32 is the value the receipt recorded before the change to 64.
  EXPECT_EQ(sim::process_state(sim().root(), acted)->priority, 32u);
  EXPECT_TRUE(stored().empty());
  EXPECT_TRUE(stored(ss::SETTINGS_FILE).empty());
}

TEST_F(OwnershipTest, AnUncertainSuspendKeepsThePreparedReceipt) {
  // With an uncertain answer the suspend may or may not have happened, so the receipt stays at the
  // phase it had before the call.
  Script suspend({NativeResult::uncertain}), resume;
  OwnershipResult r = co().pause(target(10), "game_mode", suspend.call(), resume.call(), kOrigin);
  EXPECT_EQ(r.state, OwnershipState::recovery_pending);
  EXPECT_EQ(r.reason, "Suspension did not report verified success");
  EXPECT_EQ(r.paused, Paused::unknown);
  // Unknown is written as null and not as false, so a reader of the JSON cannot mistake it for a
  // process known to be running.
  EXPECT_TRUE(r.to_json()["paused"].is_null());
  ASSERT_EQ(stored().size(), 1u);
  EXPECT_EQ(stored()[0]["phase"], "prepared");
  EXPECT_TRUE(r.pending());
}

TEST_F(OwnershipTest, BadOwnersAndStoresAnswerWithoutAReceipt) {
  Script suspend, resume;
  // The owner name is checked before anything is saved or called, which is why paused is a
  // definite no despite the pending state.
  OwnershipResult r = co().pause(target(10), "someone", suspend.call(), resume.call(), kOrigin);
  EXPECT_EQ(r.state, OwnershipState::recovery_pending);
  EXPECT_EQ(r.reason, "Unknown suspension owner");
  EXPECT_EQ(r.paused, Paused::no);
  // Without the lease nothing is saved and the store shows it: skipped.
  lease_ = false;
  // The receipt has to be on disk before the suspend. When it cannot be saved the pause is given
  // up, and the counter below confirms that no native call was made in either case.
  r = co().pause(target(10), "game_mode", suspend.call(), resume.call(), kOrigin);
  EXPECT_EQ(r.state, OwnershipState::skipped);
  EXPECT_EQ(r.reason, ss::text::lease_required);
  EXPECT_TRUE(r.record.is_null());
  EXPECT_EQ(suspend.calls, 0);
}

TEST_F(OwnershipTest, StartUpRecoveryAfterACrashBetweenPreparedAndResult) {
  // Two uncertain answers leave both receipts at "prepared", which is how a crash between the
  // saved intent and the native result would leave them.
  Script suspend({NativeResult::uncertain, NativeResult::uncertain}), resume;
  co().pause(target(10), "game_mode", suspend.call(), resume.call(), kOrigin);
  co().pause(target(11), "game_mode", suspend.call(), resume.call(), kOrigin);
  restart();
  // Target 10 has exited, target 11 still runs as the same instance.
  IdentityCheck state = [](const Json& who) {
    // The callback is asked about originating runs as well as targets; every pid other than 10
    // counts as still running.
    if (who.value("pid", 0) == 10) return IdentityState::gone;
    return IdentityState::same;
  };
  RecoveryAnswer a = co().recover(state, resume.call());
  // The recovery as a whole is not ok while a receipt remains, although the first one was settled.
  EXPECT_FALSE(a.ok);
  ASSERT_EQ(a.results.size(), 2u);
  // A process that has ended took its suspension with it, so the receipt is dropped without a
  // resume and without confirmation.
  EXPECT_EQ(a.results[0].state, OwnershipState::complete);
  EXPECT_EQ(a.results[1].state, OwnershipState::confirmation_required);
  EXPECT_EQ(resume.calls, 0);
  ASSERT_EQ(a.pending.size(), 1u);
  EXPECT_EQ(a.pending[0]["pid"], 11);
  // The pending row tells the interface to ask the user, as the files cannot show whether the
  // suspend took place.
  EXPECT_EQ(a.pending[0]["confirmation_required"], true);
  EXPECT_EQ(a.remaining, 1u);
}

TEST_F(OwnershipTest, AppliedSuspensionsAreResumedOnlyOnceTheirRunHasEnded) {
  Script suspend, resume;
  // Differs from kOrigin in pid and ticks, so the two receipts belong to two separate runs of the
  // program.
  const Json ended = {{"pid", 4100}, {"name", "tavrin.exe"}, {"create_ticks", "131000000000000000"}};
  co().pause(target(10), "game_mode", suspend.call(), resume.call(), ended);
  co().pause(target(11), "game_mode", suspend.call(), resume.call(), kOrigin);
  restart();
  // The originating runs are recognised first, and whatever is left must be a target. One run has
  // ended and the other cannot be verified, while both targets still run.
  IdentityCheck state = [&](const Json& who) {
    if (observe::same_identity(ended, who)) return IdentityState::gone;
    if (observe::same_identity(kOrigin, who)) return IdentityState::unknown;
    return IdentityState::same;
  };
  RecoveryAnswer a = co().recover(state, resume.call());
  EXPECT_EQ(a.resumed, 1u);
  // Both receipts are "applied", so neither needs confirmation, but only the one whose run has
  // ended is undone. Resuming the other could wake a process that a live instance still means to
  // keep paused.
  EXPECT_EQ(resume.calls, 1);
  ASSERT_EQ(a.results.size(), 2u);
  EXPECT_EQ(a.results[0].state, OwnershipState::complete);
  EXPECT_EQ(a.results[1].state, OwnershipState::recovery_pending);
  EXPECT_EQ(a.results[1].reason, "The originating Tavrin process is alive or cannot be verified");
  ASSERT_EQ(stored().size(), 1u);
  EXPECT_EQ(stored()[0]["pid"], 11);
}

TEST_F(OwnershipTest, ResumeOfAnUnknownIdAndAStaleRevision) {
  Script suspend, resume;
  // A well-formed id without a receipt means there is nothing left to undo. The answer is ok, with
  // resumed false, so repeating a finished resume does no harm.
  OwnershipResult none = co().resume(std::string(32, 'a'), always(IdentityState::same), resume.call());
  EXPECT_TRUE(none.ok);
  EXPECT_EQ(none.state, OwnershipState::complete);
  EXPECT_EQ(none.resumed, false);

  OwnershipResult p = co().pause(target(10), "game_mode", suspend.call(), resume.call(), kOrigin);
  ResumeOptions o;
  // Saving "prepared" gave revision 1 and saving "applied" gave 2, so a caller holding 1 has seen
  // an older state. It is turned away before the native call.
  o.expected_revision = Json(1);  // the receipt is at revision 2 now
  OwnershipResult r = co().resume(*p.operation_id, always(IdentityState::same), resume.call(), o);
  EXPECT_EQ(r.state, OwnershipState::recovery_pending);
  EXPECT_EQ(r.reason, "Recovery receipt revision changed");
  EXPECT_EQ(resume.calls, 0);
  // A JSON boolean must not pass as the number 1 or be taken for no expectation at all.
  o.expected_revision = Json(true);
  EXPECT_EQ(co().resume(*p.operation_id, always(IdentityState::same), resume.call(), o).reason,
            "Recovery receipt revision changed");
}

TEST_F(OwnershipTest, AFailedRemovalIsRetriedWithoutANativeCall) {
  Script suspend, resume;
  OwnershipResult p = co().pause(target(10), "game_mode", suspend.call(), resume.call(), kOrigin);
  // The lease goes between the native resume and the removal.
  NativeCall losing = [&](const Json& r) {
    NativeResult n = resume.call()(r);
    lease_ = false;
    return n;
  };
  OwnershipResult r = co().resume(*p.operation_id, always(IdentityState::same), losing);
  // Cleanup pending means that the process is already running again and just the receipt is left
  // over, hence resumed is true.
  EXPECT_EQ(r.state, OwnershipState::cleanup_pending);
  EXPECT_EQ(r.resumed, true);
  EXPECT_EQ(stored().size(), 1u);
  lease_ = true;
  // The retry removes the receipt without a second native resume, as the count of 1 shows.
  // Suspensions are counted per process, so an extra resume could cancel one made by somebody
  // else.
  r = co().resume(*p.operation_id, always(IdentityState::same), resume.call());
  EXPECT_EQ(r.state, OwnershipState::complete);
  EXPECT_EQ(resume.calls, 1);
  EXPECT_TRUE(stored().empty());
}

TEST_F(OwnershipTest, AVanishedCurrentRunReceiptFailsPending) {
  Script suspend, resume;
  co().pause(target(10), "game_mode", suspend.call(), resume.call(), kOrigin);
  // Replaces the file with a valid empty document behind the coordinator's back. Nothing is wrong
  // with the file as such, so only the coordinator's memory of its own pause can reveal the loss.
  core::safe_write::write_bytes(wp::join(core::recovery_store::directory(false), ss::SUSPENSION_FILE),
                                ss::stored_text(ss::empty_phase_document()));
  PendingAnswer a = co().pending();
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.reason, "Known current-lifetime process ownership receipt is missing");
  EXPECT_FALSE(a.remaining);
}

TEST_F(OwnershipTest, LegacyRowsConvertOnlyOnAnExactCreationTimeMatch) {
  // A legacy row knows its process by a float creation time and has no ticks, so it cannot name
  // the exact process instance the way a receipt does.
  ASSERT_TRUE(
      ss::add_entry(Json{{"pid", 20}, {"name", "Old.exe"}, {"create_time", 1700000000.25}}, "game_mode"));
  Script resume;
  auto pending = co().pending();
  ASSERT_EQ(pending.pending.size(), 1u);
  EXPECT_EQ(pending.pending[0]["confirmation_required"], true);
  // A legacy row has no operation id; the recovery id from the pending list takes its place in the
  // calls below.
  const std::string key = pending.pending[0]["recovery_id"];

  ResumeOptions o;
  o.confirmed = true;
  o.origin = kOrigin;
  // The creation time is one representable step above the stored 1700000000.25, the smallest
  // difference a double can show at that size. Pid and name agree, yet the row must still be
  // refused.
  o.confirmed_identity = Json{{"pid", 20},
                              {"name", "old.exe"},
                              {"create_ticks", "133000000000000000"},
                              {"create_time", 1700000000.2500002}};
  OwnershipResult off = co().resume(key, always(IdentityState::same), resume.call(), o);
  EXPECT_EQ(off.state, OwnershipState::recovery_pending);
  EXPECT_EQ(off.reason, "Legacy creation time does not exactly match the fresh process observation");
  EXPECT_EQ(resume.calls, 0);
  // The refused conversion has not left a new receipt behind.
  EXPECT_TRUE(stored().empty());
  // Without confirmation a legacy row is only ever shown.
  EXPECT_EQ(co().resume(key, always(IdentityState::same), resume.call()).state,
            OwnershipState::confirmation_required);

  (*o.confirmed_identity)["create_time"] = 1700000000.25;
  // With the exact time the row becomes a proper receipt owned by the given origin, and the
  // ordinary resume then runs on it once.
  OwnershipResult on = co().resume(key, always(IdentityState::same), resume.call(), o);
  EXPECT_EQ(on.state, OwnershipState::complete) << on.reason;
  EXPECT_EQ(on.resumed, true);
  EXPECT_EQ(resume.calls, 1);
  EXPECT_TRUE(stored().empty());
  ASSERT_TRUE(ss::load());
  EXPECT_TRUE((*ss::load())["entries"].empty());  // the legacy row was retired before the resume
}

TEST_F(OwnershipTest, RetiringALegacyRowNeedsReviewAndAnEndedTarget) {
  ASSERT_TRUE(ss::add_entry(Json{{"pid", 20}, {"name", "Old.exe"}, {"create_time", 5.0}}));
  const std::string key = co().pending().pending.at(0)["recovery_id"];
  // Even a target known to be gone is not retired without the final flag; the caller has to state
  // that the row was reviewed.
  EXPECT_EQ(co().retire_legacy(key, always(IdentityState::gone)).state,
            OwnershipState::confirmation_required);
  EXPECT_EQ(co().retire_legacy(key, always(IdentityState::same), true).reason,
            "Legacy target is alive or cannot be verified");
  // A reused pid counts as ended, because the process the row was about no longer exists.
  EXPECT_EQ(co().retire_legacy(key, always(IdentityState::reused), true).state, OwnershipState::complete);
  EXPECT_TRUE(co().pending().pending.empty());
}

// Each row starts a pause with the scripted suspend, then (when given) undoes
// it, and ends with the stored phase ("" = removed).
TEST_F(OwnershipTest, SuspensionPhaseTransitions) {
  // An empty resume means that no undo is tried, and then undo_state is not looked at; such rows
  // carry S::complete there just to fill the field.
  struct Row {
    const char* name;
    NativeResult suspend;
    std::optional<NativeResult> resume;
    IdentityState target_state;
    bool restart_first;
    bool confirmed;
    OwnershipState pause_state;
    OwnershipState undo_state;
    const char* stored_phase;
  };
  using N = NativeResult;
  using S = OwnershipState;
  const IdentityState same = IdentityState::same;
  const std::vector<Row> rows = {
      {"none -> prepared -> removed (not attempted)",
       N::not_attempted,
       {},
       same,
       false,
       false,
       S::complete,
       S::complete,
       ""},
      {"prepared stays (uncertain)",
       N::uncertain,
       {},
       same,
       false,
       false,
       S::recovery_pending,
       S::complete,
       "prepared"},
      {"prepared -> applied (verified)",
       N::verified,
       {},
       same,
       false,
       false,
       S::applied,
       S::complete,
       "applied"},
      {"applied -> resuming -> removed", N::verified, N::verified, same, false, false, S::applied,
       S::complete, ""},
      {"resuming -> applied (resume not attempted)", N::verified, N::not_attempted, same, false, false,
       S::applied, S::recovery_pending, "applied"},
      {"resuming stays (resume uncertain)", N::verified, N::uncertain, same, false, false, S::applied,
       S::confirmation_required, "resuming"},
      {"prepared needs confirmation in a new run", N::uncertain, N::verified, same, true, false,
       S::recovery_pending, S::confirmation_required, "prepared"},
      {"prepared -> resuming -> removed with confirmation", N::uncertain, N::verified, same, true, true,
       S::recovery_pending, S::complete, ""},
      {"any phase, target gone -> removed", N::uncertain, N::verified, IdentityState::gone, true, false,
       S::recovery_pending, S::complete, ""},
      {"any phase, pid reused -> removed", N::verified, N::verified, IdentityState::reused, false, false,
       S::applied, S::complete, ""},
      {"unknown identity keeps the receipt", N::verified, N::verified, IdentityState::unknown, false, false,
       S::applied, S::recovery_pending, "applied"},
  };
  std::uint32_t pid = 100;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new pid for each row: several rows leave their receipt behind, and a second pause of the
    // same pid would be refused as already owned.
    ++pid;
    Script suspend({row.suspend}), resume;
    OwnershipResult p = co().pause(target(pid), "benchmark_pause", suspend.call(), resume.call(), kOrigin);
    EXPECT_EQ(p.state, row.pause_state) << p.reason;
    if (row.resume) {
      if (row.restart_first) restart();
      // The answer is set right before the undo. The same Script was handed to the pause as its
      // resume callback, so setting it earlier could let the pause use it up.
      resume.answers = {*row.resume};
      ResumeOptions o;
      o.confirmed = row.confirmed;
      OwnershipResult u = co().resume(*p.operation_id, always(row.target_state), resume.call(), o);
      EXPECT_EQ(u.state, row.undo_state) << u.reason;
      // A resume is expected when the target still runs and no confirmation was asked for.
      // Confirmation can also be the result of an uncertain resume, which did make its call:
      // "resuming stays" therefore expects 1, while "prepared needs confirmation" stops before the
      // call and expects 0.
      const bool native_expected = row.target_state == same && u.state != S::confirmation_required;
      EXPECT_EQ(
          resume.calls,
          native_expected || (u.state == S::confirmation_required && *row.resume == N::uncertain) ? 1 : 0);
    }
    // Receipts from earlier rows are still in the file, so the search goes by pid. If nothing
    // matches, the phase stays empty, which stands for removed.
    std::string phase;
    for (const Json& r : stored())
      if (r["pid"] == pid) phase = r["phase"];
    EXPECT_EQ(phase, row.stored_phase);
  }
  // A receipt that reached "completed" is removed by any later undo.
  Script suspend, resume;
  OwnershipResult p = co().pause(target(999), "game_mode", suspend.call(), resume.call(), kOrigin);
  // Moves the receipt from "applied" at revision 2 to "completed" through a store of its own, as
  // if the run had stopped after the native resume but before the removal.
  ss::OperationStore(ss::SUSPENSION_FILE).update(*p.operation_id, 2, Json{{"phase", "completed"}});
  EXPECT_EQ(co().resume(*p.operation_id, always(IdentityState::same), resume.call()).state,
            OwnershipState::complete);
  // "Completed" already says that the resume happened, so the undo must not repeat it.
  EXPECT_EQ(resume.calls, 0);
}

// --- temporary settings --------------------------------------------------------

TEST_F(OwnershipTest, ChangingToTheValueInEffectSavesNothing) {
  FakeSetting s{Json(32)};
  // The value is read first, and 32 is already in effect. A receipt here would later undo a change
  // that was never made, so the record is null.
  OwnershipResult r = co().change_setting(target(10), "priority", 32, s.read(), s.write(), kOrigin);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.state, OwnershipState::skipped);
  EXPECT_TRUE(r.record.is_null());
  EXPECT_TRUE(stored(ss::SETTINGS_FILE).empty());
  EXPECT_EQ(s.writes, 0);
  // 33 is no supported priority and an empty affinity list names no processor. Both are refused
  // rather than skipped, since the wanted state is not in effect.
  EXPECT_EQ(co().change_setting(target(10), "priority", 33, s.read(), s.write(), kOrigin).state,
            OwnershipState::recovery_pending);
  EXPECT_EQ(co().change_setting(target(10), "affinity", Json::array(), s.read(), s.write(), kOrigin).reason,
            "Unsupported or unreadable process setting");
}

TEST_F(OwnershipTest, AnOutsideChangeOfThePriorityIsPreservedOnRestore) {
  FakeSetting s{Json(32)};
  OwnershipResult r = co().change_setting(target(10), "priority", 64, s.read(), s.write(), kOrigin);
  ASSERT_EQ(r.state, OwnershipState::applied) << r.reason;
  s.value = 128;  // the user raised it elsewhere
  // The live value is 128, which is neither the original 32 nor the 64 that was written. It must
  // be somebody else's choice, so the restore leaves it alone and still reports ok.
  OwnershipResult back =
      co().restore_setting(*r.operation_id, always(IdentityState::same), s.read(), s.write());
  EXPECT_TRUE(back.ok);
  EXPECT_EQ(back.state, OwnershipState::superseded);
  EXPECT_EQ(back.reason, "External change preserved");
  EXPECT_EQ(s.value, 128);
  // The one write is the change itself; the restore made none.
  EXPECT_EQ(s.writes, 1);
  auto p = co().settings_pending();
  ASSERT_TRUE(p.ok);
  // A superseded receipt no longer waits for anything, but it is kept and listed apart so that the
  // outcome can still be shown.
  EXPECT_TRUE(p.pending.empty());
  ASSERT_EQ(p.superseded.size(), 1u);
  EXPECT_EQ(p.retired_count, 1);
  // Asking again gives the same answer instead of an unknown id, because the receipt is still
  // there.
  EXPECT_EQ(co().restore_setting(*r.operation_id, always(IdentityState::same), s.read(), s.write()).state,
            OwnershipState::superseded);
}

TEST_F(OwnershipTest, AffinityIsNormalisedAndRestoredOnAStaleRevisionNothingIsWritten) {
  FakeSetting s{Json::array({0, 1, 2, 3})};
  // The list arrives unsorted and with a duplicate: {3, 2, 2} is applied as {2, 3}. Without one
  // normal form, the read-back comparison could take an equal set for an outside change.
  OwnershipResult r = co().change_setting(target(10), "affinity", Json::array({3, 2, 2}), s.read(), s.write(),
                                          kOrigin, "probalance");
  ASSERT_EQ(r.state, OwnershipState::applied) << r.reason;
  EXPECT_EQ(s.value, Json::array({2, 3}));
  // The receipt stands at revision 2, once for "prepared" and once for "applied". Expecting 1
  // stops the restore before its write, and expecting 2 below lets it through.
  OwnershipResult stale =
      co().restore_setting(*r.operation_id, always(IdentityState::same), s.read(), s.write(), false, Json(1));
  EXPECT_EQ(stale.reason, "Recovery receipt revision changed");
  EXPECT_EQ(s.writes, 1);
  OwnershipResult back =
      co().restore_setting(*r.operation_id, always(IdentityState::same), s.read(), s.write(), false, Json(2));
  EXPECT_EQ(back.state, OwnershipState::complete) << back.reason;
  EXPECT_EQ(s.value, Json::array({0, 1, 2, 3}));
  EXPECT_TRUE(stored(ss::SETTINGS_FILE).empty());
}

// Each row changes a priority from 32 (with a scripted write and outside moves
// at given reads), then (when given) restores it; the stored phase at the end
// ("" = removed) and the live value.
TEST_F(OwnershipTest, SettingPhaseTransitions) {
  struct Row {
    const char* name;
    std::vector<NativeResult> writes;
    // The reads are numbered across the change and the restore together, so an entry can aim at
    // one particular step of either.
    std::map<int, Json> outside;  // read number -> outside value
    bool second_change;           // a further change to 128 after the first
    bool restore;
    bool restart_first;
    bool confirmed;
    OwnershipState change_state;
    OwnershipState restore_state;
    const char* stored_phase;
    Json live;
  };
  using N = NativeResult;
  using S = OwnershipState;
  // In a change that succeeds, read 1 captures the value, read 2 checks it again after the intent
  // is saved, and read 3 verifies the write. A restore following it continues with 4, 5 and 6. An
  // outside value at 2 is thus found before the write, while one at 3 leaves the receipt
  // "prepared" because the read-back is not the 64 just written.
  const std::vector<Row> rows = {
      {"none -> prepared -> applied",
       {},
       {},
       false,
       false,
       false,
       false,
       S::applied,
       S::complete,
       "applied",
       64},
      {"new receipt, write not attempted -> removed",
       {N::not_attempted},
       {},
       false,
       false,
       false,
       false,
       S::complete,
       S::complete,
       "",
       32},
      {"write uncertain -> prepared",
       {N::uncertain},
       {},
       false,
       false,
       false,
       false,
       S::recovery_pending,
       S::complete,
       "prepared",
       32},
      {"moved while saving intent -> superseded",
       {},
       {{2, Json(16384)}},
       false,
       false,
       false,
       false,
       S::superseded,
       S::complete,
       "superseded",
       16384},
      {"read-back differs -> prepared",
       {},
       {{3, Json(256)}},
       false,
       false,
       false,
       false,
       S::recovery_pending,
       S::complete,
       "prepared",
       256},
      {"applied -> prepared -> applied on a further change",
       {},
       {},
       true,
       false,
       false,
       false,
       S::applied,
       S::complete,
       "applied",
       128},
      {"existing receipt, write not attempted -> applied",
       {N::verified, N::not_attempted},
       {},
       true,
       false,
       false,
       false,
       S::applied,
       S::complete,
       "applied",
       64},
      {"applied -> resuming -> removed", {}, {}, false, true, false, false, S::applied, S::complete, "", 32},
      {"restore finds the original -> removed",
       {},
       {{4, Json(32)}},
       false,
       true,
       false,
       false,
       S::applied,
       S::complete,
       "",
       32},
      {"restore write not attempted -> applied",
       {N::verified, N::not_attempted},
       {},
       false,
       true,
       false,
       false,
       S::applied,
       S::recovery_pending,
       "applied",
       64},
      {"restore uncertain -> resuming",
       {N::verified, N::uncertain},
       {},
       false,
       true,
       false,
       false,
       S::applied,
       S::recovery_pending,
       "resuming",
       64},
      {"moved while saving restore intent -> superseded",
       {},
       {{5, Json(128)}},
       false,
       true,
       false,
       false,
       S::applied,
       S::superseded,
       "superseded",
       128},
      {"prepared in a new run needs confirmation",
       {N::uncertain},
       {{3, Json(64)}},
       false,
       true,
       true,
       false,
       S::recovery_pending,
       S::confirmation_required,
       "prepared",
       64},
      {"prepared with confirmation -> resuming -> removed",
       {N::uncertain},
       {{3, Json(64)}},
       false,
       true,
       true,
       true,
       S::recovery_pending,
       S::complete,
       "",
       32},
      {"prepared, live value still the original -> removed",
       {N::uncertain},
       {},
       false,
       true,
       true,
       false,
       S::recovery_pending,
       S::complete,
       "",
       32},
  };
  std::uint32_t pid = 200;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ++pid;
    // A new fake for every row, so the read numbers start at 1 again and the value at 32.
    FakeSetting s{Json(32)};
    s.outside_at_read = row.outside;
    s.answers = std::deque<NativeResult>(row.writes.begin(), row.writes.end());
    OwnershipResult c = co().change_setting(target(pid), "priority", 64, s.read(), s.write(), kOrigin);
    // The second change reuses the receipt of the first instead of opening another. If its write
    // is not attempted, the receipt goes back to "applied" for 64 and is not removed, since the
    // first change still needs its undo.
    if (row.second_change)
      c = co().change_setting(target(pid), "priority", 128, s.read(), s.write(), kOrigin);
    EXPECT_EQ(c.state, row.change_state) << c.reason;
    if (row.restore) {
      // A receipt left at "prepared" can mean that the write happened without being reported. In a
      // new run a live value of 64 therefore needs confirmation, whereas a live 32 shows that
      // nothing is left to undo and the receipt goes.
      if (row.restart_first) restart();
      OwnershipResult u = co().restore_setting(*c.operation_id, always(IdentityState::same), s.read(),
                                               s.write(), row.confirmed);
      EXPECT_EQ(u.state, row.restore_state) << u.reason;
    }
    std::string phase;
    for (const Json& r : stored(ss::SETTINGS_FILE))
      if (r["pid"] == pid) {
        phase = r["phase"];
        // After 32 to 64 to 128 the receipt must still name 32 as the original, or the undo would
        // stop at 64. The test for 128 leaves out the row whose second write was not attempted.
        if (row.second_change && phase == "applied" && row.live == 128) {
          EXPECT_EQ(r["original"], 32);
          EXPECT_EQ(r["expected"], 128);
          EXPECT_EQ(r["previous_expected"], 64);
        }
      }
    EXPECT_EQ(phase, row.stored_phase);
    // The live value is checked beside the phase because a phase alone could claim a restore that
    // never reached the target.
    EXPECT_EQ(s.value, row.live);
  }
}

TEST_F(OwnershipTest, SettingsRecoveryLeavesALiveOwnersReceipts) {
  FakeSetting s{Json(32)};
  const Json ended = {{"pid", 4100}, {"name", "tavrin.exe"}, {"create_ticks", "131000000000000000"}};
  co().change_setting(target(10), "priority", 64, s.read(), s.write(), ended);
  // A second fake is needed because the first now reads 64, and a change to 64 would be skipped
  // without leaving a receipt.
  FakeSetting t{Json(32)};
  co().change_setting(target(11), "priority", 64, t.read(), t.write(), kOrigin);
  restart();
  // Everything other than the ended run counts as still running, both targets and the current
  // origin included.
  IdentityCheck state = [&](const Json& who) {
    return observe::same_identity(ended, who) ? IdentityState::gone : IdentityState::same;
  };
  // Both targets share one fake here: restore the ended run's receipt only.
  RecoveryAnswer a = co().recover_settings(state, s.read(), s.write());
  ASSERT_EQ(a.results.size(), 2u);
  EXPECT_EQ(a.results[0].state, OwnershipState::complete) << a.results[0].reason;
  // The second receipt belongs to a run that is still alive, so it is left for that run to restore
  // and remains counted.
  EXPECT_EQ(a.results[1].reason, "Settings owner still alive or unknown");
  EXPECT_EQ(s.value, 32);
  EXPECT_EQ(a.remaining, 1u);
}

// --- through the journaled-change helper ---------------------------------------

// Logs every receipt step the coordinator's owner runs ("setting.change.apply")
// and the receipts stored when each native call begins.
class HelperTest : public OwnershipTest {
 protected:
  void SetUp() override {
    // The hook has to be in place before the base SetUp, which builds the coordinator. The steps
    // are built once, so a hook set later would see nothing.
    core::change_journal::set_receipt_resource_hook(
        [this](const std::string& owner, core::change_journal::ReceiptMap& map) {
          owners.push_back(owner);
          for (auto& [key, resource] : map) {
            wrap(key + ".change", resource.change);
            wrap(key + ".restore", resource.restore);
          }
        });
    OwnershipTest::SetUp();
  }
  void TearDown() override {
    // The hook holds a pointer to this fixture and is global, so it is cleared before the fixture
    // goes away.
    core::change_journal::set_receipt_resource_hook({});
    OwnershipTest::TearDown();
  }
  void wrap(const std::string& name, core::change_journal::ReceiptSteps& steps) {
    using core::change_journal::ReceiptStepFn;
    using core::change_journal::ReceiptSteps;
    // Pointers to members let one loop wrap all six steps; the order of the table has no influence
    // on the order in which the helper runs them.
    const std::pair<const char*, ReceiptStepFn ReceiptSteps::*> all[] = {
        {"capture", &ReceiptSteps::capture}, {"save_intent", &ReceiptSteps::save_intent},
        {"recheck", &ReceiptSteps::recheck}, {"apply", &ReceiptSteps::apply},
        {"verify", &ReceiptSteps::verify},   {"settle", &ReceiptSteps::settle}};
    for (const auto& [step, member] : all) {
      // The original step is copied out before the member is overwritten. Without the copy the
      // wrapper would end up calling itself.
      ReceiptStepFn inner = steps.*member;
      // A step the resource does not define stays undefined. Wrapping it would log a step that
      // does not exist and then call an empty function.
      if (!inner) continue;
      const std::string label = name + "." + step;
      const bool native = std::string(step) == "apply";
      // The label's prefix chooses the file, because suspensions and settings keep their receipts
      // apart.
      const char* file = name.rfind("suspension", 0) == 0 ? ss::SUSPENSION_FILE : ss::SETTINGS_FILE;
      steps.*member = [this, inner, label, native, file](core::change_journal::ReceiptCall& call) {
        log.push_back(label);
        // The file is read before the native step runs, so the snapshot proves what would be on
        // disk if the program died during the call.
        if (native) at_native = stored(file);
        return inner(call);
      };
    }
  }
  // The steps `run` made the helper run.
  template <class F>
  std::vector<std::string> steps_of(F run) {
    // Both records are emptied first, so the returned steps and the snapshot belong to this one
    // run. The snapshot stays empty if the native step is not reached.
    log.clear();
    at_native.clear();
    run();
    return log;
  }

  std::vector<std::string> owners;
  std::vector<std::string> log;
  std::vector<Json> at_native;
};

using Steps = std::vector<std::string>;

TEST_F(HelperTest, PausesAndResumesRunTheSuspensionStepsWithTheReceiptSavedFirst) {
  // One script serves as suspend and as resume, so its counter covers native calls of both kinds.
  Script native;
  OwnershipResult paused;
  EXPECT_EQ(
      steps_of([&] { paused = co().pause(target(10), "game_mode", native.call(), native.call(), kOrigin); }),
      (Steps{"suspension.change.capture", "suspension.change.save_intent", "suspension.change.apply",
             "suspension.change.settle"}));
  ASSERT_EQ(paused.state, OwnershipState::applied) << paused.reason;
  ASSERT_EQ(at_native.size(), 1u);
  EXPECT_EQ(at_native[0]["phase"], "prepared") << "the receipt is on disk before the suspend";

  EXPECT_EQ(steps_of([&] { co().resume(*paused.operation_id, always(IdentityState::same), native.call()); }),
            (Steps{"suspension.restore.capture", "suspension.restore.save_intent", "suspension.restore.apply",
                   "suspension.restore.settle"}));
  ASSERT_EQ(at_native.size(), 1u);
  EXPECT_EQ(at_native[0]["phase"], "resuming") << "the undo intent is on disk before the resume";
  EXPECT_TRUE(stored().empty());

  // Refused before any call: the change ends at the native step, nothing settles.
  Script refused{{NativeResult::not_attempted}};
  EXPECT_EQ(steps_of([&] { co().pause(target(11), "game_mode", refused.call(), refused.call(), kOrigin); }),
            (Steps{"suspension.change.capture", "suspension.change.save_intent", "suspension.change.apply"}));
  // A pid already owned: nothing reaches the native step.
  co().pause(target(12), "game_mode", native.call(), native.call(), kOrigin);
  // Taken after the pause that made pid 12 owned, so an unchanged count shows that the second
  // owner's attempt made no native call.
  const int calls = native.calls;
  // The run stops at save_intent: the store refuses a second receipt for the same process, and
  // without a saved receipt the suspend may not start.
  EXPECT_EQ(
      steps_of([&] { co().pause(target(12), "benchmark_pause", native.call(), native.call(), kOrigin); }),
      (Steps{"suspension.change.capture", "suspension.change.save_intent"}));
  EXPECT_EQ(native.calls, calls);
  EXPECT_EQ(owners, (std::vector<std::string>{"process_ownership"})) << "the steps are built once";
}

TEST_F(HelperTest, SettingChangesAndRestoresRunEverySettingStep) {
  // Unlike a suspension, a setting can be read back. That is why its sequence has a recheck before
  // the write and a verify after it.
  const Steps change = {"setting.change.capture", "setting.change.save_intent", "setting.change.recheck",
                        "setting.change.apply",   "setting.change.verify",      "setting.change.settle"};
  const Steps restore = {"setting.restore.capture", "setting.restore.save_intent", "setting.restore.recheck",
                         "setting.restore.apply",   "setting.restore.verify",      "setting.restore.settle"};
  FakeSetting s{Json(32)};
  OwnershipResult r;
  EXPECT_EQ(
      steps_of([&] { r = co().change_setting(target(10), "priority", 64, s.read(), s.write(), kOrigin); }),
      change);
  ASSERT_EQ(r.state, OwnershipState::applied) << r.reason;
  ASSERT_EQ(at_native.size(), 1u);
  EXPECT_EQ(at_native[0]["original"], 32) << "the prior is saved before the write";
  EXPECT_EQ(at_native[0]["expected"], 64);
  EXPECT_EQ(at_native[0]["phase"], "prepared");

  // The first change left 64 in force, so capture finds the wanted value and ends the run. The
  // existing receipt stays as it is and still leads back to 32.
  EXPECT_EQ(steps_of([&] { co().change_setting(target(10), "priority", 64, s.read(), s.write(), kOrigin); }),
            (Steps{"setting.change.capture"}))
      << "a value already in force saves and writes nothing";

  EXPECT_EQ(steps_of([&] {
              co().restore_setting(*r.operation_id, always(IdentityState::same), s.read(), s.write());
            }),
            restore);
  // The restore saves "resuming" before it writes, so a run that starts after a crash can tell
  // that an undo was under way.
  ASSERT_EQ(at_native.size(), 1u);
  EXPECT_EQ(at_native[0]["phase"], "resuming");
  EXPECT_EQ(s.value, 32);

  // Changed elsewhere after the system's write: the undo stops at its capture.
  OwnershipResult again = co().change_setting(target(10), "priority", 64, s.read(), s.write(), kOrigin);
  s.value = 128;
  OwnershipResult left;
  // Capture reads 128 where the receipt expects 64, so no restore intent is saved and the outside
  // value stays.
  EXPECT_EQ(steps_of([&] {
              left =
                  co().restore_setting(*again.operation_id, always(IdentityState::same), s.read(), s.write());
            }),
            (Steps{"setting.restore.capture"}));
  EXPECT_EQ(left.state, OwnershipState::superseded);
  EXPECT_EQ(s.value, 128);
}

TEST_F(OwnershipTest, ResultsRenderThroughTheOutcomeTexts) {
  // Filled in by hand, so the rendering is tested apart from the coordinator.
  OwnershipResult r;
  r.state = OwnershipState::superseded;
  r.ok = true;
  r.reason = "External change preserved";
  core::StepReport s = step_report(r);
  EXPECT_EQ(s.outcome, core::Outcome::changed_outside);
  EXPECT_EQ(s.message, core::tagged(core::Outcome::changed_outside, "External change preserved"));
  // Superseded is final: the outside value is accepted, and nothing is left for a later recovery.
  EXPECT_FALSE(r.pending());
  EXPECT_EQ(r.to_json()["state"], "superseded");
}

}  // namespace
}  // namespace tavrin::process::process_ownership
