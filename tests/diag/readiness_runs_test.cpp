// The readiness inputs: Measure now and its stored set, the status that says
// whether the set still counts, the seven readers over their producers'
// answers, the boot cache's two ages and the play-session block.
#include "diag/readiness_runs.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>

#include "core/paths.h"
#include "core/safe_write.h"
#include "diag/readiness.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/sim/time_control.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::diag::readiness {
namespace {

namespace pf = platform;
namespace sim = platform::sim;
using namespace std::chrono_literals;

// Stands for the machine's hardware and driver state in the store and status tests. Each GPU entry
// is a name and driver version pair, so index [0][1] below reaches the driver version. The memory
// figure is 32 GiB in bytes.
const Json kContext = {{"windows", "10.0.22631"},
                       {"cpu", "AMD64 Family 25 Model 97 Stepping 2"},
                       {"memory", 34359738368LL},
                       {"gpus", Json::array({Json::array({"NVIDIA GeForce RTX 4070", "32.0.15.6094"})})}};

// Builds the smallest pass result the timer reader accepts. It holds no network block, so a set
// made from these runs can feed the timer factor only.
Json run_with_stall(double stall) { return {{"timer_240", {{"stall_p99_ms", stall}}}}; }

// The result stays within 1 to 3 whatever the input type. Numbers are truncated, so 2.9 gives 2,
// and numeric text is parsed, so "3" gives 3. Other text, null and an array fall back to 1. The
// 1e300 case needs its bound applied before the narrowing, because converting an out-of-range
// double to int is undefined in C++.
TEST(ReadinessRuns, ClampRuns) {
  const std::pair<Json, int> cases[] = {{0, 1},   {7, 3},       {"x", 1},           {2.9, 2},  {-4, 1},
                                        {"3", 3}, {nullptr, 1}, {Json::array(), 1}, {1e300, 3}};
  for (const auto& [in, want] : cases) EXPECT_EQ(clamp_runs(in), want) << in.dump();
}

// Lets measure_readiness run from its passes through the stored file to the report without real
// probes. The readers are replaced with fixed answers, so what a test sees in the store comes from
// the pass function it hands in and from kContext.
class ReadinessStore : public testing::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    // The loop below overwrites only entries already in readers(), so the default set has to be
    // restored before it runs.
    reset_readers();
    for (auto& [key, reader] : readers()) reader = [] { return Json{{"available", false}, {"reason", "x"}}; };
    play_session_reader() = [] { return Json{{"available", false}}; };
    // measure_readiness saves this context with the set. A status read in the same test then sees
    // the same context, so a fresh set counts as current.
    context_reader() = [] { return kContext; };
  }
  void TearDown() override {
    // The replaced readers live outside the fixture object and would carry over into the next test
    // if they were not put back here.
    reset_readers();
    SimTest::TearDown();
  }
  std::string path() { return pf::winpath::join(core::paths::data_dir(), STORE_FILE); }
};

// One bad pass costs only its own result. Of three requested passes the second throws, so passes 1
// and 3 are kept, "runs" is 2, "requested" stays 3, and "ok" holds because some pass succeeded.
TEST_F(ReadinessStore, AFailingPassIsRecordedAndTheLaterPassesRun) {
  int pass = 0;
  const Json r = measure_readiness(3, [&]() -> Json {
    // Counted before the throw, so the final value of 3 proves that the third pass was still
    // started after the second one failed.
    ++pass;
    if (pass == 2) throw std::runtime_error("timer probe failed");
    return run_with_stall(pass);
  });
  EXPECT_EQ(pass, 3);
  EXPECT_TRUE(r["ok"].get<bool>());
  EXPECT_EQ(r["runs"], 2);
  EXPECT_EQ(r["requested"], 3);
  // Pass numbers in the error list start at 1, and the exception's type name appears without its
  // namespace in front of the message.
  EXPECT_EQ(r["errors"], Json::array({"pass 2: runtime_error: timer probe failed"}));
  EXPECT_TRUE(r["stored"].get<bool>());
  EXPECT_TRUE(r["report"].contains("measurement"));
  // Reads the set back through the store rather than trusting the returned value. In the result
  // "runs" is a count, while in the stored set it is the array of pass results.
  const Json stored = load_store();
  EXPECT_EQ(stored["runs"].size(), 2u);
  EXPECT_EQ(stored["thresholds_version"], 1);
  EXPECT_EQ(stored["measurement_context"], kContext);
  EXPECT_TRUE(stored["measured_at"].is_number());
  EXPECT_FALSE(measurement_status(stored)["needs_recheck"].get<bool>());
}

