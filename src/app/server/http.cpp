#include "app/server/http.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <nlohmann/json.hpp>
#include <stop_token>
#include <thread>

#include "app/server/body_fields.h"
#include "app/server/crypto.h"
#include "core/log_hook.h"
#include "core/logging.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/processes.h"

namespace tavrin::app {

namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> out;
  std::size_t i = 0;
  if (!path.empty() && path[0] == '/') i = 1;
  while (true) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) {
      out.emplace_back(path.substr(i));
      break;
    }
    out.emplace_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

bool is_placeholder(const std::string& s) { return s.size() > 2 && s.front() == '<' && s.back() == '>'; }
bool is_rest(const std::string& s) { return s.rfind("<path:", 0) == 0 && s.back() == '>'; }
std::string placeholder_name(const std::string& s) {
  if (is_rest(s)) return s.substr(6, s.size() - 7);
  return s.substr(1, s.size() - 2);
}

std::string html_escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

// ---- Headers ----

std::optional<std::string> Headers::find(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (iequals(n, name)) return v;
  }
  return std::nullopt;
}

std::string Headers::get(std::string_view name) const { return find(name).value_or(std::string()); }

void Headers::set(std::string_view name, std::string value) {
  remove(name);
  fields_.emplace_back(std::string(name), std::move(value));
}

void Headers::add(std::string_view name, std::string value) {
  fields_.emplace_back(std::string(name), std::move(value));
}

void Headers::remove(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return iequals(f.first, name); });
}

// ---- Session ----

Session::Session() : data_(std::make_unique<core::Json>(core::Json::object())) {}
Session::~Session() = default;
Session::Session(Session&&) noexcept = default;
Session& Session::operator=(Session&&) noexcept = default;

core::Json& Session::mutable_data() {
  modified_ = true;
  return *data_;
}

void Session::clear() {
  *data_ = core::Json::object();
  modified_ = true;
}

// ---- Request ----

Request::Request() : json_(std::make_unique<core::Json>()) {}
Request::~Request() = default;
Request::Request(Request&&) noexcept = default;
Request& Request::operator=(Request&&) noexcept = default;

std::string Request::note(std::string_view key) const {
  for (const auto& [k, v] : notes) {
    if (k == key) return v;
  }
  return {};
}

void Request::set_note(std::string_view key, std::string value) {
  for (auto& [k, v] : notes) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  notes.emplace_back(std::string(key), std::move(value));
}

std::string Request::param(std::string_view name) const {
  for (const auto& [k, v] : params) {
    if (k == name) return v;
  }
  return {};
}

std::optional<std::string> Request::query_value(std::string_view name) const {
  std::string_view q = query;
  while (!q.empty()) {
    std::size_t amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    std::size_t eq = part.find('=');
    std::string key = url_decode(part.substr(0, eq), true);
    if (key == name) {
      return eq == std::string_view::npos ? std::string() : url_decode(part.substr(eq + 1), true);
    }
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

std::string url_decode(std::string_view text, bool plus_as_space) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%' && i + 2 < text.size()) {
      int h = hex(text[i + 1]), l = hex(text[i + 2]);
      if (h >= 0 && l >= 0) {
        out += static_cast<char>(h * 16 + l);
        i += 2;
        continue;
      }
    }
    out += (plus_as_space && c == '+') ? ' ' : c;
  }
  return out;
}

// ---- Response ----

Response Response::json(const core::Json& value, int status) {
  Response r;
  r.status = status;
  core::JsonWriteResult w = core::dump_json(value);
  if (!w.ok) {
    r.status = 500;
    r.body = "{\"ok\": false, \"message\": \"The answer could not be written.\"}";
  } else {
    r.body = std::move(w.text);
  }
  r.headers.set("Content-Type", "application/json");
  return r;
}

Response Response::text(int status, std::string body, std::string content_type) {
  Response r;
  r.status = status;
  r.body = std::move(body);
  r.headers.set("Content-Type", std::move(content_type));
  return r;
}

Response Response::standard(int status) {
  std::string reason(status_reason(status));
  std::string page = "<!doctype html>\n<html lang=en>\n<title>" + std::to_string(status) + " " +
                     html_escape(reason) + "</title>\n<h1>" + html_escape(reason) + "</h1>\n";
  return text(status, std::move(page), "text/html; charset=utf-8");
}

