// What every backend of the Http facility does the same way: address parsing,
// schemes, the allow-list at every hop, the redirect loop with its hop limit,
// the size cap and the deadlines. A backend only performs one exchange.
#include "tavrin/platform/http.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <mutex>

#include "tavrin/platform/clock.h"
#include "tavrin/platform/platform.h"

namespace tavrin::platform {

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// Control characters, blanks and anything outside ASCII have no place in an
// address the client sends.
bool clean(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x7F;
  });
}

bool host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

std::uint16_t default_port(std::string_view scheme) { return scheme == "https" ? 443 : 80; }

// Splits "host[:port]" (no user information) into a checked host and port.
bool split_authority(std::string_view authority, std::string_view scheme, HttpAddress& out) {
  std::string_view host = authority;
  std::string_view port;
  if (!host.empty() && host.front() == '[') {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    const std::string_view rest = host.substr(close + 1);
    host = host.substr(0, close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
    }
    const std::string_view inner = host.substr(1, host.size() - 2);
    if (inner.empty() || !std::all_of(inner.begin(), inner.end(), [](char c) {
          return (c >= '0' && c <= '9') || (lower(c) >= 'a' && lower(c) <= 'f') || c == ':' || c == '.';
        }))
      return false;
  } else if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  std::string h = lowered(host);
  if (h.empty()) return false;
  if (h.front() != '[' && !std::all_of(h.begin(), h.end(), host_char)) return false;
  out.host = std::move(h);
  out.port = default_port(scheme);
  if (authority.find(':') != std::string_view::npos && (host.front() != '[' || !port.empty())) {
    if (port.empty() || port.size() > 5) return false;
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) return false;
    out.port = static_cast<std::uint16_t>(value);
  }
  return true;
}

}  // namespace

const char* outcome_name(HttpOutcome outcome) {
  switch (outcome) {
    case HttpOutcome::completed:
      return "completed";
    case HttpOutcome::transport:
      return "transport";
    case HttpOutcome::too_many_redirects:
      return "too_many_redirects";
    case HttpOutcome::scheme_not_allowed:
      return "scheme_not_allowed";
    case HttpOutcome::host_not_allowed:
      return "host_not_allowed";
    case HttpOutcome::too_large:
      return "too_large";
    case HttpOutcome::deadline:
      return "deadline";
    case HttpOutcome::cancelled:
      return "cancelled";
    case HttpOutcome::stopped:
      return "stopped";
  }
  return "unknown";
}

std::optional<std::string> HttpHead::header(std::string_view name) const {
  for (const HttpHeader& h : headers)
    if (iequals(h.name, name)) return h.value;
  return std::nullopt;
}

std::optional<std::uint64_t> HttpHead::content_length() const {
  std::optional<std::uint64_t> found;
  for (const HttpHeader& h : headers) {
    if (!iequals(h.name, "Content-Length")) continue;
    std::string_view v = h.value;
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    std::uint64_t n = 0;
    if (v.empty() || v.size() > 19 ||
        !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    std::from_chars(v.data(), v.data() + v.size(), n);
    if (found && *found != n) return std::nullopt;
    found = n;
  }
  return found;
}

std::string HttpAddress::text() const {
  std::string out = scheme + "://" + host;
  if (port != default_port(scheme)) out += ":" + std::to_string(port);
  return out + target;
}

ParsedHttpAddress parse_http_address(std::string_view url) {
  ParsedHttpAddress r;
  if (!clean(url)) {
    r.error = HttpAddressError::malformed;
    return r;
  }
  const auto colon = url.find("://");
  if (colon == std::string_view::npos || colon == 0) {
    r.error = HttpAddressError::malformed;
    return r;
  }
  const std::string scheme = lowered(url.substr(0, colon));
  if (!std::all_of(scheme.begin(), scheme.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
      })) {
    r.error = HttpAddressError::malformed;
    return r;
  }
  if (scheme != "https" && scheme != "http") {
    r.error = HttpAddressError::scheme;
    return r;
  }
  std::string_view rest = url.substr(colon + 3);
  if (rest.find('#') != std::string_view::npos) {
    r.error = HttpAddressError::fragment;
    return r;
  }
  const auto end = rest.find_first_of("/?");
  const std::string_view authority = rest.substr(0, end);
  if (authority.find('@') != std::string_view::npos) {
    r.error = HttpAddressError::user_info;
    return r;
  }
  r.address.scheme = scheme;
  if (!split_authority(authority, scheme, r.address)) {
    r.error = HttpAddressError::malformed;
    return r;
  }
  std::string target = end == std::string_view::npos ? std::string("/") : std::string(rest.substr(end));
  if (target.front() == '?') target.insert(target.begin(), '/');
  r.address.target = std::move(target);
  return r;
}

