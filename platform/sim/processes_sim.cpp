// Simulated Processes. Children are real host processes: the Windows image path
// maps to a host file under the sim root (the stand-in tools are installed there),
// started with exactly the given environment block, in their own process group,
// which is killed as a whole when the child is terminated. Other processes of the
// machine live in a table in the "processes" state file.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cctype>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "change_watch.h"
#include "drive_map.h"
#include "frame_model.h"
#include "host_access.h"
#include "host_processes.h"
#include "process_facts.h"
#include "sim_context.h"
#include "sim_tools.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/library.h"  // err::bad_exe_format
#include "tavrin/platform/platform.h"
#include "tavrin/platform/processes.h"
#include "tavrin/platform/sim/processes_control.h"
#include "tavrin/platform/utf16.h"
#include "tavrin/platform/winpath.h"

extern char** environ;

namespace tavrin::platform::sim {

namespace {

using nlohmann::json;

// "scheme://...": what ShellExecute hands to a URL protocol handler instead of
// opening a file.
// Whether the host file `host` (of status `st`) is a program the sim starts:
// one with the host's execute bit, or one whose bytes are an image of this
// host (ELF, as an image on Windows begins "MZ"), which Windows starts whatever
// the modes of the file that holds it. The execute bit is the sim's own
// bookkeeping, which Windows does not have: such an image gets it here, so a
// program another program wrote (a downloaded installer) runs as it would.
bool runnable_image(const std::string& host, struct stat& st) {
  if (!S_ISREG(st.st_mode)) return false;
  if (st.st_mode & S_IXUSR) return true;
  char magic[4] = {};
  {
    std::ifstream in(host, std::ios::binary);
    if (!in.read(magic, sizeof magic)) return false;
  }
  if (std::memcmp(magic,
                  "\x7f"
                  "ELF",
                  sizeof magic) != 0)
    return false;
  if (::chmod(host.c_str(), (st.st_mode & 07777) | S_IXUSR | S_IXGRP | S_IXOTH) != 0) return false;
  st.st_mode |= S_IXUSR | S_IXGRP | S_IXOTH;
  return true;
}

bool is_url(const std::string& file) {
  auto colon = file.find("://");
  if (colon == std::string::npos || colon < 2) return false;
  for (std::size_t i = 0; i < colon; ++i) {
    char c = file[i];
    bool ok = std::isalpha(static_cast<unsigned char>(c)) ||
              (i > 0 && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'));
    if (!ok) return false;
  }
  return true;
}

// When the calling thread started, as FILETIME ticks: the host's record of
// it (/proc: clock ticks after boot) placed on the wall clock.
std::uint64_t current_thread_creation() {
  thread_local std::uint64_t cached = 0;
  if (cached) return cached;
  // The boot time is the process's kept one: parsing the whole of /proc/stat
  // for it was most of a thread's first CPU reading.
  const std::uint64_t at = host_creation_filetime(current_thread_host_stat().start);
  return cached = at ? at : filetime_now();
}

// Cycles per 100 ns at the 3 GHz the simulated processor runs at.
constexpr std::uint64_t kCyclesPerTick = 300;

// --- pipes ---------------------------------------------------------------------

class FdPipe : public PipeObject {
 public:
  explicit FdPipe(int fd) : fd_(fd), cancel_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~FdPipe() override {
    ::close(fd_);
    if (cancel_ >= 0) ::close(cancel_);
  }

  Result<std::size_t> read(void* buffer, std::size_t size) override {
    while (true) {
      if (!ready(POLLIN)) return Result<std::size_t>::failure(err::operation_aborted);
      ssize_t n = ::read(fd_, buffer, size);
      if (n > 0) return Result<std::size_t>::success(static_cast<std::size_t>(n));
      if (n == 0) return Result<std::size_t>::failure(err::broken_pipe);
      if (errno != EINTR && errno != EAGAIN) return Result<std::size_t>::failure(err::broken_pipe);
    }
  }

  Result<std::size_t> write(const void* data, std::size_t size) override {
    while (true) {
      if (!ready(POLLOUT)) return Result<std::size_t>::failure(err::operation_aborted);
      ssize_t n = ::write(fd_, data, size);
      if (n >= 0) return Result<std::size_t>::success(static_cast<std::size_t>(n));
      if (errno == EPIPE) return Result<std::size_t>::failure(err::no_data);
      if (errno != EINTR && errno != EAGAIN) return Result<std::size_t>::failure(err::broken_pipe);
    }
  }

  Result<std::size_t> available() override {
    int n = 0;
    if (::ioctl(fd_, FIONREAD, &n) != 0) return Result<std::size_t>::failure(err::broken_pipe);
    return Result<std::size_t>::success(static_cast<std::size_t>(n));
  }

  void cancel_io() override {
    std::uint64_t one = 1;
    if (cancel_ >= 0) [[maybe_unused]]
      auto r = ::write(cancel_, &one, sizeof one);
  }

 private:
  // Waits until the pipe is ready for `events` (or has hung up); false once cancelled.
  bool ready(short events) {
    while (true) {
      pollfd p[2] = {{fd_, events, 0}, {cancel_, POLLIN, 0}};
      int r = ::poll(p, cancel_ >= 0 ? 2 : 1, -1);
      if (r < 0 && errno == EINTR) continue;
      if (cancel_ >= 0 && (p[1].revents & POLLIN)) return false;
      return true;
    }
  }

  int fd_;
  int cancel_;
};

// --- real children -----------------------------------------------------------------

std::uint64_t all_processors(std::uint32_t logical) { return logical >= 64 ? ~0ull : (1ull << logical) - 1; }

constexpr bool is_priority_class(std::uint32_t p) {
  return p == process_priority::idle || p == process_priority::below_normal ||
         p == process_priority::normal || p == process_priority::above_normal ||
         p == process_priority::high || p == process_priority::realtime;
}

constexpr std::uint32_t kQueryRights = process_query_limited_information | process_query_information;

class SimChild : public ProcessObject {
 public:
  // `start`: the child's host start time, by which every process on the
  // root knows it (host_processes.h).
  SimChild(std::shared_ptr<SimContext> ctx, pid_t pid, std::uint64_t start, std::string image,
           std::uint64_t system_mask)
      : ctx_(std::move(ctx)),
        pid_(pid),
        start_(start),
        image_(std::move(image)),
        created_(host_creation_filetime(start) ? host_creation_filetime(start) : filetime_now()),
        system_mask_(system_mask),
        affinity_(system_mask) {
    pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  }

  ~SimChild() override {
    std::lock_guard lock(m_);
    if (!reaped_) {
      // CloseHandle leaves the process running; someone still has to reap it.
      pid_t pid = pid_;
      std::thread([pid] {
        int st = 0;
        while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
      }).detach();
    }
    if (pidfd_ >= 0) ::close(pidfd_);
  }

  std::uint32_t pid() const override { return sim_process_id(static_cast<std::uint32_t>(pid_)); }
  // The host's pid of the child, which leads a process group of that id.
  pid_t host_pid() const { return pid_; }

  std::uint32_t wait(std::uint32_t timeout_ms) override {
    if (reap(false)) return ProcessHandle::wait_object_0;
    if (timeout_ms == ProcessHandle::infinite) {
      reap(true);
      return ProcessHandle::wait_object_0;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (true) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return reap(false) ? ProcessHandle::wait_object_0 : ProcessHandle::wait_timeout;
      if (pidfd_ >= 0) {
        pollfd p{pidfd_, POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min<long long>(left.count(), 2)));
      }
      if (reap(false)) return ProcessHandle::wait_object_0;
    }
  }

  Result<std::uint32_t> exit_code() override {
    if (!reap(false)) return Result<std::uint32_t>::success(still_active);
    std::lock_guard lock(m_);
    return Result<std::uint32_t>::success(exit_code_);
  }

  Result<ProcessTimes> times() override {
    ProcessTimes t;
    t.creation = created_;
    if (reap(false)) {
      std::lock_guard lock(m_);
      t.exit = exit_ticks_;
      t.kernel = tv_ticks(usage_.ru_stime);
      t.user = tv_ticks(usage_.ru_utime);
      return Result<ProcessTimes>::success(t);
    }
    // Still running: the kernel's per-process counters (fields 14 and 15, in clock ticks).
    std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t close = text.rfind(')');
    if (close != std::string::npos) {
      std::istringstream rest(text.substr(close + 2));
      std::string field;
      unsigned long long utime = 0, stime = 0;
      for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
      }
      long hz = ::sysconf(_SC_CLK_TCK);
      if (hz > 0) {
        t.user = utime * 10000000ull / static_cast<unsigned long long>(hz);
        t.kernel = stime * 10000000ull / static_cast<unsigned long long>(hz);
      }
    }
    return Result<ProcessTimes>::success(t);
  }

