// The ZIP reader's speed and memory: one 64 MiB deflated member extracted
// into a discarding sink through core's reader, against zlib's raw inflate of
// the same compressed bytes in the same run (medians of interleaved rounds),
// and the growth of the process's peak resident memory during the reader's
// extraction over what stood before it (the archive itself already held).
//
//   build/release/bench/bench_zip_read [rounds=5]
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "common/bench_sim.h"
#include "core/zip_archive.h"

namespace {

namespace zip = tavrin::core::zip_archive;
using tavrin::bench::status_kib;

void put16(std::string& s, std::uint32_t v) {
  s += static_cast<char>(v & 0xFF);
  s += static_cast<char>((v >> 8) & 0xFF);
}
void put32(std::string& s, std::uint32_t v) {
  put16(s, v & 0xFFFF);
  put16(s, v >> 16);
}

// Text-like data that deflates about as a release's files do.
std::string make_data(std::size_t size) {
  std::mt19937 rng(7);
  const char* words[] = {"tool ",   "release ", "Windows ", "driver ", "0x1F ",
                         "config ", "\r\n",     "value=",   "42 "};
  std::string out;
  out.reserve(size + 16);
  while (out.size() < size) {
    out += words[rng() % 9];
    if (rng() % 8 == 0) out += static_cast<char>('a' + rng() % 26);
  }
  out.resize(size);
  return out;
}

std::string raw_deflate(const std::string& data) {
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string one_member_zip(const std::string& data, const std::string& body) {
  const auto crc = static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
  const std::string name = "payload.bin";
  std::string out;
  put32(out, 0x04034b50);
  put16(out, 20);
  put16(out, 0);
  put16(out, 8);
  put16(out, 0);
  put16(out, 0x21);
  put32(out, crc);
  put32(out, static_cast<std::uint32_t>(body.size()));
  put32(out, static_cast<std::uint32_t>(data.size()));
  put16(out, static_cast<std::uint32_t>(name.size()));
  put16(out, 0);
  out += name;
  out += body;
  const auto cd_offset = static_cast<std::uint32_t>(out.size());
  std::string cd;
  put32(cd, 0x02014b50);
  put16(cd, 20);
  put16(cd, 20);
  put16(cd, 0);
  put16(cd, 8);
  put16(cd, 0);
  put16(cd, 0x21);
  put32(cd, crc);
  put32(cd, static_cast<std::uint32_t>(body.size()));
  put32(cd, static_cast<std::uint32_t>(data.size()));
  put16(cd, static_cast<std::uint32_t>(name.size()));
  for (int i = 0; i < 4; ++i) put16(cd, 0);
  put32(cd, 0);
  put32(cd, 0);
  cd += name;
  out += cd;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, 1);
  put16(out, 1);
  put32(out, static_cast<std::uint32_t>(cd.size()));
  put32(out, cd_offset);
  put16(out, 0);
  return out;
}

// The reference: zlib's raw inflate of the same bytes into a 1 MiB buffer.
std::uint64_t inflate_reference(const std::string& body) {
  z_stream z{};
  inflateInit2(&z, -MAX_WBITS);
  std::string out(1 << 20, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
  z.avail_in = static_cast<uInt>(body.size());
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    rc = inflate(&z, Z_NO_FLUSH);
  }
  const std::uint64_t total = z.total_out;
  inflateEnd(&z);
  return total;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  constexpr std::size_t kSize = 64u << 20;
  std::string archive;
  std::string body;
  {
    const std::string data = make_data(kSize);
    body = raw_deflate(data);
    archive = one_member_zip(data, body);
  }
  const auto a = zip::Archive::open(archive);
  if (!a || a->entries().size() != 1) {
    std::fprintf(stderr, "the archive did not open\n");
    return 1;
  }

  // Peak memory of the first extraction: the peak is reset to what is
  // resident now (writing 5 to clear_refs), the archive already held.
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  const long before_kib = status_kib("VmRSS:");
  std::uint64_t got = 0;
  const auto first = a->read(a->entries()[0], 1 << 20, [&](std::string_view p) {
    got += p.size();
    return true;
  });
  const long peak_kib = status_kib("VmHWM:");
  if (first != zip::ReadOutcome::ok || got != kSize) {
    std::fprintf(stderr, "the member did not read back\n");
    return 1;
  }

  std::vector<double> reader, reference;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    std::uint64_t n = 0;
    (void)a->read(a->entries()[0], 1 << 20, [&](std::string_view p) {
      n += p.size();
      return true;
    });
    auto t1 = std::chrono::steady_clock::now();
    const std::uint64_t m = inflate_reference(body);
    auto t2 = std::chrono::steady_clock::now();
    if (n != kSize || m != kSize) return 1;
    reader.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    reference.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
  const double ratio = median(reader) / median(reference);
  const double growth_mib = static_cast<double>(peak_kib - before_kib) / 1024.0;
  std::printf("zip reader: %.1f ms, zlib raw inflate: %.1f ms, ratio %.2f (target <= 1.5)\n", median(reader),
              median(reference), ratio);
  std::printf("archive %.1f MiB held; peak resident growth during extraction %.1f MiB (target <= 16)\n",
              static_cast<double>(archive.size()) / 1048576.0, growth_mib);
  return 0;
}
