// Program names in commands and launcher files: the token rule, the same
// answers from the RE2 matcher and the hand-written scanner (the Windows
// build's), and the three decodings of a file's bytes.
#include "optimize/exe_tokens.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace tavrin::optimize::exe_tokens {
namespace {

using Tokens = std::vector<std::string>;

TEST(ExeTokens, TheTokenRule) {
  const std::pair<std::string, Tokens> cases[] = {
      {"\"C:\\Program Files (x86)\\Steam\\steam.exe\" -silent", {"steam.exe"}},
      {"C:\\a\\one.exe C:\\b\\two.EXE", {"one.exe", "two.EXE"}},
      {"rundll32.exe shell32.dll,Control_RunDLL", {"rundll32.exe"}},
      {"cmd /c start foo.exe && bar.exe", {"c start foo.exe && bar.exe"}},
      {"NVIDIA Share.exe", {"NVIDIA Share.exe"}},
      {"  spaced.exe  ", {"spaced.exe"}},
      {"tool.exe2 tool.exe_", {}},
      {"x.exe.bak", {"x.exe"}},
      {".exe", {}},
      {"\\.exe", {}},
      {"a.exe|b.exe<c.exe>d.exe:e.exe/f.exe", {"a.exe", "b.exe", "c.exe", "d.exe", "e.exe", "f.exe"}},
      {"caf\xc3\xa9.exe", {"caf\xc3\xa9.exe"}},
      {"", {}},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(tokens(text), expected);
    EXPECT_EQ(scanned_tokens(text), expected);
  }
}

TEST(ExeTokens, TheMatcherAndTheScannerAgreeOnAnyBytes) {
  const std::string alphabet = std::string("aeEx.X\\/:\"<>| _9\x01\xff\xc3", 19) + std::string(1, '\0');
  std::mt19937 gen(43);
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1), length(0, 40);
  for (int i = 0; i < 3000; ++i) {
    std::string s;
    for (std::size_t n = length(gen); n > 0; --n) s += alphabet[pick(gen)];
    if (i % 3 == 0) s += ".exe";
    ASSERT_EQ(tokens(s), scanned_tokens(s)) << i;
  }
}

TEST(ExeTokens, WordsOfATokenThatStartsAProgram) {
  EXPECT_EQ(words_of("c start foo.exe && bar.exe"), (Tokens{"foo.exe", "bar.exe"}));
  EXPECT_EQ(words_of("NVIDIA Share.exe"), (Tokens{"Share.exe"}));
  EXPECT_TRUE(words_of("steam.exe").empty());
}

TEST(ExeTokens, BytesDecodeAsLatin1AndBothUtf16Orders) {
  EXPECT_EQ(latin1_text(std::string("a\xe9", 2)), "a\xc3\xa9");
  const std::string le("o\0b\0s\0\x3d\xd8\x00\xde", 10);  // "obs" and U+1F600
  EXPECT_EQ(utf16_text(le, false), "obs\xf0\x9f\x98\x80");
  EXPECT_EQ(utf16_text(std::string("\0o\0k\xd8\x3d\0!", 8), true), "ok!");  // a lone surrogate is left out
  EXPECT_EQ(utf16_text(std::string("a\0b", 3), false), "a");                // an odd last byte too
}

}  // namespace
}  // namespace tavrin::optimize::exe_tokens
