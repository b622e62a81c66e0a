/*
 * Reads and changes running Windows processes through a single held handle per request.
 * LiveOperations asks the adapter for a target, compares the identity read on it with the wanted
 * one, and only then runs a callback against it. WindowsTarget turns the handle's native results
 * into JSON or into an exception with a reason code. `use` converts errors raised after the first
 * admission into a LiveActionResult, while `identify` and `read` report failure by throwing.
 * `perform` and `read` are both thin layers over `use`, so its order of checks governs them.
 */
#include "observe/live_process.h"

#include <algorithm>
#include <exception>
#include <set>
#include <stdexcept>
#include <typeinfo>

#include "core/text.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/processes.h"
#include "tavrin/platform/system_info.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::observe {

namespace pf = tavrin::platform;

// 0x101000 is common to all entries because identity() waits on the handle and queries it whatever
// the action. Changing actions add one bit to it: 0x800 for suspend, pause and resume, 0x200 for
// priority and affinity, 0x100 for working_set. "close" has rights here but performable_action
// rejects it, so it can only run as a callback given to `use`.
const std::map<std::string, std::uint32_t, std::less<>> RIGHTS = {
    {"identify", 0x101000},    {"close", 0x101000},         {"suspend", 0x101800},
    {"pause", 0x101800},       {"resume", 0x101800},        {"priority", 0x101200},
    {"affinity", 0x101200},    {"read_priority", 0x101000}, {"read_affinity", 0x101000},
    {"working_set", 0x101100},
};

// These names must stay in step with RIGHTS and with WindowsTarget::perform: a name missing from
// RIGHTS would end as invalid_live_target, and one missing from the target as
// native_action_failed.
bool performable_action(std::string_view action) {
  return action == "suspend" || action == "pause" || action == "resume" || action == "priority" ||
         action == "affinity" || action == "working_set";
}

namespace {

// FILETIME ticks between 1601-01-01 and 1970-01-01, in seconds.
constexpr double kEpochDeltaS = 11644473600.0;

bool plain_integer(const Json& v) { return v.is_number_integer(); }  // never a truth value or a float

class WindowsTarget : public LiveTarget {
 public:
  WindowsTarget(pf::ProcessHandle handle, std::uint32_t pid) : handle_(std::move(handle)), pid_(pid) {}

  Json identity() override {
    // A zero wait only polls. A process handle becomes signaled on exit, so a timeout is the
    // answer that means still running; the handle itself stays usable after exit, and without this
    // test a dead process could still yield an identity.
    const std::uint32_t w = handle_.wait(0);
    if (w == pf::ProcessHandle::wait_object_0) throw ProcessGone("process_exited");
    if (w != pf::ProcessHandle::wait_timeout) throw LiveProcessError("process_liveness_unavailable");
    auto times = handle_.times();
    if (!times.ok()) throw LiveProcessError("process_identity_unavailable", times.error);
    auto image = handle_.image_name();
    if (!image.ok()) throw LiveProcessError("process_image_unavailable", image.error);
    const std::string base = pf::winpath::filename(image.value);
    const std::uint64_t ticks = times.value.creation;
    Json id = Json::object();
    id["pid"] = pid_;
    id["name"] = core::text::casefold(base).value_or(core::text::lower(base));
    id["path"] = image.value;
    // Kept as text because current tick counts exceed 2^53 and would lose digits as a double.
    // create_time below is the rounded form in Unix seconds: 116444736000000000 ticks / 10000000 -
    // 11644473600 = 0, which is 1970-01-01.
    id["create_ticks"] = std::to_string(ticks);
    id["create_time"] = static_cast<double>(ticks) / 10000000.0 - kEpochDeltaS;
    return id;
  }

  Json read(std::string_view property) override {
    if (property == "priority") {
      auto p = handle_.priority_class();
      // Zero is not a priority class, so it counts as a failed read even when the call reports
      // success.
      if (!p.ok() || p.value == 0) throw LiveProcessError("priority_read_failed", p.error);
      return p.value;
    }
    if (property == "affinity") {
      // A 64-bit mask describes processors of one group only, so with several groups the indices
      // would be ambiguous.
      if (pf::system().get_active_processor_group_count() > 1)
        throw LiveProcessError("multi_group_affinity_unavailable");
      auto m = handle_.affinity_mask();
      if (!m.ok() || m.value.process == 0) throw LiveProcessError("affinity_read_failed", m.error);
      Json list = Json::array();
      // Bit i becomes index i, lowest first: a mask of 0x5 gives [0, 2].
      for (int i = 0; i < 64; ++i)
        if (m.value.process & (1ull << i)) list.push_back(i);
      return list;
    }
    throw std::invalid_argument("unknown_setting");
  }