  Result<std::uint64_t> cycle_time() override {
    auto t = times();
    return Result<std::uint64_t>::success((t.value.kernel + t.value.user) * kCyclesPerTick);
  }

  WinError terminate(std::uint32_t code) override {
    if (reap(false)) return err::access_denied;
    {
      std::lock_guard lock(m_);
      terminated_ = true;
      terminate_code_ = code;
    }
    note_host_exit(*ctx_, static_cast<std::uint32_t>(pid_), start_, code);
    ::kill(-pid_, SIGKILL);  // the whole process group the child leads
    ::kill(pid_, SIGKILL);
    return err::success;
  }

  Result<std::string> image_name() override { return Result<std::string>::success(image_); }

  // The simulated scheduler's view of the child: kept with the handle, since
  // the host would need privileges to raise a priority or may have fewer
  // processors than the simulated machine.
  Result<std::uint32_t> priority_class() override {
    std::lock_guard lock(m_);
    return Result<std::uint32_t>::success(priority_);
  }
  WinError set_priority_class(std::uint32_t p) override {
    if (!is_priority_class(p)) return err::invalid_parameter;
    std::lock_guard lock(m_);
    priority_ = p;
    return err::success;
  }
  Result<AffinityMasks> affinity_mask() override {
    std::lock_guard lock(m_);
    return Result<AffinityMasks>::success({affinity_, system_mask_});
  }
  WinError set_affinity_mask(std::uint64_t mask) override {
    if (mask == 0 || (mask & ~system_mask_)) return err::invalid_parameter;
    std::lock_guard lock(m_);
    affinity_ = mask;
    return err::success;
  }
  // A real suspension: the host stops every thread of the child.
  NtStatus suspend() override {
    if (reap(false)) return nt_status::process_is_terminating;
    std::lock_guard lock(m_);
    if (suspend_count_++ == 0) ::kill(pid_, SIGSTOP);
    return nt_status::success;
  }
  NtStatus resume() override {
    if (reap(false)) return nt_status::process_is_terminating;
    std::lock_guard lock(m_);
    if (suspend_count_ > 0 && --suspend_count_ == 0) ::kill(pid_, SIGCONT);
    return nt_status::success;
  }
  WinError empty_working_set() override { return reap(false) ? err::access_denied : err::success; }

  // Whether the child has ended (a job takes only running processes).
  bool ended() { return reap(false); }

 private:
  // True once the child has ended and was reaped.
  bool reap(bool block) {
    std::lock_guard lock(m_);
    if (reaped_) return true;
    int st = 0;
    rusage ru{};
    pid_t r;
    do {
      r = ::wait4(pid_, &st, block ? 0 : WNOHANG, &ru);
    } while (r < 0 && errno == EINTR);
    if (r == 0) return false;
    reaped_ = true;
    exit_ticks_ = filetime_now();
    if (r < 0) {
      exit_code_ = 1;
      return true;
    }
    usage_ = ru;
    exit_code_ = !WIFEXITED(st) && terminated_ ? terminate_code_ : host_exit_code(st);
    // A stand-in that ended with a code wider than the host's 8-bit status
    // recorded the whole of it before it exited.
    if (WIFEXITED(st))
      if (auto full = recorded_host_exit(*ctx_, static_cast<std::uint32_t>(pid_), start_);
          full && (*full & 0xFFu) == exit_code_)
        exit_code_ = *full;
    // Handles that other processes opened on the child by pid read its code here.
    note_host_exit(*ctx_, static_cast<std::uint32_t>(pid_), start_, exit_code_);
    return true;
  }

