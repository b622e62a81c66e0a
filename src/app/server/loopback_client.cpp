/*
 * Sends HTTP requests one at a time over a connection kept between calls, and blocks until the
 * answer or a deadline. Connecting, writing and reading are asynchronous operations whose handlers
 * set a flag, while run_until drives the io_context until that flag is set or time runs out. The
 * connection and read buffer are shared by successive calls without a lock, so calls must not
 * overlap.
 */
#include "app/server/loopback_client.h"

// Boost 1.74's Asio uses std::exchange without including <utility>.
#include <utility>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdint>
#include <optional>

#include "tavrin/platform/clock.h"
#include "tavrin/platform/platform.h"

namespace tavrin::app {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace net = boost::asio;
using tcp = boost::asio::ip::tcp;

namespace {
// 50 ms, the longest wait before the platform clock is read again.
constexpr std::int64_t kSliceNs = 50'000'000;
}  // namespace

struct LoopbackClient::Impl {
  std::uint16_t port;
  std::string address;
  // Declared before the stream, so it is destroyed after it; the stream's socket needs its
  // io_context until then.
  net::io_context ioc;
  std::optional<beast::tcp_stream> stream;
  // Lives as long as the connection, because a read may take in more bytes than one answer holds.
  beast::flat_buffer buffer;

  // Runs the io_context until `done` or the deadline (platform monotonic
  // nanoseconds, so a simulated PC's clock decides the time-out); false on
  // time-out. The sockets are waited on in short slices of real time so a
  // clock moved by hand is looked at again.
  bool run_until(bool& done, std::int64_t deadline_ns) {
    // An io_context that ran out of work stays stopped, and would run no handler for the next
    // operation without this.
    ioc.restart();
    while (!done) {
      std::int64_t left = deadline_ns - platform::clock().monotonic_ns();
      if (left <= 0) break;
      // With 120 ms left and a clock in step with real time, the waits are at most 50, 50 and 20
      // ms.
      ioc.run_one_for(std::chrono::nanoseconds(std::min<std::int64_t>(left, kSliceNs)));
      if (ioc.stopped()) break;  // nothing left to wait for
    }
    if (!done) {
      // The pending handlers refer to local variables of request(). They are cancelled and run to
      // their end here, before those variables go out of scope.
      if (stream) stream->cancel();
      ioc.restart();
      ioc.run();
      return false;
    }
    return true;
  }
};

LoopbackClient::LoopbackClient(std::uint16_t port, std::string address) : impl_(std::make_unique<Impl>()) {
  impl_->port = port;
  impl_->address = std::move(address);
}

LoopbackClient::~LoopbackClient() { close(); }

void LoopbackClient::close() {
  if (impl_->stream) {
    beast::error_code ec;
    impl_->stream->socket().shutdown(tcp::socket::shutdown_both, ec);
    impl_->stream->socket().close(ec);
    impl_->stream.reset();
  }
  // Bytes left from the old connection would otherwise be read as the start of the next answer.
  impl_->buffer.clear();
}

ClientResponse LoopbackClient::request(const std::string& method, const std::string& target,
                                       const std::vector<std::pair<std::string, std::string>>& headers,
                                       const std::string& body, int timeout_ms) {
  Impl& s = *impl_;
  // One deadline covers connecting, sending, reading and the second attempt. The timeout is
  // widened before multiplying, since a 32-bit product would overflow above 2147 ms.
  std::int64_t deadline = platform::clock().monotonic_ns() + std::int64_t{timeout_ms} * 1'000'000;
  for (int attempt = 0; attempt < 2; ++attempt) {
    ClientResponse out;
    bool fresh = false;
    beast::error_code ec;
    if (!s.stream) {
      s.stream.emplace(s.ioc);
      tcp::endpoint ep(net::ip::make_address(s.address, ec), s.port);
      if (ec) {
        out.error = ec.message();
        return out;
      }
      bool done = false;
      s.stream->async_connect(ep, [&](beast::error_code e) {
        ec = e;
        done = true;
      });
      if (!s.run_until(done, deadline) || ec) {
        out.error = ec ? ec.message() : "timed out";
        close();
        return out;
      }
      fresh = true;
    }
    bhttp::request<bhttp::string_body> req;
    req.version(11);
    req.method_string(method);
    req.target(target);
    bool has_host = false;
    for (const auto& [n, v] : headers) {
      // insert keeps repeated header names as separate fields, where set would replace the earlier
      // one.
      req.insert(n, v);
      if (beast::iequals(n, "Host")) has_host = true;
    }
    if (!has_host) req.set(bhttp::field::host, s.address + ":" + std::to_string(s.port));
    req.body() = body;
    req.keep_alive(true);
    // Derives the Content-Length from the body, so it must come after the body is assigned.
    req.prepare_payload();

    bool done = false;
    bhttp::response_parser<bhttp::string_body> parser;
    // An answer body over 64 MiB ends the read with an error.
    parser.body_limit(64u * 1024u * 1024u);
    bhttp::async_write(*s.stream, req, [&](beast::error_code e, std::size_t) {
      // A failed write starts no read, so it has to set the flag itself. Otherwise the read
      // handler sets it, and one wait covers both steps.
      if (e) {
        ec = e;
        done = true;
        return;
      }
      bhttp::async_read(*s.stream, s.buffer, parser, [&](beast::error_code e2, std::size_t) {
        ec = e2;
        done = true;
      });
    });
    bool finished = s.run_until(done, deadline);
    if (!finished || ec) {
      out.error = finished ? ec.message() : "timed out";
      close();
      // A kept connection the server had closed meanwhile: try once on a new one.
      if (finished && !fresh) continue;
      return out;
    }
    auto& res = parser.get();
    out.ok = true;
    out.status = static_cast<int>(res.result_int());
    for (const auto& f : res) out.headers.add(std::string(f.name_string()), std::string(f.value()));
    out.body = std::move(res.body());
    // When the server will not keep the connection, it is dropped now and the next request opens
    // another.
    if (!res.keep_alive()) close();
    return out;
  }
  return {};
}

}  // namespace tavrin::app
