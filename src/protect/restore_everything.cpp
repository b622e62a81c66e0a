#include "protect/restore_everything.h"

#include <mutex>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/paths.h"
#include "core/safe_write.h"

namespace tavrin::protect::restore_everything {
namespace {

RestoreResult not_built(const RunOptions&) {
  throw std::runtime_error("restore everything is not part of this build");
}

std::mutex& runner_lock() {
  static auto* m = new std::mutex;  // a leaf: held only to copy the runner
  return *m;
}
Runner& runner_slot() {
  static auto* r = new Runner(not_built);
  return *r;
}

}  // namespace

core::Json to_json(const RestoreResult& r) {
  core::Json out = core::Json::object();
  out["ok"] = r.ok;
  out["state"] = r.state;
  out["complete"] = r.complete;
  out["dry_run"] = r.dry_run;
  out["reason"] = r.reason;
  out["items"] = r.items;
  out["counts"] = r.counts;
  out["reboot_required"] = r.reboot_required;
  out["pending"] = r.pending;
  if (r.warnings) out["warnings"] = *r.warnings;
  out["message"] = r.message;
  out["finished_at"] = r.finished_at;
  return out;
}

RestoreResult run(const RunOptions& options) {
  Runner runner;
  {
    std::lock_guard g(runner_lock());
    runner = runner_slot();
  }
  return runner(options);
}

std::string save_report(const RestoreResult& result, std::optional<std::string> path) {
  std::string target = path ? *path : core::paths::data_dir() + "\\" + std::string(kReportName);
  core::safe_write::write_json(target, to_json(result));
  return target;
}

Runner set_runner_for_testing(Runner runner) {
  std::lock_guard g(runner_lock());
  Runner previous = std::move(runner_slot());
  runner_slot() = runner ? std::move(runner) : Runner(not_built);
  return previous;
}

}  // namespace tavrin::protect::restore_everything