// A measurement that yields nothing must not wipe out an earlier good one. The comparison covers
// the whole stored object, so even measured_at has to stay as it was; a renewed timestamp would
// make old runs look fresh.
TEST_F(ReadinessStore, EveryPassFailingKeepsThePreviousSet) {
  measure_readiness(1, [] { return run_with_stall(1.5); });
  const Json before = load_store();
  // A null result counts as a failed pass just as an exception does, with "no result" as its
  // reason.
  const Json r = measure_readiness(2, [] { return Json(nullptr); });
  EXPECT_FALSE(r["ok"].get<bool>());
  EXPECT_FALSE(r["stored"].get<bool>());
  EXPECT_EQ(r["errors"], Json::array({"pass 1: no result", "pass 2: no result"}));
  EXPECT_EQ(load_store(), before);
}

// "ok" tells whether the measuring worked and "stored" whether the set was saved, so a caller has
// to check both. Here the pass succeeds and the save fails, and the call returns normally instead
// of throwing.
TEST_F(ReadinessStore, ARefusedWriteIsNotStored) {
  core::safe_write::make_directory(path());  // a folder where the file goes
  const Json r = measure_readiness(1, [] { return run_with_stall(1.0); });
  EXPECT_TRUE(r["ok"].get<bool>());
  EXPECT_FALSE(r["stored"].get<bool>());
}

// A set is usable only if the text parses to an object whose "runs" is an array. The samples break
// that in turn: an array at the root, a number for "runs", no "runs" at all, text that is not
// JSON, and NaN, which JSON has no literal for.
TEST(ReadinessStoreText, DamagedSetsReadAsNone) {
  for (const char* text : {"[1]", "{\"runs\": 3}", "{}", "not json", "{\"runs\": [NaN]}"}) {
    EXPECT_EQ(store_from_text(text), Json::object()) << text;
  }
  // An empty array is still a well-formed set, so it is kept and not turned into the empty object
  // that marks damage.
  EXPECT_EQ(store_from_text(R"({"runs": []})")["runs"], Json::array());
}

// The current time is passed in as seconds, which keeps the ages exact without a clock. With
// measured_at at 1000, one hour later is fresh, while 25 hours is 90000 seconds, past the 86400
// seconds of one day.
TEST(ReadinessStatus, AgeAndContext) {
  const Json stored = {
      {"measured_at", 1000.0}, {"runs", Json::array({run_with_stall(1)})}, {"measurement_context", kContext}};
  Json s = measurement_status(stored, kContext, 1000.0 + 3600);
  EXPECT_FALSE(s["needs_recheck"].get<bool>());
  EXPECT_EQ(s["reason"], "Stored measurements match the recorded hardware and driver context.");
  s = measurement_status(stored, kContext, 1000.0 + 25 * 3600);
  EXPECT_TRUE(s["needs_recheck"].get<bool>());
  EXPECT_EQ(
      s["reason"],
      "Run Measure now after changing settings or hardware. Stored measurements older than one day need a "
      "recheck.");
  Json updated = kContext;
  updated["gpus"][0][1] = "32.0.15.6590";  // a graphics driver update
  // The age is only 60 seconds here, so the changed driver version alone is what calls for the
  // recheck.
  s = measurement_status(stored, updated, 1000.0 + 60);
  EXPECT_FALSE(s["context_matches"].get<bool>());
  EXPECT_TRUE(s["needs_recheck"].get<bool>());
  // Key order does not matter, the GPU order does.
  Json reordered = Json::object();
  // Json keeps keys in insertion order, so this rebuilds the same context with its keys reversed.
  // The values are equal and only the order differs, which a plain comparison of the two texts
  // would report as a change.
  for (const char* k : {"gpus", "memory", "cpu", "windows"}) reordered[k] = kContext[k];
  EXPECT_TRUE(measurement_status(stored, reordered, 1060.0)["context_matches"].get<bool>());
  // With no set there is no measured_at to count from, so the age is null rather than zero, which
  // would read as just measured. The recheck flag is still raised.
  EXPECT_TRUE(measurement_status(Json::object(), kContext, 1060.0)["age_seconds"].is_null());
  EXPECT_TRUE(measurement_status(Json::object(), kContext, 1060.0)["needs_recheck"].get<bool>());

  // A stale set leaves timer and network not measured.
  const Json chosen =
      chosen_runs(stored, measurement_status(stored, kContext, 1000.0 + 25 * 3600), Json::object());
  // The stale set does hold a timer run, yet the timer reader below finds none. chosen_runs has
  // therefore withheld the old runs, and the origin keeps the cause.
  EXPECT_EQ(chosen["origin"], "needs_recheck");
  EXPECT_EQ(timer_reading(chosen)["reason"], "no responsiveness benchmark yet");
  EXPECT_EQ(network_reading(chosen)["reason"], "no network probe yet");
}

