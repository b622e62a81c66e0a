// The elevated diagnostics job with the protocol turned on (test programs
// only): the start's validation, the one-job rule, the worker's refusals and
// the parent's validated read of what the worker left, with the worker run in
// this process by the launcher the test hands in.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/protected_files.h"
#include "diag/admin_diagnostics.h"
#include "support/sim_files.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/sim/files_control.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::diag::admin_diagnostics {
namespace {

namespace wp = platform::winpath;

DiagnosticCheckResult healthy_acl() { return ok("admin_acl", {}); }
// The exception has to be caught by the code that runs the collectors; a later test looks for its
// message in the result.
DiagnosticCheckResult crashing_services() { throw std::runtime_error("boom"); }
// Its confidence of 0.9 is higher than the 0.5 of the serious finding below, so an order by
// confidence alone would put this one first and fail the test of a complete job.
DiagnosticCheckResult warning_events() {
  FindingRequest r;
  r.check_id = "admin_event_logs";
  r.slug = "hardware_errors";
  r.problem = "Hardware errors were logged.";
  r.severity = "warning";
  r.confidence = 0.9;
  return ok("admin_event_logs", {finding(r)});
}
DiagnosticCheckResult serious_services() {
  FindingRequest r;
  r.check_id = "admin_services";
  r.slug = "winmgmt_not_running";
  r.problem = "WMI is stopped.";
  r.severity = "serious";
  r.confidence = 0.5;
  return ok("admin_services", {finding(r)});
}

// What the launcher does with one start.
struct Launch {
  // What the parent handed over at the start. The key is kept because tests need it to compute the
  // same MACs as the parent and the worker.
  std::string job_id, nonce, key;
  std::vector<std::uint32_t> waits;  // the time limits the watcher asked for
};

// The launcher set here runs the worker inside start_job, so last and worker_exit are filled in
// when start_job returns. The exit code reaches the parent later, when its watcher calls wait, so
// a test asks settled for the outcome. The switches below change what the worker is given, what it
// answers and when.
class AdminDiagJob : public testing::SimTest {
 public:
  // The collectors and the launcher are replaced for the whole program, so the previous ones are
  // kept for TearDown to put back.
  void SetUp() override {
    SimTest::SetUp();
    set_enabled_for_testing(true);
    reset_jobs_for_testing();
    previous_collectors = set_collectors_for_testing({{"admin_acl", healthy_acl},
                                                      {"admin_event_logs", warning_events},
                                                      {"admin_services", serious_services}});
    previous_launcher =
        set_worker_launcher([this](const std::string& id, const std::string& nonce, const std::string& key) {
          return launch(id, nonce, key);
        });
  }
  // The promise is fulfilled first, since a watcher held in wait would otherwise stay blocked
  // while the jobs are reset and the fixture goes away. A test that has already released it must
  // put a fresh promise in its place, because a second set_value throws.
  void TearDown() override {
    release.set_value();
    reset_jobs_for_testing();
    set_worker_launcher(previous_launcher);
    set_collectors_for_testing(previous_collectors);
    set_enabled_for_testing(false);
    SimTest::TearDown();
  }

  // Runs the worker here, then answers its exit code to the watcher. By
  // default the worker gets the command line and key the parent gave.
  LaunchOutcome launch(const std::string& id, const std::string& nonce, const std::string& key) {
    // Starting from an empty record for each launch keeps the waits of an earlier job out of the
    // count.
    last = {id, nonce, key, {}};
    // The parent has already written the request by now, so the hook can read it, change it or
    // leave a result before the worker starts.
    if (before_worker) before_worker(id, key);
    std::optional<std::uint32_t> code;
    if (run_the_worker) {
      // An empty worker_nonce means the real one. The key is an optional instead, because an empty
      // key is itself a case to test.
      const std::string argv_nonce = worker_nonce.empty() ? nonce : worker_nonce;
      const std::string worker_key = given_key ? *given_key : key;
      code = static_cast<std::uint32_t>(run_worker({"tavrin.exe", "--admin-diag-worker", id, argv_nonce},
                                                   [worker_key] { return worker_key; }));
    }
    // A code set by the test wins over the worker's own, and stands in for it when no worker runs.
    if (exit_code) code = *exit_code;
    worker_exit = code;
    LaunchedWorker w;
    w.pid = 4242;
    // No value means the worker was still running at the limit. The code is captured by copy, so a
    // later launch cannot change the answer for this job; hold and hang are read from the fixture
    // when the watcher calls, so a test must not change them before the job has settled.
    w.wait = [this, code](std::uint32_t ms) -> std::optional<std::uint32_t> {
      last.waits.push_back(ms);
      if (hold) held.wait();
      if (hang) return std::nullopt;
      return code;
    };
    return {std::move(w), ""};
  }

