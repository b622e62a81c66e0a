// Win32 Network: Winsock's TCP connect with a time-out (a non-blocking
// connect waited for with select), IP Helper's GetAdaptersAddresses and its
// listener table with owning processes (GetExtendedTcpTable).
// Winsock before windows.h, IP Helper after both.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
// clang-format on

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tavrin/platform/clock.h"
#include "tavrin/platform/network.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/utf16.h"
#include "win32_internal.h"

namespace tavrin::platform::win32 {

namespace {

std::string narrow(const wchar_t* w) {
  if (w == nullptr) return {};
  return utf16::from_u16(std::u16string_view(reinterpret_cast<const char16_t*>(w)));
}

bool winsock_ready() {
  static std::once_flag once;
  static bool ready = false;
  std::call_once(once, [] {
    WSADATA data;
    ready = WSAStartup(MAKEWORD(2, 2), &data) == 0;
  });
  return ready;
}

class Win32Network final : public Network {
 public:
  Result<std::int64_t> tcp_connect_ipv4(std::uint32_t address, std::uint16_t port,
                                        std::int64_t timeout_ns) override {
    using R = Result<std::int64_t>;
    if (!winsock_ready()) return R::failure(WSANOTINITIALISED);
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return R::failure(static_cast<WinError>(WSAGetLastError()));
    u_long nonblocking = 1;
    ioctlsocket(s, FIONBIO, &nonblocking);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(address);
    const std::int64_t start = clock().monotonic_ns();
    WinError error = 0;
    if (::connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      error = static_cast<WinError>(WSAGetLastError());
      if (error == WSAEWOULDBLOCK) {
        fd_set writable, failed;
        FD_ZERO(&writable);
        FD_ZERO(&failed);
        FD_SET(s, &writable);
        FD_SET(s, &failed);
        const std::int64_t us = timeout_ns > 0 ? timeout_ns / 1000 : 0;
        timeval tv{static_cast<long>(us / 1000000), static_cast<long>(us % 1000000)};
        const int n = ::select(0, nullptr, &writable, &failed, &tv);
        if (n == 0) {
          error = net::wsa_timed_out;
        } else if (n == SOCKET_ERROR) {
          error = static_cast<WinError>(WSAGetLastError());
        } else if (FD_ISSET(s, &failed)) {
          int so = 0;
          int len = sizeof so;
          getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&so), &len);
          error = so != 0 ? static_cast<WinError>(so) : net::wsa_connection_refused;
        } else {
          error = 0;
        }
      }
    }
    const std::int64_t took = clock().monotonic_ns() - start;
    closesocket(s);  // a close error is of no interest
    if (error != 0) return R::failure(error);
    return R::success(took);
  }

  Result<std::vector<AdapterInfo>> get_adapters_addresses() override {
    using R = Result<std::vector<AdapterInfo>>;
    const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
    ULONG size = 16 * 1024;
    std::unique_ptr<std::uint8_t[]> buffer;
    ULONG rc = ERROR_BUFFER_OVERFLOW;
    for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
      buffer = std::make_unique<std::uint8_t[]>(size);
      rc = GetAdaptersAddresses(AF_UNSPEC, flags, nullptr,
                                reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.get()), &size);
    }
    if (rc == ERROR_NO_DATA) return R::success({});
    if (rc != NO_ERROR) return R::failure(rc);
    std::vector<AdapterInfo> out;
    for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.get()); a != nullptr; a = a->Next) {
      AdapterInfo info;
      info.name = narrow(a->FriendlyName);
      info.description = narrow(a->Description);
      info.if_type = a->IfType;
      info.up = a->OperStatus == IfOperStatusUp;
      info.transmit_link_speed = a->TransmitLinkSpeed;
      info.receive_link_speed = a->ReceiveLinkSpeed;
      for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
        const sockaddr* sa = u->Address.lpSockaddr;
        if (sa == nullptr || (sa->sa_family != AF_INET && sa->sa_family != AF_INET6)) continue;
        wchar_t text[64] = {};
        DWORD len = 64;
        if (WSAAddressToStringW(const_cast<sockaddr*>(sa), u->Address.iSockaddrLength, nullptr, text, &len) !=
            0) {
          continue;
        }
        std::string address = narrow(text);
        const auto zone = address.find('%');  // the scope of a link-local address
        if (zone != std::string::npos) address.resize(zone);
        info.unicast.push_back(
            {static_cast<std::uint16_t>(sa->sa_family == AF_INET ? net::af_inet : net::af_inet6),
             std::move(address), u->OnLinkPrefixLength});
      }
      out.push_back(std::move(info));
    }
    return R::success(std::move(out));
  }

  Result<std::vector<TcpListener>> get_tcp_listeners(std::uint16_t family) override {
    using R = Result<std::vector<TcpListener>>;
    if (family != net::af_inet && family != net::af_inet6) return R::failure(ERROR_INVALID_PARAMETER);
    const ULONG af = family == net::af_inet ? AF_INET : AF_INET6;
    DWORD size = 16 * 1024;
    std::unique_ptr<std::uint8_t[]> buffer;
    DWORD rc = ERROR_INSUFFICIENT_BUFFER;
    for (int attempt = 0; attempt < 4 && rc == ERROR_INSUFFICIENT_BUFFER; ++attempt) {
      buffer = std::make_unique<std::uint8_t[]>(size);
      rc = GetExtendedTcpTable(buffer.get(), &size, FALSE, af, TCP_TABLE_OWNER_PID_LISTENER, 0);
    }
    if (rc != NO_ERROR) return R::failure(rc);
    std::vector<TcpListener> out;
    if (af == AF_INET) {
      const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer.get());
      for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        const MIB_TCPROW_OWNER_PID& row = table->table[i];
        in_addr a{};
        a.s_addr = row.dwLocalAddr;
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &a, text, sizeof text);
        out.push_back({net::af_inet, text, ntohs(static_cast<u_short>(row.dwLocalPort)), row.dwOwningPid});
      }
    } else {
      const auto* table = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(buffer.get());
      for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        const MIB_TCP6ROW_OWNER_PID& row = table->table[i];
        in6_addr a{};
        std::memcpy(&a, row.ucLocalAddr, sizeof row.ucLocalAddr);
        char text[INET6_ADDRSTRLEN] = {};
        inet_ntop(AF_INET6, &a, text, sizeof text);
        out.push_back({net::af_inet6, text, ntohs(static_cast<u_short>(row.dwLocalPort)), row.dwOwningPid});
      }
    }
    return R::success(std::move(out));
  }
};

}  // namespace

std::unique_ptr<Network> make_network() { return std::make_unique<Win32Network>(); }

}  // namespace tavrin::platform::win32
