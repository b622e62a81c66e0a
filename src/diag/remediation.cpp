#include "diag/remediation.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/log_hook.h"
#include "core/number_format.h"
#include "core/text.h"
#include "diag/diagnostic_checks.h"
#include "diag/remediation_shared.h"
#include "diag/repair_ledger.h"
#include "learn/evidence_tier.h"

namespace tavrin::diag::remediation {

namespace {

using namespace shared;

struct Claim {
  std::string_view check_id;
  std::string_view metric;
  std::string_view band;  // empty: the no-effect text
  std::string_view source;
  std::string_view source_date;
  std::string_view affects;
  std::string_view measure;
  std::string_view band_suffix = {};
};

constexpr std::string_view kAppHealth = "Tavrin app health";
constexpr std::string_view kResearchDate = "2026-09-03";

const std::array<Claim, 19> CLAIM_TABLE = {{
    {"thermal",
     "sustained clock sag under load (cpu_max_freq_pct / GPU clocks.sm) with a thermal reason flag; fps_avg "
     "scales "
     "with the sag",
     "desktop, healthy: 1-5% FPS between cool and at-limit; laptops and blocked coolers 10-40%; a "
     "temperature alone "
     "is not throttling",
     "graphics-card review (boost clock about 15 MHz lower per 5 C); internal research",
     "undated / 2026-09-03", "frametime", "frames"},
    {"power_plan",
     "cpu_max_freq_pct (% of Maximum Frequency) at load; frametime_p99_ms and fps_p1 in CPU-bound scenes",
     "Zen 1 (OS P-states): +5.8 to +12.5% avg, 0% in two titles; modern HWP / CPPC CPUs: Microsoft says the "
     "OS "
     "parameters have minimal effect; Power Saver caps clocks, verified by % of Maximum Frequency",
     "processor power-plan test; Microsoft processor power management tuning guide",
     "2017-03-10 / 2025-04-28", "frametime", "responsiveness"},
    {"laptop_power",
     "power source, battery saver and the Windows effective power mode (state); fps_avg / fps_p1 compared "
     "under the "
     "same power state",
     "one gaming laptop (Zephyrus G14 2024, RTX 4070, plugged in): Witcher 3 24 / 85 / 96 fps and Cyberpunk "
     "2077 33 "
     "/ 48 / 54 fps in the maker's Silent / Performance / Turbo modes; a lower-power USB-C charger cut frame "
     "rates on "
     "the same laptop; the Windows slider's own effect when plugged in is not measured",
     "laptop review with a USB-C charging test; Microsoft power slider guide", "2026-07-31 / 2025-05-13",
     "frametime", "frames"},
    {"memory", "mem_available_mb as % of RAM; hard_faults_per_s and stutter_per_min during play",
     "Microsoft's line is Available < 10% of RAM; no FPS figure is claimed until hard-fault bursts coincide "
     "with "
     "stutters on this PC",
     "Microsoft PerfGuide (low available physical memory)", "undated", "stability", "frames"},
    {"gpu_driver", "per-title fps_avg / fps_p1 across the driver change",
     "0-2% generic; up to ~24% in a single targeted title (RTX 3090 Ti, 522.25); regressions are real "
     "(572.xx "
     "branch), so WHQL 2-4 weeks old",
     "two driver-version performance analyses", "2022-10 / 2021-01", "frametime", "frames"},
    {"services",
     "\\Process(*)\\% Processor Time and IO Data Bytes/sec of the service during play; fps_p1 under "
     "contention",
     "only a service measured busy during play moves anything (a published multitasking test: 1 % lows 3 to "
     "10 % "
     "lower when CPU-bound with a voice-chat app and 4K video running, about 0 when GPU-bound); a stopped "
     "Winmgmt "
     "costs sensors, not frames",
     "multitasking performance test; Microsoft MMCSS documentation", "2022 / 2025-07-14", "stability",
     "recheck"},
    {"tweak_state", "managed-setting inventory (state)", "", "research 2026-09-03 rule 7.1-5", kResearchDate,
     "state", "none"},
    {"optimizer_conflicts", "installed / running optimizer fingerprint (state)", "",
     "research 2026-09-03 rule 7.1-5", kResearchDate, "state", "none"},
    {"boot", "BootPostBootTime / MainPathBootTime ms across like boots; FwPOSTTime",
     "boot time only, never FPS; Windows' own degradation events 101-110 name the culprit; POST 2.7 s with "
     "one DIMM "
     "vs 4.2 s with four",
     "Windows Diagnostics-Performance events; hardware site boot test", "2018-09-25", "stability", "recheck"},
    {"disk_space", "free disk % / GB on the data drive",
     "reliability risk (saves, updates, crash dumps) under about 10-15% free; no game read-latency effect is "
     "claimed",
     "Microsoft documentation; research 2026-09-03 B6", kResearchDate, "stability", "recheck"},
    {"data_paths", "Tavrin data paths (app state)", "", kAppHealth, kResearchDate, "state", "none"},
    {"config_stores", "config stores readable (app state)", "", kAppHealth, kResearchDate, "state", "none"},
    {"bundled_files", "bundled files present (app state)", "", kAppHealth, kResearchDate, "state", "none"},
    {"elevation", "administrator rights (app state)", "", kAppHealth, kResearchDate, "state", "none"},
    {"loopback_port", "loopback port ownership (app state)", "", kAppHealth, kResearchDate, "state", "none"},
    {"log_scan", "own log faults (app state)", "", kAppHealth, kResearchDate, "state", "none"},
    {"anticheat", "kernel anti-cheat presence (capture policy)", "", "anticheat.presentmon_capture_policy",
     kResearchDate, "state", "none"},
    {"game_runtimes",
     "Visual C++ v14 runtime installed and its version (x64, x86); legacy DirectX files present (System32, "
     "SysWOW64)",
     "no FPS effect claimed: a missing runtime stops a game that needs it from starting; games that already "
     "start "
     "are unchanged",
     "Microsoft: redistributing Visual C++ files; latest supported Visual C++ redistributable; Microsoft STL "
     "changelog (VS 2022 17.10); DirectX End-User Runtime download",
     "2026-04-13 / 2026-08-04", "stability", "recheck"},
    {"oem_software", "installed / running PC maker software (state)", "",
     "PC makers' support articles; a security advisory; community reports", "2025-06 / 2026-09-25", "state",
     "none", "; vendor and community reports only, nothing measured on this PC"},
}};

const Claim* find_claim(std::string_view check_id) {
  for (const Claim& c : CLAIM_TABLE)
    if (c.check_id == check_id) return &c;
  return nullptr;
}

const CheckBands* find_bands(std::string_view check_id) {
  for (const CheckBands& b : EXPECTED_IMPACT_BANDS)
    if (b.check_id == check_id) return &b;
  return nullptr;
}

std::mutex& filter_mutex() {
  static std::mutex m;
  return m;
}
LinkFilter& filter_slot() {
  static LinkFilter f;
  return f;
}

// A number as the check gave it (Python's str of an int or a float).
std::string as_given(const Json& v) {
  if (v.is_number_integer()) return std::to_string(v.get<std::int64_t>());
  if (v.is_number_unsigned()) return std::to_string(v.get<std::uint64_t>());
  return core::number_format::shortest(v.get<double>());
}

std::string text_of(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number()) return as_given(v);
  return v.dump();
}

Json measured(Json value, std::string_view unit, std::string label) {
  return Json{{"value", std::move(value)}, {"unit", unit}, {"label", std::move(label)}};
}

Json measured_or_throw(std::string_view check_id, const Json& d) {
  if (check_id == "disk_space") {
    const Json& gb = d.contains("free_gb") ? d["free_gb"] : Json();
    if (!gb.is_number()) return nullptr;
    const Json drive = d.value("drive", Json());
    std::string label = as_given(gb) + " GB free on " + (drive.is_null() ? "the data drive" : text_of(drive));
    if (d.contains("free_pct") && d["free_pct"].is_number()) label += " (" + as_given(d["free_pct"]) + "%)";
    return measured(gb, "GB", std::move(label));
  }
  if (check_id == "memory") {
    const Json pct = d.value("percent_used", Json());
    if (!pct.is_number()) return nullptr;
    std::string label = core::number_format::fixed(pct.get<double>(), 0) + "% of RAM in use";
    if (d.contains("total_gb") && d["total_gb"].is_number())
      label += " (" + as_given(d["total_gb"]) + " GB installed)";
    return measured(pct, "%", std::move(label));
  }
  if (check_id == "thermal") {
    const Json t = d.value("cpu_temp_c", Json());
    if (!t.is_number()) return nullptr;
    return measured(
        t, "C",
        "CPU " + as_given(t) + " C (a snapshot; the clock sag under load is the throttling measurement)");
  }
  if (check_id == "power_plan") {
    const Json plan = d.value("active_plan", Json());
    if (!nonempty_text(plan)) return nullptr;
    return measured(plan, "", "active plan: " + plan.get<std::string>());
  }
  if (check_id == "laptop_power") {
    const Json source = d.value("power_source", Json());
    if (!nonempty_text(source) || source.get<std::string>() == "unknown") return nullptr;
    const Json mode = d.value("power_mode", Json());
    return measured(source, "",
                    "power source: " + source.get<std::string>() +
                        ", Windows power mode: " + (mode.is_null() ? std::string("unknown") : text_of(mode)));
  }
  if (check_id == "boot") {
    const Json degradation = d.value("degradation", Json());
    std::string note = degradation.is_object() && degradation.value("available", false) == true
                           ? ", " + text_of(degradation.value("count", Json(0))) + " degradation event(s)"
                           : std::string(", degradation events not readable");
    const Json latest = d.value("latest", Json());
    if (latest.is_object() && latest.contains("post_boot_ms") && latest["post_boot_ms"].is_number()) {
      const double ms = latest["post_boot_ms"].get<double>();
      return measured(
          latest["post_boot_ms"], "ms",
          "post-boot " + core::number_format::fixed(ms / 1000.0, 1) + " s (BootPostBootTime)" + note);
    }
    const Json post = d.value("post", Json());
    if (post.is_object() && post.contains("fw_post_ms") && post["fw_post_ms"].is_number()) {
      const double ms = post["fw_post_ms"].get<double>();
      return measured(post["fw_post_ms"], "ms",
                      "firmware POST " + core::number_format::fixed(ms / 1000.0, 1) +
                          " s (FwPOSTTime; Event 100 not readable, POST only)" + note);
    }
    return nullptr;
  }
  if (check_id == "gpu_driver") {
    const Json current = d.value("current", Json());
    if (!nonempty_text(current)) return nullptr;
    std::string label = "installed driver " + current.get<std::string>();
    const Json latest = d.value("latest", Json());
    if (!latest.is_null() && !(latest.is_string() && latest.get_ref<const std::string&>().empty()) &&
        !(latest.is_boolean() && !latest.get<bool>()))
      label += ", latest " + text_of(latest);
    return measured(current, "", std::move(label));
  }
  if (check_id == "services") {
    const Json states = d.value("states", Json());
    if (!states.is_object()) return nullptr;
    const Json state = states.value("Winmgmt", Json());
    if (!nonempty_text(state)) return nullptr;
    return measured(state, "", "Winmgmt service: " + state.get<std::string>());
  }
  if (check_id == "game_runtimes") {
    const Json vc = d.value("vc", Json());
    if (!vc.is_object()) return nullptr;
    std::vector<std::string> parts;
    for (const char* arch : {"x64", "x86"}) {
      const Json entry = vc.value(arch, Json());
      if (!entry.is_object()) continue;
      const Json state = entry.value("state", Json());
      if (state == "installed") {
        const Json version = entry.value("version", Json());
        parts.push_back(std::string(arch) + " " +
                        (nonempty_text(version) ? version.get<std::string>() : "version unknown"));
      } else if (state == "missing") {
        parts.push_back(std::string(arch) + " not installed");
      }
    }
    if (parts.empty()) return nullptr;
    std::string value, label;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      value += (i ? "; " : "") + parts[i];
      label += (i ? ", " : "") + parts[i];
    }
    return measured(value, "", "Visual C++ runtime: " + label);
  }
  return nullptr;
}

