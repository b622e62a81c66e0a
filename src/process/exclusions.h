// The user's application exclusion rules: the rule file
// `application_exclusions.json` in the data folder, its strict validation, the
// intervention denylist applied to what is read and written, the edits, the
// policy snapshot one benchmark flow pins, the running applications a rule
// covers and the suggestions offered from the background-app catalogue. The
// store is policy only: it never opens, signals, pauses or closes a process.
// Enforcement lives with the consumers, which read the rules again at the
// moment they act; every operation reads the file (the store keeps no cache)
// and answers copies.
//
// The file: {"schema": 1, "rules": {<trimmed lower-case name>: rule}}, each rule
// holding exactly the eight keys of ExclusionRule, written with two-space
// indentation. A file a user may have edited by hand fails closed: a damaged
// file reads as no rules (or its valid part) with a problem, is moved aside
// before it is ever overwritten, and refuses every edit while it cannot be
// read at all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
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

// The rule file's text for `rules`: {"schema": 1, "rules": {key: rule}} with
// two-space indentation and non-ASCII characters escaped. Raises
// std::invalid_argument for a non-finite timestamp.
std::string file_text(const std::vector<ExclusionRule>& rules);

// The rule of a name (case-insensitive, blanks at either end ignored); absent
// when the name fails the name rules or no rule has its key.
std::optional<ExclusionRule> get_rule(const Json& name);

// The arguments of an upsert as a request gives them: each is checked for
// its JSON type, so a flag given as 1 or "true" is refused.
struct RuleFields {
  Json name;
  Json report_behavior = "include";
  Json resource_behavior = "include";
  Json intervention = "none";
  Json protect_from_optimization = false;
  Json provenance = "user";
};

// How an edit ended.
enum class EditOutcome {
  created,
  updated,
  deleted,
  bad_name,  // detail: the name rule's reason
  bad_report_behavior,
  bad_resource_behavior,
  bad_intervention,
  bad_protect_flag,
  bad_provenance,
  intervention_denied,  // detail: the denylist's reason
  store_unreadable,     // the file exists but could not be read: nothing is touched
  save_failed,          // the file is as it was
  not_found,
};

struct EditResult {
  bool ok = false;
  EditOutcome outcome = EditOutcome::save_failed;
  std::string detail;
  // The edit's machine text: "created", "updated", "deleted", the name
  // reason, "intervention_denied:<why>", "store_unreadable", ... The one
  // place these texts are made.
  std::string reason() const;
};

// Creates or replaces the rule of `fields.name`, keeping `created` of a rule
// that existed under its key. Every argument is checked before the store is
// read. A policy change: it runs under the admission lock and advances the
// admission generation, refused or not; the caller drops process admission's
// protection cache after a success.
EditResult upsert_rule(const RuleFields& fields);

// Removes the rule of `name`; the same policy change as upsert_rule.
EditResult delete_rule(const Json& name);

// The policy one benchmark flow pins for its whole length: a full copy that
// later edits never reach.
struct PolicySnapshot {
  std::optional<int> schema = SCHEMA;  // absent only for a stand-in policy when no snapshot could be made
  double pinned_at = 0;                // seconds since the epoch
  std::optional<std::string> store_problem;
  std::map<std::string, ExclusionRule> rules;  // by key
};
void to_json(Json& j, const PolicySnapshot& snapshot);
PolicySnapshot policy_snapshot();

// A rule with every running instance of its executable.
struct RunningRuleMatch {
  std::string name;                 // the rule's display name
  std::vector<std::uint32_t> pids;  // ascending
  ExclusionRule rule;
};
struct RunningMatches {
  bool ok = true;
  std::vector<RunningRuleMatch> matches;  // sorted by lower-cased name
  std::optional<std::string> store_problem;
  std::optional<std::string> reason;  // "process_scan_failed" when the process list failed
};
void to_json(Json& j, const RunningRuleMatch& match);
void to_json(Json& j, const RunningMatches& matches);
// Which rule-covered executables run now, by exact case-insensitive image
// name. The process list is walked after the store's lock is released.
RunningMatches running_matches();

// One application offered as a rule the user may accept; it never becomes a
// rule by itself.
struct ExclusionSuggestion {
  std::string name;
  std::string category;
  std::string category_label;
  std::string why;
  bool intervention_allowed = false;  // false when the denylist refuses the name
};
// With `suggested`: report "warn", resources "include", no intervention, not protected.
void to_json(Json& j, const ExclusionSuggestion& suggestion);
// The background-app categories in their order, then the recording, RGB and
// overlay extras; a name is offered once, under the first category that lists
// it. Reads and writes no store.
std::vector<ExclusionSuggestion> preset_suggestions();

// Writes `payload` as JSON with two-space indentation, non-finite numbers
// refused, through the link-safe atomic writer; false (with a warning naming
// the file) when it fails.
bool atomic_write(const std::string& path, const Json& payload);

}  // namespace tavrin::process::exclusions
