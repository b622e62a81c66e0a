// Conformance of the Http facility: one table of scripted answers, each case a
// request and its expected outcome, run against the simulated internet and,
// on Windows, against WinHTTP talking to a loopback HTTP listener of the test
// itself (plain http allowed for loopback there). Cases that need a resolver,
// certificates or a proxy skip under Wine with their reason.
#include "tavrin/platform/http.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/platform_fixture.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/platform.h"

#ifdef _WIN32
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#else
#include "support/sim_fixture.h"
#include "tavrin/platform/sim/http_control.h"
#endif

// The table spells its routes as aggregates, leaving the later fields at their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tavrin::platform {
namespace {
namespace http_conformance {

enum class Fault { none, name_not_resolved, cannot_connect, timeout, tls_failure, reset, hang };

// One scripted answer.
struct Route {
  std::string method = "GET";
  std::string path = "/";
  int status = 200;
  std::vector<HttpHeader> headers;
  std::string body;
  // When set, it replaces body with that many bytes of pattern(), so a large answer needs no
  // literal and can be checked byte for byte.
  std::optional<std::uint64_t> generated;  // bytes i % 251
  std::optional<std::string> redirect;
  Fault fault = Fault::none;
  // How much of the body goes out before the fault strikes. With 0, the listener's hang and
  // timeout faults strike before even the status line.
  std::uint64_t after_bytes = 0;
};

// One request as the service received it. The listener fills in the first four fields and leaves
// the proxy ones at their defaults; the simulated service fills in all of them.
struct Seen {
  std::string method;
  std::string target;
  std::vector<HttpHeader> headers;
  std::uint64_t body_length = 0;
  bool system_proxy = false;
  std::optional<std::string> proxy;  // the machine's proxy it went through (sim)

