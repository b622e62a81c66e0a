// The session-report routes: the list, one report told apart into found,
// absent and store trouble, and marking seen with each refusal's status.
#include "app/routes/session_report_api.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/json_text.h"
#include "core/paths.h"
#include "core/safe_write.h"
#include "support/route_calls.h"
#include "support/sim_files.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/winpath.h"
#include "update/session_report.h"

namespace tavrin::app {
namespace {

using core::Json;
namespace session_reports = update::session_report;

// Fixture that puts the session-report routes on a fresh Application over the simulated platform.
// A test plants store text with write_store(), then sends requests through call() and checks the
// parsed answers, so the store file is the only state that carries from one request to the next.
class SessionReportRoutes : public testing::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    app_ = std::make_unique<Application>();
    session_report_api::install_routes(*app_);
  }
  void TearDown() override {
    // The application goes before the simulated platform it was made on is torn down.
    app_.reset();
    SimTest::TearDown();
  }
  static std::string store() {
    return platform::winpath::join(core::paths::data_dir(), std::string(session_reports::STORE_NAME));
  }
  static void write_store(const std::string& text) {
    core::safe_write::write_text(store(), text, "utf-8", true);
  }
  // A wrong status is reported together with the body and the test goes on. The body has to be
  // JSON, as Json::parse() throws on anything else.
  Json call(const std::string& method, const std::string& path, int status) {
    const Response r = testing::dashboard_call(*app_, method, path);
    EXPECT_EQ(r.status, status) << method << " " << path << " " << r.body;
    return Json::parse(r.body);
  }
  std::unique_ptr<Application> app_;
};

TEST_F(SessionReportRoutes, ListAndReadOneReport) {
  // Report b fills the fields that the list condenses, while a has only the bare ones. With b seen
  // and a lacking the seen key, unseen comes to 1: a missing key counts as unseen.
  write_store(R"({"schema": 1, "reports": [{"id": "b", "game": "G.exe", "created_at": 2.5, "seen": true,
    "frame": {"captures": 4}, "hogs": [{"verdict": "correlated"}], "memory": {"verdict": "no_link"},
    "episodes": 3}, {"id": "a", "game": "G.exe", "created_at": 1}]})");
  const Json listed = call("GET", "/api/session-reports", 200);
  EXPECT_EQ(listed["ok"], true);
  EXPECT_EQ(listed["unseen"], 1);
  EXPECT_TRUE(listed["store_problem"].is_null());
  // The list row is flat: captures is the 4 from inside frame, correlated_count is 1 for the
  // single hog whose verdict is correlated, and memory leaves no field behind.
  EXPECT_EQ(listed["reports"][0], (Json{{"id", "b"},
                                        {"game", "G.exe"},
                                        {"created_at", 2.5},
                                        {"seen", true},
                                        {"captures", 4},
                                        {"correlated_count", 1},
                                        {"episodes", 3}}));
  // Report a has no frame, so its captures is null and not 0.
  EXPECT_TRUE(listed["reports"][1]["captures"].is_null());

  const Json found = call("GET", "/api/session-reports/a", 200);
  // One report comes back as stored, without the summary fields or a default for seen.
  EXPECT_EQ(found, (Json{{"ok", true}, {"report", Json{{"id", "a"}, {"game", "G.exe"}, {"created_at", 1}}}}));
  EXPECT_EQ(call("GET", "/api/session-reports/zz", 404), (Json{{"ok", false}, {"reason", "not_found"}}));

  // A store with a problem still answers the reports it kept; only a missing one is store trouble.
  write_store(R"({"schema": 1, "reports": [{"id": "a"}, {"no": "id"}]})");
  EXPECT_EQ(call("GET", "/api/session-reports/a", 200)["report"], (Json{{"id", "a"}}));
  // With an entry dropped for having no id, an unknown id answers 503 and names the problem, where
  // the whole store above answered 404.
  EXPECT_EQ(call("GET", "/api/session-reports/zz", 503),
            (Json{{"ok", false}, {"reason", "store_unreadable"}, {"store_problem", "dropped_entries"}}));
  write_store("{oops");
  // The list stays at 200 even when nothing could be parsed and reports the trouble in
  // store_problem; only the single report turns it into a 503.
  EXPECT_EQ(call("GET", "/api/session-reports", 200)["store_problem"], "bad_json");
  EXPECT_EQ(call("GET", "/api/session-reports/a", 503)["store_problem"], "bad_json");
}

TEST_F(SessionReportRoutes, MarkingSeenMapsEachRefusal) {
  write_store(R"({"schema": 1, "reports": [{"id": "a"}, {"id": "b"}, {"id": "c"}]})");
  EXPECT_EQ(call("POST", "/api/session-reports/a/seen", 200), (Json{{"ok", true}, {"changed", 1}}));
  EXPECT_EQ(call("POST", "/api/session-reports/zz/seen", 404),
            (Json{{"ok", false}, {"reason", "not_found"}}));
  // The count is of reports that changed, not of reports in the store: a was marked above, so only
  // b and c are left.
  EXPECT_EQ(call("POST", "/api/session-reports/seen-all", 200), (Json{{"ok", true}, {"changed", 2}}));
  // The word all in the place of an id acts on every report, which is why this answers 200 with 0
  // changes and not 404, although no report has that id.
  EXPECT_EQ(call("POST", "/api/session-reports/all/seen", 200), (Json{{"ok", true}, {"changed", 0}}));
  EXPECT_EQ(call("GET", "/api/session-reports", 200)["unseen"], 0);

  // Any other refusal is a store failure: an unreadable store answers 500.
  (void)platform::files().delete_file(store());
  // A folder under the store's own name makes reading it fail. The file has to be deleted first so
  // that the name is free.
  testing::mkdirs(store());
  EXPECT_EQ(call("POST", "/api/session-reports/seen-all", 500),
            (Json{{"ok", false}, {"reason", "store_unreadable"}}));
  // The same broken store is a 503 for a read, against the 500 for marking.
  EXPECT_EQ(call("GET", "/api/session-reports/a", 503)["store_problem"], "io_error");
}

}  // namespace
}  // namespace tavrin::app
