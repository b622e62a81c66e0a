// The elements of the current boot entry the system changes, always through
// bcdedit.exe from the System32 folder and always as owned changes of the
// change journal. Each element is read from "bcdedit /enum {current}" and
// written with "/set" or "/deletevalue"; a captured state is {"value": v}
// with v one of "yes", "no", "true", "false", "1", "0" (lower case) or null
// when the element is not set. A boot element change takes effect at the next
// start of Windows.
//
// The processor module writes its elements through `bcdedit` (journal owner
// "cpu_bcd", keyed by element); the OS tweaks module uses the same resources
// under its own keys "bcd:<element>".
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/change_journal.h"
#include "core/change_owner.h"
#include "core/requirement.h"

namespace tavrin::optimize::boot_elements {

using core::Json;

// The elements, in catalog order.
inline constexpr std::array<std::string_view, 6> ELEMENTS = {
    "disabledynamictick", "useplatformclock", "useplatformtick", "bootlog", "debug", "quietboot"};

// The values a boot element may hold, lower case.
inline constexpr std::array<std::string_view, 6> VALUES = {"yes", "no", "true", "false", "1", "0"};

inline constexpr const char* kOwner = "cpu_bcd";
inline constexpr double kRunTimeoutS = 30.0;
inline constexpr double kEnumTimeoutS = 15.0;

inline constexpr const char* kAccessDenied =
    "Windows denied access to the boot configuration store \u2014 this needs Tavrin running as administrator";
inline constexpr const char* kNoRecoveryDefinition = "Boot operation has no exact recovery definition";

bool is_element(std::string_view name);

// One bcdedit run: `state` one of the requirement states (can_run,
// needs_admin, unavailable, unknown), its reason, the exit code when the tool
// finished, and `needs_admin` when Windows refused for want of rights.
struct BcdRun {
  core::requirement::State state = core::requirement::State::unknown;
  std::string reason;
  std::optional<std::int64_t> returncode;
  bool needs_admin = false;
};

// Runs bcdedit.exe with `args` (30 s limit) and classifies its answer from the
// exit code and the combined output. `action` only labels the caller. Never
// throws.
BcdRun bcdedit_raw(const std::vector<std::string>& args, const std::string& action);

// The state of one element in a listing of "/enum {current}": {"value": v},
// {"value": null} when the element is not listed, nullopt when the line holds
// a token outside VALUES (then nothing about the element is known).
std::optional<Json> parse_element(const std::string& listing, std::string_view element);

// The resource of one element: its read lists the current entry (15 s limit;
// a failed run or an odd token is unreadable), its write sets or deletes it
// and raises with the runner's reason when bcdedit does not succeed.
core::change_journal::OwnedResource bcd_resource(const std::string& element);

// The six resources, in catalog order.
std::vector<std::pair<std::string, core::change_journal::OwnedResource>> bcd_resources();
core::change_journal::ResourceMap bcd_resource_map();
// The owner of the boot changes ("cpu_bcd"), over bcd_resource_map().
core::change_journal::ChangeOwner& owner();

struct BcdAnswer {
  core::requirement::State state = core::requirement::State::unavailable;  // can_run or unavailable
  std::string reason;
};

// One journaled boot change of owner "cpu_bcd": `args` is "/set" <element>
// [value] or "/deletevalue" <element>; anything else is unavailable and runs
// nothing. The prior state is recorded before bcdedit runs and the element is
// read back. Raises only when the journal cannot be made (the recovery store
// unavailable, as in an unelevated process).
BcdAnswer bcdedit(const std::vector<std::string>& args, const std::string& action);

}  // namespace tavrin::optimize::boot_elements
