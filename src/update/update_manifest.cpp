/*
 * Turns the bytes of a release manifest into checked Claims, or throws at the first rule they
 * break. verify_manifest_file() is the full path: parse_manifest_file() takes the token out of its
 * JSON wrapper, verified_claims() picks the key and checks the Ed25519 signature, check_claims()
 * tests each field against the product row and the clock, and finally the offered version is
 * compared with the running one. The order matters: the payload is not decoded until the signature
 * over it holds. Nothing is kept between calls; the time and the product row come from the caller.
 */
#include "update/update_manifest.h"

#include <cmath>
#include <optional>

#include "core/base64.h"
#include "tavrin/platform/crypto.h"
#include "tavrin/platform/http.h"
#include "tavrin/platform/platform.h"
#include "update/update_notice.h"

namespace tavrin::update::update_manifest {

namespace {

namespace rc = release_channel;

// Being noreturn, it lets callers test an optional, refuse, and use its value on the next line
// without an else.
[[noreturn]] void refuse(Refusal r) { throw UpdateError(r); }

// The verifier's own product table: the internal product key to product,
// channel and manifest name.
struct LocalProduct {
  std::string_view key, product, channel, manifest_name;
};
// A second statement of what the release channel's row should say. check_product() compares the
// two, so a change to the product, channel or manifest name has to be made in both places.
constexpr LocalProduct LOCAL_PRODUCTS[] = {{rc::PRODUCT_KEY, "tavrin", "stable", "stable.json"}};

constexpr std::string_view ISSUER = "tavrin-release";
constexpr std::string_view AUDIENCE = "tavrin-desktop-update";
// The list is used both for its names and for its length: a payload must hold exactly these ten.
// Adding a name makes every manifest without it fail.
constexpr const char* CLAIM_KEYS[] = {"iss",          "aud",           "product",          "channel",
                                      "version",      "installer_url", "installer_sha256", "installer_size",
                                      "published_at", "expires_at"};

// Upper case is refused so that a value has one spelling, as key ids and hashes are later compared
// as plain text.
bool is_lower_hex(std::string_view s, std::size_t n) {
  if (s.size() != n) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}
bool is_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Strict JSON of at most MAX_MANIFEST_BYTES, refusals as the manifest's own.
core::Json parse_object(std::string_view text) {
  // The reader skips a byte-order mark; the manifest may not carry one.
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") refuse(Refusal::invalid_object);
  core::JsonReadOptions options;
  options.max_bytes = MAX_MANIFEST_BYTES;
  options.max_depth = 32;
  core::Json out;
  const core::JsonReadResult r = core::parse_json(text, out, options);
  if (!r.ok) {
    // JSON readers differ on which of two equal names they keep, so a repeated name is refused
    // instead of letting one value win.
    if (r.reason == core::json_reason::duplicate_key) refuse(Refusal::duplicate_field);
    if (r.reason == core::json_reason::non_finite_number) refuse(Refusal::invalid_number);
    refuse(Refusal::invalid_object);
  }
  // A bare string or an array is valid JSON too, and the key tests that follow need an object.
  if (!out.is_object()) refuse(Refusal::invalid_object);
  return out;
}

// One part of the token decoded: base64url letters only, canonical.
std::string decode_part(std::string_view part) {
  if (part.empty() || part.size() > MAX_TOKEN_LENGTH) refuse(Refusal::invalid_encoding);
  for (char c : part)
    if (!is_alnum(c) && c != '-' && c != '_') refuse(Refusal::invalid_encoding);
  std::optional<std::string> bytes = core::base64url_decode(part);
  if (!bytes) refuse(Refusal::invalid_encoding);
  // Unused low bits in the last letter would allow several spellings of the same bytes: "QQ" and
  // "QR" both stand for "A", but only "QQ" comes back from encoding.
  if (core::base64url_encode(*bytes) != part) refuse(Refusal::noncanonical_encoding);
  return std::move(*bytes);
}

bool is_text(const core::Json& j, const char* key) { return j.contains(key) && j.at(key).is_string(); }

// Equal size plus every listed name present rules out extra names as well, provided the list
// itself has no repeats.
bool key_set_is(const core::Json& object, std::initializer_list<const char*> keys) {
  if (object.size() != keys.size()) return false;
  for (const char* k : keys)
    if (!object.contains(k)) return false;
  return true;
}

std::optional<std::int64_t> integer(const core::Json& j) {
  // Tested first because is_number_integer() is true for unsigned values too. 9223372036854775808
  // is one above INT64_MAX and gives nullopt instead of wrapping to a negative. A fraction, or
  // 1.0, matches neither branch.
  if (j.is_number_unsigned()) {
    const auto v = j.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (j.is_number_integer()) return j.get<std::int64_t>();
  return std::nullopt;
}

void check_product(const rc::ProductRow& row) {
  for (const LocalProduct& p : LOCAL_PRODUCTS) {
    if (row.key != p.key) continue;
    if (row.update_product == p.product && row.update_channel == p.channel &&
        row.manifest_name == p.manifest_name &&
        row.manifest_url == rc::update_base() + std::string(p.manifest_name))
      return;
    // The first row with this key decides; if its fields differ, the search stops and the refusal
    // below follows.
    break;
  }
  refuse(Refusal::invalid_local_product);
}

}  // namespace

const char* message(Refusal refusal) {
  switch (refusal) {
    case Refusal::missing_manifest:
      return "Missing or oversized release manifest";
    case Refusal::invalid_object:
      return "Invalid release object";
    case Refusal::duplicate_field:
      return "Duplicate release field";
    case Refusal::invalid_number:
      return "Invalid release number";
    case Refusal::unsupported_manifest:
      return "Unsupported release manifest";
    case Refusal::missing_token:
      return "Missing or oversized release token";
    case Refusal::not_configured:
      return "Release verification is not configured";
    case Refusal::malformed_token:
      return "Malformed release token";
    case Refusal::invalid_encoding:
      return "Invalid release encoding";
    case Refusal::noncanonical_encoding:
      return "Noncanonical release encoding";
    case Refusal::unsupported_key:
      return "Unsupported release key or algorithm";
    case Refusal::misconfigured_key:
      return "Misconfigured release public key";
    case Refusal::invalid_public_key:
      return "Invalid release public key";
    case Refusal::invalid_signature:
      return "Invalid release signature";
    case Refusal::invalid_clock:
      return "Invalid release clock";
    case Refusal::invalid_local_product:
      return "Invalid local release product";
    case Refusal::unsupported_claims:
      return "Unsupported release claims";
    case Refusal::wrong_identity:
      return "Wrong release identity";
    case Refusal::invalid_version:
      return "Invalid release version";
    case Refusal::invalid_installer_location:
      return "Invalid installer location";
    case Refusal::invalid_installer_hash:
      return "Invalid installer hash";
    case Refusal::invalid_installer_size:
      return "Invalid installer size";
    case Refusal::invalid_lifetime:
      return "Invalid release lifetime";
    case Refusal::publication_in_future:
      return "Release publication is in the future";
    case Refusal::metadata_expired:
      return "Release metadata expired";
    case Refusal::not_newer:
      return "Release is not newer than the installed version";
  }
  return "Invalid release object";
}

// Writes the same ten names as CLAIM_KEYS, so the result has the key set check_claims() demands.
void to_json(core::Json& j, const Claims& c) {
  j = core::Json::object();
  j["iss"] = c.iss;
  j["aud"] = c.aud;
  j["product"] = c.product;
  j["channel"] = c.channel;
  j["version"] = c.version;
  j["installer_url"] = c.installer_url;
  j["installer_sha256"] = c.installer_sha256;
  j["installer_size"] = c.installer_size;
  j["published_at"] = c.published_at;
  j["expires_at"] = c.expires_at;
}

std::string parse_manifest_file(std::string_view manifest) {
  if (manifest.empty() || manifest.size() > MAX_MANIFEST_BYTES) refuse(Refusal::missing_manifest);
  const core::Json file = parse_object(manifest);
  if (!key_set_is(file, {"schema", "token"})) refuse(Refusal::unsupported_manifest);
  // The number 1 must be an integer: "1" and 1.0 are both refused. The token returned below is
  // still unverified text.
  const std::optional<std::int64_t> schema = integer(file.at("schema"));
  if (!schema || *schema != 1 || !file.at("token").is_string()) refuse(Refusal::unsupported_manifest);
  return file.at("token").get<std::string>();
}

Claims verified_claims(std::string_view token, const update_release_keys::KeyTable& keys,
                       const rc::ProductRow& product, double now) {
  if (token.empty() || token.size() > MAX_TOKEN_LENGTH) refuse(Refusal::missing_token);
  // Tells a program without release keys apart from a manifest signed with an unknown key.
  if (keys.empty()) refuse(Refusal::not_configured);

  const std::size_t first = token.find('.');
  // The test for npos keeps first + 1 from wrapping round to 0. "a.b.c" gives first = 1 and second
  // = 3; one dot or three are refused. "a..c" passes here, but its empty payload fails in
  // decode_part().
  const std::size_t second = first == std::string_view::npos ? first : token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos)
    refuse(Refusal::malformed_token);
  const std::string_view header_part = token.substr(0, first);
  const std::string_view payload_part = token.substr(first + 1, second - first - 1);
  const std::string_view signature_part = token.substr(second + 1);

