#pragma once
// How settings values and stored values read in the modules' answers: the
// truth of a loosely typed setting, and a value written into a message.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_text.h"

namespace tavrin::core {

// A number (never a truth value) that is finite: an integer, or a float that
// is neither NaN nor infinite.
bool finite_number(const Json& v);

// false, 0, 0.0, "", [], {} and null are false; every other value is true.
bool truthy(const Json& v);

// A setting of an object: its truth when given, `by_default` when the key is
// absent or `settings` is no object.
bool setting_on(const Json& settings, const std::string& key, bool by_default);

// A value as messages show it: texts in single quotes, True / False / None,
// numbers and the rest as JSON writes them.
std::string message_literal(const Json& v);

// The kind of a value as messages name it: "str", "int", "float", "bool",
// "NoneType", "list" or "dict".
std::string kind_name(const Json& v);

// The change operation a module restore is asked to undo alone:
// settings["_operation"] when it is text (and, with `empty_is_none`, not empty).
std::optional<std::string> operation_of(const Json& settings, bool empty_is_none);

// A record made for `keys` entries, so it grows without moving them.
Json record_of(std::size_t keys);

// Appends a key the record does not hold yet. Where a record's keys are
// fixed and unique (a sample taken a few times a second), this skips the
// linear key search of every insert, and copies nothing as a braced
// initializer list would.
void append_key(Json& record, std::string_view key, Json value);

}  // namespace tavrin::core
