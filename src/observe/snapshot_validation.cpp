// The layout self-check of the native process snapshot, its fallback from the
// general process list, and the top-N CPU sampler.
#include "observe/snapshot_validation.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <stdexcept>

#include "core/log_hook.h"
#include "core/text.h"
#include "observe/process_list.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/processes.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::observe::proc_snapshot {

namespace {

// Certifies the decoder of the native process list against independent readings, then keeps the
// outcome and the proven reader in one shared, locked state. The probe builds a reader, runs it
// through the gates in order and stops at the first that fails; its record answers later questions
// until a reset, a forced run or a change of platform. A second path builds snapshots of the same
// shape from the general process list. The sampler at the end consumes either kind, remembering
// the counters of the last good snapshot so that two samples in a row yield CPU and I/O
// differences.
constexpr std::uint64_t kRssAbsTol = 1048576;
constexpr double kRssRelTol = 0.25;
constexpr double kCpuAbsTol = 0.05;
// Used only against the general list, whose creation time is compared as floating-point seconds;
// the kernel32 gate compares whole ticks and needs no tolerance.
constexpr double kCreateTolS = 0.01;
constexpr std::size_t kMaxExamples = 5;

// The one copy of what the probe learned. The lock guards the other three fields, and the reader
// is set only while the probe record says available.
struct ModuleState {
  std::mutex lock;
  std::uint64_t installation = 0;
  std::optional<ProbeRecord> probe;
  std::unique_ptr<NtProcReader> reader;
};

// The state is allocated once and never deleted, so code that runs during static destruction still
// finds a live mutex and reader.
ModuleState& state() {
  static ModuleState* s = new ModuleState;  // lives as long as the process
  return *s;
}

// What was cached belongs to the platform it was read from.
void forget_other_platform(ModuleState& s) {
  // The caller must already hold the lock, because this may destroy the reader another thread
  // would be using. An unchanged installation number leaves the cache as it is.
  const std::uint64_t now = platform::installation();
  if (s.installation == now) return;
  s.installation = now;
  s.probe.reset();
  s.reader.reset();
}

// Scales, rounds halves away from zero and scales back: 12.345 with one place becomes 123.45, then
// 123, then 12.3.
double round_places(double v, int places) {
  const double f = std::pow(10.0, places);
  return std::round(v * f) / f;
}

// The bounded print cuts an extremely large value to fit the buffer instead of running past it.
std::string fixed3(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.3f", v);
  return buf;
}

// Joins at most the first `most` parts, with the separator only between them; parts beyond the
// limit are dropped without a mark.
std::string join(const std::vector<std::string>& parts, const std::string& sep, std::size_t most = SIZE_MAX) {
  std::string out;
  for (std::size_t i = 0; i < parts.size() && i < most; ++i) out += (i ? sep : "") + parts[i];
  return out;
}

// Turns nanoseconds since 1970 into FILETIME ticks of 100 ns counted from 1601. One second after
// the 1970 epoch is 10000000 ticks plus the offset, 116444736010000000.
std::int64_t now_ticks() { return platform::clock().wall_ns() / 100 + 116444736000000000LL; }

using core::text::lower;

// The map points into the given vector, which must outlive it and must not be resized meanwhile.
// If a pid occurs twice the first record wins.
std::map<std::uint64_t, const ProcessRecord*> by_pid(const std::vector<ProcessRecord>& records) {
  std::map<std::uint64_t, const ProcessRecord*> m;
  for (const auto& r : records) m.emplace(r.pid, &r);
  return m;
}

// A snapshot for the self-check: the records, or the problem.
std::optional<std::string> take(NtProcReader& reader, std::vector<ProcessRecord>& out) {
  // Reads the reader directly rather than through anything that locks: the probe holds the module
  // lock during the self-check, and the mutex is not recursive. On a problem `out` keeps its old
  // content.
  auto r = reader.read(false);
  if (r.error) return *r.error;
  if (r.walk.problem) return *r.walk.problem;
  out = std::move(r.walk.records);
  return std::nullopt;
}

}  // namespace

