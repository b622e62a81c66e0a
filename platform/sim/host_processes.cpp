#include "host_processes.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "tavrin/platform/winpath.h"

namespace tavrin::platform::sim {

namespace {

using nlohmann::json;

constexpr std::uint64_t kHostCyclesPerTick = 300;  // 3 GHz, as the table's processes count
constexpr std::size_t kHostExitsKept = 256;

std::uint32_t own_pid() { return static_cast<std::uint32_t>(::getpid()); }

// Read once per process: a forked child is another process with a start of
// its own, and reads its own.
std::uint64_t own_start() {
  static std::atomic<std::uint64_t> start{0};
  static std::atomic<pid_t> of{0};
  const pid_t self = ::getpid();
  if (of.load(std::memory_order_acquire) == self) return start.load(std::memory_order_relaxed);
  const std::uint64_t read = host_stat(static_cast<std::uint32_t>(self)).start;
  if (read != 0) {
    start.store(read, std::memory_order_relaxed);
    of.store(self, std::memory_order_release);
  }
  return read;
}

HostProcess host_from(const json& j) {
  HostProcess p{j.value("pid", 0u), j.value("start", 0ull), j.value("ppid", 0u),
                j.value("image", std::string())};
  const json faults = j.value("faults", json::object());
  p.hidden_from_toolhelp = faults.value("hidden_from_toolhelp", false);
  if (faults.contains("toolhelp_name") && faults["toolhelp_name"].is_string())
    p.toolhelp_name = faults["toolhelp_name"].get<std::string>();
  const json skew = faults.value("cpu_skew", json());
  if (skew.is_number_integer()) p.cpu_skew = skew.get<std::int64_t>();
  return p;
}

// Drops the records of host processes that have ended; true when any was.
bool forget_ended(json& doc) {
  json& list = doc["host"];
  if (!list.is_array()) {
    list = json::array();
    return true;
  }
  const std::size_t before = list.size();
  list.erase(std::remove_if(list.begin(), list.end(),
                            [](const json& j) {
                              return !host_process_running(j.value("pid", 0u), j.value("start", 0ull));
                            }),
             list.end());
  return list.size() != before;
}

// A handle on a host process opened by pid: what it reads comes from the
// host's accounting of that pid for as long as it is the process that was
// opened (same start time); after that the process has ended.
class HostProcessObject : public ProcessObject {
 public:
  HostProcessObject(std::shared_ptr<SimContext> ctx, HostProcess p, std::string image)
      : ctx_(std::move(ctx)), p_(std::move(p)), image_(std::move(image)), self_(p_.pid == own_pid()) {}
  ~HostProcessObject() override {
    if (pidfd_ >= 0) ::close(pidfd_);
  }

  std::uint32_t pid() const override { return sim_process_id(p_.pid); }

