// The repair ledger on the simulated PC: the refusals of record_repair, the
// record it appends, the verification's environment comparison, deltas and
// verdict, the history page, the fail-closed reads of a damaged ledger and
// the move aside of a full one.
#include "diag/repair_ledger.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <regex>
#include <string>

#include "capture/benchmark_sessions.h"
#include "core/paths.h"
#include "core/safe_delete.h"
#include "core/safe_write.h"
#include "diag/admin_diagnostics.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/sim/registry_control.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::diag::remediation {
namespace {

namespace pf = platform;
namespace bs = capture::benchmark_sessions;

constexpr const char* kSchemes = "SYSTEM\\CurrentControlSet\\Control\\Power\\User\\PowerSchemes";
// Set as the active scheme, this makes the power plan finding present. Tests that skip set_plan
// run with Balanced active and so record a repair whose finding is already absent.
constexpr const char* kPowerSaver = "a1841308-3541-4fab-bc81-f71556f20b4a";

// The problem text is a parameter so that two findings can share an id and still differ in
// content. The empty disruption_warning makes the repair count as not disruptive, which spares it
// the extra demands tested in the refusals.
Json repair_finding(const std::string& id, const std::string& problem = "Power Saver is active.") {
  const std::string check = id.substr(0, id.find('.'));
  return Json{{"finding_id", id},
              {"check_id", check},
              {"problem", problem},
              {"evidence", Json::array({"seen"})},
              {"probable_cause", "a cause"},
              {"severity", "warning"},
              {"confidence", 0.9},
              {"confidence_band", "high"},
              {"repair_steps", Json::array({"Do this."})},
              {"admin_required_for_repair", true},
              {"verification_step", "Run the checkup again."},
              {"disruption_warning", ""},
              {"recovery_instructions", ""},
              {"automatic_action", false}};
}

std::string ledger_text_path() { return pf::winpath::join(core::paths::data_dir(), LEDGER_FILE); }
// Returns the raw text, which a test can compare byte for byte. The read limit is four times
// LEDGER_MAX_CHARS, as one character can take up to four bytes in UTF-8.
std::string read_ledger_text() {
  return core::safe_delete::read_file_within(ledger_text_path(), pf::winpath::parent(ledger_text_path()),
                                             std::nullopt, LEDGER_MAX_CHARS * 4);
}

// A complete responsiveness session whose run 0 scored `score` with timer p99 `p99`.
std::string session_with(double score, double p99, bool spike = false) {
  // The session stays open until finish_session marks it complete, and record_repair refuses one
  // that is not complete, so the three steps have to run in this order. The checks are EXPECTs
  // because an ASSERT cannot be used in a function that returns a value.
  const bs::Answer made = bs::create_session("responsiveness", "fix_before");
  EXPECT_TRUE(made.ok) << made.value;
  EXPECT_TRUE(bs::append_run(
                  made.value, "run-0",
                  Json{{"benchmark", {{"score", score}, {"timer_240", {{"avg_ms", 1.0}, {"p99_ms", p99}}}}}})
                  .ok);
  // Stays empty for a normal session. With `spike` it marks run 0, the sole run here, as discarded
  // because of its p99.
  std::optional<Json> classifications;
  if (spike)
    classifications = Json::parse(R"([{"metric": "p99_ms", "classification": "likely_one_time_spike",
                                       "discarded": [{"run": 0, "value": 9.0}]}])");
  EXPECT_TRUE(bs::finish_session(made.value, "complete", classifications).ok);
  return made.value;
}

class RepairLedger : public testing::SimTest {
 protected:
  // Changes the simulated registry directly, so the next check or fingerprint reads the new plan
  // from the machine and not from a stored record.
  void set_plan(const std::string& guid) {
    pf::sim::RegistryControl(sim().root())
        .poke(pf::RootKey::local_machine, kSchemes, "ActivePowerScheme", pf::reg::sz_value(guid));
  }
  // Records a repair of the power plan finding and answers its record.
  Json recorded(const Json& before_session = Json()) {
    // Passes a real boolean true as the confirmation. A null session id leaves the choice of the
    // before session to record_repair.
    const LedgerAnswer a =
        record_repair(repair_finding("power_plan.power_saver_active"), true, before_session);
    EXPECT_TRUE(a.ok) << a.reason;
    return a.record;
  }
  // Rewrites the one repair record of the ledger with `edit` applied (a
  // machine that changed in between, without reaching for its registry).
  void edit_repair(const std::function<void(Json&)>& edit) {
    // Relies on the repair being the first record. It stays first after a verification, so this
    // can be used again between several calls of verify_repair.
    Json doc = Json::parse(read_ledger_text());
    edit(doc["records"][0]);
    core::safe_write::write_text(ledger_text_path(), doc.dump(2), "utf-8", true);
  }
};

