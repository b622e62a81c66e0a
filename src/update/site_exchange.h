// What the clients of the product's site share: the scheme an address names
// and the text of an exchange that failed, for their logs and answers.
#pragma once

#include <string>
#include <string_view>

#include "tavrin/platform/http.h"

namespace tavrin::update::site_exchange {

// The address's scheme in lower case ("https"); "" when it names none.
std::string scheme_of(std::string_view url);

// Why an exchange did not complete: "timed out", "WinHTTP error <code>",
// "too many redirects", "the address or a redirect left HTTPS", "stopped",
// `too_large` for a body past the cap, else the outcome's name.
std::string failure_text(const platform::HttpResult& r, std::string_view too_large = "too_large");

}  // namespace tavrin::update::site_exchange
