// The HTTP layer over a real loopback socket: routing, hooks, size cap,
// keep-alive, streaming, long-polls, a busy port and a clean stop.
#include <gtest/gtest.h>

// Boost 1.74's Asio uses std::exchange without including <utility>.
#include <utility>

#include <atomic>
#include <boost/asio.hpp>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <thread>

#include "app/server/http.h"
#include "app/server/http_server.h"
#include "app/server/loopback_client.h"
#include "support/sim_fixture.h"

namespace tavrin::app {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;

// Reads off `s` until `want` answers came (counted by their status lines) or
// the connection ends; answers the count.
int count_answers(tcp::socket& s, int want) {
  static constexpr std::string_view kStatusLine = "HTTP/1.1 ";
  int seen = 0;
  std::string tail;
  std::array<char, 65536> buf{};
  while (seen < want) {
    boost::system::error_code ec;
    std::size_t n = s.read_some(net::buffer(buf), ec);
    if (ec) break;
    std::string text = tail + std::string(buf.data(), n);
    for (std::size_t at = text.find(kStatusLine); at != std::string::npos;
         at = text.find(kStatusLine, at + 1))
      ++seen;
    tail = text.substr(text.size() - std::min(text.size(), kStatusLine.size() - 1));
  }
  return seen;
}

// Reads until the server closes the connection; false when `deadline` passed
// first (the connection was then closed here).
bool closed_by_server(net::io_context& ioc, tcp::socket& s, std::chrono::seconds deadline) {
  bool timed_out = false;
  net::steady_timer timer(ioc, deadline);
  timer.async_wait([&](boost::system::error_code e) {
    if (e) return;
    timed_out = true;
    s.close();
  });
  std::array<char, 4096> buf{};
  std::function<void()> more = [&] {
    s.async_read_some(net::buffer(buf), [&](boost::system::error_code e, std::size_t) {
      if (e) return (void)timer.cancel();
      more();
    });
  };
  more();
  ioc.run();
  return !timed_out;
}

class HttpServerTest : public testing::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    app_ = std::make_unique<Application>();
  }
  void TearDown() override {
    if (server_) server_->stop();
    server_.reset();
    app_.reset();
    SimTest::TearDown();
  }
  std::uint16_t serve(int threads = 2, int workers = 4) {
    ServerOptions options{"127.0.0.1", 0, threads, kMaxRequestBody};
    options.workers = workers;
    return serve(options);
  }
  std::uint16_t serve(const ServerOptions& options) {
    server_ = std::make_unique<HttpServer>(*app_, options);
    ServerStart s = server_->start();
    EXPECT_TRUE(s.ok) << s.message;
    return s.port;
  }
  std::unique_ptr<Application> app_;
  std::unique_ptr<HttpServer> server_;
};

