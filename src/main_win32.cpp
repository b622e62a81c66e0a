// Entry point of the Windows program: installs the win32 platform and hands
// the command line, as UTF-8, to the program's entry. The program is built for
// the GUI subsystem (no console); its window and notification-area icon come
// from the desktop shell, and its dashboard files lie beside the executable.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "app/entry.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/utf16.h"
#include "tavrin/platform/win32/win32.h"

using namespace tavrin;

// The wide entry (linked with -municode): the arguments as Windows gives them,
// never through the ANSI code page.
int wmain(int argc, wchar_t** argv) {
  static_assert(sizeof(wchar_t) == sizeof(char16_t), "Windows' wide characters are UTF-16 units");
  std::vector<std::string> args;
  args.reserve(static_cast<std::size_t>(argc));
  for (int i = 0; i < argc; ++i)
    args.push_back(
        platform::utf16::from_u16(std::u16string_view(reinterpret_cast<const char16_t*>(argv[i]))));
  platform::install(platform::win32::make_platform());

  app::entry::Launcher launcher;
  int code = app::entry::run(args, launcher);
  // The process ends at once: what it holds until the end (the data-folder
  // pin, the log, the lease) is never torn down one by one.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}
