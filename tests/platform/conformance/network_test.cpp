// Conformance of the network calls: a TCP connect to a loopback listener of
// the test itself succeeds with its connect time, one to a closed loopback
// port is refused, the adapter list holds the loopback adapter, and the
// listener table names the test's own listening socket with its process id.
#include "tavrin/platform/network.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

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

}  // namespace
}  // namespace tavrin::platform
