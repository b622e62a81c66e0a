// Crypto on Windows: BCrypt's SHA-256 provider, opened once per process (an
// algorithm handle may be shared by every thread) for plain hashes and once
// with BCRYPT_ALG_HANDLE_HMAC_FLAG for HMAC. Ed25519, which CNG lacks, through
// libgcrypt's DLLs loaded from the program's own folder. DPAPI through
// crypt32 in machine scope. X25519 through the ECDH provider on curve25519.
#include <windows.h>
// After windows.h, which they build on.
#include <bcrypt.h>
#include <dpapi.h>
#include <wincrypt.h>
// Only for the types of the calls looked up at run time; nothing links to it.
#include <gcrypt.h>

#include <cstddef>
#include <cstring>
#include <mutex>
#include <vector>

#include "tavrin/platform/crypto.h"
#include "tavrin/platform/library.h"
#include "win32_internal.h"

// Newer than the MinGW headers.
#ifndef BCRYPT_ECDH_ALGORITHM
#define BCRYPT_ECDH_ALGORITHM L"ECDH"
#endif
#ifndef BCRYPT_ECC_CURVE_NAME
#define BCRYPT_ECC_CURVE_NAME L"ECCCurveName"
#endif
#ifndef BCRYPT_ECC_CURVE_25519
#define BCRYPT_ECC_CURVE_25519 L"curve25519"
#endif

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

// libgcrypt, loaded once from the program's folder and kept for the process's
// life. Any missing piece leaves `ready` false, and every verification fails.
struct Gcrypt {
  LibraryModule gpg_error;
  LibraryModule gcrypt;
  decltype(&::gcry_check_version) check_version = nullptr;
  decltype(&::gcry_control) control = nullptr;
  decltype(&::gcry_sexp_build) sexp_build = nullptr;
  decltype(&::gcry_sexp_release) sexp_release = nullptr;
  decltype(&::gcry_pk_verify) pk_verify = nullptr;
  bool ready = false;
};

template <class F>
bool lookup(const LibraryModule& module, const char* name, F& out) {
  auto address = get_proc_address(module, name);
  if (!address.ok()) return false;
  out = reinterpret_cast<F>(address.value);
  return true;
}

const Gcrypt& gcrypt() {
  static Gcrypt g;
  static std::once_flag once;
  std::call_once(once, [] {
    // The dependency first, so the library finds it loaded from this folder.
    auto dep = load_application_library("libgpg-error-0.dll");
    if (!dep.ok()) return;
    g.gpg_error = std::move(dep.value);
    auto lib = load_application_library("libgcrypt-20.dll");
    if (!lib.ok()) return;
    g.gcrypt = std::move(lib.value);
    if (!lookup(g.gcrypt, "gcry_check_version", g.check_version) ||
        !lookup(g.gcrypt, "gcry_control", g.control) || !lookup(g.gcrypt, "gcry_sexp_build", g.sexp_build) ||
        !lookup(g.gcrypt, "gcry_sexp_release", g.sexp_release) ||
        !lookup(g.gcrypt, "gcry_pk_verify", g.pk_verify))
      return;
    // The library's own initialisation: no secure memory is needed to verify.
    if (!g.check_version(nullptr)) return;
    g.control(GCRYCTL_DISABLE_SECMEM, 0);
    g.control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    g.ready = true;
  });
  return g;
}

// The ECDH provider set to curve25519, opened once and kept.
struct CurveProvider {
  BCRYPT_ALG_HANDLE alg = nullptr;
  NTSTATUS status = 0;
};

const CurveProvider& curve25519() {
  static CurveProvider p;
  static std::once_flag once;
  std::call_once(once, [] {
    p.status = BCryptOpenAlgorithmProvider(&p.alg, BCRYPT_ECDH_ALGORITHM, nullptr, 0);
    if (p.status < 0) {
      p.alg = nullptr;
      return;
    }
    const wchar_t* curve = BCRYPT_ECC_CURVE_25519;
    p.status =
        BCryptSetProperty(p.alg, BCRYPT_ECC_CURVE_NAME, reinterpret_cast<PUCHAR>(const_cast<wchar_t*>(curve)),
                          static_cast<ULONG>((wcslen(curve) + 1) * sizeof(wchar_t)), 0);
    if (p.status < 0) {
      BCryptCloseAlgorithmProvider(p.alg, 0);
      p.alg = nullptr;
    }
  });
  return p;
}

