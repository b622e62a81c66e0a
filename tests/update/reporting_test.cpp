// The report export: the overall status from the sessions' classifications,
// the archive's members in their order with every text scrubbed, the log
// budget, a failed build leaving nothing behind, and the stale-archive sweep.
#include "update/reporting.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "capture/benchmark_sessions.h"
#include "core/admin_state.h"
#include "core/paths.h"
#include "core/protected_files.h"
#include "core/user_redaction.h"
#include "core/zip_archive.h"
#include "diag/admin_diagnostics.h"
#include "diag/diagnostic_checks.h"
#include "diag/repair_ledger.h"
#include "support/sim_files.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/regex.h"
#include "tavrin/platform/sim/files_control.h"
#include "tavrin/platform/sim/registry_control.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::update::reporting {
namespace {

namespace pf = platform;
namespace bs = capture::benchmark_sessions;

class ReportExportTest : public testing::SimTest {
 protected:
  void SetUp() override {
    testing::SimTest::SetUp();
    core::reset_user_redaction_for_testing();
  }
  void TearDown() override {
    core::reset_user_redaction_for_testing();
    testing::SimTest::TearDown();
  }
};

Json session_with(const std::string& id, Json issues) {
  return Json{{"id", id},
              {"kind", "responsiveness"},
              {"state", "complete"},
              {"classifications", {{"issues", std::move(issues)}}}};
}

Json issue(const std::string& classification, Json values = Json::array({1.0, 2.0, 40.0})) {
  return Json{{"metric", "frame_time_p99"},
              {"classification", classification},
              {"values", std::move(values)},
              {"reasoning", "seen at C:\\Users\\Alex\\game.exe"}};
}

TEST_F(ReportExportTest, OverallStatusFollowsTheWorstClassification) {
  struct Case {
    std::vector<Json> documents;
    const char* want;
  };
  const std::vector<Case> cases = {
      {{}, "no_benchmark_data"},
      {{session_with("s1", Json::array())}, "clean"},
      {{session_with("s1", Json::array({issue("likely_one_time_spike"), issue("insufficient_evidence")}))},
       "clean"},
      {{session_with("s1", Json::array({issue("intermittent")}))}, "problems_intermittent"},
      {{session_with("s1", Json::array({issue("intermittent")})),
        session_with("s2", Json::array({issue("consistent")}))},
       "problems_confirmed"},
  };
  for (const Case& c : cases) {
    Sessions s;
    s.documents = c.documents;
    s.listed_total = c.documents.size();
    const Json r = build_report_object(s);
    EXPECT_EQ(r["overall_benchmark_status"]["overall"], c.want);
    EXPECT_EQ(r["automatic_action"], false);
    EXPECT_EQ(r["schema"], 1);
  }
  Sessions spike;
  spike.documents = {session_with("s1", Json::array({issue("likely_one_time_spike")}))};
  const Json r = build_report_object(spike);
  ASSERT_EQ(r["one_time_spikes"].size(), 1u);
  EXPECT_EQ(r["one_time_spikes"][0]["values"], Json::array({1.0, 2.0, 40.0}));  // measured values kept
  EXPECT_EQ(r["one_time_spikes"][0]["reasoning"], "seen at C:\\Users\\<user>\\game.exe");
  EXPECT_FALSE(r["sessions_truncated"].get<bool>());
  const std::string digest = summary_text(r);
  EXPECT_EQ(digest.substr(digest.size() - 59),
            "No automatic action was or will be taken from this report.\n");
  EXPECT_NE(digest.find("Overall: clean\n"), std::string::npos);
  EXPECT_NE(
      digest.find("Likely one-time spikes (values preserved): 1\n  - frame_time_p99 [session s1]: seen at"),
      std::string::npos);
}

// Every check of the checkup that could not measure is named with its
// reason, never left out as if it had nothing to say.
TEST_F(ReportExportTest, TheChecksThatCouldNotMeasureAreListedWithTheirReasons) {
  const Json run = Json(diag::run_all_checks());
  Json want = Json::array();
  for (const auto& [id, check] : run["checks"].items())
    if (check.value("available", false) != true) want.push_back(id);
  ASSERT_FALSE(want.empty()) << "the simulated PC has checks that cannot measure";
  const Json r = build_report_object(Sessions{});
  Json got = Json::array();
  for (const Json& u : r["diagnostics"]["unavailable_checks"]) {
    got.push_back(u["check_id"]);
    EXPECT_TRUE(u["reason"].is_string() && !u["reason"].get<std::string>().empty()) << u.dump();
  }
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
}

TEST_F(ReportExportTest, SessionsArePagedOnceEachAndTheRestNoted) {
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(bs::create_session("responsiveness", "manual").ok);
  const Sessions s = gather_sessions();
  EXPECT_EQ(s.listed_total, 3u);
  EXPECT_EQ(s.documents.size(), 3u);
  EXPECT_TRUE(s.unreadable.empty());
}

TEST_F(ReportExportTest, MoreSessionsThanAreTakenAreCountedAndFlagged) {
  constexpr std::size_t kListed = MAX_SESSIONS + 2;  // past the cap, over three pages
  for (std::size_t i = 0; i < kListed; ++i) ASSERT_TRUE(bs::create_session("responsiveness", "manual").ok);
  const Sessions s = gather_sessions();
  EXPECT_EQ(s.listed_total, kListed);
  EXPECT_EQ(s.documents.size() + s.unreadable.size(), MAX_SESSIONS);
  std::set<std::string> ids;
  for (const Json& d : s.documents) ids.insert(d.value("id", std::string()));
  EXPECT_EQ(ids.size(), s.documents.size());  // no session taken twice across the pages
  const Json r = build_report_object(s);
  EXPECT_EQ(r["sessions_listed_total"], kListed);
  EXPECT_TRUE(r["sessions_truncated"].get<bool>());
  EXPECT_EQ(r["overall_benchmark_status"]["sessions_total"], MAX_SESSIONS);
}

// The checkup's recommendations and the ledger's verifications, in the report
// and its digest, from a power plan finding that was recorded and verified.
TEST_F(ReportExportTest, RecommendationsAndPostFixComparisonsComeFromTheCheckupAndTheLedger) {
  pf::sim::RegistryControl(sim().root())
      .poke(pf::RootKey::local_machine, "SYSTEM\\CurrentControlSet\\Control\\Power\\User\\PowerSchemes",
            "ActivePowerScheme", pf::reg::sz_value("a1841308-3541-4fab-bc81-f71556f20b4a"));
  const Json before = build_report_object(Sessions{});
  const Json& rec = before["recommendations"];
  EXPECT_EQ(rec["ordering"], "severity_band, confidence_band, expected_impact_band");
  EXPECT_EQ(rec["automatic_action"], false);
  ASSERT_TRUE(rec["items"].is_array());
  Json finding;
  for (const Json& item : rec["items"])
    if (item.value("check_id", std::string()) == "power_plan") finding = item;
  ASSERT_TRUE(finding.is_object()) << rec.dump();
  EXPECT_EQ(before["post_fix_comparisons"]["records"], Json::array());
  std::string digest = summary_text(before);
  EXPECT_NE(digest.find("Recommendations (" + std::to_string(rec["items"].size()) +
                        ", remediation ordering):\n  - " + finding["finding_id"].get<std::string>() +
                        " (severity "),
            std::string::npos)
      << digest;
  EXPECT_NE(digest.find("\nPost-fix comparisons: 0\n"), std::string::npos) << digest;

  const Json finding_doc = Json::parse(R"({"finding_id": "power_plan.power_saver_active",
      "check_id": "power_plan", "problem": "Power Saver is active.", "evidence": ["seen"],
      "probable_cause": "a cause", "severity": "warning", "confidence": 0.9, "confidence_band": "high",
      "repair_steps": ["Do this."], "admin_required_for_repair": true,
      "verification_step": "Run the checkup again.", "disruption_warning": "", "recovery_instructions": "",
      "automatic_action": false})");
  const diag::remediation::LedgerAnswer repair = diag::remediation::record_repair(finding_doc, true);
  ASSERT_TRUE(repair.ok) << repair.reason;
  const diag::remediation::LedgerAnswer verified =
      diag::remediation::verify_repair(repair.record["record_id"]);
  ASSERT_TRUE(verified.ok) << verified.reason;
  const Json after = build_report_object(Sessions{});
  const Json& post = after["post_fix_comparisons"]["records"];
  ASSERT_EQ(post.size(), 1u) << after["post_fix_comparisons"].dump();  // the repair record itself is not one
  EXPECT_EQ(post[0]["record_id"], verified.record["record_id"]);
  EXPECT_EQ(post[0]["repair_record_id"], repair.record["record_id"]);
  EXPECT_EQ(post[0]["result"], verified.record["result"]);
  EXPECT_TRUE(post[0].contains("before_session") && post[0].contains("after_session"));
  EXPECT_TRUE(after["post_fix_comparisons"]["store_problem"].is_null());
  EXPECT_EQ(after["recommendations"]["pending_repairs"].size(), 0u);  // verified, so not pending
  digest = summary_text(after);
  EXPECT_NE(
      digest.find("\nPost-fix comparisons: 1 {'" + verified.record["result"].get<std::string>() + "': 1}\n"),
      std::string::npos)
      << digest;
  EXPECT_EQ(after["collection_errors"], Json::array());
}

