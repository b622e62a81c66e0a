// Engine.IO framing and the server's ping cycle on manual time, driven through
// the application without a socket (the real client runs in the Node test).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/server/http.h"
#include "app/server/socketio.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/sim/time_control.h"

namespace tavrin::app {
namespace {

class SocketIoTest : public testing::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    platform::sim::clock_control().set_manual(true);
    build({});
  }
  void build(SocketIoOptions options) {
    push_.reset();
    app_ = std::make_unique<Application>();
    push_ = std::make_unique<SocketIoServer>(std::move(options));
    push_->install(*app_);
    push_->on_connect([this](const std::string& sid, const core::Json& auth, const Request&) {
      if (auth.value("token", "") != "good") return false;
      ++connects_;
      push_->emit_to(sid, "hello", core::Json{{"n", 1}});
      return true;
    });
    push_->on_disconnect([this](const std::string& sid) { disconnected_.push_back(sid); });
  }
  // A session that connected the namespace, with the CONNECT answer and the
  // handler's hello taken.
  std::string connected_session() {
    std::string sid = handshake();
    std::string q = "EIO=4&transport=polling&sid=" + sid;
    EXPECT_EQ(call("POST", q, "40{\"token\":\"good\"}").body, "ok");
    EXPECT_EQ(call("GET", q).body.substr(0, 3), "40{");
    return sid;
  }
  void TearDown() override {
    push_.reset();
    app_.reset();
    SimTest::TearDown();
  }
  Response call(const std::string& method, const std::string& query, const std::string& body = "") {
    Request r;
    r.method = method;
    r.path = "/socket.io/";
    r.query = query;
    r.target = "/socket.io/?" + query;
    r.body = body;
    Response res = app_->handle(r);
    if (res.deferred) {
      // A parked poll: answered as soon as something is queued; here only when completed.
      auto out = std::make_shared<std::optional<Response>>();
      res.deferred->on_complete([out](Response x) { *out = std::move(x); });
      if (*out) return std::move(**out);
      Response pending;
      pending.status = 0;
      pending.deferred = res.deferred;
      return pending;
    }
    return res;
  }
  std::string handshake() {
    Response r = call("GET", "EIO=4&transport=polling");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body.substr(0, 1), "0");
    core::Json open = core::Json::parse(r.body.substr(1));
    EXPECT_EQ(open["upgrades"], core::Json::array({"websocket"}));
    EXPECT_EQ(open["pingInterval"], 25000);
    EXPECT_EQ(open["pingTimeout"], 20000);
    EXPECT_EQ(open["maxPayload"], 1000000);
    return open["sid"].get<std::string>();
  }
  std::unique_ptr<Application> app_;
  std::unique_ptr<SocketIoServer> push_;
  std::vector<std::string> disconnected_;
  int connects_ = 0;
};

TEST_F(SocketIoTest, ConnectEventsAndAcksOverPolling) {
  std::string sid = handshake();
  std::string q = "EIO=4&transport=polling&sid=" + sid;
  push_->on_event("echo", [](const std::string&, const core::Json& args, const AckReply& ack) {
    if (ack) ack(args);
  });
  EXPECT_EQ(call("POST", q, "40{\"token\":\"good\"}").body, "ok");
  Response first = call("GET", q);
  ASSERT_EQ(first.body.substr(0, 3), "40{");
  // The CONNECT answer comes before the handler's emit, joined by the record separator.
  EXPECT_NE(first.body.find("}\x1e"
                            "42[\"hello\", {\"n\": 1}]"),
            std::string::npos)
      << first.body;
  EXPECT_EQ(push_->connected_count(), 1u);

  // Two packets in one POST; the ack answers with the same id.
  call("POST", q,
       "3\x1e"
       "427[\"echo\",\"a\",2]");
  EXPECT_EQ(call("GET", q).body, "437[\"a\", 2]");

  Response parked = call("GET", q);
  ASSERT_TRUE(parked.deferred);
  EXPECT_EQ(push_->emit("stats", core::Json{{"cpu", 3}}), 1u);
  EXPECT_TRUE(parked.deferred->completed());
  EXPECT_EQ(call("GET", "EIO=4&transport=polling&sid=nope").status, 400);
  EXPECT_EQ(call("GET", "EIO=3&transport=polling").status, 400);
}

TEST_F(SocketIoTest, RefusedConnectAndPingTimeout) {
  std::string sid = handshake();
  std::string q = "EIO=4&transport=polling&sid=" + sid;
  call("POST", q, "40{\"token\":\"bad\"}");
  EXPECT_EQ(call("GET", q).body, "44{\"message\": \"Connection refused\"}");
  EXPECT_EQ(push_->connected_count(), 0u);
  call("POST", q, "40{\"token\":\"good\"}");
  call("GET", q);
  ASSERT_EQ(push_->connected_count(), 1u);

  // The server pings after the interval; a pong restarts the cycle.
  auto& clock = platform::sim::clock_control();
  clock.advance(std::chrono::milliseconds(25000));
  EXPECT_EQ(call("GET", q).body, "2");
  call("POST", q, "3");
  clock.advance(std::chrono::milliseconds(25000));
  EXPECT_EQ(call("GET", q).body, "2");
  EXPECT_TRUE(disconnected_.empty());
  // No pong within the timeout: the session closes and the client is disconnected.
  clock.advance(std::chrono::milliseconds(20000));
  EXPECT_EQ(disconnected_.size(), 1u);
  EXPECT_EQ(push_->connected_count(), 0u);
  EXPECT_EQ(call("GET", q).status, 400);
}

