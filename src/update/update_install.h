// The Windows side of an in-place upgrade: whether this installation may update
// itself (eligibility), whether this moment is safe (the activity sweep), the
// per-update folder under Program Files that only administrators can write, the
// hand-over to the setup program through its switches and a small file
// handshake, and the two named mutexes: the cross-session update lease and the
// setup program's own lock, which the program waits for at start-up.
//
// Every path comes from the Program Files known folder and a locally drawn
// token; nothing comes from the network or the environment. Nothing here writes
// any other state of the system.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "core/protected_files.h"
#include "tavrin/platform/kernel_objects.h"
#include "update/update_manifest.h"

namespace tavrin::update::update_install {

inline constexpr int HANDSHAKE_TIMEOUT_S = 45;
inline constexpr std::int64_t ACK_POLL_NS = 100'000'000;
inline constexpr int SETUP_WAIT_S = 120;
inline constexpr std::int64_t SETUP_POLL_NS = 250'000'000;
inline constexpr std::size_t SWEEP_MAX_PROCESSES = 16384;
inline constexpr std::int64_t SWEEP_MAX_NS = 5'000'000'000;

inline constexpr const char* LEASE_NAME = "Global\\TavrinUpdaterStable";
inline constexpr const char* SETUP_MUTEX_NAME = "Global\\TavrinUpdateInstall";
inline constexpr const char* PRIVATE_SDDL = "O:BAG:BAD:P(A;;GA;;;SY)(A;;GA;;;BA)";
inline constexpr const char* UPDATES_FOLDER = "Tavrin Updates";
inline constexpr const char* UNTRUSTED_SETUP_LOCK = "An update lock not made by Setup was ignored.";

enum class Reason {
  source_mode,
  unconfigured,
  needs_admin,
  not_installed,
  game_running,
  game_unknown,
  busy,
  storage,
  changed,
  installer_start,
  cancelled,
  installer_handshake,
};

// "source_mode", "unconfigured", ... as the reasons are named.
const char* reason_text(Reason reason);

// The failure of the transaction, carrying one reason.
class InstallError : public std::exception {
 public:
  explicit InstallError(Reason reason) : reason_(reason) {}
  Reason reason() const { return reason_; }
  const char* what() const noexcept override { return reason_text(reason_); }

 private:
  Reason reason_;
};

// (allowed, reason): allowed with an empty reason, or "source_mode",
// "unconfigured", "needs_admin", "not_installed". No network, no process walk.
std::pair<bool, std::string> eligibility();

// The expected executable: <Program Files>\Tavrin\tavrin.exe; "" when Program
// Files cannot be found.
std::string expected_executable();

// "" when nothing stands in the way, else "game_running", "game_unknown" or
// "busy". A fresh read-only sweep every call; never raises.
std::string activity_reason() noexcept;

// The caller's cancellation test.
using Cancelled = std::function<bool()>;

// This process as the setup program is told it: pid and creation ticks.
struct ParentIdentity {
  std::uint32_t pid = 0;
  std::uint64_t create_ticks = 0;
};

class Transaction {
 public:
  // Creates <Program Files>\Tavrin Updates\<user SID>\<token>\. InstallError
  // "storage" without Program Files; the protection check's failure otherwise.
  Transaction();

  const std::string& folder() const { return folder_; }
  const std::string& token() const { return token_; }
  const std::string& installer_path() const { return installer_path_; }
  bool launched() const { return launched_; }

  // The staged installer, created new (never an existing file).
  core::protected_files::ProtectedFile stream() const;

  // InstallError "changed" unless the staged file is exactly the verified one.
  void verify(const update_manifest::Claims& claims) const;

  // Starts the setup program and waits for its acknowledgement.
  void launch_and_ack(const update_manifest::Claims& claims, const Cancelled& cancelled);

  // parent-clean.txt with the clean-exit text.
  void clean_exit();

  // cancel.txt "CANCEL"; an existing one counts as done.
  void cancel();

  // Removes the staged installer and the empty folder, only when nothing was
  // launched. File-system errors are ignored.
  void discard() noexcept;

  // Tests: the identity launch_and_ack found.
  const ParentIdentity& parent() const { return parent_; }

 private:
  std::string folder_;
  std::string token_;
  std::string installer_path_;
  bool launched_ = false;
  ParentIdentity parent_;
};

// The held lease, or an invalid handle when another holder has it. InstallError
// "busy" when the mutex cannot be trusted; the creation's failure as OsError.
platform::KernelHandle acquire_lease();

// Releases and closes a held lease; an invalid handle is ignored. The handle is
// closed even when the release fails, which is then raised as OsError.
void release_lease(platform::KernelHandle& handle);

// True once the setup program's mutex does not exist; false on time-out or any
// other error. Never waits on the mutex or acquires it.
bool wait_for_setup(int timeout_s = SETUP_WAIT_S) noexcept;

}  // namespace tavrin::update::update_install
