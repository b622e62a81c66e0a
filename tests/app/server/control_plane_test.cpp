// The request frame: the admission table, capabilities, the boot nonce, the
// security headers, log redaction and the push channel's admission.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/server/control_plane.h"
#include "app/server/http.h"
#include "app/support.h"
#include "core/log_hook.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/environment.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/sim/processes_control.h"
#include "tavrin/platform/sim/session_control.h"
#include "tavrin/platform/sim/time_control.h"
#include "tavrin/platform/sim/tools_control.h"

namespace tavrin::app {
namespace {

// A gate whose state the tests set by hand and which counts its calls. Admits and releases are
// kept apart, so an admission that is never given back shows as a difference between the two.
class FakeGate : public ShutdownAdmission {
 public:
  bool admit() override {
    if (closing) return false;
    ++admits;
    return true;
  }
  bool admit_recovery() override {
    // recovery_open matters only while closing is set; an open gate admits recovery requests
    // either way. A refusal leaves the count untouched.
    if (closing && !recovery_open) return false;
    ++admits;
    return true;
  }
  // Counts without checking for a matching admission, so a release after a refusal would show up
  // in the totals.
  void release() override { ++releases; }
  bool closing = false;
  bool recovery_open = true;
  int admits = 0;
  int releases = 0;
};

constexpr const char* kCsrf = "csrf-token-0123456789";

// Requests go straight into Application::handle without a socket. The fixture's routes all answer
// ok, so a refusal on one of them comes from the frame around the handler.
class ControlPlaneTest : public testing::SimTest {
 protected:
  void TearDown() override {
    // The plane and the application are destroyed while the simulated PC still stands, and the
    // gate, a plain member, outlives both.
    plane_.reset();
    app_.reset();
    SimTest::TearDown();
  }
  void SetUp() override {
    SimTest::SetUp();
    app_ = std::make_unique<Application>();
    // The port 7331 fixes the host and origin the cases must send, "nonce-1" is what the health
    // route answers, and "first-token" is the first launch capability.
    plane_ = std::make_unique<LocalControlPlane>(LaunchEnvironment{"7331", "nonce-1", "first-token"}, gate_);
    plane_->install(*app_);
    // The paths cover a mutation, the recovery request, a read that needs a session, the bare
    // "/api", a page, a static file and a public API path.
    for (const char* p : {"/api/module/cpu/apply", "/api/process-control/resume", "/api/status", "/api", "/",
                          "/static/app.js", "/api/focus"}) {
      app_->route({"GET", "POST"}, p, [](Request&) { return Response::json(core::Json{{"ok", true}}); });
    }
  }

  std::string cookie(bool ui, std::optional<std::string> csrf) {
    // The cookie is encoded by the application's own codec, so it is accepted as genuine and a
    // case can vary just the content. Without a csrf argument the key is left out, which differs
    // from storing an empty token.
    core::Json s = core::Json::object();
    s["tavrin_ui"] = ui;
    if (csrf) s["tavrin_csrf"] = *csrf;
    return "tavrin_session=" + app_->session_codec().encode(s);
  }

  Response send(const std::string& method, const std::string& path,
                std::vector<std::pair<std::string, std::string>> h) {
    Request r;
    r.method = method;
    r.path = path;
    // The target equals the path, so these requests carry no query string.
    r.target = path;
    for (auto& [k, v] : h) r.headers.add(k, v);
    return app_->handle(r);
  }

