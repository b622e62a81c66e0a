#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tavrin/platform/processes.h"

namespace tavrin {
namespace {

using namespace platform;

// --- command lines ------------------------------------------------------------

TEST(CommandLine, QuotesByTheCRuntimeRules) {
  const std::pair<const char*, const char*> cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"tab\there", "\"tab\there\""},
      {"C:\\Program Files\\Tavrin\\",
       "\"C:\\Program Files\\Tavrin\\\\\""},  // doubled before the closing quote
      {"C:\\dir\\", "C:\\dir\\"},             // unquoted: left alone
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"a\\\"b", "a\\\\\\\"b"},  // backslash before a quote doubled, the quote escaped
      {"HKLM\\SOFTWARE\\Some Key", "\"HKLM\\SOFTWARE\\Some Key\""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(quote_argument(in), out) << in;
}

TEST(CommandLine, SplitIsTheInverseOfBuild) {
  const std::vector<std::vector<std::string>> argvs = {
      {"C:\\Windows\\System32\\schtasks.exe", "/Create", "/TN", "TavrinOptimizerAutoStart", "/TR",
       "\"C:\\Program Files\\Tavrin\\tavrin.exe\"", "/SC", "ONLOGON", "/RL", "HIGHEST", "/F"},
      {"C:\\Program Files\\Tavrin\\tavrin.exe", "", "a b", "trailing\\", "C:\\dir with blank\\", "q\"uote",
       "\\\\server\\share", "--elevated-relaunch"},
  };
  for (const auto& argv : argvs) EXPECT_EQ(split_command_line(build_command_line(argv)), argv);
}

TEST(CommandLine, ProgramNameAndDoubledQuotes) {
  // The program name takes no backslash processing; "" inside quotes is a literal quote.
  EXPECT_EQ(split_command_line("\"C:\\a b\\x.exe\" \"say \"\"hi\"\"\" c\\\\\"d e\""),
            (std::vector<std::string>{"C:\\a b\\x.exe", "say \"hi\"", "c\\d e"}));
  EXPECT_EQ(split_command_line("x.exe   a\t\tb  "), (std::vector<std::string>{"x.exe", "a", "b"}));
}

}  // namespace
}  // namespace tavrin
