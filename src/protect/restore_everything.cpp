/*
 * Restores recorded settings, or predicts the outcome in a dry run, and turns the resulting rows
 * into one answer with counts, a state and a message. A call enters through run, whose default
 * runner is run_restore; this checks for other activity, takes the locks, has collect gather the
 * rows and passes them to result. Inside collect the journals are replayed first, because the
 * store replays after them are told which owners still have unresolved records. The collaborators
 * and the runner are process-wide slots, each copied under its own mutex and called after that
 * mutex is released.
 */
#include "protect/restore_everything.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <set>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/change_journal.h"
#include "core/changegate.h"
#include "core/elevation.h"
#include "core/file_commit.h"
#include "core/module.h"
#include "core/paths.h"
#include "core/recovery_store.h"
#include "core/safe_delete.h"
#include "protect/journal_replay.h"
#include "protect/recovery_catalog.h"
#include "protect/restore_wording.h"
#include "protect/store_replays.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/platform.h"

namespace tavrin::protect::restore_everything {
namespace {

constexpr const char* kNothingSaved = "Tavrin has no saved changes to restore on this PC.";

// The modules whose changes a restore puts back, by their keys in the module
// table: while it runs, none of them changes, and it starts only once a
// change of any of them under way has ended.
const std::vector<std::string>& change_locked_modules() {
  static const std::vector<std::string> keys = {"os",    "cpu",      "gpu",     "network",
                                                "power", "input",    "storage", "cleaning",
                                                "audio", "advanced", "tools",   "gamemode"};
  return keys;
}

// The waiting sentence for a module whose change did not end in time.
std::string module_busy(const std::string& key) {
  return "A change to the " + section_heading(key) +
         " settings is still running. Try restoring again when it finishes.";
}

// Allocated once and never deleted, so a call made while static objects are destroyed at exit
// still finds a live mutex. The other slots here follow the same pattern.
std::mutex& collaborators_lock() {
  static auto* m = new std::mutex;  // a leaf: held only to copy the collaborators
  return *m;
}
Collaborators& collaborators_slot() {
  static auto* c = new Collaborators;
  return *c;
}
// Returning a copy lets the callbacks run without the mutex, so a callback may itself reach the
// collaborators without deadlocking.
Collaborators collaborators() {
  std::lock_guard g(collaborators_lock());
  return collaborators_slot();
}

// Whether the error refuses access: a permission error, or Windows error 5.
bool access_refused(const std::exception_ptr& error) {
  // Rethrowing is the way to examine the type behind an exception_ptr. The pointer must not be
  // null, since rethrowing a null one is undefined.
  try {
    std::rethrow_exception(error);
  } catch (const core::PermissionDenied&) {
    return true;
  } catch (const core::OsError& e) {
    return e.code() == 5;
  } catch (...) {
    return false;
  }
}

// The owner a journal problem row names ("journal:<owner>"), if any.
std::optional<std::string> problem_owner(const RestoreItem& row) {
  // An explicit owner wins over the id. Otherwise the 8 characters of "journal:" are cut off, so
  // "journal:power" gives "power"; "journal:store" stands for the whole store and names no owner.
  if (row.owner) return row.owner;
  if (row.id.rfind("journal:", 0) == 0 && row.id != "journal:store") return row.id.substr(8);
  return std::nullopt;
}

// Gathers the rows in a fixed order that later steps depend on. A failure to open the store
// becomes a row rather than an exception, so the steps that need no journal still run.
std::vector<RestoreItem> collect(const RunOptions& options) {
  const bool dry_run = options.dry_run;
  std::vector<RestoreItem> rows;

  // 1. The store, opened without creating it, and its documents.
  std::optional<std::string> root;
  JournalDocuments documents;
  try {
    root = core::recovery_store::directory(false);
    documents = journal_documents(*root);
  } catch (...) {
    // The root may already be set when reading the documents throws. Clearing it skips the journal
    // replay, and the failed row pushed here makes the final state "incomplete".
    root.reset();
    documents = {};
    rows.push_back(store_problem(std::current_exception()));
  }
  for (RestoreItem& p : documents.problems) rows.push_back(std::move(p));

  // 2-3. What waits for a restart, read before anything is restored.
  RestartIntent intent(root);
  // Read before the replays, which receive a pointer to this same intent, so the restart row at
  // the end reports what was waiting before this run. A dry run leaves the intent's record alone.
  const std::optional<std::vector<std::string>> earlier = intent.waiting();
  if (!earlier && !dry_run) intent.forget_if_restarted();
  RestartContext restart;
  restart.scoped = boot_scoped_identities();
  restart.intent = &intent;
  Simulated simulated;

  // 4. The journals.
  std::vector<RestoreItem> journal_rows;
  if (root)
    journal_rows =
        replay_journals(*root, documents.documents, dry_run, restart, options.on_config_restored, &simulated);

  // 5. The context of the replays that follow.
  ReplayContext ctx;
  ctx.root = root;
  ctx.include_autostart = options.include_autostart;
  ctx.reason = options.reason;
  ctx.data_dir = core::paths::data_dir();
  ctx.data_roots = recovery_catalog::data_roots();
  ctx.on_config_restored = options.on_config_restored;
  // Points into the caller's options, which must outlive ctx; they do, since ctx is local to this
  // call.
  ctx.autostart = options.autostart ? &*options.autostart : nullptr;
  std::set<std::string> with_records, unreadable;
  bool journal_failed = false;
  // A record file that could not be used leaves its owner unresolved: the
  // plan copy, say, stays while the power journal cannot be read.
  for (const RestoreItem& row : rows)
    if (auto owner = problem_owner(row)) {
      unreadable.insert(*owner);
      ++ctx.journal_left[*owner];
      journal_failed = true;
    }
  // Counts the unresolved rows of each owner. Rows restored, changed_since and kept for one owner
  // leave a count of 2, yet only a failed row sets journal_failed. A would_restore row counts as
  // resolved in a dry run alone.
  for (const RestoreItem& row : journal_rows) {
    if (!row.owner) continue;
    with_records.insert(*row.owner);
    const bool resolved = row.state == RESTORED || row.state == PENDING_REBOOT || row.state == ALREADY ||
                          (dry_run && row.state == WOULD_RESTORE);
    if (!resolved) ++ctx.journal_left[*row.owner];
    if (row.state == FAILED) journal_failed = true;
  }
  // Without a root no journal was read, so no owner may be declared resolved.
  if (root) {
    // An owner whose readable journal holds nothing left is resolved too: a
    // capture it keeps for good is then no longer a record to review.
    std::set<std::string> owners(recovery_catalog::OWNERS().begin(), recovery_catalog::OWNERS().end());
    for (const auto& [owner, doc] : documents.documents) owners.insert(owner);
    for (const std::string& owner : owners)
      if (!ctx.journal_left.count(owner) && !unreadable.count(owner)) ctx.resolved_owners.push_back(owner);
  }
  if (dry_run) ctx.simulated = std::move(simulated);
  for (RestoreItem& r : journal_rows) rows.push_back(std::move(r));

  // 6-10. The stores, each behind its guard.
  auto add = [&](std::vector<RestoreItem> more) {
    for (RestoreItem& r : more) rows.push_back(std::move(r));
  };
  // The replays take ctx, so its owner counts and resolved owners must be filled before this
  // point.
  add(guarded("Power plan", "replay_power_plan_copies", replay_power_plan_copies, dry_run, ctx));
  add(guarded("While Tavrin runs", "release_runtime_requests", release_runtime_requests, dry_run, ctx));
  for (const StoreReplay& r : STORE_REPLAYS()) add(guarded(r.group, r.name, r.replay, dry_run, ctx));
  add(guarded("Older records", "report_legacy_records", report_legacy_records, dry_run, ctx));
  add(guarded("Startup", "report_autostart_task", report_autostart_task, dry_run, ctx));

  // 11. The learned profile's applied mark, once what it changed is resolved.
  if (!dry_run && !with_records.empty() && !journal_failed) {
    try {
      // Rows that were left alone, such as changed_since, do not prevent this step; a failed row
      // or an unreadable record file does. An error here is dropped and adds no row, so it does
      // not alter the reported outcome.
      finish_learned_profile();
    } catch (...) {
    }
  }
  // 12. Earlier restores that still wait for a restart.
  if (earlier) rows.push_back(restart_row(*earlier));
  return rows;
}

// Each early return passes result() a waiting sentence and no rows, which yields the state
// "waiting". The activity check and the locks apply to a dry run too.
RestoreResult run_restore(const RunOptions& options) {
  const bool dry_run = options.dry_run;
  const Collaborators c = collaborators();
  // Comes before the busy check, so a run that ends up waiting has still sent this cancellation.
  if (!dry_run && c.memory_cancel) c.memory_cancel("Restore everything requested.");
  if (std::string busy = busy_reason(options.application); !busy.empty())
    return result({}, dry_run, busy, options.reason);
  if (!dry_run && c.memory_disable_for_restore) {
    const MemoryPreparationAnswer m = c.memory_disable_for_restore();
    if (!m.ok || m.busy)
      return result(
          {}, dry_run,
          m.reason.value_or("Memory preparation is stopping. Try restoration again when it finishes."),
          options.reason);
  }
  std::vector<RestoreItem> rows;
  {
    // The locks are taken in this order and released in reverse when the block ends, early returns
    // included. This one and the next are only tried, so another holder leads to a waiting answer
    // instead of a stall.
    core::TryLockGuard optimize(core::OPTIMIZE_LOCK);
    if (!optimize.owns_lock()) return result({}, dry_run, OPTIMIZE_BUSY, options.reason);
    core::TryLockGuard recovery(recovery_catalog::LOCK);
    if (!recovery.owns_lock()) return result({}, dry_run, RECOVERY_BUSY, options.reason);
    const core::ModuleChangeSet changes(change_locked_modules());
    if (!changes.owns_all()) return result({}, dry_run, module_busy(*changes.busy()), options.reason);
    // Placed after the last lock, so a run turned away by a lock has neither invalidated the gate
    // nor disabled the automatic setup.
    if (!dry_run) {
      core::changegate::invalidate();
      if (c.restart_disable_for_restore) {
        const RestartSetupAnswer a = c.restart_disable_for_restore();
        if (!a.ok)
          return result({}, dry_run, a.message.value_or("Automatic setup could not be disabled."),
                        options.reason);
      }
    }
    // The lambda captures rows and options by reference, so the hook must call it before
    // returning. If it is not called, rows stays empty and the result reads "nothing_to_restore".
    if (options.hold_game_presets)
      options.hold_game_presets([&] { rows = collect(options); });
    else
      rows = collect(options);
    if (!dry_run && c.restart_note_external_restore) c.restart_note_external_restore();
  }
  return result(rows, dry_run, "", options.reason);
}

// "%d setting%s" style plurals: `one` for n == 1, `many` otherwise.
const char* plural(int n, const char* one, const char* many) { return n == 1 ? one : many; }

// A missing or non-integer entry reads as 0, so summary also accepts incomplete counts.
int count_of(const core::Json& counts, ItemState state) {
  auto it = counts.find(std::string(to_string(state)));
  return it != counts.end() && it->is_number_integer() ? it->get<int>() : 0;
}

std::mutex& runner_lock() {
  static auto* m = new std::mutex;  // a leaf: held only to copy the runner
  return *m;
}
Runner& runner_slot() {
  static auto* r = new Runner(run_restore);
  return *r;
}

}  // namespace

// There is no default case, which lets a compiler warn about a state added later. A value outside
// the enum falls through to "failed", not to a success.
std::string_view to_string(ItemState state) {
  switch (state) {
    case ItemState::restored:
      return "restored";
    case ItemState::pending_reboot:
      return "pending_reboot";
    case ItemState::would_restore:
      return "would_restore";
    case ItemState::already_original:
      return "already_original";
    case ItemState::changed_since:
      return "changed_since";
    case ItemState::needs_review:
      return "needs_review";
    case ItemState::kept:
      return "kept";
    case ItemState::failed:
      break;
  }
  return "failed";
}

// The inverse of to_string, by exact match over ITEM_STATES. A new state must be in that list to
// be found here and to get a zeroed count in result.
std::optional<ItemState> item_state_from(std::string_view word) {
  for (ItemState s : ITEM_STATES)
    if (to_string(s) == word) return s;
  return std::nullopt;
}

// Accepts would_restore in any run, unlike the resolved test in collect. A kept or changed_since
// row is not done.
bool is_done(ItemState state) {
  return state == RESTORED || state == PENDING_REBOOT || state == WOULD_RESTORE || state == ALREADY;
}

// "now" is written even when unset, as null, while the optional fields from "owner" on are left
// out when unset.
core::Json to_json(const RestoreItem& item) {
  core::Json out = core::Json::object();
  out["id"] = item.id;
  out["source"] = item.source;
  out["group"] = item.group;
  out["label"] = item.label;
  out["state"] = std::string(to_string(item.state));
  out["detail"] = item.detail;
  out["reboot"] = item.reboot;
  out["now"] = item.now ? core::Json(*item.now) : core::Json(nullptr);
  if (item.owner) out["owner"] = *item.owner;
  if (item.key) out["key"] = *item.key;
  if (item.title) out["title"] = *item.title;
  if (item.warning) out["warning"] = *item.warning;
  if (item.choices) out["choices"] = *item.choices;
  if (item.technical) out["technical"] = *item.technical;
  return out;
}

RestoreItem item(std::string id, std::string source, std::string group, std::string label, ItemState state,
                 std::string detail) {
  RestoreItem row;
  row.id = std::move(id);
  row.source = std::move(source);
  row.group = std::move(group);
  row.label = std::move(label);
  row.state = state;
  row.detail = std::move(detail);
  return row;
}

core::Json to_json(const RestoreResult& r) {
  core::Json out = core::Json::object();
  out["ok"] = r.ok;
  out["state"] = r.state;
  out["complete"] = r.complete;
  out["dry_run"] = r.dry_run;
  out["reason"] = r.reason;
  out["items"] = r.items;
  out["counts"] = r.counts;
  out["reboot_required"] = r.reboot_required;
  out["pending"] = r.pending;
  if (r.warnings) out["warnings"] = *r.warnings;
  out["message"] = r.message;
  out["finished_at"] = r.finished_at;
  return out;
}

// Works on its own copy of the options and goes through run, so a replaced runner handles previews
// as well.
RestoreResult preview(RunOptions options) {
  options.dry_run = true;
  return run(options);
}

// Swaps under one lock, so a reader sees either the old set or the new one, and hands back the old
// set so that the caller can reinstate it.
Collaborators set_collaborators(Collaborators collaborators) {
  std::lock_guard g(collaborators_lock());
  Collaborators previous = std::move(collaborators_slot());
  collaborators_slot() = std::move(collaborators);
  return previous;
}

// Returns an empty string when nothing stands in the way. The loop binds to a member of a
// temporary copy, which keeps the whole copy alive until the loop ends.
std::string busy_reason(const std::optional<ApplicationAdapter>& application) {
  for (const auto& status : collaborators().optimizations) {
    if (!status) continue;
    // Starting from unknown means a callback that throws blocks the restore just like one that
    // cannot tell. The benchmark check below takes the opposite choice.
    Activity a = Activity::unknown;
    try {
      a = status();
    } catch (...) {
    }
    if (a == Activity::running)
      return "An optimization or measurement is running. Try again when it finishes.";
    if (a == Activity::unknown)
      return "Tavrin could not confirm that no optimization is running. Try again shortly.";
  }
  if (application && application->benchmark_slot_busy) {
    bool busy = false;
    try {
      busy = application->benchmark_slot_busy();
    } catch (...) {
      busy = false;  // an error reading the slot counts as free
    }
    if (busy) return "A benchmark is running. Try again when it finishes.";
  }
  if (const auto game = collaborators().game) {
    Activity a = Activity::unknown;
    try {
      a = game();
    } catch (...) {
    }
    if (a == Activity::running) return "A game is running. Close it, then restore.";
    if (a == Activity::unknown) return "Tavrin could not confirm that no game is running. Try again shortly.";
  }
  return "";
}

RestoreItem store_problem(const std::exception_ptr& error) {
  const std::string text = short_text(error);
  RestoreItem row =
      item("journal:store", "journal", "Saved changes", "Tavrin's protected recovery records", FAILED,
           // An elevated program refused its own records is not short of rights:
           // the cause (an owner or entry the protection check refuses) is named.
           access_refused(error) && !core::is_admin()
               ? "Tavrin needs to run as administrator to read its protected recovery records. "
                 "Nothing in them was changed. Start Tavrin normally and try again."
               : "Tavrin's protected recovery records could not be opened (" + text +
                     "). Nothing in them was changed.");
  row.technical = text;
  return row;
}

// Builds one sentence per nonzero group. With 2 restored, 1 pending_reboot, 1 changed_since and
// reboot set, a real run gives "Restored 3 settings. 1 changed since Tavrin changed it and was
// left alone. Restart the PC to finish."
std::string summary(const core::Json& counts, bool dry_run, bool reboot, bool earlier) {
  bool all_zero = true;
  for (ItemState s : ITEM_STATES)
    if (count_of(counts, s) != 0) all_zero = false;
  if (earlier && all_zero)
    return "Nothing else needs restoring. Settings Tavrin put back earlier take effect after you restart the "
           "PC.";
  std::vector<std::string> parts;
  char buf[256];
  if (dry_run) {
    if (int n = count_of(counts, WOULD_RESTORE)) {
      std::snprintf(buf, sizeof buf, "%d setting%s would be restored.", n, plural(n, "", "s"));
      parts.emplace_back(buf);
    }
  } else if (int n = count_of(counts, RESTORED) + count_of(counts, PENDING_REBOOT)) {
    std::snprintf(buf, sizeof buf, "Restored %d setting%s.", n, plural(n, "", "s"));
    parts.emplace_back(buf);
  }
  if (int n = count_of(counts, ALREADY)) {
    std::snprintf(buf, sizeof buf, "%d %s already back to the original value.", n, plural(n, "was", "were"));
    parts.emplace_back(buf);
  }
  if (int n = count_of(counts, CHANGED)) {
    std::snprintf(buf, sizeof buf, "%d changed since Tavrin changed %s and %s left alone.", n,
                  plural(n, "it", "them"), plural(n, "was", "were"));
    parts.emplace_back(buf);
  }
  if (int n = count_of(counts, REVIEW)) {
    std::snprintf(buf, sizeof buf, "%d need%s your review.", n, plural(n, "s", ""));
    parts.emplace_back(buf);
  }
  if (int n = count_of(counts, FAILED)) {
    std::snprintf(buf, sizeof buf, "%d could not be restored%s; %s record%s kept, so you can try again.", n,
                  dry_run ? " now" : " yet", plural(n, "its", "their"), plural(n, " is", "s are"));
    parts.emplace_back(buf);
  }
  if (reboot) parts.emplace_back(dry_run ? "Some take effect after a restart." : "Restart the PC to finish.");
  if (parts.empty()) return dry_run ? "Nothing needs restoring." : "Nothing needed restoring.";
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : " ") + p;
  return out;
}

