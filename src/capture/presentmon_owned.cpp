/*
 * Locates a verified tool binary, stops and queries ETW sessions by name, runs the start-up sweep
 * and turns what it all finds into JSON status. The sweep's result is shared state behind one
 * mutex: startup_sweep fills it and collector_recovery_status reads a copy, so a status taken
 * before the first sweep says no scan was performed. cleanup_pending retries first and builds the
 * status afterwards, so its answer reflects what the retry left behind. A store that cannot be
 * read counts as clean-up still pending overall.
 */
#include "capture/presentmon_owned.h"

#include <exception>
#include <mutex>
#include <set>
#include <vector>

#include "capture/tool_integrity.h"
#include "core/log_hook.h"
#include "core/paths.h"
#include "core/winexec.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/tracing.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::capture {

namespace pf = tavrin::platform;
namespace wp = tavrin::platform::winpath;
namespace cs = collector_store;

namespace {

constexpr const char* kOwnedLogger = "presentmon";

std::mutex& sweep_lock() {  // _SWEEP_LOCK
  static std::mutex m;
  return m;
}
// Empty until a sweep has run. The reference is to shared state, so callers hold sweep_lock for as
// long as they use it.
std::optional<StartupSweep>& cached_sweep() {
  static std::optional<StartupSweep> s;
  return s;
}

StartupSweep failed_sweep(std::string reason) {
  StartupSweep s;
  s.summary.reason = std::move(reason);
  return s;
}

// Copies under the lock, so the caller can read the result at leisure while another thread
// replaces it.
std::optional<StartupSweep> sweep_copy() {
  std::lock_guard lock(sweep_lock());
  return cached_sweep();
}

Json null_or(const std::optional<std::string>& s) { return s ? Json(*s) : Json(); }

}  // namespace

// Order matters, as find_binary takes the first match. If a path lookup throws, the folders
// gathered before it are still returned.
std::vector<std::string> tool_folders() {
  std::vector<std::string> folders;
  try {
    if (core::paths::is_frozen()) {
      const std::string exe = core::paths::exe_path();
      if (!exe.empty()) folders.push_back(wp::join(wp::parent(exe), "tools"));
    }
    folders.push_back(wp::join(core::paths::resource_dir(), "tools"));
  } catch (...) {
  }
  return folders;
}

// All names are tried in one folder before the next folder is looked at. A candidate whose checks
// throw is passed over like one that fails them.
std::optional<std::string> find_binary() {
  for (const std::string& folder : tool_folders()) {
    for (const char* name : PRESENTMON_NAMES) {
      const std::string candidate = wp::join(folder, name);
      try {
        if (!pf::files().get_file_attributes(candidate).ok()) continue;
        // The location is checked first, so verification runs only on a file that already lies in
        // an admin-controlled place.
        if (core::winexec::is_admin_controlled(candidate) && verify_presentmon(candidate)) return candidate;
      } catch (...) {
      }
    }
  }
  return std::nullopt;
}

TraceAnswer stop_etw_session(const std::string& name) {
  pf::EventTracing* tracing = nullptr;
  try {
    tracing = &pf::tracing();
  } catch (const std::exception& e) {
    return {false, std::string("ControlTrace unavailable: ") + e.what()};
  }
  try {
    // ControlTrace writes session properties back into this block, so each call gets its own.
    std::vector<std::uint8_t> props = etw_props_buffer();
    const pf::WinError status = tracing->control_trace(name, props, pf::etw::control_stop);
    if (status == pf::err::success) return {true, std::nullopt};
    // A missing session counts as success because the goal, no session of that name, is already
    // met; a repeated stop is therefore harmless.
    if (status == pf::etw::instance_not_found) return {true, "already gone"};
    if (status == pf::err::access_denied)
      return {false, "access denied \u2014 stopping an ETW session needs administrator"};
    return {false, "ControlTrace failed (status " + std::to_string(status) + ")"};
  } catch (const std::exception& e) {
    return {false, std::string("ControlTrace failed: ") + e.what()};
  }
}