// The archive's members by name, in order, and their bytes.
std::vector<std::pair<std::string, std::string>> members_of(const std::string& windows_path) {
  const std::optional<std::string> bytes = testing::text_of(windows_path);
  EXPECT_TRUE(bytes.has_value());
  std::vector<std::pair<std::string, std::string>> out;
  if (!bytes) return out;
  const auto archive = core::zip_archive::Archive::open(*bytes);
  EXPECT_TRUE(archive.has_value());
  if (!archive) return out;
  for (const auto& e : archive->entries()) {
    std::string data;
    EXPECT_EQ(archive->read(e, 65536,
                            [&](std::string_view piece) {
                              data.append(piece);
                              return true;
                            }),
              core::zip_archive::ReadOutcome::ok);
    EXPECT_EQ(e.method, core::zip_archive::kDeflated);
    out.emplace_back(e.name, std::move(data));
  }
  return out;
}

const std::string kPlanted = "token 0123456789abcdef0123456789abcdef at C:/Users/bob/x by Alex";

TEST_F(ReportExportTest, TheArchiveHoldsItsMembersInOrderWithEveryTextScrubbed) {
  const std::string logs = core::admin_state::log_dir();
  testing::put(pf::winpath::join(logs, "tavrin.log"),
               "2026-12-15 10:00:00,123 [INFO] x: " + kPlanted + "\r\n");
  testing::put(pf::winpath::join(logs, "tavrin.log.2"), "older\n");
  const auto created = bs::create_session("responsiveness", "manual");
  ASSERT_TRUE(created.ok);
  const auto finished = bs::finish_session(
      created.value, "complete",
      Json::array({Json{{"metric", "fps"}, {"classification", "consistent"}, {"reasoning", kPlanted}}}));
  ASSERT_TRUE(finished.ok) << finished.value;
  const ExportResult built = build_export_archive();
  ASSERT_TRUE(built.ok) << built.reason;
  EXPECT_EQ(pf::winpath::parent(built.path), core::paths::data_dir());
  const std::string name(pf::winpath::filename(built.path));
  EXPECT_EQ(name.rfind("tavrin-report-", 0), 0u);
  const auto members = members_of(built.path);
  std::vector<std::string> names;
  for (const auto& m : members) names.push_back(m.first);
  EXPECT_EQ(names,
            (std::vector<std::string>{"summary.txt", "report.json", "logs/tavrin.log", "logs/tavrin.log.2",
                                      "benchmark-sessions/" + created.value + ".json"}));
  for (const auto& [member, data] : members) {
    EXPECT_EQ(data.find("0123456789abcdef0123456789abcdef"), std::string::npos) << member;
    EXPECT_EQ(data.find("Users/bob"), std::string::npos) << member;
    EXPECT_EQ(data.find("Alex"), std::string::npos) << member;
  }
  EXPECT_NE(members[2].second.find("<redacted-token> at C:/Users/<user>/x by <user>\r\n"), std::string::npos);
  EXPECT_EQ(members[1].second.substr(0, 4), "{\n  ");
  EXPECT_TRUE(delete_archive(built.path));
  EXPECT_FALSE(testing::exists(built.path));
}

