/*
 * Changes a fixed set of boot options by running bcdedit, with each change passing through a
 * change journal. bcdedit() checks the arguments and turns them into a target state for owner()'s
 * journal, which works on the read and write functions that bcd_resource() supplies. The write
 * function goes through bcdedit_raw(), which sorts the tool's outcome into states; the read
 * function runs the tool itself and leaves the listing to parse_element(). The owner is the only
 * object kept between calls.
 */
#include "optimize/boot_elements.h"

#include <algorithm>
#include <exception>
#include <stdexcept>

#include "core/requirement.h"
#include "core/text.h"
#include "core/windows_error_text.h"
#include "core/winexec.h"

namespace tavrin::optimize::boot_elements {

namespace cj = core::change_journal;
namespace gm = core::requirement;
namespace wx = core::winexec;
using core::text::lower;
using core::text::trim;

namespace {

// Compares exactly, so callers lower-case first where other spellings are acceptable.
bool is_value(std::string_view v) { return std::find(VALUES.begin(), VALUES.end(), v) != VALUES.end(); }

// Includes '\r', so the CRLF line ends of the tool's output do not stick to the last token of a
// line.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// Splits a line into its runs of non-blank characters.
std::vector<std::string> tokens(std::string_view line) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_blank(line[i])) ++i;
    std::size_t start = i;
    while (i < line.size() && !is_blank(line[i])) ++i;
    // Trailing blanks leave `start` at the end of the line; the test keeps them from adding an
    // empty token.
    if (i > start) out.emplace_back(line.substr(start, i - start));
  }
  return out;
}

}  // namespace

// The match is case-sensitive: "bootlog" is an element, "BootLog" is not.
bool is_element(std::string_view name) {
  return std::find(ELEMENTS.begin(), ELEMENTS.end(), name) != ELEMENTS.end();
}

BcdRun bcdedit_raw(const std::vector<std::string>& args, const std::string& /*action*/) {
  BcdRun r;
  std::string exe;
  try {
    exe = wx::bcdedit_exe();
    // Thrown so that an empty path takes the same way out as a failed lookup, before anything is
    // started.
    if (exe.empty()) throw std::runtime_error("the System32 folder is unknown");
  } catch (const std::exception& e) {
    r.state = gm::State::unknown;
    r.reason = std::string("bcdedit could not be located: ") + e.what();
    return r;
  }
  std::vector<std::string> argv{exe};
  argv.insert(argv.end(), args.begin(), args.end());
  wx::CompletedProcess done;
  try {
    wx::RunOptions opts;
    opts.timeout_s = kRunTimeoutS;
    done = wx::run(argv, opts);
  } catch (const std::exception& e) {
    r.state = gm::State::unknown;
    r.reason = std::string("bcdedit could not be run: ") + e.what();
    return r;
  }
  // Both streams are joined because the text is used for the reason and searched for an error,
  // whichever stream it came on.
  std::string output = trim(done.stdout_text.value_or("") + done.stderr_text.value_or(""));
  // Set only once the process has finished; it stays empty when the tool could not be located or
  // run.
  r.returncode = done.returncode;
  if (done.returncode == 0) {
    r.state = gm::State::can_run;
    r.reason = output.empty() ? "bcdedit reported success" : output;
    return r;
  }
  // Denied by its exit code or the Windows error it prints, whatever the
  // language of the sentence around it; the English sentence alone too. A
  // refusal told in another language and with neither number stays
  // unavailable, which changes nothing.
  if (done.returncode == 5 || core::windows_error_in(output) == core::kAccessDeniedError ||
      lower(output).find("access is denied") != std::string::npos) {
    r.state = gm::State::needs_admin;
    r.needs_admin = true;
    r.reason = kAccessDenied;
    return r;
  }
  r.state = gm::State::unavailable;
  r.reason =
      "bcdedit exited " + std::to_string(done.returncode) + ": " + (output.empty() ? "no output" : output);
  return r;
}

