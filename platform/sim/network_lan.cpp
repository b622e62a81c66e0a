// The simulated PC's local network for UDP and name lookup: the router (an
// answer to an SSDP search for an internet gateway, or none; its description
// and SOAP answer are served by the simulated HTTP server at its address), the
// two STUN servers (a NAT with one public port whatever the destination, one
// port per destination, a PC with a public address, or silence), and the
// name table of the machine profile. Nothing else answers: a datagram to any
// other address is lost. Datagrams to loopback addresses go through a real
// host socket on the host's loopback, so a test's own socket answers.
//
// The model is the "lan" member of the network state (written by set_lan) or
// of the profile's "network" section.
#include "network_lan.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <mutex>

#include "sim_context.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/sim/http_control.h"
#include "tavrin/platform/sim/network_control.h"

namespace tavrin::platform::sim {

namespace {

using nlohmann::json;

constexpr std::uint32_t kCookie = 0x2112A442;

std::optional<std::uint32_t> lan_parse_v4(const std::string& text) {
  in_addr a{};
  if (::inet_pton(AF_INET, text.c_str(), &a) != 1) return std::nullopt;
  return ntohl(a.s_addr);
}

std::string lan_dotted(std::uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xFF) + "." +
         std::to_string((a >> 8) & 0xFF) + "." + std::to_string(a & 0xFF);
}

bool lan_loopback(std::uint32_t a) { return (a >> 24) == 127; }

// The LAN model: the state's, else the profile's.
json lan_model(SimContext& ctx) {
  auto doc = ctx.state("network").read_shared();
  if (doc->is_object())
    if (auto it = doc->find("lan"); it != doc->end() && it->is_object()) return *it;
  const json& section = ctx.section("network");
  if (section.is_object())
    if (auto it = section.find("lan"); it != section.end() && it->is_object()) return *it;
  return json::object();
}

void stun_put16(std::string& s, std::uint16_t v) {
  s.push_back(static_cast<char>(v >> 8));
  s.push_back(static_cast<char>(v & 0xFF));
}
void stun_put32(std::string& s, std::uint32_t v) {
  stun_put16(s, static_cast<std::uint16_t>(v >> 16));
  stun_put16(s, static_cast<std::uint16_t>(v & 0xFFFF));
}

// A Binding success response to the request `req` carrying (address, port) as XOR-MAPPED-ADDRESS.
std::optional<std::string> stun_answer(std::string_view req, std::uint32_t address, std::uint16_t port) {
  if (req.size() < 20 || static_cast<unsigned char>(req[0]) != 0 || static_cast<unsigned char>(req[1]) != 1)
    return std::nullopt;
  std::string out;
  stun_put16(out, 0x0101);
  stun_put16(out, 12);
  stun_put32(out, kCookie);
  out.append(req.substr(8, 12));
  stun_put16(out, 0x0020);
  stun_put16(out, 8);
  stun_put16(out, 0x0001);
  stun_put16(out, static_cast<std::uint16_t>(port ^ 0x2112));
  stun_put32(out, address ^ kCookie);
  return out;
}

class SimUdpSocket final : public UdpSocket {
 public:
  explicit SimUdpSocket(std::shared_ptr<SimContext> ctx, int fd) : ctx_(std::move(ctx)), fd_(fd) {}
  ~SimUdpSocket() override { ::close(fd_); }

  WinError set_multicast_ttl(int ttl) override {
    if (ttl < 0 || ttl > 255) return err::invalid_parameter;
    const unsigned char v = static_cast<unsigned char>(ttl);
    return ::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_TTL, &v, sizeof v) == 0 ? 0 : 10022;  // WSAEINVAL
  }

  WinError set_receive_timeout(std::int64_t timeout_ns) override {
    timeout_ns_ = std::max<std::int64_t>(timeout_ns, 1'000'000);
    return 0;
  }

  WinError send_to(std::uint32_t address, std::uint16_t port, std::string_view data) override {
    if (lan_loopback(address)) {
      uses_host_ = true;
      sockaddr_in sa = host_address(address, port);
      const ssize_t n =
          ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
      return n < 0 ? 10065 : 0;  // WSAEHOSTUNREACH
    }
    if (!bind_local()) return 10048;  // WSAEADDRINUSE
    answer(address, port, data);
    return 0;
  }

