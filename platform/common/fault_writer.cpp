#include "tavrin/platform/fault_writer.h"

namespace tavrin::platform {

FaultWriter& FaultWriter::s(const char* text) noexcept {
  for (; text && *text; ++text) c(*text);
  return *this;
}

FaultWriter& FaultWriter::ascii(const char* text) noexcept {
  for (; text && *text; ++text) {
    auto u = static_cast<unsigned char>(*text);
    if (u < 0x80)
      c(u >= 0x20 ? *text : '?');
    else if ((u & 0xC0) != 0x80)
      c('?');
  }
  return *this;
}

FaultWriter& FaultWriter::wide_ascii(const wchar_t* text) noexcept {
  for (; text && *text; ++text) {
    if (*text >= 0xDC00 && *text <= 0xDFFF) continue;  // the second half of a pair
    c(*text >= 0x20 && *text < 0x80 ? static_cast<char>(*text) : '?');
  }
  return *this;
}

FaultWriter& FaultWriter::dec(long long v) noexcept {
  if (v < 0) {
    c('-');
    return udec(0ULL - static_cast<unsigned long long>(v));
  }
  return udec(static_cast<unsigned long long>(v));
}

FaultWriter& FaultWriter::udec(unsigned long long v) noexcept {
  char b[24];
  int n = 0;
  do {
    b[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v);
  while (n) c(b[--n]);
  return *this;
}

FaultWriter& FaultWriter::hex(std::uintptr_t v, int min_digits) noexcept {
  static constexpr char d[] = "0123456789abcdef";
  char b[2 * sizeof v];
  int n = 0;
  do {
    b[n++] = d[v & 15];
    v >>= 4;
  } while ((v || n < min_digits) && n < static_cast<int>(sizeof b));
  s("0x");
  while (n) c(b[--n]);
  return *this;
}

void FaultWriter::flush() noexcept {
  std::size_t off = 0;
  while (off < len_) {
    const std::size_t n = sink_(target_, buf_ + off, len_ - off);
    if (n == 0) break;
    off += n;
  }
  len_ = 0;
}

}  // namespace tavrin::platform
