// The sim's figures of one process and the native process snapshot built from
// them: SYSTEM_PROCESS_INFORMATION entries in the 64-bit layout, each a 256-byte
// head, its SYSTEM_THREAD_INFORMATION records and its image name, chained by
// NextEntryOffset in the caller's buffer.
#include "process_facts.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "le_bytes.h"
#include "sim_context.h"
#include "sim_tools.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/utf16.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::platform::sim {

namespace {

using nlohmann::json;

constexpr std::uint64_t kMiB = 1048576;

std::int64_t monotonic_now_ns() {
  return platform::installed() && platform::current().clock ? platform::clock().monotonic_ns() : 0;
}

// The whole text of a small /proc file in `buf` (NUL-terminated), read in
// one read as the kernel renders it at once; nothing when it cannot be read.
// A stream per file cost several times the read, and a snapshot reads a few
// of each host process on every call.
std::optional<std::string_view> read_proc_text(const std::string& path, char* buf, std::size_t size) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  const ssize_t n = ::read(fd, buf, size - 1);
  ::close(fd);
  if (n < 0) return std::nullopt;
  buf[n] = '\0';
  return std::string_view(buf, static_cast<std::size_t>(n));
}

// What <proc>/status says of the peak sizes ("VmPeak:   123 kB", "VmHWM:", in
// bytes) and of the thread count ("Threads:"), from one read of the file.
struct StatusFigures {
  std::uint64_t vm_peak = 0;
  std::uint64_t vm_hwm = 0;
  std::uint32_t threads = 0;
};

// One line of a status file into `f`; true when it was one of the three.
bool note_status_line(const char* line, StatusFigures& f) {
  if (std::strncmp(line, "VmPeak:", 7) == 0) {
    f.vm_peak = std::strtoull(line + 7, nullptr, 10) * 1024;
  } else if (std::strncmp(line, "VmHWM:", 6) == 0) {
    f.vm_hwm = std::strtoull(line + 6, nullptr, 10) * 1024;
  } else if (std::strncmp(line, "Threads:", 8) == 0) {
    f.threads = static_cast<std::uint32_t>(std::strtoul(line + 8, nullptr, 10));
  } else {
    return false;
  }
  return true;
}

// The three figures of a status file's text.
StatusFigures status_figures_of(const char* text) {
  StatusFigures f;
  int found = 0;
  for (const char* line = text; found < 3 && *line != '\0';) {
    if (note_status_line(line, f)) ++found;
    const char* end = std::strchr(line, '\n');
    if (end == nullptr) break;
    line = end + 1;
  }
  return f;
}

// One counter of an io file ("rchar: 123" a line) into `io`.
void note_io_counter(std::string_view key, std::uint64_t v, ProcessIoCounters& io) {
  if (key == "rchar:") io.read_transfer_count = v;
  if (key == "wchar:") io.write_transfer_count = v;
  if (key == "syscr:") io.read_operation_count = v;
  if (key == "syscw:") io.write_operation_count = v;
}

// The counters of an io file's text ("rchar: 123" a line).
void io_counters_of(const char* text, ProcessIoCounters& io) {
  for (const char* line = text; *line != '\0';) {
    const char* colon = std::strchr(line, ':');
    if (colon == nullptr) break;
    char* end = nullptr;
    const std::uint64_t v = std::strtoull(colon + 1, &end, 10);
    note_io_counter(std::string_view(line, static_cast<std::size_t>(colon + 1 - line)), v, io);
    const char* next = std::strchr(end, '\n');
    if (next == nullptr) break;
    line = next + 1;
  }
}