TEST_F(RepairLedger, RecordRepairRefusesWhatTheContractDoesNotAllow) {
  Json nan_finding = repair_finding("power_plan.x");
  // The NaN sits inside an object inside the evidence array, so a check of the top-level fields
  // alone would miss it. JSON has no way to write NaN.
  nan_finding["evidence"] = Json::array({Json::object({{"deep", std::numeric_limits<double>::quiet_NaN()}})});
  Json deep = repair_finding("power_plan.x");
  // Each pass replaces the innermost empty array with one that holds another empty array, adding
  // one level. After 40 passes the evidence is 41 arrays deep, too deep for the ledger although
  // each part of it is valid JSON.
  Json* slot = &deep["evidence"];
  for (int i = 0; i < 40; ++i) {
    *slot = Json::array({Json::array()});
    slot = &(*slot)[0];
  }
  Json disruptive = repair_finding("power_plan.x");
  // A non-empty warning makes the repair disruptive, which calls for more fields. The string "yes"
  // is not a boolean, and recovery_instructions is empty as well, so the reason expected below
  // also fixes that admin_required is checked first.
  disruptive["disruption_warning"] = "It restarts the PC.";
  disruptive["admin_required_for_repair"] = "yes";
  // Repairs the first fault alone, which brings the refusal for the empty recovery instructions
  // into view.
  Json no_recovery = disruptive;
  no_recovery["admin_required_for_repair"] = true;
  Json missing = repair_finding("power_plan.x");
  missing.erase("severity");
  // Confirmation and session id are held as Json so that a case can pass a value of the wrong
  // type.
  struct Case {
    Json finding;
    Json confirmed;
    Json before;
    std::string reason;
  };
  // The confirmation has to be the boolean true: neither the string "true" nor the number 1 is
  // accepted. In the same way the number 7 is answered as an unknown session, not as a type error.
  const std::vector<Case> cases = {
      {repair_finding("power_plan.x"), "true", nullptr, "explicit_confirmation_required"},
      {repair_finding("power_plan.x"), 1, nullptr, "explicit_confirmation_required"},
      {Json::array(), true, nullptr, "finding_not_a_dict"},
      {missing, true, nullptr, "finding_missing_key:severity"},
      {[] {
         Json f = repair_finding("power_plan.power_saver_active");
         f["check_id"] = "memory";
         return f;
       }(),
       true, nullptr, "finding_id_check_mismatch"},
      {nan_finding, true, nullptr, "finding_not_json_safe"},
      {deep, true, nullptr, "finding_not_json_safe"},
      {disruptive, true, nullptr, "disruptive_missing:admin_required"},
      {no_recovery, true, nullptr, "disruptive_missing:recovery_instructions"},
      {repair_finding("power_plan.x"), true, "no-such-session", "unknown_before_session"},
      {repair_finding("power_plan.x"), true, 7, "unknown_before_session"},
  };
  for (const Case& c : cases) {
    const LedgerAnswer a = record_repair(c.finding, c.confirmed, c.before);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.reason, c.reason);
  }
  // Created but not finished, so the session exists and is refused for its state, a different
  // reason from that of an unknown id.
  const bs::Answer running = bs::create_session("responsiveness", "fix_before");
  EXPECT_EQ(record_repair(repair_finding("power_plan.x"), true, running.value).reason,
            "before_session_not_complete");
  EXPECT_FALSE(pf::files().get_file_attributes(ledger_text_path()).ok());  // nothing written
}

