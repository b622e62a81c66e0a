// The restart-setup routes' bodies, read on their own so that the reader
// stays pure: each route takes exactly one shape, compared without coercion
// (1 is not true, "true" is not true, an extra key refuses).
#pragma once

#include <cstdint>
#include <string_view>

#include "app/server/body_fields.h"

namespace tavrin::app::consent_api {

enum class RestartSetupBody : std::uint8_t {
  enabled,  // exactly {"enabled": true or false}
  choice,   // exactly {"choice": "now" or "later"}
  restore,  // exactly {"confirm": true}
  verify,   // exactly {}
};

// Whether `read` is the one shape of `route`.
bool restart_setup_body_accepted(RestartSetupBody route, const ObjectBody& read);
// The route's 400 sentence.
std::string_view restart_setup_body_refusal(RestartSetupBody route);

}  // namespace tavrin::app::consent_api