ParsedHttpAddress resolve_http_location(const HttpAddress& base, std::string_view location) {
  while (!location.empty() && (location.front() == ' ' || location.front() == '\t'))
    location.remove_prefix(1);
  while (!location.empty() && (location.back() == ' ' || location.back() == '\t')) location.remove_suffix(1);
  if (const auto hash = location.find('#'); hash != std::string_view::npos)
    location = location.substr(0, hash);
  ParsedHttpAddress r;
  if (location.empty() || !clean(location)) {
    r.error = HttpAddressError::malformed;
    return r;
  }
  if (location.find("://") != std::string_view::npos && location.find("://") < location.find_first_of("/?")) {
    return parse_http_address(location);
  }
  if (location.size() >= 2 && location[0] == '/' && location[1] == '/')
    return parse_http_address(base.scheme + ":" + std::string(location));
  // A scheme without "//" ("javascript:x", "mailto:a") is no http address.
  if (const auto c = location.find(':'); c != std::string_view::npos && c < location.find_first_of("/?")) {
    r.error = HttpAddressError::scheme;
    return r;
  }
  r.address = base;
  if (location.front() == '/') {
    r.address.target = std::string(location);
  } else if (location.front() == '?') {
    r.address.target = base.target.substr(0, base.target.find('?')) + std::string(location);
  } else {
    const std::string path = base.target.substr(0, base.target.find('?'));
    r.address.target = path.substr(0, path.rfind('/') + 1) + std::string(location);
  }
  return r;
}

namespace {

// The common part's sink around the caller's callbacks: it holds back the
// head of a redirect it will follow, applies the size cap, splits pieces to
// the read size, and stops on a deadline seen between pieces.
class Recorder final : public HttpSink {
 public:
  Recorder(const HttpRequest& r, HttpResult& result, std::stop_source& inner, std::atomic<int>& why)
      : r_(r), result_(result), inner_(inner), why_(why) {}

  bool following = false;    // the answer is a redirect that will be followed
  bool head_seen = false;    // head() ran for this exchange
  bool caller_stop = false;  // a callback answered false
  bool too_large = false;
  bool cut = false;     // a sink call answered false
  HttpAddress address;  // the address of this exchange
  platform::TimerHandle body_timer;

  bool head(int status, std::vector<HttpHeader> headers) override {
    const bool go = on_head(status, std::move(headers));
    cut = cut || !go;
    return go;
  }

  bool data(std::string_view piece) override {
    const bool go = on_data(piece);
    cut = cut || !go;
    return go;
  }

 private:
  bool on_head(int status, std::vector<HttpHeader> headers) {
    head_seen = true;
    result_.head = HttpHead{status, std::move(headers), address.text(), std::nullopt};
    const bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    const auto location = result_.head.header("Location");
    if (redirect && location) {
      if (r_.follow_redirects) {
        following = true;
        return false;  // its body is never read
      }
      result_.head.location = location;
    }
    if (r_.max_bytes && r_.refuse_large_content_length) {
      if (const auto length = result_.head.content_length(); length && *length > *r_.max_bytes) {
        too_large = true;
        return false;
      }
    }
    if (r_.body_deadline_ns) {
      std::stop_source inner = inner_;
      std::atomic<int>* why = &why_;
      body_timer = platform::clock().create_timer(*r_.body_deadline_ns, [inner, why]() mutable {
        int none = 0;
        why->compare_exchange_strong(none, 1);
        inner.request_stop();
      });
      body_started_ns_ = platform::clock().monotonic_ns();
    }
    if (r_.on_head && !r_.on_head(result_.head)) {
      caller_stop = true;
      return false;
    }
    return true;
  }

  bool on_data(std::string_view piece) {
    const std::size_t step = std::max<std::size_t>(1, r_.read_size);
    while (!piece.empty()) {
      if (past_deadline()) return false;
      const std::string_view part = piece.substr(0, step);
      piece.remove_prefix(part.size());
      if (r_.max_bytes && result_.bytes + part.size() > *r_.max_bytes) {
        too_large = true;
        return false;
      }
      result_.bytes += part.size();
      if (r_.on_body && !r_.on_body(part)) {
        caller_stop = true;
        return false;
      }
    }
    return !past_deadline();
  }

  bool past_deadline() {
    if (why_.load() != 0 || inner_.stop_requested()) return true;
    const std::int64_t now = platform::clock().monotonic_ns();
    int none = 0;
    if (r_.deadline_ns && now >= *r_.deadline_ns) {
      why_.compare_exchange_strong(none, 1);
      return true;
    }
    if (r_.body_deadline_ns && body_started_ns_ && now - *body_started_ns_ >= *r_.body_deadline_ns) {
      why_.compare_exchange_strong(none, 1);
      return true;
    }
    return false;
  }

