#include "process/process_control.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <mutex>
#include <set>
#include <utility>

#include "core/log_hook.h"
#include "core/paths.h"
#include "core/requirement.h"
#include "core/text.h"
#include "observe/anticheat.h"
#include "observe/process_identity.h"
#include "process/exclusions.h"
#include "process/game_mode_view.h"
#include "process/process_catalogs.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/processes.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::process::process_control {

using observe::IdentityState;

namespace {

namespace pf = tavrin::platform;
using core::log_hook::Level;

void warn(std::string message) {
  core::log_hook::emit(Level::warning, "process_control", std::move(message));
}

// The protection cache. Times are on the monotonic clock: a wall clock set
// back would otherwise keep a stale set (or an unprimed refusal) in force for
// as long as it was set back.
struct ProtCache {
  double ts = 0.0;              // the last clean read, or the last extension of its set
  std::set<std::string> names;  // rule keys of the rules that protect from optimization
  bool primed = false;          // a clean read since start or the last invalidation
  double retry_at = 0.0;        // an unprimed cache reads the store again from then on
  std::optional<double> warned_at;
  // Counts invalidations: a read that began before one never fills the cache,
  // so a rule edit applies to the next query however reads interleave.
  std::uint64_t epoch = 0;
};

// Guards PROT_CACHE only; the rule store is read outside it and nothing else
// is taken or called under it.
std::mutex PROT_LOCK;
ProtCache PROT_CACHE;

// At most one warning per DEGRADED_WARNING_INTERVAL_S, whichever read raised it.
void warn_degraded(double now, const std::string& what) {
  bool primed = false;
  {
    std::lock_guard guard(PROT_LOCK);
    // A clock behind the last warning (another clock source, a test's fresh
    // simulated PC) does not silence the warnings for good.
    if (PROT_CACHE.warned_at && now >= *PROT_CACHE.warned_at &&
        now - *PROT_CACHE.warned_at < DEGRADED_WARNING_INTERVAL_S)
      return;
    PROT_CACHE.warned_at = now;
    primed = PROT_CACHE.primed;
  }
  warn(what + " \u2014 " +
       (primed ? "keeping last-known protection set"
               : "no clean read yet, automatic process actions refused"));
}

// The rule keys of the user's protecting rules, or nothing before the first
// clean read.
std::optional<std::set<std::string>> protected_rule_names() {
  const double now = monotonic_s();
  std::uint64_t epoch = 0;
  {
    std::lock_guard guard(PROT_LOCK);
    if (PROT_CACHE.primed && now - PROT_CACHE.ts <= PROT_TTL_S) return PROT_CACHE.names;
    if (!PROT_CACHE.primed && now < PROT_CACHE.retry_at) return std::nullopt;
    epoch = PROT_CACHE.epoch;
  }
  bool degraded = false;
  std::set<std::string> read;
  try {
    exclusions::RuleListing listing = exclusions::list_rules();
    if (listing.store_problem) {
      warn_degraded(now, "exclusion store degraded (" + *listing.store_problem + ")");
      degraded = true;
    } else {
      for (const auto& rule : listing.rules)
        if (rule.protect_from_optimization) read.insert(exclusions::rule_key(rule.name));
    }
  } catch (...) {
    warn_degraded(now, "protection rule scan failed: " + core::text::error_text(std::current_exception()));
    degraded = true;
  }
  std::lock_guard guard(PROT_LOCK);
  const bool current = PROT_CACHE.epoch == epoch;
  if (degraded) {
    // Until the first clean read every name is refused; after it, a damaged
    // or partial read may simply have missed a protecting rule, so the last
    // clean set stays in force.
    if (!PROT_CACHE.primed) {
      if (current) PROT_CACHE.retry_at = now + PROT_TTL_S;
      return std::nullopt;
    }
    if (current) PROT_CACHE.ts = now;
    return PROT_CACHE.names;
  }
  if (current) {
    PROT_CACHE.ts = now;
    PROT_CACHE.names = read;
    PROT_CACHE.primed = true;
  }
  return read;
}

Protection protected_by(Reason reason, std::string detail = {}) { return {true, reason, std::move(detail)}; }

Admission refused_by(Reason reason, std::string detail = {}) { return {false, reason, std::move(detail)}; }

bool gated(std::string_view action) {
  return std::find(GATED_ACTIONS.begin(), GATED_ACTIONS.end(), action) != GATED_ACTIONS.end();
}

// FILETIME ticks between 1601-01-01 and 1970-01-01, in seconds; the creation
// time is worked out exactly as the live identity's create_time is.
constexpr double kEpochDeltaS = 11644473600.0;

}  // namespace

