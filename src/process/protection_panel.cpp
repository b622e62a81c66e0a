/*
 * Groups running processes by executable name, classifies each group from its stored rule and from
 * process admission's answer, and edits or seeds the rules behind that classification. Reads take
 * one snapshot and one rule listing and join them on a trimmed, lower-cased key; each row then
 * gets its own admission query. The switch and the seeding both write through one replaceable
 * upsert, and both drop admission's cache after a successful write. Seeding runs under its own
 * lock: it reads the marker, adds rules for names not yet handled, and writes the marker last,
 * only when no name failed.
 */
#include "process/protection_panel.h"

#include <algorithm>
#include <exception>
#include <map>
#include <mutex>

#include "core/file_commit.h"
#include "core/json_text.h"
#include "core/log_hook.h"
#include "core/number_format.h"
#include "core/paths.h"
#include "core/safe_delete.h"
#include "core/text.h"
#include "observe/proc_snapshot.h"
#include "process/process_control.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::process::protection_panel {

namespace {

namespace pc = process_control;
namespace pf = platform;
namespace wp = platform::winpath;
using core::log_hook::Level;

void log(Level level, const std::string& message) {
  core::log_hook::emit(level, "protection_panel", message);
}

// A function-local static is built on first use, so callers do not depend on the initialization
// order of other files. Only seeding takes this lock; the switch and the listings do not.
std::mutex& seed_lock() {
  static std::mutex m;
  return m;
}

// Read without a lock, so the hook has to be set before other threads edit rules.
std::function<exclusions::EditResult(const exclusions::RuleFields&)>& upsert_hook() {
  static std::function<exclusions::EditResult(const exclusions::RuleFields&)> hook;
  return hook;
}

exclusions::EditResult upsert(const exclusions::RuleFields& fields) {
  return upsert_hook() ? upsert_hook()(fields) : exclusions::upsert_rule(fields);
}

// The one key for groups, rules and handled names: " Discord.exe " becomes "discord.exe". Anything
// compared against those maps or sets must go through it, or differences in case would split one
// application into two.
std::string key_of(std::string_view name) { return core::text::lower(core::text::trim_view(name)); }

// Admission's answer read as the panel reads it: a store it could not read is
// no protection here (the problem is reported on its own).
bool store_unreadable(const pc::Protection& p) {
  return p.is_protected && p.reason == pc::Reason::exclusion_store_unreadable;
}
// user_protected is left out because the switch can undo it. A protected answer with
// protection_check_unavailable does count as locked here, whereas set_protection reports that same
// reason as transient.
bool locked(const pc::Protection& p) {
  return p.is_protected && p.reason != pc::Reason::user_protected && !store_unreadable(p);
}

// emplace keeps the first entry, so if two listed rules fold to the same key, the earlier one is
// used.
std::map<std::string, exclusions::ExclusionRule> index(const exclusions::RuleListing& listing) {
  std::map<std::string, exclusions::ExclusionRule> out;
  for (const auto& r : listing.rules) out.emplace(key_of(r.name), r);
  return out;
}

// Anything but an array gives an empty list, and non-string members are dropped, so callers can
// use get<std::string>() on the members without a type error.
Json names_of(const Json& list) {
  Json out = Json::array();
  if (list.is_array())
    for (const Json& v : list)
      if (v.is_string()) out.push_back(v);
  return out;
}

std::int64_t now_s() { return pf::clock().wall_ns() / 1000000000; }

// The two members give three states: no marker, a marker with a document, and a marker that exists
// but yields none. Seeding treats the last as already seeded and leaves the file alone.
struct Marker {
  bool exists = false;
  std::optional<Json> doc;  // absent: unreadable, or not an object
};

// Raises the error of testing whether the marker exists.
Marker read_marker() {
  Marker m;
  const std::string path = marker_path();
  const auto attributes = pf::files().get_file_attributes(path);
  if (!attributes.ok()) {
    // Only a not-found error means a fresh folder. Any other error is thrown, because taking it
    // for "no marker" would offer every preset again, including ones the user deleted.
    if (pf::err::not_found(attributes.error)) return m;
    throw core::OsError(attributes.error, path);
  }
  // Set before the read, so a read that throws still reports an existing marker with no document.
  m.exists = true;
  try {
    m.doc = marker_from_text(
        core::safe_delete::read_file_within(path, wp::parent(path), std::nullopt, MAX_MARKER_BYTES));
  } catch (const std::exception& e) {
    log(Level::warning, std::string("protection seed marker unreadable: ") + e.what());
  }
  return m;
}

}  // namespace

