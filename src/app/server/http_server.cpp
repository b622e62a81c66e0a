#include "app/server/http_server.h"

// Boost 1.74's Asio uses std::exchange without including <utility>.
#include <utility>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "app/server/http.h"
#include "core/log_hook.h"

namespace tavrin::app {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
namespace net = boost::asio;
using tcp = boost::asio::ip::tcp;

namespace {

// What stop() asks of every live connection.
class Stoppable {
 public:
  virtual ~Stoppable() = default;
  virtual void request_stop() = 0;
  // Whether this connection may be closed to make room for a new one: it
  // waits for a request and has never carried a dashboard session.
  virtual bool sheddable() const { return false; }
  // Closes it if it still is (from any thread).
  virtual void shed() {}
};

constexpr std::size_t kStreamChunk = 64 * 1024;

}  // namespace

struct HttpServer::Impl {
  Impl(Application& a, ServerOptions o)
      : app(a), opts(std::move(o)), contexts(make_contexts(opts.threads)), acceptor(*contexts.front()) {}

  // One event loop per I/O thread, each run by its thread alone: a connection
  // lives on one of them, so its handlers never run at once (no strand needed)
  // and the threads share no queue or lock on the way of a request.
  static std::vector<std::unique_ptr<net::io_context>> make_contexts(int threads) {
    std::vector<std::unique_ptr<net::io_context>> out;
    for (int i = 0; i < std::max(threads, 1); ++i) out.push_back(std::make_unique<net::io_context>(1));
    return out;
  }
  // The loop the next accepted connection lives on, in turn.
  net::io_context& next_context() { return *contexts[next_loop++ % contexts.size()]; }

  void do_accept();
  void accept_later(std::chrono::milliseconds delay);
  // Closes the oldest sheddable connection; false when there is none.
  bool shed_one();
  // False when the connection cap is reached and nothing could be shed.
  bool track(const std::shared_ptr<Stoppable>& s);
  // False when the server is stopping: the caller answers at once instead.
  bool track_deferred(const std::shared_ptr<DeferredResponse>& d);

  Application& app;
  ServerOptions opts;
  std::vector<std::unique_ptr<net::io_context>> contexts;
  // Keep every loop running while the server serves, connections or not.
  std::vector<net::executor_work_guard<net::io_context::executor_type>> running;
  std::size_t next_loop = 0;  // the acceptor's loop only
  tcp::acceptor acceptor;
  net::steady_timer accept_timer{acceptor.get_executor()};
  std::chrono::milliseconds accept_backoff{0};
  std::vector<std::thread> threads;

