// The processor module's request for a finer system timer, and the
// system-wide flag that makes a process's request count for the whole
// system on Windows 11 22H2 and later.
//
// The module holds at most one request; a repeated request replaces it.
// Windows keeps one request per process (NtSetTimerResolution), shared with
// game mode's game-time request through the process-wide holder
// (core/timer_request): the finest of the two is in force, and the module's
// own request stays recorded while game mode's finer one runs. Each request made inside a change operation
// remembers what the process held before that operation's first request, so undoing that one operation puts
// back exactly that earlier state. The flag "GlobalTimerResolutionRequests" is an owned change of the
// processor module's journal (owner "cpu", key "global_timer").
//
// The held request and the per-operation priors live in memory only:
// Windows drops a process's request when the process ends. Resolutions are
// in 100-nanosecond units (6000 = 0.6 ms).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/action_results.h"
#include "core/change_journal.h"
#include "core/requirement.h"

namespace tavrin::optimize::timer_resolution {

using core::Json;

inline constexpr std::size_t kMaxPriors = 128;
inline constexpr int kGlobalFlagBuild = 22621;
inline constexpr const char* kFlagKey = "SYSTEM\\CurrentControlSet\\Control\\Session Manager";
inline constexpr const char* kFlagValue = "GlobalTimerResolutionRequests";

// The system-wide flag's record. `state` is the requirement state its step
// line shows, and the same "unavailable" for a build without the flag and a
// refused write; `outcome` is how the step ended, for code to decide on: unavailable only where this Windows
// build has no such flag (nothing to do, no failure), needs_admin, unknown or unverified where it could not
// be told, failed where the write was refused.
struct FlagRecord {
  core::requirement::State state = core::requirement::State::unknown;
  std::string reason;
  // The tag of the state's step lines, shown beside it.
  std::string_view tag() const { return core::requirement::state_tag(state); }
  std::optional<bool> needs_admin;
  std::optional<Json> write;  // the write outcome's row
  core::Outcome outcome = core::Outcome::unknown;
};
void to_json(Json& j, const FlagRecord& r);

// The answer of a request.
struct TimerResult {
  core::requirement::State process_timer =
      core::requirement::State::unknown;  // can_run, unavailable or unknown
  std::optional<FlagRecord> global_key;
  std::string reason;
  std::optional<double> actual_ms;  // set only when the request succeeded
};
void to_json(Json& j, const TimerResult& r);

// Requests `resolution` for this process (clamped into the system's limits)
// and, on builds 22621 and later, writes the system-wide flag once the key
// proves writable. Never throws.
TimerResult set_timer_resolution(std::uint32_t resolution = 5000);
TimerResult set_timer_resolution_1ms();

// Puts the request back: with `operation`, to what it was before that
// operation's first request (true when the operation holds nothing);
// without, releases any request and forgets every prior. False (priors
// kept) when the request could not be put back or another operation changed
// it since. Never throws.
bool clear_timer_resolution(const std::optional<std::string>& operation = std::nullopt);

// The request this process holds now, read without the lock (the recovery
// readers: a held request is one to release).
std::optional<std::uint32_t> timer_requested();

// Owns one request: `request` clamped into the limits, or nothing to
// release. Answers the resolution in force; raises std::runtime_error with
// the reason on failure.
std::uint32_t process_timer(std::optional<std::uint32_t> request);

// Writes the flag with `value` through the "cpu" journal after the write probe.
FlagRecord write_global_timer_flag(int value);

// Forgets the held request and every prior without calling Windows (a test's
// fresh machine starts with none).
void reset_for_testing();

}  // namespace tavrin::optimize::timer_resolution
