#include "core/throw_trace.h"

#include <unwind.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <typeinfo>

#if defined(TAVRIN_HAVE_LIBBACKTRACE)
// Names, files and lines from the program's own symbol and line tables.
#define BOOST_STACKTRACE_USE_BACKTRACE
#include <boost/stacktrace/frame.hpp>
#endif
#if !defined(_WIN32)
#include <dlfcn.h>
#endif

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TAVRIN_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define TAVRIN_ASAN 1
#endif
#if defined(TAVRIN_ASAN)
#include <sanitizer/asan_interface.h>
#endif

#if defined(_WIN32)
// The program's own image, as the linker places it (its PE headers).
extern "C" const unsigned char __ImageBase[];
#endif

namespace tavrin::core::throw_trace {
namespace {

constexpr std::size_t kFrames = 48;
constexpr std::size_t kKept = 4;

struct Thrown {
  const void* object;
  const std::type_info* type;
  std::uintptr_t frames[kFrames];
  std::size_t count;
};

// The last kKept throws of this thread. Plain data, zero at the start of every
// thread, so the first throw of a thread needs no constructor to run.
struct Ring {
  Thrown entries[kKept];
  std::size_t next;
};
thread_local Ring t_ring;

struct Walk {
  std::uintptr_t* out;
  std::size_t count;
  std::size_t skip;
};

_Unwind_Reason_Code step(_Unwind_Context* context, void* arg) {
  auto* walk = static_cast<Walk*>(arg);
  std::uintptr_t ip = _Unwind_GetIP(context);
  if (ip == 0) return _URC_END_OF_STACK;
  if (walk->skip > 0) {
    --walk->skip;
    return _URC_NO_REASON;
  }
  walk->out[walk->count++] = ip;
  return walk->count == kFrames ? _URC_END_OF_STACK : _URC_NO_REASON;
}

std::string hex(std::uintptr_t v) {
  char b[32];
  std::snprintf(b, sizeof b, "0x%llx", static_cast<unsigned long long>(v));
  return b;
}

// A frame without a name from the line tables: its address and, where it can
// be told, the module it lies in and its offset there (enough for addr2line).
std::string bare_frame(std::uintptr_t ip) {
  std::string line = hex(ip);
#if defined(_WIN32)
  const unsigned char* base = __ImageBase;
  std::uint32_t nt = 0, size = 0;
  std::memcpy(&nt, base + 0x3c, sizeof nt);              // e_lfanew
  std::memcpy(&size, base + nt + 24 + 56, sizeof size);  // OptionalHeader.SizeOfImage
  auto start = reinterpret_cast<std::uintptr_t>(base);
  if (ip >= start && ip < start + size) line += " (program+" + hex(ip - start) + ")";
#else
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(ip), &info) != 0 && info.dli_fname) {
    line += " in ";
    line += info.dli_fname;
    line += "+" + hex(ip - reinterpret_cast<std::uintptr_t>(info.dli_fbase));
  }
#endif
  return line;
}

std::string frame_text(std::uintptr_t ip) {
#if defined(TAVRIN_HAVE_LIBBACKTRACE)
  try {
    boost::stacktrace::frame frame(reinterpret_cast<boost::stacktrace::frame::native_frame_ptr_t>(ip));
    if (!frame.name().empty()) return boost::stacktrace::to_string(frame);
  } catch (...) {
  }
#endif
  return bare_frame(ip);
}

}  // namespace

// Called by the throw hook below for every exception thrown; records the
// stack of the throw. Never inlined, so the frames it skips are its own and
// the hook's.
[[gnu::noinline]] void record_throw(const void* object, const std::type_info* type) noexcept {
  Ring& ring = t_ring;
  Thrown& slot = ring.entries[ring.next % kKept];
  ring.next = (ring.next + 1) % kKept;
  slot.object = object;
  slot.type = type;
  Walk walk{slot.frames, 0, 2};
  _Unwind_Backtrace(&step, &walk);
  slot.count = walk.count;
}

bool available() noexcept {
#if defined(__GLIBCXX__) && (defined(__linux__) || defined(_WIN32))
  return true;
#else
  return false;
#endif
}

std::string stack_of(std::exception_ptr e) noexcept {
  try {
    if (!e) return {};
    const void* object = nullptr;
    const std::type_info* type = nullptr;
    // rethrow_exception raises the same object again without a new throw
    // record; the reference caught is the thrown object's.
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      object = dynamic_cast<const void*>(&ex);
      type = &typeid(ex);
    } catch (...) {
      return {};
    }
    const Ring& ring = t_ring;
    for (std::size_t back = 1; back <= kKept; ++back) {
      const Thrown& t = ring.entries[(ring.next + kKept - back) % kKept];
      if (t.count == 0 || t.object != object || t.type == nullptr || *t.type != *type) continue;
      std::string text;
      for (std::size_t i = 0; i < t.count; ++i) {
        if (i) text += '\n';
        text += "  #" + std::to_string(i) + " " + frame_text(t.frames[i]);
      }
      return text;
    }
  } catch (...) {
  }
  return {};
}

}  // namespace tavrin::core::throw_trace

// ---- The throw hook ---------------------------------------------------------
// The names below are the C++ runtime's (the Itanium C++ ABI), not ours.

#if defined(__GLIBCXX__) && defined(__linux__)
// The program's own definition comes before the runtime's, for the runtime's
// own throws too (an out_of_range from inside libstdc++); it forwards to the
// next definition, the sanitizer's or the runtime's.
extern "C" [[noreturn]] void __cxa_throw(void* object, std::type_info* type, void (*destroy)(void*)) {
  tavrin::core::throw_trace::record_throw(object, type);
  using Throw = void (*)(void*, std::type_info*, void (*)(void*));
  static const Throw next = reinterpret_cast<Throw>(::dlsym(RTLD_NEXT, "__cxa_throw"));
  if (next == nullptr) std::abort();
#if defined(TAVRIN_ASAN)
  // The frames between here and the handler are left without their epilogues.
  __asan_handle_no_return();
#endif
  next(object, type, destroy);
  std::abort();  // never reached: the runtime's throw does not return
}
#elif defined(__GLIBCXX__) && defined(_WIN32)
// The Windows program is linked statically with --wrap=__cxa_throw: every
// throw, the runtime's own included, comes here first.
extern "C" [[noreturn]] void __real___cxa_throw(void* object, std::type_info* type, void (*destroy)(void*));
extern "C" [[noreturn]] void __wrap___cxa_throw(void* object, std::type_info* type, void (*destroy)(void*)) {
  tavrin::core::throw_trace::record_throw(object, type);
  __real___cxa_throw(object, type, destroy);
}
#endif
