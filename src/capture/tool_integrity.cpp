/*
 * Reads a file through one handle into memory, compares its length and then its SHA-256 with the
 * pin, and turns every failure, exceptions included, into false.
 */
#include "capture/tool_integrity.h"

#include <algorithm>
#include <cstdint>
#include <string>

#include "core/feature_journal.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"

namespace tavrin::capture {

namespace pf = tavrin::platform;

bool verify_presentmon(std::string_view path, const std::optional<ToolPin>& pin) {
  if (!pin || pin->size == 0 || pin->sha256.size() != 64) return false;
  try {
    auto& files = pf::files();
    // Sharing only reads makes Windows refuse other opens for writing or deletion while this
    // handle is held.
    auto h = files.create_file(path, pf::file_access::generic_read, pf::file_share::read, nullptr,
                               pf::disposition::open_existing, 0);
    if (!h.ok()) return false;
    // One byte past the pin tells a longer file apart without reading it whole.
    const std::uint64_t limit = pin->size + 1;
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(limit));
    std::string block(65536, '\0');
    while (bytes.size() < limit) {
      const std::uint64_t want = std::min<std::uint64_t>(block.size(), limit - bytes.size());
      auto n = files.read_file(h.value, block.data(), static_cast<std::uint32_t>(want));
      if (!n.ok()) return false;
      // A read of 0 bytes is the end of the file; a file shorter than the pin leaves here and
      // fails the size comparison.
      if (n.value == 0) break;
      bytes.append(block.data(), n.value);
    }
    if (bytes.size() != pin->size) return false;
    return core::feature_journal::sha256_hex(bytes) == pin->sha256;
  } catch (...) {
    return false;
  }
}

}  // namespace tavrin::capture
