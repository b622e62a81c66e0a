// The network probe's load phase against the simulated internet's speed-test
// service (its "/__down?bytes=N" and "/__up" answering at a modelled link
// rate on the sim clock) and modelled latency targets of the simulated PC:
// each refusal, and an available record. A thread drives the manual clock ten
// times faster than real time, so the phases' seconds pass quickly.
#include "capture/network_load.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "support/sim_fixture.h"
#include "tavrin/platform/sim/http_control.h"
#include "tavrin/platform/sim/network_control.h"
#include "tavrin/platform/sim/time_control.h"

namespace tavrin::capture::network_probe {
namespace {

namespace sim = platform::sim;

// The speed-test host of the machine profile, with its download answered as `down`.
sim::SimHttpHost speed_test(sim::SimHttpRoute down) {
  // Method and path are overwritten here, so callers set just the answer they care about, such as
  // a status, a size or a rate.
  down.method = "GET";
  down.path = "/__down";
  sim::SimHttpRoute up;
  up.method = "POST";
  up.path = "/__up";
  up.body = "ok";
  // The upload is modelled at 5 MB/s and stays the same whichever download a test serves.
  up.rate_bytes_per_s = 5e6;
  return {"speed.cloudflare.com", sim::SimHttpFault::none, {down, up}};
}

// Keeps simulated time moving during a test. The load phase waits on the sim clock while it
// transfers and probes, so without the driver thread a manual clock would stand still.
class NetworkLoad : public testing::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    // Modelled targets: answering in 1 ms, refusing at once, and half of each.
    platform::sim::set_latency_targets(
        sim().root(),
        {{"10.0.0.1", 443, 1.0, {}}, {"10.0.0.2", 443, 1.0, {-1.0}}, {"10.0.0.3", 443, 1.0, {1.0, -1.0}}});
    auto& control = platform::sim::clock_control();
    // Manual mode is set before the driver starts, so the thread is the one source of progress
    // from its first step.
    control.set_manual(true);
    driver_ = std::jthread([&control](std::stop_token stop) {
      while (!stop.stop_requested()) {
        // A step of 1 ms after a sleep of at least 0.1 ms gives at most ten simulated seconds per
        // real second.
        control.advance_ns(1'000'000);
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
    });
  }
  void TearDown() override {
    // The driver has to be stopped and joined before the clock leaves manual mode and the
    // simulation is torn down; otherwise it could still advance the clock underneath the next
    // test.
    driver_.request_stop();
    driver_.join();
    platform::sim::clock_control().set_manual(false);
    SimTest::TearDown();
  }

  // Replaces the whole speed-test host, so a test can move from one download behaviour to the next
  // on the same simulated PC.
  void serve_download(sim::SimHttpRoute down) {
    sim::set_http_host(sim().root(), speed_test(std::move(down)));
  }

  // The idle baseline equals the 1 ms of the answering target, so a correct measurement finds no
  // added latency.
  const Json idle = {{"p50_ms", 1.0}, {"p95_ms", 1.0}};

