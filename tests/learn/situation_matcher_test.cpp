// Situation matching: a gate that refuses instead of scoring, coverage that
// keeps little data from looking similar, conflicts that halve confidence,
// clusters whose medoid is a real member chosen at session end, and the
// recurrence gate the game library reads.
#include "learn/situation_matcher.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "learn/situation_fingerprint.h"
#include "support/sim_fixture.h"

namespace tavrin::learn::situation_matcher {
namespace {

namespace sf = situation_fingerprint;

// Compares fingerprints in pairs, sorts them into clusters and judges whether episodes recur. A
// pair test builds two equal fingerprints, alters a few fields and asks compatible, distance or
// match. The gate comes first: a refused pair gets confidence 0 and no distance, while a
// compatible one gets a similarity from five weighted groups, scaled by coverage and halved by a
// conflict. Cluster tests use tiny fingerprints with one CPU load, so distances can be worked out
// by hand. The recurrence tests need just session records and no simulated PC.
struct Shape {
  // When false, the resource group has nothing to compare and coverage falls by its weight of
  // 0.25.
  bool resources = true;
  // When false, the environment group is uncovered, which takes another 0.15. With both switches
  // off, coverage is 1 - 0.25 - 0.15 = 0.6.
  bool background = true;
  // With loads between 0 and 1, the difference of two loads is the resource distance itself, so
  // 0.0 against 0.8 gives 0.8.
  double cpu_load = 0.5;
};

// A fingerprint as the fingerprint module builds it, every group comparable
// unless `shape` leaves resources or the background out.
Json fingerprint(const Shape& shape = {}) {
  sf::BuildInputs in;
  // Both sides of a pair need one salt. With the fresh salt build picks by itself, the same path
  // would hash differently and the identity group would no longer agree.
  in.salt = "0123456789abcdef";
  in.target = {{"name", "Game.exe"}, {"path", "C:\\Games\\Game\\Game.exe"}, {"pid", 4242}};
  in.frames = Json::array();
  // Twenty times cycle through 6.0, 6.5, 7.0, 7.5 and 8.0, comfortably above the ten frames the
  // shape features need.
  for (int i = 0; i < 20; ++i) in.frames.push_back(6.0 + (i % 5) * 0.5);
  in.system = {{"presentation",
                {{"present_runtime", "DXGI"},
                 {"present_mode", "Hardware: Independent Flip"},
                 {"display_mode", "fullscreen"},
                 {"resolution", "2560x1440"},
                 {"refresh_hz", 165},
                 {"sync_interval", 0},
                 {"allows_tearing", true}}},
               {"gpu_driver", "551.86"},
               {"windows_build", "22631"},
               {"power_scheme", "balanced"}};
  if (shape.resources) in.system["resources"] = {{"cpu", {{"load", shape.cpu_load}}}};
  if (shape.background)
    in.background = {{"background_apps", {"discord.exe"}},
                     {"overlays", Json::array()},
                     {"capture_utilities", Json::array()},
                     {"launchers", {"steam.exe"}}};
  // An aligned clock keeps the base fingerprint free of conflicts; false here would halve the
  // confidence of every pair built from it.
  in.telemetry_status = {{"qpc_aligned", true}};
  in.preceding_changes = Json::array({{{"what", "power_plan"}}});
  return sf::build(in);
}

// Writes the value in the marked form that build produces, replacing the field's old status and
// reason together with its value.
void set(Json& fp, const char* section, const char* key, Json value) {
  fp[section][key] = Json(sf::present(std::move(value)));
}

// The fingerprints' hashes go through the platform: one simulated PC serves
// the whole suite, since nothing here writes to it.
class SituationMatcher : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { sim_ = std::make_unique<tavrin::testing::ScopedSim>(); }
  // The simulated PC is released when the suite ends, not left to the destruction of static
  // objects at program exit.
  static void TearDownTestSuite() { sim_.reset(); }

