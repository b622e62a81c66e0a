// The exclusion rule store's writer and policy side against the simulated PC:
// the file an edit writes, a damaged file moved aside before it is ever
// overwritten, edits refused while the file cannot be read, the checks every
// argument passes before the store is touched, each edit a policy change of
// the admission boundary, and the running matches, snapshot and suggestions.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "core/changegate.h"
#include "core/paths.h"
#include "core/safe_write.h"
#include "process/exclusions.h"
#include "support/exclusion_files.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/sim/files_control.h"
#include "tavrin/platform/sim/processes_control.h"
#include "tavrin/platform/sim/time_control.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::process::exclusions {
namespace {

namespace fc = tavrin::platform::sim::files_control;
namespace sim = tavrin::platform::sim;
using namespace std::chrono_literals;

// The false is the protect_from_optimization flag, which these tests leave off in stored rules.
Json rule(const std::string& name, const std::string& intervention = "none") {
  return testing::stored_exclusion_rule(name, false, intervention);
}

// Takes Json and not a string so that a test can also pass a number or null as the name. Fields
// not set here keep the defaults of RuleFields.
RuleFields named(Json name) {
  RuleFields f;
  f.name = std::move(name);
  return f;
}

class ExclusionEdits : public testing::SimTest {
 protected:
  static void put(const std::string& text) { testing::put_exclusion_file(text); }
  static void put_rules(const Json& rules) { testing::put_exclusion_rules(rules); }
  static std::string host(const std::string& path) { return fc::host_path(path); }
  // Reads the stored bytes straight from the host, past the store's own reader. No value means the
  // file could not be opened, which the tests use to show that nothing was written; an empty file
  // would give an empty string.
  static std::optional<std::string> disk_text() {
    std::ifstream in(host(store_path()), std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The file must exist, because the optional is dereferenced unchecked. Tests that expect no file
  // ask disk_text() instead.
  static Json disk() { return Json::parse(*disk_text()); }
  // The files moved aside beside the store, by name.
  static std::vector<std::string> moved_aside() {
    // Collects full host paths, so that the results can be handed to file_at or removed directly.
    // The whole file name has to match the pattern, which leaves out the store itself and other
    // files beside it.
    std::vector<std::string> out;
    const std::regex form(std::string(FILE_NAME) + R"(\.corrupt\.[0-9]+\.bak)");
    for (const auto& e :
         std::filesystem::directory_iterator(std::filesystem::path(host(store_path())).parent_path()))
      if (std::regex_match(e.path().filename().string(), form)) out.push_back(e.path().string());
    return out;
  }
  static std::string file_at(const std::string& host_path) {
    std::ifstream in(host_path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST_F(ExclusionEdits, TheFirstUpsertWritesTheFile) {
  // The test needs a root without a store, since "created" and the exact text below describe a
  // first write.
  ASSERT_FALSE(disk_text());
  EditResult r = upsert_rule(named("Discord.exe"));
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.reason(), "created");
  const std::string text = *disk_text();
  // rfind with position 0 can match at the very start alone, so the result 0 means the text begins
  // with this prefix. It fixes the two-space indent, schema ahead of rules, and the lower-case key
  // beside the name as it was given.
  EXPECT_EQ(
      text.rfind(
          "{\n  \"schema\": 1,\n  \"rules\": {\n    \"discord.exe\": {\n      \"name\": \"Discord.exe\",", 0),
      0u)
      << text;
  // The set is compared as a whole, so a field added to the stored form fails here just as a
  // missing one does. The reader drops rules with extra or missing fields, so both sides must
  // agree on these eight.
  Json doc = Json::parse(text);
  std::set<std::string> keys;
  for (const auto& [k, v] : doc["rules"]["discord.exe"].items()) keys.insert(k);
  EXPECT_EQ(keys, (std::set<std::string>{"name", "report_behavior", "resource_behavior", "intervention",
                                         "protect_from_optimization", "provenance", "created", "updated"}));
  // Listing the saved rules and rendering them again gives the same bytes, so a save followed by a
  // read loses nothing.
  EXPECT_EQ(text, file_text(list_rules().rules));
  EXPECT_TRUE(moved_aside().empty());
}

TEST_F(ExclusionEdits, ADamagedFileIsMovedAsideBeforeTheNextSave) {
  struct Case {
    std::string text;
    std::set<std::string> kept;  // the rule keys the new file holds beside the new one
  };
  // The first two texts are damaged as a whole, so no rule survives. In the third, bad.exe holds
  // the name Other.exe, which does not belong to that key: that rule is dropped, ok.exe is carried
  // over, and the file is still moved aside because saving would lose the dropped entry.
  const Case cases[] = {
      {"{not json", {}},
      {R"({"schema": 3, "rules": {}})", {}},
      {Json{{"schema", 1}, {"rules", {{"ok.exe", rule("Ok.exe")}, {"bad.exe", rule("Other.exe")}}}}.dump(),
       {"ok.exe"}},
  };
  // Time stands still except for the 1 ms step at the end of the loop, so each case runs at a
  // moment of its own.
  sim::clock_control().set_manual(true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Removes the previous case's file, so that the count of one below speaks for this case alone.
    for (const auto& f : moved_aside()) std::filesystem::remove(f);
    put(c.text);
    ASSERT_TRUE(upsert_rule(named("New.exe")).ok);
    const std::vector<std::string> aside = moved_aside();
    ASSERT_EQ(aside.size(), 1u);
    // The moved file still holds the damaged text byte for byte, so a user can recover rules from
    // it by hand.
    EXPECT_EQ(file_at(aside[0]), c.text);
    const Json rules = disk()["rules"];
    std::set<std::string> keys;
    for (const auto& [k, v] : rules.items()) keys.insert(k);
    std::set<std::string> want = c.kept;
    want.insert("new.exe");
    EXPECT_EQ(keys, want);
    // The new file reads back without a problem, so a later save has no reason to move it aside.
    EXPECT_FALSE(list_rules().store_problem);
    sim::clock_control().advance(1ms);
  }
}

TEST_F(ExclusionEdits, AFileThatCannotBeReadRefusesEveryEditAndStaysAsItIs) {
  put_rules(Json{{"a.exe", rule("a.exe")}});
  const std::string before = *disk_text();
  // Denied access differs from damage: the content may be perfectly good, but it cannot be seen.
  // An edit made now would save a file without the existing rules, so both kinds of edit are
  // refused and nothing is moved aside.
  ASSERT_EQ(fc::set_access_denied(store_path(), true), 0u);
  EXPECT_EQ(upsert_rule(named("b.exe")).reason(), "store_unreadable");
  EXPECT_EQ(delete_rule("a.exe").reason(), "store_unreadable");
  ASSERT_EQ(fc::set_access_denied(store_path(), false), 0u);
  // Access has to be restored before this comparison, which then shows the same bytes as before
  // the two refused edits.
  EXPECT_EQ(*disk_text(), before);
  EXPECT_TRUE(moved_aside().empty());
}

TEST_F(ExclusionEdits, ADeniedInterventionEditedByHandIsSavedAsNone) {
  put_rules(Json{{"lsass.exe", rule("lsass.exe", "offer_pause")},
                 {"easyanticheat.exe", rule("EasyAntiCheat.exe", "offer_graceful_close")},
                 {"discord.exe", rule("Discord.exe", "offer_pause")}});
  // The edit is about another app, yet it rewrites the whole file from the rules as read. The
  // reader turns a denied intervention into "none", so that is what gets saved for lsass.exe and
  // easyanticheat.exe, while Discord.exe keeps its offer.
  ASSERT_TRUE(upsert_rule(named("Other.exe")).ok);
  const Json rules = disk()["rules"];
  EXPECT_EQ(rules["lsass.exe"]["intervention"], "none");
  EXPECT_EQ(rules["easyanticheat.exe"]["intervention"], "none");
  EXPECT_EQ(rules["discord.exe"]["intervention"], "offer_pause");
}

TEST_F(ExclusionEdits, ANameIsStoredTrimmedUnderItsKeyAndAnUpdateKeepsCreated) {
  // With a clock that moves on request alone, created and updated can be compared for equality and
  // for an exact distance.
  sim::clock_control().set_manual(true);
  // The outer spaces are removed before the name is stored, and the key is its lower-case form: "
  // Discord.exe " becomes "Discord.exe" under "discord.exe".
  ASSERT_EQ(upsert_rule(named(" Discord.exe ")).reason(), "created");
  const Json first = disk()["rules"]["discord.exe"];
  EXPECT_EQ(first["name"], "Discord.exe");
  EXPECT_EQ(first["created"], first["updated"]);
  sim::clock_control().advance(90s);
  // Another spelling leads to the same key, so this is an update of the one rule and not a second
  // rule. The stored name takes the new spelling.
  RuleFields again = named("DISCORD.EXE");
  again.protect_from_optimization = true;
  ASSERT_EQ(upsert_rule(again).reason(), "updated");
  const Json rules = disk()["rules"];
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules["discord.exe"]["name"], "DISCORD.EXE");
  EXPECT_EQ(rules["discord.exe"]["created"], first["created"]);
  // Times are stored in seconds: created stays at the first save and updated moves with the clock,
  // which was advanced by 90 s.
  EXPECT_DOUBLE_EQ(rules["discord.exe"]["updated"].get<double>() - first["created"].get<double>(), 90.0);
  EXPECT_TRUE(rules["discord.exe"]["protect_from_optimization"].get<bool>());
}

TEST_F(ExclusionEdits, ARefusedEditWritesNothingYetAdvancesTheGeneration) {
  // Starts from a valid name and spoils one field, so the reason that comes back can be due to
  // that field alone.
  auto with = [](const char* key, Json value) {
    RuleFields f = named("App.exe");
    if (std::string(key) == "report_behavior") f.report_behavior = std::move(value);
    if (std::string(key) == "resource_behavior") f.resource_behavior = std::move(value);
    if (std::string(key) == "intervention") f.intervention = std::move(value);
    if (std::string(key) == "protect_from_optimization") f.protect_from_optimization = std::move(value);
    if (std::string(key) == "provenance") f.provenance = std::move(value);
    return f;
  };
  // The program's own file name is looked up at run time because it depends on the binary that
  // runs the test. Both denied names are paired with a real intervention, since "none" is a value
  // they may hold.
  RuleFields own = named(platform::winpath::filename(core::paths::exe_path()));
  own.intervention = "offer_graceful_close";
  RuleFields system = named("lsass.exe");
  system.intervention = "offer_pause";
  // The long name has 117 letters plus the 4 of ".exe", 121 in all, one more than the 120 the name
  // check accepts. The flag is refused both as 1 and as "true": neither is converted to a boolean.
  const std::pair<RuleFields, std::string> cases[] = {
      {named(5), "not_a_string"},
      {named(Json()), "not_a_string"},
      {named(".exe"), "empty_stem"},
      {named(std::string(117, 'a') + ".exe"), "name_too_long"},
      {named("..\\evil.exe"), "traversal"},
      {named("C:\\evil.exe"), "path_or_bad_characters"},
      {with("report_behavior", "close"), "bad_report_behavior"},
      {with("resource_behavior", Json()), "bad_resource_behavior"},
      {with("intervention", "kill"), "bad_intervention"},
      {with("protect_from_optimization", 1), "bad_protect_flag"},
      {with("protect_from_optimization", "true"), "bad_protect_flag"},
      {with("provenance", "web"), "bad_provenance"},
      {own, "intervention_denied:tavrin_own_process"},
      {system, "intervention_denied:protected_process"},
  };
  for (const auto& [fields, reason] : cases) {
    SCOPED_TRACE(reason);
    // Read anew for each case, since every refused edit moves the generation on by one. Whoever
    // compares generations may therefore see a change where the rules stayed the same, but not the
    // reverse.
    const core::changegate::Generation before = core::changegate::generation();
    EditResult r = upsert_rule(fields);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.reason(), reason);
    EXPECT_EQ(core::changegate::generation(), before + 1);
    EXPECT_FALSE(disk_text());
  }
  const core::changegate::Generation before = core::changegate::generation();
  // A well-formed name without a rule answers not_found, while ".exe" already fails the name
  // check. The two deletes together raise the generation by 2.
  EXPECT_EQ(delete_rule("a.exe").reason(), "not_found");
  EXPECT_EQ(delete_rule(".exe").reason(), "empty_stem");
  EXPECT_EQ(core::changegate::generation(), before + 2);
  EXPECT_FALSE(disk_text());
}

TEST_F(ExclusionEdits, TheStoreIsWrittenUnderTheAdmissionLock) {
  // While the file is written, another thread cannot take the admission lock.
  std::vector<bool> taken;
  // The hook runs in the middle of a save, at the step that replaces the file, which is the moment
  // at which the lock has to be held.
  auto previous =
      core::safe_write::set_audit_hook([&](std::string_view event, const std::vector<std::string>&) {
        if (event != core::safe_write::audit_event::replace) return;
        // The attempt has to come from another thread: a try by the thread that holds the lock
        // proves nothing, as a recursive lock would grant it and a plain mutex leaves it
        // undefined. try_lock does not wait, so get() returns even though the save is held up in
        // this hook.
        taken.push_back(std::async(std::launch::async, [] {
                          if (!core::changegate::LOCK.try_lock()) return false;
                          core::changegate::LOCK.unlock();
                          return true;
                        }).get());
      });
  ASSERT_TRUE(upsert_rule(named("a.exe")).ok);
  ASSERT_TRUE(delete_rule("A.EXE").ok);
  // The hook refers to the local vector taken, so it must be removed before the test returns.
  core::safe_write::set_audit_hook(previous);
  // Two entries mean one replace for the upsert and one for the delete, and false means the other
  // thread was shut out both times.
  EXPECT_EQ(taken, (std::vector<bool>{false, false}));
  EXPECT_TRUE(disk()["rules"].empty());
}

TEST_F(ExclusionEdits, ARuleIsFoundByItsCaseInsensitiveName) {
  ASSERT_TRUE(upsert_rule(named("Discord.exe")).ok);
  // A lookup trims and folds case just as an edit does. It does not add a missing ".exe", and a
  // value that is no string finds nothing instead of raising an error.
  ASSERT_TRUE(get_rule(" DISCORD.EXE "));
  EXPECT_EQ(get_rule("discord.exe")->name, "Discord.exe");
  EXPECT_FALSE(get_rule("Slack.exe"));
  EXPECT_FALSE(get_rule("discord"));
  EXPECT_FALSE(get_rule(7));
  EXPECT_EQ(delete_rule(" discord.EXE").reason(), "deleted");
  EXPECT_FALSE(get_rule("discord.exe"));
}

TEST_F(ExclusionEdits, RunningInstancesOfACoveredAppMakeOneMatch) {
  // No rules: nothing is enumerated, so a failing process list does not show.
  sim::set_snapshot_walk_error(sim().root(), 31);
  EXPECT_EQ(Json(running_matches()), Json::parse(R"({"ok": true, "matches": [], "store_problem": null})"));
  sim::set_snapshot_walk_error(sim().root(), 0);

  // Gone.exe has no process in the simulated machine, so its rule must yield no match at all, not
  // one with an empty pid list.
  put_rules(Json{
      {"zed.exe", rule("Zed.exe")}, {"discord.exe", rule("Discord.exe")}, {"gone.exe", rule("Gone.exe")}});
  // The same object is added twice with a new pid. The higher pid goes in first, so the ascending
  // order checked below cannot come from the order of insertion.
  sim::SimProcess p;
  p.name = "ZED.exe";
  p.pid = 9100;
  sim::add_process(sim().root(), p);
  p.pid = 9050;
  sim::add_process(sim().root(), p);
  RunningMatches m = running_matches();
  EXPECT_TRUE(m.ok);
  ASSERT_EQ(m.matches.size(), 2u);
  EXPECT_EQ(m.matches[0].name, "Discord.exe");
  // This process belongs to the simulated machine's own profile; the test does not start it.
  EXPECT_EQ(m.matches[0].pids, (std::vector<std::uint32_t>{7040}));
  // The match carries the rule's spelling, "Zed.exe", and not the "ZED.exe" of the processes, and
  // both instances fall into one match.
  EXPECT_EQ(m.matches[1].name, "Zed.exe");
  EXPECT_EQ(m.matches[1].pids, (std::vector<std::uint32_t>{9050, 9100}));
  EXPECT_EQ(Json(m.matches[1])["rule"], rule("Zed.exe"));

  // With rules in place the process list is needed, so the error ignored above now shows as a
  // failed scan. An empty matches list therefore means "nothing runs" only where ok is true.
  sim::set_snapshot_walk_error(sim().root(), 31);
  EXPECT_EQ(
      Json(running_matches()),
      Json::parse(R"({"ok": false, "reason": "process_scan_failed", "matches": [], "store_problem": null})"));
}

TEST_F(ExclusionEdits, ASnapshotIsACopyThatLaterEditsNeverReach) {
  ASSERT_TRUE(upsert_rule(named("Discord.exe")).ok);
  const PolicySnapshot pinned = policy_snapshot();
  // Rendered before the edits, so that the comparison below would notice if pinned still shared
  // anything with the live store.
  const Json before = pinned;
  RuleFields change = named("Discord.exe");
  change.report_behavior = "require_close";
  ASSERT_TRUE(upsert_rule(change).ok);
  ASSERT_TRUE(upsert_rule(named("Slack.exe")).ok);
  EXPECT_EQ(Json(pinned), before);
  EXPECT_EQ(before["schema"], 1);
  EXPECT_EQ(before["rules"]["discord.exe"]["report_behavior"], "include");
  EXPECT_EQ(Json(policy_snapshot())["rules"].size(), 2u);
  // Writes past the edit functions, straight to the file. The next snapshot reports the damage, so
  // it was taken from the file's present content.
  put("{not json");
  EXPECT_EQ(policy_snapshot().store_problem, "bad_json");
}

TEST_F(ExclusionEdits, SuggestionsOfferEachNameOnceUnderTheFirstCategoryThatListsIt) {
  const std::vector<ExclusionSuggestion> offered = preset_suggestions();
  ASSERT_FALSE(offered.empty());
  std::set<std::string> keys;
  std::vector<std::string> categories;
  for (const auto& s : offered) {
    // insert reports false for a key already in the set. Comparing by rule_key also catches two
    // spellings of one name.
    EXPECT_TRUE(keys.insert(rule_key(s.name)).second) << s.name;
    // A category is noted whenever it differs from the one before. If the entries of a category
    // were split up, it would appear twice, so the comparison below checks both the order and that
    // each category is one unbroken run.
    if (categories.empty() || categories.back() != s.category) categories.push_back(s.category);
  }
  EXPECT_EQ(categories,
            (std::vector<std::string>{"cloud_sync", "updaters", "update_services", "comms", "media",
                                      "launchers", "browsers", "indexers", "recording", "rgb", "overlays"}));
  // An unknown name gives a null value, which fails the comparisons that follow.
  auto find = [&](const std::string& name) {
    for (const auto& s : offered)
      if (s.name == name) return Json(s);
    return Json();
  };
  // The full object is compared, so the user-visible label and warning text are part of the test
  // and a change of wording has to be made here too.
  EXPECT_EQ(find("OneDrive.exe"),
            Json::parse(R"({"name": "OneDrive.exe", "category": "cloud_sync", "category_label": "Cloud sync",
              "why": "WARNING: these apps also open your online-only files. A game that reads one while its app is frozen waits until the game closes. Opt-in; busy sync clients are slowed anyway by Manage background CPU use. An app you marked Protected is always skipped, even with this category on.",
              "intervention_allowed": true,
              "suggested": {"report_behavior": "warn", "resource_behavior": "include", "intervention": "none",
                            "protect_from_optimization": false}})"));
  // Apps on the denylist are still suggested, but flagged so that no intervention is offered for
  // them; a rule for them can hold "none".
  EXPECT_FALSE(find("obs64.exe")["intervention_allowed"].get<bool>());
  EXPECT_EQ(find("obs64.exe")["category_label"], "Recording & capture");
  EXPECT_FALSE(find("GameBarFTServer.exe")["intervention_allowed"].get<bool>());
  EXPECT_EQ(find("GameBarFTServer.exe")["category"], "overlays");
  EXPECT_TRUE(find("Discord.exe")["intervention_allowed"].get<bool>());
  // Nothing was written.
  EXPECT_FALSE(disk_text());
}

}  // namespace
}  // namespace tavrin::process::exclusions
