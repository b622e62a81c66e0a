#include "net/routing_recovery_records.h"

#include <array>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace tavrin::net::routing {

namespace {

constexpr std::int64_t kMaxInt = std::numeric_limits<std::int64_t>::max();

constexpr std::array<const char*, 15> kIntentKeys{"schema",
                                                  "session",
                                                  "install_id",
                                                  "owner_sid",
                                                  "parent_pid",
                                                  "parent_created",
                                                  "revision",
                                                  "accepted_wall",
                                                  "accepted_tick_ms",
                                                  "deadline_tick_ms",
                                                  "phase",
                                                  "config_sha256",
                                                  "client_public_key",
                                                  "grant",
                                                  "clock_context"};
constexpr std::array<const char*, 8> kIdentityKeys{"session",           "install_id",     "owner_sid",
                                                   "parent_pid",        "parent_created", "config_sha256",
                                                   "client_public_key", "clock_context"};

bool has_exactly(const Json& v, const auto& keys) {
  if (!v.is_object() || v.size() != keys.size()) return false;
  for (const char* k : keys)
    if (!v.contains(k)) return false;
  return true;
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// An integer from 1 to 2^63 - 1.
std::optional<std::int64_t> positive(const Json& v) {
  if (!is_integer(v)) return std::nullopt;
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u == 0 || u > static_cast<std::uint64_t>(kMaxInt)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  const auto i = v.get<std::int64_t>();
  if (i < 1) return std::nullopt;
  return i;
}

bool finite_number(const Json& v) { return v.is_number() && std::isfinite(v.get<double>()); }

std::int64_t saturate(long double v) {
  if (v >= static_cast<long double>(kMaxInt)) return kMaxInt;
  if (v <= static_cast<long double>(std::numeric_limits<std::int64_t>::min()))
    return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

// Compared as text: a JSON value compared with a literal builds a temporary
// value, whose binary branch GCC's -O3 misreads as an out-of-bounds access.
bool is_text(const Json& v, std::string_view text) {
  return v.is_string() && v.get_ref<const std::string&>() == text;
}

bool stopped_phase(const Json& phase) { return is_text(phase, "stop") || is_text(phase, "cleaned"); }

}  // namespace

bool is_lower_hex(const Json& v, std::size_t digits) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  if (s.size() != digits) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool is_account_sid(std::string_view text) {
  constexpr std::string_view kPrefix = "S-1-5-21-";
  if (text.substr(0, kPrefix.size()) != kPrefix) return false;
  std::string_view rest = text.substr(kPrefix.size());
  for (int i = 0; i < 4; ++i) {
    const auto dash = rest.find('-');
    const std::string_view group = rest.substr(0, dash);
    if (!all_digits(group)) return false;
    if (i == 3) return dash == std::string_view::npos;
    if (dash == std::string_view::npos) return false;
    rest = rest.substr(dash + 1);
  }
  return false;
}

Json clock_context(const Json& value, std::string_view grant_id) {
  static constexpr std::array<const char*, 3> kKeys{"grant_id", "wall_anchor", "tick_anchor_ms"};
  if (!has_exactly(value, kKeys)) fail(RoutingCode::invalid_local_deadline_context);
  const Json& id = value["grant_id"];
  const Json& wall = value["wall_anchor"];
  const auto tick = positive(value["tick_anchor_ms"]);
  if (!id.is_string() || id.get_ref<const std::string&>() != grant_id || !finite_number(wall) ||
      !(wall.get<double>() > 0) || !tick)
    fail(RoutingCode::invalid_local_deadline_context);
  return Json{{"grant_id", id}, {"wall_anchor", wall}, {"tick_anchor_ms", *tick}};
}

std::int64_t tick_deadline(const Json& context, const RoutingGrant& grant, std::int64_t accepted_tick,
                           const Json* prior) {
  const long double anchor_tick = context["tick_anchor_ms"].get<std::int64_t>();
  const long double anchor_wall = context["wall_anchor"].get<double>();
  const long double mapped =
      anchor_tick + std::floor((static_cast<long double>(grant.expires_at) - anchor_wall) * 1000.0L);
  long double deadline =
      std::min(mapped, static_cast<long double>(accepted_tick) + MAX_LEASE_SECONDS * 1000.0L);
  if (prior) {
    const RoutingGrant before = intent_grant(*prior);
    const long double cap = static_cast<long double>((*prior)["deadline_tick_ms"].get<std::int64_t>()) +
                            (static_cast<long double>(grant.expires_at) - before.expires_at) * 1000.0L;
    deadline = std::min(deadline, cap);
  }
  return saturate(deadline);
}

RoutingGrant intent_grant(const Json& intent) {
  const Json& g = intent["grant"];
  return grant(g, intent["accepted_wall"].get<double>(), g["location_id"].get<std::string>());
}

Json record(const Json& value, const Json* prior) {
  // 1-2. The shape and the schema.
  if (!has_exactly(value, kIntentKeys)) fail(RoutingCode::invalid_recovery_record);
  const Json v = value;  // a deep copy
  if (!is_integer(v["schema"]) || positive(v["schema"]) != RECORD_SCHEMA)
    fail(RoutingCode::invalid_recovery_record);
  // 3-4. The identities.
  if (!is_lower_hex(v["session"], 32) || !is_lower_hex(v["install_id"], 32) || !v["owner_sid"].is_string() ||
      !is_account_sid(v["owner_sid"].get_ref<const std::string&>()))
    fail(RoutingCode::invalid_recovery_identity);
  const Json& created = v["parent_created"];
  if (!created.is_string() || created.get_ref<const std::string&>().size() < 10 ||
      created.get_ref<const std::string&>().size() > 20 || !all_digits(created.get_ref<const std::string&>()))
    fail(RoutingCode::invalid_parent_identity);
  // 5-8. The numbers, the clock, the phase and the digest.
  for (const char* key : {"parent_pid", "revision", "accepted_tick_ms", "deadline_tick_ms"})
    if (!positive(v[key])) fail(RoutingCode::invalid_recovery_number);
  if (!finite_number(v["accepted_wall"])) fail(RoutingCode::invalid_recovery_clock);
  const Json& phase = v["phase"];
  if (!(is_text(phase, "prepared") || is_text(phase, "active") || stopped_phase(phase)))
    fail(RoutingCode::invalid_recovery_phase);
  if (!is_lower_hex(v["config_sha256"], 64)) fail(RoutingCode::invalid_recovery_digest);
  // 9. The client's key.
  const std::string client_key = public_key(v["client_public_key"]);
  // 10. The grant, judged at its own acceptance time.
  if (!v["grant"].is_object()) fail(RoutingCode::invalid_recovery_grant);
  const Json& location = v["grant"].contains("location_id") ? v["grant"]["location_id"] : Json();
  std::optional<RoutingGrant> prior_grant;
  if (prior) prior_grant = intent_grant(*prior);
  const double accepted_wall = v["accepted_wall"].get<double>();
  const RoutingGrant g =
      grant(v["grant"], accepted_wall, location.is_string() ? location.get<std::string>() : "",
            prior_grant ? &*prior_grant : nullptr);
  if (g.state != "ready") fail(RoutingCode::unacknowledged_recovery_grant);
  // 11. The clock context.
  const Json context = clock_context(v["clock_context"], g.grant_id);
  // 12. The local deadline.
  const std::int64_t accepted_tick = *positive(v["accepted_tick_ms"]);
  const std::int64_t deadline_tick = *positive(v["deadline_tick_ms"]);
  if (accepted_tick < context["tick_anchor_ms"].get<std::int64_t>() ||
      deadline_tick > tick_deadline(context, g, accepted_tick, prior))
    fail(RoutingCode::extended_local_deadline);

  Json out{{"schema", RECORD_SCHEMA},
           {"session", v["session"]},
           {"install_id", v["install_id"]},
           {"owner_sid", v["owner_sid"]},
           {"parent_pid", *positive(v["parent_pid"])},
           {"parent_created", v["parent_created"]},
           {"revision", *positive(v["revision"])},
           {"accepted_wall", v["accepted_wall"]},
           {"accepted_tick_ms", accepted_tick},
           {"deadline_tick_ms", deadline_tick},
           {"phase", phase},
           {"config_sha256", v["config_sha256"]},
           {"client_public_key", client_key},
           {"grant", g.to_json()},
           {"clock_context", context}};
  // 13. Against the record accepted before.
  if (prior) {
    const Json& p = *prior;
    for (const char* key : kIdentityKeys)
      if (out[key] != p[key]) fail(RoutingCode::changed_recovery_identity);
    const auto revision = out["revision"].get<std::int64_t>();
    const auto prior_revision = p["revision"].get<std::int64_t>();
    if (revision < prior_revision) fail(RoutingCode::recovery_rollback);
    if (revision == prior_revision && out != p) fail(RoutingCode::changed_recovery_revision);
    if (accepted_tick < p["accepted_tick_ms"].get<std::int64_t>() ||
        accepted_wall < p["accepted_wall"].get<double>() - 2.0)
      fail(RoutingCode::recovery_clock_rollback);
    if (stopped_phase(p["phase"]) && out["phase"] != p["phase"])
      fail(RoutingCode::recovery_cannot_reactivate);
  }
  return out;
}

bool must_stop(const Json& intent, double wall, std::int64_t tick_ms, bool parent_alive,
               std::optional<double> previous_wall) {
  try {
    if (!std::isfinite(wall) || tick_ms < intent["accepted_tick_ms"].get<std::int64_t>()) return true;
    if (!parent_alive || stopped_phase(intent["phase"])) return true;
    if (wall < intent["accepted_wall"].get<double>() - 2.0) return true;
    if (previous_wall && (!std::isfinite(*previous_wall) || wall < *previous_wall - 2.0)) return true;
    const auto expires = intent["grant"]["expires_at"].get<std::int64_t>();
    return wall >= static_cast<double>(expires) || tick_ms >= intent["deadline_tick_ms"].get<std::int64_t>();
  } catch (...) {
    return true;  // not a validated intent: nothing may keep the tunnel
  }
}

bool pulse_matches(const Json& pulse, const Json& intent, std::int64_t tick_ms) {
  try {
    if (!pulse.is_object() || !intent.is_object()) return false;
    const auto get = [&](const char* key) -> const Json& {
      static const Json kNull;
      const auto it = pulse.find(key);
      return it == pulse.end() ? kNull : *it;
    };
    const Json& schema = get("schema");
    const Json& revision = get("revision");
    const Json& tick = get("tick_ms");
    if (!is_integer(schema) || schema.get<std::int64_t>() != RECORD_SCHEMA) return false;
    if (get("session") != intent["session"]) return false;
    if (positive(revision) != intent["revision"].get<std::int64_t>()) return false;
    if (!is_integer(tick) || (tick.is_number_unsigned() && tick.get<std::uint64_t>() > kMaxInt)) return false;
    const auto t = tick.get<std::int64_t>();
    if (t > tick_ms || tick_ms - t > MAX_PULSE_AGE_MS) return false;
    const Json& verified = get("cleanup_verified");
    return verified.is_boolean() && !verified.get<bool>();
  } catch (...) {
    return false;
  }
}

}  // namespace tavrin::net::routing
