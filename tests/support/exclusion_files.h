// The user's exclusion rule file on the simulated PC for a test's set-up:
// laid down through the link-safe writer as the program's own store would
// find it, either as a text given byte for byte or as a file of rules. Header
// only, for the test programs that link process control.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/safe_write.h"
#include "process/exclusions.h"

namespace tavrin::testing {

// One stored rule with all eight keys: reported with a warning, resources
// counted, no intervention unless given, created and updated at fixed times.
inline process::exclusions::Json stored_exclusion_rule(const std::string& name, bool protect = false,
                                                       const std::string& intervention = "none") {
  return process::exclusions::Json{{"name", name},
                                   {"report_behavior", "warn"},
                                   {"resource_behavior", "include"},
                                   {"intervention", intervention},
                                   {"protect_from_optimization", protect},
                                   {"provenance", "user"},
                                   {"created", 1700000000},
                                   {"updated", 1700000001.5}};
}

// The rule file holding exactly `text`.
inline void put_exclusion_file(std::string_view text) {
  core::safe_write::write_bytes(process::exclusions::store_path(), text, core::safe_write::Fsync::off, true);
}

// A valid rule file: {"schema": 1, "rules": rules}.
inline void put_exclusion_rules(const process::exclusions::Json& rules) {
  put_exclusion_file(process::exclusions::Json{{"schema", 1}, {"rules", rules}}.dump());
}

}  // namespace tavrin::testing