TEST_F(ReportExportTest, FourLargeLogsShareTheBudgetToTheByte) {
  const std::string logs = core::admin_state::log_dir();
  const std::vector<std::size_t> sizes = {600000, 524288, 700000, 800000};
  for (std::size_t i = 0; i < 4; ++i)
    testing::put(pf::winpath::join(logs, LOG_FILES[i]), std::string(sizes[i], static_cast<char>('w' + i)));
  const ExportResult built = build_export_archive();
  ASSERT_TRUE(built.ok) << built.reason;
  const auto members = members_of(built.path);
  ASSERT_EQ(members.size(), 6u);
  std::size_t total = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    const auto& [member, data] = members[2 + i];
    EXPECT_EQ(member, std::string("logs/") + LOG_FILES[i]);
    const std::size_t body = data.size() - (data[0] == '[' ? data.find('\n') + 1 : 0);
    EXPECT_EQ(body, LOG_PER_FILE_CAP) << member;
    total += body;
    if (sizes[i] > LOG_PER_FILE_CAP)
      EXPECT_EQ(data.rfind("[truncated: last 524288 of " + std::to_string(sizes[i]) + " bytes]\n", 0), 0u);
    else
      EXPECT_EQ(data[0], 'x');
  }
  EXPECT_EQ(total, LOG_TOTAL_CAP);
  delete_archive(built.path);
}

