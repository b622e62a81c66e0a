// Facility: Locale. Text mapping that does not depend on the user's language,
// as LCMapStringEx with LOCALE_NAME_INVARIANT gives it.
#pragma once

#include <string>
#include <string_view>

#include "tavrin/platform/status.h"

namespace tavrin::platform {

class Locale {
 public:
  virtual ~Locale() = default;
  // LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE) of UTF-8 text: the
  // caseless form two names are compared by ("TAVRIN.EXE" and "tavrin.exe"
  // map alike). The sim answers Unicode full case folding, which agrees for
  // every letter whose folding is one letter (it also maps "ß" to "ss", which
  // Windows leaves alone). ERROR_NO_UNICODE_TRANSLATION (1113) for text that
  // is not valid UTF-8.
  virtual Result<std::string> fold_case(std::string_view utf8) = 0;
};

}  // namespace tavrin::platform
