// The Engine.IO / Socket.IO decoder, driving a server instance through the
// application as the HTTP server does. The input is a script of steps split
// at 0xFF bytes; a step's first byte says what it is:
//   'G' a poll,  'W' a WebSocket message on the session (after an upgrade),
//   'U' a WebSocket upgrade of the session, 'T' time passing (next byte x 1 s),
//   'D' the server disconnecting the client, 'E' an emit to every client;
//   anything else is a POST of the whole step (packets joined by 0x1E).
// Every accepted CONNECT is matched by exactly one disconnect once the server
// closes every session, and then nothing is left connected.
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/server/http.h"
#include "app/server/socketio.h"
#include "fuzz_support.h"
#include "tavrin/platform/sim/time_control.h"

namespace app = tavrin::app;
using tavrin::core::Json;
using tavrin::fuzz::check;

namespace {

class Peer : public app::WebSocketPeer {
 public:
  void send_text(std::string message) override {
    if (!closed) sent.push_back(std::move(message));
  }
  void close() override { closed = true; }
  std::vector<std::string> sent;
  bool closed = false;
};

struct Socket {
  std::shared_ptr<app::WebSocketHandler> handler;
  std::shared_ptr<Peer> peer;
  bool ended = false;
  void end() {
    if (handler && !ended) handler->on_close();
    ended = true;
  }
};

app::Response call(app::Application& a, const std::string& method, const std::string& query,
                   std::string body) {
  app::Request r;
  r.method = method;
  r.path = "/socket.io/";
  r.query = query;
  r.target = "/socket.io/?" + query;
  r.body = std::move(body);
  r.remote_address = "127.0.0.1";
  app::Response res = a.handle(r);
  if (res.deferred) {
    // A parked poll is left parked; it is answered or dropped when the server closes.
    res.deferred->on_complete([](app::Response) {});
  }
  return res;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  tavrin::fuzz::install_sim();
  auto& clock = tavrin::platform::sim::clock_control();
  clock.set_manual(true);
  std::string_view script = tavrin::fuzz::as_text(data, size);

  int connects = 0;
  int disconnects = 0;
  {
    app::Application application;
    app::SocketIoServer server;
    server.install(application);
    server.on_connect([&](const std::string&, const Json& auth, const app::Request&) {
      if (!auth.is_object() || auth.value("token", "") != "good") return false;
      ++connects;
      return true;
    });
    server.on_disconnect([&](const std::string&) { ++disconnects; });
    server.on_event("echo", [](const std::string&, const Json& args, const app::AckReply& ack) {
      if (ack) ack(args);
    });

    app::Response open = call(application, "GET", "EIO=4&transport=polling", "");
    check(open.status == 200 && open.body.size() > 1 && open.body[0] == '0', "handshake", open.body);
    Json packet = Json::parse(open.body.substr(1));
    const std::string sid = packet["sid"].get<std::string>();
    const std::string q = "EIO=4&transport=polling&sid=" + sid;
    std::vector<Socket> sockets;

    while (!script.empty()) {
      std::size_t cut = script.find('\xff');
      std::string_view step = script.substr(0, cut);
      script = cut == std::string_view::npos ? std::string_view() : script.substr(cut + 1);
      char kind = step.empty() ? 'P' : step[0];
      std::string rest(step.empty() ? std::string_view() : step.substr(1));
      switch (kind) {
        case 'G':
          call(application, "GET", q, "");
          break;
        case 'U': {
          app::Request r;
          r.method = "GET";
          r.path = "/socket.io/";
          r.query = "EIO=4&transport=websocket&sid=" + sid;
          r.target = "/socket.io/?" + r.query;
          r.headers.set("Upgrade", "websocket");
          r.remote_address = "127.0.0.1";
          app::Response refusal;
          Socket s;
          s.handler = application.handle_upgrade(r, refusal);
          if (s.handler) {
            s.peer = std::make_shared<Peer>();
            s.handler->on_open(s.peer);
            sockets.push_back(std::move(s));
          }
          break;
        }
        case 'W':
          if (!sockets.empty() && !sockets.back().ended) {
            Socket& s = sockets.back();
            s.handler->on_message(rest, false);
            if (s.peer->closed) s.end();
          }
          break;
        case 'T':
          clock.advance(std::chrono::seconds(rest.empty() ? 1 : static_cast<unsigned char>(rest[0])));
          call(application, "GET", q, "");
          break;
        case 'D':
          server.disconnect(sid);
          break;
        case 'E':
          server.emit("stats", Json{{"n", rest.size()}});
          break;
        default:
          call(application, "POST", q, std::string(step));
          break;
      }
    }
    application.notify_stopping();
    server.close_all();
    for (Socket& s : sockets) s.end();
    check(server.connected_count() == 0, "a client is still connected after the server closed");
  }
  check(connects == disconnects, "every accepted CONNECT ends in one disconnect",
        std::to_string(connects) + " connects, " + std::to_string(disconnects) + " disconnects");
  return 0;
}