int rank_of(std::string_view value, std::initializer_list<std::string_view> order) {
  int i = 0;
  for (std::string_view v : order) {
    if (v == value) return i;
    ++i;
  }
  return 9;
}

Json recommendation(const Json& finding, const Json& detail) {
  const std::string finding_id = finding["finding_id"].get<std::string>();
  const std::string check_id = text_or_empty(finding.value("check_id", Json()));
  Json r = Json::object();
  r["finding_id"] = finding_id;
  r["check_id"] = check_id;
  r["finding"] = finding;
  r["severity_band"] = finding.value("severity", Json());
  r["confidence_band"] = finding.value("confidence_band", Json());
  r["expected_impact_band"] = expected_impact_band(check_id);
  r["evidence_grade"] = evidence_grade(check_id);
  r["claim"] = claim_block(check_id, detail);
  r["performance_related"] = is_performance_related(check_id);
  r["disruptive"] = truthy(finding.value("disruption_warning", Json()));
  r["admin_required"] = truthy(finding.value("admin_required_for_repair", Json()));
  r["instructions"] = instructions_of(finding);
  r["links"] = official_links(finding_id, detail);
  r["repair_recorded"] = false;
  return r;
}

struct CheckRow {
  std::string check_id;
  const Json* record;  // into the run, which outlives the rows
};

