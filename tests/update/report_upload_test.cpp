// The results upload: the shipped answer (unavailable, nothing written or
// sent), the dry run's payload, and, with the receiver switched on through
// the test seam, the send against the simulated product site, the
// acknowledgement, the retry ladder, the upload session rule, the consent
// gate, the state files and the poller.
#include "update/report_upload.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "capture/benchmark_fps.h"
#include "capture/benchmark_results.h"
#include "core/cadence_governor.h"
#include "core/log_capture.h"
#include "core/paths.h"
#include "support/sim_files.h"
#include "support/sim_fixture.h"
#include "support/watched_files.h"
#include "tavrin/platform/environment.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/sim/files_control.h"
#include "tavrin/platform/sim/http_control.h"
#include "tavrin/platform/sim/time_control.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::update::report_upload {
namespace {

namespace sim = platform::sim;
namespace bm = capture::benchmark;

constexpr const char* kAck = R"({"accepted": true, "stored": true, "schema": 1})";
constexpr double kAfterRun = 1790000000.5;
constexpr double kNow = 1790003600.0;

class ResultsUpload : public testing::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    reset_for_testing();
    // The wall clock stands still unless a test moves it.
    sim::clock_control().set_manual(true);
    sim::clock_control().set_wall_ns(static_cast<std::int64_t>(kNow * 1e9));
    Services s;
    s.consent_granted = [this] {
      ++consent_reads;
      return consent == "granted";
    };
    s.consent_state = [this] { return consent; };
    s.consent_generation = [this] {
      ++generation_reads;
      return generation;
    };
    s.consent_dispatch = [this](std::uint64_t expected, const std::function<void()>& send) {
      if (expected != generation || consent != "granted") return false;
      send();
      return true;
    };
    s.system_report = [this] {
      ++reports;
      if (on_report) on_report();
      return core::Json{{"os", "Windows 11 (C:\\Users\\Alex\\AppData)"},
                        {"cpu_name", "Alex's AMD Ryzen 7 7800X3D"},
                        {"cpu_vendor", "AMD"},
                        {"cores", 16},
                        {"ram_gb", 32.0},
                        {"support_level", "supported"},
                        {"capacity", {{"cores", 16}, {"ram_gb", 32.0}, {"tier", "high"}}}};
    };
    set_services(std::move(s));
  }
  void TearDown() override {
    reset_for_testing();
    set_services({});
    sim::clock_control().set_manual(false);
    SimTest::TearDown();
  }

  // A ready comparison whose after run was stored at `after_ts`.
  static void compare_ready(double after_ts = kAfterRun) {
    ASSERT_TRUE(bm::save_results(
        core::Json{{"baseline", {{"score", 61}, {"score_version", 2}, {"timestamp", after_ts - 900}}},
                   {"after", {{"score", 70}, {"score_version", 2}, {"timestamp", after_ts}}}}));
  }
  void serve(sim::SimHttpRoute route, sim::SimHttpFault host_fault = sim::SimHttpFault::none) {
    route.method = "POST";
    route.path = "/api/results";
    sim::set_http_host(sim().root(), {"tavrin.gg", host_fault, {route}});
  }
  void answer(const std::string& body, int status = 200) {
    sim::SimHttpRoute r;
    r.status = status;
    r.body = body;
    serve(r);
  }
  static core::Json record(const AttemptResult& r) {
    core::Json j;
    to_json(j, r);
    return j;
  }
  static std::vector<std::string> data_files() {
    std::vector<std::string> names;
    const auto list = platform::files().list_directory(core::paths::data_dir());
    if (list.ok())
      for (const auto& f : list.value) names.push_back(f.name);
    return names;
  }

  std::string consent = "granted";
  std::uint64_t generation = 7;
  int consent_reads = 0;
  int generation_reads = 0;
  int reports = 0;
  std::function<void()> on_report;
};

const std::string kSession = "compare-1790000000.5";

