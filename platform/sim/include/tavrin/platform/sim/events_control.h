// Test control of the simulated PC's event logs, which the stand-in
// wevtutil.exe reads: a log's events replace the profile's
// (platform/sim/profiles/events.json) for that channel. Machine state under
// the sim root, so every process on it sees the change at its next query.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tavrin::platform::sim {

struct SimEvent {
  std::uint32_t id = 0;
  std::string provider;
  // SystemTime as the log keeps it ("2026-12-20T08:00:01.1234567Z"); when
  // empty the event is `age_s` seconds old at each query.
  std::string time;
  double age_s = 0;
  std::vector<std::pair<std::string, std::string>> data;  // the named Data items, in order
};

// Replaces the events of `channel` ("System",
// "Microsoft-Windows-Diagnostics-Performance/Operational").
void set_event_log(const std::string& root, const std::string& channel, const std::vector<SimEvent>& events);

}  // namespace tavrin::platform::sim
