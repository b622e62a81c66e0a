/*
 * Turns the running apps matched by exclusion rules into what a benchmark start reports about
 * them. exclusion_preflight sorts the matches by their rule's behaviour, benchmark_exclusion_flags
 * reduces that result to the contamination flags, and pinned_exclusion_policy takes a snapshot of
 * the rules. Reads go through the StoreReads passed in; one that throws becomes a logged warning
 * and a result that names the problem, so the caller still gets an answer.
 */
#include "app/flows/benchmark_exclusions.h"

#include <exception>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/log_hook.h"
#include "core/text.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/platform.h"

namespace tavrin::app::benchmark_exclusions {

namespace {

namespace exclusions = process::exclusions;
using core::Json;

void warn_benchmark(std::string message) {
  core::log_hook::emit(core::log_hook::Level::warning, "app", std::move(message));
}

// The behaviour shown for a running app, by its rule's report behaviour.
constexpr std::string_view kWarnBehavior =
    "This app is running and will be recorded in the benchmark report. Nothing is paused or closed.";
constexpr std::string_view kRequireCloseBehavior =
    "Your rule asks for this app to be closed before benchmarking. Tavrin never closes it automatically "
    "\u2014 if it is still running when the benchmark starts, the run continues and the session is flagged "
    "contaminated.";

// Absent text becomes a JSON null, so the key stays present in the object.
Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

}  // namespace

void to_json(Json& j, const Preflight& p) {
  Json apps = Json::array();
  for (const auto& app : p.apps)
    apps.push_back(Json{{"name", app.name},
                        {"pids", app.pids},
                        {"report_behavior", app.report_behavior},
                        {"proposed_behavior", app.proposed_behavior}});
  j = Json{{"ok", p.ok},
           {"apps", std::move(apps)},
           {"require_close_running", p.require_close_running},
           {"contaminated_if_started_now", p.contaminated_if_started_now},
           {"store_problem", optional_text(p.store_problem)}};
  // Unlike store_problem, this key is left out altogether when there is no reason.
  if (p.reason) j["reason"] = *p.reason;
}

Preflight exclusion_preflight(const StoreReads& store) {
  try {
    const exclusions::RunningMatches running = store.running_matches();
    Preflight out;
    // A read that reports failure without throwing is passed on with its reason, and any matches
    // it did return are still listed.
    out.ok = running.ok;
    out.store_problem = running.store_problem;
    out.reason = running.reason;
    for (const auto& match : running.matches) {
      const std::string& behavior = match.rule.report_behavior;
      const bool warn = behavior == "warn";
      const bool require_close = behavior == "require_close";
      // Rules with any other behaviour appear in neither list. With A on "warn", B on
      // "require_close" and C on something else, `apps` is A and B, `require_close_running` is B
      // alone, and the contaminated flag is true.
      if (!warn && !require_close) continue;
      out.apps.push_back({match.name, match.pids, behavior,
                          std::string(require_close ? kRequireCloseBehavior : kWarnBehavior)});
      if (require_close) out.require_close_running.push_back(match.name);
    }
    out.contaminated_if_started_now = !out.require_close_running.empty();
    return out;
  } catch (...) {
    const std::string error = core::text::error_text(std::current_exception());
    warn_benchmark("exclusion preflight failed: " + error);
    // A fresh result, so lists half filled before the exception are not reported.
    Preflight out;
    out.ok = false;
    out.reason = "preflight_failed: " + error;
    return out;
  }
}

void to_json(Json& j, const ExclusionFlags& f) {
  j = Json{{"require_close_running", f.require_close_running},
           {"contaminated", f.contaminated},
           {"store_problem", optional_text(f.store_problem)}};
}

ExclusionFlags benchmark_exclusion_flags(const StoreReads& store) {
  try {
    // This call catches its own exceptions, so a failed preflight shows up as `ok` false rather
    // than in the handler below.
    Preflight preflight = exclusion_preflight(store);
    ExclusionFlags out;
    out.require_close_running = std::move(preflight.require_close_running);
    // Reads the list in `out`, because the one in `preflight` has just been moved from.
    out.contaminated = !out.require_close_running.empty();
    out.store_problem = std::move(preflight.store_problem);
    // The store's own problem text takes precedence; the general one fills in only when there is
    // none. It also tells an empty list after a failed check from one where no such app was
    // running.
    if (!preflight.ok && !out.store_problem) out.store_problem = "preflight_failed";
    return out;
  } catch (...) {
    warn_benchmark("benchmark exclusion flags failed: " + core::text::error_text(std::current_exception()));
    ExclusionFlags out;
    out.store_problem = "preflight_failed";
    return out;
  }
}

exclusions::PolicySnapshot pinned_exclusion_policy(const StoreReads& store) {
  try {
    return store.policy_snapshot();
  } catch (...) {
    warn_benchmark("exclusion policy pin failed: " + core::text::error_text(std::current_exception()));
    // The benchmark still gets a snapshot when the rules cannot be read: its schema is null and
    // its problem text says that the pin failed.
    exclusions::PolicySnapshot inactive;
    inactive.schema = std::nullopt;
    // Nanoseconds to seconds with the fraction kept: 1500000000 becomes 1.5.
    inactive.pinned_at = static_cast<double>(platform::clock().wall_ns()) / 1e9;
    inactive.store_problem = "policy_pin_failed";
    return inactive;
  }
}

}  // namespace tavrin::app::benchmark_exclusions
