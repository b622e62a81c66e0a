// Remediation's recommendations over fixture checkup runs: their order, the
// per-check tables and the unlisted claim, the claim block and its measured
// value, the official-link filter, and the pending repairs read from the
// repair ledger (a corrupt one degrading the list but failing the aggregate).
#include "diag/remediation.h"

#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "core/paths.h"
#include "core/safe_write.h"
#include "diag/repair_ledger.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::diag::remediation {
namespace {

// Takes the check id from the text before the first dot, so "memory.a" belongs to check "memory".
// The numeric confidence stays 0.9 whatever band is passed, so tests that compare confidence vary
// the band alone.
Json finding_of(const std::string& id, const std::string& severity = "warning",
                const std::string& confidence = "high") {
  const std::string check = id.substr(0, id.find('.'));
  return Json{{"finding_id", id},
              {"check_id", check},
              {"problem", "Something on " + check},
              {"evidence", Json::array({"seen"})},
              {"probable_cause", "a cause"},
              {"severity", severity},
              {"confidence", 0.9},
              {"confidence_band", confidence},
              {"repair_steps", Json::array({"Do this."})},
              {"admin_required_for_repair", false},
              {"verification_step", "Run the checkup again."},
              {"disruption_warning", ""},
              {"recovery_instructions", ""},
              {"automatic_action", false}};
}

// Availability is a Json value rather than a bool so that a test can pass null, a third state
// beside true and false. A null reason leaves the key out, which lets the reader's own default
// reason show.
Json check_of(const std::string& id, const Json& available, Json detail = Json::object(),
              Json reason = Json()) {
  Json c = {
      {"check_id", id}, {"available", available}, {"findings", Json::array()}, {"detail", std::move(detail)}};
  if (!reason.is_null()) c["reason"] = reason;
  return c;
}

// Keys the checks by id, so a repeated id would keep its last entry, and leaves the findings in
// the order given. The findings go in the run's top-level list; the "findings" array that check_of
// puts in a check stays empty.
Json run_of(std::vector<Json> findings, std::vector<Json> checks) {
  Json by_id = Json::object();
  for (Json& c : checks) by_id[c["check_id"].get<std::string>()] = c;
  return Json{{"generated_utc", "2026-09-03 14:05:09"}, {"checks", by_id}, {"findings", findings}};
}

// Keeps the list's order, so comparing the result against a vector tests the sorting as well as
// the membership.
std::vector<std::string> ids_of(const Json& list) {
  std::vector<std::string> out;
  for (const Json& r : list["recommendations"]) out.push_back(r["finding_id"].get<std::string>());
  return out;
}

std::string ledger_file() { return platform::winpath::join(core::paths::data_dir(), LEDGER_FILE); }

// Writes the text as given instead of going through the ledger's own functions, which lets a test
// plant records with chosen ids and times, or text that is not valid JSON.
void write_ledger(const std::string& text) {
  core::safe_write::write_text(ledger_file(), text, "utf-8", true);
}

class Remediation : public testing::SimTest {
 protected:
  void TearDown() override {
    // The filter is set through a free function and outlives the test that sets it. Clearing it
    // here, even after a failed assertion, keeps one test's filter from deciding the links of the
    // next.
    set_link_filter({});
    SimTest::TearDown();
  }
};

// The critical finding leads in spite of its low confidence, since severity is compared first. The
// input holds memory.b before memory.a, so the finding id has to break that last tie; keeping the
// input order would not do.
TEST_F(Remediation, RecommendationsListInTheirFixedOrderWithTheListsFields) {
  // Equal severity: high confidence first; equal confidence: higher impact
  // first (thermal high before memory moderate); all equal: finding id.
  const Json run =
      run_of({finding_of("memory.b", "warning", "medium"), finding_of("memory.a", "warning", "medium"),
              finding_of("thermal.hot", "warning", "medium"), finding_of("boot.slow", "warning", "high"),
              finding_of("disk_space.low", "critical", "low")},
             {check_of("memory", true), check_of("thermal", true), check_of("boot", true),
              check_of("disk_space", true)});
  const Json list = list_recommendations(run);
  ASSERT_TRUE(list["ok"].get<bool>());
  EXPECT_EQ(ids_of(list),
            (std::vector<std::string>{"disk_space.low", "boot.slow", "thermal.hot", "memory.a", "memory.b"}));
  // Reversing the findings must change nothing: the order is fully settled by the findings
  // themselves and not by where they stood in the run.
  Json reversed = run;
  std::reverse(reversed["findings"].begin(), reversed["findings"].end());
  EXPECT_EQ(ids_of(list_recommendations(reversed)), ids_of(list));

  // The keys are compared as a sequence, so adding, removing or moving a field of the list fails
  // here, not just renaming one.
  std::vector<std::string> keys;
  for (auto it = list.begin(); it != list.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"ok", "generated_utc", "automatic_action",
                                      "repairs_are_instructions_only", "recommendations", "groups",
                                      "pending_repairs", "unavailable_checks", "store_problem", "counts"}));
  // Checks the shape of the stamp alone, not that it equals the one in the run.
  EXPECT_TRUE(std::regex_match(list["generated_utc"].get<std::string>(),
                               std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})")));
  EXPECT_EQ(list["automatic_action"], false);
  EXPECT_EQ(list["repairs_are_instructions_only"], true);
  EXPECT_EQ(list["groups"], Json::array({"frametime", "latency", "stability", "state"}));
  // The test writes no ledger, and that is not reported as a store problem: the pending count
  // below is simply 0.
  EXPECT_TRUE(list["store_problem"].is_null());
  EXPECT_EQ(list["counts"], (Json{{"recommendations", 5},
                                  {"pending_repairs", 0},
                                  {"checks_available", 4},
                                  {"checks_unavailable", 0}}));
  keys.clear();
  const Json& first = list["recommendations"][0];
  for (auto it = first.begin(); it != first.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"finding_id", "check_id", "finding", "severity_band",
                                            "confidence_band", "expected_impact_band", "evidence_grade",
                                            "claim", "performance_related", "disruptive", "admin_required",
                                            "instructions", "links", "repair_recorded"}));
  // The finding's admin_required_for_repair arrives here under the shorter name admin_required;
  // the other four fields keep their names and values.
  EXPECT_EQ(first["instructions"], (Json{{"repair_steps", Json::array({"Do this."})},
                                         {"admin_required", false},
                                         {"disruption_warning", ""},
                                         {"recovery_instructions", ""},
                                         {"verification_step", "Run the checkup again."}}));
}

