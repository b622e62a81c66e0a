// The product's version, written down in one place. Dotted numbers without a
// leading "v": crash trace headers, the update notice and the reports compare
// and show this value, so it must stay a single parseable version.
#pragma once

namespace tavrin::core {

inline constexpr const char* TAVRIN_VERSION = "1.4.2";

}  // namespace tavrin::core
