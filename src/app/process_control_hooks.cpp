/*
 * Turns process control's answers into the quit's status structs and arranges the resume at
 * process exit. A standard exception becomes ok = false with empty counts, so a failing restore or
 * resume does not throw one into the quit.
 */
#include "app/process_control_hooks.h"

#include <cstdlib>
#include <exception>
#include <mutex>

#include "capture/presentmon_owned.h"
#include "process/process_control_service.h"
#include "process/temporary_recovery.h"

namespace tavrin::app {

namespace pc = process::process_control;

namespace {

// Empty stays empty: an unknown count must not turn into 0, which would read as nothing left to
// restore.
std::optional<int> as_int(const std::optional<std::size_t>& n) {
  return n ? std::optional<int>(static_cast<int>(*n)) : std::nullopt;
}

}  // namespace

ProcessControlShutdown::RestoreStatus ProcessControlAdapter::restore_temporary_settings_current() {
  try {
    const pc::SettingsRestore r = pc::restore_temporary_settings(std::nullopt, true);
    // The remaining count is passed on only when the listing succeeded; the prior count is passed
    // on either way.
    return {r.listing.ok, r.listing.ok ? as_int(r.listing.remaining) : std::nullopt,
            as_int(r.prior_remaining)};
  } catch (const std::exception&) {
    return {false, std::nullopt, std::nullopt};
  }
}

ProcessControlShutdown::ResumeStatus ProcessControlAdapter::resume_paused_current() {
  try {
    const pc::PausedResume r = pc::resume_paused(std::nullopt, true);
    return {r.ok, as_int(r.remaining)};
  } catch (const std::exception&) {
    return {false, std::nullopt};
  }
}

void load_process_control() {
  static ProcessControlAdapter adapter;
  update_loaded_services([](ShutdownServices& s) { s.process_control = &adapter; });
  // The recovery inventory's collector row reads the frame-capture tool's
  // own status (it never raises).
  process::temporary_recovery::set_collector_status([] { return capture::collector_recovery_status(); });
  // Setting the adapter and the status callback again only replaces them, but each std::atexit
  // call adds another handler, so only this step needs the once flag.
  static std::once_flag exit_hook;
  std::call_once(exit_hook, [] { std::atexit([] { pc::shutdown_resume(); }); });
}

}  // namespace tavrin::app
