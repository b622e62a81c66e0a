#include "app/server/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>

#include "tavrin/platform/platform.h"
#include "tavrin/platform/random.h"

namespace tavrin::app {

std::string hmac_sha256(std::string_view key, std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), md.data(), &len);
  return std::string(reinterpret_cast<const char*>(md.data()), len);
}

bool constant_time_equals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  if (n == 0) return out;
  if (platform::random().gen_random(reinterpret_cast<std::uint8_t*>(out.data()), n) !=
      platform::err::success) {
    return {};
  }
  return out;
}

std::string random_token(std::size_t n) {
  std::string raw = random_bytes(n);
  if (raw.size() != n || n == 0) return {};
  return base64url_encode(raw);
}

}  // namespace tavrin::app
