/*
 * Checks the two network request bodies field by field and returns either the settings or a
 * refusal sentence in one variant. The first field that does not fit ends the reading, so a body
 * is never taken in part.
 */
#include "app/routes/network_api_body.h"

#include <limits>
#include <nlohmann/json.hpp>
#include <string_view>

#include "core/json_values.h"
#include "net/network_module.h"

namespace tavrin::app::network_api {

namespace {

bool adapter_option(std::string_view key) {
  for (const net::network::AdapterOption& o : net::network::ADAPTER_OPTIONS)
    if (key == o.key) return true;
  return false;
}

}  // namespace

std::variant<core::Json, std::string> adapter_settings(const core::Json& body) {
  if (!core::truthy(body)) return core::Json::object();
  if (!body.is_object()) return std::string(kAdapterSettingsNotObject);
  for (auto it = body.begin(); it != body.end(); ++it) {
    // The key picks the test: `adapter_guid` must be text, and another key must be a listed option
    // with a real boolean, so an option set to 1 is refused.
    const bool accepted = it.key() == "adapter_guid" ? it.value().is_string()
                                                     : adapter_option(it.key()) && it.value().is_boolean();
    if (!accepted) return kAdapterSettingInvalid + it.key();
  }
  return body;
}

std::variant<InterruptRequest, std::string> interrupt_request(const core::Json& body) {
  InterruptRequest out;
  // An empty body gives the struct's defaults, mask 1 and MSI true.
  if (!core::truthy(body)) return out;
  if (!body.is_object()) return std::string(kInterruptBodyInvalid);
  for (auto it = body.begin(); it != body.end(); ++it) {
    const core::Json& v = it.value();
    if (it.key() == "core_mask" && v.is_number_integer()) {
      // Clamped because a larger unsigned value would turn negative: 18446744073709551615 becomes
      // 9223372036854775807, not -1.
      out.core_mask =
          v.is_number_unsigned() && v.get<std::uint64_t>() >
                                        static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
              ? std::numeric_limits<std::int64_t>::max()
              : v.get<std::int64_t>();
    } else if (it.key() == "enable_msi" && v.is_boolean()) {
      out.enable_msi = v.get<bool>();
    } else {
      return std::string(kInterruptBodyInvalid);
    }
  }
  return out;
}

}  // namespace tavrin::app::network_api
