// The product name of an executable's version resource, on the simulated PC
// whose games carry theirs.
#include "observe/exe_product.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/sim_files.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/sim/files_control.h"

namespace tavrin::observe {
namespace {

class ProductName : public tavrin::testing::SimTest {
 protected:
  std::string profile() const override { return "gaming-session"; }
};

TEST_F(ProductName, IsTheVersionResourcesProductNameOrNothing) {
  namespace fc = platform::sim::files_control;
  tavrin::testing::mkdirs("C:\\Games");
  ASSERT_EQ(fc::plant_executable("C:\\Games\\plain.exe", std::nullopt), platform::err::success);
  ASSERT_EQ(fc::plant_executable("C:\\Games\\versioned.exe", "1.2.3.4"), platform::err::success);
  tavrin::testing::put("C:\\Games\\notes.exe", "just text");
  const struct {
    const char* path;
    std::optional<std::string> want;
  } cases[] = {
      {"C:\\Program Files (x86)\\Steam\\steamapps\\common\\Skyline Rally\\SkylineRally.exe", "Skyline Rally"},
      {"C:\\Program Files (x86)\\Steam\\steamapps\\common\\Apex Legends\\r5apex.exe", "Apex Legends"},
      // A version resource without a product name, none at all, no module, no file.
      {"C:\\Games\\versioned.exe", std::nullopt},
      {"C:\\Games\\plain.exe", std::nullopt},
      {"C:\\Games\\notes.exe", std::nullopt},
      {"C:\\Games\\missing.exe", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(exe_product_name(c.path), c.want) << c.path;
}

}  // namespace
}  // namespace tavrin::observe
