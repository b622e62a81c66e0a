// The program's own processes on a sim root -- another instance, a headless
// worker, the children create_process starts -- opened by the ids the sim
// gives them and listed in the native and the Toolhelp process walks while they run, and gone once they have
// ended, also when they were killed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/sim_fixture.h"
#include "tavrin/platform/known_folders.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/processes.h"
#include "tavrin/platform/sim/processes_control.h"
#include "tavrin/platform/sim/sim.h"
#include "tavrin/platform/system_info.h"
#include "tavrin/platform/utf16.h"
#include "tavrin/platform/winpath.h"

namespace tavrin {
namespace {

using namespace platform;

constexpr std::uint32_t kQuery = process_query_limited_information | process_synchronize;

// The pid, parent, image name and handle count of each entry of the native
// process walk (SYSTEM_PROCESS_INFORMATION, 64-bit layout: NextEntryOffset at
// 0, the name's UNICODE_STRING at 56, UniqueProcessId at 80, the parent at 88,
// HandleCount at 96).
struct NativeEntry {
  std::uint32_t pid = 0, ppid = 0;
  std::string name;
  std::uint32_t handles = 0;
};
std::vector<NativeEntry> native_walk() {
  std::vector<NativeEntry> out;
  NtQueryAnswer size = system().query_system_process_information(nullptr, 0);
  std::vector<std::uint8_t> buf(size.return_length + 65536);
  NtQueryAnswer a =
      system().query_system_process_information(buf.data(), static_cast<std::uint32_t>(buf.size()));
  if (a.status != 0) return out;
  for (std::size_t at = 0;;) {
    const std::uint8_t* e = buf.data() + at;
    std::uint32_t next = 0;
    std::uint16_t name_bytes = 0;
    const char16_t* name = nullptr;
    std::uint64_t pid = 0, ppid = 0;
    std::uint32_t handles = 0;
    std::memcpy(&next, e, 4);
    std::memcpy(&name_bytes, e + 56, 2);
    std::memcpy(&name, e + 64, 8);
    std::memcpy(&pid, e + 80, 8);
    std::memcpy(&ppid, e + 88, 8);
    std::memcpy(&handles, e + 96, 4);
    out.push_back({static_cast<std::uint32_t>(pid), static_cast<std::uint32_t>(ppid),
                   name ? utf16::from_u16(std::u16string_view(name, name_bytes / 2)) : std::string(),
                   handles});
    if (next == 0) break;
    at += next;
  }
  return out;
}

// Whether the native walk lists `pid`, with its image name and parent; the
// Toolhelp walk must tell the same.
bool walk_lists(std::uint32_t pid, std::string* name = nullptr, std::uint32_t* ppid = nullptr) {
  std::optional<NativeEntry> native;
  for (const NativeEntry& e : native_walk())
    if (e.pid == pid) native = e;
  std::optional<ProcessEntry> toolhelp;
  auto snap = processes().snapshot_processes();
  EXPECT_TRUE(snap.ok()) << snap.error;
  for (const ProcessEntry& e : snap.value)
    if (e.pid == pid) toolhelp = e;
  EXPECT_EQ(native.has_value(), toolhelp.has_value()) << pid;
  if (native && toolhelp) {
    EXPECT_EQ(toolhelp->exe_file, native->name);
    EXPECT_EQ(toolhelp->parent_pid, native->ppid);
  }
  if (!native) return false;
  if (name) *name = native->name;
  if (ppid) *ppid = native->ppid;
  return true;
}

// Another process of the program on the same root: it makes its own platform
// there, reports its own id and the creation ticks it reads of itself and
// waits to be killed.
struct OtherInstance {
  pid_t pid = -1;
  std::uint32_t own_id = 0;
  std::uint64_t own_creation = 0;

  explicit OtherInstance(const std::string& root) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      ::close(ready[0]);
      std::string error;
      auto p = platform::sim::make_platform({root}, &error);
      std::uint64_t told[2] = {0, 0};
      if (p) {
        told[0] = p->processes->current_process_id();
        auto self = p->processes->open_process(kQuery, p->processes->current_process_id());
        if (self.ok()) told[1] = self.value.times().value.creation;
      }
      (void)!::write(ready[1], told, sizeof told);
      while (true) ::pause();
    }
    ::close(ready[1]);
    std::uint64_t told[2] = {0, 0};
    if (::read(ready[0], told, sizeof told) == sizeof told) {
      own_id = static_cast<std::uint32_t>(told[0]);
      own_creation = told[1];
    }
    ::close(ready[0]);
  }
  void kill_hard() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    int st = 0;
    ::waitpid(pid, &st, 0);
    pid = -1;
  }
  ~OtherInstance() { kill_hard(); }
};

class HostProcessesTest : public testing::SimTest {};

TEST_F(HostProcessesTest, AnotherInstanceIsOpenedByItsPidWithItsExactCreationTicksUntilItIsKilled) {
  OtherInstance other(sim().root());
  ASSERT_GT(other.pid, 0);
  ASSERT_NE(other.own_creation, 0u);
  const std::uint32_t pid = other.own_id;
  EXPECT_NE(pid, processes().current_process_id());
  {
    auto h = processes().open_process(kQuery, pid);
    ASSERT_TRUE(h.ok()) << h.error;
    EXPECT_EQ(h.value.pid(), pid);
    EXPECT_EQ(h.value.image_name().value, processes().get_module_file_name().value);
    EXPECT_EQ(h.value.times().value.creation, other.own_creation);
    EXPECT_EQ(h.value.wait(0), ProcessHandle::wait_timeout);
    std::string name;
    EXPECT_TRUE(walk_lists(pid, &name));
    EXPECT_EQ(name, "Tavrin.exe");
    // Its handles are the files it holds open (it waits, so they stand).
    std::uint32_t open_files = 0;
    for (const auto& f : std::filesystem::directory_iterator("/proc/" + std::to_string(other.pid) + "/fd")) {
      (void)f;
      ++open_files;
    }
    std::optional<std::uint32_t> handles;
    for (const NativeEntry& e : native_walk())
      if (e.pid == pid) handles = e.handles;
    ASSERT_TRUE(handles.has_value());
    EXPECT_GT(open_files, 0u);
    EXPECT_EQ(*handles, open_files);

    other.kill_hard();
    // The held handle sees it ended; the pid names no process any more.
    EXPECT_EQ(h.value.wait(0), ProcessHandle::wait_object_0);
    EXPECT_NE(h.value.exit_code().value, still_active);
  }
  EXPECT_EQ(processes().open_process(kQuery, pid).error, err::invalid_parameter);
  EXPECT_FALSE(walk_lists(pid));
}

