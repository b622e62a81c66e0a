// Windows' own download of device makers' companion apps and icons when new
// hardware is set up (System Properties > Device Installation Settings), as
// one switch of the PC checkup.
//
// Turning it off writes the value the settings dialog writes for "No"; only on
// the user's explicit confirmation, only with administrator rights and only
// from the plain "on" state. A policy that already stops the download is left
// to the policy; a value that cannot be read or is not recognised is never
// guessed, written or deleted. The prior value is recorded in the protected
// change journal (owner "device_apps") before the write, so turning it back
// on, restore everything and the recovery choices all put back exactly what
// stood before. Plain functions with no state of their own; the journal's
// lock serialises every change and restore.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/change_journal.h"

namespace tavrin::optimize::device_apps {

using core::Json;

inline constexpr const char* OWNER = "device_apps";
inline constexpr const char* KEY = "prevent_metadata";
inline constexpr const char* PATH = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Device Metadata";
inline constexpr const char* POLICY_PATH = "SOFTWARE\\Policies\\Microsoft\\Windows\\Device Metadata";
// REG_DWORD: 1 Windows does not download; absent or 0 it does. The same value
// under POLICY_PATH as REG_DWORD 1 overrides the dialog's.
inline constexpr const char* NAME = "PreventDeviceMetadataFromNetwork";
inline constexpr const char* JOURNAL_FILE = "device_apps_owned_changes.json";

inline constexpr const char* LABEL =
    "Automatic download of device makers' apps and icons (Device Installation Settings)";
inline constexpr const char* DOES =
    "Windows stops downloading device makers' companion apps and icons on its own when a device is set up. "
    "It is the same switch as Device Installation Settings in System Properties, set to No.";
inline constexpr const char* DOES_NOT =
    "It does not stop Windows Update installing drivers, it does not stop software that arrives inside a "
    "driver package or through a motherboard BIOS option, and it does not uninstall anything already on "
    "this PC.";

// The states: "on", "off", "off_by_policy", "unreadable", "unknown".
inline constexpr const char* UNREADABLE_MESSAGE =
    "Tavrin could not read this setting, so it offers no change.";

// KEY -> (HKEY_LOCAL_MACHINE, PATH, NAME): the journal's one resource.
const core::change_journal::RegistryCatalog& catalog();

// How the two values stand (policy first). Code decides on the state; its
// name ("on", "off", "off_by_policy", "unreadable", "unknown") is what the
// answers show.
enum class State : std::uint8_t { on, off, off_by_policy, unreadable, unknown };
std::string_view to_string(State state);
void to_json(Json& j, const State& state);

State read_state();

// {ok: true, state, auto_install (absent for unreadable and unknown),
// tavrin_record (absent when the record cannot be read), can_turn_off,
// can_turn_back_on, needs_admin, message, does, does_not, label}. Writes nothing.
Json status();

// Turns the download off; `confirmed` must be exactly the boolean true.
// {ok: true, state: "off", message} or {ok: false, reason, message}.
Json turn_off(const Json& confirmed = false);

// Puts back exactly the recorded prior, unless something else changed the
// value since. {ok: true, state, message} or {ok: false, reason, message}.
Json turn_back_on();

}  // namespace tavrin::optimize::device_apps
