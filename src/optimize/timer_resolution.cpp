/*
 * Requests a timer resolution for this process and, from a certain Windows build on, also writes
 * the system-wide timer flag through the change journal. set_timer_resolution notes the wish held
 * before the current journal operation, has process_timer place the new one, and writes the flag
 * only after that worked. clear_timer_resolution goes back to the noted wish, provided nobody has
 * changed it since. The notes in priors are shared by both and guarded by timer_lock. Resolutions
 * count units of 100 ns, so a smaller number is a finer timer.
 */
#include "optimize/timer_resolution.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "core/log_hook.h"
#include "core/requirement.h"
#include "core/timer_request.h"
#include "core/winexec.h"
#include "optimize/cpu_module.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/timer.h"

namespace tavrin::optimize::timer_resolution {

namespace {

namespace cj = core::change_journal;
namespace gm = core::requirement;
namespace pf = platform;
using core::log_hook::emit;
using core::log_hook::Level;

constexpr const char* kLogger = "timer_resolution";

// prior is the wish before an operation's first change, expected the one it last left behind;
// nullopt in either means no wish.
struct Prior {
  std::optional<std::uint32_t> prior;
  std::optional<std::uint32_t> expected;
};

namespace tq = core::timer_request;

// Guards the module's request and the priors. Re-entrant: owning a request
// runs again under it from the request and the release.
std::recursive_mutex timer_lock;
// Keyed by operation id. An entry stays until its operation is undone or everything is cleared.
std::map<std::string, Prior> priors;

// The module's own request: its wish in the process-wide holder, which asks
// Windows for the finest wish of all owners (game mode's among them).
std::optional<std::uint32_t> held() { return tq::wish(tq::Owner::processor); }

Json request_json(std::optional<std::uint32_t> r) { return r ? Json(*r) : Json(nullptr); }

}  // namespace

// Unset optional fields are left out rather than written as null, so readers must allow for
// missing keys.
void to_json(Json& j, const FlagRecord& r) {
  j = Json{{"state", r.state}, {"reason", r.reason}, {"tag", r.tag()}};
  if (r.needs_admin) j["needs_admin"] = *r.needs_admin;
  if (r.write) j["write"] = *r.write;
}

void to_json(Json& j, const TimerResult& r) {
  j = Json{{"process_timer", r.process_timer}};
  if (r.global_key) {
    Json g;
    to_json(g, *r.global_key);
    j["global_key"] = g;
  } else {
    j["global_key"] = nullptr;
  }
  j["reason"] = r.reason;
  if (r.actual_ms) j["actual_ms"] = *r.actual_ms;
}

std::optional<std::uint32_t> timer_requested() { return held(); }

// nullopt withdraws the module's wish and needs no limits.
std::uint32_t process_timer(std::optional<std::uint32_t> request) {
  std::lock_guard g(timer_lock);
  auto& timer = pf::timer();
  std::optional<std::uint32_t> target;
  std::uint32_t current = 0;
  if (request) {
    pf::TimerResolution limits = timer.query_timer_resolution();
    if (limits.status != pf::ntstatus::success) throw std::runtime_error("Timer limits could not be read");
    // The maximum resolution is the smaller number. Limits in the wrong order would also make
    // std::clamp undefined.
    if (!(limits.maximum > 0 && limits.maximum <= limits.minimum))
      throw std::runtime_error("Timer limits are invalid");
    // With limits of 5000 and 156250, a request for 1000 becomes 5000 and one for 200000 becomes
    // 156250.
    target = std::clamp(*request, limits.maximum, limits.minimum);
    current = limits.current;
  }
  if (target == held()) return request ? current : 0;
  const tq::Answer answer = tq::want(tq::Owner::processor, target);
  if (answer.failure == tq::Failure::release)
    throw std::runtime_error("Previous timer request could not be released");
  if (answer.failure == tq::Failure::request) throw std::runtime_error("Timer request failed");
  // Another owner's finer request may stay in force: no call was needed then.
  return answer.current.value_or(current);
}

FlagRecord write_global_timer_flag(int value) {
  gm::Writability probe = gm::key_writable(pf::RootKey::local_machine, kFlagKey);
  // The verdict has three states: a definite no ends here, no verdict ends below, and only a
  // definite yes reaches the write.
  if (probe.verdict && !*probe.verdict) {
    emit(Level::warning, kLogger, "System-wide timer resolution skipped \u2014 " + probe.reason);
    return {gm::State::needs_admin, probe.reason, true, std::nullopt, core::Outcome::needs_admin};
  }
  if (!probe.verdict)
    return {gm::State::unknown, probe.reason, std::nullopt, std::nullopt, core::Outcome::unknown};
  core::WriteOutcome out = cj::owned_registry_write(cpu_module::kOwner, cpu_module::cpu_targets(),
                                                    pf::RootKey::local_machine, kFlagKey, kFlagValue, value);
  // Tested in the same order as the outcome further down, so state and outcome describe the same
  // case.
  const gm::State state = out.applied()         ? gm::State::can_run
                          : out.access_denied() ? gm::State::needs_admin
                          : out.unverifiable()  ? gm::State::unknown
                                                : gm::State::unavailable;
  Json row;
  core::to_json(row, out.as_dict());
  const core::Outcome outcome = out.applied()         ? core::Outcome::applied
                                : out.access_denied() ? core::Outcome::needs_admin
                                : out.unverifiable()  ? core::Outcome::unverified
                                                      : core::Outcome::failed;
  return {state, out.reason, out.access_denied(), row, outcome};
}

TimerResult set_timer_resolution(std::uint32_t resolution) {
  TimerResult result;
  try {
    std::uint32_t actual = 0;
    {
      std::lock_guard g(timer_lock);
      cj::ChangeOperation* op = cj::current_operation();
      const std::optional<std::uint32_t> before = held();
      // Only the first change of an operation is noted. If it asks for 10000 and then 5000, prior
      // still holds the wish from before both, while expected moves on to 5000.
      if (op && !priors.count(op->id)) {
        // Thrown before the timer is touched, because a change without a note could not be undone.
        if (priors.size() >= kMaxPriors) throw std::runtime_error("Timer recovery history is full");
        priors[op->id] = Prior{before, before};
      }
      // Runs after success and failure alike, since a failed call may still have altered the wish.
      // A receipt is written only if it really differs.
      auto after_owning = [&] {
        if (!op) return;
        priors[op->id].expected = held();
        if (held() != before)
          cj::append_receipt({"cpu", "process_timer", request_json(before), request_json(held()), true});
      };
      try {
        actual = process_timer(resolution);
      } catch (...) {
        after_owning();
        throw;
      }
      after_owning();
    }
    result.process_timer = gm::State::can_run;
    // 10000 units of 100 ns make one millisecond, so 5000 gives 0.5.
    result.actual_ms = static_cast<double>(actual) / 10000.0;
    result.reason = "timer resolution requested for this process";
  } catch (const std::exception& e) {
    emit(Level::error, kLogger, std::string("Timer resolution: ") + e.what());
    result.process_timer = gm::State::unavailable;
    result.reason = std::string("NtSetTimerResolution failed: ") + e.what();
    return result;
  }
  // The flag is written after the timer lock is released, under the journal's own.
  const int build = core::winexec::os_build();
  if (build >= kGlobalFlagBuild) {
    result.global_key = write_global_timer_flag(1);
  } else {
    result.global_key =
        FlagRecord{gm::State::unavailable,
                   "the system-wide timer flag only applies to Windows 11 22H2+ (build 22621+); "
                   "this is build " +
                       std::to_string(build),
                   std::nullopt, std::nullopt, core::Outcome::unavailable};
  }
  return result;
}

// 5000 units are 0.5 ms, subject to the limits in process_timer.
TimerResult set_timer_resolution_1ms() { return set_timer_resolution(5000); }

bool clear_timer_resolution(const std::optional<std::string>& operation) {
  std::lock_guard g(timer_lock);
  try {
    std::optional<Prior> prior;
    if (operation) {
      auto it = priors.find(*operation);
      // An operation without a note changed nothing here, so there is nothing to undo and that
      // counts as success.
      if (it == priors.end()) return true;
      prior = it->second;
      // Going back now would overwrite a later change. The note is kept, so the undo can be tried
      // again.
      if (held() != prior->expected) throw std::runtime_error("Another operation changed the timer request");
    }
    process_timer(prior ? prior->prior : std::nullopt);
    // Notes are dropped only after the timer call succeeded.
    if (operation) {
      priors.erase(*operation);
    } else {
      priors.clear();
    }
    return true;
  } catch (const std::exception& e) {
    emit(Level::error, kLogger, std::string("Timer recovery failed: ") + e.what());
    return false;
  }
}

void reset_for_testing() {
  std::lock_guard g(timer_lock);
  tq::reset_for_testing();
  priors.clear();
}

}  // namespace tavrin::optimize::timer_resolution