TEST(ReadinessReaders, TimerMedianMadAndLegacy) {
  Json chosen = {{"runs", Json::array({run_with_stall(1.2), run_with_stall(1.0), run_with_stall(4.0)})},
                 {"measured_at", 5.0},
                 {"origin", "measure_now"}};
  Json t = timer_reading(chosen);
  // Sorted, the stalls are 1.0, 1.2 and 4.0, so the median is 1.2. The distances from it are 0,
  // 0.2 and 2.8, whose median gives a MAD of 0.2. The single 4.0 outlier moves neither figure,
  // where a mean would have been about 2.07.
  EXPECT_DOUBLE_EQ(t["value"].get<double>(), 1.2);
  EXPECT_DOUBLE_EQ(t["spread"]["mad"].get<double>(), 0.2);
  EXPECT_EQ(t["label"], "p99 wake-up stall 1.20 ms (median of 3, MAD 0.20 ms)");

  // No set: the newest legacy record, whatever its age.
  const Json legacy = {
      {"baseline", {{"timestamp", 50}, {"timer_240", {{"p99_ms", 6.17}, {"target_ms", 4.17}}}}},
      {"after", {{"timestamp", 10}, {"timer_240", {{"stall_p99_ms", 9}}}}}};
  // The newer record is picked by timestamp and not by name: "baseline" at 50 beats "after" at 10.
  // Picking the other one would show a stall of 9 ms.
  chosen = chosen_runs(Json::object(), Json{{"needs_recheck", true}}, legacy);
  EXPECT_EQ(chosen["origin"], "responsiveness_benchmark");
  EXPECT_EQ(chosen["measured_at"], 50.0);
  t = timer_reading(chosen);
  // The legacy record has no stall_p99_ms, so the stall is derived as the wake-up p99 minus its
  // target: 6.17 - 4.17 = 2.00 ms. A single pass has no spread, so the label says "one pass" in
  // place of a MAD.
  EXPECT_EQ(t["label"], "p99 wake-up stall 2.00 ms (from the last responsiveness benchmark, one pass)");
  // Runs that exist but lack the timer block get a reason of their own, distinct from the one for
  // having no benchmark at all.
  EXPECT_EQ(timer_reading({{"runs", Json::array({{{"score", 3}}})}})["reason"],
            "the stored benchmark carries no timer_240 block");
}

TEST(ReadinessReaders, Network) {
  // Wraps an internet probe result as one pass. Extra blocks such as load and wifi are placed
  // beside "internet" inside the network block, not within it.
  auto run = [](Json internet, Json extra = Json::object()) {
    Json net = {{"internet", std::move(internet)}};
    for (auto& [k, v] : extra.items()) net[k] = v;
    return Json{{"network", net}};
  };
  Json chosen = {
      {"runs", Json::array({run({{"jitter_consecutive_ms", 1.4}, {"p95_ms", 18.2}, {"loss_pct", 0}},
                                {{"load", {{"available", true}, {"worst_added_ms", 12.4}}},
                                 {"wifi", {{"rssi_dbm", -58}}}})})}};
  Json n = network_reading(chosen);
  // The label rounds each figure to its own precision: jitter keeps one decimal, while the 18.2 ms
  // RTT becomes 18 and the 12.4 ms added under load becomes 12. The factor's value is the jitter
  // alone.
  EXPECT_EQ(n["label"], "jitter 1.4 ms, RTT p95 18 ms, loss 0%, 12 ms added under load, RSSI -58 dBm");
  EXPECT_EQ(n["value"], 1.4);

  // Neither pass gives a usable jitter: the first has it as null and the second has no internet
  // block. The reason comes from the second pass, the only one that recorded why.
  chosen = {
      {"runs", Json::array({run({{"jitter_consecutive_ms", nullptr}}),
                            Json{{"network", {{"internet", nullptr}, {"internet_reason", "no route"}}}}})}};
  n = network_reading(chosen);
  EXPECT_FALSE(n["available"].get<bool>());
  EXPECT_EQ(n["reason"], "network not measured: no route");
}

