/*
 * Reads and writes ZIP archives without Zip64, using zlib for deflate and checksums. Opening an
 * archive locates the end record, walks the central directory and cross-checks each entry with its
 * local header, so one inconsistency refuses the whole archive. Reading streams one member to a
 * sink in blocks and compares size and CRC only at the end, so delivered bytes are provisional
 * until the outcome is ok. The writer sends each member out at once while collecting directory
 * entries in memory; finishing appends these and the end record. A refusal closes the writer for
 * good.
 */
#include "core/zip_archive.h"

#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace tavrin::core::zip_archive {

namespace {

constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::uint32_t kLocalSignature = 0x04034b50;
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kCentralSize = 46;
constexpr std::size_t kLocalSize = 30;
constexpr std::uint16_t kDataDescriptor = 1u << 3;

// Little-endian whatever the host: bytes 50 4B give 0x4B50. The unsigned casts stop bytes from
// 0x80 up being sign-extended. Nothing is bounds-checked here, so callers must have proven the
// range.
std::uint16_t u16(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) |
                                    (static_cast<unsigned char>(b[at + 1]) << 8));
}
std::uint32_t u32(std::string_view b, std::size_t at) {
  return static_cast<std::uint32_t>(u16(b, at)) | (static_cast<std::uint32_t>(u16(b, at + 2)) << 16);
}

// True when [at, at + size) lies inside [0, limit).
bool inside(std::uint64_t at, std::uint64_t size, std::uint64_t limit) {
  // Written as a subtraction because at + size could wrap for hostile values; the first test keeps
  // limit - at from going below zero.
  return at <= limit && size <= limit - at;
}

std::uint32_t crc_of(std::uint32_t crc, std::string_view piece) {
  while (!piece.empty()) {
    // zlib takes the length as a uInt, so a longer piece is checksummed in slices, each continuing
    // from the previous crc.
    const auto n = static_cast<uInt>(std::min<std::size_t>(piece.size(), std::numeric_limits<uInt>::max()));
    crc = static_cast<std::uint32_t>(::crc32(crc, reinterpret_cast<const Bytef*>(piece.data()), n));
    piece.remove_prefix(n);
  }
  return crc;
}

// For streams whose inflateInit2 succeeded: zlib's internal state is released before the struct
// that points to it.
struct InflateEnd {
  void operator()(z_stream* z) const {
    inflateEnd(z);
    delete z;
  }
};

}  // namespace

