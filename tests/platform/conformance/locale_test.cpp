// Case folding and NFC of names: every backend maps these alike (LCMapStringEx on
// Windows, utf8proc behind the sim).
#include <gtest/gtest.h>

#include <vector>

#include "support/platform_fixture.h"
#include "tavrin/platform/locale.h"
#include "tavrin/platform/platform.h"

namespace tavrin {
namespace {

namespace pf = platform;

class LocaleConformance : public testing::PlatformTest {};

TEST_F(LocaleConformance, NamesFoldAlike) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"", ""},
      {"Tavrin.EXE", "tavrin.exe"},
      {"C:\\Program Files\\Steam\\STEAM.exe", "c:\\program files\\steam\\steam.exe"},
      {"\xc3\x89\x43OLE", "\xc3\xa9\x63ole"},                                    // ÉCOLE
      {"\xce\x91\xce\x92\xce\x93", "\xce\xb1\xce\xb2\xce\xb3"},                  // ΑΒΓ
      {"\xd0\x98\xd0\x93\xd0\xa0\xd0\x90", "\xd0\xb8\xd0\xb3\xd1\x80\xd0\xb0"},  // ИГРА
      {"already lower 123 _-", "already lower 123 _-"},
      {"\xe6\xb8\xb8\xe6\x88\x8f.exe", "\xe6\xb8\xb8\xe6\x88\x8f.exe"},  // no case at all
  };
  for (const auto& c : cases) {
    auto got = pf::locale().fold_case(c.in);
    EXPECT_EQ(got.error, pf::err::success) << c.in;
    EXPECT_EQ(got.value, c.out) << c.in;
  }
}

TEST_F(LocaleConformance, TextThatIsNotUtf8IsRefused) {
  for (const char* bad : {"\xff", "ab\xc3", "\xed\xa0\x80"})  // stray byte, cut sequence, surrogate
    EXPECT_EQ(pf::locale().fold_case(bad).error, 1113u) << bad;
}

TEST_F(LocaleConformance, LettersAndNumbersOfEveryScriptAreTold) {
  struct Case {
    const char* in;
    std::vector<bool> want;
  };
  const Case cases[] = {
      {"", {}},
      {"aZ9", {true, true, true}},
      {"\xc3\xa9\xc3\x9f", {true, true}},          // éß
      {"\xd0\x98\xce\xa9", {true, true}},          // И Ω
      {"\xe6\xb8\xb8\xe6\x88\x8f", {true, true}},  // 游戏
      {" \t-_:.!\xe2\x84\xa2",
       {false, false, false, false, false, false, false, false}},  // blanks, punctuation, ™
      {"II 2", {true, true, false, true}},
  };
  for (const auto& c : cases) {
    auto got = pf::locale().letter_or_number(c.in);
    EXPECT_EQ(got.error, pf::err::success) << c.in;
    EXPECT_EQ(got.value, c.want) << c.in;
  }
  EXPECT_EQ(pf::locale().letter_or_number("ab\xc3").error, 1113u);
}

TEST_F(LocaleConformance, ComposedAndDecomposedAccentsAgreeUnderNfc) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"", ""},
      {"Runner", "Runner"},
      {"Cafe\xcc\x81", "Caf\xc3\xa9"},               // e + combining acute -> é
      {"Caf\xc3\xa9", "Caf\xc3\xa9"},                // already composed
      {"A\xcc\x8a", "\xc3\x85"},                     // A + ring -> Å
      {"\xe2\x84\xab", "\xc3\x85"},                  // ANGSTROM SIGN -> Å (canonical)
      {"\xef\xac\x81", "\xef\xac\x81"},              // the ligature ﬁ stays (compatibility only)
      {"RUNNER\xe2\x84\xa2", "RUNNER\xe2\x84\xa2"},  // ™ stays
      {"\xe1\x84\x80\xe1\x85\xa1", "\xea\xb0\x80"},  // Hangul jamo -> 가
  };
  for (const auto& c : cases) {
    auto got = pf::locale().normalize_nfc(c.in);
    EXPECT_EQ(got.error, pf::err::success) << c.in;
    EXPECT_EQ(got.value, c.out) << c.in;
  }
  EXPECT_EQ(pf::locale().normalize_nfc("ab\xc3").error, 1113u);
}

}  // namespace
}  // namespace tavrin
