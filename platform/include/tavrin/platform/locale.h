// Facility: Locale. Text mapping that does not depend on the user's language,
// as LCMapStringEx with LOCALE_NAME_INVARIANT gives it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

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

  // GetStringTypeW(CT_CTYPE1) of UTF-8 text, asked per character: one flag per
  // code point, true when the type has C1_ALPHA or C1_DIGIT (a letter of any
  // script, a digit or another numeral). The sim answers utf8proc's general
  // categories L and N, which agree for letters, decimal digits, blanks,
  // punctuation and symbols ("\u2122" is neither). 1113 for text that is not
  // valid UTF-8.
  virtual Result<std::vector<bool>> letter_or_number(std::string_view utf8) = 0;

  // NormalizeString(NormalizationC) of UTF-8 text: canonical composition, so a
  // letter written with a combining accent and the precomposed letter compare
  // alike. The sim answers utf8proc's NFC. 1113 for text that is not valid UTF-8.
  virtual Result<std::string> normalize_nfc(std::string_view utf8) = 0;
};

}  // namespace tavrin::platform
