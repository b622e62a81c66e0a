// Internal to the sim backend: the one-line text of a state document, written
// the fast way. The registry is rewritten whole at every value set, and most
// of its text is plain ASCII (hex value data, key names), which goes out in
// runs instead of character by character. The text parses back to the same
// document: strings as they are (UTF-8 checked, control characters, quotes
// and backslashes escaped), floats in their shortest round-trip form with
// ".0" on whole numbers so they stay floats, non-finite floats as null.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace tavrin::platform::sim {

// Throws std::invalid_argument for a string that is not UTF-8, or a binary value.
std::string compact_json(const nlohmann::json& doc);
// The same text appended to `out`; a string value or key alone.
void append_compact(std::string& out, const nlohmann::json& value);
void append_compact_string(std::string& out, const std::string& s);

}  // namespace tavrin::platform::sim
