#include "net/routing_runtime.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <nlohmann/json.hpp>
#include <utility>

#include "tavrin/platform/clock.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/processes.h"
#include "tavrin/platform/random.h"

namespace tavrin::net::routing {

namespace pf = tavrin::platform;

namespace {

RoutingCatalog own_catalog(RoutingCode reason) {
  RoutingCatalog c;
  c.reason = std::string(routing_code_text(reason));
  return c;
}
// Before the first refresh.
RoutingCatalog not_checked_catalog() {
  RoutingCatalog c;
  c.reason = "not_checked";
  return c;
}

Json optional_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(); }

// A new version-4 UUID in its 36-character form.
std::string idempotency_key() {
  const std::string hex = pf::random().uuid4_hex();
  if (hex.size() != 32) fail(RoutingCode::routing_failed);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

// The reason an initial recovery answer gives, and whether it is clear.
std::pair<bool, RoutingCode> initial_verdict(const RecoveryStatus& answer) {
  RoutingCode reason = RoutingCode::recovery_status_unknown;
  if (answer.reason == "not_connected") reason = RoutingCode::not_connected;
  if (answer.reason == "recovery_required") reason = RoutingCode::recovery_required;
  const bool clear = answer.cleanup_verified;
  if (!clear && reason == RoutingCode::not_connected) reason = RoutingCode::recovery_status_unknown;
  return {clear, reason};
}

}  // namespace

std::string_view routing_state_text(RoutingState state) {
  switch (state) {
    case RoutingState::direct:
      return "direct";
    case RoutingState::connecting:
      return "connecting";
    case RoutingState::connected:
      return "connected";
    case RoutingState::error:
      return "error";
  }
  return "error";
}

Json RoutingStatus::to_json() const {
  return Json{{"state", routing_state_text(state)},
              {"relay", optional_json(relay)},
              {"step", step ? Json(*step) : Json()},
              {"reason", routing_code_text(reason)},
              {"cleanup_verified", cleanup_verified},
              {"direct_ms", nullptr},
              {"relay_ms", nullptr},
              {"via_ms", nullptr},
              {"outcome", optional_json(outcome)},
              {"grant_expires_at", grant_expires_at ? Json(*grant_expires_at) : Json()},
              {"catalog", catalog.to_json()},
              {"backend_available", backend_available},
              {"backend_reason", routing_code_text(backend_reason)},
              {"busy", busy}};
}

Json RoutingShutdownStatus::to_json() const {
  Json j = status.to_json();
  j["ready"] = ready;
  j["prior_recovery_unverified"] = prior_recovery_unverified;
  return j;
}

// ---- Backends -------------------------------------------------------------------

RecoveryStatus Backend::initial_recovery_status() { fail(RoutingCode::recovery_status_unknown); }
std::string Backend::public_key() { fail(reason()); }
Json Backend::deadline_context(const RoutingGrant&) { fail(reason()); }
std::string Backend::start(const RoutingGrant&, std::stop_token, const Json*) { fail(reason()); }
bool Backend::wait_handshake(const std::string&, std::stop_token, double) { return false; }
bool Backend::verify_route(const std::string&, const RoutingGrant&, std::stop_token) { return false; }
bool Backend::healthy(const std::string&) { return false; }
bool Backend::renew(const std::string&, const RoutingGrant&) { return false; }
bool Backend::cleanup(const std::optional<std::string>&) { return false; }

std::unique_ptr<Backend> make_windows_backend() { return std::make_unique<UnqualifiedBackend>(); }

LazyWindowsBackend::LazyWindowsBackend(BackendFactory factory) : factory_(std::move(factory)) {
  if (!factory_) factory_ = make_windows_backend;
}

Backend& LazyWindowsBackend::backend() {
  std::lock_guard guard(lock_);
  if (!backend_) {
    backend_ = factory_();
    if (!backend_) backend_ = std::make_unique<UnqualifiedBackend>();
  }
  return *backend_;
}

bool LazyWindowsBackend::built() {
  std::lock_guard guard(lock_);
  return backend_ != nullptr;
}

bool LazyWindowsBackend::available() { return backend().available(); }
RecoveryStatus LazyWindowsBackend::initial_recovery_status() {
  Backend& b = backend();
  // A backend that cannot say proves nothing clean.
  if (!b.offers_initial_recovery_status()) return RecoveryStatus{false, "recovery_status_unknown"};
  return b.initial_recovery_status();
}
std::string LazyWindowsBackend::public_key() { return backend().public_key(); }
bool LazyWindowsBackend::offers_deadline_context() { return backend().offers_deadline_context(); }
Json LazyWindowsBackend::deadline_context(const RoutingGrant& authority) {
  return backend().deadline_context(authority);
}
std::string LazyWindowsBackend::start(const RoutingGrant& authority, std::stop_token stop,
                                      const Json* local_context) {
  return backend().start(authority, std::move(stop), local_context);
}
bool LazyWindowsBackend::wait_handshake(const std::string& handle, std::stop_token stop, double timeout_s) {
  return backend().wait_handshake(handle, std::move(stop), timeout_s);
}
bool LazyWindowsBackend::verify_route(const std::string& handle, const RoutingGrant& authority,
                                      std::stop_token stop) {
  return backend().verify_route(handle, authority, std::move(stop));
}
bool LazyWindowsBackend::healthy(const std::string& handle) { return backend().healthy(handle); }
bool LazyWindowsBackend::renew(const std::string& handle, const RoutingGrant& authority) {
  return backend().renew(handle, authority);
}
bool LazyWindowsBackend::cleanup(const std::optional<std::string>& handle) {
  return backend().cleanup(handle);
}

// ---- The controller -------------------------------------------------------------

void Controller::Worker::finish() {
  {
    std::lock_guard guard(mu);
    ended = true;
  }
  ended_cv.notify_all();
}

void Controller::Worker::wait(double timeout_s) {
  std::unique_lock guard(mu);
  ended_cv.wait_for(guard, std::chrono::duration<double>(timeout_s), [this] { return ended; });
}

Controller::Controller(std::unique_ptr<AccessClient> access, std::unique_ptr<Backend> backend,
                       GameProbe game_running, SecondsClock clock, SecondsClock monotonic)
    : access_(std::move(access)),
      backend_(std::move(backend)),
      clock_(std::move(clock)),
      monotonic_(std::move(monotonic)),
      game_running_(std::move(game_running)) {
  if (!access_) access_ = std::make_unique<AccessClient>();
  if (!backend_) backend_ = std::make_unique<UnqualifiedBackend>();
  if (!clock_) clock_ = [] { return static_cast<double>(pf::clock().wall_ns()) / 1e9; };
  if (!monotonic_) monotonic_ = [] { return static_cast<double>(pf::clock().monotonic_ns()) / 1e9; };
  if (!game_running_) game_running_ = [] { return false; };
  status_.catalog = not_checked_catalog();
  status_.backend_reason = backend_->reason();
  if (backend_->offers_initial_recovery_status()) {
    status_.state = RoutingState::error;
    status_.reason = RoutingCode::recovery_status_unknown;
    status_.cleanup_verified = false;
  } else {
    initial_checked_ = true;
  }
}

Controller::~Controller() {
  std::shared_ptr<Worker> worker;
  {
    std::lock_guard guard(lock_);
    stop_.request_stop();
    worker = worker_;
  }
  access_->cancel();
  if (worker && worker->thread.joinable() && worker->thread.get_id() != std::this_thread::get_id())
    worker->thread.join();
}

void Controller::set_game_running(GameProbe probe) {
  std::lock_guard guard(lock_);
  game_running_ = probe ? std::move(probe) : [] { return false; };
}

bool Controller::thread_alive_locked() const {
  if (!worker_) return false;
  std::lock_guard guard(worker_->mu);
  return !worker_->ended;
}

RoutingStatus Controller::snapshot_locked() const {
  RoutingStatus s = status_;
  s.busy = thread_alive_locked();
  return s;
}

void Controller::publish(const std::function<void(RoutingStatus&)>& edit) {
  std::lock_guard guard(lock_);
  edit(status_);
}

RoutingStatus Controller::initial_recovery_check() {
  std::lock_guard guard(lock_);
  if (initial_checked_) return snapshot_locked();
  initial_checked_ = true;
  bool clear = false;
  RoutingCode reason = RoutingCode::recovery_status_unknown;
  try {
    std::tie(clear, reason) = initial_verdict(backend_->initial_recovery_status());
  } catch (...) {
    clear = false;
    reason = RoutingCode::recovery_status_unknown;
  }
  // What an earlier process left is the recovery worker's to clean: no
  // obligation of this process, and never "direct" over it.
  status_.state = clear ? RoutingState::direct : RoutingState::error;
  status_.cleanup_verified = clear;
  status_.reason = clear ? RoutingCode::not_connected : reason;
  return snapshot_locked();
}

RoutingStatus Controller::status() {
  std::lock_guard guard(lock_);
  initial_recovery_check();
  try {
    status_.backend_available = backend_->available();
  } catch (...) {
    status_.backend_available = false;
  }
  return snapshot_locked();
}

RoutingStatus Controller::refresh_catalog() {
  RoutingCatalog fresh;
  try {
    fresh = catalog(access_->request("catalog"));
  } catch (...) {
    publish([](RoutingStatus& s) { s.catalog = own_catalog(RoutingCode::routing_unavailable); });
    fail(RoutingCode::routing_unavailable);
  }
  publish([&](RoutingStatus& s) { s.catalog = std::move(fresh); });
  return status();
}

RoutingStatus Controller::connect(const Json& location_value) {
  const std::string location = slug(location_value);
  initial_recovery_check();
  std::lock_guard guard(lock_);
  if (thread_alive_locked()) fail(RoutingCode::operation_in_progress);
  if (!status_.cleanup_verified) fail(RoutingCode::recovery_required);
  bool available = false;
  try {
    available = backend_->available();
  } catch (...) {
    available = false;
  }
  status_.backend_available = available;
  if (!available) fail(backend_->reason());
  if (game_running_()) fail(RoutingCode::close_game_before_connecting);
  const auto& rows = status_.catalog.locations;
  if (!status_.catalog.available ||
      std::none_of(rows.begin(), rows.end(), [&](const RoutingLocation& l) { return l.id == location; }))
    fail(RoutingCode::location_unavailable);

  stop_ = std::stop_source();
  status_.state = RoutingState::connecting;
  status_.relay = location;
  status_.step = 1;
  status_.reason = RoutingCode::authorizing;
  status_.cleanup_verified = true;
  status_.outcome.reset();
  status_.grant_expires_at.reset();
  start_worker_locked([this, location, stop = stop_.get_token()] { run_connection(location, stop); },
                      CONNECTION_THREAD);
  return status();
}

void Controller::start_worker_locked(std::function<void()> body, std::string_view name) {
  // The slot keeps an ended thread until the next one takes its place.
  if (worker_ && worker_->thread.joinable() && worker_->thread.get_id() != std::this_thread::get_id())
    worker_->thread.join();
  auto worker = std::make_shared<Worker>();
  worker_ = worker;
  worker->thread = std::jthread([worker_ptr = worker.get(), body = std::move(body), name] {
    (void)pf::processes().set_current_thread_description(name);
    try {
      body();
    } catch (...) {
      // The bodies end every failure in the status; nothing leaves the thread.
    }
    worker_ptr->finish();
  });
}

bool Controller::wait(double seconds, const std::stop_token& stop) {
  if (stop.stop_requested()) return false;
  return pf::clock().sleep_ns(static_cast<std::int64_t>(seconds * 1e9), stop) && !stop.stop_requested();
}

Controller::Reading Controller::lease_check(Lease& lease, const RoutingGrant& authority,
                                            const std::stop_token& stop) {
  if (stop.stop_requested()) fail(RoutingCode::cancelled);
  const double mono = monotonic_();
  const double wall = clock_();
  const double expiry = static_cast<double>(std::min(authority.expires_at, authority.entitlement_expires_at));
  const double deadline = lease.anchor_mono + (expiry - lease.anchor_wall);
  if (!std::isfinite(mono) || !std::isfinite(wall) || wall < lease.highest_wall - WALL_SLACK_SECONDS ||
      mono < lease.last_mono || wall >= expiry || mono >= deadline)
    fail(RoutingCode::lease_expired);
  lease.highest_wall = std::max(lease.highest_wall, wall);
  lease.last_mono = mono;
  return Reading{mono, deadline};
}

RoutingGrant Controller::renewal(Lease& lease, const RoutingGrant& authority, const std::string& location,
                                 const std::stop_token& stop) {
  const Json reply = access_->request("renew", Json{{"grant_id", authority.grant_id}});
  lease_check(lease, authority, stop);
  return grant(reply, clock_(), location, &authority);
}

void Controller::run_connection(std::string location, std::stop_token stop) {
  const auto check_stop = [&] {
    if (stop.stop_requested()) fail(RoutingCode::cancelled);
  };
  std::optional<RoutingCode> failure;
  bool attempted_start = false;
  std::optional<std::string> handle;
  std::optional<std::string> grant_id;
  try {
    // 1. The client's key.
    const std::string key = public_key(Json(backend_->public_key()));
    check_stop();
    // 2. The grant.
    const Json reply = access_->request(
        "grants",
        Json{{"location_id", location}, {"public_key", key}, {"idempotency_key", idempotency_key()}});
    check_stop();
    // 3. The anchor of the whole connection, and the authority.
    Lease lease;
    lease.anchor_mono = monotonic_();
    lease.anchor_wall = clock_();
    lease.highest_wall = lease.anchor_wall;
    lease.last_mono = lease.anchor_mono;
    RoutingGrant authority = grant(reply, lease.anchor_wall, location);
    grant_id = authority.grant_id;
    // 4. The backend's local clock context.
    std::optional<Json> local_context;
    if (backend_->offers_deadline_context()) local_context = backend_->deadline_context(authority);
    // 6. The relay's acknowledgement of the key.
    const double pending_since = lease_check(lease, authority, stop).mono;
    while (authority.state == "pending") {
      if (!wait(POLL_SECONDS, stop)) fail(RoutingCode::cancelled);
      if (monotonic_() - pending_since >= RELAY_ACK_SECONDS) fail(RoutingCode::relay_ack_timeout);
      lease_check(lease, authority, stop);
      RoutingGrant renewed = renewal(lease, authority, location, stop);
      if (renewed.state == "ready") authority = std::move(renewed);
    }
    // 7. No game may run while the tunnel starts.
    lease_check(lease, authority, stop);
    if (game_running_()) fail(RoutingCode::close_game_before_connecting);
    // 8. From here on a tunnel may exist.
    attempted_start = true;
    publish([&](RoutingStatus& s) {
      cleanup_obligation_ = true;
      s.cleanup_verified = false;
      s.reason = RoutingCode::starting_tunnel;
    });
    // 9.
    handle = backend_->start(authority, stop, local_context ? &*local_context : nullptr);
    // 10.
    lease_check(lease, authority, stop);
    publish([](RoutingStatus& s) {
      s.step = 2;
      s.reason = RoutingCode::waiting_for_handshake;
    });
    if (backend_->wait_handshake(*handle, stop, HANDSHAKE_SECONDS) != true)
      fail(RoutingCode::handshake_failed);
    // 11.
    lease_check(lease, authority, stop);
    publish([](RoutingStatus& s) {
      s.step = 3;
      s.reason = RoutingCode::verifying_tunnel;
    });
    if (backend_->verify_route(*handle, authority, stop) != true)
      fail(RoutingCode::route_verification_failed);
    // 12.
    Reading reading = lease_check(lease, authority, stop);
    publish([&](RoutingStatus& s) {
      s.state = RoutingState::connected;
      s.reason = RoutingCode::connected;
      s.step.reset();
      s.grant_expires_at = authority.expires_at;
    });
    // 13, 14. Health every poll, a renewal when it is due.
    const auto next_renewal_after = [](const Reading& r) {
      return r.mono + std::min(RENEWAL_SECONDS, (r.deadline - r.mono) / 2);
    };
    double next_renewal = next_renewal_after(reading);
    while (wait(POLL_SECONDS, stop)) {
      reading = lease_check(lease, authority, stop);
      if (backend_->healthy(*handle) != true) fail(RoutingCode::tunnel_unhealthy);
      if (reading.mono < next_renewal) continue;
      lease_check(lease, authority, stop);
      RoutingGrant renewed = renewal(lease, authority, location, stop);
      if (renewed.state != "ready") continue;  // asked again at the next poll
      if (renewed.expires_at != authority.expires_at && backend_->renew(*handle, renewed) != true)
        fail(RoutingCode::renewal_not_verified);
      reading = lease_check(lease, renewed, stop);
      authority = std::move(renewed);
      next_renewal = next_renewal_after(reading);
      publish([&](RoutingStatus& s) { s.grant_expires_at = authority.expires_at; });
    }
  } catch (const RoutingError& e) {
    failure = stop.stop_requested() ? RoutingCode::cancelled : e.code();
  } catch (...) {
    failure = stop.stop_requested() ? RoutingCode::cancelled : RoutingCode::routing_failed;
  }

  // The end of a run, whatever happened.
  bool cleaned = true;
  if (attempted_start) {
    try {
      cleaned = backend_->cleanup(handle) == true;
    } catch (...) {
      cleaned = false;
    }
  }
  publish([&](RoutingStatus& s) {
    if (attempted_start) cleanup_obligation_ = !cleaned;
    const bool quiet = !failure || *failure == RoutingCode::cancelled;
    s.state = cleaned && quiet ? RoutingState::direct : RoutingState::error;
    s.reason = !cleaned ? RoutingCode::recovery_required : failure ? *failure : RoutingCode::not_connected;
    s.cleanup_verified = cleaned;
    s.step.reset();
    s.outcome.reset();
    s.grant_expires_at.reset();
  });
  // Published first: busy stays true until the release ends.
  if (grant_id) {
    try {
      access_->request("release", Json{{"grant_id", *grant_id}});
    } catch (...) {
      // A failed release is the service's to expire.
    }
  }
}

void Controller::run_cleanup_retry(bool for_shutdown) {
  bool cleaned = false;
  try {
    cleaned = backend_->cleanup(std::nullopt) == true;
  } catch (...) {
    cleaned = false;
  }
  publish([&](RoutingStatus& s) {
    if (cleaned) cleanup_obligation_ = false;
    if (for_shutdown) unverified_shutdown_retries_ = cleaned ? 0 : unverified_shutdown_retries_ + 1;
    s.state = cleaned ? RoutingState::direct : RoutingState::error;
    s.cleanup_verified = cleaned;
    s.reason = cleaned ? RoutingCode::not_connected : RoutingCode::recovery_required;
    s.relay.reset();
  });
}

void Controller::stop_step(bool retry_prior, double timeout_s) {
  std::shared_ptr<Worker> worker;
  {
    std::lock_guard guard(lock_);
    stop_.request_stop();
  }
  access_->cancel();
  {
    std::lock_guard guard(lock_);
    // A quit retries only this process's own removal, and gives up after the
    // bound: the tunnel's recovery worker outlives this process.
    const bool wanted =
        retry_prior || (cleanup_obligation_ && unverified_shutdown_retries_ < SHUTDOWN_CLEANUP_RETRIES);
    if (!thread_alive_locked() && !status_.cleanup_verified && wanted) {
      const bool for_shutdown = !retry_prior;
      start_worker_locked([this, for_shutdown] { run_cleanup_retry(for_shutdown); }, RECOVERY_THREAD);
    }
    worker = worker_;
  }
  if (timeout_s > 0 && worker && worker->thread.get_id() != std::this_thread::get_id())
    worker->wait(timeout_s);
}

RoutingStatus Controller::disconnect(double timeout_s) {
  try {
    initial_recovery_check();
    stop_step(true, timeout_s);
    return status();
  } catch (...) {
    std::lock_guard guard(lock_);
    return snapshot_locked();
  }
}

RoutingShutdownStatus Controller::prepare_shutdown(double timeout_s) {
  try {
    stop_step(false, timeout_s);
  } catch (...) {
    // The verdict below still answers.
  }
  std::lock_guard guard(lock_);
  RoutingShutdownStatus out;
  out.status = snapshot_locked();
  const bool alive = out.status.busy;
  const bool given_up = cleanup_obligation_ && unverified_shutdown_retries_ >= SHUTDOWN_CLEANUP_RETRIES;
  out.ready = !alive && (!cleanup_obligation_ || given_up);
  out.prior_recovery_unverified =
      (initial_checked_ && !status_.cleanup_verified && !cleanup_obligation_) || (given_up && !alive);
  return out;
}

Controller CONTROLLER(nullptr, std::make_unique<LazyWindowsBackend>());

}  // namespace tavrin::net::routing
