// Exact process identity: which records count as one, their canonical form,
// and when two of them name the same process instance.
#include "observe/process_identity.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "support/sim_fixture.h"

namespace tavrin::observe {
namespace {

// The defaults form a valid record, so a case names just the field it spoils. The parameters are
// Json rather than typed values so that a wrong type, such as a boolean pid, can be passed
// through.
Json identity(Json pid = 4242, Json name = "game.exe", Json ticks = "133500000000000000") {
  return Json{{"pid", std::move(pid)}, {"name", std::move(name)}, {"create_ticks", std::move(ticks)}};
}

// Names are case-folded by the platform: each test runs on a simulated PC.
class ProcessIdentity : public testing::SimTest {};

TEST_F(ProcessIdentity, FieldRules) {
  struct Case {
    const char* what;
    Json value;
    bool valid;
  };
  // The tick limits are those of an unsigned 64-bit number written as decimal text: 2^64 - 1
  // passes and one more fails, although both have 20 digits. A leading zero is refused, which
  // leaves one spelling for each value.
  const std::vector<Case> cases = {
      {"plain", identity(), true},
      {"ticks 0", identity(4242, "game.exe", "0"), false},
      {"ticks with a leading zero", identity(4242, "game.exe", "0123"), false},
      {"ticks with a letter", identity(4242, "game.exe", "1234a"), false},
      {"ticks empty", identity(4242, "game.exe", ""), false},
      {"ticks of 21 digits", identity(4242, "game.exe", "100000000000000000000"), false},
      {"ticks 2^64", identity(4242, "game.exe", "18446744073709551616"), false},
      {"ticks 2^64 - 1", identity(4242, "game.exe", "18446744073709551615"), true},
      {"ticks 1", identity(4242, "game.exe", "1"), true},
      {"ticks as a number", identity(4242, "game.exe", 133500000000000000ull), false},
      {"ticks with a sign", identity(4242, "game.exe", "+1"), false},
      {"pid true", identity(true), false},
      {"pid 0", identity(0), false},
      {"pid -1", identity(-1), false},
      {"pid 4294967296", identity(4294967296ull), false},
      {"pid 4294967295", identity(4294967295ull), true},
      {"pid 1", identity(1), true},
      {"pid as a float", identity(4242.0), false},
      {"pid as text", identity("4242"), false},
      {"name empty", identity(4242, ""), false},
      {"name with a drive prefix", identity(4242, "C:game.exe"), false},
      {"name with a backslash", identity(4242, "Games\\game.exe"), false},
      {"name with a slash", identity(4242, "Games/game.exe"), false},
      {"name with a leading blank", identity(4242, " game.exe"), false},
      {"name with a trailing blank", identity(4242, "game.exe "), false},
      {"name not text", identity(4242, 7), false},
      {"name not UTF-8", identity(4242, std::string("g\xff.exe")), false},
      {"no ticks", Json{{"pid", 4242}, {"name", "game.exe"}}, false},
  };
  // Both functions run on each case, so the yes-or-no check and the throwing one cannot drift
  // apart.
  for (const auto& c : cases) {
    EXPECT_EQ(valid_identity(c.value), c.valid) << c.what;
    if (c.valid) {
      EXPECT_NO_THROW((void)exact_identity(c.value)) << c.what;
    } else {
      // The exception is caught by hand because its text matters as well as its type. The failure
      // line is reached only when nothing was thrown.
      try {
        (void)exact_identity(c.value);
        ADD_FAILURE() << c.what << " was accepted";
      } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Exact process identity is unavailable") << c.what;
      }
    }
  }
  // A value that is not an object gets the message "required", while an object with a bad or
  // missing field, as in the table above, gets "unavailable".
  for (const Json& not_a_record : {Json(), Json(4242), Json("game.exe"), Json::array({4242})}) {
    EXPECT_FALSE(valid_identity(not_a_record));
    try {
      (void)exact_identity(not_a_record);
      ADD_FAILURE() << not_a_record.dump();
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "Exact process identity is required");
    }
  }
}

TEST_F(ProcessIdentity, PidRange) {
  EXPECT_TRUE(valid_pid(Json(1)));
  EXPECT_TRUE(valid_pid(Json(4294967295ull)));
  // The type counts as well as the value: 4.0 is a whole number but stored as a float, and true is
  // a boolean, not a 1.
  for (const Json& bad :
       {Json(true), Json(false), Json(0), Json(4294967296ull), Json(-4), Json(4.0), Json("4"), Json()})
    EXPECT_FALSE(valid_pid(bad)) << bad.dump();
}

TEST_F(ProcessIdentity, CanonicalFormIsCaseFoldedAndDropsOtherKeys) {
  Json id = identity(4242, "VALORANT-Win64-Shipping.EXE");
  id["path"] = "C:\\Riot Games\\VALORANT-Win64-Shipping.EXE";
  id["create_time"] = 1700000000.5;
  Json canonical = exact_identity(id);
  // Comparing the dumped text fixes the order of the keys and the ticks staying text, and shows
  // that path and create_time are gone.
  EXPECT_EQ(canonical.dump(),
            R"({"pid":4242,"name":"valorant-win64-shipping.exe","create_ticks":"133500000000000000"})");
  // Full case folding, not just ASCII.
  EXPECT_EQ(exact_identity(identity(4242, "STRASSE.exe"))["name"],
            exact_identity(identity(4242, "Straße.exe"))["name"]);
}

TEST_F(ProcessIdentity, SameIdentity) {
  Json live = identity(4242, "game.exe");
  live["path"] = "C:\\Games\\Game.exe";
  // This record is changed step by step below, so each check depends on the path set just before
  // it.
  Json wanted = identity(4242, "GAME.exe");
  EXPECT_TRUE(same_identity(wanted, live));  // no path wanted: paths are ignored
  wanted["path"] = "c:\\games\\GAME.EXE";
  EXPECT_TRUE(same_identity(wanted, live));  // paths compared case-insensitively
  wanted["path"] = "C:\\Other\\game.exe";
  EXPECT_FALSE(same_identity(wanted, live));
  // An empty wanted path works like a missing one, so the other directory checked above no longer
  // matters.
  wanted["path"] = "";
  EXPECT_TRUE(same_identity(wanted, live));
  wanted["path"] = 7;  // a path that is not text matches nothing
  EXPECT_FALSE(same_identity(wanted, live));

  Json no_path = identity(4242, "game.exe");
  // The wanted path is valid text again, so the mismatch below comes from the other record having
  // none.
  wanted["path"] = "C:\\Games\\game.exe";
  EXPECT_FALSE(same_identity(wanted, no_path));  // an absent actual path counts as empty

  EXPECT_FALSE(same_identity(identity(4242, "game.exe", "2"), live));  // other ticks: pid reused
  EXPECT_FALSE(same_identity(identity(4243, "game.exe"), live));
  EXPECT_FALSE(same_identity(identity(4242, "other.exe"), live));
  // Two equal records are still not the same process when they are invalid: ticks of 0 identify
  // nothing, and neither do the two null values below.
  EXPECT_FALSE(same_identity(identity(4242, "game.exe", "0"), identity(4242, "game.exe", "0")));
  EXPECT_FALSE(same_identity(Json(), Json()));
}

}  // namespace
}  // namespace tavrin::observe
