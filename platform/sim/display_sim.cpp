// Simulated Display: the display devices and graphics adapters of the machine
// profile ("display" section), replaced by the "display" state once a control
// wrote it.
//
// The section: "devices", each with its GDI name, label, state flags, the
// index of the adapter driving it, an injected open status, its current mode
// and its mode list as [width, height, bits per pel, Hz]; "adapters", each
// with its LUID ("luid_high", "luid_low" as "0x..." text), D3DKMT_ADAPTERTYPE
// flags, source count and an injected type-query status; "faults", statuses
// and counts injected into the two D3DKMTEnumAdapters2 calls. The adapter
// handles D3DKMT opens are this process's own, counted for the tests.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "sim_context.h"
#include "sim_tools.h"
#include "tavrin/platform/display.h"
#include "tavrin/platform/sim/display_control.h"
#include "tavrin/platform/utf16.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::platform::sim {

namespace {

using nlohmann::json;
namespace kmt = d3dkmt;

// Accepts only an array of exactly four unsigned numbers, in the order width, height, bits per
// pel, Hz. Everything is checked before `out` is written, so a refused mode leaves the caller's
// struct untouched. A negative or fractional value refuses the whole mode.
bool read_mode(const json& m, DisplayMode& out) {
  if (!m.is_array() || m.size() != 4) return false;
  for (const auto& v : m)
    if (!v.is_number_unsigned()) return false;
  out.pels_width = m[0].get<std::uint32_t>();
  out.pels_height = m[1].get<std::uint32_t>();
  out.bits_per_pel = m[2].get<std::uint32_t>();
  out.display_frequency = m[3].get<std::uint32_t>();
  return true;
}

// Must keep the element order and the unsigned types that read_mode checks for, or a mode written
// by a control would be refused when read back.
json mode_json(const DisplayMode& m) {
  return json::array({m.pels_width, m.pels_height, m.bits_per_pel, m.display_frequency});
}

// Reads a number in whichever form the document holds it. A negative integer keeps its low 32
// bits, so -1 becomes 0xFFFFFFFF. Text goes through stoul with base 0, where the prefix picks the
// base: "0x10" is 16, "10" is ten and "010" is 8. Text that does not parse, and every other JSON
// type, gives `fallback`.
std::uint32_t u32_of(const json& v, std::uint32_t fallback = 0) {
  if (v.is_number_unsigned()) return v.get<std::uint32_t>();
  if (v.is_number_integer()) return static_cast<std::uint32_t>(v.get<std::int64_t>());
  if (v.is_string()) {
    try {
      return static_cast<std::uint32_t>(std::stoul(v.get<std::string>(), nullptr, 0));
    } catch (...) {
      return fallback;
    }
  }
  return fallback;
}

std::string hex32(std::uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", v);
  return buf;
}

// The display document: the state a control wrote, else the profile's.
json display_doc(const SimContext& ctx) {
  // The state counts only when it holds "devices"; otherwise the profile's section is used whole,
  // and the two are never merged. An empty "devices" array still counts as state, which is how
  // remove_displays hides the profile's displays.
  json doc = ctx.state("display").read();
  if (!doc.is_object() || !doc.contains("devices")) doc = ctx.section("display");
  return doc.is_object() ? doc : json::object();
}

// The high part is signed in a LUID. It passes through u32_of and is cast back, so a stored -1
// becomes 0xFFFFFFFF and then -1 again. A missing part reads as 0.
Luid luid_of(const json& adapter) {
  Luid l;
  l.high = static_cast<std::int32_t>(u32_of(adapter.value("luid_high", json(0))));
  l.low = u32_of(adapter.value("luid_low", json(0)));
  return l;
}

// This process's open D3DKMT adapter handles.
std::mutex g_handles_mutex;
// Callers hold g_handles_mutex while they use the map. It is allocated once and never destroyed,
// so it stays usable while other static objects are torn down at exit.
std::map<std::uint32_t, Luid>& handles() {
  static auto* open = new std::map<std::uint32_t, Luid>;
  return *open;
}
// Guarded by g_handles_mutex. It only moves forward, in steps of 0x40 (0x40000040, then
// 0x40000080), so a closed handle's number is not given out again at once and a stale handle is
// refused.
std::uint32_t g_next_handle = 0x40000040;

std::uint32_t open_handle(const Luid& luid) {
  std::lock_guard hold(g_handles_mutex);
  const std::uint32_t h = g_next_handle;
  g_next_handle += 0x40;
  handles()[h] = luid;
  return h;
}

// Returns a copy of the LUID, so the caller holds no reference into the map once the lock is
// released.
std::optional<Luid> handle_luid(std::uint32_t h) {
  std::lock_guard hold(g_handles_mutex);
  auto it = handles().find(h);
  if (it == handles().end()) return std::nullopt;
  return it->second;
}

// Keeps no display data of its own: its methods read the document again on each call, so a change
// made by a control shows up in the next call. Only the open handles live outside the document.
class SimDisplay final : public Display {
 public:
  explicit SimDisplay(std::shared_ptr<SimContext> ctx) : ctx_(std::move(ctx)) {}

