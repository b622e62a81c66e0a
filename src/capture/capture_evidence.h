// Capture evidence: when a window of frame statistics may count as evidence.
//
// A capture is taken from one exact process instance (`CaptureTarget`) over one
// admitted interval (`CollectionWindow`); a window that ran its whole interval
// without interruption earns the qualification fields, and every reader checks
// those fields with the gates here before it trusts the numbers. Only the
// collection is ever vouched for: every window this system produces says that
// its coverage (every frame seen) is not established.
//
// Records arrive as JSON from collectors and from other subsystems, so every
// field is checked for its JSON type: a pid given as a truth value or a float
// is no pid. Nothing here calls the operating system except the two clocks a
// window reads.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/lock_order.h"

namespace tavrin::capture {

using Json = nlohmann::ordered_json;

// The qualification version every published window carries and readers compare.
inline constexpr std::int64_t QUALIFICATION_VERSION = 1;

// The evidence kinds a qualified window can carry.
inline constexpr std::string_view kEvidenceMeasurement = "measurement";
inline constexpr std::string_view kEvidenceVerification = "verification";
inline constexpr std::string_view kEvidencePassive = "passive";
inline constexpr std::string_view kEvidenceIntervention = "intervention";

// The sentence a window refuses a bad duration or target with.
inline constexpr std::string_view kWindowRefusal = "A capture needs a duration and exact target identity.";

// The one process-wide, re-entrant lock that makes a publication a short
// transaction against the state it depends on (a stream's generation, a play
// session). Held only for reads and assignments of memory: never across an
// operating-system call, file or network work, a thread join or an observer
// callback. Ranked at level 4 of the lock order: after the admission lock.
extern core::RankedRecursiveMutex<core::LockRank::publication> PUBLICATION_LOCK;

// True for a finite JSON integer or float; never a truth value.
bool number(const Json& value);

// The exact identity of a captured process {pid, created[, name][, path]
// [, creation_ticks]}, or nullopt when `value` is no record, its pid is not an
// integer above 0, its creation time (`created`, else the older `create_time`)
// is not a number above 0, the two creation keys contradict each other, a
// name or path is not text, or `creation_ticks` is present but not an integer
// above 0. The name is case-folded and the path case-folded with its
// separators unified and its redundant separators and dot segments resolved,
// so two spellings of one Windows path give one target.
std::optional<Json> normalize_target(const Json& value);

// True only when both normalise to equal targets; a field present on one side
// only makes them different.
bool same_target(const Json& a, const Json& b);

// True only for a publishable window: qualification version exactly the
// integer 1, a complete collection, a capture id, start before end, and a
// target with a name and an absolute path.
bool is_qualified(const Json& metrics);

// is_qualified, a complete coverage and an event clock marked "validated"; no
// collector of this system writes that marker, so this refuses every window
// the system produces.
bool is_coverage_qualified(const Json& metrics);

// A pair of arms {frame_provenance, capture_ids, session_id} whose two
// coverage-qualified windows belong to the pair's session, carry its two
// distinct capture ids, name the same target and do not overlap in order.
bool pair_coverage_qualified(const Json& pair);

// The event-clock diagnostic of a list of frame rows, from each row's `qpc_ms`:
// {status "unavailable", reason} when there are no rows or any timestamp is
// missing, not a finite number or negative; otherwise {status "observed"
// (never decreasing) or "discontinuous", ordered, first_qpc_ms, last_qpc_ms,
// span_ms (null unless ordered), coverage_qualified false}.
Json event_clock_diagnostic(const Json& rows);
// The same diagnostic of the rows' timestamps alone, in row order (a missing
// one given as NaN): the form a window of frame records reads them in.
Json event_clock_diagnostic(std::span<const double> qpc_ms);

// A fresh capture id: 32 random lower-case hexadecimal digits; empty when the
// random source failed.
std::string new_capture_id();

// Seconds on a clock; the defaults are the platform's monotonic and wall clocks.
using SecondsClock = std::function<double()>;
double monotonic_seconds();
double wall_seconds();

// One admitted acquisition interval. Construction stamps its start on both
// clocks; `finish` stamps the end once and checks it on every call; the first
// invalidation reason is final. Only a finished, valid window qualifies.
// Thread-safe: a stream may invalidate it from its reader while the owner
// finishes it.
class CollectionWindow {
 public:
  // Raises std::invalid_argument with kWindowRefusal when `seconds` is not a
  // finite number above 0 or `target` does not normalise to a target with a
  // name and an absolute path.
  CollectionWindow(double seconds, const Json& target, std::optional<std::string> session_id = std::nullopt,
                   SecondsClock clock = {}, SecondsClock wall_clock = {});

  // Latches `reason` unless an earlier one stands.
  void invalidate(std::string reason);

  // Stamps the end the first time only; invalidates the window when less
  // monotonic time than asked for has passed or the wall clock did not move
  // forward. Answers whether the window is still valid.
  bool finish();

  // A copy of `metrics` with the qualification fields added, or nullopt when
  // the window never finished, is invalid, or `metrics` is no non-empty
  // record. `metrics` itself is not changed.
  std::optional<Json> qualify(const Json& metrics, const std::string& capture_id,
                              std::optional<std::string> process = std::nullopt,
                              std::string_view evidence_kind = kEvidenceMeasurement) const;

  double seconds() const { return seconds_; }
  const Json& target() const { return target_; }
  const std::optional<std::string>& session_id() const { return session_id_; }
  double start_mono() const { return start_mono_; }
  double start_ts() const { return start_ts_; }
  std::optional<double> end_mono() const;
  std::optional<double> end_ts() const;
  std::optional<std::string> reason() const;

 private:
  double seconds_;
  Json target_;
  std::optional<std::string> session_id_;
  SecondsClock clock_;
  SecondsClock wall_clock_;
  double start_mono_ = 0;
  double start_ts_ = 0;
  mutable std::mutex mutex_;
  std::optional<double> end_mono_;
  std::optional<double> end_ts_;
  std::optional<std::string> reason_;
};

}  // namespace tavrin::capture
