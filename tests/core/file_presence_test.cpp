// Whether a file is there: present and absent are answers, anything else
// (here a name Windows refuses) is an error, never an absent file.
#include "core/file_presence.h"

#include <gtest/gtest.h>

#include "core/file_commit.h"
#include "core/safe_write.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"

namespace tavrin::core {
namespace {

class FilePresenceTest : public testing::SimTest {};

TEST_F(FilePresenceTest, PresentAndAbsentAreAnswersAndAnyOtherLookRaises) {
  EXPECT_TRUE(file_present("C:\\Windows"));
  ASSERT_EQ(platform::files().create_directory("C:\\Records", nullptr), platform::err::success);
  safe_write::write_bytes("C:\\Records\\records.json", "{}");
  EXPECT_TRUE(file_present("C:\\Records\\records.json"));
  EXPECT_FALSE(file_present("C:\\Windows\\no such file.json"));    // 2
  EXPECT_FALSE(file_present("C:\\No Such Folder\\records.json"));  // 3
  try {
    file_present("C:\\Windows\\a<b.json");
    ADD_FAILURE() << "an unusable name read as absent";
  } catch (const OsError& e) {
    EXPECT_EQ(e.code(), 123u);
    EXPECT_EQ(e.path(), "C:\\Windows\\a<b.json");
  }
}

}  // namespace
}  // namespace tavrin::core
