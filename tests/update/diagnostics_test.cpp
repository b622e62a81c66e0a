// The diagnostic report: its members in their order, the section guard with
// its error list and log line, modules that fail alone, the digest's lines
// and value forms, and the user-name pass as the only scrubbing.
#include "update/diagnostics.h"

#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/log_hook.h"
#include "core/user_redaction.h"
#include "core/version.h"
#include "support/sim_fixture.h"

namespace tavrin::update::diagnostics {
namespace {

namespace lh = core::log_hook;

class DiagnosticReportTest : public testing::SimTest {
 protected:
  void SetUp() override {
    testing::SimTest::SetUp();
    core::reset_user_redaction_for_testing();
    previous_ = lh::set_sink([this](const lh::Record& r) {
      std::lock_guard lock(mutex_);
      if (r.level == lh::Level::warning) warnings_.push_back(r.message);
    });
  }
  void TearDown() override {
    lh::set_sink(previous_);
    core::reset_user_redaction_for_testing();
    testing::SimTest::TearDown();
  }
  std::vector<std::string> warnings() {
    std::lock_guard lock(mutex_);
    return warnings_;
  }

  static Collector value(Json v) {
    return [v] { return v; };
  }
  static Collector failing(std::string text) {
    return [text]() -> Json { throw std::runtime_error(text); };
  }

  // Every section answering a small record.
  static Sources working() {
    Sources s;
    s.system = value(Json{{"os", "Windows 11"},
                          {"arch", "AMD64"},
                          {"support_level", "supported"},
                          {"cpu_name", "Ryzen"},
                          {"cores", 8},
                          {"ram_gb", 32.0},
                          {"sensors_ok", true},
                          {"is_vm", false},
                          {"warnings", Json::array()}});
    s.health = value(Json{{"score", 87}, {"grade", "B"}});
    s.live_stats = value(Json::object());
    s.gamemode = value(Json::object());
    s.watchdog = value(Json::object());
    s.learning = value(Json::object());
    s.sensors = value(Json::object());
    s.cpu_topology = value(Json{{"hybrid", false}});
    s.diagnostic_checks = value(Json{{"counts", Json::object()}});
    s.benchmark = value(Json{{"score", 71.5}});
    s.modules = [] {
      return std::vector<std::pair<std::string, Collector>>{{"os", value(Json{{"ok", true}})},
                                                            {"cpu", value(Json{{"ok", true}})}};
    };
    return s;
  }

