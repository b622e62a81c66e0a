// Simulated Network: the profile's "latency_targets" answer TCP connects from
// a modelled round-trip time (and lost probes), its "adapters" answer
// GetAdaptersAddresses, its "tcp_listeners" (of the modelled processes) and
// those a test adds, with this process's own listening host sockets, answer
// the listener table. The "network" state file, written by the test
// controls, replaces either list. A connect to a loopback address reaches the
// host's own loopback, so a test's own listener answers; no other connect
// ever leaves the machine.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <dirent.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>

#include "host_processes.h"
#include "network_lan.h"
#include "sim_context.h"
#include "sim_tools.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/network.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/sim/network_control.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::platform::sim {

namespace {

using nlohmann::json;

std::string dotted(std::uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xFF) + "." +
         std::to_string((a >> 8) & 0xFF) + "." + std::to_string(a & 0xFF);
}

std::int64_t host_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A real non-blocking connect on the host's loopback, as Winsock answers it.
Result<std::int64_t> loopback_connect(std::uint32_t address, std::uint16_t port, std::int64_t timeout_ns) {
  using R = Result<std::int64_t>;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return R::failure(10024);  // WSAEMFILE
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(address);
  const std::int64_t start = host_ns();
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  int error = 0;
  if (rc != 0 && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    const int ms = static_cast<int>(std::max<std::int64_t>(0, (timeout_ns + 999999) / 1000000));
    rc = ::poll(&p, 1, ms);
    if (rc == 0) {
      ::close(fd);
      return R::failure(net::wsa_timed_out);
    }
    socklen_t len = sizeof error;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len);
  } else if (rc != 0) {
    error = errno;
  }
  const std::int64_t took = host_ns() - start;
  ::close(fd);
  if (error == ECONNREFUSED) return R::failure(net::wsa_connection_refused);
  if (error != 0) return R::failure(net::wsa_host_unreachable);
  return R::success(took);
}

// The socket inodes this host process holds open (/proc/self/fd).
std::set<std::string> own_socket_inodes() {
  std::set<std::string> out;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return out;
  while (dirent* e = ::readdir(dir)) {
    char target[128];
    const std::string link = std::string("/proc/self/fd/") + e->d_name;
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    const std::string t(target, static_cast<std::size_t>(n));
    if (t.rfind("socket:[", 0) == 0 && t.back() == ']') out.insert(t.substr(8, t.size() - 9));
  }
  ::closedir(dir);
  return out;
}

// The text form of a /proc/net/tcp{,6} local address (hex, in the kernel's byte order).
std::string proc_address(const std::string& hex, bool v6) {
  auto byte_at = [&](std::size_t i) {
    return static_cast<unsigned>(std::stoul(hex.substr(i * 2, 2), nullptr, 16));
  };
  if (!v6) {
    if (hex.size() != 8) return {};
    return std::to_string(byte_at(3)) + "." + std::to_string(byte_at(2)) + "." + std::to_string(byte_at(1)) +
           "." + std::to_string(byte_at(0));
  }
  if (hex.size() != 32) return {};
  unsigned char raw[16];
  for (int word = 0; word < 4; ++word)
    for (int b = 0; b < 4; ++b) raw[word * 4 + b] = static_cast<unsigned char>(byte_at(word * 4 + (3 - b)));
  char text[INET6_ADDRSTRLEN] = {};
  return ::inet_ntop(AF_INET6, raw, text, sizeof text) ? std::string(text) : std::string();
}

