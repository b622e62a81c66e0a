// The ZIP container reader: real archive forms read back member by member, a
// table of broken containers refused as a whole, and broken members refused
// one by one (cut short, an unknown method, a bad CRC-32, data that inflates
// past its declared size).
#include "core/zip_archive.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace tavrin::core::zip_archive {
namespace {

// Binary mode matters: on Windows, text mode would turn CR LF into a line feed and shift the
// offsets the tests rely on.
std::string zip_fixture(const std::string& name) {
  std::ifstream in(std::string(TAVRIN_CORE_FIXTURES) + "/zip/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// ZIP fields are little-endian, so the low byte goes first: 0x1234 is stored as 34 12. Nothing
// checks the range; `at` and the byte after it must exist.
void put16(std::string& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<char>(v & 0xFF);
  b[at + 1] = static_cast<char>(v >> 8);
}
void put32(std::string& b, std::size_t at, std::uint32_t v) {
  // The low half goes first here as well, which keeps all four bytes in little-endian order.
  put16(b, at, static_cast<std::uint16_t>(v & 0xFFFF));
  put16(b, at + 2, static_cast<std::uint16_t>(v >> 16));
}
std::uint32_t get32(const std::string& b, std::size_t at) {
  std::uint32_t v = 0;
  // Runs from the highest byte down. The cast to unsigned char is needed because a plain char may
  // be signed, and a byte such as 0xFF would then set all the higher bits.
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
  return v;
}
// Searches from the back, since the end record closes the file. It answers npos when there is
// none, so the helpers built on it need a well-formed archive.
std::size_t end_record(const std::string& b) { return b.rfind(std::string("PK\x05\x06", 4)); }
// The end record holds the start of the central directory at offset 16.
std::size_t central(const std::string& b) { return get32(b, end_record(b) + 16); }

// Reads every member, answering each one's outcome and bytes.
std::vector<std::pair<ReadOutcome, std::string>> read_all(const Archive& a, std::size_t block = 1 << 20) {
  std::vector<std::pair<ReadOutcome, std::string>> out;
  for (const Entry& e : a.entries()) {
    std::string data;
    const ReadOutcome r = a.read(e, block, [&](std::string_view p) {
      // The block size is an upper limit for each piece handed out, whatever the member's size.
      EXPECT_LE(p.size(), block);
      data.append(p);
      return true;
    });
    out.emplace_back(r, std::move(data));
  }
  return out;
}

TEST(ZipArchive, ReadsTheRealFormsMemberByMember) {
  // The expected content: 40 lines of 21 bytes, 840 bytes in all.
  const std::string text = [] {
    std::string t;
    for (int i = 0; i < 40; ++i) t += "Tavrin tool release\r\n";
    return t;
  }();
  {
    const std::string bytes = zip_fixture("compressed_folder.zip");
    auto a = Archive::open(bytes);
    ASSERT_TRUE(a);
    ASSERT_EQ(a->entries().size(), 3u);
    EXPECT_TRUE(a->entries()[0].directory());
    EXPECT_EQ(a->entries()[1].name, "Tool/tool.exe");
    EXPECT_EQ(a->entries()[1].method, kDeflated);
    // With blocks of 100 bytes the 2050-byte member needs at least 21 pieces, so joining them is
    // tested too.
    const auto got = read_all(*a, 100);
    for (const auto& [r, data] : got) EXPECT_EQ(r, ReadOutcome::ok);
    EXPECT_EQ(got[1].second.size(), 2050u);
    EXPECT_EQ(got[1].second.substr(0, 2), "MZ");
    EXPECT_EQ(got[2].second, text);
  }
  {
    const std::string bytes = zip_fixture("stored_only.zip");
    auto a = Archive::open(bytes);
    ASSERT_TRUE(a);
    const auto got = read_all(*a, 64);
    EXPECT_EQ(got[0], std::make_pair(ReadOutcome::ok, std::string("alpha\n")));
    EXPECT_EQ(got[1].second.size(), 256u);
    EXPECT_EQ(a->entries()[1].name, "dir/b.bin");
  }
  {
    const std::string bytes = zip_fixture("empty_member_comment.zip");
    auto a = Archive::open(bytes);
    ASSERT_TRUE(a);
    const auto got = read_all(*a);
    // An empty member is a successful read that yields no bytes, not a failure.
    EXPECT_EQ(got[0], std::make_pair(ReadOutcome::ok, std::string()));
    EXPECT_EQ(got[1], std::make_pair(ReadOutcome::ok, text));
  }
  {
    const std::string bytes = zip_fixture("data_descriptor.zip");
    auto a = Archive::open(bytes);
    ASSERT_TRUE(a);
    ASSERT_EQ(a->entries().size(), 1u);
    // Bit 3 says that the sizes and the CRC follow the data, so the local header need not hold
    // them and the central directory has to supply them.
    EXPECT_TRUE(a->entries()[0].flags & 8u);
    const auto got = read_all(*a);
    EXPECT_EQ(got[0].first, ReadOutcome::ok);
    EXPECT_EQ(got[0].second, text + text + text + text);
  }
}

TEST(ZipArchive, RefusesABrokenContainerAsAWhole) {
  const std::string good = zip_fixture("stored_only.zip");
  // The untouched archive must open, or the refusals below would prove nothing. Each case then
  // changes one thing in a fresh copy of it.
  ASSERT_TRUE(Archive::open(good));
  struct Case {
    const char* what;
    std::string bytes;
  };
  std::vector<Case> cases;
  // An end record without a comment is 22 bytes long, so this cuts off exactly that.
  cases.push_back({"no end record", good.substr(0, good.size() - 22)});
  cases.push_back({"an empty file", std::string()});
  {
    std::string b = good;
    // The directory's start is moved to the very end of the file, where no entry can follow.
    put32(b, end_record(b) + 16, static_cast<std::uint32_t>(b.size()));
    cases.push_back({"a central directory outside the file", b});
  }
  {
    std::string b = good;
    // Offset 12 holds the directory's size; 1000 bytes more carry it beyond the record that should
    // follow it.
    put32(b, end_record(b) + 12, get32(b, end_record(b) + 12) + 1000);
    cases.push_back({"a central directory running past its end record", b});
  }
  {
    std::string b = good;
    // The fixed part of a local header takes 30 bytes and the name comes next. The central
    // directory keeps the old name, so the two disagree.
    b[30] = 'z';  // the first local header's name
    cases.push_back({"a local header naming another member", b});
  }
  {
    std::string b = good;
    put32(b, 18, get32(b, 18) + 1);  // the first local header's compressed size
    cases.push_back({"a local header with other sizes", b});
  }
  {
    std::string b = good;
    // Offset 4 of the end record is the number of this disk, which is 0 in a single-file archive.
    put16(b, end_record(b) + 4, 1);
    cases.push_back({"a multi-disk archive", b});
  }
  {
    std::string b = good;
    // Offset 34 of a central entry names the disk on which the member starts.
    put16(b, central(b) + 34, 1);
    cases.push_back({"a member on another disk", b});
  }
  {
    std::string b = good;
    // All ones in the compressed size mean that the real value is in a Zip64 field.
    put32(b, central(b) + 20, 0xFFFFFFFFu);
    cases.push_back({"Zip64 sizes", b});
  }
  cases.push_back({"a Zip64 archive", zip_fixture("zip64.zip")});
  cases.push_back({"two members sharing data", zip_fixture("shared_data.zip")});
  for (const Case& c : cases) EXPECT_FALSE(Archive::open(c.bytes)) << c.what;
}

// A one-member archive of `data` deflated (or stored), with the central and
// local headers in agreement.
std::string one_member(const std::string& data, bool compress) {
  std::string body = data;
  if (compress) {
    z_stream z{};
    // Negative window bits make zlib write raw deflate data without its own header and checksum,
    // which is the form ZIP members use.
    deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    // deflateBound gives the largest size the result can have, so the single Z_FINISH call below
    // has room to complete. The buffer is then cut to what was written.
    body.assign(deflateBound(&z, data.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(body.data());
    z.avail_out = static_cast<uInt>(body.size());
    deflate(&z, Z_FINISH);
    body.resize(z.total_out);
    deflateEnd(&z);
  }
  // The CRC covers the data before compression, so it is the same for both methods.
  const std::uint32_t crc = static_cast<std::uint32_t>(
      ::crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
  const std::string name = "m.bin";
  std::string local(30, '\0');
  put32(local, 0, 0x04034b50);
  put16(local, 4, 20);
  put16(local, 8, compress ? 8 : 0);
  put32(local, 14, crc);
  put32(local, 18, static_cast<std::uint32_t>(body.size()));
  put32(local, 22, static_cast<std::uint32_t>(data.size()));
  put16(local, 26, static_cast<std::uint16_t>(name.size()));
  // The bytes left at zero count too: the local header's offset, at 42, is 0 because the only
  // member starts the file.
  std::string cd(46, '\0');
  put32(cd, 0, 0x02014b50);
  put16(cd, 4, 20);
  put16(cd, 6, 20);
  put16(cd, 10, compress ? 8 : 0);
  put32(cd, 16, crc);
  put32(cd, 20, static_cast<std::uint32_t>(body.size()));
  put32(cd, 24, static_cast<std::uint32_t>(data.size()));
  put16(cd, 28, static_cast<std::uint16_t>(name.size()));
  std::string out = local + name + body;
  // Taken before the directory is appended, as this is where the directory starts.
  const auto cd_offset = static_cast<std::uint32_t>(out.size());
  out += cd + name;
  std::string end(22, '\0');
  put32(end, 0, 0x06054b50);
  // The entry count appears twice, for this disk and for the whole archive, and both are 1.
  put16(end, 8, 1);
  put16(end, 10, 1);
  put32(end, 12, static_cast<std::uint32_t>(cd.size() + name.size()));
  put32(end, 16, cd_offset);
  return out + end;
}

// Sets a field of both headers of a one_member archive.
void both16(std::string& b, std::size_t local_at, std::size_t central_at, std::uint16_t v) {
  // Both headers must change together. If they disagreed, open could refuse the whole container
  // and the broken member would never be read.
  put16(b, local_at, v);
  put16(b, central(b) + central_at, v);
}
void both32(std::string& b, std::size_t local_at, std::size_t central_at, std::uint32_t v) {
  put32(b, local_at, v);
  put32(b, central(b) + central_at, v);
}

TEST(ZipArchive, RefusesABrokenMemberWithoutYieldingPastItsSize) {
  std::string data;
  for (int i = 0; i < 20000; ++i) data += static_cast<char>('a' + (i * 7) % 26);
  {
    const std::string b = one_member(data, true);
    auto a = Archive::open(b);
    ASSERT_TRUE(a);
    EXPECT_EQ(read_all(*a)[0], std::make_pair(ReadOutcome::ok, data));
  }
  struct Case {
    const char* what;
    std::string bytes;
    ReadOutcome outcome;
  };
  std::vector<Case> cases;
  {
    std::string b = one_member(data, true);
    // Half of the compressed size. With 400 bytes, for example, the cut is 200: the data starts at
    // 35, after the header and the 5-byte name, and bytes 235 to 434 are erased.
    const std::uint32_t cut = get32(b, 18) / 2;
    // The member's stream is cut in half; the bytes after it still belong to the file.
    both32(b, 18, 20, cut);
    b.erase(30 + 5 + cut, get32(b, end_record(b) + 16) - (30 + 5 + cut));
    // The directory has moved up by the erased length, so the end record must point to its new
    // start. This comes after the erase, which still needs the old offset.
    put32(b, end_record(b) + 16, static_cast<std::uint32_t>(30 + 5 + cut));
    cases.push_back({"deflated data cut short", b, ReadOutcome::unreadable});
  }
  {
    std::string b = one_member(data, false);
    // Declares 20010 bytes where only 20000 are stored.
    both32(b, 22, 24, static_cast<std::uint32_t>(data.size() + 10));
    cases.push_back({"stored data shorter than declared", b, ReadOutcome::unreadable});
  }
  {
    std::string b = one_member(data, true);
    both16(b, 8, 10, 12);  // bzip2
    cases.push_back({"an unsupported method", b, ReadOutcome::unreadable});
  }
  {
    std::string b = one_member(data, true);
    // One flipped bit in the expected value; the data itself still inflates without error.
    both32(b, 14, 16, get32(b, 14) ^ 1u);
    cases.push_back({"a wrong CRC-32", b, ReadOutcome::unreadable});
  }
  {
    std::string b = one_member(data, false);
    // The data starts at byte 35, so this changes its sixth byte while the recorded CRC stays as
    // it was.
    b[40] ^= 1;
    cases.push_back({"stored data with a wrong CRC-32", b, ReadOutcome::unreadable});
  }
  {
    std::string b = one_member(data, true);
    // Declares 1000 bytes for data that inflates to 20000. This gets its own outcome, apart from
    // the unreadable members.
    both32(b, 22, 24, 1000);
    cases.push_back({"data inflating past the declared size", b, ReadOutcome::too_large});
  }
  {
    std::string b = one_member(data, true);
    // Bit 0 of the flags marks an encrypted member.
    both16(b, 6, 8, 1);
    cases.push_back({"an encrypted member", b, ReadOutcome::unreadable});
  }
  for (const Case& c : cases) {
    auto a = Archive::open(c.bytes);
    // These containers are well formed as a whole, so opening succeeds and the fault shows only
    // when the member is read.
    ASSERT_TRUE(a) << c.what;
    std::uint64_t delivered = 0;
    const ReadOutcome r = a->read(a->entries()[0], 4096, [&](std::string_view p) {
      delivered += p.size();
      return true;
    });
    EXPECT_EQ(r, c.outcome) << c.what;
    // The limit holds for failed reads as well: of the 20000 bytes behind a declared 1000, the
    // sink may get 1000 at most.
    EXPECT_LE(delivered, a->entries()[0].uncompressed_size) << c.what;
  }
}

// Everything a member of `archive` holds.
std::string member_bytes(const Archive& archive, const Entry& entry) {
  std::string out;
  EXPECT_EQ(archive.read(entry, 4096,
                         [&](std::string_view piece) {
                           out.append(piece);
                           return true;
                         }),
            ReadOutcome::ok);
  // After a failed read the test is marked as failed, but the pieces gathered so far are still
  // returned.
  return out;
}

TEST(ZipWriter, WritesMembersInOrderThatTheReaderReadsBack) {
  std::string file;
  std::vector<std::size_t> writes;
  Writer w(
      [&](std::string_view bytes) {
        file.append(bytes);
        writes.push_back(bytes.size());
        return true;
      },
      dos_date_time(1767225600));  // 2026-01-01 00:00:00
  std::string big(300000, '\0');
  // The pattern repeats every 251 bytes, so the 300000 bytes are sure to shrink, which the size
  // check below relies on.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) % 251);
  const std::vector<std::pair<std::string, std::string>> members = {
      {"summary.txt", "line one\nline two\n"},
      {"logs/tavrin.log", big},
      {"benchmark-sessions/\u00e9t\u00e9.json", "{}"},
      {"empty", ""},
  };
  for (const auto& [name, data] : members) ASSERT_TRUE(w.add(name, data)) << w.error();
  ASSERT_TRUE(w.finish());
  // Once finish has written the directory, a further member could not be listed in it, so add must
  // refuse.
  EXPECT_FALSE(w.add("late", "x"));  // closed
  const auto archive = Archive::open(file);
  ASSERT_TRUE(archive.has_value());
  ASSERT_EQ(archive->entries().size(), members.size());
  for (std::size_t i = 0; i < members.size(); ++i) {
    const Entry& e = archive->entries()[i];
    EXPECT_EQ(e.name, members[i].first);
    EXPECT_EQ(e.method, kDeflated);
    EXPECT_EQ(e.flags & 0x0800u, 0x0800u);  // UTF-8 names
    EXPECT_EQ(member_bytes(*archive, e), members[i].second);
  }
  EXPECT_LT(archive->entries()[1].compressed_size, big.size());
  // Streamed: each member went out as its header and its data, then the directory and its end.
  EXPECT_EQ(writes.size(), 2 * members.size() + 2);
  // The date fills the upper 16 bits: years since 1980 from bit 9, the month from bit 5, then the
  // day. For 2026-01-01 that is 46, 1 and 1; the lower half is the time, zero at midnight.
  EXPECT_EQ(dos_date_time(1767225600), ((46u << 9 | 1u << 5 | 1u) << 16));
}

TEST(ZipWriter, AFailingSinkStopsTheArchive) {
  int calls = 0;
  // The sink takes the first write and refuses the second, so the member breaks off halfway.
  Writer w([&](std::string_view) { return ++calls < 2; }, 0);
  EXPECT_FALSE(w.add("a", "bytes"));
  EXPECT_EQ(w.error(), "the archive could not be written");
  // The failure sticks: finish must not close an archive that holds half a member.
  EXPECT_FALSE(w.finish());
  Writer named([](std::string_view) { return true; }, 0);
  // The sink accepts everything here, so the refusal is due to the empty name alone.
  EXPECT_FALSE(named.add("", "x"));
}

}  // namespace
}  // namespace tavrin::core::zip_archive
