// The Steam side of local artwork against a Steam install planted on the
// simulated PC: the KeyValues reader, the Steam folder's registry sources,
// the library list, the manifest index and its memo, exact matching, the
// library-cache files and the whole resolution with its icon fallback.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "art/game_art_meta.h"
#include "art/game_art_publish.h"
#include "art/game_art_steam.h"
#include "art_test_support.h"
#include "core/log_capture.h"
#include "store_test_support.h"
#include "support/image_fixtures.h"
#include "support/sim_files.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/registry.h"
#include "tavrin/platform/sim/files_control.h"
#include "tavrin/platform/winpath.h"

namespace tavrin {
namespace {

namespace ga = art::game_art;
namespace pf = platform;
namespace fc = platform::sim::files_control;
namespace fx = testing::image_fixtures;
using testing::art::in_cache;
using testing::art::logged;
using testing::art::plant_sized;

// Results are compared with this spelling letter for letter, so its case and its missing trailing
// separator matter to the checks below.
constexpr const char* kRoot = "C:\\Steam";

// Values are pasted in without escaping. A caller that wants one backslash in a value must put two
// into the KeyValues text, as the "Slash" manifest below does.
std::string manifest(const std::string& appid, const std::string& name, const std::string& dir) {
  return "\"AppState\"\n{\n\t\"appid\"\t\t\"" + appid + "\"\n\t\"name\"\t\t\"" + name +
         "\"\n\t\"installdir\"\t\t\"" + dir + "\"\n}\n";
}

// Each test starts from a Steam folder that holds an empty steamapps\common: no library list, no
// manifests and no library cache. Several tests rely on one of these being absent at first and add
// it halfway through.
class GameArtSteam : public testing::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    testing::mkdirs(std::string(kRoot) + "\\steamapps\\common");
  }
  // An installed app: its manifest in `library` and its executable folder.
  static void install(const std::string& library, const std::string& appid, const std::string& name,
                      const std::string& dir) {
    // Making the deepest folder also brings the library's steamapps folder into being, which the
    // manifest write on the next line needs.
    testing::mkdirs(library + "\\steamapps\\common\\" + dir);
    testing::put(library + "\\steamapps\\appmanifest_" + appid + ".acf", manifest(appid, name, dir));
  }
  // `rel` may name a file in a folder per app ("10\header.jpg") or one directly in the cache
  // ("10_library_600x900.jpg"). The parent is taken from the full path, so both layouts work, and
  // the first call also creates librarycache itself.
  static void cache_file(const std::string& rel, std::string_view data) {
    const std::string path = std::string(kRoot) + "\\appcache\\librarycache\\" + rel;
    testing::mkdirs(pf::winpath::parent(path));
    testing::put(path, data);
  }
  // A key that cannot be opened is treated as having no value to drop, and the result of the
  // delete is ignored, so dropping a value twice does no harm. `view` must match the registry view
  // the value was written in.
  static void drop_value(pf::RootKey hive, const std::string& key, const std::string& value,
                         std::uint32_t view = 0) {
    auto k = pf::registry().open_key(hive, key, pf::reg::key_set_value | view);
    if (k.ok()) (void)pf::registry().delete_value(k.value, value);
  }
  // Empties the three sources that steam_root() names in its "Steam not found" reason. The last
  // needs the 64-bit view, because Windows redirects a 32-bit process from SOFTWARE to
  // WOW6432Node, and the delete could then hit the second source instead.
  static void no_registry_steam() {
    drop_value(pf::reg::hkcu, "Software\\Valve\\Steam", "SteamPath");
    drop_value(pf::reg::hklm, "SOFTWARE\\WOW6432Node\\Valve\\Steam", "InstallPath");
    drop_value(pf::reg::hklm, "SOFTWARE\\Valve\\Steam", "InstallPath", pf::reg::key_wow64_64key);
  }
  // The override keeps resolve() away from the registry. A test that wants the registry lookup has
  // to reset steam_root_override afterwards.
  static ga::ResolveRequest request(std::optional<std::string> name, std::optional<std::string> exe) {
    ga::ResolveRequest q;
    q.name = std::move(name);
    q.exe_path = std::move(exe);
    q.steam_root_override = kRoot;
    return q;
  }
};

