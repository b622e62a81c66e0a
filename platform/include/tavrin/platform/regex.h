// Facility: Regex. ICU's regular expressions as its C API gives them
// (uregex_openUText and uregex_setUText over utext_openUTF8, uregex_setTimeLimit, uregex_findNext,
// uregex_start64 / uregex_end64, uregex_clone, uregex_close): Unicode word characters, white space and word
// boundaries, look-ahead and bounded look-behind. On Windows the ICU that the system ships (icu.dll of
// System32 from Windows 10 version 1903, icuin.dll with icuuc.dll from 1703),
// loaded by absolute path; the sim answers Debian's ICU, so one engine gives
// one behaviour.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "tavrin/platform/status.h"

namespace tavrin::platform {

// URegexpFlag values, ICU's numbers.
namespace regex_flag {
inline constexpr std::uint32_t case_insensitive = 2;  // UREGEX_CASE_INSENSITIVE
}  // namespace regex_flag

// The codes the facility answers besides success.
namespace regex_err {
inline constexpr WinError mod_not_found = 126;   // ERROR_MOD_NOT_FOUND: no ICU on this Windows
inline constexpr WinError proc_not_found = 127;  // ERROR_PROC_NOT_FOUND: an ICU without the call
// A pattern ICU refuses (U_REGEX_* syntax errors): ERROR_INVALID_PARAMETER (87).
// A match that runs past its time limit (U_REGEX_TIME_OUT, or U_REGEX_STACK_OVERFLOW):
// ERROR_TIMEOUT (1460). Any other ICU failure: ERROR_INVALID_DATA (13).
}  // namespace regex_err

// One opened pattern with its own matching state (a URegularExpression). Not
// shared between threads: each thread works on its own clone.
class RegexMatcher {
 public:
  virtual ~RegexMatcher() = default;
  // uregex_clone: a matcher of the same compiled pattern and flags, with no
  // text and no time limit.
  virtual Result<std::unique_ptr<RegexMatcher>> clone() const = 0;
  // uregex_setTimeLimit: the most steps of the match engine one match may take
  // (ICU's unit, about a millisecond each); 0 for none.
  virtual WinError set_time_limit(std::int32_t steps) = 0;
  // uregex_setUText over utext_openUTF8: matching starts at the text's
  // beginning. The bytes must stay alive and unchanged while they are matched;
  // a malformed UTF-8 sequence reads as U+FFFD.
  virtual WinError set_text(std::string_view utf8) = 0;
  // uregex_findNext: true with the next match after the previous one, false
  // when there is none. 1460 when the match ran out of its time limit.
  virtual Result<bool> find_next() = 0;
  // uregex_start64 / uregex_end64 of capture group `group` (0 the whole
  // match) of the last match, as byte offsets into the text; -1 for a group
  // that took no part in it.
  virtual Result<std::int64_t> start(int group) = 0;
  virtual Result<std::int64_t> end(int group) = 0;
};

class Regex {
 public:
  virtual ~Regex() = default;
  // uregex_openUText(pattern, flags): the compiled pattern. 87 for a pattern
  // ICU refuses; 126 (127) when the system has no ICU (or an ICU without one
  // of the calls above).
  virtual Result<std::unique_ptr<RegexMatcher>> open(std::string_view pattern, std::uint32_t flags) = 0;
};

}  // namespace tavrin::platform
