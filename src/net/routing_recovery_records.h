// The rules of a routing tunnel's protected records, with no input or output
// of their own: the intent record routing-intent.json (the one description of
// the tunnel a user owns, each new revision judged against the one accepted
// before), the pulse record routing-worker-pulse.json (the recovery worker's
// proof that it watches), the local deadline mapped onto the tick count
// through one fixed pair of wall-clock and tick readings, and the decisions
// that a tunnel must go and that a worker is watching.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "net/routing_contract.h"

namespace tavrin::net::routing {

inline constexpr int RECORD_SCHEMA = 1;
// The cap of every routing file, in bytes.
inline constexpr std::size_t MAX_RECORD_BYTES = 32768;
// The worker rewrites its pulse once this much tick count has passed.
inline constexpr double PULSE_SECONDS = 1.0;
// An older pulse does not count.
inline constexpr std::int64_t MAX_PULSE_AGE_MS = 3000;
inline constexpr std::string_view INTENT_FILE = "routing-intent.json";
inline constexpr std::string_view PULSE_FILE = "routing-worker-pulse.json";

// Whether `value` is a text of exactly `digits` lower-case hexadecimal digits.
bool is_lower_hex(const Json& value, std::size_t digits);

// Whether `text` is an account SID, S-1-5-21-a-b-c-d.
bool is_account_sid(std::string_view text);

// The validated copy of a clock context for the grant `grant_id`; else
// "invalid_local_deadline_context".
Json clock_context(const Json& value, std::string_view grant_id);

// The largest tick count the tunnel may reach: the grant's expiry mapped
// through the context's anchor pair, at most MAX_LEASE_SECONDS after
// `accepted_tick`, and with `prior` (the intent before a renewal) at most what
// the renewal added to the grant beyond the prior's deadline.
std::int64_t tick_deadline(const Json& context, const RoutingGrant& grant, std::int64_t accepted_tick,
                           const Json* prior = nullptr);

// The validated, normalised copy of an intent record, judged against the
// previously accepted record `prior` when given; raises RoutingError.
Json record(const Json& value, const Json* prior = nullptr);

// The grant of a validated intent, as its acceptance made it.
RoutingGrant intent_grant(const Json& intent);

// Whether the tunnel of a validated intent must go, at wall time `wall` and
// tick count `tick_ms`. Never fails.
bool must_stop(const Json& intent, double wall, std::int64_t tick_ms, bool parent_alive = true,
               std::optional<double> previous_wall = std::nullopt);

// Whether `pulse` proves a live worker for this revision of a validated
// intent at tick count `tick_ms`. Never fails.
bool pulse_matches(const Json& pulse, const Json& intent, std::int64_t tick_ms);

}  // namespace tavrin::net::routing
