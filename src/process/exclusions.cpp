/*
 * Keeps per-program rules in one JSON file and serves them for listing, lookup, editing and
 * matching against running processes. Nothing is cached: each of these calls loads the file anew
 * under LOCK, leaves out stored rules that fail validation, and learns of any store problem along
 * with the rules that remain. An edit checks its input, then loads, changes the map and saves
 * within one hold of LOCK; the problem of that load decides whether the save is refused, first
 * moves the old file aside, or just writes. A denylist check limits pausing and closing, both when
 * a rule is edited and when it is loaded.
 */
#include "process/exclusions.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <exception>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <utility>

#include "core/changegate.h"
#include "core/file_commit.h"
#include "core/json_text.h"
#include "core/log_hook.h"
#include "core/paths.h"
#include "core/requirement.h"
#include "core/safe_delete.h"
#include "core/safe_write.h"
#include "core/text.h"
#include "observe/anticheat.h"
#include "process/process_catalogs.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/processes.h"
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

// The exact field set of a stored rule. rule_problem compares for equality, so a missing key and
// an extra key both get the rule left out; a key added here makes rules saved without it fail.
const std::set<std::string> kRuleKeys = {"name",
                                         "report_behavior",
                                         "resource_behavior",
                                         "intervention",
                                         "protect_from_optimization",
                                         "provenance",
                                         "created",
                                         "updated"};
// This set and the three after it check stored rules and edits alike, so a value that an edit
// accepts also passes the next load.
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

// The type is tested first because get<std::string>() throws on a value that is not text; a number
// or null thus counts as not allowed.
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
  // This has to come before the field tests: `rule` is const, and operator[] on a const JSON
  // object must not be given a key that does not exist.
  if (keys != kRuleKeys) return "unknown_fields";
  NameCheck name = validate_name(rule["name"]);
  if (!name.ok) return "bad_name:" + name.reason;
  // A rule must sit under the trimmed, lower-case form of its own name: "OBS64.exe" belongs under
  // "obs64.exe". Otherwise a lookup by rule_key would miss it, and one program could have two
  // rules.
  if (key != rule_key(rule["name"].get<std::string>())) return "key_mismatch";
  if (!one_of(rule["report_behavior"], kReportBehaviors)) return "bad_report_behavior";
  if (!one_of(rule["resource_behavior"], kResourceBehaviors)) return "bad_resource_behavior";
  if (!one_of(rule["intervention"], kInterventions)) return "bad_intervention";
  if (!rule["protect_from_optimization"].is_boolean()) return "bad_protect_flag";
  if (!one_of(rule["provenance"], kProvenances)) return "bad_provenance";
  if (!finite_number(rule["created"]) || !finite_number(rule["updated"])) return "bad_timestamps";
  return "";
}

// Expects a rule that rule_problem has passed, since the fields are read without further tests.
// The name is trimmed because validation ignores outer spaces. The timestamps stay JSON values, so
// an integer in the file is still an integer after the next save.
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

// The rules are usable even when a problem is set: after DROPPED_ENTRIES they are the valid
// remainder, after any other problem the map is empty. A missing file gives no rules and no
// problem.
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
  // Each test relies on the ones before it: contains() guards the lookups, and the integer test
  // guards get().
  if (!doc.is_object() || !doc.contains("schema") || !doc["schema"].is_number_integer() ||
      doc["schema"].get<std::int64_t>() != SCHEMA || !doc.contains("rules") || !doc["rules"].is_object()) {
    log(Level::warning, "exclusion rules have an unknown layout; the file is left as it is");
    out.problem = BAD_SCHEMA;
    return out;
  }
  // A bad rule costs only itself; the rest are kept and the result is flagged once, however many
  // were left out.
  bool dropped = false;
  for (const auto& [key, stored] : doc["rules"].items()) {
    std::string problem = rule_problem(key, stored);
    if (!problem.empty()) {
      dropped = true;
      // The key is text from the file, so it is logged as escaped JSON: a line break in it cannot
      // split the log line, and the replace handler keeps malformed UTF-8 from throwing.
      log(Level::warning, "exclusion rule " + Json(key).dump(-1, ' ', true, Json::error_handler_t::replace) +
                              " left out: " + problem);
      continue;
    }
    ExclusionRule rule = rule_from(stored);
    // The denylist is applied again on load, because the file may have been edited by hand or
    // saved before a name was denied. Just the intervention is taken away, the rule's other fields
    // stay in force, and this does not count as a store problem. The file keeps the old value
    // until the next save.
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
  // Only the two not-found errors mean that there is no file. Any other attribute error goes on to
  // the read, so a locked or denied file does not pass for a missing one.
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
  // Six attempts: the first runs at once, the others wait 10, 20, 50, 100 and 200 ms before
  // trying, 380 ms in all. The caller holds LOCK throughout, so other loads and edits wait as
  // well.
  for (std::size_t attempt = 0; attempt <= kRetryWaitsMs.size() && !read; ++attempt) {
    if (attempt > 0) pf::clock().sleep_ns(kRetryWaitsMs[attempt - 1] * 1'000'000);
    try {
      text = read_once(path, folder);
      read = true;
    } catch (...) {
      // Only the error of the last attempt is kept, and it is logged once after all have failed.
      last_error = core::text::error_text(std::current_exception());
    }
  }
  if (!read) {
    log(Level::warning, "exclusion rules could not be read: " + last_error);
    Loaded out;
    out.problem = IO_ERROR;
    return out;
  }
  // No file is the normal state before the first save, so it gives no rules and no problem.
  if (!text) return {};
  return parse(*text);
}