TEST(SteamVdf, ReadsTheFormsSteamWrites) {
  // Two layers of escapes are at work here. The C++ literal for "path" yields C:\\Games\\\"Q\" Lib
  // as file text, and the parser then turns that into C:\Games\"Q" Lib. The text also mixes tabs,
  // both kinds of line ending and comments after a key and after a closing brace.
  const ga::VdfParse p = ga::parse_vdf(
      "\"LibraryFolders\" // the list\n{\n  \"0\" { \"path\" \"C:\\\\Games\\\\\\\"Q\\\" Lib\" } // note\r\n"
      "  \"contentstatsid\"\t\"-1\"\n  bare/key value\n  \"k\" \"1\"\n  \"k\" \"2\"\n  \"esc\" "
      "\"a\\nb\\tc\\x\"\n}\n");
  ASSERT_TRUE(p.doc) << p.error;
  const ga::Json& lf = (*p.doc)["LibraryFolders"];
  EXPECT_EQ(lf["0"]["path"], "C:\\Games\\\"Q\" Lib");
  EXPECT_EQ(lf["contentstatsid"], "-1");
  // A single slash belongs to an unquoted word; two of them start a comment, as in the first line
  // of the text.
  EXPECT_EQ(lf["bare/key"], "value");
  // For a repeated key the last value wins. The object therefore ends with five members: "0",
  // "contentstatsid", "bare/key", "k" and "esc".
  EXPECT_EQ(lf["k"], "2");
  // Known escapes become their control characters, while an unknown one such as \x loses its
  // backslash and keeps the letter.
  EXPECT_EQ(lf["esc"], "a\nb\tcx");
  EXPECT_EQ(lf.size(), 5u);

  struct Bad {
    const char* text;
    const char* error;
  };
  // The second text stops right after a backslash, so the escape has no character to apply to and
  // must count as an unterminated string. A key without a value is worded differently at the top
  // level and inside an object, and the last two rows show that the end of input and a stray brace
  // give the same top-level error.
  const Bad bad[] = {
      {"\"a\" \"unterminated", "unterminated quoted string"},
      {"\"a\" \"ends in a backslash\\", "unterminated quoted string"},
      {"}", "unexpected '}' at top level"},
      {"\"a\" { \"b\" \"c\"", "unterminated object"},
      {"\"a\" { \"name\" }", "key 'name' has no value"},
      {"\"a\" { \"b\" \"c\" { } }", "unexpected '{' where a key was expected"},
      {"\"x\"", "top-level key 'x' has no value"},
      {"\"x\" }", "top-level key 'x' has no value"},
  };
  for (const Bad& b : bad) {
    const ga::VdfParse got = ga::parse_vdf(b.text);
    EXPECT_FALSE(got.doc) << b.text;
    EXPECT_EQ(got.error, b.error) << b.text;
  }
}

TEST(SteamVdf, NestingIsBoundedAndNeverCrashes) {
  std::string deep;
  // Opens exactly as many objects as the limit allows and puts the pair into the innermost one.
  // The document's own top level does not count as a level, otherwise this text would be refused.
  for (std::size_t i = 0; i < ga::VDF_MAX_DEPTH; ++i) deep += "\"k\" { ";
  std::string ok = deep + "\"a\" \"b\"";
  for (std::size_t i = 0; i < ga::VDF_MAX_DEPTH; ++i) ok += " }";
  EXPECT_TRUE(ga::parse_vdf(ok).doc);
  std::string too_deep;
  // None of these objects is closed, so "unterminated object" would be the answer if the parser
  // read to the end. Getting the depth error instead proves that it stops at the limit; recursion
  // without a bound could use up the stack on input like this.
  for (int i = 0; i < 100000; ++i) too_deep += "\"k\" {";
  const ga::VdfParse p = ga::parse_vdf(too_deep);
  EXPECT_FALSE(p.doc);
  EXPECT_EQ(p.error, "nested deeper than 64 levels");
}

