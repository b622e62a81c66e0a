// The answers the routing platform reads about a running tunnel, for the
// fixture intent: the bytes as wg.exe's "latest-handshakes" output, as each of
// its four other fields beside the three true ones, and as the two PowerShell
// JSON answers (tunnel routes, owned adapters). Checks: nothing escapes but a
// RoutingError; a handshake judged fresh is one line of the relay's key and a
// time in its window; a view or a route answer judged the granted tunnel is
// exactly it, never one carrying the default route.
#include <nlohmann/json.hpp>
#include <string>

#include "core/json_text.h"
#include "fuzz_support.h"
#include "net/routing_windows.h"
#include "support/routing_grants.h"

namespace rt = tavrin::net::routing;
using tavrin::fuzz::check;
using tavrin::testing_routing::kNow;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  tavrin::fuzz::install_sim();
  const std::string_view text = tavrin::fuzz::as_text(data, size);
  static const tavrin::core::Json intent = rt::record(tavrin::testing_routing::intent_document());
  static const std::string relay = tavrin::testing_routing::relay_key();
  try {
    if (rt::handshake_fresh(text, intent, kNow))
      check(text.find('\n') == std::string_view::npos && text.find(relay) != std::string_view::npos,
            "a fresh handshake is one line naming the relay", text);
    const rt::WireGuardView good{intent["client_public_key"].get<std::string>(), relay,
                                 relay + "\t185.1.2.3:51820", relay + "\t203.1.0.0/24\t8.8.8.0/24"};
    for (int field = 0; field < 4; ++field) {
      rt::WireGuardView view = good;
      std::string& slot = field == 0   ? view.public_key
                          : field == 1 ? view.peers
                          : field == 2 ? view.endpoints
                                       : view.allowed_ips;
      slot = std::string(text);
      if (rt::wireguard_matches(view, intent))
        check(slot.find("0.0.0.0/0") == std::string::npos, "a matching view never allows the default route",
              text);
    }
    tavrin::core::Json doc;
    if (!tavrin::core::parse_json(text, doc).ok) return 0;
    if (rt::tunnel_routes_match(doc, intent)) {
      check(doc["addresses"] == tavrin::core::Json::array({"10.77.0.5/32"}), "exactly the tunnel address",
            text);
      for (const auto& r : doc["routes"]) check(r != "0.0.0.0/0", "no default route", text);
    }
    (void)rt::adapter_names(doc);
  } catch (const rt::RoutingError&) {
  }
  return 0;
}
