// The exclusion rule routes and the benchmark preflight: each body is checked
// before the store is asked, the store's refusals map to their status codes,
// a successful edit applies to process admission at once, and the preflight
// lists what runs without touching it.
#include "app/routes/exclusions_api.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "core/paths.h"
#include "process/exclusions.h"
#include "process/process_control.h"
#include "support/exclusion_files.h"
#include "support/route_calls.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/security.h"
#include "tavrin/platform/sim/files_control.h"
#include "tavrin/platform/sim/processes_control.h"
#include "tavrin/platform/sim/time_control.h"

namespace tavrin::app {
namespace {

namespace exclusions = process::exclusions;
namespace sim = platform::sim;
using core::Json;

// The fixture installs the exclusion routes over a simulated machine, and its tests look at three
// places that have to agree: the route's answer, the rule store on disk, and the protection that
// process control derives from the rules. That last one is cached outside the fixture, so the
// cache is dropped in SetUp and again in TearDown; otherwise a rule from one test could decide an
// answer in the next.
class ExclusionsApi : public testing::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    process::process_control::invalidate_protection_cache();
    app = std::make_unique<Application>();
    exclusions_api::install_routes(*app);
  }
  void TearDown() override {
    app.reset();
    process::process_control::invalidate_protection_cache();
    SimTest::TearDown();
  }
  Response call(const std::string& method, const std::string& path, const std::string& body = "") {
    return testing::call_route(*app, method, path, body);
  }
  static Json answer(const Response& r) { return Json::parse(r.body); }
  static void store_text(const std::string& text) { testing::put_exclusion_file(text); }
  std::unique_ptr<Application> app;
};