  bool enum_display_settings(std::string_view device, std::uint32_t mode_num, DisplayMode& out) override {
    const json doc = display_doc(*ctx_);
    const json devices = doc.value("devices", json::array());
    if (!devices.is_array() || devices.empty()) return false;
    const json* dev = nullptr;
    if (device.empty()) {
      dev = &devices[0];  // the first device is the primary one
    } else {
      // `dev` points into the local copy `devices`, which has to outlive it. The name comparison
      // ignores case.
      for (const auto& d : devices)
        if (d.is_object() && winpath::iequals(d.value("name", std::string()), device)) dev = &d;
    }
    if (!dev || !dev->is_object()) return false;
    // These two special numbers are tested before the list bound, since they would otherwise be
    // taken for positions in "modes". Both answer with the "current" entry.
    if (mode_num == enum_current_settings || mode_num == enum_registry_settings)
      return read_mode(dev->value("current", json()), out);
    const json modes = dev->value("modes", json::array());
    // Failing at the first number past the end is what stops a caller that counts up from 0: with
    // three modes, 0 to 2 are looked up and 3 returns false.
    if (!modes.is_array() || mode_num >= modes.size()) return false;
    return read_mode(modes[mode_num], out);
  }

  bool enum_display_devices(std::string_view device, std::uint32_t index, DisplayDevice& out,
                            std::uint32_t) override {
    if (!device.empty()) return false;  // the monitors of one display are not modelled
    const json doc = display_doc(*ctx_);
    const json devices = doc.value("devices", json::array());
    if (!devices.is_array() || index >= devices.size() || !devices[index].is_object()) return false;
    const json& d = devices[index];
    out.name = d.value("name", std::string());
    out.label = d.value("label", std::string());
    // A device of a profile that names no flags is attached; the first is the primary one.
    out.state_flags = d.contains("flags") ? u32_of(d["flags"])
                                          : display_device::attached_to_desktop |
                                                (index == 0 ? display_device::primary_device : 0);
    out.device_id = d.value("device_id", std::string());
    out.key = d.value("key", std::string());
    return true;
  }

  // Serves both halves of the usual two-call pattern. A null array asks only for the count; a
  // second call with an array fills it and opens one handle per entry, which the caller must close
  // with d3dkmt_close_adapter. A non-zero injected status returns before `io` is changed or a
  // handle is opened.
  NtStatus d3dkmt_enum_adapters2(EnumAdapters2& io) override {
    const json doc = display_doc(*ctx_);
    const json adapters = doc.value("adapters", json::array());
    const json faults = doc.value("faults", json::object());
    const auto real = static_cast<std::uint32_t>(adapters.is_array() ? adapters.size() : 0);
    if (io.adapters == nullptr) {
      if (const NtStatus s = u32_of(faults.value("count_status", json(0)))) return s;
      io.count = faults.contains("reported_count") ? u32_of(faults["reported_count"]) : real;
      return kmt::status_success;
    }
    if (const NtStatus s = u32_of(faults.value("array_status", json(0)))) return s;
    const std::uint32_t capacity = io.count;
    const std::uint32_t reported = faults.contains("array_count") ? u32_of(faults["array_count"]) : real;
    // With three adapters and room for two, the caller gets count 3 and "buffer too small", and no
    // handle is opened. An injected "array_count" skips this check, so a test can report a count
    // that disagrees with the array.
    if (!faults.contains("array_count") && reported > capacity) {
      io.count = reported;
      return kmt::status_buffer_too_small;
    }
    // Bounded by the list, the caller's array and the reported count. With 3 real adapters, room
    // for 4 and an injected count of 5, three entries are filled while io.count becomes 5.
    const std::uint32_t filled = std::min({real, capacity, reported});
    for (std::uint32_t i = 0; i < filled; ++i) {
      const json& a = adapters[i];
      D3dkmtAdapterInfo& info = io.adapters[i];
      info.luid = luid_of(a);
      info.handle = open_handle(info.luid);
      info.sources = u32_of(a.value("sources", json(1)));
      info.precise = false;
    }
    io.count = reported;
    return kmt::status_success;
  }