Json ProbeRecord::to_json() const {
  Json j = Json::object();
  j["available"] = available;
  j["reason"] = reason ? Json(*reason) : Json(nullptr);
  j["detail"] = detail;
  j["elapsed_ms"] = elapsed_ms;
  return j;
}

// The mutex is not recursive and the probe, its shortcuts and the reset take it themselves, so a
// thread already holding it must not call them.
std::mutex& module_lock() { return state().lock; }

// The pointer is good only while the caller holds the lock; a reset, a forced probe or a platform
// change destroys the reader. It does not start a probe, so null also means that none has run yet.
NtProcReader* validated_reader() {
  ModuleState& s = state();
  forget_other_platform(s);
  return s.reader.get();
}

bool agrees(double x, double a, double b, double abs_tol, double rel_tol) {
  const double pad = std::max(abs_tol, rel_tol * std::max({std::fabs(a), std::fabs(b), 1.0}));
  return x >= std::min(a, b) - pad && x <= std::max(a, b) + pad;
}

// A record without a name or a session gets no exemption, so an unknown value cannot excuse a peak
// below the current working set.
bool peak_rss_exempt(const ProcessRecord& r) {
  if (!r.name) return false;
  const std::string n = lower(*r.name);
  const bool named = n == "secure system" || n == "registry" || n == "memory compression";
  return named && r.ppid == SYSTEM_PID && r.session && *r.session == 0 && r.pid > SYSTEM_PID;
}

// Returns an empty list when every rule holds. Optional fields are tested only when present, so a
// missing value is no problem here, but a snapshot without records is.
std::vector<std::string> internal_consistency(const std::vector<ProcessRecord>& records, std::int64_t now) {
  if (records.empty()) return {"snapshot decoded zero entries"};
  std::vector<std::string> problems;
  for (const auto& r : records) {
    if (problems.size() >= 8) break;
    const std::string who = "pid " + std::to_string(r.pid);
    if (r.pid > 4294967295ull) problems.push_back("implausible pid " + std::to_string(r.pid));
    if (r.peak_rss && r.rss && *r.peak_rss < *r.rss && !peak_rss_exempt(r))
      problems.push_back(who + ": peak_rss < rss");
    if (r.cpu_s && *r.cpu_s < 0) problems.push_back(who + ": negative cpu time");
    if (r.threads && *r.threads > 100000)
      problems.push_back(who + ": implausible thread count " + std::to_string(*r.threads));
    // Zero is accepted as "no creation time"; a negative or future value points at a misread
    // field. `now` must be read after the snapshot, or a process started just before it would seem
    // to come from the future.
    if (r.create_ticks && *r.create_ticks != 0 && !(*r.create_ticks > 0 && *r.create_ticks <= now))
      problems.push_back(who + ": create time out of range");
  }
  // The cap is tested before each record, and one record can add five problems, so seven may grow
  // to twelve before this trims them to eight. The System check below comes after the trim and is
  // therefore not lost from the list.
  if (problems.size() > 8) problems.resize(8);
  const bool system =
      std::any_of(records.begin(), records.end(), [](const auto& r) { return r.pid == SYSTEM_PID; });
  if (!system) problems.push_back("no pid 4 (System) in the snapshot - pid field suspect");
  return problems;
}

