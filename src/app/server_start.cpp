/*
 * Brings up the dashboard's server on the loopback address and leads the window to it. A launcher
 * state is made for a chosen port, with a nonce that identifies this start and a first capability
 * for the UI. wait_for_server then polls the health endpoint until that nonce comes back, and a
 * URL with a capability is handed out after such a match and not before. On the server side, the
 * port is bound before the runtime starts and served after it.
 */
#include "app/server_start.h"

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string_view>

#include "app/server/crypto.h"
#include "app/server/http.h"
#include "app/server/local_server.h"
#include "app/server/loopback_client.h"
#include "core/log_hook.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/environment.h"
#include "tavrin/platform/platform.h"

namespace tavrin::app {

namespace {

constexpr std::string_view kLogger = "main";
// The server is normally up within a fraction of a second, so the first
// second is probed often (a refused connect costs next to nothing); after
// that a slow start is not worth more than a probe every 150 ms.
constexpr std::int64_t kProbeFastIntervalNs = 5'000'000;
constexpr std::int64_t kProbeFastPeriodNs = 1'000'000'000;
constexpr std::int64_t kProbeIntervalNs = 150'000'000;
// The deadline in wait_for_server is checked between probes and does not cut one short, so the
// wait can run over by a probe.
constexpr int kProbeTimeoutMs = 1000;

void log_start(core::log_hook::Level level, std::string message) {
  core::log_hook::emit(level, kLogger, std::move(message));
}

// "15" for 15.0, "0.5" for 0.5: the seconds as a person writes them.
std::string seconds_text(double s) {
  std::string t = std::to_string(s);
  // to_string writes six decimals: "0.500000" loses its zeros and becomes "0.5", while "15.000000"
  // becomes "15." and then loses the point. The point stops the stripping, so 10 stays "10".
  t.erase(t.find_last_not_of('0') + 1);
  if (!t.empty() && t.back() == '.') t.pop_back();
  return t;
}

// Replaces bytes that are not UTF-8 with U+FFFD, as a lenient decoder does.
std::string decode_lenient(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    // The lead byte gives the sequence length; 0 marks a byte that cannot start one. A sequence
    // cut off by the end of the input fails the next check.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    bool ok = len != 0 && i + len <= in.size();
    for (std::size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(in[i + k]) & 0xC0) == 0x80;
    if (ok) {
      out.append(in.substr(i, len));
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      // Moves on by one byte, so what follows a bad lead byte is read afresh: C3 28 gives one
      // replacement character and then "(".
      ++i;
    }
  }
  return out;
}

// "foreign" means a successful answer in JSON without our nonce; "nothing" covers no answer, a
// status outside 200 to 299 and a body that is not JSON.
enum class Probe { ours, foreign, nothing };

Probe probe_health(LoopbackClient& client, const std::string& nonce) {
  ClientResponse r = client.request("GET", "/api/health", {}, {}, kProbeTimeoutMs);
  if (!r.ok || r.status < 200 || r.status > 299) return Probe::nothing;
  std::string text = decode_lenient(r.body);
  // An empty body counts as an empty object and so ends as foreign. The false argument makes parse
  // return a discarded value instead of throwing.
  nlohmann::json body = text.empty() ? nlohmann::json::object() : nlohmann::json::parse(text, nullptr, false);
  if (body.is_discarded()) return Probe::nothing;
  // An empty nonce never matches, so a state without one cannot take any server for its own.
  if (!nonce.empty() && body.is_object()) {
    auto boot = body.find("boot");
    if (boot != body.end() && boot->is_string() && boot->get<std::string>() == nonce) return Probe::ours;
  }
  return Probe::foreign;
}

}  // namespace

std::uint16_t pick_port() {
  // This checks the port but does not hold it, so the later bind can still fail; reserve_port
  // retries for that reason.
  if (local_server::port_is_free(kLoopbackHost, kPreferredPort)) return kPreferredPort;
  std::uint16_t port = local_server::system_assigned_port(kLoopbackHost);
  log_start(core::log_hook::Level::warning,
            "port 7331 is busy \u2014 using " + std::to_string(port) + " instead");
  return port;
}

std::string new_boot_nonce() { return random_token(24); }

LauncherState make_launcher_state(std::uint16_t port) {
  LauncherState s;
  s.port = port;
  s.url = std::string("http://") + kLoopbackHost + ":" + std::to_string(port);
  // The nonce and the capability are drawn separately: the first shows which server is answering,
  // the second goes into the launch URL.
  s.boot_nonce = new_boot_nonce();
  s.first_capability = random_token(32);
  s.ui_url = s.url + "/?launch=" + s.first_capability;
  return s;
}

void publish_launch_environment(const LauncherState& state) {
  auto& env = platform::environment();
  auto publish = [&env](const char* name, const std::string& value) {
    platform::WinError e = env.set_environment_variable(name, value);
    // A variable that cannot be set is logged by name and error, without its value, and the
    // remaining ones are still tried.
    if (e != platform::err::success)
      log_start(
          core::log_hook::Level::warning,
          std::string(name) + " could not be published to the environment (error " + std::to_string(e) + ")");
  };
  publish("PORT", std::to_string(state.port));
  publish("TAVRIN_BOOT_NONCE", state.boot_nonce);
  publish("TAVRIN_BOOTSTRAP_TOKEN", state.first_capability);
}