double monotonic_s() { return static_cast<double>(pf::clock().monotonic_ns()) / 1e9; }

std::string folded(std::string_view s) { return core::text::casefold(s).value_or(core::text::lower(s)); }

std::string reason_text(Reason reason, std::string_view detail) {
  switch (reason) {
    case Reason::none:
      return "";
    case Reason::tavrin_own_process:
      return "tavrin_own_process";
    case Reason::protected_process:
      return "protected_process";
    case Reason::never_suspend_capture_audio:
      return "never_suspend_capture_audio";
    case Reason::anticheat_process:
      return "anticheat_process";
    case Reason::user_protected:
      return "user_protected";
    case Reason::exclusion_store_unreadable:
      return detail.empty() ? "exclusion_store_unreadable"
                            : "exclusion_store_unreadable:" + std::string(detail);
    case Reason::protection_check_unavailable:
      return "protection_check_unavailable";
    case Reason::owned_recovery_required:
      return "owned_recovery_required";
    case Reason::unknown_action:
      return "unknown_action";
    case Reason::target_name_unavailable:
      return "target_name_unavailable";
    case Reason::known_protected_title:
    case Reason::live_policy_refused:
      // Relayed as the catalogue or the policy words it.
      return std::string(detail);
    case Reason::live_assessment_unavailable:
      return "live_assessment_unavailable";
    case Reason::pid_name_mismatch:
      return "pid_name_mismatch";
  }
  return "protection_check_unavailable";
}

bool is_safe_exe_name(std::string_view name) {
  if (name != core::text::trim_view(name)) return false;
  if (name.find_first_of("\\/") != std::string_view::npos || name.find("..") != std::string_view::npos)
    return false;
  if (name.size() < 5 || name.size() > 68) return false;
  const std::string low = core::text::lower(name);
  if (low.compare(low.size() - 4, 4, ".exe") != 0) return false;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!alnum(low[0])) return false;
  return std::all_of(low.begin() + 1, low.end() - 4,
                     [&](char c) { return alnum(c) || c == '.' || c == '_' || c == ' ' || c == '-'; });
}

bool is_protected_name(std::string_view name) {
  return PROTECTED_PROCESSES.count(core::text::lower(name)) > 0;
}

Protection protection(std::string_view name, bool fresh) {
  try {
    const std::string n = exclusions::rule_key(name);
    if (n.empty()) return {};
    try {
      // Read at every check: the program may run under any file name.
      const std::string exe = core::paths::exe_path();
      if (exe.empty()) return protected_by(Reason::protection_check_unavailable);
      if (n == core::text::lower(pf::winpath::filename(exe))) return protected_by(Reason::tavrin_own_process);
    } catch (...) {
      return protected_by(Reason::protection_check_unavailable);
    }
    if (PROTECTED_PROCESSES.count(n)) return protected_by(Reason::protected_process);
    if (NEVER_SUSPEND.count(n)) return protected_by(Reason::never_suspend_capture_audio);
    try {
      if (observe::is_anticheat_name(n)) return protected_by(Reason::anticheat_process);
    } catch (...) {
      return protected_by(Reason::protection_check_unavailable);
    }
    if (fresh) {
      try {
        exclusions::RuleListing listing = exclusions::list_rules();
        if (listing.store_problem) {
          if (*listing.store_problem == exclusions::IO_ERROR)
            return protected_by(Reason::exclusion_store_unreadable);
          return protected_by(Reason::exclusion_store_unreadable, *listing.store_problem);
        }
        for (const auto& rule : listing.rules)
          if (rule.protect_from_optimization && exclusions::rule_key(rule.name) == n)
            return protected_by(Reason::user_protected);
      } catch (...) {
        warn("fresh protection check failed: " + core::text::error_text(std::current_exception()));
        return protected_by(Reason::protection_check_unavailable);
      }
      return {};
    }
    std::optional<std::set<std::string>> names = protected_rule_names();
    if (!names) return protected_by(Reason::exclusion_store_unreadable);
    if (names->count(n)) return protected_by(Reason::user_protected);
    return {};
  } catch (...) {
    return protected_by(Reason::protection_check_unavailable);
  }
}

