// Facility: KernelObjects. Named and unnamed mutexes and events, the waits on
// them and their security descriptors, as CreateMutexW / OpenMutexW /
// ReleaseMutex, CreateEventW / OpenEventW / SetEvent / ResetEvent,
// WaitForSingleObject, GetSecurityInfo and CloseHandle keep them.
//
// Names: a plain name or "Local\<name>" lives in the caller's session
// namespace, "Global\<name>" in the machine-wide one. Names are case-sensitive,
// at most 260 UTF-16 units, and contain no further backslash. A named object
// lives while any process holds a handle to it; it vanishes with the last one.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "tavrin/platform/status.h"

namespace tavrin::platform {

struct SecurityDescriptor;  // security.h

namespace kobj {
// Access rights (winnt.h values).
inline constexpr std::uint32_t read_control = 0x00020000;
inline constexpr std::uint32_t synchronize = 0x00100000;
inline constexpr std::uint32_t mutex_modify_state = 0x0001;
inline constexpr std::uint32_t mutex_all_access = 0x001F0001;
inline constexpr std::uint32_t event_query_state = 0x0001;
inline constexpr std::uint32_t event_modify_state = 0x0002;
inline constexpr std::uint32_t event_all_access = 0x001F0003;

// WaitForSingleObject results and its "no time-out".
inline constexpr std::uint32_t wait_object_0 = 0;
inline constexpr std::uint32_t wait_abandoned =
    0x80;  // 128: the owner died holding it; the waiter owns it now
inline constexpr std::uint32_t wait_timeout = 0x102;  // 258
inline constexpr std::uint32_t wait_failed = 0xFFFFFFFF;
inline constexpr std::uint32_t infinite = 0xFFFFFFFF;
}  // namespace kobj

// A move-only handle to a kernel object; CloseHandle when it goes out of scope.
// `value()` is the backend's handle value (the HANDLE on Windows).
class KernelHandle {
 public:
  // Implemented by each backend: closes one handle value it handed out.
  class Closer {
   public:
    virtual ~Closer() = default;
    [[nodiscard]] virtual WinError close_handle(std::uint64_t value) noexcept = 0;
  };

  KernelHandle() = default;
  KernelHandle(std::shared_ptr<Closer> closer, std::uint64_t value) noexcept
      : closer_(std::move(closer)), value_(value) {}
  KernelHandle(KernelHandle&& o) noexcept
      : closer_(std::move(o.closer_)), value_(std::exchange(o.value_, 0)) {}
  KernelHandle& operator=(KernelHandle&& o) noexcept {
    if (this != &o) {
      (void)close();  // the old handle is let go whatever the close answers
      closer_ = std::move(o.closer_);
      value_ = std::exchange(o.value_, 0);
    }
    return *this;
  }
  KernelHandle(const KernelHandle&) = delete;
  KernelHandle& operator=(const KernelHandle&) = delete;
  ~KernelHandle() { (void)close(); }  // a destructor has no one to tell of a failed close

  bool valid() const { return closer_ != nullptr; }
  explicit operator bool() const { return valid(); }
  std::uint64_t value() const { return value_; }
  const Closer* closer() const { return closer_.get(); }

  // CloseHandle: 0, or 6 when there is nothing (left) to close.
  [[nodiscard]] WinError close() noexcept {
    if (!closer_) return err::invalid_handle;
    auto c = std::move(closer_);
    closer_ = nullptr;
    return c->close_handle(std::exchange(value_, 0));
  }

 private:
  std::shared_ptr<Closer> closer_;
  std::uint64_t value_ = 0;
};

// What CreateMutexW / CreateEventW answer: a handle and the last error, which is
// 0 when the object was created and 183 (already_exists) when an existing object
// of that name was opened instead. Any other error comes with no handle.
struct [[nodiscard]] CreatedObject {
  WinError error = err::success;
  KernelHandle handle;

  bool ok() const { return handle.valid(); }
  bool existed() const { return handle.valid() && error == err::already_exists; }
};

// What WaitForSingleObject answers: `result` is wait_object_0, wait_abandoned,
// wait_timeout or wait_failed; `error` is the last error beside wait_failed.
struct [[nodiscard]] KernelWait {
  std::uint32_t result = kobj::wait_failed;
  WinError error = err::success;
};

class KernelObjects {
 public:
  virtual ~KernelObjects() = default;

  // CreateMutexW. `descriptor` (SECURITY_ATTRIBUTES) is a new object's
  // descriptor; what it leaves out comes from the caller's token (owner: its user,
  // or Administrators when elevated; DACL: full access for that owner and
  // SYSTEM). Generic rights in it are mapped to the mutex's specific rights. 1338
  // for a malformed descriptor, 1307 for an owner the token may not assign. An
  // empty `name` makes an unnamed mutex. When the name exists, a mutex is opened
  // with mutex_all_access (183; `initial_owner` and `descriptor` are ignored), 5
  // when its DACL refuses that, 6 when the name belongs to another type of object.
  virtual CreatedObject create_mutex(const SecurityDescriptor* descriptor, bool initial_owner,
                                     const std::string& name) = 0;

  // OpenMutexW: 2 when no object has that name, 6 for another type, 5 when the
  // DACL does not grant `desired_access` to the caller.
  virtual Result<KernelHandle> open_mutex(std::uint32_t desired_access, const std::string& name) = 0;

  // ReleaseMutex: one level of the owning thread's recursion; 288 (not_owner)
  // when the calling thread does not own it.
  [[nodiscard]] virtual WinError release_mutex(const KernelHandle& mutex) = 0;

  // CreateEventW: a manual-reset event stays signalled until reset; an
  // auto-reset one lets exactly one wait through per set. Existing names as
  // create_mutex (opened with event_all_access).
  virtual CreatedObject create_event(const SecurityDescriptor* descriptor, bool manual_reset,
                                     bool initial_state, const std::string& name) = 0;

  // OpenEventW: as open_mutex. event_modify_state (2) suffices for set_event.
  virtual Result<KernelHandle> open_event(std::uint32_t desired_access, const std::string& name) = 0;

  // SetEvent / ResetEvent: 5 without event_modify_state on the handle.
  [[nodiscard]] virtual WinError set_event(const KernelHandle& event) = 0;
  [[nodiscard]] virtual WinError reset_event(const KernelHandle& event) = 0;

  // WaitForSingleObject, `milliseconds` up to kobj::infinite; 0 answers at once.
  // A mutex is then owned by the calling thread (recursively); wait_abandoned
  // means its previous owner ended while holding it. Needs synchronize (else
  // wait_failed with 5).
  virtual KernelWait wait_for_single_object(const KernelHandle& object, std::uint32_t milliseconds) = 0;

  // GetSecurityInfo (SE_KERNEL_OBJECT): the parts of the object's descriptor
  // selected by `security_information` (security_info::owner | group | dacl).
  // Needs read_control on the handle (else 5).
  virtual Result<SecurityDescriptor> get_security_info(const KernelHandle& object,
                                                       std::uint32_t security_information) = 0;
};

}  // namespace tavrin::platform
