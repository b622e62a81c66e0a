// Helpers the sentinel's files share; not part of its interface.
#pragma once

#include <string>

#include "core/json_text.h"
#include "core/log_hook.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/platform.h"

namespace tavrin::protect::sentinel::detail {

using core::Json;
using core::log_hook::Level;

inline void log(Level level, const std::string& message) { core::log_hook::emit(level, "sentinel", message); }

inline double wall_s() { return static_cast<double>(platform::clock().wall_ns()) / 1e9; }
inline double mono_s() { return static_cast<double>(platform::clock().monotonic_ns()) / 1e9; }

// The member `key` of an object, or null.
inline const Json& member(const Json& row, const char* key) {
  static const Json null_value;
  if (!row.is_object()) return null_value;
  auto it = row.find(key);
  return it == row.end() ? null_value : *it;
}

// A refusal record: ok false, the reason and, when given, the message.
inline Json refusal(const std::string& reason, const std::string& message = {}) {
  Json r{{"ok", false}, {"reason", reason}};
  if (!message.empty()) r["message"] = message;
  return r;
}

// A baseline or feed row read "unreadable".
inline bool unreadable(const Json& row) { return member(row, "read_state") == "unreadable"; }

}  // namespace tavrin::protect::sentinel::detail
