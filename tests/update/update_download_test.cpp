// The update's two reads against the simulated update host: the addresses and
// request headers, statuses and encodings, the manifest's cap, the installer's
// signed size and digest, and the deadline guard on the sim's manual clock.
#include "update/update_download.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "support/sim_fixture.h"
#include "tavrin/platform/crypto.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/sim/http_control.h"
#include "tavrin/platform/sim/time_control.h"
#include "update/release_channel.h"

namespace tavrin::update {
namespace {

namespace ud = update_download;
namespace um = update_manifest;
namespace rc = release_channel;
namespace sim = platform::sim;
using Reason = ud::Reason;
using namespace std::chrono_literals;

// The cancel question for reads that are meant to run to their end.
const auto kNever = [] { return false; };

class UpdateDownloadTest : public testing::SimTest {
 protected:
  void TearDown() override {
    // The clock is shared beyond this test, so it goes back to running by itself before the rest
    // is taken down; otherwise a later sleep could wait for an advance that nobody makes.
    sim::clock_control().set_manual(false);
    testing::SimTest::TearDown();
  }
  void serve(std::vector<sim::SimHttpRoute> routes) {
    // Each call replaces the routes of the call before, which lets one test serve a new set for
    // every case. The name sim before :: is the namespace, while sim() is the fixture's own
    // method.
    sim::set_http_host(sim().root(), {"tavrin.gg", {}, routes});
  }
  static sim::SimHttpRoute route(std::string path, std::string body = {}) {
    sim::SimHttpRoute r;
    r.path = std::move(path);
    r.body = std::move(body);
    return r;
  }
  std::vector<sim::SimHttpRequest> requests() { return sim::http_requests(sim().root()); }

  static std::string manifest_url() { return rc::current().manifest_url; }
  // Claims that match installer_route(size): the digest is taken over the same generated bytes
  // that the route serves. A test gets a mismatch by changing one side only. The file name has to
  // stay the same in both helpers.
  static um::Claims claims(std::uint64_t size) {
    um::Claims c;
    c.installer_url = rc::update_base() + "tavrin-setup-1.5.0.exe";
    c.installer_size = static_cast<std::int64_t>(size);
    c.installer_sha256 = platform::to_hex(platform::crypto().sha256(sim::generated_body(0, size)).value);
    return c;
  }
  // The installer route: a generated body of `size` bytes.
  static sim::SimHttpRoute installer_route(std::uint64_t size) {
    sim::SimHttpRoute r = route("/update/tavrin-setup-1.5.0.exe");
    r.generated_size = size;
    return r;
  }
};

// Runs a call that should fail and gives its reason. If nothing is thrown the test is already
// marked as failed, so the value returned at the end is only a filler, even for a case that
// expects network.
Reason reason_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const ud::DownloadError& e) {
    return e.reason();
  }
  ADD_FAILURE() << "no failure";
  return Reason::network;
}

TEST_F(UpdateDownloadTest, TheManifestIsCappedAndEveryRequestCarriesTheFixedHeadersOnly) {
  // 16384 bytes is the largest manifest accepted; the second route, one byte longer, is refused.
  sim::SimHttpRoute first = route("/update/stable.json", std::string(16384, 'm'));
  first.headers = {{"Set-Cookie", "session=abc"}};
  // The first route answers a single request, after which the second one for the same path takes
  // over.
  first.count = 1;
  serve({first, route("/update/stable.json", std::string(16385, 'm'))});
  // A proxy is set both for the system and in the environment, so a read that heeded either would
  // show it in the recorded requests.
  sim::set_http_proxy(sim().root(), "proxy.corp:8080");
  ::setenv("HTTPS_PROXY", "http://proxy.corp:8080", 1);
  ::setenv("https_proxy", "http://proxy.corp:8080", 1);
  EXPECT_EQ(ud::manifest(manifest_url(), kNever), std::string(16384, 'm'));
  EXPECT_EQ(reason_of([] { ud::manifest(manifest_url(), kNever); }), Reason::manifest_invalid);
  ::unsetenv("HTTPS_PROXY");
  ::unsetenv("https_proxy");
  const auto seen = requests();
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& r : seen) {
    EXPECT_EQ(r.url, manifest_url());
    EXPECT_EQ(r.method, "GET");
    // The whole header list is compared, so an extra header fails the test just as a missing one
    // does.
    const std::vector<platform::HttpHeader> want = {
        {"User-Agent", "Tavrin-Updater/1"}, {"Accept-Encoding", "identity"}, {"Cache-Control", "no-cache"}};
    EXPECT_EQ(r.headers, want);  // no cookie sent back either
    EXPECT_FALSE(r.system_proxy);
    EXPECT_FALSE(r.proxy.has_value());
  }
}

