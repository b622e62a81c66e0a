#include "tavrin/platform/library.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "changegate/changegate.h"

namespace tavrin {
namespace {

namespace p = platform;

// The change admission library is deployed beside every test program.
TEST(ApplicationLibrary, LoadsFromTheProgramFolderAndResolvesExports) {
  auto module = p::load_application_library("changegate.dll");
  ASSERT_TRUE(module.ok()) << module.error;
  auto entry = p::get_proc_address(module.value, CHANGEGATE_ENTRY_POINT);
  ASSERT_TRUE(entry.ok()) << entry.error;
  auto open = reinterpret_cast<changegate_open_fn>(entry.value);
  ASSERT_NE(open(CHANGEGATE_ABI_VERSION), nullptr);
  EXPECT_EQ(open(CHANGEGATE_ABI_VERSION + 1), nullptr);

  // A second load is the same module with the same state.
  auto again = p::load_application_library("CHANGEGATE.DLL");
  ASSERT_TRUE(again.ok()) << again.error;
  auto entry_again = p::get_proc_address(again.value, CHANGEGATE_ENTRY_POINT);
  ASSERT_TRUE(entry_again.ok());
  EXPECT_EQ(entry_again.value, entry.value);

  EXPECT_EQ(p::get_proc_address(module.value, "no_such_export").error, p::err::proc_not_found);
}

TEST(ApplicationLibrary, LoadsNothingFromElsewhere) {
  EXPECT_EQ(p::load_application_library("no-such-library.dll").error, p::err::mod_not_found);
  // Only a bare file name: never a path, relative or absolute.
  for (const char* name : {"..\\changegate.dll", "C:\\Windows\\changegate.dll", "sub/changegate.dll", ""}) {
    EXPECT_EQ(p::load_application_library(name).error, p::err::invalid_parameter) << name;
  }
}

}  // namespace
}  // namespace tavrin
