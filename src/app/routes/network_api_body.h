// The strict reading of the network routes' bodies, on its own so that it
// stays pure: the adapter tweaks take an object of the adapter-tweak options
// (each a real boolean) and `adapter_guid` (text); the interrupt tweaks take
// `core_mask` (a whole number, never a truth value) and `enable_msi` (a real
// boolean). Null, false, 0, an empty text, list or object count as {}.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "core/json_text.h"

namespace tavrin::app::network_api {

inline constexpr const char* kAdapterSettingsNotObject = "Adapter settings must be an object";
inline constexpr const char* kAdapterSettingInvalid = "Unknown or invalid adapter setting: ";
inline constexpr const char* kInterruptBodyInvalid =
    "Send core_mask as a whole number and enable_msi as true or false.";

// The settings the adapter tweaks are called with, or the refusal sentence
// (the first key of the body that is not accepted is named).
std::variant<core::Json, std::string> adapter_settings(const core::Json& body);

struct InterruptRequest {
  std::int64_t core_mask = 1;
  bool enable_msi = true;
};

// The interrupt tweaks' request, or kInterruptBodyInvalid.
std::variant<InterruptRequest, std::string> interrupt_request(const core::Json& body);

}  // namespace tavrin::app::network_api