 private:
  std::jthread driver_;
};

// The cases follow the order in which a phase can fail: the transfer, the amount moved, the probe
// itself, the number of probes inside the load, and the number that were answered.
TEST_F(NetworkLoad, RefusesEveryFigureItCannotStandBehind) {
  sim::SimHttpRoute busy;
  busy.status = 503;
  serve_download(busy);
  const Json failed = load_phase("download", 1, idle, "10.0.0.1", 443);
  EXPECT_FALSE(failed["available"].get<bool>());
  EXPECT_EQ(failed["reason"], "download transfer failed: http_status: HTTP 503");

  sim::SimHttpRoute tiny;
  // A successful answer of 1000 bytes gets past the transfer check but is too small to fill a
  // link.
  tiny.generated_size = 1000;
  serve_download(tiny);
  const std::string small = load_phase("download", 1, idle, "10.0.0.1", 443)["reason"];
  // The byte count depends on timing, so the test fixes the start and the end of the sentence and
  // leaves the number open. rfind with position 0 is a starts-with test.
  EXPECT_EQ(small.rfind("download moved only ", 0), 0u) << small;
  EXPECT_NE(small.find("too little to saturate the link; no added-latency figure"), std::string::npos)
      << small;

  sim::SimHttpRoute full;
  // The size of the answer is taken from the request's `bytes` parameter, so the service delivers
  // what the phase asks for.
  full.size_query = "bytes";
  full.rate_bytes_per_s = 100e6;  // a gigabit link: even half a second moves enough
  serve_download(full);
  EXPECT_EQ(
      load_phase("download", 1, idle, "not-an-address", 443)["reason"],
      "the probe under load failed (ValueError: not an IPv4 address: not-an-address); added latency is not "
      "reported");
  // One second is too short for 20 probes to land inside the transfer, even though the target
  // answers in 1 ms.
  const Json short_load = load_phase("download", 1, idle, "10.0.0.1", 443);
  const std::string few = short_load["reason"];
  EXPECT_EQ(few.rfind("only ", 0), 0u) << few;
  EXPECT_NE(few.find(" probe(s) landed inside the load (20 needed; "), std::string::npos) << few;
  EXPECT_NE(few.find("the loaded RTT is too slow for a 1.0 s transfer; no added-latency figure"),
            std::string::npos)
      << few;
  // Three seconds let enough probes start, so the loss itself is now the reason and not their
  // number.
  EXPECT_EQ(load_phase("download", 3, idle, "10.0.0.2", 443)["reason"],
            "every probe under load was lost; loss under load is reported, added latency is not");
  // Every second probe is refused here. Enough probes land in the load, but fewer than 20 are
  // answered, and the limit of 20 applies to both counts.
  const std::string half = load_phase("download", 3, idle, "10.0.0.3", 443)["reason"];
  EXPECT_EQ(half.rfind("only ", 0), 0u) << half;
  EXPECT_NE(half.find(" probes answered under load (20 needed)"), std::string::npos) << half;
}

TEST_F(NetworkLoad, MeasuresTheAddedLatencyOfBothDirections) {
  // The machine profile's speed-test service, as it stands.
  const Json load = load_record(3, idle, "10.0.0.1", 443);
  // Stops here if the record is unavailable, since the figures read below would then have no
  // meaning.
  ASSERT_TRUE(load["available"].get<bool>()) << load.dump();
  EXPECT_TRUE(load["reason"].is_null());
  for (const char* d : {"download", "upload"}) {
    EXPECT_EQ(load[d]["direction"], d);
    EXPECT_GE(load[d]["probes_in_load"].get<int>(), 20);
    EXPECT_GE(load[d]["bytes"].get<long long>(), LOAD_MIN_BYTES);
    // The loaded probes take the same 1 ms as the idle baseline, so the difference is exactly
    // zero.
    EXPECT_EQ(load[d]["added_ms"], 0.0);
  }
  // Upload bytes are counted in whole POST bodies of 16 chunks, so the total has to divide evenly
  // by that size.
  EXPECT_EQ(load["upload"]["bytes"].get<long long>() % (16 * LOAD_CHUNK), 0);
  EXPECT_EQ(load["worst_added_ms"], 0.0);
  bool posted = false;
  const auto seen = sim::http_requests(sim().root());
  // An empty list would let the loop below pass without checking a single request.
  ASSERT_FALSE(seen.empty());
  for (const sim::SimHttpRequest& r : seen) {
    ASSERT_FALSE(r.headers.empty());
    // Header positions matter in these checks: User-Agent comes first and Content-Type second.
    EXPECT_EQ(r.headers[0], (platform::HttpHeader{"User-Agent", USER_AGENT}));
    if (r.method == "POST") {
      posted = true;
      EXPECT_EQ(r.url, "https://speed.cloudflare.com/__up");
      EXPECT_EQ(r.body_length, 16 * LOAD_CHUNK);
      ASSERT_GE(r.headers.size(), 2u);
      EXPECT_EQ(r.headers[1], (platform::HttpHeader{"Content-Type", "application/octet-stream"}));
    } else {
      // The download asks for 200 MiB, which is 200 * 1024 * 1024 bytes.
      EXPECT_EQ(r.url, "https://speed.cloudflare.com/__down?bytes=209715200");
    }
  }
  // Without this flag the loop would also pass if downloads alone had been sent.
  EXPECT_TRUE(posted);
}

TEST_F(NetworkLoad, AServiceThatRefusesNamesTheFailureOfEachDirection) {
  // The host is known but refuses connections, which WinHTTP reports as error 12029.
  sim::set_http_host(sim().root(), {"speed.cloudflare.com", sim::SimHttpFault::cannot_connect, {}});
  const Json load = load_record(1, idle, "10.0.0.1", 443);
  EXPECT_FALSE(load["available"].get<bool>());
  EXPECT_EQ(load["download"]["reason"], "download transfer failed: transport: WinHTTP error 12029");
  // The upload is still tried after the download has failed, so each direction carries its own
  // reason.
  EXPECT_EQ(load["upload"]["reason"], "upload transfer failed: transport: WinHTTP error 12029");
  // A failed direction still reports its byte count, as zero.
  EXPECT_EQ(load["download"]["bytes"], 0);
}

}  // namespace
}  // namespace tavrin::capture::network_probe
