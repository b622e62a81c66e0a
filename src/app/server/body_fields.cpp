/*
 * Turns a request body into a JSON object or a refusal, and names the keys a route does not
 * accept. A route can check refused() first and then pass the value to unknown_fields, which by
 * itself reports nothing for a value that is no object.
 */
#include "app/server/body_fields.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/server/http.h"
#include "core/json_values.h"

namespace tavrin::app {

std::string ObjectBody::reason() const {
  switch (form) {
    case BodyForm::not_json:
      return "The request body is not valid JSON.";
    case BodyForm::not_object:
      return "The request body must be a JSON object.";
    case BodyForm::absent:
    case BodyForm::object:
      break;
  }
  return {};
}

ObjectBody object_body(std::string_view body) {
  ObjectBody out;
  // Only the four JSON whitespace characters count as blank. The form keeps its default, absent,
  // and the value becomes {} so that callers can look up fields without a null check.
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    out.value = core::Json::object();
    return out;
  }
  core::JsonReadOptions options;
  options.max_bytes = kMaxRequestBody;
  core::Json parsed;
  if (!core::parse_json(body, parsed, options).ok) {
    out.form = BodyForm::not_json;
    return out;
  }
  if (!parsed.is_object()) {
    out.form = BodyForm::not_object;
    return out;
  }
  out.form = BodyForm::object;
  out.value = std::move(parsed);
  return out;
}

std::optional<std::string> unknown_fields(const core::Json& body,
                                          std::initializer_list<std::string_view> allowed) {
  if (!body.is_object()) return std::nullopt;
  std::vector<std::string> unknown;
  for (const auto& [key, value] : body.items())
    if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) unknown.push_back(key);
  if (unknown.empty()) return std::nullopt;
  // Sorting makes the message independent of the order of the keys in the body.
  std::sort(unknown.begin(), unknown.end());
  std::string list;
  for (const auto& key : unknown) list += (list.empty() ? "" : ", ") + core::message_literal(core::Json(key));
  return "unknown fields: [" + list + "]";
}

}  // namespace tavrin::app