TEST_F(RepairLedger, WithoutABeforeSessionTheNewestCompleteOneIsTaken) {
  // The plan has to be set before the repair is recorded, because the presence of the finding is
  // read from the machine at confirmation and not taken from the finding passed in.
  set_plan(kPowerSaver);
  const std::string before = session_with(50.0, 2.0);
  const Json r = recorded();  // no before id: the newest complete session
  EXPECT_EQ(r["before"]["benchmark_session"], before);
  EXPECT_EQ(r["before"]["finding_present_at_confirmation"], true);
}

TEST_F(RepairLedger, TheFingerprintAndTheRecordId) {
  set_plan(kPowerSaver);
  const Json f = repair_finding("power_plan.power_saver_active");
  EXPECT_EQ(finding_fingerprint(f).size(), 16u);
  // Same id, different problem text: the fingerprint covers the content of the finding and not
  // just its id.
  EXPECT_NE(finding_fingerprint(f),
            finding_fingerprint(repair_finding("power_plan.power_saver_active", "other")));
  const Json r = recorded();
  // Pins the two ends of the record, schema first and record_id last, since keys keep the order in
  // which they were added.
  EXPECT_EQ(r.items().begin().key(), "schema");
  std::string last;
  for (auto it = r.begin(); it != r.end(); ++it) last = it.key();
  EXPECT_EQ(last, "record_id");
  // Three parts joined by dashes. The first two are lower-case hex without a leading zero; the
  // last is 0 because the ledger held no record yet.
  EXPECT_TRUE(std::regex_match(r["record_id"].get<std::string>(),
                               std::regex("[1-9a-f][0-9a-f]*-[1-9a-f][0-9a-f]*-0")));
  EXPECT_EQ(r["finding_fingerprint"], finding_fingerprint(f));
  EXPECT_EQ(r["before"]["finding_present_at_confirmation"], true);  // the check's own finding is there
  EXPECT_EQ(r["before"]["sibling_findings_at_confirmation"], Json::array());
  EXPECT_EQ(r["resolved_externally"], false);
  EXPECT_EQ(r["performance_related"], true);
  EXPECT_EQ(r["user_confirmed_at"], r["created_at"]);
  // With one record already stored the last part becomes 1, so two repairs of the same finding
  // still get different ids. Looking at the last character is enough while that number has one
  // digit.
  const Json second = recorded();
  EXPECT_EQ(second["record_id"].get<std::string>().back(), '1');
}

// Recording has to refuse rather than start a new ledger, since a write here would replace records
// that the damaged text may still hold.
TEST_F(RepairLedger, ADamagedLedgerFailsClosedAndStaysByteForByte) {
  const std::string text = "{\"schema\": 1, \"records\": [";
  core::safe_write::write_text(ledger_text_path(), text, "utf-8", true);
  EXPECT_EQ(record_repair(repair_finding("power_plan.x"), true).reason, "store_corrupt");
  EXPECT_EQ(read_ledger_text(), text);
  EXPECT_EQ(history()["store_problem"], "store_corrupt");
  // This text parses but has another schema number, and is reported as store_invalid, apart from
  // the store_corrupt of text that cannot be parsed.
  core::safe_write::write_text(ledger_text_path(), R"({"schema": 2, "records": []})", "utf-8", true);
  EXPECT_EQ(records().reason, "store_invalid");
  // The id "x" is not in the ledger either, but the state of the store is reported first: an
  // unreadable ledger cannot tell which ids are unknown.
  EXPECT_EQ(verify_repair("x").reason, "store_invalid");
}