  std::shared_ptr<SimContext> ctx_;
  pid_t pid_;
  std::uint64_t start_;
  int pidfd_ = -1;
  std::string image_;
  std::uint64_t created_;
  std::mutex m_;
  bool reaped_ = false;
  bool terminated_ = false;
  std::uint32_t terminate_code_ = 0;
  std::uint32_t exit_code_ = 0;
  std::uint64_t exit_ticks_ = 0;
  rusage usage_{};
  std::uint64_t system_mask_;
  std::uint64_t affinity_;
  std::uint32_t priority_ = process_priority::normal;
  std::uint32_t suspend_count_ = 0;
};

// --- the table of other processes ---------------------------------------------------

constexpr size_t kEndedKept = 256;

// Where the simulated kernel loaded driver `i` of the list.
constexpr std::uint64_t driver_address(std::size_t i) { return 0xFFFFF80000000000ull + i * 0x200000ull; }

// The list `key` of the processes document read in place: what
// doc.value(key, json::array()) answers, without a copy of it. The read-only
// calls below ran on a copy of the whole document (the table, the drivers,
// the ended processes) and then of the list, most of the simulated PC's cost
// of a call that on Windows is one kernel query.
const json& listed(const json& doc, const char* key) {
  static const json kNone = json::array();
  if (!doc.is_object()) (void)doc.value(key, json::array());  // throws as value() does
  const auto it = doc.find(key);
  return it == doc.end() ? kNone : *it;
}

json* find_running(json& doc, std::uint32_t pid) {
  for (auto& e : doc["table"])
    if (e.value("pid", 0u) == pid) return &e;
  return nullptr;
}

// Ends `pid` in a loaded document; false when it is not running.
bool end_in(json& doc, std::uint32_t pid, std::uint32_t exit_code) {
  auto& table = doc["table"];
  for (auto it = table.begin(); it != table.end(); ++it) {
    if ((*it).value("pid", 0u) != pid) continue;
    json ended = *it;
    ended["exit_code"] = exit_code;
    ended["exit_ticks"] = filetime_now();
    table.erase(it);
    auto& list = doc["ended"];
    if (!list.is_array()) list = json::array();
    list.push_back(std::move(ended));
    if (list.size() > kEndedKept) list.erase(list.begin());
    return true;
  }
  return false;
}

// Adds `p` to the table; its pid, or 0 when its pid runs already or is one of
// the ids the program's own processes go by (host_processes.h).
std::uint32_t add_in(json& doc, const SimProcess& p) {
  if (!doc["table"].is_array()) doc["table"] = json::array();
  std::uint32_t pid = p.pid;
  if (pid == 0) {
    std::uint32_t next = doc.value("next_pid", 9000u);
    while (find_running(doc, next)) next += 4;
    if (is_host_process_id(next)) return 0;
    pid = next;
    doc["next_pid"] = next + 4;
  } else if (find_running(doc, pid) || is_host_process_id(pid)) {
    return 0;
  }
  // Now on the machine's wall clock, which a test may be driving by hand.
  const std::uint64_t now =
      platform::installed() && platform::current().clock
          ? static_cast<std::uint64_t>(platform::clock().wall_ns() / 100) + 116444736000000000ull
          : filetime_now();
  std::uint64_t created = p.creation_ticks ? p.creation_ticks : now;
  // A reused pid must differ from its earlier life in its creation ticks.
  for (const auto& e : doc.value("ended", json::array()))
    if (e.value("pid", 0u) == pid && e.value("created", 0ull) >= created)
      created = e.value("created", 0ull) + 1;
  doc["table"].push_back({{"pid", pid},
                          {"ppid", p.parent_pid},
                          {"name", p.name},
                          {"path", p.image_path},
                          {"session", p.session},
                          {"created", created},
                          {"threads", p.threads},
                          {"protected", p.protected_process},
                          {"kernel_100ns", p.kernel_100ns},
                          {"user_100ns", p.user_100ns},
                          {"priority", p.priority}});
  json& added = doc["table"].back();
  if (p.busy > 0) {
    added["busy"] = p.busy;
    added["busy_from_ns"] =
        platform::installed() && platform::current().clock ? platform::clock().monotonic_ns() : 0;
  }
  if (p.read_bytes_per_s || p.write_bytes_per_s) {
    added["io_rate"] = {{"read", p.read_bytes_per_s}, {"write", p.write_bytes_per_s}};
    added["io_from_ns"] =
        platform::installed() && platform::current().clock ? platform::clock().monotonic_ns() : 0;
  }
  if (p.working_set) added["working_set"] = p.working_set;
  if (p.peak_working_set) added["peak_working_set"] = p.peak_working_set;
  if (p.private_bytes) added["private_bytes"] = p.private_bytes;
  if (p.handles) added["handles"] = p.handles;
  if (p.base_priority != 8) added["base_priority"] = p.base_priority;
  if (p.frames) added["frames"] = frame_model_json(*p.frames);
  return pid;
}

class TableProcess : public ProcessObject {
 public:
  TableProcess(std::shared_ptr<SimContext> ctx, std::uint32_t pid, std::uint64_t created,
               std::uint32_t access)
      : ctx_(std::move(ctx)), pid_(pid), created_(created), access_(access) {}

  std::uint32_t pid() const override { return pid_; }

  // Blocks until the process table is replaced (or written in place) and looks again.
  std::uint32_t wait(std::uint32_t timeout_ms) override {
    using clock = std::chrono::steady_clock;
    const bool forever = timeout_ms == ProcessHandle::infinite;
    auto deadline = clock::now() + std::chrono::milliseconds(forever ? 0 : timeout_ms);
    change_watch::Watch watch(ctx_->root + "/state", {{"processes.json"}, {}}, std::chrono::milliseconds(5));
    while (true) {
      std::uint64_t seen = watch.generation();
      json e;
      if (!lookup(e)) return ProcessHandle::wait_object_0;
      if (!forever && clock::now() >= deadline) return ProcessHandle::wait_timeout;
      if (!watch.wait(seen, forever ? std::nullopt : std::optional<clock::time_point>(deadline)))
        return ProcessHandle::wait_timeout;
    }
  }

  Result<std::uint32_t> exit_code() override {
    json e;
    if (lookup(e)) return Result<std::uint32_t>::success(still_active);
    return Result<std::uint32_t>::success(e.value("exit_code", 0u));
  }

  Result<ProcessTimes> times() override {
    json e;
    bool running = lookup(e);
    const RecordFaults f = faults_of(e);
    if (f.deny_times) return Result<ProcessTimes>::failure(err::access_denied);
    const ProcessFacts facts = facts_of(e);
    ProcessTimes t;
    t.creation = created_ + static_cast<std::uint64_t>(f.creation_skew);
    t.exit = running ? 0 : e.value("exit_ticks", 0ull);
    t.kernel = facts.kernel;
    t.user = facts.user + static_cast<std::uint64_t>(f.cpu_skew);
    return Result<ProcessTimes>::success(t);
  }

  Result<ProcessMemoryCounters> memory_info() override {
    using R = Result<ProcessMemoryCounters>;
    if (!(access_ & kQueryRights)) return R::failure(err::access_denied);
    json e;
    lookup(e);
    const RecordFaults f = faults_of(e);
    if (f.deny_memory) return R::failure(err::access_denied);
    ProcessMemoryCounters m = facts_of(e).memory;
    m.working_set_size =
        static_cast<std::uint64_t>(static_cast<double>(m.working_set_size) * f.working_set_scale);
    return R::success(m);
  }

  Result<ProcessIoCounters> io_counters() override {
    using R = Result<ProcessIoCounters>;
    if (!(access_ & kQueryRights)) return R::failure(err::access_denied);
    json e;
    lookup(e);
    if (faults_of(e).deny_io) return R::failure(err::access_denied);
    return R::success(facts_of(e).io);
  }

  Result<std::uint64_t> cycle_time() override {
    auto t = times();
    return Result<std::uint64_t>::success((t.value.kernel + t.value.user) * kCyclesPerTick);
  }

  WinError terminate(std::uint32_t code) override {
    if (!(access_ & process_terminate)) return err::access_denied;
    bool ended = false;
    ctx_->state("processes").update([&](json& doc) {
      json* e = find_running(doc, pid_);
      if (!e || e->value("created", 0ull) != created_) return false;
      ended = end_in(doc, pid_, code);
      return ended;
    });
    return ended ? err::success : err::access_denied;
  }