  std::uint32_t wait(std::uint32_t timeout_ms) override {
    // This process runs while anything can ask; an endless wait on it is
    // answered as a time-out rather than hanging the caller.
    if (self_) return ProcessHandle::wait_timeout;
    if (!running()) return ProcessHandle::wait_object_0;
    if (pidfd_ < 0) pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(p_.pid), 0));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (true) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (timeout_ms != ProcessHandle::infinite && left.count() <= 0)
        return running() ? ProcessHandle::wait_timeout : ProcessHandle::wait_object_0;
      const long long slice =
          timeout_ms == ProcessHandle::infinite ? 1000 : std::min<long long>(left.count(), 1000);
      if (pidfd_ >= 0) {
        pollfd pf{pidfd_, POLLIN, 0};
        ::poll(&pf, 1, static_cast<int>(slice));
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min<long long>(slice, 5)));
      }
      if (!running()) return ProcessHandle::wait_object_0;
    }
  }

  // An ended process's code: as recorded by whoever ended or reaped it, else
  // from its wait status while it waits to be reaped, else 1.
  Result<std::uint32_t> exit_code() override {
    if (running()) return Result<std::uint32_t>::success(still_active);
    if (std::optional<std::uint32_t> code = recorded_exit()) return Result<std::uint32_t>::success(*code);
    const HostStat st = host_stat(p_.pid);
    if (st.start == p_.start && st.state == 'Z')
      return Result<std::uint32_t>::success(host_exit_code(st.wait_status));
    return Result<std::uint32_t>::success(1);
  }

  Result<ProcessTimes> times() override {
    const ProcessFacts f = host_facts(p_.pid, image_, host_cpu);
    if (!self_ && !running()) return Result<ProcessTimes>::success(ProcessTimes{created(), 0, 0, 0});
    // The CPU time a test added, as it stood when the handle was opened.
    return Result<ProcessTimes>::success(ProcessTimes{
        created(), 0, f.kernel, static_cast<std::uint64_t>(static_cast<std::int64_t>(f.user) + p_.cpu_skew)});
  }
  Result<std::uint64_t> cycle_time() override {
    const ProcessFacts f = host_facts(p_.pid, image_, host_cpu);
    return Result<std::uint64_t>::success((f.kernel + f.user) * kHostCyclesPerTick);
  }

  // The sim never ends the program it runs in; another process on the root
  // ends as TerminateProcess ends it, with the code given.
  WinError terminate(std::uint32_t code) override {
    if (self_ || !running()) return err::access_denied;
    note_host_exit(*ctx_, p_.pid, p_.start, code);
    return ::kill(static_cast<pid_t>(p_.pid), SIGKILL) == 0 ? err::success : err::access_denied;
  }

  Result<std::string> image_name() override { return Result<std::string>::success(image_); }
  Result<ProcessMemoryCounters> memory_info() override {
    return Result<ProcessMemoryCounters>::success(host_facts(p_.pid, image_, host_cpu | host_memory).memory);
  }
  Result<ProcessIoCounters> io_counters() override {
    return Result<ProcessIoCounters>::success(host_facts(p_.pid, image_, host_io).io);
  }

 private:
  bool running() const { return self_ || host_process_running(p_.pid, p_.start); }
  std::uint64_t created() const { return host_creation_filetime(p_.start); }

  std::optional<std::uint32_t> recorded_exit() const {
    const auto doc = ctx_->state("processes").read_shared();
    for (const auto& j : doc->value("host_exits", json::array()))
      if (j.value("pid", 0u) == p_.pid && j.value("start", 0ull) == p_.start) return j.value("exit_code", 1u);
    return std::nullopt;
  }

  std::shared_ptr<SimContext> ctx_;
  HostProcess p_;
  std::string image_;
  bool self_;
  int pidfd_ = -1;
};

}  // namespace

std::uint32_t host_exit_code(int wait_status) {
  if (WIFEXITED(wait_status)) return static_cast<std::uint32_t>(WEXITSTATUS(wait_status));
  if (WIFSIGNALED(wait_status) && WTERMSIG(wait_status) == SIGSEGV)
    return 0xC0000005;  // STATUS_ACCESS_VIOLATION
  if (WIFSIGNALED(wait_status) && WTERMSIG(wait_status) == SIGABRT)
    return 3;  // what abort() exits with on Windows
  return 1;
}

bool host_process_running(std::uint32_t pid, std::uint64_t start) {
  if (pid == 0 || start == 0) return false;
  // The calling process runs while it asks: only its start can differ.
  if (pid == own_pid()) return start == own_start();
  const HostStat st = host_stat(pid);
  return st.start == start && st.state != 'Z' && st.state != 'X';
}

void register_host_process(const SimContext& ctx, const HostProcess& p) {
  ctx.state("processes").update([&](json& doc) {
    forget_ended(doc);
    json& list = doc["host"];
    for (const auto& j : list)
      if (j.value("pid", 0u) == p.pid && j.value("start", 0ull) == p.start) return true;
    list.push_back({{"pid", p.pid}, {"start", p.start}, {"ppid", p.ppid}, {"image", p.image}});
    return true;
  });
}

bool set_host_faults(const SimContext& ctx, std::uint32_t pid, bool hidden,
                     const std::optional<std::string>& name, std::int64_t cpu_skew) {
  // The calling process is known on the root before it registered itself
  // there (a forked copy of a test), as running_host_processes lists it.
  if (pid == own_pid())
    register_host_process(ctx, {pid, own_start(), static_cast<std::uint32_t>(::getppid()), ""});
  return ctx.state("processes").update([&](json& doc) {
    forget_ended(doc);
    for (auto& j : doc["host"]) {
      if (j.value("pid", 0u) != pid) continue;
      json faults = {{"hidden_from_toolhelp", hidden}};
      if (name) faults["toolhelp_name"] = *name;
      if (cpu_skew != 0) faults["cpu_skew"] = cpu_skew;
      j["faults"] = std::move(faults);
      return true;
    }
    return false;
  });
}

