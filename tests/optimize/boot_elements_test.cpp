// The boot elements against the simulated PC's boot store: parsing a listing,
// the runner's classes, and the journaled change of owner "cpu_bcd".
#include "optimize/boot_elements.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/change_journal.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/sim/session_control.h"
#include "tavrin/platform/sim/tools_control.h"

namespace tavrin::optimize::boot_elements {
namespace {

namespace sim = tavrin::platform::sim;

// Runs the boot element code against a simulated bcdedit at three levels: parsing a listing,
// classing one run of the tool, and making a journaled change. A change reads the element before
// it writes, and the tests judge it by the answer, the tool calls made and the entries left in the
// journal. Scripted answers are limited to one call, so later calls meet the simulated tool's own
// behavior again.
class BootElements : public testing::SimTest {
 protected:
  std::vector<sim::ToolCall> bcd_calls() {
    std::vector<sim::ToolCall> out;
    for (auto& c : sim::tool_calls(sim().root()))
      if (c.tool == "bcdedit") out.push_back(c);
    return out;
  }
  // Loads the journal anew under the module's owner and resource map, so the result is what was
  // stored and not what an earlier object remembers.
  Json entries() { return core::change_journal::Journal(kOwner, bcd_resource_map()).load()["entries"]; }
};

TEST(BootListing, ReadsOneTokenPerElementAndRefusesOddOnes) {
  struct Case {
    const char* listing;
    std::optional<Json> want;
  };
  // Three outcomes are kept apart: a token, given in lower case; a null value when the listing is
  // readable but lacks the element; and no answer when the element is there with a token outside
  // the accepted ones. Mixing up the last two would let a change record an unreadable original as
  // unset.
  const Case cases[] = {
      {"identifier   {current}\r\nuseplatformtick        Yes   \r\n", Json{{"value", "yes"}}},
      {"  USEPLATFORMTICK\tNO\r\n", Json{{"value", "no"}}},
      {"useplatformtick 1\n", Json{{"value", "1"}}},
      {"identifier   {current}\r\nnx OptIn\r\n", Json{{"value", nullptr}}},
      {"useplatformclock Yes\r\n", Json{{"value", nullptr}}},  // another element
      {"useplatformtick   Ja\r\n", std::nullopt},              // a localized or odd token: unreadable
      {"useplatformtick   Maybe\r\n", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_element(c.listing, "useplatformtick"), c.want) << c.listing;
}

TEST_F(BootElements, AChangeOutsideTheSixRunsNothing) {
  // An element that is not handled, a missing element, a read sent through the changing call and a
  // value that is no accepted token all get the same refusal, before even a read is run.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"/set", "nx", "AlwaysOff"}, {"/set"}, {"/enum", "bootlog"}, {"/set", "bootlog", "maybe"}}) {
    BcdAnswer a = bcdedit(args, "test");
    EXPECT_EQ(to_string(a.state), "unavailable");
    EXPECT_EQ(a.reason, "Boot operation has no exact recovery definition");
  }
  EXPECT_TRUE(bcd_calls().empty());
}

TEST_F(BootElements, DeletingAnElementThatIsNotSetRecordsNothing) {
  // Deleting what is absent already holds, so the answer is can_run without a write; the read that
  // finds this out is the only kind of call allowed.
  BcdAnswer a = bcdedit({"/deletevalue", "bootlog"}, "test");
  EXPECT_EQ(to_string(a.state), "can_run");
  EXPECT_EQ(a.reason, "[SKIPPED] Already at requested value");
  EXPECT_TRUE(entries().empty());
  for (const auto& c : bcd_calls()) EXPECT_EQ(c.args.at(0), "/enum");
}

TEST_F(BootElements, AChangeIsRecordedReadBackAndRestored) {
  BcdAnswer a = bcdedit({"/set", "disabledynamictick", "Yes"}, "test");
  EXPECT_EQ(to_string(a.state), "can_run");
  EXPECT_EQ(a.reason, "[OK] Change verified");
  // A null prior means the element was not set, the requested Yes is stored as yes, and pending is
  // false once the change has been verified.
  Json row = entries()["disabledynamictick"];
  EXPECT_EQ(row["prior"], (Json{{"value", nullptr}}));
  EXPECT_EQ(row["expected"], (Json{{"value", "yes"}}));
  EXPECT_FALSE(row["pending"].get<bool>());

  core::StepReport r = core::change_journal::Journal(kOwner, bcd_resource_map()).restore();
  EXPECT_TRUE(r.ok) << r.message;
  EXPECT_EQ(r.message, "[OK] Restored disabledynamictick");
  EXPECT_EQ(*bcd_resource("disabledynamictick").read(), (Json{{"value", nullptr}}));
  EXPECT_TRUE(entries().empty());
}

TEST_F(BootElements, AnUnreadableListingIsNeverChanged) {
  sim::ToolScript odd;
  odd.std_output = "useplatformtick      Sometimes\r\n";
  // One odd answer is enough because the first call of a change is the read of the original;
  // without a known original nothing may be written or recorded.
  odd.times = 1;
  sim::script_tool(sim().root(), "bcdedit", odd);
  BcdAnswer a = bcdedit({"/set", "useplatformtick", "yes"}, "test");
  EXPECT_EQ(to_string(a.state), "unavailable");
  EXPECT_EQ(a.reason, "[FAILED] Original state could not be read");
  for (const auto& c : bcd_calls()) EXPECT_NE(c.args.at(0), "/set");
  EXPECT_TRUE(entries().empty());
}

TEST_F(BootElements, TheRunnerClassesEachAnswer) {
  EXPECT_EQ(to_string(bcdedit_raw({"/enum", "{current}"}, "test").state), "can_run");

  sim::ToolScript other;
  other.std_output = "The parameter is incorrect.\r\n";
  other.exit_code = 87;
  other.times = 1;
  sim::script_tool(sim().root(), "bcdedit", other);
  BcdRun bad = bcdedit_raw({"/set", "{current}", "bootlog", "x"}, "test");
  EXPECT_EQ(to_string(bad.state), "unavailable");
  EXPECT_EQ(bad.reason, "bcdedit exited 87: The parameter is incorrect.");
  EXPECT_EQ(bad.returncode, 87);

  // No script is left at this point, so the refusal comes from the simulated tool itself once the
  // session is not elevated.
  ASSERT_TRUE(sim::set_elevated(sim().root(), false));
  BcdRun denied = bcdedit_raw({"/set", "{current}", "bootlog", "no"}, "test");
  EXPECT_EQ(to_string(denied.state), "needs_admin");
  EXPECT_TRUE(denied.needs_admin);
  EXPECT_EQ(denied.reason,
            "Windows denied access to the boot configuration store \u2014 this needs Tavrin running as "
            "administrator");
  // The element's own writer answers that reason, for the journal to report.
  const core::change_journal::WriteResult refused =
      bcd_resource("bootlog").write(Json{{"value", "no"}}, std::nullopt);
  EXPECT_FALSE(refused.made) << "a denied write must fail";
  EXPECT_EQ(refused.reason, denied.reason);
  // And its reader finds the element unreadable rather than unset.
  EXPECT_EQ(bcd_resource("bootlog").read(), std::nullopt);
}

// A refusal is read from the exit code or the Windows error the answer
// carries, in whatever language the sentence is; a foreign sentence with
// neither stays unavailable.
TEST_F(BootElements, ALocalizedRefusalIsReadByItsNumbers) {
  struct Case {
    const char* output;
    std::uint32_t exit_code;
    const char* state;
  };
  // The literals are split before "ffnet" because a hex escape takes in every hex digit after it,
  // and f is one. The third case has exit code 1 and no error number, yet its English sentence is
  // enough; the last carries a Windows error other than the access one.
  const Case cases[] = {
      {"Der Startkonfigurationsdatenspeicher konnte nicht ge\xC3\xB6"
       "ffnet werden.\r\nZugriff verweigert "
       "(0x80070005)\r\n",
       1, "needs_admin"},
      {"\xEF\xBB\xBF\xE6\x97\xA0\xE6\xB3\x95\xE6\x89\x93\xE5\xBC\x80\xE5\x90\xAF\xE5\x8A\xA8\xE9\x85\x8D"
       "\xE7\xBD\xAE\xE6\x95\xB0\xE6\x8D\xAE\xE5\xAD\x98\xE5\x82\xA8\xE3\x80\x82\r\n\xE6\x8B\x92\xE7"
       "\xBB\x9D\xE8\xAE\xBF\xE9\x97\xAE\xE3\x80\x82\r\n",
       5, "needs_admin"},
      {"The boot configuration data store could not be opened.\r\nAccess is denied.\r\n", 1, "needs_admin"},
      {"Der Startkonfigurationsdatenspeicher konnte nicht ge\xC3\xB6"
       "ffnet werden.\r\nZugriff verweigert\r\n",
       1, "unavailable"},
      {"Der Startkonfigurationsdatenspeicher konnte nicht ge\xC3\xB6"
       "ffnet werden. (0x80070002)\r\n",
       1, "unavailable"},
  };
  for (const Case& c : cases) {
    sim::ToolScript script;
    script.std_output = c.output;
    script.exit_code = c.exit_code;
    script.times = 1;
    sim::script_tool(sim().root(), "bcdedit", script);
    EXPECT_EQ(to_string(bcdedit_raw({"/set", "{current}", "bootlog", "no"}, "test").state), c.state)
        << c.output;
  }
}

TEST_F(BootElements, TheWriterRefusesAStateThatIsNoBootValue) {
  // A wrong token, a bare number, a number as the value and an extra key: a captured state must
  // have the exact shape, and this is checked before the tool is run.
  for (const Json& bad :
       {Json{{"value", "maybe"}}, Json(1), Json{{"value", 1}}, Json{{"value", "yes"}, {"x", 1}}}) {
    const core::change_journal::WriteResult refused = bcd_resource("bootlog").write(bad, std::nullopt);
    EXPECT_FALSE(refused.made) << bad.dump();
    EXPECT_EQ(refused.reason, "Invalid captured boot option");
  }
  EXPECT_TRUE(bcd_calls().empty());
}

}  // namespace
}  // namespace tavrin::optimize::boot_elements
