// ProBalance and core pinning: the engine's owned changes to processes while
// a game is played. A busy background app is lowered to below normal once
// per session and put back when the game exits, ProBalance is turned off or
// the program quits; the game itself may be pinned to chosen processors.
// Every change and every restore is a temporary setting of process control,
// receipted before it is written, so a restore never overrides a priority
// that somebody else changed in the meantime.
#include <exception>
#include <set>

#include "core/changegate.h"
#include "core/log_hook.h"
#include "core/text.h"
#include "game/game_helpers.h"
#include "game/game_mode.h"
#include "observe/cpu_topology.h"
#include "observe/proc_snapshot.h"
#include "process/process_control.h"
#include "process/process_control_service.h"
#include "tavrin/platform/processes.h"

namespace tavrin::game::game_mode {

namespace pf = platform;
namespace pc = process::process_control;
namespace po = process::process_ownership;
namespace gate = core::changegate;
using core::log_hook::Level;

namespace {

constexpr const char* kProBalanceLogger = "game_mode";

void probalance_log(Level level, std::string message) {
  core::log_hook::emit(level, kProBalanceLogger, std::move(message));
}

// The processes with id and name, for a pass that was given no snapshot: no
// CPU readings come with them.
PassProcesses probalance_enumerate() {
  PassProcesses out;
  const observe::proc_snapshot::ProcessSnapshot snap = observe::proc_snapshot::snapshot();
  if (!snap.ok || !snap.processes) return out;
  for (const auto& rec : *snap.processes) {
    if (rec.pid > 0xffffffffu) continue;
    out.push_back({static_cast<std::uint32_t>(rec.pid), rec.name.value_or(""), std::nullopt});
  }
  return out;
}

bool probalance_receipt(const Json& record) {
  if (!record.is_object()) return false;
  auto it = record.find("operation_id");
  return it != record.end() && it->is_string() && !it->get<std::string>().empty();
}

}  // namespace

int GameModeEngine::probalance_tick(const std::optional<PassProcesses>& procs) {
  try {
    std::optional<int> lowered = gate::automatic_operation([&] {
      // A situational recall owns the background apps while it runs.
      if (situational_recall_active()) return 0;
      std::lock_guard g(probalance_lock_);
      return probalance_tick_locked(procs, "ProBalance", true);
    })();
    return lowered.value_or(0);
  } catch (const std::exception& e) {
    probalance_log(Level::warning, std::string("ProBalance pass failed: ") + e.what());
    return 0;
  }
}

int GameModeEngine::lower_busy_background(const std::optional<PassProcesses>& procs,
                                          const std::string& reason) {
  std::lock_guard g(probalance_lock_);
  return probalance_tick_locked(procs, reason, false);
}

int GameModeEngine::probalance_tick_locked(const std::optional<PassProcesses>& procs,
                                           const std::string& reason, bool require_switch) {
  if (require_switch && !probalance_.load()) return 0;
  const std::optional<std::uint32_t> game = active_game_pid();
  if (!game || !auto_mutations_allowed()) return 0;
  std::set<std::string> games;
  for (const std::string& name : game_exe_list()) games.insert(core::text::lower(name));
  const PassProcesses listed = procs ? PassProcesses() : probalance_enumerate();
  const PassProcesses& processes = procs ? *procs : listed;
  int lowered = 0;
  for (const PassProcess& p : processes) {
    const std::string lower = core::text::lower(p.name);
    if (p.pid == *game || games.count(lower) || game_helpers::LAUNCHER_EXES.count(lower)) continue;
    if (probalance_lowered_.count(p.pid)) continue;
    if (!p.cpu_pct || *p.cpu_pct < PROBALANCE_BUSY_PCT) continue;
    try {
      const Json identity = pc::target_identity(p.pid, p.name, "priority");
      const Json current = pc::operations().read(identity, "priority");
      if (current == Json(pf::process_priority::idle) || current == Json(pf::process_priority::below_normal))
        continue;
      const po::OwnershipResult r = pc::change_temporary_setting(
          p.pid, p.name, "priority", Json(pf::process_priority::below_normal), PROBALANCE_OWNER);
      if (r.record.is_object() && r.pending()) probalance_lowered_[p.pid] = r.record;
      if (r.ok && r.state == po::OwnershipState::applied) {
        ++lowered;
        probalance_log(Level::info, "ProBalance lowered (" + reason + "): " + p.name + " (PID " +
                                        std::to_string(p.pid) + ")");
      } else if (!r.ok) {
        probalance_log(Level::debug, "Background priority unchanged: " + r.reason);
      }
    } catch (const std::exception& e) {
      probalance_log(Level::debug, std::string("Background priority unchanged: ") + e.what());
    }
  }
  return lowered;
}

bool GameModeEngine::restore_probalance() {
  std::lock_guard g(probalance_lock_);
  const std::map<std::uint32_t, Json> entries = probalance_lowered_;
  for (const auto& [pid, record] : entries) {
    if (!probalance_receipt(record)) {
      probalance_log(Level::warning,
                     "Background priority recovery lacks a verified receipt for PID " + std::to_string(pid));
      continue;
    }
    try {
      const po::OwnershipResult r = pc::restore_temporary_setting(record["operation_id"].get<std::string>());
      if (!r.pending()) {
        probalance_lowered_.erase(pid);
      } else if (r.record.is_object()) {
        probalance_lowered_[pid] = r.record;
      }
    } catch (const std::exception& e) {
      // The entry stays; the next restore tries it again.
      probalance_log(Level::warning,
                     "Background priority restore failed for PID " + std::to_string(pid) + ": " + e.what());
    }
  }
  return probalance_lowered_.empty();
}

std::size_t GameModeEngine::probalance_active() const {
  std::lock_guard g(probalance_lock_);
  return probalance_lowered_.size();
}

bool GameModeEngine::apply_game_affinity(std::uint32_t pid, std::optional<std::string> policy) {
  try {
    std::optional<bool> pinned = gate::automatic_operation([&] {
      const std::optional<std::vector<int>> cores = observe::cpu_topology::cores_for_policy(
          policy ? std::optional<std::string_view>(*policy) : std::nullopt);
      if (!cores || cores->empty()) return false;
      const std::string name = active_game_name().value_or("");
      const po::OwnershipResult r =
          pc::change_temporary_setting(pid, name, "affinity", Json(*cores), GAME_SETTINGS_OWNER);
      if (!r.ok) probalance_log(Level::warning, "Game affinity was not applied: " + r.reason);
      return r.ok;
    })();
    return pinned.value_or(false);
  } catch (const std::exception& e) {
    probalance_log(Level::warning, std::string("Game affinity was not applied: ") + e.what());
    return false;
  }
}

}  // namespace tavrin::game::game_mode
