// The loopback server the dashboard talks to: bound for exclusive use on
// 127.0.0.1 (a port another program holds is an error, never shared) and
// served until asked to stop. The push channel is part of the
// application it is given.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <stop_token>
#include <string>

#include "app/server/http_server.h"

namespace tavrin::app {

class Application;

namespace local_server {

// A bind or listen that failed; the server never listened.
class BindError : public std::runtime_error {
 public:
  BindError(std::string reason, const std::string& message)
      : std::runtime_error(message), reason_(std::move(reason)) {}
  const std::string& reason() const { return reason_; }

 private:
  std::string reason_;
};

// The I/O threads of the program's server: half the machine's hardware
// threads and two more, between 2 and 8. A busy dashboard (its pages, pushes
// and polls) is read and answered side by side while a game keeps most of the
// cores; idle threads cost nothing.
int default_io_threads();

// A started server bound to host:port (0 = a port the system assigns) with
// `threads` I/O threads (0: default_io_threads()). Throws BindError when the
// address cannot be taken.
std::unique_ptr<HttpServer> make_server(const std::string& host, std::uint16_t port, Application& app,
                                        int threads = 0);

// A server bound to host:port and listening, not yet accepting: the port is
// held from here on. Throws BindError when the address cannot be taken.
std::unique_ptr<HttpServer> bind_server(const std::string& host, std::uint16_t port, Application& app,
                                        int threads = 0);

// Makes the server and serves until `stop` is requested, closing the socket on
// the way out. Throws BindError when the bind fails.
void serve(Application& app, const std::string& host, std::uint16_t port, std::stop_token stop);

// Serves on a server bound before (bind_server) until `stop` is requested.
void serve(std::unique_ptr<HttpServer> server, std::stop_token stop);

// True when a TCP socket can be bound to host:port now (on Linux with address
// reuse, as the server binds: connections of an earlier run waiting out
// TIME_WAIT leave the port free, a listening or bound socket holds it); the
// socket is closed again before this returns.
bool port_is_free(const std::string& host, std::uint16_t port);

// A port the system assigns to a plain socket bound to host:0; 0 when even
// that fails.
std::uint16_t system_assigned_port(const std::string& host);

}  // namespace local_server
}  // namespace tavrin::app