// Returns nothing for pid 0, for a pid that does not fit 32 bits and for a process that cannot be
// opened. A failed query on an open handle only leaves its own fields empty.
std::optional<K32Reading> k32_probe(std::uint64_t pid) {
  if (pid == 0 || pid > 0xFFFFFFFFull) return std::nullopt;
  auto& procs = platform::processes();
  const auto id = static_cast<std::uint32_t>(pid);
  K32Reading r;
  r.pid = pid;
  // The fuller access is tried first. Processes that refuse it may still grant the limited right,
  // which is why a second open follows before giving up.
  auto h = procs.open_process(platform::process_query_information | 0x0010 /* PROCESS_VM_READ */, id);
  if (!h.ok()) {
    h = procs.open_process(platform::process_query_limited_information, id);
    if (!h.ok()) return std::nullopt;
    r.limited = true;
  }
  if (auto t = h.value.times(); t.ok()) {
    r.create_ticks = static_cast<std::int64_t>(t.value.creation);
    r.kernel_s = static_cast<double>(t.value.kernel) / TICKS_PER_S;
    r.user_s = static_cast<double>(t.value.user) / TICKS_PER_S;
    r.cpu_s = *r.kernel_s + *r.user_s;
  }
  auto m = h.value.memory_info();
  // Any error other than "invalid function" still proves that the memory call exists. The
  // self-check uses this to demand at least one RSS match only where such a reading was possible
  // at all.
  r.memory_export = m.ok() || m.error != platform::err::invalid_function;
  if (m.ok()) {
    r.rss = m.value.working_set_size;
    r.peak_rss = m.value.peak_working_set_size;
    r.vms = m.value.pagefile_usage;
  }
  return r;  // the handle closes here on every path
}

// Walks the gates in the order the self-check runs them, so the first failure is the one that
// stopped it. A gate that was not reached is null, neither string nor object, and is passed over.
// A string means the gate could not run its comparison; an object carries a verdict and examples.
std::string first_failure_text(const Json& d) {
  if (d.contains("static_offsets") && d["static_offsets"] != "ok")
    return "static offsets: " + d["static_offsets"].get<std::string>();
  if (d.contains("consistency") && d["consistency"].is_string()) {
    const std::string c = d["consistency"].get<std::string>();
    if (c.rfind("ok", 0) != 0) return "internal consistency: " + c;
  }
  for (const char* key : {"kernel32", "process_list"}) {
    if (!d.contains(key)) continue;
    const Json& g = d[key];
    if (g.is_string()) return std::string(key) + ": " + g.get<std::string>();
    if (g.is_object() && g.value("verdict", std::string()) != "ok") {
      std::string text = std::string(key) + ": " + g.value("verdict", std::string());
      std::vector<std::string> examples;
      for (const auto& e : g.value("examples", Json::array())) examples.push_back(e.get<std::string>());
      if (!examples.empty()) text += " (" + join(examples, "; ") + ")";
      return text;
    }
  }
  return "unspecified";
}