  Result<std::string> image_name() override {
    json e;
    lookup(e);
    std::string path = e.value("path", "");
    if (path.empty()) return Result<std::string>::failure(err::access_denied);
    return Result<std::string>::success(path);
  }

  Result<std::uint32_t> priority_class() override {
    if (!(access_ & kQueryRights)) return Result<std::uint32_t>::failure(err::access_denied);
    json e;
    lookup(e);
    return Result<std::uint32_t>::success(e.value("priority", process_priority::normal));
  }

  WinError set_priority_class(std::uint32_t p) override {
    if (!(access_ & process_set_information)) return err::access_denied;
    if (!is_priority_class(p)) return err::invalid_parameter;
    return faulted(change([&](json& e) { e["priority"] = p; }));
  }

  Result<AffinityMasks> affinity_mask() override {
    if (!(access_ & kQueryRights)) return Result<AffinityMasks>::failure(err::access_denied);
    json e;
    lookup(e);
    const std::uint64_t system = system_mask();
    return Result<AffinityMasks>::success({e.value("affinity", system) & system, system});
  }

  WinError set_affinity_mask(std::uint64_t mask) override {
    if (!(access_ & process_set_information)) return err::access_denied;
    if (mask == 0 || (mask & ~system_mask())) return err::invalid_parameter;
    return faulted(change([&](json& e) { e["affinity"] = mask; }));
  }

  NtStatus suspend() override {
    if (!(access_ & process_suspend_resume)) return nt_status::access_denied;
    WinError e = faulted(change([](json& r) { r["suspend_count"] = r.value("suspend_count", 0u) + 1; }));
    if (e == err::access_denied && faults().fail_changes) return nt_status::access_denied;
    return e ? nt_status::process_is_terminating : nt_status::success;
  }

  NtStatus resume() override {
    if (!(access_ & process_suspend_resume)) return nt_status::access_denied;
    WinError e = faulted(change([](json& r) {
      std::uint32_t n = r.value("suspend_count", 0u);
      r["suspend_count"] = n ? n - 1 : 0;
    }));
    if (e == err::access_denied && faults().fail_changes) return nt_status::access_denied;
    return e ? nt_status::process_is_terminating : nt_status::success;
  }

  WinError empty_working_set() override {
    if (!(access_ & kQueryRights) || !(access_ & process_set_quota)) return err::access_denied;
    return change([](json& r) { r["working_set_trims"] = r.value("working_set_trims", 0u) + 1; }, false);
  }

  // For a job: the creation ticks while this process still runs.
  std::optional<std::uint64_t> running_since() {
    json e;
    if (!lookup(e)) return std::nullopt;
    return created_;
  }

 private:
  RecordFaults faults() {
    json e;
    lookup(e);
    return faults_of(e);
  }

  // The answer of a changing call with its faults: the change already made
  // (fail_after_change) answers access denied all the same.
  WinError faulted(WinError done) {
    if (done == err::success && faults().fail_after_change) return err::access_denied;
    return done;
  }

  // Applies `fn` to this process's record while it runs; 5 once it has ended
  // or, for a `faultable` call, while its changing calls fail without acting.
  template <class Fn>
  WinError change(Fn fn, bool faultable = true) {
    bool done = false;
    ctx_->state("processes").update([&](json& doc) {
      json* e = find_running(doc, pid_);
      if (!e || e->value("created", 0ull) != created_) return false;
      if (faultable && faults_of(*e).fail_changes) return false;
      fn(*e);
      done = true;
      return true;
    });
    return done ? err::success : err::access_denied;
  }

  std::uint64_t system_mask() const { return all_processors(logical_processors(*ctx_)); }

  // Fills `e` with this process's record; true while it runs. A pid now used by
  // another process (other creation ticks) means this one has ended.
  bool lookup(json& e) {
    const auto doc = ctx_->state("processes").read_shared();
    for (const auto& r : listed(*doc, "table")) {
      if (r.value("pid", 0u) == pid_ && r.value("created", 0ull) == created_) {
        e = r;
        return true;
      }
    }
    for (const auto& r : listed(*doc, "ended"))
      if (r.value("pid", 0u) == pid_ && r.value("created", 0ull) == created_) e = r;
    return false;
  }

  std::shared_ptr<SimContext> ctx_;
  std::uint32_t pid_;
  std::uint64_t created_;
  std::uint32_t access_;
};

// --- thread descriptions ----------------------------------------------------------------

// A copy the thread itself can read from inside a fault.
thread_local char t_description[64] = {};
// The name this thread last gave the host, its first 15 bytes (a new thread
// starts with its creator's name, so its first description always sets one).
thread_local char t_host_name[16] = {};
thread_local bool t_host_named = false;

struct ThreadNames {
  std::mutex m;
  std::map<std::uint32_t, std::string> names;
  // Threads that named themselves and have ended. The host lists a thread
  // for a moment after the thread that joined it went on; the ended one is
  // no thread a call may find any more.
  std::set<std::uint32_t> ended;
};
ThreadNames& thread_names() {
  static ThreadNames* t = new ThreadNames;  // lives until the process ends, like the threads' names
  return *t;
}

// Marks the thread ended as it exits (its thread-local objects go before
// anyone that waits for it is woken).
struct EndMark {
  std::uint32_t tid = 0;
  ~EndMark() {
    if (!tid) return;
    auto& t = thread_names();
    std::lock_guard lock(t.m);
    t.names.erase(tid);
    t.ended.insert(tid);
  }
};
thread_local EndMark t_end_mark;

// The threads of the process, but those marked ended (an ended thread the
// host no longer lists is forgotten, so its id can be a new thread's).
std::vector<std::uint32_t> live_threads() {
  std::vector<std::uint32_t> listed;
  DIR* d = ::opendir("/proc/self/task");
  if (!d) return listed;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    listed.push_back(static_cast<std::uint32_t>(std::stoul(e->d_name)));
  }
  ::closedir(d);
  std::sort(listed.begin(), listed.end());
  auto& t = thread_names();
  std::lock_guard lock(t.m);
  std::vector<std::uint32_t> out;
  for (std::uint32_t tid : listed)
    if (!t.ended.count(tid)) out.push_back(tid);
  for (auto it = t.ended.begin(); it != t.ended.end();)
    it = std::binary_search(listed.begin(), listed.end(), *it) ? std::next(it) : t.ended.erase(it);
  return out;
}

