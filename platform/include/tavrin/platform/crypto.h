// Facility: Crypto. Hashes and message authentication codes of the system's
// cryptographic provider, as BCrypt's hash objects give them: an algorithm
// provider for SHA-256 (opened with BCRYPT_ALG_HANDLE_HMAC_FLAG for HMAC), a
// hash object from BCryptCreateHash (keyed by the secret for HMAC), fed by
// BCryptHashData and read once by BCryptFinishHash. Data protection as
// crypt32's DPAPI gives it, in machine scope. X25519 keys (RFC 7748) as CNG's
// ECDH provider on curve25519 makes them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "tavrin/platform/status.h"

namespace tavrin::platform {

inline constexpr std::size_t kSha256Size = 32;
using Sha256Digest = std::array<std::uint8_t, kSha256Size>;
inline constexpr std::size_t kSha1Size = 20;
inline constexpr std::size_t kEd25519KeySize = 32;
inline constexpr std::size_t kEd25519SignatureSize = 64;
using Sha1Digest = std::array<std::uint8_t, kSha1Size>;
inline constexpr std::size_t kX25519KeySize = 32;

// An X25519 key pair: 32 raw bytes each, in RFC 7748's byte order (the one
// WireGuard's keys use), the private scalar clamped.
struct X25519KeyPair {
  std::string private_key;
  std::string public_key;
};

// What CryptUnprotectData answers: the protected bytes and the description
// the blob was made with.
struct UnprotectedData {
  std::string data;
  std::string description;
};

// One running hash (BCRYPT_HASH_HANDLE); destroyed with BCryptDestroyHash.
class HashObject {
 public:
  virtual ~HashObject() = default;
  // BCryptHashData: adds `size` bytes to the hash. 0 on success.
  [[nodiscard]] virtual WinError hash_data(const void* data, std::size_t size) = 0;
  // BCryptFinishHash: the 32-byte result. A hash object is finished once;
  // another call answers ERROR_INVALID_HANDLE (the mapped STATUS_INVALID_HANDLE).
  [[nodiscard]] virtual WinError finish_hash(Sha256Digest& out) = 0;
};

class Crypto {
 public:
  virtual ~Crypto() = default;

  // BCryptCreateHash on the SHA-256 provider: a plain SHA-256 hash when `hmac`
  // is false (the secret is ignored), else HMAC-SHA256 keyed by `secret` (any
  // length, empty included).
  virtual Result<std::unique_ptr<HashObject>> create_hash(bool hmac, std::string_view secret) = 0;

  // BCryptHash on the SHA-1 provider: the 20-byte digest of `data` in one call.
  // For local labels only, never for anything that must resist forgery.
  virtual Result<Sha1Digest> sha1(std::string_view data) = 0;

  // Ed25519 verification (RFC 8032, pure EdDSA): true when `signature` (64
  // bytes) is a valid signature of `message` under `public_key` (32 bytes).
  // Any other length, a key that is not a curve point, or a verifier that
  // cannot be loaded answers false, so nothing passes unverified. Windows
  // has no Ed25519 in CNG; the win32 backend uses libgcrypt's DLLs shipped
  // beside the program.
  virtual bool ed25519_verify(std::string_view public_key, std::string_view message,
                              std::string_view signature) = 0;

  // CryptProtectData with CRYPTPROTECT_LOCAL_MACHINE | CRYPTPROTECT_UI_FORBIDDEN
  // and no extra entropy: a blob of `data` that any process of this machine
  // can unprotect (none of another machine can), carrying `description`
  // (UTF-8; stored readable inside the blob, covered by its integrity check).
  virtual Result<std::string> protect_data(std::string_view data, std::string_view description) = 0;
  // CryptUnprotectData with CRYPTPROTECT_UI_FORBIDDEN and no extra entropy: the
  // data and description of a blob of this machine. A blob of another machine
  // or one altered by a single byte answers ERROR_INVALID_DATA (13) or another
  // code, never data.
  virtual Result<UnprotectedData> unprotect_data(std::string_view blob) = 0;

  // BCryptGenerateKeyPair and BCryptFinalizeKeyPair on the ECDH provider with
  // BCRYPT_ECC_CURVE_25519, exported as BCRYPT_ECCPRIVATE_BLOB: a new key pair.
  virtual Result<X25519KeyPair> x25519_generate() = 0;
  // BCryptImportKeyPair of a private key (clamped first, as RFC 7748 decodes
  // a scalar) and the export of its public part: the public key of a 32-byte
  // private key. Another length answers ERROR_INVALID_PARAMETER (87).
  virtual Result<std::string> x25519_public_key(std::string_view private_key) = 0;

  // One-shot forms of the above.
  Result<Sha256Digest> sha256(std::string_view data) { return run(false, {}, data); }
  Result<Sha256Digest> hmac_sha256(std::string_view key, std::string_view data) {
    return run(true, key, data);
  }

 private:
  Result<Sha256Digest> run(bool hmac, std::string_view key, std::string_view data) {
    auto h = create_hash(hmac, key);
    if (!h.ok() || !h.value) return Result<Sha256Digest>::failure(h.ok() ? err::invalid_handle : h.error);
    Result<Sha256Digest> out;
    out.error = h.value->hash_data(data.data(), data.size());
    if (out.error == err::success) out.error = h.value->finish_hash(out.value);
    return out;
  }
};

// Lower-case hexadecimal text of raw bytes (two digits per byte).
inline std::string to_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * bytes.size());
  for (char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// Lower-case hexadecimal text of a SHA-1 digest (40 digits).
inline std::string to_hex(const Sha1Digest& d) {
  return to_hex(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

// Lower-case hexadecimal text of a digest (64 digits).
inline std::string to_hex(const Sha256Digest& d) {
  return to_hex(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

}  // namespace tavrin::platform