  // Borrows HttpHead's lookup, so request headers are found by the same name rule as response
  // headers.
  std::optional<std::string> header(std::string_view name) const {
    HttpHead h;
    h.headers = headers;
    return h.header(name);
  }
};

// Byte i of the stream is i % 251, so pattern(250, 3) gives 250, 0, 1. The period does not divide
// the usual read sizes: 16384 bytes further on the values are shifted by 69, so swapped or
// repeated pieces show up.
std::string pattern(std::uint64_t offset, std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((offset + i) % 251);
  return out;
}

#ifdef _WIN32
namespace asio = boost::asio;
using asio::ip::tcp;

// A loopback HTTP/1.1 listener answering the scripted routes, one request
// per connection.
class Service {
 public:
  // The name only goes into url(); the socket binds to the loopback address whatever the name is.
  // Port 0 lets the system pick a free port, which is read back before the thread starts. The
  // accept loop is queued first too, because run() would return at once with no work to do.
  explicit Service(std::string name = "127.0.0.1")
      : name_(std::move(name)), acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(io_, accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Service() {
    // Stopping the context makes run() return even while a connection waits on its one-hour timer,
    // so the join does not have to wait for it.
    io_.stop();
    thread_.join();
  }

  static constexpr bool plain = true;
  std::string url(const std::string& path) const {
    return "http://" + name_ + ":" + std::to_string(port_) + path;
  }
  std::string host() const { return name_; }
  // Called on the test's thread while the listener's thread may be searching the routes, hence the
  // lock. Order matters: the first matching route wins.
  void add(Route r) {
    const std::lock_guard lock(mu_);
    routes_.push_back(std::move(r));
  }
  std::vector<Seen> seen() const {
    const std::lock_guard lock(mu_);
    // Returns a copy made under the lock, so the caller can go through it while more requests
    // arrive.
    return seen_;
  }

 private:
  asio::awaitable<void> accept() {
    for (;;) {
      tcp::socket s = co_await acceptor_.async_accept(asio::use_awaitable);
      // Each connection gets its own coroutine, so one that hangs does not keep the next from
      // being accepted.
      asio::co_spawn(io_, serve(std::move(s)), asio::detached);
    }
  }

  // Reads one request, records it, finds its route and writes the answer, or as much of it as the
  // fault allows. An exception, such as the client hanging up midway, ends this connection and is
  // dropped.
  asio::awaitable<void> serve(tcp::socket s) {
    try {
      asio::streambuf buf;
      // The read may bring in more than the head. n counts up to and including the blank line, and
      // what lies beyond it is the start of the body and stays in buf.
      const std::size_t n = co_await asio::async_read_until(s, buf, "\r\n\r\n", asio::use_awaitable);
      std::string head(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + n);
      buf.consume(n);
      Seen seen;
      std::size_t line_end = head.find("\r\n");
      const std::string first = head.substr(0, line_end);
      seen.method = first.substr(0, first.find(' '));
      // The target lies between the first and the last space: in "GET /x HTTP/1.1" these are at 3
      // and 6, so two characters from 4 give "/x".
      seen.target = first.substr(first.find(' ') + 1, first.rfind(' ') - first.find(' ') - 1);
      std::uint64_t length = 0;
      for (std::size_t at = line_end + 2; at < head.size();) {
        const std::size_t end = head.find("\r\n", at);
        // An empty line, where the next line break is at the current position, ends the headers.
        if (end == at || end == std::string::npos) break;
        const std::string line = head.substr(at, end - at);
        const auto colon = line.find(':');
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(value.begin());
        seen.headers.push_back({line.substr(0, colon), value});
        at = end + 2;
      }
      if (auto cl = seen.header("Content-Length")) length = std::stoull(*cl);
      // Only the part of the body not yet in buf is read; waiting for the full length would block
      // on bytes that have already arrived.
      if (length > buf.size())
        co_await asio::async_read(s, buf, asio::transfer_exactly(length - buf.size()), asio::use_awaitable);
      seen.body_length = length;
      std::optional<Route> route;
      {
        // The request is recorded before any answer goes out, so a client that has its answer will
        // find the request in seen(). The block ends the lock before the next co_await, so it is
        // not held while the coroutine is suspended.
        const std::lock_guard lock(mu_);
        seen_.push_back(seen);
        // The query is cut off for matching only; the recorded target keeps it. A route for "/api"
        // thus answers "/api?term=Runner".
        const std::string path = seen.target.substr(0, seen.target.find('?'));
        for (const Route& r : routes_)
          if ((r.method == "*" || r.method == seen.method) && r.path == path) {
            route = r;
            break;
          }
      }
      // A request with no matching route gets a plain 404, so a wrong path or method shows up as a
      // status rather than a hang.
      if (!route) route = Route{"*", "", 404, {}, "Not Found"};
      asio::steady_timer hold(io_);
      // An hour outlasts the time-outs and deadlines the tests set, so in practice the client
      // gives up first or the service is destroyed.
      hold.expires_after(std::chrono::hours(1));
      if (route->fault == Fault::hang || route->fault == Fault::timeout) {
        if (route->after_bytes == 0) co_await hold.async_wait(asio::use_awaitable);
      }
      std::string body = route->generated ? pattern(0, *route->generated) : route->body;
      int status = route->status;
      std::vector<HttpHeader> headers = route->headers;
      if (route->redirect) {
        // A redirect route whose status is outside 300 to 399, such as the default 200, is sent as
        // 302.
        if (status < 300 || status > 399) status = 302;
        headers.push_back({"Location", *route->redirect});
      }
      bool has_length = false;
      bool chunked = false;
      for (const HttpHeader& h : headers) {
        has_length = has_length || h.name == "Content-Length";
        chunked = chunked || (h.name == "Transfer-Encoding" && h.value == "chunked");
      }
      std::string out = "HTTP/1.1 " + std::to_string(status) + " Status\r\n";
      for (const HttpHeader& h : headers) out += h.name + ": " + h.value + "\r\n";
      // The length is that of the whole body even when a fault will cut it short, so the client
      // knows bytes are missing. A route that brings its own Content-Length headers gets no
      // further one.
      if (!has_length && !chunked) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
      out += "Connection: close\r\n\r\n";
      if (chunked) {
        // Chunks of 10000 bytes, their sizes in hexadecimal, then the last one.
        std::string coded;
        // A body of 70000 bytes becomes seven chunks, each headed by 2710, which is 10000 in
        // hexadecimal. The closing chunk of size 0 tells the client that the body is complete.
        for (std::size_t at = 0; at < body.size(); at += 10000) {
          const std::string piece = body.substr(at, 10000);
          char size[16];
          std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
          coded += size + piece + "\r\n";
        }
        body = coded + "0\r\n\r\n";
      }
      // A cut needs both a fault and a byte count; the head is sent in full either way, and only
      // the body is shortened.
      const bool cut = route->fault != Fault::none && route->after_bytes > 0;
      out += cut ? body.substr(0, route->after_bytes) : body;
      co_await asio::async_write(s, asio::buffer(out), asio::use_awaitable);
      if (cut && route->fault == Fault::reset) {
        // With a linger time of zero, close() resets the connection instead of ending it in order,
        // and the client sees an error rather than an early end of data.
        s.set_option(asio::socket_base::linger(true, 0));
        s.close();
        co_return;
      }
      if (cut) co_await hold.async_wait(asio::use_awaitable);
      s.shutdown(tcp::socket::shutdown_both);
    } catch (const std::exception&) {
    }
  }

  std::string name_;
  // Declared before acceptor_, which is constructed from it; members are initialised in the order
  // of their declaration.
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<Route> routes_;
  std::vector<Seen> seen_;
};

class HttpConformance : public testing::PlatformTest {
 protected:
  // The Service is built directly in the caller's variable. That matters here, since its mutex and
  // io_context can be neither copied nor moved.
  Service make(const std::string& name = "127.0.0.1") { return Service(name); }
};
#else
std::string target_of(const std::string& url) {
  const auto p = url.find('/', url.find("://") + 3);
  return p == std::string::npos ? "/" : url.substr(p);
}

// A host of the simulated internet.
class Service {
 public:
  // Publishing at once makes the host exist before it has any route, which is enough for tests
  // that only set a fault on it.
  Service(std::string root, std::string name) : root_(std::move(root)), host_{std::move(name)} { publish(); }

