/*
 * Works out which kind of GPU drives each active display, and whether a process was seen doing 3D
 * work on an integrated one. A reading lists the adapters with their kinds, then maps each desktop
 * display to an adapter; the two halves meet through the text form of the adapter's LUID. The
 * assessment turns that topology into a verdict, and the verdict into fixed wording. The
 * per-process test uses the same keys to join engine counter rows to adapters. Doubt at any stage
 * ends in "unknown", an unidentified verdict or false.
 */
#include "gpu/gpu_path.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <set>

#include "core/text.h"
#include "observe/gpu_counters.h"
#include "tavrin/platform/platform.h"

namespace tavrin::gpu::gpu_path {

namespace {

namespace pf = tavrin::platform;
namespace kmt = tavrin::platform::d3dkmt;

// Reaching this bound raises an error instead of returning a list that may be incomplete.
constexpr std::uint32_t kMaxDisplays = 64;

// The adapter handles one reading opened, each closed once on every path out.
class OpenHandles {
 public:
  OpenHandles() = default;
  // Copying is forbidden because two copies would each close the same handles.
  OpenHandles(const OpenHandles&) = delete;
  OpenHandles& operator=(const OpenHandles&) = delete;
  ~OpenHandles() { close_all(); }
  // Zero stands for no handle, so array slots that the enumeration left unfilled are skipped.
  void add(std::uint32_t h) {
    if (h != 0) handles_.push_back(h);
  }
  // Results are ignored because this runs in the destructor, possibly while an exception is
  // passing. Clearing the list makes a second call harmless.
  void close_all() noexcept {
    for (std::uint32_t h : handles_) (void)pf::display().d3dkmt_close_adapter(h);
    handles_.clear();
  }

 private:
  std::vector<std::uint32_t> handles_;
};

// A LUID part of an engine instance name ("0x" and up to 8 hexadecimal digits).
std::optional<std::uint32_t> luid_part(const std::optional<std::string>& text) {
  // The length limits allow one to eight digits after the prefix, so the value built below always
  // fits in 32 bits.
  if (!text || text->size() < 3 || text->size() > 10 || (*text)[0] != '0' ||
      ((*text)[1] != 'x' && (*text)[1] != 'X'))
    return std::nullopt;
  std::uint32_t v = 0;
  for (std::size_t i = 2; i < text->size(); ++i) {
    const char c = (*text)[i];
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    if (d < 0) return std::nullopt;
    // Each digit shifts the earlier ones up by four bits: "0x1f" gives 1, then 16 + 15 = 31.
    v = (v << 4) | static_cast<std::uint32_t>(d);
  }
  return v;
}

// A display may name an adapter that is not in the map, for instance in a topology read from JSON.
// It counts as unknown rather than as an error.
std::string kind_of(const Topology& t, const std::string& key) {
  auto it = t.adapters.find(key);
  return it == t.adapters.end() ? "unknown" : it->second;
}

}  // namespace

// The high part comes first and both are padded to eight digits: high 0 and low 0xd3a1 give
// "00000000:0000d3a1". The cast prints a negative high part as its bit pattern. Map keys and
// lookups must both use this form, or adapters stop matching.
std::string luid_key(const pf::Luid& luid) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%08x:%08x", static_cast<std::uint32_t>(luid.high), luid.low);
  return buf;
}

// An adapter that cannot render, or is software, indirect or paravirtualized, is unknown whatever
// its hybrid flags say. Of the two hybrid flags exactly one must be set; both or neither is also
// unknown.
std::string adapter_kind(std::uint32_t flags) {
  if (!(flags & kmt::render_supported) ||
      (flags & (kmt::software_device | kmt::indirect_display_device | kmt::paravirtualized)))
    return "unknown";
  const bool discrete = (flags & kmt::hybrid_discrete) != 0;
  const bool integrated = (flags & kmt::hybrid_integrated) != 0;
  if (discrete && !integrated) return "discrete";
  if (integrated && !discrete) return "integrated";
  return "unknown";
}

void to_json(Json& j, const Topology& t) {
  Json adapters = Json::object();
  for (const auto& [key, kind] : t.adapters) adapters[key] = kind;
  Json displays = Json::array();
  for (const auto& d : t.displays) displays.push_back(Json{{"name", d.name}, {"adapter", d.adapter}});
  j = Json{{"adapters", std::move(adapters)}, {"displays", std::move(displays)}};
}