TEST_F(GameArtSteam, SteamFolderComesFromTheOverrideOrTheRegistry) {
  // An override that does not exist ends the lookup. The reason names the override alone, with no
  // word of the registry sources.
  auto got = ga::steam_root(std::string("C:\\Nowhere"));
  EXPECT_EQ(got.first, std::nullopt);
  EXPECT_EQ(got.second, "override path does not exist: C:\\Nowhere");
  // Forward slashes and a trailing separator are accepted as another spelling of the planted
  // folder.
  EXPECT_EQ(ga::steam_root(std::string("C:/Steam/")).second, "explicit override");

  no_registry_steam();
  got = ga::steam_root();
  EXPECT_EQ(got.first, std::nullopt);
  EXPECT_EQ(got.second,
            "Steam not found: Software\\Valve\\Steam\\SteamPath (absent); "
            "SOFTWARE\\WOW6432Node\\Valve\\Steam\\InstallPath (absent); SOFTWARE\\Valve\\Steam\\InstallPath "
            "(absent)");

  // The third source is read in the 64-bit view.
  ASSERT_EQ(pf::reg::write_string(pf::registry(), pf::reg::hklm, "SOFTWARE\\Valve\\Steam", "InstallPath",
                                  kRoot, pf::reg::key_wow64_64key),
            0u);
  // The first source now points to a missing folder and the second holds an empty string. Neither
  // may end the search, or the good third source would not be reached.
  ASSERT_EQ(
      pf::reg::write_string(pf::registry(), pf::reg::hkcu, "Software\\Valve\\Steam", "SteamPath", "c:/gone"),
      0u);
  ASSERT_EQ(pf::reg::write_string(pf::registry(), pf::reg::hklm, "SOFTWARE\\WOW6432Node\\Valve\\Steam",
                                  "InstallPath", ""),
            0u);
  got = ga::steam_root();
  EXPECT_EQ(got.first, kRoot);
  EXPECT_EQ(got.second, "registry SOFTWARE\\Valve\\Steam\\InstallPath");
  // With the third source gone again, the reason must tell the three failures apart: missing on
  // disk, empty and absent. The stored c:/gone is shown with its slash turned round, as c:\gone.
  drop_value(pf::reg::hklm, "SOFTWARE\\Valve\\Steam", "InstallPath", pf::reg::key_wow64_64key);
  EXPECT_EQ(ga::steam_root().second,
            "Steam not found: Software\\Valve\\Steam\\SteamPath -> c:\\gone (missing on disk); "
            "SOFTWARE\\WOW6432Node\\Valve\\Steam\\InstallPath (empty); SOFTWARE\\Valve\\Steam\\InstallPath "
            "(absent)");

  ASSERT_EQ(
      pf::reg::write_string(pf::registry(), pf::reg::hkcu, "Software\\Valve\\Steam", "SteamPath", "c:/steam"),
      0u);
  got = ga::steam_root();
  // Slashes are normalised but the registry's letter case is kept, so callers can receive a root
  // spelled differently from the folder on disk. The existence check has to ignore case for this
  // to succeed.
  EXPECT_EQ(got.first, "c:\\steam");
  EXPECT_EQ(got.second, "registry Software\\Valve\\Steam\\SteamPath");
}

