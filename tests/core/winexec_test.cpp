/*
 * Tests how child programs are named, vetted, started and measured, all against a simulated PC.
 * Folder lookups and the tool table supply full paths, and a command must pass the path check
 * before a run starts it. A run then gives back its exit code and decoded output and, when it
 * carries a label, hands the child to an installable recorder. The later tests put chosen security
 * descriptors and junctions on folders and check who could replace an executable there. Where a
 * refusal must start nothing, the simulator's list of tool calls has to be empty.
 */
#include "core/winexec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <set>

#include "core/base_commands.h"
#include "support/sim_files.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/environment.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/processes.h"
#include "tavrin/platform/sim/files_control.h"
#include "tavrin/platform/sim/tools_control.h"
#include "tavrin/platform/winpath.h"

namespace tavrin {
namespace {

namespace winexec = core::winexec;
using Args = std::vector<std::string>;
using testing::put;

class WinexecTest : public testing::SimTest {};

TEST_F(WinexecTest, FoldersComeFromTheApiInCanonicalForm) {
  // These are exact comparisons, so letter case is part of the contract: the Windows folders come
  // back in lower case, the parts appended to them keep their own spelling, and the Program Files
  // folders stay as Windows writes them.
  EXPECT_EQ(winexec::system32_dir(), "c:\\windows\\system32");
  EXPECT_EQ(winexec::windir(), "c:\\windows");
  EXPECT_EQ(winexec::system_drive(), "c:");
  EXPECT_EQ(winexec::powershell_exe(), "c:\\windows\\system32\\WindowsPowerShell\\v1.0\\powershell.exe");
  EXPECT_EQ(winexec::ps_system_modules_dir(), "c:\\windows\\system32\\WindowsPowerShell\\v1.0\\Modules");
  EXPECT_EQ(winexec::explorer_exe(), "c:\\windows\\explorer.exe");
  EXPECT_EQ(winexec::program_files_dir(), "C:\\Program Files");
  EXPECT_EQ(winexec::program_files_x86_dir(), "C:\\Program Files (x86)");
  EXPECT_EQ(winexec::program_data_dir(), "C:\\ProgramData");
  ASSERT_FALSE(winexec::token_user_profile_dir().empty());
  EXPECT_EQ(winexec::user_profile_dir(), winexec::token_user_profile_dir());
  EXPECT_EQ(winexec::local_appdata_dir(), winexec::token_user_profile_dir() + "\\AppData\\Local");
  EXPECT_EQ(winexec::roaming_appdata_dir(), winexec::token_user_profile_dir() + "\\AppData\\Roaming");

  const auto& tools = winexec::SYSTEM_TOOLS();
  EXPECT_EQ(tools.size(), 22u);
  // A tool outside System32 would be in the table but refused by guarded_argv, so each entry is
  // held to the same rule here.
  for (const auto& [name, path] : tools) EXPECT_TRUE(winexec::under_system32(path)) << name;
  EXPECT_EQ(tools.at("powershell.exe"), winexec::powershell_exe());
  // Keys exist with and without the extension, as "powershell.exe" and "cmd" show.
  EXPECT_EQ(tools.at("cmd"), winexec::cmd_exe());
}

TEST_F(WinexecTest, PerUserFoldersStayInTheTokensProfileWhenUserProfileIsSteered) {
  // Taken before the variable changes, so the later comparisons have a value the steering cannot
  // have touched.
  const std::string profile = winexec::token_user_profile_dir();
  ASSERT_EQ(platform::environment().set_environment_variable("USERPROFILE", std::string("C:\\Elsewhere")),
            0u);
  // The folders must be worked out again while the variable is steered; without this the checks
  // could pass on values found earlier.
  winexec::reload_for_testing();
  EXPECT_EQ(winexec::token_user_profile_dir(), profile);
  EXPECT_TRUE(winexec::is_within(winexec::local_appdata_dir(), profile)) << winexec::local_appdata_dir();
  EXPECT_TRUE(winexec::is_within(winexec::roaming_appdata_dir(), profile)) << winexec::roaming_appdata_dir();
  EXPECT_EQ(winexec::user_profile_dir(), profile);
}

TEST_F(WinexecTest, ValuesFollowANewlyInstalledMachine) {
  const std::string first = winexec::token_user_profile_dir();
  // No reload is called after this: installing another machine has to be enough for the values to
  // follow. The build number proves that they did, since the folders are the same on both
  // machines.
  testing::ScopedSim other("win10-19045");
  EXPECT_EQ(winexec::os_build(), 19045);
  EXPECT_EQ(winexec::system32_dir(), "c:\\windows\\system32");
  EXPECT_EQ(winexec::token_user_profile_dir(), first);  // same account, but resolved again
}

TEST_F(WinexecTest, ResolvesOnlyAllowListedToolNames) {
  // A name is trimmed, folded to lower case and may carry one ".exe", so " NetSh.EXE " finds netsh
  // while "netsh.exe.exe" does not. A full path is refused even when it leads to a listed tool,
  // because the lookup takes names only.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"netsh", winexec::system32_dir() + "\\netsh.exe"},
      {"NetSh.EXE", winexec::system32_dir() + "\\netsh.exe"},
      {" NetSh.EXE ", winexec::system32_dir() + "\\netsh.exe"},
      {"\tpowershell\n", winexec::powershell_exe()},
      {"powershell.exe", winexec::powershell_exe()},
      {"nvidia-smi.exe", winexec::system32_dir() + "\\nvidia-smi.exe"},
      {"notepad", std::nullopt},
      {"notepad.exe", std::nullopt},
      {"netsh.exe.exe", std::nullopt},
      {".exe", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"C:\\Windows\\System32\\netsh.exe", std::nullopt},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(winexec::resolve_tool(name), want) << "'" << name << "'";
  EXPECT_EQ(winexec::system32_tool({"WindowsPowerShell", "v1.0", "powershell.exe"}),
            winexec::powershell_exe());
}

TEST(SplitCommand, SplitsAsTheCommandInterpreterDoes) {
  // A double quote groups only at the start of a word: in ab"c it is an ordinary character. The
  // closing quote ends the word, so "ab"cd gives ab and cd, and "" gives an empty argument rather
  // than none. Single quotes group too but stay in the result. Pipes and redirections come out as
  // plain words.
  const std::pair<const char*, Args> cases[] = {
      {"reg add \"HKLM\\SOFTWARE\\Some Key\" /v Name /d 1 /f",
       {"reg", "add", "HKLM\\SOFTWARE\\Some Key", "/v", "Name", "/d", "1", "/f"}},
      {"echo 'a b' c", {"echo", "'a b'", "c"}},
      {"say ab\"c d", {"say", "ab\"c", "d"}},
      {"x \"ab\"cd", {"x", "ab", "cd"}},
      {"x 'ab'cd", {"x", "'ab'", "cd"}},
      {"  a\t\tb\r\nc  ", {"a", "b", "c"}},
      {"x \"\"", {"x", ""}},
      {"a | b > c && d", {"a", "|", "b", ">", "c", "&&", "d"}},
      {"netsh int tcp set global autotuninglevel=normal",
       {"netsh", "int", "tcp", "set", "global", "autotuninglevel=normal"}},
      {"", {}},
      {" \t ", {}},
  };
  for (const auto& [cmd, want] : cases) EXPECT_EQ(winexec::split_command(cmd), want) << cmd;
  // A missing closing quote is an error, not a word that runs to the end. In the last case the
  // double quote does not close the single one.
  for (const char* unclosed : {"x \"abc", "x 'abc", "\"", "a b 'c d\""})
    EXPECT_THROW(winexec::split_command(unclosed), std::invalid_argument) << unclosed;
}

TEST_F(WinexecTest, ExpandsOnlyTheSafeVariables) {
  // Expansion is all or nothing: one unlisted, unclosed or malformed name refuses the whole
  // pattern instead of leaving it half expanded. Names match in any case, and adjacent ones are
  // joined as they are, so %SYSTEMDRIVE%%WINDIR% gives "c:" followed by "c:\windows". A doubled
  // percent sign is no escape, and an empty pattern is refused as well.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"%LOCALAPPDATA%", winexec::local_appdata_dir()},
      {"%LocalAppData%", winexec::local_appdata_dir()},
      {"%LocalAppData%\\Steam\\x.vdf", winexec::local_appdata_dir() + "\\Steam\\x.vdf"},
      {"%ProgramFiles(x86)%\\Steam", "C:\\Program Files (x86)\\Steam"},
      {"%SystemRoot%\\System32", "c:\\windows\\System32"},
      {"%SYSTEMDRIVE%%WINDIR%", "c:c:\\windows"},
      {"plain text", "plain text"},
      {"%TEMP%", std::nullopt},
      {"%APPDATA%\\x", std::nullopt},
      {"%USERPROFILE", std::nullopt},
      {"100%", std::nullopt},
      {"%%WINDIR%", std::nullopt},
      {"%WIN DIR%", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [pattern, want] : cases) EXPECT_EQ(winexec::expand_path_vars(pattern), want) << pattern;
}

TEST_F(WinexecTest, WithinComparesCanonicalForms) {
  // Both sides are brought to one form before they are compared, and a folder counts as within
  // itself. The match must end at a separator, or System32x would pass for System32. Dot segments
  // are resolved first: System32\..\explorer.exe is really C:\Windows\explorer.exe and so lies
  // outside, while System32\.\drivers\..\cmd.exe comes back inside.
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"C:\\Windows\\System32\\netsh.exe", "c:\\windows\\system32", true},
      {"c:/WINDOWS/system32/", "C:\\Windows\\System32", true},
      {"C:\\Windows\\System32", "C:\\Windows\\System32", true},
      {"C:\\Windows\\System32x\\a.exe", "C:\\Windows\\System32", false},
      {"C:\\Windows\\System32\\..\\explorer.exe", "C:\\Windows\\System32", false},
      {"C:\\Windows\\System32\\.\\drivers\\..\\cmd.exe", "C:\\Windows\\System32", true},
      {"\\\\?\\C:\\Windows\\System32\\cmd.exe", "C:\\Windows\\System32", true},
      {"D:\\Windows\\System32\\cmd.exe", "C:\\Windows\\System32", false},
      {"System32\\cmd.exe", "System32", false},  // relative paths prove nothing
      {"", "C:\\", false},
      {"C:\\x", "", false},
      {"C:\\anything", "C:\\", true},
  };
  for (const auto& [path, root, want] : cases)
    EXPECT_EQ(winexec::is_within(path, root), want) << path << " in " << root;
}