// Each failing gate returns at once, leaving the later entries null. The reader must decode four
// snapshots without a problem, A and B around the kernel32 readings, C and D around the list
// readings.
std::pair<bool, Json> validate(NtProcReader& reader, int sample_n) {
  Json d = Json::object();
  d["static_offsets"] = "ok";
  d["consistency"] = nullptr;
  d["kernel32"] = nullptr;
  d["process_list"] = nullptr;
  if (auto problems = check_layout(); !problems.empty()) {
    d["static_offsets"] = join(problems, "; ");
    return {false, d};
  }

  // Internal consistency of snapshot A.
  std::vector<ProcessRecord> a;
  if (auto problem = take(reader, a)) {
    d["consistency"] = "first snapshot did not decode cleanly: " + *problem;
    return {false, d};
  }
  if (auto problems = internal_consistency(a, now_ticks()); !problems.empty()) {
    d["consistency"] = join(problems, "; ", 6);
    return {false, d};
  }
  d["consistency"] = "ok (" + std::to_string(a.size()) + " processes)";

  // Candidates: this program, then the largest working sets.
  const std::uint64_t own = platform::processes().current_process_id();
  // This process goes first because it can be expected to open its own handle. With a sample of 14
  // there are at most 15 candidates.
  std::vector<std::uint64_t> candidates = {own};
  std::vector<const ProcessRecord*> big;
  for (const auto& r : a)
    if (r.pid > SYSTEM_PID && r.pid != own) big.push_back(&r);
  // A missing working set counts as zero and sorts last; equal sizes keep the snapshot's order.
  std::stable_sort(big.begin(), big.end(),
                   [](const auto* x, const auto* y) { return x->rss.value_or(0) > y->rss.value_or(0); });
  for (std::size_t i = 0; i < big.size() && static_cast<int>(i) < sample_n; ++i)
    candidates.push_back(big[i]->pid);

  // The kernel32 gate, bracketed by snapshots A and B.
  std::vector<K32Reading> readings;
  bool memory_export = false;
  for (std::uint64_t pid : candidates) {
    try {
      if (auto r = k32_probe(pid)) {
        readings.push_back(*r);
        memory_export = memory_export || r->memory_export;
      }
    } catch (...) {
      // an error counts as no reading
    }
  }
  // Snapshot B has to follow the last kernel32 reading. CPU time only grows, so a reading taken
  // after B could lie above both ends of the bracket.
  std::vector<ProcessRecord> b;
  if (auto problem = take(reader, b)) {
    d["kernel32"] = "second snapshot did not decode cleanly: " + *problem;
    return {false, d};
  }
  {
    const auto in_a = by_pid(a), in_b = by_pid(b);
    int agreed = 0, disagreed = 0, f_create = 0, f_cpu = 0, f_rss = 0;
    std::vector<std::string> examples;
    auto example = [&](std::string e) {
      if (examples.size() < kMaxExamples) examples.push_back(std::move(e));
    };
    for (const auto& r : readings) {
      auto ia = in_a.find(r.pid), ib = in_b.find(r.pid);
      // A process seen in only one of the two snapshots has no bracket, so it counts neither for
      // nor against.
      if (ia == in_a.end() || ib == in_b.end()) continue;
      const ProcessRecord& ra = *ia->second;
      const ProcessRecord& rb = *ib->second;
      const std::string who = "pid " + std::to_string(r.pid);
      bool compared = false, bad = false;
      if (r.create_ticks && ra.create_ticks) {
        compared = true;
        // Creation time does not change during a process's life and both sides hold raw ticks, so
        // only exact equality counts.
        if (*r.create_ticks == *ra.create_ticks) {
          ++f_create;
        } else {
          bad = true;
          example(who + ": create ticks " + std::to_string(*ra.create_ticks) + " vs k32 " +
                  std::to_string(*r.create_ticks));
        }
      }
      if (r.cpu_s && ra.cpu_s && rb.cpu_s) {
        compared = true;
        if (agrees(*r.cpu_s, *ra.cpu_s, *rb.cpu_s, kCpuAbsTol)) {
          ++f_cpu;
        } else {
          bad = true;
          example(who + ": cpu_s " + fixed3(*ra.cpu_s) + "/" + fixed3(*rb.cpu_s) + " vs k32 " +
                  fixed3(*r.cpu_s));
        }
      }
      if (r.rss && ra.rss && rb.rss) {
        compared = true;
        if (agrees(static_cast<double>(*r.rss), static_cast<double>(*ra.rss), static_cast<double>(*rb.rss),
                   static_cast<double>(kRssAbsTol), kRssRelTol)) {
          ++f_rss;
        } else {
          bad = true;
          example(who + ": rss " + std::to_string(*ra.rss) + "/" + std::to_string(*rb.rss) + " vs k32 " +
                  std::to_string(*r.rss));
        }
      }
      // Without one field present on all sides nothing was proven, so the process must not raise
      // the agreed count.
      if (!compared) continue;
      bad ? ++disagreed : ++agreed;
    }
    std::string verdict = "ok";
    // One disagreeing process fails the gate, however many agree.
    if (disagreed > 0) {
      verdict = "FAIL - independent source disagrees";
    } else if (agreed < MIN_K32_AGREE || f_create < MIN_K32_AGREE) {
      // Creation time needs its own minimum because a process can agree on CPU or RSS alone. With
      // five processes agreed but only two creation matches, the smaller number, 2, is below the
      // required 3 and is the one reported.
      verdict = "FAIL - only " + std::to_string(std::min(agreed, f_create)) +
                " processes cross-checked (need " + std::to_string(MIN_K32_AGREE) +
                "); cannot certify the layout";
    } else if (memory_export && f_rss == 0) {
      verdict = "FAIL - no process yielded an independent RSS reading";
    }
    Json g = Json::object();
    g["agreed"] = agreed;
    g["disagreed"] = disagreed;
    g["fields"] = Json{{"create", f_create}, {"cpu", f_cpu}, {"rss", f_rss}};
    g["examples"] = examples;
    g["verdict"] = verdict;
    d["kernel32"] = g;
    if (verdict != "ok") return {false, d};
  }

  // The process-list gate, bracketed by snapshots C and D.
  auto walk = platform::processes().snapshot_processes();
  if (!walk.ok()) {
    d["process_list"] =
        "the general process list is unavailable: its walk failed with error " + std::to_string(walk.error);
    return {false, d};
  }
  std::vector<ProcessRecord> c;
  if (auto problem = take(reader, c)) {
    d["process_list"] = "third snapshot did not decode cleanly: " + *problem;
    return {false, d};
  }
  std::map<std::uint64_t, std::string> names;
  // Names come from this walk, not from the per-process readings below, and are later compared
  // with snapshot C alone.
  for (const auto& w : walk.value) names.emplace(w.pid, w.exe_file);
  std::vector<process_list::Entry> listed;
  for (std::uint64_t pid : candidates) {
    if (pid > 0xFFFFFFFFull) continue;
    try {
      listed.push_back(process_list::read_process(static_cast<std::uint32_t>(pid)));
    } catch (...) {
      // an error counts as no reading
    }
  }
  std::vector<ProcessRecord> dd;
  if (auto problem = take(reader, dd)) {
    d["process_list"] = "fourth snapshot did not decode cleanly: " + *problem;
    return {false, d};
  }
  // An absent or zero count skips the size comparison below instead of failing the gate.
  const auto list_count = process_list::count();
  {
    const auto in_c = by_pid(c), in_d = by_pid(dd);
    int agreed = 0, disagreed = 0, f_create = 0, f_cpu = 0, f_rss = 0, f_name = 0;
    std::vector<std::string> examples;
    auto example = [&](std::string e) {
      if (examples.size() < kMaxExamples) examples.push_back(std::move(e));
    };
    for (const auto& e : listed) {
      auto ic = in_c.find(e.pid), id = in_d.find(e.pid);
      if (ic == in_c.end() || id == in_d.end()) continue;
      const ProcessRecord& rc = *ic->second;
      const ProcessRecord& rd = *id->second;
      const std::string who = "pid " + std::to_string(e.pid);
      bool compared = false, bad = false;
      if (e.create_time && rc.create_time) {
        compared = true;
        // Both times are floating-point seconds, so a difference up to a hundredth of a second is
        // taken as equal.
        if (std::fabs(*e.create_time - *rc.create_time) <= kCreateTolS) {
          ++f_create;
        } else {
          bad = true;
          example(who + ": create_time " + fixed3(*rc.create_time) + " vs list " + fixed3(*e.create_time));
        }
      }
      if (e.user_s && e.kernel_s && rc.cpu_s && rd.cpu_s) {
        compared = true;
        const double x = *e.user_s + *e.kernel_s;
        if (agrees(x, *rc.cpu_s, *rd.cpu_s, kCpuAbsTol)) {
          ++f_cpu;
        } else {
          bad = true;
          example(who + ": cpu_s " + fixed3(*rc.cpu_s) + "/" + fixed3(*rd.cpu_s) + " vs list " + fixed3(x));
        }
      }
      if (e.rss && rc.rss && rd.rss) {
        compared = true;
        if (agrees(static_cast<double>(*e.rss), static_cast<double>(*rc.rss), static_cast<double>(*rd.rss),
                   static_cast<double>(kRssAbsTol), kRssRelTol)) {
          ++f_rss;
        } else {
          bad = true;
          example(who + ": rss " + std::to_string(*rc.rss) + "/" + std::to_string(*rd.rss) + " vs list " +
                  std::to_string(*e.rss));
        }
      }
      if (auto n = names.find(e.pid); n != names.end() && rc.name) {
        compared = true;
        // Case is ignored, but an empty name from the walk counts as a disagreement when the
        // snapshot has one.
        if (!n->second.empty() && platform::winpath::iequals(n->second, *rc.name)) {
          ++f_name;
        } else {
          bad = true;
          example(who + ": name " + *rc.name + " vs list " + (n->second.empty() ? "(empty)" : n->second));
        }
      }
      if (!compared) continue;
      bad ? ++disagreed : ++agreed;
    }
    std::string verdict = "ok";
    if (disagreed > 0) {
      verdict = "FAIL - the general process list disagrees";
    } else if (agreed < MIN_LIST_AGREE) {
      verdict = "FAIL - only " + std::to_string(agreed) + " processes compared (need " +
                std::to_string(MIN_LIST_AGREE) + ")";
    } else if (list_count && *list_count > 0) {
      // The two totals are taken at different moments, so some drift is allowed. A list count of
      // 200 allows a gap of 50, so 150 to 250 snapshot records pass; a count of 20 would allow 5
      // by the quarter, and the floor raises that to 10.
      const double allowed = std::max(10.0, 0.25 * static_cast<double>(*list_count));
      const double gap = std::fabs(static_cast<double>(c.size()) - static_cast<double>(*list_count));
      if (gap > allowed)
        verdict = "FAIL - the snapshot holds " + std::to_string(c.size()) +
                  " processes but the general process list counts " + std::to_string(*list_count);
    }
    Json g = Json::object();
    g["agreed"] = agreed;
    g["disagreed"] = disagreed;
    g["fields"] = Json{{"create", f_create}, {"cpu", f_cpu}, {"rss", f_rss}, {"name", f_name}};
    g["examples"] = examples;
    g["nt_process_count"] = c.size();
    g["process_list_count"] = list_count ? Json(*list_count) : Json(nullptr);
    g["verdict"] = verdict;
    d["process_list"] = g;
    if (verdict != "ok") return {false, d};
  }
  return {true, d};
}