std::optional<Archive> Archive::open(std::string_view bytes) {
  if (bytes.size() < kEndSize) return std::nullopt;
  // The end record is the last one whose comment runs exactly to the end.
  std::optional<std::size_t> end;
  // The comment length is a 16-bit field, so the record starts at most 22 + 65535 bytes before the
  // end. For 100000 bytes the search goes no lower than 34443.
  const std::size_t lowest = bytes.size() > kEndSize + 0xFFFF ? bytes.size() - kEndSize - 0xFFFF : 0;
  // The decrement happens in the test, so the first position tried is size - 22 and the last is
  // lowest itself, even when that is 0.
  for (std::size_t at = bytes.size() - kEndSize + 1; at-- > lowest;) {
    if (u32(bytes, at) == kEndSignature && at + kEndSize + u16(bytes, at + 20) == bytes.size()) {
      end = at;
      break;
    }
  }
  if (!end) return std::nullopt;
  const std::size_t e = *end;
  const std::uint16_t disk = u16(bytes, e + 4);
  const std::uint16_t cd_disk = u16(bytes, e + 6);
  const std::uint16_t on_disk = u16(bytes, e + 8);
  const std::uint16_t total = u16(bytes, e + 10);
  const std::uint32_t cd_size = u32(bytes, e + 12);
  const std::uint32_t cd_offset = u32(bytes, e + 16);
  if (disk != 0 || cd_disk != 0 || on_disk != total) return std::nullopt;  // multi-disk
  if (total == 0xFFFF || cd_size == 0xFFFFFFFFu || cd_offset == 0xFFFFFFFFu) return std::nullopt;  // Zip64
  // A Zip64 locator is 20 bytes long and sits directly before the end record; it is refused even
  // when no field above holds a Zip64 marker.
  if (e >= 20 && u32(bytes, e - 20) == kZip64LocatorSignature) return std::nullopt;
  if (!inside(cd_offset, cd_size, e)) return std::nullopt;

  Archive a;
  a.bytes_ = bytes;
  a.entries_.reserve(total);
  std::size_t at = cd_offset;
  const std::size_t cd_end = static_cast<std::size_t>(cd_offset) + cd_size;
  // Half-open byte range of one member, from its local header to the end of its compressed data.
  struct Span {
    std::uint64_t start, end;
  };
  std::vector<Span> spans;
  spans.reserve(total);
  for (std::uint32_t i = 0; i < total; ++i) {
    // The bounds test must come first, since u32 reads without checking.
    if (!inside(at, kCentralSize, cd_end) || u32(bytes, at) != kCentralSignature) return std::nullopt;
    Entry en;
    en.version_made_by = u16(bytes, at + 4);
    en.flags = u16(bytes, at + 8);
    en.method = u16(bytes, at + 10);
    en.crc32 = u32(bytes, at + 16);
    en.compressed_size = u32(bytes, at + 20);
    en.uncompressed_size = u32(bytes, at + 24);
    const std::size_t name_len = u16(bytes, at + 28);
    const std::size_t extra_len = u16(bytes, at + 30);
    const std::size_t comment_len = u16(bytes, at + 32);
    const std::uint16_t start_disk = u16(bytes, at + 34);
    en.external_attributes = u32(bytes, at + 38);
    const std::uint32_t local = u32(bytes, at + 42);
    if (start_disk != 0) return std::nullopt;
    if (en.compressed_size == 0xFFFFFFFFu || en.uncompressed_size == 0xFFFFFFFFu || local == 0xFFFFFFFFu)
      return std::nullopt;  // Zip64
    // The three lengths are 16-bit values held in size_t, so their sum cannot overflow.
    if (!inside(at + kCentralSize, name_len + extra_len + comment_len, cd_end)) return std::nullopt;
    en.name.assign(bytes.substr(at + kCentralSize, name_len));
    at += kCentralSize + name_len + extra_len + comment_len;

    // The local header must agree with the central entry.
    if (!inside(local, kLocalSize, cd_offset) || u32(bytes, local) != kLocalSignature) return std::nullopt;
    const std::uint16_t local_flags = u16(bytes, local + 6);
    const std::uint16_t local_method = u16(bytes, local + 8);
    const std::size_t local_name = u16(bytes, local + 26);
    const std::size_t local_extra = u16(bytes, local + 28);
    // Of the flags only bit 0, encryption, has to match.
    if (local_method != en.method || (local_flags & 1u) != (en.flags & 1u)) return std::nullopt;
    // With a data descriptor the local CRC and sizes need not be filled in, so they are compared
    // only without one; the central values are used either way.
    if (!(local_flags & kDataDescriptor)) {
      if (u32(bytes, local + 14) != en.crc32 || u32(bytes, local + 18) != en.compressed_size ||
          u32(bytes, local + 22) != en.uncompressed_size)
        return std::nullopt;
    }
    if (!inside(local + kLocalSize, local_name + local_extra, cd_offset)) return std::nullopt;
    if (bytes.substr(local + kLocalSize, local_name) != en.name) return std::nullopt;
    // The local extra field may differ in length from the central one, so the data position has to
    // come from the local lengths. A header at 0 with a 5-byte name and no extra puts the data at
    // 35.
    en.data_offset = local + kLocalSize + local_name + local_extra;
    if (!inside(en.data_offset, en.compressed_size, cd_offset)) return std::nullopt;
    spans.push_back({local, en.data_offset + en.compressed_size});
    a.entries_.push_back(std::move(en));
  }
  // The counted entries must fill the directory exactly; a count that is too low for its size ends
  // up here.
  if (at != cd_end) return std::nullopt;
  // Two members never share bytes (an overlap is how a small archive claims a huge expansion).
  std::sort(spans.begin(), spans.end(), [](const Span& x, const Span& y) { return x.start < y.start; });
  // Once sorted by start, comparing neighbours is enough to prove all spans disjoint. Two entries
  // naming the same local header have equal starts and are refused too.
  for (std::size_t i = 1; i < spans.size(); ++i)
    if (spans[i].start < spans[i - 1].end) return std::nullopt;
  return a;
}

