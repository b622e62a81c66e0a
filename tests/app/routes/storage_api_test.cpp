// The storage routes: each body is checked before anything starts, and the
// scan's, the clean's and the reveal's answers map to their status codes.
#include "app/routes/storage_api.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "optimize/storage_scan.h"
#include "support/hostile_bodies.h"
#include "support/route_calls.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"

namespace tavrin::app {
namespace {

namespace pf = tavrin::platform;
namespace scan = optimize::storage_scan;
using core::Json;

// Fixture for the storage routes over the simulated disks. Requests go through call(), while the
// scan itself runs in the background and keeps its state outside the application, so TearDown()
// has to clear that state as well.
class StorageApi : public testing::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    app = std::make_unique<Application>();
    storage_api::install_routes(*app);
  }
  void TearDown() override {
    // The hook goes first, because it can refer to locals of a test that has already returned.
    scan::set_folder_hook_for_testing({});
    // Without the reset, the next test would still find this one's scan, and the check for a
    // status of none would fail.
    scan::reset_for_testing();
    app.reset();
    SimTest::TearDown();
  }
  Response call(const std::string& method, const std::string& path, const std::string& body = "") {
    return testing::call_route(*app, method, path, body);
  }
  std::unique_ptr<Application> app;
};

TEST_F(StorageApi, RefusesBadBodiesBeforeAnythingStarts) {
  struct Case {
    const char* path;
    const char* body;
    int status;
    Json answer;
  };
  const Json bad_body{{"ok", false}, {"reason", "bad_body"}};
  // The cases go from the body's shape to its content. A body that is not an object is a bad_body
  // for each route; an object without a path is a bad_path for the scan but still a bad_body for
  // the reveal.
  const Case cases[] = {
      {"/api/storage/scan/start", "", 400, bad_body},
      {"/api/storage/scan/start", "not json", 400, bad_body},
      {"/api/storage/scan/start", "[\"C:\\\\\"]", 400, bad_body},
      {"/api/storage/scan/start", "{}", 400,
       Json{{"ok", false}, {"reason", "bad_path"}, {"message", "Choose a drive or folder to scan."}}},
      {"/api/storage/scan/start", R"({"path": "C:\\Windows\\explorer.exe"})", 400,
       Json{{"ok", false},
            {"reason", "bad_path"},
            {"message", "'C:\\Windows\\explorer.exe' is not a folder that can be read on this PC."}}},
      {"/api/storage/scan/cancel", "", 409,
       Json{{"ok", false}, {"reason", "no_scan_running"}, {"message", "No scan is running."}}},
      {"/api/storage/temp-cache/apply", "[]", 400, bad_body},
      {"/api/storage/temp-cache/apply", R"({"paths": "C:\\Windows\\Temp"})", 400,
       Json{{"ok", false}, {"reason", "bad_paths"}}},
      {"/api/storage/temp-cache/apply", R"({"paths": null})", 400,
       Json{{"ok", false}, {"reason", "bad_paths"}}},
      {"/api/storage/explorer/start", "", 400, bad_body},
      {"/api/storage/explorer/start", "{}", 400, bad_body},
      {"/api/storage/explorer/start", R"({"path": 5})", 400, bad_body},
      {"/api/storage/explorer/start", R"({"path": "C:\\Windows"})", 400,
       Json{{"ok", false},
            {"message", "Only folders and files from the current scan results can be opened."}}},
  };
  std::vector<Case> all(std::begin(cases), std::end(cases));
  // An unknown field refuses the clean even beside a valid paths list, and the reason names the
  // field.
  all.push_back({"/api/storage/temp-cache/apply", R"({"paths": [], "all": true})", 400,
                 Json{{"ok", false}, {"reason", "unknown fields: ['all']"}}});
  // No body that is not an object starts a scan, a reveal or a clean.
  const std::vector<std::string> hostile = testing::hostile_bodies();
  // A Case keeps only the pointer from c_str(), so the strings must stay in place until the loop
  // below is done; hence the named vector and the reference here.
  for (const std::string& body : hostile)
    for (const char* path :
         {"/api/storage/scan/start", "/api/storage/temp-cache/apply", "/api/storage/explorer/start"})
      all.push_back({path, body.c_str(), 400, bad_body});
  for (const auto& c : all) {
    Response r = call("POST", c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.body;
    EXPECT_EQ(Json::parse(r.body), c.answer) << c.path << " " << c.body;
  }
  // The proof that the refusals came first: after all of these bodies there is still no scan to
  // report on.
  EXPECT_EQ(Json::parse(call("GET", "/api/storage/scan/progress").body)["status"], "none");
}

TEST_F(StorageApi, AScanRunsOneAtATimeAndItsRowsCanBeRevealed) {
  ASSERT_EQ(pf::files().create_directory("D:\\Scan", nullptr), pf::err::success);
  std::mutex mu;
  std::condition_variable cv;
  bool arrived = false, open = false;
  // Holds the scan inside its first folder: the hook reports that it arrived, then waits for open.
  // wait_for() gives up the lock while waiting, so the test can take it, and the two-minute limit
  // keeps a failed test from hanging.
  scan::set_folder_hook_for_testing([&](const std::string&) {
    std::unique_lock lock(mu);
    arrived = true;
    cv.notify_all();
    cv.wait_for(lock, std::chrono::minutes(2), [&] { return open; });
  });
  // The path is sent in quotes and with a small drive letter, as in "d:\Scan" with its quotes; the
  // root checked further down is D:\Scan, so both are put right before the scan.
  Response started = call("POST", "/api/storage/scan/start", R"({"path": "\"d:\\Scan\""})");
  ASSERT_EQ(started.status, 200) << started.body;
  EXPECT_EQ(Json::parse(started.body), (Json{{"ok", true}, {"result", "started"}}));
  {
    std::unique_lock lock(mu);
    // From here on the scan is surely running, so the second start below cannot slip in before it
    // or after it.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::minutes(2), [&] { return arrived; }));
  }
  // The second start asks for another drive and is still refused: one scan at a time holds for the
  // whole machine, not for each path.
  Response busy = call("POST", "/api/storage/scan/start", R"({"path": "C"})");
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(Json::parse(busy.body),
            (Json{{"ok", false},
                  {"reason", "busy"},
                  {"message", "A scan is already running \u2014 cancel it or wait for it to finish."}}));
  EXPECT_EQ(Json::parse(call("GET", "/api/storage/scan/results").body)["status"], "running");
  {
    // The flag is set under the lock, which is given up at the end of this block. The hook needs
    // it to come back from its wait, so holding it through wait_until_finished() would stall the
    // scan.
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  ASSERT_TRUE(scan::wait_until_finished(std::chrono::minutes(2)));
  Response results = call("GET", "/api/storage/scan/results");
  EXPECT_EQ(results.status, 200);
  EXPECT_EQ(Json::parse(results.body)["status"], "done");
  EXPECT_EQ(Json::parse(results.body)["root"], "D:\\Scan");
  Response progress = call("GET", "/api/storage/scan/progress");
  // The folder is empty, so the root itself is the one folder visited.
  EXPECT_EQ(Json::parse(progress.body)["dirs_visited"], 1);

  // The path is matched against the scan's results without regard to case, and the message uses
  // the scan's own spelling. Before a scan, the first test shows that a folder that exists is
  // refused.
  Response reveal = call("POST", "/api/storage/explorer/start", R"({"path": "D:\\SCAN"})");
  EXPECT_EQ(reveal.status, 200) << reveal.body;
  EXPECT_EQ(Json::parse(reveal.body), (Json{{"ok", true}, {"message", "Opened in Explorer: D:\\Scan"}}));
}

TEST_F(StorageApi, TempCacheCleanAnswersItsLinesAndMeasuredBytes) {
  // A path outside the temporary folders is not a bad request: the status is 200, and the refusal
  // shows in ok, in the zero bytes and in a line of its own.
  Response outside = call("POST", "/api/storage/temp-cache/apply", R"({"paths": ["C:\\Windows\\System32"]})");
  ASSERT_EQ(outside.status, 200) << outside.body;
  const Json j = Json::parse(outside.body);
  EXPECT_EQ(j["ok"], false);
  EXPECT_EQ(j["freed_bytes"], 0);
  bool skipped = false;
  // Only the start of a line is compared, so the reason after the path may change freely.
  for (const auto& line : j["lines"])
    skipped = skipped || line.get<std::string>().rfind("[SKIPPED] C:\\Windows\\System32", 0) == 0;
  EXPECT_TRUE(skipped) << j.dump();

  // An empty body and an empty object are both accepted and need no paths list, while a null paths
  // value is refused in the first test.
  for (const char* body : {"", "{}"}) {
    Response all = call("POST", "/api/storage/temp-cache/apply", body);
    EXPECT_EQ(all.status, 200) << body;
    const Json a = Json::parse(all.body);
    EXPECT_TRUE(a["lines"].is_array()) << body;
    // Only the type is checked: an unsigned number, whatever amount was freed.
    EXPECT_TRUE(a["freed_bytes"].is_number_unsigned()) << body;
  }
}

TEST_F(StorageApi, OverviewAnswersTheFixedDrives) {
  Response r = call("GET", "/api/storage/overview");
  ASSERT_EQ(r.status, 200);
  const Json j = Json::parse(r.body);
  EXPECT_EQ(j["ok"], true);
  // The count is asserted because the next check indexes the second drive.
  ASSERT_EQ(j["drives"].size(), 2u);
  EXPECT_EQ(j["drives"][1]["mountpoint"], "D:\\");
  EXPECT_TRUE(j["physical"].is_array());
}

}  // namespace
}  // namespace tavrin::app
