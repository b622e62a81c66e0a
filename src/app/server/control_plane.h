// The frame around every route of the local control API: the launch
// capabilities that open a dashboard session, the boot nonce the launcher's
// readiness probe looks for, the admission check every request passes before
// its handler (loopback Host, dashboard session, local Origin, CSRF header,
// shutdown admission), the security headers on every response, the request
// log's capability redaction, the push channel's admission, /api/health and
// /api/focus.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/runtime_shutdown.h"
#include "app/server/http.h"

namespace tavrin::app {

class SocketIoServer;

inline constexpr double kBootstrapCapabilityTtlSeconds = 120.0;

// The environment the launcher hands to the application: `PORT`,
// `TAVRIN_BOOT_NONCE` and `TAVRIN_BOOTSTRAP_TOKEN`.
struct LaunchEnvironment {
  std::string port = "7331";
  std::string boot_nonce;
  std::string bootstrap_token;
};

// Reads the launch environment from the platform's environment block and
// removes `TAVRIN_BOOTSTRAP_TOKEN` from it, so no child process inherits it.
LaunchEnvironment take_launch_environment();

// API requests: the path is "/api" or begins with "/api/".
bool is_api_path(std::string_view path);
bool is_public_api_path(std::string_view path);
bool is_mutating_method(std::string_view method);
bool is_recovery_path(std::string_view path);

// The 503 answer of work refused because the application is closing.
Response shutting_down_response();

// Rewrites every `launch` query value (after "?" or "&", up to "&", white
// space or a quote) to "<redacted>".
std::string redact_launch_capability(std::string_view line);

class LocalControlPlane {
 public:
  // The gate must outlive the control plane; the application's is GATE.
  LocalControlPlane(LaunchEnvironment env, ShutdownAdmission& gate = GATE);

  const std::string& port() const { return port_; }
  const std::string& local_host() const { return local_host_; }
  const std::string& local_origin() const { return local_origin_; }

  // A fresh one-use capability valid 120 s on the monotonic clock; expired
  // entries are swept first. Empty when the random source failed.
  std::string issue_dashboard_capability();
  // Removes `token` whether or not it is still valid; true when it was present
  // and has not expired.
  bool consume_dashboard_capability(std::string_view token);

  std::string boot_nonce() const;
  void set_boot_nonce(std::string value);

  // The admission check, before every request: an answer ends the request.
  std::optional<Response> enforce_local_control_plane(Request& request);
  // Gives back the request's shutdown admission, exactly once, if it holds one.
  void release_shutdown_admission(Request& request);
  // The security headers of every response.
  void apply_security_headers(const Request& request, Response& response) const;

  // The push channel: a handshake needs the local Host and, when an Origin is
  // sent, the local origin; a connection needs the dashboard session and its
  // CSRF token as `csrf` in the connect data.
  bool admit_push_handshake(const Request& request) const;
  bool admit_push_connection(const core::Json& auth, const Request& handshake) const;

  // Registers the admission check, the release, the security headers, the
  // request-log redaction (and its warning level) and the frame's routes.
  void install(Application& app);
  void install(SocketIoServer& push);

  // The request note that carries the page's CSP nonce to the headers.
  static constexpr std::string_view kCspNonceNote = "csp_nonce";

 private:
  bool session_is_dashboard(const Request& request) const;

  std::string port_;
  std::string local_host_;
  std::string local_origin_;
  ShutdownAdmission& gate_;

  mutable std::mutex nonce_mu_;
  std::string boot_nonce_;

  // Leaf lock: nothing else is taken while it is held.
  std::mutex bootstrap_lock_;
  std::map<std::string, std::int64_t> bootstrap_capabilities_;  // token -> expiry (monotonic ns)
};

}  // namespace tavrin::app