TEST_F(RepairLedger, VerificationComparesTheMachineAndDecides) {
  const Json r = recorded();  // Balanced is active: the finding is absent
  const std::string id = r["record_id"].get<std::string>();
  const LedgerAnswer plain = verify_repair(id);
  ASSERT_TRUE(plain.ok) << plain.reason;
  EXPECT_EQ(plain.record["result"], "resolved");
  // Nothing has changed since the confirmation, so the drift is empty and the absent finding may
  // count as resolved. The note still withholds the credit from the repair, as the finding was
  // absent from the start.
  EXPECT_EQ(plain.record["drift"], (Json{{"changed", Json::array()}, {"rebooted", false}}));
  EXPECT_EQ(
      plain.record["note"],
      "The finding was already absent when the repair was confirmed (resolved externally): this verification "
      "cannot attribute the resolution to the repair.");

  // Moving the stored boot time back by 30 stays within the tolerance, so a small difference
  // between two readings is not taken for a reboot.
  edit_repair([](Json& rec) {
    rec["before"]["environment"]["boot_time"] =
        rec["before"]["environment"]["boot_time"].get<std::int64_t>() - 30;
  });
  EXPECT_EQ(verify_repair(id).record["drift"]["rebooted"], false);
  // The edits add up: the stored time is now 330 off, which is past the tolerance. The finding is
  // still absent, yet the reboot outweighs that and the result is no longer "resolved".
  edit_repair([](Json& rec) {
    rec["before"]["environment"]["boot_time"] =
        rec["before"]["environment"]["boot_time"].get<std::int64_t>() - 300;
  });
  const LedgerAnswer rebooted = verify_repair(id);
  EXPECT_EQ(rebooted.record["drift"]["rebooted"], true);
  EXPECT_EQ(rebooted.record["result"], "non_like_for_like");
  EXPECT_EQ(rebooted.record["warning"],
            "Not a like-for-like comparison: the machine rebooted between before and after. The measured "
            "differences may come from that change, not the repair.");

  // Adding 300 takes the difference back to the 30 that passed before, so the reboot is out of the
  // picture and the driver entry is the one change left to detect.
  edit_repair([](Json& rec) {
    rec["before"]["environment"]["boot_time"] =
        rec["before"]["environment"]["boot_time"].get<std::int64_t>() + 300;
    rec["before"]["environment"]["display_drivers"] = Json::array({"NVIDIA GeForce RTX 4070|31.0.15.1111"});
  });
  const LedgerAnswer drivers = verify_repair(id);
  EXPECT_EQ(drivers.record["drift"]["changed"], Json::array({"display_drivers"}));
  EXPECT_EQ(drivers.record["result"], "non_like_for_like");
}

TEST_F(RepairLedger, ADisplayDriverUpdatedInBetweenIsNotLikeForLike) {
  EXPECT_EQ(environment_fingerprint()["display_drivers"],
            Json::array({"NVIDIA GeForce RTX 4070|32.0.15.6094"}));
  const Json r = recorded();
  // Here the machine itself changes and the record stays as written, the reverse of edit_repair.
  // It shows that the fingerprint is read afresh at verification: the version part of the entry
  // follows DriverVersion in the registry.
  pf::sim::RegistryControl(sim().root())
      .poke(pf::RootKey::local_machine,
            "SYSTEM\\CurrentControlSet\\Control\\Class\\{4d36e968-e325-11ce-bfc1-08002be10318}\\0000",
            "DriverVersion", pf::reg::sz_value("32.0.15.7000"));
  const LedgerAnswer v = verify_repair(r["record_id"]);
  ASSERT_TRUE(v.ok) << v.reason;
  EXPECT_EQ(v.record["drift"]["changed"], Json::array({"display_drivers"}));
  EXPECT_EQ(v.record["result"], "non_like_for_like");
  // The warning names the field that changed, so the reader can see which difference casts doubt
  // on the comparison.
  EXPECT_EQ(
      v.record["warning"],
      "Not a like-for-like comparison: environment changed between before and after (display_drivers). The "
      "measured differences may come from that change, not the repair.");
}

TEST_F(RepairLedger, ABeforeSessionStartedBeforeTheBootIsARebootInsideTheSpan) {
  const std::string before = session_with(50.0, 2.0);
  const Json r = recorded(before);
  const std::optional<Json> s = bs::get_session(before);
  ASSERT_TRUE(s);
  // Puts the recorded boot two hours (7200 seconds) after the start of the before session. The
  // benchmark then ran before that boot and the confirmation came after it, so the two do not
  // describe the same uptime.
  edit_repair([&](Json& rec) {
    rec["before"]["environment"]["boot_time"] =
        static_cast<std::int64_t>((*s)["started_at"].get<double>()) + 7200;
  });
  // Both boot markers differ too, so ask only for the span's part of the warning.
  const LedgerAnswer v = verify_repair(r["record_id"]);
  EXPECT_EQ(v.record["drift"]["rebooted"], true);
  // Searches for the phrase instead of comparing the whole text, because the warning also mentions
  // the other reboot.
  EXPECT_NE(v.record["warning"].get<std::string>().find(
                "the machine rebooted between the before benchmark evidence and the repair confirmation"),
            std::string::npos);
}