// Takes its argument by value so that the rules can be moved out of the map. The keys are not
// passed on; a listing is ordered by lower-cased name.
RuleListing listing_of(Loaded loaded) {
  RuleListing out;
  out.store_problem = loaded.problem;
  for (auto& [key, rule] : loaded.rules) out.rules.push_back(std::move(rule));
  std::stable_sort(out.rules.begin(), out.rules.end(), [](const ExclusionRule& a, const ExclusionRule& b) {
    return core::text::lower(a.name) < core::text::lower(b.name);
  });
  return out;
}

// Seconds since the epoch, as the rules' timestamps and a snapshot's pin are kept.
double epoch_now() { return static_cast<double>(pf::clock().wall_ns()) / 1e9; }

// How the rule file is written: two-space indentation, non-ASCII escaped,
// non-finite numbers refused.
core::JsonWriteOptions file_options() {
  core::JsonWriteOptions o;
  o.indent = 2;
  o.allow_nan = false;
  return o;
}

// The map hands the rules over in key order, so the document does not depend on the order in which
// they were edited.
Json document_of(const std::map<std::string, ExclusionRule>& rules) {
  Json by_key = Json::object();
  for (const auto& [key, rule] : rules) by_key[key] = rule;
  return Json{{"schema", SCHEMA}, {"rules", std::move(by_key)}};
}

// Under LOCK, with the problem of the load that gave `rules`. After any
// problem but an unreadable file, the file on disk is moved aside first, so a
// damaged or hand-edited file is never overwritten; a failed move keeps it in
// place and saves nothing.
bool save(const std::map<std::string, ExclusionRule>& rules, const std::optional<std::string>& problem) {
  // The rules in hand after an unreadable file are only the empty fallback,
  // while the file itself is most likely intact.
  if (problem == IO_ERROR) return false;
  const std::string path = store_path();
  // Reached with damaged JSON, an unknown layout or left-out rules. A file that has vanished since
  // the load needs no move, hence the attribute test.
  if (problem) {
    auto attrs = pf::files().get_file_attributes(path);
    if (attrs.ok()) {
      // The wall clock in nanoseconds gives each copy its own name, so a later damaged file does
      // not collide with one set aside earlier.
      const std::string aside = path + ".corrupt." + std::to_string(pf::clock().wall_ns()) + ".bak";
      try {
        core::file_commit::rename(path, aside);
        log(Level::warning, "exclusion rules (" + *problem + ") moved aside to " +
                                pf::winpath::filename(aside) + " before saving");
      } catch (...) {
        log(Level::warning, "exclusion rules (" + *problem + ") could not be moved aside, nothing saved: " +
                                core::text::error_text(std::current_exception()));
        return false;
      }
    }
  }
  // Only the rules in hand are written; entries that the load left out live on in the copy moved
  // aside.
  return atomic_write(path, document_of(rules));
}

EditResult edit(EditOutcome outcome, std::string detail = {}) {
  // Success is derived from the outcome in this one place, so the two cannot contradict each
  // other.
  const bool ok =
      outcome == EditOutcome::created || outcome == EditOutcome::updated || outcome == EditOutcome::deleted;
  return {ok, outcome, std::move(detail)};
}