// Passes the member to `sink` in pieces of at most block_size bytes; a false answer from it ends
// the read as stopped. An empty member never reaches the sink but still has its checksum compared.
ReadOutcome Archive::read(const Entry& en, std::size_t block_size,
                          const std::function<bool(std::string_view)>& sink) const {
  if (en.encrypted() || block_size == 0) return ReadOutcome::unreadable;
  if (!inside(en.data_offset, en.compressed_size, bytes_.size())) return ReadOutcome::unreadable;
  const std::string_view data =
      bytes_.substr(static_cast<std::size_t>(en.data_offset), static_cast<std::size_t>(en.compressed_size));
  std::uint32_t crc = 0;
  std::uint64_t total = 0;
  if (en.method == kStored) {
    // Stored data is its own output, so both sizes must be equal; the direction of the mismatch
    // picks the outcome.
    if (en.compressed_size > en.uncompressed_size) return ReadOutcome::too_large;
    if (en.compressed_size < en.uncompressed_size) return ReadOutcome::unreadable;
    for (std::size_t at = 0; at < data.size(); at += block_size) {
      const std::string_view piece = data.substr(at, block_size);
      crc = crc_of(crc, piece);
      if (!sink(piece)) return ReadOutcome::stopped;
    }
    return crc == en.crc32 ? ReadOutcome::ok : ReadOutcome::unreadable;
  }
  if (en.method != kDeflated) return ReadOutcome::unreadable;

  std::unique_ptr<z_stream, InflateEnd> z(new z_stream{});
  // Negative window bits select raw deflate, the form ZIP members use, with no zlib header or
  // trailer.
  if (inflateInit2(z.get(), -MAX_WBITS) != Z_OK) {
    // Released first so that InflateEnd does not run inflateEnd on a stream that was never
    // initialised.
    delete z.release();
    return ReadOutcome::unreadable;
  }
  // The one output buffer is reused for each block, so memory use follows block_size and not the
  // size the entry declares.
  std::string out(block_size, '\0');
  std::size_t fed = 0;
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    // Input is refilled only once zlib has consumed the last slice; slices of 1 MiB keep the count
    // within uInt.
    if (z->avail_in == 0 && fed < data.size()) {
      const std::size_t n = std::min<std::size_t>(data.size() - fed, 1u << 20);
      z->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + fed));
      z->avail_in = static_cast<uInt>(n);
      fed += n;
    }
    z->next_out = reinterpret_cast<Bytef*>(out.data());
    z->avail_out = static_cast<uInt>(out.size());
    rc = inflate(z.get(), Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      // Z_BUF_ERROR with all input fed: the stream was cut short.
      return ReadOutcome::unreadable;
    }
    const std::size_t produced = out.size() - z->avail_out;
    // Checked before the sink is called, so it never gets more than the declared size. With 100
    // bytes declared and blocks of 64, a second full block exceeds the remaining 36. Since total
    // never passes the declared size, the subtraction cannot wrap.
    if (produced > en.uncompressed_size - total) return ReadOutcome::too_large;
    if (produced > 0) {
      const std::string_view piece(out.data(), produced);
      total += produced;
      crc = crc_of(crc, piece);
      if (!sink(piece)) return ReadOutcome::stopped;
    } else if (rc == Z_OK && z->avail_in == 0 && fed >= data.size()) {
      return ReadOutcome::unreadable;  // needs input the member does not hold
    }
  }
  if (total != en.uncompressed_size || crc != en.crc32) return ReadOutcome::unreadable;
  return ReadOutcome::ok;
}

