// The diagnostic report: one JSON document for support of how the program
// runs on this machine (version, machine and support verdict, health, live
// statistics, game mode, the retired watchdog, learning, sensors, topology,
// a fresh checkup, every optimization module's status, an optional fresh
// responsiveness benchmark, every error met while collecting, and a short
// digest), built on request and never stored. Every section is collected
// through one guard: a section that fails holds {"error": text}, is listed in
// `errors` as "<label>: <text>" and is logged. The whole document then goes
// through the user-name pass (privacy::scrub) and nothing else.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/json_text.h"

namespace tavrin::update::diagnostics {

using core::Json;
using Collector = std::function<Json()>;

// The sections' collectors. Each section member stands in the report's place
// for it; a collector left empty leaves its member out of the report.
struct Sources {
  Collector system;  // the application's compatibility report (handed in from above)
  Collector health;
  Collector live_stats;
  Collector gamemode;
  Collector watchdog;
  Collector learning;
  Collector sensors;
  Collector cpu_topology;
  Collector diagnostic_checks;
  Collector remediation;  // the repair records' aggregate, when the program has one
  Collector benchmark;    // run only when a benchmark is asked for
  // The modules' statuses by key, in ALL_MODULES' order.
  std::function<std::vector<std::pair<std::string, Collector>>()> modules;
};

// The sources this library reaches itself: every section but `system` and
// `remediation`, which the caller adds.
Sources standard_sources();

// The compiler, standard library and language version the program was built
// with, for example "GCC 12.2.0, libstdc++, C++20".
std::string runtime_version();

// Builds the report (see above). Never throws because of a section.
Json build_report(bool run_benchmark, const Sources& sources);

// The digest of a report as it stands before scrubbing: lines joined by a
// line feed, none at the end.
std::string summary(const Json& report);

// How the digests print a value: "?" for nothing (missing or null), True and
// False, a whole fraction with one decimal ("32.0"), a text as it is; and a
// map as {'key': count, ...} ("{}" for none).
std::string digest_value(const Json& value);
std::string digest_map(const Json& value);

}  // namespace tavrin::update::diagnostics