EditResult upsert_now(const RuleFields& f) {
  // Everything that can be judged without the store is tested before LOCK is taken, so a bad
  // request costs no file read and keeps nobody waiting.
  NameCheck checked = validate_name(f.name);
  if (!checked.ok) return edit(EditOutcome::bad_name, checked.reason);
  if (!one_of(f.report_behavior, kReportBehaviors)) return edit(EditOutcome::bad_report_behavior);
  if (!one_of(f.resource_behavior, kResourceBehaviors)) return edit(EditOutcome::bad_resource_behavior);
  if (!one_of(f.intervention, kInterventions)) return edit(EditOutcome::bad_intervention);
  if (!f.protect_from_optimization.is_boolean()) return edit(EditOutcome::bad_protect_flag);
  if (!one_of(f.provenance, kProvenances)) return edit(EditOutcome::bad_provenance);
  const std::string name = core::text::trim(f.name.get<std::string>());
  const std::string intervention = f.intervention.get<std::string>();
  if (intervention != "none") {
    Denial d = intervention_denied(name);
    // A load turns a denied intervention into "none", but an edit is refused, so that the caller
    // learns why the request was not taken.
    if (d.denied) return edit(EditOutcome::intervention_denied, d.reason);
  }
  try {
    // One hold covers load, change and save. If it were released in between, a second edit could
    // load the old rules, and its save would then drop this one.
    std::lock_guard<std::mutex> guard(LOCK);
    Loaded loaded = load();
    // Tested here so that the caller hears store_unreadable; save() would refuse the same case,
    // but it would come out as save_failed.
    if (loaded.problem == IO_ERROR) return edit(EditOutcome::store_unreadable);
    const std::string key = rule_key(name);
    const double now = epoch_now();
    auto existing = loaded.rules.find(key);
    const bool existed = existing != loaded.rules.end();
    ExclusionRule rule;
    rule.name = name;
    rule.report_behavior = f.report_behavior.get<std::string>();
    rule.resource_behavior = f.resource_behavior.get<std::string>();
    rule.intervention = intervention;
    rule.protect_from_optimization = f.protect_from_optimization.get<bool>();
    rule.provenance = f.provenance.get<std::string>();
    // An update replaces each field with the request's except this one: a rule created at 100 and
    // edited at 250 keeps created 100 and gets updated 250. It has to be read before the entry is
    // overwritten below.
    rule.created = existed ? existing->second.created : Json(now);
    rule.updated = now;
    loaded.rules[key] = std::move(rule);
    if (!save(loaded.rules, loaded.problem)) return edit(EditOutcome::save_failed);
    return edit(existed ? EditOutcome::updated : EditOutcome::created);
  } catch (...) {
    // Paths, clock and memory can fail outside the load's own handling; such a failure is reported
    // as an outcome like the others and does not reach the caller as an exception.
    log(Level::warning,
        "exclusion rule could not be saved: " + core::text::error_text(std::current_exception()));
    return edit(EditOutcome::save_failed);
  }
}

EditResult delete_now(const Json& name) {
  NameCheck checked = validate_name(name);
  if (!checked.ok) return edit(EditOutcome::bad_name, checked.reason);
  try {
    std::lock_guard<std::mutex> guard(LOCK);
    Loaded loaded = load();
    if (loaded.problem == IO_ERROR) return edit(EditOutcome::store_unreadable);
    // The lookup goes through rule_key, so " OBS64.EXE " deletes the rule for obs64.exe.
    auto it = loaded.rules.find(rule_key(name.get<std::string>()));
    // Returns before the save, so a delete that finds nothing neither rewrites the file nor moves
    // a damaged one aside.
    if (it == loaded.rules.end()) return edit(EditOutcome::not_found);
    loaded.rules.erase(it);
    if (!save(loaded.rules, loaded.problem)) return edit(EditOutcome::save_failed);
    return edit(EditOutcome::deleted);
  } catch (...) {
    log(Level::warning,
        "exclusion rule could not be deleted: " + core::text::error_text(std::current_exception()));
    return edit(EditOutcome::save_failed);
  }
}