TEST_F(ResultsUpload, TheShippedReceiverAnswersUnavailableAndNothingLeavesOrIsWritten) {
  const Availability a = availability();
  EXPECT_FALSE(a.available);
  EXPECT_EQ(a.message,
            "Automatic result sharing is not available in this beta. You can export a report locally and "
            "choose whether to share it.");
  compare_ready();
  answer(kAck);
  const std::vector<std::string> before = data_files();
  consent = "declined";
  EXPECT_EQ(record(maybe_send_results()), (core::Json{{"sent", false}, {"reason", "no_consent"}}));
  consent = "granted";
  EXPECT_EQ(record(maybe_send_results()), (core::Json{{"sent", false}, {"reason", "unavailable"}}));
  EXPECT_EQ(record(maybe_send_results(false, kSession)),
            (core::Json{{"sent", false}, {"reason", "unavailable"}}));
  const auto [sent, info] = send_results(core::Json{{"app_version", "1"}});
  EXPECT_FALSE(sent);
  EXPECT_EQ(info, (core::Json{{"reason", "unavailable"}}));
  run_trigger();
  EXPECT_EQ(reports, 0);  // nothing was built
  EXPECT_TRUE(sim::http_requests(sim().root()).empty());
  EXPECT_EQ(data_files(), before);
  EXPECT_FALSE(testing::exists(sent_path()));
  EXPECT_FALSE(testing::exists(retry_path()));
}

TEST_F(ResultsUpload, ADryRunBuildsTheScrubbedPayloadInOrderAndSendsNothing) {
  compare_ready();
  const AttemptResult r = maybe_send_results(true);
  ASSERT_EQ(r.reason, Reason::dry_run) << record(r).dump();
  EXPECT_TRUE(r.sent);
  EXPECT_EQ(r.info["dry_run"], true);
  EXPECT_EQ(r.info["url"], "https://tavrin.gg/api/results");
  const core::Json payload = build_results();
  EXPECT_EQ(r.info["bytes"], core::dump_json(payload).text.size());
  std::vector<std::string> keys;
  for (const auto& [k, v] : payload.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"app_version", "tier", "specs", "improved", "prior_state",
                                            "consent"}));  // no frame-rate result: no fps
  EXPECT_EQ(payload["tier"], "high");
  EXPECT_EQ(payload["consent"], "granted");
  EXPECT_EQ(payload["specs"], (core::Json{{"cpu", "<user>'s AMD Ryzen 7 7800X3D"},
                                          {"vendor", "AMD"},
                                          {"cores", 16},
                                          {"ram_gb", 32.0},
                                          {"os", "Windows 11 (C:\\Users\\<user>\\AppData)"},
                                          {"support", "supported"}}));
  const core::Json& improved = payload["improved"];
  EXPECT_EQ(improved["ran_optimize"], true);
  EXPECT_EQ(improved["before_score"], 61);
  EXPECT_EQ(improved["after_score"], 70);
  EXPECT_EQ(improved["score_delta"], 9);
  EXPECT_TRUE(improved.contains("vs_original"));
  for (const char* k : {"confidence", "non_stock", "foreign_signal", "other_optimizers"})
    EXPECT_TRUE(payload["prior_state"].contains(k)) << k;
  EXPECT_EQ(payload.dump().find("Alex"), std::string::npos);
  EXPECT_TRUE(sim::http_requests(sim().root()).empty());
  EXPECT_FALSE(testing::exists(sent_path()));
  EXPECT_FALSE(testing::exists(retry_path()));
}

