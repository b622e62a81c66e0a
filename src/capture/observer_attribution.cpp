/*
 * Measures what each running process costs between two ticks and estimates how the system figures
 * would read without the excluded apps. A pass takes one process walk, compares it with the
 * baselines kept from earlier passes, and yields the top rows plus one running total per excluded
 * app. Those totals and the GPU mapping then go into the adjusted values of a sample, and the
 * report at the end condenses the adjusted values of each stage. Baselines, remembered refusals
 * and the pacing of the listing walk live in the attribution object, so a process needs two walks
 * from the same source before it has a share. A figure that cannot be supported carries a reason
 * in place of a value.
 */
#include "capture/observer_attribution.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <memory>

#include <nlohmann/json.hpp>

#include "capture/observer_common.h"
#include "capture/observer_log.h"
#include "core/log_hook.h"
#include "core/number_format.h"
#include "core/text.h"
#include "observe/proc_snapshot.h"
#include "process/exclusions.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/processes.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::capture::benchmark_observer {

namespace {

using observer_common::append_key;
using observer_common::is_number;
using observer_common::r;
using observer_common::record_of;
using observer_common::steady_s;
using observer_common::what_of_current;

namespace ps = observe::proc_snapshot;

std::string one_decimal(double v) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

// A process's CPU share as a row carries it; an idle process's share needs no rounding.
double rounded_pct(double raw) { return raw == 0.0 ? 0.0 : r(raw, 1); }

// The plain name stands in twice: when the image path is empty, and when no file name can be taken
// from it.
std::string base_name_of(const std::string& image_path, const std::string& name) {
  if (image_path.empty()) return name;
  std::string leaf = platform::winpath::filename(image_path);
  return leaf.empty() ? name : leaf;
}

}  // namespace

// Rule names and walked process names both pass through here before they are compared, so "
// Chrome.EXE " in a rule meets "chrome.exe" in a walk. The sets are searched for exact matches, so
// a change must apply to both sides.
std::string exclusion_key(std::string_view name) { return core::text::lower(core::text::trim_view(name)); }

// A policy handed in takes the place of the live one. Anything that is not a JSON object yields an
// inactive view with no problem set, while an exception yields an inactive view that names the
// problem.
ExclusionView pin_exclusion_view(const std::optional<Json>& policy) {
  ExclusionView view;
  try {
    Json pinned;
    if (policy) {
      pinned = *policy;
    } else {
      to_json(pinned, process::exclusions::policy_snapshot());
    }
    if (!pinned.is_object()) return view;
    const auto rules = pinned.find("rules");
    if (rules != pinned.end() && rules->is_object()) {
      for (const auto& [key, rule] : rules->items()) {
        if (!rule.is_object()) continue;
        const auto n = rule.find("name");
        std::string name = n != rule.end() && n->is_string() ? n->get<std::string>() : std::string();
        // The key of the rule stands in for a missing, non-string or empty name. A name made of
        // blanks does not get that fallback: it trims to nothing below and its rule is skipped.
        if (name.empty()) name = key;
        name = exclusion_key(name);
        if (name.empty()) continue;
        const auto res = rule.find("resource_behavior");
        const auto rep = rule.find("report_behavior");
        // The two behaviours are tested independently, so one rule can put its name in both sets.
        // Any other behaviour value leaves the name out of the set concerned.
        if (res != rule.end() && *res == "exclude_where_possible") view.excluded.insert(name);
        if (rep != rule.end() && *rep == "ignore") view.ignored.insert(name);
      }
    }
    const auto problem = pinned.find("store_problem");
    if (problem != pinned.end() && problem->is_string()) view.store_problem = problem->get<std::string>();
    view.active = !view.excluded.empty() || !view.ignored.empty();
  } catch (...) {
    const std::string why = what_of_current();
    // Names gathered before the exception are thrown away, so a policy read halfway cannot exclude
    // some of its apps and miss the rest.
    view = ExclusionView{};
    view.store_problem = "policy_unavailable";
    log(core::log_hook::Level::warning,
        "benchmark_observer: exclusion policy unavailable (raw-only observation): " + why);
  }
  return view;
}

