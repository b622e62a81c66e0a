// Processes on Windows: CreateProcessW with an explicit environment block and
// only the asked-for pipes inherited, each child in a job of its own so that a
// kill at a time-out takes what it started with it; ShellExecuteExW; Toolhelp
// snapshots; OpenProcess with priority, affinity, suspension, working-set,
// memory-counter and I/O-counter calls on the handle; the loaded-driver list; and the current thread's times
// (its CPU time from its cycle count) and description.
//
// kernel32 (with its K32 forms of the psapi calls) is a link-time import; the
// two NT calls that have no import library here are bound from ntdll, loaded
// from System32 only, once per process.
#include <windows.h>
// After windows.h, which they build on.
#include <psapi.h>
#include <shellapi.h>
#include <tlhelp32.h>
// The time-stamp counter and the processor's feature bits.
#include <cpuid.h>
#include <x86intrin.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "tavrin/platform/processes.h"
#include "tavrin/platform/winpath.h"
#include "win32_internal.h"

namespace tavrin::platform::win32 {

namespace {

std::uint64_t ticks(const FILETIME& t) {
  return (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

// A HANDLE closed on every path.
class Owned {
 public:
  Owned() = default;
  explicit Owned(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  ~Owned() { reset(); }
  Owned(Owned&& o) noexcept : h_(o.release()) {}
  Owned& operator=(Owned&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = o.release();
    }
    return *this;
  }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  HANDLE get() const { return h_; }
  HANDLE release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  void reset() {
    if (h_) CloseHandle(h_);
    h_ = nullptr;
  }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  HANDLE h_ = nullptr;
};

// The length of one cycle of the counter QueryThreadCycleTime counts, in
// 100 ns ticks: measured once per process, or nullopt where the thread's
// cycles cannot stand for its time.
//
// GetThreadTimes moves only when the scheduler's clock ticks (15.6 ms), but
// Windows counts each thread's cycles on the processor's time-stamp counter,
// which runs at one fixed rate where the processor says it is invariant. The
// rate is taken against QueryPerformanceCounter across a short sleep (both
// are wall clocks, so the sleep costs no CPU and a busy machine does not bend
// it); each counter reading is bracketed by two performance-counter readings
// no more than 20 us apart, so a switch between them cannot skew it. Where
// the counter is not invariant, QueryThreadCycleTime fails (Wine has it as a
// stub) or the rate is implausible, the thread times stay GetThreadTimes'.
std::optional<double> measure_cycle_period() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(0x80000000u, &a, &b, &c, &d) || a < 0x80000007u) return std::nullopt;
  if (!__get_cpuid(0x80000007u, &a, &b, &c, &d) || !(d & (1u << 8))) return std::nullopt;  // invariant TSC
  ULONG64 probe = 0;
  if (!QueryThreadCycleTime(GetCurrentThread(), &probe)) return std::nullopt;
  LARGE_INTEGER frequency{};
  if (!QueryPerformanceFrequency(&frequency) || frequency.QuadPart <= 0) return std::nullopt;
  const long long close = std::max<long long>(1, frequency.QuadPart / 50'000);  // 20 us
  struct Pair {
    unsigned long long cycles = 0;
    long long counter = 0;  // twice the performance counter at the reading
  };
  const auto pair = [&]() -> std::optional<Pair> {
    for (int attempt = 0; attempt < 16; ++attempt) {
      LARGE_INTEGER before{}, after{};
      QueryPerformanceCounter(&before);
      const unsigned long long cycles = __rdtsc();
      QueryPerformanceCounter(&after);
      if (after.QuadPart - before.QuadPart <= close) return Pair{cycles, before.QuadPart + after.QuadPart};
    }
    return std::nullopt;
  };
  const std::optional<Pair> first = pair();
  Sleep(10);
  const std::optional<Pair> second = pair();
  if (!first || !second || second->cycles <= first->cycles || second->counter <= first->counter)
    return std::nullopt;
  const double seconds =
      static_cast<double>(second->counter - first->counter) / 2.0 / static_cast<double>(frequency.QuadPart);
  const double rate = static_cast<double>(second->cycles - first->cycles) / seconds;  // per second
  if (!(rate >= 1e8 && rate <= 1e11)) return std::nullopt;
  return 1e7 / rate;
}

const std::optional<double>& cycle_period() {
  static const std::optional<double> period = measure_cycle_period();
  return period;
}

// NtSuspendProcess and NtResumeProcess, bound once (thread-safe: a function-local
// static) from the System32 ntdll; null when the system has no such export.
struct NtProcessCalls {
  using Fn = LONG(NTAPI*)(HANDLE);
  Fn suspend = nullptr;
  Fn resume = nullptr;
};
const NtProcessCalls& nt_process_calls() {
  static const NtProcessCalls calls = [] {
    NtProcessCalls c;
    HMODULE ntdll = LoadLibraryExW(L"ntdll.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!ntdll) return c;
    c.suspend = reinterpret_cast<NtProcessCalls::Fn>(
        reinterpret_cast<void*>(GetProcAddress(ntdll, "NtSuspendProcess")));
    c.resume = reinterpret_cast<NtProcessCalls::Fn>(
        reinterpret_cast<void*>(GetProcAddress(ntdll, "NtResumeProcess")));
    return c;  // the module stays loaded for the process's life
  }();
  return calls;
}

class Win32Process final : public ProcessObject {
 public:
  Win32Process(Owned process, Owned job, std::uint32_t pid)
      : process_(std::move(process)), job_(std::move(job)), pid_(pid) {}

  std::uint32_t pid() const override { return pid_; }
  HANDLE handle() const { return process_.get(); }

  std::uint32_t wait(std::uint32_t timeout_ms) override {
    return WaitForSingleObject(process_.get(), timeout_ms);
  }

  Result<std::uint32_t> exit_code() override {
    DWORD code = 0;
    if (!GetExitCodeProcess(process_.get(), &code)) return Result<std::uint32_t>::failure(GetLastError());
    return Result<std::uint32_t>::success(code);
  }

  Result<ProcessTimes> times() override {
    FILETIME c{}, e{}, k{}, u{};
    if (!GetProcessTimes(process_.get(), &c, &e, &k, &u))
      return Result<ProcessTimes>::failure(GetLastError());
    // Windows leaves the exit time undefined while the process runs.
    bool ended = WaitForSingleObject(process_.get(), 0) == WAIT_OBJECT_0;
    return Result<ProcessTimes>::success(ProcessTimes{ticks(c), ended ? ticks(e) : 0, ticks(k), ticks(u)});
  }

  Result<std::uint64_t> cycle_time() override {
    ULONG64 cycles = 0;
    if (!QueryProcessCycleTime(process_.get(), &cycles))
      return Result<std::uint64_t>::failure(GetLastError());
    return Result<std::uint64_t>::success(cycles);
  }

  WinError terminate(std::uint32_t code) override {
    if (WaitForSingleObject(process_.get(), 0) == WAIT_OBJECT_0) return err::access_denied;
    // A child of ours goes down with everything it started; the process is
    // ended directly too, in case it had left the job.
    if (job_) TerminateJobObject(job_.get(), code);
    if (TerminateProcess(process_.get(), code)) return err::success;
    DWORD e = GetLastError();
    return WaitForSingleObject(process_.get(), 0) == WAIT_OBJECT_0 && job_ ? err::success : e;
  }

  Result<std::string> image_name() override {
    std::wstring buf(MAX_PATH + 1, L'\0');
    for (int attempt = 0; attempt < 4; ++attempt) {
      DWORD size = static_cast<DWORD>(buf.size());
      if (QueryFullProcessImageNameW(process_.get(), 0, buf.data(), &size))
        return Result<std::string>::success(narrow(buf.data(), size));
      DWORD e = GetLastError();
      if (e != ERROR_INSUFFICIENT_BUFFER) return Result<std::string>::failure(e);
      buf.assign(buf.size() * 2, L'\0');
    }
    return Result<std::string>::failure(err::insufficient_buffer);
  }

  Result<std::uint32_t> priority_class() override {
    DWORD p = GetPriorityClass(process_.get());
    if (!p) return Result<std::uint32_t>::failure(GetLastError());
    return Result<std::uint32_t>::success(p);
  }

  WinError set_priority_class(std::uint32_t priority) override {
    return SetPriorityClass(process_.get(), priority) ? err::success : GetLastError();
  }

  Result<AffinityMasks> affinity_mask() override {
    DWORD_PTR process = 0, system = 0;
    if (!GetProcessAffinityMask(process_.get(), &process, &system))
      return Result<AffinityMasks>::failure(GetLastError());
    return Result<AffinityMasks>::success(
        {static_cast<std::uint64_t>(process), static_cast<std::uint64_t>(system)});
  }

  WinError set_affinity_mask(std::uint64_t mask) override {
    return SetProcessAffinityMask(process_.get(), static_cast<DWORD_PTR>(mask)) ? err::success
                                                                                : GetLastError();
  }

  NtStatus suspend() override {
    auto fn = nt_process_calls().suspend;
    return fn ? static_cast<NtStatus>(fn(process_.get())) : nt_status::not_implemented;
  }

  NtStatus resume() override {
    auto fn = nt_process_calls().resume;
    return fn ? static_cast<NtStatus>(fn(process_.get())) : nt_status::not_implemented;
  }

  WinError empty_working_set() override {
    return K32EmptyWorkingSet(process_.get()) ? err::success : GetLastError();
  }

  Result<ProcessMemoryCounters> memory_info() override {
    PROCESS_MEMORY_COUNTERS m{};
    m.cb = sizeof m;
    if (!K32GetProcessMemoryInfo(process_.get(), &m, sizeof m))
      return Result<ProcessMemoryCounters>::failure(GetLastError());
    return Result<ProcessMemoryCounters>::success({m.PageFaultCount, m.PeakWorkingSetSize, m.WorkingSetSize,
                                                   m.QuotaPeakPagedPoolUsage, m.QuotaPagedPoolUsage,
                                                   m.QuotaPeakNonPagedPoolUsage, m.QuotaNonPagedPoolUsage,
                                                   m.PagefileUsage, m.PeakPagefileUsage});
  }

  Result<ProcessIoCounters> io_counters() override {
    IO_COUNTERS c{};
    if (!GetProcessIoCounters(process_.get(), &c)) return Result<ProcessIoCounters>::failure(GetLastError());
    return Result<ProcessIoCounters>::success({c.ReadOperationCount, c.WriteOperationCount,
                                               c.OtherOperationCount, c.ReadTransferCount,
                                               c.WriteTransferCount, c.OtherTransferCount});
  }

 private:
  Owned process_;
  Owned job_;
  std::uint32_t pid_;
};

// A job object of the caller's own (CreateJobObjectW).
class Win32Job final : public JobObject {
 public:
  explicit Win32Job(Owned job) : job_(std::move(job)) {}

  WinError set_extended_limits(std::uint32_t limit_flags) override {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
    info.BasicLimitInformation.LimitFlags = limit_flags;
    return SetInformationJobObject(job_.get(), JobObjectExtendedLimitInformation, &info, sizeof(info))
               ? err::success
               : GetLastError();
  }

  WinError assign_process(const ProcessHandle& process) override;

 private:
  Owned job_;
};

// Our end of a child's standard stream: a named pipe opened for overlapped
// I/O, so a blocked read or write can be cancelled from another thread.
class Win32Pipe final : public PipeObject {
 public:
  explicit Win32Pipe(Owned h) : h_(std::move(h)), event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

  Result<std::size_t> read(void* buffer, std::size_t size) override {
    return transfer([&](OVERLAPPED* o) {
      return ReadFile(h_.get(), buffer, static_cast<DWORD>(std::min<std::size_t>(size, 1u << 20)), nullptr,
                      o);
    });
  }

  Result<std::size_t> write(const void* data, std::size_t size) override {
    return transfer([&](OVERLAPPED* o) {
      return WriteFile(h_.get(), data, static_cast<DWORD>(std::min<std::size_t>(size, 1u << 20)), nullptr, o);
    });
  }

  Result<std::size_t> available() override {
    DWORD n = 0;
    if (!PeekNamedPipe(h_.get(), nullptr, 0, nullptr, &n, nullptr))
      return Result<std::size_t>::failure(GetLastError());
    return Result<std::size_t>::success(n);
  }

  void cancel_io() override {
    cancelled_ = true;
    CancelIoEx(h_.get(), nullptr);
  }

 private:
  template <class Start>
  Result<std::size_t> transfer(Start start) {
    using R = Result<std::size_t>;
    if (cancelled_) return R::failure(err::operation_aborted);
    OVERLAPPED o{};
    o.hEvent = event_.get();
    ResetEvent(event_.get());
    if (!start(&o)) {
      DWORD e = GetLastError();
      if (e != ERROR_IO_PENDING) return R::failure(e == ERROR_NO_DATA ? err::broken_pipe : e);
    }
    DWORD n = 0;
    if (!GetOverlappedResult(h_.get(), &o, &n, TRUE)) return R::failure(GetLastError());
    return R::success(n);
  }

  Owned h_;
  Owned event_;
  std::atomic<bool> cancelled_{false};
};

// A pipe whose parent end is overlapped and not inherited, and whose child end
// is inheritable. `inbound`: the child writes (its stdout or stderr).
WinError make_pipe(bool inbound, Owned& parent, Owned& child) {
  static std::atomic<unsigned> counter{0};
  wchar_t name[96];
  swprintf(name, 96, L"\\\\.\\pipe\\tavrin-%lu-%u-%lu", GetCurrentProcessId(), counter++, GetTickCount());
  DWORD open_mode = (inbound ? PIPE_ACCESS_INBOUND : PIPE_ACCESS_OUTBOUND) | FILE_FLAG_OVERLAPPED |
                    FILE_FLAG_FIRST_PIPE_INSTANCE;
  parent = Owned(CreateNamedPipeW(name, open_mode, PIPE_TYPE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                                  64 * 1024, 64 * 1024, 0, nullptr));
  if (!parent) return GetLastError();
  SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
  child = Owned(CreateFileW(name, inbound ? GENERIC_WRITE : GENERIC_READ, 0, &sa, OPEN_EXISTING, 0, nullptr));
  if (!child) return GetLastError();
  return err::success;
}

WinError open_null(Owned& out) {
  SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
  out = Owned(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                          OPEN_EXISTING, 0, nullptr));
  return out ? err::success : GetLastError();
}

// "NAME=value\0...\0\0" in UTF-16.
std::wstring environment_block(const std::vector<std::pair<std::string, std::string>>& vars) {
  std::wstring block;
  for (const auto& [name, value] : vars) {
    block += wide(name + "=" + value);
    block += L'\0';
  }
  if (block.empty()) block += L'\0';
  block += L'\0';
  return block;
}

template <class Fn>
Fn export_of(const wchar_t* module, const char* name) {
  HMODULE m = GetModuleHandleW(module);
  return m ? reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(m, name))) : nullptr;
}

// A failed HRESULT of a Win32 facility as its Win32 code.
WinError from_hresult(HRESULT hr) {
  auto v = static_cast<std::uint32_t>(hr);
  if ((v & 0xFFFF0000u) == 0x80070000u) return v & 0xFFFFu;
  return v;
}

WinError Win32Job::assign_process(const ProcessHandle& process) {
  auto* p = dynamic_cast<Win32Process*>(process.object());
  if (!p) return err::invalid_handle;
  return AssignProcessToJobObject(job_.get(), p->handle()) ? err::success : GetLastError();
}

static_assert(create_no_window == CREATE_NO_WINDOW && create_new_process_group == CREATE_NEW_PROCESS_GROUP &&
              detached_process == DETACHED_PROCESS);

class Win32Processes final : public Processes {
 public:
  Result<JobHandle> create_job_object() override {
    Owned job(CreateJobObjectW(nullptr, nullptr));
    if (!job) return Result<JobHandle>::failure(GetLastError());
    return Result<JobHandle>::success(JobHandle(std::make_unique<Win32Job>(std::move(job))));
  }

