// What one seed of the crash check of the owning modules does: the OS tweaks,
// power, input and storage modules applied one after another in a seed's
// order, or (every third seed) several clients sending apply and restore
// requests of those modules at once, as the module routes would; and the order
// the fresh process restores them in. Shared by the child that runs it and the
// driver that checks the machine.
#pragma once

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "core/json_text.h"

namespace tavrin::crash {

inline const std::vector<std::string>& owning_modules() {
  static const std::vector<std::string> keys = {"os", "power", "input", "storage"};
  return keys;
}

struct ModuleRequest {
  std::string module;
  bool apply = true;
};

struct ModulePlan {
  bool concurrent = false;
  std::vector<std::string> apply_order;             // sequential seeds
  std::vector<std::vector<ModuleRequest>> clients;  // concurrent seeds: each client's requests
  std::vector<std::string> restore_order;
  bool everything = false;  // odd seeds: every OS tweak, the prefetch option too
};

inline ModulePlan module_plan(std::uint64_t seed) {
  std::mt19937_64 rng(seed * 6151 + 11);
  ModulePlan plan;
  plan.concurrent = seed % 3 == 0;
  plan.everything = seed % 2 == 1;
  plan.apply_order = owning_modules();
  std::shuffle(plan.apply_order.begin(), plan.apply_order.end(), rng);
  if (plan.concurrent) {
    const int clients = 4 + static_cast<int>(rng() % 3);
    for (int c = 0; c < clients; ++c) {
      std::vector<ModuleRequest> requests;
      const int n = 3 + static_cast<int>(rng() % 4);
      for (int i = 0; i < n; ++i)
        requests.push_back({owning_modules()[rng() % owning_modules().size()], rng() % 3 != 0});
      plan.clients.push_back(std::move(requests));
    }
  }
  plan.restore_order = owning_modules();
  std::shuffle(plan.restore_order.begin(), plan.restore_order.end(), rng);
  return plan;
}

// The settings an apply of `module` posts in this plan.
inline core::Json module_settings(const ModulePlan& plan, const std::string& module,
                                  const core::Json& every_tweak) {
  if (!plan.everything) return core::Json();
  if (module == "os") return every_tweak;
  if (module == "storage") return core::Json{{"disable_prefetch", true}};
  return core::Json();
}

}  // namespace tavrin::crash
