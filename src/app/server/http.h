// The HTTP application: request and response values, the router, request hooks
// and the signed cookie session. No networking here: the server (http_server.h)
// reads requests off the wire and hands them to Application::handle, and tests
// call handle directly. No Boost in this header: it is included widely.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json_text.h"
#include "core/log_hook.h"

namespace tavrin::app {

// Header fields in arrival order; names compare case-insensitively.
class Headers {
 public:
  // The first value of `name`; empty when absent.
  std::string get(std::string_view name) const;
  std::optional<std::string> find(std::string_view name) const;
  bool has(std::string_view name) const { return find(name).has_value(); }
  // Replaces every field of `name` with one.
  void set(std::string_view name, std::string value);
  // Adds a field (repeated fields such as Set-Cookie).
  void add(std::string_view name, std::string value);
  void remove(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// The signed cookie session: a JSON object. Handlers read and change it
// through data(); a change is written back as a new cookie on the response.
class Session {
 public:
  Session();
  ~Session();
  Session(Session&&) noexcept;
  Session& operator=(Session&&) noexcept;

  const core::Json& data() const { return *data_; }
  // Mutable access marks the session as changed.
  core::Json& mutable_data();
  void clear();
  bool modified() const { return modified_; }
  void set_modified(bool m) { modified_ = m; }

 private:
  std::unique_ptr<core::Json> data_;
  bool modified_ = false;
};

struct Request {
  Request();
  ~Request();
  Request(Request&&) noexcept;
  Request& operator=(Request&&) noexcept;

  std::string method;  // upper case: "GET", "POST"
  std::string target;  // as sent: path and query
  std::string path;    // percent-decoded path without the query
  std::string query;   // raw query text after "?", empty when none
  Headers headers;
  std::string body;
  std::string remote_address;  // "127.0.0.1"
  bool keep_alive = true;

  // Filled by the application before any hook runs.
  Session session;
  std::vector<std::pair<std::string, std::string>> params;  // route placeholders

  // Per-request notes that hooks leave for later hooks (admission marks, nonces).
  std::vector<std::pair<std::string, std::string>> notes;
  std::string note(std::string_view key) const;
  void set_note(std::string_view key, std::string value);

  // A route placeholder's value; empty when absent.
  std::string param(std::string_view name) const;
  // The first query parameter `name`, decoded; nullopt when absent.
  std::optional<std::string> query_value(std::string_view name) const;
  std::string header(std::string_view name) const { return headers.get(name); }

  // The body parsed by a strict-JSON route (null elsewhere).
  const core::Json& json() const { return *json_; }
  core::Json& mutable_json() { return *json_; }

 private:
  std::unique_ptr<core::Json> json_;
};

// Pulls the next piece of a streamed body into `buffer` (at most `capacity`
// bytes); answers the count written, 0 at the end, or nullopt on a read failure
// (the connection is then closed, the client sees a cut-off body).
using BodyProducer = std::function<std::optional<std::size_t>(char* buffer, std::size_t capacity)>;

class DeferredResponse;

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  // When set, the body is streamed from here and `body` is ignored.
  BodyProducer stream;
  std::optional<std::uint64_t> stream_length;  // Content-Length of the stream when known
  // When set, the answer comes later: the server waits (without holding a
  // thread) until the deferred response is completed.
  std::shared_ptr<DeferredResponse> deferred;
  // Close the connection after this answer.
  bool close = false;
  // The request carried a dashboard session: its connection may stay idle as
  // long as a dashboard's (set by the admission's after-request hook).
  bool trusted_client = false;

  // Python-style JSON text ("ok": true) with the JSON content type.
  static Response json(const core::Json& value, int status = 200);
  static Response text(int status, std::string body, std::string content_type = "text/plain; charset=utf-8");
  // The server's standard answer for a status: a short HTML page.
  static Response standard(int status);
  // A streamed download, such as a file read piece by piece.
  static Response download(BodyProducer producer, std::optional<std::uint64_t> length,
                           std::string content_type);
};

// A response that is completed later, from any thread: a long-poll, or a
// handler that runs on the application's workers.
class DeferredResponse {
 public:
  using Sink = std::function<void(Response)>;
  // Completes once; later calls are ignored. Answers whether this call completed it.
  bool complete(Response r);
  bool completed() const;
  // The server's side: `sink` gets the response (at once when already completed).
  void on_complete(Sink sink);