TEST_F(GameArtSteam, LibrariesOfBothFormsWithTheSteamFolderFirst) {
  // C:\NoApps stays without a steamapps folder, which is the reason its entry is dropped. C:\Lib2
  // gets one, so its entry can fail on nothing but its key.
  for (const char* lib : {"D:\\Lib", "D:\\Old", "C:\\NoApps", "C:\\Lib2"}) testing::mkdirs(lib);
  testing::mkdirs("D:\\Lib\\steamapps");
  testing::mkdirs("D:\\Old\\steamapps");
  testing::mkdirs("C:\\Lib2\\steamapps");
  testing::put(std::string(kRoot) + "\\steamapps\\libraryfolders.vdf",
               "\"libraryfolders\"\n{\n\"contentstatsid\" \"1\"\n"
               "\"0\" { \"path\" \"C:\\\\Steam\" }\n"
               "\"1\" { \"path\" \"d:\\\\lib\" }\n"
               "\"2\" { \"path\" \"\" }\n"
               "\"3\" { \"path\" \"C:\\\\NoApps\" }\n"
               "\"4\" \"D:\\\\Old\"\n"
               "\"5\" { \"path\" \"D:\\\\LIB\" }\n"
               "\"x\" \"C:\\\\Lib2\"\n}\n");
  // Entry 0 is the root, already listed first. Entry 1 is kept as the file spells it, 2 is empty,
  // 3 has no steamapps folder, 4 uses the plain string form and 5 is entry 1 again in other letter
  // case. "x" and "contentstatsid" are not numbers, so they are not taken as libraries.
  EXPECT_EQ(ga::steam_libraries(kRoot), (std::vector<std::string>{kRoot, "d:\\lib", "D:\\Old"}));

  testing::LogCapture log;
  // A library list cut off in the middle must not lose the apps in the Steam folder itself, so the
  // root is still returned and the cause is logged.
  testing::put(std::string(kRoot) + "\\steamapps\\libraryfolders.vdf", "\"libraryfolders\" {");
  EXPECT_EQ(ga::steam_libraries(kRoot), std::vector<std::string>{kRoot});
  EXPECT_TRUE(logged(log, "libraryfolders.vdf unreadable (unterminated object) -- using install root only"));
}

TEST_F(GameArtSteam, IndexCountsMalformedManifestsAndFollowsInstalls) {
  install(kRoot, "10", "Runner", "Runner");
  // Two ways to be malformed: an app id that is not all digits, and on the next line a name made
  // of blanks.
  testing::put(std::string(kRoot) + "\\steamapps\\appmanifest_11.acf", manifest("11a", "Bad Id", "x"));
  testing::put(std::string(kRoot) + "\\steamapps\\appmanifest_12.acf", manifest("12", "  ", "x"));
  // This one tests two rules at once: the file name is matched without regard to case, and an
  // installdir of ".." must not lead out of the common folder.
  testing::put(std::string(kRoot) + "\\steamapps\\APPMANIFEST_13.ACF", manifest("13", "Up", ".."));
  testing::put(std::string(kRoot) + "\\steamapps\\appmanifest_14.acf", manifest("14", "Slash", "a\\\\b"));
  testing::put(std::string(kRoot) + "\\steamapps\\appmanifest_15.acf", "\"AppState\" {");
  testing::put(std::string(kRoot) + "\\steamapps\\other.acf", manifest("16", "Not a manifest", "x"));

  auto idx = ga::app_index(kRoot);
  // Six files fit the manifest name pattern, 10 to 15; other.acf does not and is not counted at
  // all. 10, 13 and 14 parse, while 11, 12 and 15 are malformed, and parsed plus malformed add up
  // to manifests.
  EXPECT_EQ(idx->stats.manifests, 6u);
  EXPECT_EQ(idx->stats.parsed, 3u);
  EXPECT_EQ(idx->stats.malformed, 3u);
  EXPECT_EQ(idx->stats.problems,
            (std::vector<std::string>{"appmanifest_11.acf: unparseable or missing appid/name",
                                      "appmanifest_12.acf: unparseable or missing appid/name",
                                      "appmanifest_15.acf: unparseable or missing appid/name"}));
  ASSERT_TRUE(idx->index.find(13));
  // An unusable installdir costs the app its install path but not its place in the index, so it
  // can still be found by name. For app 14 the value with a separator in it is replaced by an
  // empty one.
  EXPECT_EQ(idx->index.find(13)->install_path, std::nullopt);
  EXPECT_EQ(idx->index.find(14)->installdir, "");
  EXPECT_EQ(idx->index.find(10)->install_path, "C:\\Steam\\steamapps\\common\\Runner");

  // Memoised until a steamapps folder changes.
  EXPECT_EQ(ga::app_index(kRoot).get(), idx.get());
  install(kRoot, "17", "Newly Installed", "New");
  // The folder's time is set by hand, so that the rebuild does not depend on whether planting a
  // file happens to change it.
  testing::art::set_mtime(std::string(kRoot) + "\\steamapps", testing::art::filetime_ago(5));
  auto rebuilt = ga::app_index(kRoot);
  // `idx` still holds the old index, so its address cannot be reused by the new one and comparing
  // the pointers is a sound test of a rebuild.
  EXPECT_NE(rebuilt.get(), idx.get());
  EXPECT_TRUE(rebuilt->index.find(17));
  // The second argument forces a rebuild even though nothing has changed since the last call.
  EXPECT_NE(ga::app_index(kRoot, true).get(), rebuilt.get());

  // A later library's manifest of the same id replaces the earlier one.
  testing::mkdirs("D:\\Lib\\steamapps");
  testing::put(std::string(kRoot) + "\\steamapps\\libraryfolders.vdf",
               "\"libraryfolders\" { \"1\" { \"path\" \"D:\\\\Lib\" } }");
  install("D:\\Lib", "10", "Runner Moved", "Runner");
  // No forced rebuild here: the new library list and manifest must be noticed by themselves. The
  // root comes first in the library order and D:\Lib after it, so the name from D:\Lib is the one
  // that remains for id 10.
  EXPECT_EQ(ga::app_index(kRoot)->index.find(10)->name, "Runner Moved");
}

