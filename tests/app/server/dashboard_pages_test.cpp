// The dashboard's page and static routes: template rendering and its escaping,
// the page's capability and session rules, and what the static route refuses.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/server/control_plane.h"
#include "app/server/dashboard_pages.h"
#include "app/server/http.h"
#include "support/sim_files.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/sim/files_control.h"
#include "tavrin/platform/sim/time_control.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::app {
namespace {

using testing::put;

// Rendering is checked directly on strings, and the routes through an Application that runs in the
// test process over simulated files and a simulated clock. The fixture writes small templates and
// static files, installs the control plane and the pages into the application, and tears them down
// in reverse. Its helper builds each request by hand and passes it to the application, so no
// socket or HTTP parser takes part. State moves between requests only by what a test carries over:
// an issued capability, the session cookie and the page's token.
TEST(RenderTemplate, EscapesForTheContextAndRefusesBrokenPlaceholders) {
  core::Json v{{"t", "<a href=\"x\">&'</a>"}, {"b", true}, {"o", {{"k", "</script><!--\u2028é"}}}};
  struct Case {
    const char* text;
    // No value means the whole render fails: an unknown name, an unknown filter or an unclosed
    // placeholder yields no partial text.
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"<p>{{ t }}</p>", "<p>&lt;a href=&quot;x&quot;&gt;&amp;&#x27;&lt;/a&gt;</p>"},
      {"{{t}}|{{ b }}", "&lt;a href=&quot;x&quot;&gt;&amp;&#x27;&lt;/a&gt;|true"},
      {"<x a='{{ o }}'>", "<x a='{&quot;k&quot;: &quot;&lt;/script&gt;&lt;!--\\u2028\\u00e9&quot;}'>"},
      // In a script data block nothing can close the element or start a comment.
      {"{{ o|json }}", "{\"k\": \"\\u003c/script\\u003e\\u003c!--\\u2028\\u00e9\"}"},
      {"{{ t | json }}", "\"\\u003ca href=\\\"x\\\"\\u003e\\u0026'\\u003c/a\\u003e\""},
      {"{ \"a\": {\"b\": 1} }", "{ \"a\": {\"b\": 1} }"},
      {"{{ missing }}", std::nullopt},
      {"{{ t|upper }}", std::nullopt},
      {"{{ t ", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(render_template(c.text, v), c.want) << c.text;
  }
}

constexpr const char* kRes = "C:\\Program Files\\Tavrin";

class DashboardPagesTest : public testing::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    app_ = std::make_unique<Application>();
    // The json filter supplies the quotes around a string, so the template puts none around
    // csrf_token.
    put(platform::winpath::join(kRes, "templates\\index.html"),
        "<script nonce=\"{{ csp_nonce }}\">{\"csrf\": {{ csrf_token|json }}, \"r\": {{ routing_visible|json "
        "}}, "
        "\"p\": {{ ui_preferences|json }}}</script>index");
    put(platform::winpath::join(kRes, "templates\\mini.html"), "mini {{ csrf_token }}");
    put(platform::winpath::join(kRes, "static\\app\\main.js"), "export {};");
    put(platform::winpath::join(kRes, "static\\css\\app.css"), "body{}");
    // Lies inside the resource folder but outside static, as the target for the traversal and link
    // cases.
    put(platform::winpath::join(kRes, "secret.txt"), "not served");
    // The port must match the Host header that get() sends.
    plane_ = std::make_unique<LocalControlPlane>(LaunchEnvironment{"7331", "", ""}, gate_);
    plane_->install(*app_);
    PageSources sources;
    sources.routing_visible = [] { return false; };
    sources.ui_preferences = [] { return core::Json{{"theme", "day"}}; };
    pages_ = std::make_unique<DashboardPages>(*plane_, kRes, sources);
    pages_->install(*app_);
  }
  void TearDown() override {
    pages_.reset();
    plane_.reset();
    app_.reset();
    SimTest::TearDown();
  }
  Response get(const std::string& target, const std::string& cookie = "") {
    Request r;
    r.method = "GET";
    r.target = target;
    std::size_t q = target.find('?');
    // Decoding comes before routing, as %2e%2e must reach the static route as "..". Without a '?',
    // q is npos and the whole target is the path.
    r.path = url_decode(target.substr(0, q), false);
    r.query = q == std::string::npos ? "" : target.substr(q + 1);
    r.headers.set("Host", "127.0.0.1:7331");
    if (!cookie.empty()) r.headers.set("Cookie", cookie);
    return app_->handle(r);
  }
  static std::string session_cookie(const Response& r) {
    // Keeps only the name=value part before the first ';', the form a Cookie request header takes.
    std::string c = r.headers.get("Set-Cookie");
    return c.substr(0, c.find(';'));
  }

  std::unique_ptr<Application> app_;
  // Declared before plane_, which is built with it, so it is destroyed later.
  ShutdownGate gate_;
  std::unique_ptr<LocalControlPlane> plane_;
  std::unique_ptr<DashboardPages> pages_;
};

