#include "app/singleton.h"

#include "core/logging.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "app/server/loopback_client.h"
#include "core/json_text.h"
#include "core/log_hook.h"
#include "core/protected_files.h"
#include "tavrin/platform/kernel_objects.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/processes.h"
#include "tavrin/platform/security.h"

namespace tavrin::app::singleton {

namespace {

constexpr const char* kLogger = "singleton";
constexpr std::uint32_t kListenSliceMs = 500;
constexpr auto kReleaseWait = std::chrono::milliseconds(1500);
constexpr std::size_t kFocusAnswerLimit = 4096;

using core::log_hook::Level;

void log(Level level, std::string message) { core::log_hook::emit(level, kLogger, std::move(message)); }

std::string describe(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

// The descriptor of both objects: owned by the user, full access for SYSTEM,
// Administrators and the user, nothing for anyone else.
platform::SecurityDescriptor session_object_descriptor(const std::string& sid) {
  auto sd =
      platform::sddl_to_security_descriptor("O:" + sid + "D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;" + sid + ")");
  if (!sd.ok()) throw std::runtime_error("descriptor refused (error " + std::to_string(sd.error) + ")");
  return sd.value;
}

// An existing object is obeyed only when this user, Administrators or SYSTEM own it.
bool owned_by_trusted(const platform::KernelHandle& object, const std::string& sid) {
  auto desc = platform::kernel_objects().get_security_info(object, platform::security_info::owner);
  if (!desc.ok()) return false;
  const std::string& owner = desc.value.owner;
  return platform::sid_equal(owner, sid) ||
         platform::sid_equal(owner, platform::sid::builtin_administrators) ||
         platform::sid_equal(owner, platform::sid::local_system);
}

// ---- state -----------------------------------------------------------------

// Guarded by focus_lock: the callback and the queued request. Never held while
// the callback runs.
std::mutex& focus_lock() {
  static auto* m = new std::mutex;
  return *m;
}
std::function<void()>& focus_callback() {
  static auto* f = new std::function<void()>;
  return *f;
}
bool& focus_pending() {
  static bool pending = false;
  return pending;
}

// One listener: its event, its stop flag and whether it ended. Shared by the
// listener thread and the module, so either may go first.
struct Listener {
  platform::KernelHandle event;  // closed by the thread when it leaves
  std::atomic<bool> stop{false};
  std::mutex m;
  std::condition_variable ended_cv;
  bool ended = false;
  std::thread::id thread;  // set before the thread is published
};

// Guarded by listener_lock; never nested with focus_lock.
std::mutex& listener_lock() {
  static auto* m = new std::mutex;
  return *m;
}
std::shared_ptr<Listener>& current_listener() {
  static auto* l = new std::shared_ptr<Listener>;
  return *l;
}

// Guarded by listener_lock as well: the single-instance handle.
std::optional<platform::KernelHandle>& mutex_handle() {
  static auto* h = new std::optional<platform::KernelHandle>;
  return *h;
}

void listen(std::shared_ptr<Listener> self) {
  (void)platform::processes().set_current_thread_description(
      "TavrinFocus");  // the name only helps a debugger
  try {
    while (!self->stop.load()) {
      platform::KernelWait w = platform::kernel_objects().wait_for_single_object(self->event, kListenSliceMs);
      if (self->stop.load()) break;
      if (w.result == platform::kobj::wait_object_0) {
        request_focus();
      } else if (w.result != platform::kobj::wait_timeout) {
        throw std::runtime_error("wait failed (result " + std::to_string(w.result) + ", error " +
                                 std::to_string(w.error) + ")");
      }
    }
  } catch (...) {
    log(Level::warning, "focus event listener stopped: " + describe(std::current_exception()));
  }
  {
    std::lock_guard g(listener_lock());
    (void)self->event.close();  // the handle is let go whatever the close answers
    if (current_listener() == self) current_listener().reset();
  }
  {
    std::lock_guard g(self->m);
    self->ended = true;
  }
  self->ended_cv.notify_all();
}

// GET /api/focus on the running application: accepted only for an object whose
// `ok` and `focused` are both true.
bool loopback_focus(std::uint16_t port, double timeout_s) {
  LoopbackClient client(port);
  int timeout_ms = std::max(1, static_cast<int>(timeout_s * 1000.0));
  ClientResponse r = client.request("GET", "/api/focus", {}, {}, timeout_ms);
  if (!r.ok) throw std::runtime_error(r.error);
  if (r.status < 200 || r.status > 299) return false;
  std::string_view head(r.body.data(), std::min(r.body.size(), kFocusAnswerLimit));
  core::Json answer;
  core::JsonReadOptions options;
  options.max_bytes = kFocusAnswerLimit;
  if (!core::parse_json(head, answer, options).ok || !answer.is_object()) return false;
  auto ok = answer.find("ok");
  auto focused = answer.find("focused");
  return ok != answer.end() && *ok == true && focused != answer.end() && *focused == true;
}

}  // namespace

bool try_acquire() {
  try {
    std::string sid = core::protected_files::current_sid();
    platform::SecurityDescriptor sd = session_object_descriptor(sid);
    platform::CreatedObject created = platform::kernel_objects().create_mutex(&sd, false, MUTEX_NAME);
    if (!created.ok()) {
      log(Level::warning, "CreateMutexW returned NULL (err=" + std::to_string(created.error) +
                              ") — continuing without guard");
      return true;
    }
    if (created.error == platform::err::already_exists) {
      bool obey = owned_by_trusted(created.handle, sid);
      (void)created.handle.close();  // the handle is let go whatever the close answers
      if (obey) return false;
      log(Level::warning, "singleton mutex has an untrusted owner — continuing without guard");
      return true;
    }
    std::lock_guard g(listener_lock());
    mutex_handle() = std::move(created.handle);
    return true;
  } catch (...) {
    log(Level::warning, "singleton mutex unavailable (" + describe(std::current_exception()) +
                            ") — continuing without guard");
    return true;
  }
}

bool start_focus_listener() {
  std::lock_guard g(listener_lock());
  if (current_listener()) return true;
  auto listener = std::make_shared<Listener>();
  try {
    std::string sid = core::protected_files::current_sid();
    platform::SecurityDescriptor sd = session_object_descriptor(sid);
    platform::CreatedObject created =
        platform::kernel_objects().create_event(&sd, false, false, FOCUS_EVENT_NAME);
    if (!created.ok())
      throw std::runtime_error("CreateEventW failed (err=" + std::to_string(created.error) + ")");
    if (created.error == platform::err::already_exists && !owned_by_trusted(created.handle, sid)) {
      throw std::runtime_error("the focus event has an untrusted owner");
    }
    listener->event = std::move(created.handle);
    std::thread thread([listener] { core::logging::run_guarded([&] { listen(listener); }); });
    listener->thread = thread.get_id();
    thread.detach();
    current_listener() = listener;
    return true;
  } catch (...) {
    (void)listener->event.close();  // the handle is let go whatever the close answers
    current_listener().reset();
    log(Level::warning,
        "focus event unavailable; using loopback focus: " + describe(std::current_exception()));
    return false;
  }
}

bool request_focus() {
  std::function<void()> callback;
  {
    std::lock_guard g(focus_lock());
    if (!focus_callback()) {
      focus_pending() = true;
      return false;
    }
    focus_pending() = false;
    callback = focus_callback();
  }
  try {
    callback();
    return true;
  } catch (...) {
    {
      std::lock_guard g(focus_lock());
      focus_pending() = true;
    }
    log(Level::warning, "focus callback failed: " + describe(std::current_exception()));
    return false;
  }
}

bool set_focus_callback(std::function<void()> callback) {
  bool deliver;
  {
    std::lock_guard g(focus_lock());
    bool given = static_cast<bool>(callback);
    focus_callback() = std::move(callback);
    deliver = given && focus_pending();
  }
  return deliver ? request_focus() : false;
}

bool signal_existing(std::uint16_t port, double timeout_s) {
  try {
    std::string sid = core::protected_files::current_sid();
    auto event = platform::kernel_objects().open_event(
        platform::kobj::event_modify_state | platform::kobj::read_control, FOCUS_EVENT_NAME);
    if (event.ok() && owned_by_trusted(event.value, sid) &&
        platform::kernel_objects().set_event(event.value) == platform::err::success) {
      return true;
    }
  } catch (...) {
    // No usable event: the loopback request below.
  }
  try {
    return loopback_focus(port, timeout_s);
  } catch (...) {
    log(Level::info,
        "could not signal the running Tavrin to focus (" + describe(std::current_exception()) + ")");
    return false;
  }
}

void release() {
  std::shared_ptr<Listener> listener;
  std::optional<platform::KernelHandle> handle;
  {
    std::lock_guard g(listener_lock());
    listener = std::move(current_listener());
    current_listener().reset();
    handle.swap(mutex_handle());
    if (listener) {
      listener->stop.store(true);
      // Wake the wait at once; its own handle may set the event.
      if (listener->event)
        (void)platform::kernel_objects().set_event(
            listener->event);  // wakes the listener; it also ends when its handle closes
    }
  }
  if (listener && listener->thread != std::this_thread::get_id()) {
    std::unique_lock g(listener->m);
    listener->ended_cv.wait_for(g, kReleaseWait, [&] { return listener->ended; });
  }
  {
    std::lock_guard g(focus_lock());
    focus_callback() = nullptr;
    focus_pending() = false;
  }
  if (handle) {
    platform::WinError closed = handle->close();
    if (closed != platform::err::success) {
      log(Level::warning, "singleton handle cleanup failed: error " + std::to_string(closed));
    }
  }
}

}  // namespace tavrin::app::singleton