TEST_F(ResultsUpload, AReadyFrameRateResultAddsItsMeasurementAndAnUnreadyOneNothing) {
  auto window = [](double avg, double p1, double at) {
    return core::Json{
        {"process", "game.exe"}, {"fps_avg", avg}, {"fps_p1", p1}, {"duration_s", 20}, {"captured_at", at}};
  };
  core::Json doc = {{"baseline", {{"score", 61}, {"timestamp", kAfterRun - 900}}},
                    {"after", {{"score", 70}, {"timestamp", kAfterRun}}},
                    {"fps_vouch",
                     {{"schema_version", bm::FPS_SCHEMA_VERSION},
                      {"result_id", std::string(32, 'a')},
                      {"game_label", "Alex Arena"},
                      {"before", {window(100, 70, 1), window(102, 71, 2), window(101, 69, 3)}},
                      {"after", {window(120, 80, 10), window(121, 82, 11), window(119, 81, 12)}}}}};
  ASSERT_TRUE(bm::save_results(doc));
  const core::Json fps = build_results()["fps"];
  std::vector<std::string> keys;
  for (const auto& [k, v] : fps.items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"game", "tool", "tool_line", "window_seconds", "aggregation",
                                      "before_fps_avg", "before_fps_p1", "after_fps_avg", "after_fps_p1",
                                      "delta", "noise_thresholds", "windows", "positive", "significant"}));
  EXPECT_EQ(fps["game"], "<user> Arena");
  EXPECT_EQ(fps["before_fps_avg"], 101.0);
  EXPECT_EQ(fps["after_fps_p1"], 81.0);
  EXPECT_EQ(fps["windows"], (core::Json{{"before", 3}, {"after", 3}}));
  EXPECT_EQ(fps["positive"], true);
  EXPECT_EQ(fps["delta"], bm::fps_result()["measurement"]["delta"]);

  doc["fps_vouch"]["after"].erase(2);  // two windows: not ready
  ASSERT_TRUE(bm::save_results(doc));
  EXPECT_FALSE(build_results().contains("fps"));
}

TEST_F(ResultsUpload, WithoutAReadyComparisonThereIsNoSessionAndNothingIsBuilt) {
  set_receiver_available_for_testing(true);
  EXPECT_EQ(current_upload_session_id(), "");
  EXPECT_EQ(maybe_send_results(true).reason, Reason::no_upload_session);
  EXPECT_EQ(maybe_send_results().reason, Reason::no_upload_session);
  ASSERT_TRUE(bm::save_results(core::Json{{"baseline", {{"score", 61}, {"timestamp", kAfterRun}}}}));
  EXPECT_EQ(maybe_send_results().reason, Reason::no_upload_session);
  EXPECT_EQ(reports, 0);
  compare_ready();
  EXPECT_EQ(current_upload_session_id(), kSession);
}