TEST_F(DashboardPagesTest, CapabilityOpensOneSessionAndThePageCarriesItsValues) {
  EXPECT_EQ(get("/").status, 404);
  EXPECT_EQ(get("/?launch=made-up").status, 404);

  std::string cap = plane_->issue_dashboard_capability();
  Response page = get("/?launch=" + cap);
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.headers.get("Content-Type"), "text/html; charset=utf-8");
  std::string cookie = session_cookie(page);
  ASSERT_FALSE(cookie.empty());
  // The nonce in the markup is the one the policy allows, fresh for every page.
  std::string csp = page.headers.get("Content-Security-Policy");
  std::size_t at = csp.find("'nonce-");
  ASSERT_NE(at, std::string::npos);
  // Skips the seven characters of 'nonce- and takes 24. The next check wants a closing quote right
  // after them in the markup, so a nonce of another length fails.
  std::string nonce = csp.substr(at + 7, 24);
  EXPECT_NE(page.body.find("nonce=\"" + nonce + "\""), std::string::npos);
  std::size_t c = page.body.find("{\"csrf\": \"");
  ASSERT_NE(c, std::string::npos);
  // The offset 10 is the length of {"csrf": " and lands on the token's first character.
  std::string csrf = page.body.substr(c + 10, 43);
  EXPECT_NE(page.body.find("\"r\": false, \"p\": {\"theme\": \"day\"}"), std::string::npos);

  // The spent capability is refused, even with the session; the session alone
  // opens the page, with the same token; "mini" only for exactly "1".
  EXPECT_EQ(get("/?launch=" + cap, cookie).status, 404);
  Response again = get("/", cookie);
  ASSERT_EQ(again.status, 200);
  EXPECT_NE(again.body.find(csrf), std::string::npos);
  EXPECT_EQ(again.headers.get("Cache-Control"), "no-store");
  // The token is HTML-escaped here but JSON-escaped in the index page, so the match also shows
  // that neither escaping alters it.
  EXPECT_NE(get("/?mini=1", cookie).body.find("mini " + csrf), std::string::npos);
  EXPECT_NE(get("/?mini=true", cookie).body.find("index"), std::string::npos);

  // A later capability in the same browser session keeps the session's token.
  Response later = get("/?launch=" + plane_->issue_dashboard_capability(), cookie);
  ASSERT_EQ(later.status, 200);
  EXPECT_NE(later.body.find(csrf), std::string::npos);

  // An expired capability is refused.
  std::string old = plane_->issue_dashboard_capability();
  // Moves the simulated clock, with no real wait. The request after it carries no cookie, so the
  // capability alone decides.
  platform::sim::clock_control().advance(std::chrono::seconds(121));
  EXPECT_EQ(get("/?launch=" + old).status, 404);
}

TEST_F(DashboardPagesTest, StaticFilesOnlyFromTheStaticFolder) {
  // No cookie is sent in this test: static files are served without a session.
  Response js = get("/static/app/main.js");
  ASSERT_EQ(js.status, 200);
  EXPECT_EQ(js.body, "export {};");
  EXPECT_EQ(js.headers.get("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(js.headers.get("Cache-Control"), "no-store");
  EXPECT_EQ(get("/static/css/app.css").headers.get("Content-Type"), "text/css; charset=utf-8");

  // main.js exists, so its ":stream" and "//" forms are refused for their spelling, not as missing
  // files. %5c decodes to a backslash, a separator in Windows paths.
  for (const char* bad : {"/static/../secret.txt", "/static/%2e%2e/secret.txt",
                          "/static/app/..%5c..%5csecret.txt", "/static/app/main.js:stream",
                          "/static/app//main.js", "/static/app/", "/static/missing.js", "/static/app"}) {
    EXPECT_EQ(get(bad).status, 404) << bad;
  }
  // A link inside the static folder is not followed out of it.
  ASSERT_EQ(platform::sim::files_control::plant_symlink(std::string(kRes) + "\\static\\leak.txt",
                                                        std::string(kRes) + "\\secret.txt", false),
            platform::err::success);
  // The requested path is plain and inside static, so its text alone gives no ground for refusal;
  // the link's target does. The assertion above matters, because without the link a 404 would
  // prove nothing.
  EXPECT_EQ(get("/static/leak.txt").status, 404);
}

}  // namespace
}  // namespace tavrin::app