TEST_F(HostProcessesTest, AChildIsListedUnderItsParentWhileItRunsAndItsExitCodeReachesAHandleOpenedByPid) {
  const std::string cmd = winpath::join(known_folders().get_system_directory().value, "cmd.exe");
  ProcessStartInfo s;
  s.application_name = cmd;
  s.command_line = quote_argument(cmd) + " /c pause";
  s.std_input = StdStream::pipe;
  auto created = processes().create_process(s);
  ASSERT_TRUE(created.ok()) << created.error;
  const std::uint32_t pid = created.value.process.pid();
  std::string name;
  std::uint32_t ppid = 0;
  EXPECT_TRUE(walk_lists(pid, &name, &ppid));
  EXPECT_EQ(name, "cmd.exe");
  EXPECT_EQ(ppid, processes().current_process_id());
  EXPECT_TRUE(walk_lists(processes().current_process_id()));

  auto by_pid = processes().open_process(kQuery, pid);
  ASSERT_TRUE(by_pid.ok()) << by_pid.error;
  // Ending on its own: the code it exits with is what the handle reports.
  created.value.std_input = PipeHandle();  // pause reads the end of its input and exits 0
  EXPECT_EQ(by_pid.value.wait(30000), ProcessHandle::wait_object_0);
  EXPECT_EQ(created.value.process.wait(30000), ProcessHandle::wait_object_0);
  EXPECT_EQ(by_pid.value.exit_code().value, created.value.process.exit_code().value);
  EXPECT_FALSE(walk_lists(pid));
  EXPECT_EQ(processes().open_process(kQuery, pid).error, err::invalid_parameter);
}

// The host hands out small pids, the same numbers the machine's listed
// processes go by. A child whose host pid is such a number stays itself: its
// id opens the child (its wait ends when it does), the listed process keeps
// the number, and no listed process can be added under the child's id.
TEST_F(HostProcessesTest, AChildWhoseHostPidAListedProcessHasStillReadsAsItselfAndItsWaitEnds) {
  // A program that tells its host pid and runs until its input ends, then
  // exits 7.
  const std::string host = sim().root() + "/drives/C/Tools/tell_pid.exe";
  std::filesystem::create_directories(std::filesystem::path(host).parent_path());
  std::ofstream(host) << "#!/bin/sh\necho $$\nread line\nexit 7\n";
  ::chmod(host.c_str(), 0755);
  const std::string image = "C:\\Tools\\tell_pid.exe";
  ProcessStartInfo s;
  s.application_name = image;
  s.command_line = quote_argument(image);
  s.std_input = StdStream::pipe;
  s.std_output = StdStream::pipe;
  auto created = processes().create_process(s);
  ASSERT_TRUE(created.ok()) << created.error;
  std::string told;
  char c = 0;
  while (created.value.std_output.read(&c, 1).value == 1 && c != '\n') told += c;
  const auto host_pid = static_cast<std::uint32_t>(std::stoul(told));
  const std::uint32_t id = created.value.process.pid();

  // A listed process under the child's host pid, as the profile's are.
  sim::SimProcess listed;
  listed.pid = host_pid;
  listed.name = "Listed.exe";
  listed.image_path = "C:\\Games\\Listed.exe";
  ASSERT_EQ(sim::add_process(sim().root(), listed), host_pid);
  // None can take the child's own id while it runs.
  listed.pid = id;
  EXPECT_EQ(sim::add_process(sim().root(), listed), 0u);

  auto child = processes().open_process(kQuery, id);
  ASSERT_TRUE(child.ok()) << child.error;
  EXPECT_EQ(child.value.pid(), id);
  EXPECT_EQ(child.value.image_name().value, image);
  auto other = processes().open_process(kQuery, host_pid);
  ASSERT_TRUE(other.ok()) << other.error;
  EXPECT_EQ(other.value.image_name().value, "C:\\Games\\Listed.exe");
  std::string name;
  EXPECT_TRUE(walk_lists(id, &name));
  EXPECT_EQ(name, "tell_pid.exe");
  EXPECT_TRUE(walk_lists(host_pid, &name));
  EXPECT_EQ(name, "Listed.exe");

  EXPECT_EQ(child.value.wait(0), ProcessHandle::wait_timeout);
  created.value.std_input = PipeHandle();  // its read ends, and so does it
  EXPECT_EQ(child.value.wait(30000), ProcessHandle::wait_object_0);
  EXPECT_EQ(created.value.process.wait(30000), ProcessHandle::wait_object_0);
  EXPECT_EQ(child.value.exit_code().value, 7u);
  EXPECT_EQ(other.value.wait(0), ProcessHandle::wait_timeout);
  EXPECT_FALSE(walk_lists(id));
  EXPECT_TRUE(walk_lists(host_pid));
}

}  // namespace
}  // namespace tavrin
