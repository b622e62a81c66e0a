/*
 * Reads the processor's core records, name and core count through the platform layer and turns
 * them into a topology, a pinning list and a profile. Raw record bytes go through
 * parse_core_records into topology_from, and get_topology keeps the result for cores_for_policy
 * and cpu_profile. The kept topology is the only shared state; it is guarded by a mutex and tied
 * to the platform installation number it was read under. profile_from, topology_from and
 * intel_generation work on their arguments alone, so they can be run without the machine.
 */
#include "observe/cpu_topology.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <exception>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "core/log_hook.h"
#include "core/registry_write.h"
#include "core/text.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/registry.h"
#include "tavrin/platform/system_info.h"

namespace tavrin::observe::cpu_topology {

namespace {

constexpr const char* kLogger = "cpu_topology";
constexpr const char* kProcessorKey = "HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0";

void log(core::log_hook::Level level, const std::string& message) {
  core::log_hook::emit(level, kLogger, message);
}

// No bounds check in these three readers: the caller must have shown that the bytes at the offset
// exist. The memcpy in the wider two allows offsets that are not aligned.
std::uint16_t get16(const std::vector<std::uint8_t>& b, std::size_t off) {
  return static_cast<std::uint16_t>(b[off] | (b[off + 1] << 8));
}
std::uint32_t get32(const std::vector<std::uint8_t>& b, std::size_t off) {
  std::uint32_t v = 0;
  std::memcpy(&v, b.data() + off, 4);
  return v;
}
std::uint64_t get64(const std::vector<std::uint8_t>& b, std::size_t off) {
  std::uint64_t v = 0;
  std::memcpy(&v, b.data() + off, 8);
  return v;
}

// SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX: Relationship (u32) at 0, Size (u32)
// at 4, then PROCESSOR_RELATIONSHIP: Flags at 8, EfficiencyClass at 9,
// Reserved[20], GroupCount (u16) at 30, GROUP_AFFINITY[GroupCount] from 32,
// each a 64-bit Mask, a u16 Group and three reserved u16 (16 bytes).
constexpr std::size_t kHeader = 8;
constexpr std::size_t kEfficiencyClass = 9;
constexpr std::size_t kGroupCount = 30;
constexpr std::size_t kGroupMasks = 32;
constexpr std::size_t kGroupAffinitySize = 16;

// Lowest bit first, so front() is the lowest index: 0b10110 gives 1, 2, 4. A zero mask gives an
// empty list, on which front() must not be called.
std::vector<int> bits_of(std::uint64_t mask) {
  std::vector<int> out;
  for (int i = 0; i < 64; ++i)
    if (mask & (1ULL << i)) out.push_back(i);
  return out;
}

// The installation number says which platform the topology was read from; it means nothing while
// the topology is empty.
struct Kept {
  std::mutex mu;
  std::uint64_t installation = 0;
  std::optional<CpuTopology> topology;
};
Kept& kept() {
  static Kept k;
  return k;
}

// Counts the core records afresh on each call. A failed call and a buffer without usable records
// both give nothing, so a returned count is at least 1.
std::optional<int> physical_core_count() {
  auto r = platform::system().get_logical_processor_information_ex(platform::relation::processor_core);
  if (!r.ok()) return std::nullopt;
  auto cores = parse_core_records(r.value);
  if (cores.empty()) return std::nullopt;
  return static_cast<int>(cores.size());
}

bool contains(const std::string& hay, const char* needle) { return hay.find(needle) != std::string::npos; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool odd_digit(char c) { return c == '3' || c == '5' || c == '7' || c == '9'; }
// The cast matters: isspace is undefined for a negative char, which a non-ASCII byte can be.
bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

}  // namespace

void to_json(Json& j, const CpuTopology& t) {
  j = Json{{"hybrid", t.hybrid},
           {"logical", t.logical},
           {"pcore_indices", t.pcore_indices},
           {"physical_indices", t.physical_indices}};
  if (t.detected && t.efficiency_classes) j["efficiency_classes"] = *t.efficiency_classes;
  j["detected"] = t.detected;
}

void to_json(Json& j, const CpuProfile& p) {
  j = Json{{"name", p.name},
           {"vendor", p.vendor},
           {"is_x3d", p.is_x3d},
           {"dual_ccd_x3d", p.dual_ccd_x3d ? Json(*p.dual_ccd_x3d) : Json(nullptr)},
           {"hybrid", p.hybrid},
           {"physical_cores", p.physical_cores},
           {"intel_gen", p.intel_gen ? Json(*p.intel_gen) : Json(nullptr)},
           {"cpu_readable", p.cpu_readable}};
}

std::vector<CoreRecord> parse_core_records(const std::vector<std::uint8_t>& b) {
  std::vector<CoreRecord> out;
  for (std::size_t off = 0; off + kHeader <= b.size();) {
    const std::uint32_t size = get32(b, off + 4);
    // Written as a subtraction so a huge size cannot wrap the sum; the loop condition keeps off
    // within the buffer. Past this test the whole record is readable.
    if (size == 0 || size > b.size() - off) break;
    // 32 bytes are enough to read the class at 9 and the group count at 30. A shorter record is
    // stepped over, not the end of the walk.
    if (get32(b, off) == platform::relation::processor_core && size >= kGroupMasks) {
      CoreRecord core;
      core.efficiency_class = b[off + kEfficiencyClass];
      // A count of 0 still reads one mask.
      const std::size_t groups = std::max<std::size_t>(1, get16(b, off + kGroupCount));
      for (std::size_t g = 0; g < groups; ++g) {
        const std::size_t at = off + kGroupMasks + g * kGroupAffinitySize;
        // With a 48-byte record the first mask ends at 40 and is read; a second would start at 48
        // and end at 56, so the loop stops.
        if (at + 8 > off + size) break;  // a count that runs past its own record
        core.mask |= get64(b, at);
      }
      out.push_back(core);
    }
    off += size;
  }
  return out;
}

// An empty result, whether from failure or from no records, sends topology_from down its assumed
// layout.
std::vector<CoreRecord> enumerate_cores() {
  auto r = platform::system().get_logical_processor_information_ex(platform::relation::processor_core);
  if (!r.ok() || r.value.empty()) return {};
  return parse_core_records(r.value);
}

CpuTopology topology_from(int logical, const std::vector<CoreRecord>& cores) {
  CpuTopology t;
  t.logical = logical;
  if (cores.empty()) {
    // Without the records: every processor counts as a performance core, and
    // two threads per core are assumed for the first of each core.
    for (int i = 0; i < logical && i < 64; ++i) {
      t.pcore_indices.push_back(i);
      if (i % 2 == 0) t.physical_indices.push_back(i);
    }
    // detected and hybrid stay false here. Four processors give pcore_indices 0, 1, 2, 3 and
    // physical_indices 0, 2.
    return t;
  }
  std::set<int> classes;
  for (const auto& c : cores) classes.insert(c.efficiency_class);
  t.efficiency_classes = std::vector<int>(classes.begin(), classes.end());
  t.hybrid = classes.size() > 1;
  // The set is sorted and not empty here, so its last element is the highest class. Example: class
  // 1 cores with masks 0x3 and 0xC and class 0 cores with 0x10 and 0x20 give pmask 0xF, so
  // pcore_indices are 0 to 3 and physical_indices 0, 2, 4, 5.
  const int top = *classes.rbegin();
  std::uint64_t pmask = 0;
  for (const auto& c : cores) {
    if (c.efficiency_class == top) pmask |= c.mask;
    // A record whose mask could not be read has no first processor, so it adds no index.
    if (c.mask != 0) t.physical_indices.push_back(bits_of(c.mask).front());
  }
  // Records need not arrive in index order.
  std::sort(t.physical_indices.begin(), t.physical_indices.end());
  t.pcore_indices = bits_of(pmask);
  t.detected = true;
  return t;
}

CpuTopology get_topology() {
  Kept& k = kept();
  // Taken before the read: if the platform is replaced meanwhile, the result is stored under the
  // old number and the next call reads again.
  const std::uint64_t inst = platform::installation();
  {
    std::lock_guard lock(k.mu);
    if (k.topology && k.installation == inst) return *k.topology;
  }
  // Read outside the lock: two first callers both read and store the same answer.
  CpuTopology t;
  try {
    const int logical = static_cast<int>(platform::system().get_active_processor_count());
    t = topology_from(logical, enumerate_cores());
  } catch (const std::exception& e) {
    log(core::log_hook::Level::warning, std::string("Topology detection failed: ") + e.what());
    // The empty topology is stored like any other, so a failure is not retried until the
    // installation changes or the topology is reset.
    t = CpuTopology{};
  }
  std::lock_guard lock(k.mu);
  k.installation = inst;
  k.topology = t;
  return t;
}

// "pcores" gives nothing on a processor with a single class, where no core is preferred;
// "physical" does not depend on hybrid. An unknown policy means no pinning.
std::optional<std::vector<int>> cores_for_policy(std::optional<std::string_view> policy) {
  if (!policy) return std::nullopt;
  const CpuTopology t = get_topology();
  if (*policy == "pcores") {
    if (t.hybrid && !t.pcore_indices.empty()) return t.pcore_indices;
    return std::nullopt;
  }
  if (*policy == "physical") {
    if (!t.physical_indices.empty()) return t.physical_indices;
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> read_processor_name() {
  auto read =
      core::read_registry_tristate(platform::RootKey::local_machine, kProcessorKey, "ProcessorNameString");
  if (read.state == core::READ_VALUE) return read.value.is_text() ? read.value.text() : std::string();
  if (read.state == core::READ_ABSENT) return std::string();
  return std::nullopt;
}

// Expects lower-case text, since the letters are compared exactly. The "i" pattern is tried over
// the whole name before the "ultra" one.
std::optional<int> intel_generation(const std::string& n) {
  // "i[3579]-(\d{3,5})": the model number after i3-, i5-, i7- or i9-.
  for (std::size_t i = 0; i + 2 < n.size(); ++i) {
    if (n[i] != 'i' || !odd_digit(n[i + 1]) || n[i + 2] != '-') continue;
    std::size_t j = i + 3;
    std::string digits;
    while (j < n.size() && is_digit(n[j]) && digits.size() < 5) digits += n[j++];
    if (digits.size() < 3) continue;
    // Two digits name the generation when the number has five, or four starting with 1: 10700
    // gives 10 and 1185 gives 11, while 9750 falls through to 9.
    if (digits.size() == 5 || (digits.size() == 4 && digits[0] == '1')) return std::stoi(digits.substr(0, 2));
    return digits[0] - '0';
  }
  // "ultra\s*[3579]\s+([1-3])\d{2}": Core Ultra 1xx to 3xx.
  for (std::size_t at = n.find("ultra"); at != std::string::npos; at = n.find("ultra", at + 1)) {
    std::size_t j = at + 5;
    while (j < n.size() && is_space(n[j])) ++j;
    if (j >= n.size() || !odd_digit(n[j])) continue;
    ++j;
    const std::size_t spaces = j;
    while (j < n.size() && is_space(n[j])) ++j;
    // At least one space must separate the tier digit from the model, and three characters must
    // remain for the next test to index.
    if (j == spaces || j + 3 > n.size()) continue;
    if (n[j] < '1' || n[j] > '3' || !is_digit(n[j + 1]) || !is_digit(n[j + 2])) continue;
    // The series, not a generation count: "ultra 7 155h" gives 100 and "ultra 9 285k" gives 200.
    return (n[j] - '0') * 100;
  }
  return std::nullopt;
}

CpuProfile profile_from(const std::string& raw_name, int physical_cores, bool hybrid) {
  CpuProfile p;
  const std::string name = core::text::trim(raw_name);
  const std::string lowered = core::text::lower(name);
  p.cpu_readable = !name.empty();
  p.vendor = contains(lowered, "intel") ? "Intel" : contains(lowered, "amd") ? "AMD" : "Unknown";
  p.is_x3d = contains(lowered, "x3d");
  // A negative count becomes 0 and is then treated as unreadable.
  p.physical_cores = std::max(0, physical_cores);
  // The order decides what counts as determined. Without a name nothing is known; a name without
  // "x3d" gives false whatever the core count; an X3D name with no core count stays undetermined.
  // An X3D part with 16 cores gives true, with 8 false.
  if (!p.cpu_readable)
    p.dual_ccd_x3d.reset();
  else if (!p.is_x3d)
    p.dual_ccd_x3d = false;
  else if (p.physical_cores == 0)
    p.dual_ccd_x3d.reset();
  else
    // An 8-core X3D part has one cache die; 12 and 16 cores have two.
    p.dual_ccd_x3d = p.physical_cores > 8;
  p.hybrid = hybrid;
  if (p.vendor == "Intel") p.intel_gen = intel_generation(lowered);
  p.name = p.cpu_readable ? name : "Unknown CPU";
  return p;
}

// Each of the three reads has its own try block, so one failure leaves only its own default (empty
// name, 0 cores, not hybrid) and the others still count.
CpuProfile cpu_profile() {
  std::string name;
  try {
    auto read = read_processor_name();
    if (read)
      name = *read;
    else
      log(core::log_hook::Level::debug, "processor name unreadable");
  } catch (const std::exception& e) {
    log(core::log_hook::Level::debug, std::string("processor name read failed: ") + e.what());
  }
  int cores = 0;
  try {
    cores = physical_core_count().value_or(0);
    if (cores == 0) log(core::log_hook::Level::debug, "physical core count unreadable");
  } catch (const std::exception& e) {
    log(core::log_hook::Level::debug, std::string("physical core count failed: ") + e.what());
  }
  bool hybrid = false;
  try {
    hybrid = get_topology().hybrid;
  } catch (...) {
  }
  return profile_from(name, cores, hybrid);
}

void reset_for_testing() {
  std::lock_guard lock(kept().mu);
  // Clearing the topology is enough, as get_topology looks at the number only when a topology is
  // present.
  kept().topology.reset();
}

}  // namespace tavrin::observe::cpu_topology