  std::mutex mu;
  bool bound = false;  // listening, not yet accepting
  bool started = false;
  bool stopping = false;
  bool stopped = false;
  std::uint16_t port = 0;
  std::vector<std::weak_ptr<Stoppable>> live;
  std::vector<std::weak_ptr<DeferredResponse>> pending;
  std::size_t pending_swept_at = 64;
};

namespace {

Request to_request(bhttp::request<bhttp::string_body>& msg, const std::string& remote) {
  Request r;
  r.method = std::string(msg.method_string());
  r.target = std::string(msg.target());
  std::string_view t = r.target;
  std::size_t q = t.find('?');
  r.path = url_decode(t.substr(0, q), false);
  if (q != std::string_view::npos) r.query = std::string(t.substr(q + 1));
  for (const auto& f : msg) r.headers.add(std::string(f.name_string()), std::string(f.value()));
  r.body = std::move(msg.body());
  r.remote_address = remote;
  r.keep_alive = msg.keep_alive();
  return r;
}

template <class Msg>
void copy_headers(const Response& res, Msg& msg) {
  for (const auto& [n, v] : res.headers.fields()) msg.insert(n, v);
}

class WsSession : public WebSocketPeer, public Stoppable, public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(beast::tcp_stream&& stream, std::shared_ptr<WebSocketHandler> handler, std::size_t max_message,
            const ServerOptions& opts)
      : ws_(std::move(stream)), timer_(ws_.get_executor()), handler_(std::move(handler)), opts_(opts) {
    ws_.read_message_max(max_message);
    // The session keeps its own time. Beast's built-in WebSocket time-outs
    // stay off (in Boost 1.74 a close handshake that times out while a read
    // waits trips an assertion and leaves the stream in a state no handler
    // expects), and so do tcp_stream's: only this session's timer cuts the
    // connection, and it does so by cancelling and closing the socket, which
    // every pending operation sees as an ordinary failure.
    beast::get_lowest_layer(ws_).expires_never();
    ws_.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                   websocket::stream_base::none(), false});
  }

  void run(bhttp::request<bhttp::string_body> req) {
    auto self = shared_from_this();
    auto held = std::make_shared<bhttp::request<bhttp::string_body>>(std::move(req));
    handshake_by_ = Clock::now() + opts_.websocket_handshake_timeout;
    rearm();
    ws_.async_accept(*held, [self, held](beast::error_code ec) {
      self->handshake_by_.reset();
      if (ec || self->aborted_) return self->abort();
      self->opened_ = true;
      self->handler_->on_open(self);
      self->do_read();
    });
  }

  void send_text(std::string message) override {
    auto self = shared_from_this();
    net::post(ws_.get_executor(), [self, m = std::move(message)]() mutable {
      if (self->finished_ || self->closing_ || self->aborted_) return;
      // A client that fell this far behind is cut off rather than buffered for.
      self->queued_ += m.size();
      if (self->queued_ > self->opts_.websocket_max_queued) {
        core::log_hook::emit(core::log_hook::Level::debug, "http", "websocket client too far behind");
        return self->abort();
      }
      self->out_.push_back(std::move(m));
      if (!self->writing_) self->write_next();
    });
  }

  void close() override {
    auto self = shared_from_this();
    net::post(ws_.get_executor(), [self] {
      self->close_requested_ = true;
      if (!self->writing_) self->do_close();
    });
  }

  void request_stop() override { close(); }

 private:
  using Clock = std::chrono::steady_clock;

  // One read is always in flight once the session is open; each completed
  // message moves the idle deadline on.
  void do_read() {
    if (aborted_) return finish();
    read_by_ = Clock::now() + opts_.websocket_idle_timeout;
    rearm();
    auto self = shared_from_this();
    ws_.async_read(buf_, [self](beast::error_code ec, std::size_t) {
      if (ec || self->aborted_) {
        self->abort();
        return self->finish();
      }
      std::string msg = beast::buffers_to_string(self->buf_.data());
      self->buf_.consume(self->buf_.size());
      bool binary = !self->ws_.got_text();
      try {
        self->handler_->on_message(std::move(msg), binary);
      } catch (const std::exception& e) {
        core::log_hook::emit(core::log_hook::Level::error, "http",
                             std::string("websocket handler failed: ") + e.what());
      }
      self->do_read();
    });
  }

  // One write at a time; a client that stops reading leaves it unfinished,
  // and the write deadline then ends the connection.
  void write_next() {
    writing_ = true;
    write_by_ = Clock::now() + opts_.websocket_write_timeout;
    rearm();
    ws_.text(true);
    auto self = shared_from_this();
    ws_.async_write(net::buffer(out_.front()), [self](beast::error_code ec, std::size_t) {
      self->queued_ -= self->out_.front().size();
      self->out_.pop_front();
      self->writing_ = false;
      self->write_by_.reset();
      if (ec || self->finished_ || self->aborted_) return self->abort();
      if (!self->out_.empty()) return self->write_next();
      self->rearm();
      if (self->close_requested_) self->do_close();
    });
  }

  // The close handshake counts as the write in flight; its deadline covers a
  // client that never answers it.
  void do_close() {
    if (closing_ || finished_ || aborted_) return;
    if (!opened_) return abort();
    closing_ = true;
    close_by_ = Clock::now() + opts_.websocket_close_timeout;
    rearm();
    auto self = shared_from_this();
    ws_.async_close(websocket::close_code::normal, [self](beast::error_code ec) {
      self->close_by_.reset();
      // The read loop ends on the close and calls finish(); a failed close
      // handshake ends the connection here.
      if (ec) self->abort();
    });
  }

  // Waits for the earliest deadline that applies now.
  void rearm() {
    if (aborted_) return;
    std::optional<Clock::time_point> next;
    for (const auto& d : {handshake_by_, read_by_, write_by_, close_by_}) {
      if (d && (!next || *d < *next)) next = d;
    }
    if (!next) {
      armed_for_.reset();
      timer_.cancel();
      return;
    }
    if (armed_for_ == next) return;
    armed_for_ = next;
    timer_.expires_at(*next);
    auto self = shared_from_this();
    timer_.async_wait([self](beast::error_code ec) {
      if (ec) return;  // moved or cancelled
      self->armed_for_.reset();
      Clock::time_point now = Clock::now();
      for (const auto& d : {self->handshake_by_, self->read_by_, self->write_by_, self->close_by_}) {
        if (d && *d <= now) {
          core::log_hook::emit(core::log_hook::Level::debug, "http", "websocket timed out");
          return self->abort();
        }
      }
      self->rearm();
    });
  }

  // Ends the connection at once: every pending operation completes with an
  // error, the read loop's then runs finish().
  void abort() {
    if (aborted_) return;
    aborted_ = true;
    handshake_by_.reset();
    read_by_.reset();
    write_by_.reset();
    close_by_.reset();
    armed_for_.reset();
    timer_.cancel();
    auto& sock = beast::get_lowest_layer(ws_).socket();
    beast::error_code ec;
    sock.cancel(ec);
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
  }

  void finish() {
    if (finished_) return;
    finished_ = true;
    abort();
    // The queue stays: a write in flight still reads its front element.
    auto h = std::move(handler_);
    if (opened_ && h) {
      try {
        h->on_close();
      } catch (...) {
      }
    }
  }

  websocket::stream<beast::tcp_stream> ws_;
  net::steady_timer timer_;
  beast::flat_buffer buf_;
  std::shared_ptr<WebSocketHandler> handler_;
  const ServerOptions opts_;
  std::deque<std::string> out_;
  std::size_t queued_ = 0;  // bytes in out_
  std::optional<Clock::time_point> handshake_by_, read_by_, write_by_, close_by_, armed_for_;
  bool opened_ = false;
  bool writing_ = false;
  bool close_requested_ = false;
  bool closing_ = false;
  bool aborted_ = false;
  bool finished_ = false;
};