TEST_F(WinexecTest, GuardedArgvRefusesAnythingButSystem32Paths) {
  // The cases follow the checks from an empty command to an empty name, a relative one and a path
  // outside System32. An empty reason marks a command that is accepted.
  const std::pair<Args, std::string> cases[] = {
      {{}, "refused: empty command"},
      {{""}, "refused: command executable must be a non-empty string"},
      {{"cmd.exe", "/c", "set"},
       "refused: command executable must be an absolute path (a bare name would be resolved from the running "
       "image's own directory first)"},
      {{"C:\\Tools\\cmd.exe"},
       "refused: command executable must live under the canonical System32 directory"},
      {{"C:\\Windows\\System32\\..\\cmd.exe"},
       "refused: command executable must live under the canonical System32 directory"},
      {{"C:\\WINDOWS\\system32\\CMD.EXE", "/c"}, ""},
  };
  for (const auto& [argv, reason] : cases) {
    auto [ok, why] = winexec::guarded_argv(argv);
    // The flag and the text must agree: a refusal has a reason, and an accepted command has none.
    EXPECT_EQ(ok, reason.empty()) << (argv.empty() ? "" : argv[0]);
    EXPECT_EQ(why, reason);
  }
}

TEST(WinexecVersion, ComesFromTheVersionApi) {
  // Windows 11 still reports version 10.0, so the build number has to decide the product name:
  // 22621 and 22631 give Windows-11, and 19045 gives Windows-10.
  const std::tuple<const char*, const char*, const char*, int> cases[] = {
      {"win11-23h2", "10.0.22631", "Windows-11-10.0.22631-SP0", 22631},
      {"win11-22h2", "10.0.22621", "Windows-11-10.0.22621-SP0", 22621},
      {"win10-19045", "10.0.19045", "Windows-10-10.0.19045-SP0", 19045},
  };
  for (const auto& [profile, version, os, build] : cases) {
    // Each pass installs its own machine and drops it at the end of the loop body, so the values
    // must follow from one profile to the next.
    testing::ScopedSim machine(profile);
    EXPECT_EQ(winexec::os_version(), version) << profile;
    EXPECT_EQ(winexec::os_platform(), os) << profile;
    EXPECT_EQ(winexec::os_build(), build) << profile;
    EXPECT_TRUE(platform::sim::tool_calls(machine.root()).empty()) << "no process is started for it";
  }
}

