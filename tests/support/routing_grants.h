// A valid routing service grant document and catalog, for the routing tests
// and fuzz targets to vary one field at a time.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/base64.h"
#include "net/routing_contract.h"

namespace tavrin::testing_routing {

using core::Json;

// The RoutingError code `call` raises, or "ok".
inline std::string code_of(const std::function<void()>& call) {
  try {
    call();
    return "ok";
  } catch (const net::routing::RoutingError& e) {
    return e.what();
  }
}

inline constexpr double kNow = 1'800'000'000.0;
inline constexpr const char* kLocation = "fra-1";

// A relay key: 32 bytes that are not all zero, in padded standard Base64.
inline std::string relay_key() { return core::base64_encode(std::string(32, '\x07')); }

// The grant the service issues at kNow for kLocation, with its route hash.
inline Json grant_document(std::vector<std::string> routes = {"203.1.0.0/24", "8.8.8.0/24"}) {
  Json doc{{"schema_version", 1},
           {"grant_id", "g_1-A"},
           {"relay_id", "relay-7"},
           {"location_id", kLocation},
           {"issued_at", static_cast<std::int64_t>(kNow) - 1},
           {"expires_at", static_cast<std::int64_t>(kNow) + 100},
           {"entitlement_expires_at", static_cast<std::int64_t>(kNow) + 3600},
           {"state", "ready"},
           {"endpoint", "185.1.2.3"},
           {"address", "10.77.0.5/32"},
           {"port", 51820},
           {"server_public_key", relay_key()},
           {"allowed_ips", routes},
           {"route_manifest_sha256", net::routing::route_hash(routes)}};
  return doc;
}

inline Json location_row(const std::string& id) {
  return Json{{"id", id}, {"display_name", "Frankfurt"}, {"region_label", "Europe"}, {"available", true}};
}

inline constexpr std::int64_t kAcceptedTick = 500'000;

// An intent in phase "active" for the ready grant accepted at kNow and tick
// kAcceptedTick, its local deadline the largest allowed (600000).
inline Json intent_document() {
  return Json{{"schema", 1},
              {"session", std::string(32, 'a')},
              {"install_id", std::string(32, 'b')},
              {"owner_sid", "S-1-5-21-1-22-333-1001"},
              {"parent_pid", 4242},
              {"parent_created", "133500000000000000"},
              {"revision", 2},
              {"accepted_wall", kNow},
              {"accepted_tick_ms", kAcceptedTick},
              {"deadline_tick_ms", kAcceptedTick + 100'000},
              {"phase", "active"},
              {"config_sha256", std::string(64, 'c')},
              {"client_public_key", core::base64_encode(std::string(32, '\x09'))},
              {"grant", grant_document()},
              {"clock_context",
               Json{{"grant_id", "g_1-A"}, {"wall_anchor", kNow}, {"tick_anchor_ms", kAcceptedTick}}}};
}

inline Json pulse_document(std::int64_t tick_ms, std::int64_t revision = 2) {
  return Json{{"cleanup_verified", false},
              {"revision", revision},
              {"schema", 1},
              {"session", std::string(32, 'a')},
              {"tick_ms", tick_ms}};
}

}  // namespace tavrin::testing_routing