// This process's listening host sockets of `family`, as its own rows.
std::vector<TcpListener> own_listeners(std::uint16_t family, std::uint32_t pid) {
  std::vector<TcpListener> out;
  const std::set<std::string> inodes = own_socket_inodes();
  if (inodes.empty()) return out;
  const bool v6 = family == net::af_inet6;
  std::ifstream in(v6 ? "/proc/self/net/tcp6" : "/proc/self/net/tcp");
  std::string line;
  std::getline(in, line);  // the header
  while (std::getline(in, line)) {
    std::istringstream row(line);
    std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
    if (!(row >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode))
      continue;
    if (state != "0A" || inodes.count(inode) == 0) continue;  // 0A: TCP_LISTEN
    const auto colon = local.find(':');
    if (colon == std::string::npos) continue;
    try {
      TcpListener l;
      l.family = family;
      l.local_address = proc_address(local.substr(0, colon), v6);
      l.local_port = static_cast<std::uint16_t>(std::stoul(local.substr(colon + 1), nullptr, 16));
      l.owning_pid = pid;
      if (!l.local_address.empty()) out.push_back(std::move(l));
    } catch (...) {
    }
  }
  return out;
}

class SimNetwork final : public Network {
 public:
  explicit SimNetwork(std::shared_ptr<SimContext> ctx)
      : ctx_(std::move(ctx)), state_(ctx_->state("network")) {}

  Result<std::int64_t> tcp_connect_ipv4(std::uint32_t address, std::uint16_t port,
                                        std::int64_t timeout_ns) override {
    using R = Result<std::int64_t>;
    if ((address >> 24) == 127) return loopback_connect(address, port, timeout_ns);
    const json targets = list("latency_targets");
    const std::string text = dotted(address);
    for (const json& t : targets) {
      if (t.value("address", std::string()) != text || t.value("port", 443) != port) continue;
      const json series = t.value("series", json::array());
      std::optional<double> rtt_ms = t.value("rtt_ms", 12.0);
      if (series.is_array() && !series.empty()) {
        std::size_t k = 0;
        {
          const std::lock_guard lock(mu_);
          k = next_[text + ":" + std::to_string(port)]++;
        }
        const json& e = series[k % series.size()];
        rtt_ms = e.is_number() ? std::optional<double>(e.get<double>()) : std::nullopt;
        if (rtt_ms && *rtt_ms < 0) return R::failure(net::wsa_connection_refused);  // a reset, at once
      }
      const auto rtt_ns = rtt_ms ? static_cast<std::int64_t>(*rtt_ms * 1e6) : timeout_ns + 1;
      if (rtt_ns > timeout_ns) {
        platform::clock().sleep_ns(timeout_ns);
        return R::failure(net::wsa_timed_out);
      }
      platform::clock().sleep_ns(rtt_ns);
      return R::success(rtt_ns);
    }
    // No route to anything the machine models: the SYN is never answered.
    platform::clock().sleep_ns(timeout_ns);
    return R::failure(net::wsa_timed_out);
  }

  Result<std::vector<AdapterInfo>> get_adapters_addresses() override {
    using R = Result<std::vector<AdapterInfo>>;
    auto over = state_.read_shared();
    if (over->is_object()) {
      const std::uint32_t e = over->value("adapters_error", 0u);
      if (e != 0) return R::failure(e);
    }
    std::vector<AdapterInfo> out;
    for (const json& a : list("adapters")) {
      AdapterInfo info;
      info.name = a.value("name", std::string());
      info.description = a.value("description", std::string());
      info.if_type = a.value("if_type", 6u);
      info.up = a.value("up", false);
      info.transmit_link_speed = a.value("transmit_link_speed", std::uint64_t{0});
      info.receive_link_speed = a.value("receive_link_speed", std::uint64_t{0});
      for (const json& u : a.value("unicast", json::array())) {
        info.unicast.push_back({u.value("family", std::uint16_t{net::af_inet}),
                                u.value("address", std::string()),
                                u.value("prefix_length", std::uint8_t{0})});
      }
      out.push_back(std::move(info));
    }
    return R::success(std::move(out));
  }

