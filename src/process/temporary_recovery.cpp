#include "process/temporary_recovery.h"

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

}  // namespace

void to_json(Json& j, const TemporaryRecoveryRow& row) {
  j = {{"owner", row.owner},
       {"state", row.state},
       {"count", row.count ? Json(*row.count) : Json()},
       {"message", row.message}};
}

std::vector<TemporaryRecoveryRow> inventory(process_ownership::ProcessOwnership& coordinator) {
  std::vector<TemporaryRecoveryRow> rows;
  add(rows, "suspended_processes", coordinator.pending());
  add(rows, "process_settings", coordinator.settings_pending());
  return rows;
}

std::vector<TemporaryRecoveryRow> inventory() { return inventory(process_ownership::COORDINATOR); }

}  // namespace tavrin::process::temporary_recovery
