// The routing feature's bounded client of the routing service: four
// operations, each one JSON POST of at most 8192 bytes over a connection of its
// own, a reply of at most 65536 bytes that must be a plain 200 of JSON, and no
// request longer than 8 s; any request in flight can be ended from another
// thread. The reply's content is the contract's to judge, not this client's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "net/routing_contract.h"

namespace tavrin::net::routing {

// The largest reply body accepted, in bytes.
inline constexpr std::size_t MAX_REPLY = 65536;
// The longest a request may take, its connection included.
inline constexpr int REQUEST_TIMEOUT_SECONDS = 8;
// The largest request body, in bytes of encoded JSON.
inline constexpr std::size_t MAX_REQUEST = 8192;
// The connect limit and the limit between two reads, in milliseconds.
inline constexpr std::int32_t SOCKET_TIMEOUT_MS = 4000;
// The largest body piece read at once.
inline constexpr std::size_t READ_PIECE = 4096;
// The routing service's base address; each operation is posted to it followed
// by the operation's name.
inline constexpr std::string_view SERVICE_ADDRESS = "https://routing.tavrin.gg/api/routing/";
// The name of a request's deadline thread.
inline constexpr std::string_view DEADLINE_THREAD = "TavrinRoutingDeadline";

// The transport: posts `body` for `operation` and answers the reply's bytes,
// ending at once when `stop` is raised. It raises on every failure (what it
// raises is reported as "routing_unavailable").
using Sender =
    std::function<std::string(std::string_view operation, const std::string& body, std::stop_token stop)>;

// The HTTPS transport over the platform's Http facility: one connection per
// call, no proxy, no redirect, no cookie, no decompression, 4 s to connect and
// between reads, the body read in pieces of 4096 bytes up to MAX_REPLY.
Sender https_sender(std::string service_address = std::string(SERVICE_ADDRESS));

class AccessClient {
 public:
  explicit AccessClient(Sender sender = https_sender());
  AccessClient(const AccessClient&) = delete;
  AccessClient& operator=(const AccessClient&) = delete;

  // One operation ("catalog", "grants", "renew" or "release") with its fields;
  // blocks this thread until the reply is decoded and answers it, a JSON
  // object. Raises RoutingError on every failure.
  Json request(std::string_view operation, const Json& fields);
  Json request(std::string_view operation);

  // Ends every request in flight at once ("routing_unavailable" in its own
  // thread); nothing in flight, nothing happens. Any thread may call it.
  void cancel();

 private:
  Sender sender_;
  std::mutex lock_;  // guards in_flight_ only, never held across a wait
  std::vector<std::shared_ptr<std::stop_source>> in_flight_;
};

}  // namespace tavrin::net::routing
