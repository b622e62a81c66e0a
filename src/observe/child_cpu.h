// The process-wide ledger of the CPU that the program's own short-lived child
// processes used. The overhead meter reads this process's CPU counter, which
// cannot see work done in a child (a system tool run for the program's own
// measurements costs its CPU in the child), so each measured child's cycles
// and CPU seconds are added here to totals that only grow; the meter
// differences them as it differences its own counter.
//
// Only children started through the measured runner are counted: winexec::run
// with RunOptions::measure_child hands the ended child's still-open handle to
// `record` (also after a time-out or a failed start, then with no handle). The
// ledger installs itself as winexec's recorder when the program is loaded. A
// tool the user launches is the user's work and never counted.
//
// A counter that cannot be read adds 0 to its sum and 1 to its failure count,
// so a reader can tell missing cost from no cost. Every operation may run on
// any thread; one lock guards all counters and `totals` copies under it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_text.h"
#include "core/winexec.h"

namespace tavrin::platform {
class ProcessHandle;
}

namespace tavrin::observe::child_cpu {

using core::Json;

// The label a child is filed under when none (or an empty one) is given.
inline constexpr const char* kDefaultLabel = "child";

// One row of counters: the totals and each label's row have the same five.
struct ChildCpuRow {
  std::uint64_t children = 0;         // record calls
  std::uint64_t cycles = 0;           // sum of the children's CPU cycles
  double times_s = 0.0;               // sum of the children's kernel + user seconds
  std::uint64_t cycles_failures = 0;  // children whose cycle count could not be read
  std::uint64_t times_failures = 0;   // children whose CPU times could not be read

  Json to_dict() const;
};

struct ChildCpuTotals {
  std::uint64_t cycles = 0;
  double times_s = 0.0;
  std::uint64_t children = 0;
  std::uint64_t cycles_failures = 0;
  std::uint64_t times_failures = 0;
  std::map<std::string, ChildCpuRow> by_label;  // a copy; never the ledger's own

  // {cycles, times_s, children, cycles_failures, times_failures, by_label}.
  Json to_dict() const;
};

// What one record call read: a counter is absent when it could not be read.
using Recorded = core::winexec::ChildCpuUse;

// Adds the exited child behind `handle` (still open; null when there is none)
// to the totals and to the row of `label` ("" becomes kDefaultLabel). Answers
// the values read, or nothing when neither could be read. Never throws.
std::optional<Recorded> record(const platform::ProcessHandle* handle,
                               std::string_view label = kDefaultLabel) noexcept;

// A copy of every counter.
ChildCpuTotals totals();

// True once the ledger is winexec's recorder (it installs itself when the
// program loads; this also keeps the ledger linked into every program that
// runs measured children).
bool installed();

}  // namespace tavrin::observe::child_cpu
