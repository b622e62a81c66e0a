// The loopback HTTP/1.1 server: keep-alive, WebSocket upgrades on the same
// port, a small pool of threads, a request size cap and a clean stop. It reads
// requests off the wire and hands them to an Application; nothing of Boost shows here.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace tavrin::app {

class Application;

struct ServerOptions {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;          // 0: a port the system assigns
  int threads = 4;                 // I/O threads: reading, writing, admission and routing
  std::size_t max_body = 2097152;  // larger bodies are answered 413
  // How long a keep-alive connection may wait for its next request: a client
  // that showed a dashboard session, and any other.
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(300);
  std::chrono::milliseconds untrusted_idle_timeout = std::chrono::seconds(10);
  // Connections open at once; at the cap the oldest idle connection of a client
  // without a session is closed for a new one, or the new one is refused.
  std::size_t max_connections = 200;
  // WebSocket sessions: the opening handshake; the wait for the client's next
  // message (the push channel pings well within it); one write the client does
  // not take in; the close handshake. Each ends the connection when it passes.
  std::chrono::milliseconds websocket_handshake_timeout = std::chrono::seconds(30);
  std::chrono::milliseconds websocket_idle_timeout = std::chrono::seconds(120);
  std::chrono::milliseconds websocket_write_timeout = std::chrono::seconds(30);
  std::chrono::milliseconds websocket_close_timeout = std::chrono::seconds(5);
  // Bytes queued for one WebSocket client that does not read; beyond them the
  // connection ends.
  std::size_t websocket_max_queued = 8 * 1024 * 1024;
  // The application's worker threads for route handlers (Application::use_workers),
  // set up by start() unless the application decided before; 0 runs handlers on the I/O threads.
  int workers = 4;
};

struct ServerStart {
  bool ok = false;
  std::uint16_t port = 0;
  std::string reason;   // "address_in_use", "bind_failed", "bad_address", "listen_failed", "already_started"
  std::string message;  // for logs
};

class HttpServer {
 public:
  // The application must outlive the server.
  HttpServer(Application& app, ServerOptions options);
  ~HttpServer();  // stops
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds for exclusive use (a port another program holds is an error, never
  // shared; on Linux with address reuse, so connections of an earlier run
  // waiting out TIME_WAIT do not hold the port) and listens, without
  // accepting yet: the port is held from here on, and connections wait in
  // the backlog until start().
  ServerStart bind();

  // Binds as bind() does unless that was done, then accepts and starts the
  // threads.
  ServerStart start();

  // The bound port (0 before the bind).
  std::uint16_t port() const;

  // Stops accepting, closes idle connections, lets in-flight requests finish
  // and answers still-waiting long-polls, then joins the threads. Idempotent.
  void stop();

  struct Impl;  // the server's internals, public only to its own connection types

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavrin::app
