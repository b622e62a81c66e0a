// The program's own DLLs on the Linux host. The library is a real file of the
// build, not part of the simulated machine: a DLL name "x.dll" is the host file
// "x.so" in the executable's folder (its name matched without regard to case,
// as Windows does), loaded with the host's loader.
#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tavrin/platform/library.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::platform {

LibraryModule::~LibraryModule() {
  if (handle_) dlclose(handle_);
}

LibraryModule& LibraryModule::operator=(LibraryModule&& other) noexcept {
  if (this != &other) {
    if (handle_) dlclose(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

namespace {

// The folder of the running executable, or empty when it cannot be read.
std::string executable_folder() {
  std::string buf(4096, '\0');
  ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) return {};
  buf.resize(static_cast<std::size_t>(n));
  auto slash = buf.rfind('/');
  return slash == std::string::npos ? std::string{} : buf.substr(0, slash);
}

bool ends_with_dll(std::string_view name) {
  if (name.size() < 4) return false;
  std::string_view ext = name.substr(name.size() - 4);
  return winpath::iequals(ext, ".dll");
}

// The entry of `folder` named `name` without regard to case, or empty.
std::string find_entry(const std::string& folder, const std::string& name) {
  DIR* dir = opendir(folder.c_str());
  if (!dir) return {};
  std::string found;
  while (dirent* e = readdir(dir)) {
    if (winpath::iequals(e->d_name, name)) {
      found = e->d_name;
      break;
    }
  }
  closedir(dir);
  return found;
}

}  // namespace

Result<LibraryModule> load_application_library(std::string_view file_name) {
  if (file_name.empty() || file_name.find_first_of("\\/:") != std::string_view::npos)
    return Result<LibraryModule>::failure(err::invalid_parameter);
  std::string stem(ends_with_dll(file_name) ? file_name.substr(0, file_name.size() - 4) : file_name);
  std::string folder = executable_folder();
  if (folder.empty()) return Result<LibraryModule>::failure(err::mod_not_found);
  std::string entry = find_entry(folder, stem + ".so");
  if (entry.empty()) return Result<LibraryModule>::failure(err::mod_not_found);
  std::string path = folder + "/" + entry;
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return Result<LibraryModule>::failure(err::mod_not_found);
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return Result<LibraryModule>::failure(err::bad_exe_format);
  return Result<LibraryModule>::success(LibraryModule(handle));
}

Result<void*> get_proc_address(const LibraryModule& module, std::string_view name) {
  if (!module) return Result<void*>::failure(err::invalid_handle);
  std::string symbol(name);
  dlerror();
  void* address = dlsym(module.get(), symbol.c_str());
  if (!address) return Result<void*>::failure(err::proc_not_found);
  return Result<void*>::success(address);
}

}  // namespace tavrin::platform