TEST_F(ResultsUpload, OnlyAnExactAcknowledgementCountsAsSent) {
  set_receiver_available_for_testing(true);
  compare_ready();
  struct Case {
    const char* name;
    std::string body;
    int status;
  };
  const std::vector<Case> failures = {
      {"schema 2", R"({"accepted": true, "stored": true, "schema": 2})", 200},
      {"no stored", R"({"accepted": true, "schema": 1})", 200},
      {"stored as a text", R"({"accepted": true, "stored": "true", "schema": 1})", 200},
      {"schema as a fraction", R"({"accepted": true, "stored": true, "schema": 1.0})", 200},
      {"4097 bytes", std::string(kAck) + std::string(4097 - std::string(kAck).size(), ' '), 200},
      {"an error status", kAck, 500},
      {"not JSON", "<html>ok</html>", 200},
      {"NaN", R"({"accepted": true, "stored": true, "schema": 1, "x": NaN})", 200},
  };
  for (const Case& c : failures) {
    reset_sent();
    answer(c.body, c.status);
    const AttemptResult r = maybe_send_results();
    EXPECT_EQ(r.reason, Reason::send_failed) << c.name << ": " << record(r).dump();
    EXPECT_FALSE(r.sent) << c.name;
    ASSERT_TRUE(r.retry) << c.name;
    EXPECT_EQ(r.retry->attempts, 1) << c.name;
    EXPECT_FALSE(already_sent(kSession)) << c.name;
  }

  // 4096 bytes with blanks are still an acknowledgement; it counts as sent,
  // writes the marker and clears the retry state.
  reset_sent();
  answer("{}");
  ASSERT_EQ(maybe_send_results().retry->attempts, 1);
  sim::clock_control().set_wall_ns(static_cast<std::int64_t>((kNow + 60) * 1e9));
  answer(std::string(kAck) + std::string(4096 - std::string(kAck).size(), ' '));
  sim::clear_http_requests(sim().root());
  const AttemptResult ok = maybe_send_results();
  EXPECT_EQ(
      record(ok),
      (core::Json{{"sent", true}, {"reason", "sent"}, {"info", {{"status", 200}, {"acknowledged", true}}}}));
  EXPECT_EQ(testing::text_of(sent_path()), R"({"session_id": "compare-1790000000.5"})");
  EXPECT_FALSE(testing::exists(retry_path()));
  EXPECT_TRUE(already_sent());
  EXPECT_EQ(maybe_send_results().reason, Reason::already_sent);

  const auto seen = sim::http_requests(sim().root());
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].url, "https://tavrin.gg/api/results");
  EXPECT_TRUE(seen[0].system_proxy);
  ASSERT_TRUE(seen[0].body);
  const core::Json body = core::Json::parse(*seen[0].body);
  EXPECT_EQ(body["specs"]["cpu"], "<user>'s AMD Ryzen 7 7800X3D");
  EXPECT_EQ(seen[0].body->find("Alex"), std::string::npos);
  std::vector<std::string> headers;
  for (const auto& h : seen[0].headers) headers.push_back(h.name + ": " + h.value);
  EXPECT_EQ(headers, (std::vector<std::string>{"User-Agent: Tavrin-Desktop", "Content-Type: application/json",
                                               "Content-Length: " + std::to_string(seen[0].body->size())}));
}

TEST_F(ResultsUpload, FailuresWaitSixtyThenThreeHundredSecondsAndTheThirdEndsTheSession) {
  set_receiver_available_for_testing(true);
  compare_ready();
  sim::SimHttpRoute down;
  serve(down, sim::SimHttpFault::cannot_connect);
  testing::LogCapture log;
  auto at = [](double s) { sim::clock_control().set_wall_ns(static_cast<std::int64_t>(s * 1e9)); };

  AttemptResult r = maybe_send_results();
  EXPECT_EQ(record(r), (core::Json{{"sent", false},
                                   {"reason", "send_failed"},
                                   {"info", {{"error", "WinHTTP error 12029"}}},
                                   {"session_id", kSession},
                                   {"attempts", 1},
                                   {"next_attempt", kNow + 60}}));
  EXPECT_EQ(log.messages().back(), "results upload failed: WinHTTP error 12029");
  EXPECT_FALSE(can_retry_results(kSession, kNow + 59.9));
  EXPECT_TRUE(can_retry_results(kSession, kNow + 60));
  at(kNow + 59);
  r = maybe_send_results();
  EXPECT_EQ(r.reason, Reason::retry_backoff);
  EXPECT_EQ(r.retry->attempts, 1);

  at(kNow + 60);
  r = maybe_send_results();
  ASSERT_EQ(r.reason, Reason::send_failed);
  EXPECT_EQ(r.retry->attempts, 2);
  EXPECT_EQ(r.retry->next_attempt, kNow + 360);
  at(kNow + 359);
  EXPECT_EQ(maybe_send_results().reason, Reason::retry_backoff);
  at(kNow + 360);
  r = maybe_send_results();
  EXPECT_EQ(r.retry->attempts, 3);
  EXPECT_EQ(r.retry->next_attempt, kNow + 2160);
  at(kNow + 100000);
  answer(kAck);
  r = maybe_send_results();
  EXPECT_EQ(r.reason, Reason::retry_exhausted);
  EXPECT_EQ(r.retry->attempts, 3);
  EXPECT_FALSE(can_retry_results(kSession));
  EXPECT_FALSE(already_sent(kSession));
  EXPECT_EQ(testing::text_of(retry_path()),
            R"({"session_id": "compare-1790000000.5", "attempts": 3, "next_attempt": 1790005760.0})");

  // A new comparison is a new session with a fresh allowance.
  compare_ready(kAfterRun + 5000);
  r = maybe_send_results();
  EXPECT_EQ(r.reason, Reason::sent) << record(r).dump();
  EXPECT_TRUE(already_sent("compare-1790005000.5"));
  EXPECT_FALSE(already_sent(kSession));
}

