// The native identity adapter of the owned frame collectors: the identity of
// a started tool child, read only through the process handle its creation
// returned; the exact identity of this running program; how a saved identity
// stands now; and the held handle of a child recovered from an earlier run's
// receipt, opened by pid and verified exactly before anything is done to it.
// Nothing here acts on a process by pid or name alone.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>

#include "observe/live_process.h"
#include "tavrin/platform/processes.h"

namespace tavrin::capture::collector_native {

using Json = nlohmann::ordered_json;

// A native step that failed; what() is the reason sentence.
class NativeError : public std::runtime_error {
 public:
  explicit NativeError(const std::string& reason) : std::runtime_error(reason) {}
};

// {pid, create_ticks, name, path} read through `handle` (GetProcessId,
// GetProcessTimes, QueryFullProcessImageNameW). Raises NativeError.
Json handle_identity(const platform::ProcessHandle& handle);

// One held child handle: the tool a collector started, or one recovered.
class HeldChild {
 public:
  explicit HeldChild(platform::ProcessHandle handle) : handle_(std::move(handle)) {}
  virtual ~HeldChild() = default;
  HeldChild(const HeldChild&) = delete;
  HeldChild& operator=(const HeldChild&) = delete;

  const platform::ProcessHandle& handle() const { return handle_; }
  // 0 once exited, nullopt while it runs; NativeError when it cannot be told.
  std::optional<std::uint32_t> poll();
  // Waits up to `seconds`; NativeError unless it has exited by then.
  void wait(double seconds);
  // TerminateProcess with exit code 1; NativeError when refused.
  void terminate();
  void kill() { terminate(); }
  // Closes the handle once; the process runs on.
  void close() { handle_.close(); }

 private:
  platform::ProcessHandle handle_;
};

// A child of an earlier run's receipt: `identity` must be exact; its pid is
// opened for SYNCHRONIZE, PROCESS_QUERY_LIMITED_INFORMATION and
// PROCESS_TERMINATE and the identity read on that handle must be the same.
class RecoveredChild : public HeldChild {
 public:
  explicit RecoveredChild(const Json& identity);

 private:
  static platform::ProcessHandle open_verified(const Json& identity);
};

// The operations the collectors use; a test hands in its own.
class NativeAdapter {
 public:
  virtual ~NativeAdapter() = default;
  // The identity of a started child through its held handle.
  virtual Json child_identity(const platform::ProcessHandle& child);
  // The exact identity of the running program.
  virtual Json origin_identity();
  // Same, reused, gone or unknown.
  virtual observe::IdentityState identity_state(const Json& identity);
  // The held, verified handle of a recovered child.
  virtual std::unique_ptr<HeldChild> recovered_child(const Json& identity);
};

// The system's adapter.
std::shared_ptr<NativeAdapter> default_native();

}  // namespace tavrin::capture::collector_native
