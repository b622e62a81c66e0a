#include "app/log_setup.h"

#include <exception>
#include <mutex>

#include "app/crash_trace.h"
#include "core/admin_state.h"
#include "core/log_hook.h"
#include "core/logging.h"

namespace tavrin::app::log_setup {
namespace {

namespace log_hook = core::log_hook;

std::mutex& folder_mutex() {
  static std::mutex m;
  return m;
}
std::string& folder_slot() {
  static std::string f;
  return f;
}
void set_folder(std::string f) {
  std::lock_guard lock(folder_mutex());
  folder_slot() = std::move(f);
}

}  // namespace

std::string current_log_folder() {
  std::lock_guard lock(folder_mutex());
  return folder_slot();
}

namespace {

// The log's folder: the administrator-only logs folder when elevated, else the
// data folder. Throws when an elevated process cannot prove the folder safe.
std::string leaf_log_dir() { return core::admin_state::log_dir(); }

// Starts the crash trace with the role "app"; a failure is one WARNING line.
void enable_crash_trace() noexcept {
  try {
    crash_trace::enable("app");
  } catch (const std::exception& e) {
    log_hook::emit(log_hook::Level::warning, "main", std::string("crash trace could not start: ") + e.what());
  } catch (...) {
    log_hook::emit(log_hook::Level::warning, "main", "crash trace could not start: unknown error");
  }
}

}  // namespace

void setup_logging() noexcept {
  try {
    std::string error;
    bool console = false;
    try {
      std::string folder = leaf_log_dir();
      core::logging::use_file(folder);
      set_folder(folder);
    } catch (const std::exception& e) {
      console = true;
      error = e.what();
    }
    if (console) {
      set_folder("");
      core::logging::use_console();
      log_hook::emit(
          log_hook::Level::warning, "main",
          "tavrin.log is off for this run: its protected folder could not be used (" + error + ")");
    }
  } catch (...) {
    // The process runs on without logging.
  }
  core::logging::install_hooks();
  enable_crash_trace();
}

}  // namespace tavrin::app::log_setup