// This process's own /proc files that its counter calls read on every call
// (a meter asks for its own memory and I/O counters a few times a second):
// kept open, and read from their start each time, as the kernel renders them
// afresh on every read. A call then costs one read, where opening the file
// by its path and reading it through a stream cost several times that: work
// of the simulated PC, not of the program (on Windows each counter is one
// kernel query). Opened by a process's first call; a forked child, whose
// inherited copies would describe its parent, reads its own by path.
struct KeptSelfFile {
  const char* path;
  std::atomic<int> fd{-1};
  std::atomic<pid_t> of{0};
};
KeptSelfFile kept_self_status{"/proc/self/status"};
KeptSelfFile kept_self_statm{"/proc/self/statm"};
KeptSelfFile kept_self_io{"/proc/self/io"};

KeptSelfFile kept_self_fds{"/proc/self/fd"};

// The kept file's descriptor, opened by the process's first call; -1 when it
// cannot be kept (a forked child's inherited copy describes its parent).
int kept_self_fd(KeptSelfFile& f, int flags) {
  const pid_t self = ::getpid();
  int fd = f.fd.load(std::memory_order_acquire);
  if (fd < 0) {
    const int opened = ::open(f.path, flags | O_CLOEXEC);
    if (opened < 0) return -1;
    f.of.store(self, std::memory_order_relaxed);
    if (f.fd.compare_exchange_strong(fd, opened, std::memory_order_acq_rel)) {
      fd = opened;
    } else {
      ::close(opened);  // another thread kept its own first
    }
  }
  return f.of.load(std::memory_order_relaxed) == self ? fd : -1;
}

// The whole text of a kept file in `buf` (NUL-terminated), or nothing when
// it cannot be kept or read: the caller then reads the file by its path.
std::optional<std::string_view> read_kept_self(KeptSelfFile& f, char* buf, std::size_t size) {
  const int fd = kept_self_fd(f, O_RDONLY);
  if (fd < 0) return std::nullopt;
  const ssize_t n = ::pread(fd, buf, size - 1, 0);
  if (n <= 0) return std::nullopt;
  buf[n] = '\0';
  return std::string_view(buf, static_cast<std::size_t>(n));
}

// The /proc files of the other host processes on the root (the tools the
// program started, a helper it runs), which a snapshot reads on every call
// and a handle's wait and counters read again: kept open, and read from
// their start each time, as the kernel renders them afresh on every read.
// Opening one by its path cost several times its read (far more when the
// caller has just woken), work of the simulated PC, not of the program (on
// Windows the snapshot is one kernel query). A kept file stays the process
// it was opened on: once that process is gone (reaped) its reads fail, and
// the pid's files are opened anew by path, so a later process under the same
// pid is read as a fresh open would read it. Read under the lock, so that a
// file is never closed while another thread reads it. A forked child reads
// by path: the lock may have been held when it was forked.
enum class HostFile : std::size_t { stat, status, statm, io, fd_dir };
constexpr std::size_t kHostFiles = 5;
constexpr std::size_t kKeptHostProcesses = 16;

class KeptHostFiles {
 public:
  // The text of `file` of process `pid` in `buf` (NUL-terminated), as one
  // read of it by path would give it; nothing when it cannot be read.
  std::optional<std::string_view> read(std::uint32_t pid, HostFile file, char* buf, std::size_t size) {
    if (!mine()) return read_proc_text(path_of(pid, file), buf, size);
    std::lock_guard lock(mu_);
    for (int attempt = 0; attempt < 2; ++attempt) {
      const int fd = open_in(pid, file);
      if (fd < 0) return std::nullopt;
      const ssize_t n = ::pread(fd, buf, size - 1, 0);
      if (n >= 0) {
        buf[n] = '\0';
        return std::string_view(buf, static_cast<std::size_t>(n));
      }
      drop(pid);  // the process it was opened on is gone: open the pid anew
    }
    return std::nullopt;
  }

  // The open files of process `pid` as its fd folder's size gives them; 0
  // when the kernel gives no size (the caller then lists the folder).
  std::uint32_t fd_count(std::uint32_t pid) {
    if (!mine()) return 0;
    std::lock_guard lock(mu_);
    for (int attempt = 0; attempt < 2; ++attempt) {
      const int fd = open_in(pid, HostFile::fd_dir);
      if (fd < 0) return 0;
      struct stat st {};
      if (::fstat(fd, &st) == 0) return st.st_size > 0 ? static_cast<std::uint32_t>(st.st_size) : 0;
      drop(pid);
    }
    return 0;
  }

