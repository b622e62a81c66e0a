/*
 * Lists temporary ownership that is still outstanding, with a row for a source only when it has
 * something pending or cannot answer. The inventory overload with arguments asks the coordinator
 * for its two answers and then the collector callback, if there is one; each answer becomes at
 * most one row. The callback is process-wide state behind a mutex, so it must be installed before
 * the argument-free inventory runs, or the collectors are left out.
 */
#include "process/temporary_recovery.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <utility>

namespace tavrin::process::temporary_recovery {

namespace {

void add(std::vector<TemporaryRecoveryRow>& rows, const char* owner,
         const process_ownership::PendingAnswer& a) {
  if (!a.ok) {
    rows.push_back({owner, "unavailable", std::nullopt,
                    a.reason.empty() ? "Protected temporary recovery is unavailable." : a.reason});
  } else if (a.remaining.value_or(0) > 0) {
    rows.push_back({owner, "pending", a.remaining,
                    "Temporary process changes need recovery review; receipts are retained."});
  }
}

// A missing, non-integer or negative field counts as 0, so -1 cannot wrap into a huge unsigned
// count.
std::size_t count_of(const Json& status, const char* key) {
  auto it = status.find(key);
  if (it == status.end() || !it->is_number_integer() || it->get<std::int64_t>() < 0) return 0;
  return it->get<std::size_t>();
}

std::optional<std::string> text_of(const Json& status, const char* key) {
  auto it = status.find(key);
  if (it == status.end() || it->is_null()) return std::nullopt;
  return it->is_string() ? it->get<std::string>() : it->dump();
}

void add_collectors(std::vector<TemporaryRecoveryRow>& rows, const CollectorStatus& collectors) {
  std::optional<std::string> failure;
  std::size_t count = 0;
  try {
    const Json status = collectors();
    failure = text_of(status, "error");
    if (!failure) failure = text_of(status, "legacy_scan_error");
    const auto uncertain = status.find("legacy_trace_uncertainty");
    // The two counts are not summed: the larger one is taken and the uncertain entries are added.
    // With durable 3, active 2 and one uncertainty entry the result is max(3, 2) + 1 = 4.
    count = std::max(count_of(status, "durable_count"), count_of(status, "active_count")) +
            (uncertain != status.end() && uncertain->is_array() ? uncertain->size() : 0);
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "Frame collector recovery status is unavailable.";
  }
  if (failure) {
    rows.push_back({"frame_collectors", "unavailable", std::nullopt, *failure});
  } else if (count > 0) {
    rows.push_back({"frame_collectors", "pending", count,
                    "Owned frame collector cleanup is unresolved; its records are retained."});
  }
}

std::mutex& status_lock() {
  static std::mutex m;
  return m;
}
CollectorStatus& installed_status() {
  static CollectorStatus status;
  return status;
}

}  // namespace

void set_collector_status(CollectorStatus status) {
  std::lock_guard guard(status_lock());
  installed_status() = std::move(status);
}

void to_json(Json& j, const TemporaryRecoveryRow& row) {
  j = {{"owner", row.owner},
       {"state", row.state},
       {"count", row.count ? Json(*row.count) : Json()},
       {"message", row.message}};
}

std::vector<TemporaryRecoveryRow> inventory(process_ownership::ProcessOwnership& coordinator,
                                            const CollectorStatus& collectors) {
  std::vector<TemporaryRecoveryRow> rows;
  add(rows, "suspended_processes", coordinator.pending());
  add(rows, "process_settings", coordinator.settings_pending());
  if (collectors) add_collectors(rows, collectors);
  return rows;
}

std::vector<TemporaryRecoveryRow> inventory() {
  CollectorStatus collectors;
  {
    // The callback is copied under the lock and called after its release, so a slow status read
    // does not block set_collector_status, and a callback that calls it does not deadlock.
    std::lock_guard guard(status_lock());
    collectors = installed_status();
  }
  return inventory(process_ownership::COORDINATOR, collectors);
}

}  // namespace tavrin::process::temporary_recovery
