/*
 * Decides which process a frame capture would target and fetches the capture policy for it. A
 * given name is looked up among the running processes; without one, the installed game mode reads
 * supply the name and perhaps a pid. Both paths end in assessed(), the one place here that marks
 * an assessment as available, so every other way out leaves capture disallowed. The reads are
 * shared by the whole process and guarded by a mutex.
 */
#include "app/flows/fps_capture_gate.h"

#include <cstdint>
#include <exception>
#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "capture/presentmon_run.h"
#include "core/log_hook.h"
#include "core/text.h"
#include "observe/capture_policy.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/processes.h"

namespace tavrin::app::fps_capture_gate {

namespace {

using core::Json;

// A function-local static is built on first use, and safely across threads, so the reads can be
// installed even during another file's static initialisation.
std::mutex& reads_lock() {
  static std::mutex lock;
  return lock;
}

GameModeReads& installed_reads() {
  static GameModeReads reads;
  return reads;
}

// Falls back to plain lower-casing when the name cannot be case-folded. Both sides of a comparison
// must go through here, or equal names could fail to match.
std::string folded_image_name(std::string_view name) {
  return core::text::casefold(name).value_or(core::text::lower(name));
}

// The game game mode reports active, and its pid when its status names one.
struct ActiveGame {
  std::string name;
  Json pid = nullptr;
};

// Strict about types: "active" must be the boolean true, so a 1 or "true" counts as no active
// game, as does a blank or non-text name.
std::optional<ActiveGame> active_game(const GameModeReads& game) {
  if (!game.frame_health) return std::nullopt;
  const Json health = game.frame_health();
  if (!health.is_object()) return std::nullopt;
  const Json active = health.value("active", Json());
  if (!active.is_boolean() || !active.get<bool>()) return std::nullopt;
  const Json name = health.value("game", Json());
  if (!name.is_string() || core::text::trim_view(name.get_ref<const std::string&>()).empty())
    return std::nullopt;
  ActiveGame out{name.get<std::string>(), nullptr};
  if (game.status) {
    try {
      const Json status = game.status();
      const Json pid = status.is_object() ? status.value("active_game_pid", Json()) : Json();
      // A negative number or a text such as "1234" is not taken as a pid and leaves it null.
      if (pid.is_number_unsigned() || (pid.is_number_integer() && pid.get<std::int64_t>() > 0)) out.pid = pid;
    } catch (...) {
      // No pid: the game is then identified by its name alone.
      core::log_hook::emit(core::log_hook::Level::warning, "app",
                           "fps capture gate: game mode status unreadable: " +
                               core::text::error_text(std::current_exception()));
    }
  }
  return out;
}

// The pid of the first running process whose image name matches `name`.
std::optional<std::uint32_t> first_running(const std::string& name) {
  // A failed snapshot gives the same answer as no match, so the gate reports no assessment rather
  // than guessing.
  const auto snap = platform::processes().snapshot_processes();
  if (!snap.ok()) return std::nullopt;
  const std::string want = folded_image_name(name);
  for (const platform::ProcessEntry& e : snap.value)
    if (folded_image_name(e.exe_file) == want) return e.pid;
  return std::nullopt;
}

CaptureGate assessed(const std::string& name, const Json& pid) {
  CaptureGate gate;
  gate.assessment_available = true;
  gate.target = name;
  gate.capture_policy = observe::capture_policy_for_target(name, pid);
  return gate;
}

}  // namespace

void set_game_mode_reads(GameModeReads reads) {
  std::lock_guard guard(reads_lock());
  installed_reads() = std::move(reads);
}

GameModeReads game_mode_reads() {
  std::lock_guard guard(reads_lock());
  // Hands out a copy, so the callbacks run without the lock held and a later installation does not
  // disturb a gate already under way.
  return installed_reads();
}

bool CaptureGate::allows_capture() const {
  // The first test short-circuits, so a gate with no assessment is refused without its policy
  // being consulted.
  return assessment_available && capture::policy_allowed(capture_policy);
}

Json CaptureGate::to_json() const {
  return Json{{"assessment_available", assessment_available},
              {"target", target ? Json(*target) : Json()},
              {"capture_policy", capture_policy}};
}

CaptureGate fps_capture_gate(const Json& process) { return fps_capture_gate(process, game_mode_reads()); }

CaptureGate fps_capture_gate(const Json& process, const GameModeReads& game) {
  const std::string name =
      process.is_string() ? core::text::trim(process.get_ref<const std::string&>()) : std::string();
  try {
    if (name.empty()) {
      const std::optional<ActiveGame> active = active_game(game);
      // The default gate has no target and a null policy, which the capture flow turns into a
      // blocked answer.
      if (!active) return CaptureGate{};
      return assessed(active->name, active->pid);
    }
    const std::optional<std::uint32_t> pid = first_running(name);
    // Keeps the requested name so the refusal can show which process was asked for, though none
    // was found running.
    if (!pid) return CaptureGate{false, name, nullptr};
    return assessed(name, Json(*pid));
  } catch (...) {
    // Fails closed: nothing identified, nothing allowed.
    core::log_hook::emit(core::log_hook::Level::warning, "app",
                         "fps capture gate failed: " + core::text::error_text(std::current_exception()));
    // Starts from a fresh gate, so nothing half-assessed before the exception can count; only the
    // requested name is carried over.
    CaptureGate closed;
    if (!name.empty()) closed.target = name;
    return closed;
  }
}

}  // namespace tavrin::app::fps_capture_gate
