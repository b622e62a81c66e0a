// JSON text in the one form every store, hash and token of the system relies on.
//
// Writing follows the layout a Python program produces with json.dumps: ", " between
// items and ": " after keys, keys in the order the document holds them unless sorted,
// non-ASCII as \u escapes unless told otherwise, floats in their shortest round-trip form
// ("1.0", "0.1", "1e-05", "1e+16"), integers apart from floats and booleans, and
// non-finite numbers as NaN / Infinity / -Infinity unless the writer refuses them.
//
// Reading is strict: one document, valid UTF-8, no NaN/Infinity unless allowed, every
// duplicate key detected (the first one is named), a size cap and a depth cap. Neither
// side throws; both answer a result with a snake-case reason.
#pragma once

#include <cstddef>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::core {

// Documents keep their keys in insertion order.
using Json = nlohmann::ordered_json;

struct JsonWriteOptions {
  bool sort_keys = false;
  // Python's indent: nullopt writes one line; n >= 0 puts every item on its own line,
  // indented by n blanks per level (0 = new lines without indentation).
  std::optional<int> indent;
  // Every character outside printable ASCII written as a \u escape (surrogate pairs
  // above U+FFFF). Off: only the characters JSON requires are escaped.
  bool ensure_ascii = true;
  // "," and ":" with no blanks; the form sizes are measured on.
  bool compact = false;
  // Off: a NaN or infinite float makes the write fail with "non_finite_number".
  bool allow_nan = true;
  // Lines of an indented text end in CR LF, as text mode writes them on
  // Windows: the text for a file written as bytes that must read as one
  // written in text mode.
  bool crlf_line_ends = false;

  static JsonWriteOptions compact_form() {
    JsonWriteOptions o;
    o.compact = true;
    return o;
  }
};

struct JsonWriteResult {
  bool ok = false;
  std::string text;
  // The size the same document has in the compact form (the layout's blanks
  // and line breaks left out), which sizes are measured on.
  std::size_t compact_size = 0;
  std::string reason;   // "non_finite_number", "invalid_utf8", "unsupported_value"
  std::string message;  // one sentence for logs
};

// Writes `value` as JSON text. Never throws.
JsonWriteResult dump_json(const Json& value, const JsonWriteOptions& options = {});

// Byte length of the compact, ASCII-escaped form; nullopt when it cannot be written.
std::optional<std::size_t> compact_json_size(const Json& value);

// The canonical text a confirmation token is the digest of: keys sorted by
// code point, no blanks, every non-ASCII character as a lower-case \u escape
// (surrogate pairs above U+FFFF), floats in their shortest round-trip form
// ("1.0" for a whole one). A value with no JSON form (a non-finite number, a
// text that is not UTF-8) is written as a JSON string of its printable form.
// Never stored anywhere; never throws.
std::string canonical_json(const Json& value);

// `object` (a JSON object, taken apart) with its members in key order, each
// value put through `value(key, Json&&)`.
Json sorted_members(Json&& object, const std::function<Json(const std::string&, Json&&)>& value);

// The document that reading back its written text gives: every object's keys
// in sorted order when the text was written with sorted keys, integers as the
// reader makes them (signed when they fit in 64 bits), all else as it is. A
// copy kept in memory for a file written so then reads exactly as the file.
Json as_read_back(const Json& value, bool sorted_keys);
// The same, taking `value` apart instead of copying it.
Json as_read_back(Json&& value, bool sorted_keys);

struct JsonReadOptions {
  std::size_t max_bytes = 16u * 1024u * 1024u;  // a longer text is refused unread
  std::size_t max_depth = 256;                  // nesting of arrays and objects
  bool allow_nan = false;                       // accept NaN, Infinity, -Infinity
  bool allow_duplicate_keys = false;            // on: the last value of a key wins
  // On: every key the top-level object repeats is listed in the result's
  // `repeated_keys`, so a reader that lets the last value win can still tell
  // which keys were doubled. A repeat still fails the read unless duplicates
  // are allowed.
  bool collect_top_level_repeats = false;
  // On: a number literal too large for a double (1e999) reads as an infinity,
  // so a reader can tell it from the NaN and Infinity literals, which still
  // fail unless allowed. Off: it fails with non_finite_number as they do.
  bool overflow_as_infinity = false;
};

// Reasons a read can fail with.
namespace json_reason {
inline constexpr std::string_view too_large = "too_large";
inline constexpr std::string_view too_deep = "too_deep";
inline constexpr std::string_view invalid_utf8 = "invalid_utf8";
inline constexpr std::string_view syntax_error = "syntax_error";
inline constexpr std::string_view duplicate_key = "duplicate_key";
inline constexpr std::string_view non_finite_number = "non_finite_number";
inline constexpr std::string_view integer_out_of_range = "integer_out_of_range";
}  // namespace json_reason

struct JsonReadResult {
  bool ok = false;
  std::string reason;      // one of json_reason; empty when ok
  std::string message;     // what was wrong and where, for logs
  std::size_t offset = 0;  // byte offset of the fault in the text
  std::string key;         // the duplicated key, for "duplicate_key"
  // With collect_top_level_repeats: each key the top-level object repeats,
  // once, in the order of its first repeat.
  std::vector<std::string> repeated_keys;
};

// Parses one JSON document into `out` (left null when the read fails). Never throws.
JsonReadResult parse_json(std::string_view text, Json& out, const JsonReadOptions& options = {});

}  // namespace tavrin::core
