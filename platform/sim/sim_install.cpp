// Putting host files into the simulated PC, the way an installer would.
#include <filesystem>
#include <fstream>
#include <iterator>

#include "tavrin/platform/files.h"
#include "tavrin/platform/sim/sim.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::platform::sim {

namespace fs = std::filesystem;

WinError install_host_folder(const std::string& host_folder, const std::string& windows_folder) {
  Files& files = platform::files();
  WinError made = files.create_directory(windows_folder, nullptr);
  if (made != err::success && made != err::already_exists) return made;
  std::error_code ec;
  for (const fs::directory_entry& e : fs::directory_iterator(host_folder, ec)) {
    std::string target = winpath::join(windows_folder, e.path().filename().string());
    if (e.is_directory()) {
      if (WinError w = install_host_folder(e.path().string(), target); w != err::success) return w;
      continue;
    }
    std::ifstream in(e.path(), std::ios::binary);
    if (!in) return err::file_not_found;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Result<FileHandle> h = files.create_file(target, file_access::generic_write, file_share::none, nullptr,
                                             disposition::create_always, file_attr::normal);
    if (h.error != err::success) return h.error;
    Result<std::uint32_t> w =
        files.write_file(h.value, bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    if (w.error != err::success) return w.error;
    if (w.value != bytes.size()) return 29;  // ERROR_WRITE_FAULT
  }
  return ec ? err::path_not_found : err::success;
}

}  // namespace tavrin::platform::sim
