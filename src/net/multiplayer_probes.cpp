// The multiplayer check's probes beyond the PC: the UPnP search for the
// router, the router's own internet address (only classified), and the STUN
// mapping test of the NAT. Every datagram, description and SOAP answer is
// outside input: a malformed one gives null or not found, never an error, and
// an address that comes from the router is used only when it is plain http on
// the responder itself.
#include <algorithm>
#include <cstring>
#include <exception>
#include <nlohmann/json.hpp>
#include <vector>

#include "core/safe_xml.h"
#include "core/text.h"
#include "net/ip_text.h"
#include "net/multiplayer_check.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/http.h"
#include "tavrin/platform/network.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/random.h"

namespace tavrin::net::multiplayer_check {

namespace {

namespace pf = tavrin::platform;
namespace xml = core::safe_xml;

// This is the largest payload one IPv4 UDP datagram can carry: 65535 less 20 bytes of IP header
// and 8 of UDP header. No search answer is cut short by the buffer.
constexpr std::size_t kMaxSsdpBytes = 65507;
constexpr std::size_t kMaxStunBytes = 2048;
// This limit counts characters, not bytes; discover_gateway cuts a longer location to it.
constexpr std::size_t kMaxLocationChars = 512;
constexpr double kHttpTimeout = 2.0;

constexpr const char* NAT_WHY =
    "This compares the public port your router uses when this PC talks to two different servers (a standard "
    "STUN mapping test). It cannot see everything a game's own test sees, so the game's own NAT test is the "
    "final word.";

constexpr const char* NO_REPLY =
    "The UDP test got no reply from both servers, so the NAT type could not be measured. A firewall or this "
    "network may block UDP.";
constexpr const char* NO_REPLY_ACTION =
    "If games also fail to connect, check that your firewall or security suite allows them, then try again.";

std::int64_t now_ns() { return pf::clock().monotonic_ns(); }
// The clamp turns a negative time into 0 and holds a huge one to an hour, so the cast cannot
// overflow. 0.5 becomes 500,000,000.
std::int64_t seconds_ns(double s) { return static_cast<std::int64_t>(std::clamp(s, 0.0, 3600.0) * 1e9); }

bool in_net(std::uint32_t a, std::uint32_t net, int bits) {
  const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  return (a & mask) == (net & mask);
}

// Receives until `deadline`; a time-out or error just goes on waiting. A
// socket answering at once with nothing waits a little on the clock, so that
// a failing socket never spins.
template <class Accept>
bool receive_until(ProbeSocket& socket, std::size_t max_bytes, std::int64_t deadline, Accept&& accept,
                   bool stop_on_silence = false) {
  // The deadline is looked at only between receives, so the wait can run over by as much as the
  // socket's own receive time-out.
  while (now_ns() < deadline) {
    const std::int64_t before = now_ns();
    std::optional<Datagram> d = socket.receive(max_bytes);
    if (!d) {
      // Used by ask: the first empty receive ends the wait, so that the caller can send its
      // request again.
      if (stop_on_silence) return false;
      // An empty receive that took under 1 ms did not really wait, so 10 ms are slept here. A
      // receive that used up its time-out goes straight on.
      if (now_ns() - before < 1'000'000) pf::clock().sleep_ns(10'000'000);
      continue;
    }
    // A refused datagram does not end the wait. Stray or malformed ones are dropped, and the loop
    // reads on until one is accepted or the time is up.
    if (accept(*d)) return true;
  }
  return false;
}

// Strips the namespace prefix, so "s:Body" and "Body" both give "Body". The XML lookups compare
// these short names because devices choose their own prefixes.
std::string local_name(std::string_view qualified) {
  const std::size_t colon = qualified.rfind(':');
  return std::string(colon == std::string_view::npos ? qualified : qualified.substr(colon + 1));
}

// Every element in document order.
std::vector<xml::Element> in_order(const xml::Element& root) {
  std::vector<xml::Element> out;
  // The walk uses its own stack instead of recursion, so a deeply nested document does not use up
  // the call stack.
  std::vector<xml::Element> stack{root};
  while (!stack.empty()) {
    xml::Element e = stack.back();
    stack.pop_back();
    out.push_back(e);
    std::vector<xml::Element> kids = e.children();
    // Children are pushed last to first, so the first one is popped next. For a root holding A and
    // B the order is root, A, everything under A, then B.
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.push_back(*it);
  }
  return out;
}

// Looks at direct children only and takes the first match. A missing child and a blank one both
// give an empty text, which the caller treats alike.
std::string child_text(const xml::Element& e, std::string_view name) {
  for (const xml::Element& c : e.children())
    if (local_name(c.name()) == name) return core::text::trim(c.text());
  return {};
}

// The accepted text goes unescaped into the SOAP body and into a quoted header, so quotes, angle
// brackets, blanks and line breaks must not pass. The limit of 120 does not count the "urn:"
// prefix.
bool valid_service_type(std::string_view t) {
  if (t.rfind("urn:", 0) != 0) return false;
  const std::string_view rest = t.substr(4);
  if (rest.empty() || rest.size() > 120) return false;
  return std::all_of(rest.begin(), rest.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' ||
           c == '.' || c == '-';
  });
}

// An IPv4 address the IANA special-purpose registry lists as private, not loopback.
bool iana_private(std::uint32_t a) {
  if (in_net(a, 0xC0000009, 32) || in_net(a, 0xC000000A, 32)) return false;  // 192.0.0.9, 192.0.0.10
  static const std::pair<std::uint32_t, int> nets[] = {
      {0x00000000, 8},  {0x0A000000, 8},  {0xA9FE0000, 16}, {0xAC100000, 12}, {0xC0000000, 24},
      {0xC00000AA, 31}, {0xC0000200, 24}, {0xC0A80000, 16}, {0xC6120000, 15}, {0xC6336400, 24},
      {0xCB007100, 24}, {0xF0000000, 4},  {0xFFFFFFFF, 32},
  };
  return std::any_of(std::begin(nets), std::end(nets),
                     [&](const auto& n) { return in_net(a, n.first, n.second); });
}

// There is no bounds check: the caller must know that at + 1 lies inside the data. The casts to
// unsigned char keep a byte such as 0x80 from being sign-extended into the high bits.
std::uint16_t be16(std::string_view d, std::size_t at) {
  return static_cast<std::uint16_t>((static_cast<unsigned char>(d[at]) << 8) |
                                    static_cast<unsigned char>(d[at + 1]));
}
std::uint32_t be32(std::string_view d, std::size_t at) {
  // The high half is widened before the shift so that its top bit never lands in the sign bit of
  // an int. Four bytes must be present from the given position.
  return (std::uint32_t{be16(d, at)} << 16) | be16(d, at + 2);
}
void put16(std::string& out, std::uint16_t v) {
  // The high byte goes out first whatever the byte order of the machine, which is the order be16
  // reads back.
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xFF));
}
void put32(std::string& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v >> 16));
  put16(out, static_cast<std::uint16_t>(v & 0xFFFF));
}

