// Program names in a launcher file's head and in a startup command: the bytes
// read as a command and as Latin-1, UTF-16LE and UTF-16BE, as the startup scan
// reads them. The RE2 matcher and the hand-written scanner of the Windows
// build find the same tokens; every token and word is a program name; the
// decodings are valid UTF-8.
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "optimize/exe_tokens.h"

namespace et = tavrin::optimize::exe_tokens;
using tavrin::fuzz::check;

namespace {

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    std::uint32_t cp = n == 1 ? c : c & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    static const std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

bool ends_in_exe(std::string_view t) {
  if (t.size() < 4) return false;
  std::string tail(t.substr(t.size() - 4));
  for (char& c : tail) c = static_cast<char>(c | 0x20);
  return tail == ".exe";
}

void check_text(std::string_view text, const std::string& d) {
  const std::vector<std::string> found = et::tokens(text);
  check(found == et::scanned_tokens(text), "RE2 and the scanner find the same tokens", d);
  for (const auto& t : found) {
    check(ends_in_exe(t) && t.find_first_of("\\/:\"<>|") == std::string::npos, "a token is a program name",
          t);
    check(text.find(t) != std::string_view::npos, "a token is in the text", t);
    for (const auto& w : et::words_of(t)) {
      check(ends_in_exe(w) && w.size() > 4 && w.size() < t.size(), "a word is a shorter program name", w);
      check(w.find_first_of(" \t\r\n") == std::string::npos && t.find(w) != std::string::npos,
            "a word is one blank-free part of its token", w);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  std::string_view bytes = tavrin::fuzz::as_text(data, size);
  const std::string d(bytes);
  check_text(bytes, d);  // a Run value's command, bytes as given
  const std::string latin1 = et::latin1_text(bytes);
  const std::string le = et::utf16_text(bytes, false);
  const std::string be = et::utf16_text(bytes, true);
  for (const std::string* text : {&latin1, &le, &be}) {
    check(valid_utf8(*text), "a decoding is valid UTF-8", d);
    check_text(*text, d);
  }
  check(latin1.size() >= bytes.size() && latin1.size() <= 2 * bytes.size(),
        "Latin-1 is one or two bytes each", d);
  return 0;
}
