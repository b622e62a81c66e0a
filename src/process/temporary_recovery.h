// Every temporary ownership still outstanding, listed without changing
// anything: the process suspensions and process settings of the receipt
// coordinator, and the frame-capture tool's owned collectors. An empty list
// means nothing is outstanding.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "process/process_ownership.h"

namespace tavrin::process::temporary_recovery {

using Json = nlohmann::ordered_json;

struct TemporaryRecoveryRow {
  std::string owner;                 // "suspended_processes", "process_settings" or "frame_collectors"
  std::string state;                 // "pending" or "unavailable"
  std::optional<std::size_t> count;  // absent when unavailable
  std::string message;
};
void to_json(Json& j, const TemporaryRecoveryRow& row);

// The frame-capture tool's collector recovery status (its `error`,
// `legacy_scan_error`, `durable_count`, `active_count` and
// `legacy_trace_uncertainty`). The capture layer lies above this one, so the
// program that has it hands it in; without it there is no collector row.
using CollectorStatus = std::function<Json()>;
void set_collector_status(CollectorStatus status);

std::vector<TemporaryRecoveryRow> inventory(process_ownership::ProcessOwnership& coordinator,
                                            const CollectorStatus& collectors = {});
// The coordinator's rows and, when handed in, the collectors'.
std::vector<TemporaryRecoveryRow> inventory();

}  // namespace tavrin::process::temporary_recovery
