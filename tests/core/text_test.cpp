/*
 * Pins the byte-level text helpers: case folding, trimming by a set of blanks the caller picks,
 * and the message taken from a caught exception.
 */
#include "core/text.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace tavrin::core::text {
namespace {

TEST(Text, LowerFoldsOnlyAsciiLetters) {
  EXPECT_EQ(lower("C:\\Windows\\System32\\NETSH.EXE"), "c:\\windows\\system32\\netsh.exe");
  // Other bytes, UTF-8 included, stay as they are.
  EXPECT_EQ(lower("\xC3\x84RGER @[`{"), "\xC3\x84rger @[`{");
  EXPECT_EQ(lower(""), "");
}

TEST(Text, TrimTakesTheChosenBlanksFromBothEnds) {
  struct Case {
    std::string_view in;
    std::string_view blanks;
    std::string_view out;
  };
  // In the last row only space and tab are blanks, so the leading CR LF stops the trim at once.
  const Case cases[] = {
      {" \t\r\n\f\vvalue \v\f\n\r\t ", kWhitespace, "value"},
      {"  two words  ", kWhitespace, "two words"},
      {" \t\r\n", kWhitespace, ""},
      {"", kWhitespace, ""},
      {"x", kWhitespace, "x"},
      {"\r\n json \t", " \t", "\r\n json"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trim_view(c.in, c.blanks), c.out) << '"' << c.in << '"';
    EXPECT_EQ(trim(c.in, c.blanks), std::string(c.out));
  }
  // The view is a part of its input, not a copy.
  const std::string_view in = "  inner  ";
  EXPECT_EQ(trim_view(in).data(), in.data() + 2);
}

TEST(Text, ErrorTextNamesWhatWasThrown) {
  EXPECT_EQ(error_text(std::make_exception_ptr(std::runtime_error("the disk is full"))), "the disk is full");
  // An int carries no what(), so a fixed text is given instead.
  EXPECT_EQ(error_text(std::make_exception_ptr(42)), "unknown error");
}

}  // namespace
}  // namespace tavrin::core::text
