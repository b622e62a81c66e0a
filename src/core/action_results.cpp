/*
 * Turns outcomes into tagged text lines and reads such text back into states and totals. Writing
 * goes from an Outcome through its tag to a step line. Reading goes the other way: a flag and a
 * message are classed line by line and by phrases found in the whole text, and the classed steps
 * are then rolled up into counts, failure texts and restart labels. Both summary overloads end in
 * the same roll-up, but one takes steps classed as they were added, while the other first derives
 * each flag from the text. The functions share no mutable state; Results alone holds data between
 * calls.
 */
#include "core/action_results.h"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <string_view>

#include "core/json_text.h"
#include "core/text.h"

namespace tavrin::core {

namespace {

// Tag words that make a step line bad when `describe` reads it (any letter case).
constexpr std::array<std::string_view, 10> kBadTags = {
    "FAILED",      "PARTIAL",     "UNVERIFIED",  "UNVERIFIABLE", "UNAVAILABLE",
    "UNSUPPORTED", "NEEDS ADMIN", "NEEDS_ADMIN", "REJECTED",     "UNKNOWN"};

// The same list as `summary` reads plain pairs: upper case only, and NEEDS/ADMIN
// joined by any one character or none.
constexpr std::array<std::string_view, 8> kSummaryBadTags = {
    "FAILED", "PARTIAL", "UNVERIFIED", "UNVERIFIABLE", "UNAVAILABLE", "UNSUPPORTED", "REJECTED", "UNKNOWN"};

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; }

// Folds ASCII letters without consulting the locale, so tag matching gives the same answer on
// every system.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  // The size test must come first: this form of std::equal reads as many characters from b as a
  // has.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

// Splits at each \n or \r, so "a\r\nb" gives "a", "" and "b", and empty text gives one empty line.
// The empty extras are harmless because the callers look for tags. The views point into the
// caller's text, which must outlive them.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  // Running one step past the last character lets the end of the text close the final line, which
  // needs no line break of its own.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '\n' || text[i] == '\r') {
      lines.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return lines;
}

std::string_view lstrip(std::string_view line) {
  while (!line.empty() && is_blank(line.front())) line.remove_prefix(1);
  return line;
}

// The word between a leading "[" and the first "]", after leading blanks.
std::optional<std::string_view> leading_tag_word(std::string_view line) {
  line = lstrip(line);
  if (line.empty() || line.front() != '[') return std::nullopt;
  const auto close = line.find(']');
  if (close == std::string_view::npos) return std::nullopt;
  // close is at least 1 because position 0 holds "[". For "  [FAILED] disk" it is 7 after
  // stripping, and the six characters from position 1 give "FAILED"; "[]" gives an empty word,
  // which matches no tag.
  return line.substr(1, close - 1);
}

std::string message_text(const Json& message) {
  if (message.is_null()) return {};
  if (message.is_string()) return message.get<std::string>();
  auto r = dump_json(message);
  // A value that cannot be dumped counts as empty text, so the ok flag alone then decides the
  // state.
  return r.ok ? r.text : std::string{};
}

bool contains(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}

// Length in bytes of the UTF-8 character starting at `s[0]` (1 for a stray byte).
std::size_t char_len(std::string_view s) {
  const auto b = static_cast<unsigned char>(s.front());
  std::size_t n = b < 0xC0 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  // The caller must pass a non-empty view. The clamp keeps a character cut off at the end of the
  // text from reaching past it.
  return std::min(n, s.size());
}

bool summary_bad_line(std::string_view line) {
  // Tested before blanks are stripped, so the prefix counts at the very start of the line, unlike
  // the tags below.
  if (core::text::lower(line.substr(0, 6)) == "error:") return true;
  const std::string_view s = lstrip(line);
  if (s.empty() || s.front() != '[') return false;
  const std::string_view rest = s.substr(1);
  for (auto word : kSummaryBadTags) {
    // The size test keeps the index of the closing bracket in range, and requiring that bracket
    // stops a longer word from matching by its beginning.
    if (rest.size() > word.size() && rest.substr(0, word.size()) == word && rest[word.size()] == ']')
      return true;
  }
  if (rest.substr(0, 5) == "NEEDS") {
    std::string_view after = rest.substr(5);
    if (after.substr(0, 6) == "ADMIN]") return true;
    if (!after.empty()) {
      // Drops one whole character, not one byte, so a two-byte separator between the words is also
      // accepted. For "NEEDS ADMIN]" the rest " ADMIN]" becomes "ADMIN]".
      after.remove_prefix(char_len(after));
      if (after.substr(0, 6) == "ADMIN]") return true;
    }
  }
  return false;
}

