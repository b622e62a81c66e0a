// The auto-restorer's worker on a simulated PC with the real sentinel engine:
// a heal through the change journal, the admission chain's refusals, the
// flap guard and its window, the worker's start and stop, and the drifts no
// worker judged.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/change_journal.h"
#include "core/changegate.h"
#include "core/log_capture.h"
#include "core/mode_manager.h"
#include "core/recovery_store.h"
#include "core/registry_write.h"
#include "protect/sentinel.h"
#include "protect/sentinel_restore.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/sim/registry_control.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::protect::sentinel_restore {
namespace {

namespace pf = tavrin::platform;
namespace preg = tavrin::platform::reg;
namespace psim = tavrin::platform::sim;
namespace cg = tavrin::core::changegate;
namespace mm = tavrin::core::mode_manager;
namespace wp = tavrin::platform::winpath;

// Drives the restorer with drifts that the real engine found in the simulated registry. The
// fixture captures a baseline in which TdrDelay is 2; a test then pokes another value, runs an
// engine pass and takes the delivered payload. That payload goes straight to restore_one(), or
// through enqueue() to the worker thread. The outcome is read in four places: the live value, the
// annotated alert, the change journal and the restorer's status. Tests that need exact timing hold
// the payload inside the closing probe while they change something else.
constexpr const char* kGraphics = "SYSTEM\\CurrentControlSet\\Control\\GraphicsDrivers";
constexpr const char* kPolicyChanged = "Mode, baseline or restore policy changed before the write.";

// Atomic because the gate may be asked on the worker's thread while a test sets it on its own.
std::atomic<bool> g_service_on{true};
bool not_closing() { return false; }
bool service_switch() { return g_service_on.load(); }

bool has(const std::vector<std::string>& lines, const std::string& text) {
  for (const auto& l : lines)
    if (l.find(text) != std::string::npos) return true;
  return false;
}

// Waits for `done` on a loaded machine: no time is asserted, a stuck worker
// fails the test after a generous while.
bool eventually(const std::function<bool()>& done) {
  // 6000 rounds of 5 ms allow at least 30 seconds, and the loop leaves as soon as the condition
  // holds.
  for (int i = 0; i < 6000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One more look, in case the condition became true during the last sleep.
  return done();
}

// Engine and restorer are the process-wide instances, not members, because the restorer has to
// find the same engine that delivered the drift. They must be reset after each test.
class RestoreWorkerTest : public testing::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    g_service_on = true;
    closing = false;
    cg::register_answer(cg::Answer::is_closing, &not_closing);
    cg::register_answer(cg::Answer::service_active, &service_switch);
    mm::register_answer();
    mm::reset_for_testing();
    ASSERT_TRUE(mm::set_mode("sentinel").ok);
    engine = &sentinel::build_engine();
    // Captured before a test touches the registry, so the simulated PC's own value 2 becomes the
    // baseline that the heals go back to.
    ASSERT_TRUE(engine->capture_baseline(sentinel::REASON_ENTERED)["ok"].get<bool>());
    // The listener holds `this`, so the engine has to be reset before the fixture is gone.
    engine->on_drift("test", [this](const Json& alert) {
      std::lock_guard g(m);
      delivered.push_back(alert);
    });
    restorer = &build_restorer();
    // A test's own probe takes precedence over the flag. It runs in the middle of the admission
    // chain, which is where the threaded tests stop a payload.
    restorer->set_closing_probe([this] { return probe ? probe() : closing.load(); });
  }
  void TearDown() override {
    // The restorer goes before the engine, as it annotates alerts in the engine while it works on
    // a payload.
    reset_restorer_for_testing();
    sentinel::reset_engine_for_testing();
    mm::reset_for_testing();
    for (auto which :
         {cg::Answer::is_closing, cg::Answer::service_active, cg::Answer::auto_mutations_allowed})
      cg::register_answer(which, nullptr);
    SimTest::TearDown();
  }
  // A new control object on each call works because the values and faults live in the simulated
  // PC, not in this object. A fault injected through one is cleared through another.
  psim::RegistryControl regctl() { return psim::RegistryControl(sim().root()); }
  // Writes behind the journal's back, as a change made by some other program would.
  void set_tdr(std::uint32_t v) {
    regctl().poke(pf::RootKey::local_machine, kGraphics, "TdrDelay", preg::dword_value(v));
  }
  core::RegistryRead tdr() {
    return core::read_registry_tristate(pf::RootKey::local_machine, kGraphics, "TdrDelay");
  }
  // One pass of the engine over the simulated PC; the drift payloads it delivered.
  std::vector<Json> pass() {
    {
      std::lock_guard g(m);
      // Drifts from earlier passes are removed, so the result belongs to this pass alone.
      delivered.clear();
    }
    // The mutex is free during the pass, because the listener locks it to store what it gets.
    // Holding it here would block the delivery.
    engine->check_drift(sentinel::scan_rows());
    std::lock_guard g(m);
    return delivered;
  }
  Json tdr_payload(std::uint32_t v) {
    set_tdr(v);
    std::vector<Json> got = pass();
    // Exactly one drift is expected, so a value that the engine still remembers as alerted fails
    // here and not later in the test.
    EXPECT_EQ(got.size(), 1u);
    return got.empty() ? Json() : got[0];
  }
  Json alert(const Json& id) {
    for (const Json& a : engine->alerts())
      if (a["id"] == id) return a;
    // Looked up again after each step, since the payload is a copy and does not show later
    // annotations.
    return nullptr;
  }
  // Null when there is no journal document. Tests use is_object() on the result to show that
  // nothing was recorded.
  Json journal() {
    const std::string path = wp::join(core::recovery_store::directory(true), "sentinel_owned_changes.json");
    const sentinel::DocRead r = sentinel::read_doc(path, true);
    return r.doc ? *r.doc : Json();
  }

