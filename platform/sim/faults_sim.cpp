// The sim's fault handler is a real one: the simulated PC runs as a host
// process, so a native fault in it is a host signal. SIGSEGV, SIGBUS, SIGFPE,
// SIGILL and SIGABRT are caught on an alternate signal stack; the faulting
// thread writes the block's marker and its own stack, then asks every other
// thread of the process, one at a time, to write its own (a dedicated
// real-time signal, with a bounded wait for each), and finally puts the
// default action back and raises the signal again, so the process still dies
// of it. Everything inside the fault is async-signal-safe: raw system calls,
// no lock, no allocation (the unwinder is loaded once at enable()).
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "host_access.h"
#include "sim_context.h"
#include "tavrin/platform/fault_writer.h"
#include "tavrin/platform/faults.h"

namespace tavrin::platform::sim {

namespace {

constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr int kMaxFrames = 64;
constexpr long kAnswerWaitMs = 1000;  // for a thread to start its dump
constexpr long kDumpWaitMs = 3000;    // for a started dump to finish
constexpr long kOtherFaultWaitMs = 10000;

// Chosen once at install; SIGRTMIN is only known at run time.
int dump_signal() { return SIGRTMIN + 4; }

std::atomic<int> g_fd{-1};
std::atomic<Faults::ThreadLabel> g_label{nullptr};
std::atomic<int> g_dumping_tid{0};  // the thread writing the block, 0 when none

// The other-thread handshake: the dumper names one thread at a time.
enum : int { kIdle, kRequested, kDumping, kDone, kAbandoned };
std::atomic<int> g_target{0};
std::atomic<int> g_reply{kIdle};

// Install state, touched only under g_install (never inside a fault).
std::mutex g_install;
bool g_installed = false;
struct sigaction g_previous[sizeof kFaultSignals / sizeof kFaultSignals[0]];
struct sigaction g_previous_dump;
alignas(16) char g_altstack[1 << 16];

int tid() { return static_cast<int>(::syscall(SYS_gettid)); }
int pid() { return static_cast<int>(::syscall(SYS_getpid)); }

void sleep_ms(long ms) {
  struct timespec ts {
    ms / 1000, (ms % 1000) * 1000000L
  };
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// ---- async-signal-safe writing ------------------------------------------------

std::size_t write_to_fd(std::uintptr_t fd, const char* data, std::size_t size) noexcept {
  for (;;) {
    ssize_t w = ::write(static_cast<int>(fd), data, size);
    if (w < 0 && errno == EINTR) continue;
    return w > 0 ? static_cast<std::size_t>(w) : 0;
  }
}

// A fault block's text, written to a host descriptor.
class Out : public FaultWriter {
 public:
  explicit Out(int fd) : FaultWriter(write_to_fd, static_cast<std::uintptr_t>(fd)) {}
};

// The kernel's short name of a thread, from /proc with raw calls.
void host_thread_name(int thread, char* out, std::size_t size) {
  out[0] = '\0';
  char path[64] = "/proc/self/task/";
  std::size_t n = std::strlen(path);
  char digits[16];
  int k = 0;
  for (int v = thread; v > 0 && k < 15; v /= 10) digits[k++] = static_cast<char>('0' + v % 10);
  while (k) path[n++] = digits[--k];
  std::memcpy(path + n, "/comm", 6);
  int fd = static_cast<int>(::syscall(SYS_openat, AT_FDCWD, path, O_RDONLY | O_CLOEXEC));
  if (fd < 0) return;
  ssize_t r = ::read(fd, out, size - 1);
  ::close(fd);
  if (r <= 0) return;
  out[r] = '\0';
  if (out[r - 1] == '\n') out[r - 1] = '\0';
}

const char* fault_kind(int sig, const siginfo_t* info) {
  switch (sig) {
    case SIGSEGV:
      return "access violation";
    case SIGBUS:
      return "in-page error";
    case SIGILL:
      return "illegal instruction";
    case SIGFPE:
      switch (info ? info->si_code : 0) {
        case FPE_INTDIV:
          return "integer divide by zero";
        case FPE_INTOVF:
          return "integer overflow";
        case FPE_FLTDIV:
          return "floating-point divide by zero";
        case FPE_FLTOVF:
          return "floating-point overflow";
        case FPE_FLTUND:
          return "floating-point underflow";
        case FPE_FLTRES:
          return "floating-point inexact result";
        case FPE_FLTINV:
          return "floating-point invalid operation";
        default:
          return "arithmetic fault";
      }
    default:
      return "unknown exception";
  }
}

const char* signal_name(int sig) {
  switch (sig) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGFPE:
      return "SIGFPE";
    case SIGILL:
      return "SIGILL";
    case SIGABRT:
      return "SIGABRT";
    default:
      return "signal";
  }
}

void write_marker(int fd, int sig, const siginfo_t* info) {
  Out out(fd);
  if (sig == SIGABRT) {
    out.s(fault_marker::runtime).s(": Aborted\n");
    return;
  }
  out.s(fault_marker::native).s(": ").s(fault_kind(sig, info)).s("\n");
  out.s("(")
      .s(signal_name(sig))
      .s(" at address ")
      .hex(reinterpret_cast<std::uintptr_t>(info ? info->si_addr : nullptr))
      .s(")\n");
}

// One thread's entry, written by that thread for itself: its id, its name,
// its stack (most recent call first) and its label.
void write_self(int fd, const char* lead) {
  int self = tid();
  const char* name = current_thread_description_raw();
  char host_name[32];
  if (!name || !*name) {
    host_thread_name(self, host_name, sizeof host_name);
    name = host_name;
  }
  void* frames[kMaxFrames];
  int count = ::backtrace(frames, kMaxFrames);
  Out out(fd);
  out.s("\n").s(lead).s(" ").dec(self).s(" \"").ascii(name).s("\" (most recent call first):\n");
  for (int i = 0; i < count; ++i) {
    auto address = reinterpret_cast<std::uintptr_t>(frames[i]);
    out.s("  #").dec(i).s(" ").hex(address);
    Dl_info where{};
    if (::dladdr(frames[i], &where) != 0 && where.dli_fname) {
      out.s(" in ").ascii(where.dli_fname);
      if (where.dli_sname && where.dli_saddr)
        out.s("(")
            .ascii(where.dli_sname)
            .s("+")
            .hex(address - reinterpret_cast<std::uintptr_t>(where.dli_saddr))
            .s(")");
      else if (where.dli_fbase)
        out.s("(+").hex(address - reinterpret_cast<std::uintptr_t>(where.dli_fbase)).s(")");
    }
    out.s("\n");
  }
  if (count <= 0) out.s("  (no stack)\n");
  if (auto label = g_label.load()) {
    if (const char* text = label(); text && *text) out.s("  ").ascii(text).s("\n");
  }
}

bool wait_for(std::atomic<int>& value, int unwanted, long ms) {
  for (long waited = 0; value.load() == unwanted; ++waited) {
    if (waited >= ms) return false;
    sleep_ms(1);
  }
  return true;
}

// Asks each other thread of the process to write its entry, one at a time.
void dump_others(int fd, int self) {
  int dir = static_cast<int>(
      ::syscall(SYS_openat, AT_FDCWD, "/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir < 0) {
    Out(fd).s("\n(the other threads could not be listed)\n");
    return;
  }
  alignas(8) char buf[4096];
  for (;;) {
    long n = ::syscall(SYS_getdents64, dir, buf, sizeof buf);
    if (n <= 0) break;
    for (long off = 0; off < n;) {
      struct Entry {
        std::uint64_t ino;
        std::int64_t off;
        unsigned short reclen;
        unsigned char type;
        char name[1];
      };
      const auto* e = reinterpret_cast<const Entry*>(buf + off);
      off += e->reclen;
      int thread = 0;
      bool number = e->name[0] != '\0';
      for (const char* p = e->name; *p; ++p) {
        if (*p < '0' || *p > '9') number = false;
        thread = thread * 10 + (*p - '0');
      }
      if (!number || thread == self) continue;
      g_reply.store(kRequested);
      g_target.store(thread);
      bool answered = ::syscall(SYS_tgkill, pid(), thread, dump_signal()) == 0 &&
                      wait_for(g_reply, kRequested, kAnswerWaitMs);
      if (!answered) {
        int expected = kRequested;
        if (g_reply.compare_exchange_strong(expected, kAbandoned)) {
          char name[32];
          host_thread_name(thread, name, sizeof name);
          Out(fd).s("\nThread ").dec(thread).s(" \"").ascii(name).s("\" (did not answer; no stack)\n");
        } else {
          answered = true;  // it started just now
        }
      }
      if (answered) wait_for(g_reply, kDumping, kDumpWaitMs);
      g_target.store(0);
    }
  }
  ::close(dir);
}

void on_dump_request(int, siginfo_t*, void*) {
  int saved = errno;
  int fd = g_fd.load();
  if (fd >= 0 && g_target.load() == tid()) {
    int expected = kRequested;
    if (g_reply.compare_exchange_strong(expected, kDumping)) {
      write_self(fd, "Thread");
      g_reply.store(kDone);
    }
  }
  errno = saved;
}

void on_fault(int sig, siginfo_t* info, void*) {
  int saved = errno;
  int self = tid();
  int fd = g_fd.load();
  if (fd >= 0) {
    int expected = 0;
    if (g_dumping_tid.compare_exchange_strong(expected, self)) {
      write_marker(fd, sig, info);
      write_self(fd, "Current thread");
      dump_others(fd, self);
      Out(fd).s("\n");
    } else if (expected != self) {
      // Another thread's block is being written: add only the first line and
      // give that thread time to finish before this fault ends the process.
      write_marker(fd, sig, info);
      sleep_ms(kOtherFaultWaitMs);
    }
  }
  // The default action, raised again: the process dies of the signal. A fault
  // of the hardware also repeats when the instruction runs again.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  ::syscall(SYS_tgkill, pid(), self, sig);
  errno = saved;
}

// An O_APPEND descriptor of its own on the file behind `file`: the sim writes
// at positions it keeps itself, and this one must outlive the handle.
int own_append_fd(const FileHandle& file) {
  int host = host_fd_of(file);
  if (host < 0) return -1;
  char path[64] = "/proc/self/fd/";
  std::size_t n = std::strlen(path);
  char digits[16];
  int k = 0;
  for (int v = host; k < 15; v /= 10) {
    digits[k++] = static_cast<char>('0' + v % 10);
    if (v < 10) break;
  }
  while (k) path[n++] = digits[--k];
  path[n] = '\0';
  return ::open(path, O_WRONLY | O_APPEND | O_CLOEXEC);
}

bool install_locked() {
  // The faulting thread's handler may run on a stack that overflowed; the
  // enabling thread gets an alternate stack unless it has one already.
  stack_t current{};
  if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE)) {
    stack_t alt{};
    alt.ss_sp = g_altstack;
    alt.ss_size = sizeof g_altstack;
    ::sigaltstack(&alt, nullptr);
  }
  // Loads the unwinder now: its first use allocates, which a fault must not.
  void* warm[4];
  ::backtrace(warm, 4);
  Dl_info info{};
  ::dladdr(reinterpret_cast<void*>(&on_fault), &info);