// Windows-1252 for 0x80-0x9F (0 = undefined there); the rest equals Latin-1.
const char16_t kCp1252High[32] = {0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                  0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
                                  0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                  0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// --- job objects ---------------------------------------------------------------------------

// A job: the children assigned to it are process groups of the host (each child
// leads its own, which what it starts inherits), the table's processes are
// records. Closing a kill-on-close job kills the groups and ends the records.
class SimJob : public JobObject {
 public:
  explicit SimJob(std::shared_ptr<SimContext> ctx) : ctx_(std::move(ctx)) {}

  ~SimJob() override {
    std::lock_guard lock(m_);
    if (!(limits_ & job_object_limit_kill_on_job_close)) return;
    // A group outlives its leader while anything it started runs, and its id
    // is not given to another process meanwhile.
    for (pid_t group : groups_) ::kill(-group, SIGKILL);
    if (records_.empty()) return;
    ctx_->state("processes").update([&](json& doc) {
      bool changed = false;
      for (const auto& [pid, created] : records_) {
        json* e = find_running(doc, pid);
        if (e && e->value("created", 0ull) == created) changed = end_in(doc, pid, 0) || changed;
      }
      return changed;
    });
  }

  WinError set_extended_limits(std::uint32_t limit_flags) override {
    std::lock_guard lock(m_);
    limits_ = limit_flags;
    return err::success;
  }

  WinError assign_process(const ProcessHandle& process) override {
    if (!process.valid()) return err::invalid_handle;
    std::lock_guard lock(m_);
    if (auto* child = dynamic_cast<SimChild*>(process.object())) {
      if (child->ended()) return err::access_denied;
      groups_.push_back(child->host_pid());
      return err::success;
    }
    if (auto* t = dynamic_cast<TableProcess*>(process.object())) {
      auto created = t->running_since();
      if (!created) return err::access_denied;
      records_.emplace_back(t->pid(), *created);
      return err::success;
    }
    return err::access_denied;
  }

 private:
  std::shared_ptr<SimContext> ctx_;
  std::mutex m_;
  std::uint32_t limits_ = 0;
  std::vector<pid_t> groups_;
  std::vector<std::pair<std::uint32_t, std::uint64_t>> records_;
};

// --- the facility -------------------------------------------------------------------------

constexpr const char* kDefaultSelfImage = "C:\\Program Files\\Tavrin\\Tavrin.exe";

class SimProcesses : public Processes {
 public:
  explicit SimProcesses(std::shared_ptr<SimContext> ctx) : ctx_(std::move(ctx)) {
    ctx_->state("processes").update([&](json& doc) {
      if (doc.contains("table")) return false;
      const json& section = ctx_->section("processes");
      std::uint64_t now = filetime_now();
      doc["table"] = json::array();
      // A variant adds its processes under "extra_table", so it need not repeat the stock ones.
      for (const char* key : {"table", "extra_table"}) {
        for (const auto& p : section.value(key, json::array())) {
          json e = p;
          e["created"] = now - p.value("age_s", 0ull) * 10000000ull;
          e.erase("age_s");
          doc["table"].push_back(std::move(e));
        }
      }
      json drivers = section.value("drivers", json::array());
      for (const auto& d : section.value("extra_drivers", json::array())) drivers.push_back(d);
      doc["drivers"] = std::move(drivers);
      doc["drivers_zeroed"] = section.value("drivers_zeroed", false);
      doc["drivers_need_debug"] = section.value("drivers_need_debug", false);
      doc["next_pid"] = section.value("next_pid", 9000u);
      doc["ended"] = json::array();
      doc["uac"] = {{"answer", section.value("uac", "accept")}, {"error", 5}};
      return true;
    });
    install_system_tools(*ctx_);
    const auto self = static_cast<std::uint32_t>(::getpid());
    register_host_process(*ctx_, {self, host_stat(self).start, static_cast<std::uint32_t>(::getppid()), ""});
  }

  Result<CreatedProcess> create_process(const ProcessStartInfo& info) override {
    std::vector<std::string> env;
    for (const auto& [k, v] : info.environment) env.push_back(k + "=" + v);
    return spawn(info, env);
  }

  Result<JobHandle> create_job_object() override {
    return Result<JobHandle>::success(JobHandle(std::make_unique<SimJob>(ctx_)));
  }

  std::string decode_ansi(std::string_view bytes) override {
    if (utf16::valid_utf8(bytes)) return std::string(bytes);
    std::u16string wide;
    for (unsigned char c : bytes) {
      char16_t u = c;
      if (c >= 0x80 && c < 0xA0) u = kCp1252High[c - 0x80] ? kCp1252High[c - 0x80] : 0xFFFD;
      wide += u;
    }
    return utf16::from_u16(wide);
  }

  Result<ProcessHandle> shell_execute_ex(const ShellExecuteInfo& info) override {
    if (is_url(info.file) && !winpath::iequals(info.verb, "runas")) {
      // A web link goes to the handler registered for its scheme (the default
      // browser), which the sim stands for by recording the launch; the shell
      // hands back no process for it.
      ctx_->state("processes").update([&](json& doc) {
        doc["launches"].push_back({{"verb", info.verb},
                                   {"file", info.file},
                                   {"parameters", info.parameters},
                                   {"directory", info.directory},
                                   {"show", info.show},
                                   {"outcome", "opened"},
                                   {"pid", 0}});
        return true;
      });
      return Result<ProcessHandle>::success(ProcessHandle());
    }
    std::string host = winpath::is_drive_absolute(info.file) ? host_path(*ctx_, info.file) : "";
    struct stat st {};
    if (host.empty() || ::stat(host.c_str(), &st) != 0 || S_ISDIR(st.st_mode))
      return Result<ProcessHandle>::failure(err::file_not_found);

    json uac = ctx_->state("processes").read().value("uac", json::object());
    std::string answer = winpath::iequals(info.verb, "runas") ? uac.value("answer", "accept") : "accept";
    ElevatedLaunch launch{info.verb, info.file, info.parameters, info.directory, info.show, "", 0};
    Result<ProcessHandle> out = Result<ProcessHandle>::failure(err::success);
    if (answer == "decline") {
      launch.outcome = "declined";
      out = Result<ProcessHandle>::failure(err::cancelled);
    } else if (answer == "fail") {
      launch.outcome = "failed";
      out = Result<ProcessHandle>::failure(uac.value("error", err::access_denied));
    } else {
      ProcessHandle handle;
      if (runnable_image(host, st)) {
        // A real program: started with this process's environment, as the shell does.
        ProcessStartInfo si;
        si.application_name = info.file;
        si.command_line = quote_argument(info.file) + (info.parameters.empty() ? "" : " " + info.parameters);
        si.current_directory = info.directory;
        std::vector<std::string> env;
        for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
        auto started = spawn(si, env);
        if (!started.ok()) return Result<ProcessHandle>::failure(started.error);
        handle = std::move(started.value.process);
      } else {
        // Any other file stands for a program that runs until sim control ends it.
        SimProcess p;
        p.parent_pid = current_process_id();
        p.name = winpath::filename(info.file);
        p.image_path = info.file;
        std::uint32_t pid = 0;
        std::uint64_t created = 0;
        ctx_->state("processes").update([&](json& doc) {
          pid = add_in(doc, p);
          created = find_running(doc, pid)->value("created", 0ull);
          return true;
        });
        handle = ProcessHandle(std::make_unique<TableProcess>(ctx_, pid, created, 0x1FFFFF));
      }
      launch.pid = handle.pid();
      if (answer == "no_handle" || !(info.mask & see_mask_nocloseprocess)) {
        launch.outcome = answer == "no_handle" ? "no_handle" : "started";
        handle = ProcessHandle();
      } else {
        launch.outcome = "started";
      }
      out = Result<ProcessHandle>::success(std::move(handle));
    }
    ctx_->state("processes").update([&](json& doc) {
      doc["launches"].push_back({{"verb", launch.verb},
                                 {"file", launch.file},
                                 {"parameters", launch.parameters},
                                 {"directory", launch.directory},
                                 {"show", launch.show},
                                 {"outcome", launch.outcome},
                                 {"pid", launch.pid}});
      return true;
    });
    return out;
  }

  Result<std::vector<ProcessEntry>> snapshot_processes() override {
    const auto doc = ctx_->state("processes").read_shared();
    // A walk that Process32NextW ended with another error than 18 is not whole.
    if (WinError e = doc->value("snapshot_error", 0u)) return Result<std::vector<ProcessEntry>>::failure(e);
    std::vector<ProcessEntry> out;
    for (const auto& e : listed(*doc, "table")) {
      const json faults = e.value("faults", json::object());
      if (faults.value("hidden_from_toolhelp", false)) continue;
      out.push_back({e.value("pid", 0u), e.value("ppid", 0u), e.value("threads", 1u),
                     faults.value("toolhelp_name", e.value("name", std::string()))});
    }
    // The program's own processes on the root and the children they started,
    // as Windows lists every process, the caller among them.
    for (const HostProcess& h : running_host_processes(*ctx_)) {
      if (h.hidden_from_toolhelp) continue;
      const ProcessFacts f = host_facts(h.pid, h.image);
      out.push_back(
          {sim_process_id(h.pid), sim_process_id(h.ppid), f.threads, h.toolhelp_name.value_or(f.name)});
    }
    return Result<std::vector<ProcessEntry>>::success(std::move(out));
  }

  // The loaded drivers of the profile, at load addresses of the kernel's range
  // in list order.
  // Both read the held state document in place: the capture policy's check
  // of the system asks for every loaded driver's name, and a copy of the
  // whole document per name cost far more than the answer (and grew with
  // whatever else the document held).
  Result<DeviceDrivers> enum_device_drivers(std::uint32_t capacity) override {
    const auto doc = ctx_->state("processes").read_shared();
    const json& drivers = listed(*doc, "drivers");
    // Windows 11 24H2 and later answer zeroed addresses unless the caller has
    // the debug privilege enabled.
    const bool zeroed =
        doc->value("drivers_zeroed", false) ||
        (doc->value("drivers_need_debug", false) && !own_privilege_enabled(*ctx_, "SeDebugPrivilege"));
    DeviceDrivers out;
    out.bytes_needed = static_cast<std::uint32_t>(drivers.size() * sizeof(std::uint64_t));
    for (std::size_t i = 0; i < drivers.size() && i < capacity; ++i)
      out.addresses.push_back(zeroed ? 0 : driver_address(i));
    return Result<DeviceDrivers>::success(std::move(out));
  }

  Result<DriverBaseName> get_device_driver_base_name(std::uint64_t address, std::uint32_t size) override {
    const auto doc = ctx_->state("processes").read_shared();
    const json& drivers = listed(*doc, "drivers");
    for (std::size_t i = 0; i < drivers.size(); ++i) {
      if (driver_address(i) != address || address == 0) continue;
      std::string name = drivers[i].is_string() ? drivers[i].get<std::string>() : std::string();
      if (name.size() > size) name.resize(size);  // cut, without room for a terminator
      auto length = static_cast<std::uint32_t>(name.size());
      return Result<DriverBaseName>::success({std::move(name), length});
    }
    return Result<DriverBaseName>::failure(err::invalid_parameter);
  }

  Result<ProcessHandle> open_process(std::uint32_t access, std::uint32_t pid) override {
    if (pid == 0) return Result<ProcessHandle>::failure(err::invalid_parameter);
    // The program's own processes on the root and the children they started.
    if (std::optional<std::uint32_t> host = host_pid_of(pid)) {
      if (std::unique_ptr<ProcessObject> object = open_host_process(ctx_, *host))
        return Result<ProcessHandle>::success(ProcessHandle(std::move(object)));
      return Result<ProcessHandle>::failure(err::invalid_parameter);
    }
    const auto doc = ctx_->state("processes").read_shared();
    for (const auto& e : listed(*doc, "table")) {
      if (e.value("pid", 0u) != pid) continue;
      constexpr std::uint32_t kLimited = process_query_limited_information | process_synchronize;
      if (e.value("protected", false) && (access & ~kLimited))
        return Result<ProcessHandle>::failure(err::access_denied);
      if (faults_of(e).deny_open) return Result<ProcessHandle>::failure(err::access_denied);
      return Result<ProcessHandle>::success(
          ProcessHandle(std::make_unique<TableProcess>(ctx_, pid, e.value("created", 0ull), access)));
    }
    return Result<ProcessHandle>::failure(err::invalid_parameter);
  }

  Result<std::uint32_t> process_session_id(std::uint32_t pid) override {
    const auto doc = ctx_->state("processes").read_shared();
    for (const auto& e : listed(*doc, "table"))
      if (e.value("pid", 0u) == pid) return Result<std::uint32_t>::success(e.value("session", 0u));
    return Result<std::uint32_t>::failure(err::invalid_parameter);
  }

  std::uint32_t current_process_id() override {
    return sim_process_id(static_cast<std::uint32_t>(::getpid()));
  }

  // The program as installed on the simulated PC: every process on the root
  // runs the same executable (the app and its headless workers).
  Result<std::string> get_module_file_name() override {
    const auto doc = ctx_->state("processes").read_shared();
    std::string fallback = ctx_->section("processes").value("self_image", std::string(kDefaultSelfImage));
    return Result<std::string>::success(doc->value("self_image", fallback));
  }
  std::uint32_t current_thread_id() override { return static_cast<std::uint32_t>(::gettid()); }

  Result<ThreadTimes> current_thread_times() override {
    // The host keeps a running thread's run time as of its scheduler's last
    // update (its last switch-in or timer tick), so getrusage alone misses
    // up to a whole time slice of the burst in progress: a sampling thread
    // that reads its CPU at the end of each tick would see little of it. The
    // thread CPU clock brings the run time up to date first.
    timespec now{};
    (void)::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    rusage ru{};
    if (::getrusage(RUSAGE_THREAD, &ru) != 0) return Result<ThreadTimes>::failure(err::access_denied);
    ThreadTimes t;
    t.creation = current_thread_creation();
    t.kernel = tv_ticks(ru.ru_stime);
    t.user = tv_ticks(ru.ru_utime);
    return Result<ThreadTimes>::success(t);
  }

  WinError set_current_thread_description(std::string_view name) override {
    // The host keeps 15 bytes; the description keeps all. A thread that only
    // changes what lies past them leaves the host's name as it is.
    const std::string_view host_name = name.substr(0, 15);
    if (!t_host_named || host_name != t_host_name) {
      t_host_named = true;
      std::memcpy(t_host_name, host_name.data(), host_name.size());
      t_host_name[host_name.size()] = '\0';
      ::pthread_setname_np(::pthread_self(), t_host_name);
    }
    std::size_t n = std::min(name.size(), sizeof t_description - 1);
    std::memcpy(t_description, name.data(), n);
    t_description[n] = '\0';
    // A thread keeps its id: the one its first description found is asked of the host once.
    const std::uint32_t tid = t_end_mark.tid ? t_end_mark.tid : current_thread_id();
    auto& t = thread_names();
    std::lock_guard lock(t.m);
    t.names[tid].assign(name);
    t.ended.erase(tid);
    t_end_mark.tid = tid;
    return err::success;
  }

  WinError set_thread_description(std::uint32_t tid, std::string_view name) override {
    if (tid == current_thread_id()) return set_current_thread_description(name);
    // Another thread's host name and fault-handler copy are its own to set:
    // the description, which every call here reads, changes alone. (A thread
    // that never named itself has no end mark: its name goes once a listing
    // finds it gone.)
    auto live = live_threads();
    if (!std::binary_search(live.begin(), live.end(), tid)) return err::invalid_parameter;
    auto& t = thread_names();
    std::lock_guard lock(t.m);
    if (t.ended.count(tid)) return err::invalid_parameter;
    t.names[tid].assign(name);
    return err::success;
  }

  Result<std::string> thread_description(std::uint32_t tid) override {
    auto live = live_threads();
    if (!std::binary_search(live.begin(), live.end(), tid))
      return Result<std::string>::failure(err::invalid_parameter);
    auto& t = thread_names();
    std::lock_guard lock(t.m);
    auto it = t.names.find(tid);
    return Result<std::string>::success(it == t.names.end() ? "" : it->second);
  }

  Result<std::vector<ThreadEntry>> process_threads() override {
    auto live = live_threads();
    auto& t = thread_names();
    std::lock_guard lock(t.m);
    // Names of threads that have ended are dropped, so a reused id starts unnamed.
    for (auto it = t.names.begin(); it != t.names.end();)
      it = std::binary_search(live.begin(), live.end(), it->first) ? std::next(it) : t.names.erase(it);
    std::vector<ThreadEntry> out;
    for (std::uint32_t tid : live) {
      auto it = t.names.find(tid);
      out.push_back({tid, it == t.names.end() ? "" : it->second});
    }
    return Result<std::vector<ThreadEntry>>::success(std::move(out));
  }

 private:
  Result<CreatedProcess> spawn(const ProcessStartInfo& info, std::vector<std::string> env) {
    using R = Result<CreatedProcess>;
    std::string image = winpath::strip_long_prefix(info.application_name);
    if (!winpath::is_drive_absolute(image)) return R::failure(err::invalid_parameter);
    std::string host = host_path(*ctx_, image);
    if (host.empty()) return R::failure(err::invalid_name);
    struct stat st {};
    if (::stat(host.c_str(), &st) != 0) {
      struct stat parent {};
      bool parent_ok =
          ::stat(host.substr(0, host.rfind('/')).c_str(), &parent) == 0 && S_ISDIR(parent.st_mode);
      return R::failure(parent_ok ? err::file_not_found : err::path_not_found);
    }
    if (S_ISDIR(st.st_mode)) return R::failure(err::access_denied);
    if (!runnable_image(host, st)) return R::failure(err::bad_exe_format);
    std::string cwd;
    if (!info.current_directory.empty()) {
      cwd =
          winpath::is_drive_absolute(info.current_directory) ? host_path(*ctx_, info.current_directory) : "";
      struct stat d {};
      if (cwd.empty() || ::stat(cwd.c_str(), &d) != 0 || !S_ISDIR(d.st_mode))
        return R::failure(err::directory_invalid);
    }

    std::vector<std::string> args = split_command_line(info.command_line);
    if (args.empty()) args.emplace_back();
    args[0] = image;  // what the child reports as its own program path
    env.push_back(std::string(sim_root_variable) + "=" + ctx_->root);
    env.push_back(std::string(sim_command_line_variable) + "=" + info.command_line);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    int pin[2] = {-1, -1}, pout[2] = {-1, -1}, perr[2] = {-1, -1};
    auto close_all = [&] {
      for (int* p : {pin, pout, perr})
        for (int i = 0; i < 2; ++i)
          if (p[i] >= 0) ::close(p[i]);
    };
    if ((info.std_input == StdStream::pipe && ::pipe2(pin, O_CLOEXEC) != 0) ||
        (info.std_output == StdStream::pipe && ::pipe2(pout, O_CLOEXEC) != 0) ||
        (info.std_error == StdStream::pipe && ::pipe2(perr, O_CLOEXEC) != 0)) {
      close_all();
      return R::failure(err::not_enough_memory);
    }

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (pin[0] >= 0)
      posix_spawn_file_actions_adddup2(&fa, pin[0], 0);
    else
      posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (pout[1] >= 0)
      posix_spawn_file_actions_adddup2(&fa, pout[1], 1);
    else
      posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    if (perr[1] >= 0)
      posix_spawn_file_actions_adddup2(&fa, perr[1], 2);
    else
      posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);  // nothing else is inherited
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // A detached child leads a session of its own (no terminal, as a detached
    // Windows program has no console), so nothing that ends its parent's
    // session or group reaches it; either way it leads a group of its pid.
    const bool detached = (info.creation_flags & detached_process) != 0;
    posix_spawnattr_setflags(&attr,
                             static_cast<short>((detached ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP) |
                                                POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
    if (!detached) posix_spawnattr_setpgroup(&attr, 0);
    sigset_t none, defaults;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    sigemptyset(&defaults);
    for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2})
      sigaddset(&defaults, s);
    posix_spawnattr_setsigdefault(&attr, &defaults);

    pid_t pid = -1;
    int rc = 0;
    // The host's own passing shortages (no process slot or memory for the
    // moment, or the program file still open for writing in a child that
    // another thread is starting) are not Windows failures: they are waited
    // out for up to a second, not answered as a refusal of the program.
    for (int attempt = 0;; ++attempt) {
      rc = ::posix_spawn(&pid, host.c_str(), &fa, &attr, argv.data(), envp.data());
      if ((rc != EAGAIN && rc != ETXTBSY && rc != ENOMEM) || attempt == 50) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
      close_all();
      return R::failure(rc == ENOENT    ? err::file_not_found
                        : rc == ENOEXEC ? err::bad_exe_format
                                        : err::access_denied);
    }
    // Known on the root from now on, by its pid and host start time.
    const std::uint64_t start = host_stat(static_cast<std::uint32_t>(pid)).start;
    register_host_process(
        *ctx_, {static_cast<std::uint32_t>(pid), start, static_cast<std::uint32_t>(::getpid()), image});
    CreatedProcess out;
    out.process = ProcessHandle(
        std::make_unique<SimChild>(ctx_, pid, start, image, all_processors(logical_processors(*ctx_))));
    if (pin[0] >= 0) ::close(pin[0]);
    if (pout[1] >= 0) ::close(pout[1]);
    if (perr[1] >= 0) ::close(perr[1]);
    if (pin[1] >= 0) out.std_input = PipeHandle(std::make_unique<FdPipe>(pin[1]));
    if (pout[0] >= 0) out.std_output = PipeHandle(std::make_unique<FdPipe>(pout[0]));
    if (perr[0] >= 0) out.std_error = PipeHandle(std::make_unique<FdPipe>(perr[0]));
    return R::success(std::move(out));
  }

  std::shared_ptr<SimContext> ctx_;
};

}  // namespace