  static constexpr bool plain = false;
  std::string url(const std::string& path) const { return "https://" + host_.host + path; }
  std::string host() const { return host_.host; }
  // Sets a fault on the host as a whole, for failures that come before any route is chosen, such
  // as a refused connection or a failed TLS handshake.
  void fail(Fault f) {
    // The cast carries the bare number over, so Fault must list its values in the same order as
    // SimHttpFault.
    host_.fault = static_cast<sim::SimHttpFault>(f);
    publish();
  }
  void add(const Route& r) {
    sim::SimHttpRoute s;
    s.method = r.method;
    s.path = r.path;
    s.status = r.status;
    s.headers = r.headers;
    s.body = r.body;
    s.generated_size = r.generated;
    s.redirect = r.redirect;
    s.fault = static_cast<sim::SimHttpFault>(r.fault);
    s.after_bytes = r.after_bytes;
    host_.routes.push_back(std::move(s));
    publish();
  }
  std::vector<Seen> seen() const {
    std::vector<Seen> out;
    for (const sim::SimHttpRequest& r : sim::http_requests(root_)) {
      // The simulation's list covers all hosts under this root, so requests to others are left
      // out. The slash after the name keeps "svc.test" from also matching a longer name that
      // begins with it.
      if (r.url.rfind("https://" + host_.host + "/", 0) != 0 &&
          r.url.rfind("http://" + host_.host + "/", 0) != 0)
        continue;
      out.push_back({r.method, target_of(r.url), r.headers, r.body_length, r.system_proxy, r.proxy});
    }
    return out;
  }

 private:
  // host_ is the service's own copy and is handed over whole, so each change to it must be
  // followed by this call to take effect.
  void publish() { sim::set_http_host(root_, host_); }
  std::string root_;
  sim::SimHttpHost host_;
};

class HttpConformance : public testing::SimTest {
 protected:
  // Services made in one test share the simulation's root, so a redirect from one can lead to
  // another.
  Service make(const std::string& name = "svc.test") { return Service(sim().root(), name); }
};
#endif

// A request to `url` as a loopback case needs it.
HttpRequest request_to(const std::string& url) {
  HttpRequest r;
  r.url = url;
  r.user_agent = "Tavrin-conformance/1.0";
  // The loopback listener speaks plain http and must be let through; the simulated hosts use https
  // and need no exception.
  r.allow_http = Service::plain;
  // The machine's proxy settings stay out of it unless a test asks for them. The time-outs below
  // keep a broken exchange from blocking the run.
  r.use_system_proxy = false;
  r.connect_timeout_ms = 5000;
  r.receive_timeout_ms = 10000;
  r.send_timeout_ms = 10000;
  return r;
}

TEST_F(HttpConformance, AGetDeliversTheWholeBodyInPiecesWithItsHeadersInOrder) {
  Service svc = make();
  svc.add({"GET",
           "/big",
           200,
           {{"X-Rep", "one"}, {"Content-Type", "application/octet-stream"}, {"X-Rep", "two"}},
           "",
           1048576});
  HttpRequest r = request_to(svc.url("/big"));
  r.read_size = 16384;
  std::string got;
  std::size_t largest = 0;
  std::optional<HttpHead> head;
  r.on_head = [&](const HttpHead& h) {
    // Nothing may have been delivered yet: the head is reported before the first piece of the
    // body.
    EXPECT_TRUE(got.empty());
    head = h;
    return true;
  };
  r.on_body = [&](std::string_view piece) {
    largest = std::max(largest, piece.size());
    got.append(piece);
    return true;
  };
  const HttpResult res = http().send(r);
  ASSERT_EQ(res.outcome, HttpOutcome::completed) << res.error;
  EXPECT_EQ(res.bytes, 1048576u);
  EXPECT_TRUE(got == pattern(0, 1048576));
  EXPECT_LE(largest, 16384u);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->final_url, svc.url("/big"));
  // At least three, because the server may add headers of its own, such as Content-Length, after
  // the scripted ones.
  ASSERT_GE(head->headers.size(), 3u);
  EXPECT_EQ(head->headers[0], (HttpHeader{"X-Rep", "one"}));
  EXPECT_EQ(head->headers[1], (HttpHeader{"Content-Type", "application/octet-stream"}));
  EXPECT_EQ(head->headers[2], (HttpHeader{"X-Rep", "two"}));
  EXPECT_EQ(head->content_length(), 1048576u);
}

// The chain goes through the forms a Location can take: a path, a full URL, a relative name ("d"
// seen from /c is /d) and a path with a query. The 301, 302, 307 and 308 hops keep the POST and
// its 7-byte body; the 303 at /e turns it into a GET without one.
TEST_F(HttpConformance, RedirectsAreFollowedPerCallAndA303TurnsAPostIntoAGet) {
  Service svc = make();
  svc.add({"*", "/a", 301, {}, "", std::nullopt, "/b"});
  svc.add({"*", "/b", 302, {}, "", std::nullopt, svc.url("/c")});
  svc.add({"*", "/c", 307, {}, "", std::nullopt, "d"});
  svc.add({"*", "/d", 308, {}, "", std::nullopt, "/e?x=1"});
  svc.add({"*", "/e", 303, {}, "", std::nullopt, "/final"});
  svc.add({"GET", "/final", 200, {}, "landed"});
  HttpRequest r = request_to(svc.url("/a"));
  r.method = "POST";
  r.body = "payload";
  r.content_type = "text/plain";
  r.follow_redirects = true;
  std::string body;
  r.on_body = [&](std::string_view p) {
    body.append(p);
    return true;
  };
  const HttpResult res = http().send(r);
  ASSERT_EQ(res.outcome, HttpOutcome::completed) << res.error;
  EXPECT_EQ(res.head.status, 200);
  EXPECT_EQ(res.head.final_url, svc.url("/final"));
  EXPECT_EQ(body, "landed");
  const auto seen = svc.seen();
  ASSERT_EQ(seen.size(), 6u);
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(seen[i].method, "POST") << seen[i].target;
    EXPECT_EQ(seen[i].body_length, 7u);
  }
  EXPECT_EQ(seen[3].target, "/d");
  EXPECT_EQ(seen[4].target, "/e?x=1");
  EXPECT_EQ(seen[5].method, "GET");
  EXPECT_EQ(seen[5].body_length, 0u);