const Json& null_json() {
  static const Json none;
  return none;
}

// The member `key` of an object, or null; never a copy.
const Json& member_of(const Json& obj, const char* key) {
  if (!obj.is_object()) return null_json();
  const auto it = obj.find(key);
  return it == obj.end() ? null_json() : *it;
}

// The run's check records by check id, sorted as text.
std::vector<CheckRow> check_rows(const Json& run) {
  std::vector<CheckRow> rows;
  const Json& checks = member_of(run, "checks");
  if (checks.is_object()) {
    for (auto it = checks.begin(); it != checks.end(); ++it) rows.push_back({it.key(), &it.value()});
  } else if (checks.is_array()) {
    for (const Json& c : checks)
      if (c.is_object() && member_of(c, "check_id").is_string())
        rows.push_back({c["check_id"].get<std::string>(), &c});
  }
  std::stable_sort(rows.begin(), rows.end(),
                   [](const CheckRow& a, const CheckRow& b) { return a.check_id < b.check_id; });
  return rows;
}

Json list_or_throw(const std::optional<Json>& given) {
  Json fresh;
  if (!given) fresh = run_all_checks();
  const Json& run = given ? *given : fresh;
  if (!run.is_object()) throw std::invalid_argument("the checkup run is not a record");
  std::vector<const Json*> findings;
  std::set<std::string> current;
  const Json& all = member_of(run, "findings");
  if (all.is_array())
    for (const Json& f : all)
      if (f.is_object() && nonempty_text(member_of(f, "finding_id"))) {
        findings.push_back(&f);
        current.insert(f["finding_id"].get<std::string>());
      }

  const std::vector<CheckRow> rows = check_rows(run);
  std::map<std::string, const Json*> by_id;
  std::size_t available = 0;
  Json unavailable = Json::array();
  for (const CheckRow& row : rows) {
    by_id.emplace(row.check_id, row.record);
    const Json& record = *row.record;
    const Json& flag = member_of(record, "available");
    if (flag == true) {
      ++available;
    } else if (flag == false) {
      const Json& reason = member_of(record, "reason");
      Json not_measured = Json::array();
      const Json& detail = member_of(record, "detail");
      if (detail.is_object() && detail.contains("not_measured") && detail["not_measured"].is_array())
        for (const Json& t : detail["not_measured"])
          if (t.is_string()) not_measured.push_back(t);
      unavailable.push_back(Json{{"check_id", row.check_id},
                                 {"reason", nonempty_text(reason) ? reason : Json("check unavailable")},
                                 {"not_measured", std::move(not_measured)}});
    }
  }

  // Each recommendation with its ordering key, made once.
  using Key = std::tuple<int, int, int, std::string>;
  std::vector<std::pair<Key, Json>> keyed;
  keyed.reserve(findings.size());
  for (const Json* f : findings) {
    const std::string check_id = text_or_empty(member_of(*f, "check_id"));
    auto it = by_id.find(check_id);
    const Json& detail = it != by_id.end() ? member_of(*it->second, "detail") : null_json();
    Json r = recommendation(*f, detail);
    Key key{rank_of(text_or_empty(r["severity_band"]), {"critical", "serious", "warning", "info"}),
            rank_of(text_or_empty(r["confidence_band"]), {"high", "medium", "low"}),
            rank_of(text_or_empty(r["expected_impact_band"]), {"high", "moderate", "low", "unknown"}),
            r["finding_id"].get<std::string>()};
    keyed.emplace_back(std::move(key), std::move(r));
  }
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Json> recs;
  recs.reserve(keyed.size());
  for (auto& k : keyed) recs.push_back(std::move(k.second));

  LedgerRecords ledger = records();
  std::set<std::string> verified;
  std::set<std::string> recorded;
  for (const Json& rec : ledger.records) {
    if (!rec.is_object()) continue;
    if (rec.value("kind", Json()) == "verification" && rec.value("repair_record_id", Json()).is_string())
      verified.insert(rec["repair_record_id"].get<std::string>());
    if (rec.value("kind", Json()) == "repair" && rec.value("finding_id", Json()).is_string())
      recorded.insert(rec["finding_id"].get<std::string>());
  }
  Json pending = Json::array();
  for (const Json& rec : ledger.records) {
    if (!rec.is_object() || rec.value("kind", Json()) != "repair") continue;
    const Json id = rec.value("record_id", Json());
    if (id.is_string() && verified.count(id.get<std::string>())) continue;
    const std::string finding_id = text_or_empty(rec.value("finding_id", Json()));
    const std::string check_id = text_or_empty(rec.value("check_id", Json()));
    Json present;
    if (current.count(finding_id)) {
      present = true;
    } else {
      auto it = by_id.find(check_id);
      const bool ran = it != by_id.end() && member_of(*it->second, "available") == true;
      present = ran ? Json(false) : Json();
    }
    const bool externally = rec.value("resolved_externally", Json()) == true || present == false;
    pending.push_back(Json{{"record_id", id},
                           {"finding_id", finding_id},
                           {"check_id", check_id},
                           {"user_confirmed_at", rec.value("user_confirmed_at", Json())},
                           {"finding_currently_present", present},
                           {"resolved_externally", externally}});
  }
  for (Json& r : recs) r["repair_recorded"] = recorded.count(r["finding_id"].get<std::string>()) > 0;

  Json groups = Json::array();
  for (std::string_view g : GROUPS) groups.push_back(g);
  const std::size_t rec_count = recs.size();
  const std::size_t pending_count = pending.size();
  const std::size_t unavailable_count = unavailable.size();
  Json out = Json::object();
  out["ok"] = true;
  out["generated_utc"] = utc_now_text();
  out["automatic_action"] = false;
  out["repairs_are_instructions_only"] = true;
  out["recommendations"] = std::move(recs);
  out["groups"] = std::move(groups);
  out["pending_repairs"] = std::move(pending);
  out["unavailable_checks"] = std::move(unavailable);
  out["store_problem"] = ledger.reason.empty() ? Json() : Json(ledger.reason);
  out["counts"] = Json{{"recommendations", rec_count},
                       {"pending_repairs", pending_count},
                       {"checks_available", available},
                       {"checks_unavailable", unavailable_count}};
  return out;
}

