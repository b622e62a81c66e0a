// The Windows fault handler: a first vectored exception handler writes a
// block for every fatal exception code (it sees the exception before any
// handler of the program, so a fault that is caught and survived is written
// too), and the C runtime's SIGABRT handler writes one for an abort. The block
// holds the exception in words, the faulting thread's id, name and stack
// (unwound from the exception's CONTEXT) with its route label, and every
// other thread's id, name, route label and the instruction it was at. Only
// WriteFile and calls that neither allocate nor wait on the heap or the loader
// lock run inside the fault (module names come from the memory manager, not
// the loader); the handler then lets the exception go on, so the process ends
// as it would have.
//
// Another thread's full stack is not walked: the unwinder's function-table
// lookup takes a lock that the thread, suspended anywhere, may hold. Each
// other thread is suspended only while its registers are read (nothing else
// runs in between), which gives the instruction it was at; a thread that
// cannot be opened or suspended is listed without it.
#include <windows.h>
// after windows.h, which it needs
#include <psapi.h>
#include <tlhelp32.h>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "tavrin/platform/fault_writer.h"
#include "tavrin/platform/faults.h"
#include "win32_internal.h"

namespace tavrin::platform::win32 {

namespace {

constexpr int kMaxFrames = 64;

// ---- thread names -------------------------------------------------------------

struct NameSlot {
  std::atomic<DWORD> tid{0};
  char name[64] = {};
};
NameSlot g_names[512];

}  // namespace

void note_thread_name(std::uint32_t tid, std::string_view name) noexcept {
  NameSlot* slot = nullptr;
  for (auto& s : g_names) {
    if (s.tid.load() == tid) {
      slot = &s;
      break;
    }
  }
  for (auto& s : g_names) {
    if (slot) break;
    DWORD expected = 0;
    if (s.tid.compare_exchange_strong(expected, tid)) slot = &s;
  }
  if (!slot) return;  // the table is full: that thread shows no name
  std::size_t n = name.size() < sizeof slot->name - 1 ? name.size() : sizeof slot->name - 1;
  std::memcpy(slot->name, name.data(), n);
  slot->name[n] = '\0';
}

bool noted_thread_name(std::uint32_t tid, char* out, std::size_t size) noexcept {
  if (size == 0) return false;
  out[0] = '\0';
  for (auto& s : g_names) {
    if (s.tid.load() != tid) continue;
    std::size_t i = 0;
    for (; i + 1 < size && i < sizeof s.name && s.name[i]; ++i) out[i] = s.name[i];
    out[i] = '\0';
    return true;
  }
  return false;
}

// ---- route labels of every thread ----------------------------------------------

namespace {

struct LabelSlot {
  std::atomic<DWORD> tid{0};
  std::atomic<const char*> label{nullptr};
};
LabelSlot g_labels[512];
thread_local LabelSlot* t_label_slot = nullptr;

void set_label(const char* label) noexcept {
  if (!t_label_slot) {
    const DWORD tid = GetCurrentThreadId();
    // A slot a finished thread left under this id (ids are reused) is taken over.
    for (auto& s : g_labels)
      if (s.tid.load() == tid) t_label_slot = &s;
    for (auto& s : g_labels) {
      if (t_label_slot) break;
      DWORD expected = 0;
      if (s.tid.compare_exchange_strong(expected, tid)) t_label_slot = &s;
    }
    if (!t_label_slot) return;  // the table is full: that thread shows no label
  }
  t_label_slot->label.store(label);
}

const char* label_of(DWORD tid) noexcept {
  for (auto& s : g_labels)
    if (s.tid.load() == tid) return s.label.load();
  return nullptr;
}

std::atomic<HANDLE> g_file{nullptr};
std::atomic<Faults::ThreadLabel> g_label{nullptr};
std::atomic<DWORD> g_dumping{0};

std::mutex g_install;
PVOID g_veh = nullptr;
using SignalFn = void (*)(int);
SignalFn g_previous_abort = SIG_DFL;

std::size_t write_to_handle(std::uintptr_t handle, const char* data, std::size_t size) noexcept {
  DWORD written = 0;
  if (!WriteFile(reinterpret_cast<HANDLE>(handle), data, static_cast<DWORD>(size), &written, nullptr))
    return 0;
  return written;
}

// A fault block's text, written to a file handle.
class Out : public FaultWriter {
 public:
  explicit Out(HANDLE h) : FaultWriter(write_to_handle, reinterpret_cast<std::uintptr_t>(h)) {}
};

struct Kind {
  DWORD code;
  const char* words;
};
constexpr Kind kFatal[] = {
    {EXCEPTION_ACCESS_VIOLATION, "access violation"},
    {EXCEPTION_IN_PAGE_ERROR, "in-page error"},
    {EXCEPTION_ILLEGAL_INSTRUCTION, "illegal instruction"},
    {EXCEPTION_PRIV_INSTRUCTION, "privileged instruction"},
    {EXCEPTION_INT_DIVIDE_BY_ZERO, "integer divide by zero"},
    {EXCEPTION_INT_OVERFLOW, "integer overflow"},
    {EXCEPTION_FLT_DIVIDE_BY_ZERO, "floating-point divide by zero"},
    {EXCEPTION_FLT_OVERFLOW, "floating-point overflow"},
    {EXCEPTION_FLT_UNDERFLOW, "floating-point underflow"},
    {EXCEPTION_FLT_INVALID_OPERATION, "floating-point invalid operation"},
    {EXCEPTION_STACK_OVERFLOW, "stack overflow"},
    {EXCEPTION_DATATYPE_MISALIGNMENT, "datatype misalignment"},
    {EXCEPTION_ARRAY_BOUNDS_EXCEEDED, "array bounds exceeded"},
    {EXCEPTION_NONCONTINUABLE_EXCEPTION, "noncontinuable exception"},
    {0xC0000374, "heap corruption"},
};

const char* fatal_words(DWORD code) {
  for (const auto& k : kFatal)
    if (k.code == code) return k.words;
  return nullptr;
}

// "  #n 0x... in module+0x..." for one return address.
void write_frame(Out& out, int index, std::uintptr_t address) {
  out.s("  #").udec(static_cast<unsigned>(index)).s(" ").hex(address);
  // The image that holds the address, from the memory manager (VirtualQuery
  // and the mapped file's name): neither takes the loader lock, which a
  // faulting or suspended thread may hold.
  MEMORY_BASIC_INFORMATION mbi{};
  if (VirtualQuery(reinterpret_cast<LPCVOID>(address), &mbi, sizeof mbi) == sizeof mbi &&
      mbi.Type == MEM_IMAGE && mbi.AllocationBase) {
    wchar_t path[MAX_PATH];
    DWORD n = K32GetMappedFileNameW(GetCurrentProcess(), mbi.AllocationBase, path, MAX_PATH);
    const auto base = reinterpret_cast<std::uintptr_t>(mbi.AllocationBase);
    if (n > 0 && n < MAX_PATH) {
      path[n] = L'\0';
      const wchar_t* name = path;
      for (const wchar_t* p = path; *p; ++p)
        if (*p == L'\\' || *p == L'/') name = p + 1;
      out.s(" in ").wide_ascii(name).s("+").hex(address - base);
    } else {
      out.s(" in ").hex(base).s("+").hex(address - base);
    }
  }
  out.s("\n");
}

void write_thread_head(Out& out, const char* lead, DWORD tid) {
  char name[64];
  noted_thread_name(tid, name, sizeof name);
  out.s("\n").s(lead).s(" ").udec(tid).s(" \"").ascii(name).s("\"");
}

// The faulting thread: unwound from the exception's context where the
// unwinder knows how (x64), else from here.
void write_current(Out& out, const CONTEXT* context) {
  write_thread_head(out, "Current thread", GetCurrentThreadId());
  out.s(" (most recent call first):\n");
  int count = 0;
#if defined(_M_X64) || defined(__x86_64__)
  if (context) {
    CONTEXT c = *context;
    for (; count < kMaxFrames && c.Rip; ++count) {
      write_frame(out, count, static_cast<std::uintptr_t>(c.Rip));
      DWORD64 base = 0;
      PRUNTIME_FUNCTION fn = RtlLookupFunctionEntry(c.Rip, &base, nullptr);
      if (!fn) {  // a leaf function: the return address is on top of the stack
        c.Rip = *reinterpret_cast<DWORD64*>(c.Rsp);
        c.Rsp += 8;
        continue;
      }
      PVOID handler_data = nullptr;
      DWORD64 frame = 0;
      RtlVirtualUnwind(UNW_FLAG_NHANDLER, base, c.Rip, fn, &c, &handler_data, &frame, nullptr);
    }
  }
#else
  (void)context;
#endif
  if (count == 0) {
    void* frames[kMaxFrames];
    USHORT n = RtlCaptureStackBackTrace(0, kMaxFrames, frames, nullptr);
    for (; count < n; ++count) write_frame(out, count, reinterpret_cast<std::uintptr_t>(frames[count]));
  }
  if (count == 0) out.s("  (no stack)\n");
  if (auto label = g_label.load()) {
    if (const char* text = label(); text && *text) out.s("  ").ascii(text).s("\n");
  }
}

// Every other thread: its id, name and label, and the instruction it was at.
void write_others(Out& out) {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snap == INVALID_HANDLE_VALUE) {
    out.s("\n(the other threads could not be listed)\n");
    return;
  }
  THREADENTRY32 e{};
  e.dwSize = sizeof e;
  const DWORD me = GetCurrentProcessId(), self = GetCurrentThreadId();
  for (BOOL ok = Thread32First(snap, &e); ok; ok = Thread32Next(snap, &e)) {
    if (e.th32OwnerProcessID != me || e.th32ThreadID == self) continue;
    write_thread_head(out, "Thread", e.th32ThreadID);
    std::uintptr_t at = 0;
    if (HANDLE t = OpenThread(THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT, FALSE, e.th32ThreadID)) {
      if (SuspendThread(t) != static_cast<DWORD>(-1)) {
        CONTEXT c{};
        c.ContextFlags = CONTEXT_CONTROL;
#if defined(_M_X64) || defined(__x86_64__)
        if (GetThreadContext(t, &c)) at = static_cast<std::uintptr_t>(c.Rip);
#endif
        ResumeThread(t);
      }
      CloseHandle(t);
    }
    if (at) {
      out.s(" (the instruction it was at; its stack is not walked):\n");
      write_frame(out, 0, at);
    } else {
      out.s(" (stack not taken)\n");
    }
    if (const char* text = label_of(e.th32ThreadID); text && *text) out.s("  ").ascii(text).s("\n");
  }
  CloseHandle(snap);
}

void write_block(const char* marker, const char* words, const CONTEXT* context) {
  HANDLE file = g_file.load();
  if (!file) return;
  DWORD self = GetCurrentThreadId();
  DWORD expected = 0;
  Out out(file);
  if (!g_dumping.compare_exchange_strong(expected, self)) {
    // Another thread's block is being written (or this thread faulted inside
    // its own): only the first line.
    if (expected != self) out.s(marker).s(": ").s(words).s("\n");
    return;
  }
  out.s(marker).s(": ").s(words).s("\n");
  write_current(out, context);
  write_others(out);
  out.s("\n");
  out.flush();
  g_dumping.store(0);  // a survived fault leaves the handler ready for the next
}

LONG CALLBACK on_exception(EXCEPTION_POINTERS* info) {
  if (!info || !info->ExceptionRecord) return EXCEPTION_CONTINUE_SEARCH;
  const char* words = fatal_words(info->ExceptionRecord->ExceptionCode);
  if (!words) return EXCEPTION_CONTINUE_SEARCH;  // C++ exceptions, debug output, ...
  DWORD saved = GetLastError();
  write_block(fault_marker::native, words, info->ContextRecord);
  SetLastError(saved);
  return EXCEPTION_CONTINUE_SEARCH;
}

void on_abort(int sig) {
  write_block(fault_marker::runtime, "Aborted", nullptr);
  std::signal(sig, SIG_DFL);  // the runtime goes on to end the process
}

class Win32Faults final : public Faults {
 public:
  bool enable(const FileHandle& file, ThreadLabel label) override {
    std::lock_guard lock(g_install);
    HANDLE source = static_cast<HANDLE>(file_handle(file));
    if (source == INVALID_HANDLE_VALUE || !source) return false;
    HANDLE own = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), source, GetCurrentProcess(), &own, 0, FALSE,
                         DUPLICATE_SAME_ACCESS))
      return false;
    if (!g_veh) {
      g_veh = AddVectoredExceptionHandler(1, on_exception);
      if (!g_veh) {
        CloseHandle(own);
        return false;
      }
      SignalFn previous = std::signal(SIGABRT, on_abort);
      g_previous_abort = previous == SIG_ERR ? SIG_DFL : previous;
    }
    g_label.store(label);
    HANDLE old = g_file.exchange(own);
    if (old) CloseHandle(old);
    return true;
  }

  void set_thread_label(const char* label) noexcept override { set_label(label); }

  void disable() override {
    std::lock_guard lock(g_install);
    if (g_veh) {
      RemoveVectoredExceptionHandler(g_veh);
      g_veh = nullptr;
      std::signal(SIGABRT, g_previous_abort);
    }
    HANDLE old = g_file.exchange(nullptr);
    if (old) CloseHandle(old);
  }
};

}  // namespace

std::unique_ptr<Faults> make_faults() { return std::make_unique<Win32Faults>(); }

}  // namespace tavrin::platform::win32
