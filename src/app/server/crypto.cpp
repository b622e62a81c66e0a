#include "app/server/crypto.h"

#include "tavrin/platform/platform.h"
#include "tavrin/platform/random.h"

namespace tavrin::app {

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
