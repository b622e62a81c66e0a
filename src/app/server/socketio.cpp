/*
 * Runs the push channel's sessions from the handshake, over HTTP or a WebSocket, to the close, and
 * passes Socket.IO events between clients and the registered handlers. Incoming packets go from
 * handle_polling or the WebSocket handler through on_engine_packet to on_socket_packet; outgoing
 * ones go from the emit methods through deliver to send, which writes to the WebSocket or queues
 * for the next poll. Each session has its own mutex and the two maps share another; the code holds
 * one at a time and calls the registered handlers with neither held. Handlers are read without a
 * lock, so register them before clients arrive.
 */
#include "app/server/socketio.h"

#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <unordered_map>
#include <vector>

#include "app/server/crypto.h"
#include "core/log_hook.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/platform.h"

namespace tavrin::app {

namespace {

// Joins and splits the packets of one polling payload; a WebSocket message carries a single packet
// and needs no separator.
constexpr char kSeparator = '\x1e';

std::string random_id() {
  std::string id = random_token(15);
  return id.empty() ? std::string("unavailable") : id;
}

// Protocol errors keep the default status 400; a refused handshake passes 403 instead.
Response engine_error(int code, const std::string& message, int status = 400) {
  return Response::json(core::Json{{"code", code}, {"message", message}}, status);
}

// The leading 4 is the Engine.IO message type and the 2 the Socket.IO event type, followed by the
// ack id if one is wanted: id 7 gives "427" and then the array. Data that cannot be serialized
// gives an empty string, which the emit methods treat as nothing to send.
std::string encode_event(const std::string& event, const core::Json& data, std::optional<long long> ack_id) {
  core::Json arr = core::Json::array({event, data});
  core::JsonWriteResult w = core::dump_json(arr);
  if (!w.ok) return {};
  return "42" + (ack_id ? std::to_string(*ack_id) : std::string()) + w.text;
}

}  // namespace

// One client's state across both transports. The sid, the handshake copy and created_ns are set
// before the session enters the map and stay unchanged, so they are read without the lock; the
// other fields belong to mu.
struct EngineSession {
  std::string sid;
  std::shared_ptr<Request> handshake;

  std::mutex mu;
  bool closed = false;
  bool upgrading = false;
  bool upgraded = false;  // the WebSocket carries the packets
  bool awaiting_pong = false;
  struct Queued {
    std::string packet;
    std::string latest_of;  // the event whose latest push is all that counts; empty: keep every one
  };
  std::deque<Queued> queue;
  // The sum of the packet sizes in the queue. Every change to the queue must adjust it under the
  // same lock, or the byte limit in send drifts.
  std::size_t queued_bytes = 0;
  std::int64_t created_ns = 0;
  platform::TimerHandle connect_timer;
  // The parked GET, if there is one. Whoever answers it moves it out under the lock first, so a
  // second thread finds it empty and cannot complete it again.
  std::shared_ptr<DeferredResponse> poll;
  // Also tells which socket carries the session: the WebSocket handler compares its own peer with
  // this one before it treats messages or a close as the session's.
  std::shared_ptr<WebSocketPeer> ws;
  platform::TimerHandle timer;

  // Socket.IO state of the default namespace.
  std::string socket_id;
  // True while the connect handler runs without the lock. It blocks a second CONNECT and makes
  // deliver put packets into held.
  bool connecting = false;
  bool connected = false;
  std::vector<std::string> held;  // emits during the connect handler
  long long next_ack = 0;
  std::map<long long, SocketIoServer::AckHandler> acks;
};

// Held by shared pointer so that timers, ack replies and routes can keep weak ones: a callback
// that fires after the server is gone finds nothing to lock and returns.
struct SocketIoServer::Impl : std::enable_shared_from_this<SocketIoServer::Impl> {
  SocketIoOptions opts;
  HandshakeCheck handshake_check;
  ConnectHandler connect_handler;
  DisconnectHandler disconnect_handler;
  std::unordered_map<std::string, EventHandler> events;

  mutable std::mutex mu;  // the maps only; taken before no session lock
  std::unordered_map<std::string, std::shared_ptr<EngineSession>> sessions;  // by engine sid
  std::unordered_map<std::string, std::shared_ptr<EngineSession>> sockets;   // by socket id

