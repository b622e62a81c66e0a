// Simulated Crypto: the host's OpenSSL computes the same SHA-256 and
// HMAC-SHA256 that BCrypt does on Windows, and the Ed25519 verification that
// libgcrypt does there, and its X25519 for CNG's curve25519. DPAPI's machine-scope blobs are sealed with
// AES-256-GCM under a machine key kept in the sim root's machine state, so
// every process on one root unprotects what another protected, and a blob of
// another root fails as one of another machine does.
#include <openssl/evp.h>

#include <openssl/core_names.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <climits>
#include <cstring>
#include <mutex>
#include <optional>

#include "sim_context.h"
#include "tavrin/platform/crypto.h"

namespace tavrin::platform::sim {

namespace {

class DigestHash final : public HashObject {
 public:
  DigestHash() : ctx_(EVP_MD_CTX_new()) {}
  ~DigestHash() override { EVP_MD_CTX_free(ctx_); }
  bool start() { return ctx_ && EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) == 1; }
  WinError hash_data(const void* data, std::size_t size) override {
    if (done_) return err::invalid_handle;
    if (size != 0 && data == nullptr) return err::invalid_parameter;
    return EVP_DigestUpdate(ctx_, data, size) == 1 ? err::success : err::invalid_parameter;
  }
  WinError finish_hash(Sha256Digest& out) override {
    if (done_) return err::invalid_handle;
    done_ = true;
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx_, out.data(), &len) != 1 || len != out.size()) return err::invalid_parameter;
    return err::success;
  }

 private:
  EVP_MD_CTX* ctx_;
  bool done_ = false;
};

class MacHash final : public HashObject {
 public:
  MacHash() {
    mac_ = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (mac_) ctx_ = EVP_MAC_CTX_new(mac_);
  }
  ~MacHash() override {
    EVP_MAC_CTX_free(ctx_);
    EVP_MAC_free(mac_);
  }
  bool start(std::string_view key) {
    if (!ctx_) return false;
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    // OpenSSL refuses a null key pointer even for an empty key.
    static const unsigned char kEmpty = 0;
    const auto* k = key.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(key.data());
    return EVP_MAC_init(ctx_, k, key.size(), params) == 1;
  }
  WinError hash_data(const void* data, std::size_t size) override {
    if (done_) return err::invalid_handle;
    if (size != 0 && data == nullptr) return err::invalid_parameter;
    if (size == 0) return err::success;
    return EVP_MAC_update(ctx_, static_cast<const unsigned char*>(data), size) == 1 ? err::success
                                                                                    : err::invalid_parameter;
  }
  WinError finish_hash(Sha256Digest& out) override {
    if (done_) return err::invalid_handle;
    done_ = true;
    std::size_t len = 0;
    if (EVP_MAC_final(ctx_, out.data(), &len, out.size()) != 1 || len != out.size())
      return err::invalid_parameter;
    return err::success;
  }

 private:
  EVP_MAC* mac_ = nullptr;
  EVP_MAC_CTX* ctx_ = nullptr;
  bool done_ = false;
};

// A sim blob: the magic, the flags (1 = machine scope), the description's
// length (32-bit little-endian) and its UTF-8 bytes, the nonce, the sealed
// data and the tag. Everything before the sealed data is authenticated too,
// so the description cannot be changed without the blob failing.
constexpr std::string_view kBlobMagic = "SIMDPAPI";
constexpr std::uint8_t kMachineScope = 1;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr std::size_t kMachineKeySize = 32;