// ---- run -----------------------------------------------------------------------

// A stand-in for the child-CPU ledger: records what the runner hands it.
class FakeLedger {
 public:
  // One call of the recorder. The two readings stay empty when there was no usable handle or the
  // reading failed.
  struct Row {
    std::string label;
    bool had_handle = false;
    bool ended = false;  // the child had ended when it was recorded
    std::optional<std::uint64_t> cycles;
    std::optional<double> seconds;
  };

  // Puts itself in place of the current recorder and keeps the old one, which the destructor puts
  // back. The callback holds `this`, so the ledger has to outlive each run that it measures.
  FakeLedger() {
    previous_ = winexec::set_child_cpu_recorder(
        [this](const platform::ProcessHandle* h,
               std::string_view label) -> std::optional<winexec::ChildCpuUse> {
          Row row;
          row.label = std::string(label);
          if (h && h->valid()) {
            row.had_handle = true;
            // A wait of zero only polls, so it shows whether the child had already ended without
            // giving it time to do so.
            row.ended = h->wait(0) == platform::ProcessHandle::wait_object_0;
            if (auto c = h->cycle_time(); c.ok()) row.cycles = c.value;
            // Process times come in units of 100 ns, so ten million make one second: 15,000,000 of
            // kernel and user time together give 1.5.
            if (auto t = h->times(); t.ok())
              row.seconds = static_cast<double>(t.value.kernel + t.value.user) / 1e7;
          }
          // The lock covers only the list, as the readings above touch nothing shared. With it, a
          // recording may come from another thread than the one that calls rows().
          std::lock_guard lock(mutex_);
          rows_.push_back(row);
          // With neither reading there is no use to report, so the answer is empty; one reading
          // alone is still passed on.
          if (!row.cycles && !row.seconds) return std::nullopt;
          return winexec::ChildCpuUse{row.cycles, row.seconds};
        });
  }
  ~FakeLedger() { winexec::set_child_cpu_recorder(std::move(previous_)); }

