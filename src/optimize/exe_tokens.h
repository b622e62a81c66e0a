// Program names in text: the executable tokens of a startup command or of a
// launcher file's decoded content. A token is, scanning left to right without
// overlap, the longest run from the earliest possible start of characters
// other than \ / : " < > | that ends in ".exe" (any case) at a word boundary,
// trimmed of blanks. The text is anyone's (a Run value, a shortcut), so the
// match runs in time linear in its length.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tavrin::optimize::exe_tokens {

// The tokens of UTF-8 `text`, in order (RE2 where the build has it).
std::vector<std::string> tokens(std::string_view text);

// The same rule written out as a scanner: the Windows build's matcher, and
// the reference the RE2 form is checked against.
std::vector<std::string> scanned_tokens(std::string_view text);

// Each token's blank-separated words that are program names themselves
// ("start foo.exe" -> "foo.exe"), so a command that starts a program after
// another word still names it.
std::vector<std::string> words_of(const std::string& token);

// `bytes` read as Latin-1, as UTF-16LE and as UTF-16BE, each as UTF-8, with
// what cannot be decoded left out.
std::string latin1_text(std::string_view bytes);
std::string utf16_text(std::string_view bytes, bool big_endian);

}  // namespace tavrin::optimize::exe_tokens