  // The returned shared pointer keeps the session alive after the map lock is released, even if a
  // close erases it meanwhile, so callers must still check closed under the session's lock.
  std::shared_ptr<EngineSession> find(const std::string& sid) const {
    std::lock_guard l(mu);
    auto it = sessions.find(sid);
    return it == sessions.end() ? nullptr : it->second;
  }
  std::shared_ptr<EngineSession> find_socket(const std::string& id) const {
    std::lock_guard l(mu);
    auto it = sockets.find(id);
    return it == sockets.end() ? nullptr : it->second;
  }

  // A session opened on the WebSocket has nothing to upgrade to.
  std::string open_packet(const std::string& sid, bool on_websocket) const {
    core::Json o = {{"sid", sid},
                    {"upgrades", on_websocket ? core::Json::array() : core::Json::array({"websocket"})},
                    {"pingInterval", opts.ping_interval_ms},
                    {"pingTimeout", opts.ping_timeout_ms},
                    {"maxPayload", opts.max_payload}};
    return "0" + core::dump_json(o, core::JsonWriteOptions::compact_form()).text;
  }

  std::shared_ptr<EngineSession> create(const Request& r) {
    auto s = std::make_shared<EngineSession>();
    s->sid = random_id();
    // Copies the request's fields, without the body, because the connect handler may run long
    // after this request has been answered.
    s->handshake = std::make_shared<Request>();
    s->handshake->method = r.method;
    s->handshake->target = r.target;
    s->handshake->path = r.path;
    s->handshake->query = r.query;
    s->handshake->headers = r.headers;
    s->handshake->remote_address = r.remote_address;
    s->handshake->session.mutable_data() = r.session.data();
    s->handshake->session.set_modified(false);
    s->created_ns = platform::clock().monotonic_ns();
    // Sessions nobody admitted yet are held in a bounded number: a client
    // without a cookie can open them, and blind pongs would keep them.
    std::vector<std::shared_ptr<EngineSession>> all;
    {
      // The others are copied out so that their own locks are taken after the map lock is
      // released. The new session is not in the copy, so it can neither be counted nor evicted
      // below.
      std::lock_guard l(mu);
      all.reserve(sessions.size());
      for (auto& [k, other] : sessions) all.push_back(other);
      sessions[s->sid] = s;
    }
    std::shared_ptr<EngineSession> evicted;
    std::size_t pending = 0;
    for (auto& other : all) {
      std::lock_guard ol(other->mu);
      // A session whose connect handler is still running counts as pending too, since connected is
      // set after the handler returns.
      if (other->connected || other->closed) continue;
      ++pending;
      if (!evicted || other->created_ns < evicted->created_ns) evicted = other;
    }
    // With the default limit of 64 and 64 others waiting, the oldest is closed, which leaves 63
    // and the new one: 64 again.
    if (evicted && pending >= opts.max_pending_sessions)
      close(evicted, "too many sessions waiting to connect");
    arm(s, opts.ping_interval_ms, false);
    std::weak_ptr<EngineSession> weak = s;
    std::weak_ptr<Impl> self = weak_from_this();
    // Milliseconds become nanoseconds, and the cast comes before the multiplication because the
    // default 45000 ms is 45,000,000,000 ns, more than a 32-bit int holds. The weak pointers keep
    // the timer from prolonging the session's life.
    platform::TimerHandle t = platform::clock().create_timer(
        static_cast<std::int64_t>(opts.connect_timeout_ms) * 1000000, [weak, self] {
          auto impl = self.lock();
          auto session = weak.lock();
          if (!impl || !session) return;
          {
            std::lock_guard l(session->mu);
            if (session->connected) return;
          }
          impl->close(session, "no connect in time");
        });
    {
      std::lock_guard l(s->mu);
      s->connect_timer = std::move(t);
    }
    return s;
  }

