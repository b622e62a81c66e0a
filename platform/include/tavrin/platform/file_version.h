// Facility: FileVersion, the version-information library (version.dll) loaded
// by its absolute path (LoadLibraryExW of the full path, never a bare name
// through the search order), with the three calls that read a file's version
// resource: GetFileVersionInfoSizeW, GetFileVersionInfoW and VerQueryValueW.
// The block GetFileVersionInfoW answers is the file's VS_VERSIONINFO resource
// as the file carries it (a tree of nodes: the fixed file information at the
// root, then "StringFileInfo" string tables and "VarFileInfo").
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/platform/status.h"

namespace tavrin::platform {

namespace err {
inline constexpr WinError resource_data_not_found = 1812;  // ERROR_RESOURCE_DATA_NOT_FOUND
inline constexpr WinError resource_type_not_found = 1813;  // ERROR_RESOURCE_TYPE_NOT_FOUND
}  // namespace err

// VS_FIXEDFILEINFO: 13 little-endian DWORDs, 52 bytes; the file version's
// high and low words sit at byte offsets 8 and 12.
namespace fixed_file_info {
inline constexpr std::uint32_t signature = 0xFEEF04BD;
inline constexpr std::size_t size = 52;
inline constexpr std::size_t file_version_ms_offset = 8;
inline constexpr std::size_t file_version_ls_offset = 12;
}  // namespace fixed_file_info

// What VerQueryValueW points at: a binary value's bytes ("\" the fixed file
// information, "\VarFileInfo\Translation" the language and code-page pairs), or
// a string table entry ("\StringFileInfo\040904B0\FileVersion") as UTF-8
// without its terminator.
struct VersionValue {
  bool is_text = false;
  std::vector<std::uint8_t> data;
  std::string text;
};

// A loaded version.dll. Shared by whoever uses it; the module is unloaded
// when the last holder lets go.
class VersionLibrary {
 public:
  virtual ~VersionLibrary() = default;

  // The absolute path the module was loaded from.
  virtual const std::string& path() const = 0;

  // GetFileVersionInfoSizeW(path, &handle): the size in bytes of a buffer that
  // holds the file's version block. Windows answers 0 and sets the error
  // instead: 2 or 3 when there is no such file, 5 when it cannot be read, 193
  // when it is no module, 1812 or 1813 when the module has no version resource.
  virtual Result<std::uint32_t> get_file_version_info_size(std::string_view path) = 0;

  // GetFileVersionInfoW(path, 0, size, buffer): the version block, at most
  // `size` bytes of it (a smaller size gives the block cut short). The errors
  // of get_file_version_info_size; 122 for a size of 0.
  virtual Result<std::vector<std::uint8_t>> get_file_version_info(std::string_view path,
                                                                  std::uint32_t size) = 0;

  // VerQueryValueW(block, sub_block, &value, &length): the value of the node
  // the sub-block path names, keys compared ignoring case ("\" is the root).
  // Windows answers FALSE when no such node or no value is there; that is
  // 1813 here.
  virtual Result<VersionValue> ver_query_value(const std::vector<std::uint8_t>& block,
                                               std::string_view sub_block) = 0;
};

class FileVersion {
 public:
  virtual ~FileVersion() = default;

  // LoadLibraryExW(path) of an absolute path ("C:\Windows\System32\version.dll")
  // with the module's own imports resolved from System32, then GetProcAddress
  // of the three calls. 87 for a path that is not absolute, 126 when no module
  // is there, 193 when the file is not a loadable module, 127 when an export
  // is missing.
  [[nodiscard]] virtual Result<std::shared_ptr<VersionLibrary>> load_library(
      std::string_view absolute_path) = 0;
};

}  // namespace tavrin::platform
