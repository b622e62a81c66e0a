// The simulated session's mouse parameters: taken from the user's profile
// until a program sets them, kept apart from the profile for this session
// (flags 0), written to it only when asked to persist, shared by every
// process on the machine, and the injected failures.
#include <gtest/gtest.h>

#include "support/sim_fixture.h"
#include "tavrin/platform/desktop.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/registry.h"
#include "tavrin/platform/sim/desktop_control.h"
#include "tavrin/platform/sim/registry_control.h"

namespace tavrin {
namespace {

namespace pf = tavrin::platform;
namespace sim = tavrin::platform::sim;
constexpr pf::RootKey kHkcu = pf::RootKey::current_user;
const char* const kMouse = "Control Panel\\Mouse";

class SimMouse : public testing::SimTest {
 protected:
  sim::RegistryControl reg() { return sim::RegistryControl(sim().root()); }
  std::string profile_value(const char* name) {
    auto v = reg().peek(kHkcu, kMouse, name);
    return v ? pf::reg::decode_sz(v->data) : "<missing>";
  }
};

TEST_F(SimMouse, SessionValuesStayApartFromTheProfileUnlessPersisted) {
  reg().poke(kHkcu, kMouse, "MouseThreshold1", pf::reg::sz_value("4"));
  auto first = pf::desktop().get_mouse_parameters();
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first.value, (pf::MouseParameters{4, 10, 1}));

  ASSERT_EQ(pf::desktop().set_mouse_parameters({0, 0, 0}, 0), pf::err::success);
  EXPECT_EQ(profile_value("MouseSpeed"), "1");
  sim().reopen();  // another process in the same session
  EXPECT_EQ(pf::desktop().get_mouse_parameters().value, (pf::MouseParameters{0, 0, 0}));

  ASSERT_EQ(pf::desktop().set_mouse_parameters({7, 11, 2}, pf::spi::update_ini_file | pf::spi::send_change),
            pf::err::success);
  EXPECT_EQ(profile_value("MouseThreshold1"), "7");
  EXPECT_EQ(profile_value("MouseThreshold2"), "11");
  EXPECT_EQ(profile_value("MouseSpeed"), "2");
}

TEST_F(SimMouse, InjectedFailuresAndWritesThatDoNotStick) {
  sim::desktop_control().fail_mouse_parameters(pf::err::access_denied, 0);
  EXPECT_EQ(pf::desktop().get_mouse_parameters().error, pf::err::access_denied);
  sim::desktop_control().fail_mouse_parameters(0, pf::err::access_denied);
  EXPECT_TRUE(pf::desktop().get_mouse_parameters().ok());
  EXPECT_EQ(pf::desktop().set_mouse_parameters({0, 0, 0}, 0), pf::err::access_denied);
  sim::desktop_control().fail_mouse_parameters(0, 0);
  sim::desktop_control().ignore_mouse_writes(true);
  EXPECT_EQ(pf::desktop().set_mouse_parameters({0, 0, 0}, 0), pf::err::success);
  EXPECT_EQ(pf::desktop().get_mouse_parameters().value, (pf::MouseParameters{6, 10, 1}));
}

}  // namespace
}  // namespace tavrin