void note_host_exit(const SimContext& ctx, std::uint32_t pid, std::uint64_t start, std::uint32_t exit_code) {
  ctx.state("processes").update([&](json& doc) {
    json& list = doc["host_exits"];
    if (!list.is_array()) list = json::array();
    // The last word stands: a code the parent reaped replaces the one a
    // termination announced.
    for (auto& j : list) {
      if (j.value("pid", 0u) == pid && j.value("start", 0ull) == start) {
        if (j.value("exit_code", 0u) == exit_code) return false;
        j["exit_code"] = exit_code;
        return true;
      }
    }
    list.push_back({{"pid", pid}, {"start", start}, {"exit_code", exit_code}});
    if (list.size() > kHostExitsKept) list.erase(list.begin());
    return true;
  });
}

void set_own_privilege(const SimContext& ctx, const std::string& name, bool enabled) {
  const std::uint32_t pid = own_pid();
  const std::uint64_t start = own_start();
  ctx.state("processes").update([&](json& doc) {
    json& list = doc["enabled_privileges"];
    if (!list.is_array()) list = json::array();
    // Entries of processes that ended are dropped as the list is touched.
    json kept = json::array();
    std::optional<std::size_t> mine;
    for (auto& j : list) {
      const std::uint32_t p = j.value("pid", 0u);
      const std::uint64_t s = j.value("start", 0ull);
      if (p == pid && s == start) {
        mine = kept.size();
        kept.push_back(j);
      } else if (host_process_running(p, s)) {
        kept.push_back(j);
      }
    }
    if (!mine) {
      mine = kept.size();
      kept.push_back({{"pid", pid}, {"start", start}, {"names", json::array()}});
    }
    json names = json::array();
    for (const auto& n : kept[*mine].value("names", json::array()))
      if (n != name) names.push_back(n);
    if (enabled) names.push_back(name);
    kept[*mine]["names"] = std::move(names);
    list = std::move(kept);
    return true;
  });
}

bool own_privilege_enabled(const SimContext& ctx, const std::string& name) {
  const std::uint32_t pid = own_pid();
  const std::uint64_t start = own_start();
  const auto doc = ctx.state("processes").read_shared();
  for (const auto& j : doc->value("enabled_privileges", json::array()))
    if (j.value("pid", 0u) == pid && j.value("start", 0ull) == start)
      for (const auto& n : j.value("names", json::array()))
        if (n == name) return true;
  return false;
}

void note_own_exit(const SimContext& ctx, std::uint32_t exit_code) {
  note_host_exit(ctx, own_pid(), own_start(), exit_code);
}

std::optional<std::uint32_t> recorded_host_exit(const SimContext& ctx, std::uint32_t pid,
                                                std::uint64_t start) {
  const auto doc = ctx.state("processes").read_shared();
  for (const auto& j : doc->value("host_exits", json::array()))
    if (j.value("pid", 0u) == pid && j.value("start", 0ull) == start) return j.value("exit_code", 1u);
  return std::nullopt;
}

std::vector<HostProcess> running_host_processes(const SimContext& ctx) {
  std::vector<HostProcess> out;
  const auto doc = ctx.state("processes").read_shared();
  bool self_listed = false;
  for (const auto& j : doc->value("host", json::array())) {
    HostProcess p = host_from(j);
    if (!host_process_running(p.pid, p.start)) continue;
    self_listed = self_listed || p.pid == own_pid();
    out.push_back(std::move(p));
  }
  if (!self_listed) out.push_back({own_pid(), own_start(), static_cast<std::uint32_t>(::getppid()), ""});
  const std::string program = self_image(ctx);
  for (HostProcess& p : out)
    if (p.image.empty()) p.image = program;
  return out;
}

std::unique_ptr<ProcessObject> open_host_process(std::shared_ptr<SimContext> ctx, std::uint32_t pid) {
  for (HostProcess& p : running_host_processes(*ctx)) {
    if (p.pid != pid) continue;
    std::string image = p.image;
    return std::make_unique<HostProcessObject>(std::move(ctx), std::move(p), std::move(image));
  }
  return nullptr;
}

}  // namespace tavrin::platform::sim
