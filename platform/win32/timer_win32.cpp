// The system timer on Windows: ntdll's NtQueryTimerResolution and
// NtSetTimerResolution, found by name at first use (the SDK declares neither).
// A missing export answers STATUS_NOT_IMPLEMENTED.
#include <windows.h>

#include "tavrin/platform/timer.h"
#include "win32_internal.h"

namespace tavrin::platform::win32 {

namespace {

using QueryFn = LONG(WINAPI*)(PULONG, PULONG, PULONG);
using SetFn = LONG(WINAPI*)(ULONG, BOOLEAN, PULONG);

// Looks a function up in the ntdll already loaded into the process. GetModuleHandleW takes no
// reference, so there is nothing to release. The cast goes through void* because compilers warn
// about direct casts between unrelated function types.
template <class Fn>
Fn ntdll_export(const char* name) {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  if (!ntdll) return nullptr;
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(ntdll, name)));
}

class Win32Timer final : public Timer {
 public:
  TimerResolution query_timer_resolution() override {
    // The lookup runs once, on the first call, and C++ makes that initialisation thread-safe. A
    // null result is kept too, so a missing export is not searched for again.
    static const QueryFn fn = ntdll_export<QueryFn>("NtQueryTimerResolution");
    TimerResolution r;
    if (!fn) {
      r.status = ntstatus::not_implemented;
      return r;
    }
    ULONG minimum = 0, maximum = 0, current = 0;
    r.status = static_cast<NtStatus>(fn(&minimum, &maximum, &current));
    // The three values are copied only on success; otherwise r carries just the failing status.
    if (r.status == ntstatus::success) {
      r.minimum = minimum;
      r.maximum = maximum;
      r.current = current;
    }
    return r;
  }

  TimerSetAnswer set_timer_resolution(std::uint32_t desired, bool set) override {
    static const SetFn fn = ntdll_export<SetFn>("NtSetTimerResolution");
    TimerSetAnswer a;
    if (!fn) {
      a.status = ntstatus::not_implemented;
      return a;
    }
    ULONG current = 0;
    a.status = static_cast<NtStatus>(fn(desired, set ? TRUE : FALSE, &current));
    // Copied whatever the status is; it stays 0 if the call wrote nothing.
    a.current = current;
    return a;
  }
};

}  // namespace

std::unique_ptr<Timer> make_timer() { return std::make_unique<Win32Timer>(); }

}  // namespace tavrin::platform::win32
