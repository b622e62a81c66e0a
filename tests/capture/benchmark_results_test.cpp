// The benchmark's results store and comparison against a simulated PC: the
// signs of prior optimization (registry, fsutil and sc stand-ins, and the
// text-only reader of sc's answer).
#include "capture/benchmark_results.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "capture/benchmark_answers.h"
#include "capture/network_probe.h"
#include "core/base_commands.h"
#include "core/capacity.h"
#include "core/log_hook.h"
#include "core/paths.h"
#include "support/sim_files.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/registry.h"
#include "tavrin/platform/services.h"
#include "tavrin/platform/sim/files_control.h"
#include "tavrin/platform/sim/registry_control.h"
#include "tavrin/platform/sim/services_control.h"
#include "tavrin/platform/sim/tools_control.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::capture::benchmark {
namespace {

namespace pf = tavrin::platform;
namespace preg = tavrin::platform::reg;

// Checks how signs of earlier tuning are found and how benchmark runs are stored and compared. The
// sign tests change the simulated registry, services or tool answers and then call the detector.
// The store tests give run_and_store fixed measuring stages, inspect the saved document and count
// timer calls to learn how many runs were made. The comparison tests build documents in memory and
// pass them to compare_document or its helpers. Steps within a test share one simulated machine,
// so later expectations build on what earlier steps wrote.
TEST(ScQueryReader, StatesByTheirStateLine) {
  // The bracketed flags under the state contain STOPPABLE and NOT_PAUSABLE, so a reader that
  // searched the whole text for pieces of state words could take this running service for a
  // stopped or paused one.
  const std::string running =
      "\r\nSERVICE_NAME: SysMain \r\n        TYPE               : 20  WIN32_SHARE_PROCESS  \r\n"
      "        STATE              : 4  RUNNING \r\n"
      "                                (STOPPABLE, NOT_PAUSABLE, ACCEPTS_SHUTDOWN)\r\n"
      "        WIN32_EXIT_CODE    : 0  (0x0)\r\n        CHECKPOINT         : 0x0\r\n";
  const std::string stopped_lf =
      "\nSERVICE_NAME: SysMain\n        TYPE               : 20  WIN32_SHARE_PROCESS\n"
      "        STATE              : 1  STOPPED\n        WIN32_EXIT_CODE    : 1077  (0x435)\n";
  struct Case {
    const char* name;
    std::string text;
    ScState want;
  };
  // A state is accepted only from a single STATE line whose number and word agree. In "4  STOPPED"
  // the number belongs to one state and the word to another, and two STATE lines leave no way to
  // choose, so both give unreadable instead of a guess.
  const std::vector<Case> cases = {
      {"running CRLF", running, ScState::running},
      {"stopped LF", stopped_lf, ScState::stopped},
      {"stopped with a byte-order mark", "\xEF\xBB\xBF" + stopped_lf, ScState::stopped},
      {"pending", "STATE : 3  STOP_PENDING\r\n", ScState::pending},
      {"paused", "STATE : 7  PAUSED\r\n", ScState::paused},
      {"missing service",
       "[SC] EnumQueryServicesStatus:OpenService FAILED 1060:\r\n\r\nThe specified service does not exist as "
       "an "
       "installed service.\r\n\r\n",
       ScState::unreadable},
      {"German labels", "DIENST_NAME: SysMain\r\n        STATUS             : 1  STOPPED\r\n",
       ScState::unreadable},
      {"number and word disagree", "STATE : 4  STOPPED\r\n", ScState::unreadable},
      {"two state lines", "STATE : 1  STOPPED\r\nSTATE : 4  RUNNING\r\n", ScState::unreadable},
      {"word only", "STATE : STOPPED\r\n", ScState::unreadable},
      {"empty", "", ScState::unreadable},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_sc_query_state(c.text), c.want) << c.name;
}

// The helpers keep no state of their own: reg() makes a new control over the same simulated root
// on each call, so a poked value is there for later controls and for the code under test.
class PriorOptimization : public testing::SimTest {
 protected:
  pf::sim::RegistryControl reg() { return pf::sim::RegistryControl(sim().root()); }
  void dword(pf::RootKey root, const std::string& path, const std::string& name, std::uint32_t v) {
    reg().poke(root, path, name, preg::dword_value(v));
  }
  // Sets all seven signs, six in the registry and one in the services. The tests that call this
  // rely on that total, so a new sign here also changes their expected lists and counts.
  void tweak_everything() {
    dword(pf::RootKey::local_machine, "SYSTEM\\CurrentControlSet\\Control\\PriorityControl",
          "Win32PrioritySeparation", 38);
    dword(pf::RootKey::local_machine,
          "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Multimedia\\SystemProfile",
          "SystemResponsiveness", 0);
    dword(pf::RootKey::local_machine, "SYSTEM\\CurrentControlSet\\Control\\FileSystem",
          "NtfsDisable8dot3NameCreation", 1);
    dword(pf::RootKey::local_machine, "SYSTEM\\CurrentControlSet\\Control\\FileSystem",
          "NtfsDisableLastAccessUpdate", 0x80000001u);
    dword(pf::RootKey::local_machine,
          "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Memory Management", "DisablePagingExecutive",
          1);
    dword(pf::RootKey::current_user, "System\\GameConfigStore", "GameDVR_Enabled", 0);
    pf::sim::ServicesControl(sim().root()).set_state("SysMain", pf::svc::stopped);
  }
};

TEST_F(PriorOptimization, StockMachineShowsNoSign) {
  EXPECT_EQ(detect_prior_optimization(), (std::pair<int, std::vector<std::string>>{0, {}}));
}

TEST_F(PriorOptimization, EverySignInItsOrderWithItsText) {
  tweak_everything();
  const std::vector<std::string> want = {"Win32PrioritySeparation=38 (default 2)",
                                         "SystemResponsiveness=0 (default 20)",
                                         "8.3 filename creation disabled",
                                         "Last-access updates disabled",
                                         "Paging Executive disabled",
                                         "Game DVR disabled",
                                         "SysMain (SuperFetch) not running"};
  EXPECT_EQ(detect_prior_optimization(), (std::pair<int, std::vector<std::string>>{7, want}));
}

// Only the user's own choice to turn last-access updates off is a sign: the
// values Windows manages itself (2, 3) are what a stock PC holds.
TEST_F(PriorOptimization, OnlyAUserManagedLastAccessSettingIsASign) {
  const std::pair<std::uint32_t, bool> values[] = {
      {0x80000000u, false}, {0x80000001u, true}, {0x80000002u, false}, {0x80000003u, false}};
  for (const auto& [value, sign] : values) {
    dword(pf::RootKey::local_machine, "SYSTEM\\CurrentControlSet\\Control\\FileSystem",
          "NtfsDisableLastAccessUpdate", value);
    EXPECT_EQ(prior_optimization_signs(),
              sign ? std::vector<std::string>{"Last-access updates disabled"} : std::vector<std::string>{})
        << value;
  }
  // The tool's own lines, in English and German, with CRLF and a byte-order mark.
  const std::pair<const char*, bool> answers[] = {
      {"DisableLastAccess = 3  (System Managed, Disabled)\r\n", false},
      {"DisableLastAccess = 2  (System Managed, Enabled)\r\n", false},
      {"DisableLastAccess = 1  (User Managed, Disabled)\r\n", true},
      {"\xEF\xBB\xBF"
       "DisableLastAccess = 1  (Vom Benutzer verwaltet, deaktiviert)\r\n",
       true},
      {"DisableLastAccess = 3  (Vom System verwaltet, deaktiviert)\r\n", false},
  };
  for (const auto& [answer, sign] : answers) {
    pf::sim::script_tool(sim().root(), "fsutil", {answer, "", 0});
    const std::vector<std::string> signs = prior_optimization_signs();
    EXPECT_EQ(std::count(signs.begin(), signs.end(), "Last-access updates disabled"), sign ? 1 : 0) << answer;
  }
}

// All seven signs are set first, so one missing from the result was lost through a failed read.
// Four go: the denied key takes Win32PrioritySeparation, fsutil takes the 8.3 and last-access
// signs, and sc takes SysMain although its text has the word STOPPED. That leaves 7 - 4 = 3.
TEST_F(PriorOptimization, WhatCannotBeReadGivesNoSign) {
  tweak_everything();
  pf::sim::RegFault denied;
  denied.path = "SYSTEM\\CurrentControlSet\\Control\\PriorityControl";
  reg().inject(denied);
  pf::sim::script_tool(sim().root(), "sc", {"garbage STOPPED\r\n", "", 1});
  pf::sim::script_tool(sim().root(), "fsutil", {"", "", 1});
  const std::vector<std::string> want = {"SystemResponsiveness=0 (default 20)", "Paging Executive disabled",
                                         "Game DVR disabled"};
  EXPECT_EQ(prior_optimization_signs(), want);
}

TEST_F(PriorOptimization, ScStandInAnswersFromTheServiceState) {
  core::CommandResult running = core::run_cmd(std::vector<std::string>{"sc", "query", "SysMain"});
  EXPECT_TRUE(running.ok);
  EXPECT_NE(running.output.find("SERVICE_NAME: SysMain"), std::string::npos) << running.output;
  EXPECT_EQ(parse_sc_query_state(running.output), ScState::running) << running.output;
  pf::sim::ServicesControl(sim().root()).set_state("SysMain", pf::svc::stopped);
  EXPECT_EQ(parse_sc_query_state(core::run_cmd(std::vector<std::string>{"sc", "query", "SysMain"}).output),
            ScState::stopped);
  // Uninstalled: sc's own error and exit code, no state.
  pf::sim::ServicesControl(sim().root()).uninstall("SysMain");
  core::CommandResult gone = core::run_cmd(std::vector<std::string>{"sc", "query", "SysMain"});
  EXPECT_FALSE(gone.ok);
  EXPECT_NE(gone.output.find("FAILED 1060"), std::string::npos) << gone.output;
  EXPECT_EQ(parse_sc_query_state(gone.output), ScState::unreadable);
}

TEST_F(PriorOptimization, GermanScAnswerGivesNoSign) {
  tweak_everything();
  reg().poke(pf::RootKey::local_machine, "SYSTEM\\CurrentControlSet\\Control\\Nls\\Language",
             "InstallLanguage", preg::sz_value("0407"));
  const std::string answer = core::run_cmd(std::vector<std::string>{"sc", "query", "SysMain"}).output;
  EXPECT_NE(answer.find("DIENST_NAME"), std::string::npos) << answer;
  const std::vector<std::string> signs = prior_optimization_signs();
  EXPECT_EQ(signs.size(), 6u);
  EXPECT_EQ(std::count(signs.begin(), signs.end(), "SysMain (SuperFetch) not running"), 0);
}

TEST_F(PriorOptimization, MachineSpecs) {
  const Json specs = machine_specs();
  ASSERT_TRUE(specs.is_object());
  // Order is checked as well as presence: sorted keys would come out as cpu, os, ram_gb, so this
  // holds only while the Json type keeps insertion order.
  EXPECT_EQ(std::vector<std::string>({"cpu", "ram_gb", "os"}),
            (std::vector<std::string>{specs.begin().key(), std::next(specs.begin()).key(),
                                      std::next(specs.begin(), 2).key()}));
  EXPECT_FALSE(specs["cpu"].get<std::string>().empty());
  EXPECT_GT(specs["ram_gb"].get<std::int64_t>(), 0);
  EXPECT_EQ(specs["os"].get<std::string>().rfind("Windows-", 0), 0u);
}

// ---- The store ------------------------------------------------------------------------------

// Collects what the benchmark logs while it lives.
class ResultsLog {
 public:
  // The sink holds a pointer to this object, so the one it replaces is kept and put back by the
  // destructor, whose body runs before lines_ is destroyed. Nested logs must end in reverse order
  // of creation.
  ResultsLog() {
    previous_ =
        core::log_hook::set_sink([this](const core::log_hook::Record& r) { lines_.push_back(r.message); });
  }
  ~ResultsLog() { core::log_hook::set_sink(std::move(previous_)); }
  bool has_prefix(const std::string& prefix) const {
    return std::any_of(lines_.begin(), lines_.end(),
                       [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
  }
  std::vector<std::string> lines_;

 private:
  core::log_hook::Sink previous_;
};

class ResultsStore : public testing::SimTest {
 protected:
  // Fixed stages: a steady timer, one spin gap and a failed network probe.
  StoreStages stages() {
    StoreStages s;
    // Frames last 1000 / fps ms, about 4.167 ms at 240 fps. A count of zero or below becomes 1, as
    // a negative number cast to std::size_t would ask for an enormous vector.
    s.run.timer = [this](int fps, int frames) {
      ++timer_calls_;
      return timer_record(fps,
                          std::vector<double>(static_cast<std::size_t>(std::max(frames, 1)), 1000.0 / fps));
    };
    s.run.spin = [](double) { return spin_record({0.01, 0.02}); };
    s.run.network = [] { return network_probe::failed_network("offline"); };
    s.signs = [] { return std::vector<std::string>{"a", "b", "c"}; };
    s.specs = [] { return Json{{"cpu", "Test CPU"}, {"ram_gb", 16}, {"os", "Windows-11-10.0.22631-SP0"}}; };
    return s;
  }
  // One run asks the timer stage twice, so halving the calls gives whole runs, noise passes
  // included.
  int runs_made() { return timer_calls_ / 2; }
  std::string path() { return results_path(); }
  int timer_calls_ = 0;
};

// The steps share one document and one timer count, so each total includes the runs before it. The
// first run is copied to original even though it is an after run.
TEST_F(ResultsStore, FirstRunBecomesTheOriginalAndOnlyBaselinesMeasureNoise) {
  const Json after = run_and_store("after", nullptr, stages());
  EXPECT_EQ(runs_made(), 1);  // an after run never measures noise
  Json doc = load_results();
  EXPECT_EQ(doc["after"], after);
  ASSERT_TRUE(doc["original"].is_object());
  EXPECT_EQ(doc["original"]["data"], after);
  EXPECT_EQ(doc["original"]["specs"]["cpu"], "Test CPU");
  EXPECT_EQ(doc["original"]["tweak_signals"], Json({"a", "b", "c"}));
  EXPECT_EQ(doc["original"]["already_tweaked"], true);
  EXPECT_FALSE(doc.contains("noise"));

  // A key this version does not know survives every update.
  doc["future_key"] = {{"kept", true}};
  ASSERT_TRUE(save_results(doc));
  const std::string text = *testing::text_of(path());
  EXPECT_EQ(text.rfind("{\n  \"after\": {\n    \"", 0), 0u) << text.substr(0, 40);

  run_and_store("baseline", nullptr, stages());
  const int passes = core::capacity::noise_passes();
  // One after run, one baseline run and at least two noise passes. With passes = 3 this is 1 + 1 +
  // 3 = 5; with passes = 1 it is 1 + 1 + 2 = 4.
  EXPECT_EQ(runs_made(), 1 + 1 + std::max(2, passes));
  doc = load_results();
  EXPECT_EQ(doc["future_key"], Json({{"kept", true}}));
  EXPECT_EQ(doc["original"]["data"], after);  // set once
  ASSERT_TRUE(doc["noise"].is_object());
  EXPECT_EQ(doc["noise"]["score_version"], 2);

  // A record of score model 2 stays; one without a version is measured anew.
  run_and_store("baseline", nullptr, stages());
  EXPECT_EQ(runs_made(), 3 + std::max(2, passes));
  doc = load_results();
  doc["noise"].erase("score_version");
  ASSERT_TRUE(save_results(doc));
  run_and_store("baseline", nullptr, stages());
  // The record without a version is not reused, so a second set of passes runs: with passes = 3, 4
  // + 2 * 3 = 10.
  EXPECT_EQ(runs_made(), 4 + 2 * std::max(2, passes));
  EXPECT_EQ(load_results()["noise"]["score_version"], 2);

  EXPECT_THROW(run_and_store("later", nullptr, stages()), std::invalid_argument);
}

TEST_F(ResultsStore, AFailedSaveIsLoggedAndTheRunStillReturned) {
  {
    ResultsLog log;
    // NaN has no form in JSON, so the save answers false and logs the cause. The inner block ends
    // this log before the next one starts, so the later check cannot be met by this message.
    EXPECT_FALSE(save_results(Json{{"bad", std::nan("")}}));
    EXPECT_TRUE(log.has_prefix("Could not save benchmark: ")) << ::testing::PrintToString(log.lines_);
  }
  // A document that exists but cannot be read is never written over.
  testing::mkdirs(path());
  ResultsLog log;
  // The results path is now a directory, so it exists but cannot be read as a document. The failed
  // save does not cost the caller the measurement: the run is still returned.
  const Json run = run_and_store("after", nullptr, stages());
  EXPECT_TRUE(run.is_object());
  EXPECT_EQ(run["score_version"], 2);
  EXPECT_TRUE(log.has_prefix("Could not save benchmark: ")) << ::testing::PrintToString(log.lines_);
  EXPECT_EQ(load_results_checked().read, ResultsRead::unreadable);
}

TEST_F(ResultsStore, DamagedDocumentsReadEmptyAndAreMovedAsideBeforeTheNextSave) {
  struct Case {
    const char* name;
    std::string text;
  };
  // In the last case the padding alone is RESULTS_MAX_BYTES long, so the 11 characters around it
  // push the text past the limit.
  const std::vector<Case> cases = {
      {"not JSON", "{\"baseline\": {"},
      {"not an object", "[1, 2]"},
      {"a field of the wrong kind", "{\"baseline\": 7}"},
      {"too large", "{\"pad\": \"" + std::string(RESULTS_MAX_BYTES, 'x') + "\"}"},
  };
  for (const Case& c : cases) {
    testing::put(path(), c.text);
    // load_results hides the damage behind an empty object; load_results_checked is the call that
    // reports it.
    EXPECT_EQ(load_results(), Json::object()) << c.name;
    EXPECT_EQ(load_results_checked().read, ResultsRead::damaged) << c.name;
    EXPECT_EQ(compare()["ready"], false) << c.name;
    ResultsLog log;
    run_and_store("after", nullptr, stages());
    EXPECT_EQ(load_results_checked().read, ResultsRead::present) << c.name;
    EXPECT_TRUE(log.has_prefix("benchmark results (")) << c.name;
    // The damaged file is kept beside the new one, byte for byte.
    auto listed = platform::files().list_directory(core::paths::data_dir());
    ASSERT_TRUE(listed.ok());
    int kept = 0;
    for (const auto& e : listed.value) {
      if (e.name.rfind(std::string(BASELINE_FILE) + ".corrupt.", 0) != 0) continue;
      ++kept;
      const std::string aside = platform::winpath::join(core::paths::data_dir(), e.name);
      EXPECT_EQ(testing::text_of(aside), c.text) << c.name;
      // Removed so that the next case again finds exactly one kept file; otherwise kept would be 2
      // in the second round.
      ASSERT_EQ(platform::files().delete_file(aside), 0u);
    }
    EXPECT_EQ(kept, 1) << c.name;
  }
}

// ---- The comparison -------------------------------------------------------------------------

Json cmp_timer(double jitter, double p99, double consistency = 90.0) {
  return Json{{"target_ms", 4.167},
              {"avg_ms", 4.2},
              {"p99_ms", p99},
              {"jitter_ms", jitter},
              {"consistency_pct", consistency},
              {"series_ms", {4.1, 4.3}},
              {"series_bucket", 1.0}};
}
// Builds one stored run. A null version leaves score_version out altogether instead of storing
// null, which gives the journey test its record without a version; a null network is stored as
// null.
Json cmp_run(int score, Json version, Json timer, Json network = nullptr) {
  Json run = {{"timer_240", std::move(timer)},
              {"jitter", {{"max_ms", 1.0}}},
              {"network", std::move(network)},
              {"mem_available_gb", 8.0},
              {"score", score}};
  if (!version.is_null()) run["score_version"] = std::move(version);
  return run;
}
// Gives each metric its built-in floor as threshold. The top-level 3.0 differs from the score's
// own entry of 2.0, so a test can tell which of the two was used.
Json cmp_noise_v2() {
  Json metrics = Json::object();
  for (const NoiseFloor& f : NOISE_FLOORS) metrics[std::string(f.metric)] = {{"threshold", f.floor}};
  return Json{{"score_version", 2}, {"threshold", 3.0}, {"metrics", metrics}};
}

// With no after run, the journey takes the baseline as the current state: 70 - 60 = 10 points
// gained. already_tweaked is false, which gives the stock label. ready stays false, since the
// before and after comparison needs both runs.
TEST(ResultsComparison, OnlyABaselineIsNotReadyButHasItsJourney) {
  const Json base = cmp_run(70, 2, cmp_timer(0.2, 5.0));
  const Json doc = {
      {"baseline", base},
      {"original",
       {{"data", cmp_run(60, 2, cmp_timer(0.3, 6.0))}, {"date", 5.0}, {"already_tweaked", false}}}};
  const Json c = compare_document(doc);
  EXPECT_EQ(c["ready"], false);
  EXPECT_EQ(c["after"], nullptr);
  ASSERT_TRUE(c["vs_original"].is_object());
  EXPECT_EQ(c["vs_original"]["current_score"], 70);
  EXPECT_EQ(c["vs_original"]["gain"], 10);
  EXPECT_EQ(c["vs_original"]["label"], "stock (factory)");
  EXPECT_EQ(c["vs_original"]["significant"], true);
  EXPECT_EQ(c["vs_original"]["reason"], nullptr);
  EXPECT_EQ(compare_document(Json::object())["vs_original"], nullptr);
}

TEST(ResultsComparison, ScoreModelsAndThresholds) {
  // Different score models: the score is not comparable, the rest still gated.
  Json doc = {{"baseline", cmp_run(60, 1, cmp_timer(0.5, 6.0, 80.0))},
              {"after", cmp_run(70, 2, cmp_timer(0.2, 5.0, 95.0))},
              {"noise", cmp_noise_v2()}};
  Json c = compare_document(doc);
  EXPECT_EQ(c["ready"], true);
  EXPECT_EQ(c["score_comparable"], false);
  EXPECT_EQ(c["score_significant"], false);
  EXPECT_EQ(c["significance"]["score"]["significant"], false);
  EXPECT_EQ(c["significance"]["consistency_pct"]["significant"], true);
  EXPECT_EQ(c["significance"]["timer_jitter_ms"]["delta"], -0.3);
  EXPECT_EQ(c["threshold"], 2.0);  // the per-metric entry before the top-level one

  // A record without per-metric thresholds: the score's top-level one, null for the rest.
  doc["baseline"]["score_version"] = 2;
  // The versions are equal now, so the score is judged again: 70 - 60 = 10 exceeds 4.0. The other
  // metrics have no threshold to be judged by, so they answer null and not false.
  doc["noise"] = {{"threshold", 4.0}};
  c = compare_document(doc);
  EXPECT_EQ(c["threshold"], 4.0);
  EXPECT_EQ(c["score_significant"], true);
  EXPECT_EQ(c["significance"]["score"], (Json{{"delta", 10.0}, {"threshold", 4.0}, {"significant", true}}));
  for (const char* m : {"consistency_pct", "timer_jitter_ms", "stall_p99_ms", "sched_max_ms"}) {
    EXPECT_EQ(c["significance"][m]["threshold"], nullptr) << m;
    EXPECT_EQ(c["significance"][m]["significant"], nullptr) << m;
  }
  EXPECT_EQ(metric_threshold(Json::object(), "score"), 2.0);
  EXPECT_EQ(metric_threshold(Json{{"metrics", {{"stall_p99_ms", {{"threshold", true}}}}}}, "stall_p99_ms"),
            nullptr);
}

TEST(ResultsComparison, DeltasAndWhenTheyAreLeftOut) {
  // The baseline has no internet record to compare with, so those deltas are left out. Gateway and
  // load are in both runs: (2.0 - 1.0) / 2.0 is 50 percent, and 4.0 - 10.0 is -6.0 ms.
  const Json bnet = {{"internet", nullptr}, {"gateway_ms", 2.0}, {"load", {{"worst_added_ms", 10.0}}}};
  const Json anet = {
      {"internet", {{"avg_ms", 20.0}}}, {"gateway_ms", 1.0}, {"load", {{"worst_added_ms", 4.0}}}};
  const Json doc = {{"baseline", cmp_run(60, 2, cmp_timer(0.0, 6.0), bnet)},
                    {"after", cmp_run(64, 2, cmp_timer(0.2, 5.0), anet)}};
  const Json d = compare_document(doc)["deltas"];
  EXPECT_EQ(d["score"], 4);
  // The baseline jitter is 0.0, so a percentage would divide by zero; 0.0 is given instead, and
  // the absolute delta of 0.2 still shows the change. For p99, (6.0 - 5.0) / 6.0 is rounded to
  // 16.7 percent.
  EXPECT_EQ(d["timer240_jitter_improvement_pct"], 0.0);
  EXPECT_EQ(d["timer240_p99_improvement_pct"], 16.7);
  EXPECT_EQ(d["timer240_jitter_delta_ms"], 0.2);
  EXPECT_EQ(d["gateway_improvement_pct"], 50.0);
  EXPECT_EQ(d["net_bufferbloat_delta_ms"], -6.0);
  for (const char* k :
       {"net_latency_improvement_pct", "net_jitter_improvement_pct", "net_p99_improvement_pct",
        "net_loss_change", "net_p95_improvement_pct", "net_jitter_consecutive_improvement_pct"})
    EXPECT_FALSE(d.contains(k)) << k;

  // Both internet records: the four first deltas, a missing loss counting as 0.
  const Json both = network_deltas(
      {{"internet", {{"avg_ms", 20.0}, {"jitter_ms", 2.0}, {"p99_ms", 30.0}}}},
      {{"internet", {{"avg_ms", 15.0}, {"jitter_ms", 1.0}, {"p99_ms", 30.0}, {"loss_pct", 1.5}}}});
  // The whole object is compared, so an extra key would fail too. The average falls by 5 of 20 ms,
  // 25 percent; the equal p99 values give a real 0.0, unlike a missing field, which gives no key.
  EXPECT_EQ(both, (Json{{"net_latency_improvement_pct", 25.0},
                        {"net_jitter_improvement_pct", 50.0},
                        {"net_p99_improvement_pct", 0.0},
                        {"net_loss_change", 1.5}}));

  // A hand-edited run without its 240 Hz probe: those deltas are absent, never 0.
  Json edited = doc;
  edited["after"].erase("timer_240");
  const Json e = compare_document(edited);
  EXPECT_EQ(e["ready"], true);
  for (const char* k : {"timer240_consistency", "timer240_jitter_improvement_pct", "stall_p99_delta_ms"})
    EXPECT_FALSE(e["deltas"].contains(k)) << k;
  EXPECT_FALSE(e["significance"].contains("consistency_pct"));
  EXPECT_TRUE(e["significance"].contains("score"));
}

// The original has no score_version and is treated as version 1, so the 20 points between 60 and
// 80 are not called significant and the reason names both versions. already_tweaked is true, which
// changes the label; the frame series is given all the same.
TEST(ResultsComparison, JourneyAcrossScoreModels) {
  Json doc = {
      {"after", cmp_run(80, 2, cmp_timer(0.2, 5.0))},
      {"original",
       {{"data", cmp_run(60, nullptr, cmp_timer(0.3, 6.0))}, {"date", 7.0}, {"already_tweaked", true}}}};
  const Json j = compare_document(doc)["vs_original"];
  EXPECT_EQ(j["comparable"], false);
  EXPECT_EQ(j["significant"], false);
  EXPECT_EQ(
      j["reason"],
      "the score model changed since this reference was captured (v1 to v2); re-capture stock to compare");
  EXPECT_EQ(j["label"], "your starting point");
  EXPECT_EQ(j["date"], 7.0);
  EXPECT_EQ(j["frame_series"]["current"], Json({4.1, 4.3}));
  EXPECT_EQ(j["frame_series"]["target_ms"], 4.167);
}

}  // namespace
}  // namespace tavrin::capture::benchmark
