#include "app/server/body_fields.h"

#include <algorithm>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_values.h"

namespace tavrin::app {

std::optional<std::string> unknown_fields(const core::Json& body,
                                          std::initializer_list<std::string_view> allowed) {
  if (!body.is_object()) return std::nullopt;
  std::vector<std::string> unknown;
  for (const auto& [key, value] : body.items())
    if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) unknown.push_back(key);
  if (unknown.empty()) return std::nullopt;
  std::sort(unknown.begin(), unknown.end());
  std::string list;
  for (const auto& key : unknown) list += (list.empty() ? "" : ", ") + core::message_literal(core::Json(key));
  return "unknown fields: [" + list + "]";
}

}  // namespace tavrin::app
