#include "net/routing_contract.h"

#include <array>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>

#include "core/base64.h"
#include "net/ip_text.h"
#include "tavrin/platform/crypto.h"
#include "tavrin/platform/platform.h"

namespace tavrin::net::routing {

std::string_view routing_code_text(RoutingCode code) {
  switch (code) {
#define TAVRIN_ROUTING_CODE(name) \
  case RoutingCode::name:         \
    return #name;
    TAVRIN_ROUTING_CODE(invalid_identity)
    TAVRIN_ROUTING_CODE(invalid_text)
    TAVRIN_ROUTING_CODE(invalid_key)
    TAVRIN_ROUTING_CODE(unsupported_catalog)
    TAVRIN_ROUTING_CODE(invalid_catalog)
    TAVRIN_ROUTING_CODE(invalid_location)
    TAVRIN_ROUTING_CODE(unsupported_grant)
    TAVRIN_ROUTING_CODE(invalid_grant_identity)
    TAVRIN_ROUTING_CODE(wrong_grant)
    TAVRIN_ROUTING_CODE(invalid_deadline)
    TAVRIN_ROUTING_CODE(expired_or_unbounded_grant)
    TAVRIN_ROUTING_CODE(invalid_route)
    TAVRIN_ROUTING_CODE(invalid_endpoint)
    TAVRIN_ROUTING_CODE(invalid_tunnel_address)
    TAVRIN_ROUTING_CODE(unsafe_destination_route)
    TAVRIN_ROUTING_CODE(route_identity_mismatch)
    TAVRIN_ROUTING_CODE(invalid_endpoint_port)
    TAVRIN_ROUTING_CODE(renewal_identity_changed)
    TAVRIN_ROUTING_CODE(unknown_operation)
    TAVRIN_ROUTING_CODE(oversized_request)
    TAVRIN_ROUTING_CODE(routing_unavailable)
    TAVRIN_ROUTING_CODE(invalid_response)
    TAVRIN_ROUTING_CODE(invalid_recovery_record)
    TAVRIN_ROUTING_CODE(invalid_recovery_identity)
    TAVRIN_ROUTING_CODE(invalid_parent_identity)
    TAVRIN_ROUTING_CODE(invalid_recovery_number)
    TAVRIN_ROUTING_CODE(invalid_recovery_clock)
    TAVRIN_ROUTING_CODE(invalid_recovery_phase)
    TAVRIN_ROUTING_CODE(invalid_recovery_digest)
    TAVRIN_ROUTING_CODE(invalid_recovery_grant)
    TAVRIN_ROUTING_CODE(unacknowledged_recovery_grant)
    TAVRIN_ROUTING_CODE(invalid_local_deadline_context)
    TAVRIN_ROUTING_CODE(extended_local_deadline)
    TAVRIN_ROUTING_CODE(recovery_rollback)
    TAVRIN_ROUTING_CODE(changed_recovery_revision)
    TAVRIN_ROUTING_CODE(changed_recovery_identity)
    TAVRIN_ROUTING_CODE(recovery_clock_rollback)
    TAVRIN_ROUTING_CODE(recovery_cannot_reactivate)
    TAVRIN_ROUTING_CODE(invalid_routing_installation)
    TAVRIN_ROUTING_CODE(invalid_routing_maintenance)
    TAVRIN_ROUTING_CODE(invalid_protected_file)
    TAVRIN_ROUTING_CODE(invalid_protected_path)
    TAVRIN_ROUTING_CODE(protected_helper_required)
    TAVRIN_ROUTING_CODE(administrator_required)
    TAVRIN_ROUTING_CODE(normal_protected_install_required)
    TAVRIN_ROUTING_CODE(signed_normal_install_required)
    TAVRIN_ROUTING_CODE(normal_installation_requires_preparation)
    TAVRIN_ROUTING_CODE(routing_installation_in_maintenance)
    TAVRIN_ROUTING_CODE(untrusted_installation_lock)
    TAVRIN_ROUTING_CODE(installation_busy)
    TAVRIN_ROUTING_CODE(wireguard_not_verified)
    TAVRIN_ROUTING_CODE(native_recovery_not_qualified)
    TAVRIN_ROUTING_CODE(untrusted_recovery_mutex)
    TAVRIN_ROUTING_CODE(recovery_busy)
    TAVRIN_ROUTING_CODE(parent_identity_unavailable)
    TAVRIN_ROUTING_CODE(invalid_client_key)
    TAVRIN_ROUTING_CODE(invalid_owned_identity)
    TAVRIN_ROUTING_CODE(relay_not_ready)
    TAVRIN_ROUTING_CODE(changed_owned_config)
    TAVRIN_ROUTING_CODE(wrong_recovery_owner)
    TAVRIN_ROUTING_CODE(owned_service_name_in_use)
    TAVRIN_ROUTING_CODE(owned_service_identity_changed)
    TAVRIN_ROUTING_CODE(untrusted_owned_service)
    TAVRIN_ROUTING_CODE(native_query_failed)
    TAVRIN_ROUTING_CODE(unsafe_wg_query)
    TAVRIN_ROUTING_CODE(wireguard_query_failed)
    TAVRIN_ROUTING_CODE(untrusted_recovery_task)
    TAVRIN_ROUTING_CODE(not_connected)
    TAVRIN_ROUTING_CODE(authorizing)
    TAVRIN_ROUTING_CODE(starting_tunnel)
    TAVRIN_ROUTING_CODE(waiting_for_handshake)
    TAVRIN_ROUTING_CODE(verifying_tunnel)
    TAVRIN_ROUTING_CODE(connected)
    TAVRIN_ROUTING_CODE(recovery_status_unknown)
    TAVRIN_ROUTING_CODE(recovery_required)
    TAVRIN_ROUTING_CODE(operation_in_progress)
    TAVRIN_ROUTING_CODE(close_game_before_connecting)
    TAVRIN_ROUTING_CODE(location_unavailable)
    TAVRIN_ROUTING_CODE(cancelled)
    TAVRIN_ROUTING_CODE(relay_ack_timeout)
    TAVRIN_ROUTING_CODE(lease_expired)
    TAVRIN_ROUTING_CODE(handshake_failed)
    TAVRIN_ROUTING_CODE(route_verification_failed)
    TAVRIN_ROUTING_CODE(tunnel_unhealthy)
    TAVRIN_ROUTING_CODE(renewal_not_verified)
    TAVRIN_ROUTING_CODE(routing_failed)
#undef TAVRIN_ROUTING_CODE
  }
  return "routing_unavailable";
}

namespace {

bool lower(char c) { return c >= 'a' && c <= 'z'; }
bool upper(char c) { return c >= 'A' && c <= 'Z'; }
bool digit(char c) { return c >= '0' && c <= '9'; }

// An IPv4 network: its first address and prefix length.
struct Net {
  std::uint32_t first = 0;
  int prefix = 32;
  std::uint32_t last() const { return prefix >= 32 ? first : first | (0xFFFFFFFFu >> prefix); }
  bool holds(std::uint32_t a) const { return a >= first && a <= last(); }
};

constexpr std::uint32_t ip(unsigned a, unsigned b, unsigned c, unsigned d) {
  return (a << 24) | (b << 16) | (c << 8) | d;
}

// Blocks the IANA special-purpose registry marks as not globally reachable.
constexpr std::array<Net, 14> kNonGlobal{{
    {ip(0, 0, 0, 0), 8},
    {ip(10, 0, 0, 0), 8},
    {ip(127, 0, 0, 0), 8},
    {ip(169, 254, 0, 0), 16},
    {ip(172, 16, 0, 0), 12},
    {ip(192, 0, 0, 0), 24},
    {ip(192, 0, 0, 170), 31},
    {ip(192, 0, 2, 0), 24},
    {ip(192, 168, 0, 0), 16},
    {ip(198, 18, 0, 0), 15},
    {ip(198, 51, 100, 0), 24},
    {ip(203, 0, 113, 0), 24},
    {ip(240, 0, 0, 0), 4},
    {ip(255, 255, 255, 255), 32},
}};
constexpr Net kShared{ip(100, 64, 0, 0), 10};
constexpr Net kMulticast{ip(224, 0, 0, 0), 4};
constexpr Net kTunnel{ip(10, 77, 0, 0), 24};

bool global_exception(std::uint32_t a) { return a == ip(192, 0, 0, 9) || a == ip(192, 0, 0, 10); }

// A network is not global when both its ends lie inside one non-global block
// and neither end is one of the two global exceptions, or when both lie in
// the shared address space; a single address is the network of itself.
bool is_global(const Net& n) {
  const std::uint32_t a = n.first, b = n.last();
  if (kShared.holds(a) && kShared.holds(b)) return false;
  if (global_exception(a) || global_exception(b)) return true;
  for (const auto& block : kNonGlobal)
    if (block.holds(a) && block.holds(b)) return false;
  return true;
}
bool is_multicast(const Net& n) { return kMulticast.holds(n.first) && kMulticast.holds(n.last()); }

std::optional<int> prefix_value(std::string_view text) {
  if (text.empty()) return std::nullopt;
  int v = 0;
  for (char c : text) {
    if (!digit(c)) return std::nullopt;
    v = v * 10 + (c - '0');
    if (v > 32) return std::nullopt;
  }
  return v;
}

// A prefix from a dotted netmask (contiguous ones), as an interface accepts it.
std::optional<int> netmask_prefix(std::string_view text) {
  const auto mask = ipv4_value(text);
  if (!mask) return std::nullopt;
  const std::uint32_t m = *mask;
  const std::uint32_t inv = ~m;
  if ((inv & (inv + 1)) != 0) return std::nullopt;
  int n = 0;
  for (std::uint32_t x = m; x & 0x80000000u; x <<= 1) ++n;
  return n;
}

// An address given as a JSON number or a dotted text.
std::optional<std::uint32_t> parse_address(const Json& v) {
  if (v.is_number_unsigned() || v.is_number_integer()) {
    if (v.is_number_integer() && !v.is_number_unsigned() && v.get<std::int64_t>() < 0) return std::nullopt;
    const auto u = v.get<std::uint64_t>();
    if (u > 0xFFFFFFFFu) return std::nullopt;
    return static_cast<std::uint32_t>(u);
  }
  if (!v.is_string()) return std::nullopt;
  return ipv4_value(v.get_ref<const std::string&>());
}

// "a.b.c.d/n" (or with a netmask, or no prefix: /32). With `strict`, host bits
// set fail, as a network's parse does; an interface keeps its address.
std::optional<Net> parse_network(const Json& v, bool strict) {
  if (!v.is_string()) {
    const auto a = parse_address(v);
    if (!a) return std::nullopt;
    return Net{*a, 32};
  }
  const std::string& text = v.get_ref<const std::string&>();
  const auto slash = text.find('/');
  const auto address = ipv4_value(std::string_view(text).substr(0, slash));
  if (!address) return std::nullopt;
  Net n{*address, 32};
  if (slash != std::string::npos) {
    const std::string_view rest = std::string_view(text).substr(slash + 1);
    auto p = prefix_value(rest);
    if (!p) p = netmask_prefix(rest);
    if (!p) return std::nullopt;
    n.prefix = *p;
  }
  if (strict) {
    const std::uint32_t host =
        n.prefix == 0 ? 0xFFFFFFFFu : (n.prefix == 32 ? 0u : (0xFFFFFFFFu >> n.prefix));
    if ((n.first & host) != 0) return std::nullopt;
  }
  return n;
}

std::string net_text(const Net& n) { return ipv4_text(n.first) + "/" + std::to_string(n.prefix); }

bool is_text_equal(const Json& v, const std::string& want) {
  return v.is_string() && v.get_ref<const std::string&>() == want;
}

bool false_like(const Json& v) {
  if (v.is_null()) return true;
  if (v.is_boolean()) return !v.get<bool>();
  if (v.is_number()) return v.get<double>() == 0.0;
  if (v.is_string()) return v.get_ref<const std::string&>().empty();
  if (v.is_array() || v.is_object()) return v.empty();
  return false;
}

const Json& member(const Json& object, const char* key) {
  static const Json kNull;
  const auto it = object.find(key);
  return it == object.end() ? kNull : *it;
}

// A whole number as a long double (exact for every 64-bit value), or nullopt.
std::optional<long double> integer_value(const Json& v) {
  if (!is_integer(v)) return std::nullopt;
  if (v.is_number_unsigned()) return static_cast<long double>(v.get<std::uint64_t>());
  return static_cast<long double>(v.get<std::int64_t>());
}

}  // namespace

bool is_identity(std::string_view text) {
  if (text.empty() || text.size() > 80) return false;
  for (char c : text)
    if (!lower(c) && !upper(c) && !digit(c) && c != '_' && c != '-') return false;
  return true;
}

bool is_integer(const Json& value) { return value.is_number_integer() || value.is_number_unsigned(); }

bool is_short_text(const Json& value, std::size_t max_chars) {
  if (!value.is_string()) return false;
  std::size_t count = 0;
  for (unsigned char c : value.get_ref<const std::string&>()) {
    if ((c & 0xC0) != 0x80) ++count;  // a lead byte starts one code point
    if (c < 0x20) return false;
  }
  return count >= 1 && count <= max_chars;
}

std::string slug(const Json& value) {
  if (!value.is_string()) fail(RoutingCode::invalid_identity);
  const std::string& text = value.get_ref<const std::string&>();
  if (text.empty() || text.size() > 48 || !lower(text[0])) fail(RoutingCode::invalid_identity);
  for (char c : text)
    if (!lower(c) && !digit(c) && c != '-') fail(RoutingCode::invalid_identity);
  return text;
}

std::string public_key(const Json& value) {
  if (!value.is_string()) fail(RoutingCode::invalid_key);
  const std::string& text = value.get_ref<const std::string&>();
  if (text.size() != 44) fail(RoutingCode::invalid_key);
  const auto bytes = core::base64_decode(text);
  if (!bytes || bytes->size() != 32) fail(RoutingCode::invalid_key);
  bool zero = true;
  for (auto b : *bytes) zero = zero && b == 0;
  if (zero || core::base64_encode(*bytes) != text) fail(RoutingCode::invalid_key);
  return text;
}

Json RoutingCatalog::to_json() const {
  Json rows = Json::array();
  for (const auto& l : locations)
    rows.push_back(Json{{"id", l.id},
                        {"display_name", l.display_name},
                        {"region_label", l.region_label},
                        {"available", l.available}});
  return Json{{"schema_version", schema_version},
              {"available", available},
              {"locations", std::move(rows)},
              {"reason", reason}};
}

Json RoutingGrant::to_json() const {
  return Json{{"schema_version", schema_version},
              {"grant_id", grant_id},
              {"relay_id", relay_id},
              {"location_id", location_id},
              {"issued_at", issued_at},
              {"expires_at", expires_at},
              {"entitlement_expires_at", entitlement_expires_at},
              {"state", state},
              {"endpoint", endpoint},
              {"address", address},
              {"port", port},
              {"server_public_key", server_public_key},
              {"allowed_ips", allowed_ips},
              {"route_manifest_sha256", route_manifest_sha256}};
}

RoutingCatalog catalog(const Json& value) {
  if (!value.is_object()) fail(RoutingCode::unsupported_catalog);
  const Json& schema = member(value, "schema_version");
  if (!is_integer(schema) || integer_value(schema) != 1.0L) fail(RoutingCode::unsupported_catalog);
  const Json& available = member(value, "available");
  const Json& locations = member(value, "locations");
  if (!available.is_boolean() || !locations.is_array() || locations.size() > MAX_LOCATIONS)
    fail(RoutingCode::invalid_catalog);
  RoutingCatalog out;
  out.available = available.get<bool>();
  std::set<std::string> seen;
  for (const auto& row : locations) {
    if (!row.is_object()) fail(RoutingCode::invalid_location);
    RoutingLocation loc;
    loc.id = slug(member(row, "id"));
    const Json& row_available = member(row, "available");
    if (!seen.insert(loc.id).second || !(row_available.is_boolean() && row_available.get<bool>()) ||
        !out.available)
      fail(RoutingCode::invalid_location);
    const Json& display = member(row, "display_name");
    const Json& region = member(row, "region_label");
    if (!is_short_text(display, 48) || !is_short_text(region, 48)) fail(RoutingCode::invalid_text);
    loc.display_name = display.get<std::string>();
    loc.region_label = region.get<std::string>();
    out.locations.push_back(std::move(loc));
  }
  const Json& reason = member(value, "reason");
  const Json given = false_like(reason) ? Json("available") : reason;
  if (!is_short_text(given, 80)) fail(RoutingCode::invalid_text);
  out.reason = given.get<std::string>();
  return out;
}

std::string route_hash(const std::vector<std::string>& routes) {
  std::string text = "[";
  for (std::size_t i = 0; i < routes.size(); ++i) {
    if (i) text += ',';
    text += '"' + routes[i] + '"';
  }
  text += ']';
  const auto digest = platform::crypto().sha256(text);
  if (!digest.ok()) fail(RoutingCode::route_identity_mismatch);
  return platform::to_hex(digest.value);
}

RoutingGrant grant(const Json& value, double now, std::string_view location_id, const RoutingGrant* prior) {
  // 1. The schema.
  if (!value.is_object()) fail(RoutingCode::unsupported_grant);
  const Json& schema = member(value, "schema_version");
  if (!is_integer(schema) || integer_value(schema) != 1.0L) fail(RoutingCode::unsupported_grant);
  RoutingGrant g;
  // 2. The identities.
  for (const char* key : {"grant_id", "relay_id", "location_id"}) {
    const Json& v = member(value, key);
    if (!v.is_string() || !is_identity(v.get_ref<const std::string&>()))
      fail(RoutingCode::invalid_grant_identity);
  }
  g.grant_id = value["grant_id"].get<std::string>();
  g.relay_id = value["relay_id"].get<std::string>();
  g.location_id = value["location_id"].get<std::string>();
  // 3. The location asked for and the state.
  const Json& state = member(value, "state");
  if (g.location_id != location_id || !(is_text_equal(state, "pending") || is_text_equal(state, "ready")))
    fail(RoutingCode::wrong_grant);
  g.state = state.get<std::string>();
  // 4. The deadlines are positive integers.
  std::array<long double, 3> t{};
  const std::array<const char*, 3> deadline_keys{"issued_at", "expires_at", "entitlement_expires_at"};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto v = integer_value(member(value, deadline_keys[i]));
    if (!v || *v <= 0) fail(RoutingCode::invalid_deadline);
    t[i] = *v;
  }
  // 5. The lease is bounded and current.
  const long double n = now;
  const long double issued = t[0], expires = t[1], entitlement = t[2];
  if (!std::isfinite(now) || !(n - MAX_LEASE_SECONDS <= issued && issued <= n + 5) ||
      !(n < expires && expires <= issued + MAX_LEASE_SECONDS) || !(expires <= entitlement))
    fail(RoutingCode::expired_or_unbounded_grant);
  // The entitlement may lie far ahead; a value past 64 signed bits is kept at the bound.
  constexpr auto kMax = static_cast<long double>(std::numeric_limits<std::int64_t>::max());
  g.issued_at = static_cast<std::int64_t>(issued);
  g.expires_at = static_cast<std::int64_t>(expires);
  g.entitlement_expires_at =
      entitlement >= kMax ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(entitlement);
  // 6. Every address parses.
  const Json& endpoint = member(value, "endpoint");
  const Json& address = member(value, "address");
  const Json& routes = member(value, "allowed_ips");
  const auto ep = parse_address(endpoint);
  const auto tunnel = parse_network(address, false);
  if (!ep || !tunnel || !routes.is_array() || routes.empty() || routes.size() > 128)
    fail(RoutingCode::invalid_route);
  std::vector<Net> nets;
  for (const auto& r : routes) {
    const auto net = parse_network(r, true);
    if (!net) fail(RoutingCode::invalid_route);
    nets.push_back(*net);
  }
  // 7. The endpoint.
  const Net ep_net{*ep, 32};
  if (!is_text_equal(endpoint, ipv4_text(*ep)) || !is_global(ep_net) || is_multicast(ep_net))
    fail(RoutingCode::invalid_endpoint);
  g.endpoint = ipv4_text(*ep);
  // 8. The tunnel address.
  const std::uint32_t last_octet = tunnel->first & 0xFF;
  if (!is_text_equal(address, net_text(*tunnel)) || tunnel->prefix != 32 || !kTunnel.holds(tunnel->first) ||
      last_octet < 3 || last_octet > 254)
    fail(RoutingCode::invalid_tunnel_address);
  g.address = net_text(*tunnel);
  // 9. The destination routes.
  std::set<std::string> seen;
  for (std::size_t i = 0; i < nets.size(); ++i) {
    const Json& r = routes[i];
    const std::string canonical = net_text(nets[i]);
    if (!seen.insert(r.dump()).second || !is_text_equal(r, canonical) || nets[i].prefix < 18 ||
        !is_global(nets[i]) || nets[i].holds(*ep) || is_multicast(nets[i]))
      fail(RoutingCode::unsafe_destination_route);
    g.allowed_ips.push_back(canonical);
  }
  // 10. The route identity.
  const std::string hash = route_hash(g.allowed_ips);
  if (!is_text_equal(member(value, "route_manifest_sha256"), hash))
    fail(RoutingCode::route_identity_mismatch);
  g.route_manifest_sha256 = hash;
  // 11. The port.
  const Json& port = member(value, "port");
  if (!is_integer(port) || integer_value(port) != static_cast<long double>(RELAY_PORT))
    fail(RoutingCode::invalid_endpoint_port);
  // 12. The relay's key.
  g.server_public_key = public_key(member(value, "server_public_key"));
  // 14. A renewal keeps everything but the state and the deadlines.
  if (prior) {
    RoutingGrant same = g;
    same.state = prior->state;
    same.issued_at = prior->issued_at;
    same.expires_at = prior->expires_at;
    same.entitlement_expires_at = prior->entitlement_expires_at;
    if (!(same == *prior)) fail(RoutingCode::renewal_identity_changed);
  }
  return g;
}

std::optional<std::string> probe_outcome(const Json& direct_ms, const Json& relay_ms, bool matched,
                                         const Json& margin_ms) {
  if (!matched) return std::nullopt;
  double v[3];
  const Json* in[3] = {&direct_ms, &relay_ms, &margin_ms};
  for (int i = 0; i < 3; ++i) {
    if (!in[i]->is_number()) return std::nullopt;
    v[i] = in[i]->get<double>();
    if (!std::isfinite(v[i]) || v[i] < 0) return std::nullopt;
  }
  return v[0] - v[1] > v[2] ? "better" : "worse";
}

std::optional<std::string> probe_outcome(const Json& direct_ms, const Json& relay_ms, bool matched) {
  return probe_outcome(direct_ms, relay_ms, matched, Json(5));
}

}  // namespace tavrin::net::routing