  sentinel::SentinelEngine* engine = nullptr;
  SentinelRestorer* restorer = nullptr;
  std::atomic<bool> closing{false};
  std::function<bool()> probe;
  std::mutex m;
  std::vector<Json> delivered;
};

// One heal is followed through all the places that must agree on it, and then the same and another
// value drift again.
TEST_F(RestoreWorkerTest, ADriftGoesBackToTheBaselineThroughTheJournalAndIsAnnotated) {
  testing::LogCapture logs;
  const Json payload = tdr_payload(8);
  const Json result = restorer->restore_one(payload);
  EXPECT_EQ(result["code"], "applied") << result;
  EXPECT_EQ(result["wrote"], true);
  const core::RegistryRead now = tdr();
  EXPECT_EQ(now.type, preg::type_dword);
  EXPECT_TRUE(core::registry_values_equal(2, now.value));
  const Json a = alert(payload["id"]);
  EXPECT_EQ(a["restore"], "applied");
  EXPECT_EQ(a["restored"], true);
  EXPECT_TRUE(a["restored_at"].is_number());
  // Alerts and ledger carry values as display text, while the journal below keeps the number 8
  // with its type, so that it can be written back.
  EXPECT_EQ(a["restored_from"], "8");
  EXPECT_EQ(a["restored_to"], "2");
  EXPECT_EQ(a["restore_type"], "REG_DWORD");
  EXPECT_TRUE(
      has(logs.messages(), "sentinel-restore: tdr_delay put back to the baseline (8 -> 2, REG_DWORD)"));
  const Json doc = journal();
  ASSERT_TRUE(doc.is_object()) << doc;
  const Json& prior = doc["entries"]["tdr_delay"]["prior"];
  EXPECT_EQ(prior["state"], "value");
  // The receipt has the value that stood there before the heal, not the baseline's value.
  EXPECT_EQ(prior["value"], 8);
  EXPECT_EQ(prior["type"], 4);
  const Json s = restorer->status();
  EXPECT_EQ(s["heals"], 1);
  EXPECT_EQ(s["counters"]["heals"], 1);
  ASSERT_FALSE(s["ledger"].empty());
  // status() lists the newest row first, the reverse of state(), where index 0 is the oldest.
  const Json& newest = s["ledger"][0];
  EXPECT_EQ(newest["code"], "applied");
  EXPECT_EQ(newest["from"], "8");
  EXPECT_EQ(newest["to"], "2");
  EXPECT_EQ(newest["type"], "REG_DWORD");
  EXPECT_EQ(newest["persisted"], true);
  EXPECT_EQ(s["last_result"]["code"], "applied");
  EXPECT_EQ(s["supported"].size(), 18u);
  EXPECT_EQ(s["writes_allowed"], true);

  // The same drift again: alerted again (its memory was forgotten), then
  // left alone as flapping, and its memory kept from now on.
  const Json again = tdr_payload(8);
  // Restoring forgot the drift's memory, so the same value is alerted again. The guard then sees
  // that 8 was put back a moment ago and leaves it.
  const Json flapped = restorer->restore_one(again);
  EXPECT_EQ(flapped["code"], "flapping");
  EXPECT_EQ(flapped["detail"].get<std::string>().rfind("restored ", 0), 0u);
  EXPECT_EQ(alert(again["id"])["restore_note"], FLAP_NOTE);
  EXPECT_FALSE(alert(again["id"]).contains("restore_detail"));
  // The value is still 8, but a drift left as flapping is not alerted on each pass.
  EXPECT_TRUE(pass().empty());
  EXPECT_EQ(restorer->status()["flapping"].size(), 1u);
  // Another drifted value of the same setting is healed.
  const Json other = tdr_payload(9);
  // The guard remembers the setting together with the drifted value, so 9 is not held back by the
  // earlier heal of 8.
  EXPECT_EQ(restorer->restore_one(other)["code"], "applied");
  EXPECT_TRUE(core::registry_values_equal(2, tdr().value));
}

