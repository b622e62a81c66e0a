// The ZIP container over zlib: a reader and a streaming writer.
//
// The reader: the central directory of an archive held
// in memory, checked against each member's local header, and each member's
// data streamed out in blocks (stored, or deflated through zlib's raw
// inflate) with its CRC-32 checked. Zip64, multi-disk archives and
// encryption are not supported: such an archive, or a member of it, is
// refused. The reader never reads outside the buffer and never yields more of
// a member than its declared size.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::core::zip_archive {

inline constexpr std::uint16_t kStored = 0;
inline constexpr std::uint16_t kDeflated = 8;

// One member, as its central directory entry describes it.
struct Entry {
  std::string name;  // the name's bytes as stored (a NUL stays in)
  std::uint16_t version_made_by = 0;
  std::uint16_t flags = 0;  // general-purpose bits
  std::uint16_t method = 0;
  std::uint32_t crc32 = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t uncompressed_size = 0;
  std::uint32_t external_attributes = 0;
  std::uint64_t data_offset = 0;  // where its data starts, after the local header

  bool encrypted() const { return (flags & 1u) != 0; }
  bool directory() const { return !name.empty() && (name.back() == '/' || name.back() == '\\'); }
  // The Unix mode in the high 16 bits of the external attributes.
  std::uint32_t unix_mode() const { return external_attributes >> 16; }
  bool symbolic_link() const { return (unix_mode() & 0170000u) == 0120000u; }
};

// How reading a member ended.
enum class ReadOutcome {
  ok,          // every byte delivered, the size and the CRC-32 as declared
  unreadable,  // data cut short, a method other than stored or deflate, a bad stream or CRC-32
  too_large,   // the data inflates past the declared size (nothing past it is delivered)
  stopped,     // the sink answered false
};

class Archive {
 public:
  // Reads the container of `bytes`, which must outlive the archive. Nothing
  // when it is not a readable single-disk, non-Zip64 archive: no end record,
  // a central directory outside the file, an entry running past it, a local
  // header that disagrees with its central entry, or two members whose data
  // overlap.
  static std::optional<Archive> open(std::string_view bytes);

  const std::vector<Entry>& entries() const { return entries_; }

  // Streams the member's uncompressed bytes to `sink` in blocks of at most
  // `block_size`. An encrypted member is unreadable.
  ReadOutcome read(const Entry& entry, std::size_t block_size,
                   const std::function<bool(std::string_view)>& sink) const;

 private:
  std::string_view bytes_;
  std::vector<Entry> entries_;
};

// The writer: members deflated one at a time and handed to a sink as they
// are finished (local header with CRC-32 and sizes, then the data), the
// central directory and its end record at the close; names are UTF-8 (flag
// bit 11). Only the central directory is kept in memory, never the archive.
// No Zip64: a member or an archive past 4 GiB - 1, or a 65536th member, is
// refused.
class Writer {
 public:
  // Takes the bytes to write in order; false stops the archive.
  using Sink = std::function<bool(std::string_view)>;
  // `dos_time` (high 16 bits the MS-DOS date, low 16 the time) stamps every member.
  Writer(Sink sink, std::uint32_t dos_time);

  // Deflates `data` and writes the member. False (with error()) when the
  // sink failed, deflate failed, a limit was passed or the archive is closed.
  bool add(std::string_view name, std::string_view data);
  // Writes the central directory and the end record.
  bool finish();
  const std::string& error() const { return error_; }

 private:
  bool write(std::string_view bytes);
  bool refuse(std::string what);

  Sink sink_;
  std::uint32_t dos_time_;
  std::uint64_t offset_ = 0;
  std::uint32_t count_ = 0;
  std::string central_;
  std::string error_;
  bool closed_ = false;
};

// The MS-DOS date and time of `unix_seconds` (UTC), clamped to 1980..2107.
std::uint32_t dos_date_time(std::int64_t unix_seconds);

}  // namespace tavrin::core::zip_archive
