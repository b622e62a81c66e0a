// The frame-capture tool's pin in a build on the simulated PC: the size and
// SHA-256 of the stand-in the simulated PC installs, byte for byte, in a
// folder only administrators can change -- until a test leaves it open.
#include "capture/tool_pin.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/protected_files.h"
#include "core/winexec.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/security.h"
#include "tavrin/platform/sim/presentmon_control.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::capture {
namespace {

namespace pmc = platform::sim::presentmon_control;

class ToolPinTest : public testing::SimTest {};

TEST_F(ToolPinTest, ThePinIsTheInstalledStandInByteForByte) {
  const std::optional<ToolPin> pin = presentmon_pin();
  ASSERT_TRUE(pin);
  const std::string tool = pmc::tool_path(sim().root());
  EXPECT_EQ(tool, "C:\\Program Files\\Tavrin\\tools\\PresentMon.exe");
  auto attrs = platform::files().get_file_attributes(tool);
  ASSERT_TRUE(attrs.ok()) << attrs.error;
  EXPECT_EQ(attrs.value.size, pin->size);
  EXPECT_EQ(core::protected_files::file_hash(tool), pin->sha256);
  ASSERT_EQ(pin->sha256.size(), 64u);
  EXPECT_EQ(pin->sha256.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST_F(ToolPinTest, ItsFolderIsAdministratorsOwnUntilUsersMayWriteThere) {
  const std::string tool = pmc::tool_path(sim().root());
  EXPECT_TRUE(core::winexec::is_admin_controlled(tool));
  auto owner =
      platform::files().get_file_security(platform::winpath::parent(tool), platform::security_info::owner);
  ASSERT_TRUE(owner.ok());
  EXPECT_EQ(owner.value.owner, platform::sid::builtin_administrators);
  ASSERT_EQ(pmc::make_tools_folder_user_writable(sim().root()), platform::err::success);
  EXPECT_FALSE(core::winexec::is_admin_controlled(tool));
}

}  // namespace
}  // namespace tavrin::capture
