// cmd.exe /c with the built-in commands tests and callers use: set (the whole
// environment, sorted by name), cd (the working folder), echo, pause and exit.
#include <strings.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tool.h"

extern char** environ;

namespace tavrin::platform::sim::tools {

int cmd(Invocation& inv) {
  size_t i = 0;
  while (i < inv.args.size() && !is_option(inv.args[i], "c") && !is_option(inv.args[i], "k")) ++i;
  if (i >= inv.args.size()) return 0;  // an interactive shell with no console input ends at once
  std::string line;
  for (size_t j = i + 1; j < inv.args.size(); ++j) line += (j > i + 1 ? " " : "") + inv.args[j];
  std::string word = line.substr(0, line.find(' '));
  std::string rest = line.size() > word.size() ? line.substr(word.size() + 1) : "";
  if (strcasecmp(word.c_str(), "set") == 0 && rest.empty()) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
    std::sort(env.begin(), env.end(), [](const std::string& a, const std::string& b) {
      return strcasecmp(a.substr(0, a.find('=')).c_str(), b.substr(0, b.find('=')).c_str()) < 0;
    });
    for (const auto& e : env) inv.out += e + "\r\n";
    return 0;
  }
  if (strcasecmp(word.c_str(), "cd") == 0 && rest.empty()) {
    // The working folder in its Windows form.
    char buf[4096];
    std::string host = ::getcwd(buf, sizeof buf) ? buf : "";
    std::string drives = inv.ctx.root + "/drives/";
    if (host.compare(0, drives.size(), drives) == 0 && host.size() > drives.size()) {
      std::string win =
          std::string(1, host[drives.size()]) + ":\\" + host.substr(std::min(host.size(), drives.size() + 2));
      for (char& c : win)
        if (c == '/') c = '\\';
      inv.out = win + "\r\n";
    } else {
      inv.out = host + "\r\n";
    }
    return 0;
  }
  if (strcasecmp(word.c_str(), "echo") == 0) {
    inv.out = rest + "\r\n";
    return 0;
  }
  if (strcasecmp(word.c_str(), "pause") == 0 && rest.empty()) {
    // Waits for one key, which is one byte of standard input here.
    std::fputs("Press any key to continue . . . ", stdout);
    std::fflush(stdout);
    char key = 0;
    while (::read(0, &key, 1) < 0 && errno == EINTR) {
    }
    inv.out = "\r\n";
    return 0;
  }
  if (strcasecmp(word.c_str(), "exit") == 0) {
    if (strncasecmp(rest.c_str(), "/b ", 3) == 0) rest = rest.substr(3);
    return std::atoi(rest.c_str());
  }
  inv.err = "'" + word +
            "' is not recognized as an internal or external command,\r\noperable program or batch file.\r\n";
  return 1;
}

}  // namespace tavrin::platform::sim::tools