class Connection : public Stoppable, public std::enable_shared_from_this<Connection> {
 public:
  Connection(HttpServer::Impl& srv, net::io_context& loop, tcp::socket socket)
      : srv_(srv), loop_(loop), stream_(std::move(socket)), executor_(stream_.get_executor()) {
    beast::error_code ec;
    auto ep = stream_.socket().remote_endpoint(ec);
    if (!ec) remote_ = ep.address().to_string();
  }

  // The connection cap was reached: closed without a word.
  void refuse() { close_socket(); }

  void start() {
    auto self = shared_from_this();
    net::dispatch(executor_, [self] { self->read(); });
  }

  void request_stop() override {
    auto self = shared_from_this();
    net::post(executor_, [self] {
      if (self->upgraded_) return;
      self->stopping_ = true;
      if (self->idle_) self->stream_.cancel();
    });
  }

  bool sheddable() const override { return idle_ && !trusted_ && !upgraded_ && !closed_; }

  void shed() override {
    auto self = shared_from_this();
    net::post(executor_, [self] {
      if (self->sheddable()) self->close_socket();
    });
  }

 private:
  void read() {
    if (stopping_) return close_socket();
    idle_ = true;
    parser_.emplace();
    parser_->body_limit(srv_.opts.max_body);
    parser_->header_limit(64 * 1024);
    // A client that never showed a dashboard session gets a short wait: idle
    // connections of strangers must not hold the server's descriptors.
    stream_.expires_after(trusted_ ? srv_.opts.idle_timeout : srv_.opts.untrusted_idle_timeout);
    auto self = shared_from_this();
    bhttp::async_read(stream_, buffer_, *parser_,
                      [self](beast::error_code ec, std::size_t) { self->on_read(ec); });
  }