TEST_F(HttpServerTest, RoutesPlaceholdersMethodsAndHooksOverTheWire) {
  std::vector<std::string> order;
  std::mutex mu;
  auto note = [&](std::string s) {
    std::lock_guard l(mu);
    order.push_back(std::move(s));
  };
  app_->before_request([&](Request& r) -> std::optional<Response> {
    note("before1");
    if (r.path == "/blocked") return Response::json(core::Json{{"ok", false}}, 403);
    return std::nullopt;
  });
  app_->before_request([&](Request&) -> std::optional<Response> {
    note("before2");
    return std::nullopt;
  });
  app_->after_request([&](Request&, Response& res) { res.headers.set("X-Frame-Options", "DENY"); });
  app_->teardown_request([&](Request&) { note("teardown"); });
  app_->get("/api/module/<mod_id>/status", [](Request& r) {
    return Response::json(core::Json{{"mod", r.param("mod_id")}});
  });
  app_->get("/api/module/audio/status", [](Request&) { return Response::json(core::Json{{"fixed", true}}); });
  app_->get("/api/games/art/<path:filename>",
            [](Request& r) { return Response::text(200, r.param("filename")); });
  app_->route({"GET", "POST"}, "/both", [](Request& r) { return Response::text(200, r.method); });
  app_->get("/boom", [](Request&) -> Response { throw std::runtime_error("boom"); });

  LoopbackClient c(serve());
  ClientResponse r = c.request("GET", "/api/module/cpu/status");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"mod": "cpu"})");
  EXPECT_EQ(r.headers.get("Content-Type"), "application/json");
  EXPECT_EQ(c.request("GET", "/api/module/audio/status").body, R"({"fixed": true})");
  EXPECT_EQ(c.request("GET", "/api/games/art/a/b%20c.png").body, "a/b c.png");
  EXPECT_EQ(c.request("POST", "/both").body, "POST");
  EXPECT_EQ(c.request("GET", "/nothing").status, 404);

  struct Case {
    std::string method, path;
    int status;
  } cases[] = {{"POST", "/api/module/cpu/status", 405}, {"GET", "/blocked", 403}, {"GET", "/boom", 500}};
  for (const auto& k : cases) {
    ClientResponse x = c.request(k.method, k.path);
    EXPECT_EQ(x.status, k.status) << k.path;
    // Refusals and failures carry the after-response headers too.
    EXPECT_EQ(x.headers.get("X-Frame-Options"), "DENY") << k.path;
  }
  EXPECT_EQ(c.request("POST", "/api/module/cpu/status").headers.get("Allow"), "GET");

  {
    std::lock_guard l(mu);
    order.clear();
  }
  c.request("GET", "/blocked");
  c.request("GET", "/both");
  std::lock_guard l(mu);
  // The first hook answered the blocked request: the second never ran, teardown did.
  EXPECT_EQ(order, (std::vector<std::string>{"before1", "teardown", "before1", "before2", "teardown"}));
}

TEST_F(HttpServerTest, StrictJsonRoutesAndTheBodyCap) {
  app_->post(
      "/api/echo", [](Request& r) { return Response::json(r.json()); }, RouteOptions{true});
  app_->post("/api/raw", [](Request& r) { return Response::text(200, std::to_string(r.body.size())); });
  LoopbackClient c(serve());
  const std::vector<std::pair<std::string, std::string>> json_ct = {{"Content-Type", "application/json"}};
  EXPECT_EQ(c.request("POST", "/api/echo", json_ct, R"({"a":1,"b":[true]})").body,
            R"({"a": 1, "b": [true]})");
  EXPECT_EQ(
      c.request("POST", "/api/echo", {{"Content-Type", "application/json; charset=utf-8"}}, "{}").status,
      200);
  EXPECT_EQ(c.request("POST", "/api/echo", {{"Content-Type", "text/plain"}}, "{}").status, 415);
  EXPECT_EQ(c.request("POST", "/api/echo", {}, "{}").status, 415);
  ClientResponse bad = c.request("POST", "/api/echo", json_ct, R"({"a":1,"a":2})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, R"({"ok": false, "message": "The request body is not valid JSON."})");

  EXPECT_EQ(c.request("POST", "/api/raw", {}, std::string(kMaxRequestBody, 'x')).body,
            std::to_string(kMaxRequestBody));
  ClientResponse big = c.request("POST", "/api/raw", {}, std::string(kMaxRequestBody + 1, 'x'));
  EXPECT_EQ(big.status, 413);
  // The connection was closed after the 413; the client opens a new one.
  EXPECT_EQ(c.request("POST", "/api/raw", {}, "abc").body, "3");
}

TEST_F(HttpServerTest, KeepAliveStreamingAndDeferredAnswers) {
  std::shared_ptr<DeferredResponse> parked;
  std::mutex mu;
  std::condition_variable cv;
  app_->after_request([](Request&, Response& r) { r.headers.set("X-After", "1"); });
  app_->get("/download", [](Request&) {
    auto left = std::make_shared<std::size_t>(200000);
    return Response::download(
        [left](char* buf, std::size_t cap) -> std::optional<std::size_t> {
          std::size_t n = std::min(cap, *left);
          std::fill(buf, buf + n, 'z');
          *left -= n;
          return n;
        },
        std::nullopt, "application/octet-stream");
  });
  app_->get("/poll", [&](Request&) {
    Response r;
    r.deferred = std::make_shared<DeferredResponse>();
    {
      std::lock_guard l(mu);
      parked = r.deferred;
    }
    cv.notify_all();
    return r;
  });
  app_->get("/fast", [](Request&) { return Response::text(200, "fast"); });
  std::uint16_t port = serve(1);

  LoopbackClient c(port);
  ClientResponse d = c.request("GET", "/download");
  EXPECT_EQ(d.body, std::string(200000, 'z'));
  EXPECT_EQ(d.headers.get("X-After"), "1");

  // A parked long-poll holds no thread: a one-thread server still answers others.
  std::thread poller([&] {
    LoopbackClient p(port);
    ClientResponse r = p.request("GET", "/poll");
    EXPECT_EQ(r.body, "late");
    EXPECT_EQ(r.headers.get("X-After"), "1");
  });
  {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return parked != nullptr; });
  }
  EXPECT_EQ(c.request("GET", "/fast").body, "fast");
  parked->complete(Response::text(200, "late"));
  poller.join();
}

