/*
 * Keeps count of the attached dashboards and of whether the window shows, and pushes statistics
 * and events to them through a sink. Admitted connections, disconnects and window changes update
 * one flag under ui_lock_ and wake the monitor loop, which waits on that flag. While it is set,
 * the loop builds a payload from the sources and the measuring state, emits it, reports its cost
 * to the governor and sleeps for the interval it gets back. The measuring listener reaches the
 * object through a shared anchor, so a call after destruction finds nothing to push.
 */
#include "app/server/live_pushes.h"
#include "core/thread_cpu.h"

#include "core/logging.h"

#include <exception>
#include <nlohmann/json.hpp>

#include "app/server/control_plane.h"
#include "app/server/socketio.h"
#include "core/cadence_governor.h"
#include "core/capacity.h"
#include "core/log_hook.h"
#include "core/measure_state.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/processes.h"

namespace tavrin::app {

namespace {

constexpr std::string_view kLogger = "app";

// Rethrowing is the only way to look inside an exception_ptr. The pointer must not be null, so
// callers pass std::current_exception() from within a catch block. The text is copied into the
// returned string and does not depend on the exception's lifetime.
std::string what_of(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown error";
  }
}

double monotonic_seconds() { return static_cast<double>(platform::clock().monotonic_ns()) / 1e9; }

}  // namespace

PushSink socketio_sink(SocketIoServer& push) {
  PushSink sink;
  // A client that has not taken the last `stats` yet needs only the newest one.
  sink.emit_all = [&push](const std::string& event, const core::Json& data) {
    push.emit(event, data, event == "stats" ? Keep::latest : Keep::every);
  };
  sink.emit_to = [&push](const std::string& sid, const std::string& event, const core::Json& data) {
    push.emit_to(sid, event, data);
  };
  return sink;
}

LivePushes::LivePushes(PushSink sink, const LocalControlPlane& plane, StatsSources sources,
                       core::measure_state::MeasureState& measuring,
                       core::cadence_governor::CadenceGovernor& governor)
    : sink_(std::move(sink)),
      plane_(plane),
      sources_(std::move(sources)),
      measuring_(measuring),
      governor_(governor),
      anchor_(std::make_shared<Anchor>()) {
  anchor_->self = this;
}

LivePushes::~LivePushes() {
  // The loop thread uses the members, so it is joined before anything is torn down. Taking the
  // anchor's lock afterwards waits for a measuring push that is already running; later ones see a
  // null self and return.
  if (monitor_thread_.joinable()) {
    monitor_thread_.request_stop();
    monitor_thread_.join();
  }
  std::lock_guard lock(anchor_->mu);
  anchor_->self = nullptr;
}

void LivePushes::install(SocketIoServer& push) {
  // Both handlers capture `this`, so this object has to stay alive for as long as the server may
  // call them.
  push.on_connect([this](const std::string& sid, const core::Json& auth, const Request& handshake) {
    return handle_connect(sid, auth, handshake);
  });
  push.on_disconnect([this](const std::string& sid) { handle_disconnect(sid); });
}

void LivePushes::subscribe_measuring() {
  // The listener holds a weak pointer, so a subscription left in the flag does not keep the anchor
  // alive. The anchor's lock stays held during the push, which keeps the destructor from finishing
  // halfway through it.
  std::weak_ptr<Anchor> weak = anchor_;
  measuring_.subscribe("app._push_measuring", [weak](bool on, std::uint64_t seq) {
    std::shared_ptr<Anchor> anchor = weak.lock();
    if (!anchor) return;
    std::lock_guard lock(anchor->mu);
    if (anchor->self) anchor->self->push_measuring(on, seq);
  });
}