// A Regex facility whose matches run out of time on any text holding "FAIL-HERE".
class FailingOn final : public pf::Regex {
 public:
  explicit FailingOn(std::unique_ptr<pf::Regex> real) : real_(std::move(real)) {}
  pf::Result<std::unique_ptr<pf::RegexMatcher>> open(std::string_view pattern, std::uint32_t flags) override {
    auto r = real_->open(pattern, flags);
    if (!r.ok()) return r;
    return pf::Result<std::unique_ptr<pf::RegexMatcher>>::success(std::make_unique<M>(std::move(r.value)));
  }

 private:
  struct M final : pf::RegexMatcher {
    explicit M(std::unique_ptr<pf::RegexMatcher> m) : m(std::move(m)) {}
    pf::Result<std::unique_ptr<pf::RegexMatcher>> clone() const override {
      auto c = m->clone();
      if (!c.ok()) return c;
      return pf::Result<std::unique_ptr<pf::RegexMatcher>>::success(std::make_unique<M>(std::move(c.value)));
    }
    pf::WinError set_time_limit(std::int32_t s) override { return m->set_time_limit(s); }
    pf::WinError set_text(std::string_view t) override {
      poisoned = t.find("FAIL-HERE") != std::string_view::npos;
      return m->set_text(t);
    }
    pf::Result<bool> find_next() override {
      if (poisoned) return pf::Result<bool>::failure(pf::err::timeout);
      return m->find_next();
    }
    pf::Result<std::int64_t> start(int g) override { return m->start(g); }
    pf::Result<std::int64_t> end(int g) override { return m->end(g); }
    std::unique_ptr<pf::RegexMatcher> m;
    bool poisoned = false;
  };
  std::unique_ptr<pf::Regex> real_;
};