TEST_F(ResultsUpload, AMarkerOrRetryStateOfAnotherSessionIsIgnored) {
  set_receiver_available_for_testing(true);
  compare_ready();
  testing::put(sent_path(), R"({"session_id": "compare-1"})");
  testing::put(retry_path(), R"({"session_id": "compare-1", "attempts": 3, "next_attempt": 9e18})");
  EXPECT_FALSE(already_sent());
  EXPECT_EQ(retry_state(kSession).attempts, 0);
  EXPECT_TRUE(can_retry_results());
  answer(kAck);
  EXPECT_EQ(maybe_send_results().reason, Reason::sent);
  // The other session's retry state is left as it was.
  EXPECT_EQ(testing::text_of(retry_path()),
            R"({"session_id": "compare-1", "attempts": 3, "next_attempt": 9e18})");
}

TEST_F(ResultsUpload, StateFilesThatDoNotReadAsTheirShapeGiveNoAttemptsAndNoWait) {
  const std::vector<std::string> states = {
      "",
      "{damaged",
      "[1, 2]",
      R"({"session_id": "compare-1790000000.5", "attempts": "2", "next_attempt": 0})",
      R"({"session_id": "compare-1790000000.5", "attempts": true, "next_attempt": 0})",
      R"({"session_id": "compare-1790000000.5", "attempts": 1.5, "next_attempt": 0})",
      R"({"session_id": "compare-1790000000.5", "attempts": 2, "next_attempt": NaN})",
      R"({"session_id": "compare-1790000000.5", "attempts": 2, "attempts": 2, "next_attempt": 1})",
      "\xEF\xBB\xBF{\"session_id\": \"compare-1790000000.5\", \"attempts\": 2, \"next_attempt\": 1}",
      R"({"session_id": 5, "attempts": 2, "next_attempt": 1})",
      R"({"session_id": "compare-1790000000.5", "attempts": 2, "next_attempt": 1})" + std::string(4096, ' '),
  };
  for (const std::string& s : states) {
    testing::put(retry_path(), s);
    const RetryState r = retry_state(kSession);
    EXPECT_EQ(r.attempts, 0) << s;
    EXPECT_EQ(r.next_attempt, 0) << s;
  }
  testing::put(retry_path(), R"({"session_id": "compare-1790000000.5", "attempts": -4, "next_attempt": -1})");
  EXPECT_EQ(retry_state(kSession).attempts, 0);
  testing::put(retry_path(), R"({"session_id": "compare-1790000000.5", "attempts": 2})");
  EXPECT_EQ(retry_state(kSession).attempts, 2);  // an absent number is 0
  EXPECT_EQ(retry_state("").attempts, 0);
  testing::put(sent_path(), "{}");  // an older empty marker: nothing was sent
  EXPECT_FALSE(already_sent(kSession));
  EXPECT_FALSE(already_sent(""));
}

TEST_F(ResultsUpload, ConsentWithdrawnWhileThePayloadIsBuiltSendsNothing) {
  set_receiver_available_for_testing(true);
  compare_ready();
  answer(kAck);
  on_report = [this] { ++generation; };  // a decline and a new grant meanwhile
  for (bool dry : {false, true}) {
    const AttemptResult r = maybe_send_results(dry);
    EXPECT_EQ(record(r), (core::Json{{"sent", false}, {"reason", "consent_changed"}})) << dry;
  }
  EXPECT_TRUE(sim::http_requests(sim().root()).empty());
  EXPECT_FALSE(testing::exists(sent_path()));
  EXPECT_FALSE(testing::exists(retry_path()));
}