// Reads leniently: a value of the wrong type is dropped and the rest kept. A display row needs
// both its name and its adapter as strings; a missing one reads as null and fails that test.
Topology topology_from_json(const Json& j) {
  Topology t;
  if (!j.is_object()) return t;
  if (auto a = j.find("adapters"); a != j.end() && a->is_object())
    for (const auto& [key, kind] : a->items())
      if (kind.is_string()) t.adapters[key] = kind.get<std::string>();
  if (auto d = j.find("displays"); d != j.end() && d->is_array())
    for (const auto& row : *d)
      if (row.is_object() && row.value("name", Json()).is_string() &&
          row.value("adapter", Json()).is_string())
        t.displays.push_back({row["name"].get<std::string>(), row["adapter"].get<std::string>()});
  return t;
}

std::string_view message(TopologyFailure failure) {
  switch (failure) {
    case TopologyFailure::not_enumerated:
      return "Windows did not enumerate display adapters";
    case TopologyFailure::changed:
      return "Display adapter topology changed; retry the check";
    case TopologyFailure::count_changed:
      return "Display adapter count changed";
    case TopologyFailure::display_unmapped:
      return "Could not map an active display to its adapter";
    case TopologyFailure::display_limit:
      return "Display enumeration exceeded its limit";
  }
  return "Windows did not enumerate display adapters";
}

// Throws TopologyError instead of returning a partial reading. The adapters are enumerated twice,
// first for the count and then into an array of that size, so the set can change between the
// calls.
Topology read_topology() {
  pf::Display& display = pf::display();
  Topology t;
  {
    pf::EnumAdapters2 count_only;
    // The count is checked before it sizes the array, so zero or an excessive number never reaches
    // the allocation.
    if (display.d3dkmt_enum_adapters2(count_only) != kmt::status_success || count_only.count < 1 ||
        count_only.count > kmt::max_enum_adapters)
      throw TopologyError(TopologyFailure::not_enumerated);
    std::vector<pf::D3dkmtAdapterInfo> items(count_only.count);
    pf::EnumAdapters2 listed;
    listed.count = count_only.count;
    listed.adapters = items.data();
    const pf::NtStatus status = display.d3dkmt_enum_adapters2(listed);
    // The guard is filled before the status is tested, so the throws below still close the
    // handles. It goes through the whole array, not just the reported count, which may be wrong
    // after a failure.
    OpenHandles open;
    // Whatever the call answered, every handle it left in the array is closed.
    for (const auto& item : items) open.add(item.handle);
    if (status != kmt::status_success) throw TopologyError(TopologyFailure::changed);
    if (listed.count > items.size()) throw TopologyError(TopologyFailure::count_changed);
    for (std::uint32_t i = 0; i < listed.count; ++i) {
      std::uint32_t flags = 0;
      const pf::NtStatus q = display.d3dkmt_query_adapter_info(items[i].handle, kmt::kmtqaitype_adaptertype,
                                                               &flags, sizeof flags);
      // An adapter whose query fails stays in the map as unknown. The reading fails as a whole
      // only when the enumeration itself does.
      t.adapters[luid_key(items[i].luid)] = q == kmt::status_success ? adapter_kind(flags) : "unknown";
    }
  }
  for (std::uint32_t index = 0; index < kMaxDisplays; ++index) {
    pf::DisplayDevice dd;
    // The first index without a device marks the end of the list and is the normal way out.
    if (!display.enum_display_devices("", index, dd, 0)) return t;
    // Displays that are not part of the desktop, and mirroring drivers, show no active output path
    // and are skipped.
    if (!(dd.state_flags & pf::display_device::attached_to_desktop) ||
        (dd.state_flags & pf::display_device::mirroring_driver))
      continue;
    pf::OpenAdapterFromGdiDisplayName open;
    open.device_name = dd.name;
    // One active display without an adapter fails the whole reading, since a verdict on the others
    // would look complete.
    if (display.d3dkmt_open_adapter_from_gdi_display_name(open) != kmt::status_success)
      throw TopologyError(TopologyFailure::display_unmapped);
    OpenHandles opened;
    // The adapter is opened just to learn its LUID; the guard closes it at the end of each pass.
    opened.add(open.handle);
    t.displays.push_back({dd.name, luid_key(open.luid)});
  }
  throw TopologyError(TopologyFailure::display_limit);
}

