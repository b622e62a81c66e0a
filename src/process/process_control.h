// Process admission: the gate in front of every change the system makes to
// another running process (suspend, resume, priority, affinity, working-set
// trim, close). Three layers:
// - name admission: whether the system may act on an image name at all
//   (`protection`: the program's own executable, the built-in catalogues, the
//   anti-cheat name test and the user's protection rules) and with which
//   action (`action_allowed`: the action vocabulary, the known protected
//   titles and, for a live identity with an image path, the live anti-cheat
//   policy for that very process);
// - exact identity: a pid alone is never enough; `target_identity` reads the
//   live identity of a pid and requires it to carry the admitted name;
// - held-handle binding: `perform_live` acts through the live-process
//   operations on one held handle, admitting the wanted identity, then again
//   the identity read on the handle (with its path), before the act.
// Admission never fails open: every step that fails refuses with
// "protection_check_unavailable", and a rule store that cannot be read
// refuses every name until it has read cleanly once.
//
// The user's protection rules are read through a small cache: scan loops ask
// for every candidate process, and the store is read at most once per
// PROT_TTL_S for all of them; a damaged read keeps the last clean set. `fresh`
// bypasses the cache for single confirmed actions.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "observe/live_process.h"
#include "tavrin/platform/desktop.h"

namespace tavrin::process::process_control {

using Json = nlohmann::ordered_json;

// The actions admission can grant, in this order. "resume" is none of them:
// a resumption is only ever an owned operation on the system's own receipt.
inline constexpr std::array<std::string_view, 7> GATED_ACTIONS = {
    "suspend", "priority", "affinity", "working_set", "probe", "pause", "close"};

// How long a clean read of the protection rules is served, and the wait
// before an unprimed cache reads the store again (seconds).
inline constexpr double PROT_TTL_S = 5.0;
// At most one degraded-read warning in this many seconds.
inline constexpr double DEGRADED_WARNING_INTERVAL_S = 60.0;

// Why a name is protected or an action refused.
enum class Reason {
  none,
  tavrin_own_process,            // the program's own executable
  protected_process,             // a Windows process of the built-in catalogue
  never_suspend_capture_audio,   // a capture, streaming or live-audio application
  anticheat_process,             // the anti-cheat name test
  user_protected,                // a rule of the user protects it from optimization
  exclusion_store_unreadable,    // detail: the store problem, unless the file could not be read
  protection_check_unavailable,  // a check failed: refused, never admitted
  owned_recovery_required,       // "resume" is never admitted
  unknown_action,
  target_name_unavailable,      // no name, or one with blanks at either end
  known_protected_title,        // detail: the title catalogue's reason
  live_policy_refused,          // detail: the live anti-cheat policy's reason
  live_assessment_unavailable,  // the live policy refused without a reason
  pid_name_mismatch,            // the pid runs another image
};

// The machine text of a reason: "" for none, the prefix and detail joined by
// a colon where the reason carries one ("exclusion_store_unreadable:bad_json").
// The one place these texts are made.
std::string reason_text(Reason reason, std::string_view detail = {});

// The answer of `protection`.
struct Protection {
  bool is_protected = false;
  Reason reason = Reason::none;
  std::string detail;
  std::string text() const { return reason_text(reason, detail); }
};

// The answer of `action_allowed`.
struct Admission {
  bool allowed = true;
  Reason reason = Reason::none;
  std::string detail;
  std::string text() const { return reason_text(reason, detail); }
};

// What `target_identity` raises when it refuses: a kind of value error whose
// what() is the reason's text.
class TargetRefused : public std::invalid_argument {
 public:
  explicit TargetRefused(Admission admission)
      : std::invalid_argument(admission.text()), admission_(std::move(admission)) {}
  const Admission& admission() const { return admission_; }

