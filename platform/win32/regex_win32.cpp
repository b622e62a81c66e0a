// Regex over the ICU that Windows ships: icu.dll (Windows 10 version 1903 and
// later), else icuin.dll with icuuc.dll (from version 1703), each loaded from
// System32 by its absolute path. A Windows without either answers 126.
#include <windows.h>

#include <mutex>
#include <string>

#include "../common/icu_regex.h"
#include "tavrin/platform/regex.h"
#include "win32_internal.h"

namespace tavrin::platform::win32 {

namespace {

// Finds ICU at run time and exposes it as the Regex implementation. The first open call makes
// system_icu load the DLLs and fill one table of function pointers, which later calls share.
// Matching itself is left to icu_regex::open, which receives that table, or null when no ICU was
// found.
HMODULE load_system32(const wchar_t* name) {
  wchar_t dir[MAX_PATH];
  const UINT n = GetSystemDirectoryW(dir, MAX_PATH);
  // On a short buffer the return value is the size needed, so n >= MAX_PATH means dir holds no
  // usable path.
  if (n == 0 || n >= MAX_PATH) return nullptr;
  std::wstring path(dir, n);
  path += L"\\";
  path += name;
  return LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

template <class Fn>
void bind(Fn& slot, HMODULE module, const char* name) {
  if (module) slot = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

struct Loaded {
  icu_regex::RegexApi api;
  bool present = false;
};

const Loaded& system_icu() {
  // The static initializer runs once even with concurrent callers, and a failed load is remembered
  // too, so ICU is not looked for again.
  static const Loaded loaded = [] {
    Loaded l;
    HMODULE i18n = load_system32(L"icu.dll");
    // icu.dll exports both groups of functions, so one module serves for both.
    HMODULE common = i18n;
    if (!i18n) {
      i18n = load_system32(L"icuin.dll");
      common = load_system32(L"icuuc.dll");
    }
    if (!i18n || !common) return l;
    l.present = true;
    bind(l.api.open_utext, i18n, "uregex_openUText");
    bind(l.api.close, i18n, "uregex_close");
    bind(l.api.clone, i18n, "uregex_clone");
    bind(l.api.set_time_limit, i18n, "uregex_setTimeLimit");
    bind(l.api.set_utext, i18n, "uregex_setUText");
    bind(l.api.find_next, i18n, "uregex_findNext");
    bind(l.api.start64, i18n, "uregex_start64");
    bind(l.api.end64, i18n, "uregex_end64");
    bind(l.api.utext_open_utf8, common, "utext_openUTF8");
    bind(l.api.utext_close, common, "utext_close");
    return l;
  }();
  return loaded;
}

class Win32Regex final : public Regex {
 public:
  Result<std::unique_ptr<RegexMatcher>> open(std::string_view pattern, std::uint32_t flags) override {
    const Loaded& l = system_icu();
    return icu_regex::open(l.present ? &l.api : nullptr, regex_err::mod_not_found, pattern, flags);
  }
};

}  // namespace

std::unique_ptr<Regex> make_regex() { return std::make_unique<Win32Regex>(); }

}  // namespace tavrin::platform::win32
