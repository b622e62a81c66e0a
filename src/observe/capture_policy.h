// The frame-capture permission: the one decision point for whether the
// frame-capture tool may record a game's frames. Default deny: only a complete,
// current game assessment without a kernel anti-cheat signal allows capture,
// and a kernel anti-cheat only when every such product is on a verified
// allowlist, which is empty.
//
// Every answer, allow and deny alike, is a `CapturePolicy` record signed with
// HMAC-SHA256 under a 32-byte key drawn from the platform's secure random
// source on the first mint and held only in this process's memory (never
// stored, logged or sent). A consumer proves with verify_capture_policy that a
// record came from here, in this process, unchanged, less than 10 s ago; a
// record that was hand-built, edited, stored, sent, replayed or simply kept too
// long is refused with a sentence saying why. Times are seconds on the
// process's monotonic clock and prove nothing outside it.
//
// Record fields: allowed, mode, reason; kernel_anticheat, detected and
// allowlisted in every mode but "assessment_unavailable"; target {pid, created,
// name, path} on policies minted for a live process; supervised,
// supervision_reason and production_policy on the supervised test policy only;
// issued_at and provenance {issuer, version, process, signature}, set by signing.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace tavrin::observe {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view POLICY_ISSUER = "modules.anticheat";
inline constexpr int POLICY_PROVENANCE_VERSION = 1;
inline constexpr std::string_view PROVENANCE_FIELD = "provenance";
inline constexpr std::string_view SUPERVISED_TEST_MODE = "operator_supervised_compat_test";
inline constexpr std::size_t MIN_SUPERVISED_REASON_CHARS = 20;
// How long a signed policy may be relied on, in seconds.
inline constexpr double POLICY_LIFETIME_S = 10.0;

using ProductSet = std::set<std::string, std::less<>>;

// The anti-cheat products under which frame capture was verified: none.
// Nothing in the system changes it.
extern const ProductSet PRESENTMON_ETW_ALLOWLIST;

// The signed capture decision for an anti-cheat assessment. `allowlist`, when
// given, replaces PRESENTMON_ETW_ALLOWLIST (no caller of the system gives one).
// Anything but a complete, current game assessment (an empty record included)
// gives the signed "assessment_unavailable" deny. Never raises.
Json presentmon_capture_policy(const Json& assessment, const ProductSet* allowlist = nullptr);

// How a resolved target is assessed: game executable name and full path to an
// assessment (default: a fresh game-scope anti-cheat assessment).
using TargetAssessor = std::function<Json(std::string_view name, std::string_view path)>;

// The signed capture decision for one live game process: by `pid` when it is
// given, else the only running process whose image name equals `process`
// (case-insensitively). The process is identified, assessed and checked to
// still run as the same instance, and the policy carries its target. Any
// failure gives a signed "assessment_unavailable" deny whose reason says why.
// Never raises.
Json capture_policy_for_target(const std::optional<std::string>& process = std::nullopt,
                               const Json& pid = Json(), const TargetAssessor& assessor = {});

// (true, nullopt) for a genuine, unchanged, current policy of this process;
// (false, the sentence why) for anything else. Never raises.
std::pair<bool, std::optional<std::string>> verify_capture_policy(const Json& policy) noexcept;

// True only for a policy that verifies, in the supervised test mode, with
// `supervised` exactly true.
bool is_supervised_policy(const Json& policy) noexcept;

// A signed allowing policy for one operator-supervised compatibility test, the
// one way around the anti-cheat gate; nothing in the system calls it. Raises
// std::invalid_argument when the trimmed reason is shorter than 20 characters.
// Logs a warning; writes no state and leaves the allowlist untouched.
Json mint_supervised_test_policy(std::string_view reason, const Json& production_policy = Json());

// Stamps `issued_at` and adds the provenance block with the signature over
// every other field, in place; answers the same record. Raises when the record
// cannot be encoded or the key or MAC is unavailable.
Json& sign_policy(Json& policy);

// The bytes that are signed: every field but the provenance block as JSON text
// with keys sorted by code point at every level, ", " and ": " separators,
// UTF-8 unescaped and floats in their shortest round-trip form. Raises
// std::runtime_error when the record has no such text.
std::string policy_body_blob(const Json& policy);

}  // namespace tavrin::observe