// Two levels of trust come out of this: `usable` means an object came back at all, `complete` that
// the provider said it covers everything. The GPU subtraction asks for both. A missing or
// non-boolean flag counts as incomplete.
GpuMapping gpu_mapping_of(const CallResult& got) {
  GpuMapping m;
  if (!got.ok || !got.value.is_object()) {
    m.failure = got.ok ? "non-dict per-process GPU reading" : got.reason;
    if (m.failure.empty()) m.failure = "provider unavailable";
    return m;
  }
  m.usable = true;
  const auto complete = got.value.find("complete");
  m.complete = complete != got.value.end() && complete->is_boolean() && complete->get<bool>();
  const auto rows = got.value.find("rows_by_pid");
  if (rows != got.value.end() && rows->is_object()) {
    for (const auto& [key, list] : rows->items()) {
      std::uint64_t pid = 0;
      try {
        pid = std::stoull(key);
      } catch (...) {
        // A key that does not parse as a number loses its rows, so the mapping is marked
        // incomplete, while the other processes are still read.
        m.complete = false;
        continue;
      }
      // The entry is made before the list is looked at, so a process without numeric rows stays in
      // the map with an empty vector. Whoever asks whether there are rows must therefore look into
      // the vectors, not at the size of the map.
      auto& out = m.rows_by_pid[pid];
      if (!list.is_array()) continue;
      for (const auto& v : list)
        if (is_number(v)) out.push_back(v.get<double>());
    }
  }
  return m;
}

// ---- The walks --------------------------------------------------------------------

WalkOutcome ProcessAttribution::listing_walk(bool probe, const Readers& readers) {
  // Records come either from the injected reader or from the system's own process list. `probe`
  // turns on the memory of refused processes and matters for the second source alone, as the first
  // returns before it is consulted.
  WalkOutcome out;
  out.source = kSourceListing;
  if (readers.process_listing) {
    std::vector<ListedProcess> listed;
    try {
      listed = readers.process_listing();
    } catch (...) {
      out.problem = "per-process walk failed: " + what_of_current();
      return out;
    }
    for (auto& p : listed) {
      // Baselines are keyed by pid and creation time together, so an entry without a creation time
      // has no identity to be compared under.
      if (!p.create) continue;
      WalkRecord w;
      w.pid = p.pid;
      w.create = *p.create;
      w.name = p.name;
      w.base_name = base_name_of(p.image_path, p.name);
      w.cpu_s = p.cpu_s;
      w.io = p.io;
      w.rss = p.rss;
      out.records.push_back(std::move(w));
    }
    out.ok = true;
    return out;
  }
  auto& procs = platform::processes();
  auto list = procs.snapshot_processes();
  if (list.error != 0) {
    out.problem = "per-process walk failed: process snapshot failed with error " + std::to_string(list.error);
    return out;
  }
  // Collects the pids of this walk, so that the remembered refusals of departed processes can be
  // dropped at the end.
  std::set<std::uint64_t> seen;
  for (const auto& e : list.value) {
    seen.insert(e.pid);
    WalkRecord w;
    w.pid = e.pid;
    w.name = e.exe_file;
    w.base_name = e.exe_file;
    // A denied identity stays in the walk without counters; it is asked once.
    if (probe) {
      auto cached = denied_.find(e.pid);
      if (cached != denied_.end() && cached->second) {
        out.records.push_back(std::move(w));
        continue;
      }
    }
    auto opened = procs.open_process(platform::process_query_limited_information, e.pid);
    if (opened.error != 0) {
      const bool denied = opened.error == platform::err::access_denied;
      // Only an access refusal is remembered as true. Any other error stores false, so the process
      // is opened again on the next walk if it is still listed.
      if (probe) denied_[e.pid] = denied;
      if (denied) out.records.push_back(std::move(w));
      continue;  // anything else: the process has gone
    }
    if (probe) denied_[e.pid] = false;
    // Shared ownership lets the `read_rss` closure below keep the handle alive after this loop
    // iteration ends; it lasts as long as some copy of that closure does.
    auto handle = std::make_shared<platform::ProcessHandle>(std::move(opened.value));
    const auto times = handle->times();
    if (times.error != 0) {
      // Refused times are treated like a refused open: the record stays, without creation time or
      // counters. Any other error drops it.
      if (times.error == platform::err::access_denied) out.records.push_back(std::move(w));
      continue;
    }
    w.create = static_cast<std::int64_t>(times.value.creation);
    // Process times count in units of 100 ns, so kernel plus user of 25,000,000 is 2.5 seconds.
    w.cpu_s = static_cast<double>(times.value.kernel + times.value.user) / 1e7;
    if (const auto image = handle->image_name(); image.error == 0)
      w.base_name = base_name_of(image.value, e.exe_file);
    if (const auto io = handle->io_counters(); io.error == 0)
      w.io = std::pair{static_cast<std::int64_t>(io.value.read_transfer_count),
                       static_cast<std::int64_t>(io.value.write_transfer_count)};
    // Memory is read on demand: the pass asks for it for excluded processes and for the rows it
    // keeps, which spares the call for the rest of the list.
    w.read_rss = [handle]() -> std::optional<std::uint64_t> {
      const auto m = handle->memory_info();
      if (m.error != 0) return std::nullopt;
      return m.value.working_set_size;
    };
    out.records.push_back(std::move(w));
  }
  // Without this the map would grow with each pid ever met, and a pid that left the list and came
  // back for another process would inherit the old refusal.
  if (probe) std::erase_if(denied_, [&](const auto& d) { return !seen.contains(d.first); });
  out.ok = true;
  return out;
}

