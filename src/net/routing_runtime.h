// The routing feature's connection controller: the one connection of the
// process, from the catalog of relay locations to a tunnel kept alive on its
// lease and taken down again on disconnect, failure, expiry and the quit.
//
// Work exists only during an explicit connection: building the controller
// starts no thread, makes no request, builds no backend and touches nothing of
// the machine. The service is reached through the access client, every answer
// goes through the contract, and the tunnel is driven through a backend.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "net/routing_contract.h"
#include "net/routing_recovery.h"
#include "net/routing_service.h"

namespace tavrin::net::routing {

// The name of the connection thread and of the cleanup retry thread.
inline constexpr std::string_view CONNECTION_THREAD = "TavrinRouting";
inline constexpr std::string_view RECOVERY_THREAD = "TavrinRoutingRecovery";
// The relay must acknowledge the client key within this, polled every POLL.
inline constexpr double RELAY_ACK_SECONDS = 30.0;
inline constexpr double POLL_SECONDS = 2.0;
// The handshake wait, and the longest time between two renewals.
inline constexpr double HANDSHAKE_SECONDS = 20.0;
inline constexpr double RENEWAL_SECONDS = 30.0;
// How far the wall clock may fall behind the highest reading of a connection.
inline constexpr double WALL_SLACK_SECONDS = 2.0;
// After this many consecutive shutdown attempts whose cleanup retry ended
// unverified the quit may go on: the tunnel's own recovery worker removes
// what is left once this process, its owner, has ended.
inline constexpr int SHUTDOWN_CLEANUP_RETRIES = 5;

enum class RoutingState { direct, connecting, connected, error };
std::string_view routing_state_text(RoutingState state);

// What status() answers; a copy taken under the controller's lock.
struct RoutingStatus {
  RoutingState state = RoutingState::direct;
  std::optional<std::string> relay;
  std::optional<int> step;
  RoutingCode reason = RoutingCode::not_connected;
  bool cleanup_verified = true;
  std::optional<std::string> outcome;  // reset on every connect and run end; nothing sets it
  std::optional<std::int64_t> grant_expires_at;
  RoutingCatalog catalog;
  bool backend_available = false;
  RoutingCode backend_reason = RoutingCode::native_recovery_not_qualified;
  bool busy = false;
  // The record, keys in the served order (direct_ms, relay_ms and via_ms
  // are reserved and always null).
  Json to_json() const;
};

// What prepare_shutdown answers: the status and the two verdicts.
struct RoutingShutdownStatus {
  RoutingStatus status;
  bool ready = false;
  bool prior_recovery_unverified = false;
  Json to_json() const;
};

// The operations a backend offers the controller. Of those answering true or
// false only true counts as success; a raise is a failure like any other.
class Backend {
 public:
  virtual ~Backend() = default;
  // The code shown as backend_reason, and raised when a connect is refused
  // for want of the backend.
  virtual RoutingCode reason() const { return RoutingCode::native_recovery_not_qualified; }
  // True only when the backend may start a tunnel now.
  virtual bool available() = 0;
  // Whether initial_recovery_status is offered; asked without building anything.
  virtual bool offers_initial_recovery_status() { return false; }
  virtual RecoveryStatus initial_recovery_status();
  // The client's WireGuard public key.
  virtual std::string public_key();
  // Whether deadline_context is offered, and the local clock context for an
  // accepted grant, handed back to start.
  virtual bool offers_deadline_context() { return false; }
  virtual Json deadline_context(const RoutingGrant& authority);
  // Starts the tunnel of `authority`; answers the handle naming it.
  virtual std::string start(const RoutingGrant& authority, std::stop_token stop, const Json* local_context);
  virtual bool wait_handshake(const std::string& handle, std::stop_token stop, double timeout_s);
  virtual bool verify_route(const std::string& handle, const RoutingGrant& authority, std::stop_token stop);
  virtual bool healthy(const std::string& handle);
  virtual bool renew(const std::string& handle, const RoutingGrant& authority);
  // Removes the tunnel of `handle`, or whatever this user owns without one:
  // true only when the removal was verified.
  virtual bool cleanup(const std::optional<std::string>& handle);
};

// The backend of a controller that may never start a tunnel: never
// available, offering nothing else.
class UnqualifiedBackend final : public Backend {
 public:
  bool available() override { return false; }
};

// The product of the Windows backend's factory.
using BackendFactory = std::function<std::unique_ptr<Backend>()>;
// The real tunnel backend of this program. Until the WireGuard backend is
// built here it is the unqualified backend: no tunnel can start.
std::unique_ptr<Backend> make_windows_backend();

// The program's backend: builds the real one (or the product of `factory`)
// on its first use, under a lock of its own, and forwards every operation to
// it. Building it builds nothing. It always offers the initial recovery
// status; a built backend that cannot answer it proves nothing clean.
class LazyWindowsBackend final : public Backend {
 public:
  explicit LazyWindowsBackend(BackendFactory factory = make_windows_backend);
  bool available() override;
  bool offers_initial_recovery_status() override { return true; }
  RecoveryStatus initial_recovery_status() override;
  std::string public_key() override;
  bool offers_deadline_context() override;
  Json deadline_context(const RoutingGrant& authority) override;
  std::string start(const RoutingGrant& authority, std::stop_token stop, const Json* local_context) override;
  bool wait_handshake(const std::string& handle, std::stop_token stop, double timeout_s) override;
  bool verify_route(const std::string& handle, const RoutingGrant& authority, std::stop_token stop) override;
  bool healthy(const std::string& handle) override;
  bool renew(const std::string& handle, const RoutingGrant& authority) override;
  bool cleanup(const std::optional<std::string>& handle) override;
  // Whether the real backend has been built (for tests).
  bool built();

