// The ZIP container reader: any bytes, then a full walk of every member into
// a discarding sink. Nothing is read outside the buffer (ASan), no member
// yields more than its declared size, and a member answered as good has
// exactly its declared size and CRC-32.
#include <zlib.h>

#include "core/zip_archive.h"
#include "fuzz_support.h"

namespace zip = tavrin::core::zip_archive;
using tavrin::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const auto archive = zip::Archive::open(bytes);
  if (!archive) return 0;
  for (const zip::Entry& e : archive->entries()) {
    check(e.data_offset + e.compressed_size <= size, "a member's data lies inside the archive");
    std::uint64_t delivered = 0;
    uLong crc = crc32(0, nullptr, 0);
    const zip::ReadOutcome r = archive->read(e, 4096, [&](std::string_view p) {
      check(p.size() <= 4096, "no piece is larger than the block");
      delivered += p.size();
      crc = crc32(crc, reinterpret_cast<const Bytef*>(p.data()), static_cast<uInt>(p.size()));
      return true;
    });
    check(delivered <= e.uncompressed_size, "no member yields more than its declared size");
    if (r == zip::ReadOutcome::ok) {
      check(delivered == e.uncompressed_size, "a good member has its declared size");
      check(static_cast<std::uint32_t>(crc) == e.crc32, "a good member has its declared CRC-32");
    }
  }
  return 0;
}