std::array<std::uint8_t, 12> fresh_txid() {
  std::array<std::uint8_t, 12> id{};
  // A nonzero result means the random source failed. The clock then fills the first eight of the
  // twelve bytes, so the test can still run and ids taken at different times differ.
  if (pf::random().gen_random(id.data(), id.size()) != 0) {
    const std::uint64_t t = static_cast<std::uint64_t>(now_ns());
    std::memcpy(id.data(), &t, sizeof t);
  }
  return id;
}

using Mapping = std::pair<std::string, std::uint16_t>;

// One server asked from `socket`: the first parsed answer from that server.
std::optional<Mapping> ask(ProbeSocket& socket, std::uint32_t address, std::uint16_t port, double timeout,
                           int tries) {
  // One id serves all tries, so a late answer to the first request is still accepted while a later
  // try is waiting.
  const std::array<std::uint8_t, 12> txid = fresh_txid();
  const std::string request = stun_request(txid);
  for (int i = 0; i < tries; ++i) {
    // A failed send uses up a try without any wait.
    if (!socket.send_to(address, port, request)) continue;
    std::optional<Mapping> mapped;
    // The final true makes the first empty receive end this try. The next request then goes out
    // instead of the rest of the deadline being waited out.
    receive_until(
        socket, kMaxStunBytes, now_ns() + seconds_ns(timeout),
        [&](const Datagram& d) {
          // The socket is shared by the servers in nat_test, so a late answer from one may arrive
          // while another is being asked. Matching both address and port keeps the two mappings
          // apart.
          if (d.address != address || d.port != port) return false;
          mapped = parse_stun_response(d.data, txid);
          return mapped.has_value();
        },
        true);
    if (mapped) return mapped;
  }
  return std::nullopt;
}

