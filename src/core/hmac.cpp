#include "core/hmac.h"

#include <cstddef>

#include "tavrin/platform/crypto.h"
#include "tavrin/platform/platform.h"

namespace tavrin::core {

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

}  // namespace tavrin::core
