// Random on Windows: BCryptGenRandom with the system-preferred RNG.
#include <windows.h>
// After windows.h, which they build on.
#include <bcrypt.h>

#include "tavrin/platform/random.h"
#include "win32_internal.h"

namespace tavrin::platform::win32 {

namespace {
class Win32Random final : public Random {
 public:
  WinError gen_random(std::uint8_t* out, std::size_t size) override {
    while (size > 0) {
      ULONG chunk = size > 0x10000000 ? 0x10000000 : static_cast<ULONG>(size);
      NTSTATUS st = BCryptGenRandom(nullptr, out, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
      if (st < 0) return nt_to_win32(st);
      out += chunk;
      size -= chunk;
    }
    return err::success;
  }
};
}  // namespace

std::unique_ptr<Random> make_random() { return std::make_unique<Win32Random>(); }

}  // namespace tavrin::platform::win32
