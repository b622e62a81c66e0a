// The one user-name redaction: whole words and whole path segments of the
// token user's names, in any case, and the folder after X:\Users\ of any
// profile; a short name never garbles the words that hold it.
#include "core/user_redaction.h"

#include <gtest/gtest.h>

#include <string>

#include "support/sim_fixture.h"

namespace tavrin::core {
namespace {

class UserRedactionTest : public testing::SimTest {};

TEST_F(UserRedactionTest, NamesGoAsWholeWordsAndPathSegments) {
  const UserRedaction anna({"Anna", "anna"});
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"C:\\Users\\anna\\AppData", "C:\\Users\\<user>\\AppData"},
      {"anna's file", "<user>'s file"},
      {"D:\\Users\\Anna\\Saved", "D:\\Users\\<user>\\Saved"},
      {"e:\\Users\\Bob\\x", "e:\\Users\\<user>\\x"},
      {"ANNA logged on", "<user> logged on"},
      {"Annabel and hanna stay", "Annabel and hanna stay"},
      {"\\\\server\\anna\\share", "\\\\server\\<user>\\share"},
      {"anna_x and anna1 stay", "anna_x and anna1 stay"},
      {"anna\u00e9 stays", "anna\u00e9 stays"},  // a non-ASCII letter is a letter
      {"C:\\Users\\", "C:\\Users\\"},
      {"no names here", "no names here"},
      {"<user> stays <user>", "<user> stays <user>"},
  };
  for (const Case& c : cases) EXPECT_EQ(anna.redact(c.in), c.out) << c.in;

  const UserRedaction an({"an"});
  EXPECT_EQ(an.redact("manage the plan annually, an owner"), "manage the plan annually, <user> owner");
  EXPECT_EQ(an.redact("AN"), "<user>");
}

TEST_F(UserRedactionTest, CaseIsFoldedBeyondAscii) {
  const UserRedaction name({"J\u00dcRGEN"});
  EXPECT_EQ(name.redact("j\u00fcrgen's game"), "<user>'s game");
  const UserRedaction empty({"", ""});
  EXPECT_EQ(empty.redact("C:\\Users\\anna\\x and anna"), "C:\\Users\\<user>\\x and anna");
  // The longer of two overlapping names wins.
  const UserRedaction two({"Anna", "Anna Lee"});
  EXPECT_EQ(two.redact("by Anna Lee today"), "by <user> today");
}

TEST_F(UserRedactionTest, TheProcessNamesComeFromTheTokenAndItsProfile) {
  reset_user_redaction_for_testing();
  const auto names = token_user_names();
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0], "Alex");  // the simulated PC's user (platform/sim/profiles/tokens.json)
  EXPECT_EQ(names[1], "Alex");
  EXPECT_EQ(redact_user("alex wrote to F:\\Users\\Alex\\x; alexandra did not"),
            "<user> wrote to F:\\Users\\<user>\\x; alexandra did not");
  reset_user_redaction_for_testing();
}

}  // namespace
}  // namespace tavrin::core
