// How the launcher brings the loopback server up and lets the window in: the
// port, the per-boot nonce by which the launcher recognises its own server, the
// launch environment, the server thread's body, the wait for the server's
// health answer and the dashboard address with a fresh one-use capability.
//
// A capability is a bearer credential for every elevated route, so one is only
// ever handed to a server that echoed this launch's nonce: another program of
// the same user may have taken the port.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

namespace tavrin::app {

class Application;
class HttpServer;

inline constexpr std::uint16_t kPreferredPort = 7331;
inline constexpr const char* kLoopbackHost = "127.0.0.1";

// Fixed before the server thread starts; only read afterwards.
struct LauncherState {
  std::uint16_t port = kPreferredPort;
  std::string url;     // "http://127.0.0.1:<port>"
  std::string ui_url;  // url + "/?launch=" + the first capability
  std::string boot_nonce;
  std::string first_capability;
};

// 7331 when a plain socket can be bound to it now, otherwise a port the
// system assigns (logged at WARNING).
std::uint16_t pick_port();

// 24 random bytes as unpadded base64url (32 characters); empty when the random
// source failed, which leaves the server unconfirmable and so capability-free.
std::string new_boot_nonce();

// The state for `port` with a fresh nonce and first capability.
LauncherState make_launcher_state(std::uint16_t port);

// Sets `PORT`, `TAVRIN_BOOT_NONCE` and `TAVRIN_BOOTSTRAP_TOKEN` for the
// application to read when it loads.
void publish_launch_environment(const LauncherState& state);

// Polls /api/health until `timeout_s` has passed (1 s per request, 0.15 s
// between). True only when the answer's `boot` is this launch's nonce; at the
// deadline a foreign answer is logged at ERROR, silence at WARNING.
bool wait_for_server(const LauncherState& state, double timeout_s = 15.0);

// Issues a fresh capability in the running application (never over HTTP);
// throws on failure.
using CapabilityIssuer = std::function<std::string()>;

// The address to load: with a fresh capability once the server is confirmed
// ours (5 s wait), the bare URL when it is not, `ui_url` when issuing failed.
std::string dashboard_url(const LauncherState& state, const CapabilityIssuer& issue);

// What the launcher needs of a window to show the dashboard in it.
class DashboardWindow {
 public:
  virtual ~DashboardWindow() = default;
  virtual void load_url(const std::string& url) = 0;
  virtual void show_start_failure() = 0;
};

// Waits up to `timeout_s` for the server, then loads the dashboard address, or
// the start-failure page when the server never answered as ours.
void watch_and_load(const LauncherState& state, DashboardWindow& window, const CapabilityIssuer& issue,
                    double timeout_s = 180.0);

// What the server thread runs, in order: load the application, run the
// runtime start-up when the shutdown gate admits it, serve until stopped.
struct ServerThread {
  std::function<Application&()> load_app;
  // Runs `startup` when the gate admits it; false when the gate was closing.
  std::function<bool(const std::function<void()>& startup)> run_if_admitted;
  std::function<void()> start_runtime;
};

// The port the program serves on, chosen by pick_port() and bound at once
// (listening, not yet accepting), so it stays this program's through the
// start-up. A bind lost to another program chooses again, up to
// kReserveAttempts times; after that `server` is empty and the server thread
// binds (and fails) itself.
inline constexpr int kReserveAttempts = 3;
struct ReservedPort {
  std::uint16_t port = 0;
  std::unique_ptr<HttpServer> server;
};
ReservedPort reserve_port(Application& app);

// The body of the server thread: the port is bound before the start-up and
// served after it. An exception from the start-up or the bind ends it (the
// thread hook logs it) and the server never serves.
void start_server(const ServerThread& steps, std::uint16_t port, std::stop_token stop);
// The same on a server reserve_port() bound.
void start_server(const ServerThread& steps, std::unique_ptr<HttpServer> server, std::stop_token stop);

}  // namespace tavrin::app