// The names are views of string literals, so they stay valid for the whole run. The order here is
// the order of the preset list and of seeding. A name added here is offered at the next seeding to
// each folder whose marker does not count it as handled.
const std::vector<PresetCategory>& DEFAULT_PROTECTED_PRESETS() {
  static const std::vector<PresetCategory> presets = {
      {"comms",
       "Voice & chat",
       "Freezing these drops live calls and voice chat mid-game.",
       {"Discord.exe", "DiscordPTB.exe", "DiscordCanary.exe", "Vesktop.exe", "Slack.exe", "Teams.exe",
        "ms-teams.exe", "Zoom.exe", "Telegram.exe", "WhatsApp.exe", "TeamSpeak.exe", "ts3client_win64.exe",
        "Mumble.exe", "Guilded.exe", "Signal.exe", "Element.exe", "Skype.exe", "Messenger.exe"}},
      {"network",
       "Network optimizers",
       "These route your game traffic; pausing one changes the connection mid-session.",
       {"ExitLag.exe", "wtfast.exe"}},
      {"capture",
       "Clips & capture",
       "Interrupting these can lose a recording in progress.",
       {"Medal.exe", "Outplayed.exe", "Plays.exe", "action.exe", "Overwolf.exe", "OverwolfBrowser.exe",
        "Insights.exe", "ShareX.exe", "Loom.exe"}},
  };
  return presets;
}

std::vector<std::string> catalog_names() {
  std::vector<std::string> out;
  for (const auto& c : DEFAULT_PROTECTED_PRESETS())
    for (std::string_view n : c.names) out.emplace_back(n);
  return out;
}

// Keep this list fixed. A name added here would count as already offered in every marker without a
// `handled` list, and would never be seeded there. Signal.exe, for example, is in the current
// catalogue but not here, so such folders still get it.
const std::vector<std::string_view>& LEGACY_CATALOG() {
  static const std::vector<std::string_view> names = {
      "Discord.exe",  "Slack.exe",    "Teams.exe",     "ms-teams.exe",        "Zoom.exe",
      "Telegram.exe", "WhatsApp.exe", "TeamSpeak.exe", "ts3client_win64.exe", "ExitLag.exe",
      "wtfast.exe",   "Medal.exe",    "Outplayed.exe", "Plays.exe",           "action.exe"};
  return names;
}

// Absent optionals are written as null, so each row carries the same keys.
void to_json(Json& j, const ProtectionAppRow& row) {
  j = Json{{"name", row.name},
           {"key", row.key},
           {"pids", row.pids},
           {"instances", row.pids.size()},
           {"rss_mb", row.rss_mb ? Json(*row.rss_mb) : Json(nullptr)},
           {"status", row.status},
           {"reason", row.reason ? Json(*row.reason) : Json(nullptr)},
           {"rule", row.rule ? Json(*row.rule) : Json(nullptr)},
           {"preset", row.preset}};
}