// RFC 7748's decoding of a scalar, which CNG leaves to its caller on import.
void clamp(BYTE* scalar) {
  scalar[0] &= 0xf8;
  scalar[kX25519KeySize - 1] = static_cast<BYTE>((scalar[kX25519KeySize - 1] & 0x7f) | 0x40);
}

// A key blob of curve25519: the header, then X (the public key, RFC 7748's
// byte order), Y (always zero on this curve) and, for a private key, d.
struct CurveBlob {
  BCRYPT_ECCKEY_BLOB header;
  BYTE x[kX25519KeySize];
  BYTE y[kX25519KeySize];
  BYTE d[kX25519KeySize];
};

// Exports `key` as a private (with d) or public blob; the parts asked for
// are copied out. A blob of any other shape answers ERROR_INVALID_DATA.
WinError export_curve_key(BCRYPT_KEY_HANDLE key, bool with_private, X25519KeyPair& out) {
  CurveBlob blob{};
  ULONG got = 0;
  const ULONG size = with_private ? sizeof blob : offsetof(CurveBlob, d);
  NTSTATUS st = BCryptExportKey(key, nullptr, with_private ? BCRYPT_ECCPRIVATE_BLOB : BCRYPT_ECCPUBLIC_BLOB,
                                reinterpret_cast<PUCHAR>(&blob), size, &got, 0);
  WinError e = st < 0 ? nt_to_win32(st) : err::success;
  const ULONG magic = with_private ? BCRYPT_ECDH_PRIVATE_GENERIC_MAGIC : BCRYPT_ECDH_PUBLIC_GENERIC_MAGIC;
  if (e == err::success &&
      (got != size || blob.header.cbKey != kX25519KeySize || blob.header.dwMagic != magic))
    e = err::invalid_data;
  if (e == err::success) {
    out.public_key.assign(reinterpret_cast<const char*>(blob.x), kX25519KeySize);
    if (with_private) {
      clamp(blob.d);
      out.private_key.assign(reinterpret_cast<const char*>(blob.d), kX25519KeySize);
    }
  }
  SecureZeroMemory(&blob, sizeof blob);
  return e;
}

// A DATA_BLOB over bytes the call only reads.
DATA_BLOB blob_of(std::string_view bytes) {
  DATA_BLOB b;
  b.cbData = static_cast<DWORD>(bytes.size());
  b.pbData = reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()));
  return b;
}

class Win32Crypto final : public Crypto {
 public:
  Result<std::string> protect_data(std::string_view data, std::string_view description) override {
    using R = Result<std::string>;
    if (data.size() > 0x7fffffff) return R::failure(err::invalid_parameter);
    DATA_BLOB in = blob_of(data);
    DATA_BLOB out{};
    const std::wstring descr = wide(std::string(description));
    if (!CryptProtectData(&in, descr.c_str(), nullptr, nullptr, nullptr,
                          CRYPTPROTECT_LOCAL_MACHINE | CRYPTPROTECT_UI_FORBIDDEN, &out))
      return R::failure(GetLastError());
    std::string blob(reinterpret_cast<const char*>(out.pbData), out.cbData);
    LocalFree(out.pbData);
    return R::success(std::move(blob));
  }

  Result<X25519KeyPair> x25519_generate() override {
    using R = Result<X25519KeyPair>;
    const CurveProvider& p = curve25519();
    if (!p.alg) return R::failure(nt_to_win32(p.status));
    BCRYPT_KEY_HANDLE key = nullptr;
    NTSTATUS st = BCryptGenerateKeyPair(p.alg, &key, 255, 0);
    if (st >= 0) st = BCryptFinalizeKeyPair(key, 0);
    X25519KeyPair pair;
    WinError e = st < 0 ? nt_to_win32(st) : export_curve_key(key, true, pair);
    if (key) BCryptDestroyKey(key);
    if (e != err::success) return R::failure(e);
    return R::success(std::move(pair));
  }

