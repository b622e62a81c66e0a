// The privacy passes' patterns on every backend: ICU behind the sim, the
// system's icu.dll on Windows (a Windows, or a Wine, without it answers 126,
// and the table is skipped there). Each rule's cases on either side of what
// it recognises, with the replaced group shown as "#".
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "support/platform_fixture.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/regex.h"
#include "update/privacy_patterns.h"

namespace tavrin {
namespace {

namespace pf = platform;
namespace pp = update::privacy::patterns;

class RegexConformance : public testing::PlatformTest {};

// `text` with the pattern's group replaced by "#" in every match.
std::string replaced(pf::RegexMatcher& m, int group, const std::string& text) {
  EXPECT_EQ(m.set_text(text), pf::err::success);
  std::string out;
  std::size_t last = 0;
  while (true) {
    auto found = m.find_next();
    EXPECT_EQ(found.error, pf::err::success);
    if (!found.ok() || !found.value) break;
    const auto s = m.start(group);
    const auto e = m.end(group);
    EXPECT_TRUE(s.ok() && e.ok());
    if (s.value < 0) continue;
    out.append(text, last, static_cast<std::size_t>(s.value) - last);
    out += "#";
    last = static_cast<std::size_t>(e.value);
  }
  out.append(text, last, std::string::npos);
  return out;
}

std::unique_ptr<pf::RegexMatcher> opened(const pp::Pattern& p) {
  auto r = pf::regex().open(p.text, p.flags);
  if (r.error == pf::regex_err::mod_not_found) return nullptr;
  EXPECT_EQ(r.error, pf::err::success) << p.text;
  return std::move(r.value);
}

TEST_F(RegexConformance, EveryPrivacyRuleMatchesAlike) {
  struct Case {
    const pp::Pattern* rule;
    std::string in;
    std::string out;
  };
  const std::string hex31(31, 'a');
  const std::string hex32 = "0123456789abcdefABCDEF0123456789";
  const std::string dec32(32, '7');
  const std::vector<Case> cases = {
      {&pp::kRootedProfile, "c:\\users\\bob\\x", "c:\\users\\#\\x"},
      {&pp::kRootedProfile, "C:/Users/bob/x", "C:/Users/#/x"},
      {&pp::kRootedProfile, "\\\\host\\share\\Users\\bob\\x", "\\\\host\\share\\Users\\#\\x"},
      {&pp::kRootedProfile, "//host/share/Users/bob", "//host/share/Users/#"},
      {&pp::kRootedProfile, "D:\\Games\\Users\\bob", "D:\\Games\\Users\\bob"},
      {&pp::kRootedProfile, "E:\\Users\\Anna Smith\\x", "E:\\Users\\#\\x"},
      {&pp::kRootlessProfile, "at /Users/bob/x", "at /Users/#/x"},
      {&pp::kRootlessProfile, "D:\\Games\\Users\\bob", "D:\\Games\\Users\\bob"},
      {&pp::kRootlessProfile, "a.\\Users\\bob", "a.\\Users\\bob"},
      {&pp::kRootlessProfile, "\u00e9\\Users\\bob", "\u00e9\\Users\\bob"},  // a Unicode word character
      {&pp::kVendorTokens, "t=ghp_abcdefghijklmnopqrst1 x", "t=# x"},
      {&pp::kVendorTokens, "t=ghp_abcdefghijklmnopqrs x", "t=ghp_abcdefghijklmnopqrs x"},
      {&pp::kVendorTokens, "github_pat_11ABCDEFG0123456789_abcdef", "#"},
      {&pp::kVendorTokens, "glpat-abcdefgh12345678", "#"},
      {&pp::kVendorTokens, "key sk-abcdefgh12345678", "key #"},
      {&pp::kVendorTokens, "xoxb-1234567890-abc", "#"},
      {&pp::kVendorTokens, "AKIAABCDEFGHIJKL7890", "#"},
      {&pp::kVendorTokens, "xAKIAABCDEFGHIJKL7890", "xAKIAABCDEFGHIJKL7890"},
      {&pp::kVendorTokens, "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2ln", "#"},
      {&pp::kBearer, "Authorization: Bearer abcdefg", "Authorization: Bearer abcdefg"},
      {&pp::kBearer, "Authorization: bearer abcdefgh", "Authorization: bearer #"},
      {&pp::kDigestHeader, "Proxy-Authorization: Digest user=\"a\", nonce=1\nnext",
       "Proxy-Authorization: Digest #\nnext"},
      {&pp::kBasicHeader, "Authorization: Basic dXNlcjpwdw== rest", "Authorization: Basic # rest"},
      {&pp::kUrlPassword, "https://bob:hunter2@host/x", "https://bob:#@host/x"},
      {&pp::kUrlPassword, "https://bob@host/x", "https://bob@host/x"},
      {&pp::kHexRun, hex31, hex31},
      {&pp::kHexRun, "id " + hex32 + ".", "id #."},
      {&pp::kHexRun, dec32, "#"},
      {&pp::kHexRun, hex32 + "g", "#g"},
      {&pp::kLongMixedRun, std::string(39, 'a') + "1", "#"},
      {&pp::kLongMixedRun, std::string(38, 'a') + "1", std::string(38, 'a') + "1"},
      {&pp::kLongMixedRun, std::string(40, 'a'), std::string(40, 'a')},
      {&pp::kBase64Run, "abcdefghijklmnopqrstuvw1==", "#"},
      {&pp::kBase64Run, "abcdefghijklmnopqrstuvwx", "abcdefghijklmnopqrstuvwx"},
      {&pp::kBase64Run, "abcdefghijklmnopqrstuvw1===", "abcdefghijklmnopqrstuvw1==="},
      {&pp::kLookalikeRun, std::string(32, 'x'), "#"},
      {&pp::kLookalikeRun, std::string(31, 'x'), std::string(31, 'x')},
  };
  for (const Case& c : cases) {
    auto m = opened(*c.rule);
    if (!m) GTEST_SKIP() << "no ICU on this system";
    EXPECT_EQ(m->set_time_limit(1000), pf::err::success);
    EXPECT_EQ(replaced(*m, c.rule->group, c.in), c.out) << c.rule->text << " on " << c.in;
  }
}

TEST_F(RegexConformance, ClonesMatchOnTheirOwnAndBadPatternsAreRefused) {
  auto m = opened(pp::kHexRun);
  if (!m) GTEST_SKIP() << "no ICU on this system";
  auto c = m->clone();
  ASSERT_EQ(c.error, pf::err::success);
  const std::string a = "x " + std::string(32, 'f');
  const std::string b = "none here";
  EXPECT_EQ(m->set_text(a), pf::err::success);
  EXPECT_EQ(c.value->set_text(b), pf::err::success);
  EXPECT_TRUE(m->find_next().value);
  EXPECT_FALSE(c.value->find_next().value);
  EXPECT_EQ(m->start(0).value, 2);
  EXPECT_EQ(m->end(0).value, 34);
  EXPECT_EQ(m->start(5).error, pf::err::invalid_parameter);  // no such group
  EXPECT_EQ(pf::regex().open("(unclosed", 0).error, pf::err::invalid_parameter);
  // Offsets are UTF-8 byte offsets.
  auto w = pf::regex().open("\\bb\\b", 0);
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(w.value->set_text("\u00e9 b"), pf::err::success);
  ASSERT_TRUE(w.value->find_next().value);
  EXPECT_EQ(w.value->start(0).value, 3);
}

TEST_F(RegexConformance, AMatchPastItsTimeLimitTimesOut) {
  auto r = pf::regex().open("(a+)+$", 0);
  if (r.error == pf::regex_err::mod_not_found) GTEST_SKIP() << "no ICU on this system";
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value->set_time_limit(1), pf::err::success);
  const std::string text = std::string(64, 'a') + "b";
  EXPECT_EQ(r.value->set_text(text), pf::err::success);
  EXPECT_EQ(r.value->find_next().error, pf::err::timeout);
}

}  // namespace
}  // namespace tavrin
