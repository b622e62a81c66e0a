/*
 * Turns the build's support settings into display text: a log path, a JSON record and an HTML
 * block. Both the record and the block take their path from log_file_display, which builds on
 * log_folder_display, so they agree unless a caller hands help_html a path of its own. No state is
 * kept, so each call works the path out again.
 */
#include "app/support.h"

#include <nlohmann/json.hpp>

#include "core/admin_state.h"
#include "core/paths.h"

namespace tavrin::app::support {
namespace {

// The elevated log folder, or "" when it cannot be resolved without creating it.
std::string admin_logs_folder() noexcept {
  // An exception leaving this noexcept function would end the process, so a throw becomes the
  // empty string, which log_folder_display tests for.
  try {
    return core::admin_state::subdirectory("logs", false);
  } catch (...) {
    return "";
  }
}

}  // namespace

std::string log_folder_display() {
  if (core::admin_state::active()) {
    std::string folder = admin_logs_folder();
    return folder.empty() ? "%ProgramFiles%\\Tavrin State" : folder;
  }
  return "%LOCALAPPDATA%\\" +
         std::string(core::paths::is_frozen() ? core::paths::APP_DIR_NAME : core::paths::DEV_DIR_NAME);
}

std::string log_file_display() { return log_folder_display() + "\\" + kLogFileName; }

core::Json info() {
  core::Json email = {{"kind", "email"},
                      {"label", "Email"},
                      {"address", SUPPORT_EMAIL},
                      {"url", std::string("mailto:") + SUPPORT_EMAIL}};
  core::Json discord = {{"kind", "discord"}, {"label", "Discord"}, {"url", kDiscordInvite}};
  return core::Json{{"ok", true},
                    {"channels", core::Json::array({email, discord})},
                    {"log_file", log_file_display()},
                    {"log_folder", log_folder_display()}};
}

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // One pass over the input, so the & of an entity just written is not escaped again: a<b gives
  // a&lt;b. Bytes outside ASCII fall to the default case and keep UTF-8 text whole.
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#x27;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string help_html(std::optional<std::string_view> log_file) {
  std::string path = log_file ? std::string(*log_file) : log_file_display();
  std::string shown_path;
  // Escaping has to come before the backslashes are replaced, or the & of &#92; would itself turn
  // into &amp;. C:\A&B comes out as C:&#92;A&amp;B.
  for (char c : html_escape(path)) {
    if (c == '\\')
      shown_path += "&#92;";
    else
      shown_path += c;
  }
  const std::string email = html_escape(SUPPORT_EMAIL);
  const std::string invite = html_escape(kDiscordInvite);
  const std::string link_style = "target=\"_blank\" style=\"color:#2F7F68\"";
  return "<div style=\"margin-top:14px;text-align:left;max-width:440px;color:#65615A;font-size:13px;"
         "line-height:1.6\">"
         "<b style=\"color:#2B2B28\">Get help</b><br>"
         "1. Email <a href=\"mailto:" +
         email + "\" " + link_style + ">" + email +
         "</a> and attach your log file:<br>"
         "<b style=\"font-family:Consolas,monospace\">" +
         shown_path +
         "</b><br>"
         "2. Or ask on <a href=\"" +
         invite + "\" " + link_style +
         ">Discord</a>."
         "</div>";
}

}  // namespace tavrin::app::support
