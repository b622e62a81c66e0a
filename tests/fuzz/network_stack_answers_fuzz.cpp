// What the network change journal reads from PowerShell, netsh and the
// registry, and the keys it reads back from its record. The first byte picks
// the reader: the adapter listing, an advanced property's values, the RSC or
// LSO object, the IPv6 binding, the Teredo type or state, a netsh dump, a
// NameServer value, or a recorded journal key. Checks: nothing raises (a key
// only with the rule's own refusal), an accepted identity is in the GUID form,
// a state is null or of its key's shape, a netsh value is 1 to 40 word
// characters in lower case (the same for CRLF lines), and a key gets a
// resource only by the rules of its kind.
#include <set>
#include <string>

#include "fuzz_support.h"
#include "net/ip_text.h"
#include "net/network_recovery.h"

namespace nr = tavrin::net::network_recovery;
using tavrin::fuzz::check;

namespace {

bool lower_word(const std::string& s, std::size_t max) {
  if (s.empty() || s.size() > max) return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) return false;
  return true;
}

void check_key(const std::string& key) {
  std::optional<nr::cj::OwnedResource> r;
  try {
    r = nr::resource_for_key(key);
  } catch (const nr::NetworkError& e) {
    check(std::string(e.what()) == "Unknown network option" && key.rfind("netsh|", 0) == 0,
          "only a netsh key is refused, with the rule's text", key);
    return;
  }
  if (!r) return;
  std::vector<std::string> parts;
  for (std::size_t start = 0;;) {
    const std::size_t bar = key.find('|', start);
    parts.push_back(key.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  check(parts.size() == 3, "a resource only for a key of three fields", key);
  static const std::set<std::string> adapter_kinds = {"interrupt_moderation_off",
                                                      "flow_control_off",
                                                      "eee_off",
                                                      "receive_buffers",
                                                      "transmit_buffers",
                                                      "rsc",
                                                      "lso",
                                                      "dns",
                                                      "ipv6"};
  if (parts[0] == "registry") {
    check(nr::registry_allowed(parts[1], parts[2]), "a registry key only on the allow-list", key);
  } else if (parts[0] == "adapter") {
    check(nr::is_guid(parts[1]) && adapter_kinds.count(parts[2]),
          "an adapter key with a GUID and a known kind", key);
  } else if (parts[0] == "netsh") {
    check(parts[1] == "tcp" || parts[1] == "udp", "a netsh key of tcp or udp", key);
  } else {
    check(key == nr::TEREDO_KEY, "any other key only as the Teredo key", key);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  if (size == 0) return 0;
  const int reader = data[0] % 10;
  const std::string text(tavrin::fuzz::as_text(data + 1, size - 1));
  switch (reader) {
    case 0:
      for (const nr::AdapterRow& row : nr::parse_adapters(text))
        check(nr::is_guid(row.guid), "an adapter row's identity is a GUID", text);
      break;
    case 1:
      if (auto v = nr::parse_registry_values(text)) {
        check(v->is_array(), "advanced values are an array", text);
        for (const auto& e : *v) check(e.is_string(), "of texts", text);
      }
      break;
    case 2:
    case 3:
      if (auto v = nr::parse_offload(text, reader == 3)) {
        check(v->is_object() && v->size() == (reader == 3 ? 3u : 2u), "an offload object of its fields",
              text);
        for (const auto& [k, e] : v->items()) check(e.is_boolean(), "of booleans", k);
      }
      break;
    case 4:
      if (auto v = nr::parse_binding(text)) check(v->is_boolean(), "a binding is a boolean", text);
      break;
    case 5:
      if (auto v = nr::parse_teredo_type(text)) {
        bool known = false;
        for (const char* t : nr::TEREDO_TYPES()) known = known || *v == t;
        check(known, "a Teredo type is one of the eight", text);
      }
      break;
    case 6:
      if (auto v = nr::parse_teredo_state(text)) {
        check(!v->empty() && v->size() <= 24, "a Teredo state is 1 to 24 letters", text);
        for (char c : *v) check(c >= 'a' && c <= 'z', "in lower case", text);
      }
      break;
    case 7: {
      std::string crlf;
      for (char c : text) {
        if (c == '\n') crlf += '\r';
        crlf += c;
      }
      for (const char* option : nr::NETSH_OPTIONS()) {
        const auto v = nr::parse_netsh_dump(text, option);
        if (v) check(lower_word(*v, 40), "a netsh value is 1 to 40 word characters in lower case", text);
        check(nr::parse_netsh_dump(crlf, option) == v, "CRLF lines give the same value", text);
      }
      break;
    }
    case 8:
      if (auto v = nr::parse_name_server(text)) {
        check(v->is_object() && (*v)["dynamic"].is_boolean() && (*v)["servers"].is_array(), "a DNS state",
              text);
        check((*v)["dynamic"].get<bool>() == (*v)["servers"].empty(), "dynamic exactly without servers",
              text);
        for (const auto& s : (*v)["servers"])
          check(tavrin::net::canonical_ip(s.get<std::string>()) == s.get<std::string>(),
                "a server in canonical form", text);
      }
      break;
    default:
      check_key(text);
  }
  return 0;
}