  // The job's status once its watcher has decided (a generous deadline).
  Json settled(const std::string& id) {
    // 2000 rounds of 5 ms give at least 10 seconds. After that the last status is returned as it
    // is, so the caller's expectation fails and shows the state instead of hanging.
    for (int i = 0; i < 2000; ++i) {
      Json s = job_status(id);
      if (s["state"] != "running" && s["state"] != "pending") return s;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return job_status(id);
  }
  std::string dir_of(const std::string& id) { return wp::join(jobs_dir(false), id); }
  // A missing file gives a JSON null, not an error.
  Json result_on_disk(const std::string& id) {
    auto text = testing::text_of(wp::join(dir_of(id), RESULT_NAME));
    return text ? Json::parse(*text) : Json();
  }
  // Replaces the result as a whole, without signing it: the caller decides whether the document
  // carries a valid mac.
  void put_result(const std::string& id, const Json& doc) {
    core::protected_files::atomic_protected_text(wp::join(dir_of(id), RESULT_NAME), doc.dump(2));
  }
  std::size_t job_folders() {
    // Listing a jobs folder that was never created throws, and that counts as no job folders.
    try {
      std::size_t n = 0;
      for (const auto& e :
           std::filesystem::directory_iterator(platform::sim::files_control::host_path(jobs_dir(false))))
        n += e.is_directory();
      return n;
    } catch (...) {
      return 0;
    }
  }

  std::vector<CheckEntry> previous_collectors;
  WorkerLauncher previous_launcher;
  Launch last;
  bool run_the_worker = true;
  std::string worker_nonce;
  std::optional<std::string> given_key;
  // When set, this is what the watcher is told, even if the worker ran and ended otherwise.
  std::optional<std::uint32_t> exit_code;
  std::optional<std::uint32_t> worker_exit;
  // Called with the job identifier and the key. It stays set for later launches until a test
  // clears or replaces it.
  std::function<void(const std::string&, const std::string&)> before_worker;
  bool hang = false;
  bool hold = false;
  std::promise<void> release;
  // Must be declared after release, since members are initialised in the order of declaration. It
  // stays tied to the first promise: once that is fulfilled, later waits return at once, even
  // after release has been replaced.
  std::shared_future<void> held = release.get_future().share();
};

TEST_F(AdminDiagJob, ACompleteJobRunsTheAskedChecksOnceInOrderAndItsResultVerifies) {
  // admin_services is asked for twice and runs once, at the place where it was first named.
  const Json started = start_job(Json{"admin_services", "admin_acl", "admin_services", "admin_event_logs"});
  ASSERT_EQ(started["ok"], true) << started;
  EXPECT_EQ(started["state"], "running");
  EXPECT_EQ(started["checks"], (Json{"admin_services", "admin_acl", "admin_event_logs"}));
  const std::string id = started["job_id"];
  EXPECT_EQ(worker_exit, kWorkerDone);
  const Json status = settled(id);
  EXPECT_EQ(status["state"], "complete") << status;
  EXPECT_EQ(status["result_available"], true);
  EXPECT_EQ(status["exit_code"], 0);
  const Json fetched = fetch_result(id);
  ASSERT_EQ(fetched["ok"], true) << fetched;
  const Json& result = fetched["result"];
  // The asked order is not alphabetical, so this also shows that the document keeps its keys in
  // the order they were added.
  std::vector<std::string> order;
  for (const auto& [k, v] : result["checks"].items()) order.push_back(k);
  EXPECT_EQ(order, (std::vector<std::string>{"admin_services", "admin_acl", "admin_event_logs"}));
  EXPECT_TRUE(result["check_timings"].contains("admin_acl"));
  // Serious before warning, whatever the confidence.
  ASSERT_EQ(result["findings"].size(), 2u);
  EXPECT_EQ(result["findings"][0]["severity"], "serious");
  EXPECT_EQ(result["counts"]["by_severity"], (Json{{"serious", 1}, {"warning", 1}}));
  // The document is passed with its mac still in it, so the match holds only because document_mac
  // leaves that member out of what it signs.
  EXPECT_EQ(result["mac"], document_mac(result, last.key));
  // The request proves itself under the same key, which is in no file.
  const auto request = testing::text_of(wp::join(dir_of(id), REQUEST_NAME));
  ASSERT_TRUE(request);
  EXPECT_EQ(Json::parse(*request)["mac"], document_mac(Json::parse(*request), last.key));
  EXPECT_EQ(request->find(last.key), std::string::npos);
  // A restart of the parent forgets the job; its files stay.
  reset_jobs_for_testing();
  EXPECT_EQ(job_status(id)["reason"], "unknown_job");
  EXPECT_EQ(fetch_result(id)["reason"], "unknown_job");
  EXPECT_TRUE(testing::exists(wp::join(dir_of(id), RESULT_NAME)));
}

TEST_F(AdminDiagJob, StartRefusalsComeBeforeAnythingIsCreated) {
  // An empty list, a list with a number in it and a bare string are all malformed. The parentheses
  // in the third matter: braces would make a list of one.
  EXPECT_EQ(start_job(Json::array())["reason"], "bad_check_ids");
  EXPECT_EQ(start_job(Json{"admin_acl", 3})["reason"], "bad_check_ids");
  EXPECT_EQ(start_job(Json("admin_acl"))["reason"], "bad_check_ids");
  // Five identifiers are unknown, but the reason names only the first four, which keeps it short
  // whatever the caller sends.
  EXPECT_EQ(start_job(Json{"admin_acl", "a", "b", "c", "d", "e"})["reason"], "unknown_check_id:a,b,c,d");
  EXPECT_EQ(job_folders(), 0u);
  // A dot is not accepted in a job identifier, so the form is refused before any lookup. The next
  // one is well formed and merely unknown.
  EXPECT_EQ(job_status("bad.id")["reason"], "bad_job_id");
  EXPECT_EQ(fetch_result("nope")["reason"], "unknown_job");
}

TEST_F(AdminDiagJob, TheTimeLimitIsClampedAndAllChecksAreTheDefault) {
  struct Case {
    Json limit;
    std::uint32_t ms;
  };
  // Limits are given in seconds and waited for in milliseconds. 5 is raised to 10 and 5000 lowered
  // to 3600; a string or a boolean is not taken as a number and gives the default of 600; a
  // fraction is kept, so 42.5 becomes 42500.
  const Case cases[] = {{5, 10000}, {5000, 3600000}, {"60", 600000}, {true, 600000}, {42.5, 42500}};
  for (const Case& c : cases) {
    const Json started = start_job(nullptr, c.limit);
    ASSERT_EQ(started["ok"], true) << started;
    // Eight checks are listed although the fixture sets only three collectors, so the default does
    // not come from the collectors that are set.
    EXPECT_EQ(started["checks"].size(), 8u);
    // The job must end before the next round, because a second start would be refused while it
    // runs. The wait is also recorded by then.
    settled(started["job_id"]);
    ASSERT_EQ(last.waits.size(), 1u);
    EXPECT_EQ(last.waits[0], c.ms) << c.limit;
  }
}

TEST_F(AdminDiagJob, OnlyOneJobRunsAtATime) {
  // The worker itself finishes at once; holding the watcher's wait is what keeps the job running.
  hold = true;
  const Json first = start_job(Json{"admin_acl"});
  ASSERT_EQ(first["ok"], true);
  const Json second = start_job(Json{"admin_acl"});
  EXPECT_EQ(second["ok"], false);
  EXPECT_EQ(second["reason"], "job_already_running");
  // The refusal names the job that is in the way, so the caller can follow that one instead.
  EXPECT_EQ(second["job_id"], first["job_id"]);
  release.set_value();
  // TearDown fulfils release again, which would throw on the promise just used.
  release = {};
  EXPECT_EQ(settled(first["job_id"])["state"], "complete");
}

TEST_F(AdminDiagJob, TheWorkerRefusesWhatDoesNotProveItsJob) {
  struct Case {
    std::string name;
    std::function<void(AdminDiagJob&)> arrange;
    std::string refusal;
  };
  // Each case spoils one thing about the job. The worker then exits with 3 and leaves a result
  // that says why, with no checks in it.
  const std::vector<Case> cases = {
      {"nonce on the command line differs", [](AdminDiagJob& t) { t.worker_nonce = std::string(64, 'c'); },
       "nonce_mismatch"},
      {"another key", [](AdminDiagJob& t) { t.given_key = std::string(32, 'k'); }, "request_unauthenticated"},
      {"no key", [](AdminDiagJob& t) { t.given_key = std::string(); }, "request_unauthenticated"},
      {"a request changed after it was signed",
       [](AdminDiagJob& t) {
         // The check list is changed but the old mac stays, so the signature no longer matches.
         // Both checks named are known ones, so the allowlist cannot be what refuses it.
         t.before_worker = [&t](const std::string& id, const std::string&) {
           const std::string path = wp::join(t.dir_of(id), REQUEST_NAME);
           Json doc = Json::parse(*testing::text_of(path));
           doc["check_ids"] = Json{"admin_acl", "admin_services"};
           core::protected_files::atomic_protected_text(path, doc.dump(2));
         };
       },
       "request_unauthenticated"},
      {"signed, but a check outside the allowlist",
       [](AdminDiagJob& t) {
         // Signed again with the real key, so the request passes as authentic and only the
         // allowlist is left to stop it. A valid signature does not widen what the worker may run.
         t.before_worker = [&t](const std::string& id, const std::string& key) {
           const std::string path = wp::join(t.dir_of(id), REQUEST_NAME);
           Json doc = Json::parse(*testing::text_of(path));
           doc["check_ids"] = Json{"admin_acl", "format_c"};
           doc["mac"] = document_mac(doc, key);
           core::protected_files::atomic_protected_text(path, doc.dump(2));
         };
       },
       "check_ids_not_allowlisted"},
  };
  for (const Case& c : cases) {
    // The switches outlast a case, so each round starts again from the defaults.
    worker_nonce.clear();
    given_key.reset();
    before_worker = nullptr;
    c.arrange(*this);
    const Json started = start_job(Json{"admin_acl"});
    ASSERT_EQ(started["ok"], true) << c.name;
    EXPECT_EQ(worker_exit, kWorkerRefused) << c.name;
    const Json status = settled(started["job_id"]);
    EXPECT_EQ(status["state"], "failed") << c.name;
    // The parent reports the exit code, while the precise refusal is found in the worker's file.
    EXPECT_EQ(status["reason"], "worker_exit_3") << c.name;
    const Json refused = result_on_disk(started["job_id"]);
    EXPECT_EQ(refused["state"], "refused") << c.name;
    EXPECT_EQ(refused["reason"], c.refusal) << c.name;
    EXPECT_EQ(refused["checks"], Json::object()) << c.name;
  }
}

TEST_F(AdminDiagJob, TheParentAcceptsOnlyASignedCompleteResultOfThisJob) {
  // No worker runs, but the watcher is told exit code 0, so the parent goes on to read whatever
  // result the case has left.
  run_the_worker = false;
  exit_code = 0;
  struct Case {
    std::string name;
    std::function<std::optional<Json>(const Launch&)> result;  // nothing: no file
    std::string reason;
  };
  // The fields the parent checks, all correct but not yet signed. Each case below starts from this
  // and alters one of them, or the signature.
  const auto complete = [](const Launch& l) {
    return Json{{"schema", 1}, {"job_id", l.job_id}, {"nonce", l.nonce}, {"state", "complete"}};
  };
  // The document is taken by value, so the signature is added to a copy.
  const auto sign = [](Json doc, const Launch& l) {
    doc["mac"] = document_mac(doc, l.key);
    return doc;
  };
  const std::vector<Case> cases = {
      {"none", [](const Launch&) { return std::nullopt; }, "result_missing"},
      {"unsigned", [&](const Launch& l) { return complete(l); }, "result_mac_mismatch"},
      {"signed under another key",
       [&](const Launch& l) {
         Launch other = l;
         other.key = std::string(32, 'x');
         return sign(complete(l), other);
       },
       "result_mac_mismatch"},
      {"an earlier job's nonce",
       [&](const Launch& l) {
         // Signed with this job's key after the change, as are the cases that follow, so the
         // altered field is refused for itself and not for a broken mac.
         Json d = complete(l);
         d["nonce"] = std::string(64, 'e');
         return sign(d, l);
       },
       "result_nonce_mismatch"},
      {"an earlier job's identifier",
       [&](const Launch& l) {
         Json d = complete(l);
         d["job_id"] = "earlier-1";
         return sign(d, l);
       },
       "result_job_id_mismatch"},
      {"a refusal",
       [&](const Launch& l) {
         Json d = complete(l);
         d["state"] = "refused";
         return sign(d, l);
       },
       "result_state_refused"},
      {"another schema",
       [&](const Launch& l) {
         Json d = complete(l);
         d["schema"] = 2;
         return sign(d, l);
       },
       "result_bad_schema"},
  };
  for (const Case& c : cases) {
    // Runs inside start_job, so the references to this round's case are still valid when it is
    // called. The nonce is read back from the request, since the hook is not given it.
    before_worker = [&](const std::string& id, const std::string& key) {
      Launch l{id, "", key, {}};
      l.nonce = Json::parse(*testing::text_of(wp::join(dir_of(id), REQUEST_NAME)))["nonce"];
      if (auto doc = c.result(l)) put_result(id, *doc);
    };
    const Json started = start_job(Json{"admin_acl"});
    ASSERT_EQ(started["ok"], true) << c.name;
    const Json status = settled(started["job_id"]);
    EXPECT_EQ(status["state"], "failed") << c.name;
    EXPECT_EQ(status["reason"], c.reason) << c.name;
    // Fetching gives the reason the job failed with, and no result.
    EXPECT_EQ(fetch_result(started["job_id"].get<std::string>())["reason"], c.reason) << c.name;
  }
}

TEST_F(AdminDiagJob, AWorkerThatOutlivesTheLimitFailsTheJobAndAnExitCodeIsKept) {
  // The worker does run to its end here, but the watcher gets no exit code, so the job fails as a
  // timeout and its exit_code stays null.
  hang = true;
  const Json started = start_job(Json{"admin_acl"});
  const Json status = settled(started["job_id"]);
  EXPECT_EQ(status["state"], "failed");
  EXPECT_EQ(status["reason"], "timeout");
  EXPECT_TRUE(status["exit_code"].is_null());
  // Changed only after the first job has settled, because its watcher reads this flag.
  hang = false;
  run_the_worker = false;
  exit_code = 4;
  const Json second = settled(start_job(Json{"admin_acl"})["job_id"]);
  EXPECT_EQ(second["reason"], "worker_exit_4");
  EXPECT_EQ(second["exit_code"], 4);
}

TEST_F(AdminDiagJob, AResultThatCannotBeWrittenExitsFour) {
  before_worker = [](const std::string&, const std::string&) {
    // Set after the parent has written the request, so the one failing flush hits the worker's
    // write of its result.
    platform::sim::files_control::fail_flushes(1);
  };
  const Json started = start_job(Json{"admin_acl"});
  EXPECT_EQ(worker_exit, kWorkerWriteFailed);
  EXPECT_EQ(settled(started["job_id"])["reason"], "worker_exit_4");
  EXPECT_FALSE(testing::exists(wp::join(dir_of(started["job_id"]), RESULT_NAME)));
}

TEST_F(AdminDiagJob, AResultNoLongerValidWhenFetchedFailsTheJob) {
  const Json started = start_job(Json{"admin_acl"});
  const std::string id = started["job_id"];
  ASSERT_EQ(settled(id)["state"], "complete");
  Json doc = result_on_disk(id);
  // The mac is left as it was, so the file no longer matches it. Fetching checks the file again
  // and does not rely on the earlier verdict.
  doc["findings"] = Json::array();
  doc["is_admin"] = false;
  put_result(id, doc);
  const Json fetched = fetch_result(id);
  EXPECT_EQ(fetched["ok"], false);
  EXPECT_EQ(fetched["state"], "failed");
  EXPECT_EQ(fetched["reason"], "result_mac_mismatch");
  // The failed fetch changes the job itself: a status that was complete is now failed, and still
  // has its end time.
  EXPECT_EQ(job_status(id)["state"], "failed");
  EXPECT_FALSE(job_status(id)["ended_at"].is_null());
}

TEST_F(AdminDiagJob, ACollectorThatRaisesIsUnavailableAndTheOthersRun) {
  // Replaces the collectors from SetUp for this test; TearDown still restores the ones from before
  // the fixture.
  set_collectors_for_testing({{"admin_acl", healthy_acl}, {"admin_services", crashing_services}});
  const Json started = start_job(Json{"admin_services", "admin_acl"});
  ASSERT_EQ(settled(started["job_id"])["state"], "complete");
  const Json result = fetch_result(started["job_id"].get<std::string>())["result"];
  EXPECT_EQ(result["checks"]["admin_services"]["available"], false);
  // The reason is made from a fixed prefix and the exception's message. One crashed check is
  // counted as unavailable, and the job still completes.
  EXPECT_EQ(result["checks"]["admin_services"]["reason"], "check crashed: boom");
  EXPECT_EQ(result["checks"]["admin_acl"]["available"], true);
  EXPECT_EQ(result["counts"]["unavailable"], 1);
}

TEST_F(AdminDiagJob, AJunctionInPlaceOfTheJobsFolderRefusesTheStartAndTheWorker) {
  const std::string jobs = jobs_dir(true);
  const std::string elsewhere = "C:\\Users\\Public\\planted";
  testing::mkdirs(elsewhere);
  // From here on, paths under the jobs folder lead to a folder elsewhere. The parent has to notice
  // this before it creates a job there.
  ASSERT_EQ(platform::sim::files_control::make_junction_in_place(jobs, elsewhere), 0u);
  EXPECT_EQ(start_job(Json{"admin_acl"})["reason"], "job_dir_escape");
  // The job's folder is made behind the junction, so a missing folder cannot be the worker's
  // ground for refusing. No result may be written through the junction either.
  testing::mkdirs(wp::join(elsewhere, "job-1"));
  EXPECT_EQ(run_worker({"tavrin.exe", "--admin-diag-worker", "job-1", std::string(64, 'a')},
                       [] { return std::string(32, 'k'); }),
            kWorkerBadInput);
  EXPECT_FALSE(testing::exists(wp::join(wp::join(elsewhere, "job-1"), RESULT_NAME)));
}

TEST_F(AdminDiagJob, TheWorkerWithoutItsArgumentsOrFormsAnswersTwo) {
  // In turn: no identifier, no nonce, an identifier of 65 characters, a nonce in capitals, and a
  // well-formed pair for a job that has no folder. In each case the worker ends with
  // kWorkerBadInput.
  for (const std::vector<std::string>& argv : std::vector<std::vector<std::string>>{
           {"tavrin.exe", "--admin-diag-worker"},
           {"tavrin.exe", "--admin-diag-worker", "job-1"},
           {"tavrin.exe", "--admin-diag-worker", std::string(65, 'a'), std::string(64, 'a')},
           {"tavrin.exe", "--admin-diag-worker", "job-1", std::string(64, 'A')},
           {"tavrin.exe", "--admin-diag-worker", "no-such-job", std::string(64, 'a')}})
    EXPECT_EQ(run_worker(argv, [] { return std::string(32, 'k'); }), kWorkerBadInput) << argv.size();
}

}  // namespace
}  // namespace tavrin::diag::admin_diagnostics
