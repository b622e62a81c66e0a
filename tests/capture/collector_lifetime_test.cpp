// The owned frame collectors: acquisition and its receipts, a whole run of
// the tool's stand-in from spawn to clean-up, what a clean-up leaves when the
// tool is gone but its trace is not, concurrent clean-ups, and the recovery
// of an earlier run's receipts, which acts only on exactly identified
// children and never on a name alone; each of them a receipt change of the
// collectors' owner, its steps in order.
#include "capture/collector_lifetime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "capture/presentmon_owned.h"
#include "core/change_owner.h"
#include "support/collector_receipts.h"
#include "support/presentmon_standin.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/processes.h"
#include "tavrin/platform/sim/processes_control.h"
#include "tavrin/platform/sim/sim.h"
#include "tavrin/platform/sim/tracing_control.h"

namespace tavrin::capture {
namespace {

namespace tc = platform::sim::tracing_control;
namespace cs = collector_store;
using testing::hex32;

// SkylineRally.exe on the default machine, which presents frames.
constexpr std::uint32_t kGamePid = 8344;

// The name carries the pid of the running test, so it reads as owned by this process. Different
// values of `n` give different sessions for the same owner.
std::string own_name(std::uint64_t n) {
  return "Tavrin_" + std::to_string(platform::processes().current_process_id()) + "_" + hex32(n);
}

class CollectorLifetimeTest : public testing::CollectorTest {
 protected:
  std::string profile() const override { return platform::sim::default_profile; }

