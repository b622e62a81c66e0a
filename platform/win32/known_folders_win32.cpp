// Known folders on Windows: SHGetKnownFolderPath, SHGetFolderPathW and the
// system folder calls.
#include <windows.h>
// After windows.h, which they build on.
#include <objbase.h>
#include <shlobj.h>

#include "tavrin/platform/known_folders.h"
#include "win32_internal.h"

namespace tavrin::platform::win32 {

namespace {

// Calls a "fill this buffer, or tell me the size" folder function.
template <class Fn>
Result<std::string> folder(Fn fn) {
  std::wstring buf(MAX_PATH + 1, L'\0');
  for (int attempt = 0; attempt < 4; ++attempt) {
    UINT n = fn(buf.data(), static_cast<UINT>(buf.size()));
    if (n == 0) return Result<std::string>::failure(GetLastError());
    if (n < buf.size()) return Result<std::string>::success(narrow(buf.data(), n));
    buf.assign(n + 1, L'\0');
  }
  return Result<std::string>::failure(err::insufficient_buffer);
}

class Win32KnownFolders final : public KnownFolders {
 public:
  Result<std::string> get_known_folder_path(std::string_view id, std::uint32_t flags,
                                            const TokenHandle* token) override {
    using R = Result<std::string>;
    CLSID clsid{};
    HRESULT hr = CLSIDFromString(wide(std::string(id)).c_str(), &clsid);
    if (FAILED(hr)) return R::failure(static_cast<WinError>(hr));
    HANDLE h = nullptr;
    if (token) {
      h = static_cast<HANDLE>(token_handle(*token));
      if (!h) return R::failure(hresult::e_invalid_handle);
    }
    PWSTR path = nullptr;
    hr = SHGetKnownFolderPath(clsid, flags, h, &path);
    if (FAILED(hr)) {
      CoTaskMemFree(path);
      return R::failure(static_cast<WinError>(hr));
    }
    std::string out = narrow(path, wcslen(path));
    CoTaskMemFree(path);
    return R::success(std::move(out));
  }

  Result<std::string> get_folder_path(int csidl, const TokenHandle* token) override {
    using R = Result<std::string>;
    HANDLE h = nullptr;
    if (token) {
      h = static_cast<HANDLE>(token_handle(*token));
      if (!h) return R::failure(hresult::e_invalid_handle);
    }
    wchar_t buf[MAX_PATH + 1] = {};
    const HRESULT hr = SHGetFolderPathW(nullptr, csidl, h, SHGFP_TYPE_CURRENT, buf);
    if (FAILED(hr)) return R::failure(static_cast<WinError>(hr));
    // S_FALSE: a CSIDL this system knows whose folder is not there.
    if (hr != S_OK) return R::failure(hresult::e_file_not_found);
    return R::success(narrow(buf, wcslen(buf)));
  }

  Result<std::string> get_system_directory() override {
    return folder([](wchar_t* b, UINT n) { return GetSystemDirectoryW(b, n); });
  }

  Result<std::string> get_windows_directory() override {
    return folder([](wchar_t* b, UINT n) { return GetWindowsDirectoryW(b, n); });
  }

  Result<std::string> get_system_wow64_directory() override {
    return folder([](wchar_t* b, UINT n) { return GetSystemWow64DirectoryW(b, n); });
  }

  Result<std::string> get_temp_path() override {
    return folder([](wchar_t* b, UINT n) { return static_cast<UINT>(GetTempPathW(n, b)); });
  }
};

}  // namespace

std::unique_ptr<KnownFolders> make_known_folders() { return std::make_unique<Win32KnownFolders>(); }

}  // namespace tavrin::platform::win32
