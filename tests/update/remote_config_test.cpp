// The remote configuration: the sanitiser's table of documents, the fetch
// against the simulated product site (address, header, size cap, faults, the
// admission generation, the cache file), the readers and the refresh thread.
#include "update/remote_config.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <vector>

#include "core/cadence_governor.h"
#include "core/changegate.h"
#include "core/log_capture.h"
#include "core/paths.h"
#include "support/sim_files.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/environment.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/sim/http_control.h"
#include "tavrin/platform/sim/time_control.h"

namespace tavrin::update::remote_config {
namespace {

namespace cg = core::changegate;
namespace sim = platform::sim;
using core::Json;

const std::string kFailed = " \u2014 using cache/defaults";

Record rec(bool on, std::string notice = "", std::string version = "") { return {on, notice, version}; }

TEST(RemoteConfigSanitiser, EveryDocumentBecomesExactlyTheThreeKeys) {
  const std::string long_notice(501, 'n');
  std::string letters;
  for (int i = 0; i < 501; ++i) letters += "\u00e9";  // two bytes each
  std::string letters_500;
  for (int i = 0; i < 500; ++i) letters_500 += "\u00e9";
  struct Case {
    const char* name;
    std::string doc;
    Record want;
  };
  const std::vector<Case> cases = {
      {"a non-empty string leaves the switch on", R"({"service_active": "false"})", rec(true)},
      {"null turns it off", R"({"service_active": null})", rec(false)},
      {"zero turns it off", R"({"service_active": 0})", rec(false)},
      {"0.0 turns it off", R"({"service_active": 0.0})", rec(false)},
      {"an empty string turns it off", R"({"service_active": ""})", rec(false)},
      {"an empty array turns it off", R"({"service_active": []})", rec(false)},
      {"an empty object turns it off", R"({"service_active": {}})", rec(false)},
      {"false turns it off", R"({"service_active": false})", rec(false)},
      {"a number other than zero is on", R"({"service_active": 2})", rec(true)},
      {"an absent key is on", R"({"notice": "hi"})", rec(true, "hi")},
      {"an empty object gives the defaults", "{}", rec(true)},
      {"an array gives the defaults", R"([{"service_active": false}])", rec(true)},
      {"a number gives the defaults", "0", rec(true)},
      {"a 501-character notice keeps 500", R"({"notice": ")" + long_notice + R"("})",
       rec(true, long_notice.substr(0, 500))},
      {"a notice is cut by letters, not bytes", R"({"notice": ")" + letters + R"("})",
       rec(true, letters_500)},
      {"a notice of another type is empty", R"({"notice": 5})", rec(true)},
      {"a version with blanks is stripped", R"({"latest_version": " 1.4.3 "})", rec(true, "", "1.4.3")},
      {"a version with no-break spaces is stripped", R"({"latest_version": "\u00a01.4.3\u3000"})",
       rec(true, "", "1.4.3")},
      {"a leading letter is dropped", R"({"latest_version": "v1.4.3"})", rec(true)},
      {"a single number is dropped", R"({"latest_version": "1"})", rec(true)},
      {"an inner blank is dropped", R"({"latest_version": "1.4 .3"})", rec(true)},
      {"33 characters are dropped", R"({"latest_version": "1.4.)" + std::string(29, '3') + R"("})",
       rec(true)},
      {"32 characters are kept", R"({"latest_version": "1.4.)" + std::string(28, '3') + R"("})",
       rec(true, "", "1.4." + std::string(28, '3'))},
      {"a pre-release passes", R"({"latest_version": "1.4.3-rc.1"})", rec(true, "", "1.4.3-rc.1")},
      {"build metadata does not", R"({"latest_version": "1.4.3+build"})", rec(true)},
      {"a version of another type is empty", R"({"latest_version": 1.4})", rec(true)},
      {"the last of a repeated key wins", R"({"service_active": true, "service_active": false})", rec(false)},
      {"every other key is dropped",
       R"({"extra": 1, "latest_version": "2.0", "notice": "n", "service_active": false})",
       rec(false, "n", "2.0")},
  };
  for (const Case& c : cases) {
    std::string error;
    const std::optional<Record> got = decode(c.doc, &error);
    ASSERT_TRUE(got) << c.name << ": " << error;
    EXPECT_EQ(*got, c.want) << c.name;
    Json j;
    to_json(j, *got);
    std::vector<std::string> keys;
    for (const auto& [k, v] : j.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"service_active", "notice", "latest_version"})) << c.name;
  }
}

