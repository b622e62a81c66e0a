// Facility: Network. The Winsock and IP Helper calls the benchmark's network
// probe and the checkup make: one TCP connect with a time-out to an IPv4
// address (socket, non-blocking connect, select, closesocket), the adapter
// list of GetAdaptersAddresses and the listening TCP sockets with their
// owning processes (GetExtendedTcpTable); and for the multiplayer check an
// IPv4 UDP socket (sendto, recvfrom, the multicast TTL, connect and
// getsockname) and the name lookup of DnsQueryEx. The interface counters of GetIfTable2 stay in the
// Devices facility.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/platform/status.h"

namespace tavrin::platform {

namespace net {
inline constexpr std::uint16_t af_inet = 2;                // AF_INET
inline constexpr std::uint16_t af_inet6 = 23;              // AF_INET6 (Windows' value)
inline constexpr WinError wsa_timed_out = 10060;           // WSAETIMEDOUT: no answer within the time-out
inline constexpr WinError wsa_connection_refused = 10061;  // WSAECONNREFUSED: a reset answered the SYN
inline constexpr WinError wsa_host_unreachable = 10065;    // WSAEHOSTUNREACH
inline constexpr WinError dns_name_error = 9003;           // DNS_ERROR_RCODE_NAME_ERROR: no such name
inline constexpr WinError dns_timeout = 1460;              // ERROR_TIMEOUT: no answer in time
}  // namespace net

// One row of GetExtendedTcpTable(TCP_TABLE_OWNER_PID_LISTENER)
// (MIB_TCPROW_OWNER_PID / MIB_TCP6ROW_OWNER_PID): a socket in the LISTEN state.
struct TcpListener {
  std::uint16_t family = net::af_inet;  // net::af_inet or net::af_inet6
  std::string local_address;            // its text form ("0.0.0.0", "127.0.0.1", "::")
  std::uint16_t local_port = 0;         // host order
  std::uint32_t owning_pid = 0;         // 0 when the system names no owner
};

// One unicast address of an adapter (IP_ADAPTER_UNICAST_ADDRESS).
struct AdapterAddress {
  std::uint16_t family = net::af_inet;  // net::af_inet or net::af_inet6
  std::string address;                  // its text form ("192.168.1.20", "fe80::1")
  std::uint8_t prefix_length = 0;       // OnLinkPrefixLength
};

// One adapter of GetAdaptersAddresses (IP_ADAPTER_ADDRESSES).
struct AdapterInfo {
  std::string name;                       // FriendlyName ("Ethernet", "Wi-Fi", "vEthernet (WSL)")
  std::string description;                // Description (the driver's adapter name)
  std::uint32_t if_type = 6;              // IfType: 6 Ethernet, 71 IEEE 802.11, 24 software loopback
  bool up = false;                        // OperStatus is IfOperStatusUp
  std::uint64_t transmit_link_speed = 0;  // bits per second
  std::uint64_t receive_link_speed = 0;   // bits per second
  std::vector<AdapterAddress> unicast;
};

// One datagram of recvfrom: its bytes and its sender.
struct UdpDatagram {
  std::string data;
  std::uint32_t address = 0;  // host order
  std::uint16_t port = 0;     // host order
};

// An IPv4 address and port (host order), as getsockname gives them.
struct UdpEndpoint {
  std::uint32_t address = 0;
  std::uint16_t port = 0;
};

// An IPv4 UDP socket (socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP)); closesocket
// when destroyed. Not copied or shared between threads.
class UdpSocket {
 public:
  virtual ~UdpSocket() = default;
  // setsockopt(IP_MULTICAST_TTL): the hop limit of multicast datagrams.
  virtual WinError set_multicast_ttl(int ttl) = 0;
  // setsockopt(SO_RCVTIMEO): receive_from gives up after `timeout_ns` (at least 1 ms).
  virtual WinError set_receive_timeout(std::int64_t timeout_ns) = 0;
  // sendto one datagram to (address, port); binds the socket to a free local port first.
  virtual WinError send_to(std::uint32_t address, std::uint16_t port, std::string_view data) = 0;
  // recvfrom: the next datagram cut to `max_bytes` with its sender;
  // wsa_timed_out once the receive time-out passed with nothing.
  virtual Result<UdpDatagram> receive_from(std::size_t max_bytes) = 0;
  // connect: fixes the peer (nothing is sent) and so the local address the
  // route to it uses.
  virtual WinError connect(std::uint32_t address, std::uint16_t port) = 0;
  // getsockname: the local address and port (0.0.0.0 before a connect or send).
  virtual Result<UdpEndpoint> local_endpoint() = 0;
};

class Network {
 public:
  virtual ~Network() = default;

  // An IPv4 TCP connect to `address` (host order: 0x7F000001 is 127.0.0.1) and
  // `port`, waited for at most `timeout_ns`, the socket closed after. Answers
  // the connect time in nanoseconds, or the Winsock error: wsa_timed_out when
  // nothing answered in time, wsa_connection_refused when the port is closed.
  virtual Result<std::int64_t> tcp_connect_ipv4(std::uint32_t address, std::uint16_t port,
                                                std::int64_t timeout_ns) = 0;

  // GetAdaptersAddresses(AF_UNSPEC) without anycast, multicast and DNS-server
  // entries: every adapter with its unicast addresses, loopback included.
  virtual Result<std::vector<AdapterInfo>> get_adapters_addresses() = 0;

  // GetExtendedTcpTable(family, TCP_TABLE_OWNER_PID_LISTENER): every
  // listening TCP socket of `family` (net::af_inet or net::af_inet6) on the
  // machine, with the process that owns it. 87 for another family; otherwise
  // the call's own error (ERROR_NOT_SUPPORTED where the stack is missing).
  virtual Result<std::vector<TcpListener>> get_tcp_listeners(std::uint16_t family) = 0;

  // ---- UDP and name lookup (the multiplayer check's probes) ----

  // socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP); the Winsock error on failure.
  virtual Result<std::unique_ptr<UdpSocket>> open_udp_ipv4() = 0;
  // DnsQueryEx(DNS_TYPE_A) for `host`, waited for at most `timeout_ns`: the
  // first IPv4 address of the answer (host order). 9003 (DNS_ERROR_RCODE_NAME_ERROR)
  // for a name that does not exist, 1460 (ERROR_TIMEOUT) when no answer came in time.
  virtual Result<std::uint32_t> resolve_ipv4(const std::string& host, std::int64_t timeout_ns) = 0;
  // Whether DnsQueryEx can run here, without any lookup: dnsapi.dll loaded
  // from System32 with DnsQueryEx and DnsCancelQuery present. 0 when it can;
  // 126 (ERROR_MOD_NOT_FOUND) without the library, 127 (ERROR_PROC_NOT_FOUND)
  // without either entry point.
  virtual WinError name_resolution_ready() = 0;
};

}  // namespace tavrin::platform