  // The ping cycle: after the interval a ping goes out and the pong is awaited
  // for the timeout; a missing pong closes the session.
  void arm(const std::shared_ptr<EngineSession>& s, int ms, bool awaiting) {
    std::weak_ptr<EngineSession> weak = s;
    std::weak_ptr<Impl> self = weak_from_this();
    platform::TimerHandle old;
    {
      std::lock_guard l(s->mu);
      // A closed session gets no new timer, because close has already taken the old one out and
      // would not run again to cancel this one.
      if (s->closed) return;
      s->awaiting_pong = awaiting;
      // One timer serves both halves of the cycle, so a pong that arms the interval also replaces
      // the pending timeout. With the defaults the ping goes out after 25 s, and the session
      // closes 20 s later if no pong came.
      old = std::move(s->timer);
      s->timer =
          platform::clock().create_timer(static_cast<std::int64_t>(ms) * 1000000, [weak, self, awaiting] {
            auto impl = self.lock();
            auto session = weak.lock();
            if (!impl || !session) return;
            if (awaiting) {
              impl->close(session, "ping timeout");
            } else {
              // If this ping pushes the client over its queue limits, send closes the session and
              // the arm that follows returns at its closed check.
              impl->send(session, "2");
              impl->arm(session, impl->opts.ping_timeout_ms, true);
            }
          });
    }
    // Cancelled after the session lock is released, since the timer callbacks take that lock
    // themselves.
    old.cancel();
  }

  // Queues or sends one Engine.IO packet. With `latest_of`, a packet of that
  // event still waiting is replaced: only the newest means something.
  void send(const std::shared_ptr<EngineSession>& s, std::string packet, const std::string& latest_of = {}) {
    std::shared_ptr<DeferredResponse> poll;
    std::string payload;
    bool behind = false;
    {
      std::lock_guard l(s->mu);
      if (s->closed) return;
      // Written under the lock, so packets from several threads reach the socket in the order they
      // got the lock, and behind those flushed at the upgrade.
      if (s->upgraded && s->ws) {
        s->ws->send_text(std::move(packet));
        return;
      }
      // The replacement joins the back of the queue and does not take the old one's place: with
      // stats, log waiting, a newer stats leaves log, stats.
      if (!latest_of.empty()) {
        for (auto it = s->queue.begin(); it != s->queue.end();) {
          if (it->latest_of == latest_of) {
            s->queued_bytes -= it->packet.size();
            it = s->queue.erase(it);
          } else {
            ++it;
          }
        }
      }
      s->queued_bytes += packet.size();
      s->queue.push_back({std::move(packet), latest_of});
      // Checked after the new packet is counted: with a limit of 1000 packets, the 1001st waiting
      // one marks the client as behind. Superseded packets are already gone by then and do not
      // count.
      behind = s->queue.size() > opts.max_queued_packets || s->queued_bytes > opts.max_queued_bytes;
      if (!behind) {
        // Without a parked poll the packet stays queued, and the client's next GET collects it.
        if (!s->poll) return;
        poll = std::move(s->poll);
        payload = drain_locked(*s);
      }
    }
    // Has to wait until the lock is released, because close takes the same non-recursive mutex.
    if (behind) return close(s, "client too far behind");
    poll->complete(poll_response(std::move(payload)));
  }

  // The caller must hold the session's mutex. Packets keep their order, with a separator between
  // two but none at the end, and the byte count returns to zero with the queue.
  static std::string drain_locked(EngineSession& s) {
    std::string out;
    for (std::size_t i = 0; i < s.queue.size(); ++i) {
      if (i) out += kSeparator;
      out += s.queue[i].packet;
    }
    s.queue.clear();
    s.queued_bytes = 0;
    return out;
  }

  static Response poll_response(std::string payload) {
    return Response::text(200, std::move(payload), "text/plain; charset=UTF-8");
  }