  const core::Json header = parse_object(decode_part(header_part));
  // The algorithm is fixed here and the header may only confirm it; a token cannot choose another
  // way of being checked.
  if (!key_set_is(header, {"alg", "kid", "typ"}) || !is_text(header, "alg") || !is_text(header, "kid") ||
      !is_text(header, "typ") || header.at("alg").get<std::string>() != "EdDSA" ||
      header.at("typ").get<std::string>() != "JWT")
    refuse(Refusal::unsupported_key);
  const std::string kid = header.at("kid").get<std::string>();
  const auto entry = keys.find(kid);
  if (!is_lower_hex(kid, 16) || entry == keys.end()) refuse(Refusal::unsupported_key);

  const std::optional<std::string> public_key = core::base64url_decode(entry->second);
  if (!public_key || public_key->size() != platform::kEd25519KeySize) refuse(Refusal::misconfigured_key);
  // The id is worked out again from the key itself, so a key filed under the wrong id in the table
  // is refused instead of used.
  if (key_id(*public_key) != kid) refuse(Refusal::misconfigured_key);

  const std::string signature = decode_part(signature_part);
  if (signature.size() != platform::kEd25519SignatureSize) refuse(Refusal::invalid_signature);
  // The signature covers the encoded text with its dot, not the decoded JSON: for "a.b.c" that is
  // "a.b". Decoding and encoding again before the check would risk different bytes.
  const std::string_view signing_input = token.substr(0, second);
  if (!platform::crypto().ed25519_verify(*public_key, signing_input, signature))
    refuse(Refusal::invalid_signature);