// Builds the one result shape that every end of nat_test returns. Only the verdict "unknown" makes
// "ok" false; a strict NAT is a successful measurement with the status "attention".
Json nat_result(const std::vector<StunServer>& servers, const char* nat, const char* found,
                const char* action) {
  const std::string n = nat;
  Json names = Json::array();
  for (const StunServer& s : servers) names.push_back(s.host);
  Json out = Json::object();
  out["ok"] = n != "unknown";
  out["id"] = "nat_type";
  out["title"] = "NAT type (STUN test)";
  out["nat"] = n;
  out["status"] = n == "open" || n == "moderate_or_open" ? "ok"
                  : n == "strict_likely"                 ? "attention"
                                                         : "unknown";
  out["found"] = found;
  out["why"] = NAT_WHY;
  out["action"] = action;
  out["servers"] = std::move(names);
  out["repair"] = nullptr;
  out["by_tavrin"] = false;
  return out;
}

// ---- The platform's probes ------------------------------------------------------------

class PlatformSocket final : public ProbeSocket {
 public:
  // Takes ownership of a socket that must not be null, since the methods use it unchecked;
  // platform_sockets tests that first. The platform calls report 0 for success, which the methods
  // turn into true.
  explicit PlatformSocket(std::unique_ptr<pf::UdpSocket> s) : s_(std::move(s)) {}
  bool set_multicast_ttl(int ttl) override { return s_->set_multicast_ttl(ttl) == 0; }
  bool send_to(std::uint32_t address, std::uint16_t port, std::string_view data) override {
    return s_->send_to(address, port, data) == 0;
  }
  std::optional<Datagram> receive(std::size_t max_bytes) override {
    pf::Result<pf::UdpDatagram> r = s_->receive_from(max_bytes);
    // A time-out and a real error look the same from here on. receive_until tells them apart only
    // by how long the call took.
    if (!r.ok()) return std::nullopt;
    return Datagram{std::move(r.value.data), r.value.address, r.value.port};
  }

 private:
  std::unique_ptr<pf::UdpSocket> s_;
};

}  // namespace

const std::array<StunServer, 2>& STUN_SERVERS() {
  // The default pair, built on first use. At least two servers are needed because the NAT verdict
  // comes from comparing what each of them saw.
  static const std::array<StunServer, 2> servers = {
      {{"stun.cloudflare.com", 3478}, {"stun.l.google.com", 19302}}};
  return servers;
}

SocketFactory platform_sockets() {
  return [](double receive_timeout) -> std::unique_ptr<ProbeSocket> {
    pf::Result<std::unique_ptr<pf::UdpSocket>> s = pf::network().open_udp_ipv4();
    if (!s.ok() || !s.value) return nullptr;
    // The floor of 1 ms means that a zero or negative time-out is never handed on as 0. A socket
    // whose time-out cannot be set is given up, because a receive without one could block past the
    // deadline in receive_until.
    if (s.value->set_receive_timeout(std::max<std::int64_t>(seconds_ns(receive_timeout), 1'000'000)) != 0)
      return nullptr;
    return std::make_unique<PlatformSocket>(std::move(s.value));
  };
}

Resolver platform_resolver() {
  return [](const std::string& host) -> std::optional<std::uint32_t> {
    const pf::Result<std::uint32_t> r = pf::network().resolve_ipv4(host, seconds_ns(kHttpTimeout));
    if (!r.ok()) return std::nullopt;
    return r.value;
  };
}