const char* current_thread_description_raw() noexcept { return t_description; }

std::unique_ptr<platform::Processes> make_processes(std::shared_ptr<SimContext> ctx) {
  // A write to a pipe whose reader has gone must answer an error, not end the process.
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
  return std::make_unique<SimProcesses>(std::move(ctx));
}

// --- sim control ------------------------------------------------------------------------

std::uint32_t add_process(const std::string& root, SimProcess p) {
  std::uint32_t pid = 0;
  context_for_root(root)->state("processes").update([&](json& doc) {
    pid = add_in(doc, p);
    return pid != 0;
  });
  return pid;
}

std::vector<std::uint32_t> add_processes(const std::string& root, const std::vector<SimProcess>& list) {
  std::vector<std::uint32_t> pids;
  context_for_root(root)->state("processes").update([&](json& doc) {
    for (const auto& p : list) pids.push_back(add_in(doc, p));
    return true;
  });
  return pids;
}

std::optional<SimProcessState> process_state(const std::string& root, std::uint32_t pid) {
  auto ctx = context_for_root(root);
  json doc = ctx->state("processes").read();
  json* e = find_running(doc, pid);
  if (!e) return std::nullopt;
  SimProcessState s;
  s.creation_ticks = e->value("created", 0ull);
  s.priority = e->value("priority", process_priority::normal);
  const std::uint64_t system = all_processors(logical_processors(*ctx));
  s.affinity = e->value("affinity", system) & system;
  s.suspend_count = e->value("suspend_count", 0u);
  s.working_set_trims = e->value("working_set_trims", 0u);
  return s;
}