WalkOutcome ProcessAttribution::walk(const std::string& backend, const Readers& readers) {
  // An injected listing wins over the backend choice and skips the pacing further down.
  if (readers.process_listing) return listing_walk(false, readers);
  if (backend == kSourceNtquery) {
    WalkOutcome out;
    out.source = kSourceNtquery;
    try {
      ps::ProcessSnapshot snap =
          readers.native_snapshot ? readers.native_snapshot() : ps::snapshot(false, true);
      if (!snap.ok || !snap.processes) {
        out.problem = snap.reason.value_or("process snapshot refused");
      } else {
        out.records.reserve(snap.processes->size());
        for (auto& p : *snap.processes) {
          if (!p.create_ticks) continue;
          WalkRecord w;
          w.pid = p.pid;
          w.create = *p.create_ticks;
          // The walk's name is the image's base name: `base_name` left empty
          // stands for the same. The snapshot is this walk's own: its names move.
          if (p.name) w.name = std::move(*p.name);
          w.cpu_s = p.cpu_s;
          // Reads and writes travel as one pair, so a record with just one of them counts as
          // having no I/O figures.
          if (p.read_bytes && p.write_bytes) w.io = std::pair{*p.read_bytes, *p.write_bytes};
          w.rss = p.rss;
          out.records.push_back(std::move(w));
        }
        out.ok = true;
        return out;
      }
    } catch (...) {
      out.problem = "proc_snapshot raised: " + what_of_current();
    }
    // Reached when the native walk was refused or raised; both ways set `problem`, which the lines
    // below dereference. The first reason is kept and logged once, so a lasting refusal does not
    // write a line per tick, while the counter still shows how often it happened.
    ++fallback_ticks_;
    if (!fallback_reason_) {
      fallback_reason_ = *out.problem;
      log(core::log_hook::Level::info,
          "benchmark_observer: native process walk refused (" + *out.problem + "); listing walk this tick");
    }
    // This fallback runs on the spot: it is neither held back by the pacing below nor counted in
    // it. Its records carry the listing source, which makes the pass start its baselines afresh.
    return listing_walk(true, readers);
  }
  // Pacing of the listing walk: a call that comes too early returns a skipped outcome with the
  // time left in its text. `walk_clock` replaces the steady clock for both readings, so the cost
  // and the due time are on one scale.
  const double now = readers.walk_clock ? readers.walk_clock() : steady_s();
  if (next_walk_at_ && now < *next_walk_at_) {
    ++skipped_walks_;
    WalkOutcome out;
    out.source = kSourceListing;
    out.skipped = true;
    out.problem = std::string(kWalkSkipPrefix) + "the listing walk is held to " +
                  one_decimal(WALK_DUTY_LIMIT * 100.0) + "% of one core; next walk in " +
                  one_decimal(*next_walk_at_ - now) + " s";
    return out;
  }
  WalkOutcome out = listing_walk(true, readers);
  const double cost = std::max(0.0, (readers.walk_clock ? readers.walk_clock() : steady_s()) - now);
  ++listing_walks_;
  // The first walk sets no gap, so the second may follow at the next call and give the pass a pair
  // of readings to compare. From then on each walk sets the gap from its own cost, counted from
  // its start: at a limit of 0.05, a walk of 0.1 s would hold the next one until 2 s after this
  // one began.
  if (listing_walks_ >= 2) {
    min_gap_s_ = cost / WALK_DUTY_LIMIT;
    next_walk_at_ = now + *min_gap_s_;
  }
  return out;
}

void ProcessAttribution::describe(Json& proc) const {
  // The gap stays null until a second paced listing walk has been made, and the fallback reason
  // appears just when a native walk has fallen back.
  proc["fallback_ticks"] = fallback_ticks_;
  proc["walk_skipped_ticks"] = skipped_walks_;
  proc["walk_min_gap_s"] = min_gap_s_ ? Json(r(*min_gap_s_, 3)) : Json(nullptr);
  if (fallback_reason_) proc["fallback_reason"] = *fallback_reason_;
}

// ---- The per-process pass -------------------------------------------------------------