TEST_F(ResultsUpload, AFailedBuildUsesAnAttemptExceptInADryRun) {
  set_receiver_available_for_testing(true);
  compare_ready();
  on_report = [] { throw std::runtime_error("WMI is not answering"); };
  testing::LogCapture log;
  AttemptResult r = maybe_send_results(true);
  EXPECT_EQ(record(r),
            (core::Json{{"sent", false}, {"reason", "build_failed"}, {"error", "WMI is not answering"}}));
  EXPECT_FALSE(testing::exists(retry_path()));
  r = maybe_send_results();
  EXPECT_EQ(r.reason, Reason::build_failed);
  EXPECT_EQ(r.error, "WMI is not answering");
  EXPECT_EQ(r.retry->attempts, 1);
  EXPECT_EQ(log.messages().back(), "results build failed: WMI is not answering");
  EXPECT_TRUE(sim::http_requests(sim().root()).empty());
}

TEST_F(ResultsUpload, StateGoesThroughADotTavrinTemporaryAndARenameAndAFailureIsLogged) {
  set_receiver_available_for_testing(true);
  compare_ready();
  answer("{}");
  {
    testing::WatchFiles watch;
    ASSERT_EQ(maybe_send_results().reason, Reason::send_failed);
    ASSERT_EQ(watch->moves.size(), 1u);
    const std::string temp = platform::winpath::filename(watch->moves[0].first);
    EXPECT_EQ(platform::winpath::parent(watch->moves[0].first), core::paths::data_dir());
    EXPECT_EQ(temp.rfind(".tavrin-", 0), 0u) << temp;
    EXPECT_EQ(temp.size(), std::string(".tavrin-").size() + 16 + 4) << temp;
    EXPECT_EQ(temp.substr(temp.size() - 4), ".tmp");
    EXPECT_EQ(watch->moves[0].second, retry_path());
  }
  const std::optional<std::string> kept = testing::text_of(retry_path());
  sim::files_control::fail_flushes(1);
  sim::clock_control().set_wall_ns(static_cast<std::int64_t>((kNow + 60) * 1e9));
  testing::LogCapture log;
  const AttemptResult r = maybe_send_results();
  EXPECT_EQ(r.retry->attempts, 1);  // the state the file still holds
  bool logged = false;
  for (const std::string& m : log.messages())
    logged = logged || m.rfind("could not save results upload state: ", 0) == 0;
  EXPECT_TRUE(logged);
  EXPECT_EQ(testing::text_of(retry_path()), kept);
  for (const std::string& name : data_files()) EXPECT_EQ(name.find(".tavrin-"), std::string::npos) << name;
}

TEST_F(ResultsUpload, AMarkerThatCannotBeWrittenLeavesTheRetryStateForAnotherTry) {
  set_receiver_available_for_testing(true);
  compare_ready();
  answer("{}");
  ASSERT_EQ(maybe_send_results().retry->attempts, 1);
  const std::optional<std::string> kept = testing::text_of(retry_path());
  sim::clock_control().set_wall_ns(static_cast<std::int64_t>((kNow + 60) * 1e9));
  answer(kAck);
  sim::files_control::fail_flushes(1);
  const AttemptResult r = maybe_send_results();
  EXPECT_TRUE(r.sent);  // the receiver has it
  EXPECT_EQ(r.reason, Reason::sent);
  EXPECT_FALSE(testing::exists(sent_path()));
  EXPECT_EQ(testing::text_of(retry_path()), kept);
  EXPECT_TRUE(can_retry_results());
}