  // The plane is built on this gate and keeps using it, as later changes to `closing` take effect.
  // Members are destroyed in reverse order, so the gate has to be declared before the plane.
  FakeGate gate_;
  std::unique_ptr<Application> app_;
  std::unique_ptr<LocalControlPlane> plane_;
};

TEST_F(ControlPlaneTest, AdmissionTable) {
  const std::string ok_cookie = cookie(true, kCsrf);
  struct Case {
    std::string name, method, path, host;
    std::string cookie;  // "" none
    // nullopt sends no header, while "" sends an empty one. The "session without csrf" row needs
    // this: an empty token in the session and an empty header are equal, and must still be
    // refused.
    std::optional<std::string> origin, csrf;
    int status;
    // An empty error stands for an admitted request, whose body is not compared.
    std::string error;
  } cases[] = {
      {"page with host", "GET", "/", "127.0.0.1:7331", "", {}, {}, 200, ""},
      {"localhost refused", "GET", "/api/health", "localhost:7331", "", {}, {}, 403, "forbidden_host"},
      {"no port refused", "GET", "/api/health", "127.0.0.1", "", {}, {}, 403, "forbidden_host"},
      {"other port", "GET", "/static/app.js", "127.0.0.1:7332", "", {}, {}, 403, "forbidden_host"},
      {"static needs host only", "GET", "/static/app.js", "127.0.0.1:7331", "", {}, {}, 200, ""},
      {"health public", "GET", "/api/health", "127.0.0.1:7331", "", {}, {}, 200, ""},
      {"focus public", "GET", "/api/focus", "127.0.0.1:7331", "", {}, {}, 200, ""},
      {"api needs session", "GET", "/api/status", "127.0.0.1:7331", "", {}, {}, 403, "ui_session_required"},
      {"exact /api is api", "GET", "/api", "127.0.0.1:7331", "", {}, {}, 403, "ui_session_required"},
      {"ui not true",
       "GET",
       "/api/status",
       "127.0.0.1:7331",
       cookie(false, kCsrf),
       {},
       {},
       403,
       "ui_session_required"},
      {"forged cookie",
       "GET",
       "/api/status",
       "127.0.0.1:7331",
       ok_cookie + "x",
       {},
       {},
       403,
       "ui_session_required"},
      {"get with session", "GET", "/api/status", "127.0.0.1:7331", ok_cookie, {}, {}, 200, ""},
      {"post no origin",
       "POST",
       "/api/module/cpu/apply",
       "127.0.0.1:7331",
       ok_cookie,
       {},
       kCsrf,
       403,
       "forbidden_origin"},
      {"post origin slash", "POST", "/api/module/cpu/apply", "127.0.0.1:7331", ok_cookie,
       "http://127.0.0.1:7331/", kCsrf, 200, ""},
      {"post origin case", "POST", "/api/module/cpu/apply", "127.0.0.1:7331", ok_cookie,
       "HTTP://127.0.0.1:7331", kCsrf, 403, "forbidden_origin"},
      {"post foreign origin", "POST", "/api/module/cpu/apply", "127.0.0.1:7331", ok_cookie,
       "http://evil.test", kCsrf, 403, "forbidden_origin"},
      {"post empty csrf", "POST", "/api/module/cpu/apply", "127.0.0.1:7331", ok_cookie,
       "http://127.0.0.1:7331", "", 403, "csrf_required"},
      {"post wrong csrf", "POST", "/api/module/cpu/apply", "127.0.0.1:7331", ok_cookie,
       "http://127.0.0.1:7331", "nope", 403, "csrf_required"},
      {"session without csrf", "POST", "/api/module/cpu/apply", "127.0.0.1:7331", cookie(true, ""),
       "http://127.0.0.1:7331", "", 403, "csrf_required"},
      {"post admitted", "POST", "/api/module/cpu/apply", "127.0.0.1:7331", ok_cookie, "http://127.0.0.1:7331",
       kCsrf, 200, ""},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<std::string, std::string>> h = {{"Host", c.host}};
    if (!c.cookie.empty()) h.emplace_back("Cookie", c.cookie);
    if (c.origin) h.emplace_back("Origin", *c.origin);
    if (c.csrf) h.emplace_back("X-Tavrin-CSRF", *c.csrf);
    Response r = send(c.method, c.path, h);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (!c.error.empty()) {
      // The body is compared as exact text, including the space after each colon, so a change in
      // the JSON formatting fails here too.
      EXPECT_EQ(r.body, R"({"ok": false, "error": ")" + c.error + "\"}") << c.name;
    }
    // Every answer, refusals included, carries the security headers.
    EXPECT_EQ(r.headers.get("X-Frame-Options"), "DENY") << c.name;
  }
  // Only the two admitted POSTs were counted, and each was released once; GETs never are.
  EXPECT_EQ(gate_.admits, 2);
  // The two are the trailing-slash row and the last row. Refused POSTs never reach the gate, so
  // they add nothing to either count.
  EXPECT_EQ(gate_.releases, 2);
}

TEST_F(ControlPlaneTest, ClosingGateRefusesMutationsButNotReadsOrRecovery) {
  // The order matters: the GET below reuses only the first two entries, Host and Cookie, since a
  // read needs neither origin nor token.
  const std::vector<std::pair<std::string, std::string>> post = {{"Host", "127.0.0.1:7331"},
                                                                 {"Cookie", cookie(true, kCsrf)},
                                                                 {"Origin", "http://127.0.0.1:7331"},
                                                                 {"X-Tavrin-CSRF", kCsrf}};
  gate_.closing = true;
  Response r = send("POST", "/api/module/cpu/apply", post);
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(
      r.body,
      R"({"ok": false, "error": "shutting_down", "message": "Tavrin is finishing current work before quitting."})");
  EXPECT_EQ(send("GET", "/api/status", {post[0], post[1]}).status, 200);
  // The resume path is asked through admit_recovery, which the fake still grants while closing.
  // The same headers on the cpu path were refused just before.
  EXPECT_EQ(send("POST", "/api/process-control/resume", post).status, 200);
  // With recovery shut as well, the resume path gets the same 503 as any other mutation.
  gate_.recovery_open = false;
  EXPECT_EQ(send("POST", "/api/process-control/resume", post).status, 503);
  // Of the four requests only the first resume was admitted: the cpu POST and the second resume
  // were refused, and the GET does not ask the gate. One admission therefore has one release.
  EXPECT_EQ(gate_.admits, 1);
  EXPECT_EQ(gate_.releases, 1);

  // A handler that fails still gives its admission back.
  gate_.closing = false;
  // The route is added after the plane was installed and still passes through the frame. The
  // exception becomes a 500, and the release count goes from 1 to 2.
  app_->post("/api/fails", [](Request&) -> Response { throw std::runtime_error("x"); });
  EXPECT_EQ(send("POST", "/api/fails", post).status, 500);
  EXPECT_EQ(gate_.releases, 2);
}

TEST_F(ControlPlaneTest, CapabilitiesAreSingleUseAndExpire) {
  auto& clock = platform::sim::clock_control();
  // The manual clock moves only when advanced, so the expiry can be tested to the second without
  // waiting.
  clock.set_manual(true);
  // The token given at launch works like an issued capability: the first use succeeds and spends
  // it, so the second fails.
  EXPECT_TRUE(plane_->consume_dashboard_capability("first-token"));
  EXPECT_FALSE(plane_->consume_dashboard_capability("first-token"));
  EXPECT_FALSE(plane_->consume_dashboard_capability(""));

  std::string a = plane_->issue_dashboard_capability();
  EXPECT_EQ(a.size(), 43u);
  clock.advance(std::chrono::seconds(120));
  EXPECT_TRUE(plane_->consume_dashboard_capability(a));  // at the expiry itself still good

  // A new capability is needed because the first one is spent. Its time starts here, so 121
  // seconds later it is one second past the limit of 120.
  std::string b = plane_->issue_dashboard_capability();
  clock.advance(std::chrono::seconds(121));
  EXPECT_FALSE(plane_->consume_dashboard_capability(b));
  EXPECT_FALSE(plane_->consume_dashboard_capability(b));  // and removed
}

TEST_F(ControlPlaneTest, LaunchEnvironmentIsTakenAndTheTokenRemoved) {
  auto& env = platform::environment();
  (void)env.set_environment_variable("PORT", "40123");  // set-up step; the case checks what matters
  (void)env.set_environment_variable("TAVRIN_BOOT_NONCE",
                                     "n0nce");  // set-up step; the case checks what matters
  (void)env.set_environment_variable("TAVRIN_BOOTSTRAP_TOKEN",
                                     "tok");  // set-up step; the case checks what matters
  // One call reads all three variables, and the checks after it look at what is left in the
  // environment.
  LaunchEnvironment e = take_launch_environment();
  EXPECT_EQ(e.port, "40123");
  EXPECT_EQ(e.boot_nonce, "n0nce");
  EXPECT_EQ(e.bootstrap_token, "tok");
  // 203 is the Windows error for a variable that does not exist. The token is a secret to be used
  // once, so it must not stay readable; the port is not removed.
  EXPECT_EQ(env.get_environment_variable("TAVRIN_BOOTSTRAP_TOKEN").error, 203u);
  EXPECT_EQ(env.get_environment_variable("PORT").value, "40123");

  (void)env.set_environment_variable("PORT", std::nullopt);  // set-up step; the case checks what matters
  // Without PORT the default 7331 is taken.
  EXPECT_EQ(take_launch_environment().port, "7331");
  LocalControlPlane plane(take_launch_environment(), gate_);
  // Host and origin are derived from the port, and they are the values an incoming request is
  // compared with.
  EXPECT_EQ(plane.local_host(), "127.0.0.1:7331");
  EXPECT_EQ(plane.local_origin(), "http://127.0.0.1:7331");
}

TEST_F(ControlPlaneTest, HealthAnswersTheBootNonceAndHeadersFollowThePath) {
  // This response is kept: the header checks further down read from it, not from the later
  // requests.
  Response r = send("GET", "/api/health", {{"Host", "127.0.0.1:7331"}});
  EXPECT_EQ(r.body, R"({"ok": true, "boot": "nonce-1"})");
  // The nonce can be replaced after construction, and an empty one is answered as an empty string,
  // not left out.
  plane_->set_boot_nonce("");
  EXPECT_EQ(send("GET", "/api/health", {{"Host", "127.0.0.1:7331"}}).body, R"({"ok": true, "boot": ""})");

  // The port appears in connect-src because the page's WebSocket goes back to the same server. The
  // whole policy is compared, so an added or reordered directive fails as well.
  EXPECT_EQ(
      r.headers.get("Content-Security-Policy"),
      "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
      "connect-src 'self' ws://127.0.0.1:7331; object-src 'none'; base-uri 'none'; frame-ancestors 'none'; "
      "form-action 'self'");
  EXPECT_EQ(r.headers.get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r.headers.get("Referrer-Policy"), "no-referrer");
  EXPECT_EQ(r.headers.get("Cross-Origin-Resource-Policy"), "same-origin");
  EXPECT_EQ(r.headers.get("Permissions-Policy"), "camera=(), geolocation=(), microphone=()");
  EXPECT_EQ(r.headers.get("Cache-Control"), "no-store");
  EXPECT_EQ(send("GET", "/static/app.js", {{"Host", "127.0.0.1:7331"}}).headers.get("Cache-Control"),
            "no-store");
  // No-store is set for API and static paths, but not for other pages. No route is registered for
  // this path, so the answer comes without a handler.
  EXPECT_FALSE(send("GET", "/other", {{"Host", "127.0.0.1:7331"}}).headers.has("Cache-Control"));

  // The page's nonce joins script-src on that response only.
  app_->get("/page", [](Request& q) {
    // The handler hands its nonce to the frame through a note on the request, and the frame reads
    // it when it builds the policy. The health answer above had no note, and its script-src held
    // only 'self'.
    q.set_note(LocalControlPlane::kCspNonceNote, "abc123");
    return Response::text(200, "page");
  });
  EXPECT_NE(send("GET", "/page", {{"Host", "127.0.0.1:7331"}})
                .headers.get("Content-Security-Policy")
                .find("script-src 'self' 'nonce-abc123'; "),
            std::string::npos);
}

TEST_F(ControlPlaneTest, RequestLogRedactsLaunchCapabilities) {
  // The parameter has to follow "?" or "&", so "xlaunch=A" and text without a query stay as they
  // are. The value ends at "&", a space or a quote: "launch=A'b" becomes "launch=<redacted>'b". An
  // empty value is marked too, and the parameters around it are kept.
  struct Case {
    std::string in, out;
  } cases[] = {
      {R"("GET /?launch=SECRET HTTP/1.1" 200 -)", R"("GET /?launch=<redacted> HTTP/1.1" 200 -)"},
      {R"("GET /?mini=1&launch=SECRET&x=2 HTTP/1.1")", R"("GET /?mini=1&launch=<redacted>&x=2 HTTP/1.1")"},
      {"/?launch=A'b", "/?launch=<redacted>'b"},
      {"/?xlaunch=A&launch=", "/?xlaunch=A&launch=<redacted>"},
      {"no query launch=A", "no query launch=A"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_launch_capability(c.in), c.out) << c.in;

  std::vector<std::string> lines;
  // Only records of the "http" logger are collected. The sink holds a reference to the local
  // `lines`, so the previous sink has to be put back before the test returns.
  auto prev = core::log_hook::set_sink([&](const core::log_hook::Record& r) {
    if (r.logger == "http") lines.push_back(r.message);
  });
  // The request line is logged at info level here, so that handling the request produces a record.
  app_->set_request_log_level(core::log_hook::Level::info);
  Request r;
  r.method = "GET";
  r.path = "/";
  // The query is only in the target, and the log line is built from the target. That is where a
  // capability could leak.
  r.target = "/?launch=first-token&mini=1";
  r.remote_address = "127.0.0.1";
  r.headers.add("Host", "127.0.0.1:7331");
  app_->handle(r);
  core::log_hook::set_sink(prev);
  ASSERT_EQ(lines.size(), 1u);
  // "first-token" is gone from the line while "mini=1" remains, which shows that the redaction
  // runs on the real log path and not just in the helper.
  EXPECT_EQ(lines[0], R"(127.0.0.1 - - "GET /?launch=<redacted>&mini=1 HTTP/1.1" 200 -)");
}

// Push access has two stages. The handshake checks Host and Origin, and the connection then checks
// the session and its token.
TEST_F(ControlPlaneTest, PushAdmissionNeedsHostOriginSessionAndCsrf) {
  Request hs;
  hs.headers.add("Host", "127.0.0.1:7331");
  // A handshake without an Origin is admitted, but an Origin that is sent has to match.
  EXPECT_TRUE(plane_->admit_push_handshake(hs));
  hs.headers.add("Origin", "http://127.0.0.1:7331");
  EXPECT_TRUE(plane_->admit_push_handshake(hs));
  hs.headers.set("Origin", "http://evil.test");
  EXPECT_FALSE(plane_->admit_push_handshake(hs));
  // Origin is removed again so that the wrong host is the only reason left for the refusal.
  hs.headers.remove("Origin");
  hs.headers.set("Host", "localhost:7331");
  EXPECT_FALSE(plane_->admit_push_handshake(hs));

  Request s;
  // The session is written directly, without a cookie, so only its content is under test.
  s.session.mutable_data() = core::Json{{"tavrin_ui", true}, {"tavrin_csrf", kCsrf}};
  EXPECT_TRUE(plane_->admit_push_connection(core::Json{{"csrf", kCsrf}}, s));
  // Null, an object without the token, a wrong token, a number and an array must all be refused
  // without an exception, since the client chooses the shape of this value.
  for (const core::Json& auth : {core::Json(), core::Json::object(), core::Json{{"csrf", "wrong"}},
                                 core::Json{{"csrf", 5}}, core::Json::array({kCsrf})}) {
    EXPECT_FALSE(plane_->admit_push_connection(auth, s)) << auth.dump();
  }
  // tavrin_ui has to be the boolean true; the number 1 is not accepted in its place.
  s.session.mutable_data() = core::Json{{"tavrin_ui", 1}, {"tavrin_csrf", kCsrf}};
  EXPECT_FALSE(plane_->admit_push_connection(core::Json{{"csrf", kCsrf}}, s));
  // Two empty tokens are equal, but a session without a real token admits nobody.
  s.session.mutable_data() = core::Json{{"tavrin_ui", true}, {"tavrin_csrf", ""}};
  EXPECT_FALSE(plane_->admit_push_connection(core::Json{{"csrf", ""}}, s));
}

// The application's own gate behind the frame: once closing, mutations are
// refused while reads go on, and a recovery request is admitted until the
// gate's cleanup starts.
TEST_F(ControlPlaneTest, ShutdownGateAdmitsRecoveryUntilCleanupStarts) {
  ShutdownGate gate;
  Application app;
  // A separate application and plane are built here because the fixture's plane is tied to the
  // fake gate.
  LocalControlPlane plane(LaunchEnvironment{"7331", "nonce-1", ""}, gate);
  plane.install(app);
  for (const char* p : {"/api/module/cpu/apply", "/api/process-control/resume", "/api/status"}) {
    app.route({"GET", "POST"}, p, [](Request&) { return Response::json(core::Json{{"ok", true}}); });
  }
  core::Json session = core::Json::object();
  session["tavrin_ui"] = true;
  session["tavrin_csrf"] = kCsrf;
  const std::vector<std::pair<std::string, std::string>> post = {
      {"Host", "127.0.0.1:7331"},
      {"Cookie", "tavrin_session=" + app.session_codec().encode(session)},
      {"Origin", "http://127.0.0.1:7331"},
      {"X-Tavrin-CSRF", kCsrf}};
  auto call = [&](const std::string& method, const std::string& path) {
    Request r;
    r.method = method;
    r.path = path;
    r.target = path;
    // The full set of headers goes on every request, reads included, so the gate is the only thing
    // that can change the answer.
    for (auto& [k, v] : post) r.headers.add(k, v);
    return app.handle(r).status;
  };

  EXPECT_EQ(call("POST", "/api/module/cpu/apply"), 200);
  // From here the gate is closing but no cleanup has started, which is the stage in which recovery
  // is still let through.
  gate.begin();
  EXPECT_EQ(call("POST", "/api/module/cpu/apply"), 503);
  EXPECT_EQ(call("GET", "/api/status"), 200);
  EXPECT_EQ(call("POST", "/api/process-control/resume"), 200);
  // The resume request was admitted and has finished, so the count of admissions still held is
  // back at zero.
  EXPECT_EQ(gate.admitted(), 0);

  // While a preparation runs, the recovery path is refused too.
  struct Services : ShutdownApplication, MemoryPreparationShutdown {
    // Called from inside prepare_shutdown, this lets the test send a request at the moment the
    // cleanup is under way. The other services are null or idle and give the gate nothing else to
    // stop.
    std::function<void()> during;
    StoppableWorker* watchdog() override { return nullptr; }
    GameModeShutdown* game_mode() override { return nullptr; }
    ArtWorkerShutdown* art_worker() override { return nullptr; }
    bool benchmark_slot_busy() override { return false; }
    void cancel(const std::string&) override {}
    bool prepare_shutdown(double) override {
      during();
      return true;
    }
  } services;
  int during_status = 0;
  // The status is only stored here and checked after prepare returns. It starts at 0, so a
  // callback that never ran would fail the check too.
  services.during = [&] { during_status = call("POST", "/api/process-control/resume"); };
  ShutdownServices loaded;
  // The same object is passed as the application and as the memory preparation, which is how the
  // gate comes to call `during`.
  loaded.memory_preparation = &services;
  EXPECT_TRUE(gate.prepare(&services, loaded).ready);
  EXPECT_EQ(during_status, 503);
  // Ready is terminal: refused from now on.
  EXPECT_EQ(call("POST", "/api/process-control/resume"), 503);
}

}  // namespace
}  // namespace tavrin::app