// Wraps metrics as a successful PDH answer, leaving the failure field at its default.
PdhAnswer pdh(Json metrics) {
  PdhAnswer a;
  a.metrics = std::move(metrics);
  return a;
}
// Derives "available" from the value, so a null value can't be marked available by mistake. A
// reason is passed when a test needs to see it come through.
Json metric(Json value, Json reason = nullptr) {
  return {{"value", value}, {"available", !value.is_null()}, {"reason", reason}};
}

TEST(ReadinessReaders, PdhFactors) {
  Json d = dpc_reading(pdh({{"dpc_time_pct", metric(0.42)}, {"interrupt_time_pct", metric(0.1)}}));
  EXPECT_EQ(d["label"], "0.42% of CPU time in DPCs, 0.10% in interrupts (live sample)");
  d = dpc_reading(pdh(Json::object()));
  // A query that worked but lacks the counter names the missing counter. A query that failed as a
  // whole, as just below, has its failure text passed on unchanged.
  EXPECT_EQ(d["reason"], "dpc_time_pct not produced");
  PdhAnswer failed;
  failed.failure = "PDH read failed: runtime_error: no query";
  EXPECT_EQ(dpc_reading(failed)["reason"], "PDH read failed: runtime_error: no query");

  const Json m = memory_reading(pdh({{"mem_available_mb", metric(8192)}, {"hard_faults_per_s", metric(3)}}),
                                34359738368.0, "", {{"copy_gbs", 41.5}, {"ratio_running_pct", 52}});
  // The 34359738368 installed bytes are 32768 MiB, and 8192 MiB available is a quarter of that.
  // The share needs the installed size, so without it the reading below is unavailable even though
  // the counter itself was read.
  EXPECT_EQ(m["value"], 25.0);
  EXPECT_EQ(
      m["label"],
      "25% of 32 GB available (8192 MiB), 3 hard faults/s; bandwidth fingerprint 41.5 GB/s copy (52% of "
      "theoretical)");
  EXPECT_EQ(memory_reading(pdh({{"mem_available_mb", metric(1)}}), std::nullopt, "OSError: denied",
                           nullptr)["reason"],
            "installed RAM not read: OSError: denied");

  // With no reads there is no latency to judge, so the metric's own reason is kept. The drive type
  // is still reported, because it doesn't depend on disk activity.
  const Json idle =
      storage_reading(pdh({{"disk_read_latency_ms", metric(nullptr, "no reads completed")}}), true);
  EXPECT_FALSE(idle["available"].get<bool>());
  EXPECT_EQ(idle["reason"], "no reads completed");
  EXPECT_EQ(idle["has_hdd"], true);
  EXPECT_EQ(
      storage_reading(pdh({{"disk_read_latency_ms", metric(0.31)}}), false)["label"],
      "0.31 ms average read service time, inside the 1 ms SSD-class line (last sample window); SSD present "
      "(MediaType)");
}

