// Facility: Processes. Child programs (CreateProcessW), the elevation prompt
// (ShellExecuteExW "runas"), job objects (CreateJobObjectW), other processes
// (Toolhelp snapshot, OpenProcess, priority and affinity,
// NtSuspendProcess/NtResumeProcess, EmptyWorkingSet),
// the loaded kernel drivers (K32EnumDeviceDrivers) and the threads of this
// process (GetThreadTimes, SetThreadDescription).
//
// Children are started by absolute image path only (lpApplicationName; nothing is
// searched) with an explicit environment block (never the parent's), and their
// command line follows the Microsoft C runtime quoting rules (build_command_line).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavrin/platform/status.h"

namespace tavrin::platform {

// Process-creation flags (dwCreationFlags).
inline constexpr std::uint32_t create_no_window = 0x08000000;
inline constexpr std::uint32_t create_new_process_group = 0x00000200;
// No console at all (DETACHED_PROCESS): the child outlives its parent and holds
// none of its handles but the three standard streams it was given.
inline constexpr std::uint32_t detached_process = 0x00000008;

// GetExitCodeProcess answers this while the process runs.
inline constexpr std::uint32_t still_active = 259;

// OpenProcess access rights.
inline constexpr std::uint32_t process_terminate = 0x0001;
inline constexpr std::uint32_t process_set_quota = 0x0100;
inline constexpr std::uint32_t process_set_information = 0x0200;
inline constexpr std::uint32_t process_query_information = 0x0400;
inline constexpr std::uint32_t process_suspend_resume = 0x0800;
inline constexpr std::uint32_t process_query_limited_information = 0x1000;
inline constexpr std::uint32_t process_synchronize = 0x00100000;

// Priority classes (GetPriorityClass / SetPriorityClass).
namespace process_priority {
inline constexpr std::uint32_t idle = 0x40;
inline constexpr std::uint32_t below_normal = 0x4000;
inline constexpr std::uint32_t normal = 0x20;
inline constexpr std::uint32_t above_normal = 0x8000;
inline constexpr std::uint32_t high = 0x80;
inline constexpr std::uint32_t realtime = 0x100;
}  // namespace process_priority

// An NTSTATUS as the native calls answer it (0 = STATUS_SUCCESS).
using NtStatus = std::uint32_t;
namespace nt_status {
inline constexpr NtStatus success = 0;
inline constexpr NtStatus access_denied = 0xC0000022;
inline constexpr NtStatus invalid_handle = 0xC0000008;
inline constexpr NtStatus process_is_terminating = 0xC000010A;
inline constexpr NtStatus not_implemented = 0xC0000002;
inline constexpr NtStatus info_length_mismatch = 0xC0000004;
}  // namespace nt_status

// ShellExecuteExW: fMask that asks for the process handle, and the show states used.
inline constexpr std::uint32_t see_mask_nocloseprocess = 0x00000040;
inline constexpr int sw_hide = 0;
inline constexpr int sw_shownormal = 1;

// --- Command lines (common code, the same on every backend) -------------------

// One argument quoted by the Microsoft C runtime rules: enclosed in double quotes
// when empty or holding a blank or tab; a run of backslashes is doubled only where
// a double quote follows it (the closing quote included); an inner double quote is
// preceded by a backslash.
std::string quote_argument(std::string_view arg);

// The arguments quoted and joined by one blank.
std::string build_command_line(const std::vector<std::string>& argv);

// The inverse: how the C runtime (and CommandLineToArgvW) splits a command line.
// The first argument runs to the next blank, or between double quotes when it
// starts with one, with no backslash processing; later arguments follow the
// backslash/quote rules above, and "" inside quotes is a literal quote.
std::vector<std::string> split_command_line(std::string_view command_line);

// --- Handles -----------------------------------------------------------------

// FILETIME values (100 ns ticks; creation and exit since 1601-01-01 UTC).
struct ProcessTimes {
  std::uint64_t creation = 0;
  std::uint64_t exit = 0;  // 0 while the process runs
  std::uint64_t kernel = 0;
  std::uint64_t user = 0;
};
using ThreadTimes = ProcessTimes;

// PROCESS_MEMORY_COUNTERS (K32GetProcessMemoryInfo), in bytes.
struct ProcessMemoryCounters {
  std::uint32_t page_fault_count = 0;
  std::uint64_t peak_working_set_size = 0;
  std::uint64_t working_set_size = 0;
  std::uint64_t quota_peak_paged_pool_usage = 0;
  std::uint64_t quota_paged_pool_usage = 0;
  std::uint64_t quota_peak_non_paged_pool_usage = 0;
  std::uint64_t quota_non_paged_pool_usage = 0;
  std::uint64_t pagefile_usage = 0;  // private commit
  std::uint64_t peak_pagefile_usage = 0;
};

// IO_COUNTERS (GetProcessIoCounters).
struct ProcessIoCounters {
  std::uint64_t read_operation_count = 0;
  std::uint64_t write_operation_count = 0;
  std::uint64_t other_operation_count = 0;
  std::uint64_t read_transfer_count = 0;
  std::uint64_t write_transfer_count = 0;
  std::uint64_t other_transfer_count = 0;
};

// GetProcessAffinityMask's two masks (bit n = logical processor n of the group).
struct AffinityMasks {
  std::uint64_t process = 0;
  std::uint64_t system = 0;
};

// What a backend puts behind a process handle.
class ProcessObject {
 public:
  virtual ~ProcessObject() = default;  // CloseHandle: the process runs on
  virtual std::uint32_t pid() const = 0;
  virtual std::uint32_t wait(std::uint32_t timeout_ms) = 0;
  virtual Result<std::uint32_t> exit_code() = 0;
  virtual Result<ProcessTimes> times() = 0;
  virtual Result<std::uint64_t> cycle_time() = 0;
  [[nodiscard]] virtual WinError terminate(std::uint32_t exit_code) = 0;
  virtual Result<std::string> image_name() = 0;
  // The calls on another process's scheduling; an object that does not
  // model them (a test's fake process) answers 1 / STATUS_NOT_IMPLEMENTED.
  virtual Result<std::uint32_t> priority_class() {
    return Result<std::uint32_t>::failure(err::invalid_function);
  }
  [[nodiscard]] virtual WinError set_priority_class(std::uint32_t) { return err::invalid_function; }
  virtual Result<AffinityMasks> affinity_mask() {
    return Result<AffinityMasks>::failure(err::invalid_function);
  }
  [[nodiscard]] virtual WinError set_affinity_mask(std::uint64_t) { return err::invalid_function; }
  [[nodiscard]] virtual NtStatus suspend() { return nt_status::not_implemented; }
  [[nodiscard]] virtual NtStatus resume() { return nt_status::not_implemented; }
  [[nodiscard]] virtual WinError empty_working_set() { return err::invalid_function; }
  virtual Result<ProcessMemoryCounters> memory_info() {
    return Result<ProcessMemoryCounters>::failure(err::invalid_function);
  }
  virtual Result<ProcessIoCounters> io_counters() {
    return Result<ProcessIoCounters>::failure(err::invalid_function);
  }
};

// A process HANDLE. Move-only; closing it (CloseHandle) never ends the process.
// A default-constructed handle is null; every call on it fails with 6.
class ProcessHandle {
 public:
  static constexpr std::uint32_t infinite = 0xFFFFFFFF;
  static constexpr std::uint32_t wait_object_0 = 0;
  static constexpr std::uint32_t wait_timeout = 258;
  static constexpr std::uint32_t wait_failed = 0xFFFFFFFF;

