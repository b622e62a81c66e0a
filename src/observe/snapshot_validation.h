// The native process snapshot reads an undocumented kernel structure, so its
// layout is certified on the running machine before the fast path is used:
// first the program's own declaration (static offsets), then the internal
// consistency of a live snapshot, then agreement with kernel32's per-process
// calls (GetProcessTimes, K32GetProcessMemoryInfo), then agreement with the
// general process list. The kernel32 gate comes first because the general list
// partly reads the same kernel structure and could agree with a wrong layout
// for the wrong reason. Every comparison brackets the independent reading
// between two of the program's own snapshots taken before and after it, so a
// value that moved in between is not a disagreement. A failed check keeps the
// fast path off until reset().
//
// Also here: the fallback snapshot read from the general process list, and
// ProcSampler, which turns successive snapshots into top-N CPU rows.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "observe/proc_snapshot.h"

namespace tavrin::observe::proc_snapshot {

inline constexpr int MIN_K32_AGREE = 3;
inline constexpr int MIN_LIST_AGREE = 5;
inline constexpr int SAMPLE_SIZE = 14;
inline constexpr std::uint64_t SYSTEM_PID = 4;

// The cached outcome of the self-check.
struct ProbeRecord {
  bool available = false;
  std::optional<std::string> reason;
  Json detail = Json::object();
  double elapsed_ms = 0.0;

  Json to_json() const;
};

// Runs the self-check once per process (per installed platform) and caches
// it; `force` runs it again. Keeps the validated reader only when available.
ProbeRecord probe(bool force = false);
bool available();
std::optional<std::string> why_not();
ProbeRecord status();
// Drops the cached record and the reader; the next call checks again.
void reset();

// x inside [min(a, b), max(a, b)] widened on both sides by
// max(abs_tol, rel_tol * max(|a|, |b|, 1)).
bool agrees(double x, double a, double b, double abs_tol, double rel_tol = 0.0);

// Only the kernel's own memory processes ("Secure System", "Registry",
// "Memory Compression"), recognised by name, parent 4, session 0 and a pid
// above 4 together: a user-mode process cannot be parented to System.
bool peak_rss_exempt(const ProcessRecord& r);

// Invariants every real process holds; `now_ticks` is the current FILETIME.
std::vector<std::string> internal_consistency(const std::vector<ProcessRecord>& records,
                                              std::int64_t now_ticks);

// One process read through kernel32 on its own handle.
struct K32Reading {
  std::uint64_t pid = 0;
  bool limited = false;
  std::optional<std::int64_t> create_ticks;
  std::optional<double> kernel_s, user_s, cpu_s;
  std::optional<std::uint64_t> rss, peak_rss, vms;
  bool memory_export = false;  // K32GetProcessMemoryInfo exists here (answered other than "no such call")
};
std::optional<K32Reading> k32_probe(std::uint64_t pid);

// The self-check over a reader: (passed, per-gate detail).
std::pair<bool, Json> validate(NtProcReader& reader, int sample_n = SAMPLE_SIZE);
// The first failing gate of a detail record, as the probe's reason says it.
std::string first_failure_text(const Json& detail);

// A snapshot of the general process list in the shape of the fast path's.
ProcessSnapshot fallback_snapshot();

// The module lock shared by the probe and the fast path's reads, and the
// validated reader (null until a probe passed); take it under the lock.
std::mutex& module_lock();
NtProcReader* validated_reader();

// Top-N CPU rows from successive snapshots. One owner per instance.
class ProcSampler {
 public:
  using Clock = std::function<double()>;  // monotonic seconds
  explicit ProcSampler(int top_n = 5, Clock clock = {}, bool allow_fallback = true);

  struct Row {
    std::uint64_t pid = 0;
    std::optional<std::string> name, name_reason;
    double cpu_pct = 0.0;  // percent of one processor
    std::optional<double> rss_mb;
    std::optional<std::int64_t> read_bytes, write_bytes;  // deltas
  };
  struct Sample {
    bool ok = false;
    std::vector<Row> rows;
    std::optional<std::string> source;
    std::size_t count = 0;
    std::size_t nameless = 0;
    ProcessSnapshot failure;  // the snapshot unchanged when !ok

    Json to_json() const;
  };
  Sample sample();
  // Taken from `snapshot` instead of a fresh one (the same rules).
  Sample sample_from(const ProcessSnapshot& snap);

 private:
  using Identity = std::pair<std::uint64_t, std::optional<std::int64_t>>;
  struct Previous {
    std::optional<double> cpu_s;
    std::optional<std::int64_t> read_bytes, write_bytes;
    double at = 0.0;
  };
  int top_n_;
  Clock clock_;
  bool allow_fallback_;
  Sample sample_at(const ProcessSnapshot& snap, double now);

  std::map<Identity, Previous> previous_;
};

}  // namespace tavrin::observe::proc_snapshot
