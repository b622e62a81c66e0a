// Readers of powercfg's printed output: the scheme list of "/l" and the AC
// index of "/q". They take the text alone, so they can be checked against any
// output without running the tool.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::optimize::power_module {

// The GUID shape: 8-4-4-4-12 hexadecimal digits joined by hyphens.
bool is_guid(std::string_view text);
// The first GUID anywhere in `line`, lower-cased, or nothing.
std::optional<std::string> find_guid(std::string_view line);

struct Scheme {
  std::string guid;  // lower case
  std::string name;  // "" when the line has none
  bool active = false;
};
// The schemes of "powercfg /l" output, one per line that holds a GUID, in
// the order printed; a line ending in "*" is the active scheme.
std::vector<Scheme> parse_scheme_list(std::string_view output);

// The AC index from "powercfg /q" output: the English label's number, else the
// first line holding "AC" and "0x" that ends in a hexadecimal number; nothing
// otherwise, and nothing for more than 15 digits.
std::optional<std::int64_t> parse_ac_value(std::string_view output);

}  // namespace tavrin::optimize::power_module
