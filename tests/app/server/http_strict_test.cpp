// Strict HTTP at the wire: malformed requests are answered (400 or 431) and
// then closed, never closed in silence; a body over the cap is answered after
// the admission; the push channel's upgrade takes its own path only, and its
// frames no longer than the maximum it advertises.
#include <gtest/gtest.h>
#include <cstdint>

// Boost 1.74's Asio uses std::exchange without including <utility>.
#include <utility>

// Beast's response parser (the WebSocket client here) trips GCC's
// maybe-uninitialized analysis on a boost::optional at -O2.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>
#include <string>

#include "app/runtime_shutdown.h"
#include "app/server/control_plane.h"
#include "app/server/http.h"
#include "app/server/http_server.h"
#include "app/server/socketio.h"
#include "support/sim_fixture.h"

namespace tavrin::app {
namespace {

namespace net = boost::asio;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;

// Sends `bytes` on a fresh connection and reads until the server closes it
// (or 30 s pass); answers everything that came back.
std::string exchange(std::uint16_t port, const std::string& bytes) {
  net::io_context ioc;
  tcp::socket s(ioc);
  s.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
  std::string out;
  boost::system::error_code ec;
  net::write(s, net::buffer(bytes), ec);
  std::array<char, 4096> buf{};
  net::steady_timer deadline(ioc, std::chrono::seconds(30));
  deadline.async_wait([&](boost::system::error_code e) {
    if (!e) s.close();
  });
  std::function<void()> more = [&] {
    s.async_read_some(net::buffer(buf), [&](boost::system::error_code e, std::size_t n) {
      out.append(buf.data(), n);
      if (e) {
        deadline.cancel();
        return;
      }
      more();
    });
  };
  more();
  ioc.run();
  return out;
}

int status_of(const std::string& answer) {
  if (answer.rfind("HTTP/1.1 ", 0) != 0 || answer.size() < 12) return 0;
  return std::stoi(answer.substr(9, 3));
}

class HttpStrictTest : public testing::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    port_ = local_server_port();
    app_ = std::make_unique<Application>();
    SocketIoOptions so;
    so.ping_interval_ms = 200;
    push_ = std::make_unique<SocketIoServer>(so);
    plane_ = std::make_unique<LocalControlPlane>(LaunchEnvironment{std::to_string(port_), "boot", ""}, gate_);
    plane_->install(*app_);
    plane_->install(*push_);
    push_->install(*app_);
    app_->route({"GET", "POST"}, "/upload",
                [](Request& r) { return Response::text(200, std::to_string(r.body.size())); });
    server_ = std::make_unique<HttpServer>(*app_, ServerOptions{"127.0.0.1", port_, 2, kMaxRequestBody});
    ServerStart s = server_->start();
    ASSERT_TRUE(s.ok) << s.message;
  }
  void TearDown() override {
    if (server_) server_->stop();
    server_.reset();
    push_.reset();
    plane_.reset();
    app_.reset();
    SimTest::TearDown();
  }
  static std::uint16_t local_server_port() {
    net::io_context ioc;
    tcp::acceptor a(ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    return a.local_endpoint().port();
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

  std::uint16_t port_ = 0;
  ShutdownGate gate_;
  std::unique_ptr<Application> app_;
  std::unique_ptr<SocketIoServer> push_;
  std::unique_ptr<LocalControlPlane> plane_;
  std::unique_ptr<HttpServer> server_;
};

TEST_F(HttpStrictTest, MalformedRequestsAreAnsweredThenClosed) {
  const std::string h = "Host: " + host() + "\r\n";
  const std::string big(kMaxRequestBody + 1, 'x');
  struct Case {
    std::string what;
    std::string bytes;
    int status;
  } cases[] = {
      {"well formed", "GET /api/health HTTP/1.1\r\n" + h + "Connection: close\r\n\r\n", 200},
      {"two Host fields", "GET /api/health HTTP/1.1\r\n" + h + h + "\r\n", 400},
      {"two Host fields, the first foreign", "GET /api/health HTTP/1.1\r\nHost: example.com\r\n" + h + "\r\n",
       400},
      {"Content-Length with chunked",
       "POST /upload HTTP/1.1\r\n" + h +
           "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       400},
      {"two Content-Lengths",
       "POST /upload HTTP/1.1\r\n" + h + "Content-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", 400},
      {"two equal Content-Lengths",
       "POST /upload HTTP/1.1\r\n" + h + "Content-Length: 3\r\nContent-Length: 3\r\n\r\nabc", 400},
      {"one Content-Length with two values",
       "POST /upload HTTP/1.1\r\n" + h + "Content-Length: 3, 3\r\n\r\nabc", 400},
      {"bad chunk size",
       "POST /upload HTTP/1.1\r\n" + h + "Transfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n", 400},
      {"bare LF", "GET /api/health HTTP/1.1\n" + h + "\n", 400},
      {"bare LF in the fields", "GET /api/health HTTP/1.1\r\nHost: " + host() + "\nX-A: 1\r\n\r\n", 400},
      {"NUL in a field", "GET /api/health HTTP/1.1\r\n" + h + std::string("X-A: a\0b\r\n\r\n", 11), 400},
      {"header over the limit",
       "GET /api/health HTTP/1.1\r\n" + h + "X-A: " + std::string(70000, 'a') + "\r\n\r\n", 431},
      {"body over the cap",
       "POST /upload HTTP/1.1\r\n" + h + "Content-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big,
       413},
      // The admission comes before the size: a foreign Host or a missing
      // session is answered as such, whatever the body.
      {"body over the cap, foreign Host",
       "POST /upload HTTP/1.1\r\nHost: 127.0.0.1:1\r\nContent-Length: " + std::to_string(big.size()) +
           "\r\n\r\n" + big,
       403},
      {"body over the cap, no session",
       "POST /api/anything HTTP/1.1\r\n" + h + "Content-Length: " + std::to_string(big.size()) + "\r\n\r\n" +
           big,
       403},
      {"upgrade on a longer path",
       "GET /socket.iox?EIO=4&transport=websocket HTTP/1.1\r\n" + h +
           "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
       404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string answer = exchange(port_, c.bytes);
    EXPECT_EQ(status_of(answer), c.status) << answer.substr(0, 2000);
    if (c.status != 200) {
      // The refusal carries the security headers and ends the connection.
      EXPECT_NE(answer.find("X-Frame-Options: DENY"), std::string::npos);
      EXPECT_NE(answer.find("Connection: close"), std::string::npos);
    }
    if (c.status == 403) {
      EXPECT_NE(answer.find("\"ok\": false"), std::string::npos);
    }
  }
}

TEST_F(HttpStrictTest, WebSocketTakesTheSocketIoPathAndItsAdvertisedFrameSize) {
  net::io_context ioc;
  auto open = [&](websocket::stream<tcp::socket>& ws) {
    ws.next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port_));
    ws.handshake(host(), "/socket.io/?EIO=4&transport=websocket");
    boost::beast::flat_buffer b;
    ws.read(b);
    std::string first = boost::beast::buffers_to_string(b.data());
    ASSERT_EQ(first.substr(0, 1), "0");
    core::Json o = core::Json::parse(first.substr(1));
    EXPECT_EQ(o["maxPayload"], 1000000);
  };
  {
    // A message of exactly the maximum is taken (a noop packet), and the
    // session goes on: the next ping arrives.
    websocket::stream<tcp::socket> ws(ioc);
    open(ws);
    ws.write_buffer_bytes(65536);
    ws.text(true);
    ws.write(net::buffer("6" + std::string(999999, 'x')));
    boost::beast::flat_buffer b;
    ws.read(b);
    EXPECT_EQ(boost::beast::buffers_to_string(b.data()), "2");
  }
  {
    websocket::stream<tcp::socket> ws(ioc);
    open(ws);
    // Only the header of a one-byte-too-long text frame is sent: the server
    // refuses the message from its header, and a client still writing the
    // rest when the server closes would get a reset instead of the close.
    const std::uint64_t length = 1000001;
    std::string header = {static_cast<char>(0x81), static_cast<char>(0x80 | 127)};
    for (int shift = 56; shift >= 0; shift -= 8)
      header.push_back(static_cast<char>((length >> shift) & 0xff));
    header.append(4, '\x5a');  // the mask key
    boost::system::error_code ec;
    net::write(ws.next_layer(), net::buffer(header), ec);
    ASSERT_FALSE(ec) << ec.message();
    boost::beast::flat_buffer b;
    // Pings may come first; the connection then fails with "too big".
    for (int i = 0; i < 100 && !ec; ++i) {
      b.consume(b.size());
      ws.read(b, ec);
    }
    EXPECT_EQ(ec, websocket::error::closed);
    EXPECT_EQ(ws.reason().code, websocket::close_code::too_big);
  }
}

}  // namespace
}  // namespace tavrin::app