LocalAddressOf platform_local_address() {
  return [](std::uint32_t address, std::uint16_t port) -> std::optional<std::uint32_t> {
    pf::Result<std::unique_ptr<pf::UdpSocket>> s = pf::network().open_udp_ipv4();
    // Connecting a UDP socket sends nothing. It only makes the system pick a route and with it the
    // local address, which is then read back; an address of 0 means none was chosen.
    if (!s.ok() || !s.value || s.value->connect(address, port) != 0) return std::nullopt;
    const pf::Result<pf::UdpEndpoint> local = s.value->local_endpoint();
    if (!local.ok() || local.value.address == 0) return std::nullopt;
    return local.value.address;
  };
}

RouterHttp platform_router_http() {
  return [](const RouterRequest& req) -> std::optional<std::string> {
    pf::HttpRequest r;
    r.method = req.method;
    r.url = req.url;
    r.user_agent = "Tavrin";
    for (const auto& [name, value] : req.headers) {
      // The platform request has a field of its own for the content type, so that header is taken
      // out of the list, whatever its letter case.
      if (core::text::lower(name) == "content-type")
        r.content_type = value;
      else
        r.headers.push_back({name, value});
    }
    r.body = req.body;
    // The callers check only the address they ask for. A followed redirect could lead away from
    // the router without passing on_router, so a 302 ends as no answer below.
    r.follow_redirects = false;
    // Plain http has to be allowed because on_router accepts no other scheme.
    r.allow_http = true;
    r.use_system_proxy = false;
    r.resolve_timeout_ms = r.connect_timeout_ms = r.send_timeout_ms = r.receive_timeout_ms = 2000;
    // The four limits above apply to separate phases and could add up to 8 seconds. This deadline
    // holds the whole exchange to 2.
    r.deadline_ns = now_ns() + seconds_ns(kHttpTimeout);
    r.max_bytes = MAX_HTTP_BYTES;
    r.decompress = true;
    std::string body;
    r.on_body = [&](std::string_view piece) {
      body.append(piece);
      return true;
    };
    const pf::HttpResult result = pf::http().send(r);
    // Only a completed exchange with a status from 200 to 299 yields a body. The callers cannot
    // tell a refusal from a router that never answered.
    if (result.outcome != pf::HttpOutcome::completed || result.head.status < 200 || result.head.status > 299)
      return std::nullopt;
    return core::text::repair_utf8(body);
  };
}

Json to_json(const Gateway& g) {
  Json out = Json::object();
  // All three keys are written every time; a missing responder or location becomes null instead of
  // being left out.
  out["found"] = g.found;
  out["responder"] = g.responder ? Json(*g.responder) : Json(nullptr);
  out["location"] = g.location ? Json(*g.location) : Json(nullptr);
  return out;
}

std::string ssdp_search(std::string_view target) {
  std::string m = "M-SEARCH * HTTP/1.1\r\n";
  m += std::string("HOST: ") + SSDP_ADDR + ":" + std::to_string(SSDP_PORT) + "\r\n";
  m += "MAN: \"ssdp:discover\"\r\n";
  // MX lets a device delay its answer by up to 1 second, so a search with a shorter timeout can
  // miss a router that is there.
  m += "MX: 1\r\n";
  // The second line break makes the blank line that ends the request header.
  m += "ST: " + std::string(target) + "\r\n\r\n";
  return m;
}

