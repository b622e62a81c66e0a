// Win32 Network: Winsock's TCP connect with a time-out (a non-blocking
// connect waited for with select), IP Helper's GetAdaptersAddresses and its
// listener table with owning processes (GetExtendedTcpTable).
// Winsock before windows.h, IP Helper after both.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <windns.h>
// clang-format on

#include <atomic>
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

// An IPv4 UDP socket of Winsock, closed when destroyed.
class Win32UdpSocket final : public UdpSocket {
 public:
  explicit Win32UdpSocket(SOCKET s) : s_(s) {}
  ~Win32UdpSocket() override { closesocket(s_); }

  WinError set_multicast_ttl(int ttl) override {
    const DWORD v = static_cast<DWORD>(ttl);
    return setsockopt(s_, IPPROTO_IP, IP_MULTICAST_TTL, reinterpret_cast<const char*>(&v), sizeof v) == 0
               ? 0
               : static_cast<WinError>(WSAGetLastError());
  }

  WinError set_receive_timeout(std::int64_t timeout_ns) override {
    const DWORD ms = static_cast<DWORD>(std::max<std::int64_t>(1, timeout_ns / 1'000'000));
    return setsockopt(s_, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms) == 0
               ? 0
               : static_cast<WinError>(WSAGetLastError());
  }

