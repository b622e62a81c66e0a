// Loading the program's own DLLs. A process facility, not part of the machine:
// it works before any platform bundle is installed, and what it loads stays
// loaded for as long as its handle lives.
#pragma once

#include <string_view>
#include <utility>

#include "tavrin/platform/status.h"

namespace tavrin::platform {

namespace err {
inline constexpr WinError mod_not_found = 126;   // ERROR_MOD_NOT_FOUND
inline constexpr WinError proc_not_found = 127;  // ERROR_PROC_NOT_FOUND
inline constexpr WinError bad_exe_format = 193;  // ERROR_BAD_EXE_FORMAT
}  // namespace err

// A loaded module (HMODULE). Move-only; FreeLibrary when destroyed.
class LibraryModule {
 public:
  LibraryModule() = default;
  explicit LibraryModule(void* handle) : handle_(handle) {}
  ~LibraryModule();
  LibraryModule(LibraryModule&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  LibraryModule& operator=(LibraryModule&& other) noexcept;
  LibraryModule(const LibraryModule&) = delete;
  LibraryModule& operator=(const LibraryModule&) = delete;

  void* get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }

 private:
  void* handle_ = nullptr;
};

// Mirrors LoadLibraryExW(file_name, NULL, LOAD_LIBRARY_SEARCH_APPLICATION_DIR):
// loads the DLL `file_name` (a bare name such as "changegate.dll") from the
// folder of the running executable only, never from the current folder or the
// search path. 87 when the name holds a folder, 126 when no such file is there,
// 193 when it is not a loadable module. Loading a loaded module again answers
// the same module (its load count goes up).
Result<LibraryModule> load_application_library(std::string_view file_name);

// Mirrors GetProcAddress(module, name): the address of an exported symbol, or
// 127 when the module exports no such name.
Result<void*> get_proc_address(const LibraryModule& module, std::string_view name);

}  // namespace tavrin::platform