bool LivePushes::handle_connect(const std::string& sid, const core::Json& auth, const Request& handshake) {
  // A refused connection changes no state.
  if (!plane_.admit_push_connection(auth, handshake)) return false;
  {
    std::lock_guard lock(ui_lock_);
    ++ui_clients_;
    sync_ui_active_locked();
  }
  // Notified after the lock is released, so the woken loop does not at once block on ui_lock_. The
  // pushes below also run without it.
  ui_changed_.notify_all();
  if (sink_.emit_to) {
    sink_.emit_to(sid, "connected", core::Json{{"status", "ok"}});
    // The first figures at once; a failure here waits for the next tick.
    try {
      sink_.emit_to(sid, "stats", stats_payload());
    } catch (...) {
    }
  }
  return true;
}

void LivePushes::handle_disconnect(const std::string&) {
  {
    std::lock_guard lock(ui_lock_);
    // Stops at zero: a count of -1 would make the next connection bring it only to 0, and the loop
    // would stay parked with a dashboard attached.
    ui_clients_ = ui_clients_ > 0 ? ui_clients_ - 1 : 0;
    sync_ui_active_locked();
  }
  ui_changed_.notify_all();
}

void LivePushes::set_ui_window_visible(bool visible) {
  {
    std::lock_guard lock(ui_lock_);
    ui_window_visible_ = visible;
    sync_ui_active_locked();
  }
  ui_changed_.notify_all();
}

bool LivePushes::ui_active() const {
  std::lock_guard lock(ui_lock_);
  return ui_active_;
}

int LivePushes::ui_clients() const {
  std::lock_guard lock(ui_lock_);
  return ui_clients_;
}

// The caller holds ui_lock_. Both conditions are needed: two dashboards with a hidden window give
// false, and so does a visible window with no dashboard.
void LivePushes::sync_ui_active_locked() { ui_active_ = ui_clients_ > 0 && ui_window_visible_; }

bool LivePushes::wait_ui_active(std::stop_token stop) {
  std::unique_lock lock(ui_lock_);
  // Returns the flag's value when the wait ends, so a stop request gives false only if the flag is
  // still unset.
  return ui_changed_.wait(lock, stop, [this] { return ui_active_; });
}

core::Json no_game_engine_demand() {
  return core::Json{{"game", nullptr}, {"reason", "game detection is not part of this build"}};
}

core::Json demand_payload(const StatsSources& sources) {
  if (!sources.demand_status) throw std::runtime_error("the game mode engine is not available");
  core::Json demand = sources.demand_status();
  if (!demand.is_object()) return demand;
  // The key stays null when `game` is missing, not a string or empty, or when there is no
  // normalize_game; `game_key` is then still present, as null.
  core::Json key = nullptr;
  auto game = demand.find("game");
  if (game != demand.end() && game->is_string() && !game->get_ref<const std::string&>().empty() &&
      sources.normalize_game) {
    key = sources.normalize_game(game->get_ref<const std::string&>());
  }
  demand["game_key"] = std::move(key);
  return demand;
}

// The `app::` qualifier is needed: inside the class the plain name finds this member, which takes
// no argument, and hides the free function.
core::Json LivePushes::demand_payload() { return app::demand_payload(sources_); }

core::Json LivePushes::stats_payload() {
  if (!sources_.monitor_snapshot) throw std::runtime_error("the monitor is not available");
  core::Json payload = sources_.monitor_snapshot();
  // A snapshot that is not an object cannot take the added fields and goes out unchanged. After
  // this point a failing demand record still fails the whole payload, while a failing game_active
  // only becomes null.
  if (!payload.is_object()) return payload;
  payload["demand"] = demand_payload();
  // Unknown stays unknown: a failing engine is null, never a guessed false.
  core::Json game_active = nullptr;
  try {
    if (sources_.is_game_active)
      if (const std::optional<bool> active = sources_.is_game_active()) game_active = *active;
  } catch (...) {
  }
  payload["game_active"] = std::move(game_active);
  // One snapshot supplies both fields, so the flag and its sequence number belong together.
  core::measure_state::MeasureSnapshot m = measuring_.snapshot();
  payload["measuring"] = m.measuring;
  payload["measuring_seq"] = m.seq;
  return payload;
}