  ProcessHandle() = default;
  explicit ProcessHandle(std::unique_ptr<ProcessObject> object) : object_(std::move(object)) {}
  ProcessHandle(ProcessHandle&&) noexcept = default;
  ProcessHandle& operator=(ProcessHandle&&) noexcept = default;
  ~ProcessHandle() = default;

  bool valid() const { return object_ != nullptr; }
  explicit operator bool() const { return valid(); }
  void close() { object_.reset(); }

  // GetProcessId: 0 for a null handle.
  std::uint32_t pid() const { return object_ ? object_->pid() : 0; }
  // WaitForSingleObject: 0 once the process has ended, 258 on time-out, 0xFFFFFFFF
  // for a null handle. `infinite` waits for ever.
  std::uint32_t wait(std::uint32_t timeout_ms) const {
    return object_ ? object_->wait(timeout_ms) : wait_failed;
  }
  // GetExitCodeProcess: still_active (259) while the process runs.
  Result<std::uint32_t> exit_code() const {
    return object_ ? object_->exit_code() : Result<std::uint32_t>::failure(err::invalid_handle);
  }
  // GetProcessTimes; exit stays 0 while the process runs.
  Result<ProcessTimes> times() const {
    return object_ ? object_->times() : Result<ProcessTimes>::failure(err::invalid_handle);
  }
  // QueryProcessCycleTime: CPU cycles used by all the process's threads.
  Result<std::uint64_t> cycle_time() const {
    return object_ ? object_->cycle_time() : Result<std::uint64_t>::failure(err::invalid_handle);
  }
  // TerminateProcess: 5 when the process has already ended.
  [[nodiscard]] WinError terminate(std::uint32_t exit_code) const {
    return object_ ? object_->terminate(exit_code) : err::invalid_handle;
  }
  // QueryFullProcessImageNameW (Win32 path form).
  Result<std::string> image_name() const {
    return object_ ? object_->image_name() : Result<std::string>::failure(err::invalid_handle);
  }