// The views own no text. They point at string literals, which last as long as the program; an
// entry built from a temporary string would dangle.
struct PresetExtra {
  std::string_view key;
  std::string_view label;
  std::string_view why;
  std::vector<std::string_view> apps;
};

// Offered after the background-app categories.
const std::array<PresetExtra, 3> kPresetExtras = {{
    {"recording",
     "Recording & capture",
     "Capture/replay tools cost FPS and skew benchmark numbers, but freezing one mid-recording breaks the "
     "capture \u2014 so no intervention is ever suggested, only reporting.",
     {"obs64.exe", "obs32.exe", "Streamlabs OBS.exe", "XSplit.Core.exe", "NVIDIA Share.exe", "Medal.exe",
      "Outplayed.exe", "Plays.exe", "action.exe"}},
    {"rgb",
     "RGB & peripheral suites",
     "Lighting/peripheral suites poll hardware in the background and show up as benchmark noise on some "
     "machines.",
     {"iCUE.exe", "LGHUB.exe", "lghub_agent.exe", "RazerSynapse.exe", "SignalRgb.exe", "OpenRGB.exe",
      "MysticLight.exe", "ArmouryCrate.exe", "NZXT CAM.exe"}},
    {"overlays",
     "Overlays & monitoring",
     "In-game overlays hook the graphics pipeline and can shift frame timing; useful to at least WARN about "
     "during a run.",
     {"MSIAfterburner.exe", "RTSS.exe", "GeForceExperience.exe", "Overwolf.exe", "GameBarFTServer.exe"}},
}};

// A listing that cannot be made must not look like "no rules".
RuleListing unlisted() {
  // Works only inside a catch block, because the logged text comes from the exception being
  // handled there.
  log(Level::warning,
      "exclusion rules could not be listed: " + core::text::error_text(std::current_exception()));
  RuleListing out;
  out.store_problem = IO_ERROR;
  return out;
}

}  // namespace

// Also the stored form, since document_of writes rules through this function. Its keys must equal
// kRuleKeys: a field added here alone would make each saved rule fail the next load as
// unknown_fields.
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

// The one form in which names are compared, both as map key and against running processes: "
// OBS64.exe" and "obs64.EXE" give the same key.
std::string rule_key(std::string_view name) { return core::text::lower(core::text::trim_view(name)); }

NameCheck validate_name(const Json& name) {
  if (!name.is_string()) return {false, "not_a_string"};
  return validate_name(std::string_view(name.get_ref<const std::string&>()));
}

// The first failed test gives the reason, so the order of the tests is part of the result:
// "..\a.exe" is reported as traversal, whatever else is wrong with it. Outer spaces are ignored,
// so callers trim before they store the name.
NameCheck validate_name(std::string_view raw) {
  const std::string_view name = core::text::trim_view(raw);
  if (name.empty()) return {false, "empty_name"};
  if (char_count(name) > MAX_NAME_LEN) return {false, "name_too_long"};
  if (name.find("..") != std::string_view::npos) return {false, "traversal"};
  if (name.find_first_of(BAD_NAME_CHARS) != std::string_view::npos) return {false, "path_or_bad_characters"};
  // Without the cast, the bytes of non-ASCII characters would be negative where char is signed and
  // would count as control characters.
  if (std::any_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 32; }))
    return {false, "control_characters"};
  const std::string low = core::text::lower(name);
  // The size test comes first because low.size() - 4 would wrap around for a shorter text.
  if (low.size() < 4 || low.compare(low.size() - 4, 4, ".exe") != 0) return {false, "not_exe"};
  // The suffix test has passed, so four bytes can only be ".exe" itself.
  if (name.size() <= 4) return {false, "empty_stem"};
  return {true, ""};
}

// Doubt ends in a denial: an exception in any of the checks, the unreadable own path included,
// gives denylist_unavailable and not permission. The first matching check supplies the reason.
// Edits, loads and suggestions all ask here, so a change takes effect in all three.
Denial intervention_denied(std::string_view name) {
  try {
    const std::string n = rule_key(name);
    if (n.empty()) return {true, "empty_name"};
    // Computed at every check: the program may run under any file name.
    const std::string exe = core::paths::exe_path();
    if (exe.empty()) throw std::runtime_error("the program's own path cannot be read");
    // Only the file name is compared, so any program that shares this one's name is denied as
    // well.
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
      // The inner block releases LOCK before the rules are sorted.
      std::lock_guard<std::mutex> guard(LOCK);
      loaded = load();
    }
    return listing_of(std::move(loaded));
  } catch (...) {
    // Unreachable in practice (every read error is a store problem).
    return unlisted();
  }
}

