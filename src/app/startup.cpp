/*
 * Creates, checks and removes the scheduled task that starts Tavrin elevated at logon, and keeps
 * the player's opt-out beside it. Task work goes through schtasks.exe, and its outcome is judged
 * by a later query where the exit code alone would not settle it. Enabling first refuses a program
 * file that a non-administrator could replace, and clears the opt-out only once the task is made
 * or seen; disabling records the opt-out only once the task is known to be absent. An unknown task
 * state is kept apart from "absent" throughout. The opt-out lives in the protected state when
 * elevated and as a flag file in the data folder otherwise, so both modes must be kept in step
 * when its format changes.
 */
#include "app/startup.h"

#include <cmath>
#include <exception>

#include <nlohmann/json.hpp>

#include "core/action_results.h"
#include "core/admin_state.h"
#include "core/log_hook.h"
#include "core/paths.h"
#include "core/safe_delete.h"
#include "core/safe_write.h"
#include "core/text.h"
#include "core/winexec.h"
#include "tavrin/platform/clock.h"
#include "tavrin/platform/files.h"
#include "tavrin/platform/platform.h"
#include "tavrin/platform/tokens.h"
#include "tavrin/platform/winpath.h"

namespace tavrin::app::startup {
namespace {

namespace log_hook = core::log_hook;
namespace wp = platform::winpath;

// Answered by a direct enable without administrator rights; the packaged program's elevation
// request answers the next text instead.
constexpr const char* kAdminRequired =
    "Admin rights required to set this up. Right-click Tavrin and 'Run as administrator' once, then enable "
    "this option.";
constexpr const char* kPackagedNotElevated =
    "Tavrin needs to be running as administrator to set this up. Close it, right-click tavrin.exe and "
    "choose 'Run as administrator', then enable this option again \u2014 it only has to be done once.";
// How long, and how often, a development run looks for the task its elevated
// helper creates.
constexpr double kHelperWaitS = 20.0;
constexpr double kHelperPollS = 0.5;

void log(log_hook::Level level, std::string message) { log_hook::emit(level, "startup", std::move(message)); }

using core::text::error_text;
using core::text::trim;

// Wall-clock seconds for the opt-out record's timestamp; the helper's deadline uses the monotonic
// clock instead.
double now_s() { return static_cast<double>(platform::clock().wall_ns()) / 1e9; }

// Chooses which opt-out store is used. The right to create the task is asked separately, through
// is_admin().
bool elevated() { return core::admin_state::active(); }

std::string optout_flag_path() { return wp::join(core::paths::data_dir(), OPTOUT_FLAG); }

// A failed attribute query counts as "no file", whatever the reason for the failure.
bool file_exists(const std::string& path) {
  auto r = platform::files().get_file_attributes(path);
  return r.ok();
}

// Clears the opt-out after a task was created; a missing record is fine.
void clear_optout() {
  // Failures are only logged here: the task already exists by now, so a leftover opt-out must not
  // turn a successful enable into a reported failure.
  try {
    if (elevated()) {
      core::admin_state::remove(PROTECTED_OPTOUT);
      return;
    }
    std::string path = optout_flag_path();
    if (!file_exists(path)) return;
    // Deletion is confined to the data folder, and a refusal comes back as a reason rather than an
    // exception, so it is logged separately from the catch below.
    auto removed = core::safe_delete::remove_file_within(path, core::paths::data_dir());
    if (!removed.done)
      log(log_hook::Level::warning, "could not clear the autostart opt-out: " + removed.reason);
  } catch (...) {
    log(log_hook::Level::warning,
        "could not clear the autostart opt-out: " + error_text(std::current_exception()));
  }
}

// Answers nothing and swallows failures; record_autostart_optout reads the store back to learn
// whether the opt-out holds.
void write_optout() {
  try {
    if (elevated()) {
      core::Json record = {{"schema", 1}, {"opted_out", true}, {"at", now_s()}};
      core::admin_state::write_json(PROTECTED_OPTOUT, record);
    } else {
      // The file is empty because its mere presence is the answer; autostart_opted_out never opens
      // it.
      core::safe_write::write_bytes(optout_flag_path(), "");
    }
  } catch (...) {
    log(log_hook::Level::warning,
        "could not record the autostart opt-out: " + error_text(std::current_exception()));
  }
}

// Strict CSV: fields separated by commas, rows by a line end; a quoted field
// doubles its inner quotes and nothing but a comma or a line end follows its
// closing quote; a quote inside an unquoted field is an error.
std::optional<std::vector<std::vector<std::string>>> parse_csv(std::string_view text) {
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> row;
  std::string field;
  // Tells a blank line from a row whose single field is empty: a blank line adds no row, while a
  // line holding just two quotes adds a row with one empty field.
  bool row_started = false;
  size_t i = 0;
  auto end_row = [&] {
    if (row_started) {
      row.push_back(std::move(field));
      rows.push_back(std::move(row));
    }
    row.clear();
    field.clear();
    row_started = false;
  };
  while (i < text.size()) {
    char c = text[i];
    if (c == '"') {
      // The field must still be empty when a quote opens it, so ab"c" is refused as a whole
      // instead of being half read.
      if (!field.empty()) return std::nullopt;
      row_started = true;
      ++i;
      for (;;) {
        if (i >= text.size()) return std::nullopt;  // no closing quote
        if (text[i] == '"') {
          // A doubled quote is one literal quote. Four quotes in a row therefore give a field of
          // one quote: the first opens, the middle pair is the content, the last closes.
          if (i + 1 < text.size() && text[i + 1] == '"') {
            field += '"';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        field += text[i++];
      }
      // The separator is only checked, not consumed; the outer loop then ends the field or the row
      // in its usual way.
      if (i < text.size() && text[i] != ',' && text[i] != '\r' && text[i] != '\n') return std::nullopt;
      continue;
    }
    if (c == ',') {
      row_started = true;
      row.push_back(std::move(field));
      // A moved-from string has an unspecified value, so it is cleared before the next field is
      // gathered.
      field.clear();
      ++i;
      continue;
    }
    if (c == '\r' || c == '\n') {
      // A CR LF pair is stepped over as one line end; a lone CR or a lone LF ends the row too.
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      ++i;
      end_row();
      continue;
    }
    row_started = true;
    field += c;
    ++i;
  }
  // Closes a last row that has no line end; after a final line end nothing has been started and no
  // row is added.
  end_row();
  return rows;
}

// The full case folding of one code point when it folds to ASCII only; ""
// for any other non-ASCII code point.
std::string_view ascii_fold_of(char32_t cp) {
  // One code point may become several letters, which is why the result is text and not a
  // character: U+FB03 gives "ffi".
  switch (cp) {
    case 0x00DF:  // sharp s
    case 0x1E9E:  // capital sharp s
      return "ss";
    case 0x017F:  // long s
      return "s";
    case 0x212A:  // Kelvin sign
      return "k";
    case 0xFB00:
      return "ff";
    case 0xFB01:
      return "fi";
    case 0xFB02:
      return "fl";
    case 0xFB03:
      return "ffi";
    case 0xFB04:
      return "ffl";
    case 0xFB05:
    case 0xFB06:
      return "st";
    default:
      return "";
  }
}

// The refusal of a task that would start a file a non-administrator could
// replace; nothing when every file is administrator-controlled.
std::optional<Outcome> replaceable_target(const LaunchTarget& target) {
  // The script is checked only when there is one; the first file that fails decides the refusal.
  std::vector<std::pair<const char*, std::string>> files{{"executable", target.runner}};
  if (!target.script.empty()) files.emplace_back("script", target.script);
  for (const auto& [label, path] : files) {
    if (core::winexec::is_admin_controlled(path)) continue;
    auto writers = core::winexec::untrusted_writers(path);
    std::string detail;
    if (writers && !writers->empty()) {
      // At most three writers are named, joined by "; ", to keep the message short. An absent or
      // empty list still refuses, with the other wording.
      for (size_t i = 0; i < writers->size() && i < 3; ++i) detail += (i ? "; " : "") + (*writers)[i];
    } else {
      detail = "its permissions could not be verified";
    }
    log(log_hook::Level::warning, std::string("autostart REFUSED: ") + label + " '" + path +
                                      "' is not administrator-controlled (" + detail + ")");
    return Outcome{false,
                   std::string("Refused to create the elevated auto-start task: Tavrin's ") + label +
                       " is in a location a non-administrator can modify, so the task would run whatever "
                       "replaced it with full administrator rights at every logon (" +
                       detail +
                       "). Install Tavrin under a directory only administrators can write \u2014 for "
                       "example inside Program Files \u2014 and enable this again."};
  }
  return std::nullopt;
}

// Both paths are quoted because the task stores a single command line: unquoted, a path with a
// space such as C:\Program Files\... would be split at the space.
std::string task_command(const LaunchTarget& target) {
  std::string command = "\"" + target.runner + "\"";
  if (!target.script.empty()) command += " \"" + target.script + "\"";
  return command;
}

std::vector<std::string> create_args(const LaunchTarget& target) {
  // /RL HIGHEST gives the task the elevated token without a prompt at logon, and /F overwrites a
  // task of the same name instead of asking, which would stall a run without a console.
  return {"/Create", "/TN", TASK_NAME, "/TR", task_command(target), "/SC", "ONLOGON", "/RL", "HIGHEST", "/F"};
}

// Whether `text`, under full Unicode case folding, equals the ASCII `ascii`
// under the same folding.
bool fold_equals_ascii(std::string_view text, std::string_view ascii) {
  std::string folded;
  for (size_t i = 0; i < text.size();) {
    unsigned char b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      folded += static_cast<char>(b >= 'A' && b <= 'Z' ? b - 'A' + 'a' : b);
      ++i;
      continue;
    }
    // The lead byte gives the length of the UTF-8 sequence. A stray continuation byte (0x80 to
    // 0xBF) gives 0, and a sequence cut off by the end of the text is refused as well.
    int len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
    if (len == 0 || i + len > text.size()) return false;
    // The mask keeps the lead byte's payload: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4. For E2 84
    // AA the value goes 0x2, 0x84, 0x212A, which folds to "k".
    char32_t cp = b & (0xFF >> (len + 1));
    for (int k = 1; k < len; ++k) {
      unsigned char t = static_cast<unsigned char>(text[i + k]);
      if ((t & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (t & 0x3F);
    }
    std::string_view f = ascii_fold_of(cp);
    if (f.empty()) return false;  // folds to something outside ASCII
    folded += f;
    i += len;
  }
  return folded == core::text::lower(ascii);
}

}  // namespace

// Three answers: true or false from a listing that was understood in full, and nothing when it was
// not, so that a damaged listing is never taken for a missing task.
std::optional<bool> inventory_has_task(std::string_view csv, std::string_view task_name) {
  auto rows = parse_csv(csv);
  if (!rows) return std::nullopt;
  // Task Scheduler lists tasks by full path, so a task in the root folder carries a leading
  // backslash.
  std::string wanted = "\\" + std::string(task_name);
  bool found = false;
  for (const auto& row : *rows) {
    if (row.size() == 1 && row[0].empty()) continue;  // an empty line
    // One row of another shape makes the whole answer unknown, even after a match. The loop does
    // not stop at a match for that reason: the remaining rows are still checked.
    if (row.size() != 3 || row[0].empty() || row[0][0] != '\\') return std::nullopt;
    if (fold_equals_ascii(row[0], wanted)) found = true;
  }
  return found;
}

// An unknown state is written as null, so a reader of the JSON must handle three values of
// "enabled".
void to_json(core::Json& j, const AutostartStatus& s) {
  j = core::Json::object();
  if (s.enabled)
    j["enabled"] = *s.enabled;
  else
    j["enabled"] = nullptr;
  j["readable"] = s.readable;
  j["is_admin"] = s.is_admin;
  j["task_name"] = s.task_name;
  j["opted_out"] = s.opted_out;
}

// A failed check counts as not being an administrator, which leads to a refusal or an elevation
// request, not to an attempt that cannot work.
bool is_admin() {
  try {
    return platform::tokens().is_user_an_admin();
  } catch (...) {
    return false;
  }
}

// The script is empty, so the task's command is the executable alone and only that file is checked
// for replaceability.
LaunchTarget launch_target() { return {core::paths::exe_path(), ""}; }

namespace {

// schtasks.exe by its trusted path through the tool runner (pinned
// environment, no window, the runner's default time-out, so that a hung tool
// can never block a request thread): (exit code 0, standard output followed by
// standard error, trimmed), or (false, the error's text).
Outcome run_schtasks(const std::vector<std::string>& args) {
  try {
    std::vector<std::string> argv{core::winexec::schtasks_exe()};
    argv.insert(argv.end(), args.begin(), args.end());
    core::winexec::RunOptions options;  // the runner's default time-out
    auto done = core::winexec::run(argv, options);
    // Both streams are kept because callers either parse this text or show it as the reason of a
    // failure; a stream that was not captured counts as empty.
    std::string text = done.stdout_text.value_or("") + done.stderr_text.value_or("");
    return {done.returncode == 0, trim(text)};
  } catch (...) {
    return {false, error_text(std::current_exception())};
  }
}

}  // namespace

AutostartStatus autostart_status() {
  AutostartStatus s;
  auto query = run_schtasks({"/Query", "/TN", TASK_NAME});
  if (query.first) {
    s.enabled = true;
  } else {
    // A failed query does not tell a missing task from an unreadable one (its
    // text is localised), so the inventory decides.
    auto inventory = run_schtasks({"/Query", "/FO", "CSV", "/NH"});
    // When the inventory cannot be run either, or cannot be parsed, `enabled` stays empty and
    // `readable` becomes false below.
    if (inventory.first) s.enabled = inventory_has_task(inventory.second);
  }
  s.readable = s.enabled.has_value();
  s.is_admin = is_admin();
  s.opted_out = autostart_opted_out();
  return s;
}

// The two stores fail in opposite directions: an error on the data-folder flag answers false,
// while a protected record that exists but cannot be verified answers true, so that damage never
// turns autostart back on.
bool autostart_opted_out() {
  if (!elevated()) {
    try {
      return file_exists(optout_flag_path());
    } catch (...) {
      return false;
    }
  }
  try {
    auto text = core::admin_state::read_text(PROTECTED_OPTOUT, kOptoutReadLimit);
    // No record is the ordinary "never opted out" case and must be told apart from a damaged one
    // before parsing.
    if (!text) return false;
    core::Json record;
    core::JsonReadOptions options;
    options.max_bytes = kOptoutReadLimit;
    auto parsed = core::parse_json(*text, record, options);
    if (!parsed.ok) throw std::runtime_error("damaged record (" + parsed.message + ")");
    if (!record.is_object()) throw std::runtime_error("the record is not a JSON object");
    auto it = record.find("opted_out");
    // Only a boolean true is a recognised record. A missing key, another type or a stored false
    // ends in the catch below and is answered as opted out.
    if (it == record.end() || !it->is_boolean() || !it->get<bool>())
      throw std::runtime_error("unrecognised record");
    return true;
  } catch (...) {
    log(log_hook::Level::warning, "the autostart opt-out could not be verified; treating it as opted out: " +
                                      error_text(std::current_exception()));
    return true;
  }
}

bool record_autostart_optout() {
  write_optout();
  return autostart_opted_out();
}

// The order matters: rights and file control are checked before schtasks runs, and the opt-out is
// cleared only after the creation succeeded, so a failed enable leaves the player's earlier choice
// standing.
Outcome enable_admin_autostart() {
  try {
    if (!is_admin()) return {false, kAdminRequired};
    LaunchTarget target = launch_target();
    if (auto refused = replaceable_target(target)) return *refused;
    auto created = run_schtasks(create_args(target));
    if (!created.first) return {false, "Could not create task: " + created.second};
    clear_optout();
    log(log_hook::Level::info, "Admin auto-start task created");
    return {true,
            core::tagged(core::Outcome::applied,
                         "Tavrin will now start as administrator at every logon \u2014 no prompt needed.")};
  } catch (...) {
    return {false, "Could not create task: " + error_text(std::current_exception())};
  }
}

Outcome request_elevation_and_enable() {
  try {
    // Already elevated, no prompt is needed and the direct path gives the complete answer.
    if (is_admin()) return enable_admin_autostart();
    if (core::paths::is_frozen()) {
      log(log_hook::Level::warning,
          "autostart: the packaged program is not elevated; the task cannot be created");
      return {false, kPackagedNotElevated};
    }
    // A development run: the task creation alone, through the elevation
    // prompt, with the same refusal of a replaceable runner as above.
    LaunchTarget target = launch_target();
    if (auto refused = replaceable_target(target)) return *refused;
    // The elevated launch takes one parameter string, so the argument list is joined with quoting
    // that keeps the quotes inside the /TR value intact.
    std::string params = platform::build_command_line(create_args(target));
    auto launched = launch_elevated(core::winexec::schtasks_exe(), params, core::paths::project_root());
    // The helper is neither waited for nor asked for its exit code; the task appearing in the
    // polls below is the proof. Closing comes before the check so that each outcome releases the
    // handle.
    close_handle(launched.handle);
    if (!launched.ok) {
      if (launched.cancelled) return {false, "The admin prompt was cancelled. Enable again to retry."};
      return {false, "Could not request elevation: " + launched.error};
    }
    // The monotonic clock keeps a change of system time from stretching or cutting the wait.
    std::int64_t deadline = platform::clock().monotonic_ns() + static_cast<std::int64_t>(kHelperWaitS * 1e9);
    for (;;) {
      // False and unknown both keep polling. The status is read before the deadline is tested, so
      // there is at least one look, and another after the last sleep.
      if (autostart_status().enabled == true) {
        clear_optout();
        log(log_hook::Level::info, "Admin auto-start task confirmed after elevation");
        return {true, core::tagged(
                          core::Outcome::applied,
                          "Tavrin will now start as administrator at every logon \u2014 no more prompts.")};
      }
      if (platform::clock().monotonic_ns() >= deadline) break;
      platform::clock().sleep_ns(static_cast<std::int64_t>(kHelperPollS * 1e9));
    }
    log(log_hook::Level::warning, "autostart: elevated helper finished but the task is still not present");
    return {
        false,
        "The elevated step ran but the logon task could not be confirmed. This usually means the prompt was "
        "dismissed, or Tavrin is installed somewhere a non-administrator can modify. Try enabling it again "
        "from an elevated Tavrin."};
  } catch (...) {
    return {false, "Could not request elevation: " + error_text(std::current_exception())};
  }
}

Outcome disable_admin_autostart() {
  try {
    // The exit code does not decide success, since deleting a task that does not exist fails as
    // well; the status read next decides.
    auto deleted = run_schtasks({"/Delete", "/TN", TASK_NAME, "/F"});
    AutostartStatus after = autostart_status();
    // An unknown state is not absence: the opt-out is never claimed while a
    // task might still fire.
    if (after.enabled != false)
      return {false, "Could not verify the startup task is gone: " + deleted.second};
    if (!record_autostart_optout())
      return {false, "The task is gone, but its opt-out marker could not be saved. Try again."};
    log(log_hook::Level::info, "Admin auto-start task absence and opt-out verified");
    // Deletion failed yet the task is verified absent, so there was nothing to remove: a success,
    // but not tagged as an applied change.
    if (!deleted.first) return {true, "Admin auto-start was not enabled."};
    return {true, core::tagged(core::Outcome::applied, "Admin auto-start disabled.")};
  } catch (...) {
    return {false, "Could not verify the startup task is gone: " + error_text(std::current_exception())};
  }
}

ElevatedLaunchResult launch_elevated(const std::string& exe, const std::string& params,
                                     std::optional<std::string> workdir, int show) {
  ElevatedLaunchResult out;
  try {
    platform::ShellExecuteInfo info;
    // Without this flag the shell returns no process handle, and the caller would have nothing to
    // wait on.
    info.mask = SEE_MASK_NOCLOSEPROCESS;
    info.verb = "runas";
    info.file = exe;
    info.parameters = params;
    info.directory = workdir.value_or("");
    info.show = show;
    auto started = platform::processes().shell_execute_ex(info);
    if (!started.ok()) {
      // This error means that the user declined the elevation prompt; callers word that case as a
      // choice and not as a failure.
      out.cancelled = started.error == ERROR_CANCELLED;
      out.error = "ShellExecuteExW failed (WinError " + std::to_string(started.error) + ")";
      return out;
    }
    // The shell can report success without starting a new process, so a missing handle is treated
    // as a failed launch.
    if (!started.value.valid()) {
      out.error = "no process handle returned";
      return out;
    }
    // The result now owns the handle; the caller releases it through close_handle.
    out.handle = std::move(started.value);
    std::uint32_t pid = out.handle.pid();
    // A process id of 0 means unknown here and leaves `pid` absent, while the launch still counts
    // as successful.
    if (pid != 0) out.pid = pid;
    out.ok = true;
    return out;
  } catch (...) {
    ElevatedLaunchResult failed;
    failed.error = error_text(std::current_exception());
    return failed;
  }
}

// Answers (true, code) after an exit, (true, absent) when the process ended but its code could not
// be read, and (false, absent) on a time-out or a failed wait; only the failure is logged.
std::pair<bool, std::optional<std::uint32_t>> wait_for_exit(const platform::ProcessHandle& handle,
                                                            double timeout_s) {
  try {
    // 2.5 s becomes 2500 ms. NaN and both infinities become 0, which polls once without waiting,
    // so infinity does not mean "wait forever".
    double ms = std::isfinite(timeout_s) ? std::floor(timeout_s * 1000.0) : 0.0;
    if (ms < 0) ms = 0;
    // The largest value is reserved for an endless wait, so a huge time-out is held one below it
    // and stays finite. The clamp also keeps the cast to 32 bits in range.
    if (ms >= static_cast<double>(platform::ProcessHandle::infinite))
      ms = platform::ProcessHandle::infinite - 1.0;
    std::uint32_t waited = handle.wait(static_cast<std::uint32_t>(ms));
    if (waited == platform::ProcessHandle::wait_failed) throw std::runtime_error("the wait failed");
    if (waited != platform::ProcessHandle::wait_object_0) return {false, std::nullopt};
    auto code = handle.exit_code();
    if (!code.ok()) return {true, std::nullopt};
    return {true, code.value};
  } catch (...) {
    log(log_hook::Level::warning, "wait_for_exit failed: " + error_text(std::current_exception()));
    return {false, std::nullopt};
  }
}

// Closing is cleanup after the result is settled, so an exception is dropped here; letting it out
// of a noexcept function would end the process.
void close_handle(platform::ProcessHandle& handle) noexcept {
  try {
    handle.close();
  } catch (...) {
  }
}

}  // namespace tavrin::app::startup