ProcessAttribution::Pass ProcessAttribution::pass(double now, const std::string& backend,
                                                  const ExclusionView& view, int top_n,
                                                  const Readers& readers) {
  // `now` is the caller's time and must come from the same clock on each call, since shares are
  // divided by its difference from the stored baseline. The steady clock read here serves the
  // walk's own cost alone.
  Pass out;
  const bool excluding = !view.excluded.empty();
  // Timed by the steady clock: a walk never waits, so its time bounds its CPU
  // from above without the two thread-time reads a tick that CPU would cost.
  const double began = steady_s();
  WalkOutcome walked = walk(backend, readers);
  walk_s_ += std::max(0.0, steady_s() - began);
  if (!walked.skipped) ++walks_;
  if (walked.ok) {
    // The sources obtain creation and CPU times through different calls, so a difference across a
    // switch would mix two ways of counting. Clearing the baselines costs one pass without shares,
    // in which each process is recorded anew.
    if (last_source_ != walked.source) {
      baselines_.clear();
      if (last_source_)
        log(core::log_hook::Level::info, "benchmark_observer: per-process walk switched " + *last_source_ +
                                             " -> " + walked.source + "; re-priming baselines");
      last_source_ = walked.source;
    }
  } else {
    std::string problem = walked.problem.value_or("unknown error");
    if (!walked.skipped) {
      log(core::log_hook::Level::debug, "benchmark_observer: per-process walk failed: " + problem);
      if (!problem.starts_with("per-process walk failed: ")) problem = "per-process walk failed: " + problem;
    }
    // With exclusions in force, a failed or held walk must be told apart from one that found no
    // excluded app, because the latter would allow a subtraction of zero. The baselines are left
    // alone, so the next good walk measures over the whole longer interval.
    if (excluding)
      out.excluded = Json{{"apps", Json::object()}, {"pending", Json::array()}, {"walk_failed", problem}};
    return out;
  }

  struct Candidate {
    // Points into the walk's records, so that vector must not grow, shrink or move while
    // candidates exist.
    const WalkRecord* record;
    double raw_pct;                 // before rounding
    std::optional<double> cpu_pct;  // rounded to one decimal, once needed
    std::optional<std::int64_t> read;
    std::optional<std::int64_t> write;
  };
  std::vector<Candidate> candidates;
  std::map<std::string, Json> apps;
  std::set<std::string> pending;
  // The baselines of identities this walk does not hold are dropped after it.
  const std::uint64_t pass_number = ++passes_;
  for (const WalkRecord& w : walked.records) {
    try {
      // A reused pid comes with another creation time and so starts without a baseline, instead of
      // being charged the difference from its predecessor.
      const auto id = std::pair{w.pid, w.create};
      const auto b = baselines_.find(id);
      // Marked before the CPU time is checked, so a process whose time is missing in this walk
      // keeps its baseline and can be measured again later.
      if (b != baselines_.end()) b->second.seen = pass_number;
      std::string key;
      bool excluded = false;
      if (excluding) {
        key = exclusion_key(w.name.empty() ? w.base_name : w.name);
        excluded = view.excluded.contains(key);
      }
      if (!w.cpu_s) continue;
      // A copy, because the stored baseline is overwritten right here. It is replaced even if the
      // difference turns out unusable below, so the next pass compares with the newest reading.
      std::optional<Baseline> prev;
      const Baseline fresh{w.io, *w.cpu_s, now, pass_number};
      if (b != baselines_.end()) {
        prev = b->second;
        b->second = fresh;
      } else {
        baselines_.emplace(id, fresh);
      }
      if (!prev) {
        // One newly met process is enough to mark its whole app as pending, even when its other
        // processes were measured. The adjusted values then refuse the sample, as the app's total
        // would fall short.
        if (excluded) pending.insert(key);
        continue;
      }
      const double dt = now - prev->t;
      const double d = *w.cpu_s - prev->cpu_s;
      // Guards the division below against two passes at the same time, and turns away a CPU
      // counter that ran backwards.
      if (dt <= 0 || d < 0) {
        if (excluded) pending.insert(key);
        continue;
      }
      // The share is a percentage of one core: 0.5 s of CPU in 2 s is 25, and a process that keeps
      // four cores busy shows 400.
      Candidate c{&w, d / dt * 100.0, std::nullopt, std::nullopt, std::nullopt};
      if (w.io && prev->io) {
        const std::int64_t rd = w.io->first - prev->io->first;
        const std::int64_t wd = w.io->second - prev->io->second;
        // Both differences are kept or both dropped, so later code may test `read` alone before it
        // uses `write`.
        if (rd >= 0 && wd >= 0) {
          c.read = rd;
          c.write = wd;
        }
      }
      if (excluded) {
        Json& a = apps[key];
        if (a.is_null())
          a = Json{{"pids", Json::array()},  {"cpu_pct", 0.0},   {"rss_mb", 0.0},
                   {"read_bytes", 0},        {"write_bytes", 0}, {"io_incomplete", false},
                   {"rss_incomplete", false}};
        a["pids"].push_back(w.pid);
        // Shares are rounded before they are added, so the app's total agrees with the rows as
        // shown: 12.34 and 0.06 become 12.3 and 0.1, together 12.4.
        c.cpu_pct = rounded_pct(c.raw_pct);
        a["cpu_pct"] = r(a["cpu_pct"].get<double>() + *c.cpu_pct, 1);
        if (!c.read) {
          // The byte totals go on as a partial sum; this flag is what makes the disk adjustment
          // refuse them. The memory flag below works the same way.
          a["io_incomplete"] = true;
        } else {
          a["read_bytes"] = a["read_bytes"].get<std::int64_t>() + *c.read;
          a["write_bytes"] = a["write_bytes"].get<std::int64_t>() + *c.write;
        }
        std::optional<std::uint64_t> rss = w.rss;
        if (!rss && w.read_rss) rss = w.read_rss();
        if (rss)
          a["rss_mb"] = r(a["rss_mb"].get<double>() + static_cast<double>(*rss) / 1e6, 1);
        else
          a["rss_incomplete"] = true;
      }
      candidates.push_back(std::move(c));
    } catch (...) {
      // A record that fails takes no further part; the walk goes on.
    }
  }
  if (excluding) {
    Json apps_json = Json::object();
    for (auto& [name, a] : apps) {
      auto pids = a["pids"].get<std::vector<std::uint64_t>>();
      std::sort(pids.begin(), pids.end());
      a["pids"] = pids;
      apps_json[name] = std::move(a);
    }
    out.excluded =
        Json{{"apps", std::move(apps_json)}, {"pending", Json(std::vector(pending.begin(), pending.end()))}};
  }
  // Runs after the loop has stamped each identity it met, so what falls out here are processes
  // absent from this walk.
  std::erase_if(baselines_, [&](const auto& b) { return b.second.seen != pass_number; });

  // The rows are ranked by their rounded share, ties in walk order. Rounding
  // never reorders two values, so a candidate more than a rounding step
  // below the keep-th largest share can never rank among the kept rows: only
  // the others are rounded and sorted.
  const std::size_t keep = static_cast<std::size_t>(std::max(top_n, 0));
  if (candidates.size() > keep) {
    double cut = -std::numeric_limits<double>::infinity();
    if (keep > 0) {
      std::vector<double> shares;
      shares.reserve(candidates.size());
      for (const Candidate& c : candidates) shares.push_back(c.raw_pct);
      std::nth_element(shares.begin(), shares.begin() + static_cast<std::ptrdiff_t>(keep - 1), shares.end(),
                       std::greater<>());
      // Rounding moves a share by at most 0.05, so two shares that round alike lie no more than
      // 0.1 apart, and 0.2 leaves room to spare. With 5.0 in the last kept place the cut is 4.8: a
      // 4.96 stays, since it rounds to 5.0 and may win the tie by walk order, while a 4.7 cannot
      // reach it.
      cut = shares[keep - 1] - 0.2;
    }
    // With nothing to keep the cut is still minus infinity and would let everything through, hence
    // the separate test for zero.
    std::erase_if(candidates, [&](const Candidate& c) { return keep == 0 || c.raw_pct < cut; });
  }
  for (Candidate& c : candidates)
    if (!c.cpu_pct) c.cpu_pct = rounded_pct(c.raw_pct);
  // Ranked by position, so the candidates themselves are never moved.
  std::vector<std::size_t> order(candidates.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return *candidates[a].cpu_pct > *candidates[b].cpu_pct;
  });
  if (order.size() > keep) order.resize(keep);
  out.top_procs.get_ref<Json::array_t&>().reserve(order.size());
  for (const std::size_t at : order) {
    Candidate& c = candidates[at];
    const WalkRecord& w = *c.record;
    // Read after the ranking, so the cost is paid for kept rows alone. A failed read leaves the
    // field null and keeps the row.
    std::optional<std::uint64_t> rss = w.rss;
    if (!rss && w.read_rss) {
      try {
        rss = w.read_rss();
      } catch (...) {
      }
    }
    // Native records leave `base_name` empty, so their name comes second in line; a process with
    // neither, such as pid 42, is shown as "pid42".
    std::string name = !w.base_name.empty() ? w.base_name
                       : !w.name.empty()    ? w.name
                                            : "pid" + std::to_string(w.pid);
    Json row = record_of(6);
    append_key(row, "pid", w.pid);
    append_key(row, "name", std::move(name));
    append_key(row, "cpu_pct", *c.cpu_pct);
    append_key(row, "rss_mb", rss ? Json(r(static_cast<double>(*rss) / 1e6, 1)) : Json(nullptr));
    append_key(row, "read_bytes", c.read ? Json(*c.read) : Json(nullptr));
    append_key(row, "write_bytes", c.write ? Json(*c.write) : Json(nullptr));
    out.top_procs.push_back(std::move(row));
  }
  return out;
}

