// Environment on Windows: this process's environment block.
#include <windows.h>

#include "tavrin/platform/environment.h"
#include "win32_internal.h"

namespace tavrin::platform::win32 {

namespace {

// Reads, changes, lists and expands this process's environment through the wide Win32 calls,
// converting text at the boundary. It keeps no state of its own, so a call works on the
// environment as it stands at that moment. Reading and setting a variable report failure as a
// Win32 code, while listing falls back to an empty vector and expansion to the text it was given.
class Win32Environment final : public Environment {
 public:
  Result<std::string> get_environment_variable(std::string_view name) override {
    std::wstring w = wide(std::string(name));
    std::wstring buf(256, L'\0');
    for (;;) {
      // A return of 0 can mean an error or an empty value, and only the last error tells them
      // apart, so a stale code must not survive.
      SetLastError(0);
      DWORD n = GetEnvironmentVariableW(w.c_str(), buf.data(), static_cast<DWORD>(buf.size()));
      if (n == 0) {
        DWORD e = GetLastError();
        if (e != 0) return Result<std::string>::failure(e);
        return Result<std::string>::success(std::string());  // set, and empty
      }
      // When the value fits, n leaves out the terminator; when it doesn't, n is the size needed
      // with it. A 300-character value first returns 301, then 300 after the resize.
      if (n < buf.size()) return Result<std::string>::success(narrow(buf.data(), n));
      buf.resize(n);
    }
  }

  WinError set_environment_variable(std::string_view name, std::optional<std::string_view> value) override {
    std::wstring n = wide(std::string(name));
    // No value removes the variable; an empty view instead reaches the call below as an empty
    // string.
    if (!value) return SetEnvironmentVariableW(n.c_str(), nullptr) ? err::success : GetLastError();
    std::wstring v = wide(std::string(*value));
    return SetEnvironmentVariableW(n.c_str(), v.c_str()) ? err::success : GetLastError();
  }

  std::vector<std::string> get_environment_strings() override {
    std::vector<std::string> out;
    LPWCH block = GetEnvironmentStringsW();
    if (!block) return out;
    // The strings lie end to end, and an empty one closes the block.
    for (const wchar_t* p = block; *p; p += wcslen(p) + 1) {
      if (*p == L'=') continue;  // the hidden per-drive "=C:=C:\..." entries
      out.push_back(narrow(p, wcslen(p)));
    }
    FreeEnvironmentStringsW(block);
    return out;
  }

  std::string expand_environment_strings(std::string_view text) override {
    std::wstring w = wide(std::string(text));
    DWORD n = ExpandEnvironmentStringsW(w.c_str(), nullptr, 0);
    if (n == 0) return std::string(text);
    std::wstring buf(n, L'\0');
    n = ExpandEnvironmentStringsW(w.c_str(), buf.data(), n);
    if (n == 0) return std::string(text);
    // The count includes the terminator: "abc" returns 4, and three characters are kept.
    return narrow(buf.data(), n - 1);
  }
};

}  // namespace

std::unique_ptr<Environment> make_environment() { return std::make_unique<Win32Environment>(); }

}  // namespace tavrin::platform::win32
