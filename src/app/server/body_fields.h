// The strict reading of a JSON request body: the object a route reads, and
// the field-set check of a route that takes a fixed set of keys.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/json_text.h"

namespace tavrin::app {

// What a request body held, read as the object a route takes.
enum class BodyForm {
  absent,      // no bytes but blanks: the route's default applies
  object,      // a JSON object
  not_json,    // no JSON text the reader accepts (syntax, UTF-8, duplicate keys, NaN, nesting, size)
  not_object,  // JSON, but an array, a string, a number, a truth value or null
};

struct ObjectBody {
  BodyForm form = BodyForm::absent;
  core::Json value;  // the object; {} when absent; null when refused

  bool refused() const { return form == BodyForm::not_json || form == BodyForm::not_object; }
  // The refusal's sentence ("The request body is not valid JSON.", "The
  // request body must be a JSON object."); empty when not refused.
  std::string reason() const;
};

// Reads `body` as a JSON object, never throws: a present body that is no
// object is refused, never taken for an empty one.
ObjectBody object_body(std::string_view body);

// For an object with keys outside `allowed`: "unknown fields: " and the
// offending keys sorted, as a bracketed list of single-quoted names separated
// by a comma and a blank ("unknown fields: ['x', 'y']"). Absent when every
// key is allowed or `body` is no object.
std::optional<std::string> unknown_fields(const core::Json& body,
                                          std::initializer_list<std::string_view> allowed);

}  // namespace tavrin::app
