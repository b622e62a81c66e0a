// The network probe's load phase against a loopback stand-in of the
// speed-test endpoints ("/__down?bytes=N" and "/__up") and modelled latency
// targets of the simulated PC: each refusal, and an available record. A
// thread drives the manual clock ten times faster than real time, so the
// phases' seconds pass quickly while the transfers really move bytes.
#include "capture/network_load.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <istream>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "support/sim_fixture.h"
#include "tavrin/platform/sim/network_control.h"
#include "tavrin/platform/sim/time_control.h"

namespace tavrin::capture::network_probe {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// A speed-test service on loopback: every download asks for `bytes`, every
// upload's body is read and answered with a few bytes.
class SpeedTestStandIn {
 public:
  enum class Mode { full, tiny, failing };
  std::atomic<Mode> mode{Mode::full};

  SpeedTestStandIn() : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
  }
  ~SpeedTestStandIn() {
    thread_.request_stop();
    boost::system::error_code ec;
    tcp::socket wake(io_);
    wake.connect(acceptor_.local_endpoint(), ec);  // ends the blocking accept
  }
  LoadEndpoints endpoints() const {
    const std::string base = "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
    return {base + "/__down", base + "/__up"};
  }
  std::vector<std::string> heads() {
    const std::lock_guard lock(mu_);
    return heads_;
  }

