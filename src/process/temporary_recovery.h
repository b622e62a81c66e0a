// Every temporary ownership still outstanding, listed without changing
// anything: the process suspensions and process settings of the receipt
// coordinator. An empty list means nothing is outstanding.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "process/process_ownership.h"

namespace tavrin::process::temporary_recovery {

using Json = nlohmann::ordered_json;

struct TemporaryRecoveryRow {
  std::string owner;                 // "suspended_processes" or "process_settings"
  std::string state;                 // "pending" or "unavailable"
  std::optional<std::size_t> count;  // absent when unavailable
  std::string message;
};
void to_json(Json& j, const TemporaryRecoveryRow& row);

std::vector<TemporaryRecoveryRow> inventory(process_ownership::ProcessOwnership& coordinator);
std::vector<TemporaryRecoveryRow> inventory();

}  // namespace tavrin::process::temporary_recovery
