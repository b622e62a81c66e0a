// Release manifest verification. The updater installs only what a compiled-in
// release key has signed: a small JSON file {"schema": 1, "token": ...} whose
// token is a compact JWS signed with Ed25519, carrying ten claims (issuer,
// audience, product, channel, version, installer address, SHA-256 and size,
// publication and expiry). Every rule is checked in a fixed order and the
// first that fails refuses with its fixed message, which never carries text
// from the manifest.
//
// The module is pure: no network, no files, no environment, no clock. The
// caller passes the bytes, the running version, the product row and the time.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/json_text.h"
#include "update/release_channel.h"
#include "update/update_release_keys.h"

namespace tavrin::update::update_manifest {

inline constexpr std::size_t MAX_MANIFEST_BYTES = 16384;
inline constexpr std::size_t MAX_TOKEN_LENGTH = 8192;
inline constexpr std::int64_t MAX_INSTALLER_BYTES = 314572800;
inline constexpr std::size_t MAX_URL_LENGTH = 256;
inline constexpr std::size_t MAX_VERSION_LENGTH = 32;
inline constexpr std::int64_t MAX_RELEASE_LIFETIME_S = 2592000;
inline constexpr std::int64_t MAX_FUTURE_SKEW_S = 600;
inline constexpr std::int64_t MAX_TIMESTAMP_S = 253402300799;  // the last second of 9999

// Every refusal, in the order the rules are checked.
enum class Refusal {
  missing_manifest,
  invalid_object,
  duplicate_field,
  invalid_number,
  unsupported_manifest,
  missing_token,
  not_configured,
  malformed_token,
  invalid_encoding,
  noncanonical_encoding,
  unsupported_key,
  misconfigured_key,
  invalid_public_key,
  invalid_signature,
  invalid_clock,
  invalid_local_product,
  unsupported_claims,
  wrong_identity,
  invalid_version,
  invalid_installer_location,
  invalid_installer_hash,
  invalid_installer_size,
  invalid_lifetime,
  publication_in_future,
  metadata_expired,
  not_newer,
};

// The fixed text of a refusal ("Invalid release signature", ...).
const char* message(Refusal refusal);

// A controlled refusal: its reason and the reason's fixed text, nothing else.
class UpdateError : public std::exception {
 public:
  explicit UpdateError(Refusal refusal) : refusal_(refusal) {}
  Refusal refusal() const { return refusal_; }
  const char* what() const noexcept override { return message(refusal_); }

 private:
  Refusal refusal_;
};

// A valid release that does not supersede the running version.
class NotNewerError : public UpdateError {
 public:
  NotNewerError() : UpdateError(Refusal::not_newer) {}
};

// The ten claims of a verified manifest.
struct Claims {
  std::string iss;
  std::string aud;
  std::string product;
  std::string channel;
  std::string version;
  std::string installer_url;
  std::string installer_sha256;
  std::int64_t installer_size = 0;
  std::int64_t published_at = 0;
  std::int64_t expires_at = 0;
  bool operator==(const Claims&) const = default;
};

// The claims in the order above.
void to_json(core::Json& j, const Claims& c);

// The one entry point: parses the manifest, authenticates its token against
// the release key table, checks the claims at `now` (Unix seconds) and that
// the version is newer than `running_version`. A copy of the claims, or
// UpdateError (NotNewerError for a release that is not newer).
Claims verify_manifest_file(std::string_view manifest, std::string_view running_version,
                            const release_channel::ProductRow& product, double now);

// The token of a manifest file (steps of the file itself).
std::string parse_manifest_file(std::string_view manifest);

// Authenticates `token` against `keys` and applies the claim rules; no
// version comparison.
Claims verified_claims(std::string_view token, const update_release_keys::KeyTable& keys,
                       const release_channel::ProductRow& product, double now);

// The claim rules on an already authenticated claims object.
Claims check_claims(const core::Json& claims, const release_channel::ProductRow& product, double now);

// `url` when it passes the installer address rules, else "Invalid installer location".
std::string check_installer_url(std::string_view url);

// `version` when it follows the strict grammar as it stands (no blank
// stripped), else "Invalid release version".
std::string check_version(std::string_view version);

// The key id of 32 raw Ed25519 public key bytes: the first 16 lower-case
// hexadecimal digits of their SHA-256; "Invalid release public key" for any
// other length.
std::string key_id(std::string_view raw_key);

// The table form of 32 raw key bytes: 43 characters of unpadded base64url.
std::string encode_public_key(std::string_view raw_key);

}  // namespace tavrin::update::update_manifest