Json list_apps() {
  const observe::proc_snapshot::ProcessSnapshot snap = observe::proc_snapshot::snapshot(true);
  if (!snap.ok || !snap.processes)
    return Json{{"ok", false},
                {"reason", snap.reason.value_or("snapshot_failed")},
                {"apps", Json::array()},
                {"unreadable_names", 0}};
  struct Group {
    ProtectionAppRow row;
    std::uint64_t rss = 0;
    bool any_rss = false;
  };
  // An ordered map, so the rows come out sorted by lower-cased name, whatever order the snapshot
  // has.
  std::map<std::string, Group> groups;
  std::size_t unreadable = 0;
  for (const auto& p : *snap.processes) {
    const std::string name = p.name ? core::text::trim(*p.name) : std::string();
    // A process without a usable name cannot be matched to a rule, so it is only counted and gets
    // no row.
    if (name.empty()) {
      ++unreadable;
      continue;
    }
    Group& g = groups[key_of(name)];
    // The first instance fixes the displayed spelling; later ones add only their pid and size.
    if (g.row.name.empty()) {
      g.row.name = name;
      g.row.key = key_of(name);
    }
    g.row.pids.push_back(p.pid);
    // any_rss tells a reported total of zero from no report at all.
    if (p.rss) {
      g.rss += *p.rss;
      g.any_rss = true;
    }
  }
  const exclusions::RuleListing listing = exclusions::list_rules();
  const auto rules = index(listing);
  // A problem from the listing takes precedence; otherwise the first one admission reports in the
  // loop is kept.
  std::optional<std::string> store_problem = listing.store_problem;
  Json apps = Json::array();
  for (auto& [key, g] : groups) {
    ProtectionAppRow& row = g.row;
    std::sort(row.pids.begin(), row.pids.end());
    // Sizes are summed in bytes and converted once: two instances of 78643200 bytes make
    // 157286400, shown as 150.0.
    if (g.any_rss)
      row.rss_mb = core::number_format::round_half_even(static_cast<double>(g.rss) / 1048576.0, 1);
    if (auto it = rules.find(key); it != rules.end()) {
      row.rule = it->second;
      row.preset = it->second.provenance == "preset";
    }
    const pc::Protection p = pc::protection(row.name);
    if (store_unreadable(p) && !store_problem)
      store_problem = p.detail.empty() ? std::string(exclusions::IO_ERROR) : p.detail;
    const exclusions::NameCheck name_check = exclusions::validate_name(std::string_view(row.name));
    // The order of these tests decides the status. Locked comes first because no rule can change
    // it. The rule's own flag comes next, so a protected application still shows as protected when
    // admission could not read the store. An invalid name matters only when neither applies.
    if (locked(p)) {
      row.status = "locked";
      row.reason = p.text();
    } else if ((p.is_protected && !store_unreadable(p)) ||
               (row.rule && row.rule->protect_from_optimization)) {
      row.status = "protected";
      row.reason = "user_protected";
    } else if (!name_check.ok) {
      row.status = "unprotectable";
      row.reason = name_check.reason;
    } else {
      row.status = "managed";
    }
    apps.push_back(row);
  }
  // Taken before the array is moved into the answer; the initializers run left to right, so a size
  // read there would come from a moved-from value.
  const std::size_t count = apps.size();
  return Json{{"ok", true},
              {"apps", std::move(apps)},
              {"count", count},
              {"unreadable_names", unreadable},
              {"store_problem", store_problem ? Json(*store_problem) : Json(nullptr)},
              {"source", snap.source ? Json(*snap.source) : Json(nullptr)}};
}

std::string SetResult::text() const {
  switch (outcome) {
    case SetOutcome::created:
      return "created";
    case SetOutcome::updated:
      return "updated";
    case SetOutcome::protected_not_bool:
      return "protected_not_bool";
    case SetOutcome::bad_name:
      return "bad_name:" + detail;
    case SetOutcome::permanently_protected:
      return "permanently_protected:" + detail;
    case SetOutcome::protection_check_unavailable:
      return "protection_check_unavailable";
    case SetOutcome::store_unreadable:
      return "store_unreadable:" + detail;
    case SetOutcome::upsert_refused:
      // A refusal without an edit result reads as "save_failed", which matches `transient`
      // treating that case as worth retrying.
      return edit ? edit->reason() : "save_failed";
  }
  // Reached only by a value outside the enumerators. With no default case above, compilers can
  // warn when a new outcome is not handled.
  return "protection_check_unavailable";
}

