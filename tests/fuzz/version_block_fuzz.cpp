// The version block: the first byte picks the reader. Even: VerQueryValueW of
// the sim over the remaining bytes as a block, for a sub-block the second byte
// picks (or the text before the first NUL, when it picks none of the fixed
// ones). Odd: the remaining bytes as a file, whose version block is found and
// copied out. Nothing is read outside the block or the file; a string value is
// valid UTF-8 without a NUL; the fixed information's answer is the root value.
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "tavrin/platform/file_version.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/known_folders.h"
#include "tavrin/platform/library.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/utf16.h"
#include "tavrin/platform/winpath.h"

namespace platform = tavrin::platform;
using tavrin::fuzz::check;

namespace {

platform::VersionLibrary& library() {
  static std::shared_ptr<platform::VersionLibrary> lib = [] {
    tavrin::fuzz::install_sim();
    auto l = platform::file_version().load_library("C:\\Windows\\System32\\version.dll");
    check(l.ok(), "version.dll loads on the sim");
    return l.value;
  }();
  return *lib;
}

const char* const kSubBlocks[] = {"\\",
                                  "\\VarFileInfo\\Translation",
                                  "\\StringFileInfo\\040904B0\\FileVersion",
                                  "\\StringFileInfo\\040904b0\\ProductName",
                                  "\\StringFileInfo",
                                  "\\\\\\"};

void query(const std::vector<std::uint8_t>& block, std::string_view sub_block) {
  auto v = library().ver_query_value(block, sub_block);
  if (!v.ok()) {
    check(v.error == platform::err::resource_type_not_found, "a refused query answers 1813");
    return;
  }
  if (v.value.is_text) {
    check(v.value.data.empty(), "a string has no bytes beside its text");
    check(platform::utf16::valid_utf8(v.value.text), "a string value is UTF-8", v.value.text);
    check(v.value.text.find('\0') == std::string::npos, "a string value stops at its terminator");
    check(v.value.text.size() <= block.size() * 3 / 2, "a string comes from inside the block");
  } else {
    check(!v.value.data.empty(), "a value that is there has bytes");
    check(v.value.data.size() <= block.size(), "a value comes from inside the block");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  if (size < 2) return 0;
  platform::VersionLibrary& lib = library();  // installs the sim first
  const std::vector<std::uint8_t> rest(data + 1, data + size);
  if (data[0] % 2 == 0) {
    const std::vector<std::uint8_t> block(data + 2, data + size);
    const std::size_t pick = data[1];
    if (pick < std::size(kSubBlocks)) {
      query(block, kSubBlocks[pick]);
    } else {
      const std::string text(reinterpret_cast<const char*>(data + 2), size - 2);
      const std::size_t nul = text.find('\0');
      if (nul == std::string::npos) return 0;
      query(std::vector<std::uint8_t>(block.begin() + static_cast<std::ptrdiff_t>(nul) + 1, block.end()),
            text.substr(0, nul));
    }
    return 0;
  }
  static const std::string path = [] {
    auto temp = platform::known_folders().get_temp_path();
    check(temp.ok(), "the sim has a temporary folder");
    return platform::winpath::join(temp.value, "fuzz-image.exe");
  }();
  {
    auto h = platform::files().create_file(path, platform::file_access::generic_write,
                                           platform::file_share::none, nullptr,
                                           platform::disposition::create_always, platform::file_attr::normal);
    check(h.ok(), "the image file is written");
    check(platform::files().write_file(h.value, rest.data(), static_cast<std::uint32_t>(rest.size())).ok(),
          "the image is written");
  }
  auto n = lib.get_file_version_info_size(path);
  if (!n.ok()) {
    check(n.error == platform::err::bad_exe_format || n.error == platform::err::resource_type_not_found,
          "no block: not a module, or no version resource");
    return 0;
  }
  check(n.value >= 6 && n.value <= rest.size(), "the block lies inside the file");
  auto block = lib.get_file_version_info(path, n.value);
  check(block.ok() && block.value.size() == n.value, "the block is copied whole");
  check(static_cast<std::size_t>(block.value[0] | block.value[1] << 8) == n.value,
        "the block starts with its length");
  for (const char* sub : kSubBlocks) query(block.value, sub);
  return 0;
}
