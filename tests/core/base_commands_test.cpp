/*
 * Runs the command and PowerShell launchers against simulated tools and checks what reached those
 * tools, what the caller got back and what was logged. A request is first vetted; a refused one
 * comes back as a failed result with its reason as the output, and no tool call is recorded.
 * Accepted ones answer with the tool's trimmed output and a flag taken from its exit code.
 * PowerShell values travel as base64 inside an encoded script, so the tests decode the recorded
 * arguments to see what was really sent.
 */
#include "core/base_commands.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/log_capture.h"
#include "core/winexec.h"
#include "support/sim_fixture.h"
#include "tavrin/platform/sim/tools_control.h"
#include "tavrin/platform/utf16.h"

namespace tavrin {
namespace {

using core::CommandResult;
namespace winexec = core::winexec;
namespace sim = platform::sim;

class BaseCommandsTest : public testing::SimTest {
 protected:
  std::vector<sim::ToolCall> calls() { return sim::tool_calls(sim().root()); }
  // The whole message must match, so a changed word or quote in a log line fails the test.
  bool logged(const std::string& message) {
    auto all = log.messages();
    return std::find(all.begin(), all.end(), message) != all.end();
  }
  testing::LogCapture log;
};

// Decodes separately from the code under test. Each character adds six bits, and a byte is taken
// from the top once eight are pending: Z and g (25 and 32) make 1632, and 1632 >> 4 is 102, the
// letter f. At most 12 pending bits matter, so older ones may shift off the top of buf. The input
// must hold only alphabet characters and padding.
std::string decode_base64(const std::string& in) {
  static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned buf = 0;
  int bits = 0;
  for (char c : in) {
    if (c == '=') break;
    buf = (buf << 6) | static_cast<unsigned>(kAlphabet.find(c));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buf >> bits) & 0xFF);
    }
  }
  return out;
}

TEST_F(BaseCommandsTest, RunsAllowListedToolsByTheirSystemPath) {
  // The line is split into words before launch, so the doubled space and the trailing one never
  // reach the tool.
  CommandResult r = core::run_cmd("cmd /c echo  hello ");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.output, "hello");
  auto c = calls();
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].tool, "cmd");
  EXPECT_EQ(c[0].args, (std::vector<std::string>{"/c", "echo", "hello"}));

  EXPECT_FALSE(core::run_cmd("CMD.EXE /c exit 4").ok);
  // The vector form is not split again: "a b" stays one argument.
  EXPECT_EQ(core::run_cmd(std::vector<std::string>{"cmd", "/c", "echo", "a b"}).output, "a b");
  // Passing false drops the output from the result but still reports success.
  CommandResult quiet = core::run_cmd("cmd /c echo hidden", false);
  EXPECT_TRUE(quiet.ok);
  EXPECT_EQ(quiet.output, "");
}

TEST_F(BaseCommandsTest, RefusalsStartNothing) {
  const std::pair<const char*, const char*> cases[] = {
      {"notepad x", "refused: notepad is not an allowlisted system tool"},
      {"Notepad.exe", "refused: Notepad.exe is not an allowlisted system tool"},
      {"", "refused: empty command"},
      {"   ", "refused: empty command"},
      {"cmd \"unclosed", "No closing quotation"},
  };
  for (const auto& [cmd, output] : cases) {
    CommandResult r = core::run_cmd(cmd);
    EXPECT_FALSE(r.ok) << cmd;
    EXPECT_EQ(r.output, output) << cmd;
  }
  EXPECT_EQ(core::run_cmd(std::vector<std::string>{}).output, "refused: empty command");
  // The refusals above must come before any launch, not as a failure of one.
  EXPECT_TRUE(calls().empty());
  // The log line says more than the answer: it quotes the name and tells where a tool is added.
  EXPECT_TRUE(
      logged("CMD refused: 'notepad' is not an allowlisted system tool; add it to winexec.SYSTEM_TOOLS "
             "rather than relying "
             "on PATH search"));
  EXPECT_TRUE(logged("CMD error: No closing quotation"));
}

TEST_F(BaseCommandsTest, AbsolutePathsOutsideSystem32NeedProvenAdministratorControl) {
  // A path whose permissions cannot be read is refused like one others can write.
  CommandResult r = core::run_cmd("C:\\Games\\Nowhere\\tool.exe --x");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.output,
            "refused: C:\\Games\\Nowhere\\tool.exe is not administrator-controlled (could not verify the "
            "permissions on it)");
  EXPECT_TRUE(calls().empty());
  // The log doubles each backslash of the path inside its quotes, while the answer above shows the
  // path as given.
  EXPECT_TRUE(
      logged("CMD refused: 'C:\\\\Games\\\\Nowhere\\\\tool.exe' is not administrator-controlled, so it could "
             "be replaced before a privileged launch (could not verify the permissions on it)"));
}

