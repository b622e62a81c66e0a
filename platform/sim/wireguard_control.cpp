#include "tavrin/platform/sim/wireguard_control.h"

#include "registry_store.h"
#include "tavrin/platform/winpath.h"
#include "wireguard_state.h"

namespace tavrin::platform::sim {

namespace {

using wgstate::json;

bool update(const std::string& root, const std::function<bool(json&)>& fn) {
  return wgstate::with_doc(regstore::context_of(root), fn);
}

}  // namespace

WireGuardControl::WireGuardControl(std::string sim_root) : root_(std::move(sim_root)) {}

void WireGuardControl::set_faults(const WireGuardFaults& f) {
  update(root_, [&](json& doc) {
    doc["faults"] = {{"no_handshake", f.no_handshake},
                     {"extra_default_route", f.extra_default_route},
                     {"second_peer", f.second_peer},
                     {"other_client_key", f.other_client_key}};
    return true;
  });
}

void WireGuardControl::set_handshake_delay_ms(std::uint32_t ms) {
  update(root_, [&](json& doc) {
    doc["handshake_delay_ms"] = ms;
    return true;
  });
}

void WireGuardControl::add_routes(const std::string& tunnel, const std::vector<std::string>& routes) {
  update(root_, [&](json& doc) {
    json& list = doc["extra_routes"][winpath::fold(tunnel)];
    if (!list.is_array()) list = json::array();
    for (const auto& r : routes) list.push_back(r);
    return true;
  });
}

void WireGuardControl::plant_adapter(const std::string& name) {
  update(root_, [&](json& doc) {
    if (!doc["adapters"].is_array()) doc["adapters"] = json::array();
    doc["adapters"].push_back(name);
    return true;
  });
}

void WireGuardControl::remove_adapter(const std::string& name) {
  update(root_, [&](json& doc) {
    json kept = json::array();
    for (const auto& a : doc.value("adapters", json::array()))
      if (!winpath::iequals(a.get<std::string>(), name)) kept.push_back(a);
    doc["adapters"] = kept;
    return true;
  });
}

std::optional<TunnelView> WireGuardControl::tunnel(const std::string& name) const {
  std::optional<TunnelView> out;
  update(root_, [&](json& doc) {
    const json tunnels = doc.value("tunnels", json::object());
    auto it = tunnels.find(winpath::fold(name));
    if (it == tunnels.end()) return false;
    out = TunnelView{(*it)["name"].get<std::string>(), (*it)["address"].get<std::string>(),
                     (*it)["client_public_key"].get<std::string>(),
                     (*it)["routes"].get<std::vector<std::string>>(), (*it)["up_wall_s"].get<double>()};
    return false;
  });
  return out;
}

std::vector<std::string> WireGuardControl::tunnels() const {
  std::vector<std::string> out;
  update(root_, [&](json& doc) {
    const json tunnels = doc.value("tunnels", json::object());
    for (const auto& [key, t] : tunnels.items()) out.push_back(t["name"].get<std::string>());
    return false;
  });
  return out;
}

}  // namespace tavrin::platform::sim
