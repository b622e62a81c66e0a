// The background-app protection panel on the simulated PC: seeding the
// default protections once per data folder through the marker, the switch
// between protected and managed with its refusals, and the running
// applications classified row by row.
#include "process/protection_panel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "core/safe_write.h"
#include "process/exclusions.h"
#include "process/process_control.h"
#include "support/exclusion_files.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/sim/files_control.h"
#include "tavrin/platform/sim/processes_control.h"

namespace tavrin::process::protection_panel {
namespace {

namespace sim = platform::sim;
namespace ex = exclusions;

// This fixture gives each test a fresh panel on the simulated PC. Its helpers read and write the
// marker and the rule store as raw files, so a test can compare what is really stored with what
// the panel reports.
class ProtectionPanel : public testing::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    // Admission remembers protection answers between calls, so an answer left by an earlier test
    // could otherwise decide one here.
    process_control::invalidate_protection_cache();
  }
  void TearDown() override {
    // An empty function puts the real upsert back. The replacement is set through a free function,
    // so it would outlast this fixture and reach the next test.
    set_upsert_for_testing({});
    SimTest::TearDown();
  }
  // Reads the host file behind a simulated path, in binary so that bytes compare exactly. No value
  // means the file could not be opened, which the tests take as never written.
  static std::optional<std::string> read_host(const std::string& path) {
    std::ifstream in(sim::files_control::host_path(path), std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Call this only once a marker exists, because the optional is dereferenced without a check.
  static Json marker() { return Json::parse(*read_host(marker_path())); }
  static void put_marker(const std::string& text) {
    core::safe_write::write_bytes(marker_path(), text, core::safe_write::Fsync::off, true);
  }
  // Lower-cases first and sorts after, since capitals sort before small letters: "Zoom.exe" comes
  // before "discord.exe" as written but after it once lowered. The marker's handled list is kept
  // in this form.
  static std::vector<std::string> lowered(std::vector<std::string> names) {
    for (std::string& n : names) std::transform(n.begin(), n.end(), n.begin(), ::tolower);
    std::sort(names.begin(), names.end());
    return names;
  }
  // A missing rule becomes a null Json, so two results can be compared whole without testing for
  // presence first.
  static Json rule_json(const std::string& name) {
    auto r = ex::get_rule(Json(name));
    return r ? Json(*r) : Json();
  }
  // Callers that pass no pid hand over 0 and must use the returned pid to name the process later.
  std::uint32_t spawn(const std::string& name, std::uint64_t working_set = 0, std::uint32_t pid = 0) {
    sim::SimProcess p;
    p.name = name;
    p.pid = pid;
    p.image_path = "C:\\Apps\\" + name;
    p.working_set = working_set;
    return sim::add_process(sim().root(), p);
  }
  // The pointer leads into the listing, so the listing must be a named object that outlives it. A
  // null result means no row has that key; keys are lower case.
  static const Json* row(const Json& listing, const std::string& key) {
    for (const Json& r : listing["apps"])
      if (r["key"] == key) return &r;
    return nullptr;
  }
};

TEST_F(ProtectionPanel, TheFirstStartSeedsEveryCatalogNameOnceAndMarksThemHandled) {
  const std::vector<std::string> all = catalog_names();
  // The counts below lean on this one: 28 is the catalog less one name, and 14 is the catalog less
  // the 15 legacy names.
  ASSERT_EQ(all.size(), 29u);
  // Admission's cache primed with no rules: only a drop of it lets the
  // presets show at once (the clock does not move here).
  EXPECT_FALSE(process_control::protection("Discord.exe").is_protected);
  const SeedOutcome first = seed_default_protections();
  EXPECT_FALSE(first.already_seeded);
  EXPECT_EQ(first.seeded, all);
  EXPECT_TRUE(first.skipped.empty());
  EXPECT_TRUE(first.marker_written);
  const Json m = marker();
  EXPECT_EQ(m["schema"], 1);
  EXPECT_EQ(m["handled"], Json(lowered(all)));
  // Unlike handled, the marker's seeded list keeps the catalog's spelling, so this copy is sorted
  // without lowering.
  std::vector<std::string> sorted = all;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(m["seeded"], Json(sorted));
  const Json discord = rule_json("Discord.exe");
  EXPECT_EQ(discord["provenance"], "preset");
  EXPECT_EQ(discord["protect_from_optimization"], true);
  EXPECT_EQ(discord["intervention"], "none");
  EXPECT_TRUE(process_control::protection("Discord.exe").is_protected);

  // A deleted preset never comes back; the marker keeps its first seed time.
  ASSERT_TRUE(ex::delete_rule(Json("Discord.exe")).ok);
  const SeedOutcome again = seed_default_protections();
  EXPECT_TRUE(again.already_seeded);
  EXPECT_TRUE(again.seeded.empty());
  EXPECT_FALSE(ex::get_rule(Json("Discord.exe")));
  // The whole marker is compared, so a second start that changed a list or a time would show here.
  EXPECT_EQ(marker(), m);
}

TEST_F(ProtectionPanel, ANameWithARuleIsSkippedAndItsRuleLeftExactlyAsItWas) {
  // The rule is stored under a lower-case key with a third spelling as its name, so the skip only
  // works if names are matched without regard to case.
  testing::put_exclusion_rules(Json{{"discord.exe", testing::stored_exclusion_rule("discord.EXE")}});
  const Json before = rule_json("Discord.exe");
  const SeedOutcome o = seed_default_protections();
  // The skipped name is reported in the catalog's spelling, not in the rule's.
  EXPECT_EQ(o.skipped, std::vector<std::string>{"Discord.exe"});
  EXPECT_EQ(o.seeded.size(), 28u);
  EXPECT_EQ(rule_json("Discord.exe"), before);
  // A named copy is needed because each call of marker() parses the file anew, and begin and end
  // must come from the same object.
  const Json handled = marker()["handled"];
  EXPECT_NE(std::find(handled.begin(), handled.end(), Json("discord.exe")), handled.end());
  // A skipped name counts as handled but not as seeded: 29 - 1 = 28.
  EXPECT_EQ(marker()["seeded"].size(), 28u);
}

TEST_F(ProtectionPanel, AMarkerFromBeforeHandledCountsTheLegacyCatalogAsOffered) {
  // This marker has no handled list, and the 7 among its names is an entry that must be passed
  // over rather than fail the whole marker.
  put_marker(R"({"schema": 1, "seeded_at": 1700000000, "seeded": ["Discord.exe", 7, "Zoom.exe"]})");
  const SeedOutcome o = seed_default_protections();
  EXPECT_TRUE(o.already_seeded);
  // Only names added after the legacy catalog are offered: 29 - 15 = 14.
  EXPECT_EQ(o.seeded, (std::vector<std::string>{
                          "DiscordPTB.exe", "DiscordCanary.exe", "Vesktop.exe", "Mumble.exe", "Guilded.exe",
                          "Signal.exe", "Element.exe", "Skype.exe", "Messenger.exe", "Overwolf.exe",
                          "OverwolfBrowser.exe", "Insights.exe", "ShareX.exe", "Loom.exe"}));
  // Slack.exe is absent from the marker's seeded list and still gets no rule, because the legacy
  // catalog counts as offered as a whole. A user may have deleted that rule.
  EXPECT_FALSE(ex::get_rule(Json("Slack.exe")));
  const Json m = marker();
  EXPECT_EQ(m["seeded_at"], 1700000000);
  EXPECT_EQ(m["handled"], Json(lowered(catalog_names())));
  EXPECT_EQ(m["seeded"].size(), 16u);  // the two earlier string entries and the fourteen
}

TEST_F(ProtectionPanel, AStoreOrMarkerThatCannotBeReadStopsSeedingWithNothingDone) {
  // The text breaks off after a key, so the store exists but cannot be parsed.
  testing::put_exclusion_file("{\"schema\": 1, \"rules\": ");
  const SeedOutcome damaged = seed_default_protections();
  EXPECT_EQ(damaged.store_problem, std::optional<std::string>("bad_json"));
  EXPECT_TRUE(damaged.seeded.empty());
  EXPECT_FALSE(damaged.marker_written);
  // With no marker written, a later start can still seed once the store is readable. The damaged
  // store keeps its bytes too.
  EXPECT_FALSE(read_host(marker_path()));
  EXPECT_EQ(*read_host(ex::store_path()), "{\"schema\": 1, \"rules\": ");

  // A readable, empty store leaves the marker as the only thing wrong in the loop below.
  testing::put_exclusion_rules(Json::object());
  // One text is not JSON and the other is JSON but not an object. Both count as already seeded,
  // since seeding again could bring back presets the user had deleted.
  for (const std::string text : {"{not json", "[1, 2]"}) {
    put_marker(text);
    const SeedOutcome o = seed_default_protections();
    EXPECT_TRUE(o.already_seeded);
    EXPECT_TRUE(o.seeded.empty());
    EXPECT_EQ(*read_host(marker_path()), text);
    EXPECT_TRUE(ex::list_rules().rules.empty());
  }
}

TEST_F(ProtectionPanel, OneFailedUpsertWithholdsTheMarkerAndTheNextStartOffersItAgain) {
  // Only Slack.exe fails; every other name goes through to the real upsert, so the remaining 28
  // rules are really stored.
  set_upsert_for_testing([](const ex::RuleFields& f) {
    if (f.name == "Slack.exe") return ex::EditResult{false, ex::EditOutcome::save_failed, ""};
    return ex::upsert_rule(f);
  });
  const SeedOutcome first = seed_default_protections();
  ASSERT_EQ(first.failed.size(), 1u);
  EXPECT_EQ(first.failed[0].name, std::optional<std::string>("Slack.exe"));
  EXPECT_EQ(first.failed[0].reason, "save_failed");
  EXPECT_EQ(first.seeded.size(), 28u);
  // A marker written now would list Slack.exe as handled, and it would never be offered again.
  EXPECT_FALSE(first.marker_written);
  EXPECT_FALSE(read_host(marker_path()));

  set_upsert_for_testing({});
  const SeedOutcome second = seed_default_protections();
  // The 28 rules from the first start are found in the store and skipped, which leaves the one
  // that failed. Nothing fails this time, so the marker is written with the full catalog handled.
  EXPECT_EQ(second.seeded, std::vector<std::string>{"Slack.exe"});
  EXPECT_EQ(second.skipped.size(), 28u);
  EXPECT_TRUE(second.marker_written);
  EXPECT_EQ(marker()["handled"], Json(lowered(catalog_names())));
}

TEST_F(ProtectionPanel, TheSwitchRefusesWhatNoRuleMayChange) {
  // Name and flag are Json so that a case can pass the wrong type for either.
  struct Case {
    Json name;
    Json is_protected;
    const char* text;
  };
  // The expected text is a reason, followed in most cases by a colon and a detail. Neither "true"
  // nor 1 is converted to a bool, and a permanently protected name is refused whether the flag is
  // true or false.
  const Case cases[] = {
      {"Game.exe", "true", "protected_not_bool"},
      {"Game.exe", 1, "protected_not_bool"},
      {42, true, "bad_name:not_a_string"},
      {"C:\\Games\\Game.exe", true, "bad_name:path_or_bad_characters"},
      {"lsass.exe", true, "permanently_protected:protected_process"},
      {"EasyAntiCheat.exe", false, "permanently_protected:anticheat_process"},
      {"obs64.exe", true, "permanently_protected:never_suspend_capture_audio"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.dump());
    const SetResult r = set_protection(c.name, c.is_protected);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.text(), c.text);
    // The same request would be refused again, so these are not marked as worth retrying, unlike
    // the unreadable store below.
    EXPECT_FALSE(r.transient());
  }
  // No refusal may create the store as a side effect.
  EXPECT_FALSE(read_host(ex::store_path()));

  testing::put_exclusion_file("{oops");
  const SetResult unreadable = set_protection("Game.exe", true);
  EXPECT_EQ(unreadable.text(), "store_unreadable:bad_json");
  // The request itself is valid and could succeed once the store can be read, so this refusal is
  // transient. The damaged bytes are left alone.
  EXPECT_TRUE(unreadable.transient());
  EXPECT_EQ(*read_host(ex::store_path()), "{oops");
}

TEST_F(ProtectionPanel, ManagingAPresetKeepsItsRuleWithTheFlagOff) {
  ASSERT_TRUE(seed_default_protections().marker_written);
  // The blanks around the name must be trimmed before the lookup; otherwise this would not update
  // the preset's rule.
  const SetResult managed = set_protection(" Discord.exe ", false);
  ASSERT_TRUE(managed.ok) << managed.text();
  EXPECT_EQ(managed.text(), "updated");
  const Json rule = rule_json("Discord.exe");
  EXPECT_EQ(rule["provenance"], "preset");
  // The rule stays with its flag off instead of being deleted, so the preset's origin is kept and
  // the list can still show it as a preset.
  EXPECT_EQ(rule["protect_from_optimization"], false);
  const Json listing = list_apps();
  const Json* discord = row(listing, "discord.exe");  // running on the stock machine
  ASSERT_TRUE(discord);
  EXPECT_EQ((*discord)["status"], "managed");
  EXPECT_EQ((*discord)["preset"], true);
  EXPECT_EQ((*discord)["reason"], nullptr);

  // A name with no rule yet gets a new one, marked as the user's own.
  const SetResult created = set_protection("Zed.exe", true);
  EXPECT_EQ(created.text(), "created");
  EXPECT_EQ(rule_json("Zed.exe")["provenance"], "user");
  EXPECT_TRUE(process_control::protection("Zed.exe").is_protected);
}

TEST_F(ProtectionPanel, RunningApplicationsAreOneRowPerNameClassified) {
  // The two spellings fold into one row. Its memory is the sum, 3 MiB + 1.5 MiB = 4.5, and its
  // pids come out ascending although 9100 was added first.
  spawn("ZED.exe", 3 * 1048576, 9100);
  spawn("Zed.exe", 1572864, 9050);
  // Without the .exe ending the name cannot carry a rule, so the row is listed as unprotectable
  // instead of being left out.
  spawn("helper", 1048576);
  spawn("obs64.exe");
  spawn("Pinned.exe");
  spawn("tie.exe", 262144);  // 0.25 MiB: a tie, rounded to even
  testing::put_exclusion_rules(Json{{"pinned.exe", testing::stored_exclusion_rule("Pinned.exe", true)}});
  const Json listing = list_apps();
  ASSERT_EQ(listing["ok"], true) << listing.dump();
  EXPECT_EQ(listing["count"], listing["apps"].size());
  EXPECT_EQ(listing["store_problem"], nullptr);
  const Json* zed = row(listing, "zed.exe");
  ASSERT_TRUE(zed);
  EXPECT_EQ((*zed)["pids"], Json::array({9050, 9100}));
  EXPECT_EQ((*zed)["instances"], 2);
  EXPECT_EQ((*zed)["name"], "ZED.exe");  // the first met in the walk
  EXPECT_EQ((*zed)["rss_mb"], 4.5);
  EXPECT_EQ((*zed)["status"], "managed");
  EXPECT_EQ((*row(listing, "tie.exe"))["rss_mb"], 0.2);
  EXPECT_EQ((*row(listing, "helper"))["status"], "unprotectable");
  EXPECT_EQ((*row(listing, "helper"))["reason"], "not_exe");
  EXPECT_EQ((*row(listing, "obs64.exe"))["status"], "locked");
  EXPECT_EQ((*row(listing, "obs64.exe"))["reason"], "never_suspend_capture_audio");
  EXPECT_EQ((*row(listing, "lsass.exe"))["status"], "locked");
  EXPECT_EQ((*row(listing, "pinned.exe"))["status"], "protected");
  EXPECT_EQ((*row(listing, "pinned.exe"))["reason"], "user_protected");
  EXPECT_EQ((*row(listing, "pinned.exe"))["rule"]["name"], "Pinned.exe");
  std::vector<std::string> keys;
  for (const Json& r : listing["apps"]) keys.push_back(r["key"]);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
}

TEST_F(ProtectionPanel, AFailedSnapshotIsAFailureAndMissingMemoryIsNoValue) {
  // The walk fails until the error is set back to 0 below, which the second half of the test
  // depends on.
  sim::set_snapshot_walk_error(sim().root(), 31);
  const Json failed = list_apps();
  EXPECT_EQ(failed["ok"], false);
  EXPECT_TRUE(failed["reason"].is_string());
  // A failed listing still carries an empty apps array, so a caller can loop over it, but no
  // store_problem key.
  EXPECT_EQ(failed["apps"], Json::array());
  EXPECT_EQ(failed["unreadable_names"], 0);
  EXPECT_FALSE(failed.contains("store_problem"));
  sim::set_snapshot_walk_error(sim().root(), 0);

  const std::uint32_t pid = spawn("quiet.exe");
  sim::SimProcessFaults faults;
  // Only the memory reading is denied; the process must still appear as a row.
  faults.deny_memory = true;
  sim::set_process_faults(sim().root(), pid, faults);
  const Json listing = list_apps();
  const Json* quiet = row(listing, "quiet.exe");
  ASSERT_TRUE(quiet);
  EXPECT_EQ((*quiet)["rss_mb"], nullptr);  // never 0 for a missing reading
}

TEST_F(ProtectionPanel, ThePresetsViewListsEachCategoryWithItsRuleState) {
  Json view = presets();
  EXPECT_EQ(view["seeded"], false);
  ASSERT_EQ(view["categories"].size(), 3u);
  EXPECT_EQ(view["categories"][0]["category"], "comms");
  EXPECT_EQ(view["categories"][0]["label"], "Voice & chat");
  EXPECT_EQ(view["categories"][1]["why"],
            "These route your game traffic; pausing one changes the connection mid-session.");
  EXPECT_EQ(view["categories"][2]["label"], "Clips & capture");
  // The row is compared whole, so an added or missing field fails here as well.
  EXPECT_EQ(view["categories"][0]["apps"][0],
            Json::parse(R"({"name": "Discord.exe", "rule_exists": false, "currently_protected": false,
                            "locked": false, "locked_reason": null})"));
  seed_default_protections();
  ASSERT_TRUE(set_protection("Slack.exe", false).ok);
  view = presets();
  EXPECT_EQ(view["seeded"], true);
  EXPECT_EQ(view["categories"][0]["apps"][0]["currently_protected"], true);
  EXPECT_EQ(view["categories"][0]["apps"][4]["name"], "Slack.exe");
  EXPECT_EQ(view["categories"][0]["apps"][4]["rule_exists"], true);
  // A managed preset still has its rule, so rule_exists alone does not tell whether the app is
  // protected.
  EXPECT_EQ(view["categories"][0]["apps"][4]["currently_protected"], false);
}

TEST(ProtectionMarker, HandledNamesComeFromTheMarkerAlone) {
  // An empty handled list is still a list, so there is no fallback to the legacy names. The seeded
  // names are added to it, trimmed and lower-cased, and the 3 is ignored.
  EXPECT_EQ(handled_names(Json::parse(R"({"handled": [], "seeded": [" Zoom.EXE ", 3]})")),
            (std::set<std::string>{"zoom.exe"}));
  // A handled value that is not a list counts as missing, which brings in the 15 legacy names.
  EXPECT_EQ(handled_names(Json::parse(R"({"handled": "x", "seeded": []})")).size(), 15u);
  EXPECT_EQ(handled_names(Json::parse(R"({"handled": ["A.exe", null, "b.EXE"]})")),
            (std::set<std::string>{"a.exe", "b.exe"}));
  EXPECT_FALSE(marker_from_text("[]"));
  // A repeated key is refused instead of letting one of the two values win.
  EXPECT_FALSE(marker_from_text("{\"a\": 1, \"a\": 2}"));
  // With no earlier marker, both times take the given one. The handled names come out sorted.
  const Json next = next_marker(Json(), {"Zoom.exe"}, {"zoom.exe", "slack.exe"}, 1800000000);
  EXPECT_EQ(next, Json::parse(R"({"schema": 1, "seeded_at": 1800000000, "updated_at": 1800000000,
                                  "seeded": ["Zoom.exe"], "handled": ["slack.exe", "zoom.exe"]})"));
}

}  // namespace
}  // namespace tavrin::process::protection_panel
