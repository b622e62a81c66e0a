/*
 * Exercises the platform's process calls against a simulated PC: starting children, showing an
 * elevation prompt, opening other processes and describing threads. Children really run and their
 * output is captured, while scripts, signature records and prompt answers set through the sim
 * calls bend what they do. Handles are followed past the end of their process, since callers read
 * exit codes and times from them then. The thread cases use real threads and real CPU time, so
 * they depend on the host's clocks and scheduling.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "support/sim_fixture.h"
#include "tavrin/platform/library.h"  // err::bad_exe_format
#include "tavrin/platform/platform.h"
#include "tavrin/platform/processes.h"
#include "tavrin/platform/sim/processes_control.h"
#include "tavrin/platform/sim/tools_control.h"
#include "tavrin/platform/utf16.h"

namespace tavrin {
namespace {

using namespace platform;

constexpr const char* kCmd = "C:\\Windows\\System32\\cmd.exe";
constexpr const char* kPowerShell = "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe";

// --- children -------------------------------------------------------------------------

class ProcessesTest : public testing::SimTest {
 protected:
  Processes& procs() { return platform::processes(); }

  // A host file of the simulated PC, created with `content`.
  std::string make_file(const std::string& relative_host, const std::string& content, bool exec = false) {
    // Drive C of the simulated PC is a folder under the fixture's root, so "Tools/readme.txt" here
    // is C:\Tools\readme.txt to the calls under test. Missing parent folders are created as well.
    std::string path = sim().root() + "/drives/C/" + relative_host;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // The unnamed stream closes at the end of this statement, so the content is on disk before the
    // mode is changed or the path is used.
    std::ofstream(path) << content;
    if (exec) ::chmod(path.c_str(), 0755);
    return path;
  }

  // Runs a child to its end or its time limit. A good result only means that the child was started
  // and waited for; its own failure shows in exit_code and std_error.
  Result<ProcessRun> run(const std::string& image, std::vector<std::string> args,
                         std::vector<std::pair<std::string, std::string>> env = {},
                         std::uint32_t timeout_ms = 20000, std::optional<std::string> input = std::nullopt) {
    // The program's own path goes first, as a child expects to find its name as argument zero. The
    // args parameter is a copy, so the caller's list is untouched.
    args.insert(args.begin(), image);
    ProcessRunRequest req;
    req.start.application_name = image;
    req.start.command_line = build_command_line(args);
    req.start.environment = std::move(env);
    req.timeout_ms = timeout_ms;
    req.input = std::move(input);
    return procs().run(req);
  }
};

TEST_F(ProcessesTest, ChildSeesExactlyThePinnedEnvironment) {
  auto r =
      run(kCmd, {"/c", "set"},
          {{"SystemRoot", "C:\\Windows"}, {"PATH", "C:\\windows\\system32"}, {"TEMP", "C:\\Windows\\Temp"}});
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.value.exit_code, 0u);
  // The variables come back sorted by name, not in the order given: SystemRoot was passed first
  // but follows PATH. Comparing the whole text also proves that nothing was inherited.
  EXPECT_EQ(r.value.std_output,
            "PATH=C:\\windows\\system32\r\nSystemRoot=C:\\Windows\r\nTEMP=C:\\Windows\\Temp\r\n");

  auto empty = run(kCmd, {"/c", "set"});
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty.value.std_output, "");  // an empty block, never the parent's environment
}

TEST_F(ProcessesTest, HungChildIsKilledAtItsTimeOutAndItsOutputKept) {
  sim::ToolScript hang;
  hang.std_output = "partial line\r\n";
  hang.std_error = "warming up\r\n";
  // The child writes its lines and then never ends, so only the time limit can finish the run.
  hang.hang = true;
  sim::script_tool(sim().root(), "powershell", hang);

  // Long enough for the child to start and write on a loaded machine
  // (sanitizers, parallel builds): the test reads what it wrote before the kill.
  auto r = run(kPowerShell, {"-NoProfile", "-Command", "Start-Sleep 100"}, {}, 6000);
  // Running out of time is not an error of run itself. The kill leaves exit code 1, which a child
  // could also return by itself, so timed_out is what tells the two apart.
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_TRUE(r.value.timed_out);
  EXPECT_EQ(r.value.exit_code, 1u);
  EXPECT_EQ(r.value.std_output, "partial line\r\n");
  EXPECT_EQ(r.value.std_error, "warming up\r\n");
  // The handle stays open after the child ended, for its times.
  EXPECT_EQ(r.value.process.wait(0), ProcessHandle::wait_object_0);
  auto t = r.value.process.times();
  ASSERT_TRUE(t.ok());
  // Holds only because the handle outlives the child: both stamps are read after the end, and the
  // exit must come later than the creation.
  EXPECT_GT(t.value.exit, t.value.creation);
  EXPECT_TRUE(r.value.process.cycle_time().ok());
  EXPECT_EQ(r.value.process.terminate(1), err::access_denied);  // already ended
}

TEST_F(ProcessesTest, ScriptedFailureLastsItsTimesThenTheToolWorks) {
  sim::ToolScript fail;
  fail.std_error = "ERROR: Access is denied.\r\n";
  fail.exit_code = 5;
  // The scripted answer is used up after one call. Both runs pass the same arguments, so exit code
  // 5 means the script answered and 7 means the tool itself did.
  fail.times = 1;
  sim::script_tool(sim().root(), "cmd", fail);
  auto first = run(kCmd, {"/c", "exit", "7"});
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first.value.exit_code, 5u);
  EXPECT_EQ(first.value.std_error, "ERROR: Access is denied.\r\n");
  auto second = run(kCmd, {"/c", "exit", "7"});
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second.value.exit_code, 7u);

  auto calls = sim::tool_calls(sim().root());
  // Scripted and ordinary runs are both logged, in call order. The logged arguments leave out the
  // program path that run puts in front.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].tool, "cmd");
  EXPECT_EQ(calls[1].args, (std::vector<std::string>{"/c", "exit", "7"}));
}

TEST_F(ProcessesTest, StandardInputReachesTheChild) {
  auto r =
      run(kPowerShell, {"-NoProfile", "-Command", "-"}, {}, 20000, std::string("Get-Frobnicator -All\n"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value.exit_code, 1u);
  // The unknown command's name is sent only through the input, never on the command line, so its
  // appearance in the error text proves that the child read it.
  EXPECT_NE(r.value.std_error.find("The term 'Get-Frobnicator' is not recognized"), std::string::npos);
}

TEST_F(ProcessesTest, StartFailuresAnswerWindowsCodes) {
  make_file("Tools/readme.txt", "not a program");
  // Creating the file "keep" is just a way to make the folder Sub, which a case below tries to
  // start as if it were a program.
  make_file("Tools/Sub/keep", "");
  struct Case {
    std::string image;
    std::string cwd;
    WinError code;
  };
  // Callers branch on these codes, so near cases must stay distinct: a missing file in an existing
  // folder is file_not_found, while a missing folder on the way is path_not_found. A bad working
  // folder has its own code even though the program is fine.
  const Case cases[] = {
      {"cmd.exe", "", err::invalid_parameter},  // never searched
      {"C:\\Windows\\System32\\nosuch.exe", "", err::file_not_found},
      {"C:\\NoSuchFolder\\x.exe", "", err::path_not_found},
      {"C:\\Tools\\Sub", "", err::access_denied},
      {"C:\\Tools\\readme.txt", "", err::bad_exe_format},
      {kCmd, "C:\\NoSuchFolder", err::directory_invalid},
  };
  for (const auto& c : cases) {
    ProcessStartInfo si;
    si.application_name = c.image;
    si.command_line = quote_argument(c.image);
    si.current_directory = c.cwd;
    auto r = procs().create_process(si);
    // All cases run even when one fails, and the message names the image and folder that gave the
    // wrong code.
    EXPECT_EQ(r.error, c.code) << c.image << " in " << c.cwd;
  }
}

TEST_F(ProcessesTest, ChildStartsInTheWorkingFolderGiven) {
  make_file("Games/Tavrin Test/keep", "");
  ProcessRunRequest req;
  req.start.application_name = kCmd;
  req.start.command_line = build_command_line({kCmd, "/c", "cd"});
  // Given in lower case on purpose: the lookup must ignore case, and the child must report the
  // spelling found on disk.
  req.start.current_directory = "c:\\games\\tavrin test";
  auto r = procs().run(req);
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.value.std_output, "C:\\Games\\Tavrin Test\r\n");  // the folder's own spelling
}

TEST_F(ProcessesTest, UnknownToolCommandFailsLikeTheTool) {
  auto r = run("C:\\Windows\\System32\\reg.exe", {"frobnicate"});
  // The tool started, so the result is good although the tool rejected its arguments.
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value.exit_code, 1u);
  EXPECT_EQ(r.value.std_error,
            "ERROR: Invalid argument/option - 'frobnicate'.\r\nType \"REG /?\" for usage.\r\n");
}

TEST_F(ProcessesTest, DecodesAnsiOutput) {
  EXPECT_EQ(procs().decode_ansi("caf\xC3\xA9"), "caf\xC3\xA9");                // already UTF-8
  // E9 followed by a space is not valid UTF-8, so the bytes are read as Windows-1252 instead: E9
  // becomes C3 A9 and 80 becomes E2 82 AC.
  EXPECT_EQ(procs().decode_ansi("caf\xE9 \x80"), "caf\xC3\xA9 \xE2\x82\xAC");  // Windows-1252: é and €
}

// --- Authenticode through PowerShell --------------------------------------------------

std::string base64(const std::string& bytes) {
  // Turns each three bytes into four characters of this alphabet and pads the rest with '='.
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap round for inputs shorter than two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    // The casts matter: where char is signed, a byte such as E9 would widen to a negative number
    // and spoil the bits above it.
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                 (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
    // Takes the 24 bits six at a time from the top: "Man" is 4D 61 6E, which gives 19, 22, 5 and
    // 46, or "TWFu".
    for (int s = 18; s >= 0; s -= 6) out += abc[(v >> s) & 63];
  }
  // One or two bytes are left over. "M" gives "TQ==" and "Ma" gives "TWE="; the bits not filled
  // stay zero.
  if (i < bytes.size()) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += abc[(v >> 18) & 63];
    out += abc[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? abc[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

TEST_F(ProcessesTest, AuthenticodeStatusComesFromTheSignatureRecords) {
  std::string host = make_file("Program Files/Tavrin/tavrin.exe", "MZ program");
  const std::string file = "C:\\Program Files\\Tavrin\\tavrin.exe";
  // Asks for a file's signature state through a PowerShell script. The path travels inside the
  // script as base64 of its UTF-8 bytes, so spaces or quotes in it need no escaping.
  auto check = [&](const std::string& path) {
    std::string script =
        "$ErrorActionPreference='Stop'; $PSModuleAutoLoadingPreference='None'; "
        "$p=[Text.Encoding]::UTF8.GetString("
        "[Convert]::FromBase64String('" +
        base64(path) +
        "')); $s=Get-AuthenticodeSignature -LiteralPath $p; "
        "@{status=[string]$s.Status;thumbprint=[string]$s.SignerCertificate.Thumbprint}|ConvertTo-Json "
        "-Compress";
    // PowerShell's -EncodedCommand expects base64 of UTF-16 little-endian text, so the whole
    // script is encoded a second time around the path.
    auto bytes = utf16::to_le_bytes(script, false);
    return run(kPowerShell, {"-NoProfile", "-NonInteractive", "-EncodedCommand",
                             base64(std::string(bytes.begin(), bytes.end()))});
  };
  auto unsigned_file = check(file);
  ASSERT_TRUE(unsigned_file.ok());
  // An unsigned file has no signer certificate, and the script's cast to string turns that null
  // into empty text, so the field is present in both cases.
  EXPECT_EQ(unsigned_file.value.std_output, "{\"status\":\"NotSigned\",\"thumbprint\":\"\"}\r\n");

  const std::string thumb = "3B1EFD3A66EA28B16697394703A72CA340A05BD5";
  sim::set_signature(sim().root(), file, sim::SignatureStatus::valid, thumb);
  // Asked for in another case than the record was set with, since Windows paths ignore case.
  auto valid = check("c:\\program files\\tavrin\\TAVRIN.EXE");
  ASSERT_TRUE(valid.ok());
  EXPECT_EQ(valid.value.std_output, "{\"status\":\"Valid\",\"thumbprint\":\"" + thumb + "\"}\r\n");

  // Appending through the host path changes the content behind the record. The status then turns
  // to HashMismatch, but the thumbprint is still reported, so a thumbprint alone does not show
  // that a file is intact.
  std::ofstream(host, std::ios::app) << "patched";
  auto changed = check(file);
  ASSERT_TRUE(changed.ok());
  EXPECT_EQ(changed.value.std_output, "{\"status\":\"HashMismatch\",\"thumbprint\":\"" + thumb + "\"}\r\n");

  auto missing = check("C:\\Program Files\\Tavrin\\gone.exe");
  ASSERT_TRUE(missing.ok());
  // The script's 'Stop' preference turns the missing file into a terminating error, so it ends
  // before any JSON is written.
  EXPECT_NE(missing.value.exit_code, 0u);
  EXPECT_EQ(missing.value.std_output, "");
}

// --- the elevation prompt ----------------------------------------------------------------

TEST_F(ProcessesTest, ElevationPromptStartedDeclinedOrFailed) {
  make_file("Program Files/Tavrin/tavrin.exe", "MZ");
  ShellExecuteInfo info;
  info.file = "C:\\Program Files\\Tavrin\\tavrin.exe";
  info.parameters = "--elevated-relaunch";

  auto started = procs().shell_execute_ex(info);
  ASSERT_TRUE(started.ok()) << started.error;
  ASSERT_TRUE(started.value.valid());
  std::uint32_t pid = started.value.pid();
  EXPECT_NE(pid, 0u);
  // The launched process stays in the table as running until the sim ends it below with exit code
  // 4. Until then its exit code reads as still_active.
  EXPECT_EQ(started.value.wait(0), ProcessHandle::wait_timeout);
  EXPECT_EQ(started.value.exit_code().value, still_active);
  ASSERT_TRUE(sim::end_process(sim().root(), pid, 4));
  EXPECT_EQ(started.value.wait(1000), ProcessHandle::wait_object_0);
  EXPECT_EQ(started.value.exit_code().value, 4u);

  // An answer stays in force until the next one is set. The extra number given with fail is handed
  // back unchanged as the error.
  sim::set_uac_answer(sim().root(), sim::UacAnswer::decline);
  EXPECT_EQ(procs().shell_execute_ex(info).error, err::cancelled);
  sim::set_uac_answer(sim().root(), sim::UacAnswer::fail, 1155);
  EXPECT_EQ(procs().shell_execute_ex(info).error, 1155u);
  sim::set_uac_answer(sim().root(), sim::UacAnswer::no_handle);
  // Success without a handle: ok() alone does not mean there is something to wait on, so callers
  // must test valid() as well.
  auto no_handle = procs().shell_execute_ex(info);
  EXPECT_TRUE(no_handle.ok());
  EXPECT_FALSE(no_handle.value.valid());
  EXPECT_EQ(no_handle.value.wait(0), ProcessHandle::wait_failed);

  info.file = "C:\\Program Files\\Tavrin\\missing.exe";
  // The no_handle answer is still set, yet the call fails, so the missing file is found before the
  // prompt's answer counts.
  EXPECT_EQ(procs().shell_execute_ex(info).error, err::file_not_found);

  auto launches = sim::elevated_launches(sim().root());
  // Five calls were made but four are recorded: the one for the missing file never became a
  // launch.
  ASSERT_EQ(launches.size(), 4u);
  EXPECT_EQ(launches[0].outcome, "started");
  EXPECT_EQ(launches[0].parameters, "--elevated-relaunch");
  EXPECT_EQ(launches[1].outcome, "declined");
  EXPECT_EQ(launches[2].outcome, "failed");
  EXPECT_EQ(launches[3].outcome, "no_handle");
}

TEST_F(ProcessesTest, ElevatedRealProgramRunsToItsExitCode) {
  ShellExecuteInfo info;
  info.file = kCmd;
  info.parameters = "/c exit 3";
  auto r = procs().shell_execute_ex(info);
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r.value.valid());
  // Unlike the placeholder program above, cmd.exe is really run, so its exit code comes from the
  // child and the wait needs a generous limit.
  EXPECT_EQ(r.value.wait(20000), ProcessHandle::wait_object_0);
  EXPECT_EQ(r.value.exit_code().value, 3u);
}

// --- other processes ---------------------------------------------------------------------

TEST_F(ProcessesTest, ProcessTableWithVanishingProcessesAndPidReuse) {
  auto snap = procs().snapshot_processes();
  ASSERT_TRUE(snap.ok());
  bool explorer = false;
  for (const auto& e : snap.value) explorer = explorer || e.exe_file == "explorer.exe";
  EXPECT_TRUE(explorer);

  EXPECT_EQ(procs().open_process(process_query_limited_information, 0).error, err::invalid_parameter);
  EXPECT_EQ(procs().open_process(process_query_limited_information, 123456).error, err::invalid_parameter);
  // Protected processes answer only limited queries.
  EXPECT_EQ(procs().open_process(process_query_information, 968).error, err::access_denied);
  // The same pid that was just refused opens with fewer rights, so the refusal depends on the
  // access asked for.
  EXPECT_TRUE(procs().open_process(process_query_limited_information | process_synchronize, 968).ok());

  sim::SimProcess game;
  // The pid is fixed so that the same number can be given out again later in the case.
  game.pid = 8120;
  game.parent_pid = 4520;
  game.name = "game.exe";
  game.image_path = "C:\\Games\\game.exe";
  ASSERT_EQ(sim::add_process(sim().root(), game), 8120u);
  // Pid 0 stands for a refused add: two live processes cannot share a number.
  EXPECT_EQ(sim::add_process(sim().root(), game), 0u);  // already running
  auto first = procs().open_process(process_query_limited_information | process_synchronize, 8120);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first.value.image_name().value, "C:\\Games\\game.exe");
  EXPECT_EQ(procs().process_session_id(8120).value, 1u);
  auto created = first.value.times().value.creation;

  ASSERT_TRUE(sim::end_process(sim().root(), 8120, 0));
  // The ended process can no longer be opened by pid, although the first handle to it is still
  // open.
  EXPECT_EQ(procs().open_process(process_query_limited_information, 8120).error, err::invalid_parameter);
  game.name = "other.exe";
  ASSERT_EQ(sim::add_process(sim().root(), game), 8120u);  // the pid is reused

  // The old handle still names the process that ended, not the new one.
  EXPECT_EQ(first.value.wait(0), ProcessHandle::wait_object_0);
  auto second = procs().open_process(process_query_limited_information, 8120);
  ASSERT_TRUE(second.ok());
  // The pid is equal for both, so the creation time is what tells the two processes apart.
  EXPECT_GT(second.value.times().value.creation, created);
  EXPECT_EQ(second.value.wait(0), ProcessHandle::wait_timeout);
  EXPECT_EQ(second.value.terminate(1), err::access_denied);  // opened without process_terminate
}

// --- threads -----------------------------------------------------------------------------

TEST_F(ProcessesTest, ThreadDescriptionsOfLiveThreads) {
  // At 30 characters it exceeds the 15 that Linux keeps for a thread name, so the full text cannot
  // come back from the host's name alone.
  const std::string name = "tavrin-cadence-governor-worker";  // longer than a host thread name
  std::uint32_t tid = 0;
  std::mutex m;
  std::condition_variable cv;
  bool named = false, done = false;
  std::thread t([&] {
    (void)procs().set_current_thread_description(name);  // set-up step; the case checks what matters
    // The id and the flag are written under the lock, and the thread then waits for done. It must
    // stay alive while the main thread looks it up.
    std::unique_lock lock(m);
    tid = procs().current_thread_id();
    named = true;
    cv.notify_all();
    cv.wait(lock, [&] { return done; });
  });
  {
    std::unique_lock lock(m);
    // The predicate covers the case where the thread has signalled before this wait begins; a bare
    // wait could then sleep for ever.
    cv.wait(lock, [&] { return named; });
  }
  EXPECT_EQ(procs().thread_description(tid).value, name);
  auto threads = procs().process_threads();
  ASSERT_TRUE(threads.ok());
  bool listed = false, self = false;
  for (const auto& e : threads.value) {
    listed = listed || (e.tid == tid && e.description == name);
    self = self || e.tid == procs().current_thread_id();
  }
  EXPECT_TRUE(listed);
  EXPECT_TRUE(self);
  {
    std::lock_guard lock(m);
    done = true;
  }
  cv.notify_all();
  t.join();
  // Only valid after the join: until then the thread might still be running and its description
  // could be found.
  EXPECT_EQ(procs().thread_description(tid).error, err::invalid_parameter);
}

TEST_F(ProcessesTest, CurrentThreadCpuTimeGrows) {
  auto before = procs().current_thread_times();
  ASSERT_TRUE(before.ok());
  // The volatile counter keeps the compiler from dropping the work, so the loop really spends CPU
  // time.
  volatile std::uint64_t x = 0;
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(30);
  while (std::chrono::steady_clock::now() < until) x = x + 1;
  auto after = procs().current_thread_times();
  ASSERT_TRUE(after.ok());
  // User and kernel time are summed because the split between them is up to the host.
  EXPECT_GT(after.value.user + after.value.kernel, before.value.user + before.value.kernel);
}

// A thread that reads its own CPU time at the end of a burst, as a sampling
// thread does each tick, sees the whole burst, not the run time the host's
// scheduler last recorded (which lags by up to a time slice).
TEST_F(ProcessesTest, CurrentThreadCpuTimeCountsTheBurstJustSpent) {
  const auto thread_clock = [] {  // 100 ns units, as the times are
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    // One second is 10,000,000 units, and nanoseconds are divided by 100: 2 ms gives 20,000.
    return static_cast<std::uint64_t>(ts.tv_sec) * 10'000'000u + static_cast<std::uint64_t>(ts.tv_nsec) / 100;
  };
  for (int burst = 0; burst < 20; ++burst) {
    // A burst that enters no system call, so nothing brings the host's
    // record of its run time up to date but the read itself.
    volatile std::uint64_t x = 0;
    // Each burst is about 20,000 units, so a reading that missed much of it would break the limit
    // of 3,000 below. Repeating it 20 times catches a lag that shows only now and then.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2);
    while (std::chrono::steady_clock::now() < until) x = x + 1;
    const auto read = procs().current_thread_times();
    // Must be taken after the read. The difference below is unsigned, so a clock value behind the
    // reading would wrap to a huge number and fail the case.
    const std::uint64_t clock = thread_clock();
    ASSERT_TRUE(read.ok());
    // What lies between is the read's own work: well under 0.3 ms.
    EXPECT_LT(clock - (read.value.user + read.value.kernel), 3'000u) << "burst " << burst;
  }
}

}  // namespace
}  // namespace tavrin
