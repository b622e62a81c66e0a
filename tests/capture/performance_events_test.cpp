// Performance episodes: hitches against every threshold that applies, one
// episode per stall, cool-down merging, sustained runs that need several
// excursions, loading kept out of profile evidence, and system readings that
// never turn a missing value into 0.
#include "capture/performance_events.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavrin::capture::performance_events {
namespace {

// Frames of `times` back to back on the QPC clock from 1000 ms.
std::vector<FrameRecord> frames(const std::vector<double>& times, bool with_qpc = true) {
  // Each record is stamped with its start, because the clock moves on only after the push: times
  // {16.7, 80} give stamps 1000.0 and 1016.7. With with_qpc false the key is left out of the
  // record rather than set to 0.
  std::vector<FrameRecord> out;
  double at = 1000.0;
  for (double t : times) {
    FrameRecord r;
    r.set_real(FrameKey::frametime_ms, t);
    if (with_qpc) r.set_real(FrameKey::qpc_ms, at);
    out.push_back(r);
    at += t;
  }
  return out;
}

// Smooth 16.7 ms frames for `seconds`, with a hitch frame of `hitch_ms` at each
// of `at_s` (seconds from the start).
std::vector<double> smooth_with_hitches(double seconds, const std::vector<double>& at_s, double hitch_ms) {
  std::vector<double> out;
  double t = 0;
  std::size_t next = 0;
  while (t < seconds * 1000.0) {
    // A hitch replaces the first frame that starts at or after its time. For 5 s that is frame
    // 300, starting at 5010 ms, since frame 299 starts at 4993.3 ms. The times in `at_s` must
    // ascend, because `next` looks at one of them at a time.
    const bool hitch = next < at_s.size() && t >= at_s[next] * 1000.0;
    out.push_back(hitch ? hitch_ms : 16.7);
    if (hitch) ++next;
    // The clock advances by the frame just pushed, so a long hitch uses up its real share of
    // `seconds`, and the last frame may run past the end.
    t += out.back();
  }
  return out;
}

TEST(PerformanceEvents, OneHitchAmongSmoothFramesIsOneEpisodeAgainstTheFloor) {
  // With 99 of 100 frames equal, the median is 16.7 and every deviation but one is 0, so the MAD
  // is 0 and its threshold collapses to the median. The 50 ms floor is the higher of the two and
  // decides; without it ordinary jitter would count as a hitch.
  std::vector<double> times(99, 16.7);
  times.push_back(80.0);
  const FrameEventReport r = detect_frame_events(frames(times));
  ASSERT_TRUE(r.thresholds);
  EXPECT_EQ(*r.thresholds->median_ms, 16.7);
  EXPECT_EQ(*r.thresholds->mad_ms, 0.0);
  EXPECT_EQ(*r.thresholds->mad_threshold_ms, 16.7);
  EXPECT_EQ(r.thresholds->threshold_ms, 50.0);
  EXPECT_EQ(r.timeline, "qpc");
  ASSERT_EQ(r.episodes.size(), 1u);
  const PerformanceEpisode& e = r.episodes[0];
  EXPECT_EQ(e.type, "single_hitch");
  EXPECT_EQ(e.frames_involved, 1);
  // Severity is the worst frame over the deciding threshold: 80 / 50 = 1.6.
  EXPECT_EQ(e.severity, 1.6);
  EXPECT_EQ(e.detail["worst_frametime_ms"], 80.0);
  EXPECT_EQ(e.detail["signals_used"], Json::array({"abs_floor", "median_mad"}));
  EXPECT_EQ(e.policy_version, 1);
  EXPECT_TRUE(e.eligible_for_profile);
  EXPECT_EQ(Json(r)["policy_version"], 1);
}

TEST(PerformanceEvents, HitchesGroupCloseAndMergeWithinTheCooldown) {
  struct Case {
    double apart_s;
    std::size_t episodes;
    int frames;
    int merged;
  };
  // Hitches 1 s apart fall into one group, so nothing is counted as merged. At 5 s they form two
  // groups that the cool-down joins, which counts one merge. At 15 s the cool-down has passed and
  // two episodes of one frame each remain.
  for (const Case k : {Case{1, 1, 2, 0}, Case{5, 1, 2, 1}, Case{15, 2, 1, 0}}) {
    const FrameEventReport r = detect_frame_events(frames(smooth_with_hitches(30, {5, 5 + k.apart_s}, 80.0)));
    ASSERT_EQ(r.episodes.size(), k.episodes) << k.apart_s;
    EXPECT_EQ(r.episodes[0].frames_involved, k.frames) << k.apart_s;
    // The default of 0 lets the detail key be left out when no merge took place.
    EXPECT_EQ(r.episodes[0].detail.value("merged_by_cooldown", 0), k.merged) << k.apart_s;
  }
}

TEST(PerformanceEvents, TooFewFramesUseTheFloorOnlyAndNoFramesReportWhy) {
  // 29 frames is one short of the 30 that the median and MAD need. The statistics then stay unset
  // instead of being 0, and the reason says why only the floor applies.
  const FrameEventReport few = detect_frame_events(frames(std::vector<double>(29, 16.7)));
  EXPECT_EQ(few.thresholds->signals_used, std::vector<std::string>{"abs_floor"});
  EXPECT_EQ(*few.thresholds->reason, "only 29 frames; median/MAD needs 30 - absolute floor only");
  EXPECT_FALSE(few.thresholds->median_ms);

  const double inf = std::numeric_limits<double>::infinity();
  // Zero, negative and infinite times are not usable frames and do not enter the frame count. With
  // none left there are no thresholds at all, only a reason.
  const FrameEventReport none = detect_frame_events(frames({0.0, -3.0, inf}));
  EXPECT_TRUE(none.episodes.empty());
  EXPECT_FALSE(none.thresholds);
  EXPECT_EQ(none.frames, 0);
  EXPECT_EQ(*none.reason, "no usable frames");
}

TEST(PerformanceEvents, OneLongFrameIsAHitchNeverSustainedNorLoading) {
  // 900 ms is longer than either frame of the loading transition in the next test, so length alone
  // does not make a frame loading: a second long frame has to be near it.
  const FrameEventReport r = detect_frame_events(frames(smooth_with_hitches(20, {8}, 900.0)));
  ASSERT_EQ(r.episodes.size(), 1u);
  EXPECT_EQ(r.episodes[0].type, "single_hitch");
}

TEST(PerformanceEvents, SustainedRunsNeedExcursionsAndLoadingIsKeptOutOfProfiles) {
  // Degraded stretches of 30 ms frames, each 0.5 s, interrupted by short smooth
  // spells: several excursions over more than 2 s.
  std::vector<double> times(120, 16.7);
  // Each block is 17 * 30 = 510 ms of slow frames and 83.5 ms of smooth ones, so the degraded
  // stretch spans about 2290 ms from the first slow frame to the last. The 30 ms frames stay under
  // the 50 ms floor, so none of them is a hitch by itself.
  for (int block = 0; block < 4; ++block) {
    for (int i = 0; i < 17; ++i) times.push_back(30.0);
    for (int i = 0; i < 5; ++i) times.push_back(16.7);
  }
  // About 2 s of smooth frames separate the degraded stretch from the two long frames, which stand
  // ten smooth frames apart so that they group together.
  times.insert(times.end(), 120, 16.7);
  times.push_back(600.0);
  times.insert(times.end(), 10, 16.7);
  times.push_back(700.0);
  // The expected frame time in the third argument is what adds "regime" to the signals used. The
  // two long frames are reported twice, once as a hitch and once as loading.
  const FrameEventReport r = detect_frame_events(frames(times), DEFAULT_POLICY(), 16.7);
  std::vector<std::string> types;
  for (const PerformanceEpisode& e : r.episodes) types.push_back(e.type);
  EXPECT_EQ(types, (std::vector<std::string>{"sustained_degradation", "single_hitch", "loading_transition"}));
  const PerformanceEpisode& s = r.episodes[0];
  EXPECT_EQ(s.detail["excursions"], 4);
  // Only the slow frames count, 4 * 17 = 68, not the smooth spells between them. The severity is
  // 30 / 16.7 = 1.7964, kept to three places.
  EXPECT_EQ(s.frames_involved, 68);
  EXPECT_EQ(s.severity, 1.796);
  EXPECT_EQ(r.thresholds->signals_used, (std::vector<std::string>{"abs_floor", "median_mad", "regime"}));
  const PerformanceEpisode& l = r.episodes[2];
  EXPECT_EQ(l.frames_involved, 2);
  EXPECT_EQ(l.severity, 1.4);
  EXPECT_FALSE(l.eligible_for_profile);
  const EpisodeSummary sum = summarize(r.episodes);
  EXPECT_EQ(sum.total_episodes, 3);
  EXPECT_EQ(sum.observations, 3);
  // The loading episode still counts in the total but not as profile evidence, so two of the three
  // remain eligible.
  EXPECT_EQ(sum.profile_eligible, 2);
  EXPECT_EQ(sum.by_type,
            (Json{{"sustained_degradation", 1}, {"single_hitch", 1}, {"loading_transition", 1}}));
}

TEST(PerformanceEvents, OneRecordWithoutQpcPutsTheSeriesOnTheRelativeTimeline) {
  std::vector<FrameRecord> rs = frames(std::vector<double>(40, 16.7));
  // One frame without a stamp moves the whole series to times summed from 0, so that stamps and
  // sums are never mixed. The long frame then starts at 40 * 16.7 = 668 ms, not at 1668 ms. The
  // field keeps its QPC name, so a reader has to look at `timeline` to interpret it.
  FrameRecord bare;
  bare.set_real(FrameKey::frametime_ms, 80.0);
  rs.push_back(bare);
  const FrameEventReport r = detect_frame_events(rs);
  EXPECT_EQ(r.timeline, "relative");
  ASSERT_EQ(r.episodes.size(), 1u);
  EXPECT_DOUBLE_EQ(r.episodes[0].start_qpc_ms, 40 * 16.7);
  EXPECT_EQ(r.episodes[0].detail["timeline"], "relative");
}

TEST(PerformanceEvents, SystemRunsSkipAbsentReadingsAndNeedTwo) {
  Json samples = Json::array();
  for (int i = 0; i < 8; ++i) samples.push_back({{"cpu_pct", 40.0}});
  // The high readings are samples 3 and 5. The empty sample 4 between them neither ends the run
  // nor counts in it, so the run goes from 3 to 5 with two readings.
  samples[3] = {{"cpu_pct", 90.0}};
  samples[4] = Json::object();
  samples[5] = {{"cpu_pct", 92.0}};
  // One high CPU reading and one high GPU reading at the end: a run needs two, so neither becomes
  // an episode.
  samples[7] = {{"cpu_pct", 99.0}, {"gpu", {{"usage_3d_pct", 99.0}}}, {"gpu_pct", true}};
  const SystemEventReport r = detect_system_events(samples);
  ASSERT_EQ(r.episodes.size(), 1u);
  const PerformanceEpisode& e = r.episodes[0];
  EXPECT_EQ(e.type, "resource_spike");
  // These samples carry no time stamps, so their positions in the array serve as times.
  EXPECT_EQ(e.start_qpc_ms, 3.0);
  EXPECT_EQ(e.end_qpc_ms, 5.0);
  EXPECT_EQ(e.frames_involved, 2);
  EXPECT_EQ(e.detail["peak"], 92.0);
  EXPECT_EQ(e.detail["label"], "CPU saturation");
  // The value agrees with 92 / 85 = 1.0824, kept to three places.
  EXPECT_EQ(e.severity, 1.082);
  EXPECT_EQ(r.samples, 8);
}

TEST(PerformanceEvents, UnavailableMetricsCarryTheProvidersReason) {
  const Json sample = {
      {"cpu_pct", 20.0},
      {"gpu", {{"usage_3d_pct", 30.0}}},
      {"sys_counters",
       {{"commit_pct", {{"value", 50.0}}},
        {"hard_faults_per_s", {{"value", 1.0}}},
        {"disk_queue", {{"value", 0.0}}}}},
      {"temps", {{"available", false}, {"reason", "no temperature sensors on this machine"}}}};
  const SystemEventReport r = detect_system_events(Json::array({sample}));
  EXPECT_EQ(r.unavailable_metrics, (std::vector<std::string>{"cpu_temp_c", "gpu_temp_c"}));
  // The reason has one clause for each path tried, in order. The first path repeats what the
  // provider said, the second says that the flat key is absent.
  EXPECT_EQ(r.unavailable_reasons["cpu_temp_c"],
            "temps.cpu.c: no temperature sensors on this machine; cpu_temp_c: no 'cpu_temp_c' in the sample");

  // Without samples all seven metrics are listed, each with the same reason, so an empty run
  // cannot be taken for a quiet one.
  const SystemEventReport empty = detect_system_events(Json::array());
  EXPECT_EQ(empty.unavailable_metrics.size(), 7u);
  for (const auto& [metric, why] : empty.unavailable_reasons.items()) EXPECT_EQ(why, "no samples were taken");
}

TEST(PerformanceEvents, AccessorsNeverMakeAMissingReadingZero) {
  struct Case {
    Json sample;
    const char* metric;
    std::string reason;
  };
  // Null, text and booleans are refused rather than converted: false would otherwise read as 0 %.
  // A metric with two paths reports both failures, and an unknown metric is told apart from a
  // known one that has no reading.
  const std::vector<Case> cases = {
      {{{"cpu_pct", nullptr}}, "cpu_pct", "cpu_pct: 'cpu_pct' is present but empty"},
      {{{"cpu_pct", "90"}}, "cpu_pct", "cpu_pct: 'cpu_pct' is not numeric (str)"},
      {{{"cpu_pct", false}}, "cpu_pct", "cpu_pct: 'cpu_pct' is not numeric (bool)"},
      {{{"gpu", 5}}, "gpu_pct", "gpu.usage_3d_pct: 'gpu' is not a dict; gpu_pct: no 'gpu_pct' in the sample"},
      {{{"gpu", {{"available", false}}}},
       "gpu_pct",
       "gpu.usage_3d_pct: 'gpu' reported unavailable; gpu_pct: no 'gpu_pct' in the sample"},
      {Json::array(), "cpu_pct", "cpu_pct: 'sample' is not a dict"},
      {Json::object(), "fan_rpm", "'fan_rpm' is not a known system metric"},
  };
  for (const Case& k : cases) {
    EXPECT_FALSE(metric_value(k.sample, k.metric)) << k.reason;
    EXPECT_EQ(metric_absence_reason(k.sample, k.metric), k.reason);
  }
  // The nested path is absent here, so the flat key answers, and an integer is accepted as a
  // number. A metric that has a value has an empty absence reason.
  const Json flat_only = {{"gpu_pct", 55}};
  EXPECT_EQ(*metric_value(flat_only, "gpu_pct"), 55.0);
  EXPECT_EQ(metric_absence_reason(flat_only, "gpu_pct"), "");
  // The extracted object has all seven keys whatever the sample holds, with null for those that
  // have no reading.
  const Json all = extract_metrics(flat_only);
  EXPECT_EQ(all.size(), 7u);
  EXPECT_TRUE(all["cpu_pct"].is_null());
  EXPECT_EQ(metric_paths("commit_pct"),
            (std::vector<std::string>{"sys_counters.commit_pct.value", "commit_pct"}));
  EXPECT_TRUE(metric_paths("fan_rpm").empty());
}

TEST(PerformanceEvents, PolicyOverridesMarkersAndAnEmptySummary) {
  // The override is merged key by key into the nested objects: changing `abs_floor_ms` leaves the
  // other keys of `hitch` at their defaults.
  const Json p = policy({{"hitch", {{"abs_floor_ms", 40.0}}}, {"cooldown_s", 5.0}});
  Json expected = DEFAULT_POLICY();
  expected["hitch"]["abs_floor_ms"] = 40.0;
  expected["cooldown_s"] = 5.0;
  EXPECT_EQ(p, expected);

  // An empty list still gives the complete summary, with zero counts and an empty `by_type`, so
  // readers need no special case for it.
  const EpisodeSummary none = summarize({});
  EXPECT_EQ(Json(none), (Json{{"schema", 1},
                              {"policy_version", 1},
                              {"total_episodes", 0},
                              {"observations", 0},
                              {"frames_involved", 0},
                              {"by_type", Json::object()},
                              {"profile_eligible", 0},
                              {"excluded_types", {"loading_transition"}}}));

  // Without a label the marker gets a default one. The false argument says that storage is off,
  // which the marker reports as `storage_blocked` with a note, while it still asks for an
  // artifact.
  const Json marker = user_marker(std::nullopt, 1234.5, false);
  EXPECT_EQ(marker["type"], "user_marker");
  EXPECT_EQ(marker["start_qpc_ms"], 1234.5);
  EXPECT_EQ(marker["requires_artifact"], true);
  EXPECT_EQ(marker["detail"]["label"], "user marker");
  EXPECT_EQ(marker["detail"]["storage_blocked"], true);
  EXPECT_EQ(marker["detail"]["note"], "storage is disabled — the marker pins in memory and is not persisted");
  const Json change = profile_transition("stock", "tuned");
  EXPECT_EQ(change["detail"], (Json{{"from", "stock"}, {"to", "tuned"}}));
  EXPECT_FALSE(change.contains("requires_artifact"));
  EXPECT_EQ(change["severity"], 1.0);
}

}  // namespace
}  // namespace tavrin::capture::performance_events
