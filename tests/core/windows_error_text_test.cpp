// The Windows error number in a tool's answer, read by its form alone.
#include "core/windows_error_text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tavrin::core {
namespace {

// With 0x8007 or zero in the upper half, the lower 16 bits are the code: 0x80070005 gives 5. The
// same code twice counts as one, while two different ones give nothing. Zero gives nothing either,
// and the number must have exactly eight hex digits and stand alone.
TEST(WindowsErrorText, ReadsTheOneWin32CodeItsAnswerCarries) {
  const std::pair<std::string, std::optional<std::uint32_t>> cases[] = {
      {"Zugriff verweigert (0x80070005)\r\n", 5},
      {"\xEF\xBB\xBF"
       "Fehler: 0X80070005.\r\n",
       5},
      {"Status 0x00000005\n", 5},
      {"0x80070002 and again 0x80070002", 2},
      {"two errors 0x80070005 0x80070002", std::nullopt},
      {"an HRESULT of another facility 0x80004005", std::nullopt},
      {"success 0x00000000", std::nullopt},
      {"too short 0x8007005", std::nullopt},
      {"too long 0x800700050", std::nullopt},
      {"part of a word x0x80070005", std::nullopt},
      {"Access is denied.", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(windows_error_in(text), want) << text;
}

}  // namespace
}  // namespace tavrin::core
