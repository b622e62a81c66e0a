// ALL_MODULES: the optimization modules of this process by their API keys
// ("os", "cpu", ...), in the order the application builds them. Each module's
// builder adds its one instance at start-up; a key whose module is not part of
// the build is simply absent, never a placeholder.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/module.h"

namespace tavrin::optimize {

class ModuleTable {
 public:
  // Adds (or replaces) the module under `key`; a new key goes last.
  void add(const std::string& key, std::shared_ptr<core::Module> module);
  // The module under `key`, or null.
  std::shared_ptr<core::Module> find(const std::string& key) const;
  // Every module in the order it was added.
  std::vector<std::pair<std::string, std::shared_ptr<core::Module>>> entries() const;
  void clear_for_testing();

 private:
  mutable std::mutex lock_;
  std::vector<std::pair<std::string, std::shared_ptr<core::Module>>> modules_;
};

extern ModuleTable ALL_MODULES;

}  // namespace tavrin::optimize