TEST(ReadinessReaders, ThermalTakesTheFirstCompleteSessionWithASag) {
  // Builds a complete session document with the sag percentages at the depth where the reader
  // looks: the first run's data, then observer, clock_sag, load and the device.
  auto doc = [](double cpu, double gpu) {
    return Json{{"state", "complete"},
                {"runs", Json::array({{{"run_id", "run-0"},
                                       {"data",
                                        {{"observer",
                                          {{"clock_sag",
                                            {{"load",
                                              {{"cpu", {{"available", true}, {"sag_pct", cpu}}},
                                               {"gpu", {{"available", true}, {"sag_pct", gpu}}}}}}}}}}}}})}};
  };
  const ListFn list = [] {
    return Json{{"sessions", Json::array({{{"id", "a"}, {"state", "running"}},
                                          {{"id", "b"}, {"state", "complete"}},
                                          {{"id", "c"}, {"state", "complete"}},
                                          {{"id", "d"}, {"state", "complete"}}})}};
  };
  // The first two sessions must be passed over for different reasons: "a" has usable numbers but
  // is still running, and "b" is complete but can't be read. "c" is then taken, and the 40s of "d"
  // would show up if the search went on.
  const GetFn get = [&](const std::string& id) -> std::optional<Json> {
    if (id == "a") return doc(50, 50);
    if (id == "b") return std::nullopt;  // unreadable
    if (id == "c") return doc(3.24, 7.81);
    return doc(40, 40);
  };
  Json t = thermal_reading(
      list, get, pdh({{"thermal_throttle_reasons", metric(0)}, {"thermal_passive_limit_pct", metric(80)}}));
  // The device with the larger sag decides: 7.81 for the GPU against 3.24 for the CPU, rounded to
  // one decimal.
  EXPECT_EQ(t["value"], 7.8);
  EXPECT_EQ(t["device"], "gpu");
  EXPECT_EQ(t["label"], "GPU clock sag 7.8% over the load window, thermal flag clear, passive limit 80%");

  const ListFn none = [] { return Json{{"sessions", Json::array({{{"id", "x"}, {"state", "complete"}}})}}; };
  const GetFn empty = [](const std::string&) -> std::optional<Json> { return Json{{"runs", Json::array()}}; };
  // An active throttle flag is enough to make the factor available without a sag figure. The value
  // stays null and the band is forced, while sag_reason explains why no window was found.
  t = thermal_reading(none, empty, pdh({{"thermal_throttle_reasons", metric(1)}}));
  EXPECT_TRUE(t["available"].get<bool>());
  EXPECT_TRUE(t["value"].is_null());
  EXPECT_EQ(t["forced_band"], "attention");
  EXPECT_EQ(t["sag_reason"],
            "no window of 60 s or more under comparable load yet (checked 1 complete session(s))");
  const ListFn broken = []() -> Json { throw std::runtime_error("index damaged"); };
  // A throwing session list is caught and becomes the reason. With the flag at 0 nothing else can
  // carry the factor, so it is unavailable.
  t = thermal_reading(broken, empty, pdh({{"thermal_throttle_reasons", metric(0)}}));
  EXPECT_FALSE(t["available"].get<bool>());
  EXPECT_EQ(t["reason"], "session store unreadable: runtime_error: index damaged");
}

// Builds a boot summary with one readable source and a fixed history of four like boots, median
// 11000 ms. The arguments vary the latest boot, the firmware POST time and whether degradation
// events could be read.
Json summary(Json latest, Json fw_post, bool degradation_read) {
  return {{"sources", {{"kernel_boot", {{"available", true}, {"reason", nullptr}}}}},
          {"latest", latest},
          {"like_boots", {{"previous_median_ms", 11000}, {"previous_count", 4}}},
          {"degradation", {{"available", degradation_read}, {"count", 0}}},
          {"post", {{"fw_post_ms", fw_post}}},
          {"not_measured", Json::array()}};
}

TEST(ReadinessReaders, BootLabels) {
  EXPECT_EQ(boot_reading(summary({{"post_boot_ms", 12300}}, nullptr, true))["label"],
            "post-boot 12.3 s (median 11.0 s over 4 like boots), 0 degradation event(s)");
  // With no latest boot record the firmware time is all there is, so the reading is marked
  // post_only. Unreadable degradation events are stated as such and not shown as a count of 0,
  // though the summary holds one.
  const Json post = boot_reading(summary(nullptr, 12000, false));
  EXPECT_EQ(
      post["label"],
      "firmware POST 12.0 s (Event 100 not readable; POST only), degradation events not readable; POST 12.0 "
      "s is informational");
  EXPECT_TRUE(post["post_only"].get<bool>());
  const Json none = boot_reading({{"sources", {{"registry", {{"available", false}, {"reason", "denied"}}}}}});
  EXPECT_EQ(none["reason"], "no boot source readable: registry: denied");
}

// The boot cache outlives a single test, so it is cleared on both sides. The clock is set to
// manual so that cache ages move only when a test advances it.
class BootCache : public testing::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    reset_boot_cache();
    sim::clock_control().set_manual(true);
  }
  void TearDown() override {
    reset_boot_cache();
    SimTest::TearDown();
  }
};

// An age equal to the limit already counts as expired. The failure at 0 s is served until 59 s and
// read again at 60 s; the good reading from then is served for 599 s and read again at 600 s.
TEST_F(BootCache, AGoodReadingLasts600SecondsAFailedOne60) {
  int reads = 0;
  bool fail = true;
  auto read = [&]() -> Json {
    ++reads;
    if (fail) throw std::runtime_error("wevtutil hung");
    return summary({{"post_boot_ms", 9000}}, nullptr, true);
  };
  EXPECT_EQ(cached_boot_reading(read)["reason"], "boot reader failed: runtime_error: wevtutil hung");
  fail = false;
  sim::clock_control().advance(59s);
  // The reader would succeed by now, but the cached failure is still returned and the count stays
  // at 1.
  cached_boot_reading(read);
  EXPECT_EQ(reads, 1);
  sim::clock_control().advance(1s);
  EXPECT_TRUE(cached_boot_reading(read)["available"].get<bool>());
  EXPECT_EQ(reads, 2);
  sim::clock_control().advance(599s);
  cached_boot_reading(read);
  EXPECT_EQ(reads, 2);
  sim::clock_control().advance(1s);
  cached_boot_reading(read);
  EXPECT_EQ(reads, 3);
}