 private:
  void serve(std::stop_token stop) {
    while (!stop.stop_requested()) {
      tcp::socket s(io_);
      boost::system::error_code ec;
      acceptor_.accept(s, ec);
      if (ec || stop.stop_requested()) continue;
      answer(s);
    }
  }
  void answer(tcp::socket& s) {
    boost::system::error_code ec;
    asio::streambuf in;
    asio::read_until(s, in, "\r\n\r\n", ec);
    if (ec) return;
    std::string head(asio::buffers_begin(in.data()), asio::buffers_begin(in.data()) + in.size());
    const std::size_t head_end = head.find("\r\n\r\n") + 4;
    {
      const std::lock_guard lock(mu_);
      heads_.push_back(head.substr(0, head_end));
    }
    if (head.rfind("POST", 0) == 0) {
      const auto at = head.find("Content-Length: ");
      const std::size_t length = at == std::string::npos ? 0 : std::stoul(head.substr(at + 16));
      std::size_t have = in.size() - head_end;
      std::vector<char> rest(length > have ? length - have : 0);
      asio::read(s, asio::buffer(rest), ec);
      asio::write(
          s, asio::buffer(std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok")),
          ec);
      return;
    }
    if (mode == Mode::failing) {
      asio::write(
          s, asio::buffer(std::string("HTTP/1.1 503 Busy\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")),
          ec);
      return;
    }
    const std::size_t total = mode == Mode::tiny ? 1000 : LOAD_DOWN_BYTES;
    asio::write(s,
                asio::buffer("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(total) +
                             "\r\nConnection: close\r\n\r\n"),
                ec);
    const std::string chunk(LOAD_CHUNK, 'x');
    for (std::size_t sent = 0; sent < total && !ec;) {
      const std::size_t n = std::min(chunk.size(), total - sent);
      asio::write(s, asio::buffer(chunk.data(), n), ec);  // fails once the client has had enough
      sent += n;
    }
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::mutex mu_;
  std::vector<std::string> heads_;
  std::jthread thread_;
};

class NetworkLoad : public testing::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    // Modelled targets: answering in 1 ms, refusing at once, and half of each.
    platform::sim::set_latency_targets(
        sim().root(),
        {{"10.0.0.1", 443, 1.0, {}}, {"10.0.0.2", 443, 1.0, {-1.0}}, {"10.0.0.3", 443, 1.0, {1.0, -1.0}}});
    auto& control = platform::sim::clock_control();
    control.set_manual(true);
    driver_ = std::jthread([&control](std::stop_token stop) {
      while (!stop.stop_requested()) {
        control.advance_ns(1'000'000);
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
    });
  }
  void TearDown() override {
    driver_.request_stop();
    driver_.join();
    platform::sim::clock_control().set_manual(false);
    SimTest::TearDown();
  }

  const Json idle = {{"p50_ms", 1.0}, {"p95_ms", 1.0}};
  SpeedTestStandIn service;

 private:
  std::jthread driver_;
};

TEST_F(NetworkLoad, RefusesEveryFigureItCannotStandBehind) {
  service.mode = SpeedTestStandIn::Mode::failing;
  const Json failed = load_phase("download", 1, idle, "10.0.0.1", 443, service.endpoints());
  EXPECT_FALSE(failed["available"].get<bool>());
  EXPECT_EQ(failed["reason"].get<std::string>().rfind("download transfer failed: ", 0), 0u)
      << failed["reason"];

  service.mode = SpeedTestStandIn::Mode::tiny;
  const std::string tiny = load_phase("download", 1, idle, "10.0.0.1", 443, service.endpoints())["reason"];
  EXPECT_EQ(tiny.rfind("download moved only ", 0), 0u) << tiny;
  EXPECT_NE(tiny.find("too little to saturate the link; no added-latency figure"), std::string::npos) << tiny;

  service.mode = SpeedTestStandIn::Mode::full;
  EXPECT_EQ(
      load_phase("download", 1, idle, "not-an-address", 443, service.endpoints())["reason"],
      "the probe under load failed (ValueError: not an IPv4 address: not-an-address); added latency is not "
      "reported");
  const Json short_load = load_phase("download", 1, idle, "10.0.0.1", 443, service.endpoints());
  const std::string few = short_load["reason"];
  EXPECT_EQ(few.rfind("only ", 0), 0u) << few;
  EXPECT_NE(few.find(" probe(s) landed inside the load (20 needed; "), std::string::npos) << few;
  EXPECT_NE(few.find("the loaded RTT is too slow for a 1.0 s transfer; no added-latency figure"),
            std::string::npos)
      << few;
  EXPECT_EQ(load_phase("download", 3, idle, "10.0.0.2", 443, service.endpoints())["reason"],
            "every probe under load was lost; loss under load is reported, added latency is not");
  const std::string half = load_phase("download", 3, idle, "10.0.0.3", 443, service.endpoints())["reason"];
  EXPECT_EQ(half.rfind("only ", 0), 0u) << half;
  EXPECT_NE(half.find(" probes answered under load (20 needed)"), std::string::npos) << half;
}

TEST_F(NetworkLoad, MeasuresTheAddedLatencyOfBothDirections) {
  const Json load = load_record(3, idle, "10.0.0.1", 443, service.endpoints());
  ASSERT_TRUE(load["available"].get<bool>()) << load.dump();
  EXPECT_TRUE(load["reason"].is_null());
  for (const char* d : {"download", "upload"}) {
    EXPECT_EQ(load[d]["direction"], d);
    EXPECT_GE(load[d]["probes_in_load"].get<int>(), 20);
    EXPECT_GE(load[d]["bytes"].get<long long>(), LOAD_MIN_BYTES);
    EXPECT_EQ(load[d]["added_ms"], 0.0);
  }
  EXPECT_EQ(load["upload"]["bytes"].get<long long>() % (16 * LOAD_CHUNK), 0);
  EXPECT_EQ(load["worst_added_ms"], 0.0);
  bool posted = false;
  for (const std::string& head : service.heads()) {
    EXPECT_NE(head.find(std::string("User-Agent: ") + USER_AGENT + "\r\n"), std::string::npos) << head;
    if (head.rfind("POST /__up ", 0) == 0) {
      posted = true;
      EXPECT_NE(head.find("Content-Type: application/octet-stream\r\n"), std::string::npos) << head;
    } else {
      EXPECT_EQ(head.rfind("GET /__down?bytes=209715200 ", 0), 0u) << head;
    }
  }
  EXPECT_TRUE(posted);
}

}  // namespace
}  // namespace tavrin::capture::network_probe
