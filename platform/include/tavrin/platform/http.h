// Facility: Http. The HTTPS client of the system, as WinHTTP gives it: one
// request per call with its options (method, headers, body, redirects followed
// with a hop limit or refused, plain http allowed or not, a host allow-list,
// the system proxy used or not, the four per-operation time-outs of
// WinHttpSetTimeouts, an absolute deadline and one counted from the response
// head, a size cap, the read piece size, a stop token) and callbacks for the
// head and each body piece. Cookies are never sent or kept, nothing asks for a
// compressed body unless the call has it decoded (`decompress`), no logon
// credentials are sent to a proxy or a server, and certificates are validated
// as Windows validates them.
//
// The backends perform one exchange with one address (win32: WinHttpOpen,
// WinHttpConnect, WinHttpOpenRequest, WinHttpSendRequest,
// WinHttpReceiveResponse, WinHttpQueryHeaders, WinHttpReadData); what both
// must do the same way (address parsing, schemes, the allow-list at every hop,
// the redirect loop, caps and deadlines) is this header's non-virtual send().
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/platform/status.h"

namespace tavrin::platform {

// WinHTTP's error codes (ERROR_WINHTTP_*), carried by a `transport` outcome.
namespace http_err {
inline constexpr WinError timeout = 12002;                  // nothing arrived within a time-out
inline constexpr WinError internal_error = 12004;           // the client failed in itself
inline constexpr WinError invalid_url = 12005;              // the address cannot be parsed
inline constexpr WinError unrecognized_scheme = 12006;      // neither http nor https
inline constexpr WinError name_not_resolved = 12007;        // the host name does not resolve
inline constexpr WinError operation_cancelled = 12017;      // the handle was closed meanwhile
inline constexpr WinError cannot_connect = 12029;           // nothing accepted the connection
inline constexpr WinError connection_error = 12030;         // the connection was reset or ended early
inline constexpr WinError invalid_server_response = 12152;  // the answer is not HTTP
inline constexpr WinError secure_failure = 12175;           // the TLS handshake or certificate failed
}  // namespace http_err

// How an exchange ended. `completed` and `stopped` (a callback answered false)
// are no error; every other value is.
enum class HttpOutcome {
  completed,
  transport,           // a WinHTTP error, in `error`
  too_many_redirects,  // more hops than the call allows
  scheme_not_allowed,  // not https (plain http only where the call allows it), or a hop from https to http
  host_not_allowed,    // the first address or a hop names a host off the allow-list
  too_large,           // Content-Length or the body passed the size cap
  deadline,            // the absolute deadline or the one from the head passed
  cancelled,           // the stop token was raised
  stopped,             // the head or a body callback answered false
};

// The outcome's name ("completed", "too_many_redirects", ...).
const char* outcome_name(HttpOutcome outcome);

struct HttpHeader {
  std::string name;
  std::string value;
  bool operator==(const HttpHeader&) const = default;
};

// The head of the final answer.
struct HttpHead {
  int status = 0;
  std::vector<HttpHeader> headers;      // every header in the order sent; a repeated one stays repeated
  std::string final_url;                // the address that answered, after any redirects followed
  std::optional<std::string> location;  // the Location of a 3xx answer that was not followed

  // The first header named `name` (compared ignoring ASCII case).
  std::optional<std::string> header(std::string_view name) const;
  // Content-Length when it is one plain decimal number (a repeated header that
  // disagrees, a sign or a blank gives nothing).
  std::optional<std::uint64_t> content_length() const;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::string user_agent;
  std::optional<std::string> content_type;
  std::vector<HttpHeader> headers;  // further request headers
  std::string body;  // sent with its Content-Length when not empty (never "Expect: 100-continue")

  bool follow_redirects = false;           // false: a 3xx answer is the result, with its Location
  int max_redirects = 10;                  // hops followed at most
  bool allow_http = false;                 // plain http allowed (never for a hop from https)
  std::vector<std::string> allowed_hosts;  // lower-case host names; empty: any host
  bool use_system_proxy = true;            // WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY (before Windows 8.1
                                           // DEFAULT_PROXY), else NO_PROXY

