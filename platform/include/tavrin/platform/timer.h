// Facility: Timer. The system timer's resolution as ntdll's native calls
// give it. Resolutions are in 100-nanosecond units (10000 = 1 ms). Each
// process holds at most one request; the system runs at the finest request
// any process holds, and a process's request ends with the process.
#pragma once

#include <cstdint>

namespace tavrin::platform {

// An NTSTATUS as the native calls answer it (0 = success).
using NtStatus = std::uint32_t;

namespace ntstatus {
inline constexpr NtStatus success = 0;
inline constexpr NtStatus not_implemented = 0xC0000002u;           // STATUS_NOT_IMPLEMENTED
inline constexpr NtStatus invalid_parameter = 0xC000000Du;         // STATUS_INVALID_PARAMETER
inline constexpr NtStatus access_denied = 0xC0000022u;             // STATUS_ACCESS_DENIED
inline constexpr NtStatus timer_resolution_not_set = 0xC0000245u;  // STATUS_TIMER_RESOLUTION_NOT_SET
}  // namespace ntstatus

// The limits and the value in force. `minimum` is the coarsest resolution the
// system offers (the largest number), `maximum` the finest (the smallest).
struct TimerResolution {
  NtStatus status = ntstatus::success;
  std::uint32_t minimum = 0;
  std::uint32_t maximum = 0;
  std::uint32_t current = 0;
};

// The resolution in force after a set or a release.
struct TimerSetAnswer {
  NtStatus status = ntstatus::success;
  std::uint32_t current = 0;
};

class Timer {
 public:
  virtual ~Timer() = default;

  // NtQueryTimerResolution(&MinimumResolution, &MaximumResolution, &CurrentResolution).
  virtual TimerResolution query_timer_resolution() = 0;

  // NtSetTimerResolution(DesiredResolution, SetResolution, &CurrentResolution):
  // with `set` true this process's request becomes `desired` (Windows rounds a
  // value finer than the finest up to it) and replaces any earlier request of
  // the process; with `set` false the process's request is released, and
  // STATUS_TIMER_RESOLUTION_NOT_SET answers when it holds none. `current` is
  // the resolution in force afterwards.
  virtual TimerSetAnswer set_timer_resolution(std::uint32_t desired, bool set) = 0;
};

}  // namespace tavrin::platform