  // Ends a session once, whoever asks first: later callers see closed and return. Everything that
  // needs ending is moved out under the lock and dealt with after it, so that completions and the
  // disconnect handler may call back into the server.
  void close(const std::shared_ptr<EngineSession>& s, const std::string& why) {
    std::shared_ptr<DeferredResponse> poll;
    std::shared_ptr<WebSocketPeer> ws;
    platform::TimerHandle timer;
    platform::TimerHandle connect_timer;
    bool was_connected = false;
    std::string socket_id;
    {
      std::lock_guard l(s->mu);
      if (s->closed) return;
      s->closed = true;
      poll = std::move(s->poll);
      ws = std::move(s->ws);
      timer = std::move(s->timer);
      connect_timer = std::move(s->connect_timer);
      s->queue.clear();
      s->queued_bytes = 0;
      // Remembered before the flag is cleared, so the disconnect handler runs just for a client
      // that was accepted and has not already left with its own DISCONNECT.
      was_connected = s->connected;
      s->connected = false;
      socket_id = s->socket_id;
      s->acks.clear();
    }
    {
      std::lock_guard l(mu);
      sessions.erase(s->sid);
      if (!socket_id.empty()) sockets.erase(socket_id);
    }
    timer.cancel();
    connect_timer.cancel();
    // A parked poll must still get an answer; "1" is the Engine.IO close packet.
    if (poll) poll->complete(poll_response("1"));
    if (ws) ws->close();
    core::log_hook::emit(core::log_hook::Level::debug, "socketio", "session closed: " + why);
    if (was_connected && disconnect_handler) disconnect_handler(socket_id);
  }

  // ---- Socket.IO packets (the payload of Engine.IO message packets) ----

  void on_socket_packet(const std::shared_ptr<EngineSession>& s, std::string_view p) {
    // The packet is read from left to right: type, optional namespace up to a comma, optional ack
    // id, then JSON. For 212["echo",1] that is type 2, id 12 and the array.
    if (p.empty()) return;
    char type = p[0];
    p.remove_prefix(1);
    if (type == '5' || type == '6') {
      // Binary events are not part of this channel.
      return close(s, "binary packet");
    }
    std::string nsp = "/";
    if (!p.empty() && p[0] == '/') {
      std::size_t comma = p.find(',');
      // Without a comma the rest of the packet is the namespace: substr accepts npos as its
      // length, and the line below then leaves no data.
      nsp = std::string(p.substr(0, comma));
      p.remove_prefix(comma == std::string_view::npos ? p.size() : comma + 1);
    }
    std::optional<long long> id;
    std::size_t digits = 0;
    while (digits < p.size() && digits < 15 && p[digits] >= '0' && p[digits] <= '9') ++digits;
    if (digits) {
      // The scan stops at 15 digits, so the value is at most 999,999,999,999,999 and stoll cannot
      // overflow.
      id = std::stoll(std::string(p.substr(0, digits)));
      p.remove_prefix(digits);
    }
    core::Json data;
    bool has_data = !p.empty();
    if (has_data && !core::parse_json(p, data).ok) return close(s, "undecodable packet");

    switch (type) {
      case '0':
        return on_connect(s, nsp, has_data ? data : core::Json());
      // The client leaves the namespace but its Engine.IO session stays open, so it may send
      // CONNECT again. With connected cleared here, a later close does not call the disconnect
      // handler a second time.
      case '1': {
        std::string socket_id;
        {
          std::lock_guard l(s->mu);
          if (!s->connected) return;
          s->connected = false;
          socket_id = s->socket_id;
        }
        {
          std::lock_guard l(mu);
          sockets.erase(socket_id);
        }
        if (disconnect_handler) disconnect_handler(socket_id);
        return;
      }
      case '2':
        return on_event(s, id, data);
      case '3': {
        AckHandler h;
        {
          std::lock_guard l(s->mu);
          if (!id) return;
          auto it = s->acks.find(*id);
          if (it == s->acks.end()) return;
          // Taken out of the map before it runs, so a repeated ack with the same id finds nothing,
          // and the handler runs without the lock and may emit.
          h = std::move(it->second);
          s->acks.erase(it);
        }
        if (h && data.is_array()) h(data);
        return;
      }
      default:
        return close(s, "unknown packet type");
    }
  }

