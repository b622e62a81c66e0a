// The benchmark routes that read and set stored state: the comparison as it
// stands, the verification configuration (its integer rules and bounds), the
// session listing with its paging handed on as given, and one session, which
// answers 404 for an id that is missing, unsafe or unreadable.
#include "app/routes/benchmark_api.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "capture/benchmark_results.h"
#include "capture/benchmark_sessions.h"
#include "capture/benchmark_validation.h"
#include "core/paths.h"
#include "support/route_calls.h"
#include "support/sim_files.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::app {
namespace {

// Covers the comparison both before anything is stored and after. Without results the route still
// answers 200, with ready false and every side null, so a caller tells the two apart by ready and
// not by the status.
TEST(BenchmarkCompareRoute, AnswersTheStoredComparison) {
  testing::ScopedSim sim;
  Application app;
  benchmark_api::install_routes(app);
  Response empty = testing::call_route(app, "GET", "/api/benchmark/compare");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(
      core::Json::parse(empty.body),
      (core::Json{{"ready", false}, {"baseline", nullptr}, {"after", nullptr}, {"vs_original", nullptr}}));

  const core::Json run = {
      {"timer_240", {{"jitter_ms", 0.2}, {"p99_ms", 5.0}}}, {"score", 70}, {"score_version", 2}};
  // Both sides get the same run, so the score delta has a known value: 70 - 70 = 0.
  ASSERT_TRUE(capture::benchmark::save_results({{"baseline", run}, {"after", run}}));
  Response ready = testing::call_route(app, "GET", "/api/benchmark/compare");
  EXPECT_EQ(ready.status, 200);
  const core::Json answer = core::Json::parse(ready.body);
  EXPECT_EQ(answer, capture::benchmark::compare());
  EXPECT_EQ(answer["ready"], true);
  EXPECT_EQ(answer["deltas"]["score"], 0);
}

// Gives each test an application with the benchmark routes on a simulated PC. Requests with a
// query go through get, which splits the target itself; post is tied to the verification
// configuration, the one route here that is written to.
class BenchmarkStateRoutes : public testing::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    app_ = std::make_unique<Application>();  // its session key comes from the sim
    benchmark_api::install_routes(*app_);
  }
  void TearDown() override {
    // The application is destroyed while the simulated PC it was built on is still there.
    app_.reset();
    SimTest::TearDown();
  }
  Response get(const std::string& target) {
    Request r;
    r.method = "GET";
    r.target = target;
    // For "/api/benchmark/sessions?limit=2" the path ends before the '?' and the query becomes
    // "limit=2". Without a '?', find gives npos, and substr(0, npos) keeps the whole target as the
    // path.
    r.path = target.substr(0, target.find('?'));
    if (target.find('?') != std::string::npos) r.query = target.substr(target.find('?') + 1);
    return app_->handle(r);
  }
  Response post(const std::string& body) {
    return testing::call_route(*app_, "POST", "/api/benchmark/verification/config", body);
  }
  static core::Json body(const Response& r) { return core::Json::parse(r.body); }
  std::unique_ptr<Application> app_;
};

