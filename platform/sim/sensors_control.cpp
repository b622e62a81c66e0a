// Sim control of the processor temperature sensor the stand-in helper reads.
#include "tavrin/platform/sim/sensors_control.h"

#include <nlohmann/json.hpp>

#include "sim_tools.h"

namespace tavrin::platform::sim {

void set_cpu_sensor(const std::string& root, const CpuSensorState& s) {
  static const char* const faults[] = {"none", "wrong_id", "two_lines", "oversize", "silent", "exit_early"};
  context_for_root(root)->state("sensors").update([&](nlohmann::json& doc) {
    doc["cpu"] = {{"available", s.available},
                  {"c", s.c},
                  {"sensor", s.sensor},
                  {"reason", s.reason},
                  {"fault", faults[static_cast<int>(s.fault)]},
                  {"fault_from", s.fault_from},
                  {"delay_ms", s.delay_ms}};
    return true;
  });
}

}  // namespace tavrin::platform::sim