  Result<std::vector<TcpListener>> get_tcp_listeners(std::uint16_t family) override {
    using R = Result<std::vector<TcpListener>>;
    if (family != net::af_inet && family != net::af_inet6) return R::failure(err::invalid_parameter);
    auto over = state_.read_shared();
    if (over->is_object()) {
      const std::uint32_t e = over->value("tcp_listeners_error", 0u);
      if (e != 0) return R::failure(e);
    }
    std::vector<TcpListener> out;
    auto add = [&](const json& list) {
      if (!list.is_array()) return;
      for (const json& l : list) {
        if (!l.is_object() || l.value("family", std::uint16_t{net::af_inet}) != family) continue;
        out.push_back({family, l.value("address", std::string()), l.value("port", std::uint16_t{0}),
                       l.value("pid", 0u)});
      }
    };
    add(list("tcp_listeners"));
    if (over->is_object()) {
      if (auto it = over->find("added_tcp_listeners"); it != over->end()) add(*it);
    }
    for (TcpListener& own : own_listeners(family, sim_process_id(static_cast<std::uint32_t>(::getpid()))))
      out.push_back(std::move(own));
    return R::success(std::move(out));
  }

  Result<std::unique_ptr<UdpSocket>> open_udp_ipv4() override { return open_sim_udp(ctx_); }

  Result<std::uint32_t> resolve_ipv4(const std::string& host, std::int64_t timeout_ns) override {
    return resolve_sim_name(*ctx_, host, timeout_ns);
  }

  WinError name_resolution_ready() override { return sim_name_resolution_ready(*ctx_); }

 private:
  json list(const char* key) const {
    auto over = state_.read_shared();
    if (over->is_object()) {
      if (auto it = over->find(key); it != over->end()) return *it;
    }
    const json& section = ctx_->section("network");
    if (section.is_object()) {
      if (auto it = section.find(key); it != section.end()) return *it;
    }
    return json::array();
  }

  std::shared_ptr<SimContext> ctx_;
  StateFile state_;
  std::mutex mu_;
  std::map<std::string, std::size_t> next_;  // the next series entry of each target
};

void update_network(const std::string& root, const std::function<void(json&)>& fn) {
  StateFile(root + "/state/network.json").update([&](json& doc) {
    if (!doc.is_object()) doc = json::object();
    fn(doc);
    return true;
  });
}

}  // namespace

std::unique_ptr<platform::Network> make_network(std::shared_ptr<SimContext> ctx) {
  return std::make_unique<SimNetwork>(std::move(ctx));
}

void set_latency_targets(const std::string& root, const std::vector<SimLatencyTarget>& targets) {
  json list = json::array();
  for (const auto& t : targets) {
    json series = json::array();
    for (const auto& e : t.series) series.push_back(e ? json(*e) : json(nullptr));
    list.push_back({{"address", t.address}, {"port", t.port}, {"rtt_ms", t.rtt_ms}, {"series", series}});
  }
  update_network(root, [&](json& doc) { doc["latency_targets"] = list; });
}

void set_adapters(const std::string& root, const std::vector<AdapterInfo>& adapters) {
  json list = json::array();
  for (const auto& a : adapters) {
    json unicast = json::array();
    for (const auto& u : a.unicast)
      unicast.push_back({{"family", u.family}, {"address", u.address}, {"prefix_length", u.prefix_length}});
    list.push_back({{"name", a.name},
                    {"description", a.description},
                    {"if_type", a.if_type},
                    {"up", a.up},
                    {"transmit_link_speed", a.transmit_link_speed},
                    {"receive_link_speed", a.receive_link_speed},
                    {"unicast", unicast}});
  }
  update_network(root, [&](json& doc) { doc["adapters"] = list; });
}

void fail_adapters(const std::string& root, std::uint32_t error) {
  update_network(root, [&](json& doc) { doc["adapters_error"] = error; });
}

void add_tcp_listener(const std::string& root, const TcpListener& listener) {
  update_network(root, [&](json& doc) {
    json& list = doc["added_tcp_listeners"];
    if (!list.is_array()) list = json::array();
    list.push_back({{"family", listener.family},
                    {"address", listener.local_address},
                    {"port", listener.local_port},
                    {"pid", listener.owning_pid}});
  });
}

