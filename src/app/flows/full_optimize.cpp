/*
 * Applies a fixed list of module settings as one journaled batch. The run takes the optimize lock
 * without waiting, tries to capture the pristine baseline, opens a change operation and then sends
 * each job through the change gate, collecting a report per job. The order matters: the baseline
 * has to be captured before the first change, and the operation's scope has to be open before the
 * first apply.
 */
#include "app/flows/full_optimize.h"

#include <exception>
#include <optional>
#include <stdexcept>

#include "core/change_journal.h"
#include "core/changegate.h"
#include "core/log_hook.h"
#include "core/module.h"
#include "core/text.h"
#include "optimize/all_modules.h"
#include "protect/pristine.h"

namespace tavrin::app::full_optimize {

using core::Json;

const std::vector<Job>& jobs() {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid. The settings take the shape their module reads: an array of names for "os", an object
  // for the others.
  static const std::vector<Job> kJobs = [] {
    std::vector<Job> j;
    j.push_back({"Power Plan", "power",
                 Json{{"plan", "ultimate"}, {"disable_usb_suspend", true}, {"disable_pcie_aspm", true}}});
    j.push_back({"CPU", "cpu",
                 Json{{"timer_resolution", true}, {"win32_priority", true}, {"disable_throttle", true}}});
    j.push_back(
        {"GPU", "gpu", Json{{"hags", true}, {"no_fullscreen_opt", true}, {"disable_gpu_preempt", true}}});
    j.push_back({"OS & Windows", "os",
                 Json::array({"disable_xbox_services", "optimize_visual_effects", "disable_sysmain",
                              "disable_windows_tips"})});
    j.push_back(
        {"Input Lag", "input",
         Json{{"raw_mouse", true}, {"mmcss", true}, {"keyboard_latency", true}, {"mouse_accel", true}}});
    j.push_back({"Network", "network",
                 Json{{"tweaks", Json::array({"disable_nagle", "disable_throttle", "tcp_autotuning"})}}});
    j.push_back(
        {"Storage", "storage",
         Json{
             {"trim", true}, {"disable_8dot3", true}, {"disable_last_access", true}, {"ntfs_memory", true}}});
    j.push_back({"Audio", "audio", Json{{"mmcss", true}, {"low_latency", true}}});
    j.push_back({"Advanced", "advanced",
                 Json{{"vbs_off", false},
                      {"power_throttling_off", true},
                      {"mpo_off", true},
                      {"paging_executive", true},
                      {"tdr_delay", true}}});
    return j;
  }();
  return kJobs;
}

core::Results run_full_optimize() {
  // Held until the function returns, so the baseline capture and the whole batch run under one
  // hold.
  core::TryLockGuard optimize(core::OPTIMIZE_LOCK);
  if (!optimize.owns_lock()) {
    core::Results busy;
    busy.add(kBusyLabel, "", core::StepReport{false, core::kOptimizationBusy});
    return busy;
  }
  // A failed capture is logged and the batch goes on without it.
  try {
    (void)protect::pristine::capture_if_needed();
  } catch (...) {
    core::log_hook::emit(core::log_hook::Level::warning, "app",
                         "Full optimize could not capture the pristine baseline: " +
                             core::text::error_text(std::current_exception()));
  }
  // Lives outside the try block because the scope below keeps a pointer to it. Without an
  // operation no job runs, since its changes could not be restored as one.
  std::optional<core::change_journal::ChangeOperation> operation;
  try {
    operation = core::change_journal::ChangeOperation::fresh();
  } catch (...) {
    core::Results failed;
    failed.add("Operation", "",
               core::StepReport{false, "[FAILED] " + core::text::error_text(std::current_exception())});
    return failed;
  }
  core::Results results(operation->id);
  const core::change_journal::OperationScope scope(&*operation);
  for (const Job& job : jobs()) {
    core::StepReport report;
    try {
      // An unknown module key throws inside the try, so it becomes this job's failed report and
      // the loop moves on.
      const std::shared_ptr<core::Module> module = optimize::ALL_MODULES.find(job.module);
      if (!module) throw std::runtime_error("The " + job.module + " module is not part of this build.");
      report = core::changegate::pipeline_step([&] { return module->apply(job.settings); });
    } catch (...) {
      report = core::StepReport{false, "[FAILED] " + core::text::error_text(std::current_exception())};
    }
    results.add(job.label, job.module, report);
  }
  return results;
}

}  // namespace tavrin::app::full_optimize
