// The GPU path: two read-only questions about the PC's graphics adapters,
// answered from documented Windows interfaces and the adapters' own hybrid
// flags (never from vendor names or memory sizes).
//
// - Which kind of adapter (integrated or discrete) drives each active display?
//   `check` turns that into the display-path verdict the dashboard shows. A
//   display path never tells which adapter renders a game, and the verdict
//   says so; nothing is changed and no gain is claimed.
// - Did a process show 3D activity only on integrated adapters?
//   `observed_integrated` judges one sample of the per-process GPU engine
//   counters; the per-game GPU preference asks for three in a row.
//
// No state, no locks, no thread: each call reads the system afresh on the
// caller's thread, bounded, and every adapter handle it opens is closed.
#pragma once

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json_text.h"
#include "tavrin/platform/display.h"

namespace tavrin::gpu::gpu_path {

using core::Json;

// The adapter key: "hhhhhhhh:llllllll", the high part as an unsigned 32-bit
// value, each part in 8 lower-case hexadecimal digits.
std::string luid_key(const platform::Luid& luid);

// "discrete", "integrated" or "unknown" from the D3DKMT_ADAPTERTYPE flags: a
// render-capable adapter that is no software, indirect-display or
// paravirtualized device, with exactly one of the two hybrid flags.
std::string adapter_kind(std::uint32_t flags);

struct DisplayPath {
  std::string name;     // the GDI display name, such as \\.\DISPLAY1
  std::string adapter;  // the adapter key
  bool operator==(const DisplayPath&) const = default;
};

// What `read_topology` answers: adapter key -> kind, and the active displays
// in enumeration order.
struct Topology {
  std::map<std::string, std::string> adapters;
  std::vector<DisplayPath> displays;
  bool operator==(const Topology&) const = default;
};
void to_json(Json& j, const Topology& t);
// Any record will do: missing or malformed parts count as empty.
Topology topology_from_json(const Json& j);

// Why a topology could not be read; the text of each is rendered in one place.
enum class TopologyFailure : std::uint8_t {
  not_enumerated,    // "Windows did not enumerate display adapters"
  changed,           // "Display adapter topology changed; retry the check"
  count_changed,     // "Display adapter count changed"
  display_unmapped,  // "Could not map an active display to its adapter"
  display_limit,     // "Display enumeration exceeded its limit"
};
std::string_view message(TopologyFailure failure);

class TopologyError : public std::runtime_error {
 public:
  explicit TopologyError(TopologyFailure failure)
      : std::runtime_error(std::string(message(failure))), failure_(failure) {}
  TopologyFailure failure() const { return failure_; }

 private:
  TopologyFailure failure_;
};

// The adapters of D3DKMTEnumAdapters2 with their kinds, and the attached,
// non-mirroring displays of EnumDisplayDevicesW (indexes 0 to 63) mapped to
// their adapters by GDI name. Raises TopologyError; every adapter handle it
// opened is closed first.
Topology read_topology();

// The display-path verdict, first that applies.
enum class Verdict : std::uint8_t {
  unidentified = 1,  // no display, or one on an adapter of unknown kind
  integrated_beside_discrete = 2,
  discrete = 3,
  integrated = 4,
};
std::string_view message(Verdict verdict);

struct Assessment {
  bool available = false;
  Verdict verdict = Verdict::unidentified;
  Topology topology;
};
// {available, automatic_action (always false), displays, adapters, message}.
void to_json(Json& j, const Assessment& a);

Assessment assess(const Topology& topology);
// The verdict of read_topology(); any failure gives that of an empty
// topology. Never raises.
Assessment check();

// One per-process GPU engine sample (instance name, utilisation) judged: true
// when `complete`, the topology has a discrete adapter, `pid` is above 0,
// every row is a valid engine instance with a finite non-negative value, and
// the process's non-zero 3D rows are all on integrated adapters (at least
// one). Never raises.
bool observed_integrated(std::int64_t pid, const std::vector<std::pair<std::string, double>>& rows,
                         const Topology& topology, bool complete = false);

}  // namespace tavrin::gpu::gpu_path
