// Simulated Http: the web services of the simulated PC's internet. The "http"
// state document (or, until a test writes one, the profile's "http" section)
// models each host with its routes; an exchange looks the host up, records the
// request, and answers from the first matching route at the route's rate on
// the sim clock, or fails as its fault says. Nothing leaves the machine.
#include <algorithm>
#include <array>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <zlib.h>

#include "base64.h"
#include "sim_context.h"
#include "sim_tools.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/http.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/sim/http_control.h"

namespace tavrin::platform::sim {

namespace {

using nlohmann::json;

constexpr std::size_t kKeptRequests = 200;

const std::array<const char*, 7> kFaults = {
    "none", "name_not_resolved", "cannot_connect", "timeout", "tls_failure", "reset", "hang"};

std::string fault_name(SimHttpFault f) { return kFaults[static_cast<std::size_t>(f)]; }

SimHttpFault fault_of(const json& j) {
  const std::string name = j.is_string() ? j.get<std::string>() : std::string("none");
  for (std::size_t i = 0; i < kFaults.size(); ++i)
    if (name == kFaults[i]) return static_cast<SimHttpFault>(i);
  return SimHttpFault::none;
}

bool valid_utf8_ascii(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

json route_json(const SimHttpRoute& r) {
  json headers = json::array();
  for (const HttpHeader& h : r.headers) headers.push_back({h.name, h.value});
  json j = {{"method", r.method},           {"path", r.path},
            {"prefix", r.prefix},           {"status", r.status},
            {"headers", headers},           {"rate", r.rate_bytes_per_s},
            {"fault", fault_name(r.fault)}, {"after_bytes", r.after_bytes}};
  if (valid_utf8_ascii(r.body)) {
    j["body"] = r.body;
  } else {
    j["body_base64"] = base64_encode(r.body);
  }
  if (r.generated_size) j["generated_size"] = *r.generated_size;
  if (r.size_query) j["size_query"] = *r.size_query;
  if (r.setup_program) j["setup_program"] = true;
  if (r.redirect) j["redirect"] = *r.redirect;
  if (r.count) j["count"] = *r.count;
  if (r.query) j["query"] = *r.query;
  return j;
}

json host_json(const SimHttpHost& h) {
  json routes = json::array();
  for (const SimHttpRoute& r : h.routes) routes.push_back(route_json(r));
  return {{"fault", fault_name(h.fault)}, {"routes", routes}};
}

void update(const std::string& root, const std::function<void(json&)>& fn) {
  StateFile(root + "/state/http.json").update([&](json& doc) {
    if (!doc.is_object()) doc = json::object();
    fn(doc);
    return true;
  });
}

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// The value of `key` in the query of `target` ("/__down?bytes=10").
std::optional<std::uint64_t> query_number(const std::string& target, const std::string& key) {
  const auto q = target.find('?');
  if (q == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(target).substr(q + 1);
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    const auto eq = pair.find('=');
    if (eq != std::string_view::npos && pair.substr(0, eq) == key) {
      const std::string_view v = pair.substr(eq + 1);
      if (v.empty() || v.size() > 19 ||
          !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
      return std::stoull(std::string(v));
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

// The query of `target`: the text after "?", "" for none.
std::string query_of(const std::string& target) {
  const auto q = target.find('?');
  return q == std::string::npos ? std::string() : target.substr(q + 1);
}

// A gzip or zlib stream, else a raw deflate stream, inflated; nullopt when it is neither.
std::optional<std::string> inflate_body(const std::string& in) {
  for (const int bits : {15 + 32, -15}) {
    z_stream z{};
    if (inflateInit2(&z, bits) != Z_OK) return std::nullopt;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    std::string out;
    char buf[16384];
    int rc = Z_OK;
    while (rc == Z_OK) {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      rc = inflate(&z, Z_NO_FLUSH);
      out.append(buf, sizeof buf - z.avail_out);
      if (rc == Z_BUF_ERROR && z.avail_in == 0) break;
    }
    inflateEnd(&z);
    if (rc == Z_STREAM_END) return out;
  }
  return std::nullopt;
}

// A gzip or deflate body decoded in place, its Content-Encoding and
// Content-Length dropped; false when the body does not decode.
bool undo_content_encoding(std::vector<HttpHeader>& headers, std::string& body) {
  auto enc = std::find_if(headers.begin(), headers.end(),
                          [](const HttpHeader& h) { return lower(h.name) == "content-encoding"; });
  if (enc == headers.end()) return true;
  const std::string coding = lower(enc->value);
  if (coding != "gzip" && coding != "deflate" && coding != "x-gzip") return true;
  std::optional<std::string> plain = inflate_body(body);
  if (!plain) return false;
  body = std::move(*plain);
  std::erase_if(headers, [](const HttpHeader& h) {
    return lower(h.name) == "content-encoding" || lower(h.name) == "content-length";
  });
  return true;
}

class SimHttp final : public Http {
 public:
  explicit SimHttp(std::shared_ptr<SimContext> ctx) : ctx_(std::move(ctx)), state_(ctx_->state("http")) {}

  WinError exchange(const HttpExchange& x, HttpSink& sink) override {
    const json hosts = this->hosts();
    const auto host_it = hosts.find(x.address.host);
    // A host the internet does not model does not resolve.
    if (host_it == hosts.end() || !host_it->is_object()) return http_err::name_not_resolved;
    const json& host = *host_it;
    switch (fault_of(host.value("fault", json("none")))) {
      case SimHttpFault::name_not_resolved:
        return http_err::name_not_resolved;
      case SimHttpFault::cannot_connect:
        return http_err::cannot_connect;
      case SimHttpFault::tls_failure:
        if (x.address.scheme == "https") return http_err::secure_failure;
        break;
      default:
        break;
    }
    record(x);
    if (x.stop.stop_requested()) return http_err::operation_cancelled;

    const std::string path = x.address.target.substr(0, x.address.target.find('?'));
    std::optional<std::size_t> index;
    const json routes = host.value("routes", json::array());
    for (std::size_t i = 0; i < routes.size(); ++i) {
      const json& r = routes[i];
      const std::string method = r.value("method", std::string("GET"));
      if (method != "*" && method != x.method) continue;
      const std::string want = r.value("path", std::string("/"));
      const bool match = r.value("prefix", false) ? path.compare(0, want.size(), want) == 0 : path == want;
      if (!match) continue;
      if (r.contains("count") && r["count"].is_number_integer() && r["count"].get<int>() <= 0) continue;
      if (r.contains("query") && r["query"].is_string() &&
          r["query"].get<std::string>() != query_of(x.address.target))
        continue;
      index = i;
      break;
    }
    if (!index) return answer(x, sink, 404, {}, "Not Found", SimHttpFault::none, 0, 0);
    const json& route = routes[*index];
    if (route.contains("count")) take_one(x.address.host, *index);

    const SimHttpFault fault = fault_of(route.value("fault", json("none")));
    if (fault == SimHttpFault::name_not_resolved) return http_err::name_not_resolved;
    if (fault == SimHttpFault::cannot_connect) return http_err::cannot_connect;
    if (fault == SimHttpFault::tls_failure && x.address.scheme == "https") return http_err::secure_failure;

    const double rate = route.value("rate", 0.0);
    // The upload moves at the route's rate before anything is answered.
    if (x.body && rate > 0) {
      if (!platform::clock().sleep_ns(
              static_cast<std::int64_t>(static_cast<double>(x.body->size()) / rate * 1e9), x.stop))
        return http_err::operation_cancelled;
    }

    int status = route.value("status", 200);
    std::vector<HttpHeader> headers;
    for (const json& h : route.value("headers", json::array()))
      if (h.is_array() && h.size() == 2 && h[0].is_string() && h[1].is_string())
        headers.push_back({h[0].get<std::string>(), h[1].get<std::string>()});
    if (route.contains("redirect") && route["redirect"].is_string()) {
      if (status < 300 || status > 399) status = 302;
      headers.push_back({"Location", route["redirect"].get<std::string>()});
    }
    std::string body;
    std::uint64_t generated = 0;
    const bool generate = route.contains("generated_size") || route.contains("size_query");
    if (generate) {
      std::optional<std::uint64_t> size;
      if (route.contains("size_query"))
        size = query_number(x.address.target, route["size_query"].get<std::string>());
      if (route.contains("generated_size")) {
        const auto cap = route["generated_size"].get<std::uint64_t>();
        size = size ? std::min(*size, cap) : cap;
      }
      generated = size.value_or(0);
    } else if (route.value("setup_program", false)) {
      std::ifstream in(installed_simtool(*ctx_), std::ios::binary);
      if (!in) return answer(x, sink, 404, {}, "Not Found", SimHttpFault::none, 0, 0);
      body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } else if (route.contains("body_base64")) {
      body = base64_decode(route.value("body_base64", std::string())).value_or(std::string());
    } else {
      body = route.value("body", std::string());
    }
    if (x.decompress && !generate) {
      // The content encoding undone, as WinHTTP's decompression gives the body.
      if (!undo_content_encoding(headers, body)) return http_err::invalid_server_response;
    }
    return answer(x, sink, status, std::move(headers), body, fault,
                  route.value("after_bytes", std::uint64_t{0}), generate ? generated : body.size(), generate,
                  rate);
  }

 private:
  // The profile's hosts with the state's over them (a host of the state
  // replaces the profile's of that name; "replaced" drops the profile's).
  json hosts() const {
    json out = json::object();
    auto doc = state_.read_shared();
    const bool replaced = doc->is_object() && doc->value("replaced", false);
    const json& section = ctx_->section("http");
    if (!replaced && section.is_object())
      if (auto it = section.find("hosts"); it != section.end() && it->is_object()) out = *it;
    if (doc->is_object())
      if (auto it = doc->find("hosts"); it != doc->end() && it->is_object())
        for (const auto& [name, host] : it->items()) out[name] = host;
    return out;
  }

  void take_one(const std::string& host, std::size_t index) {
    const json seed = hosts()[host];
    state_.update([&](json& doc) {
      if (!doc.is_object()) doc = json::object();
      if (!doc.contains("hosts") || !doc["hosts"].is_object()) doc["hosts"] = json::object();
      if (!doc["hosts"].contains(host)) doc["hosts"][host] = seed;
      json& r = doc["hosts"][host]["routes"][index];
      if (r.contains("count") && r["count"].is_number_integer()) r["count"] = r["count"].get<int>() - 1;
      return true;
    });
  }

  // The machine's proxy setting: the state's, else the profile's; none by default.
  json machine_proxy() const {
    auto doc = state_.read_shared();
    if (doc->is_object())
      if (auto it = doc->find("proxy"); it != doc->end()) return it->is_string() ? *it : json();
    const json& section = ctx_->section("http");
    if (section.is_object())
      if (auto it = section.find("proxy"); it != section.end() && it->is_string()) return *it;
    return json();
  }

  void record(const HttpExchange& x) {
    json headers = json::array();
    if (!x.user_agent.empty()) headers.push_back({"User-Agent", x.user_agent});
    for (const HttpHeader& h : x.headers) headers.push_back({h.name, h.value});
    if (x.body) headers.push_back({"Content-Length", std::to_string(x.body->size())});
    json entry = {{"method", x.method},
                  {"url", x.address.text()},
                  {"headers", headers},
                  {"body_length", x.body ? x.body->size() : 0},
                  {"system_proxy", x.use_system_proxy},
                  {"proxy", x.use_system_proxy ? machine_proxy() : json()}};
    if (x.body && x.body->size() <= kRecordedBodyMax) entry["body_base64"] = base64_encode(*x.body);
    state_.update([&](json& doc) {
      if (!doc.is_object()) doc = json::object();
      json& list = doc["requests"];
      if (!list.is_array()) list = json::array();
      list.push_back(entry);
      if (list.size() > kKeptRequests) list.erase(list.begin(), list.begin() + (list.size() - kKeptRequests));
      return true;
    });
  }

  // Sends the head and the body (inline, or generated), failing as `fault` says.
  WinError answer(const HttpExchange& x, HttpSink& sink, int status, std::vector<HttpHeader> headers,
                  const std::string& body, SimHttpFault fault, std::uint64_t after, std::uint64_t size,
                  bool generated = false, double rate = 0) {
    const std::int64_t receive_ns = static_cast<std::int64_t>(x.receive_timeout_ms) * 1000000;
    const bool mid_body = after > 0;
    if (!mid_body) {
      if (fault == SimHttpFault::hang) return hang(x);
      if (fault == SimHttpFault::timeout) return time_out(x, receive_ns);
      if (fault == SimHttpFault::reset) return http_err::connection_error;
    }
    const bool has_length = std::any_of(headers.begin(), headers.end(), [](const HttpHeader& h) {
      return lower(h.name) == "content-length" || lower(h.name) == "transfer-encoding";
    });
    if (!has_length) headers.push_back({"Content-Length", std::to_string(size)});
    if (!sink.head(status, std::move(headers))) return err::success;
    if (x.method == "HEAD") return err::success;
    const std::uint64_t end = (mid_body && fault != SimHttpFault::none) ? std::min(after, size) : size;
    std::uint64_t sent = 0;
    std::string piece;
    while (sent < end) {
      if (x.stop.stop_requested()) return http_err::operation_cancelled;
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(x.read_size, end - sent));
      if (rate > 0 &&
          !platform::clock().sleep_ns(static_cast<std::int64_t>(static_cast<double>(n) / rate * 1e9), x.stop))
        return http_err::operation_cancelled;
      piece = generated ? generated_body(sent, n) : body.substr(static_cast<std::size_t>(sent), n);
      sent += n;
      if (!sink.data(piece)) return err::success;
    }
    if (mid_body) {
      if (fault == SimHttpFault::hang) return hang(x);
      if (fault == SimHttpFault::timeout) return time_out(x, receive_ns);
      if (fault == SimHttpFault::reset) return http_err::connection_error;
    }
    return err::success;
  }

  static WinError hang(const HttpExchange& x) {
    platform::clock().sleep_ns(std::numeric_limits<std::int64_t>::max() / 4, x.stop);
    return http_err::operation_cancelled;
  }

  static WinError time_out(const HttpExchange& x, std::int64_t receive_ns) {
    if (receive_ns <= 0) return hang(x);
    return platform::clock().sleep_ns(receive_ns, x.stop) ? http_err::timeout : http_err::operation_cancelled;
  }

  std::shared_ptr<SimContext> ctx_;
  StateFile state_;
};

}  // namespace

std::unique_ptr<platform::Http> make_http(std::shared_ptr<SimContext> ctx) {
  return std::make_unique<SimHttp>(std::move(ctx));
}

std::string generated_body(std::uint64_t offset, std::size_t size) {
  std::string out(size, '\0');
  std::uint64_t v = offset % 251;
  for (std::size_t i = 0; i < size; ++i) {
    out[i] = static_cast<char>(v);
    if (++v == 251) v = 0;
  }
  return out;
}

void set_http_hosts(const std::string& root, const std::vector<SimHttpHost>& hosts) {
  json all = json::object();
  for (const SimHttpHost& h : hosts) all[lower(h.host)] = host_json(h);
  update(root, [&](json& doc) {
    doc["hosts"] = all;
    doc["replaced"] = true;
  });
}

void set_http_host(const std::string& root, const SimHttpHost& host) {
  update(root, [&](json& doc) {
    if (!doc.contains("hosts") || !doc["hosts"].is_object()) doc["hosts"] = json::object();
    doc["hosts"][lower(host.host)] = host_json(host);
  });
}

std::vector<SimHttpRequest> http_requests(const std::string& root) {
  const json doc = StateFile(root + "/state/http.json").read();
  std::vector<SimHttpRequest> out;
  if (!doc.is_object() || !doc.contains("requests")) return out;
  for (const json& e : doc["requests"]) {
    SimHttpRequest r;
    r.method = e.value("method", std::string());
    r.url = e.value("url", std::string());
    for (const json& h : e.value("headers", json::array()))
      r.headers.push_back({h[0].get<std::string>(), h[1].get<std::string>()});
    r.body_length = e.value("body_length", std::uint64_t{0});
    if (e.contains("body_base64") && e["body_base64"].is_string())
      r.body = base64_decode(e["body_base64"].get<std::string>());
    r.system_proxy = e.value("system_proxy", false);
    if (e.contains("proxy") && e["proxy"].is_string()) r.proxy = e["proxy"].get<std::string>();
    out.push_back(std::move(r));
  }
  return out;
}

void set_http_proxy(const std::string& root, const std::optional<std::string>& proxy) {
  update(root, [&](json& doc) { doc["proxy"] = proxy ? json(*proxy) : json(); });
}

void clear_http_requests(const std::string& root) {
  update(root, [](json& doc) { doc["requests"] = json::array(); });
}

}  // namespace tavrin::platform::sim