RestoreResult result(const std::vector<RestoreItem>& rows, bool dry_run, const std::string& waiting,
                     const std::string& reason) {
  RestoreResult r;
  r.dry_run = dry_run;
  r.reason = reason;
  r.warnings = std::vector<std::string>{};
  // Seeds a zero for each state, so a waiting answer carries the keys too and the increment below
  // reads an integer; get<int>() on a null entry would throw.
  for (ItemState s : ITEM_STATES) r.counts[std::string(to_string(s))] = 0;
  r.finished_at = static_cast<double>(platform::clock().wall_ns()) / 1e9;
  if (!waiting.empty()) {
    r.state = "waiting";
    r.message = waiting;
    return r;
  }
  bool earlier = false, failed = false, all_kept = true;
  // Sets drop duplicates and sort, so a warning shared by several rows appears once in the
  // message.
  std::set<std::string> pending, warnings;
  for (const RestoreItem& row : rows) {
    r.items.push_back(to_json(row));
    // A restart row concerns an earlier run, so it is listed but not counted. It still takes part
    // in the state checks below.
    if (row.source == "restart") {
      earlier = true;
    } else {
      auto& n = r.counts[std::string(to_string(row.state))];
      n = n.get<int>() + 1;
    }
    if (row.state != KEPT) all_kept = false;
    if (row.state == FAILED) {
      failed = true;
      pending.insert(row.id);
    }
    if (row.state == PENDING_REBOOT || (row.state == WOULD_RESTORE && row.reboot)) r.reboot_required = true;
    if (row.warning && (row.state == WOULD_RESTORE || row.state == RESTORED || row.state == PENDING_REBOOT))
      warnings.insert(*row.warning);
  }
  // One failed row outweighs everything else. With no rows all_kept stays true, giving
  // "nothing_to_restore", which counts as ok; rows that only need review still end as "complete".
  r.state = failed ? "incomplete" : all_kept ? "nothing_to_restore" : "complete";
  r.ok = r.complete = r.state == "complete" || r.state == "nothing_to_restore";
  for (const std::string& id : pending) r.pending.push_back(id);
  r.warnings = std::vector<std::string>(warnings.begin(), warnings.end());
  if (r.state == "nothing_to_restore") {
    r.message = kNothingSaved;
  } else {
    r.message = summary(r.counts, dry_run, r.reboot_required, earlier);
    for (const std::string& w : *r.warnings) r.message += " " + w;
  }
  return r;
}

// The runner is called on a copy outside the lock, so a long restore does not block
// set_runner_for_testing, and a swap during it affects only later calls.
RestoreResult run(const RunOptions& options) {
  Runner runner;
  {
    std::lock_guard g(runner_lock());
    runner = runner_slot();
  }
  return runner(options);
}

// Returns the path it wrote to. An error from the write is not caught here and reaches the caller.
std::string save_report(const RestoreResult& result, std::optional<std::string> path) {
  std::string target = path ? *path : core::paths::data_dir() + "\\" + std::string(kReportName);
  core::change_journal::atomic_json(target, to_json(result));
  return target;
}

Runner set_runner_for_testing(Runner runner) {
  std::lock_guard g(runner_lock());
  Runner previous = std::move(runner_slot());
  // An empty runner brings back run_restore, so the slot is not left without something for run to
  // call.
  runner_slot() = runner ? std::move(runner) : Runner(run_restore);
  return previous;
}

}  // namespace tavrin::protect::restore_everything
