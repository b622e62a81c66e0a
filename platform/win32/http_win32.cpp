// Http on WinHTTP: one exchange per call, in asynchronous mode so that a stop
// ends any operation in flight. A session with the call's proxy choice and
// time-outs, a connection, a request with cookies and automatic redirects
// disabled (the common part follows redirects itself, checking every hop), the
// body sent with its length, no logon credentials ever sent (the autologon
// policy is high), the status and the raw headers read, and the body
// read in pieces of at most the asked size. A stop closes the request handle
// and awaits its closing notice. Certificates are validated as Windows
// validates them: no flag ever relaxes that.
#include <windows.h>
#include <winhttp.h>
#include <winsock2.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tavrin/platform/http.h"
#include "win32_internal.h"

namespace tavrin::platform::win32 {

namespace {

struct InternetHandle {
  HINTERNET h = nullptr;
  explicit InternetHandle(HINTERNET handle = nullptr) : h(handle) {}
  ~InternetHandle() {
    if (h) WinHttpCloseHandle(h);
  }
  InternetHandle(const InternetHandle&) = delete;
  InternetHandle& operator=(const InternetHandle&) = delete;
};

// What the status callback tells the exchange: the completion of the one
// operation in flight, and the request handle's closing. Shared by the
// exchange and the callback; the callback's share is given up when the
// handle closes, so a notice arriving after a stop never finds it gone.
struct Pending {
  std::mutex mu;
  std::condition_variable_any cv;
  bool done = false;
  DWORD error = 0;
  DWORD count = 0;  // bytes available or read
  bool closing = false;
  std::shared_ptr<Pending> self;  // the callback's share, until the handle closes
  // What an operation still in flight after a stop may touch: the body being
  // sent and the buffer being read into live here, not with the caller.
  std::string body;
  std::wstring headers;
  std::string buffer;
};

void CALLBACK on_status(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
  auto* p = reinterpret_cast<Pending*>(context);
  if (!p) return;  // the session's and the connection's own notices
  std::shared_ptr<Pending> keep;
  {
    const std::lock_guard lock(p->mu);
    switch (status) {
      case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
      case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
        p->done = true;
        break;
      case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
        p->count = info ? *static_cast<DWORD*>(info) : 0;
        p->done = true;
        break;
      case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
        p->count = length;
        p->done = true;
        break;
      case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
        p->error = info ? static_cast<WINHTTP_ASYNC_RESULT*>(info)->dwError : ERROR_WINHTTP_INTERNAL_ERROR;
        if (p->error == 0) p->error = ERROR_WINHTTP_INTERNAL_ERROR;
        p->done = true;
        break;
      case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
        p->closing = true;
        keep = std::move(p->self);
        break;
      default:
        return;
    }
  }
  p->cv.notify_all();
}

DWORD timeout_value(std::int32_t ms) { return ms > 0 ? static_cast<DWORD>(ms) : static_cast<DWORD>(-1); }

// The header lines of WINHTTP_QUERY_RAW_HEADERS_CRLF after the status line.
std::vector<HttpHeader> parse_raw_headers(const std::string& raw) {
  std::vector<HttpHeader> out;
  std::size_t at = raw.find("\r\n");
  while (at != std::string::npos) {
    at += 2;
    const std::size_t end = raw.find("\r\n", at);
    const std::string line = raw.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end;
    if (line.empty()) continue;
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(value.begin());
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
    out.push_back({line.substr(0, colon), value});
  }
  return out;
}

// Wine answers some failures with the socket's code where Windows gives
// WinHTTP's own; the exchange reports WinHTTP's.
WinError winhttp_code(DWORD code) {
  switch (code) {
    case 0:
      return http_err::internal_error;
    case WSAETIMEDOUT:
      return http_err::timeout;
    case WSAECONNREFUSED:
      return http_err::cannot_connect;
    case WSAECONNRESET:
    case WSAECONNABORTED:
      return http_err::connection_error;
    default:
      return static_cast<WinError>(code);
  }
}

class Win32Http final : public Http {
 public:
  WinError exchange(const HttpExchange& x, HttpSink& sink) override {
    const std::wstring agent = wide(x.user_agent);
    auto open = [&](DWORD access) {
      return WinHttpOpen(agent.empty() ? nullptr : agent.c_str(), access, WINHTTP_NO_PROXY_NAME,
                         WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
    };
    InternetHandle session(
        open(x.use_system_proxy ? WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY : WINHTTP_ACCESS_TYPE_NO_PROXY));
    // Before Windows 8.1 the automatic proxy has no access type of its own.
    if (!session.h && x.use_system_proxy && GetLastError() == ERROR_INVALID_PARAMETER)
      session.h = open(WINHTTP_ACCESS_TYPE_DEFAULT_PROXY);
    if (!session.h) return winhttp_code(GetLastError());
    if (!WinHttpSetTimeouts(session.h, x.resolve_timeout_ms > 0 ? x.resolve_timeout_ms : 0,
                            static_cast<int>(timeout_value(x.connect_timeout_ms)),
                            static_cast<int>(timeout_value(x.send_timeout_ms)),
                            static_cast<int>(timeout_value(x.receive_timeout_ms))))
      return winhttp_code(GetLastError());
    DWORD response_timeout = timeout_value(x.receive_timeout_ms);
    WinHttpSetOption(session.h, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &response_timeout,
                     sizeof response_timeout);
    if (WinHttpSetStatusCallback(session.h, on_status,
                                 WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES,
                                 0) == WINHTTP_INVALID_STATUS_CALLBACK)
      return winhttp_code(GetLastError());

    std::string host = x.address.host;
    if (!host.empty() && host.front() == '[') host = host.substr(1, host.size() - 2);
    InternetHandle connection(WinHttpConnect(session.h, wide(host).c_str(), x.address.port, 0));
    if (!connection.h) return winhttp_code(GetLastError());

    const DWORD flags = (x.address.scheme == "https" ? WINHTTP_FLAG_SECURE : 0) |
                        WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY;
    HINTERNET request =
        WinHttpOpenRequest(connection.h, wide(x.method).c_str(), wide(x.address.target).c_str(), nullptr,
                           WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, flags);
    if (!request) return winhttp_code(GetLastError());
    auto pending = std::make_shared<Pending>();
    pending->self = pending;
    bool closed = false;
    // Closes the request once. An operation still in flight may complete
    // later (Wine finishes a pending read before it closes), so the exchange
    // does not wait for it: `pending` outlives the exchange until the
    // handle's closing notice.
    auto close = [&] {
      if (closed) return;
      closed = true;
      if (!WinHttpCloseHandle(request)) {
        const std::lock_guard lock(pending->mu);
        pending->self.reset();
      }
    };
    struct Closer {
      std::function<void()> fn;
      ~Closer() { fn(); }
    } closer{close};

    DWORD disabled = WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_REDIRECTS;
    if (!WinHttpSetOption(request, WINHTTP_OPTION_DISABLE_FEATURE, &disabled, sizeof disabled))
      return winhttp_code(GetLastError());
    // The user's logon credentials go to no proxy and no server: a proxy or
    // a site that asks for them gets the challenge's status as the answer.
    DWORD autologon = WINHTTP_AUTOLOGON_SECURITY_LEVEL_HIGH;
    if (!WinHttpSetOption(request, WINHTTP_OPTION_AUTOLOGON_POLICY, &autologon, sizeof autologon))
      return winhttp_code(GetLastError());
    // A call that asks for it gets the gzip or deflate body decoded (Windows
    // 8.1 and later). A WinHTTP without the option asks for no encoding
    // either, so the server sends the body as it is.
    if (x.decompress) {
      DWORD decoding = WINHTTP_DECOMPRESSION_FLAG_ALL;
      if (!WinHttpSetOption(request, WINHTTP_OPTION_DECOMPRESSION, &decoding, sizeof decoding) &&
          GetLastError() != ERROR_WINHTTP_INVALID_OPTION)
        return winhttp_code(GetLastError());
    }

    // Starts one operation and waits for its completion or the stop.
    auto await = [&](const std::function<BOOL()>& start) -> WinError {
      {
        const std::lock_guard lock(pending->mu);
        pending->done = false;
        pending->error = 0;
        pending->count = 0;
      }
      if (x.stop.stop_requested()) return http_err::operation_cancelled;
      if (!start()) return winhttp_code(GetLastError());
      std::unique_lock lock(pending->mu);
      pending->cv.wait(lock, x.stop, [&] { return pending->done; });
      if (!pending->done) return http_err::operation_cancelled;
      return pending->error == 0 ? err::success : winhttp_code(pending->error);
    };

    std::wstring& headers = pending->headers;
    for (const HttpHeader& h : x.headers) headers += wide(h.name + ": " + h.value + "\r\n");
    if (x.body) pending->body = *x.body;
    const DWORD body_size = static_cast<DWORD>(pending->body.size());
    WinError rc = await([&] {
      return WinHttpSendRequest(request, headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                                headers.empty() ? 0 : static_cast<DWORD>(-1L),
                                x.body ? pending->body.data() : WINHTTP_NO_REQUEST_DATA, body_size, body_size,
                                reinterpret_cast<DWORD_PTR>(pending.get()));
    });
    if (rc != err::success) return rc;
    rc = await([&] { return WinHttpReceiveResponse(request, nullptr); });
    if (rc != err::success) return rc;

    DWORD status = 0;
    DWORD size = sizeof status;
    if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
      return winhttp_code(GetLastError());
    size = 0;
    WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &size,
                        WINHTTP_NO_HEADER_INDEX);
    std::wstring raw(size / sizeof(wchar_t) + 1, L'\0');
    if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                             raw.data(), &size, WINHTTP_NO_HEADER_INDEX))
      return winhttp_code(GetLastError());
    raw.resize(size / sizeof(wchar_t));
    std::vector<HttpHeader> list = parse_raw_headers(narrow(raw));
    HttpHead head;
    head.headers = list;
    const std::optional<std::uint64_t> declared =
        head.header("Transfer-Encoding") ? std::nullopt : head.content_length();
    const bool has_length = declared.has_value();
    const std::uint64_t length = declared.value_or(0);
    if (!sink.head(static_cast<int>(status), std::move(list))) return err::success;
    if (x.method == "HEAD" || status == 204 || status == 304) return err::success;

    std::string& buffer = pending->buffer;
    buffer.assign(x.read_size, '\0');
    std::uint64_t received = 0;
    for (;;) {
      rc = await([&] { return WinHttpQueryDataAvailable(request, nullptr); });
      if (rc != err::success) return rc;
      const DWORD available = pending->count;
      if (available == 0) {
        // A connection that ends before the declared length was cut short.
        if (has_length && received < length) return http_err::connection_error;
        return err::success;
      }
      const DWORD want = static_cast<DWORD>(std::min<std::size_t>(available, buffer.size()));
      rc = await([&] { return WinHttpReadData(request, buffer.data(), want, nullptr); });
      if (rc != err::success) return rc;
      const DWORD n = pending->count;
      if (n == 0) {
        if (has_length && received < length) return http_err::connection_error;
        return err::success;
      }
      received += n;
      if (!sink.data(std::string_view(buffer.data(), n))) return err::success;
    }
  }
};

}  // namespace

std::unique_ptr<Http> make_http() { return std::make_unique<Win32Http>(); }

}  // namespace tavrin::platform::win32