TEST_F(GameArtSteam, MatchingIsExactAndRefusesToGuess) {
  // "Runner" and "RUNNER!" count as the same name once case and punctuation are set aside, which
  // makes the ambiguous pair. "Runner 2" keeps its digit and stays distinct.
  install(kRoot, "10", "Runner", "Runner");
  install(kRoot, "20", "RUNNER!", "Runner Dup");
  install(kRoot, "30", "Runner 2", "Runner2");
  install(kRoot, "40", "Outer", "Outer");
  const auto idx = ga::app_index(kRoot);

  struct Case {
    std::optional<std::string> name;
    std::optional<std::string> exe;
    std::optional<std::int64_t> appid;
    // A null rule stands for "no match" and is turned into an empty optional in the loop below.
    const char* rule;
    const char* confidence;
    std::string reason;
  };
  // The install path is tried before the name, so "Whatever" still finds app 30. Slashes and case
  // in the path do not matter in the second row. The network path in the fourth row ends like
  // Runner's folder but does not lie under C:\Steam, so the name decides, with lower confidence.
  // The last row shows that "Two" is not read as "2".
  const Case cases[] = {
      {"Whatever", "C:\\Steam\\steamapps\\common\\Runner2\\bin\\r2.exe", 30, "install_path", "high",
       "executable is inside C:\\Steam\\steamapps\\common\\Runner2"},
      {std::nullopt, "c:/steam/STEAMAPPS/common/outer/o.exe", 40, "install_path", "high",
       "executable is inside C:\\Steam\\steamapps\\common\\Outer"},
      {"Runner", std::nullopt, std::nullopt, nullptr, "none",
       "name 'Runner' matches 2 installed apps (10, 20) -- refusing to guess"},
      {"runner 2", "\\\\server\\share\\Steam\\steamapps\\common\\Runner\\r.exe", 30, "exact_name", "medium",
       "name matches installed app 'Runner 2'"},
      {"Runner Two", std::nullopt, std::nullopt, nullptr, "none",
       "no install-path or exact-name match in Steam"},
  };
  for (const Case& c : cases) {
    const ga::AppMatch m = ga::match_app(idx->index, c.name, c.exe);
    EXPECT_EQ(m.appid, c.appid) << c.reason;
    EXPECT_EQ(m.rule, c.rule ? std::optional<std::string>(c.rule) : std::nullopt) << c.reason;
    EXPECT_EQ(m.confidence, c.confidence) << c.reason;
    EXPECT_EQ(m.reason, c.reason);
  }

  // Inside two install folders: refused, and the exact name is not tried.
  testing::put(std::string(kRoot) + "\\steamapps\\appmanifest_60.acf",
               manifest("60", "Inner Runner", "Runner"));
  testing::put(std::string(kRoot) + "\\steamapps\\appmanifest_61.acf",
               manifest("61", "Inner Twin", "Runner"));
  // The manifests were planted after the first index was built, so a rebuild is forced rather than
  // left to the memo.
  const auto idx2 = ga::app_index(kRoot, true);
  const ga::AppMatch two = ga::match_app(idx2->index, std::string("Runner 2"),
                                         std::string("C:\\Steam\\steamapps\\common\\Runner\\run.exe"));
  EXPECT_EQ(two.appid, std::nullopt);
  // Apps 10, 60 and 61 all name the folder Runner, which gives the three matches. "Runner 2" by
  // itself would have found app 30, so an empty result proves that an ambiguous path stops the
  // search before the name.
  EXPECT_EQ(two.reason, "executable matches 3 installed apps -- refusing to guess");
}

