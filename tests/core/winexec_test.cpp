#include "core/winexec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <set>

#include "support/sim_fixture.h"
#include "tavrin/platform/environment.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/processes.h"
#include "tavrin/platform/sim/tools_control.h"
#include "tavrin/platform/winpath.h"

namespace tavrin {
namespace {

namespace winexec = core::winexec;
using Args = std::vector<std::string>;

class WinexecTest : public testing::SimTest {};

TEST_F(WinexecTest, FoldersComeFromTheApiInCanonicalForm) {
  EXPECT_EQ(winexec::SYSTEM32(), "c:\\windows\\system32");
  EXPECT_EQ(winexec::WINDIR(), "c:\\windows");
  EXPECT_EQ(winexec::SYSTEM_DRIVE(), "c:");
  EXPECT_EQ(winexec::POWERSHELL(), "c:\\windows\\system32\\WindowsPowerShell\\v1.0\\powershell.exe");
  EXPECT_EQ(winexec::PS_SYSTEM_MODULES(), "c:\\windows\\system32\\WindowsPowerShell\\v1.0\\Modules");
  EXPECT_EQ(winexec::EXPLORER(), "c:\\windows\\explorer.exe");
  EXPECT_EQ(winexec::PROGRAM_FILES(), "C:\\Program Files");
  EXPECT_EQ(winexec::PROGRAM_FILES_X86(), "C:\\Program Files (x86)");
  EXPECT_EQ(winexec::PROGRAM_DATA(), "C:\\ProgramData");
  ASSERT_FALSE(winexec::TOKEN_USER_PROFILE().empty());
  EXPECT_EQ(winexec::USER_PROFILE(), winexec::TOKEN_USER_PROFILE());
  EXPECT_EQ(winexec::LOCAL_APPDATA(), winexec::TOKEN_USER_PROFILE() + "\\AppData\\Local");
  EXPECT_EQ(winexec::ROAMING_APPDATA(), winexec::TOKEN_USER_PROFILE() + "\\AppData\\Roaming");

  const auto& tools = winexec::SYSTEM_TOOLS();
  EXPECT_EQ(tools.size(), 22u);
  for (const auto& [name, path] : tools) EXPECT_TRUE(winexec::under_system32(path)) << name;
  EXPECT_EQ(tools.at("powershell.exe"), winexec::POWERSHELL());
  EXPECT_EQ(tools.at("cmd"), winexec::CMD());
}

TEST_F(WinexecTest, PerUserFoldersStayInTheTokensProfileWhenUserProfileIsSteered) {
  const std::string profile = winexec::TOKEN_USER_PROFILE();
  ASSERT_EQ(platform::environment().set_environment_variable("USERPROFILE", std::string("C:\\Elsewhere")),
            0u);
  winexec::_reload();
  EXPECT_EQ(winexec::TOKEN_USER_PROFILE(), profile);
  EXPECT_TRUE(winexec::is_within(winexec::LOCAL_APPDATA(), profile)) << winexec::LOCAL_APPDATA();
  EXPECT_TRUE(winexec::is_within(winexec::ROAMING_APPDATA(), profile)) << winexec::ROAMING_APPDATA();
  EXPECT_EQ(winexec::USER_PROFILE(), profile);
}

TEST_F(WinexecTest, ValuesFollowANewlyInstalledMachine) {
  const std::string first = winexec::TOKEN_USER_PROFILE();
  testing::ScopedSim other("win10-19045");
  EXPECT_EQ(winexec::os_build(), 19045);
  EXPECT_EQ(winexec::SYSTEM32(), "c:\\windows\\system32");
  EXPECT_EQ(winexec::TOKEN_USER_PROFILE(), first);  // same account, but resolved again
}

TEST_F(WinexecTest, ResolvesOnlyAllowListedToolNames) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"netsh", winexec::SYSTEM32() + "\\netsh.exe"},
      {"NetSh.EXE", winexec::SYSTEM32() + "\\netsh.exe"},
      {" NetSh.EXE ", winexec::SYSTEM32() + "\\netsh.exe"},
      {"\tpowershell\n", winexec::POWERSHELL()},
      {"powershell.exe", winexec::POWERSHELL()},
      {"nvidia-smi.exe", winexec::SYSTEM32() + "\\nvidia-smi.exe"},
      {"notepad", std::nullopt},
      {"notepad.exe", std::nullopt},
      {"netsh.exe.exe", std::nullopt},
      {".exe", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"C:\\Windows\\System32\\netsh.exe", std::nullopt},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(winexec::resolve_tool(name), want) << "'" << name << "'";
  EXPECT_EQ(winexec::system32_tool({"WindowsPowerShell", "v1.0", "powershell.exe"}), winexec::POWERSHELL());
}

