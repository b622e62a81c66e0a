// The installation of the CPU sensor helper: finds the helper program under
// "<Program Files>\Tavrin Sensors" and verifies it file by file before each
// start. The helper runs with this process's administrator rights, so only an
// installation that nothing but SYSTEM, Administrators and TrustedInstaller can
// change, whose every file matches its manifest by size and SHA-256, is ever a
// launch target; a copy anywhere else never is.
//
// Layout: "<root>\current.json" names the current bundle folder (the helper's
// SHA-256 in lower-case hex); the bundle holds "manifest.json", the
// "runtime-extract" folder its runtime unpacks native files into, and exactly
// the files the manifest lists.
//
// The module installs, creates and repairs nothing, starts nothing and keeps no
// state: every call reads and checks the installation afresh.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tavrin::observe::cpu_sensor_install {

inline constexpr const char* HELPER_NAME = "Tavrin.CpuSensors.exe";
inline constexpr const char* INSTALL_FOLDER = "Tavrin Sensors";
inline constexpr std::size_t MAX_POINTER_BYTES = 1024;
inline constexpr std::size_t MAX_MANIFEST_BYTES = 65536;
inline constexpr std::size_t MAX_FILES = 64;
inline constexpr std::uint64_t MAX_FILE_BYTES = 536870912;
inline constexpr std::uint64_t MAX_BUNDLE_BYTES = 1073741824;
inline constexpr std::size_t MAX_EXTRACTION_ENTRIES = 4096;

// The rights that let a principal change an object: FILE_WRITE_DATA (add file),
// FILE_DELETE_CHILD, DELETE, WRITE_DAC, WRITE_OWNER, GENERIC_ALL, GENERIC_WRITE.
// FILE_APPEND_DATA (add subfolder) counts as well for objects inside the
// installation and for files.
inline constexpr std::uint32_t WRITE_RIGHTS = 0x500D0042;

inline constexpr const char* VERIFIED = "verified protected CPU sensor helper";
inline constexpr const char* NOT_INSTALLED = "optional CPU sensor helper is not installed";

// "<Program Files>\Tavrin Sensors", Program Files from the known-folder API;
// "" when that answers nothing or no absolute path.
std::string installation_root();

// The verified helper's absolute path with VERIFIED, or no path with the reason
// of the first refusal. Never throws.
struct HelperResolution {
  std::optional<std::string> path;
  std::string reason;
};
HelperResolution resolve_helper();

// A refusal of the installation; its text is the reason.
class InstallRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The verified "<bundle>\runtime-extract" folder of a path resolve_helper
// answered. Throws InstallRefused when the path is no helper inside the
// installation or the folder fails its checks.
std::string helper_extraction_dir(std::string_view helper_path);

}  // namespace tavrin::observe::cpu_sensor_install
