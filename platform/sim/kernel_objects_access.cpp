#include "kernel_objects_access.h"

#include <nlohmann/json.hpp>

namespace tavrin::platform::sim::kobj_access {

namespace {

constexpr std::uint16_t kDaclControl =
    sd_control::dacl_protected | sd_control::dacl_auto_inherited | sd_control::dacl_auto_inherit_req;

// Whether the caller's token holds `s`: its user, or a group that is enabled
// (deny-only groups, such as Administrators in a filtered token, count for
// deny entries alone).
bool token_has(const Caller& who, const std::string& s, bool for_deny) {
  if (sid_equal(s, who.user)) return true;
  for (const auto& [g, enabled] : who.groups)
    if ((enabled || for_deny) && sid_equal(s, g)) return true;
  return false;
}

}  // namespace

WinError assign(const SecurityDescriptor* given, const Caller& who, const GenericMapping& mapping,
                SecurityDescriptor& out) {
  out = SecurityDescriptor{};
  const std::string token_owner = who.owner.empty() ? who.user : who.owner;
  if (given) {
    if ((!given->owner.empty() && !sid_valid(given->owner)) ||
        (!given->group.empty() && !sid_valid(given->group)))
      return err::invalid_security_descr;
    for (const Ace& a : given->dacl)
      if (!sid_valid(a.sid)) return err::invalid_security_descr;
    out.owner = given->owner;
    out.group = given->group;
  }
  if (out.owner.empty()) out.owner = token_owner;
  // A token may name as owner only its user, or Administrators when elevated.
  if (!sid_equal(out.owner, token_owner) && !sid_equal(out.owner, who.user) &&
      !sid_equal(who.user, sid::local_system))
    return err::invalid_owner;

  out.dacl_present = true;
  if (given && given->dacl_present) {
    out.dacl_null = given->dacl_null;
    out.dacl = given->dacl;
    out.control = given->control & kDaclControl;
  } else {
    // The token's default DACL: full access for its owner and for SYSTEM.
    out.dacl.push_back({ace_type::access_allowed, 0, rights::generic_all, token_owner, "", ""});
    if (!sid_equal(token_owner, sid::local_system))
      out.dacl.push_back({ace_type::access_allowed, 0, rights::generic_all, sid::local_system, "", ""});
  }
  for (Ace& a : out.dacl)
    if (!(a.flags & ace_flag::inherit_only)) a.mask = map_generic_mask(a.mask, mapping);
  return err::success;
}

bool access_check(const SecurityDescriptor& sd, const Caller& who, std::uint32_t desired) {
  if (!sd.dacl_present || sd.dacl_null) return true;
  std::uint32_t remaining = desired;
  // The owner may always read and rewrite the descriptor.
  if (!sd.owner.empty() && token_has(who, sd.owner, false))
    remaining &= ~(rights::read_control | rights::write_dac);
  for (const Ace& a : sd.dacl) {
    if (remaining == 0) break;
    if (a.flags & ace_flag::inherit_only) continue;  // for children, not this object
    if (a.type == ace_type::access_allowed && token_has(who, a.sid, false)) {
      remaining &= ~a.mask;
    } else if (a.type == ace_type::access_denied && token_has(who, a.sid, true)) {
      if (a.mask & remaining) return false;
    }
  }
  return remaining == 0;
}

nlohmann::json to_json(const SecurityDescriptor& sd) {
  nlohmann::json aces = nlohmann::json::array();
  for (const Ace& a : sd.dacl)
    aces.push_back({a.type, a.flags, a.mask, a.sid, a.object_type, a.inherited_object_type});
  return {{"owner", sd.owner},         {"group", sd.group},     {"dacl_present", sd.dacl_present},
          {"dacl_null", sd.dacl_null}, {"control", sd.control}, {"dacl", std::move(aces)}};
}

std::optional<SecurityDescriptor> from_json(const nlohmann::json& j) {
  try {
    SecurityDescriptor sd;
    sd.owner = j.at("owner").get<std::string>();
    sd.group = j.at("group").get<std::string>();
    sd.dacl_present = j.at("dacl_present").get<bool>();
    sd.dacl_null = j.at("dacl_null").get<bool>();
    sd.control = j.at("control").get<std::uint16_t>();
    for (const auto& a : j.at("dacl"))
      sd.dacl.push_back({a.at(0).get<std::uint8_t>(), a.at(1).get<std::uint8_t>(),
                         a.at(2).get<std::uint32_t>(), a.at(3).get<std::string>(), a.at(4).get<std::string>(),
                         a.at(5).get<std::string>()});
    return sd;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

SecurityDescriptor select(const SecurityDescriptor& sd, std::uint32_t info) {
  SecurityDescriptor out;
  if (info & security_info::owner) out.owner = sd.owner;
  if (info & security_info::group) out.group = sd.group;
  if (info & security_info::dacl) {
    out.dacl_present = sd.dacl_present;
    out.dacl_null = sd.dacl_null;
    out.dacl = sd.dacl;
    out.control = sd.control & kDaclControl;
  }
  return out;
}

}  // namespace tavrin::platform::sim::kobj_access