// Success, access denied and exceptions all answer false, so an unclear state is not taken for a
// closed trace.
bool trace_closed(const std::string& name) {
  try {
    std::vector<std::uint8_t> props = etw_props_buffer();
    return pf::tracing().control_trace(name, props, pf::etw::control_query) == pf::etw::instance_not_found;
  } catch (...) {
    return false;
  }
}

TraceAnswer close_owned_trace(const std::string& name, double budget_s) {
  // Written as a negated comparison so that a NaN budget is refused too.
  if (!(budget_s > 0) || !valid_session_name(name))
    return {false, "The owned trace name or cleanup budget is unavailable."};
  return stop_etw_session(name);
}

TraceOps owned_trace_ops() { return TraceOps{close_owned_trace, trace_closed}; }

CollectorPtr new_owner(std::uint32_t target_pid, const std::string& session_name) {
  return std::make_shared<OwnedCollector>(CollectorResource{COLLECTOR_RESOURCE, target_pid}, session_name,
                                          owned_trace_ops(), find_binary());
}

// The summary's fields sit at the top level; the two keys added here would replace summary fields
// of the same name.
Json StartupSweep::to_json() const {
  Json j = summary.to_json();
  j["ownership_recovery"] = ownership_recovery.to_json();
  j["cached"] = cached;
  return j;
}

StartupSweep startup_sweep(bool force) {
  try {
    // Held for the whole sweep, so a second caller waits and then gets the cached result instead
    // of sweeping at the same time.
    std::lock_guard lock(sweep_lock());
    if (cached_sweep() && !force) {
      StartupSweep copy = *cached_sweep();
      copy.cached = true;
      return copy;
    }
    StartupSweep result;
    try {
      result.summary = sweep_orphaned_sessions();
      result.ownership_recovery = recover(nullptr, nullptr, owned_trace_ops(), find_binary());
    } catch (const std::exception& e) {
      core::log_hook::emit(core::log_hook::Level::warning, kOwnedLogger,
                           std::string("PresentMon orphan sweep failed: ") + e.what());
      // Replaces the whole result: if recovery throws after the inventory succeeded, the
      // inventory's summary is dropped as well.
      result = failed_sweep(std::string("orphan sweep failed: ") + e.what());
    }
    // A failed sweep is cached too, so later calls repeat that failure until one passes force.
    cached_sweep() = result;
    result.cached = false;
    return result;
  } catch (const std::exception& e) {
    // Logging may itself throw; that is swallowed so the caller still gets an answer. Nothing is
    // cached on this path.
    try {
      core::log_hook::emit(core::log_hook::Level::warning, kOwnedLogger,
                           std::string("PresentMon orphan sweep could not run: ") + e.what());
    } catch (...) {
    }
    return failed_sweep(std::string("orphan sweep could not run: ") + e.what());
  }
}