bool set_process_faults(const std::string& root, std::uint32_t pid, const SimProcessFaults& f) {
  auto ctx = context_for_root(root);
  json current = ctx->state("processes").read();
  if (!find_running(current, pid)) {
    // One of the program's own processes: the host accounts for it, so only
    // what the Toolhelp walk lists of it and the CPU time it adds can be changed.
    const bool others = f.deny_open || f.deny_times || f.deny_memory || f.deny_io || f.creation_skew != 0 ||
                        f.working_set_scale != 1.0 || f.fail_changes || f.fail_after_change;
    const std::optional<std::uint32_t> host = host_pid_of(pid);
    return !others && host &&
           set_host_faults(*ctx, *host, f.hidden_from_toolhelp, f.toolhelp_name, f.cpu_skew);
  }
  return ctx->state("processes").update([&](json& doc) {
    json* e = find_running(doc, pid);
    if (!e) return false;
    json faults = {{"deny_open", f.deny_open},
                   {"deny_times", f.deny_times},
                   {"deny_memory", f.deny_memory},
                   {"deny_io", f.deny_io},
                   {"creation_skew", f.creation_skew},
                   {"cpu_skew", f.cpu_skew},
                   {"working_set_scale", f.working_set_scale},
                   {"hidden_from_toolhelp", f.hidden_from_toolhelp},
                   {"fail_changes", f.fail_changes},
                   {"fail_after_change", f.fail_after_change}};
    if (f.toolhelp_name) faults["toolhelp_name"] = *f.toolhelp_name;
    (*e)["faults"] = std::move(faults);
    return true;
  });
}

