// Small text helpers shared by the modules: ASCII case folding and trimming
// (the system compares its own keywords, paths and tool output this way; no
// locale takes part), Unicode full case folding for names that come from
// outside (process image names and paths), and the text of a caught exception.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin::core::text {

// The white space the system trims: blank, tab, CR, LF, form feed, vertical tab.
inline constexpr std::string_view kWhitespace = " \t\r\n\f\v";

// `s` with A-Z lowered; every other byte (UTF-8 included) as it is.
std::string lower(std::string_view s);

// The caseless form of UTF-8 text that names are compared by, as the
// platform folds it ("TAVRIN.exe" -> "tavrin.exe"), without any other
// normalisation; nullopt when `s` is not valid UTF-8.
std::optional<std::string> casefold(std::string_view s);

// Whether the text holds a byte sequence that is not UTF-8 (repair_utf8
// would change it).
bool needs_utf8_repair(std::string_view s);
// `s` with every malformed UTF-8 sequence replaced by U+FFFD.
std::string repair_utf8(std::string_view s);

// `s` without leading and trailing characters of `blanks`.
std::string_view trim_view(std::string_view s, std::string_view blanks = kWhitespace);
inline std::string trim(std::string_view s, std::string_view blanks = kWhitespace) {
  return std::string(trim_view(s, blanks));
}

// Whether `s` has the GUID shape: 8-4-4-4-12 hexadecimal digits joined by
// hyphens, no braces.
bool is_guid(std::string_view s);

// The what() of the exception `e` holds, or "unknown error" for one that is no
// std::exception.
std::string error_text(const std::exception_ptr& e);

}  // namespace tavrin::core::text
