#include "net/routing_dependency_check.h"

#include "net/routing_service.h"
#include "tavrin/platform/http.h"
#include "tavrin/platform/network.h"
#include "tavrin/platform/platform.h"

namespace tavrin::net::routing_dependency_check {

namespace pf = tavrin::platform;

int run(const std::vector<std::string>& argv) noexcept {
  if (argv.size() != 2 || argv[1] != FLAG) return 2;
  try {
    // The transport's address as it parses it: HTTPS, its host on the allow-list.
    const pf::ParsedHttpAddress address = pf::parse_http_address(routing::SERVICE_ADDRESS);
    if (address.error != pf::HttpAddressError::none || address.address.scheme != "https") return 1;
    // The client the transport sends through, and its name resolution, usable
    // without a lookup.
    pf::Platform& platform = pf::current();
    if (!platform.http || !platform.network) return 1;
    if (platform.network->name_resolution_ready() != pf::err::success) return 1;
    return 0;
  } catch (...) {
    return 1;
  }
}

}  // namespace tavrin::net::routing_dependency_check