  bool perform(std::string_view action, const Json& value) override {
    if (action == "pause" || action == "suspend") return handle_.suspend() == pf::nt_status::success;
    if (action == "resume") return handle_.resume() == pf::nt_status::success;
    if (action == "working_set") return handle_.empty_working_set() == pf::err::success;
    if (action == "priority") {
      if (!plain_integer(value)) return false;
      const std::int64_t p = value.get<std::int64_t>();
      static constexpr std::int64_t kClasses[] = {
          pf::process_priority::idle,   pf::process_priority::below_normal,
          pf::process_priority::normal, pf::process_priority::above_normal,
          pf::process_priority::high,   pf::process_priority::realtime};
      // The check runs on the 64-bit value, before the cast to 32 bits: 4294967328 would otherwise
      // be cut down to 32 and pass as another number.
      if (std::find(std::begin(kClasses), std::end(kClasses), p) == std::end(kClasses)) return false;
      return handle_.set_priority_class(static_cast<std::uint32_t>(p)) == pf::err::success;
    }
    if (action == "affinity") {
      // Stricter than read(): a group count of 0 is refused here as well.
      if (pf::system().get_active_processor_group_count() != 1) return false;
      if (!value.is_array() || value.empty()) return false;
      // [0, 2] gives 1 | 4 = 5, and a repeated index changes nothing. One bad entry refuses the
      // whole list before the native call.
      std::uint64_t mask = 0;
      for (const Json& i : value) {
        if (!plain_integer(i)) return false;
        const std::int64_t n = i.get<std::int64_t>();
        // Also keeps the shift below 64, beyond which its result is undefined.
        if (n < 0 || n > 63) return false;
        mask |= 1ull << n;
      }
      return handle_.set_affinity_mask(mask) == pf::err::success;
    }
    return false;
  }

 private:
  pf::ProcessHandle handle_;
  std::uint32_t pid_;
};

// A short name of the kind of error that stopped an operation.
std::string error_kind(const std::exception_ptr& e) {
  try {
    // Handlers are tried in order, so the specific types must stay ahead of std::exception, from
    // which invalid_argument and bad_alloc derive. A LiveProcessError lands in "os_error".
    std::rethrow_exception(e);
  } catch (const core::OsError&) {
    return "os_error";
  } catch (const std::invalid_argument&) {
    return "value_error";
  } catch (const std::bad_alloc&) {
    return "memory_error";
  } catch (const std::exception&) {
    return "runtime_error";
  } catch (...) {
    return "unknown_error";
  }
}

}  // namespace

std::string_view to_string(LiveOutcome outcome) {
  switch (outcome) {
    case LiveOutcome::done:
      return "";
    case LiveOutcome::invalid_live_target:
      return "invalid_live_target";
    case LiveOutcome::unknown_action:
      return "unknown_action";
    case LiveOutcome::refused:
      return "refused";
    case LiveOutcome::pid_identity_changed:
      return "pid_identity_changed";
    case LiveOutcome::process_gone:
      return "process_gone";
    case LiveOutcome::native_action_failed:
      return "native_action_failed";
    case LiveOutcome::live_operation_unavailable:
      // Leaves the switch for the shared return, which also answers a value outside the enum.
      break;
  }
  return "live_operation_unavailable";
}

LiveActionResult failed_live(LiveOutcome outcome, std::optional<bool> attempted, std::string refusal) {
  LiveActionResult r;
  r.outcome = outcome;
  r.attempted = attempted;
  r.reason = outcome == LiveOutcome::refused ? std::move(refusal) : std::string(to_string(outcome));
  return r;
}

std::unique_ptr<LiveTarget> WindowsAdapter::open(std::uint32_t pid, std::uint32_t rights) {
  auto h = pf::processes().open_process(rights, pid);
  if (!h.ok()) {
    // OpenProcess reports an invalid parameter for a pid that does not exist; other errors, such
    // as denied access, do not prove the process is gone.
    if (h.error == pf::err::invalid_parameter) throw ProcessGone("process_gone");
    throw LiveProcessError("open_process_denied", h.error);
  }
  if (!h.value) throw LiveProcessError("open_process_denied");
  return std::make_unique<WindowsTarget>(std::move(h.value), pid);
}

Json LiveActionResult::to_json() const {
  Json out = Json::object();
  out["ok"] = ok;
  if (attempted) out["attempted"] = *attempted;
  if (ok) {
    out["value"] = value;
    out["identity"] = identity;
  } else {
    out["reason"] = reason;
    // A native_action_failed result still carries the callback's value and the identity, since
    // `perform` only flips a finished success.
    if (!value.is_null()) out["value"] = value;
    if (!identity.is_null()) out["identity"] = identity;
    if (!detail.empty()) out["detail"] = detail;
  }
  return out;
}

