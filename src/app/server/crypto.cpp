#include "app/server/crypto.h"

#include "tavrin/platform/crypto.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/random.h"

namespace tavrin::app {

std::string hmac_sha256(std::string_view key, std::string_view data) {
  auto mac = platform::crypto().hmac_sha256(key, data);
  // A MAC that could not be computed is empty, which equals no signature.
  if (!mac.ok()) return {};
  return std::string(reinterpret_cast<const char*>(mac.value.data()), mac.value.size());
}

bool constant_time_equals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Every byte is looked at whatever the first difference; the volatile
  // accumulator keeps the compiler from ending the loop early.
  volatile unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    diff = static_cast<unsigned char>(diff |
                                      (static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i])));
  return diff == 0;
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
