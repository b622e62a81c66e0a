// Release manifest verification: a manifest signed by the tests' own key
// passes; every rule refuses in its order with its fixed text and nothing
// from the manifest; the key helpers and the key table.
#include "update/update_manifest.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/base64.h"
#include "core/log_capture.h"
#include "support/release_signing.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/crypto.h"
#include "tavrin/platform/platform.h"
#include "update/release_channel.h"
#include "update/update_release_keys.h"

namespace tavrin::update {
namespace {

namespace um = update_manifest;
namespace rk = update_release_keys;
namespace rc = release_channel;
namespace rs = testing::release_signing;
using R = um::Refusal;

// Ten thousand seconds after kPublished. With the lifetime of 86400 s in good_claims, 76400 s are
// left, so the good manifest is well inside its window.
constexpr double kNow = 1767000000;  // the caller's clock of every case
constexpr std::int64_t kPublished = 1766990000;

// The 43 characters of the text form decode to the 32 raw bytes that key_id takes.
std::string test_key_raw() { return *core::base64url_decode(testing::RELEASE_TEST_PUBLIC_KEY); }

// Exactly the ten claims that are accepted: one fewer or one more is refused. The cases below
// change a single claim of this object, so the rest must satisfy every rule.
core::Json good_claims() {
  core::Json c = core::Json::object();
  c["iss"] = "tavrin-release";
  c["aud"] = "tavrin-desktop-update";
  c["product"] = "tavrin";
  c["channel"] = "stable";
  c["version"] = "1.5.0";
  c["installer_url"] = rc::update_base() + "tavrin-setup-1.5.0.exe";
  c["installer_sha256"] = std::string(64, 'a');
  c["installer_size"] = 1048576;
  c["published_at"] = kPublished;
  c["expires_at"] = kPublished + 86400;
  return c;
}

// Puts the tests' own public key in the table, so that manifests signed by the release_signing
// helpers can pass.
class UpdateManifestTest : public testing::SimTest {
 protected:
  void SetUp() override {
    testing::SimTest::SetUp();
    // The id is worked out from the key itself, since a table entry whose id does not belong to
    // its key is refused as misconfigured_key.
    kid_ = um::key_id(test_key_raw());
    rk::set_public_keys_for_testing(rk::KeyTable{{kid_, std::string(testing::RELEASE_TEST_PUBLIC_KEY)}});
  }
  void TearDown() override {
    rk::set_public_keys_for_testing(std::nullopt);
    testing::SimTest::TearDown();
  }

  std::string header() const { return R"({"alg": "EdDSA", "kid": ")" + kid_ + R"(", "typ": "JWT"})"; }
  // Builds a manifest from the inside out: the claims become the payload text, the token signs
  // header and payload, and the manifest wraps the token. Changed claims are therefore signed
  // afresh and reach the claim rules.
  std::string manifest_of(const core::Json& claims) const {
    return rs::manifest(rs::token(header(), claims.dump()));
  }

