// The routing feature's protocol vocabulary: which answers of the routing
// service are acceptable, each turned into a normalised record. Pure: no input
// or output, no threads, nothing of the machine but the SHA-256 of the route
// list, so every routing module can call it anywhere, under its locks too.
//
// Every failure of every routing module is a RoutingError whose message is
// exactly one snake-case reason code; the codes are one enum, rendered to their
// texts in one place (routing_code_text).
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_text.h"

namespace tavrin::net::routing {

using core::Json;

enum class RoutingCode {
  // The protocol contract.
  invalid_identity,
  invalid_text,
  invalid_key,
  unsupported_catalog,
  invalid_catalog,
  invalid_location,
  unsupported_grant,
  invalid_grant_identity,
  wrong_grant,
  invalid_deadline,
  expired_or_unbounded_grant,
  invalid_route,
  invalid_endpoint,
  invalid_tunnel_address,
  unsafe_destination_route,
  route_identity_mismatch,
  invalid_endpoint_port,
  renewal_identity_changed,
  // The access client.
  unknown_operation,
  oversized_request,
  routing_unavailable,
  invalid_response,
  // The intent and pulse records.
  invalid_recovery_record,
  invalid_recovery_identity,
  invalid_parent_identity,
  invalid_recovery_number,
  invalid_recovery_clock,
  invalid_recovery_phase,
  invalid_recovery_digest,
  invalid_recovery_grant,
  unacknowledged_recovery_grant,
  invalid_local_deadline_context,
  extended_local_deadline,
  recovery_rollback,
  changed_recovery_revision,
  changed_recovery_identity,
  recovery_clock_rollback,
  recovery_cannot_reactivate,
  // The installation identity.
  invalid_routing_installation,
  invalid_routing_maintenance,
  invalid_protected_file,
  invalid_protected_path,
  protected_helper_required,
  administrator_required,
  normal_protected_install_required,
  signed_normal_install_required,
  normal_installation_requires_preparation,
  routing_installation_in_maintenance,
  untrusted_installation_lock,
  installation_busy,
  // The Windows platform and its tunnel.
  wireguard_not_verified,
  native_recovery_not_qualified,
  untrusted_recovery_mutex,
  recovery_busy,
  parent_identity_unavailable,
  invalid_client_key,
  invalid_owned_identity,
  relay_not_ready,
  changed_owned_config,
  wrong_recovery_owner,
  owned_service_name_in_use,
  owned_service_identity_changed,
  untrusted_owned_service,
  native_query_failed,
  unsafe_wg_query,
  wireguard_query_failed,
  untrusted_recovery_task,
  // The connection controller: its progress, its refusals and its failures.
  not_connected,
  authorizing,
  starting_tunnel,
  waiting_for_handshake,
  verifying_tunnel,
  connected,
  recovery_status_unknown,
  recovery_required,
  operation_in_progress,
  close_game_before_connecting,
  location_unavailable,
  cancelled,
  relay_ack_timeout,
  lease_expired,
  handshake_failed,
  route_verification_failed,
  tunnel_unhealthy,
  renewal_not_verified,
  routing_failed,
};

// The snake-case text of a code ("invalid_route").
std::string_view routing_code_text(RoutingCode code);

// The routing feature's one error kind, an invalid value: its message is the
// code's text and nothing else.
class RoutingError : public std::invalid_argument {
 public:
  explicit RoutingError(RoutingCode code)
      : std::invalid_argument(std::string(routing_code_text(code))), code_(code) {}
  RoutingCode code() const { return code_; }

 private:
  RoutingCode code_;
};

// Raises the RoutingError of `code`.
[[noreturn]] inline void fail(RoutingCode code) { throw RoutingError(code); }

// The most locations a catalog may list.
inline constexpr int MAX_LOCATIONS = 12;
// The longest lease from a grant's issue time; also the local tick bound.
inline constexpr int MAX_LEASE_SECONDS = 120;
// A location identifier: a lower-case letter, then up to 47 of a-z, 0-9, "-".
inline constexpr std::string_view SLUG = "[a-z][a-z0-9-]{0,47}";
// A grant, relay or location identifier of a grant: 1 to 80 of A-Z, a-z, 0-9, "_", "-".
inline constexpr std::string_view IDENTITY = "[A-Za-z0-9_-]{1,80}";
// The fixed relay port.
inline constexpr int RELAY_PORT = 51820;

// Whether `text` matches IDENTITY in full.
bool is_identity(std::string_view text);
// Whether `value` is a text of 1 to `max_chars` code points, none below U+0020.
bool is_short_text(const Json& value, std::size_t max_chars);
// Whether `value` is a JSON number written as a whole number (never a boolean).
bool is_integer(const Json& value);

struct RoutingLocation {
  std::string id;
  std::string display_name;
  std::string region_label;
  bool available = true;
  bool operator==(const RoutingLocation&) const = default;
};

struct RoutingCatalog {
  int schema_version = 1;
  bool available = false;
  std::vector<RoutingLocation> locations;
  std::string reason;
  bool operator==(const RoutingCatalog&) const = default;
  Json to_json() const;
};

struct RoutingGrant {
  int schema_version = 1;
  std::string grant_id;
  std::string relay_id;
  std::string location_id;
  std::int64_t issued_at = 0;
  std::int64_t expires_at = 0;
  std::int64_t entitlement_expires_at = 0;
  std::string state;
  std::string endpoint;
  std::string address;
  int port = RELAY_PORT;
  std::string server_public_key;
  std::vector<std::string> allowed_ips;
  std::string route_manifest_sha256;
  bool operator==(const RoutingGrant&) const = default;
  // The record in the table's key order.
  Json to_json() const;
};

// `value` when it is a text matching SLUG in full; else "invalid_identity".
std::string slug(const Json& value);
// `value` when it is the canonical padded Base64 text of 32 bytes, not all
// zero; else "invalid_key".
std::string public_key(const Json& value);
// The catalog a decoded service document gives; raises RoutingError.
RoutingCatalog catalog(const Json& value);
// The grant a decoded service document gives, accepted at `now` (Unix seconds)
// for `location_id`, optionally as the renewal of `prior`; raises RoutingError.
RoutingGrant grant(const Json& value, double now, std::string_view location_id,
                   const RoutingGrant* prior = nullptr);
// "better", "worse" or nullopt for a direct and a relayed probe. Nothing in the
// program calls it: the status fields that would carry it stay null.
std::optional<std::string> probe_outcome(const Json& direct_ms, const Json& relay_ms, bool matched,
                                         const Json& margin_ms);
// The same with `matched` false unless given and the default margin of 5 ms.
std::optional<std::string> probe_outcome(const Json& direct_ms, const Json& relay_ms, bool matched = false);

// The lower-case hex SHA-256 of the routes as a compact JSON array of texts.
std::string route_hash(const std::vector<std::string>& routes);

}  // namespace tavrin::net::routing