// Combines the caller's flag with the text: the flag can be overruled by a bad tag or an uncertain
// phrase, but text cannot turn a false flag into success. One bad line spoils the whole message,
// so true with "[OK] a" and "[PARTIAL] b" on two lines ends as failed.
ActionOutcome classify(bool flag_is_true, std::string text) {
  bool bad = false;
  bool unsupported = false;
  for (auto line : split_lines(text)) {
    const auto word = leading_tag_word(line);
    if (!word) continue;
    for (auto tag_word : kBadTags) {
      if (iequals(*word, tag_word)) {
        bad = true;
        // Only the upper-case spelling marks the step as not supported here.
        if (*word == "UNAVAILABLE" || *word == "UNSUPPORTED") unsupported = true;
        break;
      }
    }
  }
  const std::string low = core::text::lower(text);
  // These phrases count anywhere in the message, in any letter case, so step texts that contain
  // them lose their success even behind an "[OK]" tag.
  const bool uncertain =
      contains(low, "not verified") || contains(low, "unverifi") || contains(low, "unknown");
  const bool restart =
      contains(low, "reboot") || contains(low, "restart required") || contains(low, "needs restart");
  const bool success = flag_is_true && !bad && !uncertain;
  const bool skipped = success && contains(text, "[SKIPPED]") && !contains(text, "[OK]");

  ActionOutcome o;
  // The order sets priority. Uncertainty wins over an unsupported tag, and a pending restart wins
  // over skipped, so a successful "[SKIPPED]" message that mentions a reboot becomes
  // awaiting_restart and is later counted as applied.
  if (uncertain) {
    o.state = ActionState::unverified;
  } else if (unsupported) {
    o.state = ActionState::unsupported;
  } else if (success && restart) {
    o.state = ActionState::awaiting_restart;
  } else if (skipped) {
    o.state = ActionState::skipped;
  } else if (success) {
    o.state = ActionState::applied;
  } else {
    o.state = ActionState::failed;
  }
  o.ok = success;
  o.verified = success;
  // Moved last because the line views and the phrase tests above read from text.
  o.message = std::move(text);
  // Set whatever the state, so a failed step can also ask for a restart.
  o.reboot_required = restart;
  return o;
}

// Each classed step lands in exactly one of the skipped, applied and failed counts, so those three
// add up to the number of steps. An unsupported step has ok false and is therefore in failed_count
// too; a step awaiting a restart counts as applied.
ActionSummary roll_up(std::vector<ActionOutcome> steps) {
  ActionSummary s;
  for (const auto& step : steps) {
    const std::string label = step.label.value_or("");
    if (step.state == ActionState::skipped) ++s.skipped_count;
    if (step.state == ActionState::unsupported) ++s.unsupported_count;
    if (step.ok && step.state != ActionState::skipped) ++s.applied_count;
    if (!step.ok) {
      ++s.failed_count;
      s.failures.push_back(label + ": " + step.message);
    }
    if (step.reboot_required) s.needs_reboot.push_back(label);
  }
  // Must be read before the move below empties steps. An empty run is not ok.
  s.ok = !steps.empty() && s.failed_count == 0;
  s.steps = std::move(steps);
  return s;
}

}  // namespace

// The mapping loses detail: four outcomes give "[FAILED]" and two give "[SKIPPED]", so the outcome
// cannot be recovered from the text.
std::string_view tag_of(Outcome outcome) {
  switch (outcome) {
    case Outcome::applied:
      return tag::ok;
    case Outcome::already:
    case Outcome::skipped:
      return tag::skipped;
    case Outcome::info:
      return tag::info;
    case Outcome::warn:
      return tag::warn;
    case Outcome::kept:
      return tag::kept;
    case Outcome::blocked:
      return tag::blocked;
    case Outcome::refused:
      return tag::refused;
    case Outcome::failed:
    case Outcome::changed_outside:
    case Outcome::unreadable:
    case Outcome::record_unavailable:
      return tag::failed;
    case Outcome::partial:
      return tag::partial;
    case Outcome::unverified:
      return tag::unverified;
    case Outcome::unavailable:
      return tag::unavailable;
    case Outcome::unsupported:
      return tag::unsupported;
    case Outcome::needs_admin:
      return tag::needs_admin;
    case Outcome::unknown:
      return tag::unknown;
  }
  // Reached for a value outside the enumerators. With no default label above, compilers can warn
  // when a new enumerator lacks a case.
  return tag::unknown;
}

std::string_view to_string(Outcome outcome) {
  switch (outcome) {
    case Outcome::applied:
      return "applied";
    case Outcome::already:
      return "already";
    case Outcome::skipped:
      return "skipped";
    case Outcome::info:
      return "info";
    case Outcome::warn:
      return "warn";
    case Outcome::kept:
      return "kept";
    case Outcome::blocked:
      return "blocked";
    case Outcome::refused:
      return "refused";
    case Outcome::failed:
      return "failed";
    case Outcome::changed_outside:
      return "changed_outside";
    case Outcome::unreadable:
      return "unreadable";
    case Outcome::record_unavailable:
      return "record_unavailable";
    case Outcome::partial:
      return "partial";
    case Outcome::unverified:
      return "unverified";
    case Outcome::unavailable:
      return "unavailable";
    case Outcome::unsupported:
      return "unsupported";
    case Outcome::needs_admin:
      return "needs_admin";
    case Outcome::unknown:
      return "unknown";
  }
  return "unknown";
}

