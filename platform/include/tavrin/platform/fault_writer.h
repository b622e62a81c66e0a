// The text of a fault block, written from inside the fault: the Faults
// facility's handlers (a signal handler on the sim's host, a vectored
// exception handler on Windows) gather their lines in a fixed buffer of this
// writer and hand them to the backend's raw write when it fills and at the
// end. Nothing here locks, allocates or calls the C library, so it stays
// async-signal-safe and safe with the loader lock held by a faulting thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavrin::platform {

class FaultWriter {
 public:
  // Writes up to `size` bytes at `data` to `target` (a descriptor, a handle)
  // with one raw call; answers how many were written, 0 when no more can be.
  using Sink = std::size_t (*)(std::uintptr_t target, const char* data, std::size_t size) noexcept;

  FaultWriter(Sink sink, std::uintptr_t target) noexcept : sink_(sink), target_(target) {}
  ~FaultWriter() { flush(); }
  FaultWriter(const FaultWriter&) = delete;
  FaultWriter& operator=(const FaultWriter&) = delete;

  // The text as it is.
  FaultWriter& s(const char* text) noexcept;
  // ASCII only: a control character or each character outside ASCII (a
  // UTF-8 sequence) becomes one "?".
  FaultWriter& ascii(const char* text) noexcept;
  // The same for UTF-16 text (a surrogate pair is one character).
  FaultWriter& wide_ascii(const wchar_t* text) noexcept;
  // Decimal, signed and unsigned.
  FaultWriter& dec(long long v) noexcept;
  FaultWriter& udec(unsigned long long v) noexcept;
  // "0x" and lower-case hex digits, at least `min_digits` of them.
  FaultWriter& hex(std::uintptr_t v, int min_digits = 1) noexcept;

  // Hands what is gathered to the sink (until it takes no more).
  void flush() noexcept;

 private:
  void c(char ch) noexcept {
    if (len_ == sizeof buf_) flush();
    buf_[len_++] = ch;
  }

  Sink sink_;
  std::uintptr_t target_;
  char buf_[512];
  std::size_t len_ = 0;
};

}  // namespace tavrin::platform