  const HttpRequest& r_;
  HttpResult& result_;
  std::stop_source& inner_;
  std::atomic<int>& why_;  // 0 running, 1 a deadline passed, 2 the caller's stop
  std::optional<std::int64_t> body_started_ns_;
};

bool host_allowed(const HttpRequest& r, const std::string& host) {
  if (r.allowed_hosts.empty()) return true;
  return std::any_of(r.allowed_hosts.begin(), r.allowed_hosts.end(),
                     [&](const std::string& h) { return lowered(h) == host; });
}

HttpResult refused(HttpOutcome outcome, WinError error = err::success) {
  HttpResult r;
  r.outcome = outcome;
  r.error = error;
  return r;
}

HttpResult address_refusal(HttpAddressError e) {
  if (e == HttpAddressError::scheme) return refused(HttpOutcome::scheme_not_allowed);
  return refused(HttpOutcome::transport, http_err::invalid_url);
}

}  // namespace

HttpResult Http::send(const HttpRequest& r) {
  const ParsedHttpAddress first = parse_http_address(r.url);
  if (first.error != HttpAddressError::none) return address_refusal(first.error);
  if (first.address.scheme == "http" && !r.allow_http) return refused(HttpOutcome::scheme_not_allowed);
  if (!host_allowed(r, first.address.host)) return refused(HttpOutcome::host_not_allowed);

  HttpResult result;
  std::stop_source inner;
  std::atomic<int> why{0};
  std::stop_callback on_stop(r.stop, [&] {
    int none = 0;
    why.compare_exchange_strong(none, 2);
    inner.request_stop();
  });
  platform::TimerHandle deadline_timer;
  if (r.deadline_ns) {
    const std::int64_t left = *r.deadline_ns - platform::clock().monotonic_ns();
    if (left <= 0) return refused(HttpOutcome::deadline);
    deadline_timer = platform::clock().create_timer(left, [&] {
      int none = 0;
      why.compare_exchange_strong(none, 1);
      inner.request_stop();
    });
  }

  HttpAddress address = first.address;
  std::string method = r.method.empty() ? std::string("GET") : r.method;
  const std::string* body = r.body.empty() ? nullptr : &r.body;
  for (int hop = 0;; ++hop) {
    HttpExchange x;
    x.method = method;
    x.address = address;
    x.user_agent = r.user_agent;
    if (body && r.content_type) x.headers.push_back({"Content-Type", *r.content_type});
    for (const HttpHeader& h : r.headers) x.headers.push_back(h);
    x.body = body;
    x.use_system_proxy = r.use_system_proxy;
    x.resolve_timeout_ms = r.resolve_timeout_ms;
    x.connect_timeout_ms = r.connect_timeout_ms;
    x.send_timeout_ms = r.send_timeout_ms;
    x.receive_timeout_ms = r.receive_timeout_ms;
    x.read_size = std::max<std::size_t>(1, r.read_size);
    x.stop = inner.get_token();
    x.decompress = r.decompress;

    Recorder rec(r, result, inner, why);
    rec.address = address;
    const WinError rc = inner.stop_requested() ? http_err::operation_cancelled : exchange(x, rec);
    rec.body_timer.cancel();
    // An answer read to its end is complete, even when a deadline fell due
    // just after its last piece.
    if (rc == err::success && !rec.cut && !rec.following) {
      result.outcome = HttpOutcome::completed;
      return result;
    }
    const int reason = why.load();
    if (reason == 2) {
      result.outcome = HttpOutcome::cancelled;
      return result;
    }
    if (reason == 1) {
      result.outcome = HttpOutcome::deadline;
      return result;
    }
    if (rec.too_large) {
      result.outcome = HttpOutcome::too_large;
      return result;
    }
    if (rec.caller_stop) {
      result.outcome = HttpOutcome::stopped;
      return result;
    }
    if (rc != err::success && !rec.following) {
      result.outcome = HttpOutcome::transport;
      result.error = rc;
      return result;
    }
    if (!rec.following) {
      result.outcome = HttpOutcome::completed;
      return result;
    }
    // A redirect to follow: every hop is checked as the first address was.
    if (hop + 1 > r.max_redirects) {
      result.outcome = HttpOutcome::too_many_redirects;
      return result;
    }
    const ParsedHttpAddress next = resolve_http_location(address, *result.head.header("Location"));
    if (next.error != HttpAddressError::none) {
      HttpResult out = address_refusal(next.error);
      out.head = result.head;
      return out;
    }
    if (next.address.scheme == "http" && (address.scheme == "https" || !r.allow_http)) {
      result.outcome = HttpOutcome::scheme_not_allowed;
      return result;
    }
    if (!host_allowed(r, next.address.host)) {
      result.outcome = HttpOutcome::host_not_allowed;
      return result;
    }
    if (result.head.status == 303 && method != "GET" && method != "HEAD") {
      method = "GET";
      body = nullptr;
    }
    address = next.address;
  }
}

}  // namespace tavrin::platform