 private:
  Backend& backend();

  BackendFactory factory_;
  std::mutex lock_;
  std::unique_ptr<Backend> backend_;
};

// Seconds on a clock: the wall clock in Unix seconds, or a monotonic clock.
using SecondsClock = std::function<double()>;
using GameProbe = std::function<bool()>;

class Controller {
 public:
  // Every argument is optional: a new AccessClient, the unqualified backend,
  // a probe that never sees a game, and the platform's wall and monotonic
  // clocks. The waits run on the platform's clock.
  explicit Controller(std::unique_ptr<AccessClient> access = nullptr,
                      std::unique_ptr<Backend> backend = nullptr, GameProbe game_running = {},
                      SecondsClock clock = {}, SecondsClock monotonic = {});
  // Stops a running thread and waits for it.
  ~Controller();
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // The probe asked before a connection and before its tunnel starts.
  void set_game_running(GameProbe probe);

  // Once per process (later calls answer the snapshot); asks no availability.
  RoutingStatus initial_recovery_check();
  // The status after the initial check and a fresh availability answer.
  RoutingStatus status();
  // Asks the service for the catalog; raises "routing_unavailable".
  RoutingStatus refresh_catalog();
  // Starts a connection to `location` (a location identifier) and answers the
  // status at once; raises the refusal's RoutingError.
  RoutingStatus connect(const Json& location);
  // Stops the connection and, when a removal was never verified, starts a
  // cleanup retry; waits up to `timeout_s` for the thread. Never raises.
  RoutingStatus disconnect(double timeout_s = 0);
  // The quit's preparation: the stop of disconnect without retrying what an
  // earlier process left. Never raises.
  RoutingShutdownStatus prepare_shutdown(double timeout_s);

 private:
  // The one thread working for the controller, and whether it has ended.
  struct Worker {
    std::jthread thread;
    std::mutex mu;
    std::condition_variable ended_cv;
    bool ended = false;
    void finish();
    void wait(double timeout_s);
  };
  // The clock pair of a connection's lease.
  struct Lease {
    double anchor_mono = 0, anchor_wall = 0;
    double highest_wall = 0, last_mono = 0;
  };
  struct Reading {
    double mono = 0, deadline = 0;
  };

  RoutingStatus snapshot_locked() const;
  bool thread_alive_locked() const;
  void start_worker_locked(std::function<void()> body, std::string_view name);
  void stop_step(bool retry_prior, double timeout_s);

  void run_connection(std::string location, std::stop_token stop);
  void run_cleanup_retry(bool for_shutdown);
  Reading lease_check(Lease& lease, const RoutingGrant& authority, const std::stop_token& stop);
  RoutingGrant renewal(Lease& lease, const RoutingGrant& authority, const std::string& location,
                       const std::stop_token& stop);
  // Waits `seconds` on the platform clock; false once `stop` is set.
  static bool wait(double seconds, const std::stop_token& stop);
  void publish(const std::function<void(RoutingStatus&)>& edit);

  std::unique_ptr<AccessClient> access_;
  std::unique_ptr<Backend> backend_;
  SecondsClock clock_;
  SecondsClock monotonic_;

  // Guards everything below. Taken before any lock of the backend's, never
  // inside one; no request and no tunnel operation runs under it.
  mutable std::recursive_mutex lock_;
  GameProbe game_running_;
  RoutingStatus status_;  // the catalog and backend_available included; busy is computed
  std::stop_source stop_;
  std::shared_ptr<Worker> worker_;
  bool initial_checked_ = false;
  bool cleanup_obligation_ = false;
  int unverified_shutdown_retries_ = 0;
};

// The process-wide controller, built with a LazyWindowsBackend.
extern Controller CONTROLLER;

}  // namespace tavrin::net::routing