std::optional<std::string> parse_ssdp_answer(std::string_view datagram) {
  // The lines below are views into this copy, so it has to live as long as they do.
  const std::string text = core::text::repair_utf8(datagram);
  std::vector<std::string_view> lines;
  std::string_view rest = text;
  while (true) {
    const std::size_t crlf = rest.find("\r\n");
    // Without a further line break the position is npos and the rest of the text is taken as the
    // last line, so an answer without a closing blank line is still read.
    lines.push_back(rest.substr(0, crlf));
    if (crlf == std::string_view::npos) break;
    rest = rest.substr(crlf + 2);
  }
  // Only the first twelve characters count, in any letter case: "HTTP/1.1 200 OK" passes, while a
  // 404 or another device's NOTIFY does not.
  if (lines.empty() || core::text::lower(lines[0].substr(0, 12)) != "http/1.1 200") return std::nullopt;
  std::string st, usn, location;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::size_t colon = lines[i].find(':');
    if (colon == std::string_view::npos) continue;
    const std::string name = core::text::lower(core::text::trim(lines[i].substr(0, colon)));
    const std::string value = core::text::trim(lines[i].substr(colon + 1));
    if (name == "st") st = value;
    if (name == "usn") usn = value;
    if (name == "location") location = value;
  }
  // Either header may name the gateway device or one of its WAN services. The blank between them
  // keeps the end of one and the start of the other from forming a name together.
  const std::string both = st + " " + usn;
  bool gateway = both.find("InternetGatewayDevice") != std::string::npos;
  for (const char* s : WAN_SERVICES) gateway = gateway || both.find(s) != std::string::npos;
  // A gateway that gives no location counts as no answer, since its description could not be
  // fetched; the search then goes on listening.
  if (!gateway || location.empty()) return std::nullopt;
  return location;
}

Gateway discover_gateway(double timeout, const SocketFactory& sockets) {
  Gateway out;
  try {
    const SocketFactory factory = sockets ? sockets : platform_sockets();
    // Each receive waits half a second at most, so the deadline is looked at regularly even when
    // the network is silent.
    std::unique_ptr<ProbeSocket> socket = factory(std::min(0.5, timeout));
    if (!socket) return out;
    socket->set_multicast_ttl(2);  // a failure to set it is ignored
    const std::uint32_t group = *ipv4_value(SSDP_ADDR);
    // All the searches go out before listening starts, and their answers arrive on the same
    // socket. One failed send ends the search as not found.
    for (const char* target : SEARCH_TARGETS)
      if (!socket->send_to(group, SSDP_PORT, ssdp_search(target))) return out;
    receive_until(*socket, kMaxSsdpBytes, now_ns() + seconds_ns(timeout), [&](const Datagram& d) {
      std::optional<std::string> location = parse_ssdp_answer(d.data);
      if (!location) return false;
      out.found = true;
      // The responder is the sender of the datagram, not the host named in the location. on_router
      // later compares the two.
      out.responder = ipv4_text(d.address);
      std::string cut = *location;
      std::size_t chars = 0, at = 0;
      for (; at < cut.size(); ++at) {
        // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted. The loop
        // stops at the start of the 513th character, so the cut keeps 512 whole ones and never
        // splits one.
        if ((static_cast<unsigned char>(cut[at]) & 0xC0) == 0x80) continue;
        if (chars++ == kMaxLocationChars) break;
      }
      cut.resize(at);
      out.location = std::move(cut);
      return true;
    });
  } catch (const std::exception&) {
    // A fresh value is returned so that a result filled in only halfway never gets out.
    return Gateway{};
  }
  return out;
}

bool on_router(const std::string& url, const std::string& responder) {
  const pf::ParsedHttpAddress a = pf::parse_http_address(url);
  return a.error == pf::HttpAddressError::none && a.address.scheme == "http" && a.address.host == responder;
}

std::optional<ControlPoint> parse_device_description(std::string_view text, const std::string& location,
                                                     const std::string& responder) {
  try {
    if (!on_router(location, responder)) return std::nullopt;
    const xml::Document doc = xml::parse_document(text, MAX_HTTP_BYTES);
    const std::vector<xml::Element> all = in_order(doc.root());
    std::string base = location;
    // The last URLBase that is not blank replaces the location as the base. It comes from the
    // document, so it has to pass on_router again.
    for (const xml::Element& e : all)
      if (local_name(e.name()) == "URLBase" && !core::text::trim(e.text()).empty())
        base = core::text::trim(e.text());
    if (!on_router(base, responder)) return std::nullopt;
    for (const xml::Element& e : all) {
      if (local_name(e.name()) != "service") continue;
      const std::string type = child_text(e, "serviceType");
      const std::string control = child_text(e, "controlURL");
      const bool wan = std::any_of(WAN_SERVICES.begin(), WAN_SERVICES.end(),
                                   [&](const char* s) { return type.find(s) != std::string::npos; });
      // Other services, and WAN ones without a control address, are passed over. The first WAN
      // service that has one decides: if its type or address is refused, the result is null and no
      // later service is tried.
      if (!wan || control.empty()) continue;
      if (!valid_service_type(type)) return std::nullopt;
      const pf::ParsedHttpAddress b = pf::parse_http_address(base);
      if (b.error != pf::HttpAddressError::none) return std::nullopt;
      const pf::ParsedHttpAddress c = pf::resolve_http_location(b.address, control);
      if (c.error != pf::HttpAddressError::none) return std::nullopt;
      const std::string url = c.address.text();
      // The control address may also be absolute and name another host, so it is checked after
      // resolving.
      if (!on_router(url, responder)) return std::nullopt;
      return ControlPoint{url, type};
    }
  } catch (const std::exception&) {
    // Malformed, oversized or declaring a document type: no control point.
  }
  return std::nullopt;
}

