// The multiplayer connection check: what on this PC may block multiplayer
// connections and party chat, in plain words, above all for Xbox network
// games on PC, which use Teredo when the connection has no native IPv6. It
// reads (never changes) the IPv6 component switch, the Teredo type and its
// group policy, the IP Helper service's start type, the IPv6 binding of each
// active physical adapter and hosts-file lines that redirect Teredo server
// names, and looks beyond the PC with three small probes: a UPnP search for
// the router, the router's own internet address (only classified: public,
// private or carrier-grade, never reported), and, on request, a STUN mapping
// test of the NAT. No IP address appears in any result, and the router is
// never asked to open a port.
//
// The repair puts Windows' default back for four settings another program
// turned off (the switch, the Teredo type, IP Helper's start type, an
// adapter's IPv6 binding), only for an item the check finds repairable at that
// moment, and only through the network journal, so that "Restore previous
// settings" or restore everything puts the prior value back.
//
// Everything runs on its caller's thread and keeps nothing between runs; each
// repair change holds the change journal's lock.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json_text.h"
#include "core/registry_write.h"

namespace tavrin::net::multiplayer_check {

using core::Json;

// ---- Finding rows ------------------------------------------------------------------

inline constexpr const char* TCPIP6_PARAMS = "SYSTEM\\CurrentControlSet\\Services\\Tcpip6\\Parameters";
inline constexpr const char* IPHLPSVC_KEY = "SYSTEM\\CurrentControlSet\\Services\\iphlpsvc";
inline constexpr const char* TEREDO_POLICY_KEY =
    "SOFTWARE\\Policies\\Microsoft\\Windows\\TCPIP\\v6Transition";

// Bits of DisabledComponents.
inline constexpr std::uint32_t TUNNELS_OFF = 1;
inline constexpr std::uint32_t TEREDO_OFF = 8;
inline constexpr std::uint32_t NATIVE_OFF = 16;
inline constexpr std::uint32_t BLOCKING_BITS = TUNNELS_OFF | TEREDO_OFF | NATIVE_OFF;
inline constexpr std::uint32_t PREFER_IPV4 = 32;

// Windows' default Teredo server name.
inline constexpr const char* TEREDO_DEFAULT_SERVER = "win10.ipv6.microsoft.com";
// The hosts file is read up to this size; a larger one gives no row.
inline constexpr std::size_t MAX_HOSTS_CHECK_BYTES = 4194304;

enum class Status { ok, info, attention, unknown };
const char* status_name(Status status);

// A repair a row offers: the value it writes and whether it needs a restart.
struct RepairOffer {
  std::string id;
  std::string label;
  Json target;
  bool restart = false;
};

// One finding. `by_tavrin`: the system's own recorded change caused it
// (true), its change record could not be read (nullopt), or not (false).
struct Finding {
  std::string id;
  std::string title;
  Status status = Status::unknown;
  std::string found;
  std::string why;
  std::string action;
  std::optional<RepairOffer> repair;
  std::optional<bool> by_tavrin = false;
};
// {"id", "title", "status", "found", "why", "action", "repair", "by_tavrin"}.
Json to_json(const Finding& finding);

// Whether a host name is one of TEREDO_SERVER_NAMES: Windows' default Teredo
// server name or a name ending in "." and it, or a name holding, at its start
// or after a dot, the label "teredo", a dot and one or more letters, digits,
// dots or hyphens up to its end (case ignored).
bool is_teredo_server_name(std::string_view name);

// The Teredo names a hosts file redirects: every word after the first of each
// line (comments dropped), kept once each, lower-cased and cut to 100 characters.
std::vector<std::string> hosts_teredo_names(std::string_view hosts_text);

// How the network journal knows a setting's key: its document could not be
// read, the key is recorded, or not.
enum class Origin { unreadable, recorded, other };
// The switch row for a read of DisabledComponents, with the journal's view of its key.
Finding components_finding(const core::RegistryRead& read, Origin origin);

// Every local, read-only finding in order; nothing is changed and no packet
// leaves the PC.
std::vector<Finding> local_findings();

// {"ok": true, "findings", "repairable", "summary"}: the local findings and,
// when asked, the router row.
Json check(bool include_upnp = true);

struct RepairResult {
  bool ok = false;
  std::string message;
  bool restart = false;
};
// {"ok", "message", "restart"}.
Json to_json(const RepairResult& result);

// Puts Windows' default back for the chosen finding identifiers (a JSON list).
RepairResult repair(const Json& items);

// ---- Gateway and NAT probes ---------------------------------------------------------

inline constexpr const char* SSDP_ADDR = "239.255.255.250";
inline constexpr std::uint16_t SSDP_PORT = 1900;
inline constexpr std::array<const char*, 2> SEARCH_TARGETS = {
    "urn:schemas-upnp-org:device:InternetGatewayDevice:1",
    "urn:schemas-upnp-org:device:InternetGatewayDevice:2"};
inline constexpr std::array<const char*, 2> WAN_SERVICES = {"WANIPConnection", "WANPPPConnection"};
inline constexpr std::size_t MAX_HTTP_BYTES = 65536;
inline constexpr std::uint32_t STUN_COOKIE = 0x2112A442;

struct StunServer {
  std::string host;
  std::uint16_t port = 3478;
};
// Two public STUN servers of different operators, the first on port 3478, the second on 19302.
const std::array<StunServer, 2>& STUN_SERVERS();

// One datagram received: its bytes and its sender (host-order IPv4, port).
struct Datagram {
  std::string data;
  std::uint32_t address = 0;
  std::uint16_t port = 0;
};

// The IPv4 UDP socket a probe talks through; closed when destroyed.
class ProbeSocket {
 public:
  virtual ~ProbeSocket() = default;
  virtual bool set_multicast_ttl(int ttl) = 0;
  virtual bool send_to(std::uint32_t address, std::uint16_t port, std::string_view data) = 0;
  // The next datagram of up to `max_bytes`, or nullopt on a receive time-out or error.
  virtual std::optional<Datagram> receive(std::size_t max_bytes) = 0;
};
// A socket with this receive time-out (seconds), or nullptr on failure.
using SocketFactory = std::function<std::unique_ptr<ProbeSocket>(double receive_timeout)>;
// The first IPv4 address of a host name, or nullopt.
using Resolver = std::function<std::optional<std::uint32_t>(const std::string& host)>;
// The local address this PC uses towards (address, port), or nullopt.
using LocalAddressOf = std::function<std::optional<std::uint32_t>(std::uint32_t address, std::uint16_t port)>;

// An HTTP exchange with the router: method, address, request headers and
// body; the decoded body, or nullopt on any failure.
struct RouterRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};
using RouterHttp = std::function<std::optional<std::string>(const RouterRequest& request)>;