Json collector_recovery_status() {
  Json records = Json::array();
  std::optional<std::string> error;
  // The store's folder or file could not be used at all (an untrusted or
  // refused folder), as opposed to a file that was read and is damaged.
  bool refused = false;
  try {
    for (Json& r : cs::ProtectedCollectorStore().records()) records.push_back(std::move(r));
  } catch (const cs::StoreError& e) {
    error = e.what();
    refused = e.problem() == cs::Problem::unavailable;
    // Drops records already read, so a partial list is not shown as complete.
    records = Json::array();
  } catch (const std::exception& e) {
    error = e.what();
    refused = true;
    records = Json::array();
  }
  const std::vector<CollectorPtr> owners = pending();
  std::set<std::string> current_ops;
  std::size_t current = 0, prior = 0;
  Json owner_rows = Json::array();
  for (const CollectorPtr& c : owners) {
    owner_rows.push_back(c->owner_row());
    if (c->recovered()) {
      ++prior;
    } else {
      ++current;
      if (!c->operation().empty()) current_ops.insert(c->operation());
    }
  }
  Json prior_records = Json::array();
  for (const Json& r : records) {
    auto op = r.find("operation");
    // A receipt with no string operation cannot be tied to a current collector, so it counts as
    // prior. With receipts A and B and one current collector on A, only B is listed.
    if (op == r.end() || !op->is_string() || !current_ops.count(op->get<std::string>()))
      prior_records.push_back(r);
  }
  const std::optional<StartupSweep> sweep = sweep_copy();
  Json uncertainty = Json::array();
  std::optional<std::string> scan_error;
  if (sweep) {
    for (const KeptSession& k : sweep->summary.kept)
      if (k.cleanup_pending)
        uncertainty.push_back(
            {{"session", k.session}, {"pid", k.pid}, {"why", k.why}, {"cleanup_pending", k.cleanup_pending}});
    // An incomplete sweep always yields an error text, even without a reason of its own. No sweep
    // at all leaves it empty and so adds nothing to the pending flags.
    if (!sweep->summary.swept)
      scan_error = sweep->summary.reason.value_or("ETW session enumeration unavailable");
  }
  // With no collectors registered, a refused store leaves current_cleanup_pending false but
  // cleanup_pending true; a damaged one makes both true.
  const bool unreadable = error.has_value();
  const bool retained = !prior_records.empty() || prior > 0 || !uncertainty.empty() || scan_error.has_value();
  Json s = Json::object();
  s["store"] = cs::STORE_FILE;
  s["records"] = records;
  // Null rather than 0, since an unreadable store's count is unknown.
  s["durable_count"] = unreadable ? Json() : Json(records.size());
  s["active_count"] = owners.size();
  s["owners"] = std::move(owner_rows);
  s["legacy_trace_uncertainty"] = uncertainty;
  s["legacy_scan_performed"] = sweep.has_value();
  s["legacy_scan_complete"] = sweep.has_value() && sweep->summary.swept;
  s["legacy_scan_error"] = null_or(scan_error);
  // A store this process may not use holds back the quit only while this run
  // owns a collector: with none, nothing of this run can be waiting in it.
  s["current_cleanup_pending"] = (unreadable && (!refused || !owners.empty())) || current > 0;
  s["current_owner_count"] = current;
  s["prior_owner_count"] = prior;
  s["prior_records"] = std::move(prior_records);
  s["retained_prior_pending"] = retained;
  s["error"] = null_or(error);
  s["cleanup_pending"] =
      unreadable || !records.empty() || !owners.empty() || !uncertainty.empty() || scan_error.has_value();
  return s;
}

Json cleanup_pending(double budget_s, bool include_prior) {
  Json results = Json::array();
  try {
    // A failure here is only logged; the status below is still built.
    for (const CleanupResult& r : retry_cleanup(budget_s, include_prior)) results.push_back(r.to_json());
  } catch (const std::exception& e) {
    core::log_hook::emit(core::log_hook::Level::warning, kOwnedLogger,
                         std::string("Owned frame collector cleanup failed: ") + e.what());
  }
  Json s;
  try {
    s = collector_recovery_status();
  } catch (const std::exception& e) {
    // When even the status fails, everything is reported as pending, so ok becomes false.
    s = {{"error", e.what()},
         {"current_cleanup_pending", true},
         {"cleanup_pending", true},
         {"retained_prior_pending", true}};
  }
  s["results"] = std::move(results);
  s["ok"] = !s.value("current_cleanup_pending", true);
  // Must come before the next line, which overwrites cleanup_pending with the narrower value. With
  // only a prior receipt left, ok is true, total_cleanup_pending true and cleanup_pending false. A
  // missing key reads as pending.
  s["total_cleanup_pending"] = s.value("cleanup_pending", true);
  s["cleanup_pending"] = s.value("current_cleanup_pending", true);
  return s;
}

void reset_startup_sweep_for_testing() {
  std::lock_guard lock(sweep_lock());
  cached_sweep().reset();
}

}  // namespace tavrin::capture