TEST(RemoteConfigSanitiser, BytesThatAreNoDocumentGiveNothing) {
  for (const std::string& bad :
       {std::string("{"), std::string("not json"), std::string("{\"notice\": \"\xff\"}"), std::string(""),
        std::string(MAX_BYTES + 1, ' ')}) {
    std::string error;
    EXPECT_FALSE(decode(bad, &error)) << bad.substr(0, 20);
    EXPECT_FALSE(error.empty());
  }
  EXPECT_EQ(decode("\xEF\xBB\xBF{\"service_active\": false}"), rec(false));
}

TEST(RemoteConfigSanitiser, TheRealFormsOfTheDocumentAndTheCacheRead) {
  struct Case {
    const char* file;
    Record want;
  };
  const std::vector<Case> cases = {
      {"app-config.json", rec(true, "", "1.4.3")},
      {"app-config-bom-crlf.json",
       rec(false, "Scheduled maintenance: automatic changes are paused until 18:00 UTC.", "1.5.0-beta.2")},
      {"app-config-hand-written.json",
       rec(true, "Wartungsarbeiten \u2013 bitte sp\u00e4ter erneut versuchen", "")},
      {"app_config_cache.json", rec(false, "caf\u00e9 \U0001f3ae", "1.4.3")},
      {"app_config_cache-hand-edited.json", rec(false, "", "2.0.0")},
  };
  for (const Case& c : cases) {
    std::ifstream in(std::string(TAVRIN_UPDATE_FIXTURES) + "/" + c.file, std::ios::binary);
    ASSERT_TRUE(in) << c.file;
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string error;
    const std::optional<Record> got = decode(bytes, &error);
    ASSERT_TRUE(got) << c.file << ": " << error;
    EXPECT_EQ(*got, c.want) << c.file;
  }
  // The cache file is exactly what the writer leaves.
  Json j;
  to_json(j, rec(false, "caf\u00e9 \U0001f3ae", "1.4.3"));
  std::ifstream cache(std::string(TAVRIN_UPDATE_FIXTURES) + "/app_config_cache.json", std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(cache)), std::istreambuf_iterator<char>());
  EXPECT_EQ(core::dump_json(j).text, text);
}

TEST(RemoteConfigAddress, TheCacheBusterJoinsWithQuestionMarkOrAmpersand) {
  EXPECT_EQ(cache_busted("https://tavrin.gg/app-config.json", 1700000000),
            "https://tavrin.gg/app-config.json?t=1700000000");
  EXPECT_EQ(cache_busted("https://x.test/c.json?a=1", 5), "https://x.test/c.json?a=1&t=5");
  EXPECT_EQ(cache_busted("HTTP://x.test/c.json", 5), "HTTP://x.test/c.json?t=5");
  EXPECT_EQ(cache_busted("file:///C:/c.json", 5), "file:///C:/c.json");
}

class RemoteConfigTest : public testing::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    reset_for_testing();
    core::paths::override_frozen_for_testing(std::nullopt);
  }
  void TearDown() override {
    reset_for_testing();
    core::paths::override_frozen_for_testing(std::nullopt);
    sim::clock_control().set_manual(false);
    SimTest::TearDown();
  }
  void serve(sim::SimHttpRoute route, sim::SimHttpFault host_fault = sim::SimHttpFault::none) {
    route.path = "/app-config.json";
    sim::set_http_host(sim().root(), {"tavrin.gg", host_fault, {route}});
  }
  void serve_body(const std::string& body) {
    sim::SimHttpRoute r;
    r.body = body;
    serve(r);
  }
  std::optional<std::string> cache_text() { return testing::text_of(cache_path()); }
  static std::vector<std::string> warnings(testing::LogCapture& log) {
    std::vector<std::string> out;
    for (const auto& r : log.records())
      if (r.level == core::log_hook::Level::warning) out.push_back(r.message);
    return out;
  }
};