// Four checks cover the availability values: one true, one null and two false, of which one has a
// reason and the other has a not_measured list.
TEST_F(Remediation, AnElevatedFindingTakesTheUnlistedRowAndChecksAreCountedByAvailability) {
  const Json run = run_of({finding_of("admin_security.off")},
                          {check_of("admin_security", true), check_of("boot", nullptr),
                           check_of("memory", false, {{"not_measured", Json::array({"available memory"})}}),
                           check_of("thermal", false, Json::object(), "sensor missing")});
  const Json list = list_recommendations(run);
  const Json& r = list["recommendations"][0];
  EXPECT_EQ(r["expected_impact_band"], "unknown");
  EXPECT_EQ(r["evidence_grade"], "E5");
  EXPECT_EQ(r["performance_related"], false);
  // The unlisted claim spells out that nothing is known instead of leaving its fields empty, and
  // its band is the bare NO_EFFECT text with no suffix.
  EXPECT_EQ(r["claim"]["metric"], "not stated");
  EXPECT_EQ(r["claim"]["source"], "none offered");
  EXPECT_EQ(r["claim"]["source_date"], "none");
  EXPECT_EQ(r["claim"]["band"], NO_EFFECT);
  // The two counts add up to three although four checks went in. A null availability, as boot has
  // here, counts as neither available nor unavailable, and boot is missing from the unavailable
  // list below as well.
  EXPECT_EQ(list["counts"]["checks_available"], 1);
  EXPECT_EQ(list["counts"]["checks_unavailable"], 2);
  // Each of the two entries lacks one part and gets its default: memory has no reason and reads
  // "check unavailable", while thermal has no not_measured and gets an empty array.
  EXPECT_EQ(
      list["unavailable_checks"],
      Json::parse(
          R"([{"check_id": "memory", "reason": "check unavailable", "not_measured": ["available memory"]},
                            {"check_id": "thermal", "reason": "sensor missing", "not_measured": []}])"));
}

