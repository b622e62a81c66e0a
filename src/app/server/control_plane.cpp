/*
 * Decides which requests may reach the local API, keeps the single-use launch capabilities and
 * adds the security headers. install registers the steps, so a request passes
 * enforce_local_control_plane before its handler, gets its headers afterwards and gives back its
 * shutdown admission at teardown. A note on the request marks an admission, which ties a
 * successful admit to one release. Capabilities and the boot nonce each have their own mutex, as
 * they can be used from several threads.
 */
#include "app/server/control_plane.h"

#include "app/external_link.h"
#include "app/singleton.h"
#include "app/support.h"

#include <nlohmann/json.hpp>

#include "app/server/crypto.h"
#include "app/server/socketio.h"
#include "core/json_text.h"
#include "core/log_hook.h"
#include "core/text.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/environment.h"
#include "tavrin/platform/platform.h"

namespace tavrin::app {

namespace {

constexpr std::int64_t kCapabilityTtlNs = static_cast<std::int64_t>(kBootstrapCapabilityTtlSeconds * 1e9);
constexpr std::string_view kAdmissionNote = "shutdown_admission";

using core::text::lower;

Response refusal(std::string_view error) {
  return Response::json(core::Json{{"ok", false}, {"error", error}}, 403);
}

std::string env_value(std::string_view name) {
  platform::Result<std::string> r = platform::environment().get_environment_variable(name);
  return r.error == platform::err::success ? r.value : std::string();
}

}  // namespace

LaunchEnvironment take_launch_environment() {
  LaunchEnvironment env;
  platform::Result<std::string> port = platform::environment().get_environment_variable("PORT");
  if (port.error == platform::err::success) env.port = port.value;
  env.boot_nonce = env_value("TAVRIN_BOOT_NONCE");
  env.bootstrap_token = env_value("TAVRIN_BOOTSTRAP_TOKEN");
  // Removed so that no child process inherits it; a failure is logged (never the token itself).
  platform::WinError removed =
      platform::environment().set_environment_variable("TAVRIN_BOOTSTRAP_TOKEN", std::nullopt);
  // A variable that was not set at all is normal for a start without a token, hence no warning for
  // it.
  if (removed != platform::err::success && removed != platform::err::env_var_not_found)
    core::log_hook::emit(core::log_hook::Level::warning, "control_plane",
                         "the bootstrap token could not be removed from the environment (error " +
                             std::to_string(removed) + ")");
  return env;
}

// Matching "/api/" with its slash keeps a path such as "/apix" out of the API rules.
bool is_api_path(std::string_view path) { return path == "/api" || path.rfind("/api/", 0) == 0; }

bool is_public_api_path(std::string_view path) { return path == "/api/health" || path == "/api/focus"; }

bool is_mutating_method(std::string_view m) {
  return m == "POST" || m == "PUT" || m == "PATCH" || m == "DELETE";
}

bool is_recovery_path(std::string_view path) {
  return path == "/api/setup/restart/restore" || path == "/api/process-control/resume" ||
         path == "/api/process-control/recovery/apply" || path == "/api/process-control/recovery/confirm";
}

Response shutting_down_response() {
  return Response::json(
      core::Json{{"ok", false}, {"error", SHUTTING_DOWN_ERROR}, {"message", SHUTTING_DOWN_MESSAGE}},
      SHUTTING_DOWN_STATUS);
}

std::string redact_launch_capability(std::string_view line) {
  static constexpr std::string_view kKey = "launch=";
  std::string out;
  out.reserve(line.size());
  std::size_t i = 0;
  while (i < line.size()) {
    // For "GET /?launch=abc&x=1" the match is at '?': the separator and key are copied, the value
    // is skipped up to '&', and the result is "GET /?launch=<redacted>&x=1". Requiring '?' or '&'
    // in front leaves a name such as "relaunch=" alone.
    bool at_key = (line[i] == '?' || line[i] == '&') && line.substr(i + 1, kKey.size()) == kKey;
    if (!at_key) {
      out += line[i++];
      continue;
    }
    out += line[i];
    out += kKey;
    i += 1 + kKey.size();
    while (i < line.size() && line[i] != '&' && line[i] != '"' && line[i] != '\'' && line[i] != ' ' &&
           line[i] != '\t' && line[i] != '\n' && line[i] != '\r' && line[i] != '\f' && line[i] != '\v') {
      ++i;
    }
    out += "<redacted>";
  }
  return out;
}

// port_ has to be declared before local_host_ and local_origin_ in the class, because members are
// initialised in declaration order and both are built from it. A launch token from the environment
// becomes the first capability, with the same lifetime as issued ones.
LocalControlPlane::LocalControlPlane(LaunchEnvironment env, ShutdownAdmission& gate)
    : port_(std::move(env.port)),
      local_host_("127.0.0.1:" + port_),
      local_origin_("http://127.0.0.1:" + port_),
      gate_(gate),
      boot_nonce_(std::move(env.boot_nonce)) {
  if (!env.bootstrap_token.empty()) {
    bootstrap_capabilities_[env.bootstrap_token] = platform::clock().monotonic_ns() + kCapabilityTtlNs;
  }
}

std::string LocalControlPlane::issue_dashboard_capability() {
  std::string token = random_token(32);
  // An empty token is handed back unstored, so the caller must treat it as a failure to issue one.
  if (token.empty()) return token;
  std::int64_t now = platform::clock().monotonic_ns();
  std::lock_guard lock(bootstrap_lock_);
  // Consuming removes only the entry it is given, so expired capabilities that were never used are
  // cleared out here.
  std::erase_if(bootstrap_capabilities_, [now](const auto& e) { return e.second < now; });
  bootstrap_capabilities_[token] = now + kCapabilityTtlNs;
  return token;
}

bool LocalControlPlane::consume_dashboard_capability(std::string_view token) {
  if (token.empty()) return false;
  std::int64_t now = platform::clock().monotonic_ns();
  std::lock_guard lock(bootstrap_lock_);
  auto it = bootstrap_capabilities_.find(std::string(token));
  if (it == bootstrap_capabilities_.end()) return false;
  std::int64_t expiry = it->second;
  // Erased before the expiry is judged and under the same lock, so a token works once at most,
  // even if two threads present it together, and an expired one is gone too. The limit itself is
  // still valid: with expiry 100, a now of 100 passes and 101 fails.
  bootstrap_capabilities_.erase(it);
  return now <= expiry;
}

std::string LocalControlPlane::boot_nonce() const {
  // The copy is made under the lock because the health route reads the nonce on the I/O thread
  // while set_boot_nonce may be replacing it.
  std::lock_guard l(nonce_mu_);
  return boot_nonce_;
}

void LocalControlPlane::set_boot_nonce(std::string value) {
  std::lock_guard l(nonce_mu_);
  boot_nonce_ = std::move(value);
}

bool LocalControlPlane::session_is_dashboard(const Request& request) const {
  const core::Json& s = request.session.data();
  auto it = s.find("tavrin_ui");
  return it != s.end() && it->is_boolean() && it->get<bool>();
}

std::optional<Response> LocalControlPlane::enforce_local_control_plane(Request& request) {
  // Applies to public paths and pages as well as the API. Only the numeric address with the port
  // matches, so "localhost" or another name is refused even if it resolves to this machine.
  if (lower(request.header("Host")) != local_host_) return refusal("forbidden_host");
  if (!is_api_path(request.path) || is_public_api_path(request.path)) return std::nullopt;
  if (!session_is_dashboard(request)) return refusal("ui_session_required");
  // Other methods need the session only; the origin, CSRF and gate checks below are for methods
  // that change state.
  if (!is_mutating_method(request.method)) return std::nullopt;

  std::string origin = request.header("Origin");
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  if (origin != local_origin_) return refusal("forbidden_origin");

  std::string header = request.header("X-Tavrin-CSRF");
  const core::Json& s = request.session.data();
  auto it = s.find("tavrin_csrf");
  // A missing or empty session token is refused outright; otherwise a request without the header
  // could match it, empty against empty.
  if (it == s.end() || !it->is_string() || it->get<std::string>().empty() ||
      !constant_time_equals(header, it->get<std::string>())) {
    return refusal("csrf_required");
  }

  // The gate comes last, so a request refused by an earlier check does not hold an admission that
  // would need releasing. Recovery paths ask through admit_recovery instead of admit.
  bool admitted = is_recovery_path(request.path) ? gate_.admit_recovery() : gate_.admit();
  if (!admitted) {
    return shutting_down_response();
  }
  request.set_note(kAdmissionNote, "1");
  return std::nullopt;
}

void LocalControlPlane::release_shutdown_admission(Request& request) {
  // Requests that took no admission, such as reads, have no note and must not release one they do
  // not hold. Clearing the note before the release makes a second call for the same request do
  // nothing.
  if (request.note(kAdmissionNote) != "1") return;
  request.set_note(kAdmissionNote, "");
  gate_.release();
}

void LocalControlPlane::apply_security_headers(const Request& request, Response& response) const {
  std::string script_src = "'self'";
  // With a nonce in the request's note, inline scripts carrying it may run; without one,
  // script-src is 'self' alone and inline scripts are blocked.
  std::string nonce = request.note(kCspNonceNote);
  if (!nonce.empty()) script_src += " 'nonce-" + nonce + "'";
  response.headers.set(
      "Content-Security-Policy",
      "default-src 'self'; script-src " + script_src +
          "; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; connect-src 'self' "
          "ws://127.0.0.1:" +
          port_ + "; object-src 'none'; base-uri 'none'; frame-ancestors 'none'; form-action 'self'");
  response.headers.set("X-Content-Type-Options", "nosniff");
  response.headers.set("X-Frame-Options", "DENY");
  response.headers.set("Referrer-Policy", "no-referrer");
  response.headers.set("Cross-Origin-Resource-Policy", "same-origin");
  response.headers.set("Permissions-Policy", "camera=(), geolocation=(), microphone=()");
  if (request.path == "/" || is_api_path(request.path) || request.path.rfind("/static/", 0) == 0) {
    response.headers.set("Cache-Control", "no-store");
  }
}

bool LocalControlPlane::admit_push_handshake(const Request& request) const {
  if (lower(request.header("Host")) != local_host_) return false;
  std::optional<std::string> origin = request.headers.find("Origin");
  // A handshake without an Origin passes, while one that names an origin must match exactly.
  return !origin || *origin == local_origin_;
}

bool LocalControlPlane::admit_push_connection(const core::Json& auth, const Request& handshake) const {
  std::string csrf;
  if (auth.is_object()) {
    auto it = auth.find("csrf");
    if (it != auth.end()) {
      // A token of another type is refused at once; a missing one leaves csrf empty, which cannot
      // equal the non-empty session token required below.
      if (!it->is_string()) return false;
      csrf = it->get<std::string>();
    }
  }
  if (!session_is_dashboard(handshake)) return false;
  const core::Json& s = handshake.session.data();
  auto it = s.find("tavrin_csrf");
  if (it == s.end() || !it->is_string() || it->get<std::string>().empty()) return false;
  return constant_time_equals(csrf, it->get<std::string>());
}

void LocalControlPlane::install(Application& app) {
  app.add_request_log_filter([](std::string line) { return redact_launch_capability(line); });
  app.set_request_log_level(core::log_hook::Level::warning);
  app.before_request([this](Request& r) { return enforce_local_control_plane(r); });
  app.teardown_request([this](Request& r) { release_shutdown_admission(r); });
  app.after_request([this](Request& r, Response& res) {
    apply_security_headers(r, res);
    res.trusted_client = session_is_dashboard(r);
  });
  // The readiness probe answers from the I/O thread, however busy the workers are.
  app.get(
      "/api/health",
      [this](Request&) {
        return Response::json(core::Json{{"ok", true}, {"boot", boot_nonce()}});
      },
      RouteOptions{.on_io_thread = true});
  // A second start asks this copy to show its window; `focused` false means the
  // request was queued (no window yet, or its show action failed).
  app.get("/api/focus", [](Request&) {
    bool focused = singleton::request_focus();
    return Response::json(core::Json{{"ok", true}, {"focused", focused}});
  });
  // A link the page wants opened in the player's browser. Only a plain public
  // HTTPS link passes, and it is handed to the player's own desktop shell: an
  // elevated process never starts a browser or shell of its own.
  app.post("/api/open-external", [](Request& r) {
    core::Json body;
    // Text that does not parse becomes null and so takes the same 400 answer as a body without a
    // string url.
    if (!core::parse_json(r.body, body).ok) body = nullptr;
    std::optional<std::string> url;
    if (body.is_object()) {
      auto it = body.find("url");
      if (it != body.end() && it->is_string()) url = external_link::safe_public_url(it->get<std::string>());
    }
    if (!url)
      return Response::json(core::Json{{"ok", false}, {"message", "Only public HTTPS links can be opened."}},
                            400);
    bool handed_off = external_link::open_link(*url);
    return Response::json(core::Json{{"ok", handed_off}, {"opened", *url}});
  });
  app.get("/api/support", [](Request&) { return Response::json(support::info()); });
}

void LocalControlPlane::install(SocketIoServer& push) {
  push.on_handshake([this](const Request& r) { return admit_push_handshake(r); });
}

}  // namespace tavrin::app
