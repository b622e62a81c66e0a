// Exact process identity: a running process instance is named by its pid, its
// case-folded image name and the raw creation ticks of its kernel object. A pid
// alone is never enough to act on a process (it may have passed to another
// one); these pure checks decide what counts as an exact identity and when two
// identities name the same instance. They observe nothing.
//
// Identities arrive as JSON records from callers and from requests, so every
// field is checked for its JSON type: a pid given as a truth value or a float,
// or ticks given as a number, are refused.
#pragma once

#include <nlohmann/json.hpp>

namespace tavrin::observe {

using Json = nlohmann::ordered_json;

// True only for a JSON integer (never a truth value or a float) from 1 to
// 4294967295, the width OpenProcess takes.
bool valid_pid(const Json& value);

// The canonical form {pid, name case-folded, create_ticks} of an identity
// record. Raises std::invalid_argument "Exact process identity is required"
// for a value that is not a record, and "Exact process identity is unavailable"
// unless pid is valid, name is a non-empty text without blanks at either end,
// with no "/" or "\" and no drive prefix (a bare file name), and create_ticks
// is a text of 1 to 20 ASCII digits without a leading zero whose value is
// below 2^64. Other keys (path, create_time) are ignored.
Json exact_identity(const Json& value);

// True when exact_identity accepts `value`; never raises.
bool valid_identity(const Json& value) noexcept;

// True when both identities are valid, their canonical forms are equal and,
// when `wanted` carries a non-empty path, the case-folded paths agree (an
// absent path on `actual` counts as empty). Never raises.
bool same_identity(const Json& wanted, const Json& actual) noexcept;

}  // namespace tavrin::observe
