/*
 * Turns the text of a service query into one of a few states, and gives unreadable for whatever
 * does not match exactly. The text is walked line by line, the part before the first colon selects
 * the line, and the part after it is checked against a table in which number and word must belong
 * together. Nothing is guessed from a partial match, so callers can tell a stopped service from an
 * answer that was not understood.
 */
#include "capture/benchmark_answers.h"

#include <array>
#include <optional>
#include <string>

#include "core/text.h"

namespace tavrin::capture::benchmark {

namespace {

// One accepted pairing of number and word. The numbers 2, 3, 5 and 6 share the state pending,
// since callers are not told which transition is under way.
struct ScStateName {
  int number;
  std::string_view word;
  ScState state;
};
constexpr std::array<ScStateName, 7> kScStateNames = {{{1, "STOPPED", ScState::stopped},
                                                       {2, "START_PENDING", ScState::pending},
                                                       {3, "STOP_PENDING", ScState::pending},
                                                       {4, "RUNNING", ScState::running},
                                                       {5, "CONTINUE_PENDING", ScState::pending},
                                                       {6, "PAUSE_PENDING", ScState::pending},
                                                       {7, "PAUSED", ScState::paused}}};

// Includes the carriage return, which stays at the end of a line after splitting at the newline.
// The newline itself is absent because no line contains one.
constexpr std::string_view kScBlanks = " \t\r\f\v";

// The state a STATE line's value ("4  RUNNING ") names, or nothing.
std::optional<ScState> sc_state_value(std::string_view value) {
  // For " 4  RUNNING " the trimmed text starts with one digit, the number is 4, and the rest trims
  // to "RUNNING", which matches the table. "4  STOPPED" has a valid number and a valid word but no
  // row with both, so it gives nothing.
  value = core::text::trim_view(value, kScBlanks);
  std::size_t digits = 0;
  while (digits < value.size() && digits < 3 && value[digits] >= '0' && value[digits] <= '9') ++digits;
  // The number must be followed by a blank and more text, which rejects "4", "4RUNNING" and
  // "RUNNING". As at most three digits are taken, "1234 RUNNING" fails here too and std::stoi
  // cannot overflow.
  if (digits == 0 || digits == value.size() || (value[digits] != ' ' && value[digits] != '\t'))
    return std::nullopt;
  const int number = std::stoi(std::string(value.substr(0, digits)));
  const std::string_view word = core::text::trim_view(value.substr(digits), kScBlanks);
  for (const ScStateName& n : kScStateNames)
    if (n.number == number && n.word == word) return n.state;
  return std::nullopt;
}

}  // namespace

ScState parse_sc_query_state(std::string_view output) {
  // A UTF-8 byte order mark would otherwise become part of the first line's key and keep it from
  // matching.
  if (output.substr(0, 3) == "\xEF\xBB\xBF") output.remove_prefix(3);
  std::optional<ScState> found;
  std::size_t lines_with_state = 0;
  while (!output.empty()) {
    const std::size_t nl = output.find('\n');
    std::string_view line = output.substr(0, nl);
    // A last line without a newline is still read; the remaining text then becomes empty and ends
    // the loop.
    output = nl == std::string_view::npos ? std::string_view() : output.substr(nl + 1);
    line = core::text::trim_view(line, kScBlanks);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (core::text::trim_view(line.substr(0, colon), kScBlanks) != "STATE") continue;
    // Lines are counted even when their value is unreadable. Two STATE lines are therefore refused
    // even if they agree or only one of them can be read.
    ++lines_with_state;
    found = sc_state_value(line.substr(colon + 1));
  }
  if (lines_with_state != 1 || !found) return ScState::unreadable;
  return *found;
}

}  // namespace tavrin::capture::benchmark