TEST_F(RemoteConfigTest, AFetchAsksTheSiteWithoutCacheAndStoresThePythonForm) {
  sim::clock_control().set_wall_ns(1700000000'123456789);
  sim::set_http_proxy(sim().root(), "proxy.corp.test:3128");
  serve_body(R"({"service_active": false, "notice": "caf\u00e9", "latest_version": "1.4.3", "x": 1})");
  testing::LogCapture log;
  ASSERT_TRUE(fetch_now());
  const auto seen = sim::http_requests(sim().root());
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].url, "https://tavrin.gg/app-config.json?t=1700000000");
  EXPECT_TRUE(seen[0].system_proxy);
  EXPECT_EQ(seen[0].proxy, "proxy.corp.test:3128");  // the machine's proxy settings are used
  bool no_cache = false;
  for (const auto& h : seen[0].headers)
    no_cache = no_cache || (h.name == "Cache-Control" && h.value == "no-cache");
  EXPECT_TRUE(no_cache);
  EXPECT_EQ(cache_text(), R"({"service_active": false, "notice": "caf\u00e9", "latest_version": "1.4.3"})");
  EXPECT_EQ(get_config(), rec(false, "caf\u00e9", "1.4.3"));
  EXPECT_FALSE(service_active());
  EXPECT_EQ(latest_version(), "1.4.3");
  EXPECT_EQ(notice(), "caf\u00e9");
  EXPECT_EQ(log.messages().back(), "remote config applied: service_active=false, latest_version=1.4.3");
  serve_body("{}");
  ASSERT_TRUE(fetch_now());
  EXPECT_EQ(log.messages().back(), "remote config applied: service_active=true, latest_version=-");
}

TEST_F(RemoteConfigTest, TheSizeCapAcceptsExactlyOneMebibyteAndTheMarkIsDropped) {
  std::string body = "\xEF\xBB\xBF{\"latest_version\": \"1.5\"}";
  body.resize(MAX_BYTES, ' ');
  serve_body(body);
  ASSERT_TRUE(fetch_now());
  EXPECT_EQ(latest_version(), "1.5");

  body.push_back(' ');
  serve_body(body);
  testing::LogCapture log;
  EXPECT_FALSE(fetch_now());
  EXPECT_EQ(warnings(log), std::vector<std::string>{"remote config fetch failed (" + std::string(TOO_LARGE) +
                                                    ")" + kFailed});
  // A body without a length is cut at the cap as well.
  sim::SimHttpRoute chunked;
  chunked.body = body;
  chunked.headers = {{"Transfer-Encoding", "chunked"}};
  serve(chunked);
  EXPECT_FALSE(fetch_now());
  EXPECT_EQ(latest_version(), "1.5");
}

TEST_F(RemoteConfigTest, EveryFailedFetchWarnsAndChangesNothing) {
  serve_body(R"({"service_active": false, "latest_version": "1.4.3"})");
  ASSERT_TRUE(fetch_now());
  const std::optional<std::string> cached = cache_text();
  ASSERT_TRUE(cached);

  struct Case {
    const char* name;
    sim::SimHttpRoute route;
    sim::SimHttpFault host_fault;
    std::string error;
  };
  sim::SimHttpRoute refused;
  sim::SimHttpRoute status;
  status.status = 503;
  status.body = "{}";
  sim::SimHttpRoute not_utf8;
  not_utf8.body = "{\"notice\": \"\xc3\x28\"}";
  sim::SimHttpRoute not_json;
  not_json.body = "<html>maintenance</html>";
  sim::SimHttpRoute reset;
  reset.body = "{\"service_active\": true}";
  reset.fault = sim::SimHttpFault::reset;
  reset.after_bytes = 5;
  const std::vector<Case> cases = {
      {"refused connection", refused, sim::SimHttpFault::cannot_connect, "WinHTTP error 12029"},
      {"error status", status, sim::SimHttpFault::none, "HTTP Error 503"},
      {"invalid UTF-8", not_utf8, sim::SimHttpFault::none, ""},
      {"invalid JSON", not_json, sim::SimHttpFault::none, ""},
      {"reset mid-body", reset, sim::SimHttpFault::none, "WinHTTP error 12030"},
  };
  for (const Case& c : cases) {
    serve(c.route, c.host_fault);
    const cg::Generation before = cg::generation();
    testing::LogCapture log;
    EXPECT_FALSE(fetch_now()) << c.name;
    const auto w = warnings(log);
    ASSERT_EQ(w.size(), 1u) << c.name;
    EXPECT_EQ(w[0].rfind("remote config fetch failed (", 0), 0u) << w[0];
    EXPECT_NE(w[0].find(")" + kFailed), std::string::npos) << w[0];
    if (!c.error.empty()) {
      EXPECT_EQ(w[0], "remote config fetch failed (" + c.error + ")" + kFailed);
    }
    EXPECT_EQ(cg::generation(), before) << c.name;
    EXPECT_EQ(cache_text(), cached) << c.name;
    EXPECT_FALSE(service_active()) << c.name;
    EXPECT_EQ(latest_version(), "1.4.3") << c.name;
  }
}

