#include "core/json_values.h"

#include <cmath>
#include <cstdint>
#include <utility>

#include <nlohmann/json.hpp>

namespace tavrin::core {

bool finite_number(const Json& v) {
  if (v.is_number_float()) return std::isfinite(v.get<double>());
  return v.is_number_integer() || v.is_number_unsigned();
}

bool truthy(const Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_integer() || v.is_number_unsigned()) return v.get<std::int64_t>() != 0;
  if (v.is_number_float()) return v.get<double>() != 0.0;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  if (v.is_array() || v.is_object()) return !v.empty();
  return false;
}

bool setting_on(const Json& settings, const std::string& key, bool by_default) {
  if (!settings.is_object() || !settings.contains(key)) return by_default;
  return truthy(settings[key]);
}

std::string message_literal(const Json& v) {
  if (v.is_null()) return "None";
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_string()) return "'" + v.get<std::string>() + "'";
  return v.dump();
}

std::string kind_name(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string:
      return "str";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "int";
    case Json::value_t::number_float:
      return "float";
    case Json::value_t::array:
      return "list";
    case Json::value_t::object:
      return "dict";
    default:
      return "NoneType";
  }
}

std::optional<std::string> operation_of(const Json& settings, bool empty_is_none) {
  if (!settings.is_object()) return std::nullopt;
  auto it = settings.find("_operation");
  if (it == settings.end() || !it->is_string()) return std::nullopt;
  if (empty_is_none && it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

Json record_of(std::size_t keys) {
  Json record = Json::object();
  record.get_ref<Json::object_t&>().reserve(keys);
  return record;
}

void append_key(Json& record, std::string_view key, Json value) {
  record.get_ref<Json::object_t&>().emplace_back(std::string(key), std::move(value));
}

}  // namespace tavrin::core