  // A handler is still working toward the answer (it runs on a worker), and
  // has stopped doing so (it answered, or left a long-poll parked).
  void begin_work();
  void end_work();
  // The server stops: completes with `fallback` now when no handler is
  // working toward the answer, else as soon as the handler stops without
  // having answered. A handler that is running is never answered for.
  void abandon(Response fallback);

 private:
  mutable std::mutex mu_;
  bool done_ = false;
  bool working_ = false;
  std::optional<Response> value_;
  std::optional<Response> fallback_;
  Sink sink_;
};

// The reason phrase for a status ("Not Found").
std::string_view status_reason(int status);

using Handler = std::function<Response(Request&)>;
// Answers a response to end the request early, or nullopt to go on.
using BeforeHook = std::function<std::optional<Response>(Request&)>;
using AfterHook = std::function<void(Request&, Response&)>;
using TeardownHook = std::function<void(Request&)>;

// What a state-changing route takes as its body, checked before its handler
// runs: a refusal is 400 {"ok": false, "message": a sentence}.
enum class BodyRule : std::uint8_t {
  any,     // not checked here: the handler reads and refuses what it is sent
  object,  // nothing, or a JSON object the handler validates
  none,    // nothing, or the empty object: the route reads no body
};

struct RouteOptions {
  // The body must be JSON with the JSON content type: 415 without it, 400 when
  // it does not parse (into {"ok": false, "message": ...}); the parsed body is Request::json().
  bool strict_json = false;
  // The handler runs on the server's I/O thread even when the application has
  // workers: only for a handler that never blocks and does no platform or
  // store work (the health probe, the push channel's polling), so that it
  // answers however busy the workers are.
  bool on_io_thread = false;
  // The body a POST, PUT, PATCH or DELETE may carry (strict routes check their own).
  BodyRule body = BodyRule::any;
};

// Paths: exact segments, "<name>" for one segment, "<path:name>" for the rest
// of the path (slashes included; last segment only). A fixed segment wins over
// a placeholder in the same place.
class Router {
 public:
  struct Route {
    std::vector<std::string> methods;
    std::string pattern;
    Handler handler;
    RouteOptions options;
    std::vector<std::string> segments;
  };
  struct Match {
    const Route* route = nullptr;      // the route for this method
    bool path_matched = false;         // some route has this path (405 when no method fits)
    std::vector<std::string> allowed;  // methods of the matching path, for Allow
    std::vector<std::pair<std::string, std::string>> params;
  };

  void add(std::vector<std::string> methods, std::string pattern, Handler handler, RouteOptions options = {});
  Match match(std::string_view method, std::string_view path) const;

 private:
  std::vector<Route> routes_;
};

// Signs and checks the session cookie: the session's compact JSON text in
// URL-safe Base64, a ".", and the HMAC-SHA256 of the first part under a key
// drawn when the codec is made.
class SessionCodec {
 public:
  // Key: 32 bytes from the platform's random source.
  SessionCodec();
  explicit SessionCodec(std::string key);

  // The longest cookie value decode reads; a browser keeps about 4 KB anyway.
  static constexpr std::size_t kMaxValueSize = 8192;

  // Empty when the session cannot be written, or its value would be longer than
  // decode reads back: a cookie the server could never read again is no session.
  std::string encode(const core::Json& session) const;
  // A JSON object when the cookie value carries a valid signature; nullopt otherwise.
  std::optional<core::Json> decode(std::string_view cookie_value) const;