bool SetResult::transient() const {
  switch (outcome) {
    case SetOutcome::protection_check_unavailable:
    case SetOutcome::store_unreadable:
      return true;
    case SetOutcome::upsert_refused:
      return !edit || edit->outcome == exclusions::EditOutcome::save_failed ||
             edit->outcome == exclusions::EditOutcome::store_unreadable;
    default:
      return false;
  }
}

// Checks the input, asks admission, then rewrites the whole rule with one flag changed. Every
// refusal returns before the cache is dropped and leaves `ok` false.
SetResult set_protection(const Json& name, const Json& is_protected) {
  SetResult r;
  // Fills the shared result and returns a copy, so an `edit` stored in `r` beforehand is part of
  // the refusal.
  auto refuse = [&](SetOutcome outcome, std::string detail = {}) {
    r.outcome = outcome;
    r.detail = std::move(detail);
    return r;
  };
  if (!is_protected.is_boolean()) return refuse(SetOutcome::protected_not_bool);
  const exclusions::NameCheck check = exclusions::validate_name(name);
  if (!check.ok) return refuse(SetOutcome::bad_name, check.reason);
  // Needs the name check above: get<std::string>() throws on a value that is not a string.
  const std::string trimmed = core::text::trim(name.get<std::string>());
  const pc::Protection p = pc::protection(trimmed, true);
  // user_protected passes through, since that is the state this switch may turn off. The other
  // reasons are split so that the two transient ones are not reported as permanent.
  if (p.is_protected && p.reason != pc::Reason::user_protected) {
    if (p.reason == pc::Reason::exclusion_store_unreadable)
      return refuse(SetOutcome::store_unreadable, p.detail.empty() ? exclusions::IO_ERROR : p.detail);
    if (p.reason == pc::Reason::protection_check_unavailable)
      return refuse(SetOutcome::protection_check_unavailable);
    return refuse(SetOutcome::permanently_protected, p.text());
  }
  exclusions::RuleFields fields;
  // The upsert receives a full set of fields, so the existing ones are copied to keep the user's
  // other choices. Keeping the provenance also lets a preset rule still show as a preset after it
  // has been switched off and on.
  if (const std::optional<exclusions::ExclusionRule> existing = exclusions::get_rule(Json(trimmed))) {
    fields.name = existing->name;
    fields.report_behavior = existing->report_behavior;
    fields.resource_behavior = existing->resource_behavior;
    fields.intervention = existing->intervention;
    fields.provenance = existing->provenance;
  } else {
    fields.name = trimmed;
  }
  fields.protect_from_optimization = is_protected;
  const exclusions::EditResult edit = upsert(fields);
  if (!edit.ok) {
    r.edit = edit;
    return refuse(SetOutcome::upsert_refused);
  }
  // Without this, admission could go on answering from what it cached before the edit.
  pc::invalidate_protection_cache();
  r.ok = true;
  r.outcome = edit.outcome == exclusions::EditOutcome::created ? SetOutcome::created : SetOutcome::updated;
  return r;
}

Json presets() {
  const exclusions::RuleListing listing = exclusions::list_rules();
  const auto rules = index(listing);
  // A failed marker check is logged and reads as not seeded, and the categories are still
  // returned. A marker that exists but cannot be parsed reads as seeded.
  bool seeded = false;
  try {
    seeded = read_marker().exists;
  } catch (const std::exception& e) {
    log(Level::warning, std::string("protection seed marker check failed: ") + e.what());
  }
  Json categories = Json::array();
  for (const auto& c : DEFAULT_PROTECTED_PRESETS()) {
    Json apps = Json::array();
    for (std::string_view n : c.names) {
      // A rule with its flag off gives rule_exists true and currently_protected false, so the
      // panel can tell a preset switched off from one with no rule.
      const auto it = rules.find(key_of(n));
      const pc::Protection p = pc::protection(n);
      const bool is_locked = locked(p);
      apps.push_back(Json{{"name", n},
                          {"rule_exists", it != rules.end()},
                          {"currently_protected", it != rules.end() && it->second.protect_from_optimization},
                          {"locked", is_locked},
                          {"locked_reason", is_locked ? Json(p.text()) : Json(nullptr)}});
    }
    categories.push_back(
        Json{{"category", c.category}, {"label", c.label}, {"why", c.why}, {"apps", std::move(apps)}});
  }
  return Json{{"ok", true},
              {"categories", std::move(categories)},
              {"store_problem", listing.store_problem ? Json(*listing.store_problem) : Json(nullptr)},
              {"seeded", seeded}};
}