TEST_F(RemoteConfigTest, ATimeOutEndsTheFetchAfterTenSeconds) {
  sim::SimHttpRoute slow;
  slow.fault = sim::SimHttpFault::hang;
  serve(slow);
  auto& clock = sim::clock_control();
  clock.set_manual(true);
  testing::LogCapture log;
  auto fetched = std::async(std::launch::async, [] { return fetch_now(); });
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(std::chrono::seconds(9));
  EXPECT_EQ(fetched.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  clock.advance(std::chrono::seconds(2));
  EXPECT_FALSE(fetched.get());
  EXPECT_EQ(warnings(log), std::vector<std::string>{"remote config fetch failed (timed out)" + kFailed});
  EXPECT_FALSE(cache_text());
}

TEST_F(RemoteConfigTest, ARedirectIsFollowed) {
  sim::SimHttpRoute moved;
  moved.redirect = "/v2/app-config.json";
  sim::SimHttpRoute there;
  there.path = "/v2/app-config.json";
  there.body = R"({"latest_version": "1.6.0"})";
  moved.path = "/app-config.json";
  sim::set_http_host(sim().root(), {"tavrin.gg", sim::SimHttpFault::none, {moved, there}});
  ASSERT_TRUE(fetch_now());
  EXPECT_EQ(latest_version(), "1.6.0");
}

TEST_F(RemoteConfigTest, OnlyTheFirstFetchOfARunAndAChangedRecordMoveTheGeneration) {
  const std::string doc = R"({"service_active": true, "notice": "", "latest_version": "1.4.2"})";
  // The cache already holds what the site serves.
  testing::put(cache_path(), doc);
  serve_body(doc);
  cg::Generation g = cg::generation();
  ASSERT_TRUE(fetch_now());
  EXPECT_EQ(cg::generation(), g + 1);
  ASSERT_TRUE(fetch_now());
  EXPECT_EQ(cg::generation(), g + 1);
  serve_body(R"({"service_active": true, "latest_version": "1.4.3"})");
  ASSERT_TRUE(fetch_now());
  EXPECT_EQ(cg::generation(), g + 2);
}

TEST_F(RemoteConfigTest, ARefusedCacheWriteIsOnlyLogged) {
  testing::mkdirs(cache_path());  // a folder where the file would go
  serve_body(R"({"service_active": false})");
  testing::LogCapture log;
  EXPECT_TRUE(fetch_now());
  const auto w = warnings(log);
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].rfind("remote config cache write failed: ", 0), 0u) << w[0];
  EXPECT_FALSE(service_active());
}

TEST_F(RemoteConfigTest, ReadersUseTheCacheUntilTheFirstFetchAndNeverTheNetwork) {
  serve_body(R"({"service_active": false})");
  EXPECT_EQ(get_config(), rec(true));  // no cache: the defaults
  testing::put(cache_path(),
               "\xEF\xBB\xBF{\"service_active\": false, \"latest_version\": \" 2.0 \", \"x\": 1}");
  EXPECT_EQ(get_config(), rec(false, "", "2.0"));
  testing::put(cache_path(), R"({"service_active": 0, "notice": "again"})");
  EXPECT_EQ(get_config(), rec(false, "again"));  // read again, not kept
  testing::put(cache_path(), "{damaged");
  EXPECT_EQ(get_config(), rec(true));
  std::string large = R"({"service_active": false})";
  large.resize(MAX_BYTES + 1, ' ');
  testing::put(cache_path(), large);
  EXPECT_EQ(get_config(), rec(true));
  EXPECT_TRUE(sim::http_requests(sim().root()).empty());
}