  return check_claims(parse_object(decode_part(payload_part)), product, now);
}

// Looks at no signature, so its result is worth only as much as the source of the claims;
// verified_claims() calls it after the signature has held.
Claims check_claims(const core::Json& claims, const rc::ProductRow& product, double now) {
  // NaN compares false with everything and would slip through both range tests, and later through
  // the expiry test, so finiteness is tested first.
  if (!std::isfinite(now) || now <= 0 || now > static_cast<double>(MAX_TIMESTAMP_S))
    refuse(Refusal::invalid_clock);
  check_product(product);

  if (!claims.is_object() || claims.size() != std::size(CLAIM_KEYS)) refuse(Refusal::unsupported_claims);
  for (const char* k : CLAIM_KEYS)
    if (!claims.contains(k)) refuse(Refusal::unsupported_claims);

  // The type is tested before get(), which throws its own exception for a value that is not a
  // string.
  const auto text_equal = [&](const char* key, std::string_view expected) {
    return claims.at(key).is_string() && claims.at(key).get<std::string>() == expected;
  };
  if (!text_equal("iss", ISSUER) || !text_equal("aud", AUDIENCE) ||
      !text_equal("product", product.update_product) || !text_equal("channel", product.update_channel))
    refuse(Refusal::wrong_identity);

  Claims c;
  c.iss = claims.at("iss").get<std::string>();
  c.aud = claims.at("aud").get<std::string>();
  c.product = claims.at("product").get<std::string>();
  c.channel = claims.at("channel").get<std::string>();

  if (!claims.at("version").is_string()) refuse(Refusal::invalid_version);
  c.version = check_version(claims.at("version").get_ref<const std::string&>());

  if (!claims.at("installer_url").is_string()) refuse(Refusal::invalid_installer_location);
  c.installer_url = check_installer_url(claims.at("installer_url").get_ref<const std::string&>());

  // 64 digits are the 32 bytes of a SHA-256. Transaction::verify() compares this text directly
  // with the hash of the staged file.
  const core::Json& digest = claims.at("installer_sha256");
  if (!digest.is_string() || !is_lower_hex(digest.get_ref<const std::string&>(), 64))
    refuse(Refusal::invalid_installer_hash);
  c.installer_sha256 = digest.get<std::string>();

  const std::optional<std::int64_t> size = integer(claims.at("installer_size"));
  // The lower bound of 1 also keeps the value valid for the later conversion to an unsigned file
  // size.
  if (!size || *size < 1 || *size > MAX_INSTALLER_BYTES) refuse(Refusal::invalid_installer_size);
  c.installer_size = *size;

  const std::optional<std::int64_t> published = integer(claims.at("published_at"));
  const std::optional<std::int64_t> expires = integer(claims.at("expires_at"));
  // The order of the tests counts: both values are known to be present, positive and bounded
  // before the subtraction, so it cannot overflow.
  if (!published || !expires || *published <= 0 || *published >= *expires || *expires > MAX_TIMESTAMP_S ||
      *expires - *published > MAX_RELEASE_LIFETIME_S)
    refuse(Refusal::invalid_lifetime);
  c.published_at = *published;
  c.expires_at = *expires;

  // A clock running slightly behind is tolerated: publication exactly MAX_FUTURE_SKEW_S ahead
  // passes, one second more does not.
  if (static_cast<double>(c.published_at) > now + static_cast<double>(MAX_FUTURE_SKEW_S))
    refuse(Refusal::publication_in_future);
  // The expiry second itself already counts as expired.
  if (now >= static_cast<double>(c.expires_at)) refuse(Refusal::metadata_expired);
  return c;
}

Claims verify_manifest_file(std::string_view manifest, std::string_view running_version,
                            const rc::ProductRow& product, double now) {
  const std::string token = parse_manifest_file(manifest);
  Claims claims = verified_claims(token, update_release_keys::public_keys(), product, now);
  // The running version must parse as well; without it there is nothing to compare with, and the
  // update is refused even though the manifest is valid.
  const std::optional<update_notice::Version> running = update_notice::parse_exact(running_version);
  if (!running) refuse(Refusal::invalid_version);
  // check_version() has already accepted this text but returned it as a string; it is parsed again
  // to get a value that can be compared.
  const std::optional<update_notice::Version> offered = update_notice::parse_exact(claims.version);
  if (!offered) refuse(Refusal::invalid_version);
  if (!update_notice::newer(*running, *offered)) throw NotNewerError();
  return claims;
}

std::string check_installer_url(std::string_view url) {
  if (url.empty() || url.size() > MAX_URL_LENGTH) refuse(Refusal::invalid_installer_location);
  for (char ch : url) {
    // The conversion makes bytes above 127 large instead of negative. 33 to 126 is printable ASCII
    // without the space.
    const auto c = static_cast<unsigned char>(ch);
    if (c < 33 || c > 126) refuse(Refusal::invalid_installer_location);
  }
  const std::string base = rc::update_base();
  if (url.substr(0, base.size()) != base) refuse(Refusal::invalid_installer_location);
  const std::string_view name = url.substr(base.size());
  constexpr std::string_view kSuffix = ".exe";
  // One to 120 characters before ".exe", so "a.exe" is the shortest name. The length is tested
  // first because the suffix and name[0] are read by position.
  if (name.size() < 1 + kSuffix.size() || name.size() > 120 + kSuffix.size() ||
      name.substr(name.size() - kSuffix.size()) != kSuffix || !is_alnum(name[0]) ||
      name.find("..") != std::string_view::npos)
    refuse(Refusal::invalid_installer_location);
  // Covers what lies between the first character and the suffix: "avrin-2.1" in "tavrin-2.1.exe".
  // Slashes, "%", "?" and "#" are refused, so the name cannot leave the update folder or start a
  // query.
  for (char c : name.substr(1, name.size() - 1 - kSuffix.size()))
    if (!is_alnum(c) && c != '.' && c != '_' && c != '-') refuse(Refusal::invalid_installer_location);
  // As an address, too: https on the update host's own port, the path exactly
  // the folder and the name, no query.
  const platform::ParsedHttpAddress parsed = platform::parse_http_address(url);
  if (parsed.error != platform::HttpAddressError::none || parsed.address.scheme != "https" ||
      parsed.address.host != rc::UPDATE_HOST || parsed.address.port != 443 ||
      parsed.address.target != "/update/" + std::string(name))
    refuse(Refusal::invalid_installer_location);
  return std::string(url);
}

std::string check_version(std::string_view version) {
  if (version.size() > MAX_VERSION_LENGTH || !update_notice::parse_exact(version))
    refuse(Refusal::invalid_version);
  return std::string(version);
}

// The first 16 hex digits, thus 8 bytes, of the SHA-256 of the raw key. verified_claims() expects
// a "kid" of just this form, so the length here and there must change together.
std::string key_id(std::string_view raw_key) {
  if (raw_key.size() != platform::kEd25519KeySize) refuse(Refusal::invalid_public_key);
  const auto digest = platform::crypto().sha256(raw_key);
  if (!digest.ok()) refuse(Refusal::invalid_public_key);
  return platform::to_hex(digest.value).substr(0, 16);
}

// Gives the base64url form that verified_claims() decodes from the key table; key_id() takes the
// raw bytes, not this text.
std::string encode_public_key(std::string_view raw_key) {
  if (raw_key.size() != platform::kEd25519KeySize) refuse(Refusal::invalid_public_key);
  return core::base64url_encode(raw_key);
}

}  // namespace tavrin::update::update_manifest