  void on_read(beast::error_code ec) {
    idle_ = false;
    if (ec == bhttp::error::body_limit) return refuse_unread(413, true);
    if (ec == bhttp::error::header_limit) return refuse_unread(431, false);
    if (is_malformed(ec)) return refuse_unread(400, false);
    if (ec) return close_socket();
    stream_.expires_never();
    auto& msg = parser_->get();
    // Two Host fields leave it open which one names the server: refused, never guessed.
    if (msg.count(bhttp::field::host) > 1) return refuse_unread(400, false);
    // The same for a length given twice, even with one value (the parser takes "3, 3").
    if (msg.count(bhttp::field::content_length) > 1 ||
        msg[bhttp::field::content_length].find(',') != beast::string_view::npos)
      return refuse_unread(400, false);
    if (websocket::is_upgrade(msg)) return upgrade();
    // One request at a time: the next one is read only once this answer is
    // written (on_written), so a client that pipelines thousands of requests
    // holds one handler, and its requests wait in its own socket buffers.
    Request r = to_request(msg, remote_);
    bool keep_alive = r.keep_alive;
    Response res = srv_.app.handle(r);
    if (res.deferred) return wait_for(std::move(res.deferred), keep_alive);
    write(std::move(res), keep_alive);
  }

  // A request the parser refused: the client sent something that is not
  // HTTP/1.1 as this server reads it (framing, characters, line endings).
  static bool is_malformed(beast::error_code ec) {
    if (!ec || ec.category() != beast::error_code(bhttp::error::bad_method).category()) return false;
    return ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message &&
           ec != bhttp::error::need_more && ec != bhttp::error::need_buffer;
  }

  // Answers a request whose rest is never read, then ends the connection: the
  // answer goes out first and what the client still sends is drained, so the
  // close does not reset the connection before the answer was read. Only a
  // request whose header was read passes the admission first (`admit`).
  void refuse_unread(int status, bool admit) {
    Request r;
    // A body over the cap is found once every field was read (its length, or a
    // chunk that went past it), so the admission sees the whole header.
    if (admit) {
      r = to_request(parser_->get(), remote_);
      r.body.clear();
    } else {
      r.remote_address = remote_;
    }
    Response res = admit ? srv_.app.refuse_after_admission(r, Response::standard(status))
                         : srv_.app.refuse(r, Response::standard(status));
    res.close = true;
    drain_after_ = true;
    write(std::move(res), false);
  }

  void upgrade() {
    bhttp::request<bhttp::string_body> msg = parser_->release();
    Request r;
    {
      bhttp::request<bhttp::string_body> copy = msg;
      r = to_request(copy, remote_);
    }
    Response refusal;
    std::shared_ptr<WebSocketHandler> handler = srv_.app.handle_upgrade(r, refusal);
    if (!handler) {
      refusal.close = true;
      return write(std::move(refusal), false);
    }
    upgraded_ = true;
    std::size_t max_message = std::min(srv_.opts.max_body, handler->max_message_size());
    auto ws = std::make_shared<WsSession>(std::move(stream_), std::move(handler), max_message, srv_.opts);
    srv_.track(ws);
    ws->run(std::move(msg));
  }

  void wait_for(std::shared_ptr<DeferredResponse> d, bool keep_alive) {
    if (!srv_.track_deferred(d)) d->abandon(Response::standard(503));
    // The loop is kept running until the worker has answered and let go of
    // the connection: the worker may drop the last reference, and the
    // connection's stream must not outlive its loop. Class members are
    // destroyed in reverse order (a lambda's captures are not), so `self`
    // goes before `work`.
    struct Held {
      net::executor_work_guard<net::io_context::executor_type> work;
      std::shared_ptr<Connection> self;
    };
    auto held = std::make_shared<Held>(Held{net::make_work_guard(loop_), shared_from_this()});
    d->on_complete([held, keep_alive](Response r) {
      auto self = held->self;
      net::post(self->executor_,
                [self, r = std::move(r), keep_alive]() mutable { self->write(std::move(r), keep_alive); });
    });
  }