 private:
  lh::Sink previous_;
  std::mutex mutex_;
  std::vector<std::string> warnings_;
};

std::vector<std::string> keys(const Json& doc) {
  std::vector<std::string> out;
  for (auto it = doc.begin(); it != doc.end(); ++it) out.push_back(it.key());
  return out;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t from = 0;
  while (true) {
    const std::size_t nl = text.find('\n', from);
    out.push_back(text.substr(from, nl == std::string::npos ? std::string::npos : nl - from));
    if (nl == std::string::npos) return out;
    from = nl + 1;
  }
}

TEST_F(DiagnosticReportTest, MembersComeInTheirOrderAndTheDigestReadsThem) {
  const Json report = build_report(true, working());
  EXPECT_EQ(keys(report), (std::vector<std::string>{
                              "tavrin_version", "generated_utc", "runtime_version", "system", "health",
                              "live_stats", "gamemode", "watchdog", "learning", "sensors", "cpu_topology",
                              "diagnostic_checks", "modules", "errors", "benchmark", "summary_text"}));
  EXPECT_EQ(report["tavrin_version"], core::TAVRIN_VERSION);
  EXPECT_EQ(report["runtime_version"].get<std::string>().rfind("GCC ", 0), 0u);
  EXPECT_EQ(keys(report["modules"]), (std::vector<std::string>{"os", "cpu"}));
  const std::string digest = report["summary_text"];
  EXPECT_NE(digest.back(), '\n');
  const auto got = lines(digest);
  const std::vector<std::string> want = {
      "Tavrin 1.4.2 diagnostic \u2014 " + report["generated_utc"].get<std::string>() + " UTC",
      "OS: Windows 11 (AMD64) | support: supported",
      "CPU: Ryzen | 8 cores | hybrid: False",
      "RAM: 32.0 GB | sensors: True | VM: False",
      "Health score: 87/100 (B)",
      "Responsiveness score: 71.5/100",
      "No errors collecting diagnostics.",
  };
  EXPECT_EQ(got, want);
}

TEST_F(DiagnosticReportTest, FailingSectionsAreGuardedListedAndLogged) {
  Sources s = working();
  s.health = failing("health down");
  s.sensors = failing("no sensors");
  s.system = failing("wmi broke");
  s.cpu_topology = failing("t");
  s.learning = failing("l");
  s.modules = [] {
    return std::vector<std::pair<std::string, Collector>>{{"os", failing("os status broke")},
                                                          {"cpu", value(Json{{"ok", true}})}};
  };
  const Json report = build_report(false, s);
  EXPECT_FALSE(report.contains("benchmark"));
  EXPECT_EQ(report["health"], (Json{{"error", "health down"}}));
  EXPECT_EQ(report["modules"]["cpu"], (Json{{"ok", true}}));
  EXPECT_EQ(report["modules"]["os"], (Json{{"error", "os status broke"}}));
  const std::vector<std::string> errors = {"system: wmi broke", "health: health down",
                                           "learning: l",       "sensors: no sensors",
                                           "cpu_topology: t",   "module:os: os status broke"};
  EXPECT_EQ(report["errors"], Json(errors));
  const auto w = warnings();
  EXPECT_NE(std::find(w.begin(), w.end(), "Diagnostic 'module:os' failed: os status broke"), w.end());
  EXPECT_NE(std::find(w.begin(), w.end(), "Diagnostic 'health' failed: health down"), w.end());
  const auto got = lines(report["summary_text"]);
  EXPECT_EQ(got[1], "OS: ? (?) | support: ?");
  EXPECT_EQ(got[4], "Health score: ?/100 (?)");
  EXPECT_EQ(got[5], "Responsiveness score: ?/100");
  EXPECT_EQ(got.back(),
            "ERRORS (6): system: wmi broke | health: health down | learning: l | sensors: no sensors | "
            "cpu_topology: t");
}

TEST_F(DiagnosticReportTest, CheckupRepairAndWarningLinesAppearOnlyWithTheirData) {
  Json r = {
      {"tavrin_version", "1.4.2"},
      {"generated_utc", nullptr},
      {"system", {{"os", nullptr}, {"warnings", {"low disk", "old driver"}}}},
      {"diagnostic_checks",
       {{"counts", {{"checks", 19}, {"available", 17}, {"by_severity", {{"warning", 2}, {"info", 1}}}}}}},
      {"remediation",
       {{"records_total", 3}, {"repairs", 2}, {"verifications", 1}, {"verdicts", {{"improved", 1}}}}},
      {"errors", Json::array()}};
  auto got = lines(summary(r));
  EXPECT_EQ(got[0], "Tavrin 1.4.2 diagnostic \u2014 ? UTC");
  EXPECT_EQ(got[1], "OS: ? (?) | support: ?");
  EXPECT_EQ(got[6], "Diagnostic checks: 17/19 available | findings: 0 {'warning': 2, 'info': 1}");
  EXPECT_EQ(got[7], "Repair records: 2 confirmed repair(s), 1 verification(s), 0 pending {'improved': 1}");
  EXPECT_EQ(got[8], "Warnings: low disk; old driver");
  r["remediation"]["records_total"] = 0;
  r["diagnostic_checks"]["counts"] = Json::object();
  r.erase("system");
  got = lines(summary(r));
  EXPECT_EQ(got.size(), 7u);
}

TEST_F(DiagnosticReportTest, OnlyTheUserNamePassTouchesTheReport) {
  const std::string token = "abcdefghij0123456789abcdefghij0123456789";
  Sources s = working();
  s.system = value(Json{{"os", "Windows 11"}, {"user_dir", "C:\\Users\\Alex\\x"}, {"Alex", token}});
  s.health = failing("cannot read C:\\Users\\Alex\\health.json");
  const Json report = build_report(false, s);
  const std::string text = report.dump();
  EXPECT_EQ(text.find("\\\\Users\\\\Alex"), std::string::npos) << text;
  EXPECT_EQ(report["errors"][0], "health: cannot read C:\\Users\\<user>\\health.json");
  EXPECT_NE(report["summary_text"].get<std::string>().find("C:\\Users\\<user>\\health.json"),
            std::string::npos);
  EXPECT_EQ(report["system"]["Alex"], token);  // keys are not scrubbed, tokens survive
}

}  // namespace
}  // namespace tavrin::update::diagnostics