Response Response::download(BodyProducer producer, std::optional<std::uint64_t> length,
                            std::string content_type) {
  Response r;
  r.stream = std::move(producer);
  r.stream_length = length;
  r.headers.set("Content-Type", std::move(content_type));
  return r;
}

std::string_view status_reason(int status) {
  switch (status) {
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 409:
      return "Conflict";
    case 413:
      return "Request Entity Too Large";
    case 415:
      return "Unsupported Media Type";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Unknown";
  }
}

// ---- DeferredResponse ----

bool DeferredResponse::complete(Response r) {
  Sink sink;
  {
    std::lock_guard lock(mu_);
    if (done_) return false;
    done_ = true;
    fallback_.reset();
    if (!sink_) {
      value_ = std::move(r);
      return true;
    }
    sink = std::move(sink_);
  }
  sink(std::move(r));
  return true;
}

bool DeferredResponse::completed() const {
  std::lock_guard lock(mu_);
  return done_;
}

void DeferredResponse::on_complete(Sink sink) {
  std::optional<Response> ready;
  {
    std::lock_guard lock(mu_);
    if (!value_) {
      sink_ = std::move(sink);
      return;
    }
    ready = std::move(value_);
    value_.reset();
  }
  sink(std::move(*ready));
}

void DeferredResponse::begin_work() {
  std::lock_guard lock(mu_);
  working_ = true;
}

void DeferredResponse::end_work() {
  std::optional<Response> fallback;
  {
    std::lock_guard lock(mu_);
    working_ = false;
    if (done_ || !fallback_) return;
    fallback = std::move(fallback_);
    fallback_.reset();
  }
  complete(std::move(*fallback));
}

void DeferredResponse::abandon(Response fallback) {
  {
    std::lock_guard lock(mu_);
    if (done_) return;
    if (working_) {
      fallback_ = std::move(fallback);
      return;
    }
  }
  complete(std::move(fallback));
}

// ---- Router ----

void Router::add(std::vector<std::string> methods, std::string pattern, Handler handler,
                 RouteOptions options) {
  Route r;
  r.methods = std::move(methods);
  r.segments = split_path(pattern);
  r.pattern = std::move(pattern);
  r.handler = std::move(handler);
  r.options = options;
  routes_.push_back(std::move(r));
}

Router::Match Router::match(std::string_view method, std::string_view path) const {
  Match best;
  std::vector<std::string> segs = split_path(path);
  // Score: each fixed segment beats a placeholder at the same place, compared
  // left to right, so `/api/module/audio/status` wins over `<mod_id>`.
  std::vector<int> best_score;
  for (const Route& r : routes_) {
    // Most routes differ from the path in their segment count or a fixed
    // segment; they are passed over before anything is built for them.
    const bool rest_last = !r.segments.empty() && is_rest(r.segments.back());
    if (rest_last ? segs.size() < r.segments.size() : segs.size() != r.segments.size()) continue;
    bool differs = false;
    for (std::size_t k = 0; k < r.segments.size() && !differs; ++k) {
      const std::string& s = r.segments[k];
      differs = !is_placeholder(s) && s != segs[k];
    }
    if (differs) continue;
    std::vector<std::pair<std::string, std::string>> params;
    std::vector<int> score;
    bool ok = true;
    std::size_t i = 0;
    for (; i < r.segments.size(); ++i) {
      const std::string& s = r.segments[i];
      if (is_rest(s) && i + 1 == r.segments.size()) {
        if (i >= segs.size()) {
          ok = false;
          break;
        }
        std::string rest;
        for (std::size_t k = i; k < segs.size(); ++k) rest += (k > i ? "/" : "") + segs[k];
        if (rest.empty()) {
          ok = false;
          break;
        }
        params.emplace_back(placeholder_name(s), rest);
        score.push_back(0);
        i = segs.size();
        break;
      }
      if (i >= segs.size()) {
        ok = false;
        break;
      }
      if (is_placeholder(s)) {
        if (segs[i].empty()) {
          ok = false;
          break;
        }
        params.emplace_back(placeholder_name(s), segs[i]);
        score.push_back(1);
      } else if (s == segs[i]) {
        score.push_back(2);
      } else {
        ok = false;
        break;
      }
    }
    if (!ok || i != segs.size()) continue;
    best.path_matched = true;
    for (const auto& m : r.methods) {
      if (std::find(best.allowed.begin(), best.allowed.end(), m) == best.allowed.end())
        best.allowed.push_back(m);
    }
    bool method_ok = std::find(r.methods.begin(), r.methods.end(), method) != r.methods.end();
    if (!method_ok) continue;
    if (best.route == nullptr || score > best_score) {
      best.route = &r;
      best.params = std::move(params);
      best_score = std::move(score);
    }
  }
  return best;
}