// Each obstacle maps to one limit_code. A missing binary is reported even with admin rights, and
// no capture state at all gives "unknown".
TEST(ReadinessPlay, UnavailableBlocks) {
  Json r = play_session_reading(nullptr, {{"has_binary", false}, {"is_admin", true}, {"reason", nullptr}});
  EXPECT_EQ(play_block(r, nullptr, nullptr, nullptr)["limit_code"], "presentmon_absent");
  r = play_session_reading(nullptr, {{"has_binary", true}, {"is_admin", false}, {"reason", "run as admin"}});
  Json b = play_block(r, nullptr, "Game", nullptr);
  EXPECT_EQ(b["limit_code"], "not_elevated");
  EXPECT_EQ(b["label"], "frames unavailable: not_elevated (run as admin)");
  // This uses the same reading that gave not_elevated above, so the anti-cheat block takes
  // precedence over the missing rights, and its own reason is shown.
  b = play_block(r, {{"mode", "blocked_kernel_ac"}, {"reason", "kernel anti-cheat"}}, nullptr, nullptr);
  EXPECT_EQ(b["limit_code"], "kernel_anticheat");
  EXPECT_EQ(b["label"], "frames unavailable: kernel_anticheat (kernel anti-cheat)");
  EXPECT_EQ(play_block(play_session_reading(nullptr, nullptr), nullptr, nullptr, nullptr)["limit_code"],
            "unknown");
}

TEST(ReadinessPlay, FrameFactors) {
  const Json metrics = {
      {"fps_p1_integral", 130.0},     {"fps_avg", 170.0},
      {"frametime_p50_ms", 6.0},      {"frametime_p99_ms", 12.0},
      {"stutter_per_min", 1.0},       {"present_mode_dominant", "Hardware Composed: Independent Flip"},
      {"click_latency_p95_ms", 30.0}, {"gpu_busy_ratio", 0.9},
      {"process", "game.exe"}};
  Json b = play_block(play_session_reading(metrics, nullptr), nullptr, nullptr, 144);
  // Stops the test when the count is wrong, since the lines below index into the array.
  ASSERT_EQ(b["factors"].size(), 5u);
  EXPECT_EQ(b["factors"][0]["band"], "good");  // 130 >= 0.8 x 144
  EXPECT_EQ(b["factors"][0]["label"], "time-weighted 1% low 130 fps vs 144 Hz display, average 170 fps");
  EXPECT_EQ(b["factors"][1]["band"], "ok");
  EXPECT_EQ(b["factors"][2]["band"], "ok");
  EXPECT_EQ(b["factors"][3]["band"], "good");
  EXPECT_EQ(b["factors"][4]["band"], "ok");
  EXPECT_EQ(b["regime"], "gpu_bound");
  EXPECT_EQ(b["label"], "last play session: game.exe, gpu bound, 5 frame factors (PresentMon ETW, tier T1)");

  Json other = metrics;
  other["present_mode_dominant"] = "Composed: Flip";
  other["gpu_busy_ratio"] = 0.7;
  other["fps_p1_integral"] = 47.0;
  // Without a refresh rate the 1% low is held against 60 fps. 47 / 60 is about 0.78, just under
  // the 0.8 needed for good, so the band is ok. The lower GPU busy ratio, 0.7 against 0.9 before,
  // turns the regime to cpu_bound.
  b = play_block(play_session_reading(other, nullptr), nullptr, nullptr, nullptr);
  EXPECT_EQ(b["factors"][0]["band"], "ok");  // 47 / 60
  EXPECT_EQ(b["factors"][0]["label"],
            "time-weighted 1% low 47 fps vs 60 fps floor (refresh not read), average 170 fps");
  EXPECT_EQ(b["factors"][3]["band"], "attention");
  EXPECT_EQ(b["regime"], "cpu_bound");
}

}  // namespace
}  // namespace tavrin::diag::readiness
