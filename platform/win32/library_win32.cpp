// The program's own DLLs: LoadLibraryExW restricted to the application folder.
#include <windows.h>

#include <string>

#include "tavrin/platform/library.h"
#include "tavrin/platform/utf16.h"

namespace tavrin::platform {

LibraryModule::~LibraryModule() {
  if (handle_) FreeLibrary(static_cast<HMODULE>(handle_));
}

LibraryModule& LibraryModule::operator=(LibraryModule&& other) noexcept {
  if (this != &other) {
    if (handle_) FreeLibrary(static_cast<HMODULE>(handle_));
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

Result<LibraryModule> load_application_library(std::string_view file_name) {
  if (file_name.empty() || file_name.find_first_of("\\/:") != std::string_view::npos)
    return Result<LibraryModule>::failure(err::invalid_parameter);
  std::u16string wide = utf16::to_u16(file_name);
  std::wstring name(wide.begin(), wide.end());
  HMODULE module = LoadLibraryExW(name.c_str(), nullptr, LOAD_LIBRARY_SEARCH_APPLICATION_DIR);
  if (!module) return Result<LibraryModule>::failure(GetLastError());
  return Result<LibraryModule>::success(LibraryModule(module));
}

Result<void*> get_proc_address(const LibraryModule& module, std::string_view name) {
  if (!module) return Result<void*>::failure(err::invalid_handle);
  std::string symbol(name);
  FARPROC address = GetProcAddress(static_cast<HMODULE>(module.get()), symbol.c_str());
  if (!address) return Result<void*>::failure(GetLastError());
  return Result<void*>::success(reinterpret_cast<void*>(address));
}

}  // namespace tavrin::platform
