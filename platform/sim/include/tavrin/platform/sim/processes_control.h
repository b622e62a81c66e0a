// Sim control of the simulated processes: the table of other processes on the
// machine and the elevation prompt. Each call acts on the sim root folder `root`
// (ScopedSim::root()), so every process on that root sees the change.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tavrin/platform/sim/frames_control.h"

namespace tavrin::platform::sim {

struct SimProcess {
  std::uint32_t pid = 0;  // 0: the next free pid
  std::uint32_t parent_pid = 0;
  std::string name;        // image name, e.g. "game.exe"
  std::string image_path;  // Windows path, e.g. "C:\Games\game.exe"
  std::uint32_t session = 1;
  std::uint64_t creation_ticks = 0;  // FILETIME; 0: now
  std::uint32_t threads = 1;
  bool protected_process = false;  // opens beyond query-limited/synchronize are denied
  std::uint64_t kernel_100ns = 0;
  std::uint64_t user_100ns = 0;
  std::uint32_t priority = 0x20;  // NORMAL_PRIORITY_CLASS
  // Share of one processor the process keeps busy from now on (0.5 = half of
  // one): its user time grows with the machine's monotonic clock.
  double busy = 0.0;
  // Bytes per second its I/O counters (GetProcessIoCounters and the native
  // snapshot alike) grow by from now on, on the machine's monotonic clock.
  std::uint64_t read_bytes_per_s = 0;
  std::uint64_t write_bytes_per_s = 0;
  // Memory and handle figures, the same in the native snapshot and the memory
  // counters; 0: derived from the pid (stable for the process's life).
  std::uint64_t working_set = 0;
  std::uint64_t peak_working_set = 0;  // 0: working_set and an eighth
  std::uint64_t private_bytes = 0;
  std::uint32_t handles = 0;
  std::int32_t base_priority = 8;
  // The frames it presents (frames_control.h); nothing when it presents none.
  std::optional<FrameModel> frames;
};

// Adds a running process and answers its pid; 0 when `p.pid` is already running
// or is one of the ids the program's own processes and the children they
// start go by (0x01000000 and up), which no listed process takes.
// Adding a pid that has ended before reuses it with new creation ticks.
std::uint32_t add_process(const std::string& root, SimProcess p);

// Adds several processes in one step (a machine with thousands of them); their
// pids in order, 0 for one whose pid was already running.
std::vector<std::uint32_t> add_processes(const std::string& root, const std::vector<SimProcess>& list);

// Faults of one running process, kept until replaced (a default value clears
// them): what its handle calls and the Toolhelp walk answer, while the native
// snapshot keeps telling the process's true figures.
struct SimProcessFaults {
  bool deny_open = false;          // OpenProcess answers 5 whatever the rights
  bool deny_times = false;         // GetProcessTimes answers 5
  bool deny_memory = false;        // K32GetProcessMemoryInfo answers 5
  bool deny_io = false;            // GetProcessIoCounters answers 5
  std::int64_t creation_skew = 0;  // ticks added to the creation time GetProcessTimes answers
  std::int64_t cpu_skew = 0;       // ticks added to the user time it answers
  double working_set_scale = 1.0;  // factor on the working set the memory counters answer
  bool hidden_from_toolhelp = false;
  std::optional<std::string> toolhelp_name;  // the image name the Toolhelp walk answers instead
  // The changing calls on its handle (NtSuspendProcess, NtResumeProcess,
  // SetPriorityClass, SetProcessAffinityMask): fail without acting (access
  // denied), or act and then answer that failure all the same.
  bool fail_changes = false;
  bool fail_after_change = false;
};
// One of the program's own processes on the root (the caller, another
// instance, a child it started) is accounted for by the host: only the Toolhelp
// walk's two faults and `cpu_skew` (added to the user time its handles answer,
// so a test can give the program's own CPU use a figure of its choosing)
// apply to it. False when no such process runs, or when a fault the host
// answers for is asked of one of the program's own.
bool set_process_faults(const std::string& root, std::uint32_t pid, const SimProcessFaults& faults);

// The I/O counts of a running table process from now on: its read and write
// transfer counts stand at the two figures and grow at the two rates (bytes per
// second of the machine's monotonic clock). The operation counts stay as they
// were. False when no such table process runs (the program's own processes
// are accounted for by the host).
struct SimProcessIo {
  std::uint64_t read_bytes = 0;
  std::uint64_t write_bytes = 0;
  std::uint64_t read_bytes_per_s = 0;
  std::uint64_t write_bytes_per_s = 0;
};
bool set_process_io(const std::string& root, std::uint32_t pid, const SimProcessIo& io);

// What the simulated scheduler holds for a running process: its priority
// class, affinity mask, suspend count and the working-set trims it had.
struct SimProcessState {
  std::uint64_t creation_ticks = 0;
  std::uint32_t priority = 0;
  std::uint64_t affinity = 0;
  std::uint32_t suspend_count = 0;
  std::uint32_t working_set_trims = 0;
};
std::optional<SimProcessState> process_state(const std::string& root, std::uint32_t pid);

// From now on the Toolhelp walk stops with `error` instead of 18
// (ERROR_NO_MORE_FILES), so snapshot_processes fails with it; 0 ends the fault.
void set_snapshot_walk_error(const std::string& root, std::uint32_t error);

// The loaded kernel drivers from now on (the profile's "drivers" until set), and
// whether K32EnumDeviceDrivers answers their addresses zeroed, as newer Windows
// does for a caller without the debug privilege.
void set_loaded_drivers(const std::string& root, const std::vector<std::string>& names, bool zeroed = false);
std::vector<std::string> loaded_drivers(const std::string& root);

// Ends a process (it vanishes from the table; its handles see it ended with
// `exit_code`). False when no such process runs.
bool end_process(const std::string& root, std::uint32_t pid, std::uint32_t exit_code = 0);

// What GetModuleFileNameW answers for every process on the root from now on
// (the profile's "self_image" until set): where the program is installed.
void set_module_file_name(const std::string& root, const std::string& path);

// The elevation prompt's next answers (kept until changed).
enum class UacAnswer {
  accept,     // the program starts
  decline,    // 1223
  fail,       // ShellExecuteExW fails with `error`
  no_handle,  // reported started, but no process handle comes back
};
void set_uac_answer(const std::string& root, UacAnswer answer, std::uint32_t error = 5);

// What ShellExecuteExW was asked, oldest first.
struct ElevatedLaunch {
  std::string verb;
  std::string file;
  std::string parameters;
  std::string directory;
  int show = 0;
  std::string outcome;  // "started", "declined", "failed", "no_handle"; "opened" for a web link
  std::uint32_t pid = 0;
};
std::vector<ElevatedLaunch> elevated_launches(const std::string& root);

// The environment variable that tells a stand-in tool started by the sim which
// sim root it acts on. The sim adds it to every child's environment block; the
// stand-in removes it from its own environment before it does anything else, so
// the child's view of its environment is exactly the block the caller gave.
inline constexpr const char* sim_root_variable = "TAVRIN_SIM_ROOT";
// Beside it, the command line exactly as CreateProcessW received it: a host
// child gets its arguments already split, while some Windows programs
// (Explorer) read their command line by rules of their own. Removed by the
// stand-in in the same way.
inline constexpr const char* sim_command_line_variable = "TAVRIN_SIM_COMMAND_LINE";

}  // namespace tavrin::platform::sim