TEST_F(UpdateDownloadTest, AddressesOutsideTheUpdateFolderAreRefusedBeforeAnyConnection) {
  serve({route("/update/stable.json", "{}")});
  // Each address breaks one rule: another host, a query added to the right address, a path outside
  // the update folder, and plain http.
  const std::vector<std::string> urls = {"https://evil.test/update/stable.json", manifest_url() + "?x=1",
                                         "https://tavrin.gg/stable.json",
                                         "http://tavrin.gg/update/stable.json"};
  for (const std::string& url : urls)
    EXPECT_EQ(reason_of([&] { ud::manifest(url, kNever); }), Reason::manifest_invalid) << url;
  um::Claims c = claims(10);
  c.installer_url = "https://tavrin.gg/other/a.exe";
  std::ostringstream out;
  // The installer's address comes from the manifest, so a bad one counts against the manifest and
  // gives the same reason.
  EXPECT_EQ(reason_of([&] { ud::installer(c, out, kNever, nullptr); }), Reason::manifest_invalid);
  EXPECT_TRUE(requests().empty());
}

TEST_F(UpdateDownloadTest, StatusesAndEncodingsOtherThanAPlain200Fail) {
  struct Case {
    int status;
    std::vector<platform::HttpHeader> headers;
    Reason want;
  };
  // The listed 3xx statuses count as redirects with or without a Location. Other statuses fail as
  // network, even 201 and 206, which report success in HTTP, and so does a 200 whose body is
  // gzip-encoded.
  const std::vector<Case> cases = {
      {300, {}, Reason::redirect},
      {301, {{"Location", "https://tavrin.gg/update/other.json"}}, Reason::redirect},
      {302, {{"Location", "https://tavrin.gg/update/other.json"}}, Reason::redirect},
      {303, {}, Reason::redirect},
      {304, {}, Reason::redirect},
      {307, {}, Reason::redirect},
      {308, {}, Reason::redirect},
      {201, {}, Reason::network},
      {206, {}, Reason::network},
      {404, {}, Reason::network},
      {500, {}, Reason::network},
      {200, {{"Content-Encoding", "gzip"}}, Reason::network},
  };
  for (const Case& c : cases) {
    sim::SimHttpRoute r = route("/update/stable.json", "{}");
    r.status = c.status;
    r.headers = c.headers;
    // The redirect's target is served as well, so a read that followed it would get a good answer
    // and leave a second request behind.
    serve({r, route("/update/other.json", "{}")});
    sim::clear_http_requests(sim().root());
    EXPECT_EQ(reason_of([] { ud::manifest(manifest_url(), kNever); }), c.want) << c.status;
    EXPECT_EQ(requests().size(), 1u) << c.status;  // a redirect is never followed
  }
  sim::SimHttpRoute identity = route("/update/stable.json", "{}");
  identity.headers = {{"Content-Encoding", "identity"}};
  serve({identity});
  EXPECT_EQ(ud::manifest(manifest_url(), kNever), "{}");
}

TEST_F(UpdateDownloadTest, TheInstallerStreamsInBlocksAndMatchesItsSignedSizeAndDigest) {
  constexpr std::uint64_t kSize = 600000;
  serve({installer_route(kSize)});
  std::ostringstream out;
  std::vector<std::uint64_t> totals;
  ud::installer(claims(kSize), out, kNever, [&](std::uint64_t t) { totals.push_back(t); });
  EXPECT_EQ(out.str(), sim::generated_body(0, kSize));
  // The callback gets running totals, not block sizes. Blocks are 262144 bytes, so 600000 bytes
  // arrive as two full blocks and a last one of 75712.
  EXPECT_EQ(totals, (std::vector<std::uint64_t>{262144, 524288, 600000}));

  // Chunked, without a Content-Length: accepted.
  sim::SimHttpRoute chunked = installer_route(kSize);
  chunked.headers = {{"Transfer-Encoding", "chunked"}};
  serve({chunked});
  std::ostringstream out2;
  ud::installer(claims(kSize), out2, kNever, nullptr);
  EXPECT_EQ(out2.str().size(), kSize);
}

TEST_F(UpdateDownloadTest, SizeAndDigestMismatchesFailAndTheExtraBlockIsNeverWritten) {
  constexpr std::uint64_t kSize = 300000;
  struct Case {
    const char* name;
    sim::SimHttpRoute route;
    Reason want;
    // Bytes that had reached the output when the read failed. They are not taken back, so a caller
    // may not use the output unless the call returned normally.
    std::uint64_t written;
  };
  sim::SimHttpRoute two_lengths = installer_route(kSize);
  // Both headers name the right size, but having two of them is already enough to refuse the
  // answer.
  two_lengths.headers = {{"Content-Length", "300000"}, {"Content-Length", "300000"}};
  sim::SimHttpRoute wrong_length = installer_route(kSize);
  wrong_length.headers = {{"Content-Length", "300001"}};
  // With chunked transfer no length is announced, so the surplus shows only while streaming. The
  // first 262144 bytes are written; the next 37857 would make 300001, so that block is held back.
  sim::SimHttpRoute longer = installer_route(kSize + 1);
  longer.headers = {{"Transfer-Encoding", "chunked"}};
  // Too short a body can only be noticed at its end, when all 299999 bytes have been written.
  sim::SimHttpRoute shorter = installer_route(kSize - 1);
  shorter.headers = {{"Transfer-Encoding", "chunked"}};
  // The size is right, so the failure comes from the digest, which is known only after the last
  // byte.
  sim::SimHttpRoute other_bytes = route("/update/tavrin-setup-1.5.0.exe", std::string(kSize, 'x'));
  const std::vector<Case> cases = {
      {"two Content-Length headers", two_lengths, Reason::size_mismatch, 0},
      {"a Content-Length off the signed size", wrong_length, Reason::size_mismatch, 0},
      {"one byte longer", longer, Reason::size_mismatch, 262144},
      {"one byte shorter", shorter, Reason::size_mismatch, kSize - 1},
      {"other bytes", other_bytes, Reason::hash_mismatch, kSize},
  };
  for (const Case& c : cases) {
    serve({c.route});
    std::ostringstream out;
    EXPECT_EQ(reason_of([&] { ud::installer(claims(kSize), out, kNever, nullptr); }), c.want) << c.name;
    EXPECT_EQ(out.str().size(), c.written) << c.name;
  }
}

