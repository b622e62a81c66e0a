#include "core/com_thread.h"

#include <atomic>
#include <mutex>
#include <string>

#include "core/lock_order.h"
#include "core/log_hook.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/wmi.h"

namespace tavrin::core::com_thread {

namespace {

constexpr const char* kLogger = "com_thread";

// The calling thread's ready flag, for the platform it was set under (a newly
// installed platform is a new machine whose threads have no apartment yet).
struct ThreadState {
  std::uint64_t installation = 0;
  bool ready = false;
};
thread_local ThreadState t_state;

bool thread_ready() { return t_state.ready && t_state.installation == platform::installation(); }

// Whether the once-per-process step has been done, and for which platform.
std::atomic<std::uint64_t> g_cycle_free_for{0};
std::atomic<bool> g_failure_logged{false};
RankedMutex<LockRank::leaf> wmi_lock("_wmi_lock");

std::string hex(std::uint32_t v) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out = "0x";
  for (int shift = 28; shift >= 0; shift -= 4) out += kDigits[(v >> shift) & 0xF];
  return out;
}

bool wmi_available() noexcept { return platform::installed() && platform::current().wmi != nullptr; }

// Prepares the WMI client layer on this thread. The platform's WMI facility hands
// back plain rows and releases every COM object inside the query that made it,
// on the calling thread, so there is no class cache to replace: the step is
// whether the layer can be loaded here at all.
bool prepare_client_layer() noexcept { return wmi_available(); }

}  // namespace

bool ensure_com() {
  if (thread_ready()) return true;
  if (!wmi_available()) {
    log_hook::emit(log_hook::Level::debug, kLogger,
                   "CoInitialize failed on this thread: COM is not available");
    return false;
  }
  try {
    platform::HResult hr = platform::wmi().co_initialize_ex(platform::Apartment::single_threaded);
    if (hr == RPC_E_CHANGED_MODE) {
      t_state = {platform::installation(), true};
      return true;
    }
    if (platform::hr::failed(hr)) {
      log_hook::emit(log_hook::Level::debug, kLogger, "CoInitialize failed on this thread: " + hex(hr));
      return false;
    }
    t_state = {platform::installation(), true};
  } catch (const std::exception& e) {
    log_hook::emit(log_hook::Level::debug, kLogger,
                   std::string("CoInitialize failed on this thread: ") + e.what());
    return false;
  }
  make_wmi_cycle_free();
  return true;
}

bool make_wmi_cycle_free() {
  const std::uint64_t now = platform::installation();
  if (g_cycle_free_for.load(std::memory_order_acquire) == now) return true;
  if (!ensure_com()) return false;
  std::lock_guard lock(wmi_lock);
  if (g_cycle_free_for.load(std::memory_order_acquire) == now) return true;
  if (!prepare_client_layer()) {
    if (!g_failure_logged.exchange(true)) {
      log_hook::emit(
          log_hook::Level::warning, kLogger,
          "WMI class cache left as it is; WMI objects can still be released on the wrong thread: the "
          "WMI client layer could not be prepared");
    }
    return false;
  }
  g_cycle_free_for.store(now, std::memory_order_release);
  return true;
}

}  // namespace tavrin::core::com_thread
