// The routing service's documents through the protocol contract: the bytes as
// a catalog, as a grant at a fixed acceptance time and location, and as the
// renewal of a fixture grant. Checks: nothing escapes but a RoutingError;
// every accepted catalog lists at most 12 unique locations and none when
// unavailable; every accepted grant's tunnel address lies in 10.77.0.3-254,
// its lease is at most 120 s, and a renewal keeps the fixture's relay and routes.
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "core/json_text.h"
#include "fuzz_support.h"
#include "net/ip_text.h"
#include "net/routing_contract.h"
#include "support/routing_grants.h"

namespace rt = tavrin::net::routing;
using tavrin::fuzz::check;
using tavrin::testing_routing::kLocation;
using tavrin::testing_routing::kNow;

namespace {

void check_grant(const rt::RoutingGrant& g, std::string_view text) {
  const auto slash = g.address.find('/');
  check(slash != std::string::npos && g.address.substr(slash) == "/32", "a /32 tunnel address", text);
  const auto a = tavrin::net::ipv4_value(g.address.substr(0, slash));
  check(a && (*a >> 8) == 0x0A4D00 && (*a & 0xFF) >= 3 && (*a & 0xFF) <= 254, "inside 10.77.0.3-254", text);
  check(g.expires_at - g.issued_at <= rt::MAX_LEASE_SECONDS, "a lease of at most 120 s", text);
  check(!g.allowed_ips.empty() && g.allowed_ips.size() <= 128, "1 to 128 routes", text);
  check(g.port == rt::RELAY_PORT, "the relay port", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  tavrin::fuzz::install_sim();
  const std::string_view text = tavrin::fuzz::as_text(data, size);
  tavrin::core::Json doc;
  if (!tavrin::core::parse_json(text, doc).ok) return 0;
  try {
    const rt::RoutingCatalog c = rt::catalog(doc);
    check(c.locations.size() <= rt::MAX_LOCATIONS, "at most 12 locations", text);
    check(c.available || c.locations.empty(), "an unavailable catalog lists none", text);
    std::set<std::string> ids;
    for (const auto& l : c.locations) check(ids.insert(l.id).second, "unique locations", text);
  } catch (const rt::RoutingError&) {
  }
  try {
    check_grant(rt::grant(doc, kNow, kLocation), text);
  } catch (const rt::RoutingError&) {
  }
  static const rt::RoutingGrant prior = rt::grant(tavrin::testing_routing::grant_document(), kNow, kLocation);
  try {
    const rt::RoutingGrant g = rt::grant(doc, kNow + 30, kLocation, &prior);
    check_grant(g, text);
    check(g.relay_id == prior.relay_id && g.allowed_ips == prior.allowed_ips && g.address == prior.address,
          "a renewal keeps the relay, routes and address", text);
  } catch (const rt::RoutingError&) {
  }
  return 0;
}
