// The batch of journaled changes the crash test applies and the settings it
// covers: registry values of several types (one absent, one under a key the
// batch creates) and service start types and running states. Shared by the
// child program that applies and restores it and by the driver that checks
// the machine.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/change_journal.h"
#include "tavrin/platform/registry.h"

namespace tavrin::crash {

namespace cj = core::change_journal;
namespace reg = platform::reg;

inline constexpr const char* OWNER = "crash_test";
inline const std::string HKLM_KEY = "SOFTWARE\\TavrinCrash";
inline const std::string HKCU_KEY = "Software\\TavrinCrash";
inline const std::string NEW_KEY = "SOFTWARE\\TavrinCrash\\Created\\Deeper";

struct Setting {
  std::string key;
  std::vector<core::Json> targets;  // what the batch may write
};

inline cj::RegistryCatalog registry_catalog() {
  return {{"registry:dword", {reg::hklm, HKLM_KEY, "Dword"}},
          {"registry:text", {reg::hklm, HKLM_KEY, "Text"}},
          {"registry:bytes", {reg::hklm, HKLM_KEY, "Bytes"}},
          {"registry:absent", {reg::hkcu, HKCU_KEY, "Absent"}},
          {"registry:created", {reg::hklm, NEW_KEY, "Value"}}};
}

inline cj::ResourceMap resources() {
  cj::ResourceMap m = cj::registry_resources(registry_catalog());
  m["service:SysMain:config"] = cj::service_resource("SysMain", "config");
  m["service:SysMain:runtime"] = cj::service_resource("SysMain", "runtime");
  m["service:Fax:config"] = cj::service_resource("Fax", "config");
  m["service:Spooler:runtime"] = cj::service_resource("Spooler", "runtime");
  return m;
}

inline std::vector<Setting> settings() {
  using core::RegistryBytes;
  return {
      {"registry:dword", {cj::registry_target(0), cj::registry_target(2), cj::registry_target(7)}},
      {"registry:text", {cj::registry_target("b", reg::type_sz), cj::registry_target(9)}},
      {"registry:bytes", {cj::registry_target(RegistryBytes{9, 9}, reg::type_binary)}},
      {"registry:absent", {cj::registry_target(1), cj::registry_target(0)}},
      {"registry:created", {cj::registry_target("x", reg::type_sz)}},
      {"service:SysMain:config", {core::Json(3), core::Json(4)}},
      {"service:SysMain:runtime", {core::Json(1), core::Json(4)}},
      {"service:Fax:config", {core::Json(4), core::Json(2)}},
      {"service:Spooler:runtime", {core::Json(1), core::Json(4)}},
  };
}

// The changes of one seed, in order: 6 to 14 (key, target) pairs.
inline std::vector<std::pair<std::string, core::Json>> batch(std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  const std::vector<Setting> all = settings();
  std::vector<std::pair<std::string, core::Json>> out;
  const int n = 6 + static_cast<int>(rng() % 9);
  for (int i = 0; i < n; ++i) {
    const Setting& s = all[rng() % all.size()];
    out.emplace_back(s.key, s.targets[rng() % s.targets.size()]);
  }
  return out;
}

}  // namespace tavrin::crash
