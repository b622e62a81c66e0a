#include "tavrin/platform/wmi.h"

#include "tavrin/platform/winpath.h"

namespace tavrin::platform {

const WmiValue* WmiRow::get(std::string_view name) const {
  for (const auto& [k, v] : properties)
    if (winpath::iequals(k, name)) return &v;
  return nullptr;
}

std::string WmiRow::text(std::string_view name) const {
  const WmiValue* v = get(name);
  if (!v) return {};
  if (const auto* s = std::get_if<std::string>(v)) return *s;
  return {};
}

WmiIntegers WmiRow::integers(std::string_view name) const {
  const WmiValue* v = get(name);
  if (!v) return {};
  if (const auto* list = std::get_if<WmiIntegers>(v)) return *list;
  return {};
}

}  // namespace tavrin::platform
