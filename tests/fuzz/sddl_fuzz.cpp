// SDDL: every descriptor the parser accepts is written as text that parses
// back to the same descriptor, and writing that again gives the same text.
#include "fuzz_support.h"
#include "tavrin/platform/security.h"

namespace platform = tavrin::platform;
using tavrin::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  std::string_view text = tavrin::fuzz::as_text(data, size);
  auto first = platform::sddl_to_security_descriptor(text);
  if (!first.ok()) {
    const auto e = first.error;
    check(e == 87 || e == 1336 || e == 1337 || e == 1338, "a documented parse error");
    return 0;
  }
  std::string written = platform::security_descriptor_to_sddl(first.value);
  auto second = platform::sddl_to_security_descriptor(written);
  check(second.ok(), "written SDDL parses back", written);
  check(second.value == first.value, "written SDDL parses back to the same descriptor", written);
  check(platform::security_descriptor_to_sddl(second.value) == written, "writing is stable", written);
  for (const auto& ace : first.value.dacl)
    check(!platform::mask_to_sddl(ace.mask).empty(), "a mask has a text");
  return 0;
}