// A packet that closes the session ends the POST that carried it: nothing after
// it runs, so a CONNECT behind it cannot bring the session back.
TEST_F(SocketIoTest, NothingRunsAfterAClosingPacketInTheSamePost) {
  const std::string connect = "40{\"token\":\"good\"}";
  const char* closers[] = {"1", "9", "4x", "42not json", "451-[\"e\"]", "42{\"not\":\"an event\"}"};
  for (bool connected_first : {false, true}) {
    for (const char* closer : closers) {
      SCOPED_TRACE(std::string(closer) + (connected_first ? " after a connect" : ""));
      connects_ = 0;
      disconnected_.clear();
      std::string q = "EIO=4&transport=polling&sid=" + handshake();
      if (connected_first) {
        call("POST", q, connect);
        call("GET", q);
        ASSERT_EQ(connects_, 1);
      }
      call("POST", q, std::string(closer) + "\x1e" + connect + "\x1e" + connect);
      EXPECT_EQ(connects_, connected_first ? 1 : 0);
      EXPECT_EQ(disconnected_.size(), connected_first ? 1u : 0u);
      EXPECT_EQ(push_->connected_count(), 0u);
      EXPECT_EQ(call("GET", q).status, 400);  // the session is gone
      push_->close_all();
      EXPECT_EQ(push_->connected_count(), 0u);
      EXPECT_EQ(disconnected_.size(), static_cast<std::size_t>(connects_));
    }
  }
}

// A session closed while its connect handler runs (the server stopping) is
// not left connected: the accepted connect is answered by a disconnect.
TEST_F(SocketIoTest, SessionClosedDuringTheConnectHandlerEndsDisconnected) {
  push_->on_connect([this](const std::string&, const core::Json&, const Request&) {
    ++connects_;
    push_->close_all();
    return true;
  });
  std::string q = "EIO=4&transport=polling&sid=" + handshake();
  call("POST", q, "40");
  EXPECT_EQ(connects_, 1);
  EXPECT_EQ(push_->connected_count(), 0u);
  EXPECT_EQ(disconnected_.size(), 1u);
  EXPECT_EQ(push_->emit("stats", core::Json::object()), 0u);
}

// A dashboard that stops polling: of `stats` only the newest waits for it,
// every other event waits in order, and a client too far behind is cut off.
TEST_F(SocketIoTest, AClientThatDoesNotPollKeepsOnlyTheLatestStats) {
  SocketIoOptions options;
  options.max_queued_packets = 6;
  build(options);
  std::string sid = connected_session();
  std::string q = "EIO=4&transport=polling&sid=" + sid;

  for (int i = 0; i < 100; ++i) EXPECT_EQ(push_->emit("stats", core::Json{{"n", i}}, Keep::latest), 1u);
  push_->emit("game_event", core::Json{{"k", 1}});
  for (int i = 100; i < 200; ++i) push_->emit("stats", core::Json{{"n", i}}, Keep::latest);
  push_->emit("game_event", core::Json{{"k", 2}});
  EXPECT_EQ(call("GET", q).body,
            "42[\"game_event\", {\"k\": 1}]\x1e"
            "42[\"stats\", {\"n\": 199}]\x1e"
            "42[\"game_event\", {\"k\": 2}]");

  // Events that all count pile up; past the bound the client is disconnected
  // rather than buffered for.
  for (int i = 0; i < 6; ++i) push_->emit("game_event", core::Json{{"k", i}});
  EXPECT_TRUE(disconnected_.empty());
  push_->emit("game_event", core::Json{{"k", 6}});
  EXPECT_EQ(disconnected_.size(), 1u);
  EXPECT_EQ(push_->connected_count(), 0u);
  EXPECT_EQ(call("GET", q).status, 400);
}

// A session nobody connects (no cookie needed to open one) is closed at the
// connect time-out, well before the ping cycle would end it; one that
// connected in time stays.
TEST_F(SocketIoTest, ASessionThatNeverConnectsEndsAtTheConnectTimeout) {
  SocketIoOptions options;
  options.connect_timeout_ms = 10000;
  build(options);
  std::string idle = handshake();
  std::string joined = connected_session();
  auto& clock = platform::sim::clock_control();

  clock.advance(std::chrono::milliseconds(9000));
  EXPECT_EQ(call("POST", "EIO=4&transport=polling&sid=" + idle, "3").body, "ok");  // still there
  clock.advance(std::chrono::milliseconds(1000));
  EXPECT_EQ(call("GET", "EIO=4&transport=polling&sid=" + idle).status, 400);
  EXPECT_TRUE(disconnected_.empty());  // it never was a connected client
  EXPECT_EQ(push_->connected_count(), 1u);
  push_->emit("stats", core::Json{{"n", 1}}, Keep::latest);
  EXPECT_EQ(call("GET", "EIO=4&transport=polling&sid=" + joined).body, "42[\"stats\", {\"n\": 1}]");
}

}  // namespace
}  // namespace tavrin::app
