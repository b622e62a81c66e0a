// The one place personal data leaves the texts of a report or an upload.
// Three passes of growing strength over one text or a JSON-shaped value:
// - the user-name pass (`scrub`): the account's names and the user folder of
//   "X:\Users\..." paths (core::user_redaction, the one shared helper);
// - the full text pass (`scrub_text`) and the report pass (`scrub_report`):
//   that pass, then profile paths of every form (drive, network, rootless,
//   either separator, any case), then token redaction, which puts
//   TOKEN_MARKER in place of anything that looks like a credential;
// - the excerpt cap (`cap_excerpt`), which marks every truncation.
// Nothing is kept, written or sent; no operation throws. The stronger passes
// run their patterns through the platform's Regex facility (ICU); where it is
// missing (a Windows 10 before version 1703) or a match runs out of its time
// limit they fail closed: the whole text becomes TOKEN_MARKER and the caller's
// ScrubStatus says why, so nothing unscrubbed ever leaves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace tavrin::update::privacy {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view TOKEN_MARKER = "<redacted-token>";
inline constexpr std::string_view USER_MARKER = "<user>";
inline constexpr std::size_t EXCERPT_MAX_CHARS = 400;
inline constexpr std::string_view TRUNCATION_MARK = "\u2026[truncated]";

// Why a pass that needs the patterns could not run.
enum class ScrubFailure {
  none,
  unavailable,  // no regular-expression engine on this system
  timed_out,    // a match ran out of its time limit
};

// Filled by the passes that can fail; the first failure stays.
struct ScrubStatus {
  ScrubFailure failure = ScrubFailure::none;
  bool ok() const { return failure == ScrubFailure::none; }
};

// The text of a failure, for an error message.
std::string failure_text(ScrubFailure failure);

// The user-name pass over a value (text values only; keys untouched) and
// over one text.
Json scrub(const Json& value);
std::string scrub_string(std::string_view text);

// The text form of a value: a text as it is (malformed UTF-8 replaced),
// anything else as its compact JSON.
std::string text_form(const Json& value);

// User-name pass, profile-path pass, token redaction (a value goes in as its
// text_form).
std::string scrub_text(std::string_view text, ScrubStatus* status = nullptr);

// The report pass: the user-name pass over the whole value, then text values
// through the profile-path pass and token redaction, and keys through the
// full text pass (the later of two keys that scrub alike keeps its value).
Json scrub_report(const Json& value, ScrubStatus* status = nullptr);

// Token redaction alone.
std::string redact_tokens(std::string_view text, ScrubStatus* status = nullptr);

// The first `max_chars` characters (at least 1) and TRUNCATION_MARK when the
// text is longer; else the text unchanged.
std::string cap_excerpt(std::string_view text, std::int64_t max_chars = EXCERPT_MAX_CHARS);
// The same over a value's text form; a cap that is not a number is 400.
std::string cap_excerpt(const Json& value, const Json& max_chars);

// The profile-path pass on one text.
std::string scrub_profile_paths(std::string_view text, ScrubStatus* status = nullptr);

// The two tests of the last step of token redaction, on a run of letters,
// digits, "_" and "-".
bool entropy_lookalike(std::string_view run);
bool uniform_case_lookalike(std::string_view run);
// The longest run of letters of one case (an uppercase letter may lead a
// lowercase run); the first of equally long ones.
std::string_view longest_case_uniform_segment(std::string_view run);
// Shannon entropy in bits per character; 0 below two characters.
double shannon_bits(std::string_view text);

}  // namespace tavrin::update::privacy
