/*
 * Creates the HTTP server, runs it until a stop is requested, and probes ports with a throwaway
 * socket. Every server is built by one helper and then either only bound or fully started; a
 * failure of either step becomes a BindError. The blocking serve takes over a bound server, starts
 * it, sleeps until the stop token fires and then stops it.
 */
#include "app/server/local_server.h"

// Boost 1.74's Asio uses std::exchange without including <utility>.
#include <utility>

#include <algorithm>
#include <boost/asio.hpp>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace tavrin::app::local_server {

namespace net = boost::asio;
using tcp = net::ip::tcp;

int default_io_threads() {
  // The host's threads (what the server runs on), not a simulated machine's.
  const int hardware = static_cast<int>(std::thread::hardware_concurrency());
  // With 8 hardware threads this gives 8 / 2 + 2 = 6, and with 32 it gives 18, cut to 8.
  // hardware_concurrency() may return 0 when the count is unknown, which gives 2.
  return std::clamp(hardware / 2 + 2, 2, 8);
}

namespace {

BindError bind_error(const ServerStart& failed, const std::string& host, std::uint16_t port) {
  return BindError(failed.reason,
                   "could not serve on " + host + ":" + std::to_string(port) + ": " + failed.message);
}

std::unique_ptr<HttpServer> new_server(const std::string& host, std::uint16_t port, Application& app,
                                       int threads) {
  ServerOptions options;
  options.host = host;
  options.port = port;
  // Zero and negative counts both select the default.
  options.threads = threads > 0 ? threads : default_io_threads();
  return std::make_unique<HttpServer>(app, options);
}

}  // namespace

std::unique_ptr<HttpServer> bind_server(const std::string& host, std::uint16_t port, Application& app,
                                        int threads) {
  auto server = new_server(host, port, app, threads);
  ServerStart bound = server->bind();
  // Throwing destroys the server, so the caller never holds one that failed to bind.
  if (!bound.ok) throw bind_error(bound, host, port);
  return server;
}

std::unique_ptr<HttpServer> make_server(const std::string& host, std::uint16_t port, Application& app,
                                        int threads) {
  auto server = new_server(host, port, app, threads);
  ServerStart started = server->start();
  if (!started.ok) throw bind_error(started, host, port);
  return server;
}

void serve(Application& app, const std::string& host, std::uint16_t port, std::stop_token stop) {
  serve(bind_server(host, port, app), std::move(stop));
}

void serve(std::unique_ptr<HttpServer> server, std::stop_token stop) {
  // The pointer must not be null. This function owns the server, which is destroyed on return or
  // when the start fails.
  ServerStart started = server->start();
  if (!started.ok)
    throw BindError(started.reason,
                    "could not serve on port " + std::to_string(server->port()) + ": " + started.message);
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // Nothing notifies this local condition variable and the predicate is never true, so only the
  // stop token ends the wait. A stop requested earlier ends it at once.
  cv.wait(lock, stop, [] { return false; });
  lock.unlock();
  server->stop();
}

namespace {

// Binds a socket to host:port as the server's listener would be bound (on
// Linux with address reuse, so a port held only by connections in TIME_WAIT
// counts as free); nullopt when that fails.
std::optional<std::uint16_t> try_bind(const std::string& host, std::uint16_t port) {
  boost::system::error_code ec;
  // Accepts numeric addresses only and looks up no names, so "localhost" yields nullopt.
  auto address = net::ip::make_address(host, ec);
  if (ec) return std::nullopt;
  net::io_context ioc;
  tcp::socket socket(ioc);
  tcp::endpoint ep(address, port);
  socket.open(ep.protocol(), ec);
  if (ec) return std::nullopt;
#ifndef _WIN32
  // Has to be set before the bind to have an effect. It is left out on Windows, where the same
  // option would let the bind succeed on a port another socket holds.
  socket.set_option(tcp::socket::reuse_address(true), ec);
  if (ec) return std::nullopt;
#endif
  socket.bind(ep, ec);
  if (ec) return std::nullopt;
  // Read back from the socket, because with port 0 the system chooses the number during the bind.
  std::uint16_t bound = socket.local_endpoint(ec).port();
  if (ec) return std::nullopt;
  socket.close(ec);
  return bound;
}

}  // namespace

bool port_is_free(const std::string& host, std::uint16_t port) { return try_bind(host, port).has_value(); }

// The probe socket is closed by now, so the number is not reserved. Zero can stand for failure
// because a bound socket never has port 0.
std::uint16_t system_assigned_port(const std::string& host) { return try_bind(host, 0).value_or(0); }

}  // namespace tavrin::app::local_server
