// The support exports' routes: the diagnostic report with and without its
// benchmark slot, the archive download that deletes its file when the answer
// closes (sent in full or abandoned), a failed build, and the summary.
#include "app/routes/report_api.h"

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/flows/bench_slot.h"
#include "core/paths.h"
#include "core/zip_archive.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/regex.h"

namespace tavrin::app {
namespace {

using core::Json;
namespace pf = platform;

class ReportApi : public testing::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    app = std::make_unique<Application>();
    report_api::install_routes(*app);
  }
  void TearDown() override {
    app.reset();
    SimTest::TearDown();
  }
  Response get(const std::string& path, const std::string& query = "") {
    Request r;
    r.method = "GET";
    r.path = path;
    r.query = query;
    r.target = query.empty() ? path : path + "?" + query;
    return app->handle(r);
  }
  std::unique_ptr<Application> app;
};

std::vector<std::string> archives() {
  std::vector<std::string> out;
  auto listing = pf::files().list_directory(core::paths::data_dir());
  if (listing.ok())
    for (const auto& e : listing.value)
      if (e.name.rfind("tavrin-report-", 0) == 0) out.push_back(e.name);
  return out;
}

std::string drain(Response& r) {
  std::string out;
  char buffer[4096];
  while (true) {
    auto n = r.stream(buffer, sizeof buffer);
    if (!n || *n == 0) break;
    out.append(buffer, *n);
  }
  return out;
}

TEST_F(ReportApi, TheDiagnosticReportWithoutABenchmarkClaimsNoSlot) {
  const bench_slot::Claim other = bench_slot::claim_benchmark_slot_exclusive("ab_test");
  ASSERT_TRUE(other.claimed);
  const Response busy = get("/api/diagnostics/export");
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(Json::parse(busy.body)["error"], "benchmark_active");
  const Response r = get("/api/diagnostics/export", "benchmark=0");
  ASSERT_EQ(r.status, 200);
  const Json report = Json::parse(r.body);
  EXPECT_FALSE(report.contains("benchmark"));
  EXPECT_TRUE(report.contains("system"));
  // The state of the stored repairs.
  EXPECT_EQ(report["remediation"]["records_total"], 0) << report["remediation"];
  EXPECT_TRUE(report["elevated_diagnostics"].contains("checks"));
  bench_slot::release_benchmark_slot(other.token);
}

TEST_F(ReportApi, TheArchiveIsStreamedAndDeletedWhenTheAnswerCloses) {
  for (bool in_full : {true, false}) {
    auto r = std::make_unique<Response>(get("/api/reports/export.zip"));
    ASSERT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(r->headers.get("Content-Type"), "application/zip");
    EXPECT_EQ(r->headers.get("Content-Disposition"), "attachment; filename=\"tavrin-report.zip\"");
    ASSERT_EQ(archives().size(), 1u);
    if (in_full) {
      const std::string bytes = drain(*r);
      EXPECT_EQ(bytes.size(), r->stream_length.value_or(0));
      const auto archive = core::zip_archive::Archive::open(bytes);
      ASSERT_TRUE(archive.has_value());
      EXPECT_EQ(archive->entries().at(0).name, "summary.txt");
      EXPECT_EQ(archive->entries().at(1).name, "report.json");
    } else {
      char piece[16];
      ASSERT_TRUE(r->stream(piece, sizeof piece).has_value());  // the client goes away here
    }
    r.reset();
    EXPECT_TRUE(archives().empty());
  }
}

class NoRegex final : public pf::Regex {
 public:
  pf::Result<std::unique_ptr<pf::RegexMatcher>> open(std::string_view, std::uint32_t) override {
    return pf::Result<std::unique_ptr<pf::RegexMatcher>>::failure(pf::regex_err::mod_not_found);
  }
};

TEST_F(ReportApi, AFailedBuildAnswers500WithTheBuildersReason) {
  pf::current().regex = std::make_unique<NoRegex>();
  const Response r = get("/api/reports/export.zip");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(Json::parse(r.body),
            (Json{{"ok", false},
                  {"reason", "export_failed: privacy scrubbing is unavailable on this version of Windows"}}));
  EXPECT_TRUE(archives().empty());
}

TEST_F(ReportApi, TheSummaryAnswersTheReportAndWritesNothing) {
  const Response r = get("/api/reports/summary");
  ASSERT_EQ(r.status, 200);
  const Json body = Json::parse(r.body);
  EXPECT_EQ(body["ok"], true);
  EXPECT_EQ(body["report"]["schema"], 1);
  EXPECT_EQ(body["report"]["overall_benchmark_status"]["overall"], "no_benchmark_data");
  EXPECT_TRUE(archives().empty());
}

}  // namespace
}  // namespace tavrin::app
