// The artwork cache's sidecars, the cached lookup and maintenance: what a
// sidecar holds, when it counts, how version 1 is migrated, when a cached
// record is stale, and what maintenance removes (never a published image).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "art/game_art_meta.h"
#include "art/game_art_publish.h"
#include "art_test_support.h"
#include "support/image_fixtures.h"
#include "support/sim_files.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/sim/files_control.h"

namespace tavrin {
namespace {

namespace ga = art::game_art;
namespace fx = testing::image_fixtures;
using core::Json;
using namespace testing::art;

// Names both the sidecar, as the key plus .json, and the published image, whose stem is icon_ plus
// the key.
constexpr const char* kKey = "0123456789abcdef";

// Each test starts from publish_icon(), which leaves an executable, an image and its sidecar
// behind, and then alters one of them to see what the cache still accepts.
class GameArtMeta : public testing::SimTest {
 protected:
  // A published icon and its result, with the executable it came from.
  ga::ArtResult publish_icon(const std::string& exe) {
    // The executable has to exist before the result is published, because its modification time
    // goes into the sidecar and cached() compares against it later.
    testing::put(exe, "MZ");
    const ga::Publication p =
        ga::publish_image(std::string(fx::rgba_png()), std::string("icon_") + kKey, ga::KIND_ICON);
    // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
    // value.
    EXPECT_EQ(p.state, "complete");
    ga::PublishRequest q;
    q.key = kKey;
    // The image is published first, since the sidecar refers to it by the name that publication
    // gave it.
    q.image_name = *p.name;
    q.source = std::string(ga::SRC_ICON);
    q.reason = "extracted 3x2 icon from run.exe";
    q.origin = std::string(ga::ORIGIN_EXE);
    q.source_path = exe;
    q.rule = "install_path";
    q.confidence = "high";
    // The notes end up in the reason text, as "(also: ...)" with "; " between them.
    q.notes = {"no Steam match", "no store lookup"};
    image_ = *p.name;
    return ga::publish_result(q);
  }
  // The name of the image published last, without its folder.
  std::string image_;
};

TEST_F(GameArtMeta, ASidecarHoldsNamesNotPathsInItsOwnLayout) {
  const ga::ArtResult r = publish_icon("C:\\Games\\Run\\run.exe");
  ASSERT_EQ(r.source, "exe_icon") << r.reason;
  EXPECT_EQ(r.reason, "extracted 3x2 icon from run.exe (also: no Steam match; no store lookup)");
  const std::string text = *testing::text_of(in_cache(std::string(kKey) + ".json"));
  // Compared as text and not as parsed JSON, so the one-space indent and the order of the first
  // keys are fixed too.
  EXPECT_EQ(
      text.rfind("{\n \"image\": \"" + image_ + "\",\n \"fallback_image\": null,\n \"source\": \"exe_icon\"",
                 0),
      0u)
      << text;
  Json stored = Json::parse(text);
  // Full paths are left out of the file; read_meta() works them out again from the image name.
  EXPECT_FALSE(stored.contains("path"));
  EXPECT_FALSE(stored.contains("fallback_path"));
  EXPECT_EQ(stored["schema"], 2);
  EXPECT_EQ(stored["key"], kKey);
  EXPECT_TRUE(stored["source_mtime"].is_number_float());
  EXPECT_TRUE(stored["updated_at"].is_number_float());

  // Non-ASCII is escaped; NaN is refused and nothing is written.
  ASSERT_TRUE(ga::write_meta("k2", Json{{"image", image_}, {"reason", "caf\xc3\xa9"}}).first);
  EXPECT_NE(testing::text_of(in_cache("k2.json"))->find("caf\\u00e9"), std::string::npos);
  // JSON has no way to write NaN, so the call fails with a reason and leaves no k3.json behind.
  const auto nan = ga::write_meta("k3", Json{{"source_mtime", std::numeric_limits<double>::quiet_NaN()}});
  EXPECT_FALSE(nan.first);
  EXPECT_EQ(nan.second.rfind("metadata is not serializable: ", 0), 0u);
  EXPECT_FALSE(testing::exists(in_cache("k3.json")));
  EXPECT_EQ(ga::write_meta("a.b", Json::object()).second,
            "that is not a cache key, so no sidecar was written");
  // CON is a reserved device name on Windows, so it cannot serve as a file name even though its
  // letters look harmless.
  EXPECT_EQ(ga::write_meta("CON", Json::object()).first, false);
}

TEST_F(GameArtMeta, ASidecarCountsOnlyWhileItsImageCanBeServed) {
  publish_icon("C:\\Games\\Run\\run.exe");
  const auto meta = ga::read_meta(kKey);
  ASSERT_TRUE(meta);
  // This path is not in the file: it is derived on reading from the image name and the current
  // cache folder.
  EXPECT_EQ((*meta)["path"], *ga::safe_cache_path(image_));
  EXPECT_TRUE((*meta)["fallback_path"].is_null());

  // A name that climbs out of the folder, a name with no file behind it, and a value that is no
  // string each void the sidecar.
  for (const Json& image : {Json("..\\outside.png"), Json("missing.png"), Json(5)}) {
    testing::put(in_cache("k4.json"), Json{{"schema", 2}, {"image", image}}.dump());
    EXPECT_FALSE(ga::read_meta("k4")) << image;
  }
  // Only the number 2 is accepted beside an image name. The string "2" and true are not converted,
  // and a stated 1 does not start a migration.
  for (const Json& schema : {Json(3), Json(1), Json("2"), Json(true)}) {
    testing::put(in_cache("k5.json"), Json{{"schema", schema}, {"image", image_}}.dump());
    EXPECT_FALSE(ga::read_meta("k5")) << schema;
  }
  testing::put(in_cache("k6.json"), "{not json");
  EXPECT_FALSE(ga::read_meta("k6"));
}

// A version 1 sidecar has no schema field and holds a full path. Its folder is ignored and only
// the last component is looked up in the present cache.
TEST_F(GameArtMeta, AVersionOneSidecarIsMigratedByItsBaseNameAlone) {
  publish_icon("C:\\Games\\Run\\run.exe");
  const Json v1 = {{"path", "D:\\old\\place\\" + image_},
                   {"source", "exe_icon"},
                   {"shape", "icon"},
                   {"reason", "old"},
                   {"appid", nullptr},
                   {"match_rule", nullptr},
                   {"confidence", ""},
                   {"origin", "exe"},
                   {"source_path", nullptr},
                   {"source_mtime", nullptr}};
  testing::put(in_cache("v1key.json"), v1.dump());
  const auto meta = ga::read_meta("v1key");
  ASSERT_TRUE(meta);
  EXPECT_EQ((*meta)["image"], image_);
  // The empty confidence of the old sidecar is replaced by "none".
  EXPECT_EQ((*meta)["confidence"], "none");
  // Reading also writes the migrated form back to disk, so the file is parsed again here.
  const Json rewritten = Json::parse(*testing::text_of(in_cache("v1key.json")));
  std::vector<std::string> keys;
  for (auto it = rewritten.begin(); it != rewritten.end(); ++it) keys.push_back(it.key());
  // The migrated layout begins with schema and key, unlike a freshly published sidecar, which
  // begins with the image.
  const std::vector<std::string> order = {
      "schema", "key",         "image",        "fallback_image",       "source",
      "shape",  "reason",      "appid",        "match_rule",           "confidence",
      "origin", "source_path", "source_mtime", "migrated_from_schema", "updated_at"};
  EXPECT_EQ(keys, order);
  EXPECT_EQ(rewritten["migrated_from_schema"], 1);

  // A version-1 path whose name the cache may not serve is discarded.
  testing::put(in_cache("v1bad.json"), Json{{"path", "C:\\x\\cover.gif"}, {"source", "exe_icon"}}.dump());
  EXPECT_FALSE(ga::read_meta("v1bad"));
}

TEST_F(GameArtMeta, TheCachedLookupDecodesNothingAndNoticesARebuiltSource) {
  const std::string exe = "C:\\Games\\Run\\run.exe";
  publish_icon(exe);
  const auto hit = ga::cached(kKey);
  ASSERT_TRUE(hit);
  EXPECT_TRUE(hit->cache_hit);
  EXPECT_EQ(hit->source, "exe_icon");
  EXPECT_EQ(hit->match_rule, "install_path");
  EXPECT_EQ(hit->confidence, "high");

  // Within a second: still the same build.
  const std::uint64_t published = *ga::modification_time(exe) * 1e7 + 116444736000000000.0;
  // File times count units of 100 nanoseconds, so this is 0.9 seconds later and the next one is
  // 1.1. The tenth of a second on either side of the limit also absorbs the rounding of the
  // floating-point conversion above.
  set_mtime(exe, published + 9'000'000);
  EXPECT_TRUE(ga::cached(kKey));
  set_mtime(exe, published + 11'000'000);
  EXPECT_FALSE(ga::cached(kKey));

  // The source gone (the game uninstalled): the copy is still served.
  publish_icon(exe);
  ASSERT_EQ(platform::files().delete_file(exe), 0u);
  EXPECT_TRUE(ga::cached(kKey));

  // The image is never decoded on this path: damaged bytes of the same size still count.
  testing::put(in_cache(image_), std::string(fx::rgba_png().size(), 'z'));
  EXPECT_TRUE(ga::cached(kKey));
}

TEST_F(GameArtMeta, ACacheHitRefusesALinkOrJunctionSwappedIn) {
  namespace fc = platform::sim::files_control;
  namespace wp = platform::winpath;
  publish_icon("C:\\Games\\Run\\run.exe");
  ASSERT_TRUE(ga::cached(kKey));
  const std::string sidecar = in_cache(std::string(kKey) + ".json");
  // The parent of the cache folder, where the copies are placed so that they lie outside the
  // cache.
  const std::string data = wp::parent(ga::cache_dir());
  // Each of the sidecar and the image in turn becomes a link to a copy
  // outside the cache, which nothing may read or serve.
  for (const std::string& name : {std::string(kKey) + ".json", image_}) {
    const std::string inside = in_cache(name);
    const std::string outside = wp::join(data, name);
    // Kept so that the link leads to identical content: the refusal can then come only from the
    // link and not from the bytes.
    const std::string bytes = *testing::text_of(inside);
    testing::put(outside, bytes);
    ASSERT_EQ(platform::files().delete_file(inside), 0u);
    ASSERT_EQ(fc::plant_symlink(inside, outside, false), 0u);
    EXPECT_FALSE(ga::cached(kKey)) << name;
    EXPECT_FALSE(ga::read_meta(kKey)) << name;
    ASSERT_EQ(platform::files().delete_file(inside), 0u);
    testing::put(inside, bytes);
    // With the same bytes back as a plain file the lookup works again, which readies the next
    // round.
    ASSERT_TRUE(ga::cached(kKey)) << name;
  }
  // The cache folder itself moved aside and a junction to it put in its place
  // after the cache was first read.
  const std::string dir = ga::cache_dir(), moved = wp::join(data, "game_art_moved");
  ASSERT_EQ(platform::files().move_file_ex(dir, moved, 0), 0u);
  ASSERT_EQ(fc::plant_junction(dir, moved), 0u);
  // Ordinary file access still reaches the sidecar through the junction, so the refusals below are
  // not caused by an absent file.
  EXPECT_TRUE(testing::exists(sidecar));
  EXPECT_FALSE(ga::cached(kKey));
  EXPECT_FALSE(ga::read_meta(kKey));
}

TEST_F(GameArtMeta, MaintenanceDropsStaleFilesAndNeverAPublishedImage) {
  publish_icon("C:\\Games\\Run\\run.exe");
  // An image without a sidecar. Nothing refers to it, and maintenance must keep it all the same.
  const std::string orphan =
      ga::publish_image(std::string(fx::palette_png()), "steam_7_header", ga::KIND_COVER).name.value();
  testing::put(in_cache("old.png.0123456789ab.tmp"), "x");
  testing::put(in_cache("young.png.0123456789ab.tmp"), "x");
  // The two ages lie one second either side of 600 seconds, so only the first temporary file is
  // old enough to go.
  set_mtime(in_cache("old.png.0123456789ab.tmp"), filetime_ago(601));
  set_mtime(in_cache("young.png.0123456789ab.tmp"), filetime_ago(599));
  // Three sidecars, each dropped on its own ground: a name that is no cache key, a schema other
  // than 2, and an image that is not there.
  testing::put(in_cache("a.b.json"), "{}");
  testing::put(in_cache("other.json"), Json{{"schema", 3}, {"image", image_}}.dump());
  testing::put(in_cache("gone.json"), Json{{"schema", 2}, {"image", "icon_gone.png"}}.dump());

  const ga::Maintenance m = ga::maintain_cache();
  EXPECT_EQ(m.temp_removed, 1u);
  EXPECT_EQ(m.meta_dropped, 3u);
  EXPECT_TRUE(m.problems.empty());
  EXPECT_FALSE(testing::exists(in_cache("old.png.0123456789ab.tmp")));
  EXPECT_TRUE(testing::exists(in_cache("young.png.0123456789ab.tmp")));
  for (const char* dropped : {"a.b.json", "other.json", "gone.json"})
    EXPECT_FALSE(testing::exists(in_cache(dropped)));
  EXPECT_TRUE(testing::exists(in_cache(std::string(kKey) + ".json")));
  EXPECT_TRUE(testing::exists(in_cache(image_)));
  EXPECT_TRUE(testing::exists(in_cache(orphan)));

  // A refusal is recorded and the pass goes on.
  testing::put(in_cache("held.json"), "{}");
  // The file cannot be removed while access is denied, which gives one problem starting with its
  // name.
  platform::sim::files_control::set_access_denied(in_cache("held.json"), true);
  const ga::Maintenance refused = ga::maintain_cache();
  ASSERT_EQ(refused.problems.size(), 1u);
  EXPECT_EQ(refused.problems[0].rfind("held.json: ", 0), 0u);
  // Lifted again so that clear_cache() can delete this file too.
  platform::sim::files_control::set_access_denied(in_cache("held.json"), false);

  // The five are the sidecar of kKey, its image, the orphan image, the young temporary file and
  // held.json. Unlike maintenance, clearing removes published images as well.
  EXPECT_EQ(ga::clear_cache(), 5u);
  EXPECT_EQ(ga::cache_usage().files, 0u);
}

}  // namespace
}  // namespace tavrin
