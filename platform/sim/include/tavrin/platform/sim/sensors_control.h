// Sim control of the simulated processor temperature sensor, as the stand-in
// CPU sensor helper (the stand-in program started as "Tavrin.CpuSensors.exe")
// reads it on every request, and the ways that helper misbehaves. Acts on the
// sim root folder `root`; a running helper sees a change at its next request.
#pragma once

#include <cstdint>
#include <string>

namespace tavrin::platform::sim {

enum class CpuHelperFault {
  none,
  wrong_id,    // answers with another request id
  two_lines,   // writes its answer line twice at once
  oversize,    // an answer line of 9000 bytes
  silent,      // never answers (until it is killed)
  exit_early,  // ends without answering
};

struct CpuSensorState {
  bool available = true;
  std::string c = "48.5";                  // JSON text of the `c` answered ("130", "true", "null")
  std::string sensor = "\"CPU Package\"";  // JSON text of the `sensor` answered
  std::string reason;                      // the reason of an unavailable answer
  CpuHelperFault fault = CpuHelperFault::none;
  std::uint32_t fault_from = 1;  // the first request of a helper run the fault applies to
  std::uint32_t delay_ms = 0;    // waited before every answer
};

// The state the helper answers from (the default one until set).
void set_cpu_sensor(const std::string& root, const CpuSensorState& state);

}  // namespace tavrin::platform::sim