  Result<CreatedProcess> create_process(const ProcessStartInfo& info) override {
    using R = Result<CreatedProcess>;
    // By absolute path only: nothing is searched.
    if (!winpath::is_absolute(info.application_name)) return R::failure(err::invalid_parameter);

    Owned ours[3], theirs[3];
    const StdStream streams[3] = {info.std_input, info.std_output, info.std_error};
    for (int i = 0; i < 3; ++i) {
      WinError e =
          streams[i] == StdStream::pipe ? make_pipe(i != 0, ours[i], theirs[i]) : open_null(theirs[i]);
      if (e) return R::failure(e);
    }

    // Only the three standard handles are inherited.
    HANDLE inherit[3] = {theirs[0].get(), theirs[1].get(), theirs[2].get()};
    SIZE_T attr_size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
    std::vector<std::uint8_t> attr_buf(attr_size);
    auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
    if (!InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size)) return R::failure(GetLastError());
    struct AttrGuard {
      LPPROC_THREAD_ATTRIBUTE_LIST a;
      ~AttrGuard() { DeleteProcThreadAttributeList(a); }
    } guard{attrs};
    if (!UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit, sizeof(inherit),
                                   nullptr, nullptr))
      return R::failure(GetLastError());

    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof(si);
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = inherit[0];
    si.StartupInfo.hStdOutput = inherit[1];
    si.StartupInfo.hStdError = inherit[2];
    si.lpAttributeList = attrs;

