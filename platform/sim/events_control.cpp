// The event logs a test sets, kept in the "events" state file that the
// stand-in wevtutil.exe reads beside the profile's.
#include "tavrin/platform/sim/events_control.h"
#include "sim_context.h"

namespace tavrin::platform::sim {

void set_event_log(const std::string& root, const std::string& channel, const std::vector<SimEvent>& events) {
  nlohmann::json list = nlohmann::json::array();
  for (const SimEvent& e : events) {
    nlohmann::json data = nlohmann::json::object();
    for (const auto& [name, value] : e.data) data[name] = value;
    nlohmann::json row = {{"id", e.id}, {"provider", e.provider}, {"age_s", e.age_s}, {"data", data}};
    if (!e.time.empty()) row["time"] = e.time;
    list.push_back(std::move(row));
  }
  StateFile(root + "/state/events.json").update([&](nlohmann::json& doc) {
    if (!doc.is_object()) doc = nlohmann::json::object();
    doc["logs"][channel] = list;
    return true;
  });
}

}  // namespace tavrin::platform::sim