  std::string kid_;
};

// What verifying answers: nothing (accepted) or the refusal, whose text must
// be its fixed one.
std::optional<R> refusal_of(const std::function<void()>& call) {
  try {
    call();
    return std::nullopt;
  } catch (const um::UpdateError& e) {
    // Every refused case that goes through this helper checks its message as well, so the tables
    // need to list only the refusal.
    EXPECT_STREQ(e.what(), um::message(e.refusal()));
    // NotNewerError is caught here too, since it derives from UpdateError, and reports not_newer.
    return e.refusal();
  }
}

TEST_F(UpdateManifestTest, ASignedManifestVerifiesAndEachStepAnswersTheSamePieces) {
  const core::Json claims = good_claims();
  const std::string text = manifest_of(claims);
  const um::Claims c = um::verify_manifest_file(text, "1.4.2", rc::current(), kNow);
  // Going back to JSON must give the starting object, which shows that no claim was dropped or
  // altered on the way.
  core::Json back;
  um::to_json(back, c);
  EXPECT_EQ(back, claims);

  // The same work in single steps: taking the token out, checking signature and claims, then
  // checking claims alone. None of these steps is given the running version, so the comparison
  // with it belongs to verify_manifest_file.
  const std::string token = um::parse_manifest_file(text);
  EXPECT_EQ(rs::manifest(token), text);
  EXPECT_EQ(um::verified_claims(token, rk::public_keys(), rc::current(), kNow), c);
  EXPECT_EQ(um::check_claims(claims, rc::current(), kNow), c);
  // The verifier reads no clock: a time outside the claims' window refuses
  // however the machine's clock stands.
  EXPECT_EQ(refusal_of([&] { um::verify_manifest_file(text, "1.4.2", rc::current(), kPublished + 86400); }),
            R::metadata_expired);
}

TEST_F(UpdateManifestTest, EveryRuleRefusesWithItsOwnTextInOrder) {
  // An `expected` of std::nullopt means the manifest has to be accepted.
  struct Case {
    const char* name;
    std::function<std::optional<R>()> run;
    std::optional<R> expected;
  };
  // Changes one claim and leaves the others good, so the refusal belongs to that claim.
  const auto claims_with = [](const char* key, core::Json value) {
    core::Json c = good_claims();
    c[key] = std::move(value);
    return c;
  };
  // The defaults are the values under which the good manifest passes; a case overrides just the
  // clock, the product row or the running version it is about.
  const auto verify = [this](std::string text, double now = kNow, rc::ProductRow row = rc::current(),
                             std::string running = "1.4.2") {
    return refusal_of([=] { um::verify_manifest_file(text, running, row, now); });
  };
  const auto verify_claims = [&](core::Json c) { return verify(manifest_of(c)); };
  const auto verify_token = [&](std::string token) { return verify(rs::manifest(token)); };
  const std::string payload_part = rs::b64(good_claims().dump());
  const std::string header_part = rs::b64(header());
  // Hands a table straight to verified_claims, so the one set by the fixture plays no part.
  const auto with_keys = [&](rk::KeyTable keys) {
    return refusal_of([&] {
      um::verified_claims(um::parse_manifest_file(manifest_of(good_claims())), keys, rc::current(), kNow);
    });
  };
  // A manifest padded with blanks to exactly `n` bytes.
  const auto padded = [&](std::size_t n) {
    std::string m = manifest_of(good_claims());
    // The blanks go in right after the opening brace, where JSON allows them, so the token is
    // untouched. `n` must not be below the manifest's own size, as the unsigned subtraction would
    // wrap around.
    m.insert(1, n - m.size(), ' ');
    return m;
  };
  // Two product rows that each differ from the current one in a single field; the manifest itself
  // stays good.
  rc::ProductRow other_row = rc::current();
  other_row.manifest_url = "https://elsewhere.test/update/stable.json";
  rc::ProductRow other_channel = rc::current();
  other_channel.update_channel = "beta";
  std::string flipped = rs::token_of_parts(header_part, payload_part);
  // The fifth character from the end is changed, not the last, because the last one also carries
  // spare bits and could fail as an encoding error. Swapping A and B makes sure that the character
  // really differs.
  flipped[flipped.size() - 5] = flipped[flipped.size() - 5] == 'A' ? 'B' : 'A';
  core::Json list_aud = good_claims();
  // The right audience, but wrapped in a list: the value must be plain text.
  list_aud["aud"] = core::Json::array({"tavrin-desktop-update"});
  core::Json nine = good_claims();
  nine.erase("expires_at");
  core::Json eleven = good_claims();
  eleven["extra"] = 1;
  // A genuine signature over the unaltered header and payload. Two cases pair it with a changed
  // part; where the payload is not even JSON the answer is still invalid_signature, so the
  // signature is checked before the payload is parsed.
  const std::string sig64 = rs::b64(rs::sign(header_part + "." + payload_part));
  const std::string short_key = rs::b64(test_key_raw().substr(0, 31));
  // A real key of its own whose id is not the header's.
  const std::string other_key = "11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo";

  // Limits are tested on both sides: 16384 bytes pass and 16385 do not, and likewise for size,
  // lifetime and publication lead. The oversized manifest ends in "garbage", which would give a
  // different refusal if it were parsed, so the length is checked first. The schema must be the
  // integer 1; neither true nor 1.0 will do.
  const std::vector<Case> cases = {
      {"16384 bytes are parsed", [&] { return verify(padded(16384)); }, std::nullopt},
      {"16385 bytes refused unparsed", [&] { return verify(padded(16385) + "garbage"); },
       R::missing_manifest},
      {"empty", [&] { return verify(""); }, R::missing_manifest},
      {"byte-order mark", [&] { return verify("\xEF\xBB\xBF" + manifest_of(good_claims())); },
       R::invalid_object},
      {"not an object", [&] { return verify("[1]"); }, R::invalid_object},
      {"not UTF-8", [&] { return verify("{\"schema\": 1, \"token\": \"\xff\"}"); }, R::invalid_object},
      {"CRLF around the JSON", [&] { return verify("\r\n" + manifest_of(good_claims()) + "\r\n"); },
       std::nullopt},
      {"repeated manifest key", [&] { return verify(R"({"schema": 1, "schema": 1, "token": "x"})"); },
       R::duplicate_field},
      {"repeated header key",
       [&] {
         // Written as raw text, since a JSON object in memory cannot hold the same key twice.
         return verify_token(
             rs::token(R"({"alg": "EdDSA", "alg": "EdDSA", "kid": ")" + kid_ + R"(", "typ": "JWT"})",
                       good_claims().dump()));
       },
       R::duplicate_field},
      {"repeated claim",
       [&] {
         std::string p = good_claims().dump();
         // The second "iss" has the same value as the first: a repeat is refused even when the two
         // agree. The payload is changed before signing, so the signature is still good.
         p.insert(1, R"("iss":"tavrin-release",)");
         return verify_token(rs::token(header(), p));
       },
       R::duplicate_field},
      {"NaN in the manifest", [&] { return verify(R"({"schema": NaN, "token": "x"})"); }, R::invalid_number},
      {"Infinity in a claim",
       [&] {
         std::string p = good_claims().dump();
         // "x" would also be an eleventh claim, yet the answer is invalid_number, so the bad
         // number is found before the claims are counted.
         p.insert(1, R"("x":-Infinity,)");
         return verify_token(rs::token(header(), p));
       },
       R::invalid_number},
      {"schema true", [&] { return verify(R"({"schema": true, "token": "x"})"); }, R::unsupported_manifest},
      {"schema 1.0", [&] { return verify(R"({"schema": 1.0, "token": "x"})"); }, R::unsupported_manifest},
      {"schema 2", [&] { return verify(R"({"schema": 2, "token": "x"})"); }, R::unsupported_manifest},
      {"a third key", [&] { return verify(R"({"schema": 1, "token": "x", "note": 1})"); },
       R::unsupported_manifest},
      {"token not text", [&] { return verify(R"({"schema": 1, "token": 5})"); }, R::unsupported_manifest},
      {"empty token", [&] { return verify(rs::manifest("")); }, R::missing_token},
      {"token of 8193", [&] { return verify(rs::manifest(std::string(8193, 'a'))); }, R::missing_token},
      {"empty key table", [&] { return with_keys({}); }, R::not_configured},
      {"two parts", [&] { return verify_token(header_part + "." + payload_part); }, R::malformed_token},
      {"four parts", [&] { return verify_token(rs::token_of_parts(header_part, payload_part) + ".x"); },
       R::malformed_token},
      {"padded header", [&] { return verify_token(rs::token_of_parts(header_part + "=", payload_part)); },
       R::invalid_encoding},
      {"padded signature", [&] { return verify_token(rs::token_of_parts(header_part, payload_part) + "="); },
       R::invalid_encoding},
      {"empty header part", [&] { return verify_token(rs::token_of_parts("", payload_part)); },
       R::invalid_encoding},
      {"trailing bits in the signature",
       [&] {
         // 64 bytes leave 4 spare bits in the last of 86 characters.
         std::string t = rs::token_of_parts(header_part, payload_part);
         // 86 characters hold 516 bits and 64 bytes need 512, so a proper last character is A, Q,
         // g or w, with its four low bits zero. The next character, such as R after Q, sets one of
         // those bits while the decoded bytes stay the same. Accepting it would allow two
         // spellings of one signature.
         const char last = t.back();
         t.back() = static_cast<char>(last == 'A' ? 'B' : last + 1);
         return verify_token(t);
       },
       R::invalid_encoding},
      {"a content type in the header",
       [&] {
         // The token is properly signed and its other fields are right, so the extra field alone
         // causes the refusal.
         return verify_token(
             rs::token(R"({"alg": "EdDSA", "cty": "JWT", "kid": ")" + kid_ + R"(", "typ": "JWT"})",
                       good_claims().dump()));
       },
       R::unsupported_key},
      {"another algorithm",
       [&] {
         return verify_token(
             rs::token(R"({"alg": "ES256", "kid": ")" + kid_ + R"(", "typ": "JWT"})", good_claims().dump()));
       },
       R::unsupported_key},
      {"unknown kid",
       [&] {
         // Signed with the tests' key, but under an id that the table does not hold.
         return verify_token(
             rs::token(R"({"alg": "EdDSA", "kid": "0123456789abcdef", "typ": "JWT"})", good_claims().dump()));
       },
       R::unsupported_key},
      {"key of 31 bytes",
       [&] {
         // The id matches the header, so the entry is found, and the refusal is about the key's
         // length.
         return with_keys({{kid_, short_key}});
       },
       R::misconfigured_key},
      {"key whose id is not its kid",
       [&] {
         // A key of full length under a foreign id, so checking the length alone would not catch
         // it.
         return with_keys({{kid_, other_key}});
       },
       R::misconfigured_key},
      {"63-byte signature",
       [&] {
         // Cut to 63 bytes before encoding, so the text is proper base64url and the fault shows
         // only in the decoded length.
         return verify_token(header_part + "." + payload_part + "." + rs::b64(rs::sign("x").substr(0, 63)));
       },
       R::invalid_signature},
      {"flipped signature", [&] { return verify_token(flipped); }, R::invalid_signature},
      {"signed over a re-encoded header",
       [&] {
         // The same header object written otherwise: the signature covers
         // the transmitted part, not a re-encoding of it.
         const std::string alt = rs::b64(R"({"typ":"JWT","kid":")" + kid_ + R"(","alg":"EdDSA"})");
         // Algorithm, id and type read the same as in the good header, so the header rules pass
         // and only the signature is left to refuse it.
         return verify_token(alt + "." + payload_part + "." + sig64);
       },
       R::invalid_signature},
      {"a payload that is not JSON under a bad signature",
       [&] { return verify_token(header_part + "." + rs::b64("not json") + "." + sig64); },
       R::invalid_signature},
      {"clock 0", [&] { return verify(manifest_of(good_claims()), 0); }, R::invalid_clock},
      {"clock NaN", [&] { return verify(manifest_of(good_claims()), std::nan("")); }, R::invalid_clock},
      {"clock past 9999", [&] { return verify(manifest_of(good_claims()), 253402300800.0); },
       R::invalid_clock},
      {"row on another address", [&] { return verify(manifest_of(good_claims()), kNow, other_row); },
       R::invalid_local_product},
      {"row on another channel", [&] { return verify(manifest_of(good_claims()), kNow, other_channel); },
       R::invalid_local_product},
      {"nine claims", [&] { return verify_claims(nine); }, R::unsupported_claims},
      {"eleven claims", [&] { return verify_claims(eleven); }, R::unsupported_claims},
      {"aud as a list", [&] { return verify_claims(list_aud); }, R::wrong_identity},
      {"another issuer", [&] { return verify_claims(claims_with("iss", "someone")); }, R::wrong_identity},
      {"version with a blank", [&] { return verify_claims(claims_with("version", " 1.5.0")); },
       R::invalid_version},
      {"version of 33",
       [&] { return verify_claims(claims_with("version", "1.5.0-" + std::string(27, 'a'))); },
       R::invalid_version},
      {"installer on 443 port",
       [&] { return verify_claims(claims_with("installer_url", "https://tavrin.gg:443/update/a.exe")); },
       R::invalid_installer_location},
      {"installer with a query",
       [&] { return verify_claims(claims_with("installer_url", rc::update_base() + "a.exe?x=1")); },
       R::invalid_installer_location},
      {"installer with a fragment",
       [&] { return verify_claims(claims_with("installer_url", rc::update_base() + "a.exe#x")); },
       R::invalid_installer_location},
      {"installer with user information",
       [&] { return verify_claims(claims_with("installer_url", "https://u@tavrin.gg/update/a.exe")); },
       R::invalid_installer_location},
      {"installer .EXE",
       [&] { return verify_claims(claims_with("installer_url", rc::update_base() + "a.EXE")); },
       R::invalid_installer_location},
      {"installer in a sub-folder",
       [&] { return verify_claims(claims_with("installer_url", rc::update_base() + "x/a.exe")); },
       R::invalid_installer_location},
      {"installer name starting with a dot",
       [&] { return verify_claims(claims_with("installer_url", rc::update_base() + ".a.exe")); },
       R::invalid_installer_location},
      {"installer name starting with a dash",
       [&] { return verify_claims(claims_with("installer_url", rc::update_base() + "-a.exe")); },
       R::invalid_installer_location},
      {"installer name with ..",
       [&] { return verify_claims(claims_with("installer_url", rc::update_base() + "a..b.exe")); },
       R::invalid_installer_location},
      {"installer on another host",
       [&] { return verify_claims(claims_with("installer_url", "https://evil.test/update/a.exe")); },
       R::invalid_installer_location},
      {"upper-case digest",
       [&] { return verify_claims(claims_with("installer_sha256", std::string(64, 'A'))); },
       R::invalid_installer_hash},
      {"size 314572800", [&] { return verify_claims(claims_with("installer_size", 314572800)); },
       std::nullopt},
      {"size 314572801", [&] { return verify_claims(claims_with("installer_size", 314572801)); },
       R::invalid_installer_size},
      {"size 0", [&] { return verify_claims(claims_with("installer_size", 0)); }, R::invalid_installer_size},
      {"size 1.5", [&] { return verify_claims(claims_with("installer_size", 1.5)); },
       R::invalid_installer_size},
      {"size true", [&] { return verify_claims(claims_with("installer_size", true)); },
       R::invalid_installer_size},
      {"lifetime of 30 days", [&] { return verify_claims(claims_with("expires_at", kPublished + 2592000)); },
       std::nullopt},
      {"lifetime a second longer",
       [&] { return verify_claims(claims_with("expires_at", kPublished + 2592001)); }, R::invalid_lifetime},
      {"published as a fraction", [&] { return verify_claims(claims_with("published_at", 1766990000.5)); },
       R::invalid_lifetime},
      {"published 600 s ahead",
       [&] {
         core::Json c = good_claims();
         // Published at 1767000600 and expiring at 1767006000, a lifetime of 5400 s, so nothing
         // but the 600 s lead is in question.
         c["published_at"] = static_cast<std::int64_t>(kNow) + 600;
         c["expires_at"] = static_cast<std::int64_t>(kNow) + 6000;
         return verify_claims(c);
       },
       std::nullopt},
      {"published 601 s ahead",
       [&] {
         core::Json c = good_claims();
         // One second beyond the lead that was just accepted, which puts the limit at 600 s
         // inclusive.
         c["published_at"] = static_cast<std::int64_t>(kNow) + 601;
         c["expires_at"] = static_cast<std::int64_t>(kNow) + 6000;
         return verify_claims(c);
       },
       R::publication_in_future},
      {"the second of expiry",
       [&] { return verify_claims(claims_with("expires_at", static_cast<std::int64_t>(kNow))); },
       R::metadata_expired},
      {"the same version", [&] { return verify_claims(claims_with("version", "1.4.2")); }, R::not_newer},
      {"a pre-release of it", [&] { return verify_claims(claims_with("version", "1.4.2-rc.1")); },
       R::not_newer},
      {"1.4.3", [&] { return verify_claims(claims_with("version", "1.4.3")); }, std::nullopt},
      {"1.5", [&] { return verify_claims(claims_with("version", "1.5")); }, std::nullopt},
      {"unparsable running version",
       [&] { return verify(manifest_of(good_claims()), kNow, rc::current(), "1.4.2 "); }, R::invalid_version},
  };
  // EXPECT lets the remaining cases run after a failure, and the name says which one failed. The
  // cases hold references to the locals above, so they have to run inside this test.
  for (const Case& c : cases) EXPECT_EQ(c.run(), c.expected) << c.name;
}

TEST_F(UpdateManifestTest, NotNewerIsAnUpdateErrorOfItsOwnKind) {
  core::Json c = good_claims();
  // Build metadata does not count in a version's order, so 1.4.2+build.7 ranks equal to the
  // running 1.4.2 and is not newer.
  c["version"] = "1.4.2+build.7";
  // A type of its own lets a caller tell "already up to date" from a manifest that was refused for
  // another cause.
  EXPECT_THROW(um::verify_manifest_file(manifest_of(c), "1.4.2", rc::current(), kNow), um::NotNewerError);
}

TEST_F(UpdateManifestTest, NoRefusalCarriesTextFromTheManifest) {
  // A word that none of the fixed texts would contain by chance, so finding it in a message means
  // the manifest leaked into it.
  const std::string mark = "ZQXmarkQXZ";
  std::vector<std::string> manifests;
  // The mark in every claim and in the header, each failing its own rule.
  for (const char* key : {"iss", "aud", "product", "channel", "version", "installer_url", "installer_sha256",
                          "installer_size", "published_at", "expires_at", mark.c_str()}) {
    core::Json c = good_claims();
    // The text replaces even the numeric claims, which then fail by type. The last key in the list
    // is the mark itself, so an unknown claim's name is covered as well as the values.
    c[key] = mark;
    manifests.push_back(manifest_of(c));
  }
  manifests.push_back(rs::manifest(rs::token(
      R"({"alg": ")" + mark + R"(", "kid": ")" + kid_ + R"(", "typ": "JWT"})", good_claims().dump())));
  // Three parts, as a token should have, but none of them carries a usable header or signature.
  manifests.push_back(rs::manifest(mark + "." + mark + "." + mark));
  manifests.push_back(R"({"schema": 1, "token": "x", ")" + mark + R"(": 1})");
  // The mark as a repeated key, which tests the duplicate refusal: it must not name the key it
  // found.
  manifests.push_back(R"({")" + mark + R"(": 1, ")" + mark + R"(": 1})");
  // Created just before the manifests are checked, so what it collects comes from those checks.
  testing::LogCapture log;
  for (const std::string& m : manifests) {
    try {
      um::verify_manifest_file(m, "1.4.2", rc::current(), kNow);
      // Every manifest in the list has to be refused; one that passed would never have its message
      // looked at.
      ADD_FAILURE() << "accepted";
    } catch (const um::UpdateError& e) {
      EXPECT_EQ(std::string(e.what()).find(mark), std::string::npos) << e.what();
    }
  }
  // The log is held to the same rule as the exception texts.
  for (const std::string& line : log.messages()) EXPECT_EQ(line.find(mark), std::string::npos) << line;
}

TEST_F(UpdateManifestTest, KeyIdsAndTheTableForm) {
  const std::string raw = test_key_raw();
  const auto digest = platform::crypto().sha256(raw);
  // The id is the first 16 hex digits of the raw key's SHA-256, that is, its first 8 bytes.
  EXPECT_EQ(um::key_id(raw), platform::to_hex(digest.value).substr(0, 16));
  EXPECT_EQ(um::encode_public_key(raw), testing::RELEASE_TEST_PUBLIC_KEY);
  // 32 bytes are 256 bits, and at 6 bits a character that takes 43 characters when the padding is
  // left off.
  EXPECT_EQ(um::encode_public_key(raw).size(), 43u);
  EXPECT_EQ(um::key_id(*core::base64url_decode(um::encode_public_key(raw))), kid_);
  // Tries the lengths next to 32 on both sides, the empty key and one twice as long.
  for (std::size_t n : {0u, 31u, 33u, 64u})
    EXPECT_EQ(refusal_of([&] { um::key_id(std::string(n, 'k')); }), R::invalid_public_key) << n;
  // This build carries no key of its own: verification is not configured.
  EXPECT_TRUE(rk::UPDATE_PUBLIC_KEYS.table().empty());
  // Drops the fixture's override so that the built-in table applies. It is empty, and the good
  // manifest is refused before its signature can count.
  rk::set_public_keys_for_testing(std::nullopt);
  EXPECT_EQ(
      refusal_of([&] { um::verify_manifest_file(manifest_of(good_claims()), "1.4.2", rc::current(), kNow); }),
      R::not_configured);
}

// A plain TEST without the fixture: these checks take only text and need neither the simulated PC
// nor a key.
TEST(UpdateManifestRules, InstallerAddressesAndVersions) {
  const std::string base = rc::update_base();
  // The accepted address comes back unchanged. Capitals, an underscore and a dash are allowed
  // inside the name; the tests above refuse a dash at its start and a capital .EXE ending.
  EXPECT_EQ(um::check_installer_url(base + "Tavrin_Setup-1.5.0.exe"), base + "Tavrin_Setup-1.5.0.exe");
  // 120 characters before ".exe" are still accepted and 121 are not; the next line after those
  // shows that an empty name fails too.
  EXPECT_NO_THROW(um::check_installer_url(base + std::string(120, 'a') + ".exe"));
  EXPECT_THROW(um::check_installer_url(base + std::string(121, 'a') + ".exe"), um::UpdateError);
  EXPECT_THROW(um::check_installer_url(base + ".exe"), um::UpdateError);
  EXPECT_THROW(um::check_installer_url("http://tavrin.gg/update/a.exe"), um::UpdateError);
  // Pre-release and build parts are kept as written, not stripped or normalised.
  EXPECT_EQ(um::check_version("1.5.0-rc.1+b"), "1.5.0-rc.1+b");
  // In turn: a trailing blank, a "v" prefix, a leading zero in the first number, a leading zero in
  // a numeric pre-release part, and no text at all.
  for (const char* bad : {"1.5.0 ", "v1.5", "01.5", "1.5.0-01", ""})
    EXPECT_THROW(um::check_version(bad), um::UpdateError) << bad;
}

}  // namespace
}  // namespace tavrin::update
