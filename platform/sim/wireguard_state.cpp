#include "wireguard_state.h"

#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <vector>

#include "base64.h"
#include "cached_state.h"
#include "drive_map.h"
#include "tavrin/platform/crypto.h"
#include "tavrin/platform/processes.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::platform::sim::wgstate {

namespace {

constexpr std::string_view kConfigSuffix = ".conf.dpapi";
constexpr std::size_t kMaxConfigBytes = 32768;

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

std::vector<std::string> split_list(const std::string& value) {
  std::vector<std::string> out;
  std::istringstream in(value);
  for (std::string item; std::getline(in, item, ',');)
    if (auto t = trim(item); !t.empty()) out.push_back(t);
  return out;
}

std::optional<std::string> read_host(const std::string& host) {
  std::ifstream in(host, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() > kMaxConfigBytes) return std::nullopt;
  return bytes;
}

// The configuration's text from its sealed bytes: DPAPI in machine scope, as
// the tunnel service (LocalSystem) unprotects it, sealed for this tunnel.
std::optional<std::string> unseal(Crypto& crypto, const std::string& sealed, const std::string& tunnel) {
  auto opened = crypto.unprotect_data(sealed);
  if (!opened.ok() || opened.value.description != tunnel) return std::nullopt;
  return std::move(opened.value.data);
}

// The public key of the interface's Base64 private key, as wg pubkey derives it.
std::optional<std::string> public_of(Crypto& crypto, const std::string& private_b64) {
  auto raw = base64_decode(private_b64);
  if (!raw || raw->size() != 32) return std::nullopt;
  auto pub = crypto.x25519_public_key(*raw);
  if (!pub.ok()) return std::nullopt;
  return base64_encode(pub.value);
}

}  // namespace

std::optional<json> parse_config(const std::string& text) {
  std::istringstream in(text);
  std::string section, private_key, address;
  json peer = json::object();
  for (std::string line; std::getline(in, line);) {
    line = trim(line);
    if (line.empty()) continue;
    if (line == "[Interface]" || line == "[Peer]") {
      if (!section.empty() && line == "[Interface]") return std::nullopt;
      if (line == "[Peer]" && !peer.empty()) return std::nullopt;  // the stand-in carries one peer
      section = line;
      if (line == "[Peer]") peer = {{"public_key", ""}, {"endpoint", ""}, {"allowed_ips", json::array()}};
      continue;
    }
    const auto eq = line.find('=');
    if (eq == std::string::npos || section.empty()) return std::nullopt;
    const std::string key = trim(line.substr(0, eq)), value = trim(line.substr(eq + 1));
    if (section == "[Interface]") {
      if (key == "PrivateKey")
        private_key = value;
      else if (key == "Address")
        address = value;
      else
        return std::nullopt;
    } else if (key == "PublicKey") {
      peer["public_key"] = value;
    } else if (key == "AllowedIPs") {
      peer["allowed_ips"] = split_list(value);
    } else if (key == "Endpoint") {
      peer["endpoint"] = value;
    } else if (key != "PersistentKeepalive") {
      return std::nullopt;
    }
  }
  if (private_key.empty() || address.empty() || peer.empty() || peer["public_key"] == "") return std::nullopt;
  return json{{"address", address}, {"private_key", private_key}, {"peers", json::array({peer})}};
}

bool with_doc(const SimContext& ctx, const std::function<bool(json&)>& fn) {
  bool result = false;
  cached_update(ctx.state("wireguard").path(), [&](json& doc) {
    if (!doc.is_object()) doc = json::object();
    result = fn(doc);
    return result;
  });
  return result;
}

std::optional<std::string> tunnel_of_command(const SimContext&, const std::string& command_line) {
  const std::vector<std::string> argv = split_command_line(command_line);
  if (argv.size() != 3 || !winpath::iequals(winpath::filename(argv[0]), "wireguard.exe") ||
      !winpath::iequals(argv[1], "/tunnelservice"))
    return std::nullopt;
  const std::string file = winpath::filename(argv[2]);
  if (file.size() <= kConfigSuffix.size() ||
      !winpath::iequals(std::string_view(file).substr(file.size() - kConfigSuffix.size()), kConfigSuffix))
    return std::nullopt;
  return file.substr(0, file.size() - kConfigSuffix.size());
}

bool bring_up(const SimContext& ctx, const std::string& command_line, double wall_s) {
  const auto name = tunnel_of_command(ctx, command_line);
  if (!name) return false;
  const std::string conf = split_command_line(command_line)[2];
  const auto sealed = read_host(host_path(ctx, conf));
  if (!sealed) return false;
  const auto crypto = make_crypto(std::make_shared<SimContext>(ctx));
  const auto text = unseal(*crypto, *sealed, *name);
  if (!text) return false;
  auto tunnel = parse_config(*text);
  if (!tunnel) return false;
  const auto client = public_of(*crypto, (*tunnel)["private_key"].get<std::string>());
  if (!client) return false;
  tunnel->erase("private_key");
  (*tunnel)["client_public_key"] = *client;
  with_doc(ctx, [&](json& doc) {
    const json faults = doc.value("faults", json::object());
    json& t = *tunnel;
    t["name"] = *name;
    t["up_wall_s"] = wall_s;
    if (faults.value("other_client_key", false))
      t["client_public_key"] = base64_encode(std::string(32, '\x42'));
    if (faults.value("second_peer", false))
      t["peers"].push_back({{"public_key", base64_encode(std::string(32, '\x43'))},
                            {"endpoint", "198.51.100.9:51820"},
                            {"allowed_ips", json::array({"198.51.100.0/24"})}});
    // Windows puts the tunnel's own address, the multicast and the broadcast
    // routes on the adapter beside one route per allowed network.
    json routes = json::array();
    for (const auto& net : t["peers"][0]["allowed_ips"]) routes.push_back(net);
    routes.push_back(t["address"]);
    routes.push_back("224.0.0.0/4");
    routes.push_back("255.255.255.255/32");
    if (faults.value("extra_default_route", false)) routes.push_back("0.0.0.0/0");
    t["routes"] = routes;
    doc["tunnels"][winpath::fold(*name)] = t;
    return true;
  });
  return true;
}

void take_down(const SimContext& ctx, const std::string& name) {
  with_doc(ctx, [&](json& doc) {
    if (!doc.contains("tunnels")) return false;
    return doc["tunnels"].erase(winpath::fold(name)) > 0;
  });
}

}  // namespace tavrin::platform::sim::wgstate