TEST_F(Remediation, TheClaimBlockIsActionableOnlyForMeasuredGradesAndReadsTheDetail) {
  // Walks the table itself instead of a list of names, so a row added later is tested too and must
  // come out as not actionable unless it is named here.
  for (const CheckBands& row : EXPECTED_IMPACT_BANDS) {
    const bool expected =
        row.check_id == "thermal" || row.check_id == "laptop_power" || row.check_id == "gpu_driver";
    EXPECT_EQ(claim_block(row.check_id)["actionable"], expected) << row.check_id;
  }
  // Two different reasons explain a missing value: elevation is a state with nothing to measure,
  // while memory can be measured but got no usable reading in this scan.
  EXPECT_EQ(claim_block("elevation")["measured_reason"], "state only: nothing measured for this check");
  // A JSON true must not pass for a number, or the claim would show a reading that was not taken.
  EXPECT_EQ(claim_block("memory", Json{{"percent_used", true}})["measured_reason"],
            "the check's detail carried no reading this scan");
  EXPECT_EQ(measured_from_detail("power_plan", Json{{"active_plan", "power_saver"}}),
            (Json{{"value", "power_saver"}, {"unit", ""}, {"label", "active plan: power_saver"}}));
  // Drive and percentage are optional parts of the label. With both it reads "on C: (8%)"; without
  // them it falls back to "the data drive" and drops the brackets. A whole 40 prints without
  // decimals, and 12.5 keeps its one.
  EXPECT_EQ(
      measured_from_detail("disk_space", Json{{"free_gb", 12.5}, {"drive", "C:"}, {"free_pct", 8}})["label"],
      "12.5 GB free on C: (8%)");
  EXPECT_EQ(measured_from_detail("disk_space", Json{{"free_gb", 40}})["label"],
            "40 GB free on the data drive");
  EXPECT_TRUE(measured_from_detail("disk_space", Json{{"free_gb", true}}).is_null());
  // The label rounds to a whole percent: 71.6 becomes 72.
  EXPECT_EQ(measured_from_detail("memory", Json{{"percent_used", 71.6}, {"total_gb", 32}})["label"],
            "72% of RAM in use (32 GB installed)");
  // The value joins the two architectures with a semicolon and the label with a comma. The x86
  // entry has no version, so its "missing" state is put into words instead.
  EXPECT_EQ(measured_from_detail("game_runtimes",
                                 Json::parse(R"({"vc": {"x64": {"state": "installed", "version": "14.40"},
                                                  "x86": {"state": "missing"}}})")),
            (Json{{"value", "x64 14.40; x86 not installed"},
                  {"unit", ""},
                  {"label", "Visual C++ runtime: x64 14.40, x86 not installed"}}));
  EXPECT_EQ(claim_for("oem_software")["band"],
            std::string(NO_EFFECT) + "; vendor and community reports only, nothing measured on this PC");
  // Pins the size of the set, so a check added to or taken from it has to be matched by a change
  // here.
  EXPECT_EQ(PERFORMANCE_CHECKS.size(), 9u);
}