  // Answers a copy made under the lock, so the caller can go through it without holding anything.
  std::vector<Row> rows() {
    std::lock_guard lock(mutex_);
    return rows_;
  }

 private:
  std::mutex mutex_;
  std::vector<Row> rows_;
  winexec::ChildCpuRecorder previous_;
};

// Splits at line feeds into a set, so order and repeats are lost and empty lines are dropped:
// "b\n\na" gives a and b. A last line without a line feed still counts.
std::set<std::string> lines_of(const std::string& text) {
  std::set<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // Without this, a text that does not end in a line feed would lose its last line.
    if (end == std::string::npos) end = text.size();
    if (end > start) out.insert(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

TEST_F(WinexecTest, ChildSeesExactlyThePinnedEnvironment) {
  auto done = winexec::run({winexec::cmd_exe(), "/c", "set"});
  ASSERT_TRUE(done.stdout_text);
  // The expected lines are built from the pinned table itself, and the comparison is for equality:
  // a variable leaking in from the parent fails the test just as a missing one does. The literal
  // checks further down keep the table itself from drifting.
  std::set<std::string> want;
  for (const auto& [name, value] : winexec::PINNED_CHILD_ENV()) want.insert(name + "=" + value);
  EXPECT_EQ(lines_of(*done.stdout_text), want);
  EXPECT_TRUE(want.count("PATH=c:\\windows\\system32"));
  EXPECT_TRUE(want.count("TEMP=c:\\windows\\Temp"));
  EXPECT_TRUE(want.count("TMP=c:\\windows\\Temp"));
  EXPECT_TRUE(want.count("PSModulePath=c:\\windows\\system32\\WindowsPowerShell\\v1.0\\Modules"));
  EXPECT_TRUE(want.count("ComSpec=c:\\windows\\system32\\cmd.exe"));
  EXPECT_TRUE(want.count("ProgramFiles(x86)=C:\\Program Files (x86)"));
  EXPECT_EQ(want.size(), 11u);

  // Every launch gets its own copy: changing one changes nothing for the next.
  auto env = winexec::pinned_child_env();
  // Adds to the local copy only; the next call must still answer the 11 pinned variables.
  env.emplace_back("EXTRA", "1");
  EXPECT_EQ(winexec::pinned_child_env().size(), 11u);
}

TEST_F(WinexecTest, RunReportsExitCodesAndDecodesOutput) {
  auto done = winexec::run({winexec::cmd_exe(), "/c", "echo", "two words"});
  EXPECT_EQ(done.returncode, 0u);
  EXPECT_EQ(done.stdout_text, "two words\n");  // CR LF became a line feed
  EXPECT_EQ(done.stderr_text, "");
  EXPECT_EQ(done.args, (Args{winexec::cmd_exe(), "/c", "echo", "two words"}));

  // In the loop below, 0xC0000005 is passed to cmd as the signed number -1073741819 and must come
  // back as the same 32 bits.
  auto failed = winexec::run({winexec::cmd_exe(), "/c", "exit", "3"});
  EXPECT_EQ(failed.returncode, 3u);
  // A Windows exit code is 32 bits: one past the host's 8 bits arrives whole.
  for (std::uint32_t code : {256u, 1060u, 1056u, 0xC0000005u})
    EXPECT_EQ(
        winexec::run({winexec::cmd_exe(), "/c", "exit", std::to_string(static_cast<int>(code))}).returncode,
        code);

  winexec::RunOptions quiet;
  quiet.capture = false;
  auto uncaptured = winexec::run({winexec::cmd_exe(), "/c", "echo", "x"}, quiet);
  // Without capture there is no text at all, which differs from the empty string a captured but
  // silent stream gives above.
  EXPECT_FALSE(uncaptured.stdout_text);
  EXPECT_FALSE(uncaptured.stderr_text);

  winexec::RunOptions check;
  // By default a non-zero exit code is only reported, as with the 3 above; this option turns it
  // into an exception that carries the code.
  check.check = true;
  try {
    winexec::run({winexec::cmd_exe(), "/c", "exit", "3"}, check);
    ADD_FAILURE() << "a non-zero exit was asked to be an error";
  } catch (const winexec::CalledProcessError& e) {
    EXPECT_EQ(e.returncode, 3u);
  }
}

TEST_F(WinexecTest, RunRefusesBeforeStartingAnything) {
  const Args refused[] = {{"cmd.exe", "/c", "set"}, {"C:\\Tools\\cmd.exe"}, {}};
  for (const auto& argv : refused) EXPECT_THROW(winexec::run(argv), std::invalid_argument);
  try {
    // "cmd" is a key of the tool table, yet run does not look names up: the caller has to pass the
    // full path.
    winexec::run({"cmd", "/c"});
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("must be an absolute path"), std::string::npos);
  }
  winexec::RunOptions bad;
  // The command itself is fine here, so the refusal can only come from the time limit: zero is an
  // invalid argument and does not mean "no limit".
  bad.timeout_s = 0;
  EXPECT_THROW(winexec::run({winexec::cmd_exe(), "/c", "set"}, bad), std::invalid_argument);
  // Covers all the attempts above: none of them may have reached the point of starting a tool.
  EXPECT_TRUE(platform::sim::tool_calls(sim().root()).empty());
}

TEST_F(WinexecTest, TimeOutKillsTheChildAndStillCountsItsCpu) {
  // The scripted cmd writes one line and then never ends, so only the time limit can finish the
  // run.
  platform::sim::ToolScript hang;
  hang.std_output = "partial\r\n";
  hang.hang = true;
  platform::sim::script_tool(sim().root(), "cmd", hang);
  // Has to be in place before the run, because the child is recorded while the run is being wound
  // up.
  FakeLedger ledger;
  winexec::RunOptions options;
  // Long enough for a loaded machine (sanitizers, parallel builds) to start
  // the stand-in and let it write before the kill.
  options.timeout_s = 6.5;
  options.measure_child = "child";
  try {
    winexec::run({winexec::cmd_exe(), "/c", "set"}, options);
    ADD_FAILURE() << "a hung child must time out";
  } catch (const winexec::TimeoutExpired& e) {
    // What the child wrote before it was killed is kept and decoded as usual, CR LF becoming a
    // line feed.
    EXPECT_EQ(e.stdout_text, "partial\n");
    EXPECT_NE(std::string(e.what()).find("timed out after 6.5 seconds"), std::string::npos) << e.what();
  }
  auto rows = ledger.rows();
  // Exactly one row: a time-out must neither skip the recording nor repeat it.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].label, "child");
  EXPECT_TRUE(rows[0].had_handle);
  EXPECT_TRUE(rows[0].ended) << "recorded after the kill, through the still-open handle";
  EXPECT_TRUE(rows[0].cycles);
  EXPECT_TRUE(rows[0].seconds);
}

TEST_F(WinexecTest, MeasuredRunsRecordEveryOutcome) {
  FakeLedger ledger;
  winexec::RunOptions options;
  options.measure_child = "scan";
  winexec::run({winexec::cmd_exe(), "/c", "exit", "0"}, options);
  // A child that cannot be started still counts, as a failed reading.
  EXPECT_THROW(winexec::run({winexec::system32_tool({"missing.exe"})}, options), winexec::StartError);
  // Without a label nothing is recorded.
  winexec::run({winexec::cmd_exe(), "/c", "exit", "0"});

  auto rows = ledger.rows();
  // Three runs but two rows, in the order of the runs; the unlabelled one leaves no trace.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].label, "scan");
  EXPECT_TRUE(rows[0].had_handle && rows[0].ended);
  EXPECT_EQ(rows[1].label, "scan");
  // No process came into being, so there is no handle to read. The ledger treats a null handle and
  // an invalid one alike.
  EXPECT_FALSE(rows[1].had_handle);
}

TEST_F(WinexecTest, StartErrorsCarryTheWindowsCode) {
  try {
    // The path lies under System32 and so passes the argument check; only the start itself fails,
    // with Windows error 2, file not found.
    winexec::run({winexec::system32_tool({"missing.exe"})});
    ADD_FAILURE();
  } catch (const winexec::StartError& e) {
    EXPECT_EQ(e.code, 2u);
  }
}

// ---- Who could replace an executable ---------------------------------------------

namespace fc = platform::sim::files_control;

// Turns SDDL text into a descriptor. Text that does not parse fails the test, but the function
// still returns, since a fatal assertion can be used only in functions that return nothing.
platform::SecurityDescriptor descriptor(const std::string& sddl) {
  auto r = platform::sddl_to_security_descriptor(sddl);
  EXPECT_TRUE(r.ok()) << sddl;
  return r.value;
}

// A folder at the drive root, as an installer would make it: it inherits the
// root's entries, which let Authenticated Users modify what is below.
void make_folder(const std::string& path, const std::string& sddl = "") {
  // A fatal assertion in a helper ends only the helper: the calling test is marked as failed but
  // goes on.
  ASSERT_EQ(platform::files().create_directory(path, nullptr), 0u) << path;
  if (!sddl.empty()) {
    ASSERT_EQ(fc::set_descriptor(path, descriptor(sddl)), 0u) << path;
  }
}

TEST_F(WinexecTest, StockSystemFoldersAreAdministratorControlled) {
  for (const std::string& path : {winexec::powershell_exe(), winexec::system32_dir(),
                                  std::string("C:\\Program Files"), std::string("C:\\")}) {
    // The answer has three forms: no value when nothing can be told, an empty list when only
    // trusted accounts can write, and otherwise one line for each finding.
    auto writers = winexec::untrusted_writers(path);
    ASSERT_TRUE(writers) << path;
    EXPECT_TRUE(writers->empty()) << path << ": " << (writers->empty() ? "" : writers->front());
    EXPECT_TRUE(winexec::is_admin_controlled(path)) << path;
  }
  // Nothing can be told about a path that does not exist.
  EXPECT_FALSE(winexec::untrusted_writers("C:\\Program Files\\Missing\\tool.exe"));
  // A relative path does not say which folders lie above it, so it gets no answer either.
  EXPECT_FALSE(winexec::untrusted_writers("tool.exe"));
  // Not knowing counts as not controlled, so a caller who asks only the yes-or-no question is
  // refused.
  EXPECT_FALSE(winexec::is_admin_controlled("C:\\Program Files\\Missing\\tool.exe"));
}

TEST_F(WinexecTest, UntrustedWritersNameTheLevelAndTheAccount) {
  const std::string ti = platform::sid::trusted_installer;
  const std::string admin_only = "O:BAG:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
  // Each case pairs a descriptor for C:\Tools with the lines it must produce. The second one
  // yields none: its CREATOR OWNER entry is inherit-only and does not apply to the folder itself,
  // Users may only read and execute, a deny entry grants nothing, and 0x104 allows only adding
  // subfolders and writing attributes. In the fourth, one right is enough for a finding: 0x10000
  // is the right to delete and 0x40 the right to delete children.
  const std::tuple<std::string, std::vector<std::string>> cases[] = {
      {admin_only, {}},
      {"O:" + ti + "D:P(A;;FA;;;" + ti + ")(A;OICIIO;GA;;;CO)(A;;0x1200a9;;;BU)(D;;FA;;;WD)(A;;0x104;;;WD)",
       {}},
      {"O:BAD:P(A;;FA;;;BA)(A;;0x1301bf;;;BU)", {"C:\\Tools: BUILTIN\\Users can write"}},
      // Service identities and CREATOR OWNER are not trusted writers.
      {"O:BAD:P(A;;FA;;;BA)(A;;0x10000;;;LS)(A;;GA;;;NS)(A;;0x40;;;CO)",
       {"C:\\Tools: NT AUTHORITY\\LOCAL SERVICE can write",
        "C:\\Tools: NT AUTHORITY\\NETWORK SERVICE can write", "C:\\Tools: CREATOR OWNER can write"}},
      {"O:S-1-5-21-3623811015-3361044348-30300820-1001D:P(A;;FA;;;BA)",
       {"C:\\Tools: owned by GAMING-PC\\Alex (an owner can change its permissions)"}},
      {"O:BAD:NO_ACCESS_CONTROL", {"C:\\Tools: NULL DACL (everyone has full control)"}},
      {"O:BAD:P(A;;FA;;;S-1-5-21-1-2-3-4)", {"C:\\Tools: S-1-5-21-1-2-3-4 can write"}},
  };
  make_folder("C:\\Tools");
  // Bin admits only SYSTEM and Administrators, and the file is put there afterwards so that it
  // inherits those entries. What the loop finds can then come only from C:\Tools, the level it
  // changes.
  ASSERT_EQ(platform::files().create_directory("C:\\Tools\\Bin", nullptr), 0u);
  ASSERT_EQ(fc::set_descriptor("C:\\Tools\\Bin", descriptor(admin_only)), 0u);
  put("C:\\Tools\\Bin\\tool.exe", "");
  for (const auto& [sddl, want] : cases) {
    ASSERT_EQ(fc::set_descriptor("C:\\Tools", descriptor(sddl)), 0u);
    // Asks about the file two levels down, so the walk has to climb to C:\Tools to find anything.
    auto writers = winexec::untrusted_writers("C:\\Tools\\Bin\\tool.exe");
    ASSERT_TRUE(writers) << sddl;
    EXPECT_EQ(*writers, want) << sddl;
    // Bin's own descriptor never changes, yet its answer does: a folder is only as well protected
    // as the folders above it.
    EXPECT_EQ(winexec::is_admin_controlled("C:\\Tools\\Bin"), want.empty()) << sddl;
  }
  // A level whose descriptor cannot be read makes the answer unknown.
  ASSERT_EQ(fc::set_descriptor_unreadable("C:\\Tools", true), 0u);
  EXPECT_FALSE(winexec::untrusted_writers("C:\\Tools\\Bin"));
}

TEST_F(WinexecTest, ToolsInAFolderUsersMayModifyAreRefused) {
  // Created at the drive root, the folder inherits Authenticated Users' modify right.
  make_folder("C:\\Tools");
  put("C:\\Tools\\tool.exe", "");
  auto writers = winexec::untrusted_writers("C:\\Tools\\tool.exe");
  ASSERT_TRUE(writers);
  // The findings run from the file up towards the drive root, one line for each level at fault.
  EXPECT_EQ(*writers,
            (std::vector<std::string>{"C:\\Tools\\tool.exe: NT AUTHORITY\\Authenticated Users can write",
                                      "C:\\Tools: NT AUTHORITY\\Authenticated Users can write"}));

  // Now the file itself admits only Administrators and the folder alone is open to Users. The
  // refusal must still come, as whoever can modify the folder can swap the file in it.
  ASSERT_EQ(fc::set_descriptor("C:\\Tools", descriptor("O:BAD:P(A;OICI;FA;;;BA)(A;OICI;0x1301bf;;;BU)")), 0u);
  ASSERT_EQ(fc::set_descriptor("C:\\Tools\\tool.exe", descriptor("O:BAD:P(A;;FA;;;BA)")), 0u);
  auto r = core::run_cmd("C:\\Tools\\tool.exe /x");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.output,
            "refused: C:\\Tools\\tool.exe is not administrator-controlled (C:\\Tools: BUILTIN\\Users "
            "can write)");
  EXPECT_TRUE(platform::sim::tool_calls(sim().root()).empty());
}