  // Asks the simulated machine directly and not the collector code, so a test can check a
  // collector's claim against what is really running.
  bool session_running(const std::string& name) {
    for (const tc::Session& s : tc::sessions(sim().root()))
      if (s.name == name) return true;
    return false;
  }
  // Starts the stand-in's live stream under `name` and waits for its session.
  platform::ProcessHandle start_stream(const std::string& name) {
    platform::CreatedProcess p =
        testing::start_presentmon(sim().root(), testing::presentmon_stream_args(kGamePid, name), false);
    // The session appears some time after the process starts. This polls up to 1000 times at 5 ms,
    // about five seconds, because a clean-up or a kill that came before the session existed would
    // test something else.
    for (int i = 0; i < 1000 && !session_running(name); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // An EXPECT, since a gtest ASSERT returns without a value and cannot be used in a function
    // that returns a handle.
    EXPECT_TRUE(session_running(name));
    return std::move(p.process);
  }
  std::vector<Json> records() { return cs::ProtectedCollectorStore().records(); }

  struct CrashedRun {
    std::string name;  // its session
    // Kept as a number because the handle is closed; a test uses it to check that the process has
    // gone.
    std::uint32_t child_pid = 0;
  };
  // An earlier run of Tavrin that has ended while its tool, started from
  // `tool`, still streams for the game: its "acquired" receipt under
  // operation hex32(n) is in the store and the child's handle is closed.
  void store_crashed_run(std::uint64_t n, const std::string& tool, CrashedRun& out) {
    platform::sim::SimProcess old;
    old.name = "Tavrin.exe";
    old.image_path = "C:\\Program Files\\Tavrin\\Tavrin.exe";
    old.creation_ticks = 132000000000000000ull;
    const std::uint32_t old_pid = platform::sim::add_process(sim().root(), old);
    // The origin must have ended, or recovery would leave its receipt alone. The ASSERT makes this
    // a void function with an out parameter, and callers wrap it in ASSERT_NO_FATAL_FAILURE so
    // that they stop as well.
    ASSERT_TRUE(platform::sim::end_process(sim().root(), old_pid));
    out.name = "Tavrin_" + std::to_string(old_pid) + "_" + hex32(n);
    platform::ProcessHandle child = start_stream(out.name);
    Json receipt = testing::collector_receipt(n, kGamePid);
    receipt["phase"] = "acquired";
    receipt["session_name"] = out.name;
    // This has to match the process added above: the same pid and the same creation ticks, written
    // as a string. Together they tell the old run from a later process that got its pid.
    receipt["origin"] = {{"pid", old_pid}, {"name", "tavrin.exe"}, {"create_ticks", "132000000000000000"}};
    receipt["binary"] = tool;
    // The identity is read from the open handle, so it has to be taken before the close below.
    receipt["child"] = collector_native::handle_identity(child);
    // The second argument marks a new record; without it a put is an update of a stored one.
    cs::ProtectedCollectorStore().put(receipt, true);
    out.child_pid = child.pid();
    // Closing the handle does not end the process. The tool streams on with nobody holding it, as
    // after a real crash.
    child.close();
  }
};

TEST_F(CollectorLifetimeTest, OnlyAnExactOwnedNameIsAcquiredOrStopped) {
  const std::string pid = std::to_string(platform::processes().current_process_id());
  struct Case {
    std::string name;
    bool owned;
  };
  // The refused names cover a pid with a leading zero, upper-case hex, 31 and 33 hex digits, an
  // empty pid, a signed pid, a pid past 32 bits and a lower-case prefix. 4294967295 is the largest
  // pid that still fits, so it is accepted.
  const std::vector<Case> cases = {
      {own_name(1), true},
      {"Tavrin_0" + pid + "_" + hex32(1), false},
      {"Tavrin_" + pid + "_0123456789ABCDEF0123456789abcdef", false},
      {"Tavrin_" + pid + "_" + hex32(1).substr(1), false},
      {"Tavrin_" + pid + "_" + hex32(1) + "0", false},
      {"Tavrin__" + hex32(1), false},
      {"Tavrin_+5_" + hex32(1), false},
      {"Tavrin_4294967295_" + hex32(1), true},
      {"Tavrin_4294967296_" + hex32(1), false},
      {"tavrin_" + pid + "_" + hex32(1), false},
  };
  std::uint32_t target = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(valid_session_name(c.name), c.owned);
    if (c.owned) continue;
    // Each refused name gets a target of its own, from 101 up, so that the refusal comes from the
    // name and not from the rule of one collector per target.
    auto col = std::make_shared<OwnedCollector>(CollectorResource{COLLECTOR_RESOURCE, ++target}, c.name,
                                                owned_trace_ops());
    EXPECT_FALSE(col->acquire());
    EXPECT_EQ(col->pending_reason().value_or(""), "A new collector requires a unique durable session name.");
    EXPECT_EQ(close_owned_trace(c.name, 5.0),
              TraceAnswer(false, "The owned trace name or cleanup budget is unavailable."));
  }
  // A refused name must leave no trace of itself, neither an owner in the registry nor a receipt
  // in the store.
  EXPECT_TRUE(pending().empty());
  EXPECT_TRUE(records().empty());
  // The name is valid here, so it is the budget of zero that refuses.
  EXPECT_EQ(close_owned_trace(own_name(1), 0.0).second.value_or(""),
            "The owned trace name or cleanup budget is unavailable.");
}

TEST_F(CollectorLifetimeTest, ASecondCollectorForOneTargetIsRefusedAndWritesNothing) {
  auto first = new_owner(kGamePid, own_name(1));
  ASSERT_TRUE(first->acquire());
  const std::vector<Json> before = records();
  ASSERT_EQ(before.size(), 1u);
  EXPECT_EQ(before[0]["phase"], "prepared");
  EXPECT_EQ(before[0]["resource"], Json::array({"presentmon-target", kGamePid}));
  EXPECT_TRUE(before[0]["child"].is_null());
  // The session name differs and only the target pid is shared, so it is the resource that
  // collides.
  auto second = new_owner(kGamePid, own_name(2));
  EXPECT_FALSE(second->acquire());
  // The whole list is compared, so the refused attempt may not even raise the revision of the
  // first receipt.
  EXPECT_EQ(records(), before);
  EXPECT_EQ(pending().size(), 1u);
  // Nothing was started: a clean-up retires the receipt.
  EXPECT_TRUE(first->cleanup().stopped);
  EXPECT_TRUE(records().empty());
  EXPECT_TRUE(pending().empty());
}

TEST_F(CollectorLifetimeTest, WithoutTheLeaseAcquisitionFailsAndTheCollectorWaitsForCleanup) {
  // Every write of a receipt needs this lease, so without it the acquisition fails while saving,
  // before a tool could be started.
  core::protected_files::release_runtime_lease();
  auto c = new_owner(kGamePid, own_name(1));
  EXPECT_FALSE(c->acquire());
  EXPECT_EQ(c->pending_reason().value_or(""),
            "Collector ownership persistence failed: The current SID runtime lease is required to mutate "
            "collector ownership.");
  EXPECT_TRUE(c->cleanup_requested());
  EXPECT_TRUE(records().empty());
  // No receipt was written, yet the owner stays registered, so that a later clean-up can still
  // settle it.
  EXPECT_EQ(pending().size(), 1u);
  try {
    // The failed acquisition has already asked for its own clean-up, and that request bars the
    // spawn. Otherwise a tool could run with no receipt to recover it by.
    c->begin_spawn();
    ADD_FAILURE() << "spawn allowed";
  } catch (const CollectorError& e) {
    EXPECT_STREQ(e.what(), "Collector acquisition was cancelled before spawn.");
  }
}

TEST_F(CollectorLifetimeTest, AWholeRunEndsWithTheChildGoneTheTraceStoppedAndNoReceipt) {
  const std::string name = claim_session_name(own_name(3));
  auto c = new_owner(kGamePid, name);
  ASSERT_TRUE(c->binary());
  ASSERT_TRUE(c->acquire());
  // The order is acquire, begin_spawn, start, attach. The receipt is stored before the tool
  // exists, so a crash at any later point leaves a record to recover from.
  c->begin_spawn();
  platform::ProcessHandle child = start_stream(name);
  // The pid is read first because attach takes the handle over.
  const std::uint32_t child_pid = child.pid();
  c->attach(std::move(child));
  EXPECT_FALSE(c->pending_reason());
  std::vector<Json> r = records();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0]["phase"], "acquired");
  // Acquisition stored revision 1 and attach replaced it with the child's identity filled in; each
  // update raises the revision by exactly one.
  EXPECT_EQ(r[0]["revision"], 2);
  EXPECT_EQ(r[0]["child"]["pid"], child_pid);
  EXPECT_EQ(r[0]["child"]["name"], "presentmon.exe");

