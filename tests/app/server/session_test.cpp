// The signed cookie session: round trip, tampering, cookie attributes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/server/crypto.h"
#include "app/server/http.h"
#include "support/sim_fixture.h"

namespace tavrin::app {
namespace {

using SessionTest = testing::SimTest;

TEST_F(SessionTest, SignedCookieRoundTripsAndRefusesForgeries) {
  // Each codec made without a key signs with its own: the last forgery below is the same session
  // signed by another such codec, and it must be refused.
  SessionCodec codec;
  core::Json s = {{"tavrin_ui", true}, {"tavrin_csrf", "abc"}};
  std::string cookie = codec.encode(s);
  ASSERT_FALSE(cookie.empty());
  ASSERT_TRUE(codec.decode(cookie).has_value());
  EXPECT_EQ(*codec.decode(cookie), s);

  // The signature follows the last dot, so this is the payload with no signature at all.
  std::string payload = cookie.substr(0, cookie.rfind('.'));
  std::string forged_payload = base64url_encode(R"({"tavrin_ui":true,"tavrin_csrf":"x"})");
  std::string flipped = cookie;
  // The last character of base64url text can carry unused bits, so the one before it is changed.
  // Choosing between A and B makes sure it really differs.
  flipped[flipped.size() - 2] = flipped[flipped.size() - 2] == 'A' ? 'B' : 'A';
  for (const std::string& bad : {payload, forged_payload + cookie.substr(cookie.rfind('.')), flipped,
                                 std::string("."), std::string("garbage"), SessionCodec().encode(s)}) {
    EXPECT_FALSE(codec.decode(bad).has_value()) << bad;
  }
  // A signed value that is not an object is no session either.
  SessionCodec keyed("k");
  EXPECT_FALSE(keyed.decode(keyed.encode(core::Json::array())).has_value());
}

TEST_F(SessionTest, ASessionTooLongToReadBackIsNotWritten) {
  // Decode reads values up to a limit; encode must not write one past it,
  // or the browser would hold a session the server can never read again.
  SessionCodec codec;
  // Base64url makes four characters of three bytes, so 3000 letters take about 4000 and 6200 about
  // 8300, on either side of the limit.
  core::Json fits = {{"k", std::string(3000, 'a')}};
  core::Json too_long = {{"k", std::string(6200, 'a')}};
  std::string value = codec.encode(fits);
  ASSERT_FALSE(value.empty());
  EXPECT_LE(value.size(), SessionCodec::kMaxValueSize);
  EXPECT_EQ(codec.decode(value), fits);
  EXPECT_EQ(codec.encode(too_long), "");
}

TEST_F(SessionTest, ApplicationSetsTheCookieOnlyWhenTheSessionChanged) {
  Application app;
  // This handler writes through mutable_data and the next one only reads through data; that
  // difference decides whether a cookie is sent.
  app.get("/set", [](Request& r) {
    r.session.mutable_data()["tavrin_ui"] = true;
    return Response::text(200, "ok");
  });
  app.get("/read", [](Request& r) {
    return Response::text(200, r.session.data().value("tavrin_ui", false) ? "yes" : "no");
  });
  Request set;
  set.method = "GET";
  set.path = "/set";
  Response r = app.handle(set);
  std::string header = r.headers.get("Set-Cookie");
  ASSERT_EQ(header.rfind("tavrin_session=", 0), 0u);
  EXPECT_NE(header.find("; HttpOnly; Path=/; SameSite=Strict"), std::string::npos);
  // Without Expires or Max-Age the cookie lasts for the browser session, and without Domain it
  // goes back to this host only.
  for (const char* absent : {"Secure", "Expires", "Max-Age", "Domain"})
    EXPECT_EQ(header.find(absent), std::string::npos);
  // 15 is the length of "tavrin_session=".
  std::string value = header.substr(15, header.find(';') - 15);

  Request read;
  read.method = "GET";
  read.path = "/read";
  read.headers.add("Cookie", "other=1; tavrin_session=" + value);
  Response ok = app.handle(read);
  EXPECT_EQ(ok.body, "yes");
  EXPECT_FALSE(ok.headers.has("Set-Cookie"));

  Request tampered;
  tampered.method = "GET";
  tampered.path = "/read";
  tampered.headers.add("Cookie", "tavrin_session=" + value + "x");
  // A cookie that fails its check counts as an empty session, not as an error.
  EXPECT_EQ(app.handle(tampered).body, "no");
}

TEST_F(SessionTest, Base64UrlAndRandomTokens) {
  // The bits of fb ff split into 62, 63 and 60, the last padded with two zeros, which gives both
  // URL-specific characters and then 8.
  EXPECT_EQ(base64url_encode("\xfb\xff"), "-_8");
  EXPECT_EQ(base64url_decode("-_8"), std::string("\xfb\xff"));
  EXPECT_FALSE(base64url_decode("-_8=").has_value());
  EXPECT_FALSE(base64url_decode("a").has_value());
  // The argument counts bytes: 256 bits need 43 characters of six bits, 192 bits exactly 32.
  EXPECT_EQ(random_token(32).size(), 43u);
  EXPECT_EQ(random_token(24).size(), 32u);
}

}  // namespace
}  // namespace tavrin::app