Json LiveOperations::identify(const Json& pid) const {
  if (!valid_pid(pid)) throw std::invalid_argument("invalid_pid");
  const auto n = pid.get<std::uint32_t>();
  auto target = adapter_->open(n, RIGHTS.at("identify"));
  Json id = target->identity();
  if (!valid_identity(id) || id.value("pid", Json()) != Json(n))
    throw std::invalid_argument("invalid_identity");
  return id;
}

std::string_view to_string(IdentityState state) {
  switch (state) {
    case IdentityState::same:
      return "same";
    case IdentityState::reused:
      return "reused";
    case IdentityState::gone:
      return "gone";
    case IdentityState::unknown:
      return "unknown";
  }
  return "unknown";
}

void to_json(Json& j, const IdentityState& state) { j = to_string(state); }

IdentityState LiveOperations::identity_state(const Json& identity) const noexcept {
  try {
    if (!valid_identity(identity)) return IdentityState::unknown;
    Json live;
    try {
      // Only ProcessGone proves absence. A denied open or a failed read falls to the outer handler
      // and becomes unknown, so a live process is not reported as gone.
      live = identify(identity.at("pid"));
    } catch (const ProcessGone&) {
      return IdentityState::gone;
    }
    return same_identity(identity, live) ? IdentityState::same : IdentityState::reused;
  } catch (...) {
    return IdentityState::unknown;
  }
}

LiveActionResult LiveOperations::use(const Json& identity, std::string_view action,
                                     const LiveCallback& callback, bool owned) const {
  auto rights = RIGHTS.find(action);
  if (!valid_identity(identity) || rights == RIGHTS.end())
    return failed_live(LiveOutcome::invalid_live_target);
  // `owned` skips both admissions but neither identity comparison.
  if (!owned) {
    // An error of the first admission reaches the caller unchanged: nothing is open yet.
    auto [allowed, why] = admit_(identity, action);
    if (!allowed) return failed_live(LiveOutcome::refused, false, why);
  }
  // Declared outside the try so that the handlers can tell a failure before the callback from one
  // during it.
  bool attempted = false;
  try {
    std::unique_ptr<LiveTarget> target =
        adapter_->open(identity.at("pid").get<std::uint32_t>(), rights->second);
    Json actual = target->identity();
    if (!same_identity(identity, actual)) return failed_live(LiveOutcome::pid_identity_changed);
    if (!owned) {
      // Admitted again with the held process's own path and exact ticks.
      auto [allowed, why] = admit_(actual, action);
      if (!allowed) return failed_live(LiveOutcome::refused, false, why);
    }
    // Admission may take time, so identity is read afresh; this also notices a process that exited
    // meanwhile, through ProcessGone.
    if (!same_identity(identity, target->identity())) return failed_live(LiveOutcome::pid_identity_changed);
    // Set before the call, so a callback that throws halfway is still reported as attempted.
    attempted = true;
    Json value = callback(*target);
    LiveActionResult r;
    r.ok = true;
    r.outcome = LiveOutcome::done;
    r.attempted = true;
    r.value = std::move(value);
    r.identity = std::move(actual);
    return r;
  } catch (const ProcessGone&) {
    return failed_live(LiveOutcome::process_gone, attempted);
  } catch (...) {
    LiveActionResult r = failed_live(LiveOutcome::live_operation_unavailable, attempted);
    r.detail = error_kind(std::current_exception());
    return r;
  }
}

LiveActionResult LiveOperations::perform(const Json& identity, std::string_view action, const Json& value,
                                         bool owned) const {
  if (!performable_action(action)) return failed_live(LiveOutcome::unknown_action, std::nullopt);
  const std::string act(action);
  LiveActionResult r = use(
      identity, action, [&](LiveTarget& t) { return Json(t.perform(act, value)); }, owned);
  // `use` counts any callback that returns as a success, so a false from the target is turned into
  // a failure here; `attempted` stays true.
  if (r.ok && r.value != Json(true)) {
    r.ok = false;
    r.outcome = LiveOutcome::native_action_failed;
    r.reason = std::string(to_string(r.outcome));
  }
  return r;
}

Json LiveOperations::read(const Json& identity, std::string_view property) const {
  if (property != "priority" && property != "affinity") throw std::invalid_argument("unknown_setting");
  const std::string prop(property);
  // The prefix selects the "read_priority" or "read_affinity" entry of RIGHTS, which lacks the bit
  // needed to change the setting.
  LiveActionResult r = use(
      identity, "read_" + prop, [&](LiveTarget& t) { return t.read(prop); }, true);
  // Callers get the outcome's text, not the original error: a failed priority read arrives as
  // "live_operation_unavailable", and an exited process as a plain LiveProcessError "process_gone"
  // that a ProcessGone handler does not catch.
  if (!r.ok) throw LiveProcessError(r.reason);
  return r.value;
}

}  // namespace tavrin::observe
