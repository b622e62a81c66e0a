// Two read-only facts about the processor that other parts gate on.
//
// The topology says which logical processors belong to the performance cores
// of a hybrid processor and which logical processor is the first of each
// physical core. It exists for one decision: pinning a game pays off on a
// hybrid processor (it stays on the performance cores) and is left alone
// elsewhere. It is read once per process and kept, a failed read included.
//
// The profile names the processor and its vendor and sets the flags that
// guard changes: a 3D V-cache part ("X3D" in the name) and a dual-CCD X3D
// part, on which forcing every core awake or the Ultimate Performance plan
// defeats the cache-die steering. `dual_ccd_x3d` is true or false only when it
// was determined; a caller that gates a change on it refuses unless it is
// exactly false.
//
// Indices run from 0 to 63: the group masks of a core are folded into one
// 64-bit mask, so processor groups are not told apart.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_text.h"

namespace tavrin::observe::cpu_topology {

using core::Json;

struct CpuTopology {
  bool hybrid = false;                                 // more than one efficiency class
  int logical = 0;                                     // logical processors (0 after a failure)
  std::vector<int> pcore_indices;                      // logical processors of the highest class
  std::vector<int> physical_indices;                   // the lowest logical index of each core
  std::optional<std::vector<int>> efficiency_classes;  // present only when detected
  bool detected = false;                               // the core records were read
};
// {"hybrid", "logical", "pcore_indices", "physical_indices", "efficiency_classes"
// (only when detected), "detected"}.
void to_json(Json& j, const CpuTopology& t);

struct CpuProfile {
  std::string name;    // trimmed; "Unknown CPU" when unreadable
  std::string vendor;  // "Intel", "AMD" or "Unknown"
  bool is_x3d = false;
  std::optional<bool> dual_ccd_x3d;  // absent when undetermined
  bool hybrid = false;
  int physical_cores = 0;  // 0 when unreadable
  std::optional<int> intel_gen;
  bool cpu_readable = false;
};
// Every key always present; an absent value is null.
void to_json(Json& j, const CpuProfile& p);

// One processor core: its efficiency class and its group masks folded into one.
struct CoreRecord {
  std::uint8_t efficiency_class = 0;
  std::uint64_t mask = 0;
};

// The RelationProcessorCore records of a GetLogicalProcessorInformationEx
// buffer, walked by their Size (a record of size 0, or one running past the
// end, ends the walk); the masks of the first GroupCount (at least one) group
// affinities are OR-ed together. The monitor's core count reads the same records.
std::vector<CoreRecord> parse_core_records(const std::vector<std::uint8_t>& buffer);

// One record per physical core, or nothing when the records cannot be read.
std::vector<CoreRecord> enumerate_cores();

// The topology of this process's machine, read on first use and kept.
CpuTopology get_topology();

// The topology for `logical` processors and these core records (no machine access).
CpuTopology topology_from(int logical, const std::vector<CoreRecord>& cores);

// The logical processors to pin to for `policy` ("pcores" or "physical"), or
// nothing for "do not pin".
std::optional<std::vector<int>> cores_for_policy(std::optional<std::string_view> policy);

// The processor's marketing name ("ProcessorNameString" of
// HKLM\HARDWARE\DESCRIPTION\System\CentralProcessor\0) as stored; "" when the
// value is missing or not text, nothing when the registry could not be read.
// The one reader of the name: the compatibility report reads it here too.
std::optional<std::string> read_processor_name();

// A fresh profile on every call; never throws.
CpuProfile cpu_profile();

// The profile for a raw name, a physical core count (0: unreadable) and the
// topology's hybrid flag (no machine access).
CpuProfile profile_from(const std::string& raw_name, int physical_cores, bool hybrid);

// The Intel generation in a lower-cased processor name, or nothing.
std::optional<int> intel_generation(const std::string& lowered_name);

// Forgets the kept topology (tests run many machines in one process).
void reset_for_testing();

}  // namespace tavrin::observe::cpu_topology
