// The user's application exclusion rules, read side: the rule file
// `application_exclusions.json` in the data folder, its strict validation and
// the intervention denylist applied to what is read. The store is policy only:
// it never touches a process. Enforcement lives with the consumers, which read
// the rules again at the moment they act; every operation reads the file (the
// store keeps no cache) and answers copies.
//
// The file: {"schema": 1, "rules": {<trimmed lower-case name>: rule}}, each rule
// holding exactly the eight keys of ExclusionRule.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::process::exclusions {

using Json = nlohmann::ordered_json;

inline constexpr const char* FILE_NAME = "application_exclusions.json";
inline constexpr int SCHEMA = 1;
inline constexpr std::size_t MAX_NAME_LEN = 120;  // characters
// Characters that make a name a path or a pattern.
inline constexpr std::string_view BAD_NAME_CHARS = "<>:\"/\\|?*";

// Store problems (`store_problem`).
inline constexpr const char* IO_ERROR = "io_error";
inline constexpr const char* BAD_JSON = "bad_json";
inline constexpr const char* BAD_SCHEMA = "bad_schema";
inline constexpr const char* DROPPED_ENTRIES = "dropped_entries";

// One rule per executable base name.
struct ExclusionRule {
  std::string name;                        // as the user gave it, trimmed, casing kept
  std::string report_behavior;             // "include", "ignore", "warn", "require_close"
  std::string resource_behavior;           // "include", "exclude_where_possible"
  std::string intervention;                // "none", "offer_pause", "offer_graceful_close"
  bool protect_from_optimization = false;  // the system never changes this application
  std::string provenance;                  // "preset" or "user"
  Json created = 0;                        // seconds since the epoch, as stored
  Json updated = 0;
};
void to_json(Json& j, const ExclusionRule& rule);

// The path of the rule file.
std::string store_path();

struct NameCheck {
  bool ok = false;
  std::string reason;  // "" when ok
};
// The name rules, first failure wins: "not_a_string", "empty_name",
// "name_too_long", "traversal", "path_or_bad_characters",
// "control_characters", "not_exe", "empty_stem". Tested on the trimmed name.
NameCheck validate_name(const Json& name);
NameCheck validate_name(std::string_view name);

// The rule key of a name: trimmed and lower-cased.
std::string rule_key(std::string_view name);

struct Denial {
  bool denied = false;
  std::string reason;  // "" when not denied
};
// Whether an intervention may be offered for the name at all: never for an
// empty name ("empty_name"), this program's own executable
// ("tavrin_own_process"), a protected or never-suspended process
// ("protected_process"), an anti-cheat process ("anticheat_process"), nor
// when the check itself fails ("denylist_unavailable").
Denial intervention_denied(std::string_view name);

struct RuleListing {
  bool ok = true;
  std::vector<ExclusionRule> rules;          // valid rules, sorted by lower-cased name
  std::optional<std::string> store_problem;  // nullopt when the read was clean
};
// {"ok": true, "count", "rules", "store_problem"}
void to_json(Json& j, const RuleListing& listing);

// Every valid rule. Never raises: a damaged store lists as empty (or as its
// valid part) with its problem, and stays on disk untouched.
RuleListing list_rules();

// The listing of a rule file holding `text`, as list_rules answers it once the
// file is read.
RuleListing rules_from_text(std::string_view text);

}  // namespace tavrin::process::exclusions
