// The process-control routes under /api/process-control/: a single-use
// confirmation, then a pause for a benchmark or a graceful close of one app,
// an explicit resume, the paused listing and the review of uncertain process
// receipts. They own the standalone pause countdown: a pause made while no
// benchmark flow holds the slot is resumed after PAUSE_TTL_S unless a
// benchmark starts, so an app never stays frozen because the user walked away.
//
// The confirm, pause and close bodies are checked before any engine call, so
// a malformed request never consumes a token. Confirmations are bound to a
// digest of the session's CSRF secret, never the secret itself: the
// benchmark-pause receipts that keep the scope are stored where the user can
// read them.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "app/server/http.h"
#include "tavrin/platform/clock.h"

namespace tavrin::app::process_control_api {

inline constexpr double PAUSE_TTL_S = 180.0;

struct Hooks {
  // The game mode engine drops its bookkeeping of a completed operation;
  // absent without an engine.
  std::function<void(const std::string& operation_id)> forget_completed_process_operation;
};

void install_routes(Application& app, Hooks hooks = {});

// The session scope handed to process control: the hex SHA-256 of a fixed
// label and the session's "tavrin_csrf" value; "" without one.
std::string session_scope(const Request& request);

// Disarms the countdown (the benchmark slot's claims call it); never throws.
void cancel_pause_ttl(const std::string& why);

// The countdown's lock: the benchmark slot's release holds it throughout, so
// a pause and the countdown's expiry never interleave with a release.
std::mutex& pause_ttl_lock();

// The countdown's deadline (epoch seconds) and last expiry record, as the
// paused listing shows them.
core::Json pause_ttl_view();

// Tests: the one-shot timer maker (nullptr: the platform clock's) and a reset
// of the countdown record.
using TimerFactory =
    std::function<platform::TimerHandle(std::int64_t due_ns, std::function<void()> callback)>;
void set_timer_factory(TimerFactory factory);
void reset_pause_ttl();

}  // namespace tavrin::app::process_control_api