std::string tagged(Outcome outcome, std::string_view text) {
  const std::string_view t = tag_of(outcome);
  std::string line;
  line.reserve(t.size() + 1 + text.size());
  line.append(t);
  line += ' ';
  line.append(text);
  return line;
}

// skipped is left out although it shares its tag with already, so test the outcome here and not
// the tag.
bool succeeded(Outcome outcome) { return outcome == Outcome::applied || outcome == Outcome::already; }

bool bad_tag(Outcome outcome) {
  switch (outcome) {
    case Outcome::applied:
    case Outcome::already:
    case Outcome::skipped:
    case Outcome::info:
    case Outcome::warn:
    case Outcome::kept:
    case Outcome::blocked:
    case Outcome::refused:
      return false;
    // An outcome added later counts as bad until it is listed above. blocked and refused are
    // listed as not bad, and classify has no bad word for them either, so there the ok flag
    // decides.
    default:
      return true;
  }
}

// ok is taken as given and not derived from outcome, so the caller must keep the two consistent.
StepReport StepReport::line(Outcome outcome, std::string_view text, bool ok) {
  return StepReport{ok, tagged(outcome, text), outcome};
}

// The outcome is not written, so a reader of this JSON has to class the message text again through
// describe.
void to_json(Json& j, const StepReport& r) { j = Json{{"ok", r.ok}, {"message", r.message}}; }

std::string_view to_string(ActionState state) {
  switch (state) {
    case ActionState::applied:
      return "applied";
    case ActionState::skipped:
      return "skipped";
    case ActionState::failed:
      return "failed";
    case ActionState::unverified:
      return "unverified";
    case ActionState::unsupported:
      return "unsupported";
    case ActionState::awaiting_restart:
      return "awaiting_restart";
  }
  return "failed";
}

// ordered_json keeps insertion order, so the order of these assignments is the key order in the
// output. A missing label or module leaves its key out instead of writing null.
void to_json(Json& j, const ActionOutcome& o) {
  j = Json::object();
  j["ok"] = o.ok;
  j["verified"] = o.verified;
  j["state"] = to_string(o.state);
  j["message"] = o.message;
  j["reboot_required"] = o.reboot_required;
  if (o.label) j["label"] = *o.label;
  if (o.module) j["module"] = *o.module;
}

void to_json(Json& j, const ActionSummary& s) {
  j = Json::object();
  j["applied_count"] = s.applied_count;
  j["skipped_count"] = s.skipped_count;
  j["unsupported_count"] = s.unsupported_count;
  j["failed_count"] = s.failed_count;
  j["needs_reboot"] = s.needs_reboot;
  j["failures"] = s.failures;
  // Created as an array first so that a summary without steps writes [] and not null.
  j["steps"] = Json::array();
  for (const auto& step : s.steps) j["steps"].push_back(step);
  j["ok"] = s.ok;
}

ActionOutcome describe(const Json& ok, const Json& message) {
  try {
    // The type test guards get, which throws on a non-boolean; without it a flag of 1 would land
    // in the catch and lose its message.
    return classify(ok.is_boolean() && ok.get<bool>(), message_text(message));
  } catch (...) {  // allocation failure: report a failed step rather than throw
    ActionOutcome o;
    o.state = ActionState::failed;
    return o;
  }
}

// Classes by flag and text and ignores report.outcome, so changed_outside and unreadable both come
// out as failed unless their text says otherwise.
ActionOutcome describe(const StepReport& report) { return classify(report.ok, report.message); }

Results::Results(std::optional<std::string> operation) : operation_(std::move(operation)) {}

// Appends to both lists, so index i means the same step in pairs_ and steps_; size() relies on the
// first.
void Results::add(const std::string& label, const std::string& module, const StepReport& report) {
  pairs_.emplace_back(label, report.message);
  ActionOutcome step = describe(report);
  step.label = label;
  step.module = module;
  steps_.push_back(std::move(step));
}

// roll_up takes its steps by value, so this copies them and results can still be added to and
// summarised again.
ActionSummary summary(const Results& results) { return roll_up(results.steps()); }

ActionSummary summary(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::vector<ActionOutcome> steps;
  steps.reserve(pairs.size());
  for (const auto& [label, message] : pairs) {
    bool bad = false;
    bool has_ok = false;
    for (auto line : split_lines(message)) {
      bad = bad || summary_bad_line(line);
      // "[OK]" may stand anywhere in the line, while the bad tags are matched at its start.
      has_ok = has_ok || contains(line, "[OK]");
    }
    // classify checks the text again with its wider rules, so "[OK] a" followed by a line
    // "[failed] b" passes the loop but still ends as failed. A message with "[SKIPPED]" and no
    // "[OK]" has a false flag here and counts as failed, not skipped.
    ActionOutcome step = classify(!bad && has_ok, message);
    step.label = label;
    steps.push_back(std::move(step));
  }
  return roll_up(std::move(steps));
}

}  // namespace tavrin::core