void fail_tcp_listeners(const std::string& root, std::uint32_t error) {
  update_network(root, [&](json& doc) { doc["tcp_listeners_error"] = error; });
}

void set_wlan(const std::string& root, const SimWlan& wlan) {
  const char* state = wlan.state == SimWlanState::connected      ? "connected"
                      : wlan.state == SimWlanState::disconnected ? "disconnected"
                                                                 : "none";
  json w = {{"state", state}, {"name", wlan.name}, {"ssid", wlan.ssid}, {"signal_pct", wlan.signal_pct}};
  if (wlan.rssi_dbm) w["rssi_dbm"] = *wlan.rssi_dbm;
  update_network(root, [&](json& doc) { doc["wlan"] = w; });
}

void set_default_route(const std::string& root, const std::optional<std::string>& next_hop,
                       std::optional<int> ping_ms) {
  update_network(root, [&](json& doc) {
    doc["route_next_hop"] = next_hop ? json(*next_hop) : json(nullptr);
    doc["gateway_ping_ms"] = ping_ms ? json(*ping_ms) : json(nullptr);
  });
}

void set_name_resolution_fault(const std::string& root, std::optional<std::uint32_t> code) {
  update_network(root, [&](json& doc) {
    if (code)
      doc["name_resolution_fault"] = *code;
    else
      doc.erase("name_resolution_fault");
  });
}

}  // namespace tavrin::platform::sim

namespace tavrin::platform::sim {

namespace {

json stack_of(const std::string& root, const json& doc) {
  if (doc.is_object() && doc.contains("stack") && doc["stack"].is_object()) return doc["stack"];
  auto ctx = context_for_root(root);
  const json& section = ctx->section("network");
  if (section.is_object() && section.contains("stack")) return section["stack"];
  return json::object();
}

json* stack_adapter(json& stack, const std::string& guid) {
  if (!stack.contains("adapters") || !stack["adapters"].is_array()) return nullptr;
  for (json& a : stack["adapters"])
    if (winpath::iequals(a.value("InterfaceGuid", std::string()), guid)) return &a;
  return nullptr;
}

}  // namespace

void update_stack(const std::string& root, const std::function<void(json& stack)>& change) {
  update_network(root, [&](json& doc) {
    json stack = stack_of(root, doc);
    change(stack);
    doc["stack"] = std::move(stack);
  });
}

json stack_state(const std::string& root) {
  return stack_of(root, StateFile(root + "/state/network.json").read());
}

void add_stack_adapter(const std::string& root, const SimStackAdapter& adapter) {
  update_stack(root, [&](json& stack) {
    json row = stack["adapters"].empty() ? json::object() : stack["adapters"][0];
    row["Name"] = adapter.name;
    row["InterfaceGuid"] = adapter.guid;
    row["InterfaceIndex"] = adapter.index;
    row["Status"] = adapter.status;
    row["Physical"] = adapter.physical;
    row["Hidden"] = adapter.hidden;
    stack["adapters"].push_back(row);
  });
}

void vanish_before_write(const std::string& root, const std::string& guid) {
  update_stack(root, [&](json& stack) { stack["vanish_on_write"] = guid; });
}

void drop_advanced_property(const std::string& root, const std::string& guid, const std::string& keyword) {
  update_stack(root, [&](json& stack) {
    if (json* a = stack_adapter(stack, guid)) {
      json kept = json::array();
      for (const json& p : a->value("advanced", json::array()))
        if (p.value("RegistryKeyword", std::string()) != keyword) kept.push_back(p);
      (*a)["advanced"] = kept;
    }
  });
}

void drop_rsc(const std::string& root, const std::string& guid) {
  update_stack(root, [&](json& stack) {
    if (json* a = stack_adapter(stack, guid)) (*a)["rsc"] = nullptr;
  });
}

void set_stack_writes_stick(const std::string& root, bool stick) {
  update_stack(root, [&](json& stack) { stack["writes_stick"] = stick; });
}

}  // namespace tavrin::platform::sim
