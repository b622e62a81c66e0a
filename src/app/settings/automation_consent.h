// The player's one answer on whether the system may do things on its own.
//
// Nothing automatic happens until the player has answered: a profile that
// never answered, or whose stored answer cannot be read or trusted, has every
// part off, and the dashboard asks again. The answer has four parts, each of
// which the player can turn on or off later; turning a part off stops future
// automatic changes only and never undoes earlier ones.
//
// The store "automation_consent.json" (at most 4096 bytes, schema 1) lives in
// the administrator-only state folder when the process is elevated (a copy in
// the player's folder is never read then: any program could have written it),
// and in the data folder otherwise. Where it lives is decided at every call.
//
// The answer is read once and cached until invalidate(), a successful record()
// (which replaces it) or a successful forget_for_uninstall() (which drops it).
// Nothing is read or written when the module is loaded.
//
// Locks: record() and forget_for_uninstall() take the admission lock of the
// change gate first and this module's (re-entrant) lock second, and advance the
// admission generation once their change has landed, so an automatic write
// admitted under the old answer is refused at its final check. Reads take only
// this module's lock, so a thread that holds the admission lock may ask.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_text.h"

namespace tavrin::app::automation_consent {

// The parts, in this order; each defaults to off.
inline constexpr std::array<std::string_view, 4> PARTS = {"game_presets", "launch_changes",
                                                          "start_with_windows", "startup_defaults"};

inline constexpr std::string_view STORE_NAME = "automation_consent.json";
inline constexpr std::size_t LIMIT = 4096;
inline constexpr int SCHEMA = 1;

// Why the stored answer is not trusted.
namespace problem {
inline constexpr std::string_view unreadable = "unreadable";
inline constexpr std::string_view damaged = "damaged";
}  // namespace problem

// What status() and record() answer.
struct AutomationConsentStatus {
  bool ok = true;                          // false only when producing the state failed
  bool applies = true;                     // the answer governs this process's automatic work
  bool answered = false;                   // a valid answer is stored
  std::array<bool, PARTS.size()> parts{};  // by PARTS; all false unless answered
  std::vector<std::string> offered;        // the parts the player has been shown, sorted
  std::optional<std::string> problem;      // "unreadable" or "damaged"
  std::optional<std::string> message;      // only when !ok: the error text

  // The value of one part; false for a name outside PARTS.
  bool part(std::string_view name) const;
};
// {"ok", "applies", "answered", "parts" (in PARTS order), "offered", "problem"
// (null when none), "message" (only when !ok)}.
core::Json to_json(const AutomationConsentStatus& status);

// May the system do `part` on its own right now: a valid answer is stored with
// no problem and that part is on. False for an unknown name and on any error
// (logged). Never throws.
bool allowed(std::string_view part);

// The answer as the dashboard shows it. Never throws: on an error the answer
// is `ok` false, unanswered, problem "unreadable", with the error text.
AutomationConsentStatus status();

// Must the player be asked: no answer, a problem with the store, or one of
// `available_parts` not yet shown. True on any error. Never throws.
bool needs_answer(const std::vector<std::string>& available_parts);

// Saves the player's answer: `parts` maps part names to booleans and overlays
// the stored parts (a part not given keeps its value); `offered` lists the
// parts the player was shown (the one-argument form: the keys of `parts`). Answers status()
// afterwards. Raises std::invalid_argument for bad arguments ("Choose among:
// ...", "Each part must be true or false", "Unknown offered part") and the
// write's own error when the store cannot be written; then nothing changed.
AutomationConsentStatus record(const core::Json& parts);
AutomationConsentStatus record(const core::Json& parts, const core::Json& offered);

// Drops the cached answer so that the next read goes to the store.
void invalidate();

namespace forget_state {
inline constexpr std::string_view removed = "removed";
inline constexpr std::string_view nothing = "nothing";
inline constexpr std::string_view store_problem = "store_problem";
inline constexpr std::string_view not_elevated = "not_elevated";
}  // namespace forget_state

struct ForgetResult {
  bool ok = false;
  std::string state;  // one of forget_state
};

// Deletes the administrator-only answer for an uninstall, so that a reinstall
// asks again. Not elevated: `not_elevated`, nothing touched (the data-folder
// copy of a run from source is never deleted). No file: `nothing`. A removal
// that cannot be done or proven safe: `store_problem`, cache and generation
// left alone. Never throws.
ForgetResult forget_for_uninstall();

}  // namespace tavrin::app::automation_consent
