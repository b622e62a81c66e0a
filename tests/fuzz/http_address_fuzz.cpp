// Addresses and redirect targets of the Http facility: the input's first line
// is an address, the rest a Location answered by it. An accepted address has
// a lower-case ASCII host, an http or https scheme, a target starting with
// "/" and no user information or fragment; its text form parses back to the
// same parts; resolving the Location never yields user information or
// another scheme.
#include "fuzz_support.h"
#include "tavrin/platform/http.h"

namespace platform = tavrin::platform;
using tavrin::fuzz::check;

namespace {

void check_accepted(const platform::HttpAddress& a) {
  check(a.scheme == "https" || a.scheme == "http", "an accepted scheme is http or https", a.scheme);
  check(!a.host.empty(), "an accepted address has a host");
  for (char c : a.host) {
    const auto u = static_cast<unsigned char>(c);
    check(u > 0x20 && u < 0x7F && !(c >= 'A' && c <= 'Z'), "an accepted host is lower-case ASCII", a.host);
    check(c != '@', "an accepted host holds no user information", a.host);
  }
  check(!a.target.empty() && a.target.front() == '/', "a target starts with /", a.target);
  check(a.target.find('#') == std::string::npos, "a target has no fragment", a.target);
  const auto again = platform::parse_http_address(a.text());
  check(again.error == platform::HttpAddressError::none, "the text form parses back", a.text());
  check(again.address.scheme == a.scheme && again.address.host == a.host && again.address.port == a.port &&
            again.address.target == a.target,
        "the text form parses back to the same parts", a.text());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string_view text = tavrin::fuzz::as_text(data, size);
  const auto newline = text.find('\n');
  const std::string_view url = text.substr(0, newline);
  const auto parsed = platform::parse_http_address(url);
  if (parsed.error != platform::HttpAddressError::none) return 0;
  check_accepted(parsed.address);
  if (newline == std::string_view::npos) return 0;
  const auto next = platform::resolve_http_location(parsed.address, text.substr(newline + 1));
  if (next.error == platform::HttpAddressError::none) check_accepted(next.address);
  return 0;
}
