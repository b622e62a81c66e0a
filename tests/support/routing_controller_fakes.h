// A fake routing service and a fake tunnel backend for the connection
// controller's tests: the service answers a catalog of two locations and
// grants and renewals issued at the platform's wall time; the backend answers
// what the test sets and counts its calls.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/base64.h"
#include "net/routing_runtime.h"
#include "support/routing_grants.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/platform.h"

namespace tavrin::testing_routing {

using net::routing::Backend;
using net::routing::RecoveryStatus;
using net::routing::RoutingGrant;
using net::routing::Sender;

inline std::int64_t wall_now() { return platform::clock().wall_ns() / 1'000'000'000; }

// The routing service: a catalog of kLocation and "ams-1", grants and
// renewals issued at the sim's wall time, and a count of every operation.
struct FakeService {
  std::mutex mu;
  std::map<std::string, int> calls;
  std::vector<Json> bodies;
  std::string grant_state = "ready";
  std::string renew_state = "ready";
  bool renew_same_expiry = false;
  std::string renew_relay = "relay-7";
  Json first_grant;
  // While set, a release waits until it is cleared.
  bool hold_release = false;
  std::condition_variable released_cv;

  int count(const std::string& op) {
    std::lock_guard g(mu);
    return calls[op];
  }

  Json grant_at(std::int64_t now, const std::string& state) {
    Json doc = grant_document();
    doc["issued_at"] = now - 1;
    doc["expires_at"] = now + 100;
    doc["entitlement_expires_at"] = now + 3600;
    doc["state"] = state;
    return doc;
  }

  Sender sender() {
    return [this](std::string_view op, const std::string& body, std::stop_token) -> std::string {
      std::unique_lock g(mu);
      ++calls[std::string(op)];
      bodies.push_back(Json::parse(body));
      if (op == "catalog")
        return Json{{"schema_version", 1},
                    {"available", true},
                    {"locations", Json::array({location_row(kLocation), location_row("ams-1")})},
                    {"reason", "available"}}
            .dump();
      if (op == "grants") {
        first_grant = grant_at(wall_now(), grant_state);
        return first_grant.dump();
      }
      if (op == "renew") {
        Json doc = renew_same_expiry ? first_grant : grant_at(wall_now(), renew_state);
        doc["state"] = renew_state;
        doc["relay_id"] = renew_relay;
        return doc.dump();
      }
      released_cv.wait(g, [this] { return !hold_release; });
      return "{}";
    };
  }
};

// A backend whose answers the test sets, counting its calls.
class FakeBackend : public Backend {
 public:
  struct Shared {
    std::atomic<bool> available{true};
    std::atomic<bool> cleanup_result{true};
    std::atomic<bool> healthy{true};
    std::atomic<int> health_checks{0}, starts{0}, renews{0}, cleanups{0}, cleanups_without_handle{0};
    bool offers_initial = false;
    RecoveryStatus initial{true, "not_connected"};
    bool initial_throws = false;
  };
  explicit FakeBackend(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  bool available() override { return s_->available; }
  bool offers_initial_recovery_status() override { return s_->offers_initial; }
  RecoveryStatus initial_recovery_status() override {
    if (s_->initial_throws) throw std::runtime_error("unreadable");
    return s_->initial;
  }
  std::string public_key() override { return core::base64_encode(std::string(32, '\x09')); }
  std::string start(const RoutingGrant&, std::stop_token, const Json*) override {
    ++s_->starts;
    return std::string(32, 'a');
  }
  bool wait_handshake(const std::string&, std::stop_token, double) override { return true; }
  bool verify_route(const std::string&, const RoutingGrant&, std::stop_token) override { return true; }
  bool healthy(const std::string&) override {
    ++s_->health_checks;
    return s_->healthy;
  }
  bool renew(const std::string&, const RoutingGrant&) override {
    ++s_->renews;
    return true;
  }
  bool cleanup(const std::optional<std::string>& handle) override {
    ++s_->cleanups;
    if (!handle) ++s_->cleanups_without_handle;
    return s_->cleanup_result;
  }

 private:
  std::shared_ptr<Shared> s_;
};

}  // namespace tavrin::testing_routing