// ---- Adjusted values ------------------------------------------------------------------

namespace {

Json absent(std::string reason) { return Json{{"available", false}, {"reason", std::move(reason)}}; }

Json present(double value, const char* method, const char* figure_key, Json figure) {
  return Json{{"available", true}, {"value", value}, {"method", method}, {figure_key, std::move(figure)}};
}

// A block that is missing, is not an object or has no flag counts as unavailable.
bool block_available(const Json& sample, const char* key) {
  const auto b = sample.find(key);
  return b != sample.end() && b->is_object() && b->value("available", false) == true;
}

bool any_flag(const Json& apps, const char* key) {
  for (const auto& [name, a] : apps.items())
    if (a.value(key, false)) return true;
  return false;
}

double sum_of(const Json& apps, const char* key, bool round_each) {
  double total = 0;
  for (const auto& [name, a] : apps.items()) {
    const auto v = a.find(key);
    if (v != a.end() && is_number(*v)) total += v->get<double>();
    if (round_each) total = r(total, 1);
  }
  return total;
}

// A total above the system's figure is refused here, not clamped to zero as for CPU and memory,
// since it proves that the process counters include something other than disk. Of 1,000,000 bytes
// with 300,000 excluded, 700,000 remain; with 1,200,000 excluded there is a reason and no value.
Json adjust_disk(const Json& sample, const Json& apps, const char* key) {
  if (!block_available(sample, "disk")) return absent("raw disk counter delta unavailable this window");
  const Json& raw = sample["disk"][key];
  if (!is_number(raw)) return absent("raw disk counter delta unavailable this window");
  if (any_flag(apps, "io_incomplete"))
    return absent("excluded process io counters unreadable - subtraction unsupported");
  std::int64_t total = 0;
  for (const auto& [name, a] : apps.items()) total += a.value(key, std::int64_t{0});
  const auto raw_bytes = static_cast<std::int64_t>(raw.get<double>());
  if (total > raw_bytes)
    return absent(
        "excluded processes' io_counters delta exceeds the system disk delta (io_counters count ALL I/O, "
        "network/devices included) - no honest disk subtraction exists this window");
  return Json{
      {"available", true},
      {"value", raw_bytes - total},
      {"method",
       "estimate: system disk counter delta minus excluded processes' io_counters deltas (io_counters "
       "count all I/O including network/devices, so this can over-subtract non-disk transfers)"},
      {"excluded_bytes", total}};
}

}  // namespace

