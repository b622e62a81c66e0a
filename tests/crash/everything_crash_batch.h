// The startup entries of the restore-everything crash batch: the ones the
// apply child switches off through the cleaning module, and the older
// switched-off copies an earlier version left (a RunDisabled value and a
// ".lnk.disabled" file), which restore everything's startup replay turns
// back on.
#pragma once

namespace tavrin::crash {

inline constexpr const char* kRunName = "CrashTool";  // a Run value of the current user
inline constexpr const char* kRunData = "C:\\Tools\\crash-tool.exe";
inline constexpr const char* kShortcutName = "CrashApp";    // CrashApp.lnk in the user's Startup folder
inline constexpr const char* kOlderRunName = "CrashOlder";  // under RunDisabled of the current user
inline constexpr const char* kOlderRunData = "C:\\Tools\\older.exe";
inline constexpr const char* kOlderShortcut = "CrashOlder.lnk";  // as CrashOlder.lnk.disabled

}  // namespace tavrin::crash
