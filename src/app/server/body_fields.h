// The field-set check of a JSON request body: a route that takes a fixed set
// of keys refuses a body holding any other, naming the offenders.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_text.h"

namespace tavrin::app {

// For an object with keys outside `allowed`: "unknown fields: " and the
// offending keys sorted, as a bracketed list of single-quoted names separated
// by a comma and a blank ("unknown fields: ['x', 'y']"). Absent when every
// key is allowed or `body` is no object.
std::optional<std::string> unknown_fields(const core::Json& body,
                                          std::initializer_list<std::string_view> allowed);

}  // namespace tavrin::app
