// The lines of a step report's message, split at each line break (an empty
// message is one empty line), for tests that compare a module's lines.
#pragma once

#include <string>
#include <vector>

namespace tavrin::testing {

inline std::vector<std::string> lines_of(const std::string& s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= s.size()) {
    std::size_t end = s.find('\n', start);
    if (end == std::string::npos) end = s.size();
    out.push_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace tavrin::testing
