// Every value and key of a registry tree as data, to compare one machine's
// registry with another's (a fresh one's) whole: each value by its path as
// "<type>:<data in hex>", each key by its path as null (so an empty key left
// behind shows too).
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "core/json_text.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/registry.h"

namespace tavrin::testing {

inline void dump_registry_tree(platform::RootKey hive, const std::string& path, core::Json& out) {
  auto& registry = platform::registry();
  auto key = registry.open_key(hive, path, platform::reg::key_read);
  if (!key.ok()) return;
  out[path] = nullptr;
  for (std::uint32_t i = 0;; ++i) {
    auto v = registry.enum_value(key.value, i);
    if (!v.ok()) break;
    std::string text = std::to_string(v.value.value.type) + ":";
    char hex[3];
    for (std::uint8_t b : v.value.value.data) {
      std::snprintf(hex, sizeof hex, "%02x", b);
      text += hex;
    }
    out[path + "\\" + v.value.name] = text;
  }
  std::vector<std::string> subkeys;
  for (std::uint32_t i = 0;; ++i) {
    auto name = registry.enum_key(key.value, i);
    if (!name.ok()) break;
    subkeys.push_back(name.value);
  }
  (void)key.value.close();
  for (const std::string& sub : subkeys)
    dump_registry_tree(hive, path.empty() ? sub : path + "\\" + sub, out);
}

// Both hives the modules change, whole.
inline core::Json dump_registry() {
  core::Json out = core::Json::object();
  core::Json machine = core::Json::object();
  core::Json user = core::Json::object();
  dump_registry_tree(platform::RootKey::local_machine, "", machine);
  dump_registry_tree(platform::RootKey::current_user, "", user);
  out["HKLM"] = std::move(machine);
  out["HKCU"] = std::move(user);
  return out;
}

}  // namespace tavrin::testing