void to_json(Json& j, const SeedOutcome& o) {
  Json failed = Json::array();
  // A null name marks a failure of the marker check itself, not of one application.
  for (const SeedFailure& f : o.failed)
    failed.push_back(Json{{"name", f.name ? Json(*f.name) : Json(nullptr)}, {"reason", f.reason}});
  j = Json{{"already_seeded", o.already_seeded},
           {"seeded", o.seeded},
           {"skipped", o.skipped},
           {"failed", std::move(failed)},
           {"marker_written", o.marker_written},
           {"store_problem", o.store_problem ? Json(*o.store_problem) : Json(nullptr)}};
  // Unlike the other members, `refused` appears only when it is set.
  if (o.refused) j["refused"] = *o.refused;
}

std::optional<Json> marker_from_text(std::string_view text) {
  Json doc;
  core::JsonReadOptions options;
  options.max_bytes = MAX_MARKER_BYTES;
  if (!core::parse_json(text, doc, options).ok || !doc.is_object()) return std::nullopt;
  return doc;
}

// A marker {"seeded": ["Slack.exe"]} has no `handled` list and gives the fifteen legacy names,
// Slack included. With "handled": [] added, it gives only "slack.exe".
std::set<std::string> handled_names(const Json& marker) {
  std::set<std::string> out;
  auto add = [&](const Json& list) {
    for (const Json& v : names_of(list)) {
      std::string k = key_of(v.get<std::string>());
      if (!k.empty()) out.insert(std::move(k));
    }
  };
  // A null marker must stop here: nothing has been offered yet, so the legacy names must not be
  // added. value() would also throw on anything but an object.
  if (!marker.is_object()) return out;
  add(marker.value("seeded", Json()));
  const Json handled = marker.value("handled", Json());
  if (handled.is_array()) {
    add(handled);
  } else {
    for (std::string_view n : LEGACY_CATALOG()) out.insert(key_of(n));
  }
  return out;
}

// `seeded` keeps the names as spelled, while `handled` holds keys; the sets sort both and remove
// duplicates. An old marker is upgraded on the way: its fifteen legacy names plus the fourteen
// other catalogue names give a `handled` list of 29, and the legacy list is not consulted for that
// folder again.
Json next_marker(const Json& previous, const std::vector<std::string>& seeded_now,
                 const std::set<std::string>& handled_now, std::int64_t now) {
  std::set<std::string> seeded;
  if (previous.is_object())
    for (const Json& v : names_of(previous.value("seeded", Json()))) seeded.insert(v.get<std::string>());
  seeded.insert(seeded_now.begin(), seeded_now.end());
  std::set<std::string> handled = handled_names(previous);
  handled.insert(handled_now.begin(), handled_now.end());
  // The time of the first seed is carried over when it is a number; otherwise `now` takes its
  // place. Only updated_at moves with each write.
  const Json seeded_at = previous.is_object() ? previous.value("seeded_at", Json()) : Json();
  return Json{{"schema", MARKER_SCHEMA},
              {"seeded_at", seeded_at.is_number() ? seeded_at : Json(now)},
              {"updated_at", now},
              {"seeded", std::vector<std::string>(seeded.begin(), seeded.end())},
              {"handled", std::vector<std::string>(handled.begin(), handled.end())}};
}

