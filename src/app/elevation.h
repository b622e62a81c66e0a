// The elevation gate of the start-up and the step that makes an elevated
// process safe to run. The system always runs with administrator rights: an
// unelevated start relaunches itself through the elevation prompt and exits
// before it takes the single-instance mutex or the runtime lease, so it can
// never block the elevated child that needs them. The child is recognised by
// the marker on its command line (a child started through the prompt is not
// guaranteed the parent's environment); one that still has no rights ends
// rather than prompting again.
//
// Everything here runs on the main thread before any other thread of the
// application exists.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::app::elevation {

inline constexpr const char* NO_SELFELEVATE_ENV = "TAVRIN_NO_SELFELEVATE";
inline constexpr const char* ELEV_MARKER_ENV = "TAVRIN_ELEVATED_RELAUNCH";
inline constexpr const char* ELEV_MARKER_ARG = "--elevated-relaunch";
inline constexpr int EXIT_ELEVATION_REFUSED = 10;
inline constexpr int EXIT_ELEVATION_IMPOSSIBLE = 11;

inline constexpr const char* ELEVATION_MSG =
    "Tavrin needs administrator rights to apply and verify optimizations. It will not run without them.";
extern const std::string ELEVATION_IMPOSSIBLE_MSG;

// Who answers whether the user allowed an automatic part ("start_with_windows"
// here): the automation consent record, unless a test put another answer in
// its place (empty: the record again).
using ConsentAllowed = std::function<bool(std::string_view part)>;
ConsentAllowed set_consent_allowed(ConsentAllowed allowed);

// Nothing to continue in this process, or the exit code it must end with: 0
// once an elevated child was started (it carries on), 10 when elevation was
// declined or the relaunch failed, 11 when a relaunched child came back
// without rights. `argv` is the whole command line, the program path first.
std::optional<int> elevation_gate(const std::vector<std::string>& argv);

// True only in a development build whose TAVRIN_NO_SELFELEVATE, trimmed and
// lower-cased, is "1", "true" or "yes"; the packaged program never skips the
// gate.
bool selfelevate_escape();

bool is_admin();

// Registers the logon task on an elevated start when the user allowed it and
// has not opted out: "present", "registered", "opted-out", "no-consent",
// "failed" or "error". Never throws and never stops the start.
std::string ensure_admin_autostart() noexcept;

// True when the process may run on; false after the dialog when the data
// folder is not a plain folder. Pins the data folder and prepares the
// administrator-only state folder of an elevated process.
bool secure_elevated_state() noexcept;

}  // namespace tavrin::app::elevation