TEST_F(RemoteConfigTest, TheSwitchIsTheAdmissionLibrarysServiceAnswer) {
  register_answer();
  serve_body(R"({"service_active": false})");
  ASSERT_TRUE(fetch_now());
  EXPECT_FALSE(cg::new_mutations_allowed());
  serve_body(R"({"service_active": true})");
  ASSERT_TRUE(fetch_now());
  EXPECT_TRUE(cg::new_mutations_allowed());
  cg::register_answer(cg::Answer::service_active, nullptr);
}

TEST_F(RemoteConfigTest, OverridesAreHonouredFromSourceOnly) {
  auto& env = platform::environment();
  ASSERT_EQ(env.set_environment_variable(URL_ENV, "http://127.0.0.1:9/c.json"), 0u);
  struct Case {
    const char* value;
    double from_source;
  };
  const std::vector<Case> cases = {{"60", 60}, {" 30 ", 30}, {"2", 5},
                                   {"-7", 5},  {"1.5", 600}, {"soon", 600}};
  core::paths::override_frozen_for_testing(false);
  EXPECT_EQ(resolve_config_url(), "http://127.0.0.1:9/c.json");
  for (const Case& c : cases) {
    ASSERT_EQ(env.set_environment_variable(REFRESH_ENV, c.value), 0u);
    EXPECT_EQ(refresh_interval(), c.from_source) << c.value;
  }
  testing::LogCapture log;
  ASSERT_EQ(env.set_environment_variable(REFRESH_ENV, "soon"), 0u);
  (void)refresh_interval();
  ASSERT_EQ(log.messages().size(), 1u);
  EXPECT_NE(log.messages()[0].find("TAVRIN_CONFIG_REFRESH_S"), std::string::npos);
  EXPECT_NE(log.messages()[0].find("soon"), std::string::npos);
  ASSERT_EQ(env.set_environment_variable(URL_ENV, ""), 0u);
  EXPECT_EQ(resolve_config_url(), "https://tavrin.gg/app-config.json");

  core::paths::override_frozen_for_testing(true);
  ASSERT_EQ(env.set_environment_variable(URL_ENV, "http://127.0.0.1:9/c.json"), 0u);
  ASSERT_EQ(env.set_environment_variable(REFRESH_ENV, "60"), 0u);
  EXPECT_EQ(resolve_config_url(), "https://tavrin.gg/app-config.json");
  EXPECT_EQ(refresh_interval(), 600);
  (void)env.set_environment_variable(URL_ENV, std::nullopt);
  (void)env.set_environment_variable(REFRESH_ENV, std::nullopt);
}

TEST_F(RemoteConfigTest, StartingTwiceRunsOneGovernedRefreshThatFetchesAtOnce) {
  serve_body(R"({"latest_version": "1.4.3"})");
  auto& clock = sim::clock_control();
  clock.set_manual(true);
  start_refresh();
  start_refresh();
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  EXPECT_EQ(sim::http_requests(sim().root()).size(), 1u);
  EXPECT_EQ(latest_version(), "1.4.3");
  bool found = false;
  for (const auto& loop : core::cadence_governor::status().loops) {
    if (loop.name != LOOP_NAME) continue;
    found = true;
    EXPECT_EQ(loop.kind, core::cadence_governor::LoopKind::poll);
    EXPECT_EQ(loop.base_s, 600);
    EXPECT_EQ(loop.floor_s, 600);
    EXPECT_EQ(loop.ceiling_s, 1800);
    EXPECT_EQ(loop.reports, 1);
  }
  EXPECT_TRUE(found);
  ASSERT_TRUE(testing::advance_past_sleep(std::chrono::seconds(600)));
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  EXPECT_EQ(sim::http_requests(sim().root()).size(), 2u);
  EXPECT_TRUE(stop_refresh(30.0));
  start_refresh();  // once per process: a stopped refresh is not started again
  EXPECT_EQ(sim::http_requests(sim().root()).size(), 2u);
}

}  // namespace
}  // namespace tavrin::update::remote_config
