/*
 * Adds up the CPU cycles and CPU seconds of child processes, overall and per label, in one
 * mutex-guarded ledger. While the program loads, a static initialiser registers record() with the
 * runner as its recorder. Each call reads the child's handle, adds to the ledger and returns the
 * readings; totals() hands out a copy, which to_dict() turns into JSON.
 */
#include "observe/child_cpu.h"

#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/log_hook.h"
#include "tavrin/platform/processes.h"

namespace tavrin::observe::child_cpu {

namespace {

constexpr const char* kLogger = "child_cpu";

// FILETIME ticks per second.
constexpr double kTicksPerSecond = 10000000.0;

struct Ledger {
  std::mutex mu;
  ChildCpuTotals totals;
};

Ledger& ledger() {
  static Ledger* l = new Ledger();  // never destroyed: a child may end during exit
  return *l;
}

// A missing reading adds zero to the sum and one to its failure count, so a low sum can be told
// apart from an unmeasured one.
void add(ChildCpuRow& row, const std::optional<std::uint64_t>& cycles, const std::optional<double>& seconds) {
  row.children += 1;
  row.cycles += cycles.value_or(0);
  row.times_s += seconds.value_or(0.0);
  if (!cycles) row.cycles_failures += 1;
  if (!seconds) row.times_failures += 1;
}

Json row_dict(std::uint64_t children, std::uint64_t cycles, double times_s, std::uint64_t cycles_failures,
              std::uint64_t times_failures) {
  return Json{{"children", children},
              {"cycles", cycles},
              {"times_s", times_s},
              {"cycles_failures", cycles_failures},
              {"times_failures", times_failures}};
}

std::optional<std::uint64_t> read_cycles(const platform::ProcessHandle& handle) {
  auto r = handle.cycle_time();
  if (r.ok()) return r.value;
  core::log_hook::emit(core::log_hook::Level::debug, kLogger,
                       "child_cpu: cycle query failed: [WinError " + std::to_string(r.error) + "]");
  return std::nullopt;
}

std::optional<double> read_seconds(const platform::ProcessHandle& handle) {
  auto r = handle.times();
  // Kernel and user ticks are added before conversion: 15,000,000 plus 5,000,000 ticks gives 2.0
  // seconds.
  if (r.ok()) return static_cast<double>(r.value.kernel + r.value.user) / kTicksPerSecond;
  core::log_hook::emit(core::log_hook::Level::debug, kLogger,
                       "child_cpu: time query failed: [WinError " + std::to_string(r.error) + "]");
  return std::nullopt;
}

// Installs the ledger as the measured runner's recorder when the program loads.
const bool kInstalled = [] {
  core::winexec::set_child_cpu_recorder(
      [](const platform::ProcessHandle* handle, std::string_view label) { return record(handle, label); });
  return true;
}();

}  // namespace

Json ChildCpuRow::to_dict() const {
  return row_dict(children, cycles, times_s, cycles_failures, times_failures);
}

Json ChildCpuTotals::to_dict() const {
  Json labels = Json::object();
  for (const auto& [label, row] : by_label) labels[label] = row.to_dict();
  return Json{{"cycles", cycles},
              {"times_s", times_s},
              {"children", children},
              {"cycles_failures", cycles_failures},
              {"times_failures", times_failures},
              {"by_label", std::move(labels)}};
}

std::optional<Recorded> record(const platform::ProcessHandle* handle, std::string_view label) noexcept {
  std::optional<std::uint64_t> cycles;
  std::optional<double> seconds;
  std::string name;
  try {
    name = label.empty() ? std::string(kDefaultLabel) : std::string(label);
    // A null or invalid handle leaves both readings empty; the child is still counted, with one
    // failure of each kind. The readings are taken before the lock, so system queries and logging
    // do not hold up other threads.
    if (handle && handle->valid()) {
      cycles = read_cycles(*handle);
      seconds = read_seconds(*handle);
    }
    Ledger& l = ledger();
    std::lock_guard lock(l.mu);
    ChildCpuTotals& t = l.totals;
    t.children += 1;
    t.cycles += cycles.value_or(0);
    t.times_s += seconds.value_or(0.0);
    if (!cycles) t.cycles_failures += 1;
    if (!seconds) t.times_failures += 1;
    // Indexing creates a zeroed row the first time a label is seen.
    add(t.by_label[name], cycles, seconds);
  } catch (...) {
    // Out of memory for a label row: the child goes uncounted rather than
    // failing the run that measured it.
    return std::nullopt;
  }
  // An empty result means neither reading was available, not that the child was left out of the
  // ledger. With one reading present, the other stays empty in the result.
  if (!cycles && !seconds) return std::nullopt;
  return Recorded{cycles, seconds};
}

ChildCpuTotals totals() {
  Ledger& l = ledger();
  std::lock_guard lock(l.mu);
  // Copied while the lock is held, so the caller gets a consistent snapshot that later children do
  // not change.
  return l.totals;
}

bool installed() { return kInstalled; }

}  // namespace tavrin::observe::child_cpu