std::string_view message(Verdict verdict) {
  switch (verdict) {
    case Verdict::unidentified:
      return "Windows did not identify every display adapter as integrated or discrete. Check Settings > "
             "System > Display > Advanced display. Tavrin has not inferred a cable or GPU problem.";
    case Verdict::integrated_beside_discrete:
      return "At least one active display uses the integrated GPU while a discrete GPU is present. This "
             "identifies the display path; it does not identify the GPU rendering your game. On a desktop, "
             "check whether the monitor can connect to the discrete card. On a laptop, review the maker's "
             "supported display or graphics mode. Tavrin changes nothing and has not measured a performance "
             "gain.";
    case Verdict::discrete:
      return "The active displays map to discrete graphics. This does not identify the GPU rendering your "
             "game or prove a performance gain.";
    case Verdict::integrated:
      return "The active displays map to integrated graphics. No supported discrete alternative was "
             "identified.";
  }
  return "";
}

// The conversion to JSON supplies the two topology fields. The automatic action flag is constant,
// as this code only reports.
void to_json(Json& j, const Assessment& a) {
  Json topology = a.topology;
  j = Json{{"available", a.available},
           {"automatic_action", false},
           {"displays", topology["displays"]},
           {"adapters", topology["adapters"]},
           {"message", std::string(message(a.verdict))}};
}

// Only adapters that drive a display can make the result unavailable; an unknown adapter without
// one does not. No displays at all also counts as unavailable.
Assessment assess(const Topology& topology) {
  Assessment a;
  a.topology = topology;
  std::vector<std::string> kinds;
  for (const auto& d : topology.displays) kinds.push_back(kind_of(topology, d.adapter));
  a.available = !kinds.empty() && std::find(kinds.begin(), kinds.end(), "unknown") == kinds.end();
  bool any_discrete = false;
  for (const auto& [key, kind] : topology.adapters) any_discrete = any_discrete || kind == "discrete";
  if (!a.available) {
    // The order of the cases matters. A display on the integrated GPU with a discrete adapter
    // present is reported first, even if another display is on the discrete one. The all-discrete
    // test then runs on a list known not to be empty, and what remains is integrated displays with
    // no discrete adapter.
    a.verdict = Verdict::unidentified;
  } else if (std::find(kinds.begin(), kinds.end(), "integrated") != kinds.end() && any_discrete) {
    a.verdict = Verdict::integrated_beside_discrete;
  } else if (std::all_of(kinds.begin(), kinds.end(), [](const std::string& k) { return k == "discrete"; })) {
    a.verdict = Verdict::discrete;
  } else {
    a.verdict = Verdict::integrated;
  }
  return a;
}

// Any failure becomes an empty topology, which assess reports as unidentified, so callers get an
// answer instead of an exception.
Assessment check() {
  try {
    return assess(read_topology());
  } catch (...) {
    return assess(Topology{});
  }
}

// True needs at least one busy 3D row of the process, with every such row on an integrated
// adapter. Incomplete rows, or a topology without a discrete adapter, answer false at once.
bool observed_integrated(std::int64_t pid, const std::vector<std::pair<std::string, double>>& rows,
                         const Topology& topology, bool complete) {
  if (!complete || pid <= 0) return false;
  bool any_discrete = false;
  for (const auto& [key, kind] : topology.adapters) any_discrete = any_discrete || kind == "discrete";
  if (!any_discrete) return false;
  bool seen = false;
  for (const auto& [name, value] : rows) {
    const std::optional<observe::EngineInstance> inst = observe::parse_engine_instance(name);
    // This test precedes the process filter, so one unreadable name or a negative or non-finite
    // value in any process's row rejects the whole sample.
    if (!inst || !std::isfinite(value) || value < 0) return false;
    // The cast cannot wrap because pid was checked to be positive.
    if (inst->pid != static_cast<std::uint64_t>(pid)) continue;
    if (!inst->engtype || core::text::lower(*inst->engtype) != "3d") continue;
    if (value == 0) continue;
    const std::optional<std::uint32_t> high = luid_part(inst->luid_high);
    const std::optional<std::uint32_t> low = luid_part(inst->luid_low);
    // Unlike an idle or non-3D row, a busy one whose adapter cannot be read is not skipped: it
    // might belong to the discrete GPU.
    if (!high || !low) return false;
    const pf::Luid luid{*low, static_cast<std::int32_t>(*high)};
    // One busy row elsewhere settles it: with 30 on the integrated adapter and 5 on the discrete
    // one, the answer is false. An unknown adapter counts the same way.
    if (kind_of(topology, luid_key(luid)) != "integrated") return false;
    seen = true;
  }
  return seen;
}

}  // namespace tavrin::gpu::gpu_path