  // GetPriorityClass (the handle needs process_query_limited_information): one
  // of the six priority_class values; 5 without the right.
  Result<std::uint32_t> priority_class() const {
    return object_ ? object_->priority_class() : Result<std::uint32_t>::failure(err::invalid_handle);
  }
  // SetPriorityClass (needs process_set_information): 87 for a value that is
  // not one of the six classes, 5 without the right.
  [[nodiscard]] WinError set_priority_class(std::uint32_t priority) const {
    return object_ ? object_->set_priority_class(priority) : err::invalid_handle;
  }
  // GetProcessAffinityMask (needs process_query_limited_information).
  Result<AffinityMasks> affinity_mask() const {
    return object_ ? object_->affinity_mask() : Result<AffinityMasks>::failure(err::invalid_handle);
  }
  // SetProcessAffinityMask (needs process_set_information): 87 for 0 or a mask
  // with a processor outside the system mask, 5 without the right.
  [[nodiscard]] WinError set_affinity_mask(std::uint64_t mask) const {
    return object_ ? object_->set_affinity_mask(mask) : err::invalid_handle;
  }
  // NtSuspendProcess / NtResumeProcess (need process_suspend_resume): every
  // thread's suspend count goes up or down by one; STATUS_ACCESS_DENIED without
  // the right, STATUS_PROCESS_IS_TERMINATING once the process has ended.
  [[nodiscard]] NtStatus suspend() const { return object_ ? object_->suspend() : nt_status::invalid_handle; }
  [[nodiscard]] NtStatus resume() const { return object_ ? object_->resume() : nt_status::invalid_handle; }
  // EmptyWorkingSet (needs process_query_limited_information and
  // process_set_quota): 5 without them.
  [[nodiscard]] WinError empty_working_set() const {
    return object_ ? object_->empty_working_set() : err::invalid_handle;
  }

  // K32GetProcessMemoryInfo (needs process_query_limited_information): the
  // working set, its peak and the pagefile-backed commit; 5 without the right.
  Result<ProcessMemoryCounters> memory_info() const {
    return object_ ? object_->memory_info() : Result<ProcessMemoryCounters>::failure(err::invalid_handle);
  }
  // GetProcessIoCounters (needs process_query_limited_information); 5 without it.
  Result<ProcessIoCounters> io_counters() const {
    return object_ ? object_->io_counters() : Result<ProcessIoCounters>::failure(err::invalid_handle);
  }

  ProcessObject* object() const { return object_.get(); }

 private:
  std::unique_ptr<ProcessObject> object_;
};

// What a backend puts behind one end of an anonymous pipe.
class PipeObject {
 public:
  virtual ~PipeObject() = default;  // CloseHandle
  virtual Result<std::size_t> read(void* buffer, std::size_t size) = 0;
  virtual Result<std::size_t> write(const void* data, std::size_t size) = 0;
  virtual Result<std::size_t> available() = 0;
  virtual void cancel_io() = 0;
};

// One end of an anonymous pipe (CreatePipe). Move-only; closes on destruction.
class PipeHandle {
 public:
  PipeHandle() = default;
  explicit PipeHandle(std::unique_ptr<PipeObject> object) : object_(std::move(object)) {}
  bool valid() const { return object_ != nullptr; }
  void close() { object_.reset(); }

  // ReadFile: blocks until some bytes arrive; 109 (broken pipe) once the writer
  // has closed and everything was read; 995 after cancel_io.
  Result<std::size_t> read(void* buffer, std::size_t size) const {
    return object_ ? object_->read(buffer, size) : Result<std::size_t>::failure(err::invalid_handle);
  }
  // WriteFile: 232/109 when the reader has gone.
  Result<std::size_t> write(const void* data, std::size_t size) const {
    return object_ ? object_->write(data, size) : Result<std::size_t>::failure(err::invalid_handle);
  }
  // PeekNamedPipe: bytes that can be read without blocking.
  Result<std::size_t> available() const {
    return object_ ? object_->available() : Result<std::size_t>::failure(err::invalid_handle);
  }
  // CancelIoEx: a read blocked on another thread returns 995.
  void cancel_io() const {
    if (object_) object_->cancel_io();
  }

