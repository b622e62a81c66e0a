// The results upload: with the player's explicit consent, one curated and
// scrubbed summary of what Tavrin achieved on this PC (the before and after
// benchmark scores, the real frame-rate result when there is one, plain
// machine facts) for the results collection endpoint, once per upload
// session and with at most three attempts. A sent marker and a retry state in
// the data folder keep the count; a background poller drives the attempts.
//
// The receiving side is not available in this release: availability()
// answers false, every attempt that is not a dry run answers "unavailable"
// right after the consent check, nothing leaves the PC and neither state file
// is ever written. Everything else is built as it would run, so that
// switching the receiver on is the only change needed.
//
// The upload session: one ready before-and-after benchmark comparison, named
// "compare-<the after run's timestamp>", so one report is sent per completed
// comparison. Without a ready comparison there is no session and nothing is
// built or sent.
//
// The state files and the receiver's acknowledgement are outside input:
// read with a size cap as strict JSON (NaN and repeated keys refused); the
// state files are written through ".tavrin-<random>.tmp" in the data folder
// and a rename. One re-entrant upload state lock serialises every
// read-decide-write of them; the send alone runs under the consent lock
// inside it (core/lock_order.h).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/json_text.h"

namespace tavrin::update::report_upload {

using core::Json;

inline constexpr int MAX_SEND_ATTEMPTS = 3;
// The waits after the first, second and third failed attempt.
inline constexpr std::array<std::int64_t, 3> RETRY_DELAYS_SECONDS = {60, 300, 1800};
inline constexpr double SEND_TIMEOUT_S = 15.0;
inline constexpr std::size_t ACK_MAX_BYTES = 4096;
// The state files are a few dozen bytes; a larger one is not ours.
inline constexpr std::size_t STATE_MAX_BYTES = 4096;
inline constexpr double POLL_BASE_S = 300.0;
inline constexpr double POLL_CEILING_S = 1800.0;
inline constexpr const char* SENT_FILE = "results_sent.json";
inline constexpr const char* RETRY_FILE = "results_retry.json";
inline constexpr const char* LOOP_NAME = "results_poller";
inline constexpr const char* THREAD_NAME = "ResultsPoller";
inline constexpr const char* URL_ENV = "TAVRIN_RESULTS_URL";
inline constexpr const char* USER_AGENT = "Tavrin-Desktop";

struct Availability {
  bool available = false;
  std::string message;
};

// Never throws.
Availability availability();

// What the upload needs of the application, which sits above this library:
// the diagnostics consent (its answer, its text, its generation and its
// guarded dispatch) and the system support report as JSON. Handed in at
// start-up; without it no attempt passes the consent check and no payload
// can be built.
struct Services {
  std::function<bool()> consent_granted;
  std::function<std::string()> consent_state;  // "granted", "declined" or "unset"
  std::function<std::uint64_t()> consent_generation;
  // Runs the action under the consent lock when the generation still equals
  // the first argument and consent is granted; answers whether it ran.
  std::function<bool(std::uint64_t, const std::function<void()>&)> consent_dispatch;
  std::function<Json()> system_report;
};
void set_services(Services services);

// The results collection endpoint: /api/results on the product's site. From
// source only, a non-empty TAVRIN_RESULTS_URL replaces it.
std::string results_url();

// The upload session id of the current benchmark comparison
// ("compare-<after timestamp>"), or "" when none is ready. Read anew at
// every call.
std::string current_upload_session_id();

// The scrubbed payload, keys in order: app_version, tier, specs, improved,
// prior_state, consent and, for a ready frame-rate result with a
// measurement, fps. Raises when the system report or the diagnosis fails.
Json build_results();

// The acknowledgement of the receiver judged: an object with `accepted` and
// `stored` exactly true and `schema` the integer 1. A body that is not
// strict JSON within ACK_MAX_BYTES is no acknowledgement, with the reason in
// `error`.
struct Acknowledgement {
  bool acknowledged = false;
  std::string error;  // "" when the body was a JSON document
};
Acknowledgement read_acknowledgement(std::string_view body) noexcept;

// Sends one payload: (sent, info). A dry run answers (true, {dry_run, bytes,
// url}) without any traffic; while the receiver is unavailable (false,
// {reason: "unavailable"}); else a POST of at most 15 s whose answer counts
// only as an acknowledgement, with {status, acknowledged}, or (false,
// {status, reason: "not_acknowledged"}) for a status outside 2xx or an
// answer over 4096 bytes, or (false, {error}) for a failed exchange or an
// answer that is no JSON. Never throws.
std::pair<bool, Json> send_results(const Json& payload, bool dry_run = false) noexcept;

// How an attempt ended.
enum class Reason {
  sent,               // acknowledged; the marker is written (a failed write only logged)
  dry_run,            // built and measured, nothing sent
  send_failed,        // sent but not acknowledged, or the exchange failed: one attempt used
  no_consent,         // consent is not granted
  unavailable,        // the receiver is not available
  no_upload_session,  // no ready comparison: nothing to send
  session_changed,    // the upload session moved on meanwhile
  already_sent,       // this session's report was acknowledged before
  retry_exhausted,    // three attempts were made for this session
  retry_backoff,      // the wait after the last failure has not passed
  build_failed,       // the payload could not be built
  consent_changed,    // consent changed while the payload was built: nothing sent
};
// The reason's name in the result record ("no_consent", ...).
const char* reason_name(Reason reason);

// The retry state of one upload session.
struct RetryState {
  std::int64_t attempts = 0;
  double next_attempt = 0;  // Unix seconds
};

struct AttemptResult {
  bool sent = false;
  Reason reason = Reason::no_consent;
  Json info;          // what the send answered (null: no send)
  std::string error;  // a failed build's error ("" for none)
  // The session's id and retry state, where the answer gives them.
  std::string session_id;
  std::optional<RetryState> retry;
};
// {sent, reason[, info][, error][, session_id, attempts, next_attempt]}.
void to_json(Json& j, const AttemptResult& r);

// One attempt for `expected` (else the current upload session): the consent
// check, then the marker and the retry state under the upload state lock,
// the build, and the send through the consent gate with the generation read
// at the start. Never throws.
AttemptResult maybe_send_results(bool dry_run = false,
                                 const std::optional<std::string>& expected = std::nullopt) noexcept;

// The marker names this non-empty id (without one: the current id).
bool already_sent(const std::optional<std::string>& session_id = std::nullopt);
// The retry state for an id: zero attempts and no wait for an empty id, a
// file of another id or numbers that do not convert.
RetryState retry_state(const std::string& session_id);
// An id is given (or current), it is not sent, fewer than three attempts were
// made and `now` (Unix seconds; default the wall clock) has reached the wait.
bool can_retry_results(const std::optional<std::string>& session_id = std::nullopt,
                       std::optional<double> now = std::nullopt);
// Deletes the marker and clears the retry state. Nothing in the program calls
// it; failures are logged.
void reset_sent();

// The state files' paths in the data folder.
std::string sent_path();
std::string retry_path();

// One tick of the poller: consent granted, a current session that may be
// retried, a ready comparison, then one attempt for that session. Every
// failure is logged at info level and swallowed.
void run_trigger() noexcept;

// Starts the ResultsPoller thread once per process; later calls do nothing.
// It registers "results_poller" with the cadence governor (a poll, base
// 300 s, ceiling 1800 s) and runs the trigger every interval.
void start_poller();
// Asks the poller to end (its sleep ends at once) and waits at most `wait_s`
// for it; true when it has ended or never ran.
bool stop_poller(double wait_s = 1.0) noexcept;

// Test seams: the receiver switched on (the shipped program never does), and
// a fresh process's memory (the poller stopped and forgotten, the receiver
// off).
void set_receiver_available_for_testing(bool available);
void reset_for_testing();

}  // namespace tavrin::update::report_upload