    std::wstring app = wide(info.application_name);
    std::wstring cmd = wide(info.command_line);
    std::wstring env = environment_block(info.environment);
    std::wstring cwd = wide(info.current_directory);
    DWORD flags =
        info.creation_flags | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT | CREATE_SUSPENDED;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(app.c_str(), cmd.data(), nullptr, nullptr, TRUE, flags, env.data(),
                        info.current_directory.empty() ? nullptr : cwd.c_str(), &si.StartupInfo, &pi))
      return R::failure(GetLastError());
    Owned process(pi.hProcess), thread(pi.hThread);

    // Its own job, so a kill reaches what it starts; the child runs on if the
    // job cannot be had (an enclosing job that forbids nesting).
    Owned job(CreateJobObjectW(nullptr, nullptr));
    if (job && !AssignProcessToJobObject(job.get(), process.get())) job.reset();
    ResumeThread(thread.get());

    CreatedProcess out;
    out.process =
        ProcessHandle(std::make_unique<Win32Process>(std::move(process), std::move(job), pi.dwProcessId));
    if (ours[0]) out.std_input = PipeHandle(std::make_unique<Win32Pipe>(std::move(ours[0])));
    if (ours[1]) out.std_output = PipeHandle(std::make_unique<Win32Pipe>(std::move(ours[1])));
    if (ours[2]) out.std_error = PipeHandle(std::make_unique<Win32Pipe>(std::move(ours[2])));
    // The child's ends close here, so our reads end when the child's do.
    return R::success(std::move(out));
  }

  std::string decode_ansi(std::string_view bytes) override {
    if (bytes.empty()) return {};
    int n = MultiByteToWideChar(CP_ACP, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
    if (n <= 0) return std::string(bytes);
    std::wstring w(n, L'\0');
    MultiByteToWideChar(CP_ACP, 0, bytes.data(), static_cast<int>(bytes.size()), w.data(), n);
    return narrow(w);
  }

  Result<ProcessHandle> shell_execute_ex(const ShellExecuteInfo& info) override {
    std::wstring verb = wide(info.verb), file = wide(info.file), params = wide(info.parameters),
                 dir = wide(info.directory);
    SHELLEXECUTEINFOW sei{};
    sei.cbSize = sizeof(sei);
    sei.fMask = info.mask;
    sei.lpVerb = info.verb.empty() ? nullptr : verb.c_str();
    sei.lpFile = file.c_str();
    sei.lpParameters = info.parameters.empty() ? nullptr : params.c_str();
    sei.lpDirectory = info.directory.empty() ? nullptr : dir.c_str();
    sei.nShow = info.show;
    if (!ShellExecuteExW(&sei)) return Result<ProcessHandle>::failure(GetLastError());
    if (!sei.hProcess) return Result<ProcessHandle>::success(ProcessHandle());
    DWORD pid = GetProcessId(sei.hProcess);
    return Result<ProcessHandle>::success(
        ProcessHandle(std::make_unique<Win32Process>(Owned(sei.hProcess), Owned(), pid)));
  }

  Result<std::vector<ProcessEntry>> snapshot_processes() override {
    using R = Result<std::vector<ProcessEntry>>;
    Owned snap(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snap) return R::failure(GetLastError());
    std::vector<ProcessEntry> out;
    PROCESSENTRY32W e{};
    e.dwSize = sizeof(e);
    if (!Process32FirstW(snap.get(), &e)) return R::failure(GetLastError());
    do {
      out.push_back({e.th32ProcessID, e.th32ParentProcessID, e.cntThreads,
                     narrow(e.szExeFile, wcsnlen(e.szExeFile, MAX_PATH))});
      e.dwSize = sizeof(e);
    } while (Process32NextW(snap.get(), &e));
    // Only ERROR_NO_MORE_FILES means the walk saw every process.
    DWORD last = GetLastError();
    if (last != ERROR_NO_MORE_FILES) return R::failure(last);
    return R::success(std::move(out));
  }

  Result<DeviceDrivers> enum_device_drivers(std::uint32_t capacity) override {
    using R = Result<DeviceDrivers>;
    std::vector<LPVOID> bases(capacity ? capacity : 1);
    DWORD needed = 0;
    if (!K32EnumDeviceDrivers(bases.data(), static_cast<DWORD>(capacity * sizeof(LPVOID)), &needed))
      return R::failure(GetLastError());
    DeviceDrivers out;
    out.bytes_needed = needed;
    std::size_t n = std::min<std::size_t>(needed / sizeof(LPVOID), capacity);
    for (std::size_t i = 0; i < n; ++i)
      out.addresses.push_back(static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(bases[i])));
    return R::success(std::move(out));
  }

  Result<DriverBaseName> get_device_driver_base_name(std::uint64_t address, std::uint32_t size) override {
    using R = Result<DriverBaseName>;
    std::wstring buf(size ? size : 1, L'\0');
    DWORD n = K32GetDeviceDriverBaseNameW(reinterpret_cast<LPVOID>(static_cast<std::uintptr_t>(address)),
                                          buf.data(), size);
    if (n == 0) {
      DWORD e = GetLastError();
      return R::failure(e ? e : err::invalid_parameter);
    }
    return R::success({narrow(buf.data(), std::min<std::size_t>(n, buf.size())), n});
  }

  Result<ProcessHandle> open_process(std::uint32_t access, std::uint32_t pid) override {
    HANDLE h = OpenProcess(access, FALSE, pid);
    if (!h) return Result<ProcessHandle>::failure(GetLastError());
    return Result<ProcessHandle>::success(
        ProcessHandle(std::make_unique<Win32Process>(Owned(h), Owned(), pid)));
  }

  Result<std::uint32_t> process_session_id(std::uint32_t pid) override {
    DWORD session = 0;
    if (!ProcessIdToSessionId(pid, &session)) return Result<std::uint32_t>::failure(GetLastError());
    return Result<std::uint32_t>::success(session);
  }

  std::uint32_t current_process_id() override { return GetCurrentProcessId(); }
  std::uint32_t current_thread_id() override { return GetCurrentThreadId(); }

  Result<std::string> get_module_file_name() override {
    std::wstring buf(MAX_PATH + 1, L'\0');
    for (int attempt = 0; attempt < 6; ++attempt) {
      DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
      if (n == 0) return Result<std::string>::failure(GetLastError());
      if (n < buf.size()) return Result<std::string>::success(narrow(buf.data(), n));
      buf.assign(buf.size() * 2, L'\0');  // truncated
    }
    return Result<std::string>::failure(err::insufficient_buffer);
  }

  Result<ThreadTimes> current_thread_times() override {
    FILETIME c{}, e{}, k{}, u{};
    if (!GetThreadTimes(GetCurrentThread(), &c, &e, &k, &u))
      return Result<ThreadTimes>::failure(GetLastError());
    ThreadTimes t{ticks(c), 0, ticks(k), ticks(u)};
    // The sum from the thread's cycles, to well under a millisecond; the
    // kernel share as GetThreadTimes has it, the rest the user's.
    ULONG64 cycles = 0;
    if (const std::optional<double>& period = cycle_period();
        period && QueryThreadCycleTime(GetCurrentThread(), &cycles)) {
      const auto total = static_cast<std::uint64_t>(static_cast<double>(cycles) * *period);
      t.kernel = std::min(t.kernel, total);
      t.user = total - t.kernel;
    }
    return Result<ThreadTimes>::success(t);
  }

  WinError set_current_thread_description(std::string_view name) override {
    note_thread_name(GetCurrentThreadId(), name);  // for the fault handler
    return describe(GetCurrentThread(), name);
  }

  WinError set_thread_description(std::uint32_t tid, std::string_view name) override {
    Owned t(OpenThread(THREAD_SET_LIMITED_INFORMATION | THREAD_QUERY_LIMITED_INFORMATION, FALSE, tid));
    if (!t) return err::invalid_parameter;
    if (GetProcessIdOfThread(t.get()) != GetCurrentProcessId()) return err::invalid_parameter;
    const WinError e = describe(t.get(), name);
    if (e == err::success) note_thread_name(tid, name);  // for the fault handler
    return e;
  }

  Result<std::string> thread_description(std::uint32_t tid) override {
    using R = Result<std::string>;
    using Fn = HRESULT(WINAPI*)(HANDLE, PWSTR*);
    static Fn fn = export_of<Fn>(L"kernel32.dll", "GetThreadDescription");
    if (!fn) return R::failure(err::invalid_function);
    Owned t(OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, tid));
    if (!t) return R::failure(err::invalid_parameter);
    if (GetProcessIdOfThread(t.get()) != GetCurrentProcessId()) return R::failure(err::invalid_parameter);
    PWSTR text = nullptr;
    HRESULT hr = fn(t.get(), &text);
    if (FAILED(hr)) return R::failure(from_hresult(hr));
    std::string out = text ? narrow(text, wcslen(text)) : std::string();
    LocalFree(text);
    return R::success(std::move(out));
  }

  Result<std::vector<ThreadEntry>> process_threads() override {
    using R = Result<std::vector<ThreadEntry>>;
    Owned snap(CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
    if (!snap) return R::failure(GetLastError());
    std::vector<ThreadEntry> out;
    THREADENTRY32 e{};
    e.dwSize = sizeof(e);
    DWORD me = GetCurrentProcessId();
    for (BOOL ok = Thread32First(snap.get(), &e); ok; ok = Thread32Next(snap.get(), &e)) {
      if (e.th32OwnerProcessID != me) continue;
      auto d = thread_description(e.th32ThreadID);
      out.push_back({e.th32ThreadID, d.ok() ? d.value : std::string()});
    }
    return R::success(std::move(out));
  }

 private:
  static WinError describe(HANDLE thread, std::string_view name) {
    using Fn = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    static Fn fn = export_of<Fn>(L"kernel32.dll", "SetThreadDescription");
    if (!fn) return err::invalid_function;
    HRESULT hr = fn(thread, wide(std::string(name)).c_str());
    return FAILED(hr) ? from_hresult(hr) : err::success;
  }
};

}  // namespace

std::unique_ptr<Processes> make_processes() { return std::make_unique<Win32Processes>(); }

}  // namespace tavrin::platform::win32