// ---- Session cookie ----

namespace {

std::atomic<std::uint64_t> g_codec_ids{0};

// The last cookie value a thread decoded, with its answer: a client sends one
// session cookie with every request, and checking its signature and reading
// its text again would answer the same (decoding depends on the key alone).
// Matched in constant time, as the signature is.
struct LastDecoded {
  std::uint64_t codec = 0;
  std::string value;
  core::Json data;
};
thread_local LastDecoded t_last_decoded;

}  // namespace

SessionCodec::SessionCodec() : key_(random_bytes(32)), id_(++g_codec_ids) {
  if (key_.size() != 32) {
    // Without a key no cookie can be trusted; an empty key still signs, so the
    // sessions of this process would be forgeable: refuse every session instead.
    key_.clear();
  }
}

SessionCodec::SessionCodec(std::string key) : key_(std::move(key)), id_(++g_codec_ids) {}

std::string SessionCodec::encode(const core::Json& session) const {
  core::JsonWriteResult w = core::dump_json(session, core::JsonWriteOptions::compact_form());
  if (!w.ok || key_.empty()) return {};
  std::string payload = base64url_encode(w.text);
  std::string value = payload + "." + base64url_encode(hmac_sha256(key_, payload));
  if (value.size() > kMaxValueSize) return {};
  return value;
}

std::optional<core::Json> SessionCodec::decode(std::string_view value) const {
  if (key_.empty() || value.size() > kMaxValueSize) return std::nullopt;
  LastDecoded& last = t_last_decoded;
  if (last.codec == id_ && constant_time_equals(last.value, value)) return last.data;
  std::size_t dot = value.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string_view payload = value.substr(0, dot);
  std::optional<std::string> sig = base64url_decode(value.substr(dot + 1));
  if (!sig || !constant_time_equals(*sig, hmac_sha256(key_, payload))) return std::nullopt;
  std::optional<std::string> text = base64url_decode(payload);
  if (!text) return std::nullopt;
  core::Json out;
  if (!core::parse_json(*text, out).ok || !out.is_object()) return std::nullopt;
  last.codec = id_;
  last.value = std::string(value);
  last.data = out;
  return out;
}

std::optional<std::string> cookie_value(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    std::size_t semi = header.find(';');
    std::string_view part = header.substr(0, semi);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    std::size_t eq = part.find('=');
    if (eq != std::string_view::npos && part.substr(0, eq) == name) {
      std::string_view v = part.substr(eq + 1);
      while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return std::string(v);
    }
    if (semi == std::string_view::npos) break;
    header.remove_prefix(semi + 1);
  }
  return std::nullopt;
}

// ---- Application ----

// The handlers' own threads: a queue in arrival order, drained before the
// threads end. Every task catches its own failures.
struct Application::Workers {
  explicit Workers(int count) {
    for (int i = 0; i < count; ++i) threads.emplace_back([this](std::stop_token stop) { run(stop); });
  }

  void post(std::function<void()> task) {
    {
      std::lock_guard lock(mu);
      queue.push_back(std::move(task));
    }
    cv.notify_one();
  }

  void run(std::stop_token stop) {
    try {
      if (platform::installed())
        (void)platform::processes().set_current_thread_description("TavrinHttpWorker");
    } catch (...) {
      // The name only helps a debugger.
    }
    core::logging::run_guarded([&] {
      for (;;) {
        std::function<void()> task;
        {
          std::unique_lock lock(mu);
          // Woken by a task or the stop; the queue is emptied before the thread ends.
          if (!cv.wait(lock, stop, [&] { return !queue.empty(); })) return;
          task = std::move(queue.front());
          queue.pop_front();
        }
        task();
      }
    });
  }

  std::mutex mu;
  std::condition_variable_any cv;
  std::deque<std::function<void()>> queue;
  // Last: the threads end (and join) before the queue they read goes.
  std::vector<std::jthread> threads;
};