  WinError send_to(std::uint32_t address, std::uint16_t port, std::string_view data) override {
    const sockaddr_in sa = to(address, port);
    const int n = sendto(s_, data.data(), static_cast<int>(data.size()), 0,
                         reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    return n == SOCKET_ERROR ? static_cast<WinError>(WSAGetLastError()) : 0;
  }

  Result<UdpDatagram> receive_from(std::size_t max_bytes) override {
    using R = Result<UdpDatagram>;
    std::string buf(std::max<std::size_t>(max_bytes, 1), '\0');
    sockaddr_in from{};
    int len = sizeof from;
    const int n =
        recvfrom(s_, buf.data(), static_cast<int>(buf.size()), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n == SOCKET_ERROR) {
      const int e = WSAGetLastError();
      // A datagram longer than the buffer arrives cut, as the caller asked.
      if (e != WSAEMSGSIZE) return R::failure(static_cast<WinError>(e));
    } else {
      buf.resize(static_cast<std::size_t>(n));
    }
    return R::success({std::move(buf), ntohl(from.sin_addr.s_addr), ntohs(from.sin_port)});
  }

  WinError connect(std::uint32_t address, std::uint16_t port) override {
    const sockaddr_in sa = to(address, port);
    return ::connect(s_, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0
               ? 0
               : static_cast<WinError>(WSAGetLastError());
  }

  Result<UdpEndpoint> local_endpoint() override {
    using R = Result<UdpEndpoint>;
    sockaddr_in sa{};
    int len = sizeof sa;
    if (getsockname(s_, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
      return R::failure(static_cast<WinError>(WSAGetLastError()));
    return R::success({ntohl(sa.sin_addr.s_addr), ntohs(sa.sin_port)});
  }

 private:
  static sockaddr_in to(std::uint32_t address, std::uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(address);
    return sa;
  }
  SOCKET s_;
};

// DnsQueryEx's request and cancel records (windns.h of Windows 8 and later;
// the mingw-w64 headers lack them), loaded from dnsapi.dll when it has them.
struct DnsQueryRequest {
  ULONG Version;
  PCWSTR QueryName;
  WORD QueryType;
  ULONG64 QueryOptions;
  void* pDnsServerList;
  ULONG InterfaceIndex;
  PDNS_QUERY_COMPLETION_ROUTINE pQueryCompletionCallback;
  PVOID pQueryContext;
};
struct DnsQueryCancel {
  CHAR Reserved[32];
};
using DnsQueryExFn = DNS_STATUS(WINAPI*)(DnsQueryRequest*, DNS_QUERY_RESULT*, DnsQueryCancel*);
using DnsCancelQueryFn = DNS_STATUS(WINAPI*)(DnsQueryCancel*);
using DnsFreeFn = VOID(WINAPI*)(PVOID, DNS_FREE_TYPE);
constexpr DNS_STATUS kDnsRequestPending = 9506;

struct DnsApi {
  bool loaded = false;  // dnsapi.dll from System32
  DnsQueryExFn query = nullptr;
  DnsCancelQueryFn cancel = nullptr;
  DnsFreeFn free = nullptr;
};

const DnsApi& dns_api() {
  static const DnsApi api = [] {
    DnsApi a;
    HMODULE m = LoadLibraryExW(L"dnsapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (m == nullptr) return a;
    a.loaded = true;
    a.query = reinterpret_cast<DnsQueryExFn>(reinterpret_cast<void*>(GetProcAddress(m, "DnsQueryEx")));
    a.cancel =
        reinterpret_cast<DnsCancelQueryFn>(reinterpret_cast<void*>(GetProcAddress(m, "DnsCancelQuery")));
    a.free = reinterpret_cast<DnsFreeFn>(reinterpret_cast<void*>(GetProcAddress(m, "DnsFree")));
    return a;
  }();
  return api;
}

// One query's shared state: the completion routine sets it and signals the event.
struct DnsPending {
  DNS_QUERY_RESULT result{};
  HANDLE done = nullptr;
  std::atomic<int> owners{2};
};

void WINAPI dns_completed(PVOID context, PDNS_QUERY_RESULT) {
  auto* p = static_cast<DnsPending*>(context);
  SetEvent(p->done);
  if (--p->owners == 0) {
    CloseHandle(p->done);
    delete p;
  }
}

// The first A record's address of a finished query.
Result<std::uint32_t> first_a(const DnsApi& api, DNS_QUERY_RESULT& r) {
  using R = Result<std::uint32_t>;
  if (r.QueryStatus != 0) {
    if (r.pQueryRecords != nullptr) api.free(r.pQueryRecords, DnsFreeRecordList);
    return R::failure(static_cast<WinError>(r.QueryStatus));
  }
  std::optional<std::uint32_t> found;
  for (PDNS_RECORD rec = r.pQueryRecords; rec != nullptr && !found; rec = rec->pNext)
    if (rec->wType == DNS_TYPE_A) found = ntohl(rec->Data.A.IpAddress);
  if (r.pQueryRecords != nullptr) api.free(r.pQueryRecords, DnsFreeRecordList);
  if (!found) return R::failure(static_cast<WinError>(DNS_INFO_NO_RECORDS));
  return R::success(*found);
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

  Result<std::unique_ptr<UdpSocket>> open_udp_ipv4() override {
    using R = Result<std::unique_ptr<UdpSocket>>;
    if (!winsock_ready()) return R::failure(WSANOTINITIALISED);
    SOCKET s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s == INVALID_SOCKET) return R::failure(static_cast<WinError>(WSAGetLastError()));
    return R::success(std::make_unique<Win32UdpSocket>(s));
  }

  Result<std::uint32_t> resolve_ipv4(const std::string& host, std::int64_t timeout_ns) override {
    using R = Result<std::uint32_t>;
    const DnsApi& api = dns_api();
    if (api.query == nullptr || api.cancel == nullptr || api.free == nullptr)
      return R::failure(ERROR_PROC_NOT_FOUND);
    const std::u16string name16 = utf16::to_u16(host);
    const std::wstring name(name16.begin(), name16.end());
    auto* pending = new DnsPending;
    pending->result.Version = DNS_QUERY_RESULTS_VERSION1;
    pending->done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (pending->done == nullptr) {
      delete pending;
      return R::failure(GetLastError());
    }
    DnsQueryRequest request{};
    request.Version = DNS_QUERY_REQUEST_VERSION1;
    request.QueryName = name.c_str();
    request.QueryType = DNS_TYPE_A;
    request.QueryOptions = DNS_QUERY_STANDARD;
    request.pQueryCompletionCallback = dns_completed;
    request.pQueryContext = pending;
    DnsQueryCancel cancel{};
    const DNS_STATUS status = api.query(&request, &pending->result, &cancel);
    if (status != kDnsRequestPending) {
      // Answered at once: the routine is not called.
      Result<std::uint32_t> out =
          status == 0 ? first_a(api, pending->result) : R::failure(static_cast<WinError>(status));
      CloseHandle(pending->done);
      delete pending;
      return out;
    }
    const DWORD ms = static_cast<DWORD>(std::clamp<std::int64_t>(timeout_ns / 1'000'000, 0, 600'000));
    if (WaitForSingleObject(pending->done, ms) != WAIT_OBJECT_0) {
      api.cancel(&cancel);  // the routine still runs, with the cancellation, and frees its share
      if (--pending->owners == 0) {
        CloseHandle(pending->done);
        delete pending;
      }
      return R::failure(ERROR_TIMEOUT);
    }
    Result<std::uint32_t> out = first_a(api, pending->result);
    if (--pending->owners == 0) {
      CloseHandle(pending->done);
      delete pending;
    }
    return out;
  }
  WinError name_resolution_ready() override {
    const DnsApi& api = dns_api();
    if (!api.loaded) return ERROR_MOD_NOT_FOUND;
    if (api.query == nullptr || api.cancel == nullptr) return ERROR_PROC_NOT_FOUND;
    return ERROR_SUCCESS;
  }
};

}  // namespace

std::unique_ptr<Network> make_network() { return std::make_unique<Win32Network>(); }

}  // namespace tavrin::platform::win32