  // Works in two locked steps with the handler between them: the first claims the session and
  // gives it a socket id, the second records the verdict. The handler can thus emit without a
  // deadlock, but the session may close while it runs.
  void on_connect(const std::shared_ptr<EngineSession>& s, const std::string& nsp, const core::Json& auth) {
    if (nsp != "/") {
      send(s, "44" + nsp + "," + R"({"message":"Invalid namespace"})");
      return;
    }
    std::string socket_id;
    {
      std::lock_guard l(s->mu);
      // A closed session stays closed: connecting it again would put it back
      // among the sockets where no close would ever take it out.
      if (s->closed || s->connected || s->connecting) return;
      s->connecting = true;
      s->socket_id = random_id();
      socket_id = s->socket_id;
    }
    {
      std::lock_guard l(mu);
      // Entered before the handler runs, so that emits to this id from inside it find the session;
      // both failure paths below take it out again.
      sockets[socket_id] = s;
    }
    bool ok = false;
    try {
      // Without a handler every client is accepted; one that throws a standard exception counts as
      // a refusal.
      ok = !connect_handler || connect_handler(socket_id, auth, *s->handshake);
    } catch (const std::exception& e) {
      core::log_hook::emit(core::log_hook::Level::error, "socketio",
                           std::string("connect handler failed: ") + e.what());
      ok = false;
    }
    std::vector<std::string> held;
    bool closed_meanwhile = false;
    {
      std::lock_guard l(s->mu);
      s->connecting = false;
      closed_meanwhile = s->closed;
      s->connected = ok && !closed_meanwhile;
      held = std::move(s->held);
      s->held.clear();
      if (!ok) s->socket_id.clear();
    }
    if (closed_meanwhile) {
      // The session closed while the handler ran (the server stopping): its
      // close saw no connected socket, so the accepted connect ends here.
      {
        std::lock_guard l(mu);
        sockets.erase(socket_id);
      }
      if (ok && disconnect_handler) disconnect_handler(socket_id);
      return;
    }
    if (!ok) {
      {
        std::lock_guard l(mu);
        sockets.erase(socket_id);
      }
      // A refusal leaves the Engine.IO session open, so the client can try again until the connect
      // timer closes it. Packets held for the refused socket are dropped.
      send(s, "44" + core::dump_json(core::Json{{"message", "Connection refused"}}).text);
      return;
    }
    send(s,
         "40" + core::dump_json(core::Json{{"sid", socket_id}}, core::JsonWriteOptions::compact_form()).text);
    for (auto& h : held) send(s, std::move(h));
  }

  void on_event(const std::shared_ptr<EngineSession>& s, std::optional<long long> id,
                const core::Json& data) {
    if (!data.is_array() || data.empty() || !data[0].is_string()) return close(s, "malformed event");
    std::string socket_id;
    {
      std::lock_guard l(s->mu);
      // An event sent before CONNECT was accepted, or after DISCONNECT, is ignored without closing
      // the session.
      if (!s->connected) return;
      socket_id = s->socket_id;
    }
    auto it = events.find(data[0].get<std::string>());
    AckReply reply;
    // Without an id the reply stays an empty std::function, so a handler must test it before
    // calling; the resulting exception would be caught and logged below.
    if (id) {
      std::weak_ptr<EngineSession> weak = s;
      std::weak_ptr<Impl> self = weak_from_this();
      long long ack_id = *id;
      reply = [weak, self, ack_id](const core::Json& args) {
        auto impl = self.lock();
        auto session = weak.lock();
        if (!impl || !session) return;
        // Ack arguments travel as an array, so a bare value is wrapped: replying 5 to id 12 sends
        // "4312" followed by [5].
        core::Json a = args.is_array() ? args : core::Json::array({args});
        impl->send(session, "43" + std::to_string(ack_id) + core::dump_json(a).text);
      };
    }
    if (it == events.end()) return;
    core::Json args = core::Json::array();
    for (std::size_t i = 1; i < data.size(); ++i) args.push_back(data[i]);
    try {
      it->second(socket_id, args, reply);
    } catch (const std::exception& e) {
      core::log_hook::emit(core::log_hook::Level::error, "socketio",
                           std::string("event handler failed: ") + e.what());
    }
  }

  // Sends a Socket.IO packet to a connected (or connecting) client.
  bool deliver(const std::shared_ptr<EngineSession>& s, std::string packet,
               const std::string& latest_of = {}) {
    {
      std::lock_guard l(s->mu);
      if (s->closed) return false;
      // The packet waits for the verdict of on_connect, so true here means accepted for sending,
      // not received.
      if (s->connecting) {
        s->held.push_back(std::move(packet));
        return true;
      }
      if (!s->connected) return false;
    }
    send(s, std::move(packet), latest_of);
    return true;
  }

  // ---- Engine.IO over polling ----

