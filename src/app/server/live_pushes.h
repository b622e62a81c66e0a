// The live pushes to the dashboard over the Socket.IO channel: admission of a
// push connection (the dashboard session and its CSRF token as `csrf` in the
// connect data), the UI-attachment state (how many dashboards are connected and
// whether the main window is visible), the statistics payload of every `stats`
// push, the monitor push loop that runs only while a visible dashboard is
// attached, and the emitters of the other events (`measuring`, `game_event`,
// `game_art_updated`, `restart_setup`), each to every connected dashboard.
// The dashboard sends nothing over the channel but its connection.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "app/server/http.h"

namespace tavrin::core::cadence_governor {
class CadenceGovernor;
}
namespace tavrin::core::measure_state {
class MeasureState;
}

namespace tavrin::app {

class LocalControlPlane;
class SocketIoServer;

// What the statistics payload reads from the engines of other subsystems. Each
// may throw; an empty function counts as one that fails.
struct StatsSources {
  // The monitor's live statistics record (an object, or anything else, which
  // is then pushed unchanged).
  std::function<core::Json()> monitor_snapshot;
  // The game mode engine's demand display record, with its `game`.
  std::function<core::Json()> demand_status;
  // Whether a detected game runs; absent while that is not known yet.
  std::function<std::optional<bool>()> is_game_active;
  // The game library's key of a label or executable name; null for none.
  std::function<core::Json(std::string_view text)> normalize_game;
};

// The demand record of a build without the game mode engine: no game, and
// the reason, which the dashboard shows instead of a failed detection.
core::Json no_game_engine_demand();

// The demand record of the `stats` push and of the routes that answer it:
// demand_status() with `game_key`, the library key of its `game` (null
// without one). Throws what demand_status throws, and without one.
core::Json demand_payload(const StatsSources& sources);

// Where pushes go: to every connected dashboard, or to one connection.
struct PushSink {
  std::function<void(const std::string& event, const core::Json& data)> emit_all;
  std::function<void(const std::string& sid, const std::string& event, const core::Json& data)> emit_to;
};

// The sink that emits through a Socket.IO server (which must outlive it).
PushSink socketio_sink(SocketIoServer& push);

inline constexpr std::string_view kMonitorPushLoop = "monitor_push";
inline constexpr double kMonitorPushCeilingS = 10.0;

class LivePushes {
 public:
  // `plane` decides who may connect; `measuring` is the measuring flag whose
  // changes are pushed and whose state goes into every `stats` payload;
  // `governor` paces the monitor loop. All must outlive this object.
  LivePushes(PushSink sink, const LocalControlPlane& plane, StatsSources sources,
             core::measure_state::MeasureState& measuring, core::cadence_governor::CadenceGovernor& governor);
  ~LivePushes();  // stops the monitor loop thread when it was started
  LivePushes(const LivePushes&) = delete;
  LivePushes& operator=(const LivePushes&) = delete;

  // Binds the connect and disconnect handlers to the Socket.IO server.
  void install(SocketIoServer& push);
  // Subscribes the `measuring` push to the measuring flag (once per flag).
  void subscribe_measuring();

  // A push connection: refused (nothing changes) unless the handshake's session
  // is a dashboard session and `auth` carries its CSRF token as `csrf`. An
  // accepted one counts as attached and gets `connected`, then `stats`.
  bool handle_connect(const std::string& sid, const core::Json& auth, const Request& handshake);
  void handle_disconnect(const std::string& sid);

  // The main window was hidden or minimised (false) or shown or restored
  // (true); parks or wakes the monitor loop at once.
  void set_ui_window_visible(bool visible);
  // Whether a visible dashboard is attached: the monitor's dashboard-attached probe.
  bool ui_active() const;
  int ui_clients() const;

  // The monitor snapshot with `demand`, `game_active`, `measuring` and
  // `measuring_seq` added when it is an object; throws what the monitor throws.
  core::Json stats_payload();

  // The monitor push loop's body: pushes `stats` to all on every tick while a
  // visible dashboard is attached, paced by the cadence governor as
  // "monitor_push"; parked (and out of the governor) otherwise. Returns when
  // `stop` is requested.
  void monitor_loop(std::stop_token stop);
  // Runs monitor_loop on its own thread, "TavrinMonitorPush", until destruction.
  void start_monitor_loop();

  // Emitters to every connected dashboard. Never throw: a failed push is logged.
  void push_measuring(bool on, std::uint64_t seq) noexcept;
  void push_game_event(std::string_view type, const core::Json& data) noexcept;
  void push_game_art_updated(double at) noexcept;
  void push_restart_setup(const core::Json& view) noexcept;

 private:
  core::Json demand_payload();
  void sync_ui_active_locked();
  // Waits until a visible dashboard is attached; false when stopped first.
  bool wait_ui_active(std::stop_token stop);
  void emit_all(const std::string& event, const core::Json& data);

  PushSink sink_;
  const LocalControlPlane& plane_;
  StatsSources sources_;
  core::measure_state::MeasureState& measuring_;
  core::cadence_governor::CadenceGovernor& governor_;
  // Held by the measuring listener, which outlives this object in the flag:
  // cleared under its lock on destruction.
  struct Anchor {
    std::mutex mu;
    LivePushes* self = nullptr;
  };
  std::shared_ptr<Anchor> anchor_;

  // _ui_clients_lock: a leaf; nothing is pushed or called while it is held.
  mutable std::mutex ui_lock_;
  std::condition_variable_any ui_changed_;
  int ui_clients_ = 0;
  bool ui_window_visible_ = true;
  bool ui_active_ = false;

  std::jthread monitor_thread_;
};

}  // namespace tavrin::app