// Runs the parser that a load uses, but on text in hand, so it needs neither the file nor LOCK.
// Stored rules are judged the same way in both cases.
RuleListing rules_from_text(std::string_view text) {
  try {
    return listing_of(parse(text));
  } catch (...) {
    return unlisted();
  }
}

std::string file_text(const std::vector<ExclusionRule>& rules) {
  std::map<std::string, ExclusionRule> by_key;
  // Rules whose names share a key collapse into one, and the later one in the vector wins: "A.exe"
  // followed by "a.exe" leaves just the second.
  for (const auto& r : rules) by_key[rule_key(r.name)] = r;
  core::JsonWriteResult written = core::dump_json(document_of(by_key), file_options());
  // Reports by exception, unlike atomic_write; file_options() refuses non-finite numbers, so a
  // timestamp of that kind ends here.
  if (!written.ok) throw std::invalid_argument(written.message);
  return written.text;
}

// Any failure becomes a log line and false, which the edit functions pass on as save_failed.
bool atomic_write(const std::string& path, const Json& payload) {
  try {
    core::safe_write::write_json(path, payload, false, core::safe_write::Fsync::on, file_options());
    return true;
  } catch (...) {
    log(Level::warning, "could not write " + pf::winpath::filename(path) + ": " +
                            core::text::error_text(std::current_exception()));
    return false;
  }
}

std::optional<ExclusionRule> get_rule(const Json& name) {
  // Also what makes get<std::string>() below valid, since a value that is not text is turned away
  // here.
  if (!validate_name(name).ok) return std::nullopt;
  Loaded loaded;
  {
    std::lock_guard<std::mutex> guard(LOCK);
    loaded = load();
  }
  auto it = loaded.rules.find(rule_key(name.get<std::string>()));
  // An empty answer covers a bad name, no such rule and a store that gave no rules; the problem of
  // the load is not passed on.
  if (it == loaded.rules.end()) return std::nullopt;
  return it->second;
}

std::string EditResult::reason() const {
  switch (outcome) {
    case EditOutcome::created:
      return "created";
    case EditOutcome::updated:
      return "updated";
    case EditOutcome::deleted:
      return "deleted";
    case EditOutcome::bad_name:
      // Validation's own code, such as "not_exe", is the whole reason here, while a denial carries
      // its code after a prefix.
      return detail;
    case EditOutcome::bad_report_behavior:
      return "bad_report_behavior";
    case EditOutcome::bad_resource_behavior:
      return "bad_resource_behavior";
    case EditOutcome::bad_intervention:
      return "bad_intervention";
    case EditOutcome::bad_protect_flag:
      return "bad_protect_flag";
    case EditOutcome::bad_provenance:
      return "bad_provenance";
    case EditOutcome::intervention_denied:
      return "intervention_denied:" + detail;
    case EditOutcome::store_unreadable:
      return "store_unreadable";
    case EditOutcome::save_failed:
      return "save_failed";
    case EditOutcome::not_found:
      return "not_found";
  }
  // Reached only by a value outside the enumeration. The switch has no default, so a compiler can
  // warn when a new outcome is not handled.
  return "save_failed";
}

EditResult upsert_rule(const RuleFields& fields) {
  // Automatic process work admitted before the edit is refused at its write.
  return core::changegate::policy_change([&] { return upsert_now(fields); })();
}

// policy_change() wraps the edit and the trailing () runs it at once, so the name captured by
// reference outlives the call.
EditResult delete_rule(const Json& name) {
  return core::changegate::policy_change([&] { return delete_now(name); })();
}

void to_json(Json& j, const PolicySnapshot& s) {
  Json rules = Json::object();
  for (const auto& [key, rule] : s.rules) rules[key] = rule;
  j = Json{{"schema", s.schema ? Json(*s.schema) : Json(nullptr)},
           {"pinned_at", s.pinned_at},
           {"store_problem", s.store_problem ? Json(*s.store_problem) : Json(nullptr)},
           {"rules", std::move(rules)}};
}

