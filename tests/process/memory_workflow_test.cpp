// The memory preparation workflow over a fake adapter with a driven clock:
// the pressure streak, path and document checks, the request's cooldown across
// a restart of the machine, target selection and the batch's stop rules.
#include "process/memory_workflow.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "support/sim_fixture.h"

namespace tavrin::process::memory_workflow {
namespace {

// Runs the workflow against an in-memory adapter that supplies the clock, boot id, readings,
// targets and storage, and notes the pids handed over for trimming. A request reads the stored
// document, samples until the pressure streak is long enough, selects approved targets, and trims
// them under the batch lock, leaving a reservation and a history row. Fake time moves only when
// the workflow waits or a test sets it, so ten-minute cooldowns take no real time. The stored
// reservation shows whether a request that ended early used up the cooldown.
const std::string kBoot(32, 'a');
const std::string kEpoch(32, 'e');

// The defaults describe a machine on which a request may go ahead, apart from stored approvals and
// targets, so a test changes only the condition it is about.
class FakeAdapter : public Adapter {
 public:
  std::optional<Json> stored;
  double now = 100.0;
  std::string boot_id = kBoot;
  bool allow = true;
  bool lock_free = true;
  bool locked = false;
  bool save_ok = true;
  // Goes up with each sample, because a repeated number counts as a re-read and does not lengthen
  // the streak.
  int seq = 3;
  // In MiB. 500 is below the bound of min(1024, 1638.4) for the 16384 total, so readings show
  // pressure by default.
  double available = 500.0;
  std::vector<PreparationTarget> targets;
  std::vector<std::int64_t> trimmed;
  // The first flag says the trim was dispatched, the second that it was confirmed. {true, false}
  // counts as attempted but unconfirmed, {false, false} as blocked.
  std::function<TrimResult(const PreparationTarget&)> trim = [](const PreparationTarget&) {
    return TrimResult{true, true, {}};
  };
  std::function<void()> on_wait;
  // Runs on the thread that asked for the sample, so a test can hold a request in the middle of
  // its work.
  std::function<void()> on_sample;

  std::optional<Json> load() override { return stored; }
  // A refused save leaves the earlier document in place.
  bool save(const Json& d) override {
    if (save_ok) stored = d;
    return save_ok;
  }
  double clock() override { return now; }
  Json boot() override { return boot_id; }
  Json context() override {
    return Json{{"enabled", true},        {"generation", 1},         {"busy", false},
                {"watching", true},       {"detection_ready", true}, {"scan_complete", true},
                {"clock_domain", DOMAIN}, {"collected_at", now},     {"game_count", 0},
                {"game_active", false}};
  }
  bool permitted() override { return allow; }
  bool approvable(const std::string&) override { return true; }
  Json sample(const std::string& boot) override {
    if (on_sample) on_sample();
    return observation(now, seq++, available, boot);
  }
  bool discovery_fails = false;
  // Hands back all targets and ignores the approved paths, so the workflow has to leave out the
  // unapproved ones itself.
  std::vector<PreparationTarget> candidates(const std::vector<std::string>&) override {
    if (discovery_fails) throw std::runtime_error("foreground_owner_unavailable");
    return targets;
  }
  // The assignment is intended: locked takes the answer, so a test can see afterwards whether
  // end_batch released the lock.
  bool begin_batch() override { return locked = lock_free; }
  void end_batch() override { locked = false; }
  // Asks valid right before acting, so a cancelled batch touches no further process. The pid is
  // noted before the trim's result is known, so trimmed also lists targets whose trim failed or
  // was blocked.
  TrimResult perform(const PreparationTarget& t, const std::function<bool()>& valid) override {
    if (!valid()) return {false, false, "preparation_cancelled"};
    trimmed.push_back(t.identity["pid"].get<std::int64_t>());
    return trim(t);
  }
  // The clock moves before the hook runs, so the hook sees the time after the wait.
  void wait(double s) override {
    now += s;
    if (on_wait) on_wait();
  }