Application::Application() = default;
Application::Application(std::string session_key) : codec_(std::move(session_key)) {}
Application::~Application() = default;

void Application::use_workers(int threads) {
  std::lock_guard lock(workers_mu_);
  if (workers_decided_) return;
  workers_decided_ = true;
  if (threads <= 0) return;
  workers_ = std::make_unique<Workers>(threads);
  active_workers_.store(workers_.get());
}

int Application::workers() const {
  std::lock_guard lock(workers_mu_);
  return workers_ ? static_cast<int>(workers_->threads.size()) : 0;
}

void Application::route(std::vector<std::string> methods, std::string pattern, Handler handler,
                        RouteOptions options) {
  router_.add(std::move(methods), std::move(pattern), std::move(handler), options);
}
namespace {

bool mutating(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

// The refusal of a body the route cannot take; nullopt when it may run.
std::optional<Response> refused_body(const Request& request, BodyRule rule) {
  if (rule == BodyRule::any) return std::nullopt;
  const ObjectBody read = object_body(request.body);
  std::string message = read.reason();
  if (message.empty() && rule == BodyRule::none && !read.value.empty())
    message = "This request takes no body, but it was sent " + *unknown_fields(read.value, {}) + ".";
  if (message.empty()) return std::nullopt;
  return Response::json(core::Json{{"ok", false}, {"message", message}}, 400);
}

}  // namespace

void Application::before_request(BeforeHook hook) { before_.push_back(std::move(hook)); }
void Application::before_request_first(BeforeHook hook) { before_.insert(before_.begin(), std::move(hook)); }
void Application::after_request(AfterHook hook) { after_.push_back(std::move(hook)); }
void Application::teardown_request(TeardownHook hook) { teardown_.push_back(std::move(hook)); }
void Application::on_stopping(std::function<void()> hook) { stopping_.push_back(std::move(hook)); }
void Application::websocket(std::string path, WebSocketAcceptor acceptor) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  websockets_.emplace_back(std::move(path), std::move(acceptor));
}

void Application::notify_stopping() {
  for (auto& h : stopping_) {
    try {
      h();
    } catch (const std::exception& e) {
      core::log_hook::emit(core::log_hook::Level::error, "http",
                           std::string("stopping hook failed: ") + e.what());
    }
  }
}

std::string Application::session_cookie_header(std::string_view value) {
  std::string h = std::string(kSessionCookie) + "=" + std::string(value);
  if (value.empty()) h += "; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Max-Age=0";
  h += "; HttpOnly; Path=/; SameSite=Strict";
  return h;
}

void Application::load_session(Request& request) const {
  request.session = Session();
  std::string header = request.headers.get("Cookie");
  if (header.empty()) return;
  std::optional<std::string> v = cookie_value(header, kSessionCookie);
  if (!v) return;
  std::optional<core::Json> data = codec_.decode(*v);
  if (!data) return;
  request.session.mutable_data() = std::move(*data);
  request.session.set_modified(false);
}

bool declares_json(const Request& request) {
  const std::string ct = request.headers.get("Content-Type");
  std::string media = ct.substr(0, ct.find(';'));
  while (!media.empty() && media.back() == ' ') media.pop_back();
  return iequals(media, "application/json");
}

std::string parse_json_body(std::string_view body, core::Json& out) {
  core::JsonReadOptions opts;
  opts.max_bytes = kMaxRequestBody;
  core::JsonReadResult r = core::parse_json(body, out, opts);
  return r.ok ? std::string() : r.reason;
}

core::Json lenient_json_body(std::string_view body) {
  core::Json out;
  if (!parse_json_body(body, out).empty()) return nullptr;
  return out;
}

std::optional<Response> Application::prepare(Request& request, const Router::Route*& route) {
  route = nullptr;
  for (auto& hook : before_) {
    std::optional<Response> early = hook(request);
    if (early) return early;
  }
  Router::Match m = router_.match(request.method, request.path);
  if (m.route == nullptr) {
    if (!m.path_matched) return Response::standard(404);
    Response r = Response::standard(405);
    std::string allow;
    for (const auto& a : m.allowed) allow += (allow.empty() ? "" : ", ") + a;
    r.headers.set("Allow", allow);
    return r;
  }
  request.params = std::move(m.params);
  if (!m.route->options.strict_json && mutating(request.method)) {
    if (std::optional<Response> refused = refused_body(request, m.route->options.body)) return refused;
  }
  if (m.route->options.strict_json) {
    if (!declares_json(request)) return Response::standard(415);
    if (request.body.size() > kMaxRequestBody) return Response::standard(413);
    core::Json body;
    std::string reason = parse_json_body(request.body, body);
    if (!reason.empty()) {
      return Response::json(core::Json{{"ok", false}, {"message", "The request body is not valid JSON."}},
                            400);
    }
    request.mutable_json() = std::move(body);
  }
  route = m.route;
  return std::nullopt;
}