// The result is detached from the file: later edits do not change it, and its rules and its
// problem come from the same load.
PolicySnapshot policy_snapshot() {
  Loaded loaded;
  {
    std::lock_guard<std::mutex> guard(LOCK);
    loaded = load();
  }
  PolicySnapshot out;
  // Taken after the load, so the waits of a retried read do not make the pin older than the rules.
  out.pinned_at = epoch_now();
  out.store_problem = std::move(loaded.problem);
  out.rules = std::move(loaded.rules);
  return out;
}

void to_json(Json& j, const RunningRuleMatch& m) {
  j = Json{{"name", m.name}, {"pids", m.pids}, {"rule", m.rule}};
}

void to_json(Json& j, const RunningMatches& m) {
  Json matches = Json::array();
  for (const auto& match : m.matches) matches.push_back(match);
  j = Json{{"ok", m.ok}};
  // The reason is a key only when there is one, while store_problem is always written, as null
  // when the load had none.
  if (m.reason) j["reason"] = *m.reason;
  j["matches"] = std::move(matches);
  j["store_problem"] = m.store_problem ? Json(*m.store_problem) : Json(nullptr);
}

RunningMatches running_matches() {
  Loaded loaded;
  {
    std::lock_guard<std::mutex> guard(LOCK);
    loaded = load();
  }
  RunningMatches out;
  out.store_problem = loaded.problem;
  // Without rules nothing can match, so the process enumeration is spared; the store problem is
  // already recorded.
  if (loaded.rules.empty()) return out;
  // Outside the store's lock: writers never wait for the enumeration.
  auto walk = pf::processes().snapshot_processes();
  if (!walk.ok()) {
    // Marked as failed so that an empty match list is not taken for "none of them is running".
    out.ok = false;
    out.reason = "process_scan_failed";
    return out;
  }
  std::map<std::string, RunningRuleMatch> by_key;
  for (const auto& process : walk.value) {
    if (process.exe_file.empty()) continue;
    const std::string key = rule_key(process.exe_file);
    auto rule = loaded.rules.find(key);
    if (rule == loaded.rules.end()) continue;
    // The first process of a rule creates the entry and later ones add just their pid: two
    // obs64.exe processes, 812 and then 400, end as one match with pids 400 and 812.
    RunningRuleMatch& match = by_key[key];
    match.name = rule->second.name;
    match.rule = rule->second;
    match.pids.push_back(process.pid);
  }
  for (auto& [key, match] : by_key) {
    std::sort(match.pids.begin(), match.pids.end());
    out.matches.push_back(std::move(match));
  }
  std::stable_sort(out.matches.begin(), out.matches.end(),
                   [](const RunningRuleMatch& a, const RunningRuleMatch& b) {
                     return core::text::lower(a.name) < core::text::lower(b.name);
                   });
  return out;
}

// The suggested settings are the same for each entry: warn in the report and change nothing else.
// Even where intervention_allowed is true the suggested intervention is "none"; the flag only says
// that the denylist would permit one.
void to_json(Json& j, const ExclusionSuggestion& s) {
  j = Json{{"name", s.name},
           {"category", s.category},
           {"category_label", s.category_label},
           {"why", s.why},
           {"intervention_allowed", s.intervention_allowed},
           {"suggested",
            {{"report_behavior", "warn"},
             {"resource_behavior", "include"},
             {"intervention", "none"},
             {"protect_from_optimization", false}}}};
}

std::vector<ExclusionSuggestion> preset_suggestions() {
  std::vector<ExclusionSuggestion> out;
  std::set<std::string> offered;
  auto offer = [&](std::string_view category, std::string_view label, std::string_view why,
                   std::string_view name) {
    // The insert runs only for valid names and doubles as the test for duplicates. An app listed
    // twice is offered once, under the category walked first, so the background categories take
    // precedence over kPresetExtras.
    if (!validate_name(name).ok || !offered.insert(rule_key(name)).second) return;
    // A denied name is still offered, since a rule that only reports on it remains possible.
    out.push_back({std::string(name), std::string(category), std::string(label), std::string(why),
                   !intervention_denied(name).denied});
  };
  for (const auto& category : core::requirement::SUSPEND_CATEGORIES)
    for (std::string_view app : category.apps) offer(category.key, category.label, category.why, app);
  for (const auto& extra : kPresetExtras)
    for (std::string_view app : extra.apps) offer(extra.key, extra.label, extra.why, app);
  return out;
}

}  // namespace tavrin::process::exclusions