  void write(Response res, bool keep_alive) {
    if (res.trusted_client) trusted_ = true;
    if (res.close || stopping_ || !keep_alive) close_after_ = true;
    if (res.stream) return write_stream(std::move(res));
    auto msg = std::make_shared<bhttp::response<bhttp::string_body>>();
    msg->version(11);
    msg->result(static_cast<unsigned>(res.status));
    copy_headers(res, *msg);
    msg->body() = std::move(res.body);
    msg->keep_alive(!close_after_);
    msg->prepare_payload();
    auto self = shared_from_this();
    bhttp::async_write(stream_, *msg,
                       [self, msg](beast::error_code ec, std::size_t) { self->on_written(ec); });
  }

  void on_written(beast::error_code ec) {
    if (!ec && drain_after_) return drain();
    if (ec || close_after_ || stopping_) return close_socket();
    read();
  }

  // After refusing a body unread: stop sending and read what the client still
  // sends (bounded in size and time), so that closing does not reset the
  // connection before the client has read the answer.
  void drain() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.expires_after(std::chrono::seconds(2));
    drain_more(std::make_shared<std::vector<char>>(kStreamChunk), 0);
  }

  void drain_more(std::shared_ptr<std::vector<char>> scratch, std::size_t total) {
    auto self = shared_from_this();
    stream_.async_read_some(net::buffer(*scratch),
                            [self, scratch, total](beast::error_code ec, std::size_t n) {
                              if (ec || total + n > 16 * kStreamChunk * 64) return self->close_socket();
                              self->drain_more(scratch, total + n);
                            });
  }

  void write_stream(Response res) {
    auto hdr = std::make_shared<bhttp::response<bhttp::empty_body>>();
    hdr->version(11);
    hdr->result(static_cast<unsigned>(res.status));
    copy_headers(res, *hdr);
    hdr->keep_alive(!close_after_);
    bool chunked = !res.stream_length.has_value();
    if (chunked) {
      hdr->chunked(true);
    } else {
      hdr->content_length(*res.stream_length);
    }
    auto sr = std::make_shared<bhttp::response_serializer<bhttp::empty_body>>(*hdr);
    auto self = shared_from_this();
    auto producer = std::make_shared<BodyProducer>(std::move(res.stream));
    std::uint64_t remaining = res.stream_length.value_or(0);
    bhttp::async_write_header(
        stream_, *sr, [self, hdr, sr, producer, chunked, remaining](beast::error_code ec, std::size_t) {
          if (ec) return self->close_socket();
          self->pump(producer, chunked, remaining);
        });
  }

  void pump(std::shared_ptr<BodyProducer> producer, bool chunked, std::uint64_t remaining) {
    auto buf = std::make_shared<std::vector<char>>(kStreamChunk);
    std::optional<std::size_t> n;
    try {
      n = (*producer)(buf->data(), buf->size());
    } catch (...) {
      n.reset();
    }
    auto self = shared_from_this();
    if (!n) return close_socket();
    if (*n == 0) {
      if (!chunked) {
        // A shorter body than announced cannot be repaired: end the connection.
        if (remaining != 0) return close_socket();
        return on_written({});
      }
      return net::async_write(stream_, bhttp::make_chunk_last(),
                              [self](beast::error_code ec, std::size_t) { self->on_written(ec); });
    }
    std::size_t size = std::min(*n, buf->size());
    if (!chunked) {
      if (size > remaining) return close_socket();
      remaining -= size;
      return net::async_write(stream_, net::buffer(buf->data(), size),
                              [self, buf, producer, remaining](beast::error_code ec, std::size_t) {
                                if (ec) return self->close_socket();
                                self->pump(producer, false, remaining);
                              });
    }
    net::async_write(stream_, bhttp::make_chunk(net::buffer(buf->data(), size)),
                     [self, buf, producer](beast::error_code ec, std::size_t) {
                       if (ec) return self->close_socket();
                       self->pump(producer, true, 0);
                     });
  }

  void close_socket() {
    closed_ = true;
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.socket().close(ec);
  }

  HttpServer::Impl& srv_;
  net::io_context& loop_;
  beast::tcp_stream stream_;
  // The connection's strand, kept apart: the stream moves away on an upgrade.
  beast::tcp_stream::executor_type executor_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  std::string remote_;
  // Read from the acceptor's strand when connections are shed.
  std::atomic<bool> idle_{true};
  std::atomic<bool> trusted_{false};
  std::atomic<bool> closed_{false};
  bool stopping_ = false;
  bool close_after_ = false;
  bool drain_after_ = false;
  std::atomic<bool> upgraded_{false};
};

}  // namespace