 private:
  Admission admission_;
};

// A plain executable file name: no blanks at either end, no "\", "/" or "..",
// and (ignoring letter case) one ASCII letter or digit, 0 to 63 ASCII letters,
// digits, ".", "_", " " or "-", then ".exe": 5 to 68 characters.
// The monotonic clock in seconds: what tokens and pause deadlines are timed on,
// whatever the wall clock does.
double monotonic_s();

// A name as names are compared: the platform's case folding, or ASCII lower
// case where the text cannot be folded.
std::string folded(std::string_view s);

bool is_safe_exe_name(std::string_view name);

// True when the name's lower-case form is a built-in protected process.
bool is_protected_name(std::string_view name);

// Whether the system must never act on `name` (trimmed and lower-cased
// first; an empty name is not protected), first match wins: the program's
// own executable, the protected and the never-suspended catalogues, the
// anti-cheat name test, then the user's protection rules (read fresh, or
// through the cache). Never throws.
Protection protection(std::string_view name, bool fresh = false);

// True once the rule store has read cleanly since start or the last
// invalidation; shares the cache and retry window of `protection`. Never throws.
bool rule_store_trusted() noexcept;

// Empties the cache, so the next cached query reads the store at once; called
// after every rule edit. The warning pace is kept.
void invalidate_protection_cache();
// Forgets when the degraded-store warning was last logged (tests: each
// simulated PC starts its own clock, which can stand within a minute of a
// warning an earlier one logged).
void reset_degraded_warning_for_testing();

// Whether `action` may be taken on a process named `name`, first refusal
// wins: the action vocabulary, the name itself, `protection`, the known
// protected titles and, when `identity` is a live identity with a non-empty
// path, the live anti-cheat policy for that process (a registered game is
// assessed in full). Never throws.
Admission action_allowed(std::string_view name, std::string_view action, bool fresh = false,
                         const Json& identity = Json());

// The live identity (with path and create_time) of `pid` for `action` on
// `name`: the name is admitted, the pid identified through a handle opened
// with query and synchronize rights only, its image must carry the name, and
// the live identity is admitted again. Raises TargetRefused with the refusal
// or "pid_name_mismatch"; the identification's own errors (ProcessGone,
// LiveProcessError, std::invalid_argument "invalid_pid") pass through.
Json target_identity(std::uint32_t pid, std::string_view name, std::string_view action, bool fresh = false);

// A copy of the running program's own live identity, identified on first use
// and kept; a failed first identification raises and is tried again next time.
Json origin_identity();

// The held-handle action `action` ("suspend", "pause", "resume", "priority",
// "affinity" or "working_set") on `identity`, admitted before the process is
// opened and again with the identity read on the held handle; `owned` skips
// both admissions (only for undoing the system's own recorded changes). Every
// refusal before the act answers `attempted` false.
observe::LiveActionResult perform_live(const Json& identity, std::string_view action,
                                       const Json& value = Json(), bool fresh = false, bool owned = false);

// Live-process operations over the one native adapter whose admission is
// `action_allowed` for the identity it is given.
observe::LiveOperations operations(bool fresh = false);

// The one adapter of the live-process operations, shared with the other
// users of held process handles.
std::shared_ptr<observe::LiveAdapter> native_adapter();

// Same, reused, gone or unknown for a saved exact identity, through the
// held-handle identification. Never throws.
observe::IdentityState identity_state(const Json& identity) noexcept;

// The identity state of `pid` by an older receipt's float creation time (or,
// given a record, by that identity when its pid is `pid`): gone when no
// process has the pid, reused when one has another creation time (exactly,
// no tolerance), same, or unknown when it cannot be told. Never throws.
observe::IdentityState pid_identity_state(const Json& pid, const Json& wanted) noexcept;
bool pid_identity_ok(const Json& pid, const Json& wanted) noexcept;

// True when the game mode engine watches or learned `name` (case-folded);
// false without an engine.
bool registered_game(std::string_view name);

// One advisory row shown before a user confirms a pause or close.
struct DisruptionWarning {
  std::string category;
  std::string label;
  std::string why;
};
void to_json(Json& j, const DisruptionWarning& warning);

// What pausing or closing `name` may interrupt, in a fixed order: a capture
// or audio application first, then its background-app categories. Advice
// only: no admission depends on it.
std::vector<DisruptionWarning> disruption_warnings(std::string_view name);

// The pid of the process that owns `window`; absent when Windows answers none.
std::optional<std::uint32_t> window_owner(platform::WindowId window);

}  // namespace tavrin::process::process_control