TEST_F(RestoreWorkerTest, EachGateRefusesInItsOrderAndWritesNothing) {
  const Json drift = tdr_payload(8);
  struct Case {
    std::string name;
    // Works on a copy of the drift, so that a spoiled field does not reach the next case.
    std::function<Json(Json)> payload;
    // Changes the world around the payload, such as mode, switch or live value, and is undone at
    // the end of the loop.
    std::function<void()> arrange;
    std::string code, detail;
    // False for payloads that are no proper drift record; these are refused without touching the
    // alert.
    bool annotated;
  };
  auto same = [](Json p) { return p; };
  auto none = [] {};
  auto with = [](const char* key, Json v) {
    // The value is captured by copy, since the returned function runs long after with() has
    // returned.
    return [key, v](Json p) {
      p[key] = v;
      return p;
    };
  };
  const std::vector<Case> cases = {
      {"not a record", [](Json) { return Json::array({1}); }, none, "not_drift", "payload is not a dict",
       false},
      {"perf", with("kind", "perf"), none, "not_drift", "kind is \"perf\"", false},
      {"boolean id", with("id", true), none, "not_drift", "payload without a setting_id / alert id", false},
      {"no setting", with("setting_id", 3), none, "not_drift", "payload without a setting_id / alert id",
       false},
      {"bad dedup", with("dedup", Json::array({"tdr_delay"})), none, "no_dedup",
       "alert carries no machine-readable value", true},
      {"mode", same, [] { ASSERT_TRUE(mm::set_mode("active").ok); }, "not_in_sentinel", "mode is \"active\"",
       true},
      {"switch off", same, [this] { restorer->set_config(Json(false), std::nullopt); }, "disabled",
       "auto-restore is off", true},
      {"excluded", same, [this] { restorer->set_config(std::nullopt, Json::array({"tdr_delay"})); },
       "excluded", "excluded by the user", true},
      {"closing", same, [this] { closing = true; }, "closing",
       "Tavrin is closing, so auto-restore changed nothing.", true},
      {"paused", same, [] { g_service_on = false; }, "writes_paused",
       "Automatic changes are paused right now, so auto-restore changed nothing.", true},
      {"service start", with("setting_id", "ndu"), none, "unsupported_kind", "service_start", true},
      {"tcp", with("setting_id", "tcp_interface_latency"), none, "unsupported_kind", "unknown_setting", true},
      {"unknown", with("setting_id", "nope"), none, "unsupported_kind", "unknown_setting", true},
      {"vbs", with("setting_id", "vbs"), none, "sensitive", "surface entry is sensitive", true},
      {"superseded", same, [this] { set_tdr(9); }, "superseded", "9", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before arrange(), because "superseded" replaces it with 9 and expects that live value as
    // the detail.
    set_tdr(8);
    c.arrange();
    const Json p = c.payload(drift);
    const Json r = restorer->restore_one(p);
    EXPECT_EQ(r["code"], c.code);
    EXPECT_EQ(r["detail"], c.detail);
    EXPECT_EQ(r["wrote"], false);
    // Compared with the baseline's 2 and not with 8, so the check also holds where the case itself
    // set 9.
    EXPECT_FALSE(core::registry_values_equal(2, tdr().value));
    const Json a = alert(drift["id"]);
    // The array payload and the one whose id was replaced cannot be matched to this alert, so they
    // fall to the other branch.
    if (c.annotated && p.is_object() && p["id"] == drift["id"]) {
      EXPECT_EQ(a["restore"], c.code);
      EXPECT_EQ(a["restore_detail"], c.detail);
    } else {
      EXPECT_TRUE(!a.contains("restore") || a["restore"].is_null());
    }
    // Undo what the case arranged.
    (void)engine->annotate_alert(drift["id"], Json{{"restore", nullptr}});
    ASSERT_TRUE(mm::set_mode("sentinel").ok);
    // Puts back the switch and the empty exclusions together; a leftover exclusion would make a
    // later case fail with the wrong code.
    restorer->set_config(Json(true), Json::array());
    closing = false;
    g_service_on = true;
  }
  // No receipt was written in any case, so the refusals come before the journal step.
  EXPECT_FALSE(journal().is_object());
  // Payloads that are no drift count as refused too, and each case adds one.
  EXPECT_EQ(restorer->status()["refused"], static_cast<int>(cases.size()));
}

TEST_F(RestoreWorkerTest, TheLiveAndBaselineVerdicts) {
  const Json drift = tdr_payload(8);
  // Already back: no receipt.
  set_tdr(2);
  // Nothing needs writing when the live value is 2 again, so there must be no receipt for it
  // either.
  EXPECT_EQ(restorer->restore_one(drift)["code"], "already_baseline");
  EXPECT_FALSE(journal().is_object());
  // Unreadable.
  set_tdr(8);
  psim::RegFault deny;
  // The fault hits reads of this one value, so the gates before the live read still pass.
  deny.op = psim::RegFaultOp::query;
  deny.path = kGraphics;
  deny.value = "TdrDelay";
  regctl().inject(deny);
  Json r = restorer->restore_one(drift);
  EXPECT_EQ(r["code"], "unreadable");
  EXPECT_EQ(r["detail"], "live value unreadable");
  regctl().clear_faults();
  // Held by one of the system's own writes.
  const std::vector<core::change_journal::WatchTarget> targets = {
      core::change_journal::WatchTarget::reg(pf::RootKey::local_machine, kGraphics, "TdrDelay")};
  const auto held = engine->hold_tavrin_write(targets);
  // While a write is held for this value, the engine offers no baseline entry for it, and the
  // restorer must not use an older one.
  r = restorer->restore_one(drift);
  EXPECT_EQ(r["code"], "untrustworthy_baseline_value");
  EXPECT_EQ(r["detail"], "no_baseline_entry");
  (void)engine->release_tavrin_write(held);
  // Access denied at the write.
  psim::RegFault no_write;
  // Only writing fails here. The live read still succeeds, so the payload gets all the way to the
  // write before it is refused.
  no_write.op = psim::RegFaultOp::set;
  no_write.path = kGraphics;
  no_write.value = "TdrDelay";
  regctl().inject(no_write);
  r = restorer->restore_one(drift);
  EXPECT_EQ(r["code"], "needs_admin") << r;
  // Cleared so that the last check reads the registry without a fault in place.
  regctl().clear_faults();
  EXPECT_TRUE(core::registry_values_equal(8, tdr().value));
}

TEST_F(RestoreWorkerTest, OnlyAValueTheBaselineRecordedInARestorableTypeIsWritten) {
  const Json drift = tdr_payload(8);
  // Kept as the pattern for all the cases; each one edits its own copy, so the changes do not add
  // up.
  const sentinel::DocRead saved = sentinel::read_doc(sentinel::baseline_path(), true);
  ASSERT_TRUE(saved.doc);
  struct Case {
    std::string name;
    Json changes;
    std::string code, detail;
  };
  const std::vector<Case> cases = {
      {"unreadable", Json{{"read_state", "unreadable"}, {"current", nullptr}, {"reg_type", nullptr}},
       "untrustworthy_baseline_value", "captured_unreadable"},
      {"absent", Json{{"read_state", "absent"}, {"current", nullptr}, {"reg_type", nullptr}},
       "untrustworthy_baseline_value", "captured_absent"},
      {"no type", Json{{"reg_type", nullptr}}, "untrustworthy_baseline_value", "missing_type"},
      {"binary", Json{{"reg_type", 3}, {"current", Json{{"bytes", "AQ=="}}}}, "untrustworthy_baseline_value",
       "unsupported_type"},
      {"number in REG_SZ", Json{{"reg_type", 1}}, "untrustworthy_baseline_value", "value_type_mismatch"},
      {"sensitive", Json{{"sensitive", true}}, "sensitive", "baseline entry is sensitive"},
      {"text in REG_SZ", Json{{"reg_type", 1}, {"current", "2"}}, "applied", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json doc = *saved.doc;
    for (auto it = c.changes.begin(); it != c.changes.end(); ++it)
      doc["settings"]["tdr_delay"][it.key()] = it.value();
    core::recovery_store::atomic_protected_json(sentinel::baseline_path(), doc);
    // The running engine has the old baseline in memory. A new one has to load the edited file,
    // and the fixture's pointer must follow it.
    sentinel::reset_engine_for_testing();
    engine = &sentinel::build_engine();
    // Gives each case the value that the drift reported; otherwise the payload would be superseded
    // or already at the baseline.
    set_tdr(8);
    const Json r = restorer->restore_one(drift);
    EXPECT_EQ(r["code"], c.code) << r;
    // An empty detail means that it is not compared, as in the case that applies.
    if (!c.detail.empty()) {
      EXPECT_EQ(r["detail"], c.detail);
    }
  }
  // The last case wrote the baseline's own type.
  EXPECT_EQ(tdr().type, preg::type_sz);
  EXPECT_TRUE(core::registry_values_equal("2", tdr().value));
}

TEST_F(RestoreWorkerTest, AJournalThatCannotRecordWritesNothing) {
  const Json drift = tdr_payload(8);
  const std::string path = wp::join(core::recovery_store::directory(true), "sentinel_owned_changes.json");
  // Filled in by hand and marked ok, so that broken text can be stored through the same protected
  // writer as a real document.
  core::JsonWriteResult garbage;
  garbage.ok = true;
  garbage.text = "{not json";
  garbage.compact_size = garbage.text.size();
  core::recovery_store::atomic_protected_text(path, garbage);
  const Json r = restorer->restore_one(drift);
  EXPECT_EQ(r["code"], "no_undo_record") << r;
  // The receipt comes before the write. When it cannot be recorded, the registry keeps its 8,
  // because a heal without a receipt could not be undone.
  EXPECT_TRUE(core::registry_values_equal(8, tdr().value));
  EXPECT_EQ(alert(drift["id"])["restore"], "no_undo_record");
}

TEST_F(RestoreWorkerTest, TheFlapWindowFollowsTheEngineCadence) {
  struct Case {
    Json status;
    int window;
  } cases[] = {
      {Json{{"interval_s", 120}}, 600},
      {Json{{"interval_s", 180}}, 600},
      {Json{{"interval_s", 300}}, 600},
      {Json{{"interval_s", 420}}, 840},
      {Json{{"interval_s", 900}}, 1800},
      {Json{{"interval_s", 0}, {"base_interval_s", 450}}, 900},
      {Json{{"interval_s", nullptr}, {"base_interval_s", nullptr}}, 1800},
      {Json::object(), 1800},
      {Json(nullptr), 1800},
      {Json{{"interval_s", "soon"}}, 1800},
      {Json{{"interval_s", -5}}, 1800},
  };
  // The window is twice the interval and at least 600: 180 gives 600, 420 gives 840. An interval
  // that is zero, negative, null or not a number falls back to base_interval_s, so 450 gives 900,
  // and without a usable base the window is 1800.
  for (const Case& c : cases) EXPECT_EQ(flap_window_s(c.status), c.window) << c.status;
}

TEST_F(RestoreWorkerTest, AWithdrawnAdmissionEndsThePayloadBeforeItsWrite) {
  const Json drift = tdr_payload(8);
  // The payload waits at its quit check, after its generation was read; a
  // configuration call, even a refused one, advances the generation.
  std::atomic<bool> entered{false}, release{false};
  // Reports that the payload arrived and then holds it there until the test lets go, which fixes
  // the order of the two threads without guessing a delay.
  probe = [&] {
    entered = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return false;
  };
  Json result;
  std::thread worker([&] { result = restorer->restore_one(drift); });
  ASSERT_TRUE(eventually([&] { return entered.load(); }));
  // Gives neither argument, so nothing in the policy changes. The payload must still end, since
  // the moved generation alone withdraws its admission.
  const Json refused = restorer->set_config(std::nullopt, std::nullopt);
  EXPECT_EQ(refused["reason"], "bad_request");
  release = true;
  // After the join the result can be read without a lock.
  worker.join();
  EXPECT_EQ(result["code"], "disabled");
  EXPECT_EQ(result["detail"], kPolicyChanged);
  EXPECT_TRUE(core::registry_values_equal(8, tdr().value));
}

TEST_F(RestoreWorkerTest, TheWorkerStartsOnceStopsBoundedAndDropsWhatArrivesStopped) {
  testing::LogCapture logs;
  EXPECT_FALSE(restorer->running());
  EXPECT_FALSE(restorer->enqueue(Json{{"kind", "drift"}}));
  // What is dropped while no worker runs leaves no ledger row, so it does not count as refused.
  EXPECT_TRUE(restorer->status()["ledger"].empty());
  // Stopping a worker that never ran is a success, so a caller need not ask first.
  const sentinel::Answer stopped = restorer->stop();
  EXPECT_TRUE(stopped.ok);
  EXPECT_EQ(stopped.message, kWorkerStopped);

  sentinel::Answer a = restorer->start();
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.message, kWorkerStarted);
  EXPECT_TRUE(has(logs.messages(), "sentinel-restore: worker started (auto-restore on)"));
  a = restorer->start();
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.message, kWorkerAlreadyRunning);
  EXPECT_TRUE(restorer->running());
  // A payload that is no record is judged and the next one still runs.
  EXPECT_TRUE(restorer->enqueue(Json("junk")));
  EXPECT_TRUE(restorer->enqueue(tdr_payload(8)));
  ASSERT_TRUE(eventually([&] { return restorer->status()["heals"] == 1; }));
  // This is the text payload. It was refused on the worker's thread and did not end it, as the
  // heal after it shows.
  EXPECT_EQ(restorer->status()["refused"], 1);

  // A worker held inside a payload: stop answers that it is finishing, and
  // start waits for it.
  std::atomic<bool> entered{false}, release{false};
  probe = [&] {
    entered = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return false;
  };
  // 7 and not 8, because 8 was just restored and would be left alone as flapping.
  EXPECT_TRUE(restorer->enqueue(tdr_payload(7)));
  ASSERT_TRUE(eventually([&] { return entered.load(); }));
  // The worker waits in the probe, so 0.01 seconds cannot be enough and stop() has to return
  // without it.
  a = restorer->stop(0.01);
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.message, kFinishingOperation);
  // Counts as not running although its thread is still inside the payload. This is why start() has
  // to refuse next: a second worker could otherwise run beside the first.
  EXPECT_FALSE(restorer->running());
  a = restorer->start();
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.message, kPreviousStillFinishing);
  EXPECT_FALSE(restorer->enqueue(Json{{"kind", "drift"}}));
  release = true;
  // Calling stop() again waits for the same worker, which can finish now that it is released.
  a = restorer->stop(60.0);
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.message, kWorkerStopped);
  // The held payload's admission was withdrawn by the stop.
  EXPECT_EQ(restorer->status()["last_result"]["code"], "disabled");
  // The held payload finished after the stop without writing, so the value is still 7.
  EXPECT_TRUE(core::registry_values_equal(7, tdr().value));
  // The probe refers to this test's local flags, so it must be gone before they are.
  probe = nullptr;
}