std::string marker_path() { return wp::join(core::paths::data_dir(), MARKER_NAME); }

SeedOutcome seed_default_protections() {
  SeedOutcome out;
  if (!SEEDING_OWNER_APPROVED) {
    log(Level::warning, "protection preset seeding is switched off in this build");
    out.refused = "owner_signoff_missing";
    return out;
  }
  {
    // Held from reading the marker to writing it, so two calls in this process cannot both find a
    // name unhandled and both seed it.
    std::lock_guard guard(seed_lock());
    Json previous;
    std::set<std::string> handled;
    try {
      const Marker m = read_marker();
      if (m.exists) {
        out.already_seeded = true;
        if (!m.doc) return out;  // left untouched: nothing is decided from a marker that cannot be read
        previous = *m.doc;
        handled = handled_names(previous);
        // When every catalogue name is handled, the call ends here without reading the rules or
        // rewriting the marker.
        const std::vector<std::string> all = catalog_names();
        if (std::all_of(all.begin(), all.end(),
                        [&](const std::string& n) { return handled.count(key_of(n)); }))
          return out;
      }
    } catch (const std::exception& e) {
      out.failed.push_back({std::nullopt, std::string("marker_check:") + e.what()});
      log(Level::warning, std::string("protection seed marker check failed: ") + e.what());
      return out;
    }
    const exclusions::RuleListing listing = exclusions::list_rules();
    // With a store problem, existing rules could look absent and user choices could be
    // overwritten. Returning without a marker write leaves the names to be offered next time.
    if (listing.store_problem) {
      out.store_problem = listing.store_problem;
      log(Level::warning, "protection preset seeding refused while the exclusion store reads as " +
                              *listing.store_problem + "; it retries at the next launch");
      return out;
    }
    const auto rules = index(listing);
    std::set<std::string> handled_now;
    for (const std::string& name : catalog_names()) {
      const std::string key = key_of(name);
      if (handled.count(key)) continue;
      // An existing rule wins whatever its flag says, so an application the user chose to manage
      // is not switched to protected. It still counts as handled, so deleting that rule later does
      // not bring the preset in.
      if (rules.count(key)) {
        out.skipped.push_back(name);
        handled_now.insert(key);
        continue;
      }
      exclusions::RuleFields fields;
      fields.name = name;
      fields.protect_from_optimization = true;
      fields.provenance = "preset";
      const exclusions::EditResult r = upsert(fields);
      if (r.ok) {
        out.seeded.push_back(name);
        handled_now.insert(key);
      } else {
        out.failed.push_back({name, r.reason()});
      }
    }
    // The marker is written for the whole run or not at all. If 28 of 29 names succeed, nothing is
    // recorded; the next run finds those 28 as existing rules, skips them and tries the remaining
    // one again.
    if (out.failed.empty()) {
      const Json marker = next_marker(previous, out.seeded, handled_now, now_s());
      out.marker_written = exclusions::atomic_write(marker_path(), marker);
      if (!out.marker_written)
        log(Level::warning, "protection seed marker write failed; seeding re-checks at the next launch");
    } else {
      std::string list;
      for (const SeedFailure& f : out.failed)
        list += (list.empty() ? "" : ", ") + f.name.value_or("") + " (" + f.reason + ")";
      log(Level::warning, "protection seed marker withheld after " + std::to_string(out.failed.size()) +
                              " failed preset(s): " + list);
    }
  }
  // Depends on rules written, not on the marker, so the cache is also dropped after a run in which
  // some names failed.
  if (!out.seeded.empty()) {
    pc::invalidate_protection_cache();
    log(Level::info, "protection presets seeded: " + std::to_string(out.seeded.size()) +
                         ", skipped: " + std::to_string(out.skipped.size()));
  }
  return out;
}

void set_upsert_for_testing(std::function<exclusions::EditResult(const exclusions::RuleFields&)> upsert) {
  upsert_hook() = std::move(upsert);
}

}  // namespace tavrin::process::protection_panel
