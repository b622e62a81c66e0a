// The pure eligibility rule an automatic frame-generation backend must pass
// before it may start: only the `active` mode, a visual title whose
// preference allows frame generation, and every capability proven. It starts
// nothing and keeps no state.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/json_text.h"

namespace tavrin::gpu::framegen_policy {

struct Capability {
  bool qualified = false;
  bool automatic = true;
  bool game_supported = false;
  bool capture_permitted = false;
  bool sdr_supported = false;
  bool headroom_measured = false;
  bool latency_accepted = false;
  bool recovery_ready = false;
};

struct Decision {
  bool start = false;
  std::string reason;      // a refusal code, or "eligible"
  bool adds_delay = true;  // in every answer
  bool operator==(const Decision&) const = default;
};
void to_json(core::Json& j, const Decision& d);

// The first check that does not hold, in order, refuses with its code.
Decision decide(std::string_view mode, const Capability& capability = {},
                const std::optional<std::string>& game_exe = std::nullopt);

}  // namespace tavrin::gpu::framegen_policy