// Runs `read` on a thread of its own and answers its reason.
std::future<Reason> start(std::function<void()> read) {
  // The async policy is needed: with the default one the read might not begin until get() is
  // called, and the tests that wait for sleepers would find none.
  return std::async(std::launch::async, [read] { return reason_of(read); });
}

TEST_F(UpdateDownloadTest, TheWatchdogCancelsASlowHeaderReadAtItsNextCheck) {
  auto& clock = sim::clock_control();
  // The clock is stopped before the read starts, so no time passes for the read except what the
  // test advances.
  clock.set_manual(true);
  sim::SimHttpRoute hang = route("/update/stable.json");
  hang.fault = sim::SimHttpFault::hang;
  serve({hang});
  std::atomic<bool> cancel{false};
  auto done = start([&] { ud::manifest(manifest_url(), [&] { return cancel.load(); }); });
  // Both sleepers must be in place before the cancel is set; otherwise the read might be refused
  // at its start, which is the separate case further down.
  ASSERT_TRUE(clock.wait_for_sleepers(2));  // the watchdog and the silent server
  cancel = true;
  // One step of 50 ms is enough to wake the watchdog for its next check, which then sees the flag.
  clock.advance(50ms);
  EXPECT_EQ(done.get(), Reason::cancelled);
  EXPECT_EQ(clock.sleepers(), 0u);  // nothing of the read survives it

  // Cancelled before the connection exists: refused, nothing sent.
  sim::clear_http_requests(sim().root());
  EXPECT_EQ(reason_of([] { ud::manifest(manifest_url(), [] { return true; }); }), Reason::cancelled);
  EXPECT_TRUE(requests().empty());
}

TEST_F(UpdateDownloadTest, TrickleAndStallsEndAtTheirDeadlines) {
  auto& clock = sim::clock_control();
  clock.set_manual(true);
  struct Case {
    const char* name;
    bool installer;
    sim::SimHttpFault fault;
    std::uint64_t after;
    double rate;
    std::chrono::nanoseconds advance;
    Reason want;
  };
  // At 0.25 bytes a second the 100-byte manifest would take 400 s and the 1000-byte installer 4000
  // s, far past their limits of 20 s and 1800 s. The last two cases share one fault: after 10 body
  // bytes it counts as a timeout, before any answer as a network failure.
  const std::vector<Case> cases = {
      {"a manifest trickling in", false, sim::SimHttpFault::none, 0, 0.25, 20s, Reason::timeout},
      {"an installer trickling in", true, sim::SimHttpFault::none, 0, 0.25, 1800s, Reason::timeout},
      {"a body read waiting 5 s", false, sim::SimHttpFault::timeout, 10, 0, 5s, Reason::timeout},
      {"a header wait of 5 s", false, sim::SimHttpFault::timeout, 0, 0, 5s, Reason::network},
  };
  for (const Case& c : cases) {
    sim::SimHttpRoute r =
        c.installer ? installer_route(1000) : route("/update/stable.json", std::string(100, 'm'));
    r.fault = c.fault;
    r.after_bytes = c.after;
    r.rate_bytes_per_s = c.rate;
    serve({r});
    // Declared before the future because the reading thread writes into it by reference. The
    // future is destroyed first, and one from std::async waits for its thread, so the stream
    // outlives the read.
    std::ostringstream out;
    auto done = c.installer ? start([&] { ud::installer(claims(1000), out, kNever, nullptr); })
                            : start([] { ud::manifest(manifest_url(), kNever); });
    ASSERT_TRUE(clock.wait_for_sleepers(2)) << c.name;
    // Stops one second short of the limit, so the next check can show that the read has not been
    // ended too early.
    if (c.advance > 1s) clock.advance(c.advance - 1s);  // not yet
    ASSERT_EQ(done.wait_for(0s), std::future_status::timeout) << c.name;
    // The last second reaches the limit, but the watchdog looks only at intervals. The loop goes
    // on in 50 ms steps of simulated time, with a short real wait between them in which the
    // reading thread can finish.
    clock.advance(1s);
    // The watchdog's check after the due time ends it.
    while (done.wait_for(10ms) != std::future_status::ready) clock.advance(50ms);
    EXPECT_EQ(done.get(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace tavrin::update
