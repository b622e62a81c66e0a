// The exclusion rule reader against the simulated PC: what each kind of
// damaged file lists as, the retries of a file that cannot be read, the
// denylist applied to hand edits, and the name rules.
#include "process/exclusions.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <iterator>
#include <string>

#include "core/paths.h"
#include "support/exclusion_files.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/sim/files_control.h"
#include "tavrin/platform/sim/time_control.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::process::exclusions {
namespace {

namespace fc = tavrin::platform::sim::files_control;

using testing::stored_exclusion_rule;

class Exclusions : public testing::SimTest {
 protected:
  // The text form stores the string as it is, damage included, while the Json form below takes
  // just the rules and leaves the document around them to the helper.
  void write(const std::string& text) { testing::put_exclusion_file(text); }
  void write(const Json& rules) { testing::put_exclusion_rules(rules); }
  // Goes to the host file directly and not through the store's reader, so it shows what is on disk
  // and not what the reader makes of it.
  static std::string disk_text() {
    std::ifstream in(fc::host_path(store_path()), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST_F(Exclusions, AnAbsentFileListsNoRulesAndNoProblem) {
  RuleListing l = list_rules();
  EXPECT_TRUE(l.ok);
  EXPECT_TRUE(l.rules.empty());
  EXPECT_FALSE(l.store_problem);
  // Compares the rendered text, which also fixes the order of the fields and a null, not a missing
  // field, where there is no problem.
  EXPECT_EQ(Json(l).dump(), R"({"ok":true,"count":0,"rules":[],"store_problem":null})");
}

TEST_F(Exclusions, DamagedFilesListEmptyAndStayOnDisk) {
  struct Case {
    std::string text;
    std::string problem;
  };
  // NaN and Infinity are not JSON, so one such value spoils the whole file as bad_json and not
  // just its own rule. Text that parses but has the wrong shape is bad_schema: an array at the
  // top, a schema other than 1, or rules that are not an object.
  const Case cases[] = {
      {"{not json", "bad_json"},
      {R"({"schema": 1, "rules": {"a.exe": {"created": NaN}}})", "bad_json"},
      {R"({"schema": 1, "rules": {}, "x": Infinity})", "bad_json"},
      {"[1, 2]", "bad_schema"},
      {R"({"schema": 2, "rules": {}})", "bad_schema"},
      {R"({"schema": 1, "rules": []})", "bad_schema"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    write(c.text);
    RuleListing l = list_rules();
    EXPECT_TRUE(l.rules.empty());
    EXPECT_EQ(l.store_problem, c.problem);
    // Listing a damaged file must leave it untouched, since the reader is not the one to repair it
    // or move it aside.
    EXPECT_EQ(disk_text(), c.text);
  }
}

TEST_F(Exclusions, AnInvalidRuleIsDroppedAndTheOthersListedSortedAsCopies) {
  // The rules are given with zeta first, and Alpha has spaces around its name. The listing has to
  // sort them and trim the name.
  Json rules = {{"zeta.exe", stored_exclusion_rule("Zeta.exe", true)},
                {"alpha.exe", stored_exclusion_rule("  Alpha.exe ")}};
  Json bad = stored_exclusion_rule("Bad.exe");
  // The number 1 is not accepted as true. The rule is dropped, because guessing at a protection
  // flag could turn it either way.
  bad["protect_from_optimization"] = 1;
  rules["bad.exe"] = bad;
  write(rules);
  RuleListing l = list_rules();
  EXPECT_EQ(l.store_problem, "dropped_entries");
  ASSERT_EQ(l.rules.size(), 2u);
  EXPECT_EQ(l.rules[0].name, "Alpha.exe");
  EXPECT_EQ(l.rules[1].name, "Zeta.exe");
  EXPECT_TRUE(l.rules[1].protect_from_optimization);
  EXPECT_EQ(Json(l.rules[1])["updated"], 1700000001.5);
  // A copy: changing it changes nothing the next read gives.
  l.rules[1].protect_from_optimization = false;
  // Reads the store again; the change above was made to the returned listing alone.
  EXPECT_TRUE(list_rules().rules[1].protect_from_optimization);
}

TEST_F(Exclusions, TheTextReaderListsWhatTheFileReaderLists) {
  // One text per outcome: a rule dropped because x.exe does not match the name y.exe, a text that
  // does not parse, and a wrong schema number. Comparing the rendered listings covers the rules
  // and the problem together.
  const std::string texts[] = {
      Json{{"schema", 1},
           {"rules",
            {{"zeta.exe", stored_exclusion_rule("Zeta.exe", false, "offer_pause")},
             {"x.exe", stored_exclusion_rule("y.exe")}}}}
          .dump(),
      "{not json",
      R"({"schema": 2, "rules": {}})",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    write(text);
    EXPECT_EQ(Json(rules_from_text(text)), Json(list_rules()));
  }
}

TEST_F(Exclusions, EachKindOfInvalidRuleIsDropped) {
  // Starts from a rule that would be accepted under app.exe and replaces one field, so that field
  // alone can be the cause of the drop.
  auto with = [](const char* key, Json value) {
    Json r = stored_exclusion_rule("App.exe");
    r[key] = std::move(value);
    return r;
  };
  // The set of fields has to match exactly: one too many is refused just like one too few.
  Json extra = stored_exclusion_rule("App.exe");
  extra["note"] = "x";
  Json missing = stored_exclusion_rule("App.exe");
  missing.erase("updated");
  // "App" fails as a name, whereas "Other.exe" is a good name under the wrong key. For the times,
  // true and a numeral in quotes are both refused, since neither is a JSON number.
  const Json invalid[] = {
      "not a rule",
      extra,
      missing,
      with("name", "App"),
      with("name", "Other.exe"),
      with("report_behavior", "close"),
      with("resource_behavior", true),
      with("intervention", "kill"),
      with("protect_from_optimization", "true"),
      with("provenance", "web"),
      with("created", true),
      with("updated", "1700000000"),
  };
  for (const Json& r : invalid) {
    SCOPED_TRACE(r.dump());
    // Stores a good rule beside the bad one, to show that a bad entry costs that entry and not the
    // file.
    write(Json{{"app.exe", r}, {"ok.exe", stored_exclusion_rule("Ok.exe")}});
    RuleListing l = list_rules();
    EXPECT_EQ(l.store_problem, "dropped_entries");
    ASSERT_EQ(l.rules.size(), 1u);
    EXPECT_EQ(l.rules[0].name, "Ok.exe");
  }
}

TEST_F(Exclusions, AHandEditedInterventionOnADeniedNameListsAsNone) {
  write(Json{{"lsass.exe", stored_exclusion_rule("lsass.exe", false, "offer_pause")},
             {"easyanticheat.exe", stored_exclusion_rule("EasyAntiCheat.exe", false, "offer_graceful_close")},
             {"obs64.exe", stored_exclusion_rule("obs64.exe", false, "offer_pause")},
             {"discord.exe", stored_exclusion_rule("Discord.exe", false, "offer_pause")}});
  RuleListing l = list_rules();
  // The denied interventions are changed to "none" and their rules kept, so this does not count as
  // dropped entries.
  EXPECT_FALSE(l.store_problem);
  ASSERT_EQ(l.rules.size(), 4u);
  for (const auto& r : l.rules) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.intervention, r.name == "Discord.exe" ? "offer_pause" : "none");
  }
  // The correction exists in the listing alone; the hand-written value stays in the file until an
  // edit saves it anew.
  EXPECT_NE(disk_text().find("offer_graceful_close"), std::string::npos);
}

TEST_F(Exclusions, AFileThatStaysUnreadableIsAnIoErrorAfterSixAttempts) {
  write(Json{{"a.exe", stored_exclusion_rule("a.exe")}});
  ASSERT_EQ(fc::set_access_denied(store_path(), true), 0u);
  auto& clock = platform::sim::clock_control();
  // Must come before the reader starts, or its waits between attempts would run on the ordinary
  // clock.
  clock.set_manual(true);
  // The reader sleeps on the manual clock and would wait for good if it ran on this thread, so it
  // gets its own and this one moves the time.
  auto listing = std::async(std::launch::async, [] { return list_rules(); });
  // Five waits, each ended by moving the manual clock on.
  while (listing.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
    if (clock.wait_for_sleepers(1, std::chrono::milliseconds(50)))
      clock.advance(std::chrono::milliseconds(200));
  }
  RuleListing l = listing.get();
  EXPECT_TRUE(l.rules.empty());
  EXPECT_EQ(l.store_problem, "io_error");
}

TEST_F(Exclusions, AFileBusyForAMomentIsReadOnALaterAttempt) {
  write(Json{{"a.exe", stored_exclusion_rule("a.exe", true)}});
  // Two violations are fewer than the six attempts the reader makes, so the file is read in the
  // end and no problem is reported.
  ASSERT_EQ(fc::inject_sharing_violation(store_path(), 2), 0u);
  RuleListing l = list_rules();
  EXPECT_FALSE(l.store_problem);
  ASSERT_EQ(l.rules.size(), 1u);
  EXPECT_TRUE(l.rules[0].protect_from_optimization);
}

// A plain TEST without the fixture, because checking a name needs neither the store nor the
// simulated PC.
TEST(ExclusionNames, TheNameRulesAnswerTheirReasonsInOrder) {
  // An empty reason means the name is accepted. The limit is 120 characters with the extension:
  // 116 letters plus 4 pass, 117 plus 4 do not. Where several rules are broken the first one
  // answers, so "..\\evil.exe" is traversal although its backslash is a bad character too. " .EXE
  // " shows that spaces and case are dealt with before the stem is looked at.
  const std::pair<Json, std::string> cases[] = {
      {7, "not_a_string"},
      {"   ", "empty_name"},
      {std::string(117, 'a') + ".exe", "name_too_long"},
      {std::string(116, 'a') + ".exe", ""},
      {"..\\evil.exe", "traversal"},
      {"C:\\evil.exe", "path_or_bad_characters"},
      {"a*.exe", "path_or_bad_characters"},
      {"a\x01.exe", "control_characters"},
      {"notepad", "not_exe"},
      {".exe", "empty_stem"},
      {" .EXE ", "empty_stem"},
      {"a.exe", ""},
      {" Discord.EXE ", ""},
  };
  for (const auto& [name, reason] : cases) {
    SCOPED_TRACE(name.dump());
    NameCheck c = validate_name(name);
    EXPECT_EQ(c.ok, reason.empty());
    EXPECT_EQ(c.reason, reason);
  }
}

TEST_F(Exclusions, TheDenylistNamesItsReason) {
  // A blank name is denied too, so a caller that skips the name check gets no permission by
  // accident. The lower-case and upper-case spellings show that case does not matter, and the
  // program's own name is taken from its running binary.
  const std::pair<std::string, std::string> cases[] = {
      {" ", "empty_name"},
      {"LSASS.exe", "protected_process"},
      {"obs64.exe", "protected_process"},
      {"EasyAntiCheat.exe", "anticheat_process"},
      {"discord.exe", ""},
      {platform::winpath::filename(core::paths::exe_path()), "tavrin_own_process"},
  };
  for (const auto& [name, reason] : cases) {
    SCOPED_TRACE(name);
    Denial d = intervention_denied(name);
    EXPECT_EQ(d.denied, !reason.empty());
    EXPECT_EQ(d.reason, reason);
  }
}

}  // namespace
}  // namespace tavrin::process::exclusions