TEST_F(GameArtSteam, LibraryCacheFilesAreNonEmptyImagesInsideTheCache) {
  const std::string jpeg(fx::solid_jpeg());
  // The fixture creates no appcache folder, so this first call sees the cache missing as a whole.
  EXPECT_EQ(ga::steam_art_file(kRoot, 10).reason,
            "librarycache missing at C:\\Steam\\appcache\\librarycache");

  // A capsule of zero bytes is passed over and the header is used in its place.
  cache_file("10\\library_600x900.jpg", "");
  cache_file("10\\header.jpg", jpeg);
  ga::SteamArtFile f = ga::steam_art_file(kRoot, 10);
  EXPECT_EQ(f.path, "C:\\Steam\\appcache\\librarycache\\10\\header.jpg");
  EXPECT_EQ(f.source, std::string(ga::SRC_HEADER));
  EXPECT_EQ(f.reason, "read header.jpg from librarycache");

  cache_file("10_library_600x900.jpg", jpeg);
  f = ga::steam_art_file(kRoot, 10);
  // The capsule wins over the header even though it lies directly in the cache and the header in
  // the app's own folder: the kind of image ranks above the layout.
  EXPECT_EQ(f.path, "C:\\Steam\\appcache\\librarycache\\10_library_600x900.jpg");
  EXPECT_EQ(f.source, std::string(ga::SRC_CAPSULE));

  testing::LogCapture log;
  testing::mkdirs("C:\\Elsewhere");
  testing::put("C:\\Elsewhere\\cap.jpg", jpeg);
  testing::mkdirs(std::string(kRoot) + "\\appcache\\librarycache\\20");
  // The link's target is a valid JPEG, so the sole ground for refusing it is that it resolves to a
  // place outside the cache.
  ASSERT_EQ(fc::plant_symlink(std::string(kRoot) + "\\appcache\\librarycache\\20\\library_600x900.jpg",
                              "C:\\Elsewhere\\cap.jpg", false),
            0u);
  // This header has bytes but is no image. It must be refused by its content, otherwise it would
  // be returned once the linked capsule is ignored.
  cache_file("20\\header.jpg", "not an image");
  f = ga::steam_art_file(kRoot, 20);
  EXPECT_EQ(f.path, std::nullopt);
  EXPECT_EQ(f.reason, "no non-empty capsule or header cached for appid 20");
  EXPECT_TRUE(logged(log,
                     "librarycache entry C:\\Steam\\appcache\\librarycache\\20\\library_600x900.jpg resolves "
                     "outside librarycache; ignored"));
}