std::optional<std::string> unhex_key(const nlohmann::json& v) {
  if (!v.is_string()) return std::nullopt;
  const auto& text = v.get_ref<const std::string&>();
  if (text.size() != 2 * kMachineKeySize) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    auto digit = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      return -1;
    };
    const int hi = digit(text[i]), lo = digit(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

// AES-256-GCM over `in` with `aad`; on decryption `tag` is checked, on
// encryption written. False on any failure (a wrong tag included).
bool gcm(bool encrypt, const std::string& key, const unsigned char* nonce, std::string_view aad,
         std::string_view in, std::string& out, unsigned char* tag) {
  if (in.size() > static_cast<std::size_t>(INT_MAX) || aad.size() > static_cast<std::size_t>(INT_MAX))
    return false;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return false;
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  bool ok = (encrypt ? EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr)
                     : EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) == 1 &&
            (encrypt ? EVP_EncryptInit_ex(ctx, nullptr, nullptr, k, nonce)
                     : EVP_DecryptInit_ex(ctx, nullptr, nullptr, k, nonce)) == 1;
  int len = 0;
  if (ok && !aad.empty())
    ok = (encrypt ? EVP_EncryptUpdate(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                                      static_cast<int>(aad.size()))
                  : EVP_DecryptUpdate(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                                      static_cast<int>(aad.size()))) == 1;
  out.assign(in.size(), '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  if (ok && !in.empty())
    ok = (encrypt ? EVP_EncryptUpdate(ctx, o, &len, reinterpret_cast<const unsigned char*>(in.data()),
                                      static_cast<int>(in.size()))
                  : EVP_DecryptUpdate(ctx, o, &len, reinterpret_cast<const unsigned char*>(in.data()),
                                      static_cast<int>(in.size()))) == 1;
  if (ok && !encrypt)
    ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag) == 1;
  int tail = 0;
  if (ok)
    ok = (encrypt ? EVP_EncryptFinal_ex(ctx, o + in.size(), &tail)
                  : EVP_DecryptFinal_ex(ctx, o + in.size(), &tail)) == 1;
  if (ok && encrypt)
    ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), tag) == 1;
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

// RFC 7748's decoding of a scalar, applied in place.
void clamp(std::string& scalar) {
  scalar.front() = static_cast<char>(static_cast<unsigned char>(scalar.front()) & 0xf8);
  scalar.back() = static_cast<char>((static_cast<unsigned char>(scalar.back()) & 0x7f) | 0x40);
}

// The public key of a raw X25519 private key; empty when OpenSSL refuses it.
std::string x25519_public(const std::string& private_key) {
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr,
                                               reinterpret_cast<const unsigned char*>(private_key.data()),
                                               private_key.size());
  if (!key) return {};
  std::string out(kX25519KeySize, '\0');
  std::size_t len = out.size();
  if (EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(out.data()), &len) != 1 ||
      len != kX25519KeySize)
    out.clear();
  EVP_PKEY_free(key);
  return out;
}

class SimCrypto final : public Crypto {
 public:
  explicit SimCrypto(std::shared_ptr<SimContext> ctx) : ctx_(std::move(ctx)) {}

  Result<std::string> protect_data(std::string_view data, std::string_view description) override {
    using R = Result<std::string>;
    const auto key = machine_key();
    if (!key) return R::failure(err::invalid_data);
    if (description.size() > 0xffffffffu) return R::failure(err::invalid_parameter);
    std::string blob(kBlobMagic);
    blob += static_cast<char>(kMachineScope);
    const auto n = static_cast<std::uint32_t>(description.size());
    for (int i = 0; i < 4; ++i) blob += static_cast<char>((n >> (8 * i)) & 0xff);
    blob += description;
    unsigned char nonce[kNonceSize];
    if (RAND_bytes(nonce, sizeof nonce) != 1) return R::failure(err::not_enough_memory);
    blob.append(reinterpret_cast<const char*>(nonce), sizeof nonce);
    std::string sealed;
    unsigned char tag[kTagSize];
    if (!gcm(true, *key, nonce, blob, data, sealed, tag)) return R::failure(err::invalid_parameter);
    blob += sealed;
    blob.append(reinterpret_cast<const char*>(tag), sizeof tag);
    return R::success(std::move(blob));
  }

