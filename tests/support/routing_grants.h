// A valid routing service grant document and catalog, for the routing tests
// and fuzz targets to vary one field at a time.
#pragma once

#include <string>
#include <vector>

#include "core/base64.h"
#include "net/routing_contract.h"

namespace tavrin::testing_routing {

using core::Json;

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

}  // namespace tavrin::testing_routing
