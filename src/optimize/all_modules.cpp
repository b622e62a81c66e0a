/*
 * Keeps a process-wide list of modules by key in a vector under one mutex, so a lookup is a linear
 * scan and insertion order survives.
 */
#include "optimize/all_modules.h"

namespace tavrin::optimize {

ModuleTable ALL_MODULES;

void ModuleTable::add(const std::string& key, std::shared_ptr<core::Module> module) {
  std::lock_guard g(lock_);
  for (auto& [k, m] : modules_) {
    if (k == key) {
      // Assigning in place keeps the key's position, so a replacement does not reorder entries().
      m = std::move(module);
      return;
    }
  }
  modules_.emplace_back(key, std::move(module));
}

std::shared_ptr<core::Module> ModuleTable::find(const std::string& key) const {
  std::lock_guard g(lock_);
  for (const auto& [k, m] : modules_)
    if (k == key) return m;
  return nullptr;
}

std::vector<std::pair<std::string, std::shared_ptr<core::Module>>> ModuleTable::entries() const {
  std::lock_guard g(lock_);
  return modules_;
}

void ModuleTable::clear_for_testing() {
  std::lock_guard g(lock_);
  modules_.clear();
}

}  // namespace tavrin::optimize