TEST_F(HttpServerTest, BusyPortIsAnErrorValue) {
  std::uint16_t port = serve();
  Application other;
  HttpServer second(other, ServerOptions{"127.0.0.1", port, 1, kMaxRequestBody});
  ServerStart s = second.start();
  EXPECT_FALSE(s.ok);
  EXPECT_EQ(s.reason, "address_in_use");
}

TEST_F(HttpServerTest, StopFinishesInFlightRequestsAndAnswersParkedPolls) {
  std::atomic<bool> entered{false};
  std::atomic<bool> release{false};
  std::shared_ptr<DeferredResponse> parked = std::make_shared<DeferredResponse>();
  app_->get("/slow", [&](Request&) {
    entered = true;
    while (!release) std::this_thread::yield();
    return Response::text(200, "done");
  });
  std::atomic<bool> polled{false};
  app_->get("/poll", [&](Request&) {
    Response r;
    r.deferred = parked;
    polled = true;
    return r;
  });
  std::uint16_t port = serve(2);
  LoopbackClient idle(port);
  EXPECT_EQ(idle.request("GET", "/nothing").status, 404);  // an idle keep-alive connection stays open

  ClientResponse slow, poll;
  std::thread t1([&] { slow = LoopbackClient(port).request("GET", "/slow"); });
  std::thread t2([&] { poll = LoopbackClient(port).request("GET", "/poll"); });
  while (!entered) std::this_thread::yield();
  while (!polled) std::this_thread::yield();
  std::thread stopper([&] { server_->stop(); });
  release = true;
  stopper.join();
  t1.join();
  t2.join();
  EXPECT_EQ(slow.body, "done");
  EXPECT_EQ(poll.status, 503);
  EXPECT_FALSE(LoopbackClient(port).request("GET", "/slow", {}, {}, 500).ok);
}

