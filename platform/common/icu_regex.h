// The Regex facility over ICU's C API, shared by both backends: the sim hands
// it Debian's ICU, the win32 backend the calls of the system's icu.dll. The
// table holds ICU's own signatures with its handles and codes as plain types
// (URegularExpression* and UText* as void*, UErrorCode as int32_t, UBool as
// int8_t), so no ICU header is needed here.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "tavrin/platform/regex.h"

namespace tavrin::platform::icu_regex {

struct RegexApi {
  void* (*open_utext)(void* pattern, std::uint32_t flags, void* parse_error, std::int32_t* status) = nullptr;
  void (*close)(void* re) = nullptr;
  void* (*clone)(const void* re, std::int32_t* status) = nullptr;
  void (*set_time_limit)(void* re, std::int32_t limit, std::int32_t* status) = nullptr;
  void (*set_utext)(void* re, void* text, std::int32_t* status) = nullptr;
  std::int8_t (*find_next)(void* re, std::int32_t* status) = nullptr;
  std::int64_t (*start64)(void* re, std::int32_t group, std::int32_t* status) = nullptr;
  std::int64_t (*end64)(void* re, std::int32_t group, std::int32_t* status) = nullptr;
  void* (*utext_open_utf8)(void* ut, const char* s, std::int64_t length, std::int32_t* status) = nullptr;
  void* (*utext_close)(void* ut) = nullptr;

  bool complete() const {
    return open_utext && close && clone && set_time_limit && set_utext && find_next && start64 && end64 &&
           utext_open_utf8 && utext_close;
  }
};

// UErrorCode to the facility's Windows codes.
inline WinError to_win_error(std::int32_t status) {
  if (status <= 0) return err::success;            // U_ZERO_ERROR and the warnings
  if (status == 7) return err::not_enough_memory;  // U_MEMORY_ALLOCATION_ERROR
  if (status == 0x10311 || status == 0x10312)
    return err::timeout;  // U_REGEX_TIME_OUT, U_REGEX_STACK_OVERFLOW
  if (status >= 0x10300 && status < 0x10400) return err::invalid_parameter;  // U_REGEX_* pattern errors
  if (status == 1 || status == 8)
    return err::invalid_parameter;  // U_ILLEGAL_ARGUMENT_ERROR, U_INDEX_OUTOFBOUNDS_ERROR
  return err::invalid_data;
}

class Matcher final : public RegexMatcher {
 public:
  Matcher(const RegexApi* api, void* re) : api_(api), re_(re) {}
  ~Matcher() override {
    if (re_) api_->close(re_);
  }
  Matcher(const Matcher&) = delete;
  Matcher& operator=(const Matcher&) = delete;

  Result<std::unique_ptr<RegexMatcher>> clone() const override {
    std::int32_t status = 0;
    void* copy = api_->clone(re_, &status);
    if (status > 0 || !copy) {
      if (copy) api_->close(copy);
      return Result<std::unique_ptr<RegexMatcher>>::failure(status > 0 ? to_win_error(status)
                                                                       : err::not_enough_memory);
    }
    return Result<std::unique_ptr<RegexMatcher>>::success(std::make_unique<Matcher>(api_, copy));
  }

  WinError set_time_limit(std::int32_t steps) override {
    std::int32_t status = 0;
    api_->set_time_limit(re_, steps, &status);
    return to_win_error(status);
  }

  WinError set_text(std::string_view utf8) override {
    std::int32_t status = 0;
    // The matcher keeps its own shallow clone of the UText; the bytes stay the caller's.
    void* ut = api_->utext_open_utf8(nullptr, utf8.data(), static_cast<std::int64_t>(utf8.size()), &status);
    if (status > 0 || !ut) return status > 0 ? to_win_error(status) : err::not_enough_memory;
    api_->set_utext(re_, ut, &status);
    api_->utext_close(ut);
    return to_win_error(status);
  }

  Result<bool> find_next() override {
    std::int32_t status = 0;
    const bool found = api_->find_next(re_, &status) != 0;
    if (status > 0) return Result<bool>::failure(to_win_error(status));
    return Result<bool>::success(found);
  }

  Result<std::int64_t> start(int group) override {
    std::int32_t status = 0;
    const std::int64_t at = api_->start64(re_, group, &status);
    if (status > 0) return Result<std::int64_t>::failure(to_win_error(status));
    return Result<std::int64_t>::success(at);
  }

  Result<std::int64_t> end(int group) override {
    std::int32_t status = 0;
    const std::int64_t at = api_->end64(re_, group, &status);
    if (status > 0) return Result<std::int64_t>::failure(to_win_error(status));
    return Result<std::int64_t>::success(at);
  }

 private:
  const RegexApi* api_;
  void* re_;
};

// uregex_openUText over utext_openUTF8 of the pattern, through `api`; 126 when there is no ICU at all (`api`
// null), 127 when one of the calls is missing.
inline Result<std::unique_ptr<RegexMatcher>> open(const RegexApi* api, WinError missing,
                                                  std::string_view pattern, std::uint32_t flags) {
  using R = Result<std::unique_ptr<RegexMatcher>>;
  if (!api) return R::failure(missing);
  if (!api->complete()) return R::failure(regex_err::proc_not_found);
  std::int32_t status = 0;
  void* ut =
      api->utext_open_utf8(nullptr, pattern.data(), static_cast<std::int64_t>(pattern.size()), &status);
  if (status > 0 || !ut) return R::failure(status > 0 ? to_win_error(status) : err::not_enough_memory);
  // The compiled pattern keeps no reference to the pattern's text.
  void* re = api->open_utext(ut, flags, nullptr, &status);
  api->utext_close(ut);
  if (status > 0 || !re) {
    if (re) api->close(re);
    return R::failure(status > 0 ? to_win_error(status) : err::not_enough_memory);
  }
  return R::success(std::make_unique<Matcher>(api, re));
}

}  // namespace tavrin::platform::icu_regex
