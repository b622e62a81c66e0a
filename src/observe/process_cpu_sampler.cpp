// One PDH query with the process id, CPU and age counters of one category,
// opened on first use and reopened after any failure.
#include "observe/process_cpu_sampler.h"

#include <cmath>
#include <set>
#include <vector>

namespace tavrin::observe {

namespace {

constexpr const char* kUnavailable = "Windows process performance counters are unavailable.";

// Asking for all three arrays with the same (*) wildcard lets their rows be joined by instance
// name. Category "Process" gives the path "\Process(*)\ID Process". Without PDH_FMT_NOCAP100 a
// process that keeps two and a half processors busy would read 100 instead of 250.
CounterSpecs counters_of(const std::string& category) {
  const std::uint32_t fmt = PDH_FMT_DOUBLE | PDH_FMT_NOCAP100;
  return {{"pid", "\\" + category + "(*)\\ID Process", fmt},
          {"cpu", "\\" + category + "(*)\\% Processor Time", fmt},
          {"age", "\\" + category + "(*)\\Elapsed Time", fmt}};
}

// An instance array by name; a name met twice is ambiguous and maps to nothing.
std::map<std::string, double> by_name(const ArrayReading& a, std::set<std::string>& ambiguous) {
  // Clashing names are erased only after both lists are read. Erasing at the first clash would let
  // a third row of that name be inserted again and pass as unique.
  std::map<std::string, double> out;
  for (const auto& [name, value] : a.rows) {
    if (!out.emplace(name, value).second) ambiguous.insert(name);
  }
  for (const auto& [name, status] : a.invalid_rows) {
    (void)status;
    if (out.count(name)) ambiguous.insert(name);
    out.emplace(name, NAN);  // present, with no usable value
  }
  for (const auto& n : ambiguous) out.erase(n);
  return out;
}

// Pids arrive as doubles: 4242.0 passes, while 0, 12.5 and NaN are refused before the cast to an
// integer.
bool whole_positive(double v) { return std::isfinite(v) && v > 0 && std::floor(v) == v; }

}  // namespace

ProcessCpuSampler::ProcessCpuSampler(PdhQueryOptions options) : options_(std::move(options)) {}

ProcessCpuSampler::~ProcessCpuSampler() {
  std::lock_guard lk(mu_);
  close_locked();
}

void ProcessCpuSampler::open() {
  // "Process" is tried only when "Process V2" lacks a counter, gives no readable pid array or
  // throws.
  for (const char* category : {"Process V2", "Process"}) {
    std::unique_ptr<PdhQuery> q;
    try {
      PdhQueryOptions o = options_;
      o.name = "process-cpu";
      o.prime_now = false;
      q = std::make_unique<PdhQuery>(counters_of(category), std::move(o));
      bool all = true;
      for (const char* key : {"pid", "cpu", "age"})
        all = all && q->counter_info(key) && q->counter_info(key)->added;
      if (!all) continue;  // the query closes with q
      q->collect(true);
      ArrayReading ids = q->read_instant_array("pid");
      if (!ids.ok) continue;
      std::set<std::string> ambiguous;
      // Members are set only once a category has proved readable, so a rejected one leaves nothing
      // behind. Ambiguous names are already gone from the map and will find no earlier pid at the
      // next sample.
      instances_ = by_name(ids, ambiguous);
      previous_at_ = q->now();
      query_ = std::move(q);
      category_ = category;
      return;
    } catch (const std::exception&) {
      // the next category
    }
  }
  throw PdhUnavailable(kUnavailable);
}

// The caller holds mu_. problem_ is left alone on purpose: sample() stores the reason first and
// then closes.
void ProcessCpuSampler::close_locked() {
  if (query_) {
    try {
      query_->close();
    } catch (...) {
    }
  }
  query_.reset();
  category_.clear();
  instances_.clear();
  previous_at_ = 0.0;
}

void ProcessCpuSampler::close() {
  std::lock_guard lk(mu_);
  close_locked();
}

std::optional<std::string> ProcessCpuSampler::problem() const {
  std::lock_guard lk(mu_);
  return problem_;
}

std::optional<std::string> ProcessCpuSampler::category() const {
  std::lock_guard lk(mu_);
  if (!query_) return std::nullopt;
  return category_;
}

std::optional<ProcessCpuSampler::SampleMap> ProcessCpuSampler::sample() {
  std::lock_guard lk(mu_);
  try {
    if (!query_) {
      // A throw from open() lands in the catch below and yields null, whereas success yields an
      // empty map that is present.
      open();
      problem_.reset();
      return SampleMap{};
    }
    query_->collect(true);
    const std::uint32_t fmt = PDH_FMT_DOUBLE | PDH_FMT_NOCAP100;
    ArrayReading ids = query_->read_array("pid", fmt);
    ArrayReading cpu = query_->read_array("cpu", fmt);
    ArrayReading age = query_->read_array("age", fmt);
    for (const ArrayReading* a : {&ids, &cpu, &age})
      if (!a->ok)
        throw PdhUnavailable(a->reason.value_or("process counter array could not be read"), a->status);
    const double now = query_->now();
    const double interval = now - previous_at_;
    // The new pids and time become the baseline even when this window is rejected, so a single
    // long gap costs one sample and not the following one too.
    const std::map<std::string, double> previous = std::move(instances_);
    std::set<std::string> ambiguous;
    instances_ = by_name(ids, ambiguous);
    previous_at_ = now;
    // by_name has already dropped repeated names from these two maps; a failed lookup below is
    // enough, and the set itself is not needed.
    std::set<std::string> unused;
    const auto cpu_by = by_name(cpu, unused);
    const auto age_by = by_name(age, unused);

    SampleMap out;
    std::set<std::uint64_t> duplicates;
    // Walks the raw rows and not instances_, so a pid under an ambiguous name still appears in the
    // result, with null.
    for (const auto& [name, value] : ids.rows) {
      if (name == "_Total" || name == "Idle") continue;
      if (!whole_positive(value)) continue;
      const auto pid = static_cast<std::uint64_t>(value);
      if (out.count(pid)) duplicates.insert(pid);
      std::optional<double> v;
      const bool window = interval > 0 && interval <= PROCESS_CPU_MAX_INTERVAL_S;
      auto before = previous.find(name);
      auto c = cpu_by.find(name);
      auto a = age_by.find(name);
      // The same instance name must have held the same pid: names are
      // remapped when processes exit, and a rate across two processes is wrong.
      const bool same = before != previous.end() && before->second == value && !ambiguous.count(name);
      // The process must be older than the window by a full second: over a 5 s interval an age of
      // 6 s counts and 5.5 s does not.
      if (window && same && c != cpu_by.end() && a != age_by.end() && std::isfinite(c->second) &&
          std::isfinite(a->second) && c->second >= 0 && a->second >= interval + 1.0)
        v = c->second;
      out[pid] = v;
    }
    // Done after the loop, because a later row with the same pid would overwrite a null set inside
    // it.
    for (std::uint64_t pid : duplicates) out[pid] = std::nullopt;
    problem_.reset();
    return out;
  } catch (const std::exception& e) {
    problem_ = e.what();
    close_locked();
    return std::nullopt;
  }
}

}  // namespace tavrin::observe