std::string soap_request(const std::string& service_type) {
  // The service type is inserted without escaping, so it must have passed valid_service_type.
  // parse_device_description returns no other kind.
  return "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
         "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:GetExternalIPAddress "
         "xmlns:u=\"" +
         service_type + "\"></u:GetExternalIPAddress></s:Body></s:Envelope>";
}

std::optional<std::string> parse_soap_answer(std::string_view text) {
  try {
    const xml::Document doc = xml::parse_document(text, MAX_HTTP_BYTES);
    for (const xml::Element& e : in_order(doc.root())) {
      // The first element of this name decides. Its text is parsed and written out again, so what
      // gets out is a plain dotted address or null.
      if (local_name(e.name()) != "NewExternalIPAddress") continue;
      const std::optional<std::uint32_t> v = ipv4_value(core::text::trim(e.text()));
      if (!v) return std::nullopt;
      return ipv4_text(*v);
    }
  } catch (const std::exception&) {
    // Malformed, oversized or declaring a document type: no address.
  }
  return std::nullopt;
}

std::optional<std::string> gateway_external_address(const std::string& location, const std::string& responder,
                                                    const RouterHttp& http) {
  try {
    const std::optional<std::uint32_t> r = ipv4_value(responder);
    if (!r || in_net(*r, 0x7F000000, 8) || !iana_private(*r)) return std::nullopt;
    if (!on_router(location, responder)) return std::nullopt;
    const RouterHttp exchange = http ? http : platform_router_http();
    const std::optional<std::string> description = exchange(RouterRequest{"GET", location, {}, {}});
    if (!description) return std::nullopt;
    // The steps depend on each other: the description gives the control address and the service
    // type, and both are needed to build the POST.
    const std::optional<ControlPoint> control = parse_device_description(*description, location, responder);
    if (!control) return std::nullopt;
    RouterRequest post;
    post.method = "POST";
    post.url = control->url;
    post.headers = {{"Content-Type", "text/xml; charset=\"utf-8\""},
                    {"SOAPAction", "\"" + control->service_type + "#GetExternalIPAddress\""}};
    post.body = soap_request(control->service_type);
    const std::optional<std::string> answer = exchange(post);
    if (!answer) return std::nullopt;
    return parse_soap_answer(*answer);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> classify_gateway_address(const std::optional<std::string>& address) {
  if (!address) return std::nullopt;
  const std::optional<std::uint32_t> a = ipv4_value(*address);
  if (!a) return std::nullopt;
  // Unset, loopback, link-local and multicast addresses say nothing about the line, so they count
  // as not reported rather than as private.
  if (*a == 0 || in_net(*a, 0x7F000000, 8) || in_net(*a, 0xA9FE0000, 16) || in_net(*a, 0xE0000000, 4))
    return std::nullopt;
  if (in_net(*a, 0x64400000, 10)) return "cgnat";
  if (in_net(*a, 0x0A000000, 8) || in_net(*a, 0xAC100000, 12) || in_net(*a, 0xC0A80000, 16)) return "private";
  return "public";
}

Finding upnp_finding(const Gateway& gateway, const std::optional<std::string>& kind) {
  Finding f;
  f.id = "upnp";
  f.title = "Router (UPnP)";
  if (!gateway.found) {
    f.status = Status::info;
    f.found = "No router answered a UPnP search within 2 seconds.";
    f.why =
        "UPnP lets games ask the router to open the ports they need. Without it many games report Moderate "
        "or "
        "Strict NAT and some players cannot join you.";
    f.action =
        "If games report a NAT problem, turn on UPnP in your router's settings, or forward the ports your "
        "game's "
        "support page lists. Some people keep UPnP off on purpose; that is a fair choice.";
    return f;
  }
  f.found =
      "Your router answered as a UPnP internet gateway, so games that use UPnP can ask it to open ports.";
  // The kind is what classify_gateway_address returns. An empty one equals none of the texts, so
  // it falls through to the last branch, where the finding stays ok but says that double NAT was
  // not checked.
  if (kind == "cgnat") {
    f.status = Status::attention;
    f.found += " Its own internet address is a shared one: your internet provider uses carrier-grade NAT.";
    f.why =
        "Behind carrier-grade NAT, games usually report Strict or Moderate NAT, and port forwarding on your "
        "router cannot fix it.";
    f.action =
        "Ask your provider for a public IPv4 address (some offer it free or as an add-on), or play over IPv6 "
        "where the game supports it.";
  } else if (kind == "private") {
    f.status = Status::attention;
    f.found +=
        " Its own internet address is a private one: there is a second router in front of it (double NAT).";
    f.why =
        "With two routers, UPnP and port forwarding on the inner one do not reach the internet, so games "
        "often "
        "report Strict or Moderate NAT.";
    f.action =
        "Put the provider's modem-router in bridge mode, or turn on UPnP (or forward the same ports) on both "
        "devices.";
  } else if (kind == "public") {
    f.status = Status::ok;
    f.found += " It has a public internet address (no double NAT).";
  } else {
    f.status = Status::ok;
    f.found += " It did not report its internet address, so double NAT could not be checked.";
  }
  return f;
}

std::string stun_request(const std::array<std::uint8_t, 12>& txid) {
  std::string out;
  // The 20-byte STUN header in its fixed order: type 0x0001 for a binding request, a length of 0
  // because no attributes follow, the cookie and the 12-byte id.
  put16(out, 0x0001);
  put16(out, 0);
  put32(out, STUN_COOKIE);
  out.append(reinterpret_cast<const char*>(txid.data()), txid.size());
  return out;
}

std::optional<std::pair<std::string, std::uint16_t>> parse_stun_response(
    std::string_view d, const std::array<std::uint8_t, 12>& txid) {
  // The size test has to come first because be16 and be32 do not check bounds. 0x0101 is the
  // success answer to a binding request.
  if (d.size() < 20 || be16(d, 0) != 0x0101 || be32(d, 4) != STUN_COOKIE) return std::nullopt;
  if (std::memcmp(d.data() + 8, txid.data(), txid.size()) != 0) return std::nullopt;
  // The length field leaves out the 20-byte header. A datagram shorter than it claims is refused;
  // extra bytes behind the claimed end start no attribute.
  const std::size_t end = 20 + std::size_t{be16(d, 2)};
  if (end > d.size()) return std::nullopt;
  std::optional<Mapping> mapped;
  std::size_t at = 20;
  while (at + 4 <= end) {
    const std::uint16_t type = be16(d, at);
    const std::size_t length = be16(d, at + 2);
    const std::size_t value = at + 4;
    // An attribute that would run past the datagram voids the whole answer, even if an address was
    // already found. This check also keeps the reads below in bounds.
    if (value + length > d.size()) return std::nullopt;
    // An IPv4 address attribute takes 8 bytes: one unused, the family (1 for IPv4), two of port
    // and four of address.
    if ((type == 0x0020 || type == 0x0001) && length >= 8 &&
        static_cast<unsigned char>(d[value + 1]) == 0x01) {
      std::uint16_t port = be16(d, value + 2);
      std::uint32_t address = be32(d, value + 4);
      // Type 0x0020 carries the address and port XORed with the cookie and is returned at once.
      // The plain type 0x0001 is only kept in case no such attribute follows. A port field of
      // 0x3112 gives 0x3112 ^ 0x2112 = 0x1000, which is 4096.
      if (type == 0x0020)
        return Mapping{ipv4_text(address ^ STUN_COOKIE), static_cast<std::uint16_t>(port ^ 0x2112)};
      mapped = Mapping{ipv4_text(address), port};
    }
    // Values are padded to a multiple of four: a length of 5 moves on by 8, and a length of 8 also
    // by 8.
    at = value + ((length + 3) & ~std::size_t{3});
  }
  return mapped;
}

Json nat_test(const std::vector<StunServer>& given, double timeout, int tries, const NatProbes& probes) {
  const std::vector<StunServer> servers =
      given.empty() ? std::vector<StunServer>(STUN_SERVERS().begin(), STUN_SERVERS().end()) : given;
  try {
    const Resolver resolve = probes.resolve ? probes.resolve : platform_resolver();
    std::vector<std::uint32_t> addresses;
    for (const StunServer& s : servers) {
      const std::optional<std::uint32_t> a = resolve(s.host);
      // Two names with the same address would be one server asked twice, which proves nothing
      // about the NAT. The test ends here before any datagram is sent.
      if (!a || std::find(addresses.begin(), addresses.end(), *a) != addresses.end())
        return nat_result(
            servers, "unknown",
            "The test servers could not be found as two separate addresses, so nothing was compared.",
            "Check your internet connection and try again.");
      addresses.push_back(*a);
    }
    std::vector<std::optional<Mapping>> mappings(servers.size());
    {
      // All servers are asked from this one socket. A NAT assigns its public port per local port,
      // so separate sockets would show different ports on any router.
      const SocketFactory factory = probes.sockets ? probes.sockets : platform_sockets();
      std::unique_ptr<ProbeSocket> socket = factory(timeout);
      // Without a socket the mappings stay empty, and the result below is the one for no reply.
      if (socket)
        for (std::size_t i = 0; i < servers.size(); ++i)
          mappings[i] = ask(*socket, addresses[i], servers[i].port, timeout, tries);
    }
    const LocalAddressOf local_of = probes.local_address ? probes.local_address : platform_local_address();
    const std::optional<std::uint32_t> local =
        addresses.empty() ? std::nullopt : local_of(addresses[0], servers[0].port);
    // all_of is true for an empty list, so emptiness is tested on its own. One silent server is
    // enough to leave the type unknown.
    const bool all = !mappings.empty() && std::all_of(mappings.begin(), mappings.end(),
                                                      [](const auto& m) { return m.has_value(); });
    if (!all) return nat_result(servers, "unknown", NO_REPLY, NO_REPLY_ACTION);
    // Open means that each server saw this PC's own address; the port is not compared. Without a
    // known local address this verdict is not given.
    const bool open = local && std::all_of(mappings.begin(), mappings.end(),
                                           [&](const auto& m) { return m->first == ipv4_text(*local); });
    if (open)
      return nat_result(servers, "open", "This PC has a public address with no NAT in between.",
                        "Nothing to do. Games usually report Open NAT on a connection like this.");
    const bool same =
        std::all_of(mappings.begin(), mappings.end(), [&](const auto& m) { return *m == *mappings[0]; });
    if (same)
      return nat_result(
          servers, "moderate_or_open",
          "Your router keeps the same public port whichever server this PC talks to (endpoint-independent "
          "mapping).",
          "Games usually report Open NAT when UPnP or port forwarding is on, and Moderate when it is not. "
          "See the router row above.");
    return nat_result(
        servers, "strict_likely", "Your router uses a different public port for each server (symmetric NAT).",
        "Games usually report Strict NAT: you may fail to join some players or hear them in party chat. "
        "Turn on UPnP in the router, check the router row above for double NAT, or ask your provider "
        "whether your line uses carrier-grade NAT.");
  } catch (const std::exception&) {
    return nat_result(servers, "unknown", NO_REPLY, NO_REPLY_ACTION);
  }
}

}  // namespace tavrin::net::multiplayer_check
