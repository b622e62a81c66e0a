// Readers of what Windows answers the storage module and the storage scan in
// text: fsutil's option values and TRIM states, and the object references of
// WMI's association classes. They take the text alone, so they can be checked
// against any answer without running the tools.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin::optimize::storage {

// The value in fsutil's answer: every run of digits after a separator, "="
// as older Windows prints it ("Disable8dot3 = 2") or ":" as current Windows
// does ("The registry state is: 2 (...)", in any language; the full-width
// colon too), blanks allowed between, taken as a number; exactly one distinct
// number not above `maximum` is the value, anything else (none, two
// different, one too high) unreadable.
std::optional<int> parse_fsutil_value(const std::string& output, int maximum);

// The delete-notification state per file system in the answer of "fsutil
// behavior query DisableDeleteNotify": "NTFS" and/or "REFS" -> the value is 0
// (TRIM allowed).
std::map<std::string, bool> parse_trim_status(const std::string& output);

// The disk's device id a WMI reference names: the text of its DeviceID key
// ('...:Win32_DiskDrive.DeviceID="\\\\.\\PHYSICALDRIVE0"'), unescaped.
std::optional<std::string> reference_device_id(std::string_view ref);

}  // namespace tavrin::optimize::storage
