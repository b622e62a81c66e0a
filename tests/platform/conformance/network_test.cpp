// Conformance of the network calls: a TCP connect to a loopback listener of
// the test itself succeeds with its connect time, one to a closed loopback
// port is refused, the adapter list holds the loopback adapter, and the
// listener table names the test's own listening socket with its process id;
// a UDP socket exchanges a datagram with one of the test's own on loopback,
// waits out its receive time-out, takes the multicast TTL and reads its local
// address once connected; "localhost" resolves to 127.0.0.1.
#include "tavrin/platform/network.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "support/platform_fixture.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/processes.h"

namespace tavrin::platform {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr std::uint32_t kLoopback = 0x7F000001;

class NetworkConformance : public testing::PlatformTest {};

TEST_F(NetworkConformance, ConnectsToAListenerAndIsRefusedByAClosedPort) {
  asio::io_context io;
  tcp::acceptor listener(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto open_port = listener.local_endpoint().port();
  const auto answer = network().tcp_connect_ipv4(kLoopback, open_port, 1'500'000'000);
  ASSERT_EQ(answer.error, err::success);
  EXPECT_GE(answer.value, 0);
  EXPECT_LT(answer.value, 1'500'000'000);

  tcp::acceptor closed(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto closed_port = closed.local_endpoint().port();
  closed.close();
  const auto refused = network().tcp_connect_ipv4(kLoopback, closed_port, 1'500'000'000);
  EXPECT_NE(refused.error, err::success);
}

TEST_F(NetworkConformance, TheAdapterListHoldsTheLoopbackAdapter) {
  const auto adapters = network().get_adapters_addresses();
  ASSERT_EQ(adapters.error, err::success);
  bool loopback = false;
  for (const AdapterInfo& a : adapters.value) {
    for (const AdapterAddress& u : a.unicast) {
      loopback = loopback || (u.family == net::af_inet && u.address == "127.0.0.1");
    }
  }
  EXPECT_TRUE(loopback);
}

TEST_F(NetworkConformance, TheListenerTableNamesTheTestsOwnListener) {
  asio::io_context io;
  tcp::acceptor listener(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto port = listener.local_endpoint().port();
  const auto table = network().get_tcp_listeners(net::af_inet);
  if (table.error == 50 || table.error == 120)
    GTEST_SKIP() << "no owner-pid TCP tables here: " << table.error;
  ASSERT_EQ(table.error, err::success);
  const TcpListener* mine = nullptr;
  for (const TcpListener& l : table.value)
    if (l.local_port == port) mine = &l;
  ASSERT_NE(mine, nullptr);
  EXPECT_EQ(mine->local_address, "127.0.0.1");
  EXPECT_EQ(network().get_tcp_listeners(net::af_inet6).error, err::success);
  EXPECT_EQ(network().get_tcp_listeners(17).error, err::invalid_parameter);
  // Wine lists the rows but names no owner (0) in the owner-pid tables.
  if (mine->owning_pid == 0) GTEST_SKIP() << "the owner-pid table names no owning process on this system";
  EXPECT_EQ(mine->owning_pid, processes().current_process_id());
}

TEST_F(NetworkConformance, AUdpSocketExchangesADatagramOnLoopback) {
  using asio::ip::udp;
  asio::io_context io;
  udp::socket peer(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto peer_port = peer.local_endpoint().port();
  auto opened = network().open_udp_ipv4();
  ASSERT_EQ(opened.error, err::success);
  std::unique_ptr<UdpSocket> s = std::move(opened.value);
  EXPECT_EQ(s->set_multicast_ttl(2), err::success);
  ASSERT_EQ(s->set_receive_timeout(2'000'000'000), err::success);
  ASSERT_EQ(s->send_to(kLoopback, peer_port, "ping"), err::success);
  char buf[16];
  udp::endpoint from;
  const std::size_t n = peer.receive_from(asio::buffer(buf), from);
  EXPECT_EQ(std::string(buf, n), "ping");
  const auto local = s->local_endpoint();
  ASSERT_EQ(local.error, err::success);
  EXPECT_EQ(local.value.port, from.port());
  peer.send_to(asio::buffer(std::string("pong!")), from);
  const auto answer = s->receive_from(4);  // cut to the buffer given
  ASSERT_EQ(answer.error, err::success);
  EXPECT_EQ(answer.value.data, "pong");
  EXPECT_EQ(answer.value.address, kLoopback);
  EXPECT_EQ(answer.value.port, peer_port);
  // Nothing more comes: the receive time-out ends the wait.
  ASSERT_EQ(s->set_receive_timeout(50'000'000), err::success);
  EXPECT_EQ(s->receive_from(64).error, net::wsa_timed_out);

  // A connected socket names the local address of its route (nothing is sent).
  auto connected = network().open_udp_ipv4();
  ASSERT_EQ(connected.error, err::success);
  ASSERT_EQ(connected.value->connect(kLoopback, peer_port), err::success);
  const auto bound = connected.value->local_endpoint();
  ASSERT_EQ(bound.error, err::success);
  EXPECT_EQ(bound.value.address, kLoopback);
  EXPECT_NE(bound.value.port, 0);
}

TEST_F(NetworkConformance, LocalhostResolvesToTheLoopbackAddress) {
  const auto r = network().resolve_ipv4("localhost", 2'000'000'000);
  if (r.error == 127) GTEST_SKIP() << "this system's dnsapi.dll has no DnsQueryEx";
  ASSERT_EQ(r.error, err::success);
  EXPECT_EQ(r.value, kLoopback);
  EXPECT_NE(network().resolve_ipv4("no-such-host.invalid", 2'000'000'000).error, err::success);
}

TEST_F(NetworkConformance, NameResolutionIsReadyWithoutALookup) {
  const WinError ready = network().name_resolution_ready();
  if (ready == 127) GTEST_SKIP() << "this system's dnsapi.dll has no DnsQueryEx";
  EXPECT_EQ(ready, err::success);
  // Asking twice changes nothing.
  EXPECT_EQ(network().name_resolution_ready(), ready);
}

}  // namespace
}  // namespace tavrin::platform
