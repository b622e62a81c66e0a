// The competitor-tweak safety gate: may this tweak, as another optimizer
// product published it, be tested on this machine now? It answers block,
// manual review or allow, and it fails closed: a question it cannot answer
// (a flag it cannot interpret, a declaration that is missing, a requirement
// it cannot check) is a refusal, never a pass. Every refusal names the rule it
// hit; a refused tweak stays in the inventory with its reason. The gate grants
// no elevation and applies nothing; it keeps no state and never fails.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_text.h"

namespace tavrin::learn::tweak_safety {

using core::Json;

enum class Verdict : std::uint8_t {
  block,          // never applied, and not testable on this harness
  manual_review,  // a person must approve this tweak on this machine
  allow,          // may be tested under the normal pipeline
};
inline constexpr std::string_view BLOCK = "block";
inline constexpr std::string_view MANUAL_REVIEW = "manual_review";
inline constexpr std::string_view ALLOW = "allow";
std::string_view to_string(Verdict verdict);

// A flag of the tweak record and the rule text a refusal names.
struct Rule {
  std::string_view flag;
  std::string_view text;
};

// The hazards that block, in this order (top level, or in the nested map
// `safety`; a top-level key wins when present).
inline constexpr std::array<Rule, 9> HARD_RULES = {{
    {"disables_security_protection",
     "disables a security protection (Defender, SmartScreen, VBS/HVCI, ASLR)"},
    {"interferes_with_anticheat", "interferes with anti-cheat software"},
    {"disables_system_recovery", "disables system recovery"},
    {"modifies_boot_configuration", "modifies boot configuration"},
    {"changes_firmware", "changes firmware/BIOS settings automatically"},
    {"unsupported_voltage_or_power", "applies unsupported voltage or power settings"},
    {"deletes_system_files", "deletes system files"},
    {"unverified_executable", "runs an unverified executable or script"},
    {"hides_actions", "does not disclose its exact actions"},
}};

// The declarations that must be exactly true (top level only).
inline constexpr std::array<Rule, 2> REQUIRED_POSITIVE = {{
    {"reversible", "cannot be reliably reversed"},
    {"actions_known", "its exact actions could not be enumerated"},
}};

// The properties that need a person's approval, in this order.
inline constexpr std::array<Rule, 7> REVIEW_RULES = {{
    {"requires_admin", "requires administrator rights"},
    {"requires_restart", "requires a restart"},
    {"affects_networking", "changes networking behaviour"},
    {"affects_power_thermal", "changes power or thermal behaviour"},
    {"laptop_risk", "carries laptop-specific risk"},
    {"data_loss_risk", "carries data-loss risk"},
    {"hardware_longevity_risk", "raises hardware-longevity concerns"},
}};

// How one hazard or review flag reads.
enum class FlagReading : std::uint8_t { clear, flagged, uninterpretable };
// Absent, null or false: clear; true: flagged; a text (trimmed, lower case)
// "false", "no", "0" or empty is clear, "true", "yes" or "1" flagged, any other
// uninterpretable; a number is flagged when not zero; anything else (a list,
// a map) is uninterpretable. Uninterpretable counts as flagged.
FlagReading read_flag(const Json& value);

// One reason of a safety result: what kind it is, and its text.
enum class ReasonKind : std::uint8_t { blocked, not_applicable, review };
struct Reason {
  ReasonKind kind = ReasonKind::blocked;
  std::string text;  // "BLOCKED: ...", "NOT APPLICABLE: ...", "REVIEW: ..."
};

struct SafetyResult {
  std::string tweak_id;  // the id, else the name, else "<unnamed>"
  Verdict verdict = Verdict::block;
  std::vector<Reason> reasons;
  std::vector<std::string> blocking_rules;
  std::vector<std::string> review_rules;
  bool applicable = false;
  bool testable = false;  // not blocked and applicable
  // Why it does not apply (the text after "NOT APPLICABLE: "); none when it does.
  std::optional<std::string> not_applicable;
};
// {tweak_id, verdict, reasons (texts), blocking_rules, review_rules, applicable, testable}.
void to_json(Json& j, const SafetyResult& r);

// The gate's answer for `tweak` (a record that is not a map reads as an empty
// one) on the system descriptor `system` (null: none given). Never fails.
SafetyResult evaluate(const Json& tweak, const Json& system = nullptr);

// The inventory split by verdict: {"allow": [...], "manual_review": [...],
// "block": [...]}, each entry {tweak, safety} in input order; every tweak is
// kept. A `tweaks` that is not a list is an empty inventory. Never fails.
Json partition(const Json& tweaks, const Json& system = nullptr);

// How the gate writes a declared value in a reason: a text as itself, any
// other value as compact JSON.
std::string render(const Json& value);
// Whether a record's field holds something (Python truthiness): not absent,
// null, false, 0, an empty text, list or map.
bool declared(const Json& record, std::string_view key);

}  // namespace tavrin::learn::tweak_safety