Response Application::run_handler(const Handler& handler, Request& request) {
  try {
    return handler(request);
  } catch (const std::exception& e) {
    core::log_hook::emit(core::log_hook::Level::error, "http",
                         "Exception on " + request.method + " " + request.path + ": " + e.what());
  } catch (...) {
    core::log_hook::emit(core::log_hook::Level::error, "http",
                         "Exception on " + request.method + " " + request.path + ": unknown");
  }
  return Response::standard(500);
}

void Application::add_request_log_filter(std::function<std::string(std::string)> filter) {
  log_filters_.push_back(std::move(filter));
}

Response Application::refuse(Request& request, Response response) {
  finish(request, response);
  return response;
}

Response Application::refuse_after_admission(Request& request, Response response) {
  try {
    load_session(request);
    for (auto& hook : before_) {
      std::optional<Response> early = hook(request);
      if (early) {
        response = std::move(*early);
        break;
      }
    }
  } catch (const std::exception& e) {
    core::log_hook::emit(core::log_hook::Level::error, "http",
                         "Exception on " + request.method + " " + request.path + ": " + e.what());
    response = Response::standard(500);
  }
  finish(request, response);
  return response;
}

void Application::finish(Request& request, Response& response) {
  if (request.session.modified()) {
    std::string value =
        request.session.data().empty() ? std::string() : codec_.encode(request.session.data());
    response.headers.add("Set-Cookie", session_cookie_header(value));
  }
  for (auto& hook : after_) {
    try {
      hook(request, response);
    } catch (const std::exception& e) {
      core::log_hook::emit(core::log_hook::Level::error, "http",
                           std::string("after-request hook failed: ") + e.what());
    }
  }
  using core::log_hook::Level;
  Level level = response.status >= 500 ? Level::error : Level::info;
  if (static_cast<int>(level) >= static_cast<int>(log_level_)) {
    std::string line = request.remote_address + " - - \"" + request.method + " " + request.target +
                       " HTTP/1.1\" " + std::to_string(response.status) + " -";
    for (auto& f : log_filters_) {
      try {
        std::string next = f(line);
        line = std::move(next);
      } catch (...) {
        // A filter that fails leaves the line as it stood.
      }
    }
    core::log_hook::emit(level, "http", std::move(line));
  }
  for (auto& hook : teardown_) {
    try {
      hook(request);
    } catch (const std::exception& e) {
      core::log_hook::emit(core::log_hook::Level::error, "http",
                           std::string("teardown hook failed: ") + e.what());
    }
  }
}

void Application::settle(const std::shared_ptr<Request>& held, Response response,
                         const std::shared_ptr<DeferredResponse>& outer) {
  if (response.deferred) {
    // Hooks run when the answer is known; the request lives until then.
    auto inner = std::move(response.deferred);
    inner->on_complete([this, held, outer](Response r) {
      finish(*held, r);
      outer->complete(std::move(r));
    });
    return;
  }
  finish(*held, response);
  outer->complete(std::move(response));
}

Response Application::hand_to_workers(Request& request, const Router::Route& route) {
  auto held = std::make_shared<Request>(std::move(request));
  auto outer = std::make_shared<DeferredResponse>();
  // A server that stops meanwhile waits for the handler instead of answering for it.
  outer->begin_work();
  active_workers_.load()->post([this, held, outer, handler = route.handler] {
    Response response;
    // The entry wrapper (the route label of a fault dump) covers the handler
    // on its worker as it covered the routing on the I/O thread.
    run_inside_entry(*held, [&] { response = run_handler(handler, *held); });
    try {
      settle(held, std::move(response), outer);
    } catch (...) {
      outer->complete(Response::standard(500));
    }
    outer->end_work();
  });
  Response r;
  r.deferred = outer;
  return r;
}