  Result<std::string> x25519_public_key(std::string_view private_key) override {
    using R = Result<std::string>;
    if (private_key.size() != kX25519KeySize) return R::failure(err::invalid_parameter);
    const CurveProvider& p = curve25519();
    if (!p.alg) return R::failure(nt_to_win32(p.status));
    // X left zero: CNG derives the public key from d.
    CurveBlob blob{};
    blob.header.dwMagic = BCRYPT_ECDH_PRIVATE_GENERIC_MAGIC;
    blob.header.cbKey = kX25519KeySize;
    std::memcpy(blob.d, private_key.data(), kX25519KeySize);
    clamp(blob.d);
    BCRYPT_KEY_HANDLE key = nullptr;
    NTSTATUS st = BCryptImportKeyPair(p.alg, nullptr, BCRYPT_ECCPRIVATE_BLOB, &key,
                                      reinterpret_cast<PUCHAR>(&blob), sizeof blob, 0);
    SecureZeroMemory(&blob, sizeof blob);
    X25519KeyPair pair;
    WinError e = st < 0 ? nt_to_win32(st) : export_curve_key(key, false, pair);
    if (key) BCryptDestroyKey(key);
    if (e != err::success) return R::failure(e);
    return R::success(std::move(pair.public_key));
  }

  Result<UnprotectedData> unprotect_data(std::string_view blob) override {
    using R = Result<UnprotectedData>;
    if (blob.size() > 0x7fffffff) return R::failure(err::invalid_parameter);
    DATA_BLOB in = blob_of(blob);
    DATA_BLOB out{};
    LPWSTR descr = nullptr;
    if (!CryptUnprotectData(&in, &descr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
      const WinError e = GetLastError();
      return R::failure(e == err::success ? err::invalid_data : e);
    }
    UnprotectedData result;
    result.data.assign(reinterpret_cast<const char*>(out.pbData), out.cbData);
    // The plain bytes are wiped before their buffer goes back.
    SecureZeroMemory(out.pbData, out.cbData);
    LocalFree(out.pbData);
    if (descr) {
      result.description = narrow(descr, wcslen(descr));
      LocalFree(descr);
    }
    return R::success(std::move(result));
  }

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

  bool ed25519_verify(std::string_view public_key, std::string_view message,
                      std::string_view signature) override {
    if (public_key.size() != kEd25519KeySize || signature.size() != kEd25519SignatureSize) return false;
    if (message.size() > 0x7fffffff) return false;
    const Gcrypt& g = gcrypt();
    if (!g.ready) return false;
    gcry_sexp_t key = nullptr, sig = nullptr, data = nullptr;
    bool valid = false;
    static const char kEmpty = 0;
    const char* m = message.empty() ? &kEmpty : message.data();
    if (g.sexp_build(&key, nullptr, "(public-key (ecc (curve Ed25519) (flags eddsa) (q %b)))",
                     static_cast<int>(public_key.size()), public_key.data()) == 0 &&
        g.sexp_build(&sig, nullptr, "(sig-val (eddsa (r %b) (s %b)))", 32, signature.data(), 32,
                     signature.data() + 32) == 0 &&
        g.sexp_build(&data, nullptr, "(data (flags eddsa) (hash-algo sha512) (value %b))",
                     static_cast<int>(message.size()), m) == 0)
      valid = g.pk_verify(sig, data, key) == 0;
    if (data) g.sexp_release(data);
    if (sig) g.sexp_release(sig);
    if (key) g.sexp_release(key);
    return valid;
  }
};

}  // namespace

std::unique_ptr<Crypto> make_crypto() { return std::make_unique<Win32Crypto>(); }

}  // namespace tavrin::platform::win32
