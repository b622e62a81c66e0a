// The routing protocol contract: which catalogs and grants of the routing
// service are accepted, the first failing step's code for each refusal, the
// normalised records and the probe comparison.
#include "net/routing_contract.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <limits>
#include <string>

#include "support/routing_grants.h"
#include "support/sim_fixture.h"

namespace tavrin::net::routing {
namespace {

using testing_routing::grant_document;
using testing_routing::kLocation;
using testing_routing::kNow;
using testing_routing::location_row;

// The code `call` fails with, or "accepted".
std::string outcome(const std::function<void()>& call) {
  try {
    call();
    return "accepted";
  } catch (const RoutingError& e) {
    EXPECT_EQ(std::string(e.what()), std::string(routing_code_text(e.code())));
    return e.what();
  }
}

class RoutingContractTest : public testing::SimTest {};

Json catalog_doc(bool available, int rows) {
  Json doc{{"schema_version", 1}, {"available", available}, {"locations", Json::array()}};
  for (int i = 0; i < rows; ++i) doc["locations"].push_back(location_row("loc-" + std::to_string(i)));
  return doc;
}

TEST_F(RoutingContractTest, CatalogCases) {
  struct Case {
    const char* name;
    std::function<Json()> doc;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"unavailable and empty", [] { return catalog_doc(false, 0); }, "accepted"},
      {"unavailable with a row", [] { return catalog_doc(false, 1); }, "invalid_location"},
      {"12 rows", [] { return catalog_doc(true, 12); }, "accepted"},
      {"13 rows", [] { return catalog_doc(true, 13); }, "invalid_catalog"},
      {"repeated id",
       [] {
         auto d = catalog_doc(true, 1);
         d["locations"].push_back(location_row("loc-0"));
         return d;
       },
       "invalid_location"},
      {"row not available",
       [] {
         auto d = catalog_doc(true, 1);
         d["locations"][0]["available"] = 1;
         return d;
       },
       "invalid_location"},
      {"row not an object",
       [] {
         auto d = catalog_doc(true, 0);
         d["locations"].push_back("fra");
         return d;
       },
       "invalid_location"},
      {"name of 48",
       [] {
         auto d = catalog_doc(true, 1);
         d["locations"][0]["display_name"] = std::string(48, 'x');
         return d;
       },
       "accepted"},
      {"name of 48 code points",
       [] {
         auto d = catalog_doc(true, 1);
         std::string s;
         for (int i = 0; i < 48; ++i) s += "\xc3\xa9";
         d["locations"][0]["display_name"] = s;
         return d;
       },
       "accepted"},
      {"name of 49",
       [] {
         auto d = catalog_doc(true, 1);
         d["locations"][0]["display_name"] = std::string(49, 'x');
         return d;
       },
       "invalid_text"},
      {"name with a tab",
       [] {
         auto d = catalog_doc(true, 1);
         d["locations"][0]["display_name"] = "Frank\tfurt";
         return d;
       },
       "invalid_text"},
      {"empty region",
       [] {
         auto d = catalog_doc(true, 1);
         d["locations"][0]["region_label"] = "";
         return d;
       },
       "invalid_text"},
      {"schema true",
       [] {
         auto d = catalog_doc(true, 0);
         d["schema_version"] = true;
         return d;
       },
       "unsupported_catalog"},
      {"schema 1.0",
       [] {
         auto d = catalog_doc(true, 0);
         d["schema_version"] = 1.0;
         return d;
       },
       "unsupported_catalog"},
      {"not an object", [] { return Json::array(); }, "unsupported_catalog"},
      {"available as 1",
       [] {
         auto d = catalog_doc(true, 0);
         d["available"] = 1;
         return d;
       },
       "invalid_catalog"},
      {"id with a capital",
       [] {
         auto d = catalog_doc(true, 1);
         d["locations"][0]["id"] = "Fra";
         return d;
       },
       "invalid_identity"},
      {"id starting with a digit",
       [] {
         auto d = catalog_doc(true, 1);
         d["locations"][0]["id"] = "1fra";
         return d;
       },
       "invalid_identity"},
      {"reason of 81",
       [] {
         auto d = catalog_doc(true, 0);
         d["reason"] = std::string(81, 'r');
         return d;
       },
       "invalid_text"},
      {"reason a number",
       [] {
         auto d = catalog_doc(true, 0);
         d["reason"] = 3;
         return d;
       },
       "invalid_text"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome([&] { catalog(c.doc()); }), c.want) << c.name;
}

TEST_F(RoutingContractTest, CatalogReasonDefaultsAndRecordShape) {
  for (const Json& none : {Json(nullptr), Json(false), Json(0), Json(""), Json::array(), Json::object()}) {
    auto d = catalog_doc(false, 0);
    d["reason"] = none;
    EXPECT_EQ(catalog(d).reason, "available") << none.dump();
  }
  EXPECT_EQ(catalog(catalog_doc(false, 0)).reason, "available");
  auto d = catalog_doc(true, 1);
  d["extra"] = "x";
  d["reason"] = "ok now";
  d["locations"][0]["secret"] = 1;
  const Json out = catalog(d).to_json();
  EXPECT_EQ(out.dump(),
            R"({"schema_version":1,"available":true,"locations":[{"id":"loc-0","display_name":"Frankfurt",)"
            R"("region_label":"Europe","available":true}],"reason":"ok now"})");
}

std::string grant_outcome(const Json& doc, double now = kNow, const RoutingGrant* prior = nullptr) {
  return outcome([&] { grant(doc, now, kLocation, prior); });
}

// The document with one key changed.
Json with(const char* key, Json v) {
  Json d = grant_document();
  d[key] = std::move(v);
  return d;
}

// A document whose routes are `routes`, hashed correctly.
Json routes(std::vector<std::string> r) { return grant_document(std::move(r)); }

TEST_F(RoutingContractTest, GrantCases) {
  const auto now = static_cast<std::int64_t>(kNow);
  struct Case {
    const char* name;
    Json doc;
    const char* want;
  };
  std::vector<Case> cases = {
      {"valid", grant_document(), "accepted"},
      {"schema 1.0", with("schema_version", 1.0), "unsupported_grant"},
      {"relay id too long", with("relay_id", std::string(81, 'r')), "invalid_grant_identity"},
      {"grant id with a dot", with("grant_id", "g.1"), "invalid_grant_identity"},
      {"other location", with("location_id", "ams-1"), "wrong_grant"},
      {"state done", with("state", "done"), "wrong_grant"},
      {"deadline zero", with("issued_at", 0), "invalid_deadline"},
      {"deadline a fraction", with("expires_at", 1.5), "invalid_deadline"},
      {"issued 121 s early", with("issued_at", now - 121), "expired_or_unbounded_grant"},
      {"issued 6 s late", with("issued_at", now + 6), "expired_or_unbounded_grant"},
      {"expires now", with("expires_at", now), "expired_or_unbounded_grant"},
      {"past the entitlement", with("entitlement_expires_at", now + 99), "expired_or_unbounded_grant"},
      {"endpoint with a leading zero", with("endpoint", "185.01.2.3"), "invalid_route"},
      {"address not an address", with("address", "10.77.0/32"), "invalid_route"},
      {"routes empty", routes({}), "invalid_route"},
      {"route with host bits", routes({"8.8.8.1/24"}), "invalid_route"},
      {"endpoint shared space", with("endpoint", "100.64.1.1"), "invalid_endpoint"},
      {"endpoint private", with("endpoint", "192.168.1.1"), "invalid_endpoint"},
      {"endpoint multicast", with("endpoint", "224.0.0.9"), "invalid_endpoint"},
      {"endpoint 192.0.0.9", with("endpoint", "192.0.0.9"), "accepted"},
      {"endpoint 192.0.0.8", with("endpoint", "192.0.0.8"), "invalid_endpoint"},
      {"endpoint a number", with("endpoint", 3103850755u), "invalid_endpoint"},
      {"address .3", with("address", "10.77.0.3/32"), "accepted"},
      {"address .254", with("address", "10.77.0.254/32"), "accepted"},
      {"address .2", with("address", "10.77.0.2/32"), "invalid_tunnel_address"},
      {"address .255", with("address", "10.77.0.255/32"), "invalid_tunnel_address"},
      {"address other block", with("address", "10.77.1.5/32"), "invalid_tunnel_address"},
      {"address /24", with("address", "10.77.0.5/24"), "invalid_tunnel_address"},
      {"address no prefix", with("address", "10.77.0.5"), "invalid_tunnel_address"},
      {"address a number", with("address", 172818437), "invalid_tunnel_address"},
      {"route /17", routes({"8.8.0.0/17"}), "unsafe_destination_route"},
      {"route /18", routes({"8.8.0.0/18"}), "accepted"},
      {"route inside 10/8", routes({"10.1.0.0/24"}), "unsafe_destination_route"},
      {"route holding the endpoint", routes({"185.1.2.0/24"}), "unsafe_destination_route"},
      {"route twice", routes({"8.8.8.0/24", "8.8.8.0/24"}), "unsafe_destination_route"},
      {"route without prefix", routes({"8.8.8.8"}), "unsafe_destination_route"},
      {"route multicast", routes({"224.0.0.0/24"}), "unsafe_destination_route"},
      {"route holding a smaller private block", routes({"192.0.0.0/23"}), "accepted"},
      {"port as text", with("port", "51820"), "invalid_endpoint_port"},
      {"port other", with("port", 51821), "invalid_endpoint_port"},
      {"key unpadded", with("server_public_key", testing_routing::relay_key().substr(0, 43)), "invalid_key"},
      {"key all zero", with("server_public_key", core::base64_encode(std::string(32, '\0'))), "invalid_key"},
      // A lower rule fails first: the state and location are judged before the deadlines.
      {"first failing step", with("state", "x"), "wrong_grant"},
  };
  Json lease = grant_document();
  lease["issued_at"] = now - 20;
  lease["expires_at"] = now + 100;
  cases.push_back({"lease of 120", lease, "accepted"});
  lease["expires_at"] = now + 101;
  cases.push_back({"lease of 121", lease, "expired_or_unbounded_grant"});
  Json reordered = grant_document();
  reordered["allowed_ips"] = Json::array({"8.8.8.0/24", "203.1.0.0/24"});
  cases.push_back({"reordered routes", reordered, "route_identity_mismatch"});
  std::vector<std::string> many;
  for (int i = 0; i < 129; ++i) many.push_back("8.8." + std::to_string(i) + ".0/24");
  cases.push_back({"129 routes", routes(many), "invalid_route"});
  many.pop_back();
  cases.push_back({"128 routes", routes(many), "accepted"});
  Json url_safe = grant_document();
  url_safe["server_public_key"] = core::base64_encode(std::string(32, '\xfb'));
  std::string u = url_safe["server_public_key"];
  for (auto& c : u) c = c == '+' ? '-' : c == '/' ? '_' : c;
  url_safe["server_public_key"] = u;
  cases.push_back({"key url-safe", url_safe, "invalid_key"});
  Json mixed = grant_document();
  mixed["endpoint"] = "8.8.8.0";
  mixed["port"] = "x";
  cases.push_back({"endpoint in a route first", mixed, "unsafe_destination_route"});

  for (const auto& c : cases) EXPECT_EQ(grant_outcome(c.doc), c.want) << c.name;
}

TEST_F(RoutingContractTest, GrantRecordIsNormalisedAndStable) {
  Json doc = grant_document();
  doc["extra"] = "dropped";
  const RoutingGrant g = grant(doc, kNow, kLocation);
  Json want = grant_document();
  EXPECT_EQ(g.to_json().dump(), want.dump());
  // Validated again at its own acceptance time, long after it expired, it passes.
  EXPECT_EQ(grant(g.to_json(), kNow, kLocation), g);
  EXPECT_EQ(grant_outcome(g.to_json(), kNow + 1000), "expired_or_unbounded_grant");
}

TEST_F(RoutingContractTest, RenewalMayMoveOnlyStateAndDeadlines) {
  Json first = grant_document();
  first["state"] = "pending";
  const RoutingGrant prior = grant(first, kNow, kLocation);
  const auto later = kNow + 60;
  Json renewed = grant_document();
  renewed["issued_at"] = static_cast<std::int64_t>(later);
  renewed["expires_at"] = static_cast<std::int64_t>(later) + 120;
  renewed["entitlement_expires_at"] = static_cast<std::int64_t>(later) + 7200;
  EXPECT_EQ(grant_outcome(renewed, later, &prior), "accepted");
  Json relay = renewed;
  relay["relay_id"] = "relay-8";
  EXPECT_EQ(grant_outcome(relay, later, &prior), "renewal_identity_changed");
  Json route = grant_document({"203.1.0.0/24", "8.8.4.0/24"});
  route["issued_at"] = renewed["issued_at"];
  route["expires_at"] = renewed["expires_at"];
  EXPECT_EQ(grant_outcome(route, later, &prior), "renewal_identity_changed");
}

TEST_F(RoutingContractTest, SlugAndKeyChecks) {
  EXPECT_EQ(slug("a"), "a");
  EXPECT_EQ(slug("a" + std::string(47, '-')), "a" + std::string(47, '-'));
  EXPECT_EQ(outcome([] { slug("a" + std::string(48, 'b')); }), "invalid_identity");
  EXPECT_EQ(outcome([] { slug(""); }), "invalid_identity");
  EXPECT_EQ(outcome([] { slug(5); }), "invalid_identity");
  EXPECT_EQ(public_key(testing_routing::relay_key()), testing_routing::relay_key());
  // A last character whose spare bits are set decodes to the same bytes but is not canonical.
  std::string loose = testing_routing::relay_key();
  loose[42] = static_cast<char>(loose[42] + 1);
  EXPECT_EQ(outcome([&] { public_key(loose); }), "invalid_key");
  EXPECT_EQ(outcome([] { public_key(Json(nullptr)); }), "invalid_key");
}

TEST(RoutingProbeOutcome, ComparesOnlyMatchedFiniteProbes) {
  EXPECT_EQ(probe_outcome(40, 35, true), "worse");
  EXPECT_EQ(probe_outcome(40, 34.9, true), "better");
  EXPECT_EQ(probe_outcome(40, 30, false), std::nullopt);
  EXPECT_EQ(probe_outcome(-1, 30, true), std::nullopt);
  EXPECT_EQ(probe_outcome(std::numeric_limits<double>::infinity(), 30, true), std::nullopt);
  EXPECT_EQ(probe_outcome(true, 0, true), std::nullopt);
  EXPECT_EQ(probe_outcome(40, 30, true, 20), "worse");
}

TEST(RoutingErrorText, EveryCodeIsOneSnakeCaseWord) {
  for (int i = 0; i <= static_cast<int>(RoutingCode::installation_busy); ++i) {
    const RoutingError e(static_cast<RoutingCode>(i));
    const std::string text = e.what();
    ASSERT_FALSE(text.empty());
    for (char c : text) EXPECT_TRUE((c >= 'a' && c <= 'z') || c == '_') << text;
  }
  EXPECT_STREQ(RoutingError(RoutingCode::invalid_route).what(), "invalid_route");
}

}  // namespace
}  // namespace tavrin::net::routing