void Application::run_inside_entry(const Request& request, const std::function<void()>& run) {
  bool ran = false;
  std::function<void()> once = [&] {
    ran = true;
    run();
  };
  if (entry_) {
    try {
      entry_(request, once);
    } catch (...) {
    }
  }
  if (!ran) run();
}

void Application::run_on_workers(const Request& on_behalf_of, std::function<void()> task) {
  // Only what the entry wrapper and the log line read of the request goes along.
  auto as = std::make_shared<Request>();
  as->method = on_behalf_of.method;
  as->target = on_behalf_of.target;
  as->path = on_behalf_of.path;
  as->remote_address = on_behalf_of.remote_address;
  auto run = [this, as, task = std::move(task)] {
    run_inside_entry(*as, [&] {
      (void)run_handler(
          [&](Request&) {
            task();
            return Response();
          },
          *as);
    });
  };
  if (Workers* workers = active_workers_.load()) {
    workers->post(std::move(run));
  } else {
    run();
  }
}

Response Application::handle_unwrapped(Request& request) {
  std::optional<Response> answer;
  const Router::Route* route = nullptr;
  try {
    load_session(request);
    answer = prepare(request, route);
  } catch (const std::exception& e) {
    core::log_hook::emit(core::log_hook::Level::error, "http",
                         "Exception on " + request.method + " " + request.path + ": " + e.what());
    answer = Response::standard(500);
  } catch (...) {
    core::log_hook::emit(core::log_hook::Level::error, "http",
                         "Exception on " + request.method + " " + request.path + ": unknown");
    answer = Response::standard(500);
  }
  if (!answer && route) {
    if (active_workers_.load() && !route->options.on_io_thread) return hand_to_workers(request, *route);
    answer = run_handler(route->handler, request);
  }
  Response response = answer ? std::move(*answer) : Response::standard(500);
  if (response.deferred) {
    auto outer = std::make_shared<DeferredResponse>();
    settle(std::make_shared<Request>(std::move(request)), std::move(response), outer);
    Response r;
    r.deferred = outer;
    return r;
  }
  finish(request, response);
  return response;
}

std::shared_ptr<WebSocketHandler> Application::handle_upgrade_unwrapped(Request& request, Response& refusal) {
  std::shared_ptr<WebSocketHandler> handler;
  try {
    load_session(request);
    std::optional<Response> early;
    for (auto& hook : before_) {
      early = hook(request);
      if (early) break;
    }
    if (early) {
      refusal = std::move(*early);
    } else {
      refusal = Response::standard(404);
      for (auto& [path, acceptor] : websockets_) {
        if (request.path == path || request.path == path + "/") {
          handler = acceptor(request, refusal);
          break;
        }
      }
    }
  } catch (const std::exception& e) {
    core::log_hook::emit(core::log_hook::Level::error, "http", std::string("upgrade failed: ") + e.what());
    handler.reset();
    refusal = Response::standard(500);
  }
  // Hooks see the upgrade as a 101 answer, so teardown runs for it too.
  Response seen = handler ? Response::text(101, "") : std::move(refusal);
  finish(request, seen);
  if (!handler) refusal = std::move(seen);
  return handler;
}

bool Application::wrap_entry(EntryWrapper wrapper) {
  if (entry_ || !wrapper) return false;
  entry_ = std::move(wrapper);
  return true;
}

std::optional<std::string> Application::matched_rule(std::string_view method, std::string_view path) const {
  Router::Match m = router_.match(method, path);
  if (!m.route) return std::nullopt;
  return m.route->pattern;
}

Response Application::handle(Request& request) {
  if (!entry_) return handle_unwrapped(request);
  std::optional<Response> response;
  try {
    entry_(request, [&] { response = handle_unwrapped(request); });
  } catch (...) {
  }
  // A wrapper that failed before it went on still leaves the request answered.
  if (!response) response = handle_unwrapped(request);
  return std::move(*response);
}

std::shared_ptr<WebSocketHandler> Application::handle_upgrade(Request& request, Response& refusal) {
  if (!entry_) return handle_upgrade_unwrapped(request, refusal);
  std::optional<std::shared_ptr<WebSocketHandler>> handler;
  try {
    entry_(request, [&] { handler = handle_upgrade_unwrapped(request, refusal); });
  } catch (...) {
  }
  if (!handler) handler = handle_upgrade_unwrapped(request, refusal);
  return *handler;
}

}  // namespace tavrin::app
