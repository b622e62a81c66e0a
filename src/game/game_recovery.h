// The game-time registry values and their recovery: the six multimedia class
// scheduler values game mode writes for a play session and the system-wide
// timer switch of Windows 11 22H2 and later, each journaled in the protected
// recovery store (owner "game_runtime") before it is written, read back, and
// put back exactly at exit, at the next start-up after a crash, or before the
// program quits.
//
// A restore that cannot finish (a value another program changed since, an
// unreadable value) leaves a pending problem that refuses every further apply
// until a restore empties the journal, so one run's leftovers are never buried
// under a new prior.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/action_results.h"
#include "core/change_journal.h"
#include "core/change_owner.h"
#include "core/lock_order.h"
#include "core/registry_value.h"

namespace tavrin::game::game_recovery {

using core::Json;
namespace cj = core::change_journal;

inline constexpr const char* OWNER = "game_runtime";
inline constexpr const char* kSessionManager = "SYSTEM\\CurrentControlSet\\Control\\Session Manager";
inline constexpr const char* kGlobalTimerValue = "GlobalTimerResolutionRequests";
inline constexpr const char* kTimerGlobal = "timer_global";

// The only registry destinations this module writes, id -> (HKLM, key,
// value), in order: the six MMCSS values, then the global timer switch.
extern const cj::RegistryCatalog CATALOG;
// The six MMCSS ids with the values a game session wants (text targets are
// REG_SZ, the others REG_DWORD), in order.
extern const std::vector<std::pair<std::string, core::RegistryValue>> MMCSS_TARGETS;
inline constexpr std::uint32_t kGlobalTimerTarget = 1;

// The journaled-change owner of "game_runtime": its resources built once from
// CATALOG.
cj::ChangeOwner& owner();
// Wraps the owner's resources (the crash test counts their reads and writes
// to choose where a process dies); the owner builds them again. Empty: none.
// Not for use while a change runs.
using ResourceHook = std::function<void(cj::ResourceMap&)>;
void set_resource_hook(ResourceHook hook);

// What an apply or a restore answers. `state` is "can_run" when ok, else
// "unavailable"; `reason` and `message` are the same text.
struct Result {
  bool ok = false;
  core::Outcome outcome = core::Outcome::failed;
  std::string message;
  int attempted = 0;
  int applied = 0;
  bool blocking = false;  // not ok, and this process owned a value in this run or runs elevated

  bool recovery_pending() const { return !ok; }
};
void to_json(Json& j, const Result& r);

// Applies `targets` (id -> value) in order: each value journaled, written and
// read back. Refused while a problem of an earlier restore is pending. Raises
// std::invalid_argument ("Unknown game scheduling resource") for an id outside
// CATALOG.
Result apply(const std::vector<std::pair<std::string, core::RegistryValue>>& targets);
// Restores the journaled ids of `keys` (all when absent), newest first.
Result restore(const std::optional<std::set<std::string>>& keys = std::nullopt);
Result apply_mmcss();
Result restore_mmcss();
// Restores the global timer switch with `restore_original`, else sets it to 1.
Result timer_global(bool restore_original = false);
// Restores every journaled id, whatever the mode, the consent or the service
// switch: start-up after a crash and the quit's preparation.
Result recover_pending();

// {pending, resources (sorted ids), problem (text or null), blocking}.
Json status();

// Forgets the pending problem and the owned-this-session flag, as a new
// process starts. For tests.
void reset_for_testing();

}  // namespace tavrin::game::game_recovery
