// Locale on Windows: LCMapStringEx on the invariant locale, the text carried
// as UTF-16 and refused when it is not valid UTF-8.
#include <windows.h>

#include <string>
#include <vector>

#include "tavrin/platform/locale.h"
#include "win32_internal.h"

namespace tavrin::platform::win32 {

namespace {

// UTF-8 to UTF-16, refusing text that is not valid UTF-8.
WinError to_wide(std::string_view utf8, std::wstring& out) {
  if (utf8.size() > 0x3FFFFFFF) return ERROR_INVALID_PARAMETER;
  const int in = static_cast<int>(utf8.size());
  const int wn = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), in, nullptr, 0);
  if (wn <= 0) return GetLastError();
  out.assign(static_cast<std::size_t>(wn), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), in, out.data(), wn);
  return ERROR_SUCCESS;
}

class Win32Locale final : public Locale {
 public:
  Result<std::string> fold_case(std::string_view utf8) override {
    using R = Result<std::string>;
    if (utf8.empty()) return R::success({});
    std::wstring wide;
    if (const WinError e = to_wide(utf8, wide); e != ERROR_SUCCESS) return R::failure(e);
    const int wn = static_cast<int>(wide.size());
    int mn = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, wide.data(), wn, nullptr, 0, nullptr,
                           nullptr, 0);
    if (mn <= 0) return R::failure(GetLastError());
    std::wstring mapped(static_cast<std::size_t>(mn), L'\0');
    mn = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, wide.data(), wn, mapped.data(), mn, nullptr,
                       nullptr, 0);
    if (mn <= 0) return R::failure(GetLastError());
    return R::success(narrow(mapped.data(), static_cast<std::size_t>(mn)));
  }

  Result<std::vector<bool>> letter_or_number(std::string_view utf8) override {
    using R = Result<std::vector<bool>>;
    if (utf8.empty()) return R::success({});
    std::wstring wide;
    if (const WinError e = to_wide(utf8, wide); e != ERROR_SUCCESS) return R::failure(e);
    const int wn = static_cast<int>(wide.size());
    std::vector<WORD> types(static_cast<std::size_t>(wn), 0);
    if (!GetStringTypeW(CT_CTYPE1, wide.data(), wn, types.data())) return R::failure(GetLastError());
    std::vector<bool> out;
    for (std::size_t i = 0; i < wide.size(); ++i) {
      WORD t = types[i];
      // A character beyond the first plane is a surrogate pair: one flag for both units.
      if (wide[i] >= 0xD800 && wide[i] <= 0xDBFF && i + 1 < wide.size()) t |= types[++i];
      out.push_back((t & (C1_ALPHA | C1_DIGIT)) != 0);
    }
    return R::success(std::move(out));
  }

  Result<std::string> normalize_nfc(std::string_view utf8) override {
    using R = Result<std::string>;
    if (utf8.empty()) return R::success({});
    std::wstring wide;
    if (const WinError e = to_wide(utf8, wide); e != ERROR_SUCCESS) return R::failure(e);
    const int wn = static_cast<int>(wide.size());
    int mn = NormalizeString(NormalizationC, wide.data(), wn, nullptr, 0);
    // The first answer is an estimate; a buffer too small is asked again at the size it names.
    for (int attempt = 0; attempt < 4 && mn > 0; ++attempt) {
      std::wstring mapped(static_cast<std::size_t>(mn), L'\0');
      const int got = NormalizeString(NormalizationC, wide.data(), wn, mapped.data(), mn);
      if (got > 0) return R::success(narrow(mapped.data(), static_cast<std::size_t>(got)));
      const DWORD e = GetLastError();
      if (e != ERROR_INSUFFICIENT_BUFFER) return R::failure(e);
      mn = got < 0 ? -got : mn * 2;
    }
    return R::failure(GetLastError() != ERROR_SUCCESS ? GetLastError() : ERROR_INVALID_PARAMETER);
  }
};

}  // namespace

std::unique_ptr<Locale> make_locale() { return std::make_unique<Win32Locale>(); }

}  // namespace tavrin::platform::win32