  // A running stream nobody asked to stop is never touched by the retry.
  const Json status = cleanup_pending(1.0);
  // Not ok although nothing failed: one owner is still live, and `results` is empty because no
  // clean-up was due.
  EXPECT_FALSE(status["ok"].get<bool>());
  EXPECT_TRUE(status["cleanup_pending"].get<bool>());
  EXPECT_TRUE(status["results"].empty());
  EXPECT_EQ(status["current_owner_count"], 1);
  EXPECT_TRUE(session_running(name));

  const CleanupResult done = c->cleanup(8.0);
  EXPECT_TRUE(done.stopped) << done.reason.value_or("");
  EXPECT_FALSE(done.cleanup_pending);
  EXPECT_FALSE(session_running(name));
  EXPECT_TRUE(records().empty());
  EXPECT_TRUE(pending().empty());
  // Opening by pid fails once the process has gone, which confirms the end of the child without
  // relying on the collector's answer.
  EXPECT_FALSE(platform::processes().open_process(platform::process_synchronize, child_pid).ok());
}

TEST_F(CollectorLifetimeTest, AToolThatExitedLeavesItsTraceForClosureNotForAStopByName) {
  const std::string name = claim_session_name(own_name(4));
  auto c = new_owner(kGamePid, name);
  ASSERT_TRUE(c->acquire());
  c->begin_spawn();
  platform::ProcessHandle child = start_stream(name);
  // A second handle, opened before attach takes the first one. The terminate right is for the kill
  // and the synchronize right for the wait.
  auto killer = platform::processes().open_process(
      platform::process_terminate | platform::process_synchronize, child.pid());
  c->attach(std::move(child));
  ASSERT_TRUE(killer.ok());
  ASSERT_EQ(killer.value.terminate(9), platform::err::success);
  // Terminating only requests the end, so the wait makes sure that the clean-up below meets a dead
  // child.
  ASSERT_EQ(killer.value.wait(10000), platform::ProcessHandle::wait_object_0);
  ASSERT_TRUE(session_running(name));  // a killed tool leaves its session

  // With its child dead, the collector has only the session's name to go by, and a name alone does
  // not justify a stop. The trace therefore keeps running, and the receipt stays so that the
  // matter is not forgotten.
  const CleanupResult r = c->cleanup(2.0);
  EXPECT_FALSE(r.stopped);
  EXPECT_EQ(r.reason.value_or(""), "Collector cleanup pending: trace closure");
  EXPECT_TRUE(session_running(name));
  EXPECT_EQ(records().size(), 1u);
  // Once the trace is gone, the retry finishes it.
  ASSERT_EQ(tc::stop_session(sim().root(), name), platform::err::success);
  // The retry takes up this owner because the clean-up above was asked for and left pending. It
  // finds the trace closed and can remove the receipt.
  const std::vector<CleanupResult> retried = retry_cleanup(2.0);
  ASSERT_EQ(retried.size(), 1u);
  EXPECT_TRUE(retried[0].stopped);
  EXPECT_TRUE(records().empty());
}

