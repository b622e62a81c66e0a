// COM results (HRESULT) as plain values, for the COM-shaped facilities (Task
// Scheduler, WMI). Negative (high bit set) means failure; S_FALSE is a success.
#pragma once

#include <cstdint>

#include "tavrin/platform/status.h"

namespace tavrin::platform {

using HResult = std::uint32_t;

namespace hr {
inline constexpr HResult s_ok = 0;
inline constexpr HResult s_false = 1;
inline constexpr HResult e_fail = 0x80004005;
inline constexpr HResult e_invalidarg = 0x80070057;
inline constexpr HResult e_outofmemory = 0x8007000E;
inline constexpr HResult e_accessdenied = 0x80070005;
inline constexpr HResult rpc_e_changed_mode = 0x80010106;   // COM already set up in the other model
inline constexpr HResult co_e_notinitialized = 0x800401F0;  // no CoInitializeEx on this thread

// HRESULT_FROM_WIN32.
constexpr HResult from_win32(WinError e) { return e == 0 ? 0 : ((e & 0xFFFFu) | 0x80070000u); }
constexpr bool succeeded(HResult h) { return (h & 0x80000000u) == 0; }
constexpr bool failed(HResult h) { return !succeeded(h); }
}  // namespace hr

}  // namespace tavrin::platform