  struct sigaction act {};
  act.sa_sigaction = on_fault;
  act.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&act.sa_mask);
  struct sigaction dump {};
  dump.sa_sigaction = on_dump_request;
  dump.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
  sigemptyset(&dump.sa_mask);
  if (::sigaction(dump_signal(), &dump, &g_previous_dump) != 0) return false;
  std::size_t done = 0;
  for (; done < std::size(kFaultSignals); ++done)
    if (::sigaction(kFaultSignals[done], &act, &g_previous[done]) != 0) break;
  if (done == std::size(kFaultSignals)) return true;
  while (done-- > 0) ::sigaction(kFaultSignals[done], &g_previous[done], nullptr);
  ::sigaction(dump_signal(), &g_previous_dump, nullptr);
  return false;
}

class SimFaults final : public platform::Faults {
 public:
  // Every thread writes its own label with its own stack (ThreadLabel).
  void set_thread_label(const char*) noexcept override {}

  bool enable(const FileHandle& file, ThreadLabel label) override {
    std::lock_guard lock(g_install);
    int fd = own_append_fd(file);
    if (fd < 0) return false;
    if (!g_installed && !install_locked()) {
      ::close(fd);
      return false;
    }
    g_installed = true;
    g_label.store(label);
    int old = g_fd.exchange(fd);
    if (old >= 0) ::close(old);
    return true;
  }

  void disable() override {
    std::lock_guard lock(g_install);
    if (g_installed) {
      for (std::size_t i = 0; i < std::size(kFaultSignals); ++i)
        ::sigaction(kFaultSignals[i], &g_previous[i], nullptr);
      ::sigaction(dump_signal(), &g_previous_dump, nullptr);
      g_installed = false;
    }
    int old = g_fd.exchange(-1);
    if (old >= 0) ::close(old);
  }
};

}  // namespace

std::unique_ptr<platform::Faults> make_faults(std::shared_ptr<SimContext>) {
  return std::make_unique<SimFaults>();
}

}  // namespace tavrin::platform::sim