  // Refused: the 3xx answer is the result, and nothing is fetched from its Location.
  HttpRequest refused = request_to(svc.url("/b"));
  const HttpResult own = http().send(refused);
  ASSERT_EQ(own.outcome, HttpOutcome::completed);
  EXPECT_EQ(own.head.status, 302);
  EXPECT_EQ(own.head.location, svc.url("/c"));
  EXPECT_EQ(own.head.final_url, svc.url("/b"));
  // Six requests from the chain and one for /b; a fetch of /c would make it eight.
  EXPECT_EQ(svc.seen().size(), 7u);
}

TEST_F(HttpConformance, TenHopsAreFollowedAndAnEleventhEndsTheRequest) {
  Service svc = make();
  // Routes /h0 to /h10 each point to the next. From /h1 it takes ten hops to reach /h11; from /h0
  // it would take eleven.
  for (int i = 0; i < 11; ++i)
    svc.add({"GET", "/h" + std::to_string(i), 302, {}, "", std::nullopt, "/h" + std::to_string(i + 1)});
  svc.add({"GET", "/h11", 200, {}, "end"});
  HttpRequest ten = request_to(svc.url("/h1"));
  ten.follow_redirects = true;
  const HttpResult ok = http().send(ten);
  EXPECT_EQ(ok.outcome, HttpOutcome::completed);
  EXPECT_EQ(ok.head.final_url, svc.url("/h11"));
  HttpRequest eleven = request_to(svc.url("/h0"));
  eleven.follow_redirects = true;
  EXPECT_EQ(http().send(eleven).outcome, HttpOutcome::too_many_redirects);
  // The first run asks for /h1 to /h11 and the second for /h0 to /h10, eleven requests each.
  EXPECT_EQ(svc.seen().size(), 11u + 11u);  // the eleventh Location is never asked for
}

TEST_F(HttpConformance, AHopFromHttpsToHttpIsNeverFollowed) {
  if (Service::plain) GTEST_SKIP() << "needs an https listener; Wine has no certificate for one here";
  Service svc = make();
  Service plain = make("plain.test");
  svc.add({"GET", "/down", 302, {}, "", std::nullopt, "http://plain.test/x"});
  plain.add({"GET", "/x", 200, {}, "x"});
  HttpRequest r = request_to(svc.url("/down"));
  r.follow_redirects = true;
  // Plain http is allowed on purpose, so the refusal can only come from the step down from https.
  r.allow_http = true;
  EXPECT_EQ(http().send(r).outcome, HttpOutcome::scheme_not_allowed);
  EXPECT_TRUE(plain.seen().empty());
}

TEST_F(HttpConformance, TheAllowListAndTheAddressRulesRefuseBeforeAnythingIsSent) {
  Service svc = make();
  // On the loopback build both services sit on the same address and differ in name and port, so
  // the allow list is tested on the name as written in the URL.
  Service other = make(Service::plain ? "localhost" : "other.test");
  svc.add({"GET", "/away", 302, {}, "", std::nullopt, other.url("/x")});
  svc.add({"GET", "/x", 200, {}, "x"});
  other.add({"GET", "/x", 200, {}, "x"});

  HttpRequest first = request_to(other.url("/x"));
  first.allowed_hosts = {svc.host()};
  EXPECT_EQ(http().send(first).outcome, HttpOutcome::host_not_allowed);
  HttpRequest hop = request_to(svc.url("/away"));
  hop.allowed_hosts = {svc.host()};
  hop.follow_redirects = true;
  EXPECT_EQ(http().send(hop).outcome, HttpOutcome::host_not_allowed);
  EXPECT_TRUE(other.seen().empty());
  // The one request is for /away itself: its host is on the list, and only the redirect target is
  // refused.
  EXPECT_EQ(svc.seen().size(), 1u);

  const std::string base = svc.url("/x");
  // Host and path without the scheme, so the cases can put another scheme or user data in front.
  const std::string scheme_less = base.substr(base.find("://") + 3);
  struct Case {
    std::string url;
    bool allow_http;
    HttpOutcome outcome;
  };
  // The first two cases allow http so that, on the loopback build, it is the user data or the
  // fragment that gets them refused and not the scheme.
  const Case cases[] = {
      {base.substr(0, base.find("://") + 3) + "user:pw@" + scheme_less, true, HttpOutcome::transport},
      {base + "#part", true, HttpOutcome::transport},
      {"ftp://" + scheme_less, true, HttpOutcome::scheme_not_allowed},
      {"http://" + scheme_less, false, HttpOutcome::scheme_not_allowed},
  };
  for (const Case& c : cases) {
    HttpRequest r = request_to(c.url);
    r.allow_http = c.allow_http;
    EXPECT_EQ(http().send(r).outcome, c.outcome) << c.url;
  }
  EXPECT_EQ(svc.seen().size(), 1u);
}

// Each request is set up so that only the limit under test can end it: the other time-outs are far
// longer, and the two size cases answer at once.
TEST_F(HttpConformance, TheSizeCapTheReceiveTimeOutAndTheDeadlinesEndAnExchange) {
  Service svc = make();
  svc.add({"GET", "/declared", 200, {{"Content-Length", "5000"}}, std::string(5000, 'x')});
  svc.add({"GET", "/long", 200, {}, std::string(5000, 'y')});
  svc.add({"GET", "/silent", 200, {}, "", std::nullopt, std::nullopt, Fault::timeout});
  svc.add({"GET", "/stalls", 200, {}, "", 100000, std::nullopt, Fault::hang, 3000});

  HttpRequest early = request_to(svc.url("/declared"));
  early.max_bytes = 4096;
  early.refuse_large_content_length = true;
  bool body_called = false;
  // The assignment also yields true, so the callback notes that it was called and lets the
  // exchange go on.
  early.on_body = [&](std::string_view) { return body_called = true; };
  HttpResult res = http().send(early);
  EXPECT_EQ(res.outcome, HttpOutcome::too_large);
  EXPECT_EQ(res.bytes, 0u);
  EXPECT_FALSE(body_called);

  HttpRequest late = request_to(svc.url("/long"));
  late.max_bytes = 4096;
  // Four full pieces make 4000 bytes and a fifth would pass the cap of 4096. What was delivered
  // before that stays delivered, and bytes reports it.
  late.read_size = 1000;
  std::uint64_t delivered = 0;
  late.on_body = [&](std::string_view p) {
    delivered += p.size();
    return true;
  };
  res = http().send(late);
  EXPECT_EQ(res.outcome, HttpOutcome::too_large);
  EXPECT_LE(delivered, 4096u);
  EXPECT_EQ(res.bytes, delivered);

  HttpRequest silent = request_to(svc.url("/silent"));
  silent.receive_timeout_ms = 300;
  res = http().send(silent);
  EXPECT_EQ(res.outcome, HttpOutcome::transport);
  EXPECT_EQ(res.error, http_err::timeout);

  HttpRequest absolute = request_to(svc.url("/stalls"));
  // This deadline is a reading of the monotonic clock, 300 ms from now. The server sends 3000 of
  // 100000 bytes and then falls silent, and those 3000 still count.
  absolute.deadline_ns = clock().monotonic_ns() + 300'000'000;
  res = http().send(absolute);
  EXPECT_EQ(res.outcome, HttpOutcome::deadline);
  EXPECT_EQ(res.bytes, 3000u);

  HttpRequest from_head = request_to(svc.url("/stalls"));
  // This one is a length of time and not a clock reading, so now is not added.
  from_head.body_deadline_ns = 300'000'000;
  res = http().send(from_head);
  EXPECT_EQ(res.outcome, HttpOutcome::deadline);
  EXPECT_EQ(res.bytes, 3000u);
  EXPECT_EQ(res.head.status, 200);
}

TEST_F(HttpConformance, AStopFromAnotherThreadEndsABlockedReadAndACallbackStopsCleanly) {
  Service svc = make();
  svc.add({"GET", "/never", 200, {}, "", std::nullopt, std::nullopt, Fault::hang});
  svc.add({"GET", "/many", 200, {}, "", 50000});
  std::stop_source stop;
  HttpRequest r = request_to(svc.url("/never"));
  r.stop = stop.get_token();
  r.receive_timeout_ms = 0;  // no time-out at all: only the stop ends it
  std::thread stopper([&] {
    // Waits until the server has the request, so that the stop meets a read in progress. It gives
    // up after 1000 rounds of 10 ms and stops anyway, so send() cannot block for good.
    for (int i = 0; i < 1000 && svc.seen().empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    stop.request_stop();
  });
  const HttpResult res = http().send(r);
  stopper.join();
  EXPECT_EQ(res.outcome, HttpOutcome::cancelled);

  HttpRequest some = request_to(svc.url("/many"));
  some.read_size = 1000;
  int pieces = 0;
  // The third call returns false. That piece has been delivered and counts, which gives 3 times
  // 1000 bytes, and a stop by the callback is still ok().
  some.on_body = [&](std::string_view) { return ++pieces < 3; };
  const HttpResult stopped = http().send(some);
  EXPECT_EQ(stopped.outcome, HttpOutcome::stopped);
  EXPECT_TRUE(stopped.ok());
  EXPECT_EQ(stopped.bytes, 3000u);
}

TEST_F(HttpConformance, ChunkedBodiesRepeatedLengthsAndAStopRaisedBeforeTheCall) {
  Service svc = make();
  svc.add({"GET", "/chunked", 200, {{"Transfer-Encoding", "chunked"}}, "", 70000});
  svc.add({"GET", "/two", 200, {{"Content-Length", "5"}, {"Content-Length", "5"}}, "hello"});
  HttpRequest r = request_to(svc.url("/chunked"));
  std::string got;
  std::optional<HttpHead> head;
  r.on_head = [&](const HttpHead& h) {
    head = h;
    return true;
  };
  r.on_body = [&](std::string_view piece) {
    got.append(piece);
    return true;
  };
  const HttpResult res = http().send(r);
  ASSERT_EQ(res.outcome, HttpOutcome::completed) << res.error;
  EXPECT_TRUE(got == pattern(0, 70000));
  ASSERT_TRUE(head);
  // A chunked answer states no length in advance, so none may be reported.
  EXPECT_FALSE(head->header("Content-Length"));

  // Each occurrence of a repeated header stays apart, Content-Length too.
  HttpRequest two = request_to(svc.url("/two"));
  std::size_t lengths = 0;
  two.on_head = [&](const HttpHead& h) {
    for (const HttpHeader& x : h.headers) lengths += x.name == "Content-Length" ? 1 : 0;
    return true;
  };
  EXPECT_EQ(http().send(two).outcome, HttpOutcome::completed);
  EXPECT_EQ(lengths, 2u);

  // A stop raised before the call: nothing is sent.
  const std::size_t before = svc.seen().size();
  std::stop_source stop;
  // The token is already stopped when send() gets it, which leaves no moment at which a connection
  // could be justified.
  stop.request_stop();
  HttpRequest early = request_to(svc.url("/two"));
  early.stop = stop.get_token();
  EXPECT_EQ(http().send(early).outcome, HttpOutcome::cancelled);
  EXPECT_EQ(svc.seen().size(), before);
}

TEST_F(HttpConformance, TransportFailuresCarryWinHttpCodes) {
  Service svc = make();
  svc.add({"GET", "/cut", 200, {}, "", 100000, std::nullopt, Fault::reset, 20000});
  HttpRequest cut = request_to(svc.url("/cut"));
  HttpResult res = http().send(cut);
  EXPECT_EQ(res.outcome, HttpOutcome::transport);
  EXPECT_EQ(res.error, http_err::connection_error);
  EXPECT_GT(res.bytes, 0u);
  // The reset may discard bytes that arrived but were not yet read, so the count is only bounded
  // and not exact.
  EXPECT_LE(res.bytes, 20000u);

#ifdef _WIN32
  // Nothing listens on a port the test held and closed.
  std::string closed_url;
  {
    asio::io_context io;
    // The acceptor is closed at the end of the block, which leaves a port number that was free a
    // moment ago and that now refuses connections.
    tcp::acceptor a(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    closed_url = "http://127.0.0.1:" + std::to_string(a.local_endpoint().port()) + "/";
  }
  res = http().send(request_to(closed_url));
  EXPECT_EQ(res.outcome, HttpOutcome::transport);
  EXPECT_EQ(res.error, http_err::cannot_connect);
  if (testing::under_wine())
    GTEST_SKIP() << "name resolution and TLS need a resolver and certificates Wine lacks here";
#else
  Service down = make("down.test");
  down.fail(Fault::cannot_connect);
  Service tls = make("tls.test");
  tls.fail(Fault::tls_failure);
  // The first host was never published, so its name does not resolve; the other two exist and
  // carry a fault.
  const std::pair<std::string, WinError> cases[] = {
      {"https://unmodelled.test/", http_err::name_not_resolved},
      {down.url("/"), http_err::cannot_connect},
      {tls.url("/"), http_err::secure_failure},
  };
  for (const auto& [url, code] : cases) {
    res = http().send(request_to(url));
    EXPECT_EQ(res.outcome, HttpOutcome::transport) << url;
    EXPECT_EQ(res.error, code) << url;
  }
#endif
}

TEST_F(HttpConformance, APostSendsItsBodyAndHeadersWithoutExpectCookiesOrCompression) {
  Service svc = make();
  svc.add({"POST", "/up", 200, {{"Set-Cookie", "session=abc; Path=/"}}, "thanks"});
  HttpRequest r = request_to(svc.url("/up"));
  r.method = "POST";
  // At 4 MiB the body is large enough that some clients would announce it with an Expect header
  // and wait. The listener sends no interim answer, so such a wait would show.
  r.body = std::string(4 * 1048576, 'u');
  r.content_type = "application/octet-stream";
  r.user_agent = "Probe/2.0";
  HttpResult res = http().send(r);
  ASSERT_EQ(res.outcome, HttpOutcome::completed) << res.error;
  res = http().send(r);  // a second exchange: the cookie of the first is not kept
  ASSERT_EQ(res.outcome, HttpOutcome::completed) << res.error;
  const auto seen = svc.seen();
  ASSERT_EQ(seen.size(), 2u);
  for (const Seen& s : seen) {
    EXPECT_EQ(s.method, "POST");
    EXPECT_EQ(s.body_length, 4u * 1048576u);
    EXPECT_EQ(s.header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(s.header("User-Agent"), "Probe/2.0");
    EXPECT_FALSE(s.header("Expect"));
    EXPECT_FALSE(s.header("Cookie"));
    EXPECT_FALSE(s.header("Accept-Encoding"));
  }
}

TEST_F(HttpConformance, AGetSendsTheCallersHeadersAsGivenAndKeepsNoCookie) {
  // The storefront clients' form: their agent and "Accept-Encoding: identity"
  // of their own, nothing of an earlier answer on the next request.
  Service svc = make();
  svc.add({"GET",
           "/api",
           200,
           {{"Set-Cookie", "session=abc; Path=/"}, {"Content-Type", "application/json"}},
           "{}"});
  HttpRequest r = request_to(svc.url("/api?term=Runner&l=english"));
  r.user_agent = "Tavrin/1.0 (+local game library cover art)";
  r.headers = {{"Accept-Encoding", "identity"}};
  for (int i = 0; i < 2; ++i) {
    std::string body;
    // The callback refers to the string of this round, so it has to be set again for each one; the
    // one from the round before refers to a string that is gone.
    r.on_body = [&body](std::string_view piece) {
      body.append(piece);
      return true;
    };
    const HttpResult res = http().send(r);
    ASSERT_EQ(res.outcome, HttpOutcome::completed) << res.error;
    EXPECT_EQ(res.head.header("Content-Type"), "application/json");
    EXPECT_EQ(body, "{}");
  }
  const auto seen = svc.seen();
  ASSERT_EQ(seen.size(), 2u);
  for (const Seen& s : seen) {
    EXPECT_EQ(s.target, "/api?term=Runner&l=english");
    EXPECT_EQ(s.header("User-Agent"), "Tavrin/1.0 (+local game library cover art)");
    EXPECT_EQ(s.header("Accept-Encoding"), "identity");
    EXPECT_FALSE(s.header("Cookie"));
    EXPECT_FALSE(s.header("Authorization"));
  }
}

// "Tavrin decodes this. " 60 times (1260 bytes), gzip-compressed.
const std::string kGzipped = std::string(
    "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\x0b\x49\x2c\x2b\xca\xcc\x53\x48\x49\x4d\xce\x4f\x49\x2d"
    "\x56\x28\xc9\xc8\x2c\xd6\x53\x08\x19\x15\x1c\x15\x1c\x15\x1c\x15\x1c\x5e\x82\x00\xcd\x0a\x4b\x03"
    "\xec\x04\x00\x00",
    52);

// The same route is fetched three times: decoded, decoded under a cap, and as sent. All three
// collect into got through one callback, so got is cleared in between.
TEST_F(HttpConformance, ACallThatAsksGetsTheBodyDecodedAndCappedDecoded) {
  Service svc = make();
  svc.add({"GET", "/z", 200, {{"Content-Encoding", "gzip"}, {"Content-Type", "text/plain"}}, kGzipped});
  std::string expected;
  for (int i = 0; i < 60; ++i) expected += "Tavrin decodes this. ";
  HttpRequest r = request_to(svc.url("/z"));
  r.decompress = true;
  std::string got;
  r.on_body = [&](std::string_view piece) {
    got.append(piece);
    return true;
  };
  HttpResult res = http().send(r);
  ASSERT_EQ(res.outcome, HttpOutcome::completed) << res.error;
#ifdef _WIN32
  // Wine's WinHTTP has no WINHTTP_OPTION_DECOMPRESSION: it asks for no
  // encoding, and this test's server sends one all the same.
  if (got == kGzipped) GTEST_SKIP() << "this WinHTTP does not decode content encodings";
#endif
  EXPECT_EQ(got, expected);
  // bytes counts what the callback received, 1260, and not the 52 bytes that were sent.
  EXPECT_EQ(res.bytes, expected.size());
  // The cap counts the decoded bytes: more than the wire's, fewer than the body's.
  got.clear();
  r.max_bytes = 1000;
  res = http().send(r);
  EXPECT_EQ(res.outcome, HttpOutcome::too_large);
  // Without the option the encoded bytes arrive as they were sent.
  got.clear();
  HttpRequest plain = request_to(svc.url("/z"));
  // The copied callback still refers to got, so the encoded bytes land there too.
  plain.on_body = r.on_body;
  res = http().send(plain);
  ASSERT_EQ(res.outcome, HttpOutcome::completed) << res.error;
  EXPECT_EQ(got, kGzipped);
}

TEST_F(HttpConformance, TheSystemProxyIsUsedOrNotAsTheCallSays) {
  if (Service::plain) GTEST_SKIP() << "Wine has no system proxy here to observe the choice with";
#ifndef _WIN32
  Service svc = make();
  svc.add({"GET", "/", 200, {}, "ok"});
  HttpRequest with = request_to(svc.url("/"));
  with.use_system_proxy = true;
  HttpRequest without = request_to(svc.url("/"));
  ASSERT_TRUE(http().send(with).ok());
  ASSERT_TRUE(http().send(without).ok());
  const auto seen = svc.seen();
  ASSERT_EQ(seen.size(), 2u);
  // The service records requests in the order they were sent, so the first is the one with the
  // system settings. No proxy is set yet, and only the choice itself is visible.
  EXPECT_TRUE(seen[0].system_proxy);
  EXPECT_FALSE(seen[1].system_proxy);
  // The machine's proxy carries only the calls that use the system's settings.
  sim::set_http_proxy(sim().root(), "proxy.corp.test:8080");
  // The same two requests are sent again, now with a proxy set, and become entries 2 and 3 of the
  // record.
  ASSERT_TRUE(http().send(with).ok());
  ASSERT_TRUE(http().send(without).ok());
  const auto proxied = svc.seen();
  ASSERT_EQ(proxied.size(), 4u);
  EXPECT_EQ(proxied[2].proxy, "proxy.corp.test:8080");
  EXPECT_FALSE(proxied[3].proxy);
#endif
}

TEST_F(HttpConformance, WithNoProxySetTheSystemSettingsReachTheServiceDirectly) {
  Service svc = make();
  svc.add({"GET", "/", 200, {}, "ok"});
  HttpRequest r = request_to(svc.url("/"));
  // Asks for the system settings where none name a proxy: the request must still arrive, and with
  // no proxy recorded.
  r.use_system_proxy = true;
  std::string body;
  r.on_body = [&](std::string_view piece) {
    body.append(piece);
    return true;
  };
  const HttpResult res = http().send(r);
  ASSERT_TRUE(res.ok()) << outcome_name(res.outcome) << " " << res.error;
  EXPECT_EQ(res.head.status, 200);
  EXPECT_EQ(body, "ok");
  const auto seen = svc.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_FALSE(seen[0].proxy);
}

}  // namespace http_conformance
}  // namespace
}  // namespace tavrin::platform
