// Internal to the win32 backend: COM interfaces and BSTRs released on every path.
#pragma once

#include <windows.h>
// After windows.h, which they build on.
#include <oleauto.h>

#include <string>

#include "win32_internal.h"

namespace tavrin::platform::win32 {

// Releases a COM interface on every path.
template <class T>
class Com {
 public:
  Com() = default;
  ~Com() {
    if (p_) p_->Release();
  }
  Com(const Com&) = delete;
  Com& operator=(const Com&) = delete;
  T** out() { return &p_; }
  T* operator->() const { return p_; }
  T* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

class Bstr {
 public:
  explicit Bstr(const std::string& s) : b_(SysAllocString(wide(s).c_str())) {}
  ~Bstr() { SysFreeString(b_); }
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  Bstr() = default;
  BSTR get() const { return b_; }
  BSTR* out() { return &b_; }
  std::string text() const { return b_ ? narrow(b_, SysStringLen(b_)) : std::string(); }

 private:
  BSTR b_ = nullptr;
};

}  // namespace tavrin::platform::win32
