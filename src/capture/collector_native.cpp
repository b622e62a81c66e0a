/*
 * Reads a process's identity through an open handle and uses it to decide which handles may be
 * waited on or ended. handle_identity builds the record of pid, creation time and image.
 * RecoveredChild reopens a saved pid, reads that record again through the new handle, and passes
 * the handle to HeldChild only when both agree; HeldChild then does the polling, waiting and
 * terminating. NativeAdapter forwards to these and to process_control through virtual methods.
 */
#include "capture/collector_native.h"

#include <algorithm>
#include <cmath>

#include "core/text.h"
#include "observe/process_identity.h"
#include "process/process_control.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::capture::collector_native {

namespace pf = tavrin::platform;

namespace {

// Each right serves a later call: synchronize for the waits, limited query for handle_identity,
// terminate for terminate().
constexpr std::uint32_t kRecoveredRights =
    pf::process_synchronize | pf::process_query_limited_information | pf::process_terminate;

}  // namespace

Json handle_identity(const pf::ProcessHandle& handle) {
  if (!handle.valid()) throw NativeError("The spawned helper has no held process identity.");
  const std::uint32_t pid = handle.pid();
  auto times = handle.times();
  // GetProcessId answers 0 when it fails, so a zero pid counts as a failed read.
  if (pid == 0 || !times.ok()) throw NativeError("Helper creation identity is unavailable.");
  auto image = handle.image_name();
  if (!image.ok() || image.value.empty()) throw NativeError("Helper image is unavailable.");
  const std::string base = pf::winpath::filename(image.value);
  Json id = Json::object();
  id["pid"] = pid;
  id["create_ticks"] = std::to_string(times.value.creation);
  // The name is case-folded, or plainly lower-cased when folding gives no value; the path keeps
  // its case.
  id["name"] = core::text::casefold(base).value_or(core::text::lower(base));
  id["path"] = image.value;
  return id;
}

std::optional<std::uint32_t> HeldChild::poll() {
  const std::uint32_t w = handle_.wait(0);
  // The 0 only means "exited"; the child's real exit code is not read.
  if (w == pf::ProcessHandle::wait_object_0) return 0u;
  if (w == pf::ProcessHandle::wait_timeout) return std::nullopt;
  throw NativeError("Helper liveness is unavailable.");
}

void HeldChild::wait(double seconds) {
  // NaN and infinity become 0, a single immediate check instead of an endless wait.
  double ms = std::isfinite(seconds) ? seconds * 1000.0 : 0.0;
  // The upper bound is one below INFINITE (4294967295), so the wait has a limit. 2.5 seconds gives
  // 2500 and -1 gives 0.
  ms = std::clamp(ms, 0.0, 4294967294.0);
  if (handle_.wait(static_cast<std::uint32_t>(ms)) != pf::ProcessHandle::wait_object_0)
    throw NativeError("The owned helper is still running or cannot be observed.");
}

void HeldChild::terminate() {
  if (handle_.terminate(1) != pf::err::success) throw NativeError("Owned helper termination was denied.");
}

RecoveredChild::RecoveredChild(const Json& identity) : HeldChild(open_verified(identity)) {}

pf::ProcessHandle RecoveredChild::open_verified(const Json& identity) {
  if (!observe::valid_identity(identity)) throw NativeError("Invalid helper receipt identity.");
  auto h = pf::processes().open_process(kRecoveredRights, identity["pid"].get<std::uint32_t>());
  if (!h.ok() || !h.value.valid()) throw NativeError("The owned helper cannot be opened for cleanup.");
  Json held;
  // A pid alone proves nothing, since the system hands it out again after a process ends. An
  // identity that cannot be read is therefore refused just like one that differs.
  try {
    held = handle_identity(h.value);
  } catch (const NativeError&) {
    h.value.close();
    throw NativeError("The helper PID was reused.");
  }
  if (!observe::same_identity(identity, held)) {
    h.value.close();
    throw NativeError("The helper PID was reused.");
  }
  return std::move(h.value);
}

Json NativeAdapter::child_identity(const pf::ProcessHandle& child) { return handle_identity(child); }

Json NativeAdapter::origin_identity() { return process::process_control::origin_identity(); }

observe::IdentityState NativeAdapter::identity_state(const Json& identity) {
  return process::process_control::operations().identity_state(identity);
}

std::unique_ptr<HeldChild> NativeAdapter::recovered_child(const Json& identity) {
  return std::make_unique<RecoveredChild>(identity);
}

std::shared_ptr<NativeAdapter> default_native() {
  // Built once, on the first call, and shared by every caller.
  static const std::shared_ptr<NativeAdapter> native = std::make_shared<NativeAdapter>();
  return native;
}

}  // namespace tavrin::capture::collector_native
