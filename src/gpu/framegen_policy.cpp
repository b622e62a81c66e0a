/*
 * Decides whether automatic frame generation may start by running one ordered list of conditions.
 * decide resolves the game's experience for the mode, combines it with the capability flags, and
 * answers with the first failed entry's code.
 */
#include "gpu/framegen_policy.h"

#include <utility>

#include "game/game_experience.h"

namespace tavrin::gpu::framegen_policy {

void to_json(core::Json& j, const Decision& d) {
  j = core::Json{{"start", d.start}, {"reason", d.reason}, {"adds_delay", d.adds_delay}};
}

Decision decide(std::string_view mode, const Capability& capability,
                const std::optional<std::string>& game_exe) {
  const game::game_experience::GameExperience exp = game::game_experience::resolve(
      game_exe ? std::optional<std::string_view>(*game_exe) : std::nullopt, mode);
  // The order decides which code is reported: competitive mode fails both of the first two checks
  // and gets its own code only by coming first. Mode "active" with a default Capability stops at
  // engine_not_qualified.
  const std::pair<bool, const char*> checks[] = {
      {mode != "competitive", "competitive_mode"},
      {mode == "active", "mode_not_eligible"},
      {capability.qualified, "engine_not_qualified"},
      {exp.kind != "competitive", "competitive_game"},
      {exp.allow_frame_generation, "game_preference_not_eligible"},
      {capability.capture_permitted, "capture_not_permitted"},
      {capability.game_supported, "game_not_supported"},
      {capability.sdr_supported, "display_not_supported"},
      {capability.headroom_measured, "headroom_not_measured"},
      {capability.latency_accepted, "latency_not_qualified"},
      {capability.recovery_ready, "recovery_not_qualified"},
      {capability.automatic, "automatic_disabled"},
  };
  for (const auto& [holds, code] : checks)
    if (!holds) return {false, code, true};
  return {true, "eligible", true};
}

}  // namespace tavrin::gpu::framegen_policy
