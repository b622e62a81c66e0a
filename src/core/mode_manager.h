// The mode manager: the one policy store that says which of the three modes is
// in force, and the gate every automatic change asks at the moment it acts:
// may the system change this PC now, without a click (auto_mutations_allowed).
// It is a store and a gate, not an engine: it starts no thread and touches no
// process, registry value or service. The transitions a mode change requires
// (starting and stopping the sentinel and its auto-restorer) are done by the
// listeners the application shell registers, which set_mode calls.
//
// Two rules shape the store. A "mode.json" saying "sentinel" is the user's
// standing instruction not to touch the PC automatically, so a store that
// cannot be read or trusted is never taken for a yes: it reports "active" (the
// dashboard needs something to show) and suspends automatic changes until the
// user picks a mode again, which rewrites the store cleanly. An absent store is
// a first run: the mode is "active" with no problem.
//
// Where the store lives is decided at every access: the administrator-only
// state folder when elevated (read with a 4096-byte limit, written as compact
// JSON with sorted keys, `{"mode": "sentinel", "schema": 1}`), the data folder
// otherwise (written indented by two blanks, `schema` first).
//
// Locks: set_mode holds the transition lock (level 2) to its end, and takes the
// admission lock (level 3) and then the state lock (level 8) around the save
// and again after the listeners; the listeners run with neither held, so they
// may stop and join worker threads and read this module's state. Every
// operation may be called from any thread; none throws, except set_mode when
// the store cannot even be located (see there).
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_text.h"

namespace tavrin::core::mode_manager {

// The modes, in this order; membership is exact and case-sensitive.
inline constexpr std::array<std::string_view, 3> MODES = {"active", "sentinel", "competitive"};

inline constexpr std::string_view STORE_NAME = "mode.json";
inline constexpr int SCHEMA = 1;
// The largest elevated store that is read; a longer one is an io_error.
inline constexpr std::size_t kStoreLimit = 4096;

// Why the store is not trusted, in the order a read meets them.
namespace problem {
inline constexpr std::string_view io_error = "io_error";
inline constexpr std::string_view non_finite_constant = "non_finite_constant";
inline constexpr std::string_view bad_json = "bad_json";
inline constexpr std::string_view duplicate_mode_key = "duplicate_mode_key";
inline constexpr std::string_view not_an_object = "not_an_object";
inline constexpr std::string_view bad_schema = "bad_schema";
inline constexpr std::string_view bad_mode_type = "bad_mode_type";
inline constexpr std::string_view unknown_mode = "unknown_mode";
inline constexpr std::string_view internal_error = "internal_error";  // the question itself failed
}  // namespace problem

inline constexpr std::string_view kTransitionInProgress = "Mode transition is in progress.";

// The answer of status(), which the mode route hands to the dashboard.
struct ModeStatus {
  std::string mode;
  std::optional<std::string> store_problem;
  // Absent only in the fallback form (building the status failed).
  std::optional<std::vector<std::string>> transition_errors;
  std::optional<double> since;  // seconds since the epoch
  bool auto_mutations_allowed = false;
  std::vector<std::string> modes;
};
Json to_json(const ModeStatus& status);

// The answer of set_mode: refused (not a mode), not saved, or saved (`saved`
// true, with `transition_errors`).
struct ModeChangeResult {
  bool ok = false;
  std::optional<bool> saved;
  std::string mode;
  bool changed = false;
  std::vector<std::string> effects;
  std::optional<std::vector<std::string>> transition_errors;
  std::string message;
};
Json to_json(const ModeChangeResult& result);

// A change listener: called by set_mode with the old and the new mode; answers
// effect lines for the user (none is fine). A listener that throws has failed.
using Listener =
    std::function<std::vector<std::string>(const std::string& old_mode, const std::string& new_mode)>;

// The mode in force; "active" for an absent or untrusted store, and when the
// question itself fails (logged).
std::string mode();

// The problem tag, or nothing for a trusted or absent store; "internal_error"
// when the question itself fails.
std::optional<std::string> store_problem();

// True only when the mode is not "sentinel", the store has no problem, no
// transition is running or failed, and then the service switch
// (changegate::new_mutations_allowed) is on; asked in that order. False on any
// failure.
bool auto_mutations_allowed();

// Adds a listener, called in registration order. `name` identifies it: a
// listener registered again under the same name is not added twice (an unnamed
// one is called "worker" in error lines and is always added). False, logged,
// for an empty function.
bool register_on_change(Listener listener, std::string name = {});

// Saves a new mode choice and runs the transition. A text that is not one of
// MODES (or, for the JSON form, any value that is not text) is refused and
// changes nothing. A failed save changes nothing in memory. Listeners are
// called when the mode changed, the old store was untrusted, or the last
// transition failed (a retry). Throws only when the store's place cannot be
// resolved at all (the administrator-only folder cannot be proven protected),
// with every lock released and nothing changed.
ModeChangeResult set_mode(std::string_view new_mode);
ModeChangeResult set_mode(const Json& new_mode);
inline ModeChangeResult set_mode(const char* new_mode) { return set_mode(std::string_view(new_mode)); }
inline ModeChangeResult set_mode(const std::string& new_mode) { return set_mode(std::string_view(new_mode)); }

// Records a failure of listener `name` that happened outside set_mode (the
// runtime start-up starting the sentinel in a stored "sentinel" mode) as the
// transition error "<name>: <error>", exactly as set_mode records one: it
// keeps automatic changes refused, the status lists it, and choosing a mode
// again retries the listeners. Takes the transition lock, the admission lock
// and then the state lock, and advances the admission generation. Never throws (logged).
void record_transition_error(std::string_view name, std::string_view error);

// A JSON value as the log lines show it, the way Python's repr writes one:
// texts in single quotes, None for absent or null, True and False, other
// values as JSON text.
std::string quoted(const Json* value);

// The status; on failure the fallback form (mode "active", problem
// "internal_error", no transition_errors).
ModeStatus status();

// Drops the cached reading and `since`, so the next question reads the store
// again; keeps the listeners and the transition errors. Not changegate's
// invalidate.
void invalidate();

// Registers auto_mutations_allowed as the mode manager's answer to the change
// admission library. The runtime start-up calls it once.
void register_answer();

// Test seam: forgets the cached reading, the transition errors and the
// listeners, as a new process would.
void reset_for_testing();

}  // namespace tavrin::core::mode_manager