  PipeObject* object() const { return object_.get(); }

 private:
  std::unique_ptr<PipeObject> object_;
};

// --- Job objects -------------------------------------------------------------------

// JOBOBJECT_BASIC_LIMIT_INFORMATION.LimitFlags (set through the extended limits).
inline constexpr std::uint32_t job_object_limit_kill_on_job_close = 0x00002000;

// What a backend puts behind a job object handle.
class JobObject {
 public:
  virtual ~JobObject() = default;  // CloseHandle
  [[nodiscard]] virtual WinError set_extended_limits(std::uint32_t limit_flags) = 0;
  [[nodiscard]] virtual WinError assign_process(const ProcessHandle& process) = 0;
};

// A job object HANDLE (CreateJobObjectW). Move-only; closes on destruction. When
// the last handle of a job with kill-on-close closes, every process in the job
// (and every process those started, which inherit the job) is ended.
class JobHandle {
 public:
  JobHandle() = default;
  explicit JobHandle(std::unique_ptr<JobObject> object) : object_(std::move(object)) {}
  bool valid() const { return object_ != nullptr; }
  void close() { object_.reset(); }

  // SetInformationJobObject(JobObjectExtendedLimitInformation) with exactly
  // `limit_flags` in BasicLimitInformation.LimitFlags and nothing else set.
  [[nodiscard]] WinError set_extended_limits(std::uint32_t limit_flags) const {
    return object_ ? object_->set_extended_limits(limit_flags) : err::invalid_handle;
  }
  // AssignProcessToJobObject: 5 when the process has ended or may not join.
  [[nodiscard]] WinError assign_process(const ProcessHandle& process) const {
    return object_ ? object_->assign_process(process) : err::invalid_handle;
  }

 private:
  std::unique_ptr<JobObject> object_;
};

// --- Starting programs -----------------------------------------------------------

enum class StdStream { null_device, pipe };

// CreateProcessW's inputs. No handles are inherited except the pipes asked for.
struct ProcessStartInfo {
  std::string application_name;  // absolute image path; nothing is searched
  std::string command_line;      // the whole command line, argv[0] included
  // The whole environment block (CREATE_UNICODE_ENVIRONMENT). Empty means an empty
  // block, never the parent's environment.
  std::vector<std::pair<std::string, std::string>> environment;
  std::uint32_t creation_flags = create_no_window;
  std::string current_directory;  // empty: the parent's
  StdStream std_input = StdStream::null_device;
  StdStream std_output = StdStream::null_device;
  StdStream std_error = StdStream::null_device;
};

struct CreatedProcess {
  ProcessHandle process;
  PipeHandle std_input;   // write end, when asked for
  PipeHandle std_output;  // read ends, when asked for
  PipeHandle std_error;
};

// A run to completion (Processes::run).
struct ProcessRunRequest {
  ProcessStartInfo start;            // its stdio choices are set by run()
  std::optional<std::string> input;  // bytes written to standard input, then closed
  bool capture = true;               // false: output goes to the null device
  std::uint32_t timeout_ms = 30000;  // ProcessHandle::infinite for none
};

struct ProcessRun {
  ProcessHandle process;  // still open after the child ended, for times()/cycle_time()
  std::uint32_t exit_code = 0;
  bool timed_out = false;  // killed at the time-out (exit code 1)
  std::string std_output;  // raw bytes as the child wrote them
  std::string std_error;
};

// SHELLEXECUTEINFOW's inputs.
struct ShellExecuteInfo {
  std::uint32_t mask = see_mask_nocloseprocess;
  std::string verb = "runas";
  std::string file;
  std::string parameters;
  std::string directory;
  int show = sw_hide;
};

// --- Other processes and threads -----------------------------------------------

// PROCESSENTRY32W.
struct ProcessEntry {
  std::uint32_t pid = 0;
  std::uint32_t parent_pid = 0;
  std::uint32_t threads = 0;
  std::string exe_file;  // image name only, e.g. "explorer.exe"
};

// K32EnumDeviceDrivers into room for `capacity` addresses: the load addresses
// that fitted, and the bytes the whole list needs (lpcbNeeded), which exceed
// capacity * 8 when the list was cut.
struct DeviceDrivers {
  std::vector<std::uint64_t> addresses;
  std::uint32_t bytes_needed = 0;
};

// K32GetDeviceDriverBaseNameW into a buffer of `size` characters: what was
// copied and the count the call answered (equal to `size` when the name was cut).
struct DriverBaseName {
  std::string name;
  std::uint32_t length = 0;
};

// A live thread of this process and its description (GetThreadDescription).
struct ThreadEntry {
  std::uint32_t tid = 0;
  std::string description;
};

class Processes {
 public:
  virtual ~Processes() = default;

