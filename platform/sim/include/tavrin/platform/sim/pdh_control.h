// Test control of the simulated performance counters: scripted instance arrays
// per collect, add / open / collect failures, PDH_MORE_DATA sequences and the
// module's message texts. Scripts and failures are machine state under the
// installed sim platform's root (every process on it sees them at its next
// call); the call counts are those of this process. pdh.dll itself is present
// exactly when the file C:\Windows\System32\pdh.dll exists on the sim's drive.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/platform/pdh.h"

namespace tavrin::platform::sim::pdh_control {

// One instance of a scripted array: its name ("" for a single-instance object),
// its value and its per-instance status.
struct Row {
  std::string instance;
  double value = 0.0;
  PdhStatus status = pdh_codes::cstatus_valid_data;
};

// What one collect gives a counter.
struct Tick {
  std::vector<Row> rows;
  // Non-zero: the array call of this tick answers this status with no items
  // (PDH_CSTATUS_INVALID_DATA for a whole tick PDH could not compute).
  PdhStatus status = 0;
  // The first `more_data` array calls of this tick answer PDH_MORE_DATA, each
  // asking for more room than the last (the instance set growing meanwhile);
  // -1: every call does.
  int more_data = 0;
};

// From the next collect on, the counter added by `path` (compared without
// regard to case) answers `ticks`, one per collect; the last one stays.
// An empty list returns the counter to the machine's own values.
void script(std::string_view path, const std::vector<Tick>& ticks);

// Adds of `path` answer `status` (0 = add normally again).
void fail_add(std::string_view path, PdhStatus status);

// PdhOpenQueryW answers `status` (0 = open normally again).
void fail_open(PdhStatus status);

// The next `times` collects answer `status` (-1: until cleared with 0).
void fail_collect(PdhStatus status, int times = -1);

// FormatMessageW of `status` from pdh.dll answers `text`; nullopt: no message.
void set_message(PdhStatus status, std::optional<std::string> text);

// Counts of the calls made in this process since the platform was built.
struct Calls {
  int loads = 0;
  int opens = 0;
  int adds = 0;
  int collects = 0;
  int array_calls = 0;
  int closes = 0;
  int open_queries = 0;                 // opened and not yet closed
  std::vector<std::string> load_paths;  // every path a load was asked for, in order
};
Calls calls();

}  // namespace tavrin::platform::sim::pdh_control
