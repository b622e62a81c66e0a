#include "net/routing_service.h"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "core/text.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/http.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/processes.h"

namespace tavrin::net::routing {

namespace pf = tavrin::platform;

namespace {

constexpr std::array<std::string_view, 4> kOperations{"catalog", "grants", "renew", "release"};
constexpr std::int64_t kRequestTimeoutNs = std::int64_t{REQUEST_TIMEOUT_SECONDS} * 1'000'000'000;

[[noreturn]] void unavailable() { throw RoutingError(RoutingCode::routing_unavailable); }

// A call's place in the table of requests in flight, for as long as it runs.
class InFlight {
 public:
  InFlight(std::mutex& lock, std::vector<std::shared_ptr<std::stop_source>>& table,
           std::shared_ptr<std::stop_source> stop)
      : lock_(lock), table_(table), stop_(std::move(stop)) {
    std::lock_guard guard(lock_);
    table_.push_back(stop_);
  }
  ~InFlight() {
    std::lock_guard guard(lock_);
    table_.erase(std::remove(table_.begin(), table_.end(), stop_), table_.end());
  }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;

 private:
  std::mutex& lock_;
  std::vector<std::shared_ptr<std::stop_source>>& table_;
  std::shared_ptr<std::stop_source> stop_;
};

}  // namespace

Sender https_sender(std::string service_address) {
  return [base = std::move(service_address)](std::string_view operation, const std::string& body,
                                             std::stop_token stop) {
    const auto address = pf::parse_http_address(base);
    if (address.error != pf::HttpAddressError::none) unavailable();
    pf::HttpRequest req;
    req.method = "POST";
    req.url = base + std::string(operation);
    req.user_agent = "Tavrin-Routing/1";
    req.content_type = "application/json";
    req.headers = {{"Accept", "application/json"}, {"Accept-Encoding", "identity"}};
    req.body = body;
    req.follow_redirects = false;
    req.allow_http = false;
    req.allowed_hosts = {address.address.host};
    req.use_system_proxy = false;
    req.resolve_timeout_ms = SOCKET_TIMEOUT_MS;
    req.connect_timeout_ms = SOCKET_TIMEOUT_MS;
    req.send_timeout_ms = SOCKET_TIMEOUT_MS;
    req.receive_timeout_ms = SOCKET_TIMEOUT_MS;
    req.deadline_ns = pf::clock().monotonic_ns() + kRequestTimeoutNs;
    req.read_size = READ_PIECE;
    req.decompress = false;
    req.stop = stop;

    std::string reply;
    bool refused = false;
    req.on_head = [&](const pf::HttpHead& head) {
      const auto encoding = head.header("Content-Encoding");
      if (head.status != 200 || (encoding && core::text::lower(*encoding) != "identity")) {
        refused = true;
        return false;
      }
      return true;
    };
    req.on_body = [&](std::string_view piece) {
      reply.append(piece);
      if (reply.size() > MAX_REPLY) {  // oversized_response
        refused = true;
        return false;
      }
      return true;
    };
    const pf::HttpResult result = pf::http().send(req);
    if (refused || result.outcome != pf::HttpOutcome::completed || result.head.status != 200) unavailable();
    return reply;
  };
}

AccessClient::AccessClient(Sender sender) : sender_(std::move(sender)) {}

Json AccessClient::request(std::string_view operation) { return request(operation, Json::object()); }

Json AccessClient::request(std::string_view operation, const Json& fields) {
  // 1. The operation.
  if (std::find(kOperations.begin(), kOperations.end(), operation) == kOperations.end())
    throw RoutingError(RoutingCode::unknown_operation);
  // 2. The body, ASCII only, no NaN or infinity.
  core::JsonWriteOptions options;
  options.ensure_ascii = true;
  options.allow_nan = false;
  const core::JsonWriteResult body = core::dump_json(fields, options);
  if (!body.ok) unavailable();
  // 3. The size cap; nothing is sent.
  if (body.text.size() > MAX_REQUEST) throw RoutingError(RoutingCode::oversized_request);
  // 4. The call, in the table of requests in flight, under its overall limit.
  std::string reply;
  {
    auto stop = std::make_shared<std::stop_source>();
    InFlight entry(lock_, in_flight_, stop);
    std::jthread deadline([stop](std::stop_token finished) {
      (void)pf::processes().set_current_thread_description(DEADLINE_THREAD);
      if (pf::clock().sleep_ns(kRequestTimeoutNs, finished)) stop->request_stop();
    });
    try {
      if (stop->stop_requested()) unavailable();
      reply = sender_(operation, body.text, stop->get_token());
    } catch (...) {
      // 5. A transport failure, a time-out or a cancellation.
      unavailable();
    }
    // An interrupt that raced the reply still ends the request.
    if (stop->stop_requested()) unavailable();
  }
  if (reply.size() > MAX_REPLY) unavailable();
  Json value;
  if (!core::parse_json(reply, value).ok) unavailable();
  // 6. Only an object reaches the caller.
  if (!value.is_object()) throw RoutingError(RoutingCode::invalid_response);
  return value;
}

void AccessClient::cancel() {
  std::lock_guard guard(lock_);
  for (const auto& stop : in_flight_) stop->request_stop();
}

}  // namespace tavrin::net::routing