Json adjusted_values(const Json& sample, const Json& excluded, const GpuMapping& mapping,
                     const AdjustInputs& inputs) noexcept {
  try {
    std::optional<std::string> partial;
    // A failed walk is looked at first because its `pending` list is empty and would otherwise
    // pass for full coverage.
    if (excluded.contains("walk_failed")) {
      partial = "excluded-app contributions unmeasured this window (" +
                excluded["walk_failed"].get<std::string>() +
                ") - refusing to subtract stale or absent accounting";
    } else if (!excluded.at("pending").empty()) {
      partial = "excluded app present but not yet measured this window (partial coverage)";
    }
    Json out = Json::object();
    if (partial) {
      // Each metric gets its own entry even though the reason is shared, so the report can count
      // this sample as uncovered for each of them.
      for (const char* m : ADJUSTED_METRICS) out[m] = absent(*partial);
      return out;
    }
    const Json& apps = excluded.at("apps");

    const Json& raw_cpu = sample.at("cpu_pct");
    if (!is_number(raw_cpu)) {
      out["cpu_pct"] = absent("raw system cpu unavailable this window");
    } else if (!inputs.logical_processors || *inputs.logical_processors <= 0) {
      out["cpu_pct"] =
          absent("logical core count unavailable - cannot convert per-process cpu to a system share");
    } else {
      // Process shares are percentages of one core, the system figure one of all cores. A sum of
      // 160 on 8 logical processors is 20, which takes a system reading of 55 down to 35. The
      // clamp catches a share that comes out above the system reading.
      const double share =
          r(sum_of(apps, "cpu_pct", false) / static_cast<double>(*inputs.logical_processors), 1);
      out["cpu_pct"] = present(r(std::max(0.0, raw_cpu.get<double>() - share), 1),
                               "measured: system cpu minus excluded processes' own cpu_times deltas",
                               "excluded_pct", share);
    }

    if (!block_available(sample, "mem") || !is_number(sample["mem"]["percent"])) {
      out["mem_percent"] = absent("raw memory reading unavailable");
    } else if (any_flag(apps, "rss_incomplete")) {
      out["mem_percent"] = absent("excluded process RSS unreadable - no honest subtraction possible");
    } else if (!inputs.mem_total || *inputs.mem_total == 0) {
      out["mem_percent"] = absent("total memory unknown - cannot convert RSS to a percent");
    } else {
      const double rss = r(sum_of(apps, "rss_mb", false), 1);
      // `rss_mb` was made with 1,000,000 bytes to the megabyte and has to be turned back the same
      // way: 1,600 MB out of 16,000,000,000 bytes is 10 percent.
      const double pct = rss * 1'000'000.0 / static_cast<double>(*inputs.mem_total) * 100.0;
      out["mem_percent"] =
          present(r(std::max(0.0, sample["mem"]["percent"].get<double>() - pct), 1),
                  "estimate: system percent minus excluded process RSS (shared pages overlap, so this "
                  "over-counts the excluded apps' true footprint)",
                  "excluded_rss_mb", rss);
    }

    // Each direction is judged on its own, so reads can have a value while writes carry a reason.
    out["disk_read_bytes"] = adjust_disk(sample, apps, "read_bytes");
    out["disk_write_bytes"] = adjust_disk(sample, apps, "write_bytes");

    if (!block_available(sample, "gpu") || !is_number(sample["gpu"]["usage_3d_pct"])) {
      out["gpu_3d_pct"] = absent("raw GPU reading unavailable");
    } else if (!mapping.usable) {
      out["gpu_3d_pct"] =
          absent("no reliable per-process GPU engine mapping: " +
                 (mapping.failure.empty() ? std::string("provider unavailable") : mapping.failure));
    } else if (!mapping.complete) {
      out["gpu_3d_pct"] =
          absent("per-process GPU engine mapping incomplete - refusing to subtract a partial attribution");
    } else {
      const double raw = sample["gpu"]["usage_3d_pct"].get<double>();
      bool any_rows = false;
      for (const auto& [pid, rows] : mapping.rows_by_pid) any_rows = any_rows || !rows.empty();
      // Missing rows contradict the raw reading only when that is above zero. An idle GPU without
      // rows passes on and gives 0.
      if (!any_rows && raw > 0) {
        out["gpu_3d_pct"] = absent(
            "per-process engine rows empty while raw GPU usage is nonzero - attribution unavailable this "
            "window");
      } else {
        std::set<std::uint64_t> ids;
        for (const auto& [name, a] : apps.items())
          for (const auto& pid : a.at("pids")) ids.insert(pid.get<std::uint64_t>());
        // Utilization is a maximum over engine rows, so it is recomputed without the excluded
        // processes, not subtracted. If an excluded process sits at 70 and the busiest other one
        // at 25, a raw 70 becomes 25, where a subtraction would give 0. Capping at `raw` keeps the
        // result from exceeding the system's own reading.
        double others = 0, mine = 0;
        for (const auto& [pid, rows] : mapping.rows_by_pid) {
          double& top = ids.contains(pid) ? mine : others;
          for (double v : rows) top = std::max(top, v);
        }
        out["gpu_3d_pct"] =
            present(r(std::max(0.0, std::min(others, raw)), 1),
                    "measured: max GPU 3D engine utilization over rows not attributed to excluded PIDs (same "
                    "max-over-engine-rows semantics as the raw reading)",
                    "excluded_max_pct", r(mine, 1));
      }
    }
    return out;
  } catch (...) {
    const std::string why = what_of_current();
    // Building the message can throw as well, and an exception leaving a noexcept function would
    // end the program, so the last resort is a null value.
    try {
      log(core::log_hook::Level::warning, "benchmark_observer: adjusted-value computation failed: " + why);
      return absent("adjustment computation failed: " + why);
    } catch (...) {
      return Json();
    }
  }
}

