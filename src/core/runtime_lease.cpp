#include "core/runtime_lease.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/log_hook.h"
#include "core/protected_files.h"
#include "tavrin/platform/kernel_objects.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/security.h"

namespace tavrin::core::protected_files {

namespace {

constexpr const char* kLogger = "protected_files";

// The held lease; guards only itself (nothing is taken or called under it).
std::mutex& lease_lock() {
  static std::mutex m;
  return m;
}
std::optional<platform::KernelHandle>& runtime_handle() {
  static auto* h = new std::optional<platform::KernelHandle>;  // lives until the process ends
  return *h;
}

bool trusted_owner(const std::string& sid) {
  return std::any_of(TRUSTED_OWNERS.begin(), TRUSTED_OWNERS.end(),
                     [&](const char* t) { return platform::sid_equal(sid, t); });
}

// Reads the object's owner and DACL back from the kernel: the owner must be a
// trusted one, nobody else may write, and every allow entry must name a trusted
// principal. Throws PermissionDenied or runtime_error otherwise.
void verify_lease_object(const platform::KernelHandle& mutex) {
  auto desc = platform::kernel_objects().get_security_info(
      mutex, platform::security_info::owner | platform::security_info::dacl);
  if (!desc.ok()) {
    throw std::runtime_error("the lease's descriptor could not be read (error " + std::to_string(desc.error) +
                             ")");
  }
  assert_descriptor(desc.value, false);
  for (const platform::Ace& ace : desc.value.dacl) {
    if (ace.type == platform::ace_type::access_allowed && !trusted_owner(ace.sid)) {
      throw PermissionDenied("The recovery lease has an untrusted participant");
    }
  }
}

}  // namespace

bool acquire_runtime_lease(std::uint32_t wait_ms) {
  {
    std::lock_guard g(lease_lock());
    if (runtime_handle()) return true;
  }
  platform::KernelHandle handle;
  try {
    const std::string name = MUTEX_PREFIX + current_sid();
    auto sd = platform::sddl_to_security_descriptor(kRuntimeLeaseSddl);
    if (!sd.ok()) throw std::runtime_error("the lease descriptor is malformed");
    platform::CreatedObject created = platform::kernel_objects().create_mutex(&sd.value, false, name);
    if (!created.ok()) {
      throw std::runtime_error("the lease could not be created (error " + std::to_string(created.error) +
                               ")");
    }
    handle = std::move(created.handle);
    verify_lease_object(handle);

    platform::KernelWait waited =
        platform::kernel_objects().wait_for_single_object(handle, std::min(wait_ms, kMaxLeaseWaitMs));
    if (waited.result != platform::kobj::wait_object_0 && waited.result != platform::kobj::wait_abandoned) {
      return false;  // the handle closes on the way out
    }
    if (waited.result == platform::kobj::wait_abandoned) {
      log_hook::emit(log_hook::Level::info, kLogger, "runtime lease taken over from an ended owner");
    }
  } catch (const std::exception& e) {
    log_hook::emit(log_hook::Level::warning, kLogger, std::string("runtime lease refused: ") + e.what());
    return false;
  } catch (...) {
    return false;
  }

  {
    std::lock_guard g(lease_lock());
    if (!runtime_handle()) {
      runtime_handle() = std::move(handle);
      return true;
    }
  }
  // Another thread of this process took it meanwhile: give this wait back.
  (void)platform::kernel_objects().release_mutex(handle);  // the lease stays held by this process either way
  return true;
}

platform::WinError release_runtime_lease() {
  std::optional<platform::KernelHandle> held;
  {
    std::lock_guard g(lease_lock());
    held.swap(runtime_handle());
  }
  if (!held) return platform::err::success;
  platform::WinError released = platform::kernel_objects().release_mutex(*held);
  (void)held->close();  // the release answer is the one reported
  return released;
}

bool holds_runtime_lease() {
  std::lock_guard g(lease_lock());
  return runtime_handle().has_value();
}

}  // namespace tavrin::core::protected_files