TEST_F(RepairLedger, DeltasAndTheirSummary) {
  struct Case {
    double score_before, score_after, p99_before, p99_after;
    std::string summary, verdict;
  };
  // A score going from 50 to 50.9 (1.8%) counts as unchanged, while steps of 10% count as changes.
  // A higher score is better and a higher p99 is worse, so 55 with 2.2 is mixed, and 55 with 1.8
  // is improved on both. With the finding absent, "unchanged" and "improved" both end as resolved.
  const std::vector<Case> cases = {{50.0, 50.9, 2.0, 2.0, "unchanged", "resolved"},
                                   {50.0, 55.0, 2.0, 2.2, "mixed", "mixed"},
                                   {50.0, 45.0, 2.0, 2.0, "regressed", "regressed"},
                                   {50.0, 55.0, 2.0, 1.8, "improved", "resolved"}};
  // The cases share one ledger and one session store, so both session ids are passed explicitly
  // and no case depends on which session is the newest.
  for (const Case& c : cases) {
    const std::string before = session_with(c.score_before, c.p99_before);
    const Json r = recorded(before);
    const std::string after = session_with(c.score_after, c.p99_after);
    const LedgerAnswer v = verify_repair(r["record_id"], after);
    ASSERT_TRUE(v.ok) << v.reason;
    EXPECT_EQ(v.record["deltas_summary"], c.summary);
    EXPECT_EQ(v.record["result"], c.verdict);
    if (c.summary == "unchanged") {
      // In floating point 50.9 - 50.0 gives slightly less than 0.9, so this exact match also
      // requires the stored delta to be rounded.
      EXPECT_EQ(v.record["deltas"]["score"],
                Json::parse(R"({"before": 50.0, "after": 50.9, "delta": 0.9, "direction": "higher_is_better",
                                "outcome": "unchanged"})"));
    }
  }
}

TEST_F(RepairLedger, ADiscardedPrimaryRunGivesNoDeltas) {
  // The p99 of 9.0 is the value that the spike classification discards for run 0.
  const std::string before = session_with(50.0, 9.0, true);
  const Json r = recorded(before);
  const LedgerAnswer v = verify_repair(r["record_id"], session_with(60.0, 2.0));
  ASSERT_TRUE(v.ok);
  // The spike concerned p99 alone, and the after session is usable, yet the score gets no delta
  // either: a discarded primary run is dropped as a whole, and one unusable side leaves nothing to
  // compare.
  EXPECT_TRUE(v.record["deltas"].is_null());
  EXPECT_EQ(v.record["deltas_summary"], "not_measured");
  EXPECT_NE(v.record["note"].get<std::string>().find("before benchmark evidence unusable: the session's own "
                                                     "validation classified its primary run (run-0) "
                                                     "as a discarded one-time spike (p99_ms)"),
            std::string::npos);
  // Missing benchmark evidence does not weaken the verdict, which here rests on the finding being
  // absent when the check is run again.
  EXPECT_EQ(v.record["result"], "resolved");
}

TEST_F(RepairLedger, ChecksThatAreNotReRunAndSwitchedOffElevation) {
  Json gpu = repair_finding("gpu_driver.old");
  const LedgerAnswer r = record_repair(gpu, true);
  ASSERT_TRUE(r.ok) << r.reason;
  // Null and not false: the check is not run here, so whether the finding was present is unknown.
  EXPECT_TRUE(r.record["before"]["finding_present_at_confirmation"].is_null());
  const LedgerAnswer v = verify_repair(r.record["record_id"]);
  ASSERT_TRUE(v.ok);
  // The verification itself succeeds and is recorded with this result. "Resolved" would claim that
  // a check had looked and found nothing.
  EXPECT_EQ(v.record["result"], "check_unavailable");
  EXPECT_EQ(v.record["after"]["check"]["reason"],
            "not re-run by remediation: this check's collector launches external driver-query tools, and "
            "remediation never launches another program - re-run the full diagnostics scan to refresh it");
  // Recording is allowed while the admin diagnostics are switched off; it is the verification that
  // is refused, because it would have to run the check.
  const LedgerAnswer admin = record_repair(repair_finding("admin_security.x"), true);
  ASSERT_TRUE(admin.ok);
  EXPECT_EQ(verify_repair(admin.record["record_id"]).reason, "admin_diagnostics_disabled");
  // A string that matches no record and a value that is not a string get different reasons. The
  // bad note is tried with a valid id, so the refusal can come from nothing else.
  EXPECT_EQ(verify_repair("nope").reason, "unknown_record");
  EXPECT_EQ(verify_repair(5).reason, "bad_record_id");
  EXPECT_EQ(verify_repair(r.record["record_id"], Json(), Json(), 3).reason, "bad_note");
  // The repair record is never rewritten.
  EXPECT_EQ(get_repair_record(r.record["record_id"]).first, r.record);
}