  NtStatus d3dkmt_query_adapter_info(std::uint32_t adapter, std::int32_t type, void* data,
                                     std::uint32_t size) override {
    // The handle gives a LUID, not a list position, so it still finds its adapter after a control
    // has reordered the list.
    const std::optional<Luid> luid = handle_luid(adapter);
    if (!luid) return kmt::status_invalid_parameter;
    if (type != kmt::kmtqaitype_adaptertype) return kmt::status_not_supported;
    if (data == nullptr || size != sizeof(std::uint32_t)) return kmt::status_invalid_parameter;
    const json doc = display_doc(*ctx_);
    for (const auto& a : doc.value("adapters", json::array())) {
      if (!a.is_object() || !(luid_of(a) == *luid)) continue;
      // An injected status returns before `data` is written.
      if (const NtStatus s = u32_of(a.value("type_query_status", json(0)))) return s;
      const std::uint32_t flags = u32_of(a.value("type_flags", json(0)));
      std::memcpy(data, &flags, sizeof flags);
      return kmt::status_success;
    }
    return kmt::status_invalid_parameter;  // the adapter went away
  }

  NtStatus d3dkmt_open_adapter_from_gdi_display_name(OpenAdapterFromGdiDisplayName& io) override {
    // The length is counted in UTF-16 units, as the native structure holds 32 including the
    // terminator: 31 units pass, 32 are refused.
    if (utf16::to_u16(io.device_name).size() >= 32) return kmt::status_invalid_parameter;
    const json doc = display_doc(*ctx_);
    const json adapters = doc.value("adapters", json::array());
    std::uint32_t index = 0;
    for (const auto& d : doc.value("devices", json::array())) {
      // Counted before any entry is skipped, so it is the matching device's position plus one.
      // Without a "source" field the second device therefore gets source id 1.
      ++index;
      if (!d.is_object() || !winpath::iequals(d.value("name", std::string()), io.device_name)) continue;
      const std::uint32_t flags =
          d.contains("flags") ? u32_of(d["flags"]) : display_device::attached_to_desktop;
      // A detached device is refused before its injected "open_status" is looked at.
      if (!(flags & display_device::attached_to_desktop)) return kmt::status_invalid_parameter;
      if (const NtStatus s = u32_of(d.value("open_status", json(0)))) return s;
      // A device without "adapter" yields null here, which fails the unsigned test below and is
      // refused like an index past the end of the list.
      const json at = d.value("adapter", json());
      if (!at.is_number_unsigned() || !adapters.is_array() || at.get<std::size_t>() >= adapters.size())
        return kmt::status_invalid_parameter;
      io.luid = luid_of(adapters[at.get<std::size_t>()]);
      io.handle = open_handle(io.luid);
      io.source_id = u32_of(d.value("source", json(index - 1)));
      return kmt::status_success;
    }
    return kmt::status_invalid_parameter;
  }

  NtStatus d3dkmt_close_adapter(std::uint32_t adapter) override {
    std::lock_guard hold(g_handles_mutex);
    // erase returns 0 for an unknown handle, so closing the same handle twice fails the second
    // time.
    return handles().erase(adapter) == 1 ? kmt::status_success : kmt::status_invalid_parameter;
  }

  // The primary display's current mode; 0 without a display or for another index.
  int get_system_metrics(int index) override {
    if (index != sm_cxscreen && index != sm_cyscreen) return 0;
    DisplayMode current;
    if (!enum_display_settings("", enum_current_settings, current)) return 0;
    return static_cast<int>(index == sm_cxscreen ? current.pels_width : current.pels_height);
  }