std::string authority_of(std::string_view url) {
  const std::size_t slashes = url.find("//");
  if (slashes == std::string_view::npos) return {};
  std::string_view rest = url.substr(slashes + 2);
  const std::size_t end = rest.find_first_of("/?#");
  return core::text::lower(rest.substr(0, end));
}

}  // namespace

const std::array<CheckBands, 19> EXPECTED_IMPACT_BANDS = {{
    {"thermal", "high", "E3", true},
    {"power_plan", "moderate", "E4", true},
    {"laptop_power", "moderate", "E3", true},
    {"memory", "moderate", "E4", true},
    {"gpu_driver", "moderate", "E3", true},
    {"services", "moderate", "E4", true},
    {"tweak_state", "unknown", "E5", true},
    {"optimizer_conflicts", "unknown", "E5", true},
    {"boot", "low", "E4", false},
    {"disk_space", "low", "E4", true},
    {"data_paths", "low", "E5", false},
    {"config_stores", "low", "E5", false},
    {"bundled_files", "low", "E5", false},
    {"elevation", "low", "E5", false},
    {"loopback_port", "low", "E5", false},
    {"log_scan", "low", "E5", false},
    {"anticheat", "low", "E5", false},
    {"game_runtimes", "low", "E4", false},
    {"oem_software", "unknown", "E5", false},
}};

