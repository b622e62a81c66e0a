// Whether the routing feature is shown at all: never in the packaged program;
// in a run from source only when TAVRIN_ROUTING_PREVIEW is exactly "1".
#pragma once

#include <string_view>

namespace tavrin::net::routing_features {

inline constexpr std::string_view PREVIEW_VARIABLE = "TAVRIN_ROUTING_PREVIEW";

bool visible();

}  // namespace tavrin::net::routing_features
