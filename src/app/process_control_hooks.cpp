#include "app/process_control_hooks.h"

#include <cstdlib>
#include <exception>
#include <mutex>

#include "process/process_control_service.h"

namespace tavrin::app {

namespace pc = process::process_control;

namespace {

std::optional<int> as_int(const std::optional<std::size_t>& n) {
  return n ? std::optional<int>(static_cast<int>(*n)) : std::nullopt;
}

}  // namespace

ProcessControlShutdown::RestoreStatus ProcessControlAdapter::restore_temporary_settings_current() {
  try {
    const pc::SettingsRestore r = pc::restore_temporary_settings(std::nullopt, true);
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
  static std::once_flag exit_hook;
  std::call_once(exit_hook, [] { std::atexit([] { pc::shutdown_resume(); }); });
}

}  // namespace tavrin::app