TEST_F(GameArtSteam, ResolutionPublishesTheLocalCapsuleWithItsReasons) {
  EXPECT_EQ(ga::resolve(ga::ResolveRequest{}).reason,
            "nothing to resolve: neither a name nor an executable path");

  install(kRoot, "10", "Runner", "Runner");
  // Adds manifests 90 to 99 and 910. With app 10 that makes twelve, and the first of these is
  // broken, hence the "1 of 12" in the reason. The others share the folder "o", so none of them
  // can match the executable.
  for (int i = 0; i < 11; ++i)
    testing::put(std::string(kRoot) + "\\steamapps\\appmanifest_9" + std::to_string(i) + ".acf",
                 i == 0 ? "broken {" : manifest("9" + std::to_string(i), "Other " + std::to_string(i), "o"));
  cache_file("10\\library_600x900.jpg", fx::solid_jpeg());
  const ga::ArtResult r = ga::resolve(request("Runner", "C:\\Steam\\steamapps\\common\\Runner\\run.exe"));
  EXPECT_EQ(r.source, std::string(ga::SRC_CAPSULE));
  EXPECT_EQ(r.origin, std::string(ga::ORIGIN_LOCAL));
  EXPECT_EQ(r.appid, 10);
  EXPECT_EQ(r.match_rule, "install_path");
  EXPECT_EQ(r.confidence, "high");
  // The reason is built from three parts in order: why the app matched, which file was read, and
  // in brackets a note on skipped manifests. A success still carries the note.
  EXPECT_EQ(
      r.reason,
      "executable is inside C:\\Steam\\steamapps\\common\\Runner; read library_600x900.jpg from librarycache "
      "(also: 1 of 12 Steam manifests were unreadable and were skipped)");
  ASSERT_TRUE(r.path);
  const std::string base = pf::winpath::filename(*r.path);
  EXPECT_EQ(base.rfind("steam_10_capsule_", 0), 0u) << base;
  // After the prefix come sixteen characters and a four-character extension such as ".jpg".
  EXPECT_EQ(base.size(), std::string("steam_10_capsule_").size() + 16 + 4);
  ASSERT_TRUE(r.elapsed_ms);
  // This equality holds if the value is already rounded to three decimals: 1.2344 would become
  // 1.234 and fail the comparison.
  EXPECT_EQ(*r.elapsed_ms, std::round(*r.elapsed_ms * 1000.0) / 1000.0);
  const auto meta = ga::read_meta(*r.cache_key);
  ASSERT_TRUE(meta);
  EXPECT_EQ((*meta)["source_path"], "C:\\Steam\\appcache\\librarycache\\10\\library_600x900.jpg");

  // A cached cover answers without any Steam scan: even with Steam gone.
  fc::set_access_denied(std::string(kRoot) + "\\steamapps", true);
  // Repeats the earlier name and path, since the cached cover is looked up by the request's own
  // key.
  const ga::ArtResult hit = ga::resolve(request("Runner", "C:\\Steam\\steamapps\\common\\Runner\\run.exe"));
  EXPECT_TRUE(hit.cache_hit);
  EXPECT_EQ(hit.source, std::string(ga::SRC_CAPSULE));
}

TEST_F(GameArtSteam, TheIconStandsInAndAnInstallPathIdentityStays) {
  const std::string exe = "C:\\Steam\\steamapps\\common\\Runner\\run.exe";
  install(kRoot, "10", "Runner", "Runner");
  fc::IconFixture icon;
  icon.sizes = {48};
  icon.width = 2;
  icon.height = 2;
  // Two by two pixels of four bytes each come to 16 bytes.
  icon.bgra = std::string(16, '\x7f');
  ASSERT_EQ(fc::plant_executable_icon(exe, icon), 0u);

  // No library cache: the icon, carrying the app id of the install folder.
  ga::ArtResult r = ga::resolve(request(std::nullopt, exe));
  EXPECT_EQ(r.source, std::string(ga::SRC_ICON));
  EXPECT_EQ(r.origin, std::string(ga::ORIGIN_EXE));
  // The picture comes from the executable, yet the identity found through the install folder is
  // kept. Falling back to the icon must not wipe the app id, rule or confidence.
  EXPECT_EQ(r.appid, 10);
  EXPECT_EQ(r.match_rule, "install_path");
  EXPECT_EQ(r.confidence, "high");
  EXPECT_NE(r.reason.find("librarycache missing at C:\\Steam\\appcache\\librarycache"), std::string::npos)
      << r.reason;

  // The cached icon is held back until the Steam lookup found nothing: a
  // capsule that appeared since wins.
  cache_file("10\\library_600x900.jpg", fx::solid_jpeg());
  EXPECT_EQ(ga::resolve(request(std::nullopt, exe)).source, std::string(ga::SRC_CAPSULE));

  // Steam absent: the icon, with why.
  no_registry_steam();
  ga::ResolveRequest q = request("Solo", "C:\\Games\\Solo\\solo.exe");
  // Without this the request would still carry the override, and the emptied registry would not be
  // consulted.
  q.steam_root_override.reset();
  testing::mkdirs("C:\\Games\\Solo");
  ASSERT_EQ(fc::plant_executable_icon("C:\\Games\\Solo\\solo.exe", icon), 0u);
  r = ga::resolve(q);
  EXPECT_EQ(r.source, std::string(ga::SRC_ICON));
  EXPECT_NE(r.reason.find("Steam not found: "), std::string::npos) << r.reason;

  q.exe_path.reset();
  q.name = "Nameless";
  r = ga::resolve(q);
  EXPECT_TRUE(r.none());
  // The Steam reason stays in front and the icon's reason is appended after a semicolon, so a
  // double failure explains both halves.
  EXPECT_NE(r.reason.find("; no executable path given, so the icon fallback is unavailable"),
            std::string::npos);
  q.allow_icon = false;
  // With icons not allowed, the text opens with the Steam reason at its very first character.
  EXPECT_EQ(ga::resolve(q).reason.rfind("Steam not found: ", 0), 0u);
}

