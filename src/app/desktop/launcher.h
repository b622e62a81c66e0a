// The launcher's own steps that other parts of the application call: the
// start-up's lease-or-focus step, and the quit sequence that drives the
// shutdown gate to ready before the process ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "app/runtime_shutdown.h"

namespace tavrin::app {

// The running HTTP application, handed to the shutdown preparation by the quit
// sequence (null until the server thread loaded it). It must live until the
// process ends.
void set_running_application(ShutdownApplication* application);

// The running application as the shutdown preparation sees it: each engine
// it waits for is recorded when the runtime makes it, and is absent until then.
class RunningApplication : public ShutdownApplication {
 public:
  StoppableWorker* watchdog() override { return watchdog_; }
  GameModeShutdown* game_mode() override { return game_mode_; }
  ArtWorkerShutdown* art_worker() override { return art_worker_; }
  bool benchmark_slot_busy() override { return benchmark_slot_busy_ && benchmark_slot_busy_(); }

  StoppableWorker* watchdog_ = nullptr;
  GameModeShutdown* game_mode_ = nullptr;
  ArtWorkerShutdown* art_worker_ = nullptr;
  std::function<bool()> benchmark_slot_busy_;
};

// The blocking error dialog of the desktop shell (until it is installed, the
// text is only logged).
void set_blocking_error_dialog(std::function<void(const std::string&)> show);
// Logs `text` at ERROR and shows it in that dialog; a failing dialog is one
// WARNING line.
void show_blocking_error(const std::string& text);

// Start-up: true when this process holds the runtime lease; false when it must
// exit, because the running application was asked for its window (through the
// focus event, or GET /api/focus on 127.0.0.1:`port`) or because the lease
// stayed taken for the whole `timeout_s` (driven by the platform clock), after
// the dialog "Tavrin is finishing recovery or closing. Try again shortly.".
// Between tries it waits for the lease in slices of at most 250 ms.
bool acquire_runtime_or_focus(double timeout_s = 30.0, std::uint16_t port = 7331);
ShutdownApplication* running_application();

struct QuitCallbacks {
  std::function<void()> on_ready;                   // the preparation answered ready
  std::function<void(const std::string&)> on_wait;  // a new reason to wait (errors ignored)
  std::function<bool()> before_shutdown;            // runs first; anything but true refuses the quit
  std::function<void()> on_abort;                   // safe shutdown failed; the application stays open
};

// Starts the one quit worker (thread "TavrinShutdown"): true when this request
// now owns it, false when a quit is already running (its callbacks stay as they
// were). The worker runs `before_shutdown` first; then it repeats the shutdown
// preparation of the gate (the process's GATE) with the running application once a second, reporting
// each new reason, until it answers ready and `on_ready` is called. A failure
// to start the thread clears the claim and reaches the caller as an exception.
bool request_quit(QuitCallbacks callbacks, ShutdownGate& gate = GATE);

// Whether a quit worker is recorded; and, for tests, a wait (in real time) until
// none is.
bool quit_worker_running();
bool wait_for_quit_worker(std::chrono::milliseconds timeout);

}  // namespace tavrin::app