bool HttpServer::Impl::shed_one() {
  std::shared_ptr<Stoppable> victim;
  {
    std::lock_guard lock(mu);
    for (auto& w : live) {
      auto c = w.lock();
      if (c && c->sheddable()) {
        victim = std::move(c);
        break;
      }
    }
  }
  if (!victim) return false;
  victim->shed();
  return true;
}

bool HttpServer::Impl::track(const std::shared_ptr<Stoppable>& s) {
  bool stop_now = false;
  bool full = false;
  {
    std::lock_guard lock(mu);
    std::erase_if(live, [](const auto& w) { return w.expired(); });
    full = live.size() >= opts.max_connections;
    if (!full) live.push_back(s);
    stop_now = stopping;
  }
  // At the cap the oldest idle stranger makes room; when there is none the
  // new connection is refused.
  if (full) {
    if (!shed_one()) return false;
    std::lock_guard lock(mu);
    live.push_back(s);
  }
  if (stop_now) s->request_stop();
  return true;
}

bool HttpServer::Impl::track_deferred(const std::shared_ptr<DeferredResponse>& d) {
  std::lock_guard lock(mu);
  if (stopping) return false;
  // Answered ones are swept out once the list has doubled since the last
  // sweep, so a request does not walk every other one under the lock.
  if (pending.size() >= pending_swept_at) {
    std::erase_if(pending, [](const auto& w) {
      auto p = w.lock();
      return !p || p->completed();
    });
    pending_swept_at = std::max<std::size_t>(64, 2 * pending.size());
  }
  pending.push_back(d);
  return true;
}

void HttpServer::Impl::do_accept() {
  net::io_context& loop = next_context();
  acceptor.async_accept(loop, [this, &loop](beast::error_code ec, tcp::socket socket) {
    if (ec) {
      if (!acceptor.is_open() || ec == net::error::operation_aborted) return;
      // Out of descriptors (EMFILE, ENFILE, WSAEMFILE) or buffers: retrying at
      // once would only spin. Make room by closing an idle stranger and try
      // again after a pause that grows while the shortage lasts.
      bool shortage = ec == net::error::no_descriptors || ec == net::error::no_buffer_space ||
                      ec == net::error::no_memory || ec == boost::system::errc::too_many_files_open_in_system;
      if (shortage) shed_one();
      accept_backoff = std::min<std::chrono::milliseconds>(
          std::chrono::milliseconds(500),
          accept_backoff.count() ? 2 * accept_backoff : std::chrono::milliseconds(10));
      core::log_hook::emit(core::log_hook::Level::warning, "http", "accept failed: " + ec.message());
      return accept_later(accept_backoff);
    }
    accept_backoff = std::chrono::milliseconds(0);
    auto c = std::make_shared<Connection>(*this, loop, std::move(socket));
    if (track(c)) {
      c->start();
    } else {
      c->refuse();
    }
    do_accept();
  });
}

void HttpServer::Impl::accept_later(std::chrono::milliseconds delay) {
  accept_timer.expires_after(delay);
  accept_timer.async_wait([this](beast::error_code ec) {
    if (ec || !acceptor.is_open()) return;
    do_accept();
  });
}

HttpServer::HttpServer(Application& app, ServerOptions options)
    : impl_(std::make_unique<Impl>(app, std::move(options))) {}

HttpServer::~HttpServer() { stop(); }

std::uint16_t HttpServer::port() const {
  std::lock_guard lock(impl_->mu);
  return impl_->port;
}

