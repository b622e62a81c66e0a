// The installation manifest and the maintenance interlock of the routing
// feature: exactly their keys and the form of every value.
#include "net/routing_install_identity.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "support/routing_grants.h"

namespace tavrin::net::routing {
namespace {

constexpr const char* kSid = "S-1-5-21-1-22-333-1001";

using testing_routing::code_of;

Json manifest_doc() {
  return Json{{"schema", 1},
              {"kind", "normal"},
              {"owner_sid", kSid},
              {"install_id", std::string(32, 'e')},
              {"exe_sha256", std::string(64, '0')},
              {"signature_status", "Valid"},
              {"signer_thumbprint", std::string(40, 'A')},
              {"task_start", "2026-12-28T10:00:00+00:00"}};
}

Json interlock_doc() {
  return Json{{"schema", 1},
              {"owner_sid", kSid},
              {"image_sha256", std::string(64, 'f')},
              {"nonce", std::string(32, '1')},
              {"owner_pid", 4242},
              {"owner_created", "133500000000000000"}};
}

TEST(RoutingInstallIdentity, ManifestForm) {
  struct Case {
    const char* key;
    Json value;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"task_start", "2026-12-28T10:00:00Z", "ok"},
      {"task_start", "2026-12-28T10:00:00.5-05:30", "ok"},
      {"task_start", "2026-12-28T10:00:00", "invalid_routing_installation"},
      {"task_start", "2026-02-30T10:00:00Z", "invalid_routing_installation"},
      {"signer_thumbprint", std::string(40, 'a'), "invalid_routing_installation"},
      {"signer_thumbprint", std::string(64, 'B'), "ok"},
      {"signer_thumbprint", std::string(39, 'B'), "invalid_routing_installation"},
      {"owner_sid", "S-1-5-21-1-22-333-1002", "invalid_routing_installation"},
      {"signature_status", "NotSigned", "invalid_routing_installation"},
      {"kind", "portable", "invalid_routing_installation"},
      {"schema", true, "invalid_routing_installation"},
      {"install_id", std::string(32, 'E'), "invalid_routing_installation"},
      {"ninth", 1, "invalid_routing_installation"},
  };
  EXPECT_EQ(manifest(manifest_doc(), kSid), manifest_doc());
  for (const auto& c : cases) {
    Json d = manifest_doc();
    d[c.key] = c.value;
    EXPECT_EQ(code_of([&] { manifest(d, kSid); }), c.want) << c.key << " " << c.value.dump();
  }
  EXPECT_EQ(code_of([] { manifest(manifest_doc(), "S-1-5-18"); }), "invalid_routing_installation");
}

TEST(RoutingInstallIdentity, InterlockForm) {
  struct Case {
    const char* key;
    Json value;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"owner_created", "0133500000000000", "invalid_routing_maintenance"},
      {"owner_created", "123456789", "invalid_routing_maintenance"},
      {"owner_created", "18446744073709551615", "ok"},
      {"owner_created", "18446744073709551616", "invalid_routing_maintenance"},
      {"owner_pid", 0, "invalid_routing_maintenance"},
      {"owner_pid", 4294967295u, "ok"},
      {"owner_pid", 4294967296u, "invalid_routing_maintenance"},
      {"owner_pid", -1, "invalid_routing_maintenance"},
      {"owner_pid", "42", "invalid_routing_maintenance"},
      {"nonce", std::string(31, '1'), "invalid_routing_maintenance"},
      {"extra", 1, "invalid_routing_maintenance"},
  };
  EXPECT_EQ(interlock(interlock_doc()), interlock_doc());
  for (const auto& c : cases) {
    Json d = interlock_doc();
    d[c.key] = c.value;
    EXPECT_EQ(code_of([&] { interlock(d); }), c.want) << c.key << " " << c.value.dump();
  }
}

}  // namespace
}  // namespace tavrin::net::routing
