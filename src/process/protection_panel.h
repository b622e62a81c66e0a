// The background-app panel the dashboard shows in every mode: every running
// application, aggregated by executable name and classified as protected (a
// rule keeps the system away from it), managed (enabled features may act on
// it), locked (process admission refuses it whatever any rule says) or
// unprotectable (no rule can be written for its name); the switch that flips
// one application between protected and managed; and, once per data folder,
// the default protections for voice and chat, network-routing and
// clip-capture applications.
//
// The panel opens no process handle and changes nothing in any process. It
// reads one process snapshot, writes only the exclusion store and asks process
// admission, which stays the one place process changes are allowed or
// refused. Which catalogue names a data folder was already offered is read
// from the seed marker `protection_seeded.json` alone, never inferred from the
// rules: a preset rule the user deletes never comes back, and a name added to
// the catalogue later is offered once to folders seeded before.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "process/exclusions.h"

namespace tavrin::process::protection_panel {

using Json = nlohmann::ordered_json;

inline constexpr const char* MARKER_NAME = "protection_seeded.json";
inline constexpr int MARKER_SCHEMA = 1;
inline constexpr std::size_t MAX_MARKER_BYTES = 262144;
// Seeding is allowed in this build.
inline constexpr bool SEEDING_OWNER_APPROVED = true;

struct PresetCategory {
  std::string_view category;
  std::string_view label;
  std::string_view why;
  std::vector<std::string_view> names;
};
// The default protections by category, in catalogue order (29 names).
const std::vector<PresetCategory>& DEFAULT_PROTECTED_PRESETS();
// Every catalogue name in order.
std::vector<std::string> catalog_names();
// The fifteen names of the first catalogue, read only for markers written
// before `handled` existed.
const std::vector<std::string_view>& LEGACY_CATALOG();

// One row of the panel.
struct ProtectionAppRow {
  std::string name;  // the trimmed image name of the first instance met
  std::string key;   // trimmed, lower-cased
  std::vector<std::uint64_t> pids;
  std::optional<double> rss_mb;  // absent when no instance reported its size
  std::string status;            // "protected", "managed", "locked", "unprotectable"
  std::optional<std::string> reason;
  std::optional<exclusions::ExclusionRule> rule;
  bool preset = false;
};
// {"name", "key", "pids", "instances", "rss_mb", "status", "reason", "rule", "preset"}.
void to_json(Json& j, const ProtectionAppRow& row);

// {ok: true, apps, count, unreadable_names, store_problem, source}, or
// {ok: false, reason, apps: [], unreadable_names: 0} when the snapshot failed.
// Reads only.
Json list_apps();

// How one switch ended. Code decides on this; `text` renders it.
enum class SetOutcome : std::uint8_t {
  created,
  updated,
  protected_not_bool,
  bad_name,                      // detail: the name reason
  permanently_protected,         // detail: the admission reason
  protection_check_unavailable,  // transient
  store_unreadable,              // transient; detail: the store problem tag
  upsert_refused,                // the store's own refusal: `edit`
};

struct SetResult {
  bool ok = false;
  SetOutcome outcome = SetOutcome::protection_check_unavailable;
  std::string detail;
  std::optional<exclusions::EditResult> edit;  // upsert_refused only
  // "created", "updated", or the refusal reason ("bad_name:<why>",
  // "permanently_protected:<why>", "store_unreadable:<tag>", the store's reason).
  std::string text() const;
  // Nothing changed and the same request can succeed later: "save_failed",
  // "protection_check_unavailable" and every "store_unreadable" reason.
  bool transient() const;
};

// Protects (true) or manages (false) one application. `is_protected` must be
// exactly a JSON boolean. Managing keeps an existing rule, a preset's
// included, with the flag off. Drops admission's protection cache on success.
SetResult set_protection(const Json& name, const Json& is_protected);

// {ok: true, categories, store_problem, seeded}.
Json presets();

struct SeedFailure {
  std::optional<std::string> name;
  std::string reason;
};
struct SeedOutcome {
  bool already_seeded = false;
  std::vector<std::string> seeded;
  std::vector<std::string> skipped;
  std::vector<SeedFailure> failed;
  bool marker_written = false;
  std::optional<std::string> store_problem;
  std::optional<std::string> refused;
};
void to_json(Json& j, const SeedOutcome& outcome);

// Seeds the catalogue names this data folder was not offered yet. Called once
// from the runtime start-up.
SeedOutcome seed_default_protections();

// ---- The marker, apart from the file layer -----------------------------------

// The marker document of a text: nothing unless the text parses (within
// MAX_MARKER_BYTES) as a JSON object.
std::optional<Json> marker_from_text(std::string_view text);
// The names a marker counts as handled, trimmed and lower-cased: `handled` and
// `seeded` when `handled` is a list, else `seeded` and the legacy catalogue.
// Members that are not strings are ignored.
std::set<std::string> handled_names(const Json& marker);
// The marker to write after a seed: `previous` (null when none) with the names
// just seeded and handled, at `now` (seconds since the epoch).
Json next_marker(const Json& previous, const std::vector<std::string>& seeded_now,
                 const std::set<std::string>& handled_now, std::int64_t now);
// The marker's path in the data folder.
std::string marker_path();

// What seeding upserts through (tests hand in one that refuses); empty: the store's.
void set_upsert_for_testing(std::function<exclusions::EditResult(const exclusions::RuleFields&)> upsert);

}  // namespace tavrin::process::protection_panel