bool wait_for_server(const LauncherState& state, double timeout_s) {
  auto& clock = platform::clock();
  const std::int64_t start = clock.monotonic_ns();
  const std::int64_t deadline = start + static_cast<std::int64_t>(timeout_s * 1e9);
  bool foreign = false;
  LoopbackClient client(state.port, kLoopbackHost);
  while (clock.monotonic_ns() < deadline) {
    Probe p = probe_health(client, state.boot_nonce);
    if (p == Probe::ours) return true;
    // A foreign answer does not end the wait, as our server may still come up; it is remembered to
    // choose the message at the end.
    if (p == Probe::foreign) foreign = true;
    if (clock.monotonic_ns() >= deadline) break;
    const std::int64_t now = clock.monotonic_ns();
    clock.sleep_ns(now - start < kProbeFastPeriodNs ? kProbeFastIntervalNs : kProbeIntervalNs);
  }
  if (foreign) {
    log_start(core::log_hook::Level::error,
              "SOMETHING ELSE is serving " + state.url +
                  " \u2014 it answered /api/health without our boot nonce. Refusing "
                  "to hand it a dashboard capability.");
  } else {
    log_start(core::log_hook::Level::warning,
              "server didn't answer /api/health within " + seconds_text(timeout_s) + "s \u2014 continuing");
  }
  return false;
}

// Confirms the server again before each issue, for up to 5 s. If that fails, the plain URL without
// a capability is returned, so whatever answers there is not given one.
std::string dashboard_url(const LauncherState& state, const CapabilityIssuer& issue) {
  if (!wait_for_server(state, 5.0)) {
    log_start(core::log_hook::Level::error, "not issuing a dashboard capability \u2014 the server on " +
                                                state.url + " could not be confirmed as ours");
    return state.url;
  }
  try {
    std::string capability = issue();
    // Thrown so that an empty capability takes the same path as a failing issuer: a warning, and
    // the URL with the first capability.
    if (capability.empty()) throw std::runtime_error("the random source failed");
    return state.url + "/?launch=" + capability;
  } catch (const std::exception& e) {
    log_start(core::log_hook::Level::warning,
              std::string("could not issue a fresh dashboard capability: ") + e.what());
    return state.ui_url;
  }
}

void watch_and_load(const LauncherState& state, DashboardWindow& window, const CapabilityIssuer& issue,
                    double timeout_s) {
  if (wait_for_server(state, timeout_s)) {
    log_start(core::log_hook::Level::info, "server ready \u2014 loading UI");
    // dashboard_url does its own wait, so even now the window may get the plain URL if the server
    // has stopped answering.
    window.load_url(dashboard_url(state, issue));
    return;
  }
  log_start(core::log_hook::Level::error, "server never answered \u2014 showing failure page");
  try {
    window.show_start_failure();
  } catch (...) {
    // The failure page is a courtesy; the window, icon and quit keep working without it.
  }
}

// On success the server is already bound to the returned port. If every attempt fails, the port is
// the last one tried and no server was assigned, so callers must check it.
ReservedPort reserve_port(Application& app) {
  ReservedPort out;
  // The port was free a moment ago; another program may bind it first (two
  // starts at once), so a lost bind chooses again.
  for (int attempt = 0; attempt < kReserveAttempts; ++attempt) {
    out.port = pick_port();
    try {
      out.server = local_server::bind_server(kLoopbackHost, out.port, app);
      return out;
    } catch (const local_server::BindError& e) {
      // Each new attempt goes through pick_port again, which returns to the preferred port if that
      // has become free. Exceptions other than BindError pass to the caller.
      log_start(core::log_hook::Level::warning, std::string(e.what()) + " — choosing again");
    }
  }
  return out;
}

// The order matters: binding needs the loaded application, and the runtime start comes between
// binding and serving.
void start_server(const ServerThread& steps, std::uint16_t port, std::stop_token stop) {
  Application& app = steps.load_app();
  // Held through the start-up, so nothing else takes the published port while
  // the runtime starts; requests wait in the backlog until the serving begins.
  std::unique_ptr<HttpServer> server = local_server::bind_server(kLoopbackHost, port, app);
  steps.run_if_admitted(steps.start_runtime);
  local_server::serve(std::move(server), std::move(stop));
}

void start_server(const ServerThread& steps, std::unique_ptr<HttpServer> server, std::stop_token stop) {
  // Checked first, so a missing server fails before the application is loaded or the runtime
  // started.
  if (!server) throw std::logic_error("the server thread needs a bound server");
  steps.load_app();
  steps.run_if_admitted(steps.start_runtime);
  // Ownership of the bound server passes to serve, together with the token that asks it to stop.
  local_server::serve(std::move(server), std::move(stop));
}

}  // namespace tavrin::app
