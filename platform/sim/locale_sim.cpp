// Simulated Locale: utf8proc's full case folding.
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
};

}  // namespace

std::unique_ptr<platform::Locale> make_locale(std::shared_ptr<SimContext>) {
  return std::make_unique<SimLocale>();
}

}  // namespace tavrin::platform::sim
