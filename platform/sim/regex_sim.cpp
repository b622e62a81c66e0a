// Simulated Regex: Debian's ICU, through the same code as the Windows backend.
#include <unicode/uregex.h>
#include <unicode/utext.h>

#include "../common/icu_regex.h"
#include "sim_context.h"

namespace tavrin::platform::sim {

namespace {

// ICU's calls with its own types, as the shared table holds them.
UErrorCode icu_status(std::int32_t s) { return static_cast<UErrorCode>(s); }

// The table is built once, on the first call, and lives until the program ends, so its address can
// be handed out freely. Static local initialisation makes a concurrent first call safe.
const icu_regex::RegexApi& host_icu() {
  static const icu_regex::RegexApi api = [] {
    icu_regex::RegexApi a;
    a.open_utext = [](void* p, std::uint32_t f, void*, std::int32_t* st) -> void* {
      // ICU functions do nothing when the incoming status is already a failure, so the caller's
      // value is copied in as well as out.
      UErrorCode e = icu_status(*st);
      // The null argument drops ICU's parse error position; a bad pattern shows only in the
      // status.
      URegularExpression* re = uregex_openUText(static_cast<UText*>(p), f, nullptr, &e);
      *st = e;
      return re;
    };
    a.close = [](void* re) { uregex_close(static_cast<URegularExpression*>(re)); };
    a.clone = [](const void* re, std::int32_t* st) -> void* {
      UErrorCode e = icu_status(*st);
      // A clone shares the compiled pattern but has its own match state, and needs its own close.
      URegularExpression* c = uregex_clone(static_cast<const URegularExpression*>(re), &e);
      *st = e;
      return c;
    };
    a.set_time_limit = [](void* re, std::int32_t limit, std::int32_t* st) {
      UErrorCode e = icu_status(*st);
      uregex_setTimeLimit(static_cast<URegularExpression*>(re), limit, &e);
      *st = e;
    };
    a.set_utext = [](void* re, void* ut, std::int32_t* st) {
      UErrorCode e = icu_status(*st);
      // The regex refers to the text without copying its characters, so the underlying buffer must
      // outlive the matching.
      uregex_setUText(static_cast<URegularExpression*>(re), static_cast<UText*>(ut), &e);
      *st = e;
    };
    a.find_next = [](void* re, std::int32_t* st) -> std::int8_t {
      UErrorCode e = icu_status(*st);
      // False means either no further match or an error; only the status tells them apart.
      const UBool found = uregex_findNext(static_cast<URegularExpression*>(re), &e);
      *st = e;
      return found ? 1 : 0;
    };
    a.start64 = [](void* re, std::int32_t g, std::int32_t* st) -> std::int64_t {
      UErrorCode e = icu_status(*st);
      // Offsets are native UText indexes, which are bytes for UTF-8: in "éb" the match of "b"
      // starts at 2, not 1. A group that took no part gives -1.
      const std::int64_t at = uregex_start64(static_cast<URegularExpression*>(re), g, &e);
      *st = e;
      return at;
    };
    a.end64 = [](void* re, std::int32_t g, std::int32_t* st) -> std::int64_t {
      UErrorCode e = icu_status(*st);
      // The end is exclusive, so that same match ends at 3.
      const std::int64_t at = uregex_end64(static_cast<URegularExpression*>(re), g, &e);
      *st = e;
      return at;
    };
    a.utext_open_utf8 = [](void* ut, const char* s, std::int64_t n, std::int32_t* st) -> void* {
      UErrorCode e = icu_status(*st);
      // A null ut makes ICU allocate the UText; otherwise the given one is reused. The bytes at s
      // are not copied.
      UText* t = utext_openUTF8(static_cast<UText*>(ut), s, n, &e);
      *st = e;
      return t;
    };
    a.utext_close = [](void* ut) -> void* { return utext_close(static_cast<UText*>(ut)); };
    return a;
  }();
  return api;
}

class SimRegex final : public Regex {
 public:
  Result<std::unique_ptr<RegexMatcher>> open(std::string_view pattern, std::uint32_t flags) override {
    return icu_regex::open(&host_icu(), regex_err::mod_not_found, pattern, flags);
  }
};

}  // namespace

std::unique_ptr<platform::Regex> make_regex(std::shared_ptr<SimContext>) {
  return std::make_unique<SimRegex>();
}

}  // namespace tavrin::platform::sim
