/*
 * Finds the product name in an executable's version resource and returns it when it could serve as
 * a title. exe_product_name gets the shared version library, loads the resource block, and looks
 * in the table of the first translation and then in "040904B0". The first name that names_a_game
 * accepts wins. A failure at any step, an exception included, gives nothing.
 */
#include "observe/exe_product.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

#include "core/text.h"
#include "core/winexec.h"
#include "tavrin/platform/file_version.h"
#include "tavrin/platform/platform.h"

namespace tavrin::observe {

namespace {

namespace pf = tavrin::platform;

// version.dll from System32, loaded once per platform installation.
pf::Result<std::shared_ptr<pf::VersionLibrary>> version_library() {
  struct Loaded {
    std::mutex mu;
    std::uint64_t installation = 0;
    std::shared_ptr<pf::VersionLibrary> lib;
  };
  static Loaded loaded;
  const std::string dll = core::winexec::system32_tool({"version.dll"});
  // Held across the load, so callers arriving together load the library once.
  std::lock_guard lock(loaded.mu);
  if (loaded.lib && loaded.installation == pf::installation())
    return pf::Result<std::shared_ptr<pf::VersionLibrary>>::success(loaded.lib);
  // A library from another installation is dropped first. A failed load stores nothing, so the
  // next call tries again.
  loaded.lib.reset();
  auto lib = pf::file_version().load_library(dll);
  if (lib.ok()) {
    loaded.lib = lib.value;
    loaded.installation = pf::installation();
  }
  return lib;
}

// "\StringFileInfo\<language><code page>\ProductName" of the block's first
// translation, as VerQueryValueW names it ("040904B0").
std::optional<std::string> first_table(pf::VersionLibrary& version, const std::vector<std::uint8_t>& block) {
  const auto translation = version.ver_query_value(block, "\\VarFileInfo\\Translation");
  if (!translation.ok() || translation.value.is_text || translation.value.data.size() < 4)
    return std::nullopt;
  const std::vector<std::uint8_t>& d = translation.value.data;
  // Two little-endian words: bytes 09 04 B0 04 give 0x0409 and 0x04B0, hence "040904B0".
  const unsigned language = static_cast<unsigned>(d[0] | d[1] << 8);
  const unsigned code_page = static_cast<unsigned>(d[2] | d[3] << 8);
  // Eight hex digits and the terminator; the masks below keep each half to four digits.
  char table[9];
  std::snprintf(table, sizeof table, "%04X%04X", language & 0xFFFF, code_page & 0xFFFF);
  return std::string(table);
}

// Refuses names that are empty, over 80 bytes, hold control characters or end in ".exe" in any
// case. Bytes from 0x80 up pass, so UTF-8 names are kept.
bool names_a_game(std::string_view name) {
  if (name.empty() || name.size() > 80) return false;
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7F) return false;
  const std::string low = core::text::lower(name);
  return !(low.size() >= 4 && low.compare(low.size() - 4, 4, ".exe") == 0);
}

}  // namespace

std::optional<std::string> exe_product_name(std::string_view exe_path) {
  try {
    if (exe_path.empty() || !pf::current().file_version) return std::nullopt;
    const auto lib = version_library();
    if (!lib.ok()) return std::nullopt;
    // The local lib shares ownership, so the reference stays valid even if another caller replaces
    // the kept library.
    pf::VersionLibrary& version = *lib.value;
    const auto size = version.get_file_version_info_size(exe_path);
    if (!size.ok() || size.value == 0) return std::nullopt;
    const auto block = version.get_file_version_info(exe_path, size.value);
    if (!block.ok()) return std::nullopt;
    std::vector<std::string> tables;
    if (std::optional<std::string> first = first_table(version, block.value)) tables.push_back(*first);
    // US English with Unicode is the fallback, added only when it is not already the first table,
    // so no table is asked twice.
    if (tables.empty() || tables.front() != "040904B0") tables.emplace_back("040904B0");
    for (const std::string& table : tables) {
      const auto value = version.ver_query_value(block.value, "\\StringFileInfo\\" + table + "\\ProductName");
      // A missing or refused name moves on to the next table instead of ending the search.
      if (!value.ok() || !value.value.is_text) continue;
      std::string name = core::text::trim(value.value.text);
      if (names_a_game(name)) return name;
    }
  } catch (...) {
    // an unreadable resource names nothing
  }
  return std::nullopt;
}

}  // namespace tavrin::observe