TEST(SplitCommand, SplitsAsTheCommandInterpreterDoes) {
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
  for (const char* unclosed : {"x \"abc", "x 'abc", "\"", "a b 'c d\""})
    EXPECT_THROW(winexec::split_command(unclosed), std::invalid_argument) << unclosed;
}

TEST_F(WinexecTest, ExpandsOnlyTheSafeVariables) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"%LOCALAPPDATA%", winexec::LOCAL_APPDATA()},
      {"%LocalAppData%", winexec::LOCAL_APPDATA()},
      {"%LocalAppData%\\Steam\\x.vdf", winexec::LOCAL_APPDATA() + "\\Steam\\x.vdf"},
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
    EXPECT_EQ(ok, reason.empty()) << (argv.empty() ? "" : argv[0]);
    EXPECT_EQ(why, reason);
  }
}

TEST(WinexecVersion, ComesFromTheVersionApi) {
  const std::tuple<const char*, const char*, const char*, int> cases[] = {
      {"win11-23h2", "10.0.22631", "Windows-11-10.0.22631-SP0", 22631},
      {"win11-22h2", "10.0.22621", "Windows-11-10.0.22621-SP0", 22621},
      {"win10-19045", "10.0.19045", "Windows-10-10.0.19045-SP0", 19045},
  };
  for (const auto& [profile, version, os, build] : cases) {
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
  struct Row {
    std::string label;
    bool had_handle = false;
    bool ended = false;  // the child had ended when it was recorded
    std::optional<std::uint64_t> cycles;
    std::optional<double> seconds;
  };

  FakeLedger() {
    previous_ = winexec::set_child_cpu_recorder(
        [this](const platform::ProcessHandle* h,
               std::string_view label) -> std::optional<winexec::ChildCpuUse> {
          Row row;
          row.label = std::string(label);
          if (h && h->valid()) {
            row.had_handle = true;
            row.ended = h->wait(0) == platform::ProcessHandle::wait_object_0;
            if (auto c = h->cycle_time(); c.ok()) row.cycles = c.value;
            if (auto t = h->times(); t.ok())
              row.seconds = static_cast<double>(t.value.kernel + t.value.user) / 1e7;
          }
          std::lock_guard lock(mutex_);
          rows_.push_back(row);
          if (!row.cycles && !row.seconds) return std::nullopt;
          return winexec::ChildCpuUse{row.cycles, row.seconds};
        });
  }
  ~FakeLedger() { winexec::set_child_cpu_recorder(std::move(previous_)); }

  std::vector<Row> rows() {
    std::lock_guard lock(mutex_);
    return rows_;
  }

 private:
  std::mutex mutex_;
  std::vector<Row> rows_;
  winexec::ChildCpuRecorder previous_;
};

std::set<std::string> lines_of(const std::string& text) {
  std::set<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) out.insert(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

TEST_F(WinexecTest, ChildSeesExactlyThePinnedEnvironment) {
  auto done = winexec::run({winexec::CMD(), "/c", "set"});
  ASSERT_TRUE(done.stdout_text);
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
  env.emplace_back("EXTRA", "1");
  EXPECT_EQ(winexec::pinned_child_env().size(), 11u);
}

TEST_F(WinexecTest, RunReportsExitCodesAndDecodesOutput) {
  auto done = winexec::run({winexec::CMD(), "/c", "echo", "two words"});
  EXPECT_EQ(done.returncode, 0u);
  EXPECT_EQ(done.stdout_text, "two words\n");  // CR LF became a line feed
  EXPECT_EQ(done.stderr_text, "");
  EXPECT_EQ(done.args, (Args{winexec::CMD(), "/c", "echo", "two words"}));

  auto failed = winexec::run({winexec::CMD(), "/c", "exit", "3"});
  EXPECT_EQ(failed.returncode, 3u);

  winexec::RunOptions quiet;
  quiet.capture = false;
  auto uncaptured = winexec::run({winexec::CMD(), "/c", "echo", "x"}, quiet);
  EXPECT_FALSE(uncaptured.stdout_text);
  EXPECT_FALSE(uncaptured.stderr_text);

  winexec::RunOptions check;
  check.check = true;
  try {
    winexec::run({winexec::CMD(), "/c", "exit", "3"}, check);
    ADD_FAILURE() << "a non-zero exit was asked to be an error";
  } catch (const winexec::CalledProcessError& e) {
    EXPECT_EQ(e.returncode, 3u);
  }
}

TEST_F(WinexecTest, RunRefusesBeforeStartingAnything) {
  const Args refused[] = {{"cmd.exe", "/c", "set"}, {"C:\\Tools\\cmd.exe"}, {}};
  for (const auto& argv : refused) EXPECT_THROW(winexec::run(argv), std::invalid_argument);
  try {
    winexec::run({"cmd", "/c"});
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("must be an absolute path"), std::string::npos);
  }
  winexec::RunOptions bad;
  bad.timeout_s = 0;
  EXPECT_THROW(winexec::run({winexec::CMD(), "/c", "set"}, bad), std::invalid_argument);
  EXPECT_TRUE(platform::sim::tool_calls(sim().root()).empty());
}

TEST_F(WinexecTest, TimeOutKillsTheChildAndStillCountsItsCpu) {
  platform::sim::ToolScript hang;
  hang.std_output = "partial\r\n";
  hang.hang = true;
  platform::sim::script_tool(sim().root(), "cmd", hang);
  FakeLedger ledger;
  winexec::RunOptions options;
  options.timeout_s = 2.5;  // long enough for a loaded machine to start the stand-in
  options.measure_child = "child";
  try {
    winexec::run({winexec::CMD(), "/c", "set"}, options);
    ADD_FAILURE() << "a hung child must time out";
  } catch (const winexec::TimeoutExpired& e) {
    EXPECT_EQ(e.stdout_text, "partial\n");
    EXPECT_NE(std::string(e.what()).find("timed out after 2.5 seconds"), std::string::npos) << e.what();
  }
  auto rows = ledger.rows();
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
  winexec::run({winexec::CMD(), "/c", "exit", "0"}, options);
  // A child that cannot be started still counts, as a failed reading.
  EXPECT_THROW(winexec::run({winexec::system32_tool({"missing.exe"})}, options), winexec::StartError);
  // Without a label nothing is recorded.
  winexec::run({winexec::CMD(), "/c", "exit", "0"});

  auto rows = ledger.rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].label, "scan");
  EXPECT_TRUE(rows[0].had_handle && rows[0].ended);
  EXPECT_EQ(rows[1].label, "scan");
  EXPECT_FALSE(rows[1].had_handle);
}

TEST_F(WinexecTest, StartErrorsCarryTheWindowsCode) {
  try {
    winexec::run({winexec::system32_tool({"missing.exe"})});
    ADD_FAILURE();
  } catch (const winexec::StartError& e) {
    EXPECT_EQ(e.code, 2u);
  }
}

}  // namespace
}  // namespace tavrin