TEST_F(ExclusionsApi, BodiesAreCheckedBeforeTheStoreIsAsked) {
  struct Case {
    const char* path;
    std::string body;
    int status;
    std::string reason;
  };
  // Unknown fields are reported together and sorted: zz, aa and force are sent in that order and
  // listed as aa, force, zz. A missing name counts as not_a_string, ".exe" has nothing before its
  // extension, and a null report_behavior is a bad value and not an absent one. The lsass.exe row
  // is well formed and is refused for what it asks to do to a protected process.
  const Case cases[] = {
      {"/api/exclusions/rule", "", 400, "JSON object required"},
      {"/api/exclusions/rule", "not json", 400, "JSON object required"},
      {"/api/exclusions/rule", R"(["Discord.exe"])", 400, "JSON object required"},
      {"/api/exclusions/rule", R"({"name": "Discord.exe", "x": 1})", 400, "unknown fields: ['x']"},
      {"/api/exclusions/rule", R"({"zz": 1, "name": "a.exe", "aa": 2, "force": true})", 400,
       "unknown fields: ['aa', 'force', 'zz']"},
      {"/api/exclusions/rule", "{}", 400, "not_a_string"},
      {"/api/exclusions/rule", R"({"name": ".exe"})", 400, "empty_stem"},
      {"/api/exclusions/rule", R"({"name": "a.exe", "report_behavior": null})", 400, "bad_report_behavior"},
      {"/api/exclusions/rule", R"({"name": "a.exe", "protect_from_optimization": "true"})", 400,
       "bad_protect_flag"},
      {"/api/exclusions/rule", R"({"name": "lsass.exe", "intervention": "offer_pause"})", 400,
       "intervention_denied:protected_process"},
      {"/api/exclusions/rule/delete", "", 400, "JSON object required"},
      {"/api/exclusions/rule/delete", "7", 400, "JSON object required"},
      {"/api/exclusions/rule/delete", "{}", 400, "not_a_string"},
      // The delete route reads only the name.
      {"/api/exclusions/rule/delete", R"({"name": "Ghost.exe", "x": 1})", 404, "not_found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.body);
    Response r = call("POST", c.path, c.body);
    EXPECT_EQ(r.status, c.status);
    // The whole answer is compared, so a refusal may carry no key beyond ok and reason.
    EXPECT_EQ(answer(r), (Json{{"ok", false}, {"reason", c.reason}}));
  }
  // After every refused body the store still holds no rule.
  EXPECT_EQ(answer(call("GET", "/api/exclusions"))["count"], 0);
}

TEST_F(ExclusionsApi, AStoreThatCannotBeReadOrSavedIs503) {
  // The file's content is valid, so the denied access alone explains the refusals that follow.
  store_text(R"({"schema": 1, "rules": {}})");
  ASSERT_EQ(sim::files_control::set_access_denied(exclusions::store_path(), true), 0u);
  // Deleting a rule that does not exist would normally be a 404. Here it must be a 503, so that a
  // store which cannot be read is not taken for an empty one.
  for (const char* path : {"/api/exclusions/rule", "/api/exclusions/rule/delete"}) {
    Response r = call("POST", path, R"({"name": "Discord.exe"})");
    EXPECT_EQ(r.status, 503) << path;
    EXPECT_EQ(answer(r)["reason"], "store_unreadable");
  }
  // Access has to come back first, or the next request would stop at store_unreadable and never
  // reach the save.
  ASSERT_EQ(sim::files_control::set_access_denied(exclusions::store_path(), false), 0u);

  // A data folder that may be read but not written to.
  auto read_only = platform::sddl_to_security_descriptor("O:BAD:P(A;OICI;FR;;;WD)");
  ASSERT_TRUE(read_only.ok());
  // The descriptor grants Everyone file read, inherited by files and subfolders, and nothing more.
  // The rules can therefore be loaded, and the edit fails only when it is written back.
  ASSERT_EQ(sim::files_control::set_descriptor(core::paths::data_dir(), read_only.value), 0u);
  Response r = call("POST", "/api/exclusions/rule", R"({"name": "Discord.exe"})");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(answer(r)["reason"], "save_failed");
}

TEST_F(ExclusionsApi, AnEditAnswersTheStoredRuleAndAppliesToAdmissionAtOnce) {
  // With a manual clock no time passes by itself, so the protection cache cannot expire during the
  // test. Each change seen below must come from the edit itself.
  sim::clock_control().set_manual(true);
  // Admission has read the store once: without the cache dropped, the new
  // rule would wait for the cache's lifetime.
  EXPECT_FALSE(process::process_control::protection("Discord.exe").is_protected);
  // The name is sent with a space on each side and is stored without them, as the check on the
  // rule's name shows.
  Response r =
      call("POST", "/api/exclusions/rule",
           R"({"name": " Discord.exe ", "report_behavior": "warn", "protect_from_optimization": true})");
  ASSERT_EQ(r.status, 200) << r.body;
  Json a = answer(r);
  EXPECT_EQ(a["ok"], true);
  EXPECT_EQ(a["result"], "created");
  // The rule is looked up in lower case and must be the same one the route answered: names match
  // without regard to case.
  EXPECT_EQ(a["rule"], Json(*exclusions::get_rule("discord.exe")));
  EXPECT_EQ(a["rule"]["name"], "Discord.exe");
  EXPECT_EQ(a["rule"]["report_behavior"], "warn");
  EXPECT_EQ(a["rule"]["provenance"], "user");
  EXPECT_EQ(process::process_control::protection("Discord.exe").text(), "user_protected");
  EXPECT_EQ(process::process_control::action_allowed("discord.exe", "pause").text(), "user_protected");

  // The new spelling finds the existing rule, so the result is "updated" and the count stays at 1,
  // with the name as last sent. The body leaves out protect_from_optimization, and the old value
  // is not kept: protection is gone a few lines below.
  EXPECT_EQ(answer(call("POST", "/api/exclusions/rule", R"({"name": "DISCORD.EXE"})"))["result"], "updated");
  Json listed = answer(call("GET", "/api/exclusions"));
  EXPECT_EQ(listed["count"], 1);
  EXPECT_EQ(listed["rules"][0]["name"], "DISCORD.EXE");
  EXPECT_FALSE(process::process_control::protection("Discord.exe").is_protected);

  // Protection is switched on again so that the delete has something to lift; without this the
  // last check would already hold before the delete.
  ASSERT_TRUE(
      call("POST", "/api/exclusions/rule", R"({"name": "Discord.exe", "protect_from_optimization": true})")
          .status == 200);
  EXPECT_TRUE(process::process_control::protection("Discord.exe").is_protected);
  r = call("POST", "/api/exclusions/rule/delete", R"({"name": "discord.exe"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(answer(r), (Json{{"ok", true}, {"result", "deleted"}}));
  EXPECT_FALSE(process::process_control::protection("Discord.exe").is_protected);
}

TEST_F(ExclusionsApi, ThePreflightListsRunningAppsAndTouchesNone) {
  // Rules are saved through the route itself, so they pass the same checks as a client's.
  auto put = [&](const std::string& name, const std::string& behavior) {
    Json body{{"name", name}, {"report_behavior", behavior}};
    ASSERT_EQ(call("POST", "/api/exclusions/rule", body.dump()).status, 200);
  };
  put("Discord.exe", "warn");           // running, pid 7040
  put("steam.exe", "require_close");    // running, pid 6312
  put("Spotify.exe", "require_close");  // not running
  put("explorer.exe", "ignore");        // running, not listed
  // The second Discord.exe is added last but has the lower pid. The answers must group both under
  // one name with the pids in ascending order, 7000 before 7040.
  sim::SimProcess second;
  second.name = "Discord.exe";
  second.pid = 7000;
  sim::add_process(sim().root(), second);

  Json running = answer(call("GET", "/api/exclusions/running"));
  EXPECT_EQ(running["ok"], true);
  // Three of the four rules match: Spotify.exe is not running, while explorer.exe counts here
  // although its behavior is "ignore". The preflight below leaves it out and lists two.
  ASSERT_EQ(running["matches"].size(), 3u);
  EXPECT_EQ(running["matches"][0]["name"], "Discord.exe");
  EXPECT_EQ(running["matches"][0]["pids"], Json::parse("[7000, 7040]"));

  Response r = call("GET", "/api/benchmark/preflight");
  EXPECT_EQ(r.status, 200);
  // Only steam.exe, whose rule is require_close, makes a run started now count as contaminated;
  // Discord.exe with "warn" is listed but is not among the apps to close.
  EXPECT_EQ(answer(r), Json::parse(R"({"ok": true, "apps": [
      {"name": "Discord.exe", "pids": [7000, 7040], "report_behavior": "warn",
       "proposed_behavior": "This app is running and will be recorded in the benchmark report. Nothing is paused or closed."},
      {"name": "steam.exe", "pids": [6312], "report_behavior": "require_close",
       "proposed_behavior": "Your rule asks for this app to be closed before benchmarking. Tavrin never closes it automatically \u2014 if it is still running when the benchmark starts, the run continues and the session is flagged contaminated."}],
      "require_close_running": ["steam.exe"], "contaminated_if_started_now": true, "store_problem": null})"));
  // The processes are checked directly in the simulator, not through the answer: each still exists
  // and was neither suspended nor had its working set trimmed, steam.exe included.
  for (std::uint32_t pid : {7000u, 7040u, 6312u}) {
    auto state = sim::process_state(sim().root(), pid);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->suspend_count, 0u);
    EXPECT_EQ(state->working_set_trims, 0u);
  }
}

}  // namespace
}  // namespace tavrin::app
