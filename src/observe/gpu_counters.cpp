/*
 * Turns the rows of the Windows GPU counters into three readings: the busiest 3D engine, the 3D
 * engine values per process and the local memory per process. Each reader locks the query,
 * optionally makes sure of a sample, reads one counter array by its key, and sorts the rows by
 * what their instance names say. An unavailable query or a failed array read comes back as a
 * reason in the result instead of an exception. Rows that cannot be used do not discard the rest;
 * they clear the complete flag and are explained in the reason.
 */
#include "observe/gpu_counters.h"

#include <algorithm>
#include <cctype>
#include <limits>

#include "core/text.h"

namespace tavrin::observe {

namespace {

template <class T>
Json opt(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

// The cast matters because the C character tests are undefined for negative values, which a plain
// char can hold for non-ASCII bytes.
bool is_digit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }
bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Reads `prefix` at `i`; advances past it when it is there.
bool take(std::string_view s, std::size_t& i, std::string_view prefix) {
  // The position must not lie beyond the end, or substr throws; exactly at the end it gives an
  // empty piece and the prefix is not found.
  if (s.substr(i, prefix.size()) != prefix) return false;
  i += prefix.size();
  return true;
}

// Decimal digits at `i` (at least one), as a number that must fit 64 bits.
std::optional<std::uint64_t> take_decimal(std::string_view s, std::size_t& i) {
  std::size_t start = i;
  std::uint64_t v = 0;
  while (i < s.size() && is_digit(s[i])) {
    const std::uint64_t d = static_cast<std::uint64_t>(s[i] - '0');
    // Tests before multiplying, so v * 10 + d cannot wrap. With v at 1844674407370955161 a next
    // digit 5 still fits, being the largest 64-bit value, and a 6 is refused.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
    ++i;
  }
  if (i == start) return std::nullopt;
  return v;
}

// "0x" or "0X" and hexadecimal digits, kept as written.
std::optional<std::string> take_hex(std::string_view s, std::size_t& i) {
  std::size_t start = i;
  if (!(take(s, i, "0x") || take(s, i, "0X"))) return std::nullopt;
  std::size_t digits = i;
  while (i < s.size() && is_hex(s[i])) ++i;
  if (i == digits) {
    // A bare "0x" without digits puts the position back where it was.
    i = start;
    return std::nullopt;
  }
  return std::string(s.substr(start, i - start));
}

using core::text::lower;

}  // namespace

const CounterSpecs& GPU_COUNTERS() {
  // Built on the first call, so the list is ready whenever the constructor's default argument asks
  // for it. The keys must stay equal to those the readers pass to read_array; percentages are read
  // as doubles and byte counts as large integers.
  static const CounterSpecs specs = {
      {"gpu_engine", "\\GPU Engine(*)\\Utilization Percentage", PDH_FMT_DOUBLE},
      {"gpu_process_memory", "\\GPU Process Memory(*)\\Local Usage", PDH_FMT_LARGE},
  };
  return specs;
}

const CounterSpecs& GPU_COUNTERS_EXTENDED() {
  // Extends a copy, so the basic list keeps its two entries.
  static const CounterSpecs specs = [] {
    CounterSpecs s = GPU_COUNTERS();
    s.push_back({"gpu_adapter_memory", "\\GPU Adapter Memory(*)\\Dedicated Usage", PDH_FMT_LARGE});
    return s;
  }();
  return specs;
}

std::optional<EngineInstance> parse_engine_instance(std::optional<std::string_view> name) {
  if (!name || name->empty()) return std::nullopt;
  // The parser works on a view, so the stripped string has to stay alive until the parts have been
  // copied out.
  const std::string stripped = strip_instance_index(*name);
  const std::string_view s = stripped;
  std::size_t i = 0;
  EngineInstance out;
  if (!take(s, i, "pid_")) return std::nullopt;
  auto pid = take_decimal(s, i);
  if (!pid) return std::nullopt;
  out.pid = *pid;
  // Each optional part is taken only when it is complete; a part that starts
  // but does not finish makes the whole name unmatched.
  if (i < s.size() && s.substr(i, 6) == "_luid_") {
    i += 6;
    auto high = take_hex(s, i);
    if (!high || !take(s, i, "_")) return std::nullopt;
    auto low = take_hex(s, i);
    if (!low) return std::nullopt;
    out.luid_high = *high;
    out.luid_low = *low;
  }
  // Parts may be missing but not reordered. "pid_12_phys_0_eng_3_engtype_3D" gives pid 12, phys 0,
  // eng 3 and type "3D" with no luid, whereas "_eng_" before "_phys_" leaves text over and fails
  // at the end.
  if (i < s.size() && s.substr(i, 6) == "_phys_") {
    i += 6;
    auto phys = take_decimal(s, i);
    if (!phys) return std::nullopt;
    out.phys = *phys;
  }
  if (i < s.size() && s.substr(i, 5) == "_eng_") {
    i += 5;
    auto eng = take_decimal(s, i);
    if (!eng) return std::nullopt;
    out.eng = *eng;
  }
  // The type takes the whole rest of the name, underscores and blanks included, so it has to be
  // the last part. An empty type is refused.
  if (i < s.size() && s.substr(i, 9) == "_engtype_") {
    i += 9;
    if (i >= s.size()) return std::nullopt;
    out.engtype = std::string(s.substr(i));
    i = s.size();
  }
  if (i != s.size()) return std::nullopt;
  return out;
}

bool is_3d_engine_instance(std::optional<std::string_view> name) {
  if (!name) return false;
  // Only the ending counts, in any letter case, so a name that parse_engine_instance refuses can
  // still qualify. The length test keeps the subtraction from wrapping on short names.
  const std::string n = lower(strip_instance_index(*name));
  const std::string_view tail = "_engtype_3d";
  return n.size() >= tail.size() && n.compare(n.size() - tail.size(), tail.size(), tail) == 0;
}

std::optional<std::uint64_t> instance_pid(std::string_view name) {
  // When a "pid_" is not followed by digits and "_", or its number overflows, the search goes on
  // one character later. "pid_12" alone gives nothing, since the closing "_" is required.
  for (std::size_t at = name.find("pid_"); at != std::string_view::npos; at = name.find("pid_", at + 1)) {
    std::size_t i = at + 4;
    auto pid = take_decimal(name, i);
    if (pid && i < name.size() && name[i] == '_') return pid;
  }
  return std::nullopt;
}

Json GpuProcessMemory::to_dict() const {
  Json pids = nullptr;
  if (by_pid) {
    // Null means the memory was not read; an empty object means it was read and gave no process.
    pids = Json::object();
    for (const auto& [pid, bytes] : *by_pid) pids[std::to_string(pid)] = bytes;
  }
  Json j{{"by_pid", pids}, {"complete", complete}, {"reason", opt(reason)}};
  if (interval_s) j["interval_s"] = *interval_s;
  return j;
}

PdhQueryOptions GpuPdhQuery::gpu_options() {
  PdhQueryOptions o;
  o.name = "gpu";
  return o;
}

GpuPdhQuery::GpuPdhQuery(CounterSpecs counters, PdhQueryOptions options)
    : PdhQuery(std::move(counters), std::move(options)) {}

GpuPdhQuery::EngineRows GpuPdhQuery::engine_rows() {
  EngineRows out;
  // Takes no lock itself; the readers call it with the query's mutex held. Invalid rows go through
  // the same 3D test as good ones, so a bad status on another kind of engine does not make a 3D
  // reading incomplete.
  out.array = read_array("gpu_engine");
  if (!out.array.ok) return out;
  for (const auto& row : out.array.rows)
    if (is_3d_engine_instance(row.first)) out.rows.push_back(row);
  for (const auto& row : out.array.invalid_rows)
    if (is_3d_engine_instance(row.first)) out.invalid.push_back(row);
  return out;
}

GpuUsageReading GpuPdhQuery::gpu_usage(bool sample) {
  // One lock spans the sample and the read, so another reader cannot collect in between.
  std::lock_guard lk(mutex());
  GpuUsageReading r;
  if (sample) {
    try {
      ensure_sample();
    } catch (const PdhUnavailable& e) {
      r.reason = e.reason();
      r.complete = false;
      r.collect_seq = collect_seq();
      return r;
    }
  }
  EngineRows e = engine_rows();
  r.interval_s = e.array.interval_s;
  r.collect_seq = e.array.collect_seq;
  if (!e.array.ok) {
    r.reason = e.array.reason;
    r.complete = false;
    return r;
  }
  r.row_count = static_cast<int>(e.rows.size());
  r.invalid_row_count = static_cast<int>(e.invalid.size());
  // This has to come before the test for no rows, or a tick where every 3D row failed would be
  // reported as a real 0 percent.
  if (e.rows.empty() && !e.invalid.empty()) {
    r.complete = false;
    r.reason = "all " + std::to_string(e.invalid.size()) +
               " GPU 3D engine rows returned an invalid counter status (e.g. " +
               describe_status(e.invalid.front().second) + "); no usable value this tick";
    return r;
  }
  if (e.rows.empty()) {
    // The counters exist and nothing is doing 3D work: a real reading.
    r.value = 0.0;
    r.complete = true;
    return r;
  }
  // The busiest engine is reported, not a sum: rows of 12 and 40 give 40. If a third row was
  // invalid the value stays 40, but the reading is marked incomplete because that row might have
  // been higher.
  double max = e.rows.front().second;
  for (const auto& row : e.rows) max = std::max(max, row.second);
  r.value = max;
  r.complete = e.invalid.empty();
  if (!r.complete)
    r.reason = std::to_string(e.invalid.size()) + " of " + std::to_string(e.rows.size() + e.invalid.size()) +
               " 3D engine rows had no usable value; the max is a lower bound";
  return r;
}

GpuByPidReading GpuPdhQuery::gpu_engines_by_pid(bool sample) {
  std::lock_guard lk(mutex());
  GpuByPidReading r;
  if (sample) {
    try {
      ensure_sample();
    } catch (const PdhUnavailable& e) {
      r.complete = false;
      r.reason = e.reason();
      r.collect_seq = collect_seq();
      return r;
    }
  }
  EngineRows e = engine_rows();
  r.interval_s = e.array.interval_s;
  r.collect_seq = e.array.collect_seq;
  if (!e.array.ok) {
    r.complete = false;
    r.reason = e.array.reason;
    return r;
  }
  r.complete = e.invalid.empty();
  // Values are kept as separate entries per process and not added up, so the caller decides how to
  // combine engines.
  std::map<std::uint64_t, std::vector<double>> rows;
  std::size_t unattributed = 0;
  for (const auto& [name, value] : e.rows) {
    auto pid = instance_pid(name);
    if (!pid) {
      ++unattributed;
      r.complete = false;
      continue;
    }
    rows[*pid].push_back(value);
  }
  // Only invalid rows and rows without a pid clear the flag, so at least one part is present. With
  // both, the text reads "2 row(s) with an invalid counter status, 1 row(s) with no parseable
  // pid".
  if (!r.complete) {
    std::string parts;
    if (!e.invalid.empty())
      parts = std::to_string(e.invalid.size()) + " row(s) with an invalid counter status";
    if (unattributed) {
      if (!parts.empty()) parts += ", ";
      parts += std::to_string(unattributed) + " row(s) with no parseable pid";
    }
    r.reason = "incomplete 3D engine accounting: " + parts;
  }
  r.rows_by_pid = std::move(rows);
  return r;
}

GpuProcessMemory GpuPdhQuery::gpu_process_memory(bool sample) {
  std::lock_guard lk(mutex());
  GpuProcessMemory r;
  if (sample) {
    try {
      ensure_sample();
    } catch (const PdhUnavailable& e) {
      // The map stays absent and complete stays false, so a failure cannot be mistaken for no
      // memory in use.
      r.reason = e.reason();
      return r;
    }
  }
  ArrayReading a = read_array("gpu_process_memory");
  if (!a.ok) {
    r.reason = a.reason;
    return r;
  }
  std::map<std::uint64_t, std::uint64_t> by_pid;
  bool complete = a.invalid_rows.empty();
  for (const auto& [name, value] : a.rows) {
    auto pid = instance_pid(name);
    if (!pid) {
      complete = false;
      continue;
    }
    // A process can have several rows: 1000 and 500 bytes give 1500. A value that is not above
    // zero adds nothing, which avoids the undefined conversion of a negative double to unsigned,
    // but its process still gets an entry.
    by_pid[*pid] += value > 0.0 ? static_cast<std::uint64_t>(value) : 0;
  }
  r.by_pid = std::move(by_pid);
  r.complete = complete;
  if (!complete) r.reason = "some GPU process-memory rows were unusable";
  r.interval_s = a.interval_s;
  return r;
}

}  // namespace tavrin::observe