 private:
  std::shared_ptr<SimContext> ctx_;
};

// Runs `edit` on the display document of `root` and keeps it as its state.
void edit_display(const std::string& root, const std::function<void(json&)>& edit) {
  auto ctx = context_for_root(root);
  json doc = display_doc(*ctx);
  // display_doc ignores a state without "devices". If the profile has no display section, an edit
  // that sets only adapters would be lost on the next read without this empty array.
  if (!doc.contains("devices")) doc["devices"] = json::array();
  edit(doc);
  // The whole document is written, including parts the edit left alone, so from now on it stands
  // in for the profile's section.
  ctx->state("display").write(doc);
}

}  // namespace

std::unique_ptr<platform::Display> make_display(std::shared_ptr<SimContext> ctx) {
  return std::make_unique<SimDisplay>(std::move(ctx));
}

void set_primary_display(const std::string& root, const DisplayMode& current,
                         const std::vector<DisplayMode>& modes) {
  json list = json::array();
  for (const auto& m : modes) list.push_back(mode_json(m));
  edit_display(root, [&](json& doc) {
    // Starts from the existing first device so that fields not set here, such as its adapter index
    // and flags, survive. Any further devices are dropped.
    json first = doc["devices"].empty() ? json::object() : doc["devices"][0];
    first["name"] = "\\\\.\\DISPLAY1";
    first["current"] = mode_json(current);
    first["modes"] = list;
    doc["devices"] = json::array({first});
  });
}

void remove_displays(const std::string& root) {
  edit_display(root, [](json& doc) { doc["devices"] = json::array(); });
}

// Replaces the whole list. The devices' "adapter" values are positions in it and are not adjusted,
// so the new order decides which adapter each device gets.
void set_adapters(const std::string& root, const std::vector<SimAdapter>& adapters) {
  edit_display(root, [&](json& doc) {
    json list = json::array();
    for (const auto& a : adapters) {
      json j{{"luid_high", a.luid.high},
             {"luid_low", hex32(a.luid.low)},
             {"type_flags", a.type_flags},
             {"sources", a.sources}};
      if (a.type_query_status) j["type_query_status"] = a.type_query_status;
      list.push_back(std::move(j));
    }
    doc["adapters"] = std::move(list);
  });
}

void set_gdi_displays(const std::string& root, const std::vector<SimGdiDisplay>& devices) {
  edit_display(root, [&](json& doc) {
    const json before = doc["devices"];
    json list = json::array();
    for (const auto& d : devices) {
      json j = json::object();
      // An earlier device of the same name supplies the fields this call does not set, such as its
      // current mode and mode list. A new name starts empty, so its settings cannot be enumerated.
      for (const auto& b : before)
        if (b.is_object() && winpath::iequals(b.value("name", std::string()), d.name)) j = b;
      j["name"] = d.name;
      j["label"] = d.label;
      j["flags"] = d.state_flags;
      if (d.adapter) {
        j["adapter"] = *d.adapter;
      } else {
        // Erased because `j` may be a copy of the earlier device, whose old adapter would
        // otherwise remain. The same holds for "open_status" below.
        j.erase("adapter");
      }
      if (d.open_status) {
        j["open_status"] = d.open_status;
      } else {
        j.erase("open_status");
      }
      list.push_back(std::move(j));
    }
    doc["devices"] = std::move(list);
  });
}

// Replaces all earlier faults, so passing no faults clears them. A zero status is left out because
// it means no fault, while a count is stored even when it is 0, since its mere presence overrides
// the real count.
void set_adapter_faults(const std::string& root, const AdapterFaults& faults) {
  edit_display(root, [&](json& doc) {
    json f = json::object();
    if (faults.count_status) f["count_status"] = faults.count_status;
    if (faults.reported_count) f["reported_count"] = *faults.reported_count;
    if (faults.array_status) f["array_status"] = faults.array_status;
    if (faults.array_count) f["array_count"] = *faults.array_count;
    doc["faults"] = std::move(f);
  });
}

// Counts handles over all simulated roots in this process, because the map is shared. A test can
// compare the number before and after a call to find handles left open.
int open_adapter_handles() {
  std::lock_guard hold(g_handles_mutex);
  return static_cast<int>(handles().size());
}

}  // namespace tavrin::platform::sim
