// Internal to the sim backend: the processes of the host that run on the sim
// root -- the program itself, its headless workers, and every child that
// create_process starts -- in the simulated process table beside the modelled
// ones. Each is known by its host pid and its host start time: a pid whose
// process has ended (killed too) or now belongs to a process started later is
// no longer that process, so nothing stale survives a crash.
//
// The host hands out small pids, the very numbers the machine's listed
// processes go by, so the sim never shows a host pid: a host process goes by
// an id of a range of its own (sim_process_id), which no listed process can
// take, and each id names one process only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "process_facts.h"
#include "sim_context.h"
#include "tavrin/platform/processes.h"

namespace tavrin::platform::sim {

// The first id of the host processes' range; every id from here up is theirs.
inline constexpr std::uint32_t kHostProcessIds = 0x01000000;

// The id the sim gives the host process `host_pid` (0 stays 0): a multiple of
// four, as Windows ids are.
constexpr std::uint32_t sim_process_id(std::uint32_t host_pid) {
  return host_pid == 0 ? 0 : kHostProcessIds + host_pid * 4;
}
// Whether `id` is of the host processes' range (whether or not one has it).
constexpr bool is_host_process_id(std::uint32_t id) { return id >= kHostProcessIds; }
// The host pid an id of that range stands for; nullopt for any other id.
constexpr std::optional<std::uint32_t> host_pid_of(std::uint32_t id) {
  if (!is_host_process_id(id) || (id - kHostProcessIds) % 4 != 0 || id == kHostProcessIds)
    return std::nullopt;
  return (id - kHostProcessIds) / 4;
}

struct HostProcess {
  HostProcess() = default;
  HostProcess(std::uint32_t pid_, std::uint64_t start_, std::uint32_t ppid_, std::string image_)
      : pid(pid_), start(start_), ppid(ppid_), image(std::move(image_)) {}

  std::uint32_t pid = 0;    // host pid
  std::uint64_t start = 0;  // host start time (HostStat::start)
  std::uint32_t ppid = 0;   // host pid
  std::string image;        // Windows path; "" for the program itself (its path is self_image)
  // The Toolhelp walk's faults (SimProcessFaults): left out of it, or listed
  // under another image name.
  bool hidden_from_toolhelp = false;
  std::optional<std::string> toolhelp_name;
  // Ticks added to the user time its handles answer (SimProcessFaults::cpu_skew).
  std::int64_t cpu_skew = 0;
};

// Records `p` in the root's table of host processes (forgetting those that
// have ended). A child's exit code, once its parent has it, is recorded by
// note_host_exit for the handles others hold on it.
void register_host_process(const SimContext& ctx, const HostProcess& p);
void note_host_exit(const SimContext& ctx, std::uint32_t pid, std::uint64_t start, std::uint32_t exit_code);
// For a stand-in tool about to end with `exit_code`: the host carries only
// its low 8 bits, so the whole Windows code (1060, 0xC0000005) is recorded
// for the calling process first, and its parent's reap takes it from there.
void note_own_exit(const SimContext& ctx, std::uint32_t exit_code);
// The privileges the calling process enabled in its token (AdjustTokenPrivileges
// on its process token): recorded on the root, so what the process enabled
// holds for each of its facilities, and forgotten with the process.
void set_own_privilege(const SimContext& ctx, const std::string& name, bool enabled);
bool own_privilege_enabled(const SimContext& ctx, const std::string& name);
// The code recorded for the host process `pid` started at `start`, if any.
std::optional<std::uint32_t> recorded_host_exit(const SimContext& ctx, std::uint32_t pid,
                                                std::uint64_t start);

// Gives the running host process of host pid `pid` the Toolhelp walk's faults and the
// ticks added to the user time its handles answer (kept until replaced);
// false when no such process runs on the root.
bool set_host_faults(const SimContext& ctx, std::uint32_t pid, bool hidden,
                     const std::optional<std::string>& name, std::int64_t cpu_skew = 0);

// The Windows exit code of a host process that ended with `wait_status` (as
// waitpid gives it): its own code, or what Windows reports for a crash or an
// abort; 1 for any other signal.
std::uint32_t host_exit_code(int wait_status);

// Whether the host process `pid` started at `start` still runs.
bool host_process_running(std::uint32_t pid, std::uint64_t start);

// The host processes on the root that run now, the calling process always
// among them; each with its image resolved.
std::vector<HostProcess> running_host_processes(const SimContext& ctx);

// A handle on the running host process of host pid `pid` (the handle answers
// its sim id), or nullptr when no such process runs on the root.
std::unique_ptr<ProcessObject> open_host_process(std::shared_ptr<SimContext> ctx, std::uint32_t pid);

}  // namespace tavrin::platform::sim