ServerStart HttpServer::bind() {
  ServerStart out;
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    if (s.started || s.bound) {
      out.reason = "already_started";
      out.message = "the server was bound before";
      return out;
    }
  }
  beast::error_code ec;
  net::ip::address addr = net::ip::make_address(s.opts.host, ec);
  if (ec) {
    out.reason = "bad_address";
    out.message = "not an address: " + s.opts.host;
    return out;
  }
  tcp::endpoint ep(addr, s.opts.port);
  // A port that another program holds must fail, never be shared.
  s.acceptor.open(ep.protocol(), ec);
#ifdef _WIN32
  // Windows lets another program bind the same port with SO_REUSEADDR unless
  // the listener claims it exclusively, before its bind. (The two options
  // cannot be combined, which is why address reuse stays off.)
  if (!ec) {
    using exclusive_address_use = net::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>;
    s.acceptor.set_option(exclusive_address_use(true), ec);
  }
#else
  // Linux refuses a bind while the port's last connections wait out
  // TIME_WAIT, so a restart right after quitting would lose its port, unless
  // the socket asks for address reuse. That shares nothing: Linux never lets
  // a second socket bind a port someone listens on through this option.
  if (!ec) s.acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
#endif
  if (!ec) s.acceptor.bind(ep, ec);
  if (ec) {
    out.reason = ec == net::error::address_in_use ? "address_in_use" : "bind_failed";
    out.message = "could not bind " + s.opts.host + ":" + std::to_string(s.opts.port) + ": " + ec.message();
    beast::error_code ignored;
    s.acceptor.close(ignored);
    return out;
  }
  s.acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    out.reason = "listen_failed";
    out.message = ec.message();
    beast::error_code ignored;
    s.acceptor.close(ignored);
    return out;
  }
  std::uint16_t bound = s.acceptor.local_endpoint(ec).port();
  {
    std::lock_guard lock(s.mu);
    s.bound = true;
    s.port = bound;
  }
  out.ok = true;
  out.port = bound;
  return out;
}

ServerStart HttpServer::start() {
  Impl& s = *impl_;
  bool bound = false;
  {
    std::lock_guard lock(s.mu);
    if (s.started) {
      ServerStart out;
      out.reason = "already_started";
      out.message = "the server was started before";
      return out;
    }
    bound = s.bound;
  }
  if (!bound) {
    ServerStart b = bind();
    if (!b.ok) return b;
  }
  ServerStart out;
  {
    std::lock_guard lock(s.mu);
    s.started = true;
    out.port = s.port;
  }
  s.app.use_workers(s.opts.workers);
  for (auto& loop : s.contexts) s.running.push_back(net::make_work_guard(*loop));
  s.do_accept();
  for (auto& loop : s.contexts) {
    s.threads.emplace_back([&ioc = *loop] {
      for (;;) {
        try {
          ioc.run();
          return;
        } catch (const std::exception& e) {
          core::log_hook::emit(core::log_hook::Level::error, "http",
                               std::string("server thread error: ") + e.what());
        }
      }
    });
  }
  out.ok = true;
  return out;
}

void HttpServer::stop() {
  Impl& s = *impl_;
  std::vector<std::weak_ptr<Stoppable>> live;
  std::vector<std::weak_ptr<DeferredResponse>> pending;
  {
    std::lock_guard lock(s.mu);
    if (!s.started || s.stopping) return;
    s.stopping = true;
  }
  net::post(s.acceptor.get_executor(), [&s] {
    beast::error_code ec;
    s.acceptor.close(ec);
    s.accept_timer.cancel();
  });
  // Long-polls and push channels are answered and closed by the application first.
  s.app.notify_stopping();
  {
    std::lock_guard lock(s.mu);
    live = s.live;
    pending = s.pending;
  }
  // A handler still running on a worker is waited for; a parked answer gets the 503.
  for (auto& w : pending) {
    if (auto d = w.lock()) d->abandon(Response::standard(503));
  }
  for (auto& w : live) {
    if (auto c = w.lock()) c->request_stop();
  }
  // Each loop ends once what it still has to do is done.
  for (auto& guard : s.running) guard.reset();
  for (auto& t : s.threads) {
    if (t.joinable()) t.join();
  }
  s.threads.clear();
  std::lock_guard lock(s.mu);
  s.stopped = true;
}

}  // namespace tavrin::app