  Result<UdpDatagram> receive_from(std::size_t max_bytes) override {
    using R = Result<UdpDatagram>;
    {
      const std::lock_guard lock(mu_);
      if (!inbox_.empty()) {
        UdpDatagram d = std::move(inbox_.front());
        inbox_.pop_front();
        if (d.data.size() > max_bytes) d.data.resize(max_bytes);
        return R::success(std::move(d));
      }
    }
    if (!uses_host_) {
      // Nothing on the modelled network answers: the time-out passes on the sim clock.
      platform::clock().sleep_ns(timeout_ns_);
      return R::failure(net::wsa_timed_out);
    }
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout_ns_ / 1'000'000)) <= 0) return R::failure(net::wsa_timed_out);
    std::string buf(std::max<std::size_t>(max_bytes, 1), '\0');
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return R::failure(10054);  // WSAECONNRESET
    buf.resize(static_cast<std::size_t>(n));
    return R::success({std::move(buf), ntohl(from.sin_addr.s_addr), ntohs(from.sin_port)});
  }

  WinError connect(std::uint32_t address, std::uint16_t port) override {
    if (lan_loopback(address)) {
      uses_host_ = true;
      sockaddr_in sa = host_address(address, port);
      return ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 ? 0 : 10065;
    }
    if (!bind_local()) return 10048;
    modelled_peer_ = true;
    return 0;
  }

  Result<UdpEndpoint> local_endpoint() override {
    using R = Result<UdpEndpoint>;
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return R::failure(10022);
    UdpEndpoint e{ntohl(sa.sin_addr.s_addr), ntohs(sa.sin_port)};
    if (modelled_peer_) e.address = pc_address();
    return R::success(e);
  }

 private:
  static sockaddr_in host_address(std::uint32_t address, std::uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(address);
    return sa;
  }

  // A local port of the host's loopback stands for the PC's port on the LAN.
  bool bind_local() {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) == 0 && sa.sin_port != 0) return true;
    sockaddr_in any = host_address(0x7F000001, 0);
    return ::bind(fd_, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0;
  }

  std::uint16_t local_port() {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    return ntohs(sa.sin_port);
  }

  std::uint32_t pc_address() {
    const json lan = lan_model(*ctx_);
    return lan_parse_v4(lan.value("pc_address", std::string("192.168.1.20"))).value_or(0xC0A80114);
  }

  void push(std::uint32_t from, std::uint16_t port, std::string data) {
    const std::lock_guard lock(mu_);
    inbox_.push_back({std::move(data), from, port});
  }

  // What the modelled network answers to one datagram.
  void answer(std::uint32_t address, std::uint16_t port, std::string_view data) {
    const json lan = lan_model(*ctx_);
    const json router = lan.value("router", json::object());
    if (lan_dotted(address) == "239.255.255.250" && port == 1900) {
      if (!router.value("igd", false) || data.rfind("M-SEARCH * HTTP/1.1\r\n", 0) != 0) return;
      const std::size_t st = data.find("\r\nST: ");
      if (st == std::string_view::npos) return;
      const std::string_view rest = data.substr(st + 6);
      const std::string target(rest.substr(0, rest.find("\r\n")));
      if (target.find("InternetGatewayDevice") == std::string::npos) return;
      const std::string router_address = router.value("address", std::string("192.168.1.1"));
      const std::optional<std::uint32_t> from = lan_parse_v4(router_address);
      if (!from) return;
      push(*from, 1900,
           "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: " + target +
               "\r\nUSN: uuid:3f8a2c1e-5b7d-4e9a-8c6f-1d2e3f4a5b6c::" + target +
               "\r\nEXT:\r\nSERVER: Linux/5.4 UPnP/1.1 MiniUPnPd/2.3\r\nLOCATION: " +
               router.value("location", "http://" + router_address + ":5000/rootDesc.xml") + "\r\n\r\n");
      return;
    }
    const json stun = lan.value("stun", json::object());
    const json servers = stun.value("servers", json::array());
    for (std::size_t i = 0; i < servers.size(); ++i) {
      const json& s = servers[i];
      if (!s.is_object() || lan_parse_v4(s.value("address", std::string())) != address ||
          s.value("port", 0) != port)
        continue;
      const std::string mode = stun.value("mode", std::string("endpoint_independent"));
      if (mode == "silent") return;
      std::uint32_t mapped =
          lan_parse_v4(stun.value("public_address", std::string("203.0.113.45"))).value_or(0);
      std::uint16_t mapped_port = static_cast<std::uint16_t>(40000 + local_port() % 20000);
      if (mode == "per_destination") mapped_port = static_cast<std::uint16_t>(mapped_port + 1 + i);
      if (mode == "public_pc") {
        mapped = pc_address();
        mapped_port = local_port();
      }
      if (std::optional<std::string> reply = stun_answer(data, mapped, mapped_port))
        push(address, port, std::move(*reply));
      return;
    }
    // Nothing else on the network answers: the datagram is lost.
  }

  std::shared_ptr<SimContext> ctx_;
  int fd_;
  std::int64_t timeout_ns_ = 5'000'000'000;
  bool uses_host_ = false;
  bool modelled_peer_ = false;
  std::mutex mu_;
  std::deque<UdpDatagram> inbox_;
};

}  // namespace