bool rule_store_trusted() noexcept {
  try {
    return protected_rule_names().has_value();
  } catch (...) {
    return false;
  }
}

void invalidate_protection_cache() {
  std::lock_guard guard(PROT_LOCK);
  PROT_CACHE.ts = 0.0;
  PROT_CACHE.names.clear();
  PROT_CACHE.primed = false;
  PROT_CACHE.retry_at = 0.0;
  ++PROT_CACHE.epoch;
}

void reset_degraded_warning_for_testing() {
  std::lock_guard guard(PROT_LOCK);
  PROT_CACHE.warned_at.reset();
}

Admission action_allowed(std::string_view name, std::string_view action, bool fresh, const Json& identity) {
  if (!gated(action))
    return refused_by(action == "resume" ? Reason::owned_recovery_required : Reason::unknown_action);
  if (name.empty() || name != core::text::trim_view(name)) return refused_by(Reason::target_name_unavailable);
  Protection p = protection(name, fresh);
  if (p.is_protected) return refused_by(p.reason, std::move(p.detail));
  try {
    auto [title_protected, why] = observe::known_title_protection(name);
    if (title_protected) return refused_by(Reason::known_protected_title, why);
    if (identity.is_object()) {
      auto path = identity.find("path");
      if (path != identity.end() && path->is_string() && !path->get_ref<const std::string&>().empty()) {
        const Json decision = observe::live_process_policy(identity, Json(), registered_game(name));
        if (decision.value("allowed", Json(false)) != Json(true)) {
          const Json reason = decision.value("reason", Json());
          if (reason.is_string() && !reason.get_ref<const std::string&>().empty())
            return refused_by(Reason::live_policy_refused, reason.get<std::string>());
          return refused_by(Reason::live_assessment_unavailable);
        }
      }
    }
  } catch (...) {
    return refused_by(Reason::protection_check_unavailable);
  }
  return {};
}

Json target_identity(std::uint32_t pid, std::string_view name, std::string_view action, bool fresh) {
  Admission admitted = action_allowed(name, action, fresh);
  if (!admitted.allowed) throw TargetRefused(std::move(admitted));
  Json live = operations(fresh).identify(Json(pid));
  if (live.value("name", Json()) != Json(folded(name)))
    throw TargetRefused(refused_by(Reason::pid_name_mismatch));
  admitted = action_allowed(name, action, fresh, live);
  if (!admitted.allowed) throw TargetRefused(std::move(admitted));
  return live;
}

Json origin_identity() {
  static std::mutex origin_lock;
  static std::optional<Json> origin;
  std::lock_guard guard(origin_lock);
  if (!origin) origin = operations().identify(Json(pf::processes().current_process_id()));
  return *origin;
}

observe::LiveActionResult perform_live(const Json& identity, std::string_view action, const Json& value,
                                       bool fresh, bool owned) {
  return operations(fresh).perform(identity, action, value, owned);
}

observe::LiveOperations operations(bool fresh) {
  return observe::LiveOperations(native_adapter(), [fresh](const Json& identity, std::string_view action) {
    std::string name;
    if (identity.is_object()) {
      auto it = identity.find("name");
      if (it != identity.end() && it->is_string()) name = it->get<std::string>();
    }
    Admission a = action_allowed(name, action, fresh, identity);
    return std::pair<bool, std::string>(a.allowed, a.text());
  });
}