 private:
  std::string key_;
  std::uint64_t id_;  // tells this key's decoded values from another codec's
};

inline constexpr std::string_view kSessionCookie = "tavrin_session";
inline constexpr std::size_t kMaxRequestBody = 2097152;

// The value of cookie `name` in a Cookie header; nullopt when absent.
std::optional<std::string> cookie_value(std::string_view cookie_header, std::string_view name);

// What a WebSocket endpoint receives. Calls come from the server's threads.
class WebSocketPeer {
 public:
  virtual ~WebSocketPeer() = default;
  // Queues a text message; safe from any thread. Ignored once closed.
  virtual void send_text(std::string message) = 0;
  // Closes the connection (a normal close); safe from any thread.
  virtual void close() = 0;
};

class WebSocketHandler {
 public:
  virtual ~WebSocketHandler() = default;
  virtual void on_open(std::shared_ptr<WebSocketPeer> peer) = 0;
  virtual void on_message(std::string message, bool binary) = 0;
  // Runs exactly once, whether the peer or the server closed.
  virtual void on_close() = 0;
  // The largest message this endpoint takes; a longer one fails the connection
  // (close code 1009). Never more than the server's own body cap.
  virtual std::size_t max_message_size() const { return kMaxRequestBody; }
};

// Asked for an upgrade request that passed the before-request hooks: a handler
// to accept it, or nullptr to refuse (the refusal response is then sent).
using WebSocketAcceptor = std::function<std::shared_ptr<WebSocketHandler>(Request&, Response& refusal)>;

class Application {
 public:
  Application();
  explicit Application(std::string session_key);
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // Routes; GET and POST before one path may be one route.
  void route(std::vector<std::string> methods, std::string pattern, Handler handler,
             RouteOptions options = {});
  void get(std::string pattern, Handler handler, RouteOptions options = {}) {
    route({"GET"}, std::move(pattern), std::move(handler), options);
  }
  void post(std::string pattern, Handler handler, RouteOptions options = {}) {
    route({"POST"}, std::move(pattern), std::move(handler), options);
  }

  // From now on the handlers of routes not marked on_io_thread run on `threads`
  // worker threads of the application's own, and handle() answers them with a
  // deferred response, so a slow handler holds no I/O thread of the server.
  // Session, before-request hooks and routing still run in handle(); the
  // after-request and teardown hooks run on the worker once the handler has
  // answered. The first call decides (0: handlers run inside handle());
  // the workers end with the application, after the handlers queued for them.
  void use_workers(int threads);
  int workers() const;
  // Runs `task` on the workers (on this thread when there are none), inside
  // the entry wrapper as `on_behalf_of` (its method and path), as a handler
  // there runs: for work a handler on the I/O thread starts and does not wait
  // for. A task that throws is logged as that request's handler would be.
  void run_on_workers(const Request& on_behalf_of, std::function<void()> task);

  // Before-request hooks run in registration order; the first that answers ends the request.
  void before_request(BeforeHook hook);
  // A before-request hook that runs ahead of every hook registered so far
  // (a feature's visibility answers before the request admission).
  void before_request_first(BeforeHook hook);
  // After-response hooks run on every response: handlers', refusals, errors and 404/405.
  void after_request(AfterHook hook);
  // Teardown hooks run once at the end of every request, whatever happened.
  void teardown_request(TeardownHook hook);
  // Runs when the server begins to stop (long-polls and push channels close here).
  void on_stopping(std::function<void()> hook);

  // WebSocket upgrades for exactly `path` (with or without one trailing "/");
  // every other path is refused, longer ones that begin with it included.
  void websocket(std::string path, WebSocketAcceptor acceptor);

  // Wraps the request entry: every handle() and handle_upgrade() runs its
  // whole pipeline inside `wrapper`, which calls `run` once to go on. Set while
  // the application is assembled, before it serves. One wrapper: a second call
  // keeps the first and answers false.
  using EntryWrapper = std::function<void(const Request& request, const std::function<void()>& run)>;
  bool wrap_entry(EntryWrapper wrapper);
  bool entry_wrapped() const { return static_cast<bool>(entry_); }

  // The pattern of the route that answers (method, path), as it was added
  // ("/api/session-reports/<rid>"); nullopt when no route matches the path or
  // the matching route does not take the method.
  std::optional<std::string> matched_rule(std::string_view method, std::string_view path) const;

