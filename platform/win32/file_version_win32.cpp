// The version-information library: version.dll loaded by its absolute path and
// GetFileVersionInfoSizeW, GetFileVersionInfoW and VerQueryValueW bound by
// GetProcAddress.
#include <windows.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/platform/file_version.h"
#include "tavrin/platform/utf16.h"
#include "tavrin/platform/winpath.h"
#include "win32_internal.h"

namespace tavrin::platform::win32 {

namespace {

using VerSizeFn = DWORD(WINAPI*)(LPCWSTR file, LPDWORD handle);
using VerInfoFn = BOOL(WINAPI*)(LPCWSTR file, DWORD handle, DWORD size, LPVOID data);
using VerQueryFn = BOOL(WINAPI*)(LPCVOID block, LPCWSTR sub_block, LPVOID* buffer, PUINT length);

// "\StringFileInfo\<table>\<name>" names a string; every other value is binary.
bool names_a_string(std::string_view sub_block) {
  // Empty pieces are dropped, so a leading backslash doesn't count.
  // "\StringFileInfo\<table>\<name>" gives three parts, "\VarFileInfo\Translation" gives two, and
  // "\" gives none, so only the first can be a string.
  std::vector<std::string_view> parts;
  std::size_t from = 0;
  // The bound is inclusive so that a trailing backslash, which leaves from equal to the size,
  // still ends cleanly: the last piece is empty and from moves past the end.
  while (from <= sub_block.size()) {
    std::size_t to = sub_block.find('\\', from);
    if (to == std::string_view::npos) to = sub_block.size();
    if (to > from) parts.push_back(sub_block.substr(from, to - from));
    from = to + 1;
  }
  return parts.size() == 3 && winpath::iequals(parts[0], "StringFileInfo");
}

// Owns the loaded module from construction and frees it on destruction. The bound function
// pointers lead into that module, so they are good only while this object lives, and a copy would
// free the module twice. bind must have returned 0 before any of the version calls is made.
class Win32VersionLibrary final : public VersionLibrary {
 public:
  Win32VersionLibrary(HMODULE module, std::string path) : module_(module), path_(std::move(path)) {}
  ~Win32VersionLibrary() override { FreeLibrary(module_); }
  Win32VersionLibrary(const Win32VersionLibrary&) = delete;
  Win32VersionLibrary& operator=(const Win32VersionLibrary&) = delete;

  // Binds the three exports; 0 when all are there, else GetLastError's code.
  DWORD bind() {
    auto get = [&](const char* name) { return reinterpret_cast<void*>(GetProcAddress(module_, name)); };
    size_ = reinterpret_cast<VerSizeFn>(get("GetFileVersionInfoSizeW"));
    info_ = reinterpret_cast<VerInfoFn>(get("GetFileVersionInfoW"));
    query_ = reinterpret_cast<VerQueryFn>(get("VerQueryValueW"));
    if (size_ && info_ && query_) return 0;
    DWORD e = GetLastError();
    // load_library takes 0 as success, so a missing export must give a nonzero code even when none
    // was recorded.
    return e ? e : ERROR_PROC_NOT_FOUND;
  }

  const std::string& path() const override { return path_; }

  Result<std::uint32_t> get_file_version_info_size(std::string_view path) override {
    DWORD handle = 0;
    // Cleared so that a size of 0 is explained by this call and not by an earlier failure; if the
    // call sets no code, the fallback below supplies one.
    SetLastError(0);
    DWORD n = size_(wide(std::string(path)).c_str(), &handle);
    if (n == 0) {
      DWORD e = GetLastError();
      return Result<std::uint32_t>::failure(e ? e : ERROR_RESOURCE_TYPE_NOT_FOUND);
    }
    return Result<std::uint32_t>::success(n);
  }

  Result<std::vector<std::uint8_t>> get_file_version_info(std::string_view path,
                                                          std::uint32_t size) override {
    using R = Result<std::vector<std::uint8_t>>;
    // An empty vector has no storage to pass as the output buffer, so the size is refused before
    // the call.
    if (size == 0) return R::failure(ERROR_INSUFFICIENT_BUFFER);
    std::vector<std::uint8_t> block(size, 0);
    if (!info_(wide(std::string(path)).c_str(), 0, size, block.data())) {
      DWORD e = GetLastError();
      return R::failure(e ? e : ERROR_RESOURCE_TYPE_NOT_FOUND);
    }
    return R::success(std::move(block));
  }

  Result<VersionValue> ver_query_value(const std::vector<std::uint8_t>& block,
                                       std::string_view sub_block) override {
    using R = Result<VersionValue>;
    if (block.empty()) return R::failure(ERROR_RESOURCE_TYPE_NOT_FOUND);
    void* at = nullptr;
    UINT length = 0;
    // A value that exists but has no length is reported the same way as one that is missing.
    if (!query_(block.data(), wide(std::string(sub_block)).c_str(), &at, &length) || !at || length == 0)
      return R::failure(ERROR_RESOURCE_TYPE_NOT_FOUND);
    // The answer points into the block; a length that would run past it is
    // cut to what the block holds.
    const auto* first = static_cast<const std::uint8_t*>(at);
    const auto* end = block.data() + block.size();
    // Past this check end - first is at least 1, which the two length cuts below rely on.
    if (first < block.data() || first >= end) return R::failure(ERROR_RESOURCE_TYPE_NOT_FOUND);
    VersionValue v;
    // A text length of 6 means 12 bytes; if only 10 bytes remain in the block, 10 are taken.
    if (names_a_string(sub_block)) {
      // A string's length counts its characters, the terminator included.
      std::size_t bytes =
          std::min<std::size_t>(static_cast<std::size_t>(length) * 2, static_cast<std::size_t>(end - first));
      v.is_text = true;
      v.text = utf16::from_le_bytes(first, bytes, true);
    } else {
      // A binary value's length is already in bytes, so it is not doubled.
      std::size_t bytes = std::min<std::size_t>(length, static_cast<std::size_t>(end - first));
      // The bytes are copied out, so this data stays valid after the caller drops the block.
      v.data.assign(first, first + bytes);
    }
    return R::success(std::move(v));
  }

 private:
  HMODULE module_;
  std::string path_;
  // These three stay null until bind fills them.
  VerSizeFn size_ = nullptr;
  VerInfoFn info_ = nullptr;
  VerQueryFn query_ = nullptr;
};

class Win32FileVersion final : public FileVersion {
 public:
  Result<std::shared_ptr<VersionLibrary>> load_library(std::string_view absolute_path) override {
    using R = Result<std::shared_ptr<VersionLibrary>>;
    // The load flags below need a full path, and a bare name would leave the choice of file to the
    // loader's search.
    if (!winpath::is_drive_absolute(absolute_path)) return R::failure(ERROR_INVALID_PARAMETER);
    std::string path(absolute_path);
    // The full path names the file; its own imports come from its folder and
    // System32, never from the program's folder or the search path.
    HMODULE module = LoadLibraryExW(wide(path).c_str(), nullptr,
                                    LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!module) return R::failure(GetLastError());
    // From here the library object owns the module, so an early return when bind fails also
    // unloads it.
    auto lib = std::make_shared<Win32VersionLibrary>(module, path);
    if (DWORD e = lib->bind(); e != 0) return R::failure(e);
    return R::success(std::move(lib));
  }
};

}  // namespace

std::unique_ptr<FileVersion> make_file_version() { return std::make_unique<Win32FileVersion>(); }

}  // namespace tavrin::platform::win32
