// Simulated Locale: utf8proc's full case folding, categories and NFC.
#include <utf8proc.h>

#include <cstdlib>

#include "sim_context.h"
#include "tavrin/platform/locale.h"

namespace tavrin::platform::sim {

namespace {

constexpr WinError kNoUnicodeTranslation = 1113;

class SimLocale final : public Locale {
 public:
  Result<std::string> fold_case(std::string_view utf8) override {
    if (utf8.empty()) return Result<std::string>::success({});
    utf8proc_uint8_t* out = nullptr;
    const utf8proc_ssize_t n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(utf8.data()),
                                            static_cast<utf8proc_ssize_t>(utf8.size()), &out,
                                            static_cast<utf8proc_option_t>(UTF8PROC_CASEFOLD));
    if (n < 0) return Result<std::string>::failure(kNoUnicodeTranslation);
    std::string folded(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
    std::free(out);
    return Result<std::string>::success(std::move(folded));
  }

  Result<std::vector<bool>> letter_or_number(std::string_view utf8) override {
    using R = Result<std::vector<bool>>;
    std::vector<bool> out;
    const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(utf8.data());
    utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(utf8.size());
    while (left > 0) {
      utf8proc_int32_t cp = 0;
      const utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
      if (n <= 0) return R::failure(kNoUnicodeTranslation);
      const utf8proc_category_t c = utf8proc_category(cp);
      out.push_back(c == UTF8PROC_CATEGORY_LU || c == UTF8PROC_CATEGORY_LL || c == UTF8PROC_CATEGORY_LT ||
                    c == UTF8PROC_CATEGORY_LM || c == UTF8PROC_CATEGORY_LO || c == UTF8PROC_CATEGORY_ND ||
                    c == UTF8PROC_CATEGORY_NL || c == UTF8PROC_CATEGORY_NO);
      p += n;
      left -= n;
    }
    return R::success(std::move(out));
  }

  Result<std::string> normalize_nfc(std::string_view utf8) override {
    if (utf8.empty()) return Result<std::string>::success({});
    utf8proc_uint8_t* out = nullptr;
    const utf8proc_ssize_t n = utf8proc_map(
        reinterpret_cast<const utf8proc_uint8_t*>(utf8.data()), static_cast<utf8proc_ssize_t>(utf8.size()),
        &out, static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
    if (n < 0) return Result<std::string>::failure(kNoUnicodeTranslation);
    std::string composed(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
    std::free(out);
    return Result<std::string>::success(std::move(composed));
  }
};

}  // namespace

std::unique_ptr<platform::Locale> make_locale(std::shared_ptr<SimContext>) {
  return std::make_unique<SimLocale>();
}

}  // namespace tavrin::platform::sim