// The lock is held for the whole check, so threads asking at the same time wait for one result
// instead of each running their own.
ProbeRecord probe(bool force) {
  ModuleState& s = state();
  std::lock_guard lk(s.lock);
  forget_other_platform(s);
  // A cached failure is returned just like a success; only `force`, a reset or a new platform
  // leads to another attempt.
  if (s.probe && !force) return *s.probe;
  const auto started = std::chrono::steady_clock::now();
  std::optional<std::string> reason;
  Json detail = Json::object();
  std::unique_ptr<NtProcReader> reader;
  // These facilities are confirmed before anything below uses them; the clock is among them
  // because the creation-time check needs the current time.
  const bool facilities = platform::installed() && platform::current().system &&
                          platform::current().processes && platform::current().clock;
  if (!facilities) {
    reason = "proc_snapshot is Windows-only: this platform has no native process facilities";
  } else if (sizeof(void*) != 8) {
    // An unreadable version is not a reason to refuse; the layout checks then decide alone.
    reason = "proc_snapshot needs a 64-bit build: the SYSTEM_PROCESS_INFORMATION layout is the 64-bit one";
  } else if (auto v = platform::system().rtl_get_version(); v.ok() && v.value.major < 6) {
    reason = "Windows " + std::to_string(v.value.major) + "." + std::to_string(v.value.minor) +
             " predates the Vista+ SYSTEM_PROCESS_INFORMATION layout";
  }
  if (!reason) {
    try {
      reader = std::make_unique<NtProcReader>();
    } catch (const std::exception& e) {
      reason = e.what();
    }
  }
  if (!reason) {
    try {
      auto [ok, d] = validate(*reader);
      detail = std::move(d);
      if (!ok) reason = "layout self-check failed: " + first_failure_text(detail);
    } catch (const std::exception& e) {
      detail = Json::object();
      reason = std::string("layout self-check raised: ") + e.what();
    }
  }
  ProbeRecord rec;
  rec.available = !reason;
  rec.reason = reason;
  rec.detail = std::move(detail);
  rec.elapsed_ms = round_places(
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count(), 3);
  // A failed run stores null, which also discards a reader that an earlier run had validated.
  s.reader = reason ? nullptr : std::move(reader);
  if (reason) {
    core::log_hook::emit(core::log_hook::Level::info, "proc_snapshot",
                         "proc_snapshot: fast path unavailable - " + *reason);
  } else {
    char ms[32];
    std::snprintf(ms, sizeof ms, "%.1f", rec.elapsed_ms);
    core::log_hook::emit(
        core::log_hook::Level::info, "proc_snapshot",
        std::string("proc_snapshot: NtQuerySystemInformation path validated in ") + ms + " ms");
  }
  s.probe = rec;
  return rec;
}