TEST_F(GameArtSteam, AFullCoverBudgetFallsBackToTheIcon) {
  const std::string exe = "C:\\Steam\\steamapps\\common\\Runner\\run.exe";
  install(kRoot, "10", "Runner", "Runner");
  cache_file("10\\library_600x900.jpg", fx::solid_jpeg());
  // One unrelated cover, for app 1, takes up the whole budget, so there is no room left to publish
  // the capsule of app 10.
  plant_sized(in_cache("steam_1_capsule_0000000000000000.jpg"), ga::COVER_BUDGET_BYTES);

  // Without an icon to be had: "none" with the cover budget's state.
  ga::ArtResult r = ga::resolve(request("Runner", exe));
  EXPECT_TRUE(r.none());
  EXPECT_EQ(r.cache_state, "cache_full");
  EXPECT_NE(r.reason.find("the cover cache is full"), std::string::npos) << r.reason;

  fc::IconFixture icon;
  icon.sizes = {48};
  icon.width = 2;
  icon.height = 2;
  icon.bgra = std::string(16, '\x7f');
  ASSERT_EQ(fc::plant_executable_icon(exe, icon), 0u);
  r = ga::resolve(request("Runner", exe));
  EXPECT_EQ(r.source, std::string(ga::SRC_ICON));
  // The icon could be stored although the covers are at their limit, so the result no longer
  // carries "cache_full". The reason still tells why it is not a cover.
  EXPECT_EQ(r.cache_state, std::nullopt);
  EXPECT_NE(r.reason.find("the cover cache is full"), std::string::npos) << r.reason;

  // Its icon now cached: held back for the Steam lookup, then answered.
  r = ga::resolve(request("Runner", exe));
  EXPECT_EQ(r.source, std::string(ga::SRC_ICON));
  // The second call finds the stored icon, but it may answer only after the Steam lookup has again
  // failed to give a cover.
  EXPECT_TRUE(r.cache_hit);
}

TEST_F(GameArtSteam, StatusTellsHowSteamStands) {
  install(kRoot, "10", "Runner", "Runner");
  ga::SteamStatus s = ga::steam_status(std::string(kRoot));
  EXPECT_TRUE(s.available);
  EXPECT_EQ(s.root, kRoot);
  EXPECT_EQ(s.reason, "Steam found via explicit override");
  EXPECT_EQ(s.libraries, std::vector<std::string>{kRoot});
  EXPECT_EQ(s.installed_apps, 1u);
  ASSERT_TRUE(s.stats);
  EXPECT_EQ(s.stats->parsed, 1u);

  no_registry_steam();
  // No override this time, so the emptied registry decides the answer.
  s = ga::steam_status();
  EXPECT_FALSE(s.available);
  EXPECT_EQ(s.reason.rfind("Steam not found: ", 0), 0u);
  ga::Json j;
  // The call is unqualified so that argument-dependent lookup finds the function next to
  // SteamStatus.
  to_json(j, s);
  // The whole object is compared, so an added or renamed field fails here. An unavailable Steam
  // gives null for root and stats but an empty array, not null, for libraries.
  EXPECT_EQ(j, (ga::Json{{"available", false},
                         {"root", nullptr},
                         {"reason", s.reason},
                         {"libraries", ga::Json::array()},
                         {"installed_apps", 0},
                         {"stats", nullptr}}));
}

}  // namespace
}  // namespace tavrin
