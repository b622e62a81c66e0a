// The runtime lease: a per-user mutex in the global namespace that lets exactly
// one process at a time own the user's recovery store and run engines or
// restorations (the application, the headless restore and forget-consent
// commands). The kernel drops it the moment its owner dies, so there is never a
// stale lease; the next taker sees it abandoned and takes it.
//
// The lease is created with an explicit descriptor and read back from the
// kernel before it is used: an object someone else planted under its name is
// never trusted.
#pragma once

#include <cstdint>

#include "tavrin/platform/status.h"

namespace tavrin::core::protected_files {

// The lease's name is this prefix followed by the user's string SID.
inline constexpr const char* MUTEX_PREFIX = "Global\\TavrinHold-";
// Owner and group Administrators; a protected list granting generic-all to
// SYSTEM and Administrators and nothing else.
inline constexpr const char* kRuntimeLeaseSddl = "O:BAG:BAD:P(A;;GA;;;SY)(A;;GA;;;BA)";
// The longest wait for the lease.
inline constexpr std::uint32_t kMaxLeaseWaitMs = 30000;

// True when this process now holds the lease (also when it held it already).
// Waits up to `wait_ms` (clamped to 0..30000) for another holder to let go; an
// owner that died holding it counts as let go. Never throws: a service identity,
// an untrusted object, a failed create or wait all answer false.
bool acquire_runtime_lease(std::uint32_t wait_ms = 0);

// Releases and closes the lease when this process holds it (nothing otherwise,
// answering 0). Must run on the thread that took it: kernel mutexes are owned
// by a thread, and another thread's release fails with 288 (not the owner). The
// lease is forgotten and its handle closed even when the release fails; that
// failure is answered.
platform::WinError release_runtime_lease();

// Whether this process holds the lease: the stores of process suspension,
// memory preparation and frame capture ask it to know whether this process owns
// the recovery store.
bool holds_runtime_lease();

}  // namespace tavrin::core::protected_files
