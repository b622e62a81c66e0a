// The push channel: an Engine.IO v4 / Socket.IO v5 server on the application's
// own port, under /socket.io/. Engine.IO carries packets over HTTP long-polling
// (packets joined by the record separator 0x1E) or a WebSocket, reached by the
// "2probe" / "3probe" / "5" upgrade; the server pings, the client answers.
// Socket.IO runs the default namespace on top: CONNECT with `auth` data
// (refused with CONNECT_ERROR), EVENT packets as JSON arrays, acks and
// DISCONNECT. Binary packets and other namespaces are refused. Timers come from
// the platform clock.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "app/server/http.h"

namespace tavrin::app {

struct SocketIoOptions {
  std::string path = "/socket.io/";
  int ping_interval_ms = 25000;
  int ping_timeout_ms = 20000;
  std::size_t max_payload = 1000000;
  // A session that has not connected the namespace by then is closed, and no
  // more than this many such sessions are held (the oldest goes first).
  int connect_timeout_ms = 45000;
  std::size_t max_pending_sessions = 64;
  // Packets waiting for a polling client; past either bound the client has
  // fallen too far behind and is disconnected.
  std::size_t max_queued_packets = 1000;
  std::size_t max_queued_bytes = 4 * 1024 * 1024;
};

// What a client that has not taken a push yet still needs of it: every one,
// or only the latest of its event (a newer `stats` replaces an older one).
enum class Keep { every, latest };

// Answers an event that asked for an acknowledgement with the ack's arguments
// (a JSON array); empty when the client asked for none.
using AckReply = std::function<void(const core::Json& args)>;

class SocketIoServer {
 public:
  // Asked on every Engine.IO handshake and WebSocket upgrade with the HTTP
  // request; false refuses it (403).
  using HandshakeCheck = std::function<bool(const Request& request)>;
  // Asked on a namespace CONNECT with its `auth` data (null when none) and the
  // handshake request (headers and session as they were then). False refuses
  // with CONNECT_ERROR. Emits to `sid` from inside are delivered after the
  // CONNECT answer.
  using ConnectHandler =
      std::function<bool(const std::string& sid, const core::Json& auth, const Request& handshake)>;
  using DisconnectHandler = std::function<void(const std::string& sid)>;
  // `args` is the event's argument array (without the name).
  using EventHandler =
      std::function<void(const std::string& sid, const core::Json& args, const AckReply& ack)>;
  using AckHandler = std::function<void(const core::Json& args)>;

  explicit SocketIoServer(SocketIoOptions options = {});
  ~SocketIoServer();  // closes every session
  SocketIoServer(const SocketIoServer&) = delete;
  SocketIoServer& operator=(const SocketIoServer&) = delete;

  void on_handshake(HandshakeCheck check);
  void on_connect(ConnectHandler handler);
  void on_disconnect(DisconnectHandler handler);
  void on_event(const std::string& name, EventHandler handler);

  // Registers the polling routes and the WebSocket endpoint on `app`, and the
  // close of every session when the server stops.
  void install(Application& app);

  // Emits to every connected client; answers how many it was queued for.
  std::size_t emit(const std::string& event, const core::Json& data, Keep keep = Keep::every);
  // Emits to one client; false when it is not connected.
  bool emit_to(const std::string& sid, const std::string& event, const core::Json& data);
  // Emits to one client asking for an ack; `on_ack` runs with its arguments.
  bool emit_with_ack(const std::string& sid, const std::string& event, const core::Json& data,
                     AckHandler on_ack);

  // Disconnects one client (a DISCONNECT packet, then the transport closes).
  void disconnect(const std::string& sid);
  // Closes every session (the server is stopping).
  void close_all();

  std::size_t connected_count() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace tavrin::app