// ---- Statistics and the exclusion report ----------------------------------------------

std::optional<Json> statistics(const std::vector<Json>& values) {
  // Values that are not numbers are passed over, so `n` counts the figures used, which may be
  // fewer than were given.
  std::vector<double> v;
  v.reserve(values.size());
  for (const auto& x : values)
    if (is_number(x)) v.push_back(x.get<double>());
  if (v.empty()) return std::nullopt;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  double sum = 0;
  for (double x : v) sum += x;
  const double median = n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  // The index is cut down to a whole number: 100 values give index 95, and 20 values give 19, the
  // largest one.
  const double p95 = v[std::min(n - 1, 95 * n / 100)];
  return Json{{"mean", r(sum / static_cast<double>(n), 2)},
              {"median", r(median, 2)},
              {"p95", r(p95, 2)},
              {"max", r(v.back(), 2)},
              {"n", n}};
}

Json exclusion_report(const ExclusionView& view, const StageGroups& groups, bool reduced_by_ignore) {
  Json adjusted_stages = Json::object();
  Json contamination = Json::array();
  if (!view.excluded.empty()) {
    for (const auto& [stage, samples] : groups) {
      Json stage_entry = Json::object();
      for (const char* metric : ADJUSTED_METRICS) {
        std::vector<const Json*> entries;
        for (const Json* s : samples) {
          const auto adj = s->find("adjusted");
          if (adj == s->end() || !adj->is_object()) continue;
          const auto v = adj->find(metric);
          if (v != adj->end() && v->is_object()) entries.push_back(&*v);
        }
        // A metric that no sample of the stage has an entry for shows up neither as adjusted nor
        // as contamination.
        if (entries.empty()) continue;
        std::vector<Json> values;
        std::vector<std::string> reasons;
        std::optional<Json> method;
        std::size_t unavailable = 0;
        for (const Json* e : entries) {
          if (e->value("available", false) == true) {
            values.push_back(e->value("value", Json()));
            // The method text is taken from the first available entry and stands for the whole
            // stage.
            if (!method) method = e->value("method", Json());
          } else {
            ++unavailable;
            const auto why = e->find("reason");
            if (why != e->end() && why->is_string() &&
                std::find(reasons.begin(), reasons.end(), why->get<std::string>()) == reasons.end())
              reasons.push_back(why->get<std::string>());
          }
        }
        // Coverage is the part of the entries that had a value: 45 of 50 is 0.9. It is rounded
        // before the comparison with the minimum, so the figure in the report is the one the
        // decision was made on.
        const double coverage =
            r(static_cast<double>(values.size()) / static_cast<double>(entries.size()), 3);
        std::optional<Json> stats = values.empty() ? std::nullopt : statistics(values);
        // Each metric ends in one of two places: statistics when coverage suffices, otherwise a
        // contamination record. Statistics from too few samples are dropped, not shown with a
        // warning.
        if (stats && coverage >= ADJUST_COVERAGE_MIN) {
          (*stats)["method"] = method.value_or(Json());
          (*stats)["coverage"] = coverage;
          stage_entry[metric] = std::move(*stats);
          continue;
        }
        // Sorted so that the text does not depend on the order in which the samples met their
        // reasons. At most two of the distinct reasons are quoted, while the count before them
        // covers all the unavailable samples.
        std::sort(reasons.begin(), reasons.end());
        std::string reason = "adjusted values unsupported in " + std::to_string(unavailable) + " of " +
                             std::to_string(entries.size()) + " samples";
        if (!reasons.empty()) {
          reason += " (" + reasons[0];
          if (reasons.size() > 1) reason += "; " + reasons[1];
          reason += ")";
        }
        reason += " - raw values apply, and excluded-app activity may still be present in them";
        contamination.push_back(Json{
            {"stage", stage}, {"metric", metric}, {"coverage", coverage}, {"reason", std::move(reason)}});
      }
      // A stage without a single supported metric is left out here; its contamination records
      // still name it.
      if (!stage_entry.empty()) adjusted_stages[stage] = std::move(stage_entry);
    }
  }
  // Excluded apps are listed by name, ignored ones just by their number. These fields are filled
  // even when nothing is excluded, with the stage and contamination containers then empty.
  Json report = Json::object();
  report["resource_excluded"] = std::vector(view.excluded.begin(), view.excluded.end());
  report["ignore_rules"] = view.ignored.size();
  report["attribution_reduced_by_ignore_rule"] = reduced_by_ignore;
  report["store_problem"] = view.store_problem ? Json(*view.store_problem) : Json(nullptr);
  report["adjusted_stages"] = std::move(adjusted_stages);
  report["adjust_coverage_min"] = ADJUST_COVERAGE_MIN;
  report["contamination"] = std::move(contamination);
  report["never_adjusted"] =
      Json{{"temperatures", "temperatures are physical sensor readings - no per-process attribution exists"},
           {"frame_timings",
            "frame timings measure the whole present pipeline - no per-process attribution exists"},
           {"network_latency_loss", "network latency/jitter/loss have no per-process attribution"},
           {"network_bytes",
            "system network byte/packet counters have no reliable per-process attribution on Windows"}};
  report["note"] =
      "Raw measurements above are untouched. Adjusted values estimate the system WITHOUT the "
      "resource-excluded "
      "apps and are only emitted where the subtraction is technically supportable with sufficient coverage; "
      "everywhere else the raw data applies and contamination is recorded.";
  if (reduced_by_ignore)
    report["ignore_note"] =
        "An ignore rule removed one or more running apps from the top-process list - attribution is reduced, "
        "and "
        "a real contributor may be missing from it.";
  return report;
}

}  // namespace tavrin::capture::benchmark_observer