const std::array<std::string_view, 9> PERFORMANCE_CHECKS = {
    "thermal",  "power_plan",  "laptop_power",        "memory",    "gpu_driver",
    "services", "tweak_state", "optimizer_conflicts", "disk_space"};

std::string_view evidence_grade(std::string_view check_id) {
  const CheckBands* b = find_bands(check_id);
  return b ? b->evidence_grade : "E5";
}

std::string_view expected_impact_band(std::string_view check_id) {
  const CheckBands* b = find_bands(check_id);
  return b ? b->expected_impact : "unknown";
}

bool is_performance_related(std::string_view check_id) {
  const CheckBands* b = find_bands(check_id);
  return b && b->performance_related;
}

Json claim_for(std::string_view check_id) {
  const Claim* c = find_claim(check_id);
  if (!c)
    return Json{{"metric", "not stated"}, {"band", NO_EFFECT},  {"source", "none offered"},
                {"source_date", "none"},  {"affects", "state"}, {"measure", "none"}};
  std::string band = c->band.empty() ? std::string(NO_EFFECT) : std::string(c->band);
  band += c->band_suffix;
  return Json{{"metric", c->metric},           {"band", band},          {"source", c->source},
              {"source_date", c->source_date}, {"affects", c->affects}, {"measure", c->measure}};
}

