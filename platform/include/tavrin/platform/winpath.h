// Windows paths as UTF-8 strings with Windows rules: drive letters, backslashes,
// case-insensitive comparison, the "\\?\" and "\\?\UNC\" long forms. The one
// path helper of the system; std::filesystem::path (POSIX here) is never used
// for a Windows path.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tavrin::platform::winpath {

// Upper-cases ASCII letters; other characters are kept as they are.
std::string fold(std::string_view s);
// fold(s) into `out`, which keeps its room: a loop that folds many names
// through one string allocates only for the longest.
const std::string& fold_into(std::string_view s, std::string& out);

// Case-insensitive equality as NTFS compares names (ASCII letters folded).
bool iequals(std::string_view a, std::string_view b);

// "/" becomes "\", runs of separators collapse (a leading "\\" of a UNC or
// long form is kept), a trailing separator is dropped except after a drive root
// ("C:\" or "\\?\C:\", a letter for the drive).
std::string normalize(std::string_view p);

// Strips "\\?\" before a drive (and "\\?\UNC\" back to "\\"), then normalises.
// Other long and device forms ("\\?\Volume{...}\") have no shorter spelling
// and keep their prefix.
std::string strip_long_prefix(std::string_view p);

// "C:\..." (true) ; a relative path, a bare "C:" or a UNC path is not a drive path.
bool is_drive_absolute(std::string_view p);
// Drive paths and UNC/long forms.
bool is_absolute(std::string_view p);

// 'C' for "C:\x", '\0' when there is no drive letter.
char drive_letter(std::string_view p);

// Joins with one backslash between; `tail` may hold several components.
std::string join(std::string_view base, std::string_view tail);

// The folder holding `p` ("C:\a\b" -> "C:\a", "C:\a" -> "C:\", "C:\" -> "").
std::string parent(std::string_view p);

// The last component ("C:\a\b.txt" -> "b.txt"; "C:\" -> "").
std::string filename(std::string_view p);

// Components below the root: "C:\a\b" -> {"a", "b"}.
std::vector<std::string> components(std::string_view p);

// The root: "C:\" for drive paths (long form or not), "\\server\share\" for UNC
// paths, "\\?\Volume{...}\" for other long and device forms, "" otherwise (a
// relative, drive-relative "C:x" or rooted "\x" path). parent, filename,
// components and normalize split every path at this same root.
std::string root(std::string_view p);

// True when `p` equals `base` or lies below it (case-insensitive, normalised).
bool is_within(std::string_view p, std::string_view base);

// A single component with no separators, no ".", "..", no drive colon and no
// characters Windows refuses in names.
bool is_single_component(std::string_view name);

}  // namespace tavrin::platform::winpath