 private:
  struct Entry {
    std::uint32_t pid = 0;
    std::array<int, kHostFiles> fd{-1, -1, -1, -1, -1};
    std::uint64_t used = 0;
  };

  static std::string path_of(std::uint32_t pid, HostFile file) {
    static constexpr const char* kNames[kHostFiles] = {"stat", "status", "statm", "io", "fd"};
    return "/proc/" + std::to_string(pid) + "/" + kNames[static_cast<std::size_t>(file)];
  }

  bool mine() {
    const pid_t self = ::getpid();
    pid_t owner = owner_.load(std::memory_order_acquire);
    if (owner == 0 && owner_.compare_exchange_strong(owner, self, std::memory_order_acq_rel)) return true;
    return owner == self;
  }

  // The entry of `pid`, made (the least recently used one given up) when
  // there is none.
  Entry& entry(std::uint32_t pid) {
    ++clock_;
    for (Entry& e : entries_)
      if (e.pid == pid) {
        e.used = clock_;
        return e;
      }
    if (entries_.size() >= kKeptHostProcesses) {
      auto oldest = std::min_element(entries_.begin(), entries_.end(),
                                     [](const Entry& a, const Entry& b) { return a.used < b.used; });
      close_all(*oldest);
      entries_.erase(oldest);
    }
    Entry e;
    e.pid = pid;
    e.used = clock_;
    entries_.push_back(e);
    return entries_.back();
  }

  // The kept file, opened by its path when it is not kept yet; -1 when it
  // cannot be opened (a pid with none of its files kept is not remembered).
  int open_in(std::uint32_t pid, HostFile file) {
    Entry& e = entry(pid);
    int& fd = e.fd[static_cast<std::size_t>(file)];
    if (fd < 0) {
      const int flags = O_RDONLY | O_CLOEXEC | (file == HostFile::fd_dir ? O_DIRECTORY : 0);
      fd = ::open(path_of(pid, file).c_str(), flags);
      if (fd < 0 && std::all_of(e.fd.begin(), e.fd.end(), [](int f) { return f < 0; })) {
        drop(pid);
        return -1;
      }
    }
    return fd;
  }

  static void close_all(Entry& e) {
    for (int& fd : e.fd)
      if (fd >= 0) {
        ::close(fd);
        fd = -1;
      }
  }

  void drop(std::uint32_t pid) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
      if (it->pid == pid) {
        close_all(*it);
        entries_.erase(it);
        return;
      }
  }

  std::mutex mu_;
  std::vector<Entry> entries_;
  std::uint64_t clock_ = 0;
  std::atomic<pid_t> owner_{0};
};

KeptHostFiles& kept_host_files() {
  static KeptHostFiles* files = new KeptHostFiles();  // never destroyed: threads may read at exit
  return *files;
}

// The status figures of <proc>; this process's from its kept status file,
// another's from its kept one.
StatusFigures status_figures(std::uint32_t pid, const std::string& proc, bool self) {
  char buf[8192];
  std::optional<std::string_view> text = self
                                             ? read_kept_self(kept_self_status, buf, sizeof buf)
                                             : kept_host_files().read(pid, HostFile::status, buf, sizeof buf);
  if (!text && self) text = read_proc_text(proc + "/status", buf, sizeof buf);
  return text ? status_figures_of(buf) : StatusFigures{};
}

// The open files of a process, from its <proc>/fd folder. The kernel gives
// their number as the folder's size (as the listing, with the folder itself
// open, would count them), so listing every entry is only the fallback of a
// kernel that does not: a listing builds an entry per open file, the most
// costly part of a snapshot of the program's own process.
std::uint32_t entries_in(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 0;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    ::close(fd);
    return static_cast<std::uint32_t>(st.st_size);
  }
  std::uint32_t n = 0;
  if (DIR* d = ::fdopendir(fd)) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);  // closes fd
  } else {
    ::close(fd);
  }
  return n;
}