  void on_engine_packet(const std::shared_ptr<EngineSession>& s, std::string_view p) {
    if (p.empty()) return;
    switch (p[0]) {
      case '3':
        // A pong ends the wait and starts the next interval; arm replaces the pending timeout
        // timer.
        arm(s, opts.ping_interval_ms, false);
        return;
      case '4':
        return on_socket_packet(s, p.substr(1));
      case '1':
        return close(s, "client close");
      case '6':
        return;
      // This includes a ping from the client, since in this protocol version the server sends the
      // pings. The upgrade probe never gets here, as the WebSocket handler answers it first.
      default:
        return close(s, "unexpected engine packet");
    }
  }

  Response handle_polling(Request& r) {
    std::optional<std::string> eio = r.query_value("EIO");
    if (eio.value_or("") != "4") return engine_error(5, "Unsupported protocol version");
    if (r.query_value("transport").value_or("") != "polling") return engine_error(0, "Transport unknown");
    std::optional<std::string> sid = r.query_value("sid");
    if (!sid) {
      if (r.method != "GET") return engine_error(2, "Bad handshake method");
      if (handshake_check && !handshake_check(r)) return engine_error(4, "Forbidden", 403);
      auto s = create(r);
      return poll_response(open_packet(s->sid, false));
    }
    auto s = find(*sid);
    if (!s) return engine_error(1, "Session ID unknown");
    if (r.method == "GET") {
      std::unique_lock l(s->mu);
      if (s->closed) return poll_response("1");
      if (s->upgraded) return engine_error(3, "Bad request");
      if (s->poll) {
        // Released by hand because close locks the same mutex.
        l.unlock();
        close(s, "overlapping polls");
        return engine_error(3, "Bad request");
      }
      // Waiting packets are answered at once. Otherwise the GET is parked, and send or close
      // completes it later; during an upgrade it gets a no-op instead, so that no poll stays open
      // while the client switches.
      if (!s->queue.empty()) return poll_response(drain_locked(*s));
      if (s->upgrading) return poll_response("6");
      Response parked;
      parked.deferred = std::make_shared<DeferredResponse>();
      s->poll = parked.deferred;
      return parked;
    }
    if (r.method != "POST") return engine_error(2, "Bad request method");
    if (r.body.size() > opts.max_payload) {
      close(s, "payload too large");
      return Response::standard(413);
    }
    std::string_view body = r.body;
    while (true) {
      // A body of "3", separator, "41" is handled as a pong and then a DISCONNECT. Without a
      // separator find gives npos, and substr takes the whole rest as the last packet.
      std::size_t sep = body.find(kSeparator);
      on_engine_packet(s, body.substr(0, sep));
      if (sep == std::string_view::npos) break;
      body.remove_prefix(sep + 1);
      // A packet that closed the session ends the payload.
      std::lock_guard l(s->mu);
      if (s->closed) break;
    }
    return Response::text(200, "ok", "text/html");
  }
};

// ---- Engine.IO over a WebSocket ----

namespace {

// Serves two kinds of socket: one that upgrades a polling session, which is passed in, and one
// that starts the session itself, where the session is null and the handshake copy is kept until
// on_open.
class EngineWebSocket : public WebSocketHandler {
 public:
  EngineWebSocket(std::shared_ptr<SocketIoServer::Impl> impl, std::shared_ptr<EngineSession> session,
                  std::shared_ptr<Request> handshake)
      : impl_(std::move(impl)), session_(std::move(session)), handshake_(std::move(handshake)) {}

  void on_open(std::shared_ptr<WebSocketPeer> peer) override {
    peer_ = peer;
    if (!session_) {
      // A client that starts on the WebSocket: the handshake goes over it.
      session_ = impl_->create(*handshake_);
      handshake_.reset();
      {
        std::lock_guard l(session_->mu);
        session_->upgraded = true;
        session_->ws = peer;
      }
      peer->send_text(impl_->open_packet(session_->sid, true));
    }
  }

