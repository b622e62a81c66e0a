// The downloaded block list's check, line filter and count against a bare
// pass over the same bytes in the same run that does the least the job
// needs: UTF-8 validation, a NUL scan, a memchr line split and each line's
// first two fields split on blanks (medians of interleaved rounds).
//
//   build/release/bench/bench_hosts_list [MiB=8, at most 50]
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "net/hosts_file.h"

namespace {

namespace nw = tavrin::net::network;

// A list as the public ones look: a comment header, block lines of varied
// names, a few comments and blank lines between, LF line ends.
std::string make_list(std::size_t size) {
  std::mt19937 rng(11);
  std::string out = "# Title: a synthetic block list\n# Entries follow\n\n";
  out.reserve(size + 128);
  while (out.size() + 64 < size) {
    if (rng() % 200 == 0) out += "\n# section " + std::to_string(rng() % 1000) + "\n";
    out += "0.0.0.0 ";
    const std::size_t n = 6 + rng() % 18;
    for (std::size_t i = 0; i < n; ++i) out += static_cast<char>('a' + rng() % 26);
    out += rng() % 3 ? ".example.com\n" : ".tracker.example.net\n";
  }
  return out;
}

// The least the job needs, written plainly.
bool utf8(const unsigned char* p, std::size_t n) {
  for (std::size_t i = 0; i < n;) {
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = p[i] >= 0xF0 ? 4 : p[i] >= 0xE0 ? 3 : p[i] >= 0xC2 ? 2 : 0;
    if (!len || i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k)
      if ((p[i + k] & 0xC0) != 0x80) return false;
    i += len;
  }
  return true;
}

std::size_t bare_pass(const std::string& body) {
  const auto* p = reinterpret_cast<const unsigned char*>(body.data());
  if (!utf8(p, body.size()) || std::memchr(p, 0, body.size())) return 0;
  std::size_t fields = 0;
  const char* at = body.data();
  const char* end = at + body.size();
  while (at < end) {
    const char* nl = static_cast<const char*>(std::memchr(at, '\n', static_cast<std::size_t>(end - at)));
    const char* line_end = nl ? nl : end;
    const char* c = at;
    for (int f = 0; f < 2; ++f) {
      while (c < line_end && (*c == ' ' || *c == '\t')) ++c;
      const char* start = c;
      while (c < line_end && *c != ' ' && *c != '\t') ++c;
      fields += c > start;
    }
    at = nl ? nl + 1 : end;
  }
  return fields;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const long mib = argc > 1 ? std::clamp(std::atol(argv[1]), 1L, 50L) : 8L;
  const std::string body = make_list(static_cast<std::size_t>(mib) << 20);
  const int rounds = 9;
  std::vector<double> filter, bare;
  std::size_t sink = 0;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    const nw::BlockList list = nw::check_block_list(body);
    auto t1 = std::chrono::steady_clock::now();
    sink += bare_pass(body);
    auto t2 = std::chrono::steady_clock::now();
    if (list.refusal != nw::ListRefusal::none) {
      std::fprintf(stderr, "the synthetic list was refused\n");
      return 1;
    }
    sink += list.entries;
    filter.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    bare.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
  const double ratio = median(filter) / median(bare);
  std::printf(
      "block list of %ld MiB: check+filter+count %.1f ms, bare pass %.1f ms, ratio %.2f (target <= 2)\n", mib,
      median(filter), median(bare), ratio);
  return sink == 0 ? 1 : 0;
}
