#include "app/support.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/admin_state.h"
#include "core/paths.h"
#include "core/safe_write.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/sim/session_control.h"

namespace tavrin::app::support {
namespace {

TEST(Support, HelpBlockEscapesTheLogPathAndLinks) {
  std::string html = help_html("C:\\Users\\<me>\\tavrin.log");
  EXPECT_NE(
      html.find("<b style=\"font-family:Consolas,monospace\">C:&#92;Users&#92;&lt;me&gt;&#92;tavrin.log</b>"),
      std::string::npos)
      << html;
  EXPECT_EQ(html.find('\\'), std::string::npos);
  EXPECT_EQ(html.rfind("<div style=\"margin-top:14px;text-align:left;max-width:440px;color:#65615A;", 0), 0u);
  EXPECT_NE(html.find("<a href=\"mailto:" + std::string(SUPPORT_EMAIL) +
                      "\" target=\"_blank\" style=\"color:#2F7F68\">" + SUPPORT_EMAIL +
                      "</a> and attach your log file:<br>"),
            std::string::npos);
  EXPECT_NE(html.find("2. Or ask on <a href=\"" + std::string(kDiscordInvite) +
                      "\" target=\"_blank\" style=\"color:#2F7F68\">Discord</a>.</div>"),
            std::string::npos);
  EXPECT_EQ(html_escape("a&b\"c'd"), "a&amp;b&quot;c&#x27;d");
}

class SupportSimTest : public testing::SimTest {};

TEST_F(SupportSimTest, TheFileLayersRefusalNamesTheAddressTheHelpPageShows) {
  const std::string refusal = core::safe_write::linked_folder_message("C:\\Games");
  EXPECT_NE(refusal.find(std::string("or email ") + SUPPORT_EMAIL + " for help."), std::string::npos)
      << refusal;
  EXPECT_EQ(info()["channels"][0]["address"], SUPPORT_EMAIL);
}

TEST_F(SupportSimTest, UnelevatedShowsTheDataFolderWithoutAUserName) {
  platform::sim::set_elevated(sim().root(), false);
  sim().reopen();
  core::paths::override_frozen_for_testing(true);
  EXPECT_EQ(log_folder_display(), "%LOCALAPPDATA%\\Tavrin");
  core::paths::override_frozen_for_testing(false);
  EXPECT_EQ(log_folder_display(), "%LOCALAPPDATA%\\Tavrin-dev");
  EXPECT_EQ(log_file_display(), log_folder_display() + "\\tavrin.log");
  EXPECT_NE(help_html().find(log_folder_display().substr(0, 14) + "&#92;"), std::string::npos);

  core::Json j = info();
  EXPECT_EQ(j.dump(), core::Json({{"ok", true},
                                  {"channels",
                                   {{{"kind", "email"},
                                     {"label", "Email"},
                                     {"address", SUPPORT_EMAIL},
                                     {"url", std::string("mailto:") + SUPPORT_EMAIL}},
                                    {{"kind", "discord"}, {"label", "Discord"}, {"url", kDiscordInvite}}}},
                                  {"log_file", log_file_display()},
                                  {"log_folder", log_folder_display()}})
                          .dump());
  core::paths::override_frozen_for_testing(std::nullopt);
}

TEST_F(SupportSimTest, ElevatedShowsTheAdministratorOnlyLogsFolderWithoutCreatingIt) {
  EXPECT_EQ(log_folder_display(), "%ProgramFiles%\\Tavrin State");  // not made yet, and not made here
  EXPECT_FALSE(platform::files().get_file_attributes("C:\\Program Files\\Tavrin State").ok());
  const std::string logs = core::admin_state::log_dir();
  EXPECT_EQ(log_folder_display(), logs);
  EXPECT_EQ(log_file_display(), logs + "\\tavrin.log");
}

}  // namespace
}  // namespace tavrin::app::support