TEST_F(CollectorLifetimeTest, AChildThatIsNotTheVerifiedToolIsRefusedAtAttach) {
  const std::string name = claim_session_name(own_name(5));
  // The expected binary is deliberately not the one start_stream runs, so everything up to attach
  // succeeds and the image comparison is what fails.
  auto c = std::make_shared<OwnedCollector>(CollectorResource{COLLECTOR_RESOURCE, kGamePid}, name,
                                            owned_trace_ops(), std::string("C:\\Tools\\Other.exe"));
  ASSERT_TRUE(c->acquire());
  c->begin_spawn();
  try {
    c->attach(start_stream(name));
    ADD_FAILURE() << "attached";
  } catch (const CollectorError& e) {
    EXPECT_STREQ(e.what(), "The held helper image does not match the verified binary.");
  }
  // The refusal comes before the receipt is updated, so no unverified child is ever recorded as
  // acquired.
  EXPECT_EQ(records()[0]["phase"], "prepared");
  // Its own held child still runs, so the clean-up may stop its trace.
  EXPECT_TRUE(c->cleanup(8.0).stopped);
  EXPECT_FALSE(session_running(name));
}

TEST_F(CollectorLifetimeTest, ASecondCleanupAtOnceAnswersThatOneIsRunning) {
  const std::string name = claim_session_name(own_name(6));
  // `entered` tells the test that the first clean-up is under way, and `release` lets it go on.
  // Together they force the overlap without relying on timing.
  std::promise<void> entered, release;
  std::shared_future<void> go = release.get_future().share();
  bool first = true;
  // The second operation answers whether a trace is closed. Its first call holds the clean-up in
  // mid-run, and later calls go straight to trace_closed.
  TraceOps ops{close_owned_trace, [&](const std::string& n) {
                 if (first) {
                   first = false;
                   entered.set_value();
                   go.wait();
                 }
                 return trace_closed(n);
               }};
  auto c = std::make_shared<OwnedCollector>(CollectorResource{COLLECTOR_RESOURCE, kGamePid}, name, ops,
                                            find_binary());
  ASSERT_TRUE(c->acquire());
  c->begin_spawn();
  c->attach(start_stream(name));
  // The async policy is needed for a thread of its own. A deferred call would not start until
  // get(), and the wait on `entered` below would never end.
  std::future<CleanupResult> running = std::async(std::launch::async, [&] { return c->cleanup(8.0); });
  entered.get_future().wait();
  // This must return while the first is still held. If it waited for the other clean-up, `release`
  // would never be set and the test would hang.
  const CleanupResult second = c->cleanup(8.0);
  EXPECT_FALSE(second.stopped);
  EXPECT_TRUE(second.cleanup_pending);
  EXPECT_EQ(second.reason.value_or(""), "Cleanup is already running.");
  release.set_value();
  EXPECT_TRUE(running.get().stopped);
}

// Identity states by pid, for receipts of machines this test only imagines.
class ScriptedNative : public collector_native::NativeAdapter {
 public:
  std::map<std::uint32_t, observe::IdentityState> states;
  observe::IdentityState identity_state(const Json& identity) override {
    auto it = states.find(identity["pid"].get<std::uint32_t>());
    // A pid without a script is unknown, not gone, so a case that forgets one cannot be recovered
    // by accident.
    return it == states.end() ? observe::IdentityState::unknown : it->second;
  }
};