 private:
  // Shared by the tests of this fixture: one that wrote to the simulated PC would change what
  // later ones see.
  static inline std::unique_ptr<tavrin::testing::ScopedSim> sim_;
};

TEST_F(SituationMatcher, TheGateRefusesOtherGamesApisAndPresentationFamilies) {
  struct Case {
    const char* name;
    // Null stands for an absent value on that side. In invalidations, null means that no rules are
    // given.
    Json a_exe, b_exe, a_mode, b_mode, a_api, b_api, invalidations;
    // The expected refusals in the order they are reported; an empty list means the pair is
    // compatible.
    std::vector<std::string> reasons;
  };
  const Json none;
  // An unknown game refuses the pair, while an unknown API or presentation mode does not, as the
  // first row shows. Among the rules, blocks set to true or 1 refuses and false is skipped. A
  // blocking rule without a reason and an entry that is no rule at all both refuse as "unnamed
  // rule", so malformed rules err towards refusal.
  const std::vector<Case> cases = {
      {"one game, trimmed and folded", "Game.exe", " game.EXE ", none, none, none, none, none, {}},
      {"another game",
       "Game.exe",
       "Other.exe",
       none,
       none,
       none,
       none,
       none,
       {"different game executable (game.exe vs other.exe)"}},
      {"an unknown game",
       "Game.exe",
       none,
       none,
       none,
       none,
       none,
       none,
       {"game executable unknown on at least one side"}},
      {"another API",
       "Game.exe",
       "Game.exe",
       none,
       none,
       "DXGI",
       "D3D9",
       none,
       {"different graphics API (DXGI vs D3D9)"}},
      {"flip and composed flip are one family",
       "Game.exe",
       "Game.exe",
       "Hardware: Independent Flip",
       "Hardware Composed: Independent Flip",
       none,
       none,
       none,
       {}},
      {"legacy flip is a flip",
       "Game.exe",
       "Game.exe",
       "Hardware: Legacy Flip",
       "Hardware: Independent Flip",
       none,
       none,
       none,
       {}},
      {"a composed copy is another family",
       "Game.exe",
       "Game.exe",
       "Hardware: Independent Flip",
       "Composed: Copy with GPU GDI",
       none,
       none,
       none,
       {"incompatible presentation mode (Hardware: Independent Flip vs Composed: Copy with GPU GDI)"}},
      {"rules",
       "Game.exe",
       "Game.exe",
       none,
       none,
       none,
       none,
       Json::array({{{"blocks", true}, {"reason", "driver reinstalled"}},
                    {{"blocks", false}, {"reason", "ignored"}},
                    {{"blocks", true}},
                    "not a rule"}),
       {"invalidated by rule: driver reinstalled", "invalidated by rule: unnamed rule",
        "invalidated by rule: unnamed rule"}},
      {"every reason, in order",
       "a.exe",
       "b.exe",
       "Composed: Flip",
       "Hardware: Independent Flip",
       "VK",
       "DXGI",
       Json::array({{{"blocks", 1}, {"reason", "paused"}}}),
       {"different game executable (a.exe vs b.exe)", "different graphics API (VK vs DXGI)",
        "incompatible presentation mode (Composed: Flip vs Hardware: Independent Flip)",
        "invalidated by rule: paused"}},
  };
  for (const Case& c : cases) {
    Json a = fingerprint(), b = fingerprint();
    // A null case value has to overwrite the field with an absent mark. Skipping it would leave
    // the Game.exe, DXGI or flip mode that fingerprint() put there.
    const auto put = [](Json& fp, const char* section, const char* key, const Json& v) {
      if (v.is_null())
        fp[section][key] = Json(sf::absent());
      else
        set(fp, section, key, v);
    };
    put(a, "game", "exe", c.a_exe);
    put(b, "game", "exe", c.b_exe);
    put(a, "presentation", "present_mode", c.a_mode);
    put(b, "presentation", "present_mode", c.b_mode);
    put(a, "presentation", "present_runtime", c.a_api);
    put(b, "presentation", "present_runtime", c.b_api);
    const Json gate = compatible(a, b, c.invalidations);
    EXPECT_EQ(gate["reasons"], Json(c.reasons)) << c.name;
    EXPECT_EQ(gate["compatible"], c.reasons.empty()) << c.name;
    if (c.reasons.empty()) {
      // The gate returns the trimmed, lower-case name that was compared, not the spelling of
      // either side.
      EXPECT_EQ(gate["game"], "game.exe") << c.name;
    } else {
      // match repeats the gate's reasons and joins them with "; " in the explanation.
      const Json m = match(a, b, c.invalidations);
      std::string joined;
      for (const std::string& r : c.reasons) joined += (joined.empty() ? "" : "; ") + r;
      // Comparing the dumped text is stricter than comparing JSON values, where 0 equals 0.0; here
      // confidence and coverage must be written as 0.0.
      EXPECT_EQ(m.dump(), Json({{"schema", 1},
                                {"automatic", false},
                                {"compatible", false},
                                {"reasons", c.reasons},
                                {"confidence", 0.0},
                                {"distance", nullptr},
                                {"coverage", 0.0},
                                {"explanation", "refused: " + joined}})
                              .dump())
          << c.name;
    }
  }
}

TEST_F(SituationMatcher, TwoGroupsAreNeverAnAutomaticMatchHoweverSimilar) {
  const Json a = fingerprint({.resources = false, .background = false});
  // The fingerprint is compared with itself, so similarity is at its highest and coverage alone
  // can stop the match.
  const Json m = match(a, a);
  EXPECT_EQ(m["coverage"], 0.6);
  EXPECT_EQ(m["similarity"], 1.0);
  EXPECT_FALSE(m["automatic"]);
  EXPECT_EQ(m["missing_signals"], Json::array({"resource", "environment"}));
  // An uncovered group still reports its weight and lists the signals it lacked, with a null
  // distance and not 0, which would read as equal.
  EXPECT_EQ(m["groups"]["resource"],
            (Json{{"distance", nullptr},
                  {"weight", 0.25},
                  {"covered", false},
                  {"missing", {"cpu", "gpu", "memory", "storage", "thermal", "network"}},
                  {"reason", "no comparable resource readings"}}));
  EXPECT_EQ(m["groups"]["environment"]["reason"], "no environment signal on both sides");
  // Confidence is 1.00 x 0.60 = 0.60. It misses the 0.75 minimum just as coverage misses the 65%
  // one, and both reasons are given.
  EXPECT_EQ(
      m["explanation"],
      "similarity 1.00 over 3 signal group(s) (60% coverage); contributing: identity, frame_shape, "
      "preceding; missing: resource, environment; confidence 0.60; not an automatic match (signal coverage "
      "60% below the 65% minimum; confidence 0.60 below the 0.75 minimum)");
}

TEST_F(SituationMatcher, AChangedDriverHalvesConfidenceBelowTheMinimum) {
  const Json a = fingerprint({.cpu_load = 0.0});
  Json b = fingerprint({.cpu_load = 0.8});  // the resource group alone differs: 0.25 x 0.8
  const Json m = match(a, b);
  // The other four groups are equal, so similarity is 1 - 0.25 x 0.8 = 0.8. Full coverage leaves
  // confidence at 0.8, above the 0.75 minimum.
  EXPECT_EQ(m["similarity"], 0.8);
  EXPECT_EQ(m["coverage"], 1.0);
  EXPECT_EQ(m["confidence"], 0.8);
  EXPECT_TRUE(m["automatic"]);
  EXPECT_EQ(m["reasons"], Json::array());
  EXPECT_EQ(m["explanation"],
            "similarity 0.80 over 5 signal group(s) (100% coverage); contributing: identity, frame_shape, "
            "resource, "
            "environment, preceding; confidence 0.80; AUTOMATIC MATCH");

  set(b, "cohort", "gpu_driver", "552.12");
  // The resource gap is as before and the driver is in no distance group, so similarity stays at
  // 0.80. The conflict alone halves confidence, from 0.8 to 0.4.
  const Json changed = match(a, b);
  EXPECT_EQ(changed["confidence"], 0.4);
  EXPECT_FALSE(changed["automatic"]);
  EXPECT_EQ(changed["reasons"],
            Json::array({"1 conflicting signal(s)", "confidence 0.40 below the 0.75 minimum"}));
  // A driver conflict carries the values of both sides; the clock conflict further down has just a
  // label and a note.
  EXPECT_EQ(changed["conflicts"], Json::array({{{"signal", "gpu_driver"},
                                                {"label", "GPU driver"},
                                                {"a", "551.86"},
                                                {"b", "552.12"},
                                                {"note", "GPU driver changed between the two events"}}}));
  EXPECT_EQ(
      changed["explanation"],
      "similarity 0.80 over 5 signal group(s) (100% coverage); contributing: identity, frame_shape, "
      "resource, "
      "environment, preceding; conflicts: gpu_driver; confidence 0.40; not an automatic match (1 conflicting "
      "signal(s); confidence 0.40 below the 0.75 minimum)");

  // An unaligned clock on either side is a conflict too; an unknown one is not.
  Json unaligned = fingerprint();
  set(unaligned, "telemetry", "qpc_aligned", false);
  Json unknown = fingerprint();
  unknown["telemetry"]["qpc_aligned"] = Json(sf::absent());
  EXPECT_EQ(match(fingerprint(), unaligned)["conflicts"],
            Json::array({{{"signal", "qpc_aligned"},
                          {"label", "clock alignment"},
                          {"note", "at least one side was not on an aligned clock"}}}));
  EXPECT_EQ(match(fingerprint(), unknown)["conflicts"], Json::array());
  EXPECT_TRUE(match(fingerprint(), unknown)["automatic"]);
  // Equal fingerprints reach 1.0 at most, so a required minimum of 1.01 cannot be met and shows
  // that the caller's figure replaces the default.
  EXPECT_FALSE(match(fingerprint(), fingerprint(), Json(), 1.01)["automatic"]);
}

TEST_F(SituationMatcher, GroupDistancesCountOnlyWhatBothSidesHave) {
  struct Case {
    const char* name;
    const char* group;
    Json a_value, b_value;  // written at the path below on each side
    // One entry names a whole section and two entries name a key inside a section.
    std::vector<const char*> path;
    // Null means the group must come out uncovered, not at distance 0.
    Json expected_distance;
  };
  // Readings are divided by the larger one, so 1000 against 750 gives 250 / 1000 = 0.25, but small
  // ones are not: 0 against 0.5 stays 0.5. The flag is on one side and is no number. A different
  // resolution is one of six compared identity signals, 1 / 6 = 0.1667, since no frame cap is
  // supplied. The app lists are compared without duplicates, {a, b} against {b, c}, and 0.6667
  // over four lists is also 0.1667.
  const std::vector<Case> cases = {
      {"a resource of 0 against 0.5",
       "resource",
       Json{{"load", 0}},
       Json{{"load", 0.5}},
       {"resources", "cpu"},
       0.5},
      {"large readings scale by the larger",
       "resource",
       Json{{"mb", 1000}, {"flag", true}},
       Json{{"mb", 750}},
       {"resources", "cpu"},
       0.25},
      {"no shared number",
       "resource",
       Json{{"load", "high"}},
       Json{{"load", 0.5}},
       {"resources", "cpu"},
       nullptr},
      // Jaccard 1 - 1/3 on one of the four lists, the other three equal.
      {"apps as sets",
       "environment",
       Json::array({"a", "b", "b"}),
       Json::array({"b", "c"}),
       {"environment", "background_apps"},
       0.1667},
      {"one resolution differs",
       "identity",
       "1920x1080",
       "2560x1440",
       {"presentation", "resolution"},
       0.1667},
      {"shapes of other lengths",
       "frame_shape",
       Json{{"normalized_quantiles", {1.0, 1.0}}},
       Json{{"normalized_quantiles", {1.0}}},
       {"frames"},
       nullptr},
      {"a zero quantile",
       "frame_shape",
       Json{{"normalized_quantiles", {0.0, 1.0}}},
       Json{{"normalized_quantiles", {1.0, 1.0}}},
       {"frames"},
       nullptr},
      {"shapes differing by 0.5 on average",
       "frame_shape",
       Json{{"normalized_quantiles", {1.0, 1.0}}},
       Json{{"normalized_quantiles", {1.0, 2.0}}},
       {"frames"},
       0.25},
  };
  for (const Case& c : cases) {
    Json a = fingerprint({.resources = false}), b = fingerprint({.resources = false});
    if (c.path.size() == 1) {
      a[c.path[0]] = Json(sf::present(c.a_value));
      b[c.path[0]] = Json(sf::present(c.b_value));
    } else {
      // A section may be absent or stand as a single marked object. Either is replaced by an empty
      // object so that a key can be set in it, while a section with real keys keeps its other
      // values.
      if (!a[c.path[0]].is_object() || a[c.path[0]].contains("status")) a[c.path[0]] = Json::object();
      if (!b[c.path[0]].is_object() || b[c.path[0]].contains("status")) b[c.path[0]] = Json::object();
      set(a, c.path[0], c.path[1], c.a_value);
      set(b, c.path[0], c.path[1], c.b_value);
    }
    const Json d = distance(a, b);
    EXPECT_EQ(d["groups"][c.group]["distance"], c.expected_distance) << c.name;
    // Covered and a non-null distance must go together, for a covered group without a distance
    // could not be weighed.
    EXPECT_EQ(d["groups"][c.group]["covered"], !c.expected_distance.is_null()) << c.name;
  }

  // Preceding changes are always covered; none on both sides is no difference.
  Json a = fingerprint(), b = fingerprint();
  a["preceding_changes"] = Json::array();
  b["preceding_changes"] = Json::array();
  // The group counts its 0.1 weight towards coverage even though it compared nothing.
  EXPECT_EQ(distance(a, b)["groups"]["preceding"], (Json{{"distance", 0.0},
                                                         {"weight", 0.1},
                                                         {"covered", true},
                                                         {"compared", 0},
                                                         {"note", "no preceding changes on either side"}}));
  // The repeated timer and the order must not matter. The sets {power_plan} and {power_plan,
  // timer} share one of two entries, so the distance is 1 - 1 / 2 = 0.5.
  b["preceding_changes"] = Json::array({{{"what", "timer"}}, {{"what", "power_plan"}}, {{"what", "timer"}}});
  a["preceding_changes"] = Json::array({{{"what", "power_plan"}}});
  const Json preceding = distance(a, b)["groups"]["preceding"];
  EXPECT_EQ(preceding["distance"], 0.5);
  EXPECT_EQ(preceding["a"], Json::array({"power_plan"}));
  EXPECT_EQ(preceding["b"], Json::array({"power_plan", "timer"}));

  // A withheld section is missing, not empty.
  const Json withheld = sf::filter_for_persistence(fingerprint(), std::vector<std::string>{"frames"});
  // Just the frames section was kept, so resource and environment drop out of the signals. The
  // game section cannot be withheld, which leaves the path hash to carry the identity group.
  const Json d = distance(withheld, fingerprint());
  EXPECT_EQ(d["contributing_signals"], Json::array({"identity", "frame_shape", "preceding"}));
  EXPECT_EQ(d["groups"]["identity"]["missing"], Json::array({"resolution", "refresh_hz", "sync_interval",
                                                             "allows_tearing", "frame_cap", "display_mode"}));
  EXPECT_EQ(d["groups"]["identity"]["compared"], 1);  // the path hash
}

// A fingerprint that differs from the others only in one resource reading.
Json loaded(double load) { return Json{{"resources", {{"cpu", {{"load", load}}}}}}; }

TEST(SituationClusters, AFullClusterDropsItsOldestNonMedoidMember) {
  // Load 0.0 is the first member and therefore the medoid. No session is closed here, so it stays
  // the medoid however the members change.
  SituationCluster c("cluster-1", loaded(0.0), "s0");
  // Adds 255 members to the first one, which fills the cluster to its limit of 256; the next add
  // has to push one out.
  for (int i = 1; i < 256; ++i) c.add(loaded(i / 1000.0), "s" + std::to_string(i));
  c.add(loaded(0.5), "new");
  ASSERT_EQ(c.members().size(), 256u);
  EXPECT_EQ(c.medoid_index(), 0u);
  EXPECT_EQ(c.medoid(), loaded(0.0));
  EXPECT_EQ(c.members()[1], loaded(0.002));  // the second member left
  // Sessions are kept in step with members: s1 leaves together with load 0.001.
  EXPECT_EQ(c.sessions()[1], "s2");
  EXPECT_EQ(c.sessions().back(), "new");

  // A medoid later in the list stays, its index shifting down.
  SituationCluster d("cluster-2", loaded(0.0));
  d.add(loaded(0.5));
  d.add(loaded(1.0));
  // Among 0.0, 0.5 and 1.0 the middle load has the smallest total distance, 1.0 against 1.5 in
  // units of load, so index 1 becomes the medoid.
  EXPECT_EQ(d.close_session(), (Json{{"recomputed", true}, {"medoid_index", 1}, {"members", 3}}));
  // Adds 254 members to three, one more than fits. Load 0.0 at index 0 is the oldest that is not
  // the medoid and leaves, so the medoid moves from index 1 to 0.
  for (int i = 3; i <= 256; ++i) d.add(loaded(0.9));
  EXPECT_EQ(d.members().size(), 256u);
  EXPECT_EQ(d.medoid_index(), 0u);
  EXPECT_EQ(d.medoid(), loaded(0.5));
}

TEST(SituationClusters, TheMedoidIsRecomputedFromEvenlySpacedCandidatesAtSessionEnd) {
  // Sorted: nine low, 0.48 (member 2), 0.49 (7), 0.5 (3), eight high. Members 2
  // and 7 are the best, but beyond 16 members positions 2, 7, 12 and 17 are
  // not tried unless one of them is the current medoid.
  const std::vector<double> values = {0.0,  0.95, 0.48, 0.5,  0.05, 0.9,  0.02, 0.49, 0.97, 0.03,
                                      0.92, 0.04, 0.93, 0.06, 0.94, 0.07, 0.96, 0.08, 0.98, 0.01};
  SituationCluster fresh("cluster-1", loaded(values[0]));
  // The members are added in the order of the table, so a position in values is also the member's
  // index in the cluster.
  for (std::size_t i = 1; i < values.size(); ++i) fresh.add(loaded(values[i]));
  EXPECT_EQ(fresh.close_session(), (Json{{"recomputed", true}, {"medoid_index", 3}, {"members", 20}}));
  // A second close without an add in between does no work and leaves medoid_index out of its
  // answer.
  EXPECT_EQ(fresh.close_session(), (Json{{"recomputed", false}, {"members", 20}}));  // nothing changed since

  // The current medoid is always a candidate.
  SituationCluster kept("cluster-2", loaded(values[0]));
  kept.add(loaded(values[1]));
  kept.add(loaded(values[2]));
  // Of 0.0, 0.95 and 0.48 the last lies in the middle, so member 2 is the medoid before the
  // cluster grows past 16.
  EXPECT_EQ(kept.close_session()["medoid_index"], 2);
  for (std::size_t i = 3; i < values.size(); ++i) kept.add(loaded(values[i]));
  // Position 2 would be left out of the spaced candidates, as with fresh. It is tried because it
  // is the current medoid, and it beats member 3.
  EXPECT_EQ(kept.close_session()["medoid_index"], 2);

  // Up to 16 members every one is tried; a tie goes to the earliest.
  SituationCluster small("cluster-3", loaded(0.0));
  // The loads are 0.0, 1.0, 0.4 and 0.6. The last two both total 1.2 against 2.0 for the outer
  // ones, and index 2 wins as the earlier.
  for (double v : {1.0, 0.4, 0.6}) small.add(loaded(v));
  EXPECT_EQ(small.close_session()["medoid_index"], 2);

  SituationCluster single("cluster-4", loaded(0.0));
  // A lone member is already the medoid, so there is nothing to recompute.
  EXPECT_EQ(single.close_session(), (Json{{"recomputed", false}, {"members", 1}}));
}

TEST(SituationClusters, StatsCountMembersBySession) {
  SituationCluster c("cluster-7", loaded(0.1), "a");
  c.add(loaded(0.2), "b");
  // Added without a session, this member shows up under "null" in by_session but does not raise
  // the session count, which stays at 2 for a and b.
  c.add(loaded(0.3));
  c.add(loaded(0.4), "a");
  EXPECT_EQ(c.stats(), (Json{{"id", "cluster-7"},
                             {"members", 4},
                             {"sessions", 2},
                             {"by_session", {{"a", 2}, {"b", 1}, {"null", 1}}},
                             {"medoid_stale", true}}));
  c.close_session();
  // Adding members marks the medoid as stale; closing the session recomputes it and clears the
  // mark.
  EXPECT_FALSE(c.stats()["medoid_stale"]);
}

TEST_F(SituationMatcher, AssignJoinsTheBestAutomaticMatchOrStartsACluster) {
  // The caller owns the list. assign either adds to one of its clusters or appends a new one, and
  // reports the cluster as an index into this vector.
  std::vector<SituationCluster> clusters;
  const Json game = fingerprint();
  Assignment first = assign(clusters, game, "s1");
  EXPECT_TRUE(first.created);
  // A new cluster reports full confidence, its first member being its own medoid.
  EXPECT_EQ(first.confidence, 1.0);
  ASSERT_EQ(clusters.size(), 1u);
  EXPECT_EQ(clusters[0].id(), "cluster-1");

  const Assignment again = assign(clusters, game, "s2");
  EXPECT_FALSE(again.created);
  EXPECT_EQ(again.cluster, 0u);
  EXPECT_EQ(again.confidence, 1.0);
  EXPECT_EQ(clusters[0].members().size(), 2u);

  Json other = fingerprint();
  set(other, "game", "exe", "Other.exe");
  // The gate refuses cluster-1 because the game differs, so a second cluster is started at index
  // 1. No session is passed.
  const Assignment created = assign(clusters, other);
  EXPECT_TRUE(created.created);
  EXPECT_EQ(created.cluster, 1u);
  EXPECT_EQ(clusters[1].id(), "cluster-2");

  // Two clusters with the same medoid: the earlier one takes the member.
  clusters.emplace_back("cluster-3", fingerprint({.cpu_load = 0.6}));
  clusters.emplace_back("cluster-4", fingerprint({.cpu_load = 0.6}));
  // cluster-1 (load 0.5) matches too, with less confidence.
  const Assignment tie = assign(clusters, fingerprint({.cpu_load = 0.6}));
  EXPECT_FALSE(tie.created);
  // Index 2 is cluster-3. cluster-1 would reach 1 - 0.25 x 0.1 = 0.975, enough for an automatic
  // match, so the choice must rest on the highest confidence and not on the first match found.
  EXPECT_EQ(tie.cluster, 2u);
  EXPECT_EQ(tie.confidence, 1.0);
  const Assignment closer = assign(clusters, fingerprint({.cpu_load = 0.65}));
  EXPECT_EQ(closer.cluster, 2u);
  // Against load 0.6 the confidence is 1 - 0.25 x 0.05 = 0.9875; against cluster-1 at 0.5 it would
  // be 0.9625.
  EXPECT_EQ(closer.confidence, 0.9875);
}

TEST(RecurrenceGate, NeedsEpisodesSessionsAndNoDominantSession) {
  // Makes an episode without an eligible_for_profile key, which counts as eligible. A null id
  // gives an episode with no session at all.
  const auto in = [](const char* id) { return id ? Json{{"session_id", id}} : Json::object(); };
  // Makes an ineligible episode in session "x", so one that wrongly stayed would show in the
  // episode and session counts. A null type leaves the key out.
  const auto out = [](const char* type) {
    Json e = {{"session_id", "x"}, {"eligible_for_profile", false}};
    if (type) e["type"] = type;
    return e;
  };
  struct Case {
    const char* name;
    Json episodes;
    // When true, episodes marked ineligible are kept and nothing is excluded.
    bool targets_loading;
    Json expected;  // recurrent, episodes, sessions, share, excluded types, reasons
  };
  // The cap on one session's share is inclusive: 2 of 4 passes at 0.5, while 2 of 3 fails at
  // 0.6667. Episodes without an id share one bucket, so three of four give 0.75, yet they add no
  // session. Only a real false makes an episode ineligible; the one with 0 stays and brings the
  // count to four. Excluded types are listed once, and empty or missing ones are left out.
  const std::vector<Case> cases = {
      {"2 + 1",
       {in("s1"), in("s1"), in("s2")},
       false,
       {false, 3, 2, 0.6667, Json::array(), {"one session supplies 67% of the evidence; the cap is 50%"}}},
      {"2 + 2",
       {in("s1"), in("s2"), in("s1"), in("s2")},
       false,
       {true, 4, 2, 0.5, Json::array(), Json::array()}},
      {"1 + 1 + 1",
       {in("s1"), in("s2"), in("s3")},
       false,
       {true, 3, 3, 0.3333, Json::array(), Json::array()}},
      {"no session id shares but is no session",
       {in("s1"), in(nullptr), in(nullptr), in(nullptr)},
       false,
       {false,
        4,
        1,
        0.75,
        Json::array(),
        {"1 session(s); 2 required", "one session supplies 75% of the evidence; the cap is 50%"}}},
      {"ineligible episodes leave with their types",
       {in("s1"), out("loading"), in("s2"), out("menu"), out(""), out(nullptr), out("loading"), in("s3"),
        Json{{"session_id", "s4"}, {"eligible_for_profile", 0}}},
       false,
       {true, 4, 4, 0.25, {"loading", "menu"}, Json::array()}},
      {"a loading target keeps them",
       {in("s1"), out("loading"), out("menu")},
       true,
       {false, 3, 2, 0.6667, Json::array(), {"one session supplies 67% of the evidence; the cap is 50%"}}},
      {"nothing",
       Json::array(),
       false,
       {false, 0, 0, 0.0, Json::array(), {"0 episode(s); 3 required", "0 session(s); 2 required"}}},
      {"not a list",
       Json{{"session_id", "s1"}},
       false,
       {false, 0, 0, 0.0, Json::array(), {"0 episode(s); 3 required", "0 session(s); 2 required"}}},
  };
  for (const Case& c : cases) {
    // Short name for the row's expected array, whose six positions are filled into the full answer
    // below.
    const Json& e = c.expected;
    EXPECT_EQ(recurrence_gate(c.episodes, c.targets_loading).dump(),
              Json({{"schema", 1},
                    {"recurrent", e[0]},
                    {"episodes", e[1]},
                    {"sessions", e[2]},
                    {"largest_session_share", e[3]},
                    {"excluded_types", e[4]},
                    {"targets_loading", c.targets_loading},
                    {"reasons", e[5]}})
                  .dump())
        << c.name;
  }
}

TEST(RecurrenceGate, CountsPerSessionGiveTheAnswerOfOneRecordPerEpisode) {
  using Counts = std::vector<std::pair<std::string_view, std::int64_t>>;
  // A count of 0 must not create a session. In the last shape a is given twice, and its 3 and 2
  // have to be added up to equal b's 5, a share of exactly 0.5.
  const Counts shapes[] = {{},
                           {{"a", 0}},
                           {{"a", 1}},
                           {{"a", 2}, {"b", 1}},
                           {{"a", 2}, {"b", 2}},
                           {{"a", 1}, {"b", 1}, {"c", 1}, {"d", 0}},
                           {{"a", 3}, {"a", 2}, {"b", 5}}};
  for (const Counts& counts : shapes) {
    // Writes the counts out as one record per episode, so the record-based gate serves as the
    // reference for the counting one.
    Json records = Json::array();
    for (const auto& [session, n] : counts)
      for (std::int64_t i = 0; i < n; ++i) records.push_back(Json{{"session_id", std::string(session)}});
    EXPECT_EQ(recurrence_gate_counts(counts).dump(), recurrence_gate(records).dump()) << records.dump();
  }
  // Counts too large to write out one by one still give an answer.
  const Json huge =
      recurrence_gate_counts({{"a", std::numeric_limits<std::int64_t>::max()}, {"b", 1}, {"c", -4}});
  // The total would be one above the largest 64-bit integer; it stops at that maximum and does not
  // wrap round to a negative count.
  EXPECT_EQ(huge["episodes"], std::numeric_limits<std::int64_t>::max());
  // a and b count as sessions, and the negative count of c is treated as no episodes.
  EXPECT_EQ(huge["sessions"], 2);
  // Enough episodes and sessions are present, but a supplies almost all of them, far over the 50%
  // cap.
  EXPECT_FALSE(huge["recurrent"].get<bool>());
}

}  // namespace
}  // namespace tavrin::learn::situation_matcher