namespace {

void put16(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

// Set on each member written, which declares its name to be UTF-8; add copies the name bytes
// unchanged, so callers must supply UTF-8.
constexpr std::uint16_t kUtf8Names = 1u << 11;
constexpr std::uint16_t kVersionNeeded = 20;
constexpr std::uint64_t kMax32 = 0xFFFFFFFFu;

// Raw deflate of `data`; nullopt when zlib fails.
std::optional<std::string> deflated(std::string_view data) {
  z_stream z{};
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return std::nullopt;
  std::string out;
  // The buffer is sized to zlib's worst case so that a single deflate call with Z_FINISH can
  // complete; any result but Z_STREAM_END counts as failure.
  out.resize(deflateBound(&z, static_cast<uLong>(data.size())));
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  const std::size_t produced = out.size() - z.avail_out;
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return std::nullopt;
  out.resize(produced);
  return out;
}

}  // namespace

// `dos_time` has the date in its high half and the time in its low half, as dos_date_time returns
// it, and is stamped on every member.
Writer::Writer(Sink sink, std::uint32_t dos_time) : sink_(std::move(sink)), dos_time_(dos_time) {}

// Keeps the first error, so later calls on a closed writer do not hide the cause. Returns false so
// that callers can return its result directly.
bool Writer::refuse(std::string what) {
  if (error_.empty()) error_ = std::move(what);
  closed_ = true;
  return false;
}

bool Writer::write(std::string_view bytes) {
  if (!sink_(bytes)) return refuse("the archive could not be written");
  // Advances only after the sink accepted the bytes; member and directory offsets are taken from
  // this count.
  offset_ += bytes.size();
  return true;
}

// Compresses the whole member in memory before writing anything, so the CRC and both sizes are
// known for the local header and no data descriptor is needed. The limit checks also come before
// the first write.
bool Writer::add(std::string_view name, std::string_view data) {
  if (closed_) return refuse("the archive is closed");
  if (count_ >= 0xFFFF) return refuse("too many members for a ZIP archive without Zip64");
  if (name.empty() || name.size() > 0xFFFF) return refuse("a member name must be 1 to 65535 bytes");
  if (data.size() > kMax32 || data.size() > std::numeric_limits<uInt>::max())
    return refuse("a member is too large for a ZIP archive without Zip64");
  std::optional<std::string> packed;
  try {
    packed = deflated(data);
  } catch (const std::bad_alloc&) {
    packed.reset();
  }
  if (!packed) return refuse("deflate failed");
  const std::uint32_t crc = crc_of(0, data);
  // Saved now because the writes below move offset_, while the directory entry must point at the
  // start of the local header.
  const std::uint64_t header_at = offset_;
  if (header_at > kMax32 || packed->size() > kMax32 ||
      header_at + kLocalSize + name.size() + packed->size() > kMax32)
    return refuse("the archive is too large without Zip64");
  std::string local;
  put32(local, kLocalSignature);
  put16(local, kVersionNeeded);
  put16(local, kUtf8Names);
  put16(local, kDeflated);
  put16(local, dos_time_ & 0xFFFF);
  put16(local, dos_time_ >> 16);
  put32(local, crc);
  put32(local, static_cast<std::uint32_t>(packed->size()));
  put32(local, static_cast<std::uint32_t>(data.size()));
  put16(local, static_cast<std::uint32_t>(name.size()));
  put16(local, 0);
  local.append(name);
  if (!write(local) || !write(*packed)) return false;
  // The directory entry is added only after header and data went out, and repeats the local values
  // that open compares.
  put32(central_, kCentralSignature);
  put16(central_, kVersionNeeded);
  put16(central_, kVersionNeeded);
  put16(central_, kUtf8Names);
  put16(central_, kDeflated);
  put16(central_, dos_time_ & 0xFFFF);
  put16(central_, dos_time_ >> 16);
  put32(central_, crc);
  put32(central_, static_cast<std::uint32_t>(packed->size()));
  put32(central_, static_cast<std::uint32_t>(data.size()));
  put16(central_, static_cast<std::uint32_t>(name.size()));
  put16(central_, 0);  // extra
  put16(central_, 0);  // comment
  put16(central_, 0);  // disk
  put16(central_, 0);  // internal attributes
  put32(central_, 0);  // external attributes
  put32(central_, static_cast<std::uint32_t>(header_at));
  central_.append(name);
  ++count_;
  return true;
}

// Must be called once after the last add: without the directory and end record, open finds no
// archive. With no members the output is just the 22-byte end record.
bool Writer::finish() {
  if (closed_) return refuse("the archive is closed");
  const std::uint64_t central_at = offset_;
  if (central_at > kMax32 || central_.size() > kMax32 || central_at + central_.size() + kEndSize > kMax32)
    return refuse("the archive is too large without Zip64");
  std::string end;
  put32(end, kEndSignature);
  put16(end, 0);
  put16(end, 0);
  put16(end, count_);
  put16(end, count_);
  put32(end, static_cast<std::uint32_t>(central_.size()));
  put32(end, static_cast<std::uint32_t>(central_at));
  put16(end, 0);
  if (!write(central_) || !write(end)) return false;
  closed_ = true;
  return true;
}

// Packs a UTC time into the DOS form: year since 1980, month and day in the high half; hours,
// minutes and two-second units in the low half. 2024-03-15 12:30:45 gives 0x586F63D6, whose
// seconds field 22 reads back as 44. Years outside 1980 to 2107 do not fit the 7-bit field and are
// clamped.
std::uint32_t dos_date_time(std::int64_t unix_seconds) {
  using namespace std::chrono;
  const sys_seconds at{seconds(unix_seconds)};
  const sys_days day = floor<days>(at);
  year_month_day ymd(day);
  int y = static_cast<int>(ymd.year());
  if (y < 1980) return (1u << 5 | 1u) << 16;  // 1980-01-01 00:00:00
  // The latest time the format can hold, 2107-12-31 23:59:58.
  if (y > 2107) return ((127u << 9) | (12u << 5) | 31u) << 16 | (23u << 11) | (59u << 5) | 29u;
  const hh_mm_ss<seconds> t(at - day);
  const std::uint32_t date = (static_cast<std::uint32_t>(y - 1980) << 9) |
                             (static_cast<unsigned>(ymd.month()) << 5) | static_cast<unsigned>(ymd.day());
  const std::uint32_t time = (static_cast<std::uint32_t>(t.hours().count()) << 11) |
                             (static_cast<std::uint32_t>(t.minutes().count()) << 5) |
                             static_cast<std::uint32_t>(t.seconds().count() / 2);
  return date << 16 | time;
}

}  // namespace tavrin::core::zip_archive
