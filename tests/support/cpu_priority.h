// Foreground program priority (Win32PrioritySeparation), the cpu owner's
// "priority" record, read and set through the simulated PC's own controls.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "optimize/cpu_module.h"
#include "tavrin/platform/registry.h"
#include "tavrin/platform/sim/registry_control.h"

namespace tavrin::testing {

inline const auto& cpu_priority_target() {
  for (const auto& e : optimize::cpu_module::cpu_targets())
    if (e.first == "priority") return e.second;
  throw std::logic_error("no priority target");
}

inline void set_cpu_priority(const std::string& sim_root, std::uint32_t v) {
  const auto& t = cpu_priority_target();
  platform::sim::RegistryControl(sim_root).poke(t.hive, t.path, t.name, platform::reg::dword_value(v));
}

inline std::optional<std::uint32_t> cpu_priority_now(const std::string& sim_root) {
  const auto& t = cpu_priority_target();
  auto v = platform::sim::RegistryControl(sim_root).peek(t.hive, t.path, t.name);
  if (!v) return std::nullopt;
  return platform::reg::decode_dword(v->data);
}

}  // namespace tavrin::testing