TEST_F(CollectorLifetimeTest, RecoveryLeavesEveryReceiptItCannotProveWithItsReason) {
  using S = observe::IdentityState;
  const std::string tool = find_binary().value_or("");
  ASSERT_FALSE(tool.empty());
  // The pid is the key under which the scripted adapter finds the child's state; 4000 is the key
  // for the origin.
  const Json child = {
      {"pid", 4100}, {"create_ticks", "133000000000000000"}, {"name", "presentmon.exe"}, {"path", tool}};
  struct Case {
    std::string what;
    S origin;
    std::string phase;
    std::string binary;
    S child;
    bool trace_closed;
    std::string reason;  // "" for recovered
  };
  // A reused pid counts as ended, since the process that was recorded no longer has it: the fourth
  // row gets past its origin to the check of the binary, and the last is recovered with a reused
  // child. A closed trace is needed as well, as the fifth row shows.
  const std::vector<Case> cases = {
      {"running origin", S::same, "acquired", tool, S::gone, true,
       "The originating Tavrin is still running."},
      {"unknown origin", S::unknown, "acquired", tool, S::gone, true,
       "The originating Tavrin identity is unavailable."},
      {"prepared", S::gone, "prepared", tool, S::gone, true,
       "Prepared collector acquisition requires explicit recovery review."},
      {"other tool", S::reused, "acquired", "C:\\Tools\\PresentMon.exe", S::gone, true,
       "The recorded helper image is not the currently verified binary."},
      {"dead child, live trace", S::gone, "acquired", tool, S::gone, false,
       "Helper or trace identity is unresolved; no name-only cleanup is permitted."},
      {"unknown child", S::gone, "acquired", tool, S::unknown, true,
       "Helper or trace identity is unresolved; no name-only cleanup is permitted."},
      {"dead child, closed trace", S::gone, "acquired", tool, S::reused, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case uses the same operation and resource, so a receipt or owner left over from the one
    // before would get in the way of the next.
    reset_registry_for_testing();
    cs::ProtectedCollectorStore store;
    for (const Json& r : store.records()) store.remove(r);
    Json receipt = testing::collector_receipt(1, 700);
    receipt["phase"] = c.phase;
    receipt["binary"] = c.binary;
    // A prepared receipt has no child yet, so that case keeps the helper's default.
    if (c.phase == "acquired") receipt["child"] = child;
    store.put(receipt, true);
    auto native = std::make_shared<ScriptedNative>();
    native->states = {{4000, c.origin}, {4100, c.child}};
    // None of these cases has a child proven to be live, so none may stop a trace. The stop
    // operation fails the test if it is called.
    TraceOps ops{[](const std::string& n, double) -> TraceAnswer {
                   ADD_FAILURE() << "stopped " << n;
                   return {false, std::nullopt};
                 },
                 [&](const std::string&) { return c.trace_closed; }};
    const RecoveryResult r = recover(nullptr, native, ops, tool);
    EXPECT_FALSE(r.reason);
    if (c.reason.empty()) {
      ASSERT_EQ(r.recovered.size(), 1u);
      EXPECT_TRUE(records().empty());
      continue;
    }
    ASSERT_EQ(r.pending.size(), 1u);
    EXPECT_EQ(r.pending[0].operation, hex32(1));
    EXPECT_EQ(r.pending[0].reason, c.reason);
    // A receipt that is not recovered stays in the store, so that a later attempt can judge it
    // again.
    EXPECT_EQ(records().size(), 1u);
  }
  // A receipt that names no owned session is not even looked at.
  reset_registry_for_testing();
  cs::ProtectedCollectorStore store;
  for (const Json& r : store.records()) store.remove(r);
  Json bad = testing::collector_receipt(2, 701);
  // The leading zero in the pid makes this name invalid, by the same rule as in the table of names
  // above.
  bad["session_name"] = "Tavrin_04000_" + hex32(2);
  store.put(bad, true);
  // The adapter has no states, so it would call the origin unknown. The reason below is a
  // different one, which shows that the form of the receipt is checked before the identities.
  const RecoveryResult r = recover(nullptr, std::make_shared<ScriptedNative>(), owned_trace_ops(), tool);
  ASSERT_EQ(r.pending.size(), 1u);
  EXPECT_EQ(r.pending[0].reason, "Collector receipt identity is invalid.");

  // A receipt of this very program, told by its live identity.
  store.remove(bad);
  Json mine = testing::collector_receipt(3, 702);
  mine["origin"] = collector_native::default_native()->origin_identity();
  store.put(mine, true);
  // Without an adapter passed in, the live one is used, and it recognises this process as the
  // origin.
  const RecoveryResult own = recover(nullptr, nullptr, owned_trace_ops(), tool);
  ASSERT_EQ(own.pending.size(), 1u);
  EXPECT_EQ(own.pending[0].reason, "The originating Tavrin is still running.");
}

TEST_F(CollectorLifetimeTest, ACrashedRunsLiveChildIsVerifiedStoppedAndItsReceiptRemoved) {
  const std::string tool = find_binary().value_or("");
  ASSERT_FALSE(tool.empty());
  // The earlier run: a program that has ended, its tool still streaming.
  CrashedRun old;
  ASSERT_NO_FATAL_FAILURE(store_crashed_run(9, tool, old));

  // The origin has ended, but the child is alive and matches its recorded identity and the
  // verified binary. That is the proof recovery needs before it stops the child and its trace.
  const RecoveryResult r = recover(nullptr, nullptr, owned_trace_ops(), tool);
  ASSERT_EQ(r.recovered.size(), 1u) << (r.pending.empty() ? "" : r.pending[0].reason);
  EXPECT_EQ(r.recovered[0].operation, hex32(9));
  EXPECT_FALSE(session_running(old.name));
  EXPECT_TRUE(records().empty());
  EXPECT_TRUE(pending().empty());
  EXPECT_FALSE(platform::processes().open_process(platform::process_synchronize, old.child_pid).ok());
}

// Acquire, clean-up and recovery run the receipt steps of the collectors'
// owner, in order, with the receipt on disk before any native step.
class CollectorHelperTest : public CollectorLifetimeTest {
 protected:
  void SetUp() override {
    // The hook sees the resource map only while the owner builds it, so it must be in place before
    // the rebuild below.
    core::change_journal::set_receipt_resource_hook(
        [this](const std::string& owner, core::change_journal::ReceiptMap& map) {
          owners.push_back(owner);
          for (auto& [key, resource] : map) {
            wrap(key + ".change", resource.change);
            wrap(key + ".restore", resource.restore);
          }
        });
    collector_owner().rebuild_resources();
    CollectorLifetimeTest::SetUp();
  }
  void TearDown() override {
    core::change_journal::set_receipt_resource_hook({});
    // The wrapped steps hold a pointer to this fixture. Rebuilding without the hook drops them
    // before the fixture is destroyed.
    collector_owner().rebuild_resources();
    CollectorLifetimeTest::TearDown();
  }
  void wrap(const std::string& name, core::change_journal::ReceiptSteps& steps) {
    using core::change_journal::ReceiptStepFn;
    using core::change_journal::ReceiptSteps;
    const std::pair<const char*, ReceiptStepFn ReceiptSteps::*> all[] = {
        {"capture", &ReceiptSteps::capture}, {"save_intent", &ReceiptSteps::save_intent},
        {"recheck", &ReceiptSteps::recheck}, {"apply", &ReceiptSteps::apply},
        {"verify", &ReceiptSteps::verify},   {"settle", &ReceiptSteps::settle}};
    for (const auto& [step, member] : all) {
      ReceiptStepFn inner = steps.*member;
      // A step the owner does not define stays unset. Wrapping it would add a label to the log and
      // then call an empty function.
      if (!inner) continue;
      const std::string label = name + "." + step;
      const bool native = std::string(step) == "apply";
      // Everything but `this` is captured by value, because the wrapper outlives this loop.
      // `inner` is a copy taken before the member is overwritten, or the wrapper would call
      // itself.
      steps.*member = [this, inner, label, native](core::change_journal::ReceiptCall& call) {
        log.push_back(label);
        // Taken before the step runs, so it shows what was on disk at the moment the native work
        // began.
        if (native) at_native.push_back(records());
        return inner(call);
      };
    }
  }
  // Both logs are cleared first, so the result and `at_native` cover this one run only.
  template <class F>
  std::vector<std::string> steps_of(F run) {
    log.clear();
    at_native.clear();
    run();
    return log;
  }

  std::vector<std::string> owners;
  std::vector<std::string> log;
  std::vector<std::vector<Json>> at_native;
};

using Steps = std::vector<std::string>;

TEST_F(CollectorHelperTest, AcquireAndCleanupRunTheCollectorStepsWithTheReceiptSavedFirst) {
  const std::string name = claim_session_name(own_name(5));
  auto c = new_owner(kGamePid, name);
  // The log ends with settle and has no verify: acquiring starts no tool, while the clean-up below
  // does verify its result.
  EXPECT_EQ(steps_of([&] { ASSERT_TRUE(c->acquire()); }),
            (Steps{"collector.change.capture", "collector.change.save_intent", "collector.change.apply",
                   "collector.change.settle"}));
  ASSERT_EQ(at_native.size(), 1u);
  ASSERT_EQ(at_native[0].size(), 1u);
  EXPECT_EQ(at_native[0][0]["phase"], "prepared") << "the receipt is on disk before the tool may start";
  // A second collector for the resource ends at capture and writes nothing.
  auto second = new_owner(kGamePid, own_name(6));
  // The resource is found taken at capture, so the run stops before save_intent could write.
  EXPECT_EQ(steps_of([&] { EXPECT_FALSE(second->acquire()); }), (Steps{"collector.change.capture"}));

  c->begin_spawn();
  c->attach(start_stream(name));
  CleanupResult done;
  EXPECT_EQ(steps_of([&] { done = c->cleanup(8.0); }),
            (Steps{"collector.restore.capture", "collector.restore.save_intent", "collector.restore.apply",
                   "collector.restore.verify", "collector.restore.settle"}));
  EXPECT_TRUE(done.stopped) << done.reason.value_or("");
  EXPECT_EQ(done.outcome, core::Outcome::applied);
  ASSERT_EQ(at_native.size(), 1u);
  ASSERT_EQ(at_native[0].size(), 1u);
  EXPECT_EQ(at_native[0][0]["phase"], "acquired") << "the receipt stays until the child and trace are gone";
  EXPECT_TRUE(records().empty());
  // Nothing is left to undo, so a repeated clean-up ends at capture and answers `already`, not
  // `applied`.
  EXPECT_EQ(steps_of([&] { EXPECT_EQ(c->cleanup().outcome, core::Outcome::already); }),
            (Steps{"collector.restore.capture"}));

  // Without the lease the intent is not saved: the change fails before any native step.
  core::protected_files::release_runtime_lease();
  // A target of its own keeps the first collector's resource out of it, so capture passes and
  // save_intent is the step that fails.
  auto unleased = new_owner(kGamePid + 1, own_name(7));
  EXPECT_EQ(steps_of([&] { EXPECT_FALSE(unleased->acquire()); }),
            (Steps{"collector.change.capture", "collector.change.save_intent"}));
  EXPECT_EQ(owners, (std::vector<std::string>{"presentmon_collectors"})) << "the steps are built once";
}

TEST_F(CollectorHelperTest, RecoveryReviewsEachReceiptThenCleansUpThroughTheCollectorSteps) {
  const std::string tool = find_binary().value_or("");
  ASSERT_FALSE(tool.empty());
  CrashedRun old;
  ASSERT_NO_FATAL_FAILURE(store_crashed_run(9, tool, old));
  // A receipt of this running program, kept at review.
  Json mine = testing::collector_receipt(10, kGamePid + 1);
  mine["origin"] = collector_native::default_native()->origin_identity();
  cs::ProtectedCollectorStore().put(mine, true);

  RecoveryResult r;
  // The collector's own clean-up runs inside the apply step of the recovery, so its five steps
  // stand between recovery's apply and settle. The last capture belongs to the second receipt,
  // which goes no further because its origin is still running.
  EXPECT_EQ(steps_of([&] { r = recover(nullptr, nullptr, owned_trace_ops(), tool); }),
            (Steps{"recovery.restore.capture", "recovery.restore.save_intent", "recovery.restore.recheck",
                   "recovery.restore.apply", "collector.restore.capture", "collector.restore.save_intent",
                   "collector.restore.apply", "collector.restore.verify", "collector.restore.settle",
                   "recovery.restore.settle", "recovery.restore.capture"}));
  ASSERT_EQ(r.recovered.size(), 1u);
  EXPECT_EQ(r.recovered[0].outcome, core::Outcome::applied);
  ASSERT_EQ(r.pending.size(), 1u);
  EXPECT_EQ(r.pending[0].reason, "The originating Tavrin is still running.");
  EXPECT_EQ(r.pending[0].outcome, core::Outcome::kept);
  EXPECT_FALSE(session_running(old.name));
  ASSERT_EQ(records().size(), 1u);
  // Only the crashed run's receipt was removed; the one kept at review is still stored.
  EXPECT_EQ(records()[0]["operation"], hex32(10));
}

}  // namespace
}  // namespace tavrin::capture