  Result<X25519KeyPair> x25519_generate() override {
    using R = Result<X25519KeyPair>;
    X25519KeyPair pair;
    pair.private_key.assign(kX25519KeySize, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(pair.private_key.data()), kX25519KeySize) != 1)
      return R::failure(err::not_enough_memory);
    clamp(pair.private_key);
    pair.public_key = x25519_public(pair.private_key);
    if (pair.public_key.empty()) return R::failure(err::not_supported);
    return R::success(std::move(pair));
  }

  Result<std::string> x25519_public_key(std::string_view private_key) override {
    using R = Result<std::string>;
    if (private_key.size() != kX25519KeySize) return R::failure(err::invalid_parameter);
    std::string scalar(private_key);
    clamp(scalar);
    auto out = x25519_public(scalar);
    if (out.empty()) return R::failure(err::not_supported);
    return R::success(std::move(out));
  }

  Result<UnprotectedData> unprotect_data(std::string_view blob) override {
    using R = Result<UnprotectedData>;
    const std::size_t fixed = kBlobMagic.size() + 1 + 4;
    if (blob.size() < fixed + kNonceSize + kTagSize || blob.substr(0, kBlobMagic.size()) != kBlobMagic ||
        static_cast<std::uint8_t>(blob[kBlobMagic.size()]) != kMachineScope)
      return R::failure(err::invalid_data);
    std::uint32_t n = 0;
    for (int i = 0; i < 4; ++i)
      n |= static_cast<std::uint32_t>(static_cast<unsigned char>(blob[kBlobMagic.size() + 1 + i])) << (8 * i);
    if (n > blob.size() - fixed - kNonceSize - kTagSize) return R::failure(err::invalid_data);
    const std::size_t header = fixed + n + kNonceSize;
    const auto key = machine_key();
    if (!key) return R::failure(err::invalid_data);
    unsigned char tag[kTagSize];
    std::memcpy(tag, blob.data() + blob.size() - kTagSize, kTagSize);
    const auto* nonce = reinterpret_cast<const unsigned char*>(blob.data() + fixed + n);
    UnprotectedData out;
    if (!gcm(false, *key, nonce, blob.substr(0, header), blob.substr(header, blob.size() - header - kTagSize),
             out.data, tag))
      return R::failure(err::invalid_data);
    out.description.assign(blob.substr(fixed, n));
    return R::success(std::move(out));
  }

  Result<std::unique_ptr<HashObject>> create_hash(bool hmac, std::string_view secret) override {
    using R = Result<std::unique_ptr<HashObject>>;
    if (hmac) {
      auto h = std::make_unique<MacHash>();
      if (!h->start(secret)) return R::failure(err::not_supported);
      return R::success(std::move(h));
    }
    auto h = std::make_unique<DigestHash>();
    if (!h->start()) return R::failure(err::not_supported);
    return R::success(std::move(h));
  }

  Result<Sha1Digest> sha1(std::string_view data) override {
    Result<Sha1Digest> out;
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), out.value.data(), &len, EVP_sha1(), nullptr) != 1 ||
        len != out.value.size())
      return Result<Sha1Digest>::failure(err::not_supported);
    return out;
  }

  bool ed25519_verify(std::string_view public_key, std::string_view message,
                      std::string_view signature) override {
    if (public_key.size() != kEd25519KeySize || signature.size() != kEd25519SignatureSize) return false;
    EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                                reinterpret_cast<const unsigned char*>(public_key.data()),
                                                public_key.size());
    if (!key) return false;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool valid = false;
    if (ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1) {
      static const unsigned char kEmpty = 0;
      const auto* m = message.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(message.data());
      valid = EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()),
                               signature.size(), m, message.size()) == 1;
    }
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    return valid;
  }

 private:
  // The machine's key: made once per root, on first use, under the machine
  // document's lock, so every process of the root agrees on it.
  std::optional<std::string> machine_key() {
    std::lock_guard lk(m_);
    if (key_) return key_;
    std::optional<std::string> found;
    ctx_->state("machine").update([&](nlohmann::json& doc) {
      if (auto k =
              doc.is_object() && doc.contains("dpapi_key") ? unhex_key(doc["dpapi_key"]) : std::nullopt) {
        found = std::move(k);
        return false;
      }
      unsigned char fresh[kMachineKeySize];
      if (!doc.is_object() || RAND_bytes(fresh, sizeof fresh) != 1) return false;
      found = std::string(reinterpret_cast<const char*>(fresh), sizeof fresh);
      doc["dpapi_key"] = to_hex(*found);
      return true;
    });
    key_ = std::move(found);
    return key_;
  }

  std::shared_ptr<SimContext> ctx_;
  std::mutex m_;
  std::optional<std::string> key_;
};

}  // namespace

std::unique_ptr<platform::Crypto> make_crypto(std::shared_ptr<SimContext> ctx) {
  return std::make_unique<SimCrypto>(std::move(ctx));
}

}  // namespace tavrin::platform::sim
