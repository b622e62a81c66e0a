// Message authentication for the system's own signed records (session cookies,
// capture permissions): HMAC-SHA256 on the platform's crypto facility and a
// comparison of secrets whose time does not depend on where they differ.
#pragma once

#include <string>
#include <string_view>

namespace tavrin::core {

// HMAC-SHA256 of `data` under `key`: 32 raw bytes, or an empty text when the
// provider could not compute it (which matches no real signature).
std::string hmac_sha256(std::string_view key, std::string_view data);

// Equal contents, compared in time that depends only on the lengths.
bool constant_time_equals(std::string_view a, std::string_view b);

}  // namespace tavrin::core