Json claim_block(std::string_view check_id, const Json& detail) {
  Json block = claim_for(check_id);
  const std::string grade(evidence_grade(check_id));
  const bool state = block["affects"] == "state";
  Json value = measured_from_detail(check_id, detail);
  block["tier"] = grade;
  Json reason;
  if (value.is_null())
    reason = state ? "state only: nothing measured for this check"
                   : "the check's detail carried no reading this scan";
  block["measured"] = std::move(value);
  block["measured_reason"] = std::move(reason);
  block["actionable"] = learn::evidence_tier::grade_info(Json(grade)).actionable && !state;
  return block;
}

Json measured_from_detail(std::string_view check_id, const Json& detail) {
  if (!detail.is_object() || detail.empty()) return nullptr;
  try {
    return measured_or_throw(check_id, detail);
  } catch (const std::exception&) {
    return nullptr;
  }
}

void set_link_filter(LinkFilter filter) {
  std::lock_guard lock(filter_mutex());
  filter_slot() = std::move(filter);
}

Json official_links(std::string_view finding_id, const Json& detail) {
  try {
    LinkFilter filter;
    {
      std::lock_guard lock(filter_mutex());
      filter = filter_slot();
    }
    if (!filter || !detail.is_object() || !detail.contains("official_links")) return Json::array();
    const Json& table = detail["official_links"];
    if (!table.is_object()) return Json::array();
    const std::string key(finding_id);
    if (!table.contains(key) || !table[key].is_array()) return Json::array();
    Json out = Json::array();
    std::size_t seen = 0;
    for (const Json& row : table[key]) {
      if (seen++ >= 4) break;
      if (!row.is_object()) continue;
      const Json url = row.value("url", Json());
      const Json label = row.value("label", Json());
      if (!url.is_string() || !label.is_string()) continue;
      const std::string trimmed = core::text::trim(label.get<std::string>());
      if (trimmed.empty()) continue;
      const std::optional<std::string> safe = filter(url.get<std::string>());
      if (!safe) continue;
      const std::string host = authority_of(*safe);
      if (std::find(OFFICIAL_HOSTS.begin(), OFFICIAL_HOSTS.end(), host) == OFFICIAL_HOSTS.end()) continue;
      out.push_back(Json{{"label", first_chars(trimmed, 120).first}, {"url", *safe}});
    }
    return out;
  } catch (const std::exception&) {
    return Json::array();
  }
}