// This process's open files as its kept fd folder's size gives them (the
// folder open while it is read, as a listing would count it); 0 when the
// kernel gives no size.
std::uint32_t self_fd_count() {
  const int fd = kept_self_fd(kept_self_fds, O_RDONLY | O_DIRECTORY);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_size <= 0) return 0;
  return static_cast<std::uint32_t>(st.st_size);
}

// The host's boot time, seconds since 1970, and its clock ticks per second.
std::uint64_t host_boot_seconds() {
  static const std::uint64_t boot = [] {
    std::ifstream proc_stat("/proc/stat");
    for (std::string key; proc_stat >> key;) {
      if (key == "btime") {
        std::uint64_t b = 0;
        proc_stat >> b;
        return b;
      }
    }
    return std::uint64_t{0};
  }();
  return boot;
}

// When this process started, as FILETIME ticks (fixed for its life; a forked
// child, another process, reads its own).
std::uint64_t self_creation() {
  static std::atomic<std::uint64_t> ticks{0};
  static std::atomic<pid_t> of{0};
  const pid_t self = ::getpid();
  if (of.load() != self) {
    const std::uint64_t at = host_creation_filetime(host_stat(static_cast<std::uint32_t>(self)).start);
    ticks.store(at ? at : static_cast<std::uint64_t>(filetime_now()));
    of.store(self);
  }
  return ticks.load();
}

// --- the byte layout ------------------------------------------------------------------

constexpr std::size_t kHead = 256;
constexpr std::size_t kThread = 80;

std::size_t entry_size(const ProcessFacts& p, const std::u16string& name) {
  std::size_t n = kHead + p.threads * kThread + (name.size() + 1) * 2;
  return (n + 7) & ~std::size_t{7};
}

void write_entry(std::uint8_t* base, std::size_t off, const ProcessFacts& p, const std::u16string& name,
                 std::uint32_t next) {
  std::uint8_t* e = base + off;
  put32(e, 0, next);
  put32(e, 4, p.threads);
  put64(e, 8, p.private_bytes);
  put32(e, 20, p.threads);
  put64(e, 24, (p.kernel + p.user) * 300);  // cycles at 3 GHz
  put64(e, 32, p.created);
  put64(e, 40, p.user);
  put64(e, 48, p.kernel);
  const std::size_t name_off = off + kHead + p.threads * kThread;
  if (!name.empty()) {
    put16(e, 56, static_cast<std::uint16_t>(name.size() * 2));
    put16(e, 58, static_cast<std::uint16_t>(name.size() * 2 + 2));
    put64(e, 64, reinterpret_cast<std::uintptr_t>(base + name_off));
    std::memcpy(base + name_off, name.data(), name.size() * 2);
  }
  put32(e, 72, static_cast<std::uint32_t>(p.base_priority));
  put64(e, 80, p.pid);
  put64(e, 88, p.ppid);
  put32(e, 96, p.handles);
  put32(e, 100, p.session);
  put64(e, 104, p.pid);
  put64(e, 112, p.peak_virtual_size);
  put64(e, 120, p.virtual_size);
  put32(e, 128, p.memory.page_fault_count);
  put64(e, 136, p.memory.peak_working_set_size);
  put64(e, 144, p.memory.working_set_size);
  put64(e, 152, p.memory.quota_peak_paged_pool_usage);
  put64(e, 160, p.memory.quota_paged_pool_usage);
  put64(e, 168, p.memory.quota_peak_non_paged_pool_usage);
  put64(e, 176, p.memory.quota_non_paged_pool_usage);
  put64(e, 184, p.memory.pagefile_usage);
  put64(e, 192, p.memory.peak_pagefile_usage);
  put64(e, 200, p.private_bytes);
  put64(e, 208, p.io.read_operation_count);
  put64(e, 216, p.io.write_operation_count);
  put64(e, 224, p.io.other_operation_count);
  put64(e, 232, p.io.read_transfer_count);
  put64(e, 240, p.io.write_transfer_count);
  put64(e, 248, p.io.other_transfer_count);
  // SYSTEM_THREAD_INFORMATION: the process's CPU spread over its threads.
  for (std::uint32_t t = 0; t < p.threads; ++t) {
    std::uint8_t* r = e + kHead + t * kThread;
    put64(r, 0, t == 0 ? p.kernel : 0);
    put64(r, 8, t == 0 ? p.user : 0);
    put64(r, 16, p.created);
    put64(r, 40, p.pid);                  // ClientId.UniqueProcess
    put64(r, 48, p.pid * 4 + 4 + t * 4);  // ClientId.UniqueThread
    put32(r, 56, static_cast<std::uint32_t>(p.base_priority));
    put32(r, 60, static_cast<std::uint32_t>(p.base_priority));
    put32(r, 68, 5);                      // Waiting
    put32(r, 72, p.suspended ? 5u : 6u);  // Suspended, else UserRequest
  }
}

}  // namespace

