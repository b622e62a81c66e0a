// A server for the Socket.IO client tests run by Node: the HTTP application
// with the request frame and the push channel on an ephemeral loopback port.
// Prints "READY <port> <capability>" and serves until its standard input ends.
// Arguments: the ping interval and time-out and the WebSocket deadlines, in ms.
// The server's own code is compiled here with its assertions on, whatever the
// build type, so the attack tests run what a Debug build runs.
//
// Beside the frame it has a stand-in page route ("/?launch=" opens a dashboard
// session and answers its CSRF token as JSON) and these events: "echo" acks
// its arguments, "broadcast" pushes "news" to every client, "ask" asks the
// sender a "question" with an ack and pushes the answer back as "answered".
// GET /test/connected answers the number of connected clients.
#include <chrono>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "app/server/control_plane.h"
#include "app/server/crypto.h"
#include "app/server/http.h"
#include "app/server/http_server.h"
#include "app/server/local_server.h"
#include "app/server/socketio.h"
#include "support/sim_fixture.h"

using namespace tavrin;
using namespace tavrin::app;

namespace {

// Everything is assembled before the server starts, so its threads only ever
// see a finished application: the port is picked first, as the program's own
// start does, and a port taken in between gets another try.
int serve(std::uint16_t port, const SocketIoOptions& options, const ServerOptions& base, bool& retry) {
  Application app;
  SocketIoServer push(options);
  ShutdownGate gate;
  LocalControlPlane plane(LaunchEnvironment{std::to_string(port), "boot", ""}, gate);
  plane.install(app);
  plane.install(push);
  push.install(app);

  push.on_connect([&](const std::string& sid, const core::Json& auth, const Request& handshake) {
    if (!plane.admit_push_connection(auth, handshake)) return false;
    push.emit_to(sid, "connected", core::Json{{"status", "ok"}});
    return true;
  });
  push.on_event("echo", [](const std::string&, const core::Json& args, const AckReply& ack) {
    if (ack) ack(args);
  });
  push.on_event("broadcast", [&](const std::string&, const core::Json& args, const AckReply&) {
    push.emit("news", args.empty() ? core::Json() : args[0]);
  });
  push.on_event("ask", [&](const std::string& sid, const core::Json& args, const AckReply&) {
    push.emit_with_ack(sid, "question", args.empty() ? core::Json() : args[0],
                       [&push, sid](const core::Json& answer) { push.emit_to(sid, "answered", answer); });
  });
  app.get("/", [&](Request& r) {
    if (!plane.consume_dashboard_capability(r.query_value("launch").value_or("")))
      return Response::standard(404);
    r.session.clear();
    r.session.mutable_data()["tavrin_ui"] = true;
    r.session.mutable_data()["tavrin_csrf"] = random_token(32);
    return Response::json(core::Json{{"csrf", r.session.data()["tavrin_csrf"]}});
  });
  app.get("/test/connected", [&](Request&) {
    return Response::json(core::Json{{"connected", push.connected_count()}});
  });

  ServerOptions server_options = base;
  server_options.port = port;
  HttpServer server(app, server_options);
  ServerStart started = server.start();
  if (!started.ok) {
    retry = started.reason == "address_in_use";
    std::cerr << "start failed: " << started.message << "\n";
    return 1;
  }
  std::cout << "READY " << started.port << " " << plane.issue_dashboard_capability() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  server.stop();
  std::cout << "STOPPED" << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  tavrin::testing::ScopedSim sim;
  SocketIoOptions options;
  if (argc > 1) options.ping_interval_ms = std::stoi(argv[1]);
  if (argc > 2) options.ping_timeout_ms = std::stoi(argv[2]);
  // The WebSocket deadlines (handshake, write, close; the idle wait four times
  // as long) and a stranger's idle wait (twice as long), shortened so that an attack on them lasts seconds.
  ServerOptions server_options;
  if (argc > 3) {
    std::chrono::milliseconds t(std::stoi(argv[3]));
    server_options.websocket_handshake_timeout = t;
    server_options.websocket_write_timeout = t;
    server_options.websocket_close_timeout = t;
    server_options.websocket_idle_timeout = 4 * t;
    server_options.untrusted_idle_timeout = 2 * t;
  }
  for (int attempt = 0;; ++attempt) {
    std::uint16_t port = local_server::system_assigned_port("127.0.0.1");
    bool retry = false;
    int code = port == 0 ? 1 : serve(port, options, server_options, retry);
    if (!retry || attempt == 4) return code;
  }
}
