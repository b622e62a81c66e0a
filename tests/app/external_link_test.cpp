/*
 * Checks the two layers of opening a web link: the filter that decides which addresses may be
 * opened, and the launch that follows it. The filter tests call safe_public_url directly with
 * tables of addresses. The launch tests run open_link against a simulated system and then read two
 * separate records, the shell program's calls and the system's open requests. An elevated process
 * must appear only in the first and an unelevated one only in the second, so each success test
 * also checks that the other record is empty.
 */
#include "app/external_link.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "core/log_capture.h"
#include "core/winexec.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/sim/processes_control.h"
#include "tavrin/platform/sim/session_control.h"
#include "tavrin/platform/sim/tools_control.h"

namespace tavrin::app::external_link {
namespace {

namespace sim = platform::sim;

// An accepted link comes back exactly as given: the capitals, the explicit port 443 and the host's
// trailing dot all survive, so a filter that normalised its result would fail here.
TEST(SafePublicUrl, AcceptsPlainPublicHttpsLinksUnchanged) {
  for (const char* url : {
           "https://example.com/path/to?q=1&r=two#frag",
           "HTTPS://Example.com/Download",
           "https://www.nvidia.com:443/drivers",
           "https://support.example.co.uk/a%20b",
           "https://example.com.",
       }) {
    auto got = safe_public_url(url);
    ASSERT_TRUE(got.has_value()) << url;
    EXPECT_EQ(*got, url);
  }
}

TEST(SafePublicUrl, RefusesEverythingElse) {
  // The prefix is 20 characters, so 2029 letters bring the total to 2049. Nothing but the length
  // sets this link apart from an acceptable one.
  const std::string long_url = "https://example.com/" + std::string(2049 - 20, 'a');
  ASSERT_EQ(long_url.size(), 2049u);
  for (const std::string& url : {
           std::string(""),
           std::string("http://example.com/"),
           std::string("https://user@example.com/"),
           std::string("https://user:pw@example.com/"),
           std::string("https://example.com:8443/"),
           std::string("https://example.com:99999/"),
           std::string("https://example.com:abc/"),
           std::string("https://93.184.216.34/"),
           std::string("https://0x7f000001/"),
           std::string("https://127.1/"),
           std::string("https://0177.0.0.1/"),
           std::string("https://2130706433/"),
           std::string("https://[::1]/"),
           std::string("https://localhost/"),
           std::string("https://printer.local/"),
           std::string("https://intranet/"),
           std::string("https://example.123/"),
           std::string("https://corp.internal/"),
           std::string("https://-bad.example.com/"),
           std::string("https://exa_mple.com/"),
           std::string("https://example.com/a b"),
           std::string("https://example.com/a,b"),
           std::string("https://example.com/a\\b"),
           std::string("https://example.com/\"x\""),
           std::string("https://example.com/\x01"),
           std::string("https:example.com"),
           std::string("javascript:alert(1)"),
           long_url,
       }) {
    EXPECT_FALSE(safe_public_url(url).has_value()) << url;
  }
}

class OpenLinkTest : public testing::SimTest {
 protected:
  // The stand-in shell records its start once it runs; it is a real child.
  std::vector<sim::ToolCall> explorer_calls(std::size_t want) {
    // The child starts on its own time, so a record read straight after open_link could still be
    // empty.
    return tavrin::testing::wait_for_tool_calls(sim().root(), "explorer", want);
  }
};

TEST_F(OpenLinkTest, ElevatedHandsTheLinkToTheShellWithThePinnedEnvironment) {
  const std::string url = "https://example.com/drivers?id=7";
  ASSERT_TRUE(open_link(url));
  auto calls = explorer_calls(1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args, std::vector<std::string>{url});
  std::vector<std::string> pinned;
  // Vector equality also compares order and length, so one extra inherited variable in the child
  // fails the test.
  for (const auto& [k, v] : core::winexec::pinned_child_env()) pinned.push_back(k + "=" + v);
  EXPECT_EQ(calls[0].environment, pinned);
  EXPECT_TRUE(sim::elevated_launches(sim().root()).empty());  // never through ShellExecute
}

TEST_F(OpenLinkTest, ElevatedRefusesWithoutTheShellProgramOrARunningShell) {
  testing::LogCapture log;
  EXPECT_FALSE(open_link("http://example.com/"));     // the filter comes first
  ASSERT_TRUE(sim::end_process(sim().root(), 4520));  // the player's desktop shell
  EXPECT_FALSE(open_link("https://example.com/"));
  // Zero means the delete succeeded. The shell process stays ended from the step above, so the
  // last call finds neither the process nor the program.
  ASSERT_EQ(platform::files().delete_file(core::winexec::explorer_exe()), 0u);
  EXPECT_FALSE(open_link("https://example.com/"));

  auto messages = log.messages();
  // Three calls were refused but only two messages exist. The first already concerns the missing
  // shell, so the filter's refusal logged nothing.
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_NE(messages[0].find("no desktop shell is running"), std::string::npos);
  EXPECT_EQ(messages[1],
            "external link refused: running elevated and the desktop shell is unavailable, so the browser "
            "would start as administrator");
  EXPECT_TRUE(explorer_calls(0).empty());
}

TEST_F(OpenLinkTest, UnelevatedAsksTheSystemToOpenTheLink) {
  sim::set_elevated(sim().root(), false);
  // Elevation is changed before the reopen, so open_link runs against the reopened simulation.
  sim().reopen();
  ASSERT_TRUE(open_link("https://example.com/help"));
  // Despite its name, this record also holds ordinary opens, as the verb below shows.
  auto launches = sim::elevated_launches(sim().root());
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0].verb, "open");
  EXPECT_EQ(launches[0].file, "https://example.com/help");
  EXPECT_EQ(launches[0].outcome, "opened");
  EXPECT_TRUE(explorer_calls(0).empty());
}

}  // namespace
}  // namespace tavrin::app::external_link
