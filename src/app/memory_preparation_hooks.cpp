#include "app/memory_preparation_hooks.h"

#include <mutex>

#include "app/settings/automation_consent.h"
#include "process/memory_preparation_runtime.h"
#include "protect/recovery_catalog.h"
#include "protect/restore_everything.h"

namespace tavrin::app {

namespace mpr = process::memory_preparation_runtime;
namespace restore = protect::restore_everything;

void MemoryPreparationAdapter::cancel(const std::string& reason) { mpr::cancel(reason); }

bool MemoryPreparationAdapter::prepare_shutdown(double timeout_s) { return mpr::prepare_shutdown(timeout_s); }

void load_memory_preparation() {
  static std::once_flag once;
  std::call_once(once, [] {
    mpr::Services services;
    services.boot = [] { return protect::recovery_catalog::boot(true); };
    services.launch_changes = [] { return automation_consent::allowed("launch_changes"); };
    mpr::set_services(std::move(services));

    static MemoryPreparationAdapter adapter;
    update_loaded_services([](ShutdownServices& s) { s.memory_preparation = &adapter; });

    restore::Collaborators c = restore::set_collaborators({});
    c.memory_cancel = [](const std::string& reason) { mpr::cancel(reason); };
    c.memory_disable_for_restore = [] {
      const mpr::Json r = mpr::disable_for_restore();
      restore::MemoryPreparationAnswer a;
      a.ok = r.value("ok", false) == true;
      a.busy = r.value("busy", false) == true;
      if (r.contains("reason") && r["reason"].is_string()) a.reason = r["reason"].get<std::string>();
      return a;
    };
    restore::set_collaborators(std::move(c));
  });
}

}  // namespace tavrin::app