  // CreateProcessW(application_name, command_line, ..., bInheritHandles only for
  // the pipes, creation_flags, environment, current_directory). Errors: 87 for an
  // image path that is not absolute, 2/3 when it does not exist, 5 for a folder,
  // 193 for a file that is no program, 267 for a missing working folder.
  virtual Result<CreatedProcess> create_process(const ProcessStartInfo& info) = 0;

  // Starts the child, feeds `input`, collects standard output and error, and waits
  // at most `timeout_ms`; at the time-out the child is terminated with exit code 1
  // and what it printed until then is still returned. The handle stays open.
  // Errors are create_process's.
  Result<ProcessRun> run(const ProcessRunRequest& request);

  // CreateJobObjectW(nullptr, nullptr): a new unnamed job with no limits.
  virtual Result<JobHandle> create_job_object() = 0;

  // Decodes captured console bytes as the ANSI code page does (GetACP +
  // MultiByteToWideChar), to UTF-8. Line ends are left as they are.
  virtual std::string decode_ansi(std::string_view bytes) = 0;

  // ShellExecuteExW. With the verb "runas" the elevation prompt is shown: 1223 when
  // the user declines it. A started process comes back as a handle when the mask
  // holds see_mask_nocloseprocess; it may still be null (no process was created).
  // 2 when the file does not exist.
  virtual Result<ProcessHandle> shell_execute_ex(const ShellExecuteInfo& info) = 0;

  // CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS) walked with Process32FirstW/NextW.
  // The walk is whole only when Process32NextW stops with 18 (ERROR_NO_MORE_FILES);
  // a walk that stops with any other error answers that error, never the entries
  // read until then as if they were all.
  virtual Result<std::vector<ProcessEntry>> snapshot_processes() = 0;

  // K32EnumDeviceDrivers with room for `capacity` addresses. A process without
  // the debug privilege gets success with every address zero on newer Windows.
  virtual Result<DeviceDrivers> enum_device_drivers(std::uint32_t capacity) = 0;

  // K32GetDeviceDriverBaseNameW(address, buffer of `size` characters): the
  // driver's file name ("ntoskrnl.exe"); 87 (length 0) for an address where no
  // driver is loaded.
  virtual Result<DriverBaseName> get_device_driver_base_name(std::uint64_t address, std::uint32_t size) = 0;

  // OpenProcess(access, FALSE, pid): 87 when no such process exists (also for pid
  // 0), 5 when access is denied (protected processes allow only
  // process_query_limited_information and process_synchronize).
  virtual Result<ProcessHandle> open_process(std::uint32_t access, std::uint32_t pid) = 0;

  // ProcessIdToSessionId: 87 when no such process exists.
  virtual Result<std::uint32_t> process_session_id(std::uint32_t pid) = 0;

  // GetCurrentProcessId, GetCurrentThreadId.
  virtual std::uint32_t current_process_id() = 0;
  virtual std::uint32_t current_thread_id() = 0;

  // GetModuleFileNameW(nullptr): the full path of this process's executable.
  virtual Result<std::string> get_module_file_name() = 0;

  // GetThreadTimes(GetCurrentThread()), with kernel + user read to well under
  // a millisecond: where the processor's time-stamp counter is invariant, the
  // sum is QueryThreadCycleTime at the counter's rate (measured once against
  // QueryPerformanceCounter) and the kernel share GetThreadTimes' (which moves
  // only in the scheduler's 15.6 ms ticks); elsewhere, as under Wine, which
  // has no cycle count, both are GetThreadTimes'.
  virtual Result<ThreadTimes> current_thread_times() = 0;

  // SetThreadDescription(GetCurrentThread(), name).
  [[nodiscard]] virtual WinError set_current_thread_description(std::string_view name) = 0;

  // OpenThread(THREAD_SET_LIMITED_INFORMATION) + SetThreadDescription: names
  // another thread of this process; 87 when no such thread exists.
  [[nodiscard]] virtual WinError set_thread_description(std::uint32_t tid, std::string_view name) = 0;

  // OpenThread + GetThreadDescription: "" for a thread never named, 87 when no such
  // thread of this process exists.
  virtual Result<std::string> thread_description(std::uint32_t tid) = 0;

  // The live threads of this process (Toolhelp TH32CS_SNAPTHREAD filtered by pid)
  // with their descriptions.
  virtual Result<std::vector<ThreadEntry>> process_threads() = 0;
};

}  // namespace tavrin::platform
