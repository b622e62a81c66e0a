// The experience and launcher catalogs: preference records by exact
// executable name, the catalog keys, and the two launcher scopes.
#include <gtest/gtest.h>

#include <string>

#include "game/game_experience.h"
#include "game/game_helpers.h"
#include "support/sim_fixture.h"

namespace tavrin::game {
namespace {

namespace ge = game_experience;
namespace gh = game_helpers;

// Case folding is the platform's.
class GameExperienceTest : public testing::SimTest {};
class GameHelpersTest : public testing::SimTest {};

TEST_F(GameExperienceTest, ResolvesTheCatalogKindUnderEachMode) {
  struct Case {
    // Absence and the empty string are separate inputs here, and both end as an unknown game with
    // the balanced default.
    std::optional<std::string> exe;
    std::optional<std::string> mode;
    const char* kind;
    const char* default_kind;
    bool known;
    const char* source;
    bool frame_generation;
  };
  const Case cases[] = {
      {R"(D:\Games\Cyberpunk 2077\bin\x64\Cyberpunk2077.exe)", "active", "visual", "visual", true,
       "catalog_default", true},
      {R"(D:\Games\Cyberpunk 2077\bin\x64\Cyberpunk2077.exe)", "COMPETITIVE", "competitive", "visual", true,
       "competitive_mode", false},
      {"cs2.exe", "sentinel", "competitive", "competitive", true, "catalog_default", false},
      {"Terraria.exe", std::nullopt, "balanced", "balanced", true, "catalog_default", false},
      {"SomeIndieGame.exe", "active", "balanced", "balanced", false, "unknown_game", false},
      {"", "active", "balanced", "balanced", false, "unknown_game", false},
      {"Cyber\"punk2077.exe", "active", "balanced", "balanced", false, "unknown_game", false},
      {std::nullopt, std::nullopt, "balanced", "balanced", false, "unknown_game", false},
      {std::nullopt, "Competitive", "competitive", "balanced", false, "competitive_mode", false},
  };
  for (const Case& c : cases) {
    // The label is built before the checks, as a missing optional cannot be streamed as text and
    // would leave a failed row unidentified.
    const std::string what = c.exe.value_or("<none>") + " / " + c.mode.value_or("<none>");
    const ge::GameExperience e = ge::resolve(c.exe, c.mode);
    EXPECT_EQ(e.kind, c.kind) << what;
    EXPECT_EQ(e.default_kind, c.default_kind) << what;
    EXPECT_EQ(e.known, c.known) << what;
    EXPECT_EQ(e.source, c.source) << what;
    EXPECT_EQ(e.allow_frame_generation, c.frame_generation) << what;
    EXPECT_EQ(e.primary_metric, "rendered_fps_p1") << what;
    EXPECT_EQ(e.revision, 1) << what;
  }
}

TEST_F(GameExperienceTest, RecordCarriesTheKindTextsInFieldOrder) {
  // The ordered type keeps keys in the order they were inserted; the plain JSON type would sort
  // them by name, and the check below could not see a changed field order.
  nlohmann::ordered_json j = ge::resolve("cyberpunk2077.exe", "active");
  std::string keys;
  for (const auto& [k, v] : j.items()) keys += k + ",";
  EXPECT_EQ(keys,
            "kind,default_kind,label,priority,guidance,known,source,revision,primary_metric,"
            "allow_frame_generation,");
  EXPECT_EQ(j["label"], "Visual");
  EXPECT_EQ(j["priority"], "Image quality and smooth presentation");
  EXPECT_EQ(ge::resolve("x.exe").guidance,
            "Measure this game's workload before choosing a graphics or responsiveness adjustment.");
}

// The key is the lowercased last path component. A refused name answers the empty string, which
// resolve then treats as an unknown game, the same way as an absent one.
TEST_F(GameExperienceTest, ExecutableKeyRefusesOddNamesAndKeepsBlanks) {
  EXPECT_EQ(ge::executable_key(R"(C:\Games\CS2.EXE)"), "cs2.exe");
  // A drive prefix without a backslash still counts as a path, so the colon ends the folder part
  // just as either slash does.
  EXPECT_EQ(ge::executable_key("C:cs2.exe"), "cs2.exe");
  EXPECT_EQ(ge::executable_key("games/Dota2.exe"), "dota2.exe");
  EXPECT_EQ(ge::executable_key("cs2.exe "), "cs2.exe ");  // kept, so not a catalog key
  EXPECT_FALSE(ge::resolve("cs2.exe ").known);
  EXPECT_EQ(ge::executable_key(std::string(32768, 'a')), std::string(32768, 'a'));
  // Length is limited to 32768 characters, so one more is refused. The explicit count of 8 keeps
  // the embedded NUL in the string; without it the constructor would stop there and pass a plain
  // "cs2".
  for (const std::string& bad :
       {std::string(32769, 'a'), std::string("cs2\0.exe", 8), std::string("cs2\n.exe"),
        std::string("cs2\r.exe"), std::string("\"cs2.exe\""), std::string()})
    EXPECT_EQ(ge::executable_key(bad), "") << bad.size();
  EXPECT_EQ(ge::executable_key(std::nullopt), "");
}

TEST_F(GameExperienceTest, CatalogHoldsItsNamesByKind) {
  // The total must equal the three kinds below, 19 + 10 + 4 = 33, so a new catalog entry changes
  // two of these numbers.
  EXPECT_EQ(ge::catalog_size(), 33u);
  EXPECT_EQ(ge::catalog_size("competitive"), 19u);
  EXPECT_EQ(ge::catalog_size("visual"), 10u);
  EXPECT_EQ(ge::catalog_size("balanced"), 4u);
  EXPECT_EQ(gh::LAUNCHER_EXCLUDES.size(), 20u);
  EXPECT_EQ(gh::LAUNCHER_EXES.size(), 31u);
}

// The exact rule knows launchers by file name, while the broad one also matches name fragments and
// so can catch real games such as SpaceflightSimulator.exe. A path ending in a backslash has no
// file name and matches neither.
TEST_F(GameHelpersTest, BroadAndExactLauncherRules) {
  struct Case {
    const char* exe;
    bool broad;
    bool exact;
  };
  const Case cases[] = {
      {"steam.exe", true, true},
      {"EOSBootstrapper.exe", true, true},
      {R"(C:\Program Files (x86)\Steam\Steam.exe)", true, true},
      {"MyGameLauncher.exe", true, false},
      {"GameSetup.exe", true, false},
      {"SpaceflightSimulator.exe", true, false},  // "cef" inside the name
      {"cs2.exe", false, false},
      {"", false, false},
      {R"(C:\Games\)", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(gh::is_launcher_or_helper(c.exe), c.broad) << c.exe;
    EXPECT_EQ(gh::is_launcher_exe(c.exe), c.exact) << c.exe;
  }
}

}  // namespace
}  // namespace tavrin::game
