// The artwork download preference: the missing, damaged and oversized file,
// the once-per-process read, the boolean-only switch and a write that fails.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "art/art_preferences.h"
#include "core/paths.h"
#include "support/sim_files.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/sim/files_control.h"
#include "tavrin/platform/winpath.h"

namespace tavrin {
namespace {

namespace ap = art::art_preferences;
using core::Json;

class ArtPreferences : public testing::SimTest {
 protected:
  void SetUp() override {
    testing::SimTest::SetUp();
    ap::reset_for_testing();
  }
  void TearDown() override {
    ap::reset_for_testing();
    testing::SimTest::TearDown();
  }
  static std::string file() {
    return platform::winpath::join(core::paths::data_dir(), "art_preferences.json");
  }
  // The entries of the data folder whose name begins with `prefix`.
  static int entries_named(const std::string& prefix) {
    int n = 0;
    for (const auto& e : platform::files().list_directory(core::paths::data_dir()).value)
      if (e.name.rfind(prefix, 0) == 0) ++n;
    return n;
  }
};

TEST_F(ArtPreferences, WithoutTheFileDownloadsAreOnAndNothingIsCreated) {
  EXPECT_EQ(ap::to_json(ap::status()), Json({{"enabled", true}, {"error", nullptr}}));
  EXPECT_TRUE(ap::enabled());
  EXPECT_FALSE(testing::exists(file()));
}

TEST_F(ArtPreferences, AnUnusableFileSwitchesDownloadsOffWithItsError) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {R"({"enabled": 1})", "invalid download preference"},
      {R"({"enabled": "true"})", "invalid download preference"},
      {R"([true])", "invalid download preference"},
      {R"({"other": true})", "invalid download preference"},
      {"{\"enabled\": true}" + std::string(5000 - 17, ' '), "Invalid download preference size"},
  };
  for (const Case& c : cases) {
    ap::reset_for_testing();
    testing::put(file(), c.text);
    const ap::Status s = ap::status();
    EXPECT_FALSE(s.enabled) << c.text;
    EXPECT_EQ(s.error, c.error) << c.text;
  }
  ap::reset_for_testing();
  testing::put(file(), "enabled = yes");
  const ap::Status junk = ap::status();
  EXPECT_FALSE(junk.enabled);
  ASSERT_TRUE(junk.error);
  EXPECT_FALSE(junk.error->empty());
  ap::reset_for_testing();
  testing::put(file(), R"({"enabled": false, "note": 1})");
  EXPECT_EQ(ap::to_json(ap::status()), Json({{"enabled", false}, {"error", nullptr}}));
}

TEST_F(ArtPreferences, TheFileIsReadOncePerProcess) {
  testing::put(file(), R"({"enabled": false})");
  EXPECT_FALSE(ap::enabled());
  testing::put(file(), R"({"enabled": true})");
  EXPECT_FALSE(ap::enabled());
}

TEST_F(ArtPreferences, TheSwitchTakesOnlyABooleanAndRewritesADamagedFile) {
  testing::put(file(), "{damaged");
  ASSERT_FALSE(ap::enabled());
  for (const Json& bad : {Json("true"), Json(1), Json(nullptr), Json::object()})
    EXPECT_EQ(ap::set_enabled(bad), Json({{"ok", false}, {"message", "enabled must be true or false"}}))
        << bad;
  EXPECT_FALSE(ap::enabled());
  EXPECT_EQ(*testing::text_of(file()), "{damaged");

  EXPECT_EQ(ap::set_enabled(true), Json({{"ok", true}, {"enabled", true}, {"error", nullptr}}));
  EXPECT_EQ(*testing::text_of(file()), R"({"enabled": true})");
  EXPECT_EQ(entries_named(".art-choice-"), 0);
  ap::reset_for_testing();
  EXPECT_EQ(ap::to_json(ap::status()), Json({{"enabled", true}, {"error", nullptr}}));
  EXPECT_EQ(ap::set_enabled(false)["enabled"], false);
  EXPECT_EQ(*testing::text_of(file()), R"({"enabled": false})");
}

TEST_F(ArtPreferences, AFailedWriteKeepsTheChoiceAndLeavesNoTemporaryFile) {
  testing::put(file(), "{damaged");
  const ap::Status before = ap::status();
  platform::sim::files_control::fail_flushes(1);
  const Json answer = ap::set_enabled(true);
  EXPECT_EQ(answer["ok"], false);
  EXPECT_TRUE(answer["message"].is_string());
  EXPECT_FALSE(answer["message"].get<std::string>().empty());
  EXPECT_EQ(answer["enabled"], false);
  EXPECT_EQ(answer["error"], *before.error);
  EXPECT_FALSE(ap::enabled());
  EXPECT_EQ(*testing::text_of(file()), "{damaged");
  EXPECT_EQ(entries_named(".art-choice-"), 0);
}

}  // namespace
}  // namespace tavrin