void LivePushes::monitor_loop(std::stop_token stop) {
  namespace cg = core::cadence_governor;
  // Read once when the loop starts, and used again for each registration after a wake.
  const double base = core::capacity::monitor_interval_s();
  cg::LoopSpec spec;
  spec.kind = cg::LoopKind::poll;
  spec.ceiling_s = kMonitorPushCeilingS;
  const std::string name(kMonitorPushLoop);
  governor_.register_loop(name, base, spec);
  while (!stop.stop_requested()) {
    if (!ui_active()) {
      // Parked: out of the governor's budget and costing nothing until a
      // visible dashboard is attached; the first tick after a wake is at once.
      governor_.unregister(name);
      if (!wait_ui_active(stop)) break;
      governor_.register_loop(name, base, spec);
    }
    // CPU and wall time are taken around building and emitting the payload, not the sleep. A tick
    // that throws is logged and still reported, and the loop goes on.
    double cpu0 = core::thread_cpu_seconds();
    double wall0 = monotonic_seconds();
    try {
      emit_all("stats", stats_payload());
    } catch (...) {
      core::log_hook::emit(core::log_hook::Level::error, kLogger,
                           "Monitor loop error: " + what_of(std::current_exception()));
    }
    governor_.report(name, core::thread_cpu_seconds() - cpu0, monotonic_seconds() - wall0);
    double interval = governor_.interval(name);
    // Seconds become nanoseconds: an interval of 2.5 gives 2,500,000,000.
    platform::clock().sleep_ns(static_cast<std::int64_t>(interval * 1e9), stop);
  }
  // Every way out of the loop comes here. After a stop while parked, the name has already been
  // unregistered above, so this is a second call for it.
  governor_.unregister(name);
}

void LivePushes::start_monitor_loop() {
  // A second call does nothing. The thread stays joinable until the destructor joins it, even if
  // the loop has returned.
  if (monitor_thread_.joinable()) return;
  monitor_thread_ = std::jthread([this](std::stop_token stop) {
    (void)platform::processes().set_current_thread_description(
        "TavrinMonitorPush");  // the name only helps a debugger
    core::logging::run_guarded([&] { monitor_loop(stop); });
  });
}

void LivePushes::emit_all(const std::string& event, const core::Json& data) {
  if (sink_.emit_all) sink_.emit_all(event, data);
}

// Being noexcept, an exception that left this method would end the process, so a failed emit is
// caught and logged at debug level. The other emitters below follow the same pattern.
void LivePushes::push_measuring(bool on, std::uint64_t seq) noexcept {
  try {
    emit_all("measuring", core::Json{{"measuring", on}, {"measuring_seq", seq}});
  } catch (...) {
    core::log_hook::emit(core::log_hook::Level::debug, kLogger,
                         "measuring push failed: " + what_of(std::current_exception()));
  }
}

void LivePushes::push_game_event(std::string_view type, const core::Json& data) noexcept {
  try {
    emit_all("game_event", core::Json{{"type", type}, {"data", data}});
  } catch (...) {
    core::log_hook::emit(core::log_hook::Level::debug, kLogger,
                         "game event push failed: " + what_of(std::current_exception()));
  }
}

void LivePushes::push_game_art_updated(double at) noexcept {
  try {
    emit_all("game_art_updated", core::Json{{"at", at}});
  } catch (...) {
    core::log_hook::emit(core::log_hook::Level::debug, kLogger,
                         "game art push failed: " + what_of(std::current_exception()));
  }
}

void LivePushes::push_restart_setup(const core::Json& view) noexcept {
  try {
    emit_all("restart_setup", view);
  } catch (...) {
    core::log_hook::emit(core::log_hook::Level::debug, kLogger,
                         "restart setup push failed: " + what_of(std::current_exception()));
  }
}

}  // namespace tavrin::app