// The first call runs the whole self-check and can take correspondingly long; later calls read the
// cached record.
bool available() { return probe().available; }
std::optional<std::string> why_not() { return probe().reason; }
ProbeRecord status() { return probe(); }

void reset() {
  ModuleState& s = state();
  std::lock_guard lk(s.lock);
  s.probe.reset();
  s.reader.reset();
}

// --- the fallback --------------------------------------------------------------------------

ProcessSnapshot fallback_snapshot() {
  // Standard exceptions from the list become a failure snapshot, so callers test one result
  // instead of also catching.
  try {
    if (!platform::installed() || !platform::current().processes)
      return failure("fast path unavailable and the general process list is not available on this platform");
    process_list::Listing listing = process_list::enumerate();
    if (!listing.ok)
      return failure(
          "fast path unavailable and the general process list failed: its walk stopped with error " +
          std::to_string(listing.error));
    std::vector<ProcessRecord> records;
    for (auto& e : listing.entries) {
      ProcessRecord r;
      r.form = ProcessRecord::Form::process_list;
      r.source = "process_list";
      r.pid = e.pid;
      r.ppid = e.ppid;
      r.name = e.name;
      r.missing = e.missing;
      if (auto m = e.missing.find("name"); m != e.missing.end()) r.name_reason = m->second;
      // Ticks are computed from seconds in floating point. The same creation time gives the same
      // ticks each time, which keeps a process's identity stable between fallback snapshots.
      if (e.create_time)
        r.create_ticks = static_cast<std::int64_t>((*e.create_time + EPOCH_DELTA) * TICKS_PER_S);
      r.create_time = e.create_time;
      r.threads = e.threads;
      // A total from only one half would understate CPU time, so all three values stay empty
      // unless both halves were read.
      if (e.user_s && e.kernel_s) {
        r.user_s = e.user_s;
        r.kernel_s = e.kernel_s;
        r.cpu_s = *e.user_s + *e.kernel_s;
      }
      r.rss = e.rss;
      r.vms = e.vms;
      r.read_bytes = e.read_bytes;
      r.write_bytes = e.write_bytes;
      r.read_count = e.read_count;
      r.write_count = e.write_count;
      records.push_back(std::move(r));
    }
    if (records.empty())
      return failure(
          "the general process list produced no processes - impossible on a live system, treating as a "
          "failed walk");
    return success(std::move(records), "process_list");
  } catch (const std::exception& e) {
    return failure(std::string("fast path unavailable and the general process list failed: ") + e.what());
  }
}