std::optional<Json> parse_element(const std::string& listing, std::string_view element) {
  const std::string want = lower(element);
  std::size_t pos = 0;
  while (pos <= listing.size()) {
    std::size_t end = listing.find('\n', pos);
    // A last line without a newline ends at the end of the text; `pos` then moves one past it,
    // which ends the loop.
    if (end == std::string::npos) end = listing.size();
    std::vector<std::string> parts = tokens(std::string_view(listing).substr(pos, end - pos));
    pos = end + 1;
    // Only lines of exactly two tokens can match, so headings and entries with longer values are
    // passed over. "bootlog   Yes" gives {"value": "yes"}, and the first match decides.
    if (parts.size() != 2 || lower(parts[0]) != want) continue;
    std::string token = lower(parts[1]);
    if (!is_value(token)) return std::nullopt;
    return Json{{"value", token}};
  }
  return Json{{"value", nullptr}};
}

cj::OwnedResource bcd_resource(const std::string& element) {
  cj::OwnedResource res;
  // The name is captured by value because the function outlives this call.
  res.read = [element]() -> std::optional<Json> {
    std::vector<std::string> argv{wx::bcdedit_exe(), "/enum", "{current}"};
    wx::RunOptions opts;
    opts.timeout_s = kEnumTimeoutS;
    wx::CompletedProcess done = wx::run(argv, opts);  // a failed run is unreadable (the journal catches)
    // Without this test the output of a failed run would parse as "element not listed", and the
    // journal would take an unknown state for an unset one.
    if (done.returncode != 0) return std::nullopt;
    return parse_element(done.stdout_text.value_or(""), element);
  };
  res.write = [element](const Json& target, const std::optional<Json>&) {
    const Json value = target.is_object() && target.contains("value") ? target["value"] : Json();
    // Accepts just the shape parse_element() produces: one key, holding null or a lower-case
    // member of VALUES. "Yes" or an extra key is refused before the tool runs.
    if (!(target.is_object() && target.size() == 1 && target.contains("value")) ||
        !(value.is_null() || (value.is_string() && is_value(value.get<std::string>()))))
      return cj::WriteResult::failed("Invalid captured boot option");
    std::vector<std::string> args =
        value.is_null() ? std::vector<std::string>{"/deletevalue", "{current}", element}
                        : std::vector<std::string>{"/set", "{current}", element, value.get<std::string>()};
    BcdRun run = bcdedit_raw(args, "Restore boot option");
    // A denied run ends up here too; its reason is passed on, but the separate needs_admin state
    // is not.
    if (run.state != gm::State::can_run)
      return cj::WriteResult::failed(run.reason.empty() ? "Boot option write failed" : run.reason);
    return cj::WriteResult::done();
  };
  return res;
}

std::vector<std::pair<std::string, cj::OwnedResource>> bcd_resources() {
  std::vector<std::pair<std::string, cj::OwnedResource>> out;
  for (std::string_view e : ELEMENTS) out.emplace_back(std::string(e), bcd_resource(std::string(e)));
  return out;
}

cj::ResourceMap bcd_resource_map() {
  cj::ResourceMap m;
  for (auto& [key, res] : bcd_resources()) m.emplace(key, std::move(res));
  return m;
}

cj::ChangeOwner& owner() {
  static cj::ChangeOwner o(kOwner, bcd_resource_map);
  return o;
}

BcdAnswer bcdedit(const std::vector<std::string>& args, const std::string& /*action*/) {
  // The size is tested first, so args[0] and args[1] are not touched on a shorter list.
  const bool shape_ok = (args.size() == 2 || args.size() == 3) &&
                        (args[0] == "/set" || args[0] == "/deletevalue") && is_element(args[1]);
  Json target = Json{{"value", nullptr}};
  // Lower-cased to equal what a later read returns: "/set", "bootlog", "Yes" becomes the target
  // {"value": "yes"}.
  if (shape_ok && args[0] == "/set" && args.size() == 3) target["value"] = lower(args[2]);
  // A value bcdedit would store under another spelling could never be read
  // back as the target, so it is refused before anything is recorded.
  if (!shape_ok || (target["value"].is_string() && !is_value(target["value"].get<std::string>())))
    return {gm::State::unavailable, kNoRecoveryDefinition};
  // A journal that cannot be made raises to the caller.
  cj::ChangeResult result = owner().journal().change(args[1], target);
  // The result has just two states, so the cause of a failed change has to be taken from the
  // message.
  return {result.ok ? gm::State::can_run : gm::State::unavailable, result.message};
}

}  // namespace tavrin::optimize::boot_elements
