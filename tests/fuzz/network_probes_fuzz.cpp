// What the multiplayer check reads from outside: the first byte picks an SSDP
// answer, a STUN response (its transaction id the next 12 bytes), a router's
// device description, a SOAP answer, a hosts file for Teredo names, or a
// DisabledComponents value (a type byte and four value bytes) for the switch
// row. Checks: nothing raises; an accepted control address is plain http on
// the responder; a mapped address is a canonical IPv4 text; a reported Teredo
// name matches the rule, is lower case and at most 100 characters; no text of
// a row holds an IPv4 address.
#include <array>
#include <cstring>
#include <regex>
#include <string>

#include "fuzz_support.h"
#include "net/ip_text.h"
#include "net/multiplayer_check.h"
#include "tavrin/platform/registry.h"

namespace mc = tavrin::net::multiplayer_check;
using tavrin::fuzz::check;

namespace {

// The description and SOAP answer are read by the platform's XML facility.
struct SimFirst {
  SimFirst() { tavrin::fuzz::install_sim(); }
} g_sim;

const std::string kResponder = "192.168.1.1";
const std::string kLocation = "http://192.168.1.1:5000/rootDesc.xml";

bool holds_ipv4(const std::string& text) {
  static const std::regex address(R"(\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3})");
  return std::regex_search(text, address);
}

void check_row(const mc::Finding& f) {
  for (const std::string* t : {&f.found, &f.why, &f.action})
    check(!holds_ipv4(*t), "no text of a row holds an IPv4 address", *t);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string text(tavrin::fuzz::as_text(data + 1, size - 1));
  switch (data[0] % 6) {
    case 0:
      if (auto location = mc::parse_ssdp_answer(text))
        check(!location->empty(), "an accepted answer has a location", text);
      break;
    case 1: {
      if (text.size() < 12) break;
      std::array<std::uint8_t, 12> txid{};
      std::memcpy(txid.data(), text.data(), 12);
      if (auto mapped = mc::parse_stun_response(std::string_view(text).substr(12), txid)) {
        const auto v = tavrin::net::ipv4_value(mapped->first);
        check(v && tavrin::net::ipv4_text(*v) == mapped->first, "a mapped address is canonical IPv4", text);
      }
      break;
    }
    case 2:
      if (auto control = mc::parse_device_description(text, kLocation, kResponder)) {
        check(mc::on_router(control->url, kResponder), "a control address is http on the responder",
              control->url);
        check(control->service_type.rfind("urn:", 0) == 0, "a service type is a urn", control->service_type);
      }
      break;
    case 3:
      if (auto address = mc::parse_soap_answer(text)) {
        const auto v = tavrin::net::ipv4_value(*address);
        check(v && tavrin::net::ipv4_text(*v) == *address, "an external address is canonical IPv4", *address);
        (void)mc::classify_gateway_address(address);
      }
      break;
    case 4:
      for (const std::string& name : mc::hosts_teredo_names(text)) {
        check(name.size() <= 400, "a name is cut to 100 characters", name);
        std::size_t chars = 0;
        for (char c : name) chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
        check(chars <= 100, "a name has at most 100 characters", name);
        for (char c : name) check(!(c >= 'A' && c <= 'Z'), "a name is lower case", name);
        if (chars < 100) check(mc::is_teredo_server_name(name), "a name matches the rule", name);
      }
      break;
    default: {
      if (text.size() < 5) break;
      tavrin::core::RegistryRead read;
      const unsigned kind = static_cast<unsigned char>(text[0]) % 4;
      std::uint32_t value = 0;
      std::memcpy(&value, text.data() + 1, 4);
      if (kind == 0) {
        read.state = tavrin::core::READ_ABSENT;
      } else if (kind == 1) {
        read.state = tavrin::core::READ_UNREADABLE;
      } else {
        read.state = tavrin::core::READ_VALUE;
        read.type = kind == 2 ? tavrin::platform::reg::type_dword : tavrin::platform::reg::type_sz;
        read.value = static_cast<std::int64_t>(kind == 2 ? value : static_cast<std::int32_t>(value));
      }
      for (const mc::Origin origin : {mc::Origin::unreadable, mc::Origin::recorded, mc::Origin::other}) {
        const mc::Finding f = mc::components_finding(read, origin);
        check_row(f);
        check(!f.repair || origin == mc::Origin::other, "a repair only when the journal allows it");
        if (f.repair) {
          const auto target = f.repair->target.get<std::int64_t>();
          check(target == 0 || target == 32, "the switch goes back to 0 or 32");
        }
      }
      break;
    }
  }
  return 0;
}