  static Json observation(double at, int seq, double available, const std::string& boot = kBoot) {
    return Json{{"complete", true},       {"boot", boot},
                {"source_epoch", kEpoch}, {"clock_domain", DOMAIN},
                {"collected_at", at},     {"warmup_completed_at", 0.0},
                {"collect_seq", seq},     {"interval_s", 1.0},
                {"total_mib", 16384.0},   {"available_mib", available},
                {"page_reads_s", 250.0},  {"page_input_mib_s", 6.0},
                {"units", UNITS()}};
  }
};

PreparationTarget target(int pid, double mib, const std::string& path = "c:\\apps\\updater.exe") {
  return {Json{{"pid", pid}, {"name", "updater.exe"}, {"create_time", 1}, {"path", path}}, mib};
}

// Without arguments the reservation is JSON null, meaning no cooldown, and the history is empty.
Json saved_doc(const Json& reservation = nullptr, Json history = Json::array()) {
  return Json{{"version", 1},
              {"approved", Json::array({"c:\\apps\\updater.exe"})},
              {"reservation", reservation},
              {"history", std::move(history)}};
}

// Request ids are drawn from the platform's random source.
class Workflow : public testing::SimTest {
 protected:
  FakeAdapter a;
  // Built from the adapter, so it must stay declared after it: members are initialised in the
  // order of declaration.
  MemoryWorkflow w{a};
};

TEST_F(Workflow, StreakNeedsSixFreshCollectionsOverTenSeconds) {
  // Six collections one second apart span 5 s; the eleventh spans 10 s.
  for (int i = 0; i < 11; ++i) {
    a.now = 100.0 + i;
    const Pressure p = w.observe(FakeAdapter::observation(a.now, 3 + i, 900.0), kBoot);
    EXPECT_EQ(p, i == 10 ? Pressure::pressure : Pressure::insufficient) << i;
  }
  // A re-read of the latest collection neither lengthens nor resets the streak.
  EXPECT_EQ(w.observe(FakeAdapter::observation(a.now, 13, 900.0), kBoot), Pressure::pressure);
  // The same collection with another value is incoherent and clears it all.
  EXPECT_EQ(w.observe(FakeAdapter::observation(a.now, 13, 901.0), kBoot), Pressure::unavailable);
  a.now += 1;
  // The cleared streak starts over, so one low reading is not enough although the previous streak
  // had reached pressure.
  EXPECT_EQ(w.observe(FakeAdapter::observation(a.now, 14, 900.0), kBoot), Pressure::insufficient);
}

TEST_F(Workflow, GapsStaleReadingsAndThresholds) {
  for (int i = 0; i < 5; ++i) {
    a.now = 100.0 + i;
    w.observe(FakeAdapter::observation(a.now, 3 + i, 900.0));
  }
  // More than 5 s later: a new streak, so 6 more collections are still short of 10 s.
  a.now = 110.0;
  // The last reading was at 104, so 110 comes after a gap of 6 s. The new readings run from 110 to
  // 115, a span of 5 s; had the old ones still counted, the span would be 15 s and the answer
  // pressure.
  for (int i = 0; i < 6; ++i, a.now += 1)
    EXPECT_EQ(w.observe(FakeAdapter::observation(a.now, 20 + i, 900.0)), Pressure::insufficient);
  // A collection more than 5 s old is unavailable.
  EXPECT_EQ(w.observe(FakeAdapter::observation(a.now - 5.5, 40, 900.0)), Pressure::unavailable);
  // The bound is min(1024, a tenth of total): 1100 of 16384 is healthy.
  EXPECT_EQ(w.observe(FakeAdapter::observation(a.now, 41, 1100.0)), Pressure::healthy);
  a.now += 1;
  EXPECT_EQ(w.observe(FakeAdapter::observation(a.now, 42, 900.0)), Pressure::insufficient);
  // Another boot than the one asked for, or a missing unit, is unavailable.
  a.now += 1;
  EXPECT_EQ(w.observe(FakeAdapter::observation(a.now, 43, 900.0), std::string(32, 'b')),
            Pressure::unavailable);
  // The number is still there, but a reading whose unit is not stated is refused.
  Json no_units = FakeAdapter::observation(a.now, 44, 900.0);
  no_units["units"].erase("total_mib");
  EXPECT_EQ(w.observe(no_units), Pressure::unavailable);
}

TEST(CanonicalPath, AcceptsOrdinaryLocalExecutablesOnly) {
  EXPECT_EQ(canonical_path("C:/Program Files/Vendor/../Vendor/Updater.EXE"),
            "c:\\program files\\vendor\\updater.exe");
  EXPECT_EQ(canonical_path("D:\\\\apps\\.\\x.exe"), "d:\\apps\\x.exe");
  // Among these, device names are refused as a folder, as a file and with a further extension;
  // "C:apps" depends on the drive's current folder; a part ending in a blank or a dot is refused,
  // and so is a colon after the drive. "C:\.exe\.." resolves to the bare root and names no file.
  for (const char* bad :
       {"C:\\con\\app.exe", "C:\\apps\\com1.exe", "C:\\apps\\lpt9.log.exe", "\\\\server\\share\\app.exe",
        "//server/share/app.exe", "\\apps\\app.exe", "apps\\app.exe", "C:apps\\app.exe", "C:\\apps\\app.bat",
        "C:\\apps \\app.exe", "C:\\apps.\\app.exe", " C:\\apps\\app.exe", "C:\\apps\\app.exe ",
        "C:\\a:b\\x.exe", "C:\\a\tb\\x.exe", "1:\\apps\\app.exe", "C:\\.exe\\..", "a.exe"}) {
    EXPECT_THROW(canonical_path(bad), WorkflowError) << bad;
  }
  EXPECT_THROW(canonical_path(Json(7)), WorkflowError);
  // The path comes to 1107 characters, which is over the accepted length.
  EXPECT_THROW(canonical_path("C:\\" + std::string(1100, 'a') + ".exe"), WorkflowError);
  // "com" with a digit outside 1..9, or a longer name, is an ordinary name.
  EXPECT_EQ(canonical_path("C:\\com0\\comx.exe"), "c:\\com0\\comx.exe");
}

TEST(Document, RejectsTheWholeDocumentOnAnyFailedCheck) {
  // The deadline must be exactly 600 s after the start: 10 + 600 = 610.
  const Json good_res{{"request_id", std::string(32, '1')},
                      {"boot", kBoot},
                      {"domain", DOMAIN},
                      {"start", 10.0},
                      {"deadline", 610.0},
                      {"hold", false}};
  // The evidence must span the same 10 s as a live streak, here from 1 to 11; the case that sets
  // last_at to 5 leaves only 4 s.
  const Json evidence{{"boot", kBoot},        {"source_epoch", kEpoch}, {"collect_seq", 9},
                      {"first_at", 1.0},      {"last_at", 11.0},        {"available_mib", 900.0},
                      {"total_mib", 16384.0}, {"page_reads_s", 250.0},  {"page_input_mib_s", 6.0}};
  const Json row{{"request_id", std::string(32, '2')},
                 {"state", "partial"},
                 {"benefit", "unmeasured"},
                 {"outcome", {{"attempted", 2}, {"succeeded", 1}, {"blocked", 0}, {"unconfirmed", 1}}},
                 {"evidence", evidence}};
  const Json good = saved_doc(good_res, Json::array({row}));
  EXPECT_EQ(document(good), good);
  EXPECT_EQ(document(std::nullopt)["approved"], Json::array());

  struct Case {
    const char* what;
    std::function<void(Json&)> edit;
    Fault fault;
  };
  // Each edit breaks one rule of a document that passes, so the fault names the section that was
  // refused. JSON true must not pass for version 1, nor 0 for a false hold.
  const std::vector<Case> cases{
      {"deadline not start + 600", [](Json& d) { d["reservation"]["deadline"] = 611.0; },
       Fault::invalid_memory_reservation},
      {"succeeded + unconfirmed != attempted", [](Json& d) { d["history"][0]["outcome"]["unconfirmed"] = 0; },
       Fault::invalid_memory_history},
      {"benefit claimed", [](Json& d) { d["history"][0]["benefit"] = "5 fps"; },
       Fault::invalid_memory_history},
      {"evidence span too short", [](Json& d) { d["history"][0]["evidence"]["last_at"] = 5.0; },
       Fault::invalid_memory_history},
      {"extra key", [](Json& d) { d["extra"] = 1; }, Fault::invalid_memory_preferences},
      {"version true", [](Json& d) { d["version"] = true; }, Fault::invalid_memory_preferences},
      {"path not canonical", [](Json& d) { d["approved"][0] = "C:\\Apps\\Updater.exe"; },
       Fault::invalid_memory_preferences},
      {"duplicate path", [](Json& d) { d["approved"].push_back("c:\\apps\\updater.exe"); },
       Fault::invalid_memory_preferences},
      {"hold not a boolean", [](Json& d) { d["reservation"]["hold"] = 0; },
       Fault::invalid_memory_reservation},
  };
  for (const Case& c : cases) {
    Json d = good;
    c.edit(d);
    try {
      document(d);
      // Reached only when the edited document was accepted.
      ADD_FAILURE() << c.what;
    } catch (const WorkflowError& e) {
      EXPECT_EQ(e.fault(), c.fault) << c.what;
    }
  }
}

TEST_F(Workflow, RequestDispatchesToTheFiveLargestThenCoolsDownAcrossARestart) {
  a.stored = saved_doc();
  // Pid 18 is the largest but its path is not approved. Of the rest, 900, 600, 500, 400 and 300
  // MiB are the five largest, which leaves out 13 and 14.
  a.targets = {target(11, 300), target(12, 900), target(13, 200), target(14, 127),
               target(15, 500), target(16, 400), target(17, 600), target(18, 5000, "c:\\other\\updater.exe")};
  const PreparationStatus s = w.request();
  EXPECT_EQ(s.state, State::completed) << s.reason;
  EXPECT_TRUE(s.ok);
  EXPECT_FALSE(s.busy);
  EXPECT_EQ(a.trimmed, (std::vector<std::int64_t>{12, 17, 15, 16, 11}));
  EXPECT_EQ(s.outcome.succeeded, 5);
  EXPECT_FALSE(a.locked);
  EXPECT_EQ(to_json(s)["benefit"], "unmeasured");
  const Json doc = *a.stored;
  EXPECT_EQ(doc["history"].size(), 1u);
  EXPECT_EQ(doc["history"][0]["state"], "completed");
  // A completed request keeps its reservation, since that is what the cooldown is measured from.
  EXPECT_EQ(doc["reservation"]["hold"], false);

  a.trimmed.clear();
  a.now += 300;
  EXPECT_EQ(w.request().state, State::cooldown);
  // A restart of the machine: the reservation is re-timed to a full 600 s from now.
  a.boot_id = std::string(32, 'c');
  // The clock starts again at a lower number after a restart, so times from the earlier boot
  // cannot be compared with it.
  a.now = 50.0;
  EXPECT_EQ(w.request().state, State::cooldown);
  EXPECT_EQ((*a.stored)["reservation"]["start"], 50.0);
  EXPECT_EQ((*a.stored)["reservation"]["hold"], true);
  // 649 - 50 = 599 s, one second short of the full cooldown.
  a.now = 649.0;
  EXPECT_EQ(w.request().state, State::cooldown);
  EXPECT_TRUE(a.trimmed.empty());
}

TEST_F(Workflow, AFailedTrimStopsTheBatchAndIsRecorded) {
  struct Case {
    TrimResult first;
    State state;
    int attempted, blocked;
  };
  for (const Case& c :
       {Case{{true, true, {}}, State::partial, 2, 0}, Case{{false, false, "x"}, State::attempted, 0, 1}}) {
    // A new adapter for each case, or the first case's reservation would put the second one in
    // cooldown.
    FakeAdapter fa;
    fa.stored = saved_doc();
    fa.targets = {target(1, 900), target(2, 800), target(3, 700)};
    int calls = 0;
    // Only the first call gives the case's result; later ones are dispatched but not confirmed. In
    // the first case the second target therefore ends the batch at two attempted, and the third is
    // never tried. In the second case the blocked first target ends it at once.
    fa.trim = [&](const PreparationTarget&) {
      return calls++ == 0 ? c.first : TrimResult{true, false, "pid_identity_changed"};
    };
    MemoryWorkflow mw{fa};
    const PreparationStatus s = mw.request();
    EXPECT_EQ(s.state, c.state);
    EXPECT_EQ(s.outcome.attempted, c.attempted);
    EXPECT_EQ(s.outcome.blocked, c.blocked);
    const Json row = (*fa.stored)["history"][0];
    EXPECT_EQ(row["state"], state_name(c.state));
    EXPECT_EQ(row["outcome"]["attempted"], c.attempted);
    EXPECT_EQ(fa.trimmed.size(), c.attempted == 2 ? 2u : 1u);
  }
}

TEST_F(Workflow, ADamagedDocumentEndsUnavailableAndStaysAsItWas) {
  // The deadline of 600 is not start + 600, which would be 610. The request must neither correct
  // nor overwrite such a document.
  Json bad = saved_doc(Json{{"request_id", std::string(32, '1')},
                            {"boot", kBoot},
                            {"domain", DOMAIN},
                            {"start", 10.0},
                            {"deadline", 600.0},
                            {"hold", false}});
  a.stored = bad;
  a.targets = {target(1, 900)};
  const PreparationStatus s = w.request();
  EXPECT_FALSE(s.ok);
  EXPECT_EQ(s.state, State::unavailable);
  EXPECT_EQ(*a.stored, bad);
  EXPECT_TRUE(a.trimmed.empty());
}

TEST_F(Workflow, HealthyNothingApprovedAndTheBusyAnswer) {
  a.available = 4000;
  a.stored = saved_doc();
  EXPECT_EQ(w.request().state, State::skipped_healthy);
  a.stored = std::nullopt;
  // Memory is still healthy here, so the answer shows that approvals are looked at before
  // pressure.
  EXPECT_EQ(w.request().state, State::no_approved_targets);

  // A second request while one runs answers busy and publishes nothing.
  a.stored = saved_doc();
  a.available = 500;
  std::promise<void> inside, release;
  // The hook runs for each sample, but a promise can be set only once; a second set_value would
  // throw.
  std::atomic<bool> first{true};
  a.on_sample = [&] {
    if (first.exchange(false)) {
      inside.set_value();
      release.get_future().wait();
    }
  };
  std::thread worker([&] { w.request(); });
  inside.get_future().wait();
  const PreparationStatus before = w.status();
  const PreparationStatus busy = w.request();
  EXPECT_FALSE(busy.ok);
  EXPECT_EQ(busy.state, State::busy);
  EXPECT_EQ(busy.reason, "A preparation request is already running.");
  EXPECT_EQ(to_json(w.status()), to_json(before));
  release.set_value();
  worker.join();
  // Only now: the worker was still inside the hook until it returned.
  a.on_sample = nullptr;
}

TEST_F(Workflow, CancellationDuringTheWaitEndsBlocked) {
  a.stored = saved_doc();
  a.targets = {target(1, 900)};
  // Cancels while the request is still collecting readings, so it ends before anything is reserved
  // or trimmed.
  a.on_wait = [&] { w.cancel("Stop."); };
  const PreparationStatus s = w.request();
  EXPECT_EQ(s.state, State::blocked);
  EXPECT_TRUE(a.trimmed.empty());
  EXPECT_EQ((*a.stored)["reservation"], Json());
}

TEST_F(Workflow, ApprovalsAreCanonicalAndCappedAtSixtyFour) {
  EXPECT_EQ(w.approve("C:/Apps/Updater.EXE", true).approved_apps,
            std::vector<std::string>{"c:\\apps\\updater.exe"});
  EXPECT_FALSE(w.approve("C:\\con\\x.exe", true).ok);
  EXPECT_EQ(w.approve("c:\\apps\\updater.exe", "yes").reason, "Choose whether this application is approved.");
  // Adds 63 to the one already approved, which makes the full 64.
  for (int i = 1; i < 64; ++i)
    ASSERT_TRUE(w.approve("c:\\apps\\a" + std::to_string(i) + ".exe", true).ok) << i;
  const Json full = *a.stored;
  const PreparationStatus s = w.approve("c:\\apps\\one-more.exe", true);
  EXPECT_FALSE(s.ok);
  EXPECT_EQ(s.reason, "The application approval could not be saved.");
  EXPECT_EQ(*a.stored, full);
  EXPECT_TRUE(w.approve("c:\\apps\\a1.exe", false).ok);
  // Removing is still possible when the list is full: 64 - 1 = 63.
  EXPECT_EQ((*a.stored)["approved"].size(), 63u);
}

TEST_F(Workflow, DiscoveryThatCannotEstablishEligibilityEndsUnavailable) {
  a.stored = saved_doc();
  a.discovery_fails = true;
  // The exception from discovery is turned into a status and does not reach the caller. With no
  // reservation stored, the failure costs no cooldown.
  const PreparationStatus s = w.request();
  EXPECT_FALSE(s.ok);
  EXPECT_EQ(s.state, State::unavailable);
  EXPECT_EQ((*a.stored)["reservation"], Json());
}

TEST_F(Workflow, OptimizeLockHeldElsewhereBlocksBeforeAnyReservation) {
  a.stored = saved_doc();
  a.targets = {target(1, 900)};
  a.lock_free = false;
  const PreparationStatus s = w.request();
  EXPECT_EQ(s.state, State::blocked);
  EXPECT_EQ(s.reason, "Another optimization is running.");
  // Being refused the lock must not start a cooldown, so that a later request need not wait for
  // one.
  EXPECT_EQ((*a.stored)["reservation"], Json());
}

}  // namespace
}  // namespace tavrin::process::memory_workflow
