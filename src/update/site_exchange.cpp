#include "update/site_exchange.h"

namespace tavrin::update::site_exchange {

namespace pf = tavrin::platform;

std::string scheme_of(std::string_view url) {
  const std::size_t colon = url.find("://");
  if (colon == std::string_view::npos) return {};
  std::string scheme(url.substr(0, colon));
  for (char& c : scheme)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return scheme;
}

std::string failure_text(const pf::HttpResult& r, std::string_view too_large) {
  switch (r.outcome) {
    case pf::HttpOutcome::transport:
      return r.error == pf::http_err::timeout ? "timed out" : "WinHTTP error " + std::to_string(r.error);
    case pf::HttpOutcome::deadline:
      return "timed out";
    case pf::HttpOutcome::too_large:
      return std::string(too_large);
    case pf::HttpOutcome::too_many_redirects:
      return "too many redirects";
    case pf::HttpOutcome::scheme_not_allowed:
      return "the address or a redirect left HTTPS";
    case pf::HttpOutcome::cancelled:
      return "stopped";
    default:
      return pf::outcome_name(r.outcome);
  }
}

}  // namespace tavrin::update::site_exchange