Result<std::unique_ptr<UdpSocket>> open_sim_udp(std::shared_ptr<SimContext> ctx) {
  using R = Result<std::unique_ptr<UdpSocket>>;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return R::failure(10024);  // WSAEMFILE
  return R::success(std::make_unique<SimUdpSocket>(std::move(ctx), fd));
}

WinError sim_name_resolution_ready(SimContext& ctx) {
  auto doc = ctx.state("network").read_shared();
  if (doc->is_object())
    if (auto it = doc->find("name_resolution_fault"); it != doc->end() && it->is_number_unsigned())
      return it->get<WinError>();
  // The table must be readable: a LAN model whose names are no object is not.
  const json lan = lan_model(ctx);
  if (auto it = lan.find("names"); it != lan.end() && !it->is_object()) return 13;  // ERROR_INVALID_DATA
  return 0;
}

Result<std::uint32_t> resolve_sim_name(SimContext& ctx, const std::string& host, std::int64_t) {
  using R = Result<std::uint32_t>;
  std::string name;
  for (char c : host) name.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  if (!name.empty() && name.back() == '.') name.pop_back();
  const json names = lan_model(ctx).value("names", json::object());
  if (auto it = names.find(name); it != names.end() && it->is_string())
    if (const std::optional<std::uint32_t> a = lan_parse_v4(it->get<std::string>())) return R::success(*a);
  if (name == "localhost") return R::success(0x7F000001);
  return R::failure(net::dns_name_error);
}

namespace {

SimHttpHost router_host(const SimLan& lan) {
  const std::string external = lan.router_external == SimRouterExternal::cgnat      ? "100.64.12.34"
                               : lan.router_external == SimRouterExternal::private_ ? "192.168.0.2"
                               : lan.router_external == SimRouterExternal::none     ? ""
                                                                                    : "203.0.113.45";
  const std::string service = "urn:schemas-upnp-org:service:" + lan.wan_service + ":1";
  const std::string description =
      "<?xml version=\"1.0\"?>\r\n<root "
      "xmlns=\"urn:schemas-upnp-org:device-1-0\"><specVersion><major>1</major>"
      "<minor>0</minor></specVersion><device><deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1"
      "</deviceType><friendlyName>Home Router</friendlyName><deviceList><device><deviceType>"
      "urn:schemas-upnp-org:device:WANDevice:1</deviceType><deviceList><device><deviceType>"
      "urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType><serviceList><service><serviceType>" +
      service +
      "</serviceType><serviceId>urn:upnp-org:serviceId:WANIPConn1</serviceId><controlURL>/ctl/IPConn"
      "</controlURL><eventSubURL>/evt/IPConn</eventSubURL><SCPDURL>/WANIPCn.xml</SCPDURL></service>"
      "</serviceList></device></deviceList></device></deviceList></device></root>";
  const std::string soap =
      "<?xml version=\"1.0\"?>\r\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:GetExternalIPAddressResponse "
      "xmlns:u=\"" +
      service + "\"><NewExternalIPAddress>" + external +
      "</NewExternalIPAddress></u:GetExternalIPAddressResponse></s:Body></s:Envelope>";
  SimHttpHost host;
  host.host = lan.router_address;
  SimHttpRoute get;
  get.path = "/rootDesc.xml";
  get.headers = {{"Content-Type", "text/xml"}};
  get.body = description;
  SimHttpRoute post;
  post.method = "POST";
  post.path = "/ctl/IPConn";
  post.headers = {{"Content-Type", "text/xml"}};
  post.body = soap;
  host.routes = {get, post};
  return host;
}

}  // namespace

void set_lan(const std::string& root, const SimLan& lan) {
  const char* modes[] = {"endpoint_independent", "per_destination", "public_pc", "silent"};
  json names = json::object();
  for (const auto& [name, address] : lan.names) names[name] = address;
  json servers = json::array();
  for (const auto& [address, port] : lan.stun_servers)
    servers.push_back({{"address", address}, {"port", port}});
  json model = {{"router",
                 {{"igd", lan.router_answers},
                  {"address", lan.router_address},
                  {"location", "http://" + lan.router_address + ":5000/rootDesc.xml"}}},
                {"pc_address", lan.pc_address},
                {"stun",
                 {{"mode", modes[static_cast<int>(lan.stun)]},
                  {"public_address", lan.public_address},
                  {"servers", servers}}},
                {"names", names}};
  StateFile(root + "/state/network.json").update([&](json& doc) {
    if (!doc.is_object()) doc = json::object();
    doc["lan"] = model;
    return true;
  });
  SimHttpHost host = router_host(lan);
  host.host = lan.router_address;
  // The router's web server listens on port 5000; the simulated internet keys hosts by name.
  set_http_host(root, host);
}

}  // namespace tavrin::platform::sim
