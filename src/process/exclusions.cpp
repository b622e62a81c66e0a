#include "process/exclusions.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <exception>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "core/json_text.h"
#include "core/log_hook.h"
#include "core/paths.h"
#include "core/safe_delete.h"
#include "core/text.h"
#include "observe/anticheat.h"
#include "process/process_catalogs.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::process::exclusions {

namespace {

namespace pf = tavrin::platform;
using core::log_hook::Level;

// Guards each load; never held across anything but the read itself.
std::mutex LOCK;

// The waits before the second to sixth read attempts: a file that another
// program is replacing right now is usually readable a moment later.
constexpr std::array<std::int64_t, 5> kRetryWaitsMs = {10, 20, 50, 100, 200};

const std::set<std::string> kRuleKeys = {"name",
                                         "report_behavior",
                                         "resource_behavior",
                                         "intervention",
                                         "protect_from_optimization",
                                         "provenance",
                                         "created",
                                         "updated"};
const std::set<std::string> kReportBehaviors = {"include", "ignore", "warn", "require_close"};
const std::set<std::string> kResourceBehaviors = {"include", "exclude_where_possible"};
const std::set<std::string> kInterventions = {"none", "offer_pause", "offer_graceful_close"};
const std::set<std::string> kProvenances = {"preset", "user"};

void log(Level level, std::string message) { core::log_hook::emit(level, "exclusions", std::move(message)); }

// Characters, not bytes: UTF-8 continuation bytes do not count.
std::size_t char_count(std::string_view s) {
  return static_cast<std::size_t>(std::count_if(
      s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

bool one_of(const Json& value, const std::set<std::string>& allowed) {
  return value.is_string() && allowed.count(value.get<std::string>()) > 0;
}

bool finite_number(const Json& value) {
  // nlohmann keeps booleans apart from numbers; non-finite numbers never get
  // past the strict reader.
  return value.is_number();
}

// Why a stored rule is left out, or "" for a valid one.
std::string rule_problem(const std::string& key, const Json& rule) {
  if (!rule.is_object()) return "not_a_dict";
  std::set<std::string> keys;
  for (const auto& [k, v] : rule.items()) keys.insert(k);
  if (keys != kRuleKeys) return "unknown_fields";
  NameCheck name = validate_name(rule["name"]);
  if (!name.ok) return "bad_name:" + name.reason;
  if (key != rule_key(rule["name"].get<std::string>())) return "key_mismatch";
  if (!one_of(rule["report_behavior"], kReportBehaviors)) return "bad_report_behavior";
  if (!one_of(rule["resource_behavior"], kResourceBehaviors)) return "bad_resource_behavior";
  if (!one_of(rule["intervention"], kInterventions)) return "bad_intervention";
  if (!rule["protect_from_optimization"].is_boolean()) return "bad_protect_flag";
  if (!one_of(rule["provenance"], kProvenances)) return "bad_provenance";
  if (!finite_number(rule["created"]) || !finite_number(rule["updated"])) return "bad_timestamps";
  return "";
}

ExclusionRule rule_from(const Json& rule) {
  ExclusionRule r;
  r.name = core::text::trim(rule["name"].get<std::string>());
  r.report_behavior = rule["report_behavior"].get<std::string>();
  r.resource_behavior = rule["resource_behavior"].get<std::string>();
  r.intervention = rule["intervention"].get<std::string>();
  r.protect_from_optimization = rule["protect_from_optimization"].get<bool>();
  r.provenance = rule["provenance"].get<std::string>();
  r.created = rule["created"];
  r.updated = rule["updated"];
  return r;
}

struct Loaded {
  std::map<std::string, ExclusionRule> rules;  // by key
  std::optional<std::string> problem;
};

// The rules of the file's text.
Loaded parse(std::string_view text) {
  Loaded out;
  Json doc;
  core::JsonReadResult parsed = core::parse_json(text, doc);
  if (!parsed.ok) {
    log(Level::warning,
        "exclusion rules are not valid JSON (" + parsed.reason + "); the file is left as it is");
    out.problem = BAD_JSON;
    return out;
  }
  if (!doc.is_object() || !doc.contains("schema") || !doc["schema"].is_number_integer() ||
      doc["schema"].get<std::int64_t>() != SCHEMA || !doc.contains("rules") || !doc["rules"].is_object()) {
    log(Level::warning, "exclusion rules have an unknown layout; the file is left as it is");
    out.problem = BAD_SCHEMA;
    return out;
  }
  bool dropped = false;
  for (const auto& [key, stored] : doc["rules"].items()) {
    std::string problem = rule_problem(key, stored);
    if (!problem.empty()) {
      dropped = true;
      log(Level::warning, "exclusion rule " + Json(key).dump(-1, ' ', true, Json::error_handler_t::replace) +
                              " left out: " + problem);
      continue;
    }
    ExclusionRule rule = rule_from(stored);
    if (rule.intervention != "none") {
      Denial d = intervention_denied(rule.name);
      if (d.denied) {
        log(Level::warning, "exclusion rule for " + rule_key(rule.name) + " offers no intervention (" +
                                d.reason + "): the name may never be paused or closed");
        rule.intervention = "none";
      }
    }
    out.rules.emplace(key, std::move(rule));
  }
  if (dropped) out.problem = DROPPED_ENTRIES;
  return out;
}

// One read attempt: the file's text, or nullopt when there is no file.
// Raises when the file exists but cannot be read.
std::optional<std::string> read_once(const std::string& path, const std::string& folder) {
  auto attrs = pf::files().get_file_attributes(path);
  if (!attrs.ok() && (attrs.error == pf::err::file_not_found || attrs.error == pf::err::path_not_found))
    return std::nullopt;
  return core::safe_delete::read_file_within(path, folder);
}

// Under LOCK.
Loaded load() {
  const std::string folder = core::paths::data_dir();
  const std::string path = pf::winpath::join(folder, FILE_NAME);
  std::optional<std::string> text;
  std::string last_error;
  bool read = false;
  for (std::size_t attempt = 0; attempt <= kRetryWaitsMs.size() && !read; ++attempt) {
    if (attempt > 0) pf::clock().sleep_ns(kRetryWaitsMs[attempt - 1] * 1'000'000);
    try {
      text = read_once(path, folder);
      read = true;
    } catch (...) {
      last_error = core::text::error_text(std::current_exception());
    }
  }
  if (!read) {
    log(Level::warning, "exclusion rules could not be read: " + last_error);
    Loaded out;
    out.problem = IO_ERROR;
    return out;
  }
  if (!text) return {};
  return parse(*text);
}

RuleListing listing_of(Loaded loaded) {
  RuleListing out;
  out.store_problem = loaded.problem;
  for (auto& [key, rule] : loaded.rules) out.rules.push_back(std::move(rule));
  std::stable_sort(out.rules.begin(), out.rules.end(), [](const ExclusionRule& a, const ExclusionRule& b) {
    return core::text::lower(a.name) < core::text::lower(b.name);
  });
  return out;
}

// A listing that cannot be made must not look like "no rules".
RuleListing unlisted() {
  log(Level::warning,
      "exclusion rules could not be listed: " + core::text::error_text(std::current_exception()));
  RuleListing out;
  out.store_problem = IO_ERROR;
  return out;
}

}  // namespace

void to_json(Json& j, const ExclusionRule& r) {
  j = Json{{"name", r.name},
           {"report_behavior", r.report_behavior},
           {"resource_behavior", r.resource_behavior},
           {"intervention", r.intervention},
           {"protect_from_optimization", r.protect_from_optimization},
           {"provenance", r.provenance},
           {"created", r.created},
           {"updated", r.updated}};
}

void to_json(Json& j, const RuleListing& l) {
  Json rules = Json::array();
  for (const auto& r : l.rules) rules.push_back(r);
  j = Json{{"ok", l.ok},
           {"count", l.rules.size()},
           {"rules", std::move(rules)},
           {"store_problem", l.store_problem ? Json(*l.store_problem) : Json(nullptr)}};
}

std::string store_path() { return pf::winpath::join(core::paths::data_dir(), FILE_NAME); }

std::string rule_key(std::string_view name) { return core::text::lower(core::text::trim_view(name)); }

NameCheck validate_name(const Json& name) {
  if (!name.is_string()) return {false, "not_a_string"};
  return validate_name(std::string_view(name.get_ref<const std::string&>()));
}

NameCheck validate_name(std::string_view raw) {
  const std::string_view name = core::text::trim_view(raw);
  if (name.empty()) return {false, "empty_name"};
  if (char_count(name) > MAX_NAME_LEN) return {false, "name_too_long"};
  if (name.find("..") != std::string_view::npos) return {false, "traversal"};
  if (name.find_first_of(BAD_NAME_CHARS) != std::string_view::npos) return {false, "path_or_bad_characters"};
  if (std::any_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 32; }))
    return {false, "control_characters"};
  const std::string low = core::text::lower(name);
  if (low.size() < 4 || low.compare(low.size() - 4, 4, ".exe") != 0) return {false, "not_exe"};
  if (name.size() <= 4) return {false, "empty_stem"};
  return {true, ""};
}

Denial intervention_denied(std::string_view name) {
  try {
    const std::string n = rule_key(name);
    if (n.empty()) return {true, "empty_name"};
    // Computed at every check: the program may run under any file name.
    const std::string exe = core::paths::exe_path();
    if (exe.empty()) throw std::runtime_error("the program's own path cannot be read");
    if (n == core::text::lower(pf::winpath::filename(exe))) return {true, "tavrin_own_process"};
    if (PROTECTED_PROCESSES.count(n) || NEVER_SUSPEND.count(n)) return {true, "protected_process"};
    if (observe::is_anticheat_name(n)) return {true, "anticheat_process"};
    return {false, ""};
  } catch (...) {
    log(Level::warning,
        "intervention denylist unavailable: " + core::text::error_text(std::current_exception()));
    return {true, "denylist_unavailable"};
  }
}

RuleListing list_rules() {
  try {
    Loaded loaded;
    {
      std::lock_guard<std::mutex> guard(LOCK);
      loaded = load();
    }
    return listing_of(std::move(loaded));
  } catch (...) {
    // Unreachable in practice (every read error is a store problem).
    return unlisted();
  }
}

RuleListing rules_from_text(std::string_view text) {
  try {
    return listing_of(parse(text));
  } catch (...) {
    return unlisted();
  }
}

}  // namespace tavrin::process::exclusions
