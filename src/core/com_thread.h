// COM thread lifetime for WMI. Two rules hold for every thread that queries WMI:
// a thread initialises COM at most once and never uninitialises it (whether some
// layer still holds COM pointers on it cannot be known, and a torn-down apartment
// breaks the next query and the release of any object made in it); and a COM
// object is released on the thread that made it, so the WMI client layer keeps no
// cross-thread cache of class objects.
//
// Every WMI call site calls ensure_com() first, in the same function, and reports
// its reading as unavailable when it answers false, never an invented value.
#pragma once

#include <cstdint>

namespace tavrin::core::com_thread {

// The thread's COM was already initialised in the other concurrency model.
inline constexpr std::uint32_t RPC_E_CHANGED_MODE = 0x80010106;

// True when COM is usable on the calling thread: initialised here once (a
// single-threaded apartment), or already initialised in the other model. After
// the first call on a thread it costs one thread-local read. Never throws.
bool ensure_com();

// True when the WMI client layer keeps no cross-thread class cache (arranged once
// per process, on the first thread that gets COM); false when that could not be
// arranged, which is logged once. Never throws.
bool make_wmi_cycle_free();

}  // namespace tavrin::core::com_thread