TEST_F(BenchmarkStateRoutes, TheRerunCountIsAnIntegerFromOneToFive) {
  const core::Json defaults = body(get("/api/benchmark/verification/config"));
  EXPECT_EQ(defaults, (core::Json{{"ok", true},
                                  {"additional_runs", 2},
                                  {"thresholds_version", 2},
                                  {"min_additional_runs", 1},
                                  {"max_additional_runs", 5}}));
  // A configuration that cannot be saved: 500 with the store's reason.
  const std::string config = platform::winpath::join(core::paths::data_dir(),
                                                     std::string(capture::benchmark_validation::CONFIG_FILE));
  // A directory standing at the configuration file's own path makes the write fail although the
  // value 3 is valid. It has to be removed again, or the successful save at the end of this test
  // would fail as well.
  testing::mkdirs(config);
  const Response failed = post(R"({"additional_runs": 3})");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(body(failed)["reason"], "write_failed");
  ASSERT_EQ(platform::files().remove_directory(config), platform::err::success);

  struct Case {
    std::string body;
    int status;
    const char* reason;
  };
  // The type is judged before the range: true, 2.5, "3" and a missing key are not integers, while
  // 0 and 6 are integers just outside 1 to 5. A body that is not a JSON object, such as [5], a
  // cut-off text or an empty one, gets a reason of its own.
  const std::vector<Case> cases = {
      {R"({"additional_runs": true})", 400, "not_an_integer"},
      {R"({"additional_runs": 2.5})", 400, "not_an_integer"},
      {R"({"additional_runs": "3"})", 400, "not_an_integer"},
      {R"({})", 400, "not_an_integer"},
      {R"({"additional_runs": 6})", 400, "out_of_range"},
      {R"({"additional_runs": 0})", 400, "out_of_range"},
      {R"([5])", 400, "JSON object required"},
      {R"({"additional_runs": )", 400, "JSON object required"},
      {"", 400, "JSON object required"},
  };
  for (const Case& c : cases) {
    const Response r = post(c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    // Each refusal also carries the bounds, so a caller can correct its value without a second
    // request.
    EXPECT_EQ(
        body(r),
        (core::Json{
            {"ok", false}, {"reason", c.reason}, {"min_additional_runs", 1}, {"max_additional_runs", 5}}))
        << c.body;
  }
  // Still the default of 2: neither the refused values nor the 3 that could not be written has
  // taken effect.
  EXPECT_EQ(body(get("/api/benchmark/verification/config"))["additional_runs"], 2);

  // The upper bound itself is accepted, and an unknown key does not make the body invalid.
  const Response set = post(R"({"additional_runs": 5, "note": "ignored"})");
  EXPECT_EQ(set.status, 200);
  EXPECT_EQ(body(set)["ok"], true);
  EXPECT_EQ(body(set)["additional_runs"], 5);
  EXPECT_EQ(body(get("/api/benchmark/verification/config"))["additional_runs"], 5);
}

TEST_F(BenchmarkStateRoutes, SessionsAreListedAsTheQueryPagesThemAndReadOneByOne) {
  namespace bs = capture::benchmark_sessions;
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    const bs::Answer a = bs::create_session("responsiveness", "baseline", core::Json::object());
    ASSERT_TRUE(a.ok) << a.value;
    ids.push_back(a.value);
  }
  // With three sessions stored, offset 1 skips one and limit 2 takes the other two. The total
  // still counts all three, whatever the page holds.
  const core::Json page = body(get("/api/benchmark/sessions?limit=2&offset=1"));
  EXPECT_EQ(page, bs::list_sessions(2, 1));
  EXPECT_EQ(page["limit"], 2);
  EXPECT_EQ(page["offset"], 1);
  EXPECT_EQ(page["total"], 3);
  EXPECT_EQ(page["sessions"].size(), 2u);
  // Values that are not whole numbers do not fail the request; each falls back to its default, 50
  // for the limit and 0 for the offset.
  const core::Json fallback = body(get("/api/benchmark/sessions?limit=many&offset=1.5"));
  EXPECT_EQ(fallback["limit"], 50);
  EXPECT_EQ(fallback["offset"], 0);
  EXPECT_EQ(fallback["sessions"].size(), 3u);
  // A limit of 0 is raised to 1 and not replaced by the default of 50.
  EXPECT_EQ(body(get("/api/benchmark/sessions?limit=0"))["limit"], 1);

  const Response one = get("/api/benchmark/sessions/" + ids[0]);
  EXPECT_EQ(one.status, 200);
  EXPECT_EQ(body(one), (core::Json{{"ok", true}, {"session", *bs::get_session(ids[0])}}));

  // Damage one session's file.
  testing::put(platform::winpath::join(bs::store_dir(), ids[1] + ".json"), "{not json");
  // An id with no file, an id with a dot in it and an id whose file no longer parses all get the
  // same 404 body, so the answer does not tell which of them it was.
  for (const std::string& id : {std::string("no-such-session"), std::string("a.b"), ids[1]}) {
    const Response r = get("/api/benchmark/sessions/" + id);
    EXPECT_EQ(r.status, 404) << id;
    EXPECT_EQ(body(r), (core::Json{{"ok", false}, {"reason", "unknown_session"}})) << id;
  }
}

}  // namespace
}  // namespace tavrin::app