TEST_F(BaseCommandsTest, FailuresToRunAreAnsweredNotThrown) {
  // A path built by system32_tool passes the vetting, so this failure comes from the launch
  // itself: error 2 is Windows' "file not found".
  CommandResult r = core::run_cmd(winexec::system32_tool({"missing.exe"}));
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.output.find("WinError 2"), std::string::npos) << r.output;
  EXPECT_TRUE(logged("CMD error: " + r.output));
}

TEST_F(BaseCommandsTest, PowerShellRunsAFixedScriptWithCommand) {
  // With no variables to pass, the script goes as readable text after -Command; the next test
  // shows the encoded form that variables bring.
  CommandResult r = core::run_ps("Get-Nothing -Name x");
  EXPECT_FALSE(r.ok);  // the stand-in knows no such cmdlet
  auto c = calls();
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].tool, "powershell");
  EXPECT_EQ(c[0].args,
            (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-Command", "Get-Nothing -Name x"}));
}

TEST_F(BaseCommandsTest, PowerShellDataArrivesOnlyAsBase64) {
  // The value tries to close a quote, start a new statement and comment out the rest, and adds a
  // non-ASCII character, so both quoting and encoding mistakes would show.
  const std::string hostile = "x'; Remove-Item -Recurse C:\\ ; $y=\"\xC3\xA9\" #";
  CommandResult r = core::run_ps("Write-Output $path", {{"path", hostile}});
  EXPECT_TRUE(r.ok) << r.output;
  EXPECT_EQ(r.output, hostile) << "the script received the text exactly";

  auto c = calls();
  ASSERT_EQ(c.size(), 1u);
  ASSERT_EQ(c[0].args.size(), 4u);
  EXPECT_EQ(c[0].args[2], "-EncodedCommand");
  std::string raw = decode_base64(c[0].args[3]);
  // PowerShell expects -EncodedCommand to be base64 over UTF-16LE text. The value inside that
  // script is base64 again, this time over UTF-8, hence two layers.
  std::string script =
      platform::utf16::from_le_bytes(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size(), false);
  EXPECT_EQ(script.find("Remove-Item"), std::string::npos) << script;
  // Searching backwards from position 0 can only match at the start, so this is a prefix test: the
  // assignment must come before the script that uses it.
  EXPECT_EQ(script.rfind("$path=[Text.Encoding]::UTF8.GetString([Convert]::FromBase64String('", 0), 0u)
      << script;
  EXPECT_NE(script.find("Write-Output $path"), std::string::npos);
}

TEST_F(BaseCommandsTest, PowerShellRefusesBadVariableNames) {
  // A name is written into the script as plain text, unlike its value, so anything but an
  // identifier has to be refused before launch.
  for (const char* name : {"", "1x", "a-b", "x;Remove-Item", "a b"}) {
    CommandResult r = core::run_ps("Write-Output $x", {{name, "v"}});
    EXPECT_FALSE(r.ok) << name;
    EXPECT_NE(r.output.find("is not a script variable name"), std::string::npos) << r.output;
  }
  EXPECT_TRUE(calls().empty());
}

TEST_F(BaseCommandsTest, PowerShellFailureAnswersTheOutput) {
  sim::ToolScript fail;
  fail.std_output = "nope";
  fail.exit_code = 1;
  sim::script_tool(sim().root(), "powershell", fail);
  CommandResult r = core::run_ps("Get-Thing");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.output, "nope");
}

// A tool that writes its error to standard error leaves that error as the
// failure's reason when its standard output says nothing; standard output
// stays the answer whenever it holds something, and a success never takes
// standard error.
TEST_F(BaseCommandsTest, AFailureWithoutOutputAnswersTheFirstLineOfStandardError) {
  struct Case {
    const char* out;
    const char* err;
    std::uint32_t exit;
    bool ok;
    const char* want;
  } cases[] = {
      {"",
       "\r\nThe Windows Update service is not started.\r\n\r\nMore help is available by typing NET HELPMSG "
       "3521.\r\n",
       2, false, "The Windows Update service is not started."},
      {" \r\n", "Invalid Parameters -- try \"/?\" for help\r\n", 1, false,
       "Invalid Parameters -- try \"/?\" for help"},
      {"The parameter is incorrect.\r\n", "ignored\r\n", 87, false, "The parameter is incorrect."},
      {"", "", 1060, false, ""},
      {"", "a warning only\r\n", 0, true, ""},
  };
  // In the first row the leading blank line is skipped and only the next line is kept, without its
  // line ending. In the second, standard output holding only whitespace counts as empty. Each row
  // runs through both launchers, so they must share the rule.
  for (const auto& c : cases) {
    sim::ToolScript script;
    script.std_output = c.out;
    script.std_error = c.err;
    script.exit_code = c.exit;
    for (const char* tool : {"net", "powershell"}) {
      sim::script_tool(sim().root(), tool, script);
      CommandResult r =
          std::string(tool) == "net" ? core::run_cmd("net stop wuauserv") : core::run_ps("Get-Thing");
      EXPECT_EQ(r.ok, c.ok) << tool << " " << c.err;
      EXPECT_EQ(r.output, c.want) << tool << " " << c.err;
    }
  }
}

}  // namespace
}  // namespace tavrin
