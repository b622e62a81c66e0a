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

std::string_view to_string(ItemState state) {
  switch (state) {
    case ItemState::restored:
      return "restored";
    case ItemState::pending_reboot:
      return "pending_reboot";
    case ItemState::would_restore:
      return "would_restore";
    case ItemState::already_original:
      return "already_original";
    case ItemState::changed_since:
      return "changed_since";
    case ItemState::needs_review:
      return "needs_review";
    case ItemState::kept:
      return "kept";
    case ItemState::failed:
      break;
  }
  return "failed";
}

std::optional<ItemState> item_state_from(std::string_view word) {
  for (ItemState s : ITEM_STATES)
    if (to_string(s) == word) return s;
  return std::nullopt;
}

bool is_done(ItemState state) {
  return state == RESTORED || state == PENDING_REBOOT || state == WOULD_RESTORE || state == ALREADY;
}

core::Json to_json(const RestoreItem& item) {
  core::Json out = core::Json::object();
  out["id"] = item.id;
  out["source"] = item.source;
  out["group"] = item.group;
  out["label"] = item.label;
  out["state"] = std::string(to_string(item.state));
  out["detail"] = item.detail;
  out["reboot"] = item.reboot;
  out["now"] = item.now ? core::Json(*item.now) : core::Json(nullptr);
  if (item.owner) out["owner"] = *item.owner;
  if (item.key) out["key"] = *item.key;
  if (item.warning) out["warning"] = *item.warning;
  if (item.choices) out["choices"] = *item.choices;
  if (item.technical) out["technical"] = *item.technical;
  return out;
}

RestoreItem item(std::string id, std::string source, std::string group, std::string label, ItemState state,
                 std::string detail) {
  RestoreItem row;
  row.id = std::move(id);
  row.source = std::move(source);
  row.group = std::move(group);
  row.label = std::move(label);
  row.state = state;
  row.detail = std::move(detail);
  return row;
}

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