  // The whole pipeline for one request: session, hooks, route, after and
  // teardown hooks. Never throws: a failing handler answers 500.
  Response handle(Request& request);

  // For an upgrade request: runs the before-request hooks and the acceptor.
  // Answers the handler to accept with, or nullptr and fills `refusal`
  // (after-request and teardown hooks have run on it).
  std::shared_ptr<WebSocketHandler> handle_upgrade(Request& request, Response& refusal);

  // The server calls this once as it begins to stop.
  void notify_stopping();

  // Answers `response` without routing, for a request the server refused
  // (one it could not read): after-request and teardown hooks still run.
  Response refuse(Request& request, Response response);
  // The same for a request whose header was read but that is refused anyway
  // (a body over the size cap): the admission comes first, so the
  // before-request hooks run on the header, and an answer of theirs (a foreign
  // Host, no session) replaces `response`.
  Response refuse_after_admission(Request& request, Response response);

  // The request log: one line per answered request in the common log form
  // ("127.0.0.1 - - \"GET /path?query HTTP/1.1\" 200 -"), at info level (5xx at
  // error), written to the "http" logger after every filter has rewritten it;
  // lines below the level are dropped.
  void add_request_log_filter(std::function<std::string(std::string)> filter);
  void set_request_log_level(core::log_hook::Level level) { log_level_ = level; }

  const SessionCodec& session_codec() const { return codec_; }

  // Cookie attributes: HttpOnly, SameSite Strict, Path /, host-only, no expiry, not Secure.
  static std::string session_cookie_header(std::string_view value);

 private:
  struct Workers;

  void load_session(Request& request) const;
  void finish(Request& request, Response& response);
  // Hooks and routing: an answer that ends the request early, or nullopt with
  // `route` set to the route whose handler answers.
  std::optional<Response> prepare(Request& request, const Router::Route*& route);
  Response run_handler(const Handler& handler, Request& request);
  // The handler's answer made final: a deferred one is chained into `outer`
  // (the hooks run when it completes), any other finished and completed into it.
  void settle(const std::shared_ptr<Request>& held, Response response,
              const std::shared_ptr<DeferredResponse>& outer);
  Response hand_to_workers(Request& request, const Router::Route& route);
  // `run` inside the entry wrapper as `request`, once whatever the wrapper does.
  void run_inside_entry(const Request& request, const std::function<void()>& run);
  Response handle_unwrapped(Request& request);
  std::shared_ptr<WebSocketHandler> handle_upgrade_unwrapped(Request& request, Response& refusal);

  SessionCodec codec_;
  Router router_;
  std::vector<BeforeHook> before_;
  std::vector<AfterHook> after_;
  std::vector<TeardownHook> teardown_;
  std::vector<std::function<void()>> stopping_;
  std::vector<std::pair<std::string, WebSocketAcceptor>> websockets_;
  EntryWrapper entry_;
  std::vector<std::function<std::string(std::string)>> log_filters_;
  core::log_hook::Level log_level_ = core::log_hook::Level::info;
  mutable std::mutex workers_mu_;
  bool workers_decided_ = false;
  std::atomic<Workers*> active_workers_{nullptr};  // workers_, read without the lock
  // Declared last: destroyed first, so the queued handlers still see every hook.
  std::unique_ptr<Workers> workers_;
};

// Whether the request's Content-Type names application/json (its parameters
// and letter case aside).
bool declares_json(const Request& request);

// Parses a JSON body strictly (no duplicate keys, no NaN, the body size cap);
// answers the reason on failure, empty on success.
std::string parse_json_body(std::string_view body, core::Json& out);

// Reads a body leniently, as the routes that validate what they are sent
// themselves do: the JSON it holds (read by parse_json_body's rules), or null
// when it is absent, not JSON or does not parse. Never throws.
core::Json lenient_json_body(std::string_view body);

// Percent-decodes `text`; with `plus_as_space` a "+" becomes a blank (query form).
std::string url_decode(std::string_view text, bool plus_as_space);

}  // namespace tavrin::app