TEST_F(Remediation, OfficialLinksKeepOnlyTheFirstFourRowsOnTheOfficialHosts) {
  // This filter lets through whatever starts with https and returns it unchanged. The host rule
  // therefore has to reject the example.com row by itself.
  set_link_filter([](std::string_view url) -> std::optional<std::string> {
    if (url.rfind("https://", 0) == 0) return std::string(url);
    return std::nullopt;
  });
  // One row survives, with its label trimmed from "  Docs  " to "Docs". The second names port 443,
  // the third is on another host and the fourth has a blank label. The fifth does not come through
  // either, although just one of the four before it was kept.
  const Json detail = Json::parse(R"({"official_links": {"power_plan.x": [
      {"label": "  Docs  ", "url": "https://learn.microsoft.com/windows/power"},
      {"label": "Port", "url": "https://www.microsoft.com:443/power"},
      {"label": "Other", "url": "https://example.com/"},
      {"label": " ", "url": "https://www.intel.com/"},
      {"label": "Fifth", "url": "https://www.asus.com/"}]}})");
  EXPECT_EQ(official_links("power_plan.x", detail),
            Json::parse(R"([{"label": "Docs", "url": "https://learn.microsoft.com/windows/power"}])"));
  // The host is matched without regard to case, so the upper-case spelling passes. The label is
  // set afterwards to 200 characters and must come back cut to 120.
  Json long_label = Json::parse(R"({"official_links": {"a.b": [{"url": "https://WWW.INTEL.COM/x"}]}})");
  long_label["official_links"]["a.b"][0]["label"] = std::string(200, 'x');
  EXPECT_EQ(official_links("a.b", long_label)[0]["label"], std::string(120, 'x'));
  // A string where the list of rows belongs gives an empty array, not an exception.
  EXPECT_EQ(official_links("a.b", Json{{"official_links", {{"a.b", "not a list"}}}}), Json::array());
  // Without a filter no link is shown, even for the detail that gave one above: the default is to
  // leave links out, not to let them through unfiltered.
  set_link_filter({});
  EXPECT_EQ(official_links("power_plan.x", detail), Json::array());
}

TEST_F(Remediation, PendingRepairsFollowTheCurrentScan) {
  // Three repairs, one for each way a scan can bear on them: r1's check ran and no longer reports
  // the finding, r2's check was unavailable, and r3 already has a verification.
  const Json ledger = Json::parse(R"({"schema": 1, "records": [
      {"kind": "repair", "finding_id": "memory.low", "check_id": "memory", "user_confirmed_at": 1790000000,
       "resolved_externally": false, "record_id": "r1"},
      {"kind": "repair", "finding_id": "thermal.hot", "check_id": "thermal", "user_confirmed_at": 1790000001,
       "resolved_externally": false, "record_id": "r2"},
      {"kind": "repair", "finding_id": "boot.slow", "check_id": "boot", "user_confirmed_at": 1790000002,
       "resolved_externally": false, "record_id": "r3"},
      {"kind": "verification", "repair_record_id": "r3", "result": "unresolved", "created_at": 1790000100,
       "record_id": "v1"}]})");
  write_ledger(ledger.dump(2));
  const Json run = run_of({finding_of("boot.slow")},
                          {check_of("memory", true), check_of("thermal", false), check_of("boot", true)});
  const Json list = list_recommendations(run);
  // An available check without the finding makes r1 resolved externally, although its stored flag
  // is false. An unavailable check proves nothing, so r2's presence is null and not false. r3 is
  // no longer pending, since a verification counts whatever its result, here "unresolved".
  EXPECT_EQ(list["pending_repairs"],
            Json::parse(R"([{"record_id": "r1", "finding_id": "memory.low", "check_id": "memory",
                             "user_confirmed_at": 1790000000, "finding_currently_present": false,
                             "resolved_externally": true},
                            {"record_id": "r2", "finding_id": "thermal.hot", "check_id": "thermal",
                             "user_confirmed_at": 1790000001, "finding_currently_present": null,
                             "resolved_externally": false}])"));
  EXPECT_EQ(list["recommendations"][0]["repair_recorded"], true);  // verified, still recorded
  // The aggregate takes no run and reads the stored records, so resolved_externally is 0 here
  // while the list above reports r1 as resolved. Pending is 2 because one of the three repairs has
  // a verification.
  const Json state = remediation_state();
  EXPECT_EQ(state,
            Json::parse(R"({"ok": true, "schema": 1, "records_total": 4, "repairs": 3, "verifications": 1,
                                   "pending_verification": 2, "resolved_externally": 0,
                                   "verdicts": {"unresolved": 1}, "last_verification_at": 1790000100,
                                   "automatic_action": false})"));
}

TEST_F(Remediation, ACorruptLedgerDegradesTheListAndFailsTheAggregate) {
  // The text stops inside the records array, so it cannot be parsed.
  write_ledger("{\"schema\": 1, \"records\": [");
  const Json list = list_recommendations(run_of({}, {}));
  // The list is still useful without the ledger, so it stays ok. store_problem tells the reader
  // that the empty pending list means "could not be read" and not "nothing pending".
  EXPECT_EQ(list["ok"], true);
  EXPECT_EQ(list["pending_repairs"], Json::array());
  EXPECT_EQ(list["store_problem"], "store_corrupt");
  // The aggregate consists of ledger numbers alone, so it fails, and its total is null because a 0
  // would claim an empty ledger.
  EXPECT_EQ(remediation_state(), (Json{{"ok", false},
                                       {"reason", "store_corrupt"},
                                       {"records_total", nullptr},
                                       {"automatic_action", false}}));
  // A run that is not an object is answered with a reason instead of an exception.
  EXPECT_EQ(list_recommendations(Json("not a run"))["reason"],
            "internal_error: the checkup run is not a record");
}

}  // namespace
}  // namespace tavrin::diag::remediation
