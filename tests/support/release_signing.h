// Signed release manifests for the tests: compact JWS tokens signed with
// Ed25519 through OpenSSL by the tests' own key pair. Used by tests only; the
// program never signs anything.
#pragma once

#include <openssl/evp.h>

#include <stdexcept>
#include <string>
#include <string_view>

#include "core/base64.h"
#include "update/fixtures/release_test_key.h"

namespace tavrin::testing::release_signing {

// The 64-byte Ed25519 signature of `message` by the 32-byte seed given in
// unpadded base64url.
inline std::string sign(std::string_view message, std::string_view seed_b64url = RELEASE_TEST_PRIVATE_KEY) {
  const auto seed = core::base64url_decode(seed_b64url);
  if (!seed || seed->size() != 32) throw std::invalid_argument("bad seed");
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(seed->data()), seed->size());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::string sig(64, '\0');
  std::size_t len = sig.size();
  const bool ok = key && ctx && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
                  EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                                 reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  if (!ok || len != 64) throw std::runtime_error("signing failed");
  return sig;
}

inline std::string b64(std::string_view bytes) { return core::base64url_encode(bytes); }

// header part "." payload part "." the signature of both as transmitted.
inline std::string token_of_parts(std::string_view header_part, std::string_view payload_part) {
  const std::string input = std::string(header_part) + "." + std::string(payload_part);
  return input + "." + b64(sign(input));
}

// A token of the JSON texts given.
inline std::string token(std::string_view header_json, std::string_view payload_json) {
  return token_of_parts(b64(header_json), b64(payload_json));
}

// {"schema": 1, "token": "<token>"}
inline std::string manifest(std::string_view token_text) {
  return "{\"schema\": 1, \"token\": \"" + std::string(token_text) + "\"}";
}

}  // namespace tavrin::testing::release_signing
