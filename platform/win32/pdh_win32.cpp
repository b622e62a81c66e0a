// The Performance Data Helper library: pdh.dll loaded by its absolute path and
// the five calls bound by GetProcAddress, plus FormatMessageW over the module.
#include <windows.h>

#include <string>

#include "tavrin/platform/pdh.h"
#include "tavrin/platform/utf16.h"
#include "tavrin/platform/winpath.h"
#include "win32_internal.h"

namespace tavrin::platform::win32 {

namespace {

// The exports as pdh.dll declares them (PDH_STATUS is a LONG; the handles are
// pointers).
using OpenQueryFn = LONG(WINAPI*)(LPCWSTR data_source, DWORD_PTR user_data, HANDLE* query);
using AddEnglishCounterFn = LONG(WINAPI*)(HANDLE query, LPCWSTR path, DWORD_PTR user_data, HANDLE* counter);
using CollectQueryDataFn = LONG(WINAPI*)(HANDLE query);
using GetFormattedCounterArrayFn = LONG(WINAPI*)(HANDLE counter, DWORD format, LPDWORD buffer_size,
                                                 LPDWORD item_count, void* buffer);
using CloseQueryFn = LONG(WINAPI*)(HANDLE query);

PdhStatus status_of(LONG s) { return static_cast<PdhStatus>(static_cast<std::uint32_t>(s)); }

class Win32PdhLibrary final : public PdhLibrary {
 public:
  Win32PdhLibrary(HMODULE module, std::string path) : module_(module), path_(std::move(path)) {}
  ~Win32PdhLibrary() override { FreeLibrary(module_); }
  Win32PdhLibrary(const Win32PdhLibrary&) = delete;
  Win32PdhLibrary& operator=(const Win32PdhLibrary&) = delete;

  // Binds the five exports; 0 when all are there, else GetLastError's code.
  DWORD bind() {
    auto get = [&](const char* name) { return reinterpret_cast<void*>(GetProcAddress(module_, name)); };
    open_ = reinterpret_cast<OpenQueryFn>(get("PdhOpenQueryW"));
    add_ = reinterpret_cast<AddEnglishCounterFn>(get("PdhAddEnglishCounterW"));
    collect_ = reinterpret_cast<CollectQueryDataFn>(get("PdhCollectQueryData"));
    array_ = reinterpret_cast<GetFormattedCounterArrayFn>(get("PdhGetFormattedCounterArrayW"));
    close_ = reinterpret_cast<CloseQueryFn>(get("PdhCloseQuery"));
    if (open_ && add_ && collect_ && array_ && close_) return 0;
    DWORD e = GetLastError();
    return e ? e : ERROR_PROC_NOT_FOUND;
  }

  const std::string& path() const override { return path_; }

  PdhStatus open_query(PdhHandle& query) override {
    HANDLE h = nullptr;
    PdhStatus s = status_of(open_(nullptr, 0, &h));
    query = s == 0 ? reinterpret_cast<PdhHandle>(h) : 0;
    return s;
  }

  PdhStatus add_english_counter(PdhHandle query, std::string_view path, std::uintptr_t user_data,
                                PdhHandle& counter) override {
    std::wstring wpath = wide(std::string(path));
    HANDLE h = nullptr;
    PdhStatus s = status_of(add_(reinterpret_cast<HANDLE>(query), wpath.c_str(), user_data, &h));
    counter = reinterpret_cast<PdhHandle>(h);
    return s;
  }

  PdhStatus collect_query_data(PdhHandle query) override {
    return status_of(collect_(reinterpret_cast<HANDLE>(query)));
  }

  PdhStatus get_formatted_counter_array(PdhHandle counter, std::uint32_t format, std::uint32_t& buffer_size,
                                        std::uint32_t& item_count, void* buffer) override {
    DWORD size = buffer_size;
    DWORD count = 0;
    PdhStatus s = status_of(array_(reinterpret_cast<HANDLE>(counter), format, &size, &count, buffer));
    buffer_size = size;
    item_count = count;
    return s;
  }

  PdhStatus close_query(PdhHandle query) override {
    return status_of(close_(reinterpret_cast<HANDLE>(query)));
  }

  Result<std::string> format_message(std::uint32_t message_id) override {
    wchar_t buf[512];
    DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS, module_, message_id,
                             0, buf, 512, nullptr);
    if (n == 0) return Result<std::string>::failure(GetLastError());
    return Result<std::string>::success(narrow(buf, n));
  }

 private:
  HMODULE module_;
  std::string path_;
  OpenQueryFn open_ = nullptr;
  AddEnglishCounterFn add_ = nullptr;
  CollectQueryDataFn collect_ = nullptr;
  GetFormattedCounterArrayFn array_ = nullptr;
  CloseQueryFn close_ = nullptr;
};

class Win32Pdh final : public Pdh {
 public:
  Result<std::shared_ptr<PdhLibrary>> load_library(std::string_view absolute_path) override {
    using R = Result<std::shared_ptr<PdhLibrary>>;
    if (!winpath::is_drive_absolute(absolute_path)) return R::failure(ERROR_INVALID_PARAMETER);
    std::string path(absolute_path);
    // The full path names the file; its own imports come from its folder and
    // System32, never from the program's folder or the search path.
    HMODULE module = LoadLibraryExW(wide(path).c_str(), nullptr,
                                    LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!module) return R::failure(GetLastError());
    auto lib = std::make_shared<Win32PdhLibrary>(module, path);
    if (DWORD e = lib->bind(); e != 0) return R::failure(e);
    return R::success(std::move(lib));
  }
};

}  // namespace

std::unique_ptr<Pdh> make_pdh() { return std::make_unique<Win32Pdh>(); }

}  // namespace tavrin::platform::win32
