// Command lines: arguments quoted by the C runtime rules split back into the
// same arguments; the interpreter-style splitter of command strings refuses
// only an unclosed quote.
#include <stdexcept>
#include <string>
#include <vector>

#include "core/winexec.h"
#include "fuzz_support.h"
#include "tavrin/platform/processes.h"

namespace platform = tavrin::platform;
using tavrin::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  std::string_view text = tavrin::fuzz::as_text(data, size);
  if (text.empty()) return 0;
  // The program is a real path (no quote can be in one); the first byte picks it.
  static const char* const kPrograms[] = {"C:\\Windows\\System32\\netsh.exe",
                                          "C:\\Program Files\\Tavrin\\tavrin.exe", "tool"};
  std::vector<std::string> argv{kPrograms[static_cast<unsigned char>(text[0]) % 3]};
  std::string_view rest = text.substr(1);
  for (;;) {
    std::size_t cut = rest.find('\0');
    argv.emplace_back(rest.substr(0, cut));
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  std::string line = platform::build_command_line(argv);
  check(platform::split_command_line(line) == argv, "quoted arguments split back into themselves", line);
  for (std::size_t i = 1; i < argv.size(); ++i) {
    std::string one = platform::quote_argument(argv[0]) + " " + platform::quote_argument(argv[i]);
    auto back = platform::split_command_line(one);
    check(back.size() == 2 && back[1] == argv[i], "one quoted argument splits back", one);
  }

  try {
    std::vector<std::string> tokens = tavrin::core::winexec::split_command(text.substr(1));
    for (const auto& t : tokens) check(t.size() <= text.size(), "a token comes from the command");
  } catch (const std::invalid_argument&) {
    // An unclosed quote.
  }
  return 0;
}
