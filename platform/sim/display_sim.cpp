// Simulated Display: the display devices of the machine profile ("display"
// section: devices, each with its current mode and its mode list as
// [width, height, bits per pel, Hz]), replaced by the "display" state once a
// control wrote it.
#include <nlohmann/json.hpp>

#include "sim_context.h"
#include "sim_tools.h"
#include "tavrin/platform/display.h"
#include "tavrin/platform/sim/display_control.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::platform::sim {

namespace {

using nlohmann::json;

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

json mode_json(const DisplayMode& m) {
  return json::array({m.pels_width, m.pels_height, m.bits_per_pel, m.display_frequency});
}

class SimDisplay final : public Display {
 public:
  explicit SimDisplay(std::shared_ptr<SimContext> ctx) : ctx_(std::move(ctx)) {}

  bool enum_display_settings(std::string_view device, std::uint32_t mode_num, DisplayMode& out) override {
    json doc = ctx_->state("display").read();
    if (!doc.is_object() || !doc.contains("devices")) doc = ctx_->section("display");
    const json devices = doc.value("devices", json::array());
    if (!devices.is_array() || devices.empty()) return false;
    const json* dev = nullptr;
    if (device.empty()) {
      dev = &devices[0];  // the first device is the primary one
    } else {
      for (const auto& d : devices)
        if (d.is_object() && winpath::iequals(d.value("name", std::string()), device)) dev = &d;
    }
    if (!dev || !dev->is_object()) return false;
    if (mode_num == enum_current_settings || mode_num == enum_registry_settings)
      return read_mode(dev->value("current", json()), out);
    const json modes = dev->value("modes", json::array());
    if (!modes.is_array() || mode_num >= modes.size()) return false;
    return read_mode(modes[mode_num], out);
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

}  // namespace

std::unique_ptr<platform::Display> make_display(std::shared_ptr<SimContext> ctx) {
  return std::make_unique<SimDisplay>(std::move(ctx));
}

void set_primary_display(const std::string& root, const DisplayMode& current,
                         const std::vector<DisplayMode>& modes) {
  json list = json::array();
  for (const auto& m : modes) list.push_back(mode_json(m));
  context_for_root(root)->state("display").write(json{
      {"devices",
       json::array({json{{"name", "\\\\.\\DISPLAY1"}, {"current", mode_json(current)}, {"modes", list}}})}});
}

void remove_displays(const std::string& root) {
  context_for_root(root)->state("display").write(json{{"devices", json::array()}});
}

}  // namespace tavrin::platform::sim
