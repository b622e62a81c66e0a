// bcdedit.exe over a boot store of the current entry kept in the sim state
// ("boot": {"current": {element: value}}). It needs an elevated caller, as on
// Windows. Scripted answers (odd tokens, time-outs) come from script_tool.
#include <algorithm>
#include <cstring>
#include <string>

#include "tavrin/platform/registry.h"
#include "tavrin/platform/sim/registry_control.h"
#include "tavrin/platform/sim/sim.h"
#include "tavrin/platform/tokens.h"
#include "tool.h"

namespace tavrin::platform::sim::tools {

namespace {

// The fixed lines of a stock current entry; the elements the system changes
// are listed after them when set.
const char* const kStockEntry[][2] = {
    {"identifier", "{current}"},
    {"device", "partition=C:"},
    {"path", "\\WINDOWS\\system32\\winload.efi"},
    {"description", "Windows 11"},
    {"locale", "en-US"},
    {"inherit", "{bootloadersettings}"},
    {"recoverysequence", "{0c4b5a1e-6e2f-11ee-9c1a-8b3f2d1c0e01}"},
    {"displaymessageoverride", "Recovery"},
    {"recoveryenabled", "Yes"},
    {"isolatedcontext", "Yes"},
    {"allowedinmemorysettings", "0x15000075"},
    {"osdevice", "partition=C:"},
    {"systemroot", "\\WINDOWS"},
    {"resumeobject", "{0c4b5a1d-6e2f-11ee-9c1a-8b3f2d1c0e01}"},
    {"nx", "OptIn"},
    {"bootmenupolicy", "Standard"},
};

bool is_current(const std::string& id) { return lower(id) == "{current}"; }

// A boolean as bcdedit stores and prints it.
std::string boolean_text(const std::string& v) {
  std::string l = lower(v);
  if (l == "yes" || l == "on" || l == "true" || l == "1") return "Yes";
  if (l == "no" || l == "off" || l == "false" || l == "0") return "No";
  return v;
}

int denied(Invocation& inv) {
  inv.out = "The boot configuration data store could not be opened.\r\nAccess is denied.\r\n";
  return 5;
}

int bad_parameter(Invocation& inv) {
  inv.out = "The parameter is incorrect.\r\nRun \"bcdedit /?\" for command line assistance.\r\n";
  return 1;
}

}  // namespace

bool caller_elevated(const SimContext& ctx) {
  auto p = make_platform({ctx.root, ctx.profile_name});
  return !p || !p->tokens || p->tokens->is_user_an_admin();
}

int bcdedit(Invocation& inv) {
  const auto& a = inv.args;
  if (a.empty() || !(is_option(a[0], "enum") || is_option(a[0], "set") || is_option(a[0], "deletevalue")))
    return unknown_command(inv);
  if (!caller_elevated(inv.ctx)) return denied(inv);
  StateFile store = inv.ctx.state("boot");
  if (is_option(a[0], "enum")) {
    if (a.size() > 2 || (a.size() == 2 && !is_current(a[1]))) return bad_parameter(inv);
    nlohmann::json doc = store.read();
    nlohmann::json current =
        doc.contains("current") && doc["current"].is_object() ? doc["current"] : nlohmann::json::object();
    std::string out = "\r\nWindows Boot Loader\r\n-------------------\r\n";
    auto line = [&](const std::string& k, const std::string& v) {
      std::string pad = k.size() < 24 ? std::string(24 - k.size(), ' ') : " ";
      out += k + pad + v + "\r\n";
    };
    for (const auto& row : kStockEntry) line(row[0], row[1]);
    for (auto it = current.begin(); it != current.end(); ++it)
      if (it.value().is_string()) line(it.key(), it.value().get<std::string>());
    inv.out = out;
    return 0;
  }
  if (is_option(a[0], "set")) {
    if (a.size() != 4 || !is_current(a[1])) return bad_parameter(inv);
    const std::string element = lower(a[2]);
    const std::string value = boolean_text(a[3]);
    store.update([&](nlohmann::json& doc) {
      if (!doc.contains("current") || !doc["current"].is_object()) doc["current"] = nlohmann::json::object();
      doc["current"][element] = value;
      return true;
    });
    inv.out = "The operation completed successfully.\r\n";
    return 0;
  }
  if (a.size() != 3 || !is_current(a[1])) return bad_parameter(inv);
  const std::string element = lower(a[2]);
  bool found = false;
  store.update([&](nlohmann::json& doc) {
    if (!doc.contains("current") || !doc["current"].is_object() || !doc["current"].contains(element))
      return false;
    doc["current"].erase(element);
    found = true;
    return true;
  });
  if (!found) {
    inv.out =
        "An error occurred while attempting to delete the specified data element.\r\nElement not found.\r\n";
    return 1;
  }
  inv.out = "The operation completed successfully.\r\n";
  return 0;
}

}  // namespace tavrin::platform::sim::tools
