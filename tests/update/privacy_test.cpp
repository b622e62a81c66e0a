// The privacy passes: the user-name pass (the simulated PC's user is "Alex"),
// profile paths of every form, token redaction step by step, the two
// look-alike tests on either side of each threshold, the report pass and the
// excerpt cap; and failing closed when the engine is missing or too slow.
#include "update/privacy.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/user_redaction.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/regex.h"

namespace tavrin::update::privacy {
namespace {

class PrivacyTest : public testing::SimTest {
 protected:
  void SetUp() override {
    testing::SimTest::SetUp();
    core::reset_user_redaction_for_testing();
  }
  void TearDown() override {
    core::reset_user_redaction_for_testing();
    testing::SimTest::TearDown();
  }
};

struct Case {
  std::string in;
  std::string out;
};

const std::string kTok(TOKEN_MARKER);

TEST_F(PrivacyTest, TheUserNamePassReplacesTheNameAndDriveProfileFoldersOnly) {
  const std::vector<Case> cases = {
      {"Alex", "<user>"},
      {"ALEX was here", "<user> was here"},
      {"C:\\Users\\Alex\\Saved", "C:\\Users\\<user>\\Saved"},
      {"Alexander and Alexa", "Alexander and Alexa"},
      {"D:\\Users\\Anna Smith\\x", "D:\\Users\\<user>\\x"},
      {"c:\\users\\bob\\x", "c:\\users\\bob\\x"},
      {"C:/Users/bob/x", "C:/Users/bob/x"},
      {"token " + std::string(40, 'a') + "1", "token " + std::string(40, 'a') + "1"},
  };
  for (const Case& c : cases) EXPECT_EQ(scrub_string(c.in), c.out) << c.in;
  // A name with pattern characters is matched as it is written.
  EXPECT_EQ(core::UserRedaction({"a.b+[c]"}).redact("by a.b+[c] not aXb+[c]"), "by <user> not aXb+[c]");

  const Json doc =
      Json::parse(R"({"z": "Alex", "Alex": [1, 2.5, true, null, "C:\\Users\\Alex\\x"], "a": {"k": "alex"}})");
  const Json out = scrub(doc);
  EXPECT_EQ(out.dump(),
            R"({"z":"<user>","Alex":[1,2.5,true,null,"C:\\Users\\<user>\\x"],"a":{"k":"<user>"}})");
  EXPECT_EQ(doc["z"], "Alex");  // the input is left as it was
}

TEST_F(PrivacyTest, TheProfilePathPassTakesEveryRootedAndRootlessForm) {
  const std::vector<Case> cases = {
      {"c:\\users\\bob\\x", "c:\\users\\<user>\\x"},
      {"C:/Users/bob/x", "C:/Users/<user>/x"},
      {"\\\\host\\share\\Users\\bob\\x", "\\\\host\\share\\Users\\<user>\\x"},
      {"//host/share/Users/bob", "//host/share/Users/<user>"},
      {"D:\\Games\\Users\\bob", "D:\\Games\\Users\\bob"},
      {"see /Users/bob/Library", "see /Users/<user>/Library"},
      {"x.d/Users/bob", "x.d/Users/bob"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(scrub_profile_paths(c.in), c.out) << c.in;
    EXPECT_EQ(scrub_text(c.in), c.out) << c.in;
  }
}

TEST_F(PrivacyTest, TokenRedactionRunsItsStepsInOrder) {
  // 31 decimal digits (a run with letters is also a base64 look-alike, step 8).
  const std::string hex31 = "1234567890123456789012345678901";
  const std::string long_id = "this_is_a_long_identifier_for_version_2x";
  ASSERT_EQ(long_id.size(), 40u);
  const std::vector<Case> cases = {
      {"id " + hex31, "id " + hex31},
      {"id " + hex31 + "F", "id " + kTok},
      {"id " + hex31 + "Fa", "id " + kTok},
      {"id " + std::string(32, '9'), "id " + kTok},
      {"Bearer abcdefg", "Bearer abcdefg"},
      {"Authorization: Bearer abcdefgh", "Authorization: Bearer " + kTok},
      {"https://bob:hunter2@host/x", "https://bob:" + kTok + "@host/x"},
      {"Authorization: Basic dXNlcjpwdw==", "Authorization: Basic " + kTok},
      {"Proxy-Authorization: Digest username=\"bob\", realm=\"r\"\nnext",
       "Proxy-Authorization: Digest " + kTok + "\nnext"},
      {"ghp_abcdefghij0123456789", kTok},
      {"gho_abcdefghij0123456789", kTok},
      {"ghu_abcdefghij0123456789 ghs_abcdefghij0123456789 ghr_abcdefghij0123456789",
       kTok + " " + kTok + " " + kTok},
      {"github_pat_11AB_cdefghij0123456789", kTok},
      {"glpat-abcdEFGH1234_-xy", kTok},
      {"key=sk-abcdefgh12345678", "key=" + kTok},
      {"xoxb-12345-abcdef", kTok},
      {"AKIAABCDEFGHIJ012345", kTok},
      {"eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2ln", kTok},
      {"xghp_abcdefghij0123456789", "xghp_abcdefghij0123456789"},
      {long_id, kTok},
      {"abcdefghijklmnopqrstuvwx", "abcdefghijklmnopqrstuvwx"},
      {"abcdefghijklmnopqrstuvw1==", kTok},
      {"aaaaaaaaaaaaaaaa_bbbbbbbbbbbbbbbb", "aaaaaaaaaaaaaaaa_bbbbbbbbbbbbbbbb"},
      {"kdjfhgqpwoeirutyzmxncbvlaskdjfhg", kTok},  // step 9: a uniform-case look-alike
      {"plain words stay plain", "plain words stay plain"},
  };
  for (const Case& c : cases) EXPECT_EQ(redact_tokens(c.in), c.out) << c.in;
}

TEST_F(PrivacyTest, TheLookalikeTestsDecideAtTheirThresholds) {
  const std::string flips = "aBcDeFgHiJkL";  // U 6, L 6, 11 flips
  struct Mixed {
    std::string run;
    bool want;
  };
  const std::vector<Mixed> mixed = {
      {flips + std::string(22, '0'), true},         // 34 characters: 11 flips reach max(10, 11)
      {flips + std::string(25, '0'), false},        // 37: 11 flips fall short of 12, U below 10
      {"ABCDEFAAAAabcdefaaaa", true},               // U 10, L 10, D 12
      {"ABCDEFAAAAabcdeaaaaa", false},              // D 11
      {"ABCDEFAAAbcdefaaaaaa", false},              // U 9
      {"aBcDeFghijklmnopqrstuvwxyz012345", false},  // U 3
  };
  for (const Mixed& m : mixed) EXPECT_EQ(entropy_lookalike(m.run), m.want) << m.run;

  const std::vector<Mixed> uniform = {
      {"abcdefghijklmnop", true},                   // n 16, q/n 1, H 4
      {"abcdefghijklmno", false},                   // n 15
      {"abcdefghijklmnopqabc", true},               // q/n 0.85, H 4.02
      {"abcdefghijklmnopabcd", false},              // q/n 0.8
      {"abcdefghijklmnoabcdefghi", true},           // n 24, q 15, H 3.84
      {"abcdefghijklmnoabcdefgh", false},           // n 23
      {"aaaaaabbbbbbccccccddddddeeeeefff", true},   // n 32, q 6, H 2.5
      {"aaaaaabbbbbbccccccddddddeeeefff", false},   // n 31
      {"aaaaaaabbbbbbbccccccdddddddeeeee", false},  // q 5
      {"ABCDEFGHijklmnop", true},                   // an uppercase lead stays in its segment
      {"abcdefghIJKLMNOP", false},                  // cut between lower and upper
      {"abcdefgh1ijklmnop", false},                 // cut at a digit
  };
  for (const Mixed& m : uniform) EXPECT_EQ(uniform_case_lookalike(m.run), m.want) << m.run;
  EXPECT_EQ(longest_case_uniform_segment("ab1cd2ef"), "ab");
  EXPECT_EQ(longest_case_uniform_segment("xyAbcd"), "Abcd");
  EXPECT_DOUBLE_EQ(shannon_bits("a"), 0.0);
  EXPECT_DOUBLE_EQ(shannon_bits("abab"), 1.0);
}

TEST_F(PrivacyTest, TheReportPassScrubsKeysByTheFullPassAndValuesByTheStrongOnes) {
  const std::string hex = std::string(32, 'c');
  Json doc = Json::object();
  doc["C:/Users/bob/a"] = 1;
  doc["C:/Users/carl/a"] = 2;  // scrubs to the same key: the later value stays
  doc["Alex"] = "token " + hex;
  doc["list"] =
      Json::array({"c:\\users\\dan\\x", 3, false, nullptr, Json::object({{"k", "Bearer 12345678"}})});
  const Json out = scrub_report(doc);
  EXPECT_EQ(
      out.dump(),
      R"({"C:/Users/<user>/a":2,"<user>":"token <redacted-token>","list":["c:\\users\\<user>\\x",3,false,null,{"k":"Bearer <redacted-token>"}]})");
  // Keys are left alone by the user-name pass.
  EXPECT_TRUE(scrub(doc).contains("Alex"));
}

TEST_F(PrivacyTest, ANameThatARedactionLeavesStandingIsScrubbedToo) {
  // Run into a token, the name is no word of its own until the token goes.
  const std::string text = "\"Alex" + std::string(100, 'D') + "\": loaded";
  const std::string out = scrub_text(text);
  EXPECT_EQ(out.find("Alex"), std::string::npos) << out;
  EXPECT_NE(out.find(TOKEN_MARKER), std::string::npos) << out;
  const Json report = scrub_report(Json{{"line", text}});
  EXPECT_EQ(report.dump().find("Alex"), std::string::npos) << report.dump();
  // The user-name pass alone leaves it: it is not the name as a word there.
  EXPECT_EQ(scrub(Json(text)), Json(text));
}

TEST_F(PrivacyTest, TheExcerptCapMarksEveryCut) {
  const std::string s400(400, 'x');
  EXPECT_EQ(cap_excerpt(s400), s400);
  EXPECT_EQ(cap_excerpt(s400 + "y"), s400 + "\u2026[truncated]");
  EXPECT_EQ(cap_excerpt("\u00e9\u00e9\u00e9", 2), "\u00e9\u00e9\u2026[truncated]");  // characters, not bytes
  EXPECT_EQ(cap_excerpt("abc", 0), "a\u2026[truncated]");
  EXPECT_EQ(cap_excerpt(Json(std::string(401, 'x')), Json("ten")), s400 + "\u2026[truncated]");
  EXPECT_EQ(cap_excerpt(Json(12345), Json(3)), "123\u2026[truncated]");
  EXPECT_EQ(cap_excerpt(Json("abc"), Json(-5.5)), "a\u2026[truncated]");
}

TEST_F(PrivacyTest, NoInputRaisesAndMalformedTextIsRepaired) {
  const std::string bad =
      "\xff\xfe"
      "C:\\Users\\Alex\\\xc3" +
      std::string(3, '\0') + "\xed\xa0\x80";
  ScrubStatus status;
  const std::string out = scrub_text(bad, &status);
  EXPECT_TRUE(status.ok());
  EXPECT_EQ(out.find("Alex"), std::string::npos);
  EXPECT_NE(out.find("\xef\xbf\xbd"), std::string::npos);  // U+FFFD
  EXPECT_EQ(scrub_text(text_form(Json(3.5))), "3.5");
  EXPECT_EQ(redact_tokens(text_form(Json(nullptr))), "null");
}

// A Regex facility that has no engine, or whose matches all run out of time.
class BrokenRegex final : public platform::Regex {
 public:
  explicit BrokenRegex(bool slow) : slow_(slow) {}
  platform::Result<std::unique_ptr<platform::RegexMatcher>> open(std::string_view, std::uint32_t) override {
    using R = platform::Result<std::unique_ptr<platform::RegexMatcher>>;
    if (!slow_) return R::failure(platform::regex_err::mod_not_found);
    return R::success(std::make_unique<Slow>());
  }

 private:
  struct Slow final : platform::RegexMatcher {
    platform::Result<std::unique_ptr<platform::RegexMatcher>> clone() const override {
      return platform::Result<std::unique_ptr<platform::RegexMatcher>>::success(std::make_unique<Slow>());
    }
    platform::WinError set_time_limit(std::int32_t) override { return 0; }
    platform::WinError set_text(std::string_view) override { return 0; }
    platform::Result<bool> find_next() override {
      return platform::Result<bool>::failure(platform::err::timeout);
    }
    platform::Result<std::int64_t> start(int) override { return {}; }
    platform::Result<std::int64_t> end(int) override { return {}; }
  };
  bool slow_;
};

TEST_F(PrivacyTest, WithoutAWorkingEngineTheStrongPassesFailClosed) {
  for (bool slow : {false, true}) {
    testing::ScopedSim sim;
    platform::current().regex = std::make_unique<BrokenRegex>(slow);
    ScrubStatus status;
    EXPECT_EQ(scrub_text("secret " + std::string(32, 'a'), &status), kTok);
    EXPECT_EQ(status.failure, slow ? ScrubFailure::timed_out : ScrubFailure::unavailable);
    ScrubStatus report_status;
    EXPECT_EQ(scrub_report(Json::object({{"k", "v"}}), &report_status).dump(),
              R"({"<redacted-token>":"<redacted-token>"})");
    EXPECT_FALSE(report_status.ok());
    // The user-name pass needs no engine.
    EXPECT_EQ(scrub_string("Alex"), "<user>");
  }
}

}  // namespace
}  // namespace tavrin::update::privacy