TEST_F(ResultsUpload, TheAddressIsTheProductSitesUnlessOverriddenFromSource) {
  auto& env = platform::environment();
  ASSERT_EQ(env.set_environment_variable(URL_ENV, "http://127.0.0.1:9/r"), 0u);
  core::paths::override_frozen_for_testing(false);
  EXPECT_EQ(results_url(), "http://127.0.0.1:9/r");
  core::paths::override_frozen_for_testing(true);
  EXPECT_EQ(results_url(), "https://tavrin.gg/api/results");
  core::paths::override_frozen_for_testing(std::nullopt);
  (void)env.set_environment_variable(URL_ENV, std::nullopt);
  EXPECT_EQ(results_url(), "https://tavrin.gg/api/results");
}

TEST_F(ResultsUpload, ThePollerIsOneGovernedLoopAndADeclinedTickReadsOnlyTheConsent) {
  compare_ready();
  consent = "declined";
  auto& clock = sim::clock_control();
  start_poller();
  start_poller();
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  bool found = false;
  for (const auto& loop : core::cadence_governor::status().loops) {
    if (loop.name != LOOP_NAME) continue;
    found = true;
    EXPECT_EQ(loop.kind, core::cadence_governor::LoopKind::poll);
    EXPECT_EQ(loop.base_s, 300);
    EXPECT_EQ(loop.ceiling_s, 1800);
    EXPECT_EQ(loop.reports, 1);
  }
  EXPECT_TRUE(found);
  EXPECT_EQ(consent_reads, 1);
  EXPECT_EQ(generation_reads, 0);
  EXPECT_EQ(reports, 0);

  // Granted, with the receiver on: the next tick sends this session's report.
  consent = "granted";
  set_receiver_available_for_testing(true);
  answer(kAck);
  ASSERT_TRUE(testing::advance_past_sleep(std::chrono::seconds(300)));
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  EXPECT_TRUE(already_sent(kSession));
  EXPECT_EQ(sim::http_requests(sim().root()).size(), 1u);
  EXPECT_TRUE(stop_poller(30.0));
  found = false;
  for (const auto& loop : core::cadence_governor::status().loops) found = found || loop.name == LOOP_NAME;
  EXPECT_FALSE(found);
}

TEST_F(ResultsUpload, ATickSwallowsEveryFailure) {
  set_receiver_available_for_testing(true);
  compare_ready();
  on_report = [] { throw std::runtime_error("boom"); };
  EXPECT_NO_THROW(run_trigger());
  EXPECT_EQ(retry_state(kSession).attempts, 1);
  set_services({});  // no consent answer at all: nothing happens
  EXPECT_NO_THROW(run_trigger());
  EXPECT_EQ(maybe_send_results().reason, Reason::no_consent);
}

TEST(ResultsUploadAcknowledgement, OnlyTheExactObjectAcknowledges) {
  struct Case {
    std::string body;
    bool acknowledged;
    bool error;
  };
  const std::vector<Case> cases = {
      {kAck, true, false},
      {R"({"schema": 1, "stored": true, "accepted": true, "extra": [1]})", true, false},
      {R"({"accepted": 1, "stored": true, "schema": 1})", false, false},
      {R"({"accepted": true, "stored": true, "schema": true})", false, false},
      {R"({"accepted": true, "stored": true, "schema": "1"})", false, false},
      {R"([{"accepted": true, "stored": true, "schema": 1}])", false, false},
      {R"({"accepted": true, "accepted": true, "stored": true, "schema": 1})", false, true},
      {"\xEF\xBB\xBF" + std::string(kAck), false, true},
      {"", false, true},
      {std::string(kAck) + std::string(4097, ' '), false, true},
  };
  for (const Case& c : cases) {
    const Acknowledgement a = read_acknowledgement(c.body);
    EXPECT_EQ(a.acknowledged, c.acknowledged) << c.body.substr(0, 80);
    EXPECT_EQ(!a.error.empty(), c.error) << c.body.substr(0, 80);
  }
}

}  // namespace
}  // namespace tavrin::update::report_upload