// One client pipelining thousands of requests holds one handler at a time,
// and no handler holds an I/O thread: while the first of its requests is
// stuck on a worker, another client's health probe (an I/O-thread route) and
// its own request to the same slow route are answered on a server with a
// single I/O thread.
TEST_F(HttpServerTest, APipeliningClientHoldsOneHandlerAndNoIoThread) {
  constexpr int kPipelined = 3000;
  std::mutex mu;
  std::condition_variable cv;
  int calls = 0, in_flight = 0, most_in_flight = 0;
  bool other_served = false;
  app_->get(
      "/health", [](Request&) { return Response::text(200, "ok"); }, RouteOptions{.on_io_thread = true});
  app_->get("/work", [&](Request& r) {
    if (r.header("X-Client") != "pipeliner") return Response::text(200, "other");
    std::unique_lock l(mu);
    ++calls;
    most_in_flight = std::max(most_in_flight, ++in_flight);
    cv.notify_all();
    // The first one waits (on its worker) until the other client was served.
    if (calls == 1) cv.wait_for(l, std::chrono::seconds(120), [&] { return other_served; });
    --in_flight;
    return Response::text(200, "w");
  });
  std::uint16_t port = serve(1, 2);

  net::io_context ioc;
  tcp::socket pipeliner(ioc);
  pipeliner.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
  std::string all;
  for (int i = 0; i < kPipelined; ++i)
    all += "GET /work HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Client: pipeliner\r\n\r\n";
  std::thread writer([&] {
    boost::system::error_code ec;
    net::write(pipeliner, net::buffer(all), ec);
  });
  std::atomic<int> answered{0};
  std::thread reader([&] { answered = count_answers(pipeliner, kPipelined); });
  {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return calls >= 1; });
  }

  LoopbackClient other(port);
  EXPECT_EQ(other.request("GET", "/health", {}, {}, 60000).body, "ok");
  EXPECT_EQ(other.request("GET", "/work", {{"X-Client", "other"}}, {}, 60000).body, "other");
  EXPECT_EQ(answered.load(), 0);  // the whole pipeline still waits behind its first request
  {
    std::lock_guard l(mu);
    other_served = true;
  }
  cv.notify_all();
  writer.join();
  reader.join();
  EXPECT_EQ(answered.load(), kPipelined);
  std::lock_guard l(mu);
  EXPECT_EQ(calls, kPipelined);
  EXPECT_EQ(most_in_flight, 1);
}

// Handlers on workers run inside the entry wrapper too (a fault dump's route
// label), and their hooks see the request whole; so does work that a handler
// on the I/O thread starts on the workers for its request.
TEST_F(HttpServerTest, WorkerHandlersRunInsideTheEntryWrapper) {
  static thread_local std::string t_wrapped;
  app_->wrap_entry([](const Request& r, const std::function<void()>& run) {
    std::string outer = std::exchange(t_wrapped, r.path);
    run();
    t_wrapped = outer;
  });
  std::atomic<int> torn_down{0};
  app_->teardown_request([&](Request& r) {
    if (r.param("id") == "7") ++torn_down;
  });
  app_->get("/item/<id>", [](Request& r) { return Response::text(200, t_wrapped + " " + r.param("id")); });
  app_->get(
      "/later",
      [this](Request& r) {
        auto later = std::make_shared<DeferredResponse>();
        app_->run_on_workers(r, [later, io_thread = std::this_thread::get_id()] {
          const bool elsewhere = std::this_thread::get_id() != io_thread;
          later->complete(
              Response::text(200, t_wrapped + (elsewhere ? " on a worker" : " on the I/O thread")));
        });
        Response parked;
        parked.deferred = later;
        return parked;
      },
      RouteOptions{.on_io_thread = true});
  std::uint16_t port = serve(1, 1);
  LoopbackClient c(port);
  EXPECT_EQ(c.request("GET", "/item/7").body, "/item/7 7");
  EXPECT_EQ(torn_down.load(), 1);
  EXPECT_EQ(c.request("GET", "/later").body, "/later on a worker");
}

// A client that never finishes a request, or never starts one, and never
// showed a dashboard session, is closed after the short idle wait of strangers.
TEST_F(HttpServerTest, AStrangersIdleOrHalfSentConnectionIsClosed) {
  ServerOptions options{"127.0.0.1", 0, 1, kMaxRequestBody};
  options.untrusted_idle_timeout = std::chrono::milliseconds(200);
  std::uint16_t port = serve(options);
  for (std::string sent : {std::string(), std::string("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n")}) {
    net::io_context ioc;
    tcp::socket s(ioc);
    s.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    if (!sent.empty()) net::write(s, net::buffer(sent));
    EXPECT_TRUE(closed_by_server(ioc, s, std::chrono::seconds(60))) << "sent: " << sent;
  }
}

}  // namespace
}  // namespace tavrin::app
