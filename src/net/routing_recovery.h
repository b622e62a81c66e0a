// The acting half of routing recovery: the one way the application removes a
// user's tunnel (recover_owned), the headless recovery worker the user's
// recovery task starts (run_worker), the read-only first status and the
// preparation for removing the program. Each takes the platform to act
// through; without one a WindowsPlatform of its own is used.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "net/routing_windows.h"

namespace tavrin::net::routing {

inline constexpr std::string_view WORKER_FLAG = "--routing-recovery";
// The worker's tick, in seconds.
inline constexpr double WORKER_INTERVAL = 0.5;

struct RecoveryStatus {
  bool cleanup_verified = false;
  std::string reason;  // "not_connected", "recovery_required" or "recovery_status_unknown"
};

// Removes whatever the user owns: true only when the removal was verified.
// Never raises.
bool recover_owned(WindowsPlatform* platform = nullptr) noexcept;
// The recovery worker: exit code 0 (nothing owned is left, or another worker
// of the user runs), 1 (a removal or the task's retirement was not verified,
// or anything failed) or 2 (arguments other than the program and WORKER_FLAG).
int run_worker(const std::vector<std::string>& argv, WindowsPlatform* platform = nullptr) noexcept;
// Whether nothing of the user's tunnels is left, reading only. Never raises.
RecoveryStatus initial_recovery_status(WindowsPlatform* platform = nullptr) noexcept;
// True when the user's routing state is proved clean and retired, so the
// program's files may go. Never raises.
bool prepare_uninstall(WindowsPlatform* platform = nullptr) noexcept;

}  // namespace tavrin::net::routing
