// Kernel objects on Windows: a pass-through to the mutex, event, wait and
// security-information calls.
#include <windows.h>
// After windows.h, which they build on.
#include <aclapi.h>
#include <sddl.h>

#include <optional>

#include "tavrin/platform/kernel_objects.h"
#include "tavrin/platform/security.h"
#include "win32_internal.h"

namespace tavrin::platform::win32 {

namespace {

// KernelHandle keeps the value as 64 bits on every build; going through uintptr_t narrows it to
// pointer width first, which matters in a 32-bit process.
HANDLE as_handle(const KernelHandle& h) {
  return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(h.value()));
}

// Holds no state, so one instance can serve every handle that wrap() makes.
class HandleCloser final : public KernelHandle::Closer {
 public:
  WinError close_handle(std::uint64_t value) noexcept override {
    return CloseHandle(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(value))) ? err::success
                                                                                : GetLastError();
  }
};

std::shared_ptr<HandleCloser> closer() {
  static auto c = std::make_shared<HandleCloser>();
  return c;
}

// Takes ownership without testing for null, so callers must rule out a failed call first.
KernelHandle wrap(HANDLE h) { return KernelHandle(closer(), reinterpret_cast<uintptr_t>(h)); }

// A SECURITY_ATTRIBUTES for `descriptor`; none (or one that sets nothing)
// means the token's default descriptor.
class Attributes {
 public:
  // Leaves one of three states: no descriptor given, a converted one, or a failed conversion.
  // get() can be null in more than one of them, so callers check error() before creating;
  // otherwise an object could be made with default security in place of the requested one.
  explicit Attributes(const SecurityDescriptor* descriptor) {
    if (!descriptor) return;
    // Only owner, group and DACL are passed on; a SACL in the descriptor is left out.
    native_.emplace(*descriptor, security_info::owner | security_info::group | security_info::dacl);
    if (!native_->get()) return;
    sa_.nLength = sizeof(sa_);
    sa_.lpSecurityDescriptor = native_->get();
    sa_.bInheritHandle = FALSE;
  }

  WinError error() const { return native_ ? native_->error() : err::success; }
  SECURITY_ATTRIBUTES* get() { return native_ && native_->get() ? &sa_ : nullptr; }

 private:
  // sa_ points into memory reached through native_, so the Attributes object has to live until the
  // create call returns.
  std::optional<NativeDescriptor> native_;
  SECURITY_ATTRIBUTES sa_{};
};

// Reads the thread's last error, so it must run straight after the create call, with nothing
// between that could change it.
CreatedObject created(HANDLE h) {
  CreatedObject out;
  if (!h) {
    out.error = GetLastError();
    return out;
  }
  // An existing name still yields a valid handle, to the object already there. The error is read
  // before wrap(), whose allocation might overwrite it.
  out.error = GetLastError() == ERROR_ALREADY_EXISTS ? err::already_exists : err::success;
  out.handle = wrap(h);
  return out;
}

class Win32KernelObjects final : public KernelObjects {
 public:
  CreatedObject create_mutex(const SecurityDescriptor* descriptor, bool initial_owner,
                             const std::string& name) override {
    Attributes sa(descriptor);
    if (sa.error()) return CreatedObject{sa.error(), {}};
    std::wstring w = wide(name);
    // Clears a stale code: a leftover ERROR_ALREADY_EXISTS from an earlier call could make a new
    // object look like an existing one. The name is converted before this line for the same
    // reason.
    SetLastError(0);
    // An empty name becomes null, which creates an unnamed object. If the mutex already existed,
    // Windows ignores initial_owner, so already_exists means the caller does not own it yet.
    return created(CreateMutexW(sa.get(), initial_owner ? TRUE : FALSE, name.empty() ? nullptr : w.c_str()));
  }

  Result<KernelHandle> open_mutex(std::uint32_t desired_access, const std::string& name) override {
    HANDLE h = OpenMutexW(desired_access, FALSE, wide(name).c_str());
    if (!h) return Result<KernelHandle>::failure(GetLastError());
    return Result<KernelHandle>::success(wrap(h));
  }

  WinError release_mutex(const KernelHandle& mutex) override {
    // Windows lets only the owning thread release a mutex; from another thread this returns an
    // error.
    return ReleaseMutex(as_handle(mutex)) ? err::success : GetLastError();
  }

  CreatedObject create_event(const SecurityDescriptor* descriptor, bool manual_reset, bool initial_state,
                             const std::string& name) override {
    Attributes sa(descriptor);
    if (sa.error()) return CreatedObject{sa.error(), {}};
    std::wstring w = wide(name);
    SetLastError(0);
    return created(CreateEventW(sa.get(), manual_reset ? TRUE : FALSE, initial_state ? TRUE : FALSE,
                                name.empty() ? nullptr : w.c_str()));
  }

  Result<KernelHandle> open_event(std::uint32_t desired_access, const std::string& name) override {
    HANDLE h = OpenEventW(desired_access, FALSE, wide(name).c_str());
    if (!h) return Result<KernelHandle>::failure(GetLastError());
    return Result<KernelHandle>::success(wrap(h));
  }

  WinError set_event(const KernelHandle& event) override {
    return SetEvent(as_handle(event)) ? err::success : GetLastError();
  }

  WinError reset_event(const KernelHandle& event) override {
    return ResetEvent(as_handle(event)) ? err::success : GetLastError();
  }

  KernelWait wait_for_single_object(const KernelHandle& object, std::uint32_t milliseconds) override {
    DWORD r = WaitForSingleObject(as_handle(object), milliseconds);
    KernelWait out;
    out.result = r;
    // Only WAIT_FAILED sets a last error. A timeout or an abandoned mutex is reported through
    // result with error left at success, so callers must look at both fields.
    out.error = r == WAIT_FAILED ? GetLastError() : err::success;
    return out;
  }

  Result<SecurityDescriptor> get_security_info(const KernelHandle& object, std::uint32_t what) override {
    using R = Result<SecurityDescriptor>;
    PSECURITY_DESCRIPTOR sd = nullptr;
    DWORD rc =
        GetSecurityInfo(as_handle(object), SE_KERNEL_OBJECT, what, nullptr, nullptr, nullptr, nullptr, &sd);
    // GetSecurityInfo returns its error code directly, so GetLastError is not used here.
    if (rc != ERROR_SUCCESS) return R::failure(rc);
    // Windows allocates sd and the caller frees it with LocalFree, so the conversion has to come
    // before the free.
    auto out = descriptor_from_native(sd, what);
    LocalFree(sd);
    return out;
  }
};

}  // namespace

std::unique_ptr<KernelObjects> make_kernel_objects() { return std::make_unique<Win32KernelObjects>(); }

}  // namespace tavrin::platform::win32