bool set_process_io(const std::string& root, std::uint32_t pid, const SimProcessIo& io) {
  auto ctx = context_for_root(root);
  return ctx->state("processes").update([&](json& doc) {
    json* e = find_running(doc, pid);
    if (!e) return false;
    json counts = e->value("io", json::object());
    counts["read_bytes"] = io.read_bytes;
    counts["write_bytes"] = io.write_bytes;
    (*e)["io"] = std::move(counts);
    (*e)["io_rate"] = {{"read", io.read_bytes_per_s}, {"write", io.write_bytes_per_s}};
    (*e)["io_from_ns"] =
        platform::installed() && platform::current().clock ? platform::clock().monotonic_ns() : 0;
    return true;
  });
}

void set_snapshot_walk_error(const std::string& root, std::uint32_t error) {
  context_for_root(root)->state("processes").update([&](json& doc) {
    doc["snapshot_error"] = error;
    return true;
  });
}

void set_loaded_drivers(const std::string& root, const std::vector<std::string>& names, bool zeroed) {
  context_for_root(root)->state("processes").update([&](json& doc) {
    doc["drivers"] = names;
    doc["drivers_zeroed"] = zeroed;
    return true;
  });
}

std::vector<std::string> loaded_drivers(const std::string& root) {
  json doc = context_for_root(root)->state("processes").read();
  std::vector<std::string> out;
  for (const auto& d : doc.value("drivers", json::array()))
    if (d.is_string()) out.push_back(d.get<std::string>());
  return out;
}

bool end_process(const std::string& root, std::uint32_t pid, std::uint32_t exit_code) {
  return context_for_root(root)->state("processes").update([&](json& doc) {
    return end_in(doc, pid, exit_code);
  });
}

void set_module_file_name(const std::string& root, const std::string& path) {
  context_for_root(root)->state("processes").update([&](json& doc) {
    doc["self_image"] = path;
    return true;
  });
}

void set_uac_answer(const std::string& root, UacAnswer answer, std::uint32_t error) {
  const char* names[] = {"accept", "decline", "fail", "no_handle"};
  context_for_root(root)->state("processes").update([&](json& doc) {
    doc["uac"] = {{"answer", names[static_cast<int>(answer)]}, {"error", error}};
    return true;
  });
}

std::vector<ElevatedLaunch> elevated_launches(const std::string& root) {
  json doc = context_for_root(root)->state("processes").read();
  std::vector<ElevatedLaunch> out;
  for (const auto& l : doc.value("launches", json::array()))
    out.push_back({l.value("verb", ""), l.value("file", ""), l.value("parameters", ""),
                   l.value("directory", ""), l.value("show", 0), l.value("outcome", ""), l.value("pid", 0u)});
  return out;
}

}  // namespace tavrin::platform::sim