namespace tavrin::app {
namespace {

// These cases use the routes that come with the frame itself, so nothing is registered for them
// beyond what the base fixture does.
class FrameRoutesTest : public ControlPlaneTest {
 protected:
  // Sends a POST with valid host, session, origin and token, so a refusal comes from the route and
  // not from the admission checks.
  Response post(const std::string& path, const std::string& body) {
    Request r;
    r.method = "POST";
    r.path = path;
    r.target = path;
    r.headers.add("Host", "127.0.0.1:7331");
    r.headers.add("Cookie", cookie(true, kCsrf));
    r.headers.add("Origin", "http://127.0.0.1:7331");
    r.headers.add("X-Tavrin-CSRF", kCsrf);
    r.headers.add("Content-Type", "application/json");
    r.body = body;
    return app_->handle(r);
  }
  // The stand-in shell's starts, waited for (it is a real child).
  std::vector<platform::sim::ToolCall> explorer_calls(std::size_t want) {
    std::vector<platform::sim::ToolCall> calls;
    // Waits up to 400 rounds of 25 ms, about 10 seconds. The full list is read anew each round, so
    // the old matches are cleared first. With `want` at 0 the first reading is returned without a
    // wait.
    for (int i = 0; i < 400; ++i) {
      calls.clear();
      for (auto& c : platform::sim::tool_calls(sim().root()))
        if (c.tool == "explorer") calls.push_back(c);
      if (calls.size() >= want) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return calls;
  }
};

TEST_F(FrameRoutesTest, OpenExternalHandsOnlyPublicHttpsLinksToTheShell) {
  const char* refusal = R"({"ok": false, "message": "Only public HTTPS links can be opened."})";
  // Besides the wrong scheme, the list has a loopback address, a user name in the link, a local
  // file, a url that is not text, a missing url, an array, a body that is not JSON and an empty
  // body. All get the same refusal.
  for (const char* body :
       {R"({"url": "http://example.com/"})", R"({"url": "https://127.0.0.1/"})",
        R"({"url": "https://user@example.com/"})", R"({"url": "file:///C:/x"})", R"({"url": 5})",
        R"({"link": "https://example.com/"})", R"(["https://example.com/"])", "https://example.com/", ""}) {
    Response r = post("/api/open-external", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.body, refusal) << body;
  }
  EXPECT_TRUE(explorer_calls(0).empty());

  Response r = post("/api/open-external", R"({"url": "https://example.com/help?x=1"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"ok": true, "opened": "https://example.com/help?x=1"})");
  auto calls = explorer_calls(1);
  // Exactly one start is expected, so a start caused by one of the refused bodies would be noticed
  // here as well.
  ASSERT_EQ(calls.size(), 1u);
  // The link arrives as a single argument with its query unchanged.
  EXPECT_EQ(calls[0].args, std::vector<std::string>{"https://example.com/help?x=1"});
  EXPECT_TRUE(platform::sim::elevated_launches(sim().root()).empty());  // no browser of its own

  // Without a running desktop shell the elevated process refuses to start one.
  ASSERT_TRUE(platform::sim::end_process(sim().root(), 4520));
  r = post("/api/open-external", R"({"url": "https://example.com/"})");
  EXPECT_EQ(r.status, 200);
  // The link itself was acceptable, so the status stays 200, and "ok" false reports that it was
  // not opened.
  EXPECT_EQ(r.body, R"({"ok": false, "opened": "https://example.com/"})");
  // The one call is the earlier one, which is already recorded, so this returns at once; the
  // second link added none.
  EXPECT_EQ(explorer_calls(1).size(), 1u);
}

TEST_F(FrameRoutesTest, SupportAnswersTheSupportRecordInTheSession) {
  Request r;
  r.method = "GET";
  r.path = r.target = "/api/support";
  r.headers.add("Host", "127.0.0.1:7331");
  EXPECT_EQ(app_->handle(r).status, 403);  // not public
  // The same request is sent again with only the cookie added, so the session alone makes the
  // difference between 403 and 200.
  r.headers.add("Cookie", cookie(true, kCsrf));
  Response answer = app_->handle(r);
  EXPECT_EQ(answer.status, 200);
  // Both sides are parsed again before comparing, so key order and spacing do not matter, only the
  // content.
  EXPECT_EQ(nlohmann::json::parse(answer.body), nlohmann::json::parse(support::info().dump()));
  EXPECT_EQ(nlohmann::json::parse(answer.body)["channels"].size(), 2u);
}

}  // namespace
}  // namespace tavrin::app