  void on_message(std::string message, bool binary) override {
    if (binary || !session_) return;
    bool upgraded;
    {
      std::lock_guard l(session_->mu);
      // Packets count as the session's own when they come from the socket that carries it; on
      // another one just the upgrade messages are understood.
      upgraded = session_->upgraded && session_->ws == peer_;
    }
    if (upgraded) return impl_->on_engine_packet(session_, message);
    if (message == "2probe") {
      std::shared_ptr<DeferredResponse> poll;
      {
        std::lock_guard l(session_->mu);
        if (session_->closed) return;
        session_->upgrading = true;
        poll = std::move(session_->poll);
      }
      peer_->send_text("3probe");
      // The waiting poll ends so the client can pause the polling transport.
      if (poll) poll->complete(SocketIoServer::Impl::poll_response("6"));
      return;
    }
    if (message == "5") {
      std::deque<EngineSession::Queued> queued;
      std::shared_ptr<DeferredResponse> poll;
      {
        std::lock_guard l(session_->mu);
        // The switch needs an earlier probe, so a bare "5" on a new socket has no effect.
        if (session_->closed || !session_->upgrading) return;
        session_->upgrading = false;
        session_->upgraded = true;
        session_->ws = peer_;
        queued.swap(session_->queue);
        session_->queued_bytes = 0;
        poll = std::move(session_->poll);
        // Flushed under the lock, so a concurrent send cannot put a newer packet ahead of the
        // queued ones.
        for (auto& p : queued) peer_->send_text(std::move(p.packet));
      }
      if (poll) poll->complete(SocketIoServer::Impl::poll_response("6"));
      return;
    }
  }

  // The same bound that handle_polling puts on a POST body.
  std::size_t max_message_size() const override { return impl_->opts.max_payload; }

  void on_close() override {
    auto peer = std::move(peer_);
    if (!session_) return;
    bool carried;
    {
      std::lock_guard l(session_->mu);
      // The null test matters because a polling session has a null ws, which a null peer would
      // match. If a probing socket drops, just the upgrade is abandoned and polls are parked
      // again.
      carried = session_->ws == peer && peer != nullptr;
      if (!carried) session_->upgrading = false;
    }
    if (carried) impl_->close(session_, "transport close");
    session_.reset();
  }