std::uint64_t tv_ticks(const timeval& tv) {
  return static_cast<std::uint64_t>(tv.tv_sec) * 10000000ull + static_cast<std::uint64_t>(tv.tv_usec) * 10;
}

namespace {

// What of a record's figures grows as the machine's clock runs: a busy share
// of one processor adds CPU time, an I/O rate adds bytes.
struct Growth {
  double busy = 0;
  std::int64_t busy_from_ns = 0;
  bool io = false;
  double io_read = 0;
  double io_write = 0;
  std::int64_t io_from_ns = 0;
};

// A record's figures as they stand at rest, and what grows of them.
ProcessFacts resting_facts(const json& r, Growth& g) {
  ProcessFacts p;
  p.pid = r.value("pid", 0u);
  p.ppid = r.value("ppid", 0u);
  p.name = r.value("name", std::string());
  p.session = r.value("session", 0u);
  p.created = r.value("created", 0ull);
  p.threads = r.value("threads", 1u);
  p.suspended = r.value("suspend_count", 0u) > 0;
  p.kernel = r.value("kernel_100ns", 0ull);
  p.user = r.value("user_100ns", 0ull);
  g.busy = r.value("busy", 0.0);
  if (g.busy > 0) g.busy_from_ns = r.value("busy_from_ns", std::int64_t{0});
  // Figures a record does not carry come from its pid, so they stay put.
  const std::uint64_t derived_ws = (2 + p.pid % 61) * kMiB + (p.pid % 7) * 4096;
  const std::uint64_t ws = r.value("working_set", derived_ws);
  p.memory.working_set_size = ws;
  p.memory.peak_working_set_size = r.value("peak_working_set", ws + ws / 8);
  p.private_bytes = r.value("private_bytes", ws * 3 / 4);
  p.memory.pagefile_usage = p.private_bytes;
  p.memory.peak_pagefile_usage = p.private_bytes + p.private_bytes / 8;
  p.memory.page_fault_count = static_cast<std::uint32_t>(ws / 4096 * 3);
  p.memory.quota_paged_pool_usage = 64 * 1024 + (p.pid % 13) * 1024;
  p.memory.quota_peak_paged_pool_usage = p.memory.quota_paged_pool_usage + 8192;
  p.memory.quota_non_paged_pool_usage = 8 * 1024 + (p.pid % 5) * 512;
  p.memory.quota_peak_non_paged_pool_usage = p.memory.quota_non_paged_pool_usage + 1024;
  p.virtual_size = r.value("virtual_size", 0x2000000000ull + ws * 16);
  p.peak_virtual_size = p.virtual_size + 64 * kMiB;
  p.handles = r.value("handles", 40 + p.threads * 6);
  p.base_priority = r.value("base_priority", 8);
  static const json kNoIo = json::object();
  const auto io_at = r.find("io");
  const json& io = io_at != r.end() ? *io_at : kNoIo;
  p.io.read_operation_count = io.value("read_ops", 100ull + p.pid * 3);
  p.io.write_operation_count = io.value("write_ops", 40ull + p.pid);
  p.io.other_operation_count = io.value("other_ops", 500ull + p.pid * 2);
  p.io.read_transfer_count = io.value("read_bytes", p.io.read_operation_count * 4096);
  p.io.write_transfer_count = io.value("write_bytes", p.io.write_operation_count * 4096);
  p.io.other_transfer_count = io.value("other_bytes", p.io.other_operation_count * 64);
  if (const auto rate = r.find("io_rate"); rate != r.end() && rate->is_object()) {
    g.io = true;
    g.io_read = rate->value("read", 0.0);
    g.io_write = rate->value("write", 0.0);
    g.io_from_ns = r.value("io_from_ns", std::int64_t{0});
  }
  return p;
}

// The figures as they stand now.
void grow(ProcessFacts& p, const Growth& g) {
  if (g.busy > 0) {
    const std::int64_t now = monotonic_now_ns();
    if (now > g.busy_from_ns)
      p.user += static_cast<std::uint64_t>(g.busy * static_cast<double>(now - g.busy_from_ns) / 100.0);
  }
  if (g.io) {
    const std::int64_t now = monotonic_now_ns();
    if (now > g.io_from_ns) {
      const double s = static_cast<double>(now - g.io_from_ns) / 1e9;
      p.io.read_transfer_count += static_cast<std::uint64_t>(g.io_read * s);
      p.io.write_transfer_count += static_cast<std::uint64_t>(g.io_write * s);
    }
  }
}

// The table's records at rest, kept for as long as the held process document
// stands (it is not written while a game runs, and a snapshot asks for every
// record on every call): what grows with the clock is added per call.
struct RestingTable {
  std::mutex mu;
  std::shared_ptr<const json> doc;
  std::vector<std::pair<ProcessFacts, Growth>> records;
};

std::vector<ProcessFacts> table_facts(const std::shared_ptr<const json>& doc) {
  static RestingTable kept;
  std::vector<std::pair<ProcessFacts, Growth>> records;
  {
    std::lock_guard lock(kept.mu);
    if (kept.doc != doc) {
      kept.records.clear();
      if (const auto table = doc->find("table"); table != doc->end())
        for (const auto& r : *table) {
          Growth g;
          ProcessFacts p = resting_facts(r, g);
          kept.records.emplace_back(std::move(p), g);
        }
      kept.doc = doc;
    }
    records = kept.records;
  }
  std::vector<ProcessFacts> out;
  out.reserve(records.size());
  for (auto& [p, g] : records) {
    grow(p, g);
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace

ProcessFacts facts_of(const json& r) {
  Growth g;
  ProcessFacts p = resting_facts(r, g);
  grow(p, g);
  return p;
}

namespace {

// The figures of a host stat file's text (NUL-terminated, changed in place).
HostStat stat_of(char* line) {
  HostStat h;
  if (char* eol = std::strchr(line, '\n')) *eol = '\0';
  const char* close = std::strrchr(line, ')');
  if (close == nullptr || close[1] == '\0' || close[2] == '\0') return h;
  const char* at = close + 2;
  for (int i = 3; i <= 52; ++i) {
    while (*at == ' ') ++at;
    if (*at == '\0') break;
    const char* end = std::strchr(at, ' ');
    if (end == nullptr) end = at + std::strlen(at);
    const std::uint64_t v = std::strtoull(at, nullptr, 10);
    if (i == 3) h.state = at[0];
    if (i == 4) h.ppid = static_cast<std::uint32_t>(v);
    if (i == 10) h.minor_faults = v;
    if (i == 12) h.major_faults = v;
    if (i == 14) h.utime = v;
    if (i == 15) h.stime = v;
    if (i == 22) h.start = v;
    if (i == 52) h.wait_status = static_cast<int>(v);
    at = end;
  }
  return h;
}

// The figures of one host stat file, read in one read: a stream per read
// cost several times the read, and a thread's first CPU reading reads its own.
HostStat stat_file(const char* path) {
  char line[4096];
  const std::optional<std::string_view> text = read_proc_text(path, line, sizeof line);
  return text && !text->empty() ? stat_of(line) : HostStat{};
}

}  // namespace

// The snapshot asks this of every host process on the root on every call,
// and a handle's wait asks it again: read from the process's kept file.
HostStat host_stat(std::uint32_t pid) {
  if (pid == 0) return HostStat{};
  char line[4096];
  const std::optional<std::string_view> text = kept_host_files().read(pid, HostFile::stat, line, sizeof line);
  return text && !text->empty() ? stat_of(line) : HostStat{};
}

HostStat current_thread_host_stat() { return stat_file("/proc/thread-self/stat"); }

std::uint64_t host_creation_filetime(std::uint64_t start) {
  const std::uint64_t boot = host_boot_seconds();
  const long hz = ::sysconf(_SC_CLK_TCK);
  if (!start || !boot || hz <= 0) return 0;
  return boot * 10000000ull + start * (10000000ull / static_cast<std::uint64_t>(hz)) + 116444736000000000ull;
}

ProcessFacts host_facts(std::uint32_t pid, const std::string& image, unsigned parts) {
  const bool self = pid == static_cast<std::uint32_t>(::getpid());
  const std::string proc = self ? std::string("/proc/self") : "/proc/" + std::to_string(pid);
  ProcessFacts p;
  p.pid = pid;
  p.name = winpath::filename(image);
  p.session = 1;
  if (parts & host_cpu) {
    if (self) {
      p.ppid = static_cast<std::uint32_t>(::getppid());
      p.created = self_creation();
      rusage ru{};
      if (::getrusage(RUSAGE_SELF, &ru) == 0) {
        p.kernel = tv_ticks(ru.ru_stime);
        p.user = tv_ticks(ru.ru_utime);
        p.memory.page_fault_count = static_cast<std::uint32_t>(ru.ru_minflt + ru.ru_majflt);
      }
    } else {
      // Another process: the kernel's per-process counters, in clock ticks.
      const HostStat st = host_stat(pid);
      const long hz = ::sysconf(_SC_CLK_TCK);
      const std::uint64_t tick = hz > 0 ? 10000000ull / static_cast<std::uint64_t>(hz) : 0;
      p.ppid = st.ppid;
      p.created = host_creation_filetime(st.start);
      p.kernel = st.stime * tick;
      p.user = st.utime * tick;
      p.memory.page_fault_count = static_cast<std::uint32_t>(st.minor_faults + st.major_faults);
      p.suspended = st.state == 'T';  // stopped by the held-handle suspend (SIGSTOP)
    }
  }
  // The thread count comes with the peaks, without listing <proc>/task.
  const StatusFigures status =
      (parts & (host_counts | host_memory)) ? status_figures(pid, proc, self) : StatusFigures{};
  if (parts & host_counts) {
    p.threads = std::max<std::uint32_t>(1, status.threads);
    const std::uint32_t kept = self ? self_fd_count() : kept_host_files().fd_count(pid);
    p.handles = kept > 0 ? kept : entries_in(proc + "/fd");
  }
  if (parts & host_memory) {
    // statm: sizes in pages (total, resident, shared, text, lib, data, dirty).
    std::uint64_t pages[7] = {};
    char text[256];
    std::optional<std::string_view> kept =
        self ? read_kept_self(kept_self_statm, text, sizeof text)
             : kept_host_files().read(pid, HostFile::statm, text, sizeof text);
    if (!kept && self) kept = read_proc_text(proc + "/statm", text, sizeof text);
    if (kept) {
      const char* at = text;
      for (std::uint64_t& n : pages) {
        char* end = nullptr;
        n = std::strtoull(at, &end, 10);
        at = end;
      }
    }
    const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    p.virtual_size = pages[0] * page;
    p.peak_virtual_size = std::max(p.virtual_size, status.vm_peak);
    p.memory.working_set_size = pages[1] * page;
    p.memory.peak_working_set_size = std::max(p.memory.working_set_size, status.vm_hwm);
    p.private_bytes = pages[5] * page;
    p.memory.pagefile_usage = p.private_bytes;
    p.memory.peak_pagefile_usage = p.private_bytes;
  }
  if (parts & host_io) {
    char text[1024];
    std::optional<std::string_view> kept = self
                                               ? read_kept_self(kept_self_io, text, sizeof text)
                                               : kept_host_files().read(pid, HostFile::io, text, sizeof text);
    if (!kept && self) kept = read_proc_text(proc + "/io", text, sizeof text);
    if (kept) io_counters_of(text, p.io);
  }
  return p;
}

RecordFaults faults_of(const json& record) {
  RecordFaults f;
  const json faults = record.value("faults", json::object());
  f.deny_open = faults.value("deny_open", false);
  f.deny_times = faults.value("deny_times", false);
  f.deny_memory = faults.value("deny_memory", false);
  f.deny_io = faults.value("deny_io", false);
  f.creation_skew = faults.value("creation_skew", std::int64_t{0});
  f.cpu_skew = faults.value("cpu_skew", std::int64_t{0});
  f.working_set_scale = faults.value("working_set_scale", 1.0);
  f.fail_changes = faults.value("fail_changes", false);
  f.fail_after_change = faults.value("fail_after_change", false);
  return f;
}

// Both read the cached state document in place: a copy of it per call was
// most of the sim's cost of a process snapshot.
std::string self_image(const SimContext& ctx) {
  const auto doc = ctx.state("processes").read_shared();
  std::string fallback =
      ctx.section("processes").value("self_image", std::string("C:\\Program Files\\Tavrin\\Tavrin.exe"));
  return doc->value("self_image", fallback);
}

NtQueryAnswer fill_process_information(const SimContext& ctx, const std::vector<ProcessFacts>& host,
                                       void* buffer, std::uint32_t size) {
  std::vector<ProcessFacts> all = table_facts(ctx.state("processes").read_shared());
  for (const ProcessFacts& h : host) {
    if (std::none_of(all.begin(), all.end(), [&](const ProcessFacts& p) { return p.pid == h.pid; }))
      all.push_back(h);
  }
  // The idle process heads the chain, with no name, as the kernel gives it.
  ProcessFacts idle;
  idle.threads = std::max<std::uint32_t>(1, logical_processors(ctx));
  idle.created = 0;
  idle.base_priority = 0;
  idle.memory = {};
  all.insert(all.begin(), idle);

  std::vector<std::u16string> names;
  std::size_t needed = 0;
  for (const auto& p : all) {
    names.push_back(p.pid == 0 ? std::u16string() : utf16::to_u16(p.name));
    needed += entry_size(p, names.back());
  }
  if (needed > size || buffer == nullptr)
    return {nt_status::info_length_mismatch, static_cast<std::uint32_t>(needed)};
  auto* base = static_cast<std::uint8_t*>(buffer);
  std::memset(base, 0, needed);
  std::size_t off = 0;
  for (std::size_t i = 0; i < all.size(); ++i) {
    const std::size_t n = entry_size(all[i], names[i]);
    write_entry(base, off, all[i], names[i], i + 1 == all.size() ? 0 : static_cast<std::uint32_t>(n));
    off += n;
  }
  return {nt_status::success, static_cast<std::uint32_t>(needed)};
}

}  // namespace tavrin::platform::sim