Json list_recommendations(const std::optional<Json>& run) {
  try {
    return list_or_throw(run);
  } catch (...) {
    const std::string error = core::text::error_text(std::current_exception());
    log_warning("remediation listing failed: " + error);
    return Json{{"ok", false},
                {"reason", "internal_error: " + error},
                {"recommendations", Json::array()},
                {"pending_repairs", Json::array()},
                {"unavailable_checks", Json::array()}};
  }
}

Json remediation_state() {
  try {
    LedgerRecords ledger = records();
    if (!ledger.reason.empty())
      return Json{
          {"ok", false}, {"reason", ledger.reason}, {"records_total", nullptr}, {"automatic_action", false}};
    std::size_t repairs = 0, verifications = 0, externally = 0;
    std::set<std::string> named;
    Json verdicts = Json::object();
    std::optional<double> last;
    for (const Json& rec : ledger.records) {
      if (!rec.is_object()) continue;
      const Json kind = rec.value("kind", Json());
      if (kind == "verification") {
        ++verifications;
        const Json id = rec.value("repair_record_id", Json());
        if (id.is_string()) named.insert(id.get<std::string>());
        const Json result = rec.value("result", Json());
        const std::string verdict = nonempty_text(result) ? result.get<std::string>() : "unknown";
        verdicts[verdict] = verdicts.value(verdict, 0) + 1;
        const Json at = rec.value("created_at", Json());
        const double t = at.is_number() ? at.get<double>() : 0.0;
        if (!last || t > *last) last = t;
      }
    }
    std::size_t pending = 0;
    for (const Json& rec : ledger.records) {
      if (!rec.is_object() || rec.value("kind", Json()) != "repair") continue;
      ++repairs;
      if (rec.value("resolved_externally", Json()) == true) ++externally;
      const Json id = rec.value("record_id", Json());
      if (!id.is_string() || !named.count(id.get<std::string>())) ++pending;
    }
    Json last_at;
    if (last) {
      if (std::floor(*last) == *last && std::fabs(*last) < 9e15)
        last_at = static_cast<std::int64_t>(*last);
      else
        last_at = *last;
    }
    return Json{{"ok", true},
                {"schema", 1},
                {"records_total", ledger.records.size()},
                {"repairs", repairs},
                {"verifications", verifications},
                {"pending_verification", pending},
                {"resolved_externally", externally},
                {"verdicts", std::move(verdicts)},
                {"last_verification_at", last_at},
                {"automatic_action", false}};
  } catch (...) {
    return Json{{"ok", false},
                {"reason", "internal_error: " + core::text::error_text(std::current_exception())},
                {"records_total", nullptr},
                {"automatic_action", false}};
  }
}

}  // namespace tavrin::diag::remediation