TEST_F(RepairLedger, HistoryPagesTheLastRecords) {
  for (int i = 0; i < 3; ++i) recorded();
  ASSERT_TRUE(record_repair(repair_finding("memory.low"), true).ok);
  // A limit that is not a number falls back to a default, which is large enough for the four
  // records here, instead of failing.
  EXPECT_EQ(history(std::nullopt, "abc")["records"].size(), 4u);
  // A limit of 0 is raised to 1, and the record returned is the last one added. The total still
  // counts the four that match, not the one on the page.
  const Json one = history(std::nullopt, 0);
  EXPECT_EQ(one["records"].size(), 1u);
  EXPECT_EQ(one["records"][0]["finding_id"], "memory.low");
  EXPECT_EQ(one["total"], 4);
  // The limit is accepted as the string "2". The filter applies before the limit: three records
  // match and make up the total, and two of them are returned.
  const Json only = history(std::string("power_plan.power_saver_active"), "2");
  EXPECT_EQ(only["total"], 3);
  EXPECT_EQ(only["records"].size(), 2u);
  EXPECT_EQ(only["ok"], true);
  EXPECT_TRUE(only["store_problem"].is_null());
}

TEST_F(RepairLedger, AFullLedgerMovesAsideAndKeepsTheUnverifiedRepairs) {
  // A verified repair padded close to the cap, and one that waits.
  Json doc = Json{{"schema", 1}, {"records", Json::array()}};
  // The padding leaves 400 characters below the cap for the remaining text, which is not enough
  // for another full repair record, so the next append has to move the ledger aside.
  doc["records"].push_back(Json{{"kind", "repair"},
                                {"finding_id", "boot.slow"},
                                {"pad", std::string(LEDGER_MAX_CHARS - 400, 'x')},
                                {"record_id", "a-1-0"}});
  doc["records"].push_back(Json{{"kind", "repair"}, {"finding_id", "memory.low"}, {"record_id", "a-1-1"}});
  // Refers to a-1-0, which settles that repair. a-1-1 has no verification and must be carried
  // over, or it could no longer be verified from the new ledger.
  doc["records"].push_back(
      Json{{"kind", "verification"}, {"repair_record_id", "a-1-0"}, {"record_id", "a-1-2"}});
  const std::string full = doc.dump(2);
  core::safe_write::write_text(ledger_text_path(), full, "utf-8", true);
  const Json r = recorded();
  // The last part is 1 because the new ledger already holds the carried repair when the id is
  // made. Counting the three old records would have given 3.
  EXPECT_EQ(r["record_id"].get<std::string>().substr(r["record_id"].get<std::string>().rfind('-')), "-1");
  const LedgerRecords now = records();
  ASSERT_TRUE(now.reason.empty()) << now.reason;
  // The carried repair comes first and the new one after it. The verified repair and its
  // verification are left to the archive.
  ASSERT_EQ(now.records.size(), 2u);
  EXPECT_EQ(now.records[0], doc["records"][1]);  // copied unchanged, with its id
  EXPECT_EQ(now.records[1]["record_id"], r["record_id"]);
  const std::string archive = pf::winpath::join(core::paths::data_dir(), ARCHIVE_FILE);
  // The archive holds the complete old ledger, including the repair that was also carried over, so
  // that record now stands in both files.
  EXPECT_EQ(Json::parse(core::safe_delete::read_file_within(archive, pf::winpath::parent(archive),
                                                            std::nullopt, LEDGER_MAX_CHARS * 4)),
            doc);
}

}  // namespace
}  // namespace tavrin::diag::remediation
