// Where a player gets help (an e-mail address first, a community chat second)
// and where this build keeps its log, for the "Get help" page and for the pages
// shown before the dashboard exists. Nothing here creates a folder or a file.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/json_text.h"
#include "core/safe_write.h"

namespace tavrin::app::support {

// Settings of the build. The address is the one the refusals of the file layer
// name too.
inline constexpr const char* SUPPORT_EMAIL = TAVRIN_SUPPORT_EMAIL;
inline constexpr const char* kDiscordInvite = "https://discord.gg/tavrin";
inline constexpr const char* kLogFileName = "tavrin.log";

// The log folder of the running build as a player can type it into Explorer's
// address bar, with no user name in it. Elevated: the administrator-only logs
// folder as a full path (looked up without creating anything), or
// "%ProgramFiles%\Tavrin State" when it cannot be resolved. Otherwise (or when
// elevation cannot be determined): "%LOCALAPPDATA%\" and the data folder's name.
std::string log_folder_display();

// log_folder_display(), "\" and "tavrin.log".
std::string log_file_display();

// For the "Get help" page: {"ok": true, "channels": [email, discord], "log_file", "log_folder"}.
core::Json info();

// The "Get help" HTML block for pages shown before the dashboard. `log_file` is
// the file this run really logs to when the caller knows it, else
// log_file_display(). Text is HTML-escaped; each backslash of the log path is
// written as "&#92;".
std::string help_html(std::optional<std::string_view> log_file = std::nullopt);

// HTML escaping of text and attribute values (&, <, >, " and ').
std::string html_escape(std::string_view text);

}  // namespace tavrin::app::support
