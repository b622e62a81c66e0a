// Test control of the simulated ETW session table: the sessions every process
// on the root sees, and the faults its listing and controls can be given. A
// session stays registered until it is stopped, whatever became of the
// process that started it (a crash leftover, a child that exited with its
// session still running), as on Windows.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/platform/status.h"

namespace tavrin::platform::sim::tracing_control {

struct Session {
  std::string name;
  std::string log_file;         // "" for a real-time session
  std::uint32_t owner_pid = 0;  // the process that started it (host pid), 0 when unknown
};

// The running sessions, in the order they were started.
std::vector<Session> sessions(const std::string& root);

// StartTraceW as another program makes it: 183 when a session of that name
// (compared without case) runs already.
WinError start_session(const std::string& root, const Session& session);

// Stops the session of that name as ControlTraceW would, without its faults;
// 4201 when none runs.
WinError stop_session(const std::string& root, std::string_view name);

// How QueryAllTracesW writes the entry at one index of its array, as a
// misbehaving or unexpected provider could leave it.
enum class Malformation {
  foreign_pointer,       // the array's pointer names a block the caller never supplied
  oversized,             // Wnode.BufferSize larger than the block supplied
  odd_name_offset,       // LoggerNameOffset one byte past where the name was written
  name_offset_past_end,  // LoggerNameOffset at the end of the block
  unterminated_name,     // the name fills the block to its end with no terminating WCHAR
  empty_name,            // the name is a terminator alone
};

struct Faults {
  bool deny_listing = false;  // QueryAllTracesW answers 5
  bool deny_stop = false;     // ControlTraceW with the stop code answers 5
  // ControlTraceW with the stop code answers this other status and stops
  // nothing (0: none), as a failure Windows names no further would.
  std::uint32_t stop_status = 0;
  // Sessions of other programs listed after the table's own ("SimTrace_0001", ...).
  std::uint32_t extra_sessions = 0;
  std::map<std::uint32_t, Malformation> malformed;  // by index in the listing
};

void set_faults(const std::string& root, const Faults& faults);
void clear_faults(const std::string& root);

}  // namespace tavrin::platform::sim::tracing_control