// --- the top-N sampler ---------------------------------------------------------------------

ProcSampler::ProcSampler(int top_n, Clock clock, bool allow_fallback)
    : top_n_(top_n), clock_(std::move(clock)), allow_fallback_(allow_fallback) {
  if (!clock_) clock_ = [] { return static_cast<double>(platform::clock().monotonic_ns()) / 1e9; };
}

ProcSampler::Sample ProcSampler::sample() {
  // The clock is read before the snapshot, so the time the snapshot takes falls into the interval
  // of the following sample.
  const double now = clock_();
  return sample_at(snapshot(allow_fallback_), now);
}

ProcSampler::Sample ProcSampler::sample_from(const ProcessSnapshot& snap) {
  // The time is that of this call, not of the snapshot, so a snapshot should be handed over soon
  // after it was taken.
  return sample_at(snap, clock_());
}

// A failed snapshot returns before the remembered counters are touched. With good samples at 10 s
// and 12 s and a failure at 11 s, the last one measures over the full 2 s.
ProcSampler::Sample ProcSampler::sample_at(const ProcessSnapshot& snap, double now) {
  Sample out;
  if (!snap.ok || !snap.processes) {
    out.failure = snap;
    return out;
  }
  std::map<Identity, Previous> seen;
  std::vector<std::pair<double, Row>> rows;
  for (const auto& r : *snap.processes) {
    const Identity id{r.pid, r.create_ticks};
    Previous current{r.cpu_s, r.read_bytes, r.write_bytes, now};
    auto before = previous_.find(id);
    // Counters are stored even when no row follows, because a first sighting is what the next
    // sample subtracts from. The first sample is therefore ok but has no rows.
    seen[id] = current;
    if (before == previous_.end() || !r.cpu_s || !before->second.cpu_s) continue;
    const double dt = now - before->second.at;
    const double dcpu = *r.cpu_s - *before->second.cpu_s;
    // A zero interval would divide by zero, and a falling CPU total gives no meaningful rate.
    if (dt <= 0 || dcpu < 0) continue;
    Row row;
    row.pid = r.pid;
    row.name = r.name;
    row.name_reason = r.name_reason;
    // Using 3 s of CPU in a 2 s interval gives 150.0, so a process busy on several processors
    // exceeds 100.
    row.cpu_pct = round_places(dcpu / dt * 100.0, 1);
    if (r.rss) row.rss_mb = round_places(static_cast<double>(*r.rss) / 1000000.0, 1);
    // Read and write are reported together or not at all, as bytes moved in the interval and not
    // per second.
    if (r.read_bytes && r.write_bytes && before->second.read_bytes && before->second.write_bytes) {
      const std::int64_t dr = *r.read_bytes - *before->second.read_bytes;
      const std::int64_t dw = *r.write_bytes - *before->second.write_bytes;
      if (dr >= 0 && dw >= 0) {
        row.read_bytes = dr;
        row.write_bytes = dw;
      }
    }
    rows.emplace_back(row.cpu_pct, std::move(row));
  }
  // Identities not seen now are forgotten: a reused pid (new creation ticks)
  // primes afresh and never inherits a dead process's counters.
  previous_ = std::move(seen);
  // The order follows the rounded percentage, so processes equal to one decimal keep the
  // snapshot's order. A limit of zero or less leaves no rows.
  std::stable_sort(rows.begin(), rows.end(), [](const auto& x, const auto& y) { return x.first > y.first; });
  for (std::size_t i = 0; i < rows.size() && static_cast<int>(i) < top_n_; ++i)
    out.rows.push_back(std::move(rows[i].second));
  out.ok = true;
  out.source = snap.source;
  out.count = snap.count;
  out.nameless = snap.nameless.value_or(0);
  return out;
}

Json ProcSampler::Sample::to_json() const {
  // A failed sample takes the JSON form of the snapshot that caused it, not the row layout below.
  if (!ok) return failure.to_json();
  Json j = Json::object();
  j["ok"] = true;
  Json list = Json::array();
  for (const auto& r : rows) {
    Json row = Json::object();
    row["pid"] = r.pid;
    row["name"] = r.name ? Json(*r.name) : Json(nullptr);
    row["name_reason"] = r.name_reason ? Json(*r.name_reason) : Json(nullptr);
    row["cpu_pct"] = r.cpu_pct;
    row["rss_mb"] = r.rss_mb ? Json(*r.rss_mb) : Json(nullptr);
    row["read_bytes"] = r.read_bytes ? Json(*r.read_bytes) : Json(nullptr);
    row["write_bytes"] = r.write_bytes ? Json(*r.write_bytes) : Json(nullptr);
    list.push_back(std::move(row));
  }
  j["rows"] = std::move(list);
  j["source"] = source ? Json(*source) : Json(nullptr);
  // This is the snapshot's own process count, not the number of rows listed.
  j["count"] = count;
  j["nameless"] = nameless;
  return j;
}

}  // namespace tavrin::observe::proc_snapshot
