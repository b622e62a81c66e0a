// The release constants and the update notice: the one product row, the loose
// pattern the sanitiser keeps versions by, and the strict comparison behind
// the banner, each as a table.
#include "update/update_notice.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "core/version.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/sim/http_control.h"
#include "update/release_channel.h"
#include "update/remote_config.h"

namespace tavrin::update {
namespace {

namespace rc = release_channel;
namespace un = update_notice;

TEST(ReleaseChannel, TheOneProductRowIsACopy) {
  rc::ProductRow row = rc::current();
  EXPECT_EQ(row.display_name, "Tavrin");
  EXPECT_EQ(row.file_description, "Tavrin");
  EXPECT_EQ(row.exe_name, "tavrin.exe");
  EXPECT_EQ(row.installer_name, "tavrin-setup.exe");
  EXPECT_EQ(row.download_url, std::string(rc::PRODUCT_SITE) + "tavrin-setup.exe");
  EXPECT_EQ(row.update_product, "tavrin");
  EXPECT_EQ(row.update_channel, "stable");
  EXPECT_EQ(row.manifest_name, "stable.json");
  EXPECT_EQ(row.manifest_url, "https://" + std::string(rc::UPDATE_HOST) + "/update/stable.json");
  EXPECT_EQ(rc::product(row.key), row);
  row.manifest_url = "https://elsewhere.test/stable.json";
  EXPECT_NE(rc::current().manifest_url, row.manifest_url);
  EXPECT_THROW(rc::product("nope"), std::out_of_range);
  core::Json j;
  rc::to_json(j, rc::current());
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"key", "display_name", "file_description", "exe_name",
                                            "installer_name", "download_url", "update_product",
                                            "update_channel", "manifest_name", "manifest_url"}));
}

TEST(ReleaseChannel, TheLoosePatternTakesPreReleasesButNoBuildMetadata) {
  for (const char* yes : {"1.4", "1.4.3", "01.4.2", "1.4.3-rc.1", "1.4.3.7", "1.4-beta", "2.0.0-a-b.c1"})
    EXPECT_TRUE(rc::matches_version_re(yes)) << yes;
  for (const char* no : {"", "1", "v1.4.3", "1.4.3+build", "1.4 .3", "1.", "1.4.", "1.4-", "1..4",
                         "1.4.3-r_c", " 1.4.3", "1.4.3-"})
    EXPECT_FALSE(rc::matches_version_re(no)) << no;
  EXPECT_EQ(rc::MAX_VERSION_LEN, 32u);
}

TEST(UpdateNotice, TheComparisonIsSemanticVersionPrecedence) {
  struct Case {
    const char* current;
    const char* latest;
    bool newer;
  };
  const std::string v33 = "1.4." + std::string(29, '3');
  const std::vector<Case> cases = {
      {"1.4.2", "1.4.3", true},
      {"1.4.2", "1.5", true},
      {"1.4.2", "1.4.2", false},
      {"1.4.2", "1.4", false},
      {"1.4.2", "1.4.2-beta", false},
      {"1.4.2", "01.4.2", false},
      {"1.4.2", "1.5.0-beta", true},
      {"1.4.2", v33.c_str(), false},
      {"1.4.2", "", false},
      {"1.4.2", " 1.4.3 ", true},
      {"1.4.2", "1.4.3+build.7", true},
      {"1.4.2", "1.4.2+build.7", false},
      {"1.4.2", "10.0", true},
      {"1.4.2", "99999999999999999999999.0", true},
      {"1.5.0-beta", "1.5.0", true},
      {"1.5.0-beta", "1.5.0-beta.1", true},
      {"1.5.0-beta.2", "1.5.0-beta.10", true},
      {"1.5.0-beta", "1.5.0-alpha", false},
      {"1.5.0-beta", "1.5.0-1", false},
      {"1.5.0-beta", "1.5.0-beta.01", false},
      {"1.5.0-beta", "1.5.0-beta", false},
      {"1.5.0-beta.01", "1.5.0", false},
      {"1.4.3", "1.4.2", false},
      {"x", "1.4.3", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(un::compare(c.current, c.latest), c.newer) << c.current << " -> " << c.latest;
    EXPECT_FALSE(un::compare(c.current, c.latest) && un::compare(c.latest, c.current)) << c.latest;
  }
}

class UpdateNoticeStatus : public testing::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    remote_config::reset_for_testing();
  }
  void TearDown() override {
    remote_config::reset_for_testing();
    SimTest::TearDown();
  }
  void serve(const std::string& body) {
    platform::sim::SimHttpRoute r;
    r.path = "/app-config.json";
    r.body = body;
    platform::sim::set_http_host(sim().root(), {"tavrin.gg", platform::sim::SimHttpFault::none, {r}});
  }
};

TEST_F(UpdateNoticeStatus, TheNoticeReadsTheLatestVersionAtCallTime) {
  EXPECT_EQ(un::status(), (un::UpdateNotice{false, "", core::TAVRIN_VERSION}));
  core::Json j;
  un::to_json(j, un::status());
  EXPECT_EQ(j.dump(), R"({"update_available":false,"latest":"","current":"1.4.2"})");
  serve(R"({"latest_version": "1.4.3"})");
  ASSERT_TRUE(remote_config::fetch_now());
  EXPECT_EQ(un::status(), (un::UpdateNotice{true, "1.4.3", "1.4.2"}));
  serve(R"({"latest_version": "1.4.2"})");
  ASSERT_TRUE(remote_config::fetch_now());
  EXPECT_EQ(un::status(), (un::UpdateNotice{false, "1.4.2", "1.4.2"}));
}

}  // namespace
}  // namespace tavrin::update