  // WinHttpSetTimeouts, in milliseconds (0: no limit).
  std::int32_t resolve_timeout_ms = 0;
  std::int32_t connect_timeout_ms = 60000;
  std::int32_t send_timeout_ms = 30000;
  std::int32_t receive_timeout_ms = 30000;
  // The whole exchange ends `deadline` at this monotonic time of the clock
  // facility (nanoseconds), and the body once this long after the head arrived.
  std::optional<std::int64_t> deadline_ns;
  std::optional<std::int64_t> body_deadline_ns;

  std::optional<std::uint64_t> max_bytes;  // the size cap of the body
  bool refuse_large_content_length =
      false;  // a Content-Length above the cap ends `too_large` before the body

  std::size_t read_size = 65536;  // the largest body piece delivered
  std::stop_token stop;

  // The head of the final answer, before any body piece; false stops.
  std::function<bool(const HttpHead&)> on_head;
  // Each body piece in order, at most `read_size` bytes; false stops.
  std::function<bool(std::string_view)> on_body;

  // Asks for a gzip or deflate body and undoes that content encoding
  // (WINHTTP_OPTION_DECOMPRESSION): the pieces, the byte count and the size
  // cap are of the decoded body.
  bool decompress = false;
};

struct HttpResult {
  HttpOutcome outcome = HttpOutcome::completed;
  WinError error = err::success;  // the WinHTTP code of a `transport` outcome
  HttpHead head;                  // what arrived of the last answer's head (status 0: none)
  std::uint64_t bytes = 0;        // body bytes delivered to on_body

  bool ok() const { return outcome == HttpOutcome::completed || outcome == HttpOutcome::stopped; }
};

// An address split as both backends use it.
struct HttpAddress {
  std::string scheme;  // "https" or "http"
  std::string host;    // lower-case ASCII; an IPv6 literal keeps its brackets
  std::uint16_t port = 443;
  std::string target;  // path and query, at least "/"

  std::string text() const;  // scheme://host[:port]target, the port left out when it is the scheme's own
};

enum class HttpAddressError { none, malformed, user_info, fragment, scheme };
struct ParsedHttpAddress {
  HttpAddressError error = HttpAddressError::none;
  HttpAddress address;
};
// Splits an absolute http or https address. Refuses user information, a
// fragment, an empty or non-ASCII host, a bad port, control characters and
// blanks, and any other scheme.
ParsedHttpAddress parse_http_address(std::string_view url);
// The address a Location names against `base` (absolute, scheme-relative,
// absolute-path or relative-path forms; its fragment is dropped).
ParsedHttpAddress resolve_http_location(const HttpAddress& base, std::string_view location);

// One exchange with one address, as a backend performs it.
struct HttpExchange {
  std::string method;
  HttpAddress address;
  std::string user_agent;
  std::vector<HttpHeader> headers;  // Content-Type included
  const std::string* body = nullptr;
  bool use_system_proxy = true;
  std::int32_t resolve_timeout_ms = 0;
  std::int32_t connect_timeout_ms = 0;
  std::int32_t send_timeout_ms = 0;
  std::int32_t receive_timeout_ms = 0;
  std::size_t read_size = 65536;
  std::stop_token stop;     // ends a blocked send or read at once
  bool decompress = false;  // the content encoding undone (HttpRequest::decompress)
};

class HttpSink {
 public:
  virtual ~HttpSink() = default;
  // The status and headers; false ends the exchange with nothing more read.
  virtual bool head(int status, std::vector<HttpHeader> headers) = 0;
  // One body piece, at most read_size bytes; false ends the exchange.
  virtual bool data(std::string_view piece) = 0;
};

class Http {
 public:
  virtual ~Http() = default;

  // One request with its redirects. Never throws; the outcome says how it ended.
  HttpResult send(const HttpRequest& request);

  // One exchange with one address, no redirect followed. Answers 0 when the
  // answer was read to its end or a sink call answered false; else the
  // WinHTTP code (operation_cancelled once `stop` was raised).
  virtual WinError exchange(const HttpExchange& x, HttpSink& sink) = 0;
};

}  // namespace tavrin::platform