TEST_F(RestoreWorkerTest, DriftsNoWorkerJudgedAreJudgedAtTheNextStart) {
  // Alerted before any worker ran (the engine's first pass at entry).
  const Json drift = tdr_payload(8);
  // Refused, but the alert stays in the engine without a restore mark, and the next start can find
  // it there.
  EXPECT_FALSE(restorer->enqueue(drift));
  ASSERT_TRUE(restorer->start().ok);
  // The default Json() covers the time before the alert has a restore field; it compares unequal
  // and the wait goes on.
  ASSERT_TRUE(eventually([&] { return alert(drift["id"]).value("restore", Json()) == "applied"; }));
  EXPECT_TRUE(core::registry_values_equal(2, tdr().value));
  ASSERT_TRUE(restorer->stop().ok);
  // Queued while the mode was left: judged at the next entry, once.
  const Json later = tdr_payload(6);
  ASSERT_TRUE(restorer->start().ok);
  ASSERT_TRUE(eventually([&] { return alert(later["id"]).value("restore", Json()) == "applied"; }));
  ASSERT_TRUE(restorer->stop().ok);
  // One heal per drift: the second start did not judge the first alert again, because it already
  // carried its mark.
  EXPECT_EQ(restorer->status()["heals"], 2);
  EXPECT_EQ(engine->alerts().size(), 2u);
}

}  // namespace
}  // namespace tavrin::protect::sentinel_restore
