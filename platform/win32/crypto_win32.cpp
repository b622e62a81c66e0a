// Crypto on Windows: BCrypt's SHA-256 provider, opened once per process (an
// algorithm handle may be shared by every thread) for plain hashes and once
// with BCRYPT_ALG_HANDLE_HMAC_FLAG for HMAC.
#include <windows.h>
// After windows.h, which they build on.
#include <bcrypt.h>

#include <mutex>
#include <vector>

#include "tavrin/platform/crypto.h"
#include "win32_internal.h"

namespace tavrin::platform::win32 {

namespace {

struct Provider {
  BCRYPT_ALG_HANDLE alg = nullptr;
  DWORD object_size = 0;
  NTSTATUS status = 0;
};

// Opened on first use and kept for the process's life.
const Provider& provider(bool hmac) {
  static Provider providers[2];
  static std::once_flag once[2];
  const int i = hmac ? 1 : 0;
  std::call_once(once[i], [&] {
    Provider& p = providers[i];
    p.status = BCryptOpenAlgorithmProvider(&p.alg, BCRYPT_SHA256_ALGORITHM, nullptr,
                                           hmac ? BCRYPT_ALG_HANDLE_HMAC_FLAG : 0);
    if (p.status < 0) {
      p.alg = nullptr;
      return;
    }
    ULONG got = 0;
    p.status = BCryptGetProperty(p.alg, BCRYPT_OBJECT_LENGTH, reinterpret_cast<PUCHAR>(&p.object_size),
                                 sizeof p.object_size, &got, 0);
    if (p.status < 0) {
      BCryptCloseAlgorithmProvider(p.alg, 0);
      p.alg = nullptr;
    }
  });
  return providers[i];
}

class Win32Hash final : public HashObject {
 public:
  explicit Win32Hash(DWORD object_size) : object_(object_size) {}
  ~Win32Hash() override {
    if (hash_) BCryptDestroyHash(hash_);
  }
  NTSTATUS start(const Provider& p, std::string_view secret) {
    auto* key = reinterpret_cast<PUCHAR>(const_cast<char*>(secret.data()));
    return BCryptCreateHash(p.alg, &hash_, object_.data(), static_cast<ULONG>(object_.size()), key,
                            static_cast<ULONG>(secret.size()), 0);
  }
  WinError hash_data(const void* data, std::size_t size) override {
    if (!hash_ || done_) return err::invalid_handle;
    if (size != 0 && data == nullptr) return err::invalid_parameter;
    auto* p = static_cast<PUCHAR>(const_cast<void*>(data));
    while (size > 0) {
      ULONG chunk = size > 0x40000000 ? 0x40000000 : static_cast<ULONG>(size);
      NTSTATUS st = BCryptHashData(hash_, p, chunk, 0);
      if (st < 0) return nt_to_win32(st);
      p += chunk;
      size -= chunk;
    }
    return err::success;
  }
  WinError finish_hash(Sha256Digest& out) override {
    if (!hash_ || done_) return err::invalid_handle;
    done_ = true;
    NTSTATUS st = BCryptFinishHash(hash_, out.data(), static_cast<ULONG>(out.size()), 0);
    return st < 0 ? nt_to_win32(st) : err::success;
  }

 private:
  std::vector<UCHAR> object_;
  BCRYPT_HASH_HANDLE hash_ = nullptr;
  bool done_ = false;
};

class Win32Crypto final : public Crypto {
 public:
  Result<std::unique_ptr<HashObject>> create_hash(bool hmac, std::string_view secret) override {
    using R = Result<std::unique_ptr<HashObject>>;
    const Provider& p = provider(hmac);
    if (!p.alg) return R::failure(nt_to_win32(p.status));
    auto h = std::make_unique<Win32Hash>(p.object_size);
    NTSTATUS st = h->start(p, hmac ? secret : std::string_view());
    if (st < 0) return R::failure(nt_to_win32(st));
    return R::success(std::move(h));
  }

  Result<Sha1Digest> sha1(std::string_view data) override {
    // The SHA-1 provider is opened once and kept, as the SHA-256 ones are.
    static BCRYPT_ALG_HANDLE alg = nullptr;
    static NTSTATUS open_status = 0;
    static std::once_flag once;
    std::call_once(once, [] {
      open_status = BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA1_ALGORITHM, nullptr, 0);
      if (open_status < 0) alg = nullptr;
    });
    if (!alg) return Result<Sha1Digest>::failure(nt_to_win32(open_status));
    if (data.size() > 0x7fffffff) return Result<Sha1Digest>::failure(err::invalid_parameter);
    Result<Sha1Digest> out;
    auto* input = reinterpret_cast<PUCHAR>(const_cast<char*>(data.data()));
    NTSTATUS st = BCryptHash(alg, nullptr, 0, input, static_cast<ULONG>(data.size()), out.value.data(),
                             static_cast<ULONG>(out.value.size()));
    if (st < 0) return Result<Sha1Digest>::failure(nt_to_win32(st));
    return out;
  }
};

}  // namespace

std::unique_ptr<Crypto> make_crypto() { return std::make_unique<Win32Crypto>(); }

}  // namespace tavrin::platform::win32
