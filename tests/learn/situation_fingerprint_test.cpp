// The situation fingerprint: frame-shape features that refuse rather than
// invent, salted path hashes that compare paths as Windows does, every unknown
// kept as a marked value, and a persistence filter that replaces instead of
// deleting.
#include "learn/situation_fingerprint.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/winexec.h"
#include "support/sim_files.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/file_version.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/sim/files_control.h"

namespace tavrin::learn::situation_fingerprint {
namespace {

// Builds situation fingerprints from small hand-made inputs and compares the marked JSON that
// comes out, where a field is an object with a value, a status and a reason. The tests pin down
// which status and reason each kind of missing input gets, from a path that was not supplied to a
// provider that returned nothing. Fingerprints from build are then passed to completeness and
// filter_for_persistence, so both work on the form they meet in use. Where hashes are compared,
// the salt is fixed, since build otherwise picks a fresh one. A second fixture selects a PC
// profile with installed games for the version reads.
class SituationFingerprint : public tavrin::testing::SimTest {};

// A machine whose games are on disk: their executables carry version resources.
class FingerprintOfAGame : public tavrin::testing::SimTest {
 protected:
  std::string profile() const override { return "gaming-session"; }
};

constexpr const char* kApex = "C:\\Program Files (x86)\\Steam\\steamapps\\common\\Apex Legends\\r5apex.exe";

TEST_F(FingerprintOfAGame, TheGameVersionIsReadFromItsExecutableAndEveryFailureIsMarked) {
  namespace fc = platform::sim::files_control;
  BuildInputs in;
  in.salt = "0123456789abcdef";
  // The version is read from path; the first check goes through build to show that it reaches the
  // game section unchanged.
  in.target = {{"name", "r5apex.exe"}, {"path", kApex}, {"pid", 8120}};
  EXPECT_EQ(build(in)["game"]["exe_version"],
            (Json{{"value", "3.0.42.58"}, {"status", "ok"}, {"reason", nullptr}}));

  tavrin::testing::mkdirs("C:\\Games");
  // plain.exe is an executable without a version resource, while notes.exe below is no executable
  // at all. Both end with the same status and reason.
  ASSERT_EQ(fc::plant_executable("C:\\Games\\plain.exe", std::nullopt), platform::err::success);
  // 65535 is the largest value a 16-bit version part can hold, and the zero in the second place
  // must be kept in the text.
  ASSERT_EQ(fc::plant_executable("C:\\Games\\max.exe", "65535.0.65535.1"), platform::err::success);
  tavrin::testing::put("C:\\Games\\notes.exe", "just text");
  // A null or empty path is "unknown" because there was nothing to read. A path that was given but
  // yields no version is "unreadable", even when the file does not exist.
  const struct {
    Json path;
    const char* status;
    Json value;
    Json reason;
  } cases[] = {
      {"C:\\Games\\max.exe", "ok", "65535.0.65535.1", nullptr},
      {"C:\\Games\\plain.exe", "unreadable", nullptr, "no version resource in the executable"},
      {"C:\\Games\\notes.exe", "unreadable", nullptr, "no version resource in the executable"},
      {"C:\\Games\\missing.exe", "unreadable", nullptr, "no version resource in the executable"},
      {nullptr, "unknown", nullptr, "no path supplied"},
      {"", "unknown", nullptr, "no path supplied"},
  };
  for (const auto& c : cases) {
    const Json got = exe_version(c.path);
    EXPECT_EQ(got, (Json{{"value", c.value}, {"status", c.status}, {"reason", c.reason}})) << c.path.dump();
  }

  // version.dll is loaded once: gone from System32 later, it still answers;
  // on a machine that never had it, every read says what failed.
  ASSERT_EQ(platform::files().delete_file("C:\\Windows\\System32\\version.dll"), 0u);
  EXPECT_EQ(Json(exe_version(kApex))["value"], "3.0.42.58");
  // A second simulated PC starts without the library loaded. version.dll has to be deleted there
  // before the first exe_version call, or the load would succeed and be kept.
  tavrin::testing::ScopedSim other("gaming-session");
  ASSERT_EQ(platform::files().delete_file("C:\\Windows\\System32\\version.dll"), 0u);
  const Json unloaded = exe_version(kApex);
  EXPECT_EQ(unloaded["status"], "unreadable");
  // Windows error 126 means the module was not found; the message also carries the full System32
  // path that was tried.
  EXPECT_EQ(unloaded["reason"],
            "LoadLibraryExW: error 126 loading " + core::winexec::system32_tool({"version.dll"}));
  // A platform without the version facility has no such concept.
  platform::current().file_version.reset();
  EXPECT_EQ(
      Json(exe_version(kApex)),
      (Json{{"value", nullptr}, {"status", "unavailable"}, {"reason", "file version is a Windows concept"}}));
}

TEST_F(SituationFingerprint, FrameFeaturesDropBadTimesAndRefuseTooFewOrBadBuckets) {
  const double inf = std::numeric_limits<double>::infinity();
  // Zero, negative and infinite times are dropped, and so are the two booleans, which must not
  // count as the numbers 1 and 0. The loop then adds nine good times, 11 to 19, one short of the
  // minimum.
  Json nine = Json::array({0.0, -4.0, inf, true, false});
  for (int i = 1; i <= 9; ++i) nine.push_back(10.0 + i);
  const Json few = frametime_features(nine);  // five dropped
  // The reason names 9, the count left after dropping, and not the 14 entries passed in.
  EXPECT_EQ(few, (Json{{"value", nullptr}, {"status", "unavailable"}, {"reason", "needs 10 frames, got 9"}}));

  const Json ten = Json::array({10.0, 1.0, 9.0, 2.0, 8.0, 3.0, 7.0, 4.0, 6.0, 5.0});
  // 0 and 65 are refused for their size, the others for their type: true is not taken as 1, 2.5 is
  // not rounded and "8" is not parsed.
  for (const Json& bad : {Json(0), Json(65), Json(true), Json(2.5), Json("8")}) {
    const Json refused = frametime_features(ten, bad);
    EXPECT_EQ(refused["status"], "unreadable") << bad.dump();
    EXPECT_EQ(refused["reason"], "invalid frame feature bucket count") << bad.dump();
  }

  // Sorted 1..10, median 5.5: the indices 1, 2, 3, 5, 6, 7, 8, 9 are used.
  const Json shape = frametime_features(ten, 8);
  ASSERT_EQ(shape["status"], "ok");
  // Each picked time is divided by the median and rounded to four decimals, so 2 becomes 0.3636
  // and 10 becomes 1.8182. The times 1 and 5, at indices 0 and 4, are not picked.
  Json expected = Json::array();
  for (double v : {2.0, 3.0, 4.0, 6.0, 7.0, 8.0, 9.0, 10.0})
    expected.push_back(std::round(v / 5.5 * 1e4) / 1e4);
  EXPECT_EQ(shape["value"]["normalized_quantiles"], expected);
  EXPECT_EQ(shape["value"]["median_ms"], 5.5);
  EXPECT_EQ(shape["value"]["frames"], 10);
  EXPECT_EQ(shape["value"]["buckets"], 8);
}

TEST_F(SituationFingerprint, PathHashesFoldCaseAndDotsUnderOneSalt) {
  const Json a = path_hash("C:\\Games\\Foo\\Foo.exe", "0123456789abcdef");
  // Differs from a in letter case, slash direction, a "." step and a "bar/.." pair that cancels
  // out, and still has to give the same hash.
  const Json b = path_hash("c:/games/FOO/./bar/../foo.EXE", "0123456789abcdef");
  const Json c = path_hash("C:\\Games\\Foo\\Foo.exe\\.", "0123456789abcdef");
  const Json salted = path_hash("C:\\Games\\Foo\\Foo.exe", "fedcba9876543210");
  ASSERT_EQ(a["status"], "ok");
  EXPECT_EQ(a["value"].get<std::string>().size(), 32u);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, c);
  // Equal paths under different salts do not match, so hashes can be compared only between
  // fingerprints built with one salt.
  EXPECT_NE(a["value"], salted["value"]);
  EXPECT_NE(a["value"], Json(path_hash("C:\\Games\\Bar\\Foo.exe", "0123456789abcdef"))["value"]);
  EXPECT_EQ(Json(path_hash(nullptr, "s")),
            (Json{{"value", nullptr}, {"status", "unknown"}, {"reason", "no path supplied"}}));
}

TEST_F(SituationFingerprint, AnEmptyBuildCountsEveryFieldAsAMarkedUnknown) {
  const Json fp = build();
  EXPECT_EQ(fp["schema"], 1);
  EXPECT_EQ(fp["salt_id"].get<std::string>().size(), 8u);
  EXPECT_NE(fp["salt_id"], build()["salt_id"]);  // a fresh salt each time
  const Json c = completeness(fp);
  // The 38 fields are the one unavailable and the 37 unknown ones below; a field added to the
  // fingerprint changes these counts.
  EXPECT_EQ(c["fields"], 38);
  EXPECT_EQ(c["populated"], 0);
  EXPECT_EQ(c["ratio"], 0.0);
  EXPECT_EQ(c["missing_by_status"]["unavailable"], Json::array({"frames"}));
  EXPECT_EQ(c["missing_by_status"]["unknown"].size(), 37u);
  EXPECT_EQ(fp["children"]["reason"], "child processes not enumerated");
  EXPECT_EQ(fp["presentation"]["refresh_hz"]["reason"], "refresh_hz not supplied");
  EXPECT_EQ(fp["environment"]["launchers"]["reason"], "launchers not supplied");
  // build words a missing path its own way; exe_version called directly with null says "no path
  // supplied".
  EXPECT_EQ(fp["game"]["exe_version"]["reason"], "no executable path");
  EXPECT_EQ(fp["preceding_changes"], Json::array());
  EXPECT_TRUE(fp["telemetry"]["frames_reason"].is_null());
  // With no fields there is nothing to divide by, so the ratio is null and not 0.
  EXPECT_EQ(completeness(Json::object())["ratio"], nullptr);
}

TEST_F(SituationFingerprint, ResourcesTellNoProviderFromNothingReturnedFromNotSupplied) {
  BuildInputs in;
  in.salt = "0123456789abcdef";
  // Sets up four cases: cpu has a summary, gpu has a provider but a null summary, thermal is
  // declared to have no provider, and memory appears in neither map.
  in.system = {{"resources", {{"cpu", {{"avg_pct", 40}}}, {"gpu", nullptr}}},
               {"capabilities", {{"thermal", false}, {"gpu", true}}}};
  const Json r = build(in)["resources"];
  EXPECT_EQ(r["cpu"]["status"], "ok");
  EXPECT_EQ(r["cpu"]["value"]["avg_pct"], 40);
  EXPECT_EQ(r["gpu"]["status"], "unreadable");
  EXPECT_EQ(r["gpu"]["reason"], "gpu provider returned nothing");
  EXPECT_EQ(r["thermal"]["status"], "unavailable");
  EXPECT_EQ(r["thermal"]["reason"], "no thermal provider on this machine");
  EXPECT_EQ(r["memory"]["reason"], "memory summary not supplied");
}

TEST_F(SituationFingerprint, FilteringReplacesSectionsAndDropsPathHashes) {
  BuildInputs in;
  in.salt = "0123456789abcdef";
  // The children list mixes an object with a bare string. The string becomes the child's exe, and
  // its path hash is marked as having no path.
  in.target = {
      {"name", "game.exe"},
      {"path", "C:\\Games\\game.exe"},
      {"pid", 4242},
      {"children",
       Json::array({{{"name", "render.exe"}, {"path", "C:\\Games\\render.exe"}, {"pid", 7}}, "helper.exe"})}};
  in.event = {{"type", "single_hitch"}, {"severity", 1.6}, {"policy_version", 1}};
  const Json fp = build(in);
  EXPECT_EQ(fp["children"]["value"][0]["path_hash"]["status"], "ok");
  EXPECT_EQ(fp["children"]["value"][1]["exe"], "helper.exe");
  EXPECT_EQ(fp["children"]["value"][1]["path_hash"]["reason"], "no child path");
  // The event gives neither observations nor eligible_for_profile; build fills in 1 and true.
  EXPECT_EQ(fp["event"]["value"]["observations"], 1);
  EXPECT_EQ(fp["event"]["value"]["eligible_for_profile"], true);

  // An empty list keeps no filterable section, whereas std::nullopt further down keeps them all.
  const Json none = filter_for_persistence(fp, std::vector<std::string>{});
  for (const char* key : FILTERABLE) {
    EXPECT_EQ(none[key]["status"], "filtered") << key;
    EXPECT_EQ(none[key]["reason"], "withheld by the persistence policy") << key;
  }
  for (const char* key : {"game", "event", "tavrin", "telemetry"}) EXPECT_EQ(none[key], fp[key]) << key;
  // The names are listed alphabetically, so the result does not depend on the order in which
  // sections are withheld.
  EXPECT_EQ(none["_filtered"]["withheld_sections"],
            Json::array({"children", "cohort", "environment", "frames", "preceding_changes", "presentation",
                         "resources"}));

  const Json kept = filter_for_persistence(fp, std::nullopt, true);
  EXPECT_EQ(kept["game"]["path_hash"]["reason"], "path hashing disabled by policy");
  // Dropping paths reaches into a section that is kept: the child entry stays and its hash alone
  // is replaced.
  EXPECT_EQ(kept["children"]["value"][0]["path_hash"]["status"], "filtered");
  EXPECT_EQ(kept["presentation"], fp["presentation"]);
  EXPECT_EQ(kept["_filtered"]["paths_dropped"], true);
  // Dropped path hashes are reported by paths_dropped and do not make their section count as
  // withheld.
  EXPECT_EQ(kept["_filtered"]["withheld_sections"], Json::array());
}

}  // namespace
}  // namespace tavrin::learn::situation_fingerprint