TEST_F(WinexecTest, AJunctionInSystem32IsNotSystem32) {
  make_folder("C:\\Tools");
  put("C:\\Tools\\tool.exe", "");
  // The path through the junction reads like System32 but leads to a folder that ordinary users
  // may modify.
  ASSERT_EQ(fc::plant_junction("C:\\Windows\\System32\\Tools", "C:\\Tools"), 0u);
  const std::string via = "C:\\Windows\\System32\\Tools\\tool.exe";
  // The canonical form is that of the target, not of the path as written, and the System32 check
  // rests on it.
  EXPECT_EQ(winexec::canonical(via), "c:\\tools\\tool.exe");
  EXPECT_FALSE(winexec::under_system32(via));
  EXPECT_EQ(winexec::guarded_argv({via}).second,
            "refused: command executable must live under the canonical System32 directory");
  // The walk follows the junction to where the file really is.
  auto writers = winexec::untrusted_writers(via);
  ASSERT_TRUE(writers);
  ASSERT_FALSE(writers->empty());
  EXPECT_TRUE(writers->front().starts_with("C:\\Tools\\tool.exe: ")) << writers->front();
  auto r = core::run_cmd(std::vector<std::string>{via});
  EXPECT_FALSE(r.ok);
  // The refusal comes before the start, so the planted tool never ran.
  EXPECT_TRUE(platform::sim::tool_calls(sim().root()).empty());

  // A dangling junction cannot be resolved, so nothing below it is System32.
  ASSERT_EQ(fc::plant_junction("C:\\Windows\\System32\\Gone", "C:\\Nowhere"), 0u);
  // An unresolvable path has an empty canonical form, and an empty path is within no folder, so
  // the System32 check fails closed.
  EXPECT_EQ(winexec::canonical("C:\\Windows\\System32\\Gone\\x.exe"), "");
  EXPECT_FALSE(winexec::under_system32("C:\\Windows\\System32\\Gone\\x.exe"));
}

}  // namespace
}  // namespace tavrin