std::shared_ptr<observe::LiveAdapter> native_adapter() {
  static const std::shared_ptr<observe::LiveAdapter> adapter = std::make_shared<observe::WindowsAdapter>();
  return adapter;
}

IdentityState identity_state(const Json& identity) noexcept {
  try {
    return operations().identity_state(identity);
  } catch (...) {
    return IdentityState::unknown;
  }
}

IdentityState pid_identity_state(const Json& pid, const Json& wanted) noexcept {
  try {
    if (wanted.is_object()) {
      if (!observe::valid_pid(pid) || wanted.value("pid", Json()) != pid) return IdentityState::unknown;
      return identity_state(wanted);
    }
    if (!observe::valid_pid(pid) || !wanted.is_number()) return IdentityState::unknown;
    const double want = wanted.get<double>();
    if (!std::isfinite(want) || want < 0) return IdentityState::unknown;
    auto handle =
        pf::processes().open_process(pf::process_query_limited_information, pid.get<std::uint32_t>());
    if (!handle.ok())
      return handle.error == pf::err::invalid_parameter ? IdentityState::gone : IdentityState::unknown;
    if (!handle.value) return IdentityState::unknown;
    if (handle.value.wait(0) == pf::ProcessHandle::wait_object_0) return IdentityState::gone;
    auto times = handle.value.times();
    if (!times.ok()) return IdentityState::unknown;
    const double created = static_cast<double>(times.value.creation) / 10000000.0 - kEpochDeltaS;
    if (!std::isfinite(created)) return IdentityState::unknown;
    return created == want ? IdentityState::same : IdentityState::reused;
  } catch (...) {
    return IdentityState::unknown;
  }
}

bool pid_identity_ok(const Json& pid, const Json& wanted) noexcept {
  return pid_identity_state(pid, wanted) == IdentityState::same;
}

bool registered_game(std::string_view name) {
  std::shared_ptr<const GameModeView> engine = game_mode_view();
  if (!engine) return false;
  const std::string n = folded(name);
  for (const auto& list : {engine->game_exe_list(), engine->learned_games()})
    for (const auto& game : list)
      if (folded(game) == n) return true;
  return false;
}

void to_json(Json& j, const DisruptionWarning& w) {
  j = Json{{"category", w.category}, {"label", w.label}, {"why", w.why}};
}

std::vector<DisruptionWarning> disruption_warnings(std::string_view name) {
  std::vector<DisruptionWarning> out;
  const std::string n = exclusions::rule_key(name);
  if (n.empty()) return out;
  if (NEVER_SUSPEND.count(n))
    out.push_back(
        {"capture_audio", "Recording / streaming / audio routing",
         "This app may be mid-recording, mid-stream, or routing live audio \u2014 interrupting it can "
         "lose the capture."});
  static constexpr std::pair<std::string_view, std::string_view> kCategoryWhy[] = {
      {"comms", "May be carrying a live call or voice chat."},
      {"media", "May be playing music or video right now."},
      {"cloud_sync",
       "May be mid-upload/download \u2014 pausing delays the sync, closing can interrupt a transfer."},
      {"browsers", "May hold unsaved work, an active download, or a live stream."},
      {"launchers", "May be downloading a game update or holding a store/anti-cheat session."},
  };
  for (const auto& [key, why] : kCategoryWhy) {
    const core::requirement::SuspendCategory* category = core::requirement::suspend_category(key);
    if (!category) continue;
    const bool listed = std::any_of(category->apps.begin(), category->apps.end(),
                                    [&](std::string_view app) { return core::text::lower(app) == n; });
    if (listed)
      out.push_back(
          {std::string(key), std::string(category->label.empty() ? key : category->label), std::string(why)});
  }
  return out;
}

std::optional<std::uint32_t> window_owner(platform::WindowId window) {
  try {
    const platform::WindowThreadProcess owner = pf::desktop().get_window_thread_process_id(window);
    if (owner.thread_id == 0) return std::nullopt;
    return owner.process_id;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace tavrin::process::process_control