std::vector<std::string> archives_in_data_folder() {
  std::vector<std::string> out;
  auto listing = pf::files().list_directory(core::paths::data_dir());
  if (listing.ok())
    for (const auto& e : listing.value)
      if (e.name.rfind("tavrin-report-", 0) == 0) out.push_back(e.name);
  return out;
}

TEST_F(ReportExportTest, AFailedBuildAnswersItsErrorAndLeavesNoFile) {
  pf::current().regex = std::make_unique<FailingOn>(std::move(pf::current().regex));
  testing::put(pf::winpath::join(core::admin_state::log_dir(), "tavrin.log"), "FAIL-HERE\n");
  const ExportResult built = build_export_archive();
  EXPECT_FALSE(built.ok);
  EXPECT_EQ(built.reason, "export_failed: privacy scrubbing ran out of time on a text");
  EXPECT_TRUE(archives_in_data_folder().empty());
}

TEST_F(ReportExportTest, TheSweepRemovesArchivesOfThirtyMinutesAndKeepsYoungerOnes) {
  const std::string data = core::paths::data_dir();
  const std::uint64_t now = pf::clock().get_system_time_as_file_time();
  const std::uint64_t minute = 60ull * 10000000ull;
  auto plant = [&](const std::string& name, std::uint64_t age) {
    const std::string path = pf::winpath::join(data, name);
    testing::put(path, "zip");
    auto h = pf::files().create_file(path, pf::file_access::write_attributes, pf::file_share::all, nullptr,
                                     pf::disposition::open_existing, 0);
    ASSERT_TRUE(h.ok());
    const std::uint64_t when = now - age;
    ASSERT_EQ(pf::files().set_file_time(h.value, nullptr, nullptr, &when), pf::err::success);
  };
  plant("tavrin-report-old-1.zip", 30 * minute);
  plant("tavrin-report-young-1.zip", 29 * minute);
  plant("other-old.zip", 90 * minute);
  const std::vector<std::string> removed = sweep_stale_archives();
  EXPECT_EQ(removed, (std::vector<std::string>{"tavrin-report-old-1.zip"}));
  EXPECT_EQ(archives_in_data_folder(), (std::vector<std::string>{"tavrin-report-young-1.zip"}));
  EXPECT_TRUE(testing::exists(pf::winpath::join(data, "other-old.zip")));
}

TEST_F(ReportExportTest, JobResultsArePackedScrubbedAndAJunctionedJobIsLeftOut) {
  const std::string jobs = diag::admin_diagnostics::jobs_dir(true);
  auto job = [&](const std::string& id) {
    const std::string dir = pf::winpath::join(jobs, id);
    core::protected_files::create_protected_directory(dir, core::protected_files::current_sid());
    return dir;
  };
  testing::put(pf::winpath::join(job("job-a"), "result.json"), Json{{"note", kPlanted}}.dump());
  testing::put(pf::winpath::join(job("job-b"), "result.json"), "not json");
  const std::string elsewhere = pf::winpath::join(core::paths::data_dir(), "elsewhere");
  testing::mkdirs(elsewhere);
  testing::put(pf::winpath::join(elsewhere, "result.json"), R"({"note": "outside"})");
  ASSERT_EQ(pf::sim::files_control::plant_junction(pf::winpath::join(jobs, "job-z"), elsewhere), 0u);
  const ExportResult built = build_export_archive();
  ASSERT_TRUE(built.ok) << built.reason;
  const auto members = members_of(built.path);
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[2].first, "diagnostic-runs/job-a.json");
  EXPECT_NE(members[2].second.find("<redacted-token> at C:/Users/<user>/x by <user>"), std::string::npos);
  delete_archive(built.path);
}

}  // namespace
}  // namespace tavrin::update::reporting
