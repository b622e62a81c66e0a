// Simulated Crypto: the host's OpenSSL computes the same SHA-256 and
// HMAC-SHA256 that BCrypt does on Windows, and the Ed25519 verification that
// libgcrypt does there.
#include <openssl/evp.h>

#include <openssl/core_names.h>
#include <openssl/params.h>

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

class SimCrypto final : public Crypto {
 public:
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
};

}  // namespace

std::unique_ptr<platform::Crypto> make_crypto(std::shared_ptr<SimContext>) {
  return std::make_unique<SimCrypto>();
}

}  // namespace tavrin::platform::sim