// The platform's own: the Network facility's UDP socket, its name lookup and
// the Http facility (plain http, no proxy, no redirect, the content encoding
// undone, 2 s, MAX_HTTP_BYTES on the decoded body).
SocketFactory platform_sockets();
Resolver platform_resolver();
LocalAddressOf platform_local_address();
RouterHttp platform_router_http();

struct Gateway {
  bool found = false;
  std::optional<std::string> responder;
  std::optional<std::string> location;  // cut to 512 characters
};
Json to_json(const Gateway& gateway);

// The M-SEARCH message for one search target.
std::string ssdp_search(std::string_view target);
// The location of an SSDP answer that names a gateway (status 200 and an
// `st` or `usn` naming InternetGatewayDevice or a WAN service), else nullopt.
std::optional<std::string> parse_ssdp_answer(std::string_view datagram);

Gateway discover_gateway(double timeout = 2.0, const SocketFactory& sockets = {});

// The control address of the first WAN service of a device description,
// resolved against its base and required to be on the router, with the
// service type; nullopt otherwise.
struct ControlPoint {
  std::string url;
  std::string service_type;
};
std::optional<ControlPoint> parse_device_description(std::string_view xml, const std::string& location,
                                                     const std::string& responder);
// The SOAP envelope of GetExternalIPAddress for a service type.
std::string soap_request(const std::string& service_type);
// The canonical IPv4 text of NewExternalIPAddress in a SOAP answer, else nullopt.
std::optional<std::string> parse_soap_answer(std::string_view xml);
// Whether `url` is http on exactly the responder's address text.
bool on_router(const std::string& url, const std::string& responder);

std::optional<std::string> gateway_external_address(const std::string& location, const std::string& responder,
                                                    const RouterHttp& http = {});

// "public", "private", "cgnat", or nullopt.
std::optional<std::string> classify_gateway_address(const std::optional<std::string>& address);

Finding upnp_finding(const Gateway& gateway, const std::optional<std::string>& address_kind);

std::string stun_request(const std::array<std::uint8_t, 12>& txid);
// (canonical IPv4 text, port) of a Binding success response to `txid`, else nullopt.
std::optional<std::pair<std::string, std::uint16_t>> parse_stun_response(
    std::string_view data, const std::array<std::uint8_t, 12>& txid);

struct NatProbes {
  SocketFactory sockets;
  Resolver resolve;
  LocalAddressOf local_address;
};
// {"ok", "id", "title", "nat", "status", "found", "why", "action", "servers",
// "repair", "by_tavrin"}.
Json nat_test(const std::vector<StunServer>& servers = {}, double timeout = 0.8, int tries = 2,
              const NatProbes& probes = {});

}  // namespace tavrin::net::multiplayer_check