 private:
  std::shared_ptr<SocketIoServer::Impl> impl_;
  std::shared_ptr<EngineSession> session_;
  std::shared_ptr<Request> handshake_;
  std::shared_ptr<WebSocketPeer> peer_;
};

}  // namespace

SocketIoServer::SocketIoServer(SocketIoOptions options) : impl_(std::make_shared<Impl>()) {
  impl_->opts = std::move(options);
}

SocketIoServer::~SocketIoServer() { close_all(); }

void SocketIoServer::on_handshake(HandshakeCheck check) { impl_->handshake_check = std::move(check); }
void SocketIoServer::on_connect(ConnectHandler handler) { impl_->connect_handler = std::move(handler); }
void SocketIoServer::on_disconnect(DisconnectHandler handler) {
  impl_->disconnect_handler = std::move(handler);
}
void SocketIoServer::on_event(const std::string& name, EventHandler handler) {
  impl_->events[name] = std::move(handler);
}

void SocketIoServer::install(Application& app) {
  // The application keeps these callbacks, so they hold a weak pointer and refuse requests once
  // the server object is gone.
  std::weak_ptr<Impl> weak = impl_;
  std::string base = impl_->opts.path;
  std::string route = base;
  // The default "/socket.io/" becomes "/socket.io", and the polling routes are registered both
  // with and without the slash.
  if (!route.empty() && route.back() == '/') route.pop_back();
  auto polling = [weak](Request& r) -> Response {
    auto impl = weak.lock();
    if (!impl) return Response::standard(404);
    return impl->handle_polling(r);
  };
  // Polling works on the sessions' queues in memory and parks long-polls
  // without a thread, so it stays on the I/O thread: pushes reach the
  // dashboard however busy the handlers' workers are.
  RouteOptions in_memory{.on_io_thread = true};
  app.route({"GET", "POST"}, route + "/", polling, in_memory);
  app.route({"GET", "POST"}, route, polling, in_memory);
  app.websocket(route, [weak](Request& r, Response& refusal) -> std::shared_ptr<WebSocketHandler> {
    auto impl = weak.lock();
    if (!impl) return nullptr;
    if (r.query_value("EIO").value_or("") != "4") {
      refusal = engine_error(5, "Unsupported protocol version");
      return nullptr;
    }
    if (r.query_value("transport").value_or("") != "websocket") {
      refusal = engine_error(0, "Transport unknown");
      return nullptr;
    }
    if (impl->handshake_check && !impl->handshake_check(r)) {
      refusal = engine_error(4, "Forbidden", 403);
      return nullptr;
    }
    std::optional<std::string> sid = r.query_value("sid");
    if (sid) {
      auto s = impl->find(*sid);
      if (!s) {
        refusal = engine_error(1, "Session ID unknown");
        return nullptr;
      }
      return std::make_shared<EngineWebSocket>(impl, s, nullptr);
    }
    // Copied because the handler outlives this request. The session is created in on_open, so a
    // socket that never opens leaves none behind.
    auto hs = std::make_shared<Request>();
    hs->method = r.method;
    hs->target = r.target;
    hs->path = r.path;
    hs->query = r.query;
    hs->headers = r.headers;
    hs->remote_address = r.remote_address;
    hs->session.mutable_data() = r.session.data();
    return std::make_shared<EngineWebSocket>(impl, nullptr, hs);
  });
  app.on_stopping([weak] {
    if (auto impl = weak.lock()) {
      std::vector<std::shared_ptr<EngineSession>> all;
      {
        // close erases from this map under the same lock, so the sessions are copied out before
        // any is closed.
        std::lock_guard l(impl->mu);
        for (auto& [k, s] : impl->sessions) all.push_back(s);
      }
      for (auto& s : all) impl->close(s, "server stopping");
    }
  });
}

std::size_t SocketIoServer::emit(const std::string& event, const core::Json& data, Keep keep) {
  std::string packet = encode_event(event, data, std::nullopt);
  if (packet.empty()) return 0;
  std::vector<std::shared_ptr<EngineSession>> all;
  {
    std::lock_guard l(impl_->mu);
    // Sockets still in their connect handler are in this map too; deliver holds their packets and
    // counts them.
    for (auto& [k, s] : impl_->sockets) all.push_back(s);
  }
  std::size_t n = 0;
  std::string latest_of = keep == Keep::latest ? event : std::string();
  for (auto& s : all) n += impl_->deliver(s, packet, latest_of) ? 1 : 0;
  return n;
}

bool SocketIoServer::emit_to(const std::string& sid, const std::string& event, const core::Json& data) {
  auto s = impl_->find_socket(sid);
  std::string packet = encode_event(event, data, std::nullopt);
  return s && !packet.empty() && impl_->deliver(s, std::move(packet));
}

bool SocketIoServer::emit_with_ack(const std::string& sid, const std::string& event, const core::Json& data,
                                   AckHandler on_ack) {
  auto s = impl_->find_socket(sid);
  if (!s) return false;
  long long id;
  {
    std::lock_guard l(s->mu);
    id = s->next_ack++;
    // Stored before the packet goes out, so even an immediate answer finds its handler. Ids count
    // up from 0 in each session.
    s->acks[id] = std::move(on_ack);
  }
  std::string packet = encode_event(event, data, id);
  return !packet.empty() && impl_->deliver(s, std::move(packet));
}

void SocketIoServer::disconnect(const std::string& sid) {
  auto s = impl_->find_socket(sid);
  if (!s) return;
  // "41" is a message packet holding a DISCONNECT; the close after it runs the disconnect handler.
  impl_->send(s, "41");
  impl_->close(s, "server disconnect");
}

void SocketIoServer::close_all() {
  std::vector<std::shared_ptr<EngineSession>> all;
  {
    std::lock_guard l(impl_->mu);
    for (auto& [k, s] : impl_->sessions) all.push_back(s);
  }
  // Harmless to repeat: closed sessions have left the map, and close ignores one it has already
  // ended.
  for (auto& s : all) impl_->close(s, "server stopping");
}

std::size_t SocketIoServer::connected_count() const {
  std::size_t n = 0;
  std::vector<std::shared_ptr<EngineSession>> all;
  {
    std::lock_guard l(impl_->mu);
    for (auto& [k, s] : impl_->sockets) all.push_back(s);
  }
  for (auto& s : all) {
    std::lock_guard l(s->mu);
    // The map also lists sockets whose connect handler is still running, so the flag decides, read
    // under each session's own lock.
    n += s->connected ? 1 : 0;
  }
  return n;
}

}  // namespace tavrin::app
