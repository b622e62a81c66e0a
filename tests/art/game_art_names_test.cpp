// The artwork cache's names: what may be served, where a name may land, the
// URLs built from real paths, the name fold and the cache keys.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "art/game_art_names.h"
#include "art_test_support.h"
#include "support/sim_files.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/crypto.h"
#include "tavrin/platform/sim/files_control.h"
#include "tavrin/platform/winpath.h"

namespace tavrin {
namespace {

namespace ga = art::game_art;
namespace wp = platform::winpath;
using testing::art::in_cache;

// Adds nothing to SimTest; it gives these tests a suite name of their own.
class GameArtNames : public testing::SimTest {};

TEST_F(GameArtNames, ServableNamesAreOneRunOfPlainCharactersAndOneImageExtension) {
  // The longest stem the pattern takes: 64 characters pass with ".png" added, and the 65-character
  // stem in the table is refused.
  const std::string stem64(64, 'a');
  struct Case {
    std::string name;
    bool servable;
  };
  // The refusals each break one rule: a capital extension, a second dot, no stem, an unknown type,
  // a trailing blank, a path separator, a drive colon, or a byte outside ASCII.
  const Case cases[] = {
      {"steam_10_capsule_0123456789abcdef.jpg", true},
      {"icon_ab-CD_9.png", true},
      {"x.jpeg", true},
      {stem64 + ".png", true},
      {"CON.png", true},  // the pattern cannot tell; safe_cache_path does
      {"cover.JPG", false},
      {"a.b.png", false},
      {stem64 + "a.png", false},
      {".png", false},
      {"cover.gif", false},
      {"cover.png ", false},
      {"..png", false},
      {"a/b.png", false},
      {"a\\b.png", false},
      {"c:a.png", false},
      {"caf\xc3\xa9.png", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ga::is_servable_name(c.name), c.servable) << c.name;
  // The extension is passed with its dot, and an unknown one gives nullopt rather than a default
  // type.
  EXPECT_EQ(ga::cache_mime(".png"), "image/png");
  EXPECT_EQ(ga::cache_mime(".jpeg"), "image/jpeg");
  EXPECT_EQ(ga::cache_mime(".gif"), std::nullopt);
}

TEST_F(GameArtNames, SafeCachePathRefusesDeviceNamesAndAnythingThatLandsOutside) {
  const std::string root = ga::cache_root();
  ASSERT_FALSE(root.empty());
  const auto plain = ga::safe_cache_path("cover.png");
  ASSERT_TRUE(plain.has_value());
  // Compared without regard to case, so the test does not pin how the resolved path is
  // capitalised.
  EXPECT_TRUE(wp::iequals(*plain, wp::join(root, "cover.png")));
  // Windows reserves device names in either case and with an extension too. "CON.png" passes
  // is_servable_name above, so a separate test has to stop it here.
  for (const char* device : {"CON.png", "com1.jpg", "Lpt9.jpeg", "nul.png"})
    EXPECT_EQ(ga::safe_cache_path(device), std::nullopt) << device;
  EXPECT_EQ(ga::safe_cache_path("a.b.png"), std::nullopt);

  // A link inside the cache that points outward.
  const std::string outside = wp::join(wp::parent(ga::cache_dir()), "outside.png");
  // The target is a real file, so the refusals below cannot be put down to a dangling link.
  testing::put(outside, "x");
  ASSERT_EQ(platform::sim::files_control::plant_symlink(in_cache("evil.png"), outside, false), 0u);
  EXPECT_EQ(ga::safe_cache_path("evil.png"), std::nullopt);
  // The link's own name and folder are acceptable; only resolving it shows that the file lies in
  // the cache's parent.
  EXPECT_EQ(ga::art_url(in_cache("evil.png")), std::nullopt);
}

TEST_F(GameArtNames, UrlsComeFromTheRealFileAndItsFolder) {
  testing::put(in_cache("icon_1.png"), "png");
  EXPECT_EQ(ga::art_url(in_cache("icon_1.png")), "/api/games/art/icon_1.png");
  // Spelled another way, the real path still names the one file.
  EXPECT_EQ(ga::art_url(wp::join(ga::cache_dir(), "..\\game_art\\icon_1.png")), "/api/games/art/icon_1.png");
  EXPECT_EQ(ga::art_url(""), std::nullopt);
  // Right folder, wrong extension: being inside the cache is not enough.
  testing::put(in_cache("notes.txt"), "x");
  EXPECT_EQ(ga::art_url(in_cache("notes.txt")), std::nullopt);
  // Same file name as the accepted icon but one folder up, so the folder has to be checked as well
  // as the name.
  const std::string elsewhere = wp::join(wp::parent(ga::cache_dir()), "icon_1.png");
  testing::put(elsewhere, "png");
  EXPECT_EQ(ga::art_url(elsewhere), std::nullopt);
}

TEST_F(GameArtNames, NamesFoldToTheirLettersAndNumerals) {
  EXPECT_EQ(ga::normalize_name("Star Runner: Part II\xe2\x84\xa2"), "starrunnerpartii");
  EXPECT_EQ(ga::normalize_name("star-runner part ii"), "starrunnerpartii");
  // Numerals survive the fold; without them a sequel would share its predecessor's name.
  EXPECT_NE(ga::normalize_name("Runner"), ga::normalize_name("Runner 2"));
  // Cyrillic capitals are lowered too. The expected literal is split because a hex escape would
  // otherwise swallow the "2" as one more digit.
  EXPECT_EQ(ga::normalize_name("\xd0\x98\xd0\x93\xd0\xa0\xd0\x90 2"),
            "\xd0\xb8\xd0\xb3\xd1\x80\xd0\xb0"
            "2");
  EXPECT_EQ(ga::normalize_name(":: -- !!"), "");
}

TEST_F(GameArtNames, KeysNameTheGamesInputNotItsSpelling) {
  const auto a = ga::cache_key(std::nullopt, std::string("C:\\Games\\Run\\run.exe"));
  // The executable outranks the name: "ignored" has no effect on the key, and neither do slashes
  // or capitals in the path.
  const auto b = ga::cache_key(std::string("ignored"), std::string("c:/games/run/RUN.exe"));
  const auto c = ga::cache_key(std::nullopt, std::string("C:\\Games\\Run\\.\\sub\\..\\run.exe"));
  ASSERT_TRUE(a.has_value());
  // Sixteen hex digits are the first 8 bytes of the SHA-1.
  EXPECT_EQ(a->size(), 16u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, c);
  // SHA-1 of "exe:c:\games\run\run.exe".
  EXPECT_EQ(*a, platform::to_hex(platform::crypto().sha1("exe:c:\\games\\run\\run.exe").value).substr(0, 16));
  // Without an executable the folded name is hashed, and an empty path counts as no path.
  EXPECT_EQ(ga::cache_key(std::string("Star Runner"), std::nullopt),
            ga::cache_key(std::string("star-runner"), std::string("")));
  // A name that folds to nothing still gets a key, the hash of the bare prefix. Only when both
  // inputs are absent or empty is there no key.
  EXPECT_EQ(ga::cache_key(std::string("!!!"), std::nullopt),
            platform::to_hex(platform::crypto().sha1("name:").value).substr(0, 16));
  EXPECT_EQ(ga::cache_key(std::nullopt, std::nullopt), std::nullopt);
  EXPECT_EQ(ga::cache_key(std::string(""), std::string("")), std::nullopt);
}

TEST_F(GameArtNames, AResultNeverCarriesAPathItCannotOpen) {
  // A zero-byte file: its path still resolves, so only make_result can notice that there is
  // nothing to serve.
  testing::put(in_cache("icon_empty.png"), "");
  ga::ArtResult fields;
  fields.source = std::string(ga::SRC_ICON);
  fields.path = ga::safe_cache_path("icon_empty.png");
  fields.origin = std::string(ga::ORIGIN_EXE);
  // The path survives only inside the reason; source falls back to "none", and shape and origin
  // are cleared with it.
  const ga::ArtResult r = ga::make_result(fields);
  EXPECT_EQ(r.source, "none");
  EXPECT_EQ(r.path, std::nullopt);
  EXPECT_EQ(r.shape, std::nullopt);
  EXPECT_EQ(r.origin, std::nullopt);
  EXPECT_EQ(r.reason,
            "resolved via exe_icon but the file is missing or empty at return time (" + *fields.path + ")");

  // One byte that is no PNG is enough: make_result looks at presence and size and does not decode.
  testing::put(in_cache("icon_full.png"), "x");
  fields.path = ga::safe_cache_path("icon_full.png");
  const ga::ArtResult ok = ga::make_result(fields);
  EXPECT_EQ(ok.source, "exe_icon");
  // The shape was not set in fields; make_result derives it from the source.
  EXPECT_EQ(ok.shape, "icon");
  core::Json j;
  to_json(j, ok);
  EXPECT_EQ(j.begin().key(), "source");
  // An unset field is left out of the JSON, not written as null.
  EXPECT_FALSE(j.contains("cache_state"));
}

}  // namespace
}  // namespace tavrin
